// The client's side of whole-file writes and of the run options, against
// the real program installed setuid root (needs root; skips otherwise) and
// against FakeUserAgent where the double must answer alike.

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/errors.h"
#include "base/globals.h"
#include "base/process.h"
#include "base/useragent_id.h"
#include "services/useragentclient.h"
#include "support/fake_useragent.h"
#include "useragent/ua_fixture.h"

namespace kv::test {
namespace {

namespace sfs = std::filesystem;
using Strings = std::vector<std::string>;

std::shared_ptr<UserAgentClient> clientFor(const std::string& program) {
  return std::make_shared<UserAgentClient>(program, "/bin/cp", "--preserve=mode,timestamps --",
                                           "-r --preserve=mode,timestamps --", "/usr/bin/unzip",
                                           "-qql", "^(?:\\s+[^\\s]+){3}\\s+(.*)$");
}

class ClientHardening : public ::testing::Test {
 protected:
  void SetUp() override {
    KV_REQUIRE_ROOT();
    saved_ = Global::current();
    inst = std::make_unique<UaInstall>();
    Global::env = {{"PATH", "/usr/bin:/bin"}};
    Global::uaId = UaInstall::kId;
    Global::userFormat = inst->serverUser();
    Global::groupFormat = "{USER}";
    Global::publish();
    client = clientFor(inst->program);
  }
  void TearDown() override {
    for (pid_t p : started_) ::kill(p, SIGKILL);
    if (saved_) Global::apply(*saved_);
    inst.reset();
  }
  void own(const std::string& path) {
    ::lchown(path.c_str(), uidOf(inst->serverUser()), gidOf(inst->serverUser()));
  }
  // The SigIgn mask of `pid` once it runs `comm` (0 when it never does).
  static unsigned long ignoredOnceRunning(pid_t pid, const std::string& comm) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      if (readFile("/proc/" + std::to_string(pid) + "/comm") == comm + "\n") {
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(in, line);)
          if (line.rfind("SigIgn:", 0) == 0) return std::stoul(line.substr(7), nullptr, 16);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // pacing between polls
    }
    ADD_FAILURE() << "process " << pid << " never ran " << comm;
    return 0;
  }

  std::optional<Global::Settings> saved_;
  std::unique_ptr<UaInstall> inst;
  std::shared_ptr<UserAgentClient> client;
  DummyServer server{1, "s1"};
  std::vector<pid_t> started_;
};

TEST_F(ClientHardening, AWriteThatEndsBadlyLeavesTheOldBytes) {
  const std::string path = inst->svDir + "/server.properties";
  writeFile(path, "old bytes\n");
  own(path);
  // The program inherits the daemon's file size limit at its start: the
  // data the daemon then writes cannot all go in, and the close reports it.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  const rlimit low{4, saved.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &low), 0);
  std::unique_ptr<UserFile> w;
  try {
    w = client->fileOpenWrite(server, "server.properties");
  } catch (...) {
    ::setrlimit(RLIMIT_FSIZE, &saved);
    throw;
  }
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  int code = 0;
  try {
    w->write("a new content longer than four bytes\n");
    w->closeChecked();
  } catch (const OsError& e) {
    code = e.code();
  }
  EXPECT_EQ(code, EFBIG);
  EXPECT_EQ(readFile(path), "old bytes\n");
  for (const auto& e : sfs::directory_iterator(inst->svDir))
    EXPECT_NE(e.path().filename().string().rfind(".kvset", 0), 0u) << e.path();
}

TEST_F(ClientHardening, RunOptionsReachTheProgram) {
  // As the daemon launches a server: the launch itself ignores SIGINT, the
  // program resets every signal and ignores SIGINT again only when asked.
  for (bool ignore : {false, true}) {
    kv::SpawnOptions o;
    o.argv = client->runCmd(server, "", ignore);
    o.argv.insert(o.argv.end(), {"/bin/sleep", "30"});
    o.env = withUserAgentId(Global::snapshot()->env);
    o.ignoreSigint = true;
    Process p = Process::spawn(o);
    started_.push_back(p.pid());
    const unsigned long ignored = ignoredOnceRunning(p.pid(), "sleep");
    EXPECT_EQ((ignored >> (SIGINT - 1)) & 1, ignore ? 1u : 0u) << "asked: " << ignore;
    p.kill();
    p.wait();
  }
  // A directory whose name starts like an option still is a directory.
  ::mkdir((inst->svDir + "/--odd").c_str(), 0755);
  own(inst->svDir + "/--odd");
  const Strings argv = client->runCmd(server, "--odd");
  EXPECT_EQ(Strings(argv.begin() + 5, argv.end()), (Strings{"run", "--", "--odd"}));
  EXPECT_EQ(client->run(server, {"/bin/pwd"}, {}, "--odd", true), inst->svDir + "/--odd\n");
}

TEST(ClientRunPrefix, OptionsBeforeTheDirectory) {
  const std::shared_ptr<UserAgentClient> c = clientFor("/ua");
  const DummyServer sv(5, "s5");
  const Global::Settings saved = Global::current();
  Global::userFormat = "kv{ID}";
  Global::groupFormat = "{USER}";
  Global::publish();
  const Strings head{"/ua", "kv5", "kv5", "5", "s5", "run"};
  struct Case {
    std::string dir;
    bool ignoreSigint;
    Strings tail;
  };
  const Case cases[] = {
      {"", false, {""}},
      {"w", false, {"w"}},
      {"", true, {"--ignore-sigint", ""}},
      {"/abs", true, {"--ignore-sigint", "/abs"}},
      {"--odd", false, {"--", "--odd"}},
      {"--odd", true, {"--ignore-sigint", "--", "--odd"}},
      {"-x", false, {"-x"}},
  };
  for (const auto& cs : cases) {
    Strings want = head;
    want.insert(want.end(), cs.tail.begin(), cs.tail.end());
    EXPECT_EQ(c->runCmd(sv, cs.dir, cs.ignoreSigint), want)
        << "dir " << cs.dir << ", ignoreSigint " << cs.ignoreSigint;
  }
  Global::apply(saved);
}

}  // namespace
}  // namespace kv::test
