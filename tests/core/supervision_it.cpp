// A server's start, stop, restart, kill and status rows against the real
// daemon binary over the control protocol, byte for byte; broadcasts that
// skip suspended servers; and, in multi-user mode after the privilege drop,
// the stop of a server process left by an earlier run (found through its pid
// file) through the real user agent program.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/process.h"
#include "support/accounts.h"
#include "support/daemon.h"
#include "support/process.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using test::Daemon;
using test::DaemonOptions;

// Whether the daemon's output holds `text`, waiting a generous while.
bool eventually(Daemon& d, const std::string& text) {
  for (int i = 0; i < 2000; ++i) {
    if (d.output().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string statusRow(const std::string& status, int pid, int slots) {
  return " status :" + status + " :players :0 :pid :" + std::to_string(pid) +
         " :maxPlayers :" + std::to_string(slots) + " :";
}

TEST(SupervisionIt, ServerRowsOverTheControlProtocol) {
  Daemon d({.extraConfig = "[advanced]\nserverStopWaitTime = 200\n"});
  d.sql(
      "insert into `server` (`id`, `name`, `dir`, `daemon_id`, `port`, `players`, `jarfile`, "
      "`autostart`, `suspended`) values "
      "(1, 's1', 's1', 1, 25571, 20, 'kvgameserver.jar', '0', 0), "
      "(2, 's2', 's2', 1, 25572, 10, 'kvgameserver.jar', '0', 1), "
      "(3, 's3', 's3', 1, 25573, 5, 'kvgameserver.jar', '0', 0)");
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
    if (!k.logged.empty()) EXPECT_TRUE(d.logged(k.logged)) << k.line << "\n" << d.output();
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
      "values (4, 's4', 's4', 1, 8, 1)");
  auto c = d.login();
  // Loading first makes the command a broadcast one.
  EXPECT_EQ(c->command("server 4:start").status, ">ERROR - Server suspended");
  EXPECT_EQ(c->command("server 4:restart").status, ">OK - Server restarting");
  EXPECT_EQ(c->command("server 4:stop").status, ">OK - Server stopping");
}

// --- multi-user ---

struct AccountCleanup {
  std::string user;
  ~AccountCleanup() {
    test::runAccountTool({"userdel", user});
    test::runAccountTool({"groupdel", user});
  }
};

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
  test::TestAccount daemonAccount("kvsud" + std::to_string(::getpid() % 100000));
  const int id = 1000 + static_cast<int>(::getpid() % 50000);
  const std::string user = "kvsu" + std::to_string(id);
  AccountCleanup cleanup{user};
  DaemonOptions o;
  o.user = daemonAccount.name();
  o.extraConfig =
      "pidFile = data/kestrovane.pid\n"
      "[system]\nmultiuser = true\nuserFormat = kvsu{ID}\n"
      "[advanced]\nserverStopWaitTime = 200\nserverTermWaitTime = 500\n"
      "serverKillWaitTime = 500\n";
  const std::string group = daemonAccount.name();
  o.beforeStart = [group](const Daemon& d) {
    // Server accounts must be able to pass the base's parent.
    ::chmod(fs::path(d.conf()).parent_path().c_str(), 0711);
    fs::create_directories(d.at("bin"));
    auto r = test::runProgram(
        {"bash", KV_INSTALL_USERAGENT, d.at("bin/useragent"), group, KV_USERAGENT_BIN});
    ASSERT_EQ(r.status, 0) << r.err;
  };
  Daemon d(o);
  d.sql("insert into `server` (`id`, `dir`, `daemon_id`, `players`) values (" + std::to_string(id) +
        ", 's" + std::to_string(id) + "', 1, 12)");
  auto c = d.login();
  ASSERT_EQ(c->command("initialize " + std::to_string(id)).status, ">OK - Server initialized");
  const passwd* pw = ::getpwnam(user.c_str());
  ASSERT_NE(pw, nullptr);
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;

  // A server process of the account, in its own session, from before.
  SpawnOptions so;
  so.argv = {"setpriv",
             "--reuid=" + std::to_string(uid),
             "--regid=" + std::to_string(gid),
             "--clear-groups",
             "sleep",
             "60"};
  so.setsid = true;
  so.out = Stdio::Null;
  so.err = Stdio::Null;
  Process server = Process::spawn(so);
  const pid_t pid = server.pid();
  for (int i = 0; i < 500 && realUid(pid) != uid; ++i) ::usleep(10 * 1000);
  ASSERT_EQ(realUid(pid), uid);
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
  EXPECT_NE(::kill(pid, 0), 0) << "the account's process has ended";
  auto a = c->command("server " + std::to_string(id) + ":get status");
  EXPECT_EQ(a.data, std::vector<std::string>{statusRow("stopped", 0, 12)});
  EXPECT_FALSE(fs::exists(pidFile));
}

}  // namespace
}  // namespace kv
