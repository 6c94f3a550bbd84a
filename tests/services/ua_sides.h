#pragma once
// The two user agents the client's tests and the server directory's tests
// run their tables against: FakeUserAgent, and the real program installed
// setuid root (RealSide needs root: make it only after KV_REQUIRE_ROOT),
// each with one server and that server's directory.

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "base/globals.h"
#include "services/useragentclient.h"
#include "support/fake_useragent.h"
#include "useragent/ua_fixture.h"

namespace kv::test {

inline std::shared_ptr<UserAgentClient> clientFor(const std::string& program) {
  return std::make_shared<UserAgentClient>(program, "/bin/cp", "--preserve=mode,timestamps --",
                                           "-r --preserve=mode,timestamps --", "/usr/bin/unzip",
                                           "-qql", "^(?:\\s+[^\\s]+){3}\\s+(.*)$");
}

// Global settings a client run needs, put back afterwards.
class ClientSettings {
 public:
  explicit ClientSettings(const UaInstall& inst) : saved_(Global::current()) {
    Global::env = {{"PATH", "/usr/bin:/bin"}};
    Global::uaId = UaInstall::kId;
    Global::userFormat = inst.serverUser();
    Global::groupFormat = "{USER}";
    Global::publish();
  }
  ~ClientSettings() { Global::apply(saved_); }

 private:
  Global::Settings saved_;
};

// One user agent with a server and that server's directory, where the test
// puts files as the server's account would own them.
class Side {
 public:
  virtual ~Side() = default;
  virtual UserAgent& ua() = 0;
  virtual std::shared_ptr<UserAgent> shared() = 0;
  virtual const UaServer& server() = 0;
  virtual std::string root() = 0;
  virtual void own(const std::string& /*path*/) {}
  void put(const std::string& rel, const std::string& data) {
    writeFile(root() + "/" + rel, data);
    own(root() + "/" + rel);
  }
  void mkdirIn(const std::string& rel) {
    ::mkdir((root() + "/" + rel).c_str(), 0755);
    own(root() + "/" + rel);
  }
};

class FakeSide : public Side {
 public:
  FakeSide() { ::mkdir(fake_->serverDir(server_).c_str(), 0755); }
  UserAgent& ua() override { return *fake_; }
  std::shared_ptr<UserAgent> shared() override { return fake_; }
  const UaServer& server() override { return server_; }
  std::string root() override { return fake_->serverDir(server_); }

 private:
  std::shared_ptr<FakeUserAgent> fake_ = std::make_shared<FakeUserAgent>();
  DummyServer server_{1, "s1"};
};

class RealSide : public Side {
 public:
  RealSide() : settings_(inst_), client_(clientFor(inst_.program)) {}
  UserAgent& ua() override { return *client_; }
  std::shared_ptr<UserAgent> shared() override { return client_; }
  const UaServer& server() override { return server_; }
  std::string root() override { return inst_.svDir; }
  void own(const std::string& path) override {
    ::lchown(path.c_str(), uidOf(inst_.serverUser()), gidOf(inst_.serverUser()));
  }

 private:
  UaInstall inst_;
  ClientSettings settings_;
  std::shared_ptr<UserAgentClient> client_;
  DummyServer server_{1, "s1"};
};

}  // namespace kv::test
