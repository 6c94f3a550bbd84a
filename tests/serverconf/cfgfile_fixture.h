#pragma once
// Shared set-up of the CfgFile tests: server 7 in <tmp>/servers/7 with its
// configuration from the executable directory (file encoding chosen per
// test), a server that records its chmod calls, file helpers, and a way to
// run a check in a child without root's power over modes.

#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "serverconf/cfgfile.h"
#include "serverconf/svconfig_fixture.h"
#include "support/fake_useragent.h"
#include "support/files.h"

namespace kv::test {

// A server that records the paths its chmod hook is called with.
class CfgServer : public TestServer {
 public:
  using TestServer::TestServer;
  void chmod(const std::string& path) override { chmods.push_back(path); }
  std::vector<std::string> chmods;
};

// Runs `f` in a child process as the unprivileged uid/gid 65534; returns its
// exit status (99: could not drop, 100: no normal exit).
template <class F>
int asNobody(F f) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(99);
    ::_exit(f());
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 100;
}

class CfgFileTest : public SvConfigTest {
 protected:
  void SetUp() override {
    SvConfigTest::SetUp();
    // The unprivileged child must reach the files.
    ::chmod(tmp.path().c_str(), 0755);
    ::chmod(tmp.sub("servers").c_str(), 0755);
    std::filesystem::create_directories(sv());
    useEncoding("utf-8");
  }

  // The server's file encoding; makes server and configuration anew.
  void useEncoding(const std::string& enc) {
    writeFile(jar("game.jar.conf"), "[encoding]\nfileEncoding = " + enc + "\n");
    cfg.reset();
    server = std::make_unique<CfgServer>(7, serverDir, "");
    cfg = std::make_unique<SvConfig>(server.get(), "game.jar");
  }

  std::string sv(const std::string& rel = "") const {
    return rel.empty() ? serverDir : serverDir + "/" + rel;
  }
  void put(const std::string& rel, const std::string& text) { writeFile(sv(rel), text); }
  void mkdir(const std::string& rel) { std::filesystem::create_directories(sv(rel)); }

  CfgFile make(const std::string& file, const std::string& dir = "") {
    return CfgFile(*server, *cfg, file, dir);
  }

  std::string serverDir = tmp.sub("servers/7");
  std::unique_ptr<CfgServer> server;
  std::unique_ptr<SvConfig> cfg;
};

}  // namespace kv::test
