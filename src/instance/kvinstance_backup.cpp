// World backups and the `backup` command.
//
// A backup turns world saving off, runs the archive command (by default zip
// of the world directory into "<world>-tmp.zip") as a child in its own
// session, and leaves it to backupTimer and status requests to collect it:
// whoever sees the end turns saving on again, shifts the older archives one
// generation down ("<world>.1.zip" ...) and renames the temporary archive to
// "<world>.zip". The rotation and the install happen only once the command
// has left its temporary archive, so a command that wrote nothing never
// costs the oldest archive. A temporary archive left from an earlier run is
// removed first: zip would update it, and files deleted from the world since
// would come back with the next restore.
//
// Every file operation inside the server directory goes through the
// server's files (ServerDir, base/serverdir.h); in multi-user mode the
// command runs behind the user agent's prefix, under the server's account.
//
// How the last backup or restore ended outlives the daemon's run: a record
// beside the server's pid file ("<id>.backup") says "running" or "restoring
// <archive>" while one runs and "error" with the message once one has
// failed; a success removes it. The first status of a run reads it, so a
// backup cut by the daemon's stop or death, or one that failed, is not taken
// for the "done" of an older archive.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <exception>

#include "base/blocking.h"
#include "base/cmdtemplate.h"
#include "base/errors.h"
#include "base/eventloop.h"
#include "base/fs.h"
#include "base/globals.h"
#include "base/logging/logging.h"
#include "base/paths.h"
#include "base/pidfile.h"
#include "base/regex.h"
#include "base/serverdir.h"
#include "base/useragent.h"
#include "base/useragent_id.h"
#include "instance/backuprecord.h"
#include "instance/kvinstance.h"

namespace kv {

namespace {

double wallSeconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

const Regex& backupCmdRe() {
  static const Regex re(R"(backup ([a-z]+)(?:\s*(.*))?)");
  return re;
}

const Regex& archiveNameRe() {
  static const Regex re(R"(\.zip$)", Regex::IGNORECASE);
  return re;
}

}  // namespace

// --- the record of the last outcome ---

std::string MinecraftInstance::backupRecordFile() const {
  return backupRecordPath(baseDir, id_);
}

// Every write and removal goes to the server's queue in the order asked
// for; a failure is a WARNING in the daemon log, written by the worker.
void MinecraftInstance::writeBackupRecord(const std::string& state, const std::string& text) {
  if (forgotten_) return;
  backupRecordQueue(id_).post(
      [path = backupRecordFile(), bytes = backupRecordFileText(state, text), id = id_] {
        try {
          replaceFile(path, bytes);
        } catch (const Error& e) {
          warn("server %s: Cannot record the backup's state: %s", id, e.what());
        }
      });
}

void MinecraftInstance::clearBackupRecord() {
  backupRecordQueue(id_).post([path = backupRecordFile(), id = id_] {
    try {
      removeBackupRecordFile(path);
    } catch (const OsError& e) {
      warn("server %s: Cannot remove the backup's record: %s", id, e.what());
    }
  });
}

void MinecraftInstance::readBackupRecord(bool mayWait) {
  // A small read of one file, made on the loop; but what an earlier server
  // object of this id asked for (its record's removal) must come first, so
  // while that is outstanding the read waits its turn on the queue, and so
  // does the status.
  if (!mayWait || backupRecordQueue(id_).idle()) {
    applyBackupRecord(readBackupRecordFile(backupRecordFile()));
    return;
  }
  backupReading_ = true;
  auto record = std::make_shared<std::optional<BackupRecord>>();
  std::weak_ptr<MinecraftInstance> weak = weak_from_this();
  backupRecordQueue(id_).post(
      [path = backupRecordFile(), record] { *record = readBackupRecordFile(path); },
      [weak, record] {
        auto self = weak.lock();
        if (!self) return;
        self->backupReading_ = false;
        self->applyBackupRecord(*record);
        self->answerBackupWaiters();
      });
}

void MinecraftInstance::applyBackupRecord(const std::optional<BackupRecord>& r) {
  if (!r) return;
  // A backup or restore begun meanwhile is the state now.
  if (backup != "none" && backup != "done") return;
  if (restoring_) return;
  switch (r->state) {
    case BackupRecord::State::Running:
      backupMessage = "The backup was interrupted: the daemon ended while it ran";
      break;
    case BackupRecord::State::Restoring:
      backupMessage =
          "The restore of " + r->text + " was interrupted: the daemon ended while it ran";
      break;
    case BackupRecord::State::Error:
      backupMessage = r->text;
      break;
  }
  backup = "error";
  if (r->state != BackupRecord::State::Error) writeBackupRecord("error", backupMessage);
}

void MinecraftInstance::answerBackupWaiters() {
  while (!backupFilesBusy() && !backupWaiters_.empty()) {
    std::function<void()> next = std::move(backupWaiters_.front());
    backupWaiters_.pop_front();
    try {
      next();
    } catch (...) {
      Global::bug();
    }
  }
}

void MinecraftInstance::endRestore(int code) {
  const std::string file = std::move(*restoring_);
  restoring_.reset();
  if (code == 0) {
    // The state is again what the archives say, read at the next status.
    clearBackupRecord();
    if (backup == "error") backup.reset();
    return;
  }
  backup = "error";
  backupMessage =
      host_.quitting()
          ? "The restore of " + file + " was interrupted by the daemon's stop"
          : "The restore of " + file + " failed: External command failed: " + std::to_string(code);
  writeBackupRecord("error", backupMessage);
}

Dict MinecraftInstance::BackupStatus::toDict() const {
  return {{"status", Value(status)},
          {"ftp", Value(ftp)},
          {"message", Value(message)},
          {"file", Value(file)},
          {"time", time}};
}

SpawnOptions MinecraftInstance::childOptions(std::vector<std::string> argv,
                                             const std::string& cwd) const {
  SpawnOptions o;
  o.argv = std::move(argv);
  const auto settings = Global::snapshot();
  // Behind a user agent prefix the program refuses a run without the
  // daemon's identifier; nothing else is added to the environment.
  o.env = Global::multiuser ? withUserAgentId(settings->env) : settings->env;
  o.cwd = cwd;
  o.in = Stdio::Null;
  o.out = Stdio::Inherit;
  o.err = Stdio::Inherit;
  prepareProcess(o);
  return o;
}

// --- start ---

void MinecraftInstance::startBackup() {
  if (backup == "running" || backup == "restoring") return;
  // An unpack (a restore) busies the server as a backup does: an archive
  // made now would hold a world half restored, and its rotation could
  // replace the archive being unpacked. An unpack that has ended is
  // collected first.
  if (unpackProc) getUnpackStatus();
  if (unpackProc || unpackStarting_) return;
  if (!fs::exists(svDir_)) {
    backup = "error";
    backupMessage = "Server directory does not exist. Nothing to backup.";
    return;
  }
  // Monotonic: setting the wall clock neither blocks backups for a long
  // time nor lets them through early.
  const double now = Timer::now();
  if (lastBackup) {
    const double elapsed = now - *lastBackup;
    if (elapsed <= static_cast<double>(userBackupDelay)) {
      const auto wait =
          static_cast<std::int64_t>(static_cast<double>(userBackupDelay) - elapsed + 1);
      backupMessage = "Cannot run backup for another " + std::to_string(wait) + " seconds.";
      return;
    }
  }
  lastBackup = now;
  backup = "running";
  backupProc.reset();
  writeBackupRecord("running", "");

  command("save-off");
  std::vector<std::string> argv;
  try {
    argv = Global::buildCmd(Global::backupCmd, getVars(true));
    if (argv.empty()) throw OsError("The backup command is empty");
    log(logging::DEBUG, "Starting backup: " + showArgv(argv));
  } catch (const Error& e) {
    // The next poll ends the backup as failed (no child: status 255).
    log(logging::WARNING, "Failed to start backup");
    log(logging::DEBUG, std::string("Failed to start backup: ") + e.what());
    argv.clear();
  }
  if (!argv.empty()) {
    // The command starts once the left temporary archive is gone; until
    // then the backup is running without a child.
    backupStarting_ = true;
    auto failure = std::make_shared<std::string>();
    std::weak_ptr<MinecraftInstance> weak = weak_from_this();
    backupRecordQueue(id_).post(
        [dir = files(), tmp = world + "-tmp.zip", failure] {
          try {
            dir->removeIfThere(tmp);
          } catch (const Error& e) {
            *failure = e.what();
            if (failure->empty()) *failure = "failed";
          }
        },
        [weak, argv = std::move(argv), failure]() mutable {
          if (auto self = weak.lock())
            self->startBackupCommand(std::move(argv), failure->empty(), *failure);
        });
  }
  if (backupTimer) backupTimer->start();
  if (saveTimer && saveTimer->started()) startSaveTimer();
}

void MinecraftInstance::startBackupCommand(std::vector<std::string> argv, bool removed,
                                           const std::string& why) {
  backupStarting_ = false;
  // The daemon began its stop meanwhile: no command starts now, and the
  // next poll ends the backup as cut.
  if (backup != "running" || host_.quitting()) return;
  try {
    if (!removed) throw OsError(why);
    // Behind the user agent's prefix the command starts in the server
    // directory as its account.
    std::string cwd = svDir_;
    if (Global::multiuser) {
      std::vector<std::string> full = availableUserAgent().runCmd(*this);
      full.insert(full.end(), argv.begin(), argv.end());
      argv = std::move(full);
      cwd.clear();
    }
    SpawnOptions o = childOptions(std::move(argv), cwd);
    o.out = Stdio::Pipe;
    o.err = Stdio::Stdout;
    backupOutput.clear();
    backupProc.emplace(ChildGroup::start(std::move(o), this));
    watchBackupOutput();
  } catch (const Error& e) {
    // The next poll ends the backup as failed (no child: status 255).
    log(logging::WARNING, "Failed to start backup");
    log(logging::DEBUG, std::string("Failed to start backup: ") + e.what());
  }
}

void MinecraftInstance::removeTempArchive() {
  backupRecordQueue(id_).post([dir = files(), tmp = world + "-tmp.zip", id = id_] {
    try {
      dir->removeIfThere(tmp);
    } catch (const Error& e) {
      warn("server %s: Failed to remove the temporary backup: %s", id, e.what());
    }
  });
}

// --- the command's output ---

void MinecraftInstance::watchBackupOutput() {
  unwatchBackupOutput();
  if (!backupProc || !backupProc->valid() || backupProc->stdoutFd() < 0) return;
  backupOutputFd = backupProc->stdoutFd();
  std::weak_ptr<MinecraftInstance> weak = weak_from_this();
  EventLoop::main().watch(backupOutputFd, EventLoop::kIn, [weak](int, short) {
    if (auto self = weak.lock()) self->readBackupOutput();
  });
}

void MinecraftInstance::unwatchBackupOutput() {
  if (backupOutputFd < 0) return;
  EventLoop::main().unwatch(backupOutputFd);
  backupOutputFd = -1;
}

void MinecraftInstance::readBackupOutput() {
  if (!backupProc || !backupProc->valid() || backupOutputFd < 0) return unwatchBackupOutput();
  std::string bytes;
  long n = 0;
  try {
    n = backupProc->read(Process::Stream::Out, bytes);
  } catch (const OsError&) {
    n = 0;
  }
  backupOutput.add(bytes);
  // The end of the pipe (the read has closed it): its number is free now.
  if (n == 0) unwatchBackupOutput();
}

void MinecraftInstance::endBackupOutput() {
  // What the command printed last may still wait in the pipe; a process it
  // left behind that holds the pipe open adds nothing more.
  for (int i = 0; i < 64 && backupOutputFd >= 0; ++i) {
    std::string bytes;
    long n = 0;
    try {
      n = backupProc ? backupProc->read(Process::Stream::Out, bytes) : 0;
    } catch (const OsError&) {
      n = 0;
    }
    backupOutput.add(bytes);
    if (n <= 0) break;
  }
  unwatchBackupOutput();
}

bool MinecraftInstance::collectChildren() {
  if (backup == "running") getBackupStatus();
  if (unpackProc) getUnpackStatus();
  // The file work of a backup's end still says how it ended.
  return (setupProcess && setupProcess->running()) || backupStarting_ || backupFilesBusy() ||
         unpackStarting_;
}

// --- poll ---

MinecraftInstance::BackupStatus MinecraftInstance::backupStatusNow() const {
  BackupStatus r;
  r.status = backup.value_or("none");
  r.ftp = Global::ftpExternalIp + ":" + std::to_string(Global::ftpPort);
  r.message = "[World: " + world + "] " + backupMessage;
  r.file = world + ".zip";
  r.time = backupTime;
  return r;
}

MinecraftInstance::BackupStatus MinecraftInstance::getBackupStatus(bool mayWait) {
  const std::string file = world + ".zip";
  if (!backupFilesBusy() && (!backup || *backup == "none")) {
    const bool first = !backup;
    try {
      const struct stat st = fs::stat(fs::join(svDir_, file));
      backupTime = Value(static_cast<std::int64_t>(st.st_mtime));
      backup = "done";
    } catch (const std::exception&) {
      backup = "none";
    }
    // An earlier run's (or server object's) last backup or restore may
    // have failed or been cut; a restore this object started is its own.
    if (first && !restoring_) readBackupRecord(mayWait);
  }
  if (backup == "running" && !backupStarting_ && !backupEnding_) {
    std::optional<int> status;
    if (!backupProc || !backupProc->valid()) {
      status = 255;
    } else if (auto st = backupProc->tryWait()) {
      status = st->returnCode();
    }
    if (status) {
      endBackupOutput();
      log(logging::INFO, "Backup done " + std::to_string(*status));
      if (backupTimer) backupTimer->stop();
      backupProc.reset();
      command("save-on");
      std::weak_ptr<MinecraftInstance> weak = weak_from_this();
      backupEnding_ = true;
      if (*status != 0) {
        backup = "error";
        if (host_.quitting()) {
          backupMessage = "The backup was interrupted by the daemon's stop";
        } else {
          backupMessage = "External command failed: " + std::to_string(*status);
          // The command's own words say why (zip: "No space left on device").
          const std::string why = backupOutput.reason();
          if (!why.empty()) backupMessage += " (" + why + ")";
          log(logging::WARNING, "Backup failed: " + backupMessage);
        }
        writeBackupRecord("error", backupMessage);
        // What a failed or cut command wrote is no backup.
        removeTempArchive();
        // The answers wait until both are done.
        backupRecordQueue(id_).post({}, [weak] {
          auto self = weak.lock();
          if (!self) return;
          self->backupEnding_ = false;
          self->answerBackupWaiters();
        });
      } else {
        // The rotation and the install, off the loop; the state is "running"
        // until they have ended.
        auto failure = std::make_shared<std::optional<std::string>>();
        auto warnings = std::make_shared<std::vector<std::string>>();
        backupRecordQueue(id_).post(
            [dir = files(), world = world, file, keep = keepBackupCount, path = backupRecordFile(),
             failure, warnings] {
              const std::string tmp = world + "-tmp.zip";
              const auto generation = [&](std::int64_t n) {
                return n == 0 ? file : world + "." + std::to_string(n) + ".zip";
              };
              try {
                // Nothing is rotated unless there is a new archive to install.
                dir->stat(tmp);
                for (std::int64_t i = keep - 1; i >= 1; --i) {
                  const std::string from = generation(i - 1);
                  try {
                    if (dir->exists(from)) dir->rename(from, generation(i));
                  } catch (const Error& e) {
                    warnings->push_back(std::string("Failed to move old backup: ") + e.what());
                  }
                }
                dir->rename(tmp, file);
              } catch (const Error& e) {
                *failure = e.what();
                return;
              }
              try {
                removeBackupRecordFile(path);
              } catch (const OsError& e) {
                warnings->push_back(std::string("Cannot remove the backup's record: ") + e.what());
              }
            },
            [weak, failure, warnings] {
              auto self = weak.lock();
              if (!self) return;
              for (const std::string& w : *warnings) self->log(logging::WARNING, w);
              self->backupEnding_ = false;
              if (*failure) {
                self->backup = "error";
                self->backupMessage = **failure;
                self->writeBackupRecord("error", self->backupMessage);
              } else {
                self->backup = "done";
                self->backupTime = Value(wallSeconds());
              }
              self->answerBackupWaiters();
            });
      }
    }
  }
  return backupStatusNow();
}

// --- the command ---

std::optional<CommandResult> MinecraftInstance::backupCommand(const std::string& cmd,
                                                              const Respond& respond,
                                                              bool broadcast) {
  const auto m = backupCmdRe().match(cmd);
  if (!m) return std::nullopt;
  const std::string action = m->group(1);
  const std::string arg = m->matched(2) ? m->group(2) : "";

  // What these answer waits for the file work that decides the state: the
  // command runs once it has ended, after those that came before.
  const bool waits = action == "start" || action == "status" || action == "restore";
  if (waits && !broadcast && (backupFilesBusy() || !backupWaiters_.empty())) {
    waitForBackupFiles(cmd, respond, false);
    return CommandResult(std::nullopt);
  }
  return runBackupCommand(action, arg, cmd, respond, broadcast, false);
}

void MinecraftInstance::waitForBackupFiles(const std::string& cmd, const Respond& respond,
                                           bool first) {
  std::weak_ptr<MinecraftInstance> weak = weak_from_this();
  std::function<void()> w = [weak, cmd, respond] {
    auto self = weak.lock();
    if (!self) return;
    const auto m = backupCmdRe().match(cmd);
    const std::string arg = m->matched(2) ? m->group(2) : "";
    if (auto r = self->runBackupCommand(m->group(1), arg, cmd, respond, false, true))
      respond.result(*r);
  };
  if (first)
    backupWaiters_.push_front(std::move(w));
  else
    backupWaiters_.push_back(std::move(w));
}

// `waited`: the command has waited its turn (it goes first again should
// it have to wait once more).
std::optional<CommandResult> MinecraftInstance::runBackupCommand(const std::string& action,
                                                                 const std::string& arg,
                                                                 const std::string& cmd,
                                                                 const Respond& respond,
                                                                 bool broadcast, bool waited) {
  if (action == "start") {
    startBackup();
    return CommandResult(CommandReply{true, ""});
  }
  if (action == "status") {
    getBackupStatus(!broadcast);
    if (backupFilesBusy() && !broadcast) {
      waitForBackupFiles(cmd, respond, waited);
      return CommandResult(std::nullopt);
    }
    respond.dict(backupStatusNow().toDict());
    return CommandResult(CommandReply{true, ""});
  }
  if (action == "list") {
    // Still on the loop: multi-user, the listing and the status of each
    // archive through the user agent.
    blocking::KnownWait asking(blocking::Kind::UserAgent, "the backup list");
    ServerDir& dir = *files();
    const std::vector<std::string> names = dir.list(".");
    // The archive a backup is still writing (or a cut one left) is none.
    const std::string tmp = world + "-tmp.zip";
    for (const std::string& name : names) {
      if (!archiveNameRe().test(name) || name == tmp) continue;
      if (Global::saveDecode(name) != Global::file(name)) continue;
      std::int64_t time = 0;
      try {
        time = dir.stat(name).mtime;
      } catch (const OsError&) {
        time = 0;
      }
      respond.dict({{"file", Value(name)}, {"time", Value(time)}});
    }
    return CommandResult(CommandReply{true, ""});
  }
  if (action == "restore") {
    if (backup == "running" || backup == "restoring")
      return CommandResult(CommandReply{false, "Another backup operation is currently running"});
    if (arg.empty() || !archiveNameRe().test(arg) || Global::file(arg) != arg)
      return CommandResult(CommandReply{false, "No file specified"});
    const std::string name = Global::file(arg);
    // The archive, links resolved, must lie in the server directory (the
    // host's status of a path does not leave it): a link must not restore
    // another server's archive into this one.
    bool exists = false;
    try {
      blocking::KnownWait asking(blocking::Kind::UserAgent, "a restore's archive status");
      files()->stat(name);
      exists = true;
    } catch (const OsError&) {
    }
    if (!exists) return CommandResult(CommandReply{false, "File does not exist"});
    UnpackLaunch launch;
    // Still on the loop: the archive's check (its central directory read,
    // multi-user through the user agent).
    blocking::KnownWait reading(blocking::Kind::Archive, "a restore's archive check");
    blocking::KnownWait asking(blocking::Kind::UserAgent, "a restore's archive check");
    if (auto refused = startUnpack(name, "", false, nullptr, &launch))
      return CommandResult(CommandReply{false, *refused});
    // Its end is the backup state's (getUnpackStatus). The record says
    // "restoring" before the command touches the world, so that a daemon
    // killed meanwhile finds it cut; the command starts once it is written.
    restoring_ = name;
    const std::optional<BackupRecord> before = readBackupRecordFile(backupRecordFile());
    writeBackupRecord("restoring", name);
    std::weak_ptr<MinecraftInstance> weak = weak_from_this();
    backupRecordQueue(id_).post({}, [weak, launch = std::move(launch), before]() mutable {
      auto self = weak.lock();
      if (!self) return;
      if (self->host_.quitting()) {
        // The daemon's stop came first: nothing starts, the restore is cut.
        self->unpackStarting_ = false;
        self->endRestore(-1);
        return;
      }
      if (!self->launchUnpack(std::move(launch))) return;
      // Nothing ran: the record is again what it was.
      self->restoring_.reset();
      if (!before)
        self->clearBackupRecord();
      else
        self->writeBackupRecord(before->state == BackupRecord::State::Error     ? "error"
                                : before->state == BackupRecord::State::Running ? "running"
                                                                                : "restoring",
                                before->text);
    });
    return CommandResult(CommandReply{true, ""});
  }
  return CommandResult(CommandReply{true, ""});
}

}  // namespace kv
