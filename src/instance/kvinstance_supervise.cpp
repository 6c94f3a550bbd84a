// MinecraftInstance: supervision of the server process. The staged stop
// (console stop commands, TERM, KILL, giving up) with its clean-up, the pid
// file of a process left by an earlier daemon run (or, without one, the
// process found by its launch mark) and the watch on such an adopted
// process, the liveness ping cycle and the auto-save timer. Crash
// detection and the start request's checks sit with the console I/O
// (kvinstance_io.cpp) and the row loading.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string_view>

#include "base/blocking.h"
#include "base/errors.h"
#include "base/eventloop.h"
#include "base/fs.h"
#include "base/globals.h"
#include "base/launchmark.h"
#include "base/logging/logging.h"
#include "base/paths.h"
#include "base/pidfile.h"
#include "base/sys.h"
#include "base/threaded.h"
#include "base/useragent_id.h"
#include "instance/kvinstance.h"
#include "procstats/linuxprocess.h"

namespace kv {

namespace {

bool sameStart(double a, double b) {
  // Both come from the same clock-tick count; allow for float rounding.
  return std::fabs(a - b) < 0.05;
}

std::string procFile(pid_t pid, const char* name) {
  return "/proc/" + std::to_string(pid) + "/" + name;
}

// Whether `pid` has ended without being reaped: a zombie (or a dead task)
// still answers the signal probe. A process whose stat file is gone has
// ended too; one the system will not show is taken to live.
bool ended(pid_t pid) {
  UniqueFd fd(::open(procFile(pid, "stat").c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return errno == ENOENT || errno == ESRCH;
  char buf[1024];
  const ssize_t n = ::read(fd.get(), buf, sizeof buf);
  if (n < 0) return errno == ESRCH;
  const std::string_view text(buf, static_cast<std::size_t>(n));
  const std::size_t paren = text.rfind(')');
  if (paren == std::string_view::npos || paren + 2 >= text.size()) return false;
  const char state = text[paren + 2];
  return state == 'Z' || state == 'X' || state == 'x';
}

// The signal probe of a recorded process: a refusal means it is there in
// multi-user mode, where servers run under their own accounts.
bool processLives(pid_t pid) {
  if (::kill(pid, 0) != 0 && !(Global::multiuser && errno == EPERM)) return false;
  return !ended(pid);
}

// The real user id of `pid`, -1 when it cannot be read.
long realUid(pid_t pid) {
  std::ifstream in(procFile(pid, "status"));
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Uid:", 0) == 0) {
      try {
        return std::stol(line.substr(4));
      } catch (const std::exception&) {
        return -1;
      }
    }
  return -1;
}

// Where `pid` works: in `root` (a resolved path) or below it, elsewhere,
// or hidden (the system refuses to show another account's working
// directory to a daemon that does not run as root).
enum class WorkPlace { Within, Outside, Hidden };
WorkPlace workPlace(pid_t pid, const std::string& root) {
  std::string cwd(PATH_MAX, '\0');
  const ssize_t n = ::readlink(procFile(pid, "cwd").c_str(), cwd.data(), cwd.size());
  if (n < 0 && (errno == EACCES || errno == EPERM)) return WorkPlace::Hidden;
  if (n <= 0) return WorkPlace::Outside;
  cwd.resize(static_cast<std::size_t>(n));
  return pathWithin(root, cwd) ? WorkPlace::Within : WorkPlace::Outside;
}

// Whether a process working at `where` may be a server: in multi-user mode
// a hidden place counts, as the account check that follows decides.
bool mayBeServer(WorkPlace where) {
  return where == WorkPlace::Within || (where == WorkPlace::Hidden && Global::multiuser);
}

// Of `found` (processes of one server), the server: a server started
// through a launcher or a shell has children that carry its mark and work
// in its directory too, so it is the topmost of them, preferably the leader
// of its process group (a stop signals the group), else the oldest.
std::optional<pid_t> topmost(const std::set<pid_t>& found,
                             const std::map<pid_t, const procstats::ProcessEntry*>& byPid) {
  std::optional<pid_t> best;
  bool bestLeads = false;
  double bestStart = 0;
  for (const pid_t p : found) {
    const auto it = byPid.find(p);
    if (it == byPid.end() || found.count(it->second->ppid)) continue;
    double started = 0;
    try {
      started = procStartTime(p);
    } catch (const OsError&) {
      continue;
    }
    const bool leads = it->second->pgrp == p;
    if (!best || (leads && !bestLeads) || (leads == bestLeads && started < bestStart)) {
      best = p;
      bestLeads = leads;
      bestStart = started;
    }
  }
  return best;
}

}  // namespace

// --- pid file ---

void MinecraftInstance::removeStateFileOffLoop(
    const std::string& path, std::function<void(MinecraftInstance&, const std::string&)> failed) {
  auto failure = std::make_shared<std::optional<std::string>>();
  pidFileOps_.add(
      [path, failure] {
        try {
          removePidFile(path);
        } catch (const OsError& e) {
          if (e.code() != ENOENT) *failure = e.what();
        }
      },
      [weak = weak_from_this(), failure, failed = std::move(failed)] {
        auto self = weak.lock();
        if (self && *failure) failed(*self, **failure);
      });
}

void MinecraftInstance::_delPid() {
  removeStateFileOffLoop(pidFile, [](MinecraftInstance& self, const std::string& why) {
    self.log(logging::ERROR,
             "Failed to delete PID file! Please delete it manually and make sure the process is "
             "not running anymore. Message: " +
                 why,
             false);
  });
}

void MinecraftInstance::writePidFileOffLoop(pid_t p, bool launch, std::string launchText) {
  auto failure = std::make_shared<std::optional<std::string>>();
  pidFileOps_.add(
      [path = pidFile, record = launchFile, launchText = std::move(launchText), p, failure] {
        try {
          // The record first: a pid file without it names no launch.
          if (!launchText.empty()) replaceFile(record, launchText, false);
          writePidFile(path, p, false);
        } catch (const OsError& e) {
          *failure = e.what();
        }
      },
      [weak = weak_from_this(), p, launch, failure] {
        auto self = weak.lock();
        if (!self) return;
        if (!*failure) {
          if (launch) self->log(logging::DEBUG, "Server started, PID: " + std::to_string(p));
          return;
        }
        if (!launch) {
          self->log(logging::WARNING, "Failed to write pid file: " + **failure, false);
          return;
        }
        self->log(logging::ERROR, "Failed to write pid file: " + **failure);
        // Only the process the file was written for: a later start's
        // stands on its own write.
        if (!self->process || self->process->pid() != p) return;
        self->setStopCB(nullptr, 0);
        self->stop(false);
      });
}

bool MinecraftInstance::worksInServerDir(pid_t p) const {
  // A daemon under an account of its own cannot see where a server
  // account's process works; that account is the server's alone (the
  // owner is checked beside this), so its process is taken for the
  // server's.
  if (!mayBeServer(workPlace(p, fs::realpath(svDir_)))) return false;
  // Servers may share a directory: a pid that another server's file names
  // is that server's.
  UniqueFd dir(::open(baseDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return true;
  std::unique_ptr<DIR, int (*)(DIR*)> list(::fdopendir(dir.get()), &::closedir);
  if (!list) return true;
  dir.release();
  const std::string own = std::to_string(id_) + ".pid";
  while (const dirent* e = ::readdir(list.get())) {
    const std::string name = e->d_name;
    if (name == own || name.size() < 5 || name.compare(name.size() - 4, 4, ".pid") != 0 ||
        !sys::parseDecimal(name.substr(0, name.size() - 4)))
      continue;
    if (readPidFile(fs::join(baseDir, name)) == p) return false;
  }
  return true;
}

bool MinecraftInstance::_pidRunning() {
  if (process) return process->running();
  if (state_ == "failkill") return false;
  if (pid == 0) {
    struct stat st {};
    if (::stat(pidFile.c_str(), &st) != 0) return false;
    const std::optional<pid_t> p = readPidFile(pidFile);
    // A pid below 2 is no server: group 1 or -1 would be every process.
    if (!p || *p < 2) {
      _delPid();
      pidFileUnsound_ = true;
      log(logging::INFO, "pid file does not contain a valid pid", false);
      return false;
    }
    pid = *p;
    log(logging::INFO, "pid file contains pid " + std::to_string(pid), false);
    // A pid given out again to a program nobody launched as this server
    // (a shell, another account's process, what the server started) is
    // never the server.
    try {
      if (!processLives(pid)) throw OsError(ESRCH, "No such process");
      if (!isThisServer(pid)) {
        log(logging::INFO,
            "Process " + std::to_string(pid) +
                " was not launched as this server, not taking it over",
            false);
        throw OsError(ESRCH, "Process was not launched as the server");
      }
      pidStartTime = procStartTime(pid);
    } catch (const OsError&) {
      _delPid();
      pidFileUnsound_ = true;
      pid = 0;
      pidStartTime.reset();
      return false;
    }
  }
  bool alive = processLives(pid);
  if (alive && pidStartTime) {
    try {
      alive = sameStart(procStartTime(pid), *pidStartTime);
    } catch (const OsError&) {
      alive = false;
    }
  }
  if (!alive) {
    unwatchEnd();
    _delPid();
    pid = 0;
    pidStartTime.reset();
    return false;
  }
  if (!endWatch) watchAdopted();
  if (state_ == "stopped" || state_ == "starting" || state_ == "running") state_ = "stopping";
  return true;
}

// --- an adopted process, and the end of a launched one ---

void MinecraftInstance::watchAdopted() {
  unwatchEnd();
  UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  // Without a pidfd the stages of a stop still find the end, only later.
  if (!fd) return;
  // The process checked may have ended and its number been given out
  // again in between.
  if (pidStartTime) {
    try {
      if (!sameStart(procStartTime(pid), *pidStartTime)) return;
    } catch (const OsError&) {
      return;
    }
  }
  armEndWatch(std::move(fd));
}

void MinecraftInstance::watchLaunched() {
  if (!process || endWatch) return;
  // Gone once the handle has reaped the child: its end is known then.
  const int own = process->pidFd();
  if (own < 0) return;
  // A copy of our own: the handle closes its descriptor when it reaps.
  UniqueFd fd(::fcntl(own, F_DUPFD_CLOEXEC, 0));
  if (!fd) return;
  armEndWatch(std::move(fd));
}

void MinecraftInstance::armEndWatch(UniqueFd fd) {
  endWatch = std::move(fd);
  std::weak_ptr<MinecraftInstance> weak = weak_from_this();
  EventLoop::main().watch(endWatch.get(), EventLoop::kIn, [weak](int, short) {
    if (auto self = weak.lock()) self->processEnded();
  });
}

void MinecraftInstance::unwatchEnd() {
  if (!endWatch) return;
  EventLoop::main().unwatch(endWatch.get());
  endWatch.reset();
}

void MinecraftInstance::processEnded() {
  unwatchEnd();
  const pid_t ended = process ? process->pid() : pid;
  if (ended == 0) return;
  log(logging::DEBUG, "Server process " + std::to_string(ended) + " has ended", false);
  // The stop (or the clean-up of a server that ended by itself) goes on now
  // instead of when the current stage's wait runs out.
  stop(false);
}

bool MinecraftInstance::adoptedAlive() const {
  if (process || pid < 2 || !processLives(pid)) return false;
  if (!pidStartTime) return true;
  try {
    return sameStart(procStartTime(pid), *pidStartTime);
  } catch (const OsError&) {
    return false;
  }
}

bool MinecraftInstance::adoptRunning() {
  if (process || pid != 0 || state_ != "stopped" || !valid_) return false;
  if (!_pidRunning()) return false;
  takeOverAdopted();
  return true;
}

bool MinecraftInstance::runsAsServer(pid_t p) const {
  long owner = -1;
  try {
    owner = Global::multiuser ? Global::getUidGid(Value(id_)).uid : static_cast<long>(::geteuid());
  } catch (const std::exception&) {
    return false;
  }
  return owner >= 0 && realUid(p) == owner;
}

std::optional<LaunchMark> MinecraftInstance::recordedLaunch() const {
  std::ifstream in(launchFile);
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  const std::optional<LaunchMark> mark = parseLaunchMark(line);
  if (!mark || mark->daemon != Global::id || mark->server != id_) return std::nullopt;
  return mark;
}

std::set<pid_t> MinecraftInstance::thisServerAmong(const std::set<pid_t>& candidates) const {
  std::set<pid_t> out;
  const std::optional<LaunchMark> own = recordedLaunch();
  if (!own) return out;
  // Anyone may put a mark in an environment, and whatever the server
  // started inherits it: it counts only in a live process of the account
  // the server runs as, that leads its own group (the launch made it so)
  // and works in the server's directory.
  std::set<pid_t> pids;
  for (const pid_t p : candidates)
    if (p >= 2 && !ended(p) && ::getpgid(p) == p && runsAsServer(p) && worksInServerDir(p))
      pids.insert(p);
  if (pids.empty()) return out;
  // A daemon that is not root may not read a server account's
  // environments: in multi-user mode the account reads them.
  if (Global::multiuser && ::geteuid() != 0) {
    if (!Global::ua) return out;
    // Asked where the answer is needed at once (a stop, a start, the
    // start-up's adoption): the identity check is not yet given a callback.
    blocking::KnownWait known(blocking::Kind::UserAgent,
                              "the launch marks of a server's account, read as the account");
    try {
      for (const auto& [p, mark] :
           Global::ua->launchMarks(*this, std::vector<pid_t>(pids.begin(), pids.end())))
        if (mark == *own && pids.count(p)) out.insert(p);
    } catch (const OsError& e) {
      log(logging::DEBUG, std::string("Cannot read the launch marks: ") + e.what(), false);
    }
    return out;
  }
  for (const pid_t p : pids) {
    try {
      if (readLaunchMark(p) == own) out.insert(p);
    } catch (const OsError&) {
    }
  }
  return out;
}

std::optional<pid_t> MinecraftInstance::unrecordedProcess() const {
  const std::vector<procstats::ProcessEntry> table = procstats::processTable();
  std::map<pid_t, const procstats::ProcessEntry*> byPid;
  for (const procstats::ProcessEntry& e : table) byPid[e.pid] = &e;
  // The daemon's own children (another server of the directory, a backup,
  // an unpack, a script) are known to it and die with it: only a process
  // outside its own tree can be one an earlier run left behind.
  const std::set<pid_t> ours = procstats::treeOf(table, ::getpid());
  // The directory is resolved once for the whole table; the few processes
  // in it get the whole identity check, and of those only the ones the
  // daemon launched as this server count.
  const std::string root = fs::realpath(svDir_);
  std::set<pid_t> inDir;
  for (const procstats::ProcessEntry& e : table) {
    if (e.pid < 2 || procstats::endedState(e.state)) continue;
    if (mayBeServer(workPlace(e.pid, root)) && !ours.count(e.pid)) inDir.insert(e.pid);
  }
  return topmost(thisServerAmong(inDir), byPid);
}

bool MinecraftInstance::adoptLaunched(const std::vector<pid_t>& marked) {
  if (process || pid != 0 || state_ != "stopped" || !valid_ || marked.empty()) return false;
  std::optional<pid_t> found;
  try {
    const std::vector<procstats::ProcessEntry> table = procstats::processTable();
    std::map<pid_t, const procstats::ProcessEntry*> byPid;
    for (const procstats::ProcessEntry& e : table) byPid[e.pid] = &e;
    std::set<pid_t> listed;
    for (const pid_t p : marked)
      if (byPid.count(p)) listed.insert(p);
    found = topmost(thisServerAmong(listed), byPid);
  } catch (const std::exception& e) {
    log(logging::DEBUG, std::string("Cannot look for the server's process: ") + e.what(), false);
    return false;
  }
  return found && takeOverFound(*found);
}

bool MinecraftInstance::adoptUnrecorded() {
  if (process || pid != 0) return false;
  std::optional<pid_t> found;
  try {
    found = unrecordedProcess();
  } catch (const std::exception& e) {
    log(logging::DEBUG, std::string("Cannot look for the server's process: ") + e.what(), false);
    return false;
  }
  return found && takeOverFound(*found);
}

bool MinecraftInstance::takeOverFound(pid_t found) {
  try {
    pidStartTime = procStartTime(found);
  } catch (const OsError&) {
    return false;
  }
  pid = found;
  log(logging::WARNING,
      "Found the server's process without a valid pid file (PID: " + std::to_string(pid) + ")",
      false);
  // Written again, so that a later run of the daemon finds it by the file.
  writePidFileOffLoop(pid, false);
  watchAdopted();
  takeOverAdopted();
  return true;
}

void MinecraftInstance::takeOverAdopted() {
  state_ = "running";
  log(logging::INFO, "Adopted running server process (PID: " + std::to_string(pid) + ")", false);
  // Its world is in use: no server of the directory may start it beside it.
  const auto found = baseDirLock.find(dir_);
  lock = found != baseDirLock.end() ? found->second : std::make_shared<BaseDirLock>();
  baseDirLock[dir_] = lock;
  lock->lockWorld(world);
  lockedWorld = world;
  openProcessInfo();
}

// --- the staged stop ---

bool MinecraftInstance::stopUnderWay() const {
  return (state_ == "stopping" || state_ == "terminating" || state_ == "killing") && stopTimer &&
         stopTimer->started();
}

void MinecraftInstance::stop(bool cancelable) {
  pluginDownload->cancel();
  // A stop already under way keeps its pace: asking again must not hurry a
  // server that is saving its world towards TERM and KILL; the stop timer
  // moves it on (the kill command hurries it on purpose).
  if (stopUnderWay() && _pidRunning()) return;
  stopStep(cancelable);
}

void MinecraftInstance::stopStep(bool cancelable) {
  // The stop may end with this instance leaving the registry.
  const Ptr keep = shared_from_this();
  const Global::Advanced& adv = Global::advanced;
  if (!_pidRunning()) {
    // A template set-up that prepares the directory for this start ends
    // with it.
    if (setupProcess) setupProcess->abort();
    cleanUp();
    return;
  }
  if (state_ == "starting" || state_ == "running") {
    // A stop already waits for the stop event's answer: this one joins it.
    if (stopAsk) {
      if (!cancelable) stopAsk->forced = true;
      return;
    }
    // Only a stop the panel asked for may be vetoed by the stop script.
    auto ask = std::make_shared<StopAsk>();
    ask->forced = !cancelable;
    stopAsk = ask;
    callback("cbServerStop", stopEventVars(), [this, ask](bool goesOn) {
      if (stopAsk != ask) return;
      stopAsk.reset();
      if (!goesOn && !ask->forced) {
        log(logging::DEBUG, "Server stop cancelled by callback", false);
        return;
      }
      // A kill, or the end of the process, may have moved on meanwhile.
      if (state_ == "starting" || state_ == "running") beginStop();
    });
    return;
  }
  if (state_ == "stopping") {
    if (process && stoppingPolls < adv.serverStopRetries) {
      ++stoppingPolls;
      if (stopTimer) stopTimer->start(adv.serverStopWaitTime);
      return;
    }
    log(logging::WARNING, "Terminating server via signal", false);
    state_ = "terminating";
    deliver(false);
    if (stopTimer) stopTimer->start(adv.serverTermWaitTime);
    return;
  }
  if (state_ == "terminating") {
    log(logging::WARNING, "Forcefully killing server", false);
    state_ = "killing";
    deliver(true);
    if (stopTimer) stopTimer->start(adv.serverKillWaitTime);
    return;
  }
  if (state_ == "killing") {
    log(logging::WARNING,
        "Failed to kill server! (PID: " + std::to_string(pid) +
            ") It might have been shut down in the mean time, otherwise please try to end it "
            "manually.",
        false);
    state_ = "failkill";
    unwatchEnd();
    pid = 0;
    pidStartTime.reset();
    // The handle goes; the process facility's reaper reaps the child if it
    // ever ends, without a thread of ours waiting for it.
    dropProcess();
    if (stopTimer) stopTimer->start(adv.serverFailWaitTime);
    return;
  }
  log(logging::WARNING, "Server in wrong state! (" + state_ + ")", false);
  state_ = "running";
}

void MinecraftInstance::beginStop() {
  const Ptr keep = shared_from_this();
  if (pingTimer) pingTimer->stop();
  try {
    log(logging::INFO, "Stopping server!", false);
  } catch (...) {
  }
  state_ = "stopping";
  stoppingPolls = 0;
  if (stopTimer) stopTimer->start(Global::advanced.serverStopWaitTime);
  if (process) {
    pid = process->pid();
    if (process->running()) {
      _send(cfg->get("save-all"));
      _send(cfg->get("stop"));
    }
  }
}

void MinecraftInstance::deliver(bool kill) {
  const char* what = kill ? "KILL" : "TERM";
  try {
    if (pid < 2) throw OsError(ESRCH, std::strerror(ESRCH));
    if (dockerEnabled) {
      if (!Global::ua) throw OsError("Containers are run through the user agent client");
      std::vector<std::string> argv = Global::ua->dockerCmd(*this);
      for (std::string& a :
           Global::buildCmd(kill ? dockerKillCommand : dockerStopCommand, getVars()))
        argv.push_back(std::move(a));
      SpawnOptions o;
      o.argv = std::move(argv);
      // The user agent program refuses a run without its identifier.
      o.env = withUserAgentId(Global::snapshot()->env);
      o.in = Stdio::Null;
      o.out = Stdio::Pipe;
      o.err = Stdio::Stdout;
      auto client = std::make_shared<Process>(Process::spawn(o));
      // A hung client must not hold a worker the daemon's exit waits for:
      // its collection is bounded by the step's own wait.
      const auto bound = std::chrono::milliseconds(kill ? Global::advanced.serverKillWaitTime
                                                        : Global::advanced.serverTermWaitTime);
      const std::string word = kill ? "kill" : "stop";
      RunInThread::start([client, bound, word](ThreadParams&) {
        Collected c = collect(*client, bound);
        if (!c.status) {
          client->kill();
          client->wait();
          kv::log(logging::WARNING, "Docker %s did not end in time, killed: %s", word, c.out);
          return;
        }
        if (c.status->returnCode() != 0)
          kv::log(logging::WARNING, "Docker %s returned %s: %s", word, c.status->returnCode(),
                  c.out);
      });
      return;
    }
    if (Global::multiuser) {
      // The signal goes through the setuid program, whose run is waited for.
      blocking::KnownWait known(blocking::Kind::UserAgent, "a stop signal to a server's account");
      UserAgent& ua = availableUserAgent();
      if (kill)
        ua.kill(*this, pid);
      else
        ua.terminate(*this, pid);
      return;
    }
    if (::killpg(pid, kill ? SIGKILL : SIGTERM) != 0) throw OsError::fromErrno(errno);
  } catch (const OsError& e) {
    log(logging::ERROR, std::string(what) + " signal could not be sent: " + e.what(), false);
  }
}

void MinecraftInstance::cleanUp() {
  if (process) {
    runSuperuser("builtin:script _stopped");
    const auto& st = process->status();
    if (st && st->exited() && st->exitCode() > 0)
      log(logging::INFO,
          "Looks like a crash, check the server console. Return value: " +
              std::to_string(st->exitCode()),
          false);
  }
  log(logging::INFO, "Server stopped", false);
  disconnectPlayers();
  state_ = "stopped";
  // An answer still to come for a stop or a start is no longer wanted.
  stopAsk.reset();
  startWaiting.reset();
  dropProcess();
  _fileno = -1;
  unwatchEnd();
  pid = 0;
  pidStartTime.reset();
  unregister();
  for (auto* t : {&saveTimer, &stopTimer, &stopCBTimer})
    if (*t) (*t)->stop();
  lineCount = 0;
  waitPong = false;
  gotPong = false;
  if (pingTimer) pingTimer->stop();
  closeLog();
  followLog = false;
  if (logFileWatcher) logFileWatcher->stop();
  stoppingPolls = 0;
  endInputRefusals();
  dataOut.clear();
  releaseBaseDirLock();
  releaseWorldLock();
  _delPid();
  // The launch has ended: no process is taken for it from now on (off the
  // loop, in order with the pid file's writes and removals).
  removeStateFileOffLoop(launchFile, [](MinecraftInstance& self, const std::string& why) {
    self.log(logging::WARNING, "Failed to delete the launch's record: " + why, false);
  });
  if (quitting_ && !host_.quitting()) {
    delete_();
  } else if (stopCallback) {
    if (stopCBTimer) stopCBTimer->start();
  } else {
    setupDone = false;
  }
  cfg = std::make_unique<SvConfig>(this, jarfile);
}

// --- liveness ---

void MinecraftInstance::ping() {
  if (state_ != "running") {
    if (pingTimer) pingTimer->stop();
    return;
  }
  if (!waitPong && pingInterval != 0) {
    log(logging::DEBUG, "Sending ping to server", false);
    waitPong = true;
    gotPong = false;
    std::int64_t wait = pingTimeout;
    if (pingTimeout == 0) {
      waitPong = false;
      wait = pingInterval;
    }
    if (pingTimer) pingTimer->start(static_cast<double>(std::max<std::int64_t>(500, wait)));
    command(cfg->setting("pingCommand", std::string("list")).value_or("list"));
    return;
  }
  if (waitPong) {
    // The answer may be among the console lines an event script holds back:
    // the verdict waits for them.
    if (eventPending()) {
      if (pingTimer)
        pingTimer->start(static_cast<double>(std::max<std::int64_t>(500, pingTimeout)));
      return;
    }
    waitPong = false;
    if (gotPong) {
      if (pingTimer) pingTimer->start(static_cast<double>(pingInterval));
    } else if (!cfg->settingBool("restartOnTimeout", true)) {
      log(logging::INFO, "Ignoring ping timeout due to server file settings", false);
      if (pingTimer) pingTimer->start(static_cast<double>(pingInterval));
    } else if (allowTimeouts != 0 && timeoutCount < allowTimeouts) {
      ++timeoutCount;
      log(logging::WARNING,
          "Ping timeout! Allowing timeout " + std::to_string(timeoutCount) + " of " +
              std::to_string(allowTimeouts),
          false);
      if (pingTimer) pingTimer->start(static_cast<double>(pingInterval));
    } else {
      log(logging::WARNING, "Ping timeout! Restarting server...", false);
      restart(false);
    }
  }
}

// --- auto-save ---

void MinecraftInstance::startSaveTimer() {
  const bool on = (autosave.isInt() && autosave.asInt() == 1) ||
                  (autosave.isText() && (autosave.asText() == "1" || autosave.asText() == "true"));
  if (!on) return;
  if (saveInterval > 0 && saveTimer)
    saveTimer->start(static_cast<double>(std::max<std::int64_t>(10000, saveInterval)) +
                     randomDelay);
}

void MinecraftInstance::saveWorld() {
  log(logging::INFO, "Auto-saving world...", false);
  _send(cfg->get("save-on"));
  _send(cfg->get("save-all"));
  startSaveTimer();
}

}  // namespace kv
