// Supervision beyond the console: the identity checks of a pid adopted from
// its file, the stop of an instance that is being removed, the stop
// callback's order, the start request's refusals, crash and ping edges, on
// real child processes.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "base/launchmark.h"
#include "base/pidfile.h"
#include "instance/instance_fixture.h"
#include "support/files.h"
#include "support/gameserver.h"
#include "support/launchmark.h"
#include "support/process.h"
#include "support/wait.h"

namespace kv::test {
namespace {

class Sup : public InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    ASSERT_TRUE(openDb());
    row = serverRow();
    s = make(&row);
    ASSERT_TRUE(s->valid());
    s->crashRestartDelay = 0;
    lines();
    Global::fdMonoTime = std::chrono::steady_clock::now();
  }
  void TearDown() override {
    for (pid_t p : started)
      if (p > 0) {
        ::kill(-p, SIGKILL);
        ::kill(p, SIGKILL);
      }
    s.reset();
    InstanceTest::TearDown();
  }

  // A child of the test in its own session, not handed to the instance,
  // that carries the launch mark of server 7 (as one an earlier daemon run
  // launched).
  Process spawn(const std::vector<std::string>& argv) {
    kv::SpawnOptions o;
    o.argv = argv;
    std::filesystem::create_directories(s->svDir());
    o.cwd = s->svDir();
    o.setsid = true;
    o.env = launchedAs(7);
    recordLaunch(7);
    Process p = Process::spawn(o);
    started.push_back(p.pid());
    EXPECT_TRUE(waitEnvironmentShown(p.pid()));
    return p;
  }

  // Starts `argv` as the start sequence does and hands it to `inst`.
  void attach(const MinecraftInstance::Ptr& inst, const std::vector<std::string>& argv,
              const std::string& cwd = "") {
    kv::SpawnOptions o;
    o.argv = argv;
    o.cwd = cwd;
    MinecraftInstance::prepareProcess(o);
    o.in = Stdio::Pipe;
    o.out = Stdio::Pipe;
    o.err = Stdio::Stdout;
    Process p = Process::spawn(o);
    started.push_back(p.pid());
    inst->attachProcess(std::move(p));
  }

  Row row;
  MinecraftInstance::Ptr s;
  std::vector<pid_t> started;
};

bool contains(const std::vector<std::string>& v, const std::string& x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

// The modification time of `path`, in seconds since the epoch.
void setMtime(const std::string& path, double epoch) {
  timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(std::floor(epoch));
  ts[0].tv_nsec = ts[1].tv_nsec =
      static_cast<long>((epoch - std::floor(epoch)) * 1e9);  // below one second
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path;
}

// Whether process `pid` has ended (gone, or a zombie its parent has not
// reaped yet).
bool ended(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const std::size_t paren = text.rfind(')');
  return paren == std::string::npos || text.compare(paren + 2, 1, "Z") == 0;
}

// --- the staged stop ---

TEST_F(Sup, EachStageArmsItsOwnWaitAndKillReachesTheWholeGroup) {
  Global::advanced.serverStopWaitTime = 2000;
  Global::advanced.serverStopRetries = 2;
  Global::advanced.serverTermWaitTime = 60000;
  Global::advanced.serverKillWaitTime = 10000;
  // A server that ignores its console and TERM, with a child of its own
  // that ignores TERM too.
  s->setState("running");
  attach(s, {"sh", "-c", "trap '' TERM; sleep 60 & echo \"child $!\"; while :; do sleep 1; done"});
  pid_t grandchild = 0;
  ASSERT_TRUE(pump([&] {
    for (const std::string& l : s->logLines)
      if (auto at = l.find("[Server] INFO child "); at != std::string::npos)
        grandchild = std::stoi(l.substr(at + 20));
    return grandchild != 0;
  }));
  ASSERT_GT(grandchild, 1);
  const pid_t leader = s->pid;
  struct Step {
    const char* state;
    int polls;
    double wait;
  };
  const std::vector<Step> steps = {{"stopping", 0, 2000},
                                   {"stopping", 1, 2000},
                                   {"stopping", 2, 2000},
                                   {"terminating", 2, 60000},
                                   {"killing", 2, 10000}};
  for (const Step& st : steps) {
    SCOPED_TRACE(st.state + std::string(" ") + std::to_string(st.polls));
    // What the stop timer runs at the end of each wait.
    s->stopStep(false);
    EXPECT_EQ(s->state(), st.state);
    EXPECT_EQ(s->stoppingPolls, st.polls);
    EXPECT_TRUE(s->stopTimer->started());
    EXPECT_EQ(s->stopTimer->interval(), st.wait);
    EXPECT_EQ(s->pid, leader);
    if (std::string(st.state) == "terminating") {
      // A time check, not a wait for a condition: the TERM has a moment to
      // end the grandchild, which ignores it.
      ::usleep(200 * 1000);  // time check
      EXPECT_FALSE(ended(grandchild)) << "TERM is ignored";
    }
  }
  ASSERT_TRUE(pump([&] { return s->state() == "stopped"; }));
  EXPECT_TRUE(waitUntil([&] { return ended(grandchild); })) << "KILL went to the whole group";
  EXPECT_FALSE(s->stopTimer->started());
  EXPECT_EQ(s->pid, 0);
}

// --- pid adoption ---

// The launch's mark, not the pid file's time, tells the server from a
// reused pid: the recorded launch's process is adopted whatever the file's
// time says (a clock step between the launch and now), a process with
// another launch's mark never.
TEST_F(Sup, AdoptionGoesByTheLaunchNotByThePidFilesTime) {
  Process p = spawn({"sleep", "30"});
  const double startedAt = procStartTime(p.pid());
  struct Case {
    double fileAfterStart;  // seconds from the process start to the file's mtime
    bool sameLaunch;        // the record names the process's launch
  };
  const std::vector<Case> cases = {
      {3600, true}, {0, true}, {-2.5, true}, {-3600, true}, {0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fileAfterStart);
    SCOPED_TRACE(c.sameLaunch);
    if (c.sameLaunch)
      recordLaunch(7);
    else
      writeFile(s->launchFile, launchMarkText(newLaunchMark(Global::id, 7)) + "\n");
    std::ofstream(s->pidFile) << p.pid() << "\n";
    setMtime(s->pidFile, startedAt + c.fileAfterStart);
    s->pid = 0;
    s->pidStartTime.reset();
    s->setState("stopped");
    lines();
    EXPECT_EQ(s->_pidRunning(), c.sameLaunch);
    EXPECT_EQ(s->pid, c.sameLaunch ? p.pid() : 0);
    EXPECT_EQ(std::filesystem::exists(s->pidFile), c.sameLaunch);
    EXPECT_EQ(s->state(), c.sameLaunch ? "stopping" : "stopped");
    const auto l = lines();
    ASSERT_FALSE(l.empty());
    EXPECT_EQ(l.front(), "INFO server 7: pid file contains pid " + std::to_string(p.pid()));
    EXPECT_TRUE(p.running()) << "never signalled";
  }
}

TEST_F(Sup, LaterProbesNeedTheSameStart) {
  Process p = spawn({"sleep", "30"});
  std::ofstream(s->pidFile) << p.pid();
  ASSERT_TRUE(s->_pidRunning());
  ASSERT_TRUE(s->pidStartTime.has_value());
  EXPECT_TRUE(s->_pidRunning()) << "the same process again";
  // A later stage keeps its state while the process lives.
  s->setState("killing");
  EXPECT_TRUE(s->_pidRunning());
  EXPECT_EQ(s->state(), "killing");
  // The pid now names a process that started later (the first one ended
  // and its number was given out again): stale, the file goes.
  *s->pidStartTime -= 30;
  EXPECT_FALSE(s->_pidRunning());
  EXPECT_EQ(s->pid, 0);
  EXPECT_FALSE(s->pidStartTime.has_value());
  EXPECT_FALSE(std::filesystem::exists(s->pidFile));
  EXPECT_TRUE(p.running()) << "never signalled";
  // A stop now finds nothing to signal and cleans up.
  s->setState("running");
  s->stop();
  EXPECT_EQ(s->state(), "stopped");
  EXPECT_TRUE(p.running());
}

// Real and effective user id `uid` for the scope; the saved id stays root's,
// so the scope can end.
class AsUser {
 public:
  explicit AsUser(uid_t uid) { ok_ = ::setresuid(uid, uid, 0) == 0; }
  ~AsUser() {
    if (ok_) (void)!::setresuid(0, 0, 0);
  }
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

TEST_F(Sup, AProbeRefusedIsAliveInMultiUserModeOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (a process the prober may not signal)";
  // The missing pid file must be reachable (ENOENT, not EACCES) by the
  // unprivileged prober.
  for (const std::string& d : {tmp.path(), serversDir()}) ::chmod(d.c_str(), 0711);
  Process p = spawn({"sleep", "30"});  // root's
  for (const bool multi : {true, false}) {
    SCOPED_TRACE(multi ? "multi-user" : "single-user");
    Global::multiuser = multi;
    s->pid = p.pid();
    s->pidStartTime.reset();
    s->setState("running");
    lines();
    bool alive = false;
    {
      AsUser nobody(65534);
      ASSERT_TRUE(nobody.ok());
      alive = s->_pidRunning();
    }
    // Under a server's account the daemon may not signal the server: the
    // refusal says the process is there. Without accounts it is another
    // account's process, so the pid is stale.
    EXPECT_EQ(alive, multi);
    EXPECT_EQ(s->pid, multi ? p.pid() : 0);
    EXPECT_EQ(s->state(), multi ? "stopping" : "running");
    EXPECT_TRUE(lines().empty());
    EXPECT_TRUE(p.running());
  }
}

// --- the stop of an instance being removed ---

TEST_F(Sup, QuittingInstanceLeavesTheRegistryUnlessTheDaemonQuitsToo) {
  struct Case {
    const char* name;
    bool daemonQuits;
    bool callback;
    bool deleted;
    bool armed;
    bool setupDone;
  };
  const std::vector<Case> cases = {
      {"daemon runs on", false, true, true, false, true},
      {"daemon quits, callback set", true, true, false, true, true},
      {"daemon quits, no callback", true, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto inst = make(&row);
    ASSERT_TRUE(inst->valid());
    host.calls.clear();
    host.coreQuitting = c.daemonQuits;
    inst->setupApplied();
    int runs = 0;
    if (c.callback) inst->setStopCB([&runs] { ++runs; }, 100);
    // A server that ends on its stop command, during the stop.
    inst->setState("running");
    attach(inst, {"sh", "-c", "read x; read y; exit 0"});
    inst->setQuitting(true);
    inst->stop();
    EXPECT_EQ(inst->state(), "stopping");
    ASSERT_TRUE(pump([&] { return inst->state() == "stopped"; }));
    EXPECT_EQ(contains(host.calls, "unregisterServer 7"), c.deleted);
    EXPECT_EQ(inst->valid(), !c.deleted);
    EXPECT_EQ(inst->stopCBTimer->started(), c.armed);
    EXPECT_EQ(inst->setupIsDone(), c.setupDone);
    inst->stopCBTimer->stop();
    EXPECT_EQ(runs, 0);
  }
}

// --- the stop callback ---

TEST_F(Sup, StopCallbackIsClearedAfterItRunsAndKeptWhenItThrows) {
  // Call first, clear afterwards: what the callback installs goes too.
  int inner = 0;
  s->setStopCB([&] { s->setStopCB([&] { ++inner; }, 50); }, 10);
  s->callStopCB();
  EXPECT_EQ(s->stopCallback, nullptr);
  s->callStopCB();
  EXPECT_EQ(inner, 0);
  // A callback that throws stays set.
  int runs = 0;
  s->setStopCB([&] {
    ++runs;
    throw std::runtime_error("refused");
  });
  EXPECT_THROW(s->callStopCB(), std::runtime_error);
  EXPECT_NE(s->stopCallback, nullptr);
  EXPECT_EQ(runs, 1);
  // A negative delay is none; a callback leaves setupDone, none clears it.
  s->setupApplied();
  s->setStopCB([] {}, -5);
  EXPECT_EQ(s->stopCBTimer->interval(), 0);
  EXPECT_FALSE(s->stopCBTimer->started()) << "setting a callback arms nothing";
  EXPECT_TRUE(s->setupIsDone());
  s->setStopCB(nullptr);
  EXPECT_FALSE(s->setupIsDone());
  s->callStopCB();  // nothing to run
}

// --- the start request ---

TEST_F(Sup, StartRefusalsAndTheExecutableName) {
  for (const char* state : {"stopping", "terminating", "killing", "failkill"}) {
    s->setState(state);
    s->start();
    EXPECT_EQ(lines(), std::vector<std::string>{"INFO server 7: Server currently " +
                                                std::string(state) + ", ignoring start command"});
    EXPECT_FALSE(s->startPending);
    EXPECT_FALSE(s->settingsLocked);
  }
  s->setState("stopped");
  s->setQuitting(true);
  s->start();
  EXPECT_EQ(lines(), std::vector<std::string>{"INFO server 7: Not starting, instance is quitting"});
  EXPECT_FALSE(s->startPending);
  s->setQuitting(false);
  // "none" exactly is how the panel names no executable; other spellings
  // are names.
  const std::vector<std::pair<std::string, std::optional<std::string>>> names = {
      {"none", std::nullopt}, {"None", "None"}, {"NONE", "NONE"}, {"a.jar", "a.jar"}};
  for (const auto& [arg, expected] : names) {
    SCOPED_TRACE(arg);
    s->start(arg);
    EXPECT_TRUE(s->settingsLocked);
    ASSERT_TRUE(pumpCallbacks([&] { return !s->startPending; }));
    ASSERT_TRUE(s->startContext.has_value());
    EXPECT_EQ(s->startContext->jarfile, expected);
    EXPECT_FALSE(s->settingsLocked);
  }
  // A start during a restart's delay disarms the timer and keeps the
  // callback for the next stop.
  s->setStopCB([] {}, 60000);
  s->stopCBTimer->start();
  s->start();
  EXPECT_FALSE(s->stopCBTimer->started());
  EXPECT_NE(s->stopCallback, nullptr);
  ASSERT_TRUE(pumpCallbacks([&] { return !s->startPending; }));
}

// --- crashes ---

TEST_F(Sup, CrashWithoutRestartAndTheSameCrashTwice) {
  // Keys are kept in lower case.
  s->cfg->sections["settings"]["restartoncrash"] = "false";
  s->crashRestartDelay = 2500;
  s->setState("running");
  attach(s, {"sh", "-c", "exit 3"});
  ASSERT_TRUE(pump([&] { return !s->hasProcess(); }));
  auto l = lines();
  EXPECT_TRUE(contains(l, "INFO server 7: Server shut down (running)"));
  EXPECT_TRUE(contains(l, "INFO server 7: Not restarting server due to server file settings."));
  EXPECT_TRUE(
      contains(l, "INFO server 7: Looks like a crash, check the server console. Return value: 3"));
  EXPECT_EQ(s->state(), "stopped");
  EXPECT_EQ(s->stopCallback, nullptr);
  EXPECT_FALSE(s->stopCBTimer->started());
  // The second check of the same end: no crash, the clean-up once more.
  EXPECT_FALSE(s->checkCrashed());
  l = lines();
  EXPECT_TRUE(contains(l, "INFO server 7: Server stopped"));
  for (const std::string& x : l) {
    EXPECT_EQ(x.find("shut down"), std::string::npos) << x;
    EXPECT_EQ(x.find("restarting"), std::string::npos) << x;
    EXPECT_EQ(x.find("Restarting"), std::string::npos) << x;
  }
}

TEST_F(Sup, CrashRestartStartsAfterTheDelay) {
  s->crashRestartDelay = 2500;
  s->setState("running");
  attach(s, {"true"});
  ASSERT_TRUE(pump([&] { return !s->hasProcess(); }));
  EXPECT_TRUE(contains(lines(), "INFO server 7: Restarting crashed server in 2 seconds"));
  ASSERT_TRUE(s->stopCBTimer->started());
  // The start is a fresh start request when the timer fires.
  ASSERT_TRUE(pumpCallbacks([&] { return s->startPending || s->startContext.has_value(); }));
  EXPECT_EQ(s->stopCallback, nullptr);
  ASSERT_TRUE(pumpCallbacks([&] { return !s->startPending; }));
}

// The end of a server's output can reach the loop before its process has
// ended (or become reapable): the process's end must still end the stop at
// once, not when the stage's wait runs out.
TEST_F(Sup, AServerWhoseOutputEndsFirstIsStoppedWhenItsProcessEnds) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    bool kill;  // ended by the kill; otherwise by the stop's console input
  };
  const std::vector<Case> cases = {
      {"ends on its console input", {"sh", "-c", "exec >/dev/null 2>&1; read line"}, false},
      {"killed", {"sh", "-c", "exec >/dev/null 2>&1 </dev/null; while :; do sleep 1; done"}, true},
  };
  // Waits far beyond the pump's deadline: only the process's end can get
  // the server to "stopped" in time.
  Global::advanced.serverStopWaitTime = 600000;
  Global::advanced.serverTermWaitTime = 600000;
  Global::advanced.serverKillWaitTime = 600000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    s->setState("running");
    attach(s, c.argv);
    const pid_t leader = s->pid;
    if (c.kill) {
      // Its output has ended, the process lives on: the stop waits.
      ASSERT_TRUE(pump([&] { return s->state() == "stopping" && s->stopTimer->started(); }));
      EXPECT_FALSE(ended(leader));
      // What the kill command does.
      s->setState("terminating");
      s->stopStep(true);
      EXPECT_EQ(s->state(), "killing");
    }
    ASSERT_TRUE(pump([&] { return s->state() == "stopped"; })) << s->state();
    EXPECT_TRUE(ended(leader));
    EXPECT_FALSE(s->hasProcess());
    EXPECT_FALSE(s->stopTimer->started());
    const auto l = lines();
    EXPECT_TRUE(contains(l, "INFO server 7: Server stopped"));
    for (const std::string& x : l) EXPECT_EQ(x.find("Terminating"), std::string::npos) << x;
  }
}

// --- pings ---

TEST_F(Sup, AStoppedServerTimesOutTwiceThenRestarts) {
  Global::advanced.serverStopWaitTime = 100;
  Global::advanced.serverStopRetries = 0;
  Global::advanced.serverTermWaitTime = 300;
  Global::advanced.serverKillWaitTime = 3000;
  s->pongMode = MinecraftInstance::AllLines;
  s->pingInterval = 300;
  s->pingTimeout = 200;
  s->allowTimeouts = 2;
  s->restartDelay = 60000;
  s->setState("starting");
  attach(s, gameServerCommand(), tmp.path());
  // Start-up recognition answers the first cycle; then one answered ping.
  ASSERT_TRUE(pump([&] { return s->state() == "running"; }));
  ASSERT_TRUE(pump([&] { return log->contains("Sending ping to server"); }));
  ASSERT_TRUE(pump([&] { return !s->waitPong && s->gotPong; }));
  log->take();
  ASSERT_TRUE(stopProcess(s->pid));
  ASSERT_TRUE(pump([&] { return log->contains("Ping timeout! Restarting server..."); }));
  std::vector<std::string> got;
  for (const std::string& l : lines())
    if (l.find("Ping timeout") != std::string::npos) got.push_back(l);
  EXPECT_EQ(got,
            (std::vector<std::string>{"WARNING server 7: Ping timeout! Allowing timeout 1 of 2",
                                      "WARNING server 7: Ping timeout! Allowing timeout 2 of 2",
                                      "WARNING server 7: Ping timeout! Restarting server..."}));
  EXPECT_EQ(s->state(), "stopping");
  EXPECT_NE(s->stopCallback, nullptr);
  EXPECT_FALSE(s->pingTimer->started());
  // The stopped process takes neither its commands nor TERM: KILL ends it,
  // and the restart waits out its delay.
  ASSERT_TRUE(pump([&] { return s->state() == "stopped"; }));
  EXPECT_TRUE(s->stopCBTimer->started());
  EXPECT_EQ(s->stopCBTimer->interval(), 60000);
  s->stopCBTimer->stop();
}

TEST_F(Sup, PingTimeoutIgnoredByTheServerFile) {
  s->cfg->sections["settings"]["restartontimeout"] = "false";
  s->setState("running");
  s->pingInterval = 1000;
  s->pingTimeout = 200;
  s->allowTimeouts = 0;
  attach(s, {"sh", "-c", "exec cat > /dev/null"});
  s->ping();
  lines();
  s->ping();  // no answer
  EXPECT_EQ(lines(), std::vector<std::string>{
                         "INFO server 7: Ignoring ping timeout due to server file settings"});
  EXPECT_EQ(s->timeoutCount, 0);
  EXPECT_TRUE(s->pingTimer->started());
  EXPECT_EQ(s->pingTimer->interval(), 1000);
  EXPECT_EQ(s->state(), "running");
  // Not running: the cycle is dropped with its timer.
  s->setState("starting");
  s->ping();
  EXPECT_FALSE(s->pingTimer->started());
}

}  // namespace
}  // namespace kv::test
