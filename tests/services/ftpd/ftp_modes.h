#pragma once
// A running FTP service in one of its file-system modes, for tests that run
// the same table in each:
//   "standard"  single-user, the service acts on the files itself;
//   "fake"      multi-user through the user agent double;
//   "real"      multi-user through the real user agent program as root,
//               with real accounts (skipped when not root).
// The login bob.1 ("pw") has every letter; home() is where the files are.

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>

#include "ftpd_fixture.h"
#include "services/useragentclient.h"
#include "support/fake_useragent.h"
#include "useragent/ua_fixture.h"

namespace kv::test {

// The real client, counting the status requests it is asked for (each list
// call of at most kUaStatPaths paths is one run of the program).
class CountingClient : public UserAgentClient {
 public:
  using UserAgentClient::UserAgentClient;
  FileStat fileStat(const UaServer& server, const std::string& file,
                    const std::string& basedir = {}) override {
    ++single;
    return UserAgentClient::fileStat(server, file, basedir);
  }
  std::vector<std::optional<FileStat>> fileStat(const UaServer& server,
                                                const std::vector<std::string>& files,
                                                const std::string& basedir = {}) override {
    ++lists;
    return UserAgentClient::fileStat(server, files, basedir);
  }
  std::atomic<int> single{0};
  std::atomic<int> lists{0};
};

class FtpModeTest : public FtpdTest, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    FtpdTest::SetUp();
    sql("update `ftp_user_server` set `perms`='elradfmwMT'");
    const std::string mode = GetParam();
    if (mode == "real") {
      if (geteuid() != 0) GTEST_SKIP() << "needs root (real accounts, setuid)";
      inst_ = std::make_unique<UaInstall>();
      settings([&](Global::Settings& s) {
        s.multiuser = true;
        s.serversDir = inst_->servers;
        s.uaId = UaInstall::kId;
        s.userFormat = inst_->serverUser();
        s.groupFormat = "{USER}";
      });
      Global::env = {{"PATH", "/usr/bin:/bin"}};
      Global::publish();
      sql("update `server` set `dir`='s1' where `id`=1");
      auto client = std::make_shared<CountingClient>(inst_->program, "/bin/cp", "--", "-r --",
                                                     "/usr/bin/unzip", "-qql", "^(.*)$");
      client_ = client;
      use_ = std::make_unique<UseUserAgent>(client);
      home_ = inst_->svDir;
      serverPath_ = inst_->servers;
    } else {
      home_ = servers() + "/srv1";
      serverPath_ = servers();
      std::filesystem::create_directories(home_);
      if (mode == "fake") {
        fake_ = std::make_shared<FakeUserAgent>(servers());
        use_ = std::make_unique<UseUserAgent>(fake_);
      }
    }
  }
  void TearDown() override {
    server.reset();
    use_.reset();
    FtpdTest::TearDown();
  }

  bool multi() const { return GetParam() != "standard"; }
  bool real() const { return GetParam() == "real"; }
  const std::string& home() const { return home_; }

  void startIn(FtpTuning t = quick(), FtpServerArgs a = {}) {
    a.serverPath = serverPath_;
    a.ip = "127.0.0.1";
    a.port = 0;
    server = std::make_unique<KestrovaneFTPServer>(a, t);
    server->startFtpd(false);
    ASSERT_TRUE(eventually([&] { return server->serving() || server->ended(); }));
  }

  // A file or directory of the server, owned by its account in real mode.
  void put(const std::string& rel, const std::string& data) {
    const std::string p = home_ + "/" + rel;
    writeFile(p, data);
    own(p);
  }
  void mkdirIn(const std::string& rel) {
    const std::string p = home_ + "/" + rel;
    std::filesystem::create_directories(p);
    own(p);
  }
  void own(const std::string& path) {
    if (!inst_) return;
    ::lchown(path.c_str(), uidOf(inst_->serverUser()), gidOf(inst_->serverUser()));
  }
  std::string serverUser() const { return inst_ ? inst_->serverUser() : std::string(); }

  std::shared_ptr<FakeUserAgent> fake_;
  std::shared_ptr<CountingClient> client_;  // real mode

 private:
  std::unique_ptr<UaInstall> inst_;
  std::unique_ptr<UseUserAgent> use_;
  std::string home_;
  std::string serverPath_;
};

inline std::string modeName(const ::testing::TestParamInfo<std::string>& info) {
  return info.param;
}

}  // namespace kv::test
