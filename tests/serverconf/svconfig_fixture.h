#pragma once
// Shared set-up of the server configuration tests: a base directory with the
// executable directory, the matching file and the defaults file in a
// temporary directory, the daemon settings pointing at them (published, as
// SvConfig reads the snapshot), a capture of the daemon log, and a small
// server that records what it is asked to log.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "base/globals.h"
#include "base/logging/logging.h"
#include "base/serverdir.h"
#include "serverconf/configserver.h"
#include "serverconf/svconfig.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/tempdir.h"

namespace kv::test {

// A server as the configuration code sees it.
class TestServer : public ConfigServer {
 public:
  TestServer(int id, std::string svDir, std::string jardir, std::string state = "stopped")
      : id_(id), svDir_(std::move(svDir)), jardir_(std::move(jardir)), state_(std::move(state)) {}

  int id() const override { return id_; }
  std::string dir() const override { return std::filesystem::path(svDir_).filename(); }
  CmdVars getVars() const override { return {}; }
  void log(int level, const std::string& msg) const override {
    std::lock_guard g(mu_);
    lines_.push_back(logging::levelText(level) + " " + msg);
  }
  std::string state() const override { return state_; }
  std::string svDir() const override { return svDir_; }
  std::string jardirSetting() const override { return jardir_; }
  std::string paramString() const override { return ""; }
  void chmod(const std::string&) override {}
  // As the instance: the user agent's while multi-user mode is on.
  std::shared_ptr<ServerDir> files() const override {
    if (Global::multiuser) return std::make_shared<AgentServerDir>(Global::ua, *this);
    return std::make_shared<HostServerDir>(svDir_);
  }

  // "LEVEL message" for each line logged, in order.
  std::vector<std::string> lines() const {
    std::lock_guard g(mu_);
    return lines_;
  }
  void clear() {
    std::lock_guard g(mu_);
    lines_.clear();
  }

 private:
  int id_;
  std::string svDir_;
  std::string jardir_;
  std::string state_;
  mutable std::mutex mu_;
  mutable std::vector<std::string> lines_;
};

class SvConfigTest : public LoggingTest {
 protected:
  void SetUp() override {
    LoggingTest::SetUp();
    saved_ = Global::current();
    // "LEVEL message", like TestServer::lines().
    log = capture("%(levelname)s %(message)s");
    Global::Settings s = saved_;
    s.jarDir = jarDir();
    s.serversDir = tmp.sub("servers");
    s.configsFile = tmp.sub("server_configs.conf");
    s.defaultConfigFile = tmp.sub("default_server.conf");
    s.safeConfSections = "^(encoding|commands|parse_.+)$";
    s.multiuser = false;
    s.id = 1;
    Global::apply(s);
    std::filesystem::create_directories(jarDir());
    std::filesystem::create_directories(tmp.sub("servers"));
  }
  void TearDown() override {
    Global::apply(saved_);
    LoggingTest::TearDown();
  }

  std::string jarDir() const { return tmp.sub("jar"); }
  std::string jar(const std::string& rel) const { return jarDir() + "/" + rel; }
  std::string svDir(int id) const { return tmp.sub("servers/" + std::to_string(id)); }
  // Changes daemon settings for one test (published).
  template <class F>
  void settings(F&& change) {
    Global::Settings s = Global::current();
    change(s);
    Global::apply(s);
  }
  // The daemon log lines so far ("LEVEL message"), without trailing newlines.
  std::vector<std::string> daemonLines() {
    std::vector<std::string> out = log->texts();
    log->take();
    return out;
  }

  TempDir tmp;
  std::shared_ptr<CaptureHandler> log;

 private:
  Global::Settings saved_;
};

}  // namespace kv::test
