// A server's start, stop, restart, kill and status rows against the real
// daemon binary over the control protocol, byte for byte; broadcasts that
// skip suspended servers; servers that ignore their stop command and TERM
// ended with the daemon; and, in multi-user mode after the privilege drop,
// the stop of a server process left by an earlier run (found through its pid
// file, or without one by its account) through the real user agent program.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/process.h"
#include "support/accounts.h"
#include "support/daemon.h"
#include "support/files.h"
#include "support/gameserver.h"
#include "support/launchmark.h"
#include "support/multiuser_daemon.h"
#include "support/process.h"
#include "support/wait.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using test::Daemon;
using test::DaemonOptions;

// Whether the daemon's output holds `text`, waiting a generous while.
bool eventually(Daemon& d, const std::string& text) {
  return test::waitUntil([&] { return d.output().find(text) != std::string::npos; });
}

std::string statusRow(const std::string& status, int pid, int slots) {
  return " status :" + status + " :players :0 :pid :" + std::to_string(pid) +
         " :maxPlayers :" + std::to_string(slots) + " :";
}

TEST(SupervisionIt, ServerRowsOverTheControlProtocol) {
  Daemon d({.extraConfig = "[advanced]\nserverStopWaitTime = 200\n"});
  const std::string me = std::to_string(d.id());
  d.sql(
      "insert into `server` (`id`, `name`, `dir`, `daemon_id`, `port`, `players`, `jarfile`, "
      "`autostart`, `suspended`) values "
      "(1, 's1', 's1', " +
      me +
      ", 25571, 20, 'kvgameserver.jar', '0', 0), "
      "(2, 's2', 's2', " +
      me +
      ", 25572, 10, 'kvgameserver.jar', '0', 1), "
      "(3, 's3', 's3', " +
      me + ", 25573, 5, 'kvgameserver.jar', '0', 0)");
  auto c = d.login();

  // The first command loads the server; the row precedes the status line.
  auto a = c->command("server 1: get status");
  EXPECT_EQ(a.data, std::vector<std::string>{statusRow("stopped", 0, 20)});
  EXPECT_EQ(a.status, ">OK");
  a = c->command("server 1:get status");
  EXPECT_EQ(a.data, std::vector<std::string>{statusRow("stopped", 0, 20)});
  EXPECT_EQ(a.status, ">OK");

  struct Case {
    std::string line;
    std::string status;
    std::string logged;  // a log line the row leaves ("" none)
  };
  const std::vector<Case> cases = {
      {"server 1:stop ", ">ERROR - Unknown command: \"stop \"", ""},
      {"server 1:Start", ">ERROR - Unknown command: \"Start\"", ""},
      {"server 1:startx", ">ERROR - Unknown command: \"startx\"", ""},
      {"server 1:stop", ">OK - Server stopping", "server 1: Received stop command"},
      {"server 1:kill", ">OK - Kill signal sent", "server 1: Received kill command"},
      {"server 1:restart", ">OK - Server restarting", "server 1: Received restart command"},
  };
  for (const Case& k : cases) {
    a = c->command(k.line);
    EXPECT_EQ(a.status, k.status) << k.line;
    EXPECT_TRUE(a.data.empty()) << k.line;
    if (!k.logged.empty()) {
      EXPECT_TRUE(d.logged(k.logged)) << k.line << "\n" << d.output();
    }
  }
  // The restart's delay: stopped, but reported as stopping until the start.
  a = c->command("server 1:get status");
  EXPECT_EQ(a.data, std::vector<std::string>{statusRow("stopping", 0, 20)});
  // A stop cancels the pending start.
  EXPECT_EQ(c->command("server 1:stop").status, ">OK - Server stopping");
  EXPECT_TRUE(d.logged("server 1: Server stopped"));
  a = c->command("server 1:get status");
  EXPECT_EQ(a.data, std::vector<std::string>{statusRow("stopped", 0, 20)});

  // A broadcast start skips the suspended server; the others take it.
  EXPECT_EQ(c->command("server all:start").status, ">OK - Command sent");
  // Servers not loaded yet take it after their load, in any order.
  EXPECT_TRUE(eventually(d, "server 1: Received start command")) << d.output();
  EXPECT_TRUE(eventually(d, "server 3: Received start command")) << d.output();
  EXPECT_TRUE(eventually(d, "server 2: Ignoring broadcast start for suspended server"))
      << d.output();
  EXPECT_EQ(d.output().find("server 2: Received start command"), std::string::npos);
  EXPECT_EQ(c->command("server all:restart").status, ">OK - Command sent");
  EXPECT_TRUE(eventually(d, "server 2: Ignoring broadcast restart for suspended server"));
  // Addressed alone, a loaded suspended server starts like any other.
  EXPECT_EQ(c->command("server 2:start\tkvgameserver.jar").status, ">OK - Server starting");
  EXPECT_TRUE(eventually(d, "server 2: Received start command"));
  EXPECT_TRUE(d.running());
  EXPECT_EQ(d.output().find("An Exception occurred"), std::string::npos) << d.output();
}

TEST(SupervisionIt, ASuspendedServerThatMustBeLoadedFirstIsNotStarted) {
  Daemon d;
  d.sql(
      "insert into `server` (`id`, `name`, `dir`, `daemon_id`, `players`, `suspended`) "
      "values (4, 's4', 's4', " +
      std::to_string(d.id()) + ", 8, 1)");
  auto c = d.login();
  // Loading first makes the command a broadcast one.
  EXPECT_EQ(c->command("server 4:start").status, ">ERROR - Server suspended");
  EXPECT_EQ(c->command("server 4:restart").status, ">OK - Server restarting");
  EXPECT_EQ(c->command("server 4:stop").status, ">OK - Server stopping");
}

// --- with real server processes ---

using kv::test::readFile;
using kv::test::writeFile;

void addServer(Daemon& d, int id, const std::string& jarfile, int suspended = 0) {
  d.sql(
      "insert into `server` (`id`, `name`, `dir`, `daemon_id`, `port`, `players`, `jarfile`, "
      "`world`, `memory`, `autostart`, `suspended`) values (" +
      std::to_string(id) + ", 'n', 's" + std::to_string(id) + "', " + std::to_string(d.id()) +
      ", " + std::to_string(25570 + id) + ", 10, '" + jarfile + "', 'world', 128, '0', " +
      std::to_string(suspended) + ")");
}

// Whether process `pid` has ended (gone, or a zombie nobody reaped yet).
bool ended(pid_t pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat").valueOr("");
  const std::size_t paren = stat.rfind(')');
  return paren == std::string::npos || stat.compare(paren + 2, 1, "Z") == 0;
}

// The processes whose session is `sid` and that have not ended.
std::vector<pid_t> inSession(pid_t sid) {
  std::vector<pid_t> found;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = readFile(e.path().string() + "/stat").valueOr("");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state, ppid, pgrp, session;
    rest >> state >> ppid >> pgrp >> session;
    if (session == std::to_string(sid) && state != "Z") found.push_back(std::stoi(name));
  }
  return found;
}

// The stamp server (a small native server that ends on "stop") as
// executable stamp.jar.
DaemonOptions stampServers(std::string extra = "") {
  DaemonOptions o;
  o.extraConfig = std::move(extra);
  o.beforeStart = [](const Daemon& d) {
    writeFile(d.at("jar/stamp.jar"), "stand-in");
    writeFile(d.at("jar/stamp.jar.conf"), std::string("[start]\ncommand = \"") + KV_STAMPSERVER +
                                              "\"\n[commands]\nstop = stop\n");
  };
  return o;
}

TEST(SupervisionIt, RowsDriveRealServers) {
  Daemon d(stampServers("[advanced]\nserverStopWaitTime = 200\nserverKillWaitTime = 2000\n"));
  addServer(d, 1, "stamp.jar");
  addServer(d, 2, "stamp.jar", 1);
  addServer(d, 3, "stamp.jar");
  auto c = d.login();
  // The broadcast starts the two servers that are not suspended.
  EXPECT_EQ(c->command("server all: start").status, ">OK - Command sent");
  ASSERT_TRUE(waitServerStatus(*c, 1, "running")) << d.output();
  ASSERT_TRUE(waitServerStatus(*c, 3, "running")) << d.output();
  EXPECT_TRUE(eventually(d, "server 2: Ignoring broadcast start for suspended server"));
  EXPECT_EQ(serverStatus(*c, 2), "stopped");
  EXPECT_FALSE(fs::exists(d.at("servers/2.pid")));
  const pid_t first = std::stoi(readFile(d.at("servers/1.pid")));
  EXPECT_EQ(serverStatus(*c, 1, "pid"), std::to_string(first));
  // A start of a running server changes nothing.
  EXPECT_EQ(c->command("server 1: start").status, ">OK - Server starting");
  EXPECT_TRUE(eventually(d, "server 1: Server already running"));
  // restart: the same server under a new process.
  EXPECT_EQ(c->command("server 1: restart").status, ">OK - Server restarting");
  EXPECT_TRUE(d.logged("server 1: Server stopped")) << d.output();
  ASSERT_TRUE(waitServerStatus(*c, 1, "running")) << d.output();
  const pid_t second = std::stoi(readFile(d.at("servers/1.pid")));
  EXPECT_NE(second, first);
  EXPECT_TRUE(ended(first));
  // kill: no console command, straight to KILL.
  const pid_t third = std::stoi(readFile(d.at("servers/3.pid")));
  EXPECT_EQ(c->command("server 3: kill").status, ">OK - Kill signal sent");
  EXPECT_TRUE(eventually(d, "server 3: Forcefully killing server")) << d.output();
  ASSERT_TRUE(waitServerStatus(*c, 3, "stopped")) << d.output();
  EXPECT_TRUE(ended(third));
  EXPECT_FALSE(fs::exists(d.at("servers/3.pid")));
  EXPECT_EQ(d.output().find("server 3: Stopping server!"), std::string::npos);
  // stop: the console command ends it.
  EXPECT_EQ(c->command("server 1: stop").status, ">OK - Server stopping");
  ASSERT_TRUE(waitServerStatus(*c, 1, "stopped")) << d.output();
  EXPECT_TRUE(ended(second));
  EXPECT_EQ(d.output().find("Terminating server via signal"), std::string::npos);
}

TEST(SupervisionIt, ServersIgnoringStopAndTermEndWithTheDaemon) {
  DaemonOptions o;
  o.beforeStart = [](const Daemon& d) {
    fs::create_directories(d.at("jar"));
    fs::copy_file(test::gameServerJar(), d.at("jar/kvgameserver.jar"));
    for (const char* f : {"default_server.conf", "server_configs.conf"})
      fs::copy_file(std::string(KV_FIXTURES_DIR) + "/serverconf/" + f,
                    d.at(std::string("jar/") + f));
    writeFile(d.at("jar/kvgameserver.jar.conf"),
              readFile(std::string(KV_FIXTURES_DIR) + "/serverconf/kvgameserver.jar.conf").text() +
                  "\n[start]\ncommand = \"{JAVA}\" -Xmx64M -jar \"{JAR}\" nogui --ignore-stop "
                  "--ignore-sigterm\n");
  };
  o.extraConfig = "[minecraft]\njava = " + test::javaPath() +
                  "\n[advanced]\nserverStopWaitTime = 200\nserverStopRetries = 2\n"
                  "serverTermWaitTime = 1000\nserverKillWaitTime = 1000\n";
  Daemon d(o);
  for (int id = 1; id <= 5; ++id) addServer(d, id, "kvgameserver.jar");
  auto c = d.login();
  for (int id = 1; id <= 5; ++id)
    EXPECT_EQ(c->command("server " + std::to_string(id) + ": start").status,
              ">OK - Server starting");
  std::vector<pid_t> pids;
  for (int id = 1; id <= 5; ++id) {
    ASSERT_TRUE(waitServerStatus(*c, id, "running")) << d.output();
    pids.push_back(std::stoi(readFile(d.at("servers/" + std::to_string(id) + ".pid"))));
  }
  c.reset();
  ASSERT_EQ(::kill(d.pid(), SIGTERM), 0);
  EXPECT_EQ(d.waitExit(std::chrono::seconds(60)).value_or(-1), 0) << d.output();
  for (pid_t p : pids) EXPECT_TRUE(inSession(p).empty()) << "session " << p;
  const std::string out = d.output();
  std::size_t forced = 0;
  for (std::size_t at = 0; (at = out.find("Forcefully killing server", at)) != std::string::npos;
       ++at)
    ++forced;
  EXPECT_EQ(forced, 5u) << out;
}

// --- multi-user ---

uid_t realUid(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Uid:", 0) == 0) return static_cast<uid_t>(std::stoul(line.substr(4)));
  return static_cast<uid_t>(-1);
}

// The daemon, dropped to its own account, may not signal a server's account
// itself: the probe of an adopted pid is refused, which means alive, and the
// signal goes through the program as the server's account.
TEST(SupervisionIt, AdoptedServerOfAnAccountIsStoppedThroughTheProgram) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (real accounts, setuid)";
  test::MultiUserDaemon mu("kvsu", 1000, true);
  Daemon d(
      mu.options("[advanced]\nserverStopWaitTime = 200\nserverTermWaitTime = 500\n"
                 "serverKillWaitTime = 500\n"));
  const int id = mu.id;
  d.sql("insert into `server` (`id`, `dir`, `daemon_id`, `players`) values (" + mu.sid + ", '" +
        mu.dir + "', " + std::to_string(d.id()) + ", 12)");
  auto c = d.login();
  const passwd* pw = mu.initialize(*c);
  ASSERT_NE(pw, nullptr);
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;

  // A server process of the account, in its own session, from before; its
  // mark is read through the program as the account.
  SpawnOptions so;
  so.argv = {"setpriv",
             "--reuid=" + std::to_string(uid),
             "--regid=" + std::to_string(gid),
             "--clear-groups",
             "sleep",
             "60"};
  so.env = test::launchedAs(id, d.id());
  test::recordLaunch(id, d.id(), d.at("servers"));
  so.setsid = true;
  so.out = Stdio::Null;
  so.err = Stdio::Null;
  Process server = Process::spawn(so);
  const pid_t pid = server.pid();
  ASSERT_TRUE(test::waitUntil([&] { return realUid(pid) == uid; })) << realUid(pid);
  // Reaped as soon as it ends, so that it does not linger as a zombie
  // that probes still find.
  std::thread reaper([&server] { server.wait(); });
  struct Join {
    std::thread& t;
    pid_t pid;
    ~Join() {
      ::kill(-pid, SIGKILL);
      t.join();
    }
  } join{reaper, pid};
  const std::string pidFile = d.at("servers/" + std::to_string(id) + ".pid");
  std::ofstream(pidFile) << pid;

  const std::string prefix = "server " + std::to_string(id) + ": ";
  EXPECT_EQ(c->command("server " + std::to_string(id) + ":stop").status, ">OK - Server stopping");
  EXPECT_TRUE(d.logged(prefix + "pid file contains pid " + std::to_string(pid))) << d.output();
  EXPECT_TRUE(d.logged(prefix + "Terminating server via signal")) << d.output();
  EXPECT_TRUE(d.logged(prefix + "Server stopped")) << d.output();
  EXPECT_EQ(d.output().find("signal could not be sent"), std::string::npos) << d.output();
  EXPECT_EQ(d.output().find("Forcefully killing"), std::string::npos) << d.output();
  // The daemon counts a zombie as ended; the test's reaper thread takes it
  // a moment later.
  EXPECT_TRUE(test::waitUntil([&] { return ::kill(pid, 0) != 0; }))
      << "the account's process has ended";
  auto a = c->command("server " + std::to_string(id) + ":get status");
  EXPECT_EQ(a.data, std::vector<std::string>{statusRow("stopped", 0, 12)});
  // Removed off the loop, just after the stop is reported.
  EXPECT_TRUE(test::waitUntil([&] { return !fs::exists(pidFile); }));
}

// The same left-over process of the account without a pid file, beside a
// process of the account that no launch of the server started (a tenant's
// shell): the daemon, under an account of its own, cannot see where they
// work nor read their environments; at its start-up the program reads
// their marks as the account, the server's process is taken over, and the
// stop ends it through the program, leaving the other one running.
TEST(SupervisionIt, WithoutAPidFileTheAccountsServerIsTakenOverByItsMark) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (real accounts, setuid)";
  test::MultiUserDaemon mu("kvsp", 1000, true);
  Daemon d(
      mu.options("[advanced]\nserverStopWaitTime = 200\nserverTermWaitTime = 500\n"
                 "serverKillWaitTime = 500\n"));
  const int id = mu.id;
  d.sql("insert into `server` (`id`, `dir`, `daemon_id`, `players`) values (" + mu.sid + ", '" +
        mu.dir + "', " + std::to_string(d.id()) + ", 12)");
  const passwd* pw = nullptr;
  {
    auto c = d.login();
    pw = mu.initialize(*c);
  }
  ASSERT_NE(pw, nullptr);
  const uid_t uid = pw->pw_uid;
  auto spawnAsAccount = [&](int markedFor) {
    SpawnOptions so;
    so.argv = {"setpriv",
               "--reuid=" + std::to_string(uid),
               "--regid=" + std::to_string(pw->pw_gid),
               "--clear-groups",
               "sleep",
               "60"};
    so.env = test::launchedAs(markedFor, d.id());
    test::recordLaunch(markedFor, d.id(), d.at("servers"));
    so.setsid = true;
    so.cwd = d.at("servers/" + mu.dir);
    so.out = Stdio::Null;
    so.err = Stdio::Null;
    return Process::spawn(so);
  };
  Process server = spawnAsAccount(id);
  Process shell = spawnAsAccount(0);
  const pid_t pid = server.pid();
  const pid_t other = shell.pid();
  ASSERT_TRUE(test::waitUntil([&] { return realUid(pid) == uid && realUid(other) == uid; }));
  std::thread reaper([&server] { server.wait(); });
  struct Join {
    std::thread& t;
    pid_t pid;
    Process& other;
    ~Join() {
      ::kill(-pid, SIGKILL);
      t.join();
      other.kill();
      other.wait();
    }
  } join{reaper, pid, shell};
  const std::string pidFile = d.at("servers/" + std::to_string(id) + ".pid");
  ASSERT_FALSE(fs::exists(pidFile));

  d.crashAndRestart();
  const std::string prefix = "server " + std::to_string(id) + ": ";
  EXPECT_TRUE(
      d.logged(prefix + "Adopted running server process \\(PID: " + std::to_string(pid) + "\\)"))
      << d.output();
  auto c = d.login();
  auto a = c->command("server " + std::to_string(id) + ":get status");
  EXPECT_EQ(a.data, std::vector<std::string>{statusRow("running", pid, 12)});
  EXPECT_EQ(c->command("server " + std::to_string(id) + ":start").status, ">OK - Server starting");
  EXPECT_TRUE(d.logged(prefix + "Server already running")) << d.output();
  EXPECT_EQ(c->command("server " + std::to_string(id) + ":stop").status, ">OK - Server stopping");
  EXPECT_TRUE(d.logged(prefix + "Terminating server via signal")) << d.output();
  EXPECT_TRUE(d.logged(prefix + "Server stopped")) << d.output();
  EXPECT_EQ(d.output().find("signal could not be sent"), std::string::npos) << d.output();
  EXPECT_TRUE(test::waitUntil([&] { return ::kill(pid, 0) != 0; }))
      << "the account's process has ended";
  // Removed off the loop, just after the stop is reported.
  EXPECT_TRUE(test::waitUntil([&] { return !fs::exists(pidFile); }));
  EXPECT_TRUE(shell.running()) << "the account's other process was left alone";
}

}  // namespace
}  // namespace kv
