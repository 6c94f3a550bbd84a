// MinecraftInstance: the start sequence. cbStart runs when a start request
// has loaded the panel settings and re-read the server's row, and turns it
// into a launched, supervised process or ends it with a logged reason.
//
// The steps run in this order, each able to end the start:
//   admission        state "starting", the row, validity, directory name, a
//                    process still alive, the base directory and world locks
//   configuration    cfg for the requested executable, the working directory
//   start event      the event script may cancel or change the start
//   containers       whether the server runs in a container, and how
//   files            off the loop, in one step: server and working
//                    directory, the server's own copy of the executable, the
//                    forced configuration settings, the EULA file (when the
//                    server accepts it itself)
//   templates        a forced template, a template setup that takes over
//                    the start
//   log source       following and rotating the server's own log file
//   locks            debug flags, base directory and world locks, patterns
//   command          argument vector, launcher, environment (container
//                    volumes and variables)
//   wrapping         the container client's command line, or the user
//                    agent's run prefix in multi-user mode
//   launch           the process, pid file (written off the loop; a failed
//                    write stops the process again), executable recorded,
//                    process statistics
//   supervision      per-server overrides, crash detection, the output handed
//                    to the poller (or the crash check), the save timer
//
// In multi-user mode the daemon touches nothing in the server's directory
// itself: preparation, copies and the launch go through the user agent
// program (kvinstance_container.cpp has the container and prefix steps).

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>

#include "base/errors.h"
#include "base/fs.h"
#include "base/globals.h"
#include "base/launchmark.h"
#include "base/logging/logging.h"
#include "base/pidfile.h"
#include "base/serverdir.h"
#include "base/threaded.h"
#include "base/useragent_id.h"
#include "db/kvdb.h"
#include "instance/joined.h"
#include "instance/kvinstance.h"

namespace kv {

namespace {

// The start command when the configuration has none: the Java runtime with
// the server's memory and its executable.
const char* const kDefaultStartCommand =
    "\"{JAVA}\" -Xmx{MAX_MEMORY}M -Xms{START_MEMORY}M -jar \"{JAR}\" nogui";

std::vector<std::string> splitAt(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(sep, start);
    out.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

const char* truth(bool b) {
  return b ? "True" : "False";
}

// W names "." or ".." as its first component (alone or before a slash).
bool startsWithDots(const std::string& w) {
  return w == "." || w == ".." || w.rfind("./", 0) == 0 || w.rfind("../", 0) == 0;
}

// An executable's name: one path component.
void requirePlainName(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    throw OsError(EINVAL, "Invalid executable name: '" + name + "'");
}

}  // namespace

// --- frame ---

bool MinecraftInstance::validDirName(const std::string& dir) {
  if (dir.empty()) return false;
  for (const char ch : dir) {
    const unsigned char c = static_cast<unsigned char>(ch);
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-' || c == ' ' || c == '.' || c == '!' || c == '(' ||
                    c == ')';
    if (!ok) return false;
  }
  return true;
}

void MinecraftInstance::cbStart(KestrovaneCursor* res,
                                const std::shared_ptr<StartContext>& context) {
  startPending = false;
  startContext = *context;
  auto run = std::make_shared<StartRun>();
  run->requested = context->jarfile;
  guardedStart(*run, [&] { startSequence(res, run); });
}

void MinecraftInstance::guardedStart(StartRun& run, const std::function<void()>& part) {
  // A step may stop the server, and a stop may remove it from the registry.
  const Ptr keep = shared_from_this();
  try {
    part();
  } catch (...) {
    Global::bug();
    try {
      abandonStart(run);
    } catch (...) {
      Global::bug();
    }
  }
}

void MinecraftInstance::startSequence(KestrovaneCursor* res, const std::shared_ptr<StartRun>& run) {
  if (!startAdmit(res, *run)) return;
  startResolveConfig(*run);
  startWorkingDirectory();
  startEvent(run);
}

void MinecraftInstance::startAfterEvent(const std::shared_ptr<StartRun>& run) {
  if (Global::multiuser && !Global::ua)
    throw OsError("Multi-user starts need the user agent client");
  // The container settings come first: the forced settings' variables
  // depend on them, and the files' work then runs in one step off the loop.
  startContainerSettings();
  startProvision(run);
}

void MinecraftInstance::startAfterConfigFix(const std::shared_ptr<StartRun>& run) {
  if (!startTemplates(*run)) return;
  startLogFile();
  startLocks(*run);
  startCommand(*run);
  startContainerLists(*run);
  startWrap(*run);
  if (startLaunch(*run)) startSupervision();
}

void MinecraftInstance::startOffLoop(const std::shared_ptr<StartRun>& run,
                                     std::function<void()> work,
                                     std::function<void(const std::shared_ptr<StartRun>&)> next,
                                     std::shared_ptr<ServerStandIn> who) {
  // The server stays "starting" meanwhile, as while its start event runs: a
  // stop gives the start up, a second start is refused.
  startWaiting = run;
  offLoop(std::move(work), [weak = weak_from_this(), run, next = std::move(next), who] {
    const Ptr self = weak.lock();
    if (!self) return;
    // What the work logged goes to the console also when the start was given
    // up meanwhile.
    if (who) who->replay(*self);
    if (self->startWaiting != run) return;
    self->startWaiting.reset();
    if (self->state_ != "starting") return;
    self->guardedStart(*run, [&] { next(run); });
  });
}

std::shared_ptr<ServerStandIn> MinecraftInstance::standIn() const {
  ServerStandIn::Settings s;
  s.id = id_;
  s.dir = dir_;
  s.svDir = svDir_;
  s.state = state_;
  s.jardirSetting = jardirSetting();
  s.params = paramString();
  s.vars = getVars();
  return std::make_shared<ServerStandIn>(std::move(s));
}

void MinecraftInstance::abandonStart(StartRun& run) {
  if (run.launched) {
    // The process (or the crash check's restart) must not outlive a start
    // that broke off: the stop releases what the start took.
    stop(false);
    return;
  }
  if (run.tookLocks) {
    releaseBaseDirLock();
    releaseWorldLock();
  }
  if (logFileWatcher) logFileWatcher->stop();
  followLog = false;
  state_ = "stopped";
}

// --- admission ---

bool MinecraftInstance::startAdmit(KestrovaneCursor* res, StartRun& run) {
  state_ = "starting";
  const Row* row = res ? res->fetchone() : nullptr;
  refresh(row, false);
  if (!valid_) {
    log(logging::INFO, "Server not valid, ignoring start command");
    state_ = "stopped";
    return false;
  }
  if (!validDirName(dir_)) {
    log(logging::INFO, "Invalid server directory, not starting. (" + dir_ + ")");
    state_ = "stopped";
    return false;
  }
  log(logging::INFO, "Starting server!");
  pidFileUnsound_ = false;
  if (_pidRunning()) {
    log(logging::INFO, "Server seems to be running, stopping first");
    restart(false);
    return false;
  }
  // A pid file that was there but unreadable or stale may have lost the
  // server's process, which is then taken over, never started a second time
  // beside itself. A clean stop removes the file: the start after it looks
  // for nothing (a server left by a killed daemon is found by its launch
  // mark at the daemon's start-up).
  if (pidFileUnsound_ && adoptUnrecorded()) {
    log(logging::INFO, "Server already running");
    return false;
  }
  const auto found = baseDirLock.find(dir_);
  run.dirLock = found != baseDirLock.end() ? found->second : std::make_shared<BaseDirLock>();
  return dirLockLetsStart(run);
}

bool MinecraftInstance::dirLockLetsStart(const StartRun& run) {
  if (run.dirLock->isLocked()) {
    log(logging::INFO, "Base directory locked, delaying startup");
    pong();
    return false;
  }
  if (run.dirLock->isWorldLocked(world)) {
    log(logging::INFO, "World in shared base directory locked, not starting");
    setStopCB(nullptr, 0);
    stop(false);
    return false;
  }
  return true;
}

// --- configuration and working directory ---

void MinecraftInstance::startResolveConfig(const StartRun& run) {
  const std::string name = run.requested && !run.requested->empty() ? *run.requested : jarfile;
  cfg = std::make_unique<SvConfig>(this, name);
}

void MinecraftInstance::startWorkingDirectory() {
  const std::string w = cfg->setting("workingDirectory", std::string()).value_or("");
  workingDir.clear();
  if (w.empty()) return;
  workingDir = fs::abspath(fs::join(svDir_, w));
  if (workingDir == svDir_ || w.front() == '/' || startsWithDots(w)) {
    workingDir.clear();
  } else {
    try {
      Global::jail(svDir_, workingDir);
    } catch (const OsError&) {
      workingDir.clear();
    }
  }
  if (workingDir.empty())
    log(logging::DEBUG, "Ignoring invalid workingDirectory directive (" + w + ")");
}

// --- start event ---

void MinecraftInstance::startEvent(const std::shared_ptr<StartRun>& run) {
  _tmpJarfile = cfg->jarfile;
  startWaiting = run;
  // The server stays "starting" while the script runs; a stop meanwhile
  // gives the start up (cleanUp forgets it), a second start is refused.
  callback("cbServerStart", startEventVars(),
           [this, run, worldBefore = world, jarBefore = _tmpJarfile,
            workingDirBefore = workingDir](bool goesOn) {
             if (startWaiting != run) return;
             startWaiting.reset();
             if (state_ != "starting") return;
             guardedStart(*run, [&] {
               if (startEventAnswered(*run, goesOn, worldBefore, jarBefore, workingDirBefore))
                 startAfterEvent(run);
             });
           });
}

bool MinecraftInstance::startEventAnswered(StartRun& run, bool goesOn,
                                           const std::string& worldBefore,
                                           const std::string& jarBefore,
                                           const std::string& workingDirBefore) {
  if (!goesOn) {
    log(logging::DEBUG, "Server start cancelled by callback");
    state_ = "stopped";
    return false;
  }
  checkStartAnswers(worldBefore, jarBefore, workingDirBefore);
  cfg->jarfile = _tmpJarfile;
  // Another server of the directory may have started while the script ran,
  // and the script may have named a world another server of it runs.
  if (const auto found = baseDirLock.find(dir_); found != baseDirLock.end())
    run.dirLock = found->second;
  return dirLockLetsStart(run);
}

void MinecraftInstance::checkStartAnswers(const std::string& worldBefore,
                                          const std::string& jarBefore,
                                          const std::string& workingDirBefore) {
  // The answers reach directory names, joins and the copy of the executable:
  // they get the checks the row's values get.
  if (world != worldBefore) world = Global::file(world);
  if (_tmpJarfile != jarBefore) _tmpJarfile = Global::file(_tmpJarfile);
  if (workingDir != workingDirBefore && !workingDir.empty()) {
    const std::string answered = workingDir;
    workingDir = fs::abspath(fs::join(svDir_, answered));
    try {
      Global::jail(svDir_, workingDir);
    } catch (const OsError&) {
      workingDir.clear();
      log(logging::DEBUG, "Ignoring invalid workingDirectory directive (" + answered + ")");
    }
  }
}

// --- server directory and executable ---

void MinecraftInstance::startProvision(const std::shared_ptr<StartRun>& run) {
  // What the work reads of the loop's state is copied here.
  struct Provision {
    std::shared_ptr<ServerStandIn> who;
    bool multiuser;
    std::string svDir, workingDir, jarDir, daemonJarDir, jarFile, ownJar;
    bool copyJar;
    bool failed = false;
    // The forced settings (none: nothing to write) and their outcome.
    std::function<std::string()> fix;
    std::string content;
    std::optional<std::string> fixFailed;
    // The EULA file when the server accepts it itself ("auto").
    bool eula = false;
    std::string eulaName, eulaContent;
  };
  auto p = std::make_shared<Provision>();
  p->who = standIn();
  p->multiuser = Global::multiuser;
  p->svDir = svDir_;
  p->workingDir = workingDir;
  p->jarDir = cfg->jardir;
  p->daemonJarDir = Global::jarDir;
  p->jarFile = cfg->jarfile;
  p->ownJar = jarfile;
  p->copyJar = cfg->settingBool("copyJar", true);
  p->fix = forcedConfigWork(p->who->files());
  // The value the supervision step stores for this start.
  p->eula = cfg->setting("minecraftEula", minecraftEula).value_or(minecraftEula) == "auto";
  p->eulaName = Global::advanced.minecraftEulaFile;
  p->eulaContent = Global::advanced.minecraftEulaContent;
  startOffLoop(
      run,
      [p] {
        ServerStandIn& who = *p->who;
        try {
          if (p->multiuser) {
            Global::ua->prepare(who, p->workingDir);
          } else {
            if (!fs::exists(p->svDir)) fs::mkdir(p->svDir);
            if (!p->workingDir.empty() && !fs::exists(p->workingDir))
              fs::makedirs(p->workingDir, 0777, true);
          }
        } catch (const OsError& e) {
          who.log(logging::DEBUG, std::string("Failed to initialize server: ") + e.what());
          who.log(logging::WARNING, "Failed to initialize server");
          p->failed = true;
          return;
        }

        // The executable is run from the server's own JAR directory: copy it
        // there from the daemon's store when it is missing (and allowed).
        const std::shared_ptr<ServerDir> files = who.files();
        ServerDir& dir = *files;
        const std::string jar = fs::join(p->jarDir, p->jarFile);
        if (p->jarDir != p->daemonJarDir && p->copyJar && !jarExistsIn(dir, jar)) {
          try {
            // The daemon's own test and creation also run when the server's
            // files report the directory present (in single-user mode they
            // are the daemon's own).
            if (!dir.exists(p->jarDir))
              dir.makeDir(p->jarDir);
            else if (!fs::exists(p->jarDir))
              fs::mkdir(p->jarDir);
          } catch (const OsError& e) {
            who.log(logging::INFO, "Failed to create local JAR directory");
            who.log(logging::DEBUG,
                    std::string("Failed to create server JAR directory: ") + e.what());
          }
          who.log(logging::INFO, "JAR file not found, copying from global JAR directory");
          const std::string src = fs::join(p->daemonJarDir, p->jarFile);
          try {
            // In multi-user mode the copy runs under the server's account;
            // the name must not reach another directory in either.
            requirePlainName(p->jarFile);
            dir.installCopy(src, jar);
          } catch (const OsError& e) {
            who.log(logging::INFO, "Failed to copy jarfile from global JAR directory");
            who.log(logging::DEBUG, std::string("Failed to copy jarfile: ") + e.what());
          }
        }

        const std::string ext = ".jar";
        if (!jarExistsIn(dir, jar) && p->ownJar.size() >= ext.size() &&
            p->ownJar.compare(p->ownJar.size() - ext.size(), ext.size(), ext) == 0)
          who.log(logging::WARNING,
                  "JAR file not found. Go to \"Settings\"-\"Update Minecraft\" to download the "
                  "JAR file.");

        if (p->fix) {
          try {
            p->content = p->fix();
          } catch (const OsError& e) {
            p->fixFailed = e.what();
            return;
          }
        }
        if (p->eula) writeMinecraftEula(who, p->svDir, p->eulaName, p->eulaContent);
      },
      [this, p](const std::shared_ptr<StartRun>& r) {
        if (p->failed) {
          state_ = "stopped";
          return;
        }
        if (p->fixFailed) {
          log(logging::WARNING, "Failed to adapt server configuration");
          log(logging::DEBUG, "Failed to adapt server configuration: " + *p->fixFailed);
          stop(false);
          return;
        }
        if (p->fix && cfg->settingBool("debugForceConfig", false)) {
          log(logging::DEBUG, "New Config File:");
          log(logging::DEBUG, p->content);
        }
        startAfterConfigFix(r);
      },
      p->who);
}

// --- configuration fixes and templates ---

bool MinecraftInstance::startTemplates(const StartRun& run) {
  if (!setupDone && !Global::templatesDisabled) {
    const std::string forced = cfg->setting("forceTemplate", std::string()).value_or("");
    if (!forced.empty()) {
      const std::size_t bar = forced.find('|');
      const std::string name = forced.substr(0, bar);
      std::vector<std::string> options =
          splitAt(bar == std::string::npos ? std::string() : forced.substr(bar + 1), ',');
      const bool always = std::find(options.begin(), options.end(), "always") != options.end();
      const bool changed = prev_jarfile.isNull() || prev_jarfile.text() != jarfile;
      if (changed || always) {
        if (!name.empty()) {
          log(logging::INFO, "Setting template to \"" + name + "\" from config file");
          template_ = Value(name);
        }
        log(logging::INFO,
            "Setting template options to \"" + joined(options, ", ") + "\" from config file");
        options.push_back("install");
        setup = Value(joined(options, ","));
      }
    }
    if (host_.templateCheckSetup(shared_from_this())) return false;
  }
  if (!run.requested || run.requested->empty()) setupDone = false;
  return true;
}

// --- debug flags and locks ---

void MinecraftInstance::startLocks(StartRun& run) {
  dbgRawLine = cfg->settingBool("debugRawLine", false);
  dbgCleanLine = cfg->settingBool("debugCleanLine", false);
  dbgParseLine = cfg->settingBool("debugParseLine", false);

  // Anything an earlier start of this server still holds goes first (its
  // directory may have been another one).
  releaseBaseDirLock();
  releaseWorldLock();
  baseDirLock[dir_] = run.dirLock;
  run.dirLock->lock();
  run.dirLock->lockWorld(world);
  lock = run.dirLock;
  holdsBaseDirLock = true;
  lockedWorld = world;
  run.tookLocks = true;
  prepareRe();
}

void MinecraftInstance::releaseBaseDirLock() {
  if (lock && holdsBaseDirLock) lock->unlock();
  holdsBaseDirLock = false;
}

void MinecraftInstance::releaseWorldLock() {
  if (lock && lockedWorld) lock->unlockWorld(*lockedWorld);
  lockedWorld.reset();
}

// --- command and environment ---

void MinecraftInstance::startCommand(StartRun& run) {
  kvCmd = cfg->command(kDefaultStartCommand);
  log(logging::DEBUG, "Server start command: \"" + joined(kvCmd, "\" \"") + "\"");
  if (cfg->settingBool("useLauncher", false)) {
    if (!Global::launcher || Global::launcher->empty()) {
      log(logging::DEBUG, "No launcher configured.");
    } else {
      log(logging::DEBUG, "Starting with launcher " + *Global::launcher);
      kvCmd.insert(kvCmd.begin(), *Global::launcher);
    }
  } else if (!kvCmd.empty() && !fs::exists(kvCmd.front())) {
    log(logging::WARNING,
        "Server executable \"" + kvCmd.front() + "\" not found, server startup might fail!");
  }
  // The server sees the daemon's saved variables and its own HOME, nothing
  // of the daemon's own environment.
  run.env.clear();
  for (const auto& [name, value] : Global::env)
    if (!value.empty()) run.env[name] = value;
  run.env["HOME"] = Global::saveEncode(svDir_);
  // The server's process (and what it starts) carries the mark by which a
  // later run of the daemon knows it as this launch of this server.
  run.mark = newLaunchMark(Global::id, id_);
  run.env[kLaunchMarkEnv] = launchMarkText(run.mark);
}

// --- launch ---

bool MinecraftInstance::startLaunch(StartRun& run) {
  nonInteractive = cfg->settingBool("nonInteractiveConsole", false);
  dataOut.clear();
  // A handle whose process ended without a completed stop must not stand
  // in for this launch.
  if (process) dropProcess();

  SpawnOptions o;
  o.argv = kvCmd;
  // A prefixed launch starts the user agent program, which needs the id and
  // drops it before it runs the server.
  o.env = Global::multiuser ? withUserAgentId(run.env) : run.env;
  // In multi-user mode the user agent program enters the working directory
  // under the server's account; the daemon's own may not reach it.
  if (!Global::multiuser) o.cwd = Global::saveEncode(workingDir.empty() ? svDir_ : workingDir);
  o.in = Stdio::Pipe;
  o.out = Stdio::Pipe;
  o.err = Stdio::Stdout;
  o.ignoreSigint = true;
  prepareProcess(o);
  run.launched = true;
  try {
    attachProcess(Process::spawn(o));
  } catch (const std::exception& e) {
    log(logging::ERROR, std::string("Failed to start server: ") + e.what());
    log(logging::ERROR, "Is Java installed and in the PATH environment variable?");
  }

  if (process) {
    // Off the main loop, and the start does not wait for them: the launch's
    // record and the pid file. Without its pid file a later daemon run
    // cannot find the process and would start a second copy beside it: a
    // failed write stops the process again.
    writePidFileOffLoop(process->pid(), true, launchMarkText(run.mark) + "\n");
  }

  if (Global::db)
    Global::db->execCb("update `server` set `prev_jarfile`=? where `id`=?",
                       {Value(cfg->jarfile), Value(id_)});
  prev_jarfile = Value(cfg->jarfile);

  // Without a process there is nothing to measure: a stale pid would make
  // the resource report and the affinity act on a foreign process.
  if (process)
    openProcessInfo();
  else
    processInfo.reset();
  return true;
}

// --- supervision ---

void MinecraftInstance::startSupervision() {
  if (dockerEnabled) processInfo.reset();

  auto whole = [this](const char* key, std::int64_t& field) {
    field = cfg->settingWhole<std::int64_t>(key, field);
  };
  double pongValue = cfg->settingInt("pongMode", static_cast<double>(pongMode));
  whole("pingTimeout", pingTimeout);
  whole("allowTimeouts", allowTimeouts);
  double pingValue =
      static_cast<double>(cfg->settingWhole<std::int64_t>("pingInterval", pingInterval));
  whole("restartDelay", restartDelay);
  whole("crashRestartDelay", crashRestartDelay);
  whole("rateLimit", rateLimit_);
  whole("saveInterval", saveInterval);
  whole("savePlayerInfo", savePlayerInfo);
  minecraftEula = cfg->setting("minecraftEula", minecraftEula).value_or(minecraftEula);

  if (pongValue < 0 || pongValue >= NumPongModes) pongValue = KnownCommands;
  pongMode = static_cast<std::int64_t>(pongValue);
  if (pingValue != 0) {
    if (pingValue < 2000) {
      log(logging::INFO, "Ping interval too low (" + numberText(pingValue) + "), setting to 2000");
      pingValue = 2000;
    }
    pingValue += randomDelay;
  }
  // The random delay may carry a value next to the largest past it.
  pingInterval = pingValue < 0x1p63 ? static_cast<std::int64_t>(pingValue)
                                    : std::numeric_limits<std::int64_t>::max();

  const std::string check = crash_check.text();
  if (check == "strict" || check == "basic") {
    const std::int64_t wanted = check == "strict" ? ListCommand : AllLines;
    if (pongMode != wanted) {
      pongMode = wanted;
      log(logging::DEBUG, "Overriding pongMode to " + std::to_string(wanted) +
                              " due to crash detection setting " + check);
      if (pingInterval == 0)
        log(logging::INFO,
            "Crash detection has been disabled globally, user crash detection settings have no "
            "effect");
    }
  } else if (check == "disable" && pingInterval != 0) {
    pingInterval = 0;
    log(logging::DEBUG, "Overriding pingInterval to 0 due to crash check setting " + check);
  }

  if (cfg->settingBool("debugSettings", false)) {
    auto n = [](std::int64_t v) { return std::to_string(v); };
    log(logging::DEBUG, "Settings: JAR file " + cfg->jarfile + ", JAR dir " + cfg->jardir);
    log(logging::DEBUG, "Settings: Pong Mode " + n(pongMode) + ", Ping Timeout " + n(pingTimeout) +
                            ", Ping Interval " + n(pingInterval));
    log(logging::DEBUG,
        "Settings: Allow Timeouts " + n(allowTimeouts) + ", Restart Delay " + n(restartDelay));
    log(logging::DEBUG, "Settings: Crash Restart Delay " + n(crashRestartDelay) + ", Rate Limit " +
                            n(rateLimit_) + ", Save Interval " + n(saveInterval));
    log(logging::DEBUG, "Settings: Save Player Info " + n(savePlayerInfo) + ", Follow Log " +
                            truth(followLog) + ", Log File " + logFile.value_or("None"));
    log(logging::DEBUG, "Settings: Log Rotate Size " + n(logRotateSize) + ", Log Persistent " +
                            truth(logPersistent) + ", Log Backup Count " + n(logBackupCount));
    log(logging::DEBUG, "Settings: Log Max Read " + n(logMaxRead) + ", Log Check Interval " +
                            numberText(logFileWatcher ? logFileWatcher->interval() : 0.0));
    log(logging::DEBUG, "Settings: Minecraft EULA " + minecraftEula);
  }

  nextRateReset = 0;
  lineCount = 0;
  waitPong = false;
  gotPong = false;
  if (pingTimer) pingTimer->stop();

  if (!process) {
    _fileno = -1;
    checkCrashed();
    return;
  }
  // The launch handed the output to the poller already.
  _fileno = process->stdoutFd();
  if (!registered) register_();
  startSaveTimer();
  // The chat commands are loaded anew; the start does not wait for them.
  loadChatCommands();
}

}  // namespace kv
