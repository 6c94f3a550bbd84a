#pragma once
// Shared set-up of the parse block tests: a real server configuration over
// files in a temporary directory, a host that records what the blocks ask
// of the server, a test block class over the bare engine, and the main
// loop's timers on a clock the test moves.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/globals.h"
#include "base/logging/logging.h"
#include "base/timer.h"
#include "console/parseblock.h"
#include "console/parsehost.h"
#include "serverconf/svconfig.h"
#include "serverconf/svconfig_fixture.h"

namespace kv::test {

// The server as the blocks see it, recording every call in order.
class RecordingHost : public ParseHost {
 public:
  int id() const override { return 1; }
  std::string dir() const override { return "1"; }
  CmdVars getVars() const override { return {}; }
  void log(int level, const std::string& msg) const override {
    logs.push_back(logging::levelText(level) + " " + msg);
  }
  const SvConfig& svConfig() const override { return *config; }
  bool debugParse() const override { return debug; }
  void pong() override { calls.push_back("pong"); }
  bool pongPending() const override { return waiting; }
  void setWaitPong(bool wait) override {
    waiting = wait;
    calls.push_back(std::string("waitPong ") + (wait ? "true" : "false"));
  }
  std::string state() const override { return state_; }
  void setState(const std::string& s) override {
    state_ = s;
    calls.push_back("state " + s);
  }
  void releaseBaseDirLock() override {
    if (locked) calls.push_back("unlock");
    locked = false;
  }
  bool announcesSave() const override { return announce; }
  void command(const std::string& cmd) override { calls.push_back("command " + cmd); }
  void restart() override { calls.push_back("restart"); }
  void stop() override { calls.push_back("stop"); }
  bool hasPlayer(const std::string& name) const override { return players.count(name) > 0; }
  std::vector<std::string> playerNames() const override {
    std::vector<std::string> out;
    for (const auto& [name, ip] : players) out.push_back(name);
    return out;
  }
  void connectPlayer(const std::string& name, const std::string& ip) override {
    players[name] = ip;
    calls.push_back("connected " + name + " " + ip);
  }
  void disconnectPlayer(const std::string& name, const std::string& reason) override {
    players.erase(name);
    calls.push_back("disconnected " + name + " " + reason);
  }
  bool handleChat(const std::string& name, const std::string& message, bool silent) override {
    calls.push_back("handleChat " + name + " " + message + (silent ? " silent" : ""));
    return chatTaken;
  }
  void saveChat(const std::string& sender, const std::string& message) override {
    calls.push_back("saveChat " + sender + " " + message);
  }
  void runSuperuser(const std::string& runStr) override { calls.push_back("run " + runStr); }

  // The calls so far, and the list emptied.
  std::vector<std::string> take() { return std::exchange(calls, {}); }

  std::unique_ptr<SvConfig> config;
  bool debug = false;
  bool waiting = false;
  std::string state_ = "starting";
  bool locked = false;
  bool announce = false;
  bool chatTaken = false;
  std::map<std::string, std::string> players;
  std::vector<std::string> calls;
  mutable std::vector<std::string> logs;
};

// The bare engine with settings given by the test; records its completions
// as "lines | maps", e.g. "[a, b] | {x=1, y=-} {}" (- for no value).
class TestBlock : public ParseBlock {
 public:
  TestBlock(ParseHost& host, std::string name, const Conf& defaults) : ParseBlock(host) {
    name_ = std::move(name);
    conf_ = defaults;
    prepare();
  }
  static std::string render(const Lines& lines, const Data& data) {
    std::string out = "[";
    for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? ", " : "") + lines[i];
    out += "] |";
    for (const auto& map : data) {
      out += " {";
      bool first = true;
      for (const auto& [k, v] : map) {
        out += (first ? "" : ", ") + k + "=" + (v ? *v : "-");
        first = false;
      }
      out += "}";
    }
    return out;
  }

  std::vector<std::string> completions;
  bool throwNext = false;

 protected:
  void handleData(const Lines& lines, const Data& data) override {
    completions.push_back(render(lines, data));
    if (throwNext) {
      throwNext = false;
      throw std::runtime_error("hook failed");
    }
  }
};

class ParseTest : public SvConfigTest {
 protected:
  void SetUp() override {
    SvConfigTest::SetUp();
    Timer::reset();
    Timer::setClock({[this] { return now; }, [this] { return 1e9 + now; }});
    Global::fdMonoTime = std::chrono::steady_clock::time_point(std::chrono::seconds(100000));
    host.config = std::make_unique<SvConfig>(nullptr, "game.jar", jarDir());
  }
  void TearDown() override {
    Timer::reset();
    Timer::setClock({});
    SvConfigTest::TearDown();
  }
  // The server configuration file becomes `text`.
  void conf(const std::string& text) {
    writeFile(jar("game.jar.conf"), text);
    host.config = std::make_unique<SvConfig>(nullptr, "game.jar", jarDir());
  }
  // Moves the timer clock and fires what is due.
  void advance(double ms) {
    now += ms / 1000.0;
    Timer::check();
  }
  // Moves the loop time stamp of the trigger window.
  void advanceLoop(double seconds) {
    Global::fdMonoTime += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds));
  }

  double now = 1000.0;
  RecordingHost host;
};

}  // namespace kv::test
