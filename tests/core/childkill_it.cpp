// The daemon's child commands on a server's files do not outlive it: the
// real daemon binary, real zip, unzip and set-up scripts, and the daemon
// ended by SIGTERM or SIGKILL while one of them runs. The test never ends a
// command itself. Afterwards no process of the old daemon is left in the
// server directory, nothing it was writing is left behind, an unpack never
// runs twice at once, and the server starts.

#include <dirent.h>
#include <pwd.h>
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
#include "support/multiuser_daemon.h"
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

// The server the table's commands work for: server 1 in servers/s1 of a
// single-user daemon, or, with `mu`, the multi-user server whose processes
// run under an account of its own.
struct TableServer {
  int id = 1;
  std::string dir = "s1";
  const MultiUserDaemon* mu = nullptr;

  std::string sid() const { return std::to_string(id); }
  std::string path(const Daemon& d) const { return d.at("servers/" + dir); }
  std::string command(const std::string& c) const { return "server " + sid() + ": " + c; }
  // Hands what the test made in the server directory to the server's
  // account (in multi-user mode the commands run as that account).
  void own(const Daemon& d) const {
    if (!mu) return;
    const RunResult r = runProgram({"chown", "-R", mu->user + ":" + mu->user, path(d)});
    ASSERT_EQ(r.status, 0) << r.err;
  }
};

// The processes working on the server's files: in its directory, or in the
// fresh directory beside it that a move unpacks into.
std::map<pid_t, pid_t> serverProcesses(Daemon& d, const TableServer& s = {}) {
  std::map<pid_t, pid_t> out = processesIn(s.path(d));
  out.merge(processesIn(d.at("servers/." + s.dir + ".kv_unpack")));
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
               const std::string& extraVals = "", const TableServer& s = {}) {
  // A multi-user server's account and directory are made by the daemon's
  // "initialize", which takes only a server of its own.
  d.sql(
      "insert into `server` (`id`,`name`,`dir`,`daemon_id`,`port`,`players`,`jarfile`,`world`,"
      "`memory`,`autostart`,`suspended`" +
      extraCols + ") values (" + s.sid() + ",'n','" + s.dir + "'," +
      std::to_string(s.mu ? d.id() : daemonId) + ",25561,10,'kvgameserver.jar','world',128,'0',0" +
      extraVals + ")");
  if (!s.mu) return;
  ASSERT_NE(s.mu->initialize(*d.login()), nullptr) << d.output();
  if (daemonId != d.id())
    d.sql("update `server` set `daemon_id`=" + std::to_string(daemonId) + " where `id`=" + s.sid());
}

// A second daemon row that nothing answers (loopback port 1 refuses).
void addDeadPeer(Daemon& d) {
  d.sql("insert into `daemon` (`id`,`name`,`ip`,`port`,`token`) values (2,'b','127.0.0.1',1,'t')");
}

// The server starts, runs, and stops again.
void expectStartable(Daemon& d, const TableServer& s = {}) {
  auto c = d.login();
  EXPECT_EQ(c->command(s.command("start")).status, ">OK - Server starting");
  ASSERT_TRUE(waitServerStatus(*c, s.id, "running")) << d.output();
  c->command(s.command("stop"));
  EXPECT_TRUE(waitServerStatus(*c, s.id, "stopped")) << d.output();
}

// SIGTERM during a backup: the daemon exits only once the backup's command
// has gone, and the temporary archive goes with it.
TEST(ChildKillIt, SigtermDuringABackupLeavesNoCommandAndNoTemporaryArchive) {
  Daemon d(gameServerDaemon());
  addServer(d, d.id());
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
  std::string extraConfig{};
  // Before the daemon is killed: sets the command going (the daemon runs).
  std::function<void(Daemon&, const TableServer&)> begin;
  // The command runs (the daemon is killed once this holds).
  std::function<bool(Daemon&, const TableServer&)> running;
  // After the restart: waits until the daemon has done what follows.
  std::function<void(Daemon&, const TableServer&)> settle;
  // The commands as a multi-user daemon runs them, when they differ: each
  // goes on for a long while after its work (ended only by the daemon's
  // end), so that a process left by the daemon is still there to be found.
  std::string multiUserConfig{};
  // The command ends by itself at once, leaving a process in its group
  // (`running` holds once the daemon has seen its end): that end must end
  // what it left.
  bool endsAtOnce = false;
};

// Starts the server with a set-up from a template archive whose stage script
// (extracted to a temporary file) runs long the first time, with a child of
// its own; both pids go to "script.pid". The script's marks lie in "runs*",
// which the server's account may write.
void startArchiveSetup(Daemon& d, const TableServer& s = {}) {
  const std::string t = d.at("tpl");
  sfs::create_directories(t + "/files");
  std::ofstream(t + "/files/hello.txt") << "hi\n";
  std::ofstream(t + "/template.conf") << "[general]\n";
  const std::string runs = d.at("runs");
  // The script writes its marks beside the base's files.
  if (s.mu) ::chmod(d.at("").c_str(), 0777);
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
  addServer(d, d.id(), ",`template`,`setup`", ",'t1','install'", s);
  sfs::create_directories(s.path(d));
  EXPECT_EQ(d.login()->command(s.command("start")).status, ">OK - Server starting");
}

// The pids in "script.pid" once the script has written both.
std::vector<pid_t> scriptPids(Daemon& d) {
  const std::string text = readFile(d.at("script.pid")).valueOr("");
  if (text.find('\n') == std::string::npos) return {};
  return {std::stoi(text.substr(0, text.find(' '))), std::stoi(text.substr(text.find(' ') + 1))};
}

std::vector<KillCase> killCases() {
  return {
      {.name = "Backup",
       .begin =
           [](Daemon& d, const TableServer& s) {
             addServer(d, d.id(), "", "", s);
             makeWorld(s.path(d) + "/world", 200);
             s.own(d);
             EXPECT_TRUE(d.login()->command(s.command("backup start")).ok());
           },
       .running = [](Daemon& d, const TableServer& s) { return !processesIn(s.path(d)).empty(); },
       .settle = [](Daemon&, const TableServer&) {},
       .multiUserConfig =
           "[backup]\ncommand = sh -c \"zip -qr $0-tmp.zip $0; exec sleep 300\" {WORLD}\n"},
      {.name = "MovePack",
       .begin =
           [](Daemon& d, const TableServer& s) {
             addServer(d, d.id(), "", "", s);
             addDeadPeer(d);
             makeWorld(s.path(d) + "/world", 200);
             s.own(d);
             EXPECT_TRUE(d.login()->command(s.command("migrate 2")).ok());
           },
       .running = [](Daemon& d, const TableServer& s) { return !processesIn(s.path(d)).empty(); },
       .settle =
           [](Daemon& d, const TableServer& s) {
             EXPECT_EQ(d.scalar("select `status` from `move_status`"), "error");
             // The move failed: the panel lifts the suspension.
             d.sql("update `server` set `suspended`=0 where `id`=" + s.sid());
           },
       .multiUserConfig = "[system]\npackCmd = sh -c \"zip -qry $0 .; exec sleep 300\" {FILE}\n"},
      {.name = "MoveUnpack",
       // A real unzip, and the group stays a moment after it (so that an
       // orphan of the killed daemon would still be there at the restart).
       .extraConfig = "[system]\nunpackCmd = sh -c \"unzip -qo $0 && sleep 8\" {FILE}\n",
       .begin =
           [](Daemon& d, const TableServer& s) {
             addServer(d, 2, "", "", s);
             addDeadPeer(d);
             const std::string sv = s.path(d);
             makeWorld(sv + "/world", 64);
             ChildProcess zip({"zip", "-qr", "-1", "_kv_move.zip", "world"}, [&] {
               SpawnOptions o;
               o.cwd = sv;
               return o;
             }());
             ASSERT_EQ(zip.waitExit(120s), 0);
             sfs::remove_all(sv + "/world");
             s.own(d);
             d.sql(
                 "insert into `move_status` (`server_id`,`src_dmn`,`dst_dmn`,`status`,`message`) "
                 "values (" +
                 s.sid() + ",2," + std::to_string(d.id()) + ",'transferred','')");
             // The restart finds the arrived pack and unpacks it.
             d.crashAndRestart();
           },
       .running = [](Daemon& d, const TableServer& s) { return !serverProcesses(d, s).empty(); },
       .settle =
           [](Daemon& d, const TableServer& s) {
             // One unpack at a time until the move is done.
             std::size_t most = 0;
             EXPECT_TRUE(waitUntil(
                 [&] {
                   most = std::max(most, commandsAmong(serverProcesses(d, s)));
                   return d.scalar("select `status` from `move_status`") == "done";
                 },
                 120s))
                 << d.output();
             EXPECT_LE(most, 1u) << "two unpacks ran at once";
             EXPECT_TRUE(sfs::exists(s.path(d) + "/world/level.dat"));
             // The take-over started the server: it is stopped for the check.
             auto c = d.login();
             waitServerStatus(*c, s.id, "running");
             c->command(s.command("stop"));
             EXPECT_TRUE(waitServerStatus(*c, s.id, "stopped")) << d.output();
           },
       // The first unpack goes on until the daemon's end, the one after the
       // restart ends (the mark lies in the server directory, in which a
       // multi-user unpack's directory is made anew).
       .multiUserConfig =
           "[system]\nunpackCmd = sh -c \"if [ -e ../.slept ]; then exec unzip -qo $0; fi; "
           "touch ../.slept; unzip -qo $0; exec sleep 300\" {FILE}\n"},
      {.name = "SetupScript",
       .begin = startArchiveSetup,
       .running = [](Daemon& d, const TableServer&) { return !scriptPids(d).empty(); },
       .settle =
           [](Daemon& d, const TableServer& s) {
             for (const pid_t pid : scriptPids(d))
               EXPECT_TRUE(waitUntil([&] { return ::kill(pid, 0) != 0; }))
                   << "the set-up script's process " << pid << " outlived the daemon";
             // No temporary script of the killed run is left.
             EXPECT_EQ(joined(setupScriptsOf(d)), "");
             EXPECT_EQ(d.scalar("select `setup` from `server` where `id`=" + s.sid()), "install");
           }},
  };
}

// What the daemon's end leaves behind, once the restarted daemon has done
// what follows: no process of the killed daemon's command, nothing it was
// writing, and a server that starts.
void expectNothingLeft(Daemon& d, const KillCase& c, const TableServer& s,
                       const std::map<pid_t, pid_t>& commands) {
  // The start-up's recovery of moves and its clean-up run after the control
  // port listens but before the first request is served: an answer means
  // both are done (a move's "error" written, the leftovers gone).
  d.login()->command(s.command("get status"));
  c.settle(d, s);
  // Once every process of the killed daemon's command has ended (killed
  // with it, or, were it an orphan, at the end of its work): nothing of it
  // is left.
  for (const auto& [pid, ppid] : commands)
    EXPECT_TRUE(waitUntil([pid = pid] { return ::kill(pid, 0) != 0; }, 120s))
        << c.name << ": process " << pid << " of the killed daemon";
  EXPECT_EQ(joined(leftoversIn(s.path(d))), "") << c.name << "\n" << d.output();
  expectStartable(d, s);
  if (c.name == "SetupScript") {
    // The start after the restart ran one set-up more, to its end.
    EXPECT_EQ(readFile(d.at("runs")), "run\nrun\n");
    EXPECT_EQ(d.scalar("select `setup` from `server` where `id`=" + s.sid()), "done");
  }
}

class ChildKillTable : public ::testing::TestWithParam<KillCase> {};

TEST_P(ChildKillTable, AKilledDaemonLeavesNoCommandAndNoLeftover) {
  const KillCase& c = GetParam();
  const TableServer s;
  Daemon d(gameServerDaemon(c.extraConfig));
  sfs::create_directories(d.at("templates"));
  c.begin(d, s);
  ASSERT_TRUE(waitUntil([&] { return c.running(d, s); }, 60s)) << d.output();

  const std::map<pid_t, pid_t> commands = serverProcesses(d, s);
  d.crash();
  d.restart();
  expectNothingLeft(d, c, s, commands);
}

INSTANTIATE_TEST_SUITE_P(Commands, ChildKillTable, ::testing::ValuesIn(killCases()),
                         [](const auto& info) { return info.param.name; });

// The processes of account `uid`.
std::vector<pid_t> processesOf(uid_t uid) {
  std::vector<pid_t> out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (dirent* e = ::readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    struct stat st {};
    if (::stat(("/proc/" + std::string(e->d_name)).c_str(), &st) != 0 || st.st_uid != uid) continue;
    // A process that has ended and waits for its parent to collect it (a
    // guardian's child in the moment between the guardian's end and the
    // system's collecting it) runs nothing.
    std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') continue;
    out.push_back(pid);
  }
  ::closedir(proc);
  return out;
}

std::string joinedPids(const std::vector<pid_t>& pids) {
  std::string s;
  for (const pid_t p : pids) s += std::to_string(p) + " ";
  return s;
}

// The same table with the deployment the README sets up: multi-user mode,
// the daemon under an account of its own, the real user agent program, the
// server's commands under the server's account, which the daemon may not
// signal. The daemon ends by SIGTERM (its shut-down) or by SIGKILL.
struct MultiUserKill {
  KillCase row;
  int sig;
  // The daemon stays root instead of dropping to an account of its own.
  bool rootDaemon = false;
};

void PrintTo(const MultiUserKill& k, std::ostream* os) {
  *os << k.row.name << (k.sig == SIGKILL ? " by SIGKILL" : " by SIGTERM")
      << (k.rootDaemon ? " as root" : "");
}

// A command that starts a process in the background and exits at once: the
// process stays in the command's group, as the server's account, with the
// group's leader gone.
KillCase backgroundProcessRow() {
  return {.name = "BackgroundProcess",
          .begin =
              [](Daemon& d, const TableServer& s) {
                addServer(d, d.id(), "", "", s);
                sfs::create_directories(s.path(d) + "/world");
                std::ofstream(s.path(d) + "/world/level.dat") << "level\n";
                s.own(d);
                EXPECT_TRUE(d.login()->command(s.command("backup start")).ok());
              },
          .running =
              [](Daemon& d, const TableServer&) {
                return d.output().find("Backup done") != std::string::npos;
              },
          .settle = [](Daemon&, const TableServer&) {},
          .multiUserConfig =
              "[backup]\ncommand = sh -c \"sleep 411 >/dev/null 2>&1 </dev/null & exit 0\"\n",
          .endsAtOnce = true};
}

// Kills what is left of an account's processes when it ends: declared after
// the MultiUserDaemon and before the Daemon, it runs once the daemon has
// ended and before the account is removed (which a running process of it
// would refuse), however the test ended.
struct EndAccountProcesses {
  const std::string& user;
  ~EndAccountProcesses() {
    if (const passwd* pw = ::getpwnam(user.c_str()))
      for (const pid_t pid : processesOf(pw->pw_uid)) ::kill(pid, SIGKILL);
  }
};

class ChildKillTableMultiUser : public ::testing::TestWithParam<MultiUserKill> {};

TEST_P(ChildKillTableMultiUser, TheDaemonsEndLeavesNoProcessOfTheAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (real accounts, setuid program)";
  const KillCase& c = GetParam().row;
  const int sig = GetParam().sig;
  MultiUserDaemon mu("kvck", 4000, /*ownDaemonAccount=*/!GetParam().rootDaemon);
  const TableServer s{mu.id, mu.dir, &mu};
  const EndAccountProcesses endLeftovers{mu.user};
  DaemonOptions o =
      mu.options((c.multiUserConfig.empty() ? c.extraConfig : c.multiUserConfig) +
                 "[minecraft]\njava = " + javaPath() + "\n[advanced]\nserverKillWaitTime = 2000\n");
  o.beforeStart = [before = o.beforeStart](const Daemon& d) {
    before(d);
    installGameServer(d.at("jar"));
  };
  Daemon d(o);
  sfs::create_directories(d.at("templates"));
  c.begin(d, s);
  ASSERT_TRUE(waitUntil([&] { return c.running(d, s); }, 60s)) << d.output();
  const passwd* pw = ::getpwnam(mu.user.c_str());
  ASSERT_NE(pw, nullptr);
  const uid_t uid = pw->pw_uid;
  if (c.endsAtOnce) {
    // The command has ended: with it goes what it left in its group.
    EXPECT_TRUE(waitUntil([&] { return processesOf(uid).empty(); }))
        << c.name << ": left by the command's end: " << joinedPids(processesOf(uid)) << "\n"
        << d.output();
  } else {
    ASSERT_FALSE(processesOf(uid).empty()) << "the command does not run as the server's account";
  }

  const std::map<pid_t, pid_t> commands = serverProcesses(d, s);
  if (sig == SIGKILL) {
    d.crash();
    EXPECT_TRUE(waitUntil([&] { return processesOf(uid).empty(); }))
        << c.name << ": left by the killed daemon: " << joinedPids(processesOf(uid));
  } else {
    ::kill(d.pid(), SIGTERM);
    ASSERT_TRUE(d.waitExit(60s)) << d.output();
    // The shut-down waits for the daemon's commands to end.
    EXPECT_EQ(joinedPids(processesOf(uid)), "") << c.name << ": left by the shut-down\n"
                                                << d.output();
    // What a shut-down makes of the work it cut (an unpack seen to fail
    // ends its move, one not yet seen goes on at the next start) is not
    // this table's: the restart is checked after a kill only.
    return;
  }
  // Whatever is left cannot spoil what follows.
  for (const pid_t pid : processesOf(uid)) ::kill(pid, SIGKILL);
  d.restart();
  expectNothingLeft(d, c, s, commands);
}

std::vector<MultiUserKill> multiUserKills() {
  std::vector<MultiUserKill> out;
  for (const KillCase& row : killCases())
    for (const int sig : {SIGTERM, SIGKILL}) out.push_back({row, sig});
  for (const bool root : {false, true})
    for (const int sig : {SIGTERM, SIGKILL}) out.push_back({backgroundProcessRow(), sig, root});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Commands, ChildKillTableMultiUser, ::testing::ValuesIn(multiUserKills()),
                         [](const auto& info) {
                           return info.param.row.name +
                                  (info.param.sig == SIGKILL ? "Sigkill" : "Sigterm") +
                                  (info.param.rootDaemon ? "AsRoot" : "");
                         });

// Start-up removes zip's temporaries, known by their name and by what zip
// writes into them (zip writes regular files only, and its archive's
// signature first), and only where a record says that a command of the
// earlier run was writing (here the backup record of server 1, written as
// its backup began); a user's file or link that only has such a name stays,
// and so does an empty file: nothing tells a user's marker from a temporary
// cut before its first write. In server 2's directory no command wrote: a
// user's archive named as zip names its temporaries stays.
TEST(ChildKillIt, AFileNamedLikeZipsTemporaryThatZipDidNotWriteStays) {
  Daemon d(gameServerDaemon());
  addServer(d, d.id());
  addServer(d, d.id(), "", "", TableServer{2, "s2"});
  const std::string sv = d.at("servers/s1");
  const std::string other = d.at("servers/s2");
  sfs::create_directories(sv);
  sfs::create_directories(other);
  const struct {
    std::string name, content;
    bool link, removed;
  } files[] = {
      {"zinotes1", "notes of a trip\n", false, false},
      {"ziAbC123", std::string("PK\x03\x04", 4) + "cut short", false, true},
      {"zipready", "", false, false},         // a user's marker
      {"zimbabwe", "trip.zip", true, false},  // a user's link to an archive
      {"ziLink99", "ziAbC123", true, false},  // a link, though it leads to a temporary
  };
  std::ofstream(sv + "/trip.zip", std::ios::binary) << std::string("PK\x03\x04", 4) << "trip";
  const std::string userArchive = other + "/zipfile1";
  std::ofstream(userArchive, std::ios::binary) << std::string("PK\x03\x04", 4) << "photos";
  const timeval past[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  const timeval earlier[2] = {{::time(nullptr) - 7200, 0}, {::time(nullptr) - 7200, 0}};
  for (const auto& f : files) {
    const std::string path = sv + "/" + f.name;
    if (f.link) {
      sfs::create_symlink(f.content, path);
      ASSERT_EQ(::lutimes(path.c_str(), past), 0);
    } else {
      std::ofstream(path, std::ios::binary) << f.content;
      ASSERT_EQ(::utimes(path.c_str(), past), 0);
    }
  }
  ASSERT_EQ(::utimes(userArchive.c_str(), past), 0);
  const std::string record = d.at("servers/1.backup");
  std::ofstream(record) << "running\n\n";
  ASSERT_EQ(::utimes(record.c_str(), earlier), 0);
  d.crashAndRestart();
  ASSERT_TRUE(waitUntil([&] {
    return d.output().find("Removed ziAbC123, left by a command of an earlier run") !=
           std::string::npos;
  })) << d.output();
  // The clean-up runs on the main loop before requests are served: an answer
  // means it has looked at every entry.
  d.login()->command("server 1: get status");
  for (const auto& f : files)
    EXPECT_EQ(!sfs::exists(sfs::symlink_status(sv + "/" + f.name)), f.removed) << f.name;
  EXPECT_TRUE(sfs::exists(sv + "/trip.zip"));
  EXPECT_TRUE(sfs::exists(userArchive)) << d.output();
  EXPECT_EQ(d.output().find("Removed zipfile1"), std::string::npos) << d.output();
}

// A stop during a set-up script ends the script at once (and what it
// started); the server is stopped with its set-up still asked for, and the
// next start runs one set-up to its end.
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
  addServer(d, d.id(), ",`template`,`setup`", ",'t1','install'");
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
