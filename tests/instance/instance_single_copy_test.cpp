// Never two copies of one server, on real instances, a real database and
// real processes: a launch whose pid file cannot be written does not stand;
// a process left by an earlier run is the server only when it carries the
// server's launch mark (by its working directory too when the clock has
// moved or its pid file is lost), adopted, watched so that its end is seen at
// once, and restarted as one process; stops asked for again during a stop
// leave its pace alone; and no directory is made for a name the start
// refuses.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/eventloop.h"
#include "base/pidfile.h"
#include "instance/instance_fixture.h"
#include "support/accounts.h"
#include "support/files.h"
#include "support/fulldisk.h"
#include "support/launchmark.h"
#include "support/wait.h"

namespace kv::test {
namespace {

namespace sfs = std::filesystem;

using kv::test::readFile;
using kv::test::writeFile;

// Whether process `pid` has ended (gone, or a zombie nobody reaped yet).
bool ended(pid_t pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat").valueOr("");
  const std::size_t paren = stat.rfind(')');
  return paren == std::string::npos || stat.compare(paren + 2, 1, "Z") == 0;
}

// The live processes whose working directory is `dir`.
std::vector<pid_t> workingIn(const std::string& dir) {
  std::vector<pid_t> found;
  const std::string want = sfs::canonical(dir).string();
  for (const auto& e : sfs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    const sfs::path cwd = sfs::read_symlink(e.path() / "cwd", ec);
    if (ec || cwd.string() != want) continue;
    const pid_t p = std::stoi(name);
    if (!ended(p)) found.push_back(p);
  }
  return found;
}

// Sets the modification time of `path` (seconds since the epoch).
void setMtime(const std::string& path, double epoch) {
  timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(std::floor(epoch));
  ts[0].tv_nsec = ts[1].tv_nsec = static_cast<long>((epoch - std::floor(epoch)) * 1e9);
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path;
}

class SingleCopy : public InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    ASSERT_TRUE(openDb());
    MinecraftInstance::baseDirLock.clear();
    jar = tmp.sub("jar");
    sfs::create_directories(jar);
    writeFile(jar + "/default_server.conf",
              "[commands]\nstop = stop\nsave-all = save-all\n[settings]\nrestartOnCrash = false\n");
    writeFile(jar + "/stamp.jar.conf",
              std::string("[start]\ncommand = \"") + KV_STAMPSERVER + "\"\n[settings]\n");
    writeFile(jar + "/stamp.jar", "not really a jar");
    Global::jarDir = jar;
    Global::configsFile = jar + "/server_configs.conf";
    Global::defaultConfigFile = jar + "/default_server.conf";
    Global::env = {{"LANG", "C.UTF-8"}};
    Global::publish();
    Global::fdMonoTime = std::chrono::steady_clock::now();
  }

  void TearDown() override {
    for (auto& s : servers)
      if (s && s->process && s->process->pid() > 0) {
        ::kill(-s->process->pid(), SIGKILL);
        ::kill(s->process->pid(), SIGKILL);
      }
    for (pid_t p : started) {
      ::kill(-p, SIGKILL);
      ::kill(p, SIGKILL);
    }
    orphans.clear();
    servers.clear();
    MinecraftInstance::baseDirLock.clear();
    InstanceTest::TearDown();
  }

  void addServer(int id, const std::string& dir) {
    exec(
        "insert into `server` (`id`,`name`,`dir`,`daemon_id`,`jarfile`,`world`,`autostart`,"
        "`suspended`,`memory`) values (" +
        std::to_string(id) + ",'n','" + dir + "',1,'stamp.jar','world','0',0,256)");
  }

  MinecraftInstance::Ptr load(int id) {
    auto s = MinecraftInstance::loadBlocking(id, host);
    EXPECT_TRUE(s);
    if (!s) return s;
    drain();
    s->restartDelay = 100;
    s->crashRestartDelay = 0;
    servers.push_back(s);
    return s;
  }

  // One start request, played until cbStart has run.
  void start(const MinecraftInstance::Ptr& s) {
    s->start();
    ASSERT_TRUE(pump([&] { return !s->startPending && !s->startWaits(); }));
  }

  // A process of an earlier daemon run: its own session, working in `cwd`,
  // its console held open by the test (as a real server's stays open),
  // launched as server `markedFor` (0: nobody launched it as a server).
  pid_t orphan(const std::vector<std::string>& argv, const std::string& cwd, int markedFor = 7) {
    kv::SpawnOptions o;
    o.argv = argv;
    o.cwd = cwd;
    o.env = launchedAs(markedFor);
    if (markedFor != 0) recordLaunch(markedFor);
    o.setsid = true;
    o.in = Stdio::Pipe;
    o.out = Stdio::Null;
    orphans.push_back(Process::spawn(o));
    const pid_t p = orphans.back().pid();
    started.push_back(p);
    EXPECT_TRUE(waitEnvironmentShown(p));
    return p;
  }

  // A process an earlier, crashed daemon left: no child of this process
  // (its parent has ended), in a session of its own, working in `cwd`,
  // marked as orphan's are.
  pid_t stray(const std::vector<std::string>& argv, const std::string& cwd, int markedFor = 7) {
    kv::SpawnOptions o;
    o.env = launchedAs(markedFor);
    if (markedFor != 0) recordLaunch(markedFor);
    o.argv = {"sh", "-c", "setsid \"$@\" </dev/null >/dev/null 2>&1 & echo $!", "sh"};
    o.argv.insert(o.argv.end(), argv.begin(), argv.end());
    o.cwd = cwd;
    o.in = Stdio::Null;
    o.out = Stdio::Pipe;
    Process sh = Process::spawn(o);
    const Collected c = collect(sh, std::chrono::seconds(20));
    const pid_t p = static_cast<pid_t>(std::stol(c.out));
    started.push_back(p);
    return p;
  }

  // Plays the main loop (the servers' pipes, descriptors watched on the
  // main loop, database callbacks, timers) until done(); false when it did
  // not hold within `seconds`.
  bool run(const std::function<bool()>& done, int seconds = 20) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::vector<pollfd> fds;
      std::vector<MinecraftInstance*> owners;
      for (auto& s : servers)
        if (s->fileno() >= 0) {
          fds.push_back({s->fileno(), POLLIN, 0});
          owners.push_back(s.get());
        }
      fds.push_back({Global::dbReady.readFd(), POLLIN, 0});
      ::poll(fds.data(), fds.size(), 20);
      Global::fdMonoTime = std::chrono::steady_clock::now();
      for (std::size_t i = 0; i + 1 < fds.size(); ++i) {
        if (!fds[i].revents || owners[i]->fileno() != fds[i].fd) continue;
        if (fds[i].revents & POLLIN)
          owners[i]->parseLines();
        else
          owners[i]->checkCrash();
      }
      EventLoop::main().wait(0);
      EventLoop::main().dispatch();
      Global::dbReady.drain();
      Global::db->dbThreads().checkThreads();
      Global::db->checkCallbacks();
      Timer::check();
    }
    return true;
  }

  bool has(const std::vector<std::string>& got, const std::string& line) {
    return std::find(got.begin(), got.end(), line) != got.end();
  }
  bool hasPrefix(const std::vector<std::string>& got, const std::string& prefix) {
    for (const std::string& l : got)
      if (l.rfind(prefix, 0) == 0) return true;
    return false;
  }

  // The status row of "get status" ("status :running :players :0 :pid ...").
  std::string status(const MinecraftInstance::Ptr& s) {
    std::string row;
    s->handleCommand("get status", Respond([&](const Reply& r) { row = dictRowText(r.row); }),
                     false);
    return row;
  }

  std::string jar;
  std::vector<MinecraftInstance::Ptr> servers;
  std::vector<Process> orphans;
  std::vector<pid_t> started;
};

// --- the pid file of a launch ---

TEST_F(SingleCopy, ALaunchWhosePidFileCannotBeWrittenIsStoppedAndReleasesItsLocks) {
  FullDisk disk;
  if (!disk.ok()) GTEST_SKIP() << disk.why();
  ASSERT_TRUE(disk.fill());
  addServer(7, "s7");
  auto s = load(7);
  s->pidFile = disk.sub("7.pid");
  lines();
  start(s);
  ASSERT_TRUE(s->process) << "the process was launched";
  const pid_t launched = s->process->pid();
  const auto got = lines();
  EXPECT_TRUE(hasPrefix(got, "ERROR server 7: Failed to write pid file: "))
      << ::testing::PrintToString(got);
  EXPECT_FALSE(hasPrefix(got, "DEBUG server 7: Server started, PID: "));
  // The staged stop ends it through its console.
  ASSERT_TRUE(run([&] { return s->state() == "stopped"; })) << s->state();
  EXPECT_TRUE(ended(launched));
  EXPECT_FALSE(s->process);
  EXPECT_FALSE(sfs::exists(s->pidFile));
  const auto& lock = MinecraftInstance::baseDirLock["s7"];
  ASSERT_TRUE(lock);
  EXPECT_FALSE(lock->isLocked());
  EXPECT_FALSE(lock->isWorldLocked("world"));
  EXPECT_FALSE(s->stopCBTimer->started()) << "the start ended; nothing starts it again";
  EXPECT_FALSE(log->contains("Restarting crashed server"));
}

// --- identity of a process named by the pid file ---

// Named by the pid file, the process of the recorded launch in the server
// directory is the server whatever the times say (a clock step); one that
// works elsewhere, that another server's file names or that carries no mark
// of this launch is not.
TEST_F(SingleCopy, AProcessWorkingInTheServerDirectoryIsTheServerWhateverTheTimes) {
  addServer(7, "s7");
  addServer(8, "s7");  // shares the directory
  auto s = load(7);
  const std::string dir = s->svDir();
  sfs::create_directories(dir + "/world/region");
  struct Case {
    const char* name;
    std::string cwd;
    double fileAfterStart;  // seconds from the process start to the file's mtime
    bool otherFileNamesIt;  // server 8's pid file names the process
    bool adopted;
    int markedFor = 7;  // launched as this server (0: by nobody)
  };
  const std::vector<Case> cases = {
      {"server directory, clock stepped back 10 s", dir, -10, false, true},
      {"below the server directory", dir + "/world/region", -10, false, true},
      {"elsewhere, times agree", tmp.path(), 0, false, false},
      {"elsewhere, newer than its file", tmp.path(), -10, false, false},
      {"server directory, but another server's file names it", dir, -10, true, false},
      {"server directory, times agree, launched by nobody", dir, 0, false, false, 0},
      {"server directory, clock stepped back, launched by nobody", dir, -10, false, false, 0},
      {"server directory, times agree, launched as server 8", dir, 0, false, false, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const pid_t p = orphan({"sleep", "30"}, c.cwd, c.markedFor);
    writePidFile(s->pidFile, p);
    setMtime(s->pidFile, procStartTime(p) + c.fileAfterStart);
    const std::string other = serversDir() + "/8.pid";
    if (c.otherFileNamesIt) writePidFile(other, p);
    s->pid = 0;
    s->pidStartTime.reset();
    s->setState("stopped");
    EXPECT_EQ(s->_pidRunning(), c.adopted);
    EXPECT_EQ(s->pid, c.adopted ? p : 0);
    EXPECT_EQ(sfs::exists(s->pidFile), c.adopted);
    EXPECT_FALSE(ended(p)) << "never signalled";
    ::unlink(other.c_str());
    s->unwatchEnd();
  }
}

TEST_F(SingleCopy, InMultiUserModeTheProcessMustRunAsTheServersAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (a real account)";
  const std::string user = "kvsc" + std::to_string(::getpid() % 100000);
  TestAccount account(user);
  const passwd* pw = ::getpwnam(user.c_str());
  ASSERT_NE(pw, nullptr);
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;
  addServer(7, "s7");
  auto s = load(7);
  Global::multiuser = true;
  Global::userFormat = user;
  Global::groupFormat = user;
  Global::publish();
  const std::string dir = s->svDir();
  struct Case {
    const char* name;
    bool asAccount;
    bool adopted;
  };
  for (const Case& c : {Case{"the server's account", true, true}, Case{"root", false, false}}) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {"sleep", "30"};
    if (c.asAccount)
      argv.insert(argv.begin(), {"setpriv", "--reuid=" + std::to_string(uid),
                                 "--regid=" + std::to_string(gid), "--clear-groups"});
    const pid_t p = orphan(argv, dir);
    // setpriv has switched and become sleep.
    for (int i = 0;
         i < 500 && readFile("/proc/" + std::to_string(p) + "/comm").valueOr("") != "sleep\n"; ++i)
      ::usleep(10 * 1000);  // pacing between polls
    writePidFile(s->pidFile, p);
    setMtime(s->pidFile, procStartTime(p) - 10);
    s->pid = 0;
    s->pidStartTime.reset();
    s->setState("stopped");
    EXPECT_EQ(s->_pidRunning(), c.adopted);
    EXPECT_EQ(sfs::exists(s->pidFile), c.adopted);
    s->unwatchEnd();
    s->pid = 0;
    ::kill(p, SIGKILL);
  }
}

// The clock stepped back after the launch: a start finds the old server by
// its working directory, stops it and starts one process in its place.
TEST_F(SingleCopy, AStartAfterAClockStepRestartsTheOneServer) {
  addServer(7, "s7");
  auto s = load(7);
  Global::advanced.serverTermWaitTime = 60000;
  const pid_t old = orphan({KV_STAMPSERVER}, s->svDir());
  writePidFile(s->pidFile, old);
  setMtime(s->pidFile, procStartTime(old) - 10);
  lines();
  start(s);
  EXPECT_TRUE(has(lines(), "INFO server 7: Server seems to be running, stopping first"));
  EXPECT_FALSE(s->process) << "nothing launched while the old process lives";
  ASSERT_TRUE(run([&] { return s->process && s->state() == "running"; }, 30)) << s->state();
  EXPECT_TRUE(ended(old));
  const pid_t now = s->process->pid();
  EXPECT_NE(now, old);
  EXPECT_EQ(workingIn(s->svDir()), std::vector<pid_t>{now});
  EXPECT_EQ(readPidFile(s->pidFile), now);
}

// An empty pid file, garbage in it, or one that names an ended process (a
// crash between the launch and the file, an operator or a cleaner who
// emptied it): a start still finds the process launched as the server,
// takes it over instead of launching a second copy, and its stop ends it.
// A process in the directory that nobody launched as the server is left
// alone: the start launches the server beside it.
TEST_F(SingleCopy, AStartWithAnUnsoundPidFileAdoptsOnlyTheProcessLaunchedAsTheServer) {
  addServer(7, "s7");
  auto s = load(7);
  Global::advanced.serverTermWaitTime = 60000;
  Global::advanced.serverKillWaitTime = 60000;
  const std::string dir = s->svDir();
  sfs::create_directories(dir + "/world");
  const pid_t gone = [&] {
    kv::SpawnOptions o;
    o.argv = {"true"};
    Process p = Process::spawn(o);
    p.wait();
    return p.pid();
  }();
  struct Case {
    const char* name;
    std::string pidFile;
    std::string cwd;
    int markedFor;  // 0: launched by nobody
    bool adopted;
  };
  const std::vector<Case> cases = {
      {"an empty pid file", "", dir, 7, true},
      {"garbage in the pid file", "x17\n", dir + "/world", 7, true},
      {"a pid file naming an ended process", std::to_string(gone) + "\n", dir, 7, true},
      {"garbage, a process launched by nobody", "x17\n", dir, 0, false},
      {"garbage, a process launched as another server", "x17\n", dir, 8, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const pid_t old = stray({"sleep", "60"}, c.cwd, c.markedFor);
    writeFile(s->pidFile, c.pidFile);
    lines();
    start(s);
    const std::string p = std::to_string(old);
    if (c.adopted) {
      const auto got = lines();
      EXPECT_TRUE(has(got, "INFO server 7: Adopted running server process (PID: " + p + ")"))
          << ::testing::PrintToString(got);
      EXPECT_TRUE(has(got, "INFO server 7: Server already running"));
      EXPECT_FALSE(s->process) << "nothing launched beside it";
      EXPECT_EQ(workingIn(c.cwd), std::vector<pid_t>{old});
      EXPECT_EQ(s->state(), "running");
      EXPECT_EQ(status(s), "status :running :players :0 :pid :" + p + " :maxPlayers :8 :");
      EXPECT_EQ(readPidFile(s->pidFile), old);
      EXPECT_TRUE(MinecraftInstance::baseDirLock["s7"]->isWorldLocked("world"));
      // A second start leaves it alone, and the stop ends it.
      s->start();
      EXPECT_FALSE(s->startPending);
      EXPECT_FALSE(s->process);
      s->stop();
      EXPECT_EQ(s->state(), "terminating");
    } else {
      ASSERT_TRUE(run([&] { return s->process && s->state() == "running"; }, 30)) << s->state();
      EXPECT_NE(s->process->pid(), old);
      EXPECT_EQ(readPidFile(s->pidFile), s->process->pid());
      EXPECT_FALSE(log->contains("Adopted running server process (PID: " + p + ")"));
      s->stop();
    }
    ASSERT_TRUE(run([&] { return s->state() == "stopped"; }, 20)) << s->state();
    EXPECT_EQ(ended(old), c.adopted) << "only the server's process is ended";
    EXPECT_FALSE(sfs::exists(s->pidFile));
    EXPECT_FALSE(MinecraftInstance::baseDirLock["s7"]->isWorldLocked("world"));
    ::kill(old, SIGKILL);
  }
}

// A start after a clean stop (no pid file) looks for nothing: what a killed
// daemon left is found at the next daemon's start-up, by its mark.
TEST_F(SingleCopy, AStartWithoutAPidFileLaunchesWithoutLooking) {
  addServer(7, "s7");
  auto s = load(7);
  const pid_t stranger = stray({"sleep", "60"}, s->svDir(), 0);
  ::unlink(s->pidFile.c_str());
  start(s);
  ASSERT_TRUE(run([&] { return s->process && s->state() == "running"; }, 30)) << s->state();
  EXPECT_NE(s->process->pid(), stranger);
  EXPECT_FALSE(ended(stranger));
}

// The daemon's own children working in the directory (a backup, an unpack,
// another server's launch) are never taken for a left-over server, nor a
// process that nobody launched as this server.
TEST_F(SingleCopy, TheDaemonsOwnChildrenInTheServerDirectoryAreNoLeftOverServer) {
  addServer(7, "s7");
  auto s = load(7);
  const pid_t child = orphan({"sleep", "60"}, s->svDir());
  EXPECT_EQ(s->unrecordedProcess(), std::nullopt);
  const pid_t nobodys = stray({"sleep", "60"}, s->svDir(), 0);
  const pid_t eights = stray({"sleep", "60"}, s->svDir(), 8);
  EXPECT_EQ(s->unrecordedProcess(), std::nullopt);
  const pid_t left = stray({"sleep", "60"}, s->svDir());
  EXPECT_EQ(s->unrecordedProcess(), left);
  EXPECT_FALSE(ended(child));
  EXPECT_FALSE(ended(nobodys));
  EXPECT_FALSE(ended(eights));
}

// At the daemon's start-up the core hands a server the processes that
// carry its mark: the one in its directory is taken over and its pid file
// written; one elsewhere is not the server.
TEST_F(SingleCopy, AtStartUpTheMarkedProcessInTheDirectoryIsTakenOver) {
  addServer(7, "s7");
  auto s = load(7);
  const pid_t elsewhere = stray({"sleep", "60"}, tmp.path());
  EXPECT_FALSE(s->adoptLaunched({elsewhere}));
  EXPECT_EQ(s->state(), "stopped");
  EXPECT_FALSE(sfs::exists(s->pidFile));
  const pid_t left = stray({"sleep", "60"}, s->svDir());
  lines();
  ASSERT_TRUE(s->adoptLaunched({elsewhere, left}));
  EXPECT_TRUE(has(lines(), "INFO server 7: Adopted running server process (PID: " +
                               std::to_string(left) + ")"));
  EXPECT_EQ(s->state(), "running");
  EXPECT_EQ(readPidFile(s->pidFile), left);
  EXPECT_FALSE(s->adoptLaunched({left})) << "once";
  EXPECT_FALSE(ended(elsewhere));
}

// In multi-user mode a left-over process without a pid file is the server
// only when it runs as the server's account.
TEST_F(SingleCopy, WithoutAPidFileInMultiUserModeOnlyTheAccountsProcessIsTheServer) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (a real account)";
  const std::string user = "kvsu" + std::to_string(::getpid() % 100000);
  TestAccount account(user);
  const passwd* pw = ::getpwnam(user.c_str());
  ASSERT_NE(pw, nullptr);
  const std::string uid = std::to_string(pw->pw_uid);
  const std::string gid = std::to_string(pw->pw_gid);
  addServer(7, "s7");
  auto s = load(7);
  Global::multiuser = true;
  Global::userFormat = user;
  Global::groupFormat = user;
  Global::publish();
  const pid_t asRoot = stray({"sleep", "60"}, s->svDir());
  EXPECT_EQ(s->unrecordedProcess(), std::nullopt) << "root's process is no server of an account";
  const pid_t asAccount = stray(
      {"setpriv", "--reuid=" + uid, "--regid=" + gid, "--clear-groups", "sleep", "60"}, s->svDir());
  // setpriv has switched and become sleep.
  for (int i = 0;
       i < 500 && readFile("/proc/" + std::to_string(asAccount) + "/comm").valueOr("") != "sleep\n";
       ++i)
    ::usleep(10 * 1000);  // pacing between polls
  EXPECT_EQ(s->unrecordedProcess(), asAccount);
  EXPECT_FALSE(ended(asRoot));
  // The account goes with the test only once no process of it is left.
  ::kill(asAccount, SIGKILL);
  EXPECT_TRUE(
      waitUntil([&] { return !sfs::exists("/proc/" + std::to_string(asAccount) + "/status"); }));
}

// --- the end of an adopted process ---

TEST_F(SingleCopy, AnAdoptedProcessEndingAtTermIsSeenAtOnce) {
  addServer(7, "s7");
  auto s = load(7);
  // A TERM wait that the test's deadline never reaches.
  Global::advanced.serverTermWaitTime = 60000;
  Global::advanced.serverKillWaitTime = 60000;
  const pid_t p = orphan({"sleep", "60"}, s->svDir());
  writePidFile(s->pidFile, p);
  lines();
  s->stop();
  EXPECT_EQ(s->state(), "terminating");
  ASSERT_TRUE(run([&] { return s->state() == "stopped"; }, 20)) << s->state();
  EXPECT_TRUE(ended(p));
  EXPECT_EQ(s->pid, 0);
  EXPECT_FALSE(sfs::exists(s->pidFile));
  EXPECT_FALSE(log->contains("Forcefully killing server"));
}

// At the daemon's start-up: a live process of the pid file makes the server
// "running" with its pid; a start leaves it alone; its own end is seen; a
// stop goes straight to TERM.
TEST_F(SingleCopy, AdoptionAtStartUp) {
  addServer(7, "s7");
  addServer(8, "s8");
  auto s = load(7);
  auto t = load(8);
  Global::advanced.serverTermWaitTime = 60000;
  const pid_t p = orphan({"sleep", "60"}, s->svDir());
  const pid_t q = orphan({"sleep", "60"}, t->svDir(), 8);
  writePidFile(s->pidFile, p);
  writePidFile(t->pidFile, q);
  lines();
  ASSERT_TRUE(s->adoptRunning());
  ASSERT_TRUE(t->adoptRunning());
  EXPECT_FALSE(s->adoptRunning()) << "once";
  EXPECT_EQ(s->state(), "running");
  EXPECT_EQ(status(s),
            "status :running :players :0 :pid :" + std::to_string(p) + " :maxPlayers :8 :");
  EXPECT_TRUE(MinecraftInstance::baseDirLock["s7"]->isWorldLocked("world"));
  s->start();
  EXPECT_TRUE(has(lines(), "INFO server 7: Server already running"));
  EXPECT_FALSE(s->startPending);
  // Server 7 ends by itself; server 8 is stopped.
  ::kill(p, SIGKILL);
  ASSERT_TRUE(run([&] { return s->state() == "stopped"; }, 20)) << s->state();
  EXPECT_FALSE(MinecraftInstance::baseDirLock["s7"]->isWorldLocked("world"));
  EXPECT_FALSE(sfs::exists(s->pidFile));
  lines();
  t->stop();
  EXPECT_EQ(t->state(), "terminating");
  ASSERT_TRUE(run([&] { return t->state() == "stopped"; }, 20)) << t->state();
  EXPECT_TRUE(ended(q));
  const auto got = lines();
  EXPECT_FALSE(has(got, "INFO server 8: Stopping server!"));
  EXPECT_TRUE(has(got, "WARNING server 8: Terminating server via signal"));
  // A pid file naming no live process is no server.
  writePidFile(s->pidFile, p);
  EXPECT_FALSE(s->adoptRunning());
  EXPECT_EQ(s->state(), "stopped");
  EXPECT_FALSE(sfs::exists(s->pidFile));
}

// --- repeated stop requests ---

TEST_F(SingleCopy, StopsDuringAStopLeaveTheStageToTheTimerAndKillHurries) {
  addServer(7, "s7");
  auto s = load(7);
  Global::advanced.serverStopWaitTime = 60000;
  Global::advanced.serverTermWaitTime = 60000;
  Global::advanced.serverKillWaitTime = 60000;
  // A server busy with its world: it ignores its console and TERM.
  kv::SpawnOptions o;
  o.argv = {"sh", "-c", "trap '' TERM; while :; do sleep 1; done"};
  MinecraftInstance::prepareProcess(o);
  o.in = Stdio::Pipe;
  o.out = Stdio::Pipe;
  o.err = Stdio::Stdout;
  s->setState("running");
  s->attachProcess(Process::spawn(o));
  const pid_t p = s->process->pid();
  started.push_back(p);
  lines();
  for (int i = 0; i < 34; ++i) {
    const CommandResult r = s->handleCommand("stop", Respond(), false);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->ok);
    EXPECT_EQ(r->message, "Server stopping");
  }
  EXPECT_EQ(s->state(), "stopping");
  EXPECT_EQ(s->stoppingPolls, 0);
  EXPECT_TRUE(s->stopTimer->started());
  // The console stop and restart words are stop requests too.
  s->command("stop");
  s->restart(false);
  EXPECT_EQ(s->state(), "stopping");
  EXPECT_EQ(s->stoppingPolls, 0);
  auto got = lines();
  EXPECT_FALSE(hasPrefix(got, "WARNING server 7: Terminating")) << ::testing::PrintToString(got);
  EXPECT_FALSE(ended(p));
  // kill hurries: KILL now.
  const CommandResult r = s->handleCommand("kill", Respond(), false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->message, "Kill signal sent");
  EXPECT_EQ(s->state(), "killing");
  ASSERT_TRUE(run([&] { return s->state() == "stopped"; }, 20)) << s->state();
  EXPECT_TRUE(ended(p));
}

// --- directories ---

TEST_F(SingleCopy, NoDirectoryForANameTheStartRefuses) {
  struct Case {
    std::string dir;
    bool made;
  };
  const std::vector<Case> cases = {
      {"fine (1)", true}, {"line\nfeed", false}, {"a#b", false}, {"tab\tname", false}};
  int id = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    Row row = serverRow(c.dir);
    auto s = make(&row, Value(id++));
    ASSERT_TRUE(s);
    EXPECT_EQ(sfs::exists(serversDir() + "/" + c.dir), c.made);
  }
  std::vector<std::string> left;
  for (const auto& e : sfs::directory_iterator(serversDir())) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"fine (1)"});
}

}  // namespace
}  // namespace kv::test
