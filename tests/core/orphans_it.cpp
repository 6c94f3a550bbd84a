// Never two copies of one server, against the real daemon binary and the
// Java test game server: servers a crashed daemon left running are found
// at the next start-up, reported running with their pid and stopped in
// order at the shut-down (their end seen at once, not after the TERM
// wait); a start without a valid pid file finds such a server by its
// working directory; and a burst of stop requests leaves a stop at its
// first stage.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "support/daemon.h"
#include "support/files.h"
#include "support/gameserver.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using test::Daemon;
using test::DaemonOptions;

using kv::test::readFile;
using kv::test::writeFile;

// Whether process `pid` has ended (gone, or a zombie nobody reaped yet).
bool ended(pid_t pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat").valueOr("");
  const std::size_t paren = stat.rfind(')');
  return paren == std::string::npos || stat.compare(paren + 2, 1, "Z") == 0;
}

// Ends the processes at the end of the test, whatever it left: the servers
// a killed daemon left behind are the test's to end.
struct EndAtExit {
  std::vector<pid_t> pids;
  ~EndAtExit() {
    for (pid_t p : pids)
      if (p > 1) {
        ::kill(-p, SIGKILL);
        ::kill(p, SIGKILL);
      }
  }
};

// The Java test game server as executable kvgameserver.jar, with `flags`.
DaemonOptions gameServers(const std::string& flags, const std::string& advanced) {
  DaemonOptions o;
  o.beforeStart = [flags](const Daemon& d) {
    fs::create_directories(d.at("jar"));
    fs::copy_file(test::gameServerJar(), d.at("jar/kvgameserver.jar"));
    for (const char* f : {"default_server.conf", "server_configs.conf"})
      fs::copy_file(std::string(KV_FIXTURES_DIR) + "/serverconf/" + f,
                    d.at(std::string("jar/") + f));
    writeFile(d.at("jar/kvgameserver.jar.conf"),
              readFile(std::string(KV_FIXTURES_DIR) + "/serverconf/kvgameserver.jar.conf").text() +
                  "\n[start]\ncommand = \"{JAVA}\" -Xmx64M -jar \"{JAR}\" nogui " + flags + "\n");
  };
  o.extraConfig = "[minecraft]\njava = " + test::javaPath() + "\n[advanced]\n" + advanced;
  return o;
}

void addServer(Daemon& d, int id) {
  d.sql(
      "insert into `server` (`id`, `name`, `dir`, `daemon_id`, `port`, `players`, `jarfile`, "
      "`world`, `memory`, `autostart`, `suspended`) values (" +
      std::to_string(id) + ", 'n', 's" + std::to_string(id) + "', 1, " +
      std::to_string(25570 + id) + ", 10, 'kvgameserver.jar', 'world', 128, '0', 0)");
}

// The live processes working in `dir` or below it, by /proc.
int workingIn(const std::string& dir) {
  const std::string want = fs::canonical(dir).string();
  int n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code lec;
    const std::string cwd = fs::read_symlink(e.path() / "cwd", lec).string();
    if (lec || (cwd != want && cwd.rfind(want + "/", 0) != 0)) continue;
    if (!ended(std::stoi(name))) ++n;
  }
  return n;
}

// Counts the processes working in a directory from a thread of its own,
// over and over while it lives, and keeps the most seen at one moment.
class ProcessWatch {
 public:
  explicit ProcessWatch(std::string dir)
      : dir_(std::move(dir)), thread_([this] {
          while (!stop_) {
            const int n = workingIn(dir_);
            most_ = std::max(most_.load(), n);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));  // pacing between looks
          }
        }) {}
  ~ProcessWatch() {
    stop_ = true;
    thread_.join();
  }
  int most() const { return most_; }

 private:
  std::string dir_;
  std::atomic<bool> stop_{false};
  std::atomic<int> most_{0};
  std::thread thread_;
};

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

TEST(OrphansIt, ACrashedDaemonsServersAreAdoptedAndStoppedAtShutDown) {
  // The default TERM wait (60 s) stays: the shut-down must not wait it out.
  Daemon d(gameServers("", "serverStopWaitTime = 200\n"));
  for (int id = 1; id <= 3; ++id) addServer(d, id);
  EndAtExit cleanup;
  std::vector<pid_t> pids;
  {
    auto c = d.login();
    for (int id = 1; id <= 2; ++id)
      EXPECT_EQ(c->command("server " + std::to_string(id) + ": start").status,
                ">OK - Server starting");
    for (int id = 1; id <= 2; ++id) {
      ASSERT_TRUE(waitServerStatus(*c, id, "running")) << d.output();
      pids.push_back(std::stoi(readFile(d.at("servers/" + std::to_string(id) + ".pid"))));
      cleanup.pids.push_back(pids.back());
    }
  }
  d.crashAndRestart();
  for (pid_t p : pids) ASSERT_FALSE(ended(p)) << "the servers outlive the crash";

  auto c = d.login();
  for (int id = 1; id <= 2; ++id) {
    SCOPED_TRACE(id);
    const std::string pid = std::to_string(pids[id - 1]);
    EXPECT_EQ(serverStatus(*c, id), "running") << d.output();
    EXPECT_EQ(serverStatus(*c, id, "pid"), pid);
    EXPECT_NE(d.output().find("server " + std::to_string(id) +
                              ": Adopted running server process (PID: " + pid + ")"),
              std::string::npos)
        << d.output();
  }
  EXPECT_EQ(serverStatus(*c, 3), "stopped");
  EXPECT_EQ(serverStatus(*c, 3, "pid"), "0");
  // A start of an adopted server launches no second copy.
  EXPECT_EQ(c->command("server 1: start").status, ">OK - Server starting");
  EXPECT_TRUE(d.logged("server 1: Server already running")) << d.output();
  EXPECT_EQ(readFile(d.at("servers/1.pid")), std::to_string(pids[0]));

  // The shut-down stops both (their consoles cannot be written: TERM) and
  // ends once they are gone, well within the TERM wait.
  c.reset();
  ASSERT_EQ(::kill(d.pid(), SIGTERM), 0);
  EXPECT_EQ(d.waitExit(std::chrono::seconds(40)).value_or(-1), 0) << d.output();
  for (pid_t p : pids) EXPECT_TRUE(ended(p)) << p;
  const std::string out = d.output();
  EXPECT_EQ(count(out, "Terminating server via signal"), 2u) << out;
  EXPECT_EQ(out.find("Forcefully killing server"), std::string::npos) << out;
  for (int id = 1; id <= 2; ++id)
    EXPECT_FALSE(fs::exists(d.at("servers/" + std::to_string(id) + ".pid")));
}

// The pid file of a crashed daemon's server is missing, empty or garbage:
// the next daemon's start takes over the server's process instead of
// launching a second one on the same world, and its stop ends it. At no
// moment do two game servers work in the server directory.
TEST(OrphansIt, WithoutAValidPidFileAStartTakesOverTheServerLeftRunning) {
  Daemon d(gameServers("", "serverStopWaitTime = 200\n"));
  addServer(d, 1);
  EndAtExit cleanup;
  fs::create_directories(d.at("servers/s1"));
  const std::string pidFile = d.at("servers/1.pid");
  struct Case {
    const char* name;
    std::optional<std::string> pidFile;  // nullopt: removed
  };
  for (const Case& k :
       {Case{"removed", std::nullopt}, Case{"empty", ""}, Case{"garbage", "garbage\n"}}) {
    SCOPED_TRACE(k.name);
    ProcessWatch watch(d.at("servers/s1"));
    pid_t pid = 0;
    {
      auto c = d.login();
      ASSERT_EQ(c->command("server 1: start").status, ">OK - Server starting");
      ASSERT_TRUE(waitServerStatus(*c, 1, "running")) << d.output();
      pid = std::stoi(readFile(pidFile));
      cleanup.pids.push_back(pid);
    }
    d.crash();
    ASSERT_FALSE(ended(pid)) << "the server outlives the crash";
    fs::remove(pidFile);
    if (k.pidFile) writeFile(pidFile, *k.pidFile);
    d.restart();

    auto c = d.login();
    EXPECT_EQ(serverStatus(*c, 1), "stopped") << "not found at start-up without its file";
    EXPECT_EQ(c->command("server 1: start").status, ">OK - Server starting");
    const std::string p = std::to_string(pid);
    EXPECT_TRUE(d.logged("server 1: Adopted running server process \\(PID: " + p + "\\)"))
        << d.output();
    EXPECT_TRUE(d.logged("server 1: Server already running")) << d.output();
    EXPECT_EQ(serverStatus(*c, 1), "running");
    EXPECT_EQ(serverStatus(*c, 1, "pid"), p);
    EXPECT_EQ(readFile(pidFile), p);
    EXPECT_EQ(workingIn(d.at("servers/s1")), 1);

    EXPECT_EQ(c->command("server 1: stop").status, ">OK - Server stopping");
    ASSERT_TRUE(waitServerStatus(*c, 1, "stopped")) << d.output();
    EXPECT_TRUE(ended(pid));
    EXPECT_EQ(workingIn(d.at("servers/s1")), 0);
    EXPECT_EQ(watch.most(), 1) << "game servers in the directory at one moment";
  }
}

TEST(OrphansIt, StopsInOneWriteLeaveTheStopAtItsFirstStage) {
  Daemon d(gameServers("--ignore-stop", "serverStopWaitTime = 60000\nserverKillWaitTime = 5000\n"));
  addServer(d, 1);
  EndAtExit cleanup;
  auto c = d.login();
  EXPECT_EQ(c->command("server 1: start").status, ">OK - Server starting");
  ASSERT_TRUE(waitServerStatus(*c, 1, "running")) << d.output();
  const pid_t pid = std::stoi(readFile(d.at("servers/1.pid")));
  cleanup.pids.push_back(pid);

  std::string burst;
  for (int i = 0; i < 34; ++i) burst += "server 1: stop\n";
  ASSERT_TRUE(c->write(burst));
  for (int i = 0; i < 34; ++i) {
    const auto a = c->readAnswer();
    ASSERT_EQ(a.status, ">OK - Server stopping") << i << "\n" << d.output();
  }
  EXPECT_EQ(serverStatus(*c, 1), "stopping");
  const std::string out = d.output();
  EXPECT_EQ(count(out, "server 1: Stopping server!"), 1u) << out;
  EXPECT_EQ(out.find("Terminating server via signal"), std::string::npos) << out;
  EXPECT_EQ(out.find("Forcefully killing server"), std::string::npos) << out;
  EXPECT_FALSE(ended(pid));

  // kill is the way to hurry.
  EXPECT_EQ(c->command("server 1: kill").status, ">OK - Kill signal sent");
  ASSERT_TRUE(waitServerStatus(*c, 1, "stopped")) << d.output();
  EXPECT_TRUE(ended(pid));
}

}  // namespace
}  // namespace kv
