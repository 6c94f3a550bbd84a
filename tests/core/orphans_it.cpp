// Never two copies of one server, against the real daemon binary and the
// Java test game server: servers a crashed daemon left running are found
// at the next start-up, reported running with their pid and stopped in
// order at the shut-down (their end seen at once, not after the TERM
// wait); without a valid pid file such a server is found by the mark of its
// launch; a stranger's process in the server directory (a shell, a log
// viewer, another account's program) is never taken for the server; and a
// burst of stop requests leaves a stop at its first stage.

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
#include <vector>

#include "base/process.h"
#include "support/daemon.h"
#include "support/files.h"
#include "support/gameserver.h"
#include "support/wait.h"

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
      std::to_string(id) + ", 'n', 's" + std::to_string(id) + "', " + std::to_string(d.id()) +
      ", " + std::to_string(25570 + id) + ", 10, 'kvgameserver.jar', 'world', 128, '0', 0)");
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
// the next daemon finds the server's process by its launch mark at its
// start-up, a start launches no second one on the same world, and the stop
// ends it. At no moment do two game servers work in the server directory.
TEST(OrphansIt, WithoutAValidPidFileTheServerLeftRunningIsTakenOver) {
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
    const std::string p = std::to_string(pid);
    EXPECT_EQ(serverStatus(*c, 1), "running") << "found at start-up by its mark\n" << d.output();
    EXPECT_EQ(serverStatus(*c, 1, "pid"), p);
    EXPECT_TRUE(d.logged("server 1: Adopted running server process \\(PID: " + p + "\\)"))
        << d.output();
    EXPECT_EQ(readFile(pidFile), p);
    EXPECT_EQ(c->command("server 1: start").status, ">OK - Server starting");
    EXPECT_TRUE(d.logged("server 1: Server already running")) << d.output();
    EXPECT_EQ(serverStatus(*c, 1, "pid"), p);
    EXPECT_EQ(workingIn(d.at("servers/s1")), 1);

    EXPECT_EQ(c->command("server 1: stop").status, ">OK - Server stopping");
    ASSERT_TRUE(waitServerStatus(*c, 1, "stopped")) << d.output();
    EXPECT_TRUE(ended(pid));
    EXPECT_EQ(workingIn(d.at("servers/s1")), 0);
    EXPECT_EQ(watch.most(), 1) << "game servers in the directory at one moment";
  }
}

// The children of `pid` (its first thread's), by /proc.
std::vector<pid_t> childrenOf(pid_t pid) {
  const std::string p = std::to_string(pid);
  std::istringstream in(readFile("/proc/" + p + "/task/" + p + "/children").valueOr(""));
  std::vector<pid_t> out;
  for (pid_t c = 0; in >> c;) out.push_back(c);
  return out;
}

// Programs that work in a stopped server's directory without being its
// server, left there by people (no pid file, and a daemon killed and
// started again meanwhile), or by the server itself (a child it started,
// which inherits its launch mark and outlived it while the daemon was
// down): no start, stop or kill takes one for the server, signals it or
// reports it; the start launches the game server.
TEST(OrphansIt, AStrangersProcessInTheServerDirectoryIsNeverTheServer) {
  Daemon d(gameServers("", "serverStopWaitTime = 200\nserverTermWaitTime = 5000\n"));
  addServer(d, 1);
  const std::string dir = d.at("servers/s1");
  fs::create_directories(dir + "/logs");
  writeFile(dir + "/logs/latest.log", "[00:00:00] [Server thread/INFO]: Done\n");
  struct Stranger {
    const char* name;
    std::vector<std::string> argv;
    std::size_t children;  // processes it has started, which must live on too
    bool asAnotherAccount;
    // Started by the game server (its console's test-spawn), which then
    // ends while the daemon is down.
    bool byTheServer = false;
  };
  const std::vector<Stranger> strangers = {
      {"an operator's shell", {"bash", "-c", "sleep 600; exit 0"}, 1, false},
      {"tail -f of the server's log", {"tail", "-f", "logs/latest.log"}, 0, false},
      {"a process of another account",
       {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sleep", "600"},
       0,
       true},
      {"the server's own child, left when the server ended", {"sleep", "600"}, 0, false, true},
  };
  for (const Stranger& k : strangers) {
    SCOPED_TRACE(k.name);
    if (k.asAnotherAccount && ::geteuid() != 0) continue;  // needs root to become another account
    EndAtExit cleanup;
    std::optional<Process> stranger;
    pid_t sp = 0;
    if (k.byTheServer) {
      auto c = d.login();
      ASSERT_EQ(c->command("server 1: start").status, ">OK - Server starting");
      ASSERT_TRUE(waitServerStatus(*c, 1, "running")) << d.output();
      const pid_t game = std::stoi(readFile(d.at("servers/1.pid")));
      cleanup.pids.push_back(game);
      std::string command = "server 1: kv:test-spawn";
      for (const std::string& a : k.argv) command += " " + a;
      ASSERT_TRUE(c->command(command).ok());
      // The child of whichever of the server's threads read the command.
      ASSERT_TRUE(test::waitUntil([&] {
        std::error_code ec;
        for (const auto& t :
             fs::directory_iterator("/proc/" + std::to_string(game) + "/task", ec)) {
          std::istringstream in(readFile(t.path().string() + "/children").valueOr(""));
          if (in >> sp) return true;
        }
        return false;
      })) << d.output();
      cleanup.pids.push_back(sp);
      ASSERT_TRUE(test::waitUntil([&] {
        return readFile("/proc/" + std::to_string(sp) + "/comm").valueOr("") == "sleep\n";
      }));
      c.reset();
      // The server ends while the daemon is down; its child stays.
      d.crash();
      ::kill(game, SIGKILL);
      ASSERT_TRUE(test::waitUntil([&] { return ended(game); }));
    } else {
      SpawnOptions so;
      so.argv = k.argv;
      so.cwd = dir;
      so.setsid = true;
      so.in = Stdio::Null;
      so.out = Stdio::Null;
      so.err = Stdio::Null;
      stranger.emplace(Process::spawn(so));
      sp = stranger->pid();
      cleanup.pids.push_back(sp);
    }
    ASSERT_TRUE(test::waitUntil([&] { return childrenOf(sp).size() == k.children; }));
    const std::vector<pid_t> children = childrenOf(sp);
    auto allLive = [&] {
      if (ended(sp)) return false;
      for (pid_t c : children)
        if (ended(c)) return false;
      return true;
    };
    // The start-up of a daemon that a crash ended looks for its servers.
    if (k.byTheServer)
      d.restart();
    else
      d.crashAndRestart();
    auto c = d.login();
    EXPECT_EQ(serverStatus(*c, 1), "stopped") << d.output();

    for (const char* end : {"stop", "kill"}) {
      SCOPED_TRACE(end);
      ASSERT_EQ(c->command("server 1: start").status, ">OK - Server starting");
      ASSERT_TRUE(waitServerStatus(*c, 1, "running")) << d.output();
      const std::string game = serverStatus(*c, 1, "pid");
      ASSERT_NE(game, std::to_string(sp)) << "the stranger reported as the server\n" << d.output();
      ASSERT_EQ(readFile(d.at("servers/1.pid")), game);
      cleanup.pids.push_back(std::stoi(game));
      EXPECT_TRUE(allLive());
      const std::string answer =
          std::string(end) == "stop" ? ">OK - Server stopping" : ">OK - Kill signal sent";
      EXPECT_EQ(c->command(std::string("server 1: ") + end).status, answer);
      ASSERT_TRUE(waitServerStatus(*c, 1, "stopped")) << d.output();
      EXPECT_TRUE(ended(std::stoi(game)));
      EXPECT_TRUE(allLive()) << "the stranger was signalled";
    }
    EXPECT_EQ(d.output().find("Adopted running server process"), std::string::npos) << d.output();
    EXPECT_EQ(d.output().find("without a valid pid file"), std::string::npos) << d.output();
    if (stranger) {
      stranger->kill();
      stranger->wait();
    }
  }
}

// Test daemons run side by side (parallel test processes): each has an id
// of its own, in its configuration and its row, unless a test names one.
TEST(OrphansIt, EachTestDaemonHasAnIdOfItsOwn) {
  Daemon a;
  Daemon b;
  Daemon named({.id = 7});
  const std::string rowA = a.scalar("select `id` from `daemon`");
  const std::string rowB = b.scalar("select `id` from `daemon`");
  EXPECT_NE(rowA, rowB);
  EXPECT_EQ(rowA, std::to_string(a.id()));
  EXPECT_EQ(rowB, std::to_string(b.id()));
  for (const Daemon* d : {&a, &b}) {
    EXPECT_GE(d->id(), test::kFirstDrawnDaemonId);
    EXPECT_LE(d->id(), 65535);
  }
  EXPECT_EQ(named.id(), 7);
  EXPECT_EQ(named.scalar("select `id` from `daemon`"), "7");
}

// Two installations side by side, as two tests' daemons are: the start-up
// of one takes the other's running game server for no server of its own,
// and does not even load its server for it, whether the daemons have ids
// of their own or the same daemon and server ids (then only the mark of
// each launch tells them apart).
TEST(OrphansIt, AnotherInstallationsServerIsNoServerOfThisDaemon) {
  for (const bool sameIds : {false, true}) {
    SCOPED_TRACE(sameIds ? "the same daemon id" : "a daemon id of its own");
    Daemon a(gameServers("", ""));
    DaemonOptions ob = gameServers("", "");
    if (sameIds) ob.id = a.id();
    Daemon b(ob);
    EXPECT_EQ(a.id() == b.id(), sameIds);
    addServer(a, 1);
    addServer(b, 1);
    EndAtExit cleanup;
    {
      auto c = a.login();
      ASSERT_EQ(c->command("server 1: start").status, ">OK - Server starting");
      ASSERT_TRUE(waitServerStatus(*c, 1, "running")) << a.output();
      cleanup.pids.push_back(std::stoi(readFile(a.at("servers/1.pid"))));
    }
    b.crashAndRestart();
    auto c = b.login();
    // Served after the start-up's look for servers left running.
    EXPECT_FALSE(c->command("listtemplates").status.empty());
    EXPECT_EQ(b.output().find("server 1:"), std::string::npos) << b.output();
    EXPECT_EQ(serverStatus(*c, 1), "stopped");
    auto ca = a.login();
    EXPECT_EQ(serverStatus(*ca, 1), "running");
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
