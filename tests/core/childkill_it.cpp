// The daemon's child commands on a server's files do not outlive it: the
// real daemon binary, real zip, unzip and set-up scripts, and the daemon
// ended by SIGTERM or SIGKILL while one of them runs. The test never ends a
// command itself. Afterwards no process of the old daemon is left in the
// server directory, nothing it was writing is left behind, an unpack never
// runs twice at once, and the server starts.

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <sys/time.h>

#include "support/daemon.h"
#include "support/files.h"
#include "support/gameserver.h"
#include "support/process.h"
#include "support/protocol_client.h"
#include "support/tempdir.h"
#include "support/wait.h"

namespace kv::test {
namespace {

namespace sfs = std::filesystem;
using namespace std::chrono_literals;

using kv::test::readFile;

// A world of `mib` MiB that zip cannot shrink, made fast: one random MiB
// written over and over (deflate's window is far smaller than that).
void makeWorld(const std::string& dir, int mib) {
  sfs::create_directories(dir + "/region");
  std::mt19937 rng(55);
  std::string block(1 << 20, '\0');
  for (char& c : block) c = static_cast<char>(rng());
  for (int f = 0; f < 4; ++f) {
    std::ofstream out(dir + "/region/r." + std::to_string(f) + ".mca", std::ios::binary);
    for (int i = 0; i < mib / 4; ++i)
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  std::ofstream(dir + "/level.dat") << "level\n";
}

// The parent of `pid`, 0 once it has gone.
pid_t parentOf(pid_t pid) {
  // Read without streams: a read of a process that has just ended fails
  // (ESRCH), which a file stream would throw.
  const std::string text = readFile("/proc/" + std::to_string(pid) + "/stat").valueOr("");
  const auto paren = text.rfind(')');
  if (paren == std::string::npos) return 0;
  std::istringstream rest(text.substr(paren + 2));
  std::string state;
  pid_t ppid = 0;
  rest >> state >> ppid;
  return ppid;
}

// The processes whose working directory lies in `dir`, each with its parent
// as it was when the process was seen: a parent looked up later may have
// ended by then, with its children, and each of them would look like a
// command of its own.
std::map<pid_t, pid_t> processesIn(const std::string& dir) {
  std::map<pid_t, pid_t> out;
  std::error_code ec;
  const std::string root = sfs::canonical(dir, ec).string();
  if (ec) return out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (dirent* e = ::readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    char buf[4096];
    const std::string link = "/proc/" + std::string(e->d_name) + "/cwd";
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    if (n <= 0) continue;
    const std::string cwd(buf, static_cast<std::size_t>(n));
    if (cwd != root && !cwd.starts_with(root + "/")) continue;
    const pid_t ppid = parentOf(pid);
    if (ppid > 0) out[pid] = ppid;
  }
  ::closedir(proc);
  return out;
}

// The processes working on server 1's files: in its directory, or in the
// fresh directory beside it that a move unpacks into.
std::map<pid_t, pid_t> serverProcesses(Daemon& d) {
  std::map<pid_t, pid_t> out = processesIn(d.at("servers/s1"));
  out.merge(processesIn(d.at("servers/.s1.kv_unpack")));
  return out;
}

// The commands among `procs`: those whose parent is not one of them (one
// per command, whatever it started).
std::size_t commandsAmong(const std::map<pid_t, pid_t>& procs) {
  std::size_t n = 0;
  for (const auto& [pid, ppid] : procs)
    if (!procs.count(ppid)) ++n;
  return n;
}

// Names in `dir` that a cut command leaves: zip's temporaries, the move's
// pack, a backup's temporary archive.
std::vector<std::string> leftoversIn(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : sfs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name == "_kv_move.zip" || name.ends_with("-tmp.zip") ||
        (name.size() == 8 && name.starts_with("zi")))
      out.push_back(name);
  }
  return out;
}

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += x + " ";
  return s;
}

DaemonOptions gameServerDaemon(const std::string& extra = "") {
  DaemonOptions o;
  o.beforeStart = [](const Daemon& d) { installGameServer(d.at("jar")); };
  o.extraConfig = extra + "[minecraft]\njava = " + javaPath() + "\n";
  return o;
}

void addServer(Daemon& d, int daemonId, const std::string& extraCols = "",
               const std::string& extraVals = "") {
  d.sql(
      "insert into `server` (`id`,`name`,`dir`,`daemon_id`,`port`,`players`,`jarfile`,`world`,"
      "`memory`,`autostart`,`suspended`" +
      extraCols + ") values (1,'n','s1'," + std::to_string(daemonId) +
      ",25561,10,'kvgameserver.jar','world',128,'0',0" + extraVals + ")");
}

// A second daemon row that nothing answers (loopback port 1 refuses).
void addDeadPeer(Daemon& d) {
  d.sql("insert into `daemon` (`id`,`name`,`ip`,`port`,`token`) values (2,'b','127.0.0.1',1,'t')");
}

// The server starts, runs, and stops again.
void expectStartable(Daemon& d) {
  auto c = d.login();
  EXPECT_EQ(c->command("server 1: start").status, ">OK - Server starting");
  ASSERT_TRUE(waitServerStatus(*c, 1, "running")) << d.output();
  c->command("server 1: stop");
  EXPECT_TRUE(waitServerStatus(*c, 1, "stopped")) << d.output();
}

// SIGTERM during a backup: the daemon exits only once the backup's command
// has gone, and the temporary archive goes with it.
TEST(ChildKillIt, SigtermDuringABackupLeavesNoCommandAndNoTemporaryArchive) {
  Daemon d(gameServerDaemon());
  addServer(d, 1);
  const std::string sv = d.at("servers/s1");
  makeWorld(sv + "/world", 200);
  {
    auto c = d.login();
    EXPECT_TRUE(c->command("server 1: backup start").ok());
  }
  ASSERT_TRUE(waitUntil([&] { return !processesIn(sv).empty(); }, 30s)) << d.output();
  ::kill(d.pid(), SIGTERM);
  ASSERT_TRUE(d.waitExit(60s)) << d.output();
  EXPECT_TRUE(processesIn(sv).empty()) << d.output();
  EXPECT_FALSE(sfs::exists(sv + "/world-tmp.zip"));
  EXPECT_EQ(joined(leftoversIn(sv)), "");
  EXPECT_FALSE(sfs::exists(sv + "/world.zip")) << "a cut backup was installed";
}

// The temporary set-up scripts of this test's template in the daemon's
// temporary directory (its own TMPDIR).
std::vector<std::string> setupScriptsOf(Daemon& d) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : sfs::directory_iterator(d.tmpDir(), ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("kv-setup-") &&
        readFile(e.path()).valueOr("").find(d.at("runs")) != std::string::npos)
      out.push_back(e.path());
  }
  EXPECT_FALSE(ec) << d.tmpDir() << ": " << ec.message();
  return out;
}

// One row of the kill table: how the command is started, and what the
// restarted daemon must have made of it once everything has ended.
struct KillCase {
  std::string name;
  std::string extraConfig;
  // Before the daemon is killed: sets the command going (the daemon runs).
  std::function<void(Daemon&)> begin;
  // The command runs (the daemon is killed once this holds).
  std::function<bool(Daemon&)> running;
  // After the restart: waits until the daemon has done what follows.
  std::function<void(Daemon&)> settle;
};

// Starts server 1 with a set-up from a template archive whose stage script
// (extracted to a temporary file) runs long the first time, with a child of
// its own; both pids go to "script.pid".
void startArchiveSetup(Daemon& d) {
  const std::string t = d.at("tpl");
  sfs::create_directories(t + "/files");
  std::ofstream(t + "/files/hello.txt") << "hi\n";
  std::ofstream(t + "/template.conf") << "[general]\n";
  const std::string runs = d.at("runs");
  std::ofstream(t + "/beforeSetup.sh")
      << "#!/bin/sh\necho run >> " << runs << "\n[ -e " << runs << ".slept ] && exit 0\ntouch "
      << runs << ".slept\nsleep 300 &\necho $$ $! > " << d.at("script.pid") << "\nwait\n";
  ::chmod((t + "/beforeSetup.sh").c_str(), 0755);
  sfs::create_directories(d.at("templates"));
  ChildProcess zip({"zip", "-qr", d.at("templates/t1.zip"), "."}, [&] {
    SpawnOptions o;
    o.cwd = t;
    return o;
  }());
  ASSERT_EQ(zip.waitExit(60s), 0);
  addServer(d, 1, ",`template`,`setup`", ",'t1','install'");
  sfs::create_directories(d.at("servers/s1"));
  EXPECT_EQ(d.login()->command("server 1: start").status, ">OK - Server starting");
}

std::vector<KillCase> killCases() {
  return {
      {.name = "Backup",
       .begin =
           [](Daemon& d) {
             addServer(d, 1);
             makeWorld(d.at("servers/s1/world"), 200);
             EXPECT_TRUE(d.login()->command("server 1: backup start").ok());
           },
       .running = [](Daemon& d) { return !processesIn(d.at("servers/s1")).empty(); },
       .settle = [](Daemon&) {}},
      {.name = "MovePack",
       .begin =
           [](Daemon& d) {
             addServer(d, 1);
             addDeadPeer(d);
             makeWorld(d.at("servers/s1/world"), 200);
             EXPECT_TRUE(d.login()->command("server 1: migrate 2").ok());
           },
       .running = [](Daemon& d) { return !processesIn(d.at("servers/s1")).empty(); },
       .settle =
           [](Daemon& d) {
             EXPECT_EQ(d.scalar("select `status` from `move_status`"), "error");
             // The move failed: the panel lifts the suspension.
             d.sql("update `server` set `suspended`=0 where `id`=1");
           }},
      {.name = "MoveUnpack",
       // A real unzip, and the group stays a moment after it (so that an
       // orphan of the killed daemon would still be there at the restart).
       .extraConfig = "[system]\nunpackCmd = sh -c \"unzip -qo $0 && sleep 8\" {FILE}\n",
       .begin =
           [](Daemon& d) {
             addServer(d, 2);
             addDeadPeer(d);
             const std::string sv = d.at("servers/s1");
             makeWorld(sv + "/world", 64);
             ChildProcess zip({"zip", "-qr", "-1", "_kv_move.zip", "world"}, [&] {
               SpawnOptions o;
               o.cwd = sv;
               return o;
             }());
             ASSERT_EQ(zip.waitExit(120s), 0);
             sfs::remove_all(sv + "/world");
             d.sql(
                 "insert into `move_status` (`server_id`,`src_dmn`,`dst_dmn`,`status`,`message`) "
                 "values (1,2,1,'transferred','')");
             // The restart finds the arrived pack and unpacks it.
             d.crashAndRestart();
           },
       .running = [](Daemon& d) { return !serverProcesses(d).empty(); },
       .settle =
           [](Daemon& d) {
             // One unpack at a time until the move is done.
             std::size_t most = 0;
             EXPECT_TRUE(waitUntil(
                 [&] {
                   most = std::max(most, commandsAmong(serverProcesses(d)));
                   return d.scalar("select `status` from `move_status`") == "done";
                 },
                 120s))
                 << d.output();
             EXPECT_LE(most, 1u) << "two unpacks ran at once";
             EXPECT_TRUE(sfs::exists(d.at("servers/s1/world/level.dat")));
             // The take-over started the server: it is stopped for the check.
             auto c = d.login();
             waitServerStatus(*c, 1, "running");
             c->command("server 1: stop");
             EXPECT_TRUE(waitServerStatus(*c, 1, "stopped")) << d.output();
           }},
      {.name = "SetupScript",
       .begin = startArchiveSetup,
       .running = [](Daemon& d) { return sfs::exists(d.at("script.pid")); },
       .settle =
           [](Daemon& d) {
             const std::string text = readFile(d.at("script.pid"));
             for (const std::string& pid :
                  {text.substr(0, text.find(' ')), text.substr(text.find(' ') + 1)})
               EXPECT_TRUE(waitUntil([&] { return ::kill(std::stoi(pid), 0) != 0; }))
                   << "the set-up script's process " << pid << " outlived the daemon";
             // No temporary script of the killed run is left.
             EXPECT_EQ(joined(setupScriptsOf(d)), "");
             EXPECT_EQ(d.scalar("select `setup` from `server` where `id`=1"), "install");
           }},
  };
}

class ChildKillTable : public ::testing::TestWithParam<KillCase> {};

TEST_P(ChildKillTable, AKilledDaemonLeavesNoCommandAndNoLeftover) {
  const KillCase& c = GetParam();
  Daemon d(gameServerDaemon(c.extraConfig));
  sfs::create_directories(d.at("templates"));
  c.begin(d);
  ASSERT_TRUE(waitUntil([&] { return c.running(d); }, 60s)) << d.output();

  const std::map<pid_t, pid_t> commands = serverProcesses(d);
  d.crash();
  d.restart();
  c.settle(d);
  // Once every process of the killed daemon's command has ended (killed
  // with it, or, were it an orphan, at the end of its work): nothing of it
  // is left.
  for (const auto& [pid, ppid] : commands)
    EXPECT_TRUE(waitUntil([pid = pid] { return ::kill(pid, 0) != 0; }, 120s))
        << c.name << ": process " << pid << " of the killed daemon";
  EXPECT_EQ(joined(leftoversIn(d.at("servers/s1"))), "") << c.name;
  expectStartable(d);
  if (c.name == "SetupScript") {
    // The start after the restart ran one set-up more, to its end.
    EXPECT_EQ(readFile(d.at("runs")), "run\nrun\n");
    EXPECT_EQ(d.scalar("select `setup` from `server` where `id`=1"), "done");
  }
}

INSTANTIATE_TEST_SUITE_P(Commands, ChildKillTable, ::testing::ValuesIn(killCases()),
                         [](const auto& info) { return info.param.name; });

// A stop during a set-up script ends the script at once (and what it
// started); the server is stopped with its set-up still asked for, and the
// next start runs one set-up to its end.
// Start-up removes zip's temporaries, known by their name and by what zip
// writes into them; a user's file that only has such a name stays.
TEST(ChildKillIt, AFileNamedLikeZipsTemporaryThatZipDidNotWriteStays) {
  Daemon d(gameServerDaemon());
  addServer(d, 1);
  const std::string sv = d.at("servers/s1");
  sfs::create_directories(sv);
  const struct {
    std::string name, content;
    bool removed;
  } files[] = {
      {"zimbabwe", "notes of a trip\n", false},
      {"ziAbC123", std::string("PK\x03\x04", 4) + "cut short", true},
      {"ziEmpty1", "", true},
  };
  const timeval past[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  for (const auto& f : files) {
    std::ofstream(sv + "/" + f.name, std::ios::binary) << f.content;
    ASSERT_EQ(::utimes((sv + "/" + f.name).c_str(), past), 0);
  }
  d.restart();
  ASSERT_TRUE(waitUntil([&] {
    return d.output().find("Removed ziEmpty1, left by a command of an earlier run") !=
           std::string::npos;
  })) << d.output();
  // The clean-up runs on the main loop before requests are served: an answer
  // means it has looked at every entry.
  d.login()->command("server 1: get status");
  for (const auto& f : files) EXPECT_EQ(!sfs::exists(sv + "/" + f.name), f.removed) << f.name;
}

TEST(ChildKillIt, StopDuringASetupScriptEndsItAndTheNextStartRunsOneSetup) {
  Daemon d(gameServerDaemon());
  const std::string t = d.at("templates/t1");
  sfs::create_directories(t + "/files");
  std::ofstream(t + "/files/hello.txt") << "hi\n";
  std::ofstream(t + "/template.conf") << "[general]\n";
  const std::string runs = d.at("runs");
  std::ofstream(t + "/beforeSetup.sh")
      << "#!/bin/sh\necho run >> " << runs << "\n[ -e " << runs << ".slept ] && exit 0\ntouch "
      << runs << ".slept\nsleep 300 &\necho $$ $! > " << d.at("script.pid") << "\nwait\n";
  ::chmod((t + "/beforeSetup.sh").c_str(), 0755);
  addServer(d, 1, ",`template`,`setup`", ",'t1','install'");
  sfs::create_directories(d.at("servers/s1"));
  auto c = d.login();
  EXPECT_EQ(c->command("server 1: start").status, ">OK - Server starting");
  ASSERT_TRUE(waitUntil([&] {
    return readFile(d.at("script.pid")).valueOr("").find(' ') != std::string::npos;
  })) << d.output();
  const std::string text = readFile(d.at("script.pid"));
  const pid_t script = std::stoi(text.substr(0, text.find(' ')));
  const pid_t child = std::stoi(text.substr(text.find(' ') + 1));

  c->command("server 1: stop");
  EXPECT_TRUE(waitUntil([&] { return ::kill(script, 0) != 0 && ::kill(child, 0) != 0; }, 10s))
      << "the set-up script outlived the stop";
  ASSERT_TRUE(d.logged("server 1: Setup failed!")) << d.output();
  EXPECT_EQ(serverStatus(*c, 1), "stopped");
  EXPECT_EQ(d.scalar("select `setup` from `server` where `id`=1"), "install");
  EXPECT_FALSE(sfs::exists(d.at("servers/s1/hello.txt"))) << "the stopped set-up went on";

  EXPECT_EQ(c->command("server 1: start").status, ">OK - Server starting");
  ASSERT_TRUE(waitServerStatus(*c, 1, "running")) << d.output();
  EXPECT_EQ(readFile(runs), "run\nrun\n");
  EXPECT_EQ(readFile(d.at("servers/s1/hello.txt")), "hi\n");
  EXPECT_EQ(d.scalar("select `setup` from `server` where `id`=1"), "done");
  c->command("server 1: stop");
  EXPECT_TRUE(waitServerStatus(*c, 1, "stopped")) << d.output();
}

// The daemon's shut-down (SIGINT here) during a set-up script: the script
// and its child end, the set-up's clean-up removes its temporary script, and
// only then does the daemon exit.
TEST(ChildKillIt, ShutDownDuringASetupScriptEndsItAndLeavesNoTemporaryScript) {
  Daemon d(gameServerDaemon());
  startArchiveSetup(d);
  ASSERT_TRUE(waitUntil([&] {
    return readFile(d.at("script.pid")).valueOr("").find('\n') != std::string::npos;
  })) << d.output();
  const std::string text = readFile(d.at("script.pid"));
  const pid_t script = std::stoi(text.substr(0, text.find(' ')));
  const pid_t child = std::stoi(text.substr(text.find(' ') + 1));
  EXPECT_NE(joined(setupScriptsOf(d)), "") << "the stage script was not extracted";

  ::kill(d.pid(), SIGINT);
  ASSERT_TRUE(d.waitExit(60s)) << d.output();
  EXPECT_TRUE(waitUntil([&] { return ::kill(script, 0) != 0 && ::kill(child, 0) != 0; }, 10s))
      << "the set-up script outlived the daemon";
  EXPECT_EQ(joined(setupScriptsOf(d)), "");
  EXPECT_EQ(d.scalar("select `setup` from `server` where `id`=1"), "install");
}

}  // namespace
}  // namespace kv::test
