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

void MinecraftInstance::writeBackupRecord(const std::string& state, const std::string& text) {
  if (forgotten_) return;
  try {
    replaceFile(backupRecordFile(), backupRecordFileText(state, text));
  } catch (const Error& e) {
    log(logging::WARNING, std::string("Cannot record the backup's state: ") + e.what());
  }
}

void MinecraftInstance::clearBackupRecord() {
  try {
    removeBackupRecordFile(backupRecordFile());
  } catch (const OsError& e) {
    log(logging::WARNING, std::string("Cannot remove the backup's record: ") + e.what());
  }
}

void MinecraftInstance::readBackupRecord() {
  const std::optional<BackupRecord> r = readBackupRecordFile(backupRecordFile());
  if (!r) return;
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
  if (unpackProc) return;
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
  try {
    std::vector<std::string> argv = Global::buildCmd(Global::backupCmd, getVars(true));
    if (argv.empty()) throw OsError("The backup command is empty");
    log(logging::DEBUG, "Starting backup: " + showArgv(argv));

    files()->removeIfThere(world + "-tmp.zip");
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
  if (backupTimer) backupTimer->start();
  if (saveTimer && saveTimer->started()) startSaveTimer();
}

void MinecraftInstance::removeTempArchive() {
  try {
    files()->removeIfThere(world + "-tmp.zip");
  } catch (const Error& e) {
    log(logging::WARNING, std::string("Failed to remove the temporary backup: ") + e.what());
  }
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
  return setupProcess && setupProcess->running();
}

// --- poll ---

MinecraftInstance::BackupStatus MinecraftInstance::getBackupStatus() {
  const std::string file = world + ".zip";
  if (!backup || *backup == "none") {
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
    if (first && !restoring_) readBackupRecord();
  }
  if (backup == "running") {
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
      } else {
        backup = "done";
        backupTime = Value(wallSeconds());
        const std::string tmp = world + "-tmp.zip";
        const auto generation = [&](std::int64_t n) {
          return n == 0 ? file : world + "." + std::to_string(n) + ".zip";
        };
        try {
          ServerDir& dir = *files();
          // Nothing is rotated unless there is a new archive to install.
          dir.stat(tmp);
          for (std::int64_t i = keepBackupCount - 1; i >= 1; --i) {
            const std::string from = generation(i - 1);
            try {
              if (dir.exists(from)) dir.rename(from, generation(i));
            } catch (const Error& e) {
              log(logging::WARNING, std::string("Failed to move old backup: ") + e.what());
            }
          }
          dir.rename(tmp, file);
          clearBackupRecord();
        } catch (const Error& e) {
          backup = "error";
          backupMessage = e.what();
          writeBackupRecord("error", backupMessage);
        }
      }
    }
  }
  BackupStatus r;
  r.status = backup.value_or("none");
  r.ftp = Global::ftpExternalIp + ":" + std::to_string(Global::ftpPort);
  r.message = "[World: " + world + "] " + backupMessage;
  r.file = file;
  r.time = backupTime;
  return r;
}

// --- the command ---

std::optional<CommandResult> MinecraftInstance::backupCommand(const std::string& cmd,
                                                              const Respond& respond) {
  const auto m = backupCmdRe().match(cmd);
  if (!m) return std::nullopt;
  const std::string action = m->group(1);
  const std::string arg = m->matched(2) ? m->group(2) : "";

  if (action == "start") {
    startBackup();
    return CommandResult(CommandReply{true, ""});
  }
  if (action == "status") {
    respond.dict(getBackupStatus().toDict());
    return CommandResult(CommandReply{true, ""});
  }
  if (action == "list") {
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
      files()->stat(name);
      exists = true;
    } catch (const OsError&) {
    }
    if (!exists) return CommandResult(CommandReply{false, "File does not exist"});
    if (auto refused = startUnpack(name, "", false))
      return CommandResult(CommandReply{false, *refused});
    // Its end is the backup state's (getUnpackStatus).
    restoring_ = name;
    writeBackupRecord("restoring", name);
    return CommandResult(CommandReply{true, ""});
  }
  return CommandResult(CommandReply{true, ""});
}

}  // namespace kv
