// MinecraftInstance: the server's own log file. Some game servers write their
// console to a file rather than (or besides) standard output. A periodic
// timer looks at that file: while following, the text added since the last
// look goes into the console exactly like standard output; independently,
// the file is rotated by size into numbered backups ("<file>.1" the newest).
//
// Positions and sizes are bytes of the file; the text comes from an
// incremental decoder in the console output encoding, so a character split
// at the end of one read is completed by the next. The file work goes
// through the server directory of the user mode (serverDirOf, base/
// serverdir.h): on the host confined to the server directory as the jail
// confines it (a name or a link that leads out is refused with its warning),
// in multi-user mode through the user agent under the server's account.
//
// While following, a file is rotated only once the follower has read it to
// its end: a burst larger than one read is read on over the next checks
// first, so no line of it is lost to the rotation. A file that is empty
// when following begins is read from its beginning (the server has not
// written yet, and its first lines count).
//
// A server that keeps its file open is rotated by copying and emptying the
// file on a worker thread; following reads nothing while that job runs and
// starts again at the file's beginning once it has emptied the file, so no
// text is parsed twice. The copy is written under a temporary name and only
// a complete copy is renamed into place, after the older generations have
// moved down: a copy that fails (a full disk) leaves every generation and
// the file itself as they were.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "base/errors.h"
#include "base/fs.h"
#include "base/globals.h"
#include "base/logging/logging.h"
#include "base/serverdir.h"
#include "base/sys.h"
#include "base/useragent.h"
#include "instance/kvinstance.h"

namespace kv {

namespace {

// A name for a rotation's copy in the directory of `path`: ".kv" and twelve
// random letters and digits, so it is never longer than the name it stands
// beside allows, whatever that name is.
std::string temporaryBeside(const std::string& path) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[12];
  sys::randomBytes(bytes, sizeof bytes);
  std::string name = ".kv";
  for (unsigned char b : bytes) name += kChars[b % (sizeof kChars - 1)];
  return fs::join(fs::dirname(path), name);
}

// The server directory the log file's work goes through: escapes are
// refused as the jail refuses them.
std::unique_ptr<ServerDir> logDir(const UaServer& server, const std::string& svDir) {
  return serverDirOf(server, svDir, HostServerDir::Escapes::Jailed);
}

// The file operations of a rotation, on the server directory of the user
// mode. Usable from the main thread and from the copy job's worker.
class RotationFiles {
 public:
  // `server` must outlive it; `base` is the server directory.
  RotationFiles(const UaServer& server, const std::string& base) : dir_(logDir(server, base)) {}

  bool exists(const std::string& p) const { return dir_->exists(p); }
  void remove(const std::string& p) const { dir_->remove(p); }
  void move(const std::string& from, const std::string& to) const { dir_->rename(from, to); }
  void copy(const std::string& from, const std::string& to) const { dir_->copy(from, to); }
  // Opens the file for writing and closes it: `truncate` empties it, else
  // it is only made when it is not there (content untouched).
  void touch(const std::string& p, bool truncate) const {
    if (!truncate && dir_->exists(p)) return;
    dir_->openWrite(p)->closeChecked();
  }
  // Moves generations 1 .. count-1 of `path` one down ("<path>.1" becomes
  // "<path>.2", the oldest is replaced) and clears the place of generation 1.
  void shiftGenerations(const std::string& path, int count) const {
    for (int n = count - 1; n >= 1; --n) {
      const std::string src = path + "." + std::to_string(n);
      const std::string dst = path + "." + std::to_string(n + 1);
      if (!exists(src)) continue;
      dir_->removeIfThere(dst);
      move(src, dst);
    }
    const std::string first = path + ".1";
    if (exists(first)) remove(first);
  }

 private:
  std::unique_ptr<ServerDir> dir_;
};

}  // namespace

void MinecraftInstance::LogReader::close() {
  if (stream) stream->close();
}

// --- start ---

void MinecraftInstance::startLogFile() {
  if (logFileWatcher) logFileWatcher->stop();
  closeLog();

  const std::string value = cfg->setting("logFile", std::string()).value_or("");
  if (value.empty()) {
    logFile.reset();
    logRotateSize = 0;
    followLog = false;
    return;
  }
  logFile = fs::join(svDir_, value);
  logRotateSize = cfg->settingWhole<std::int64_t>("logRotateSize", 0);
  if (logRotateSize > 0) {
    logPersistent = cfg->settingBool("logPersistent", false);
    logBackupCount = cfg->settingWhole<int>("logBackupCount", 5);
  }
  // A negative interval would fire every loop turn and a read of less than
  // one byte never reads: such values keep the default.
  auto bounded = [this](const char* key, double def, double min) {
    const double v = cfg->settingInt(key, def);
    if (v >= min) return v;
    log(logging::WARNING, std::string("Invalid ") + key + " (" + numberText(v) +
                              ") in the server configuration, using " + numberText(def));
    return def;
  };
  followLog = cfg->settingBool("followLog", false);
  if (followLog) {
    log(logging::INFO, "Following log file \"" + value + "\" for console output");
    logMaxRead = cfg->settingWhole<int>("logMaxRead", 4096, "settings", 1);
    if (logFileWatcher) logFileWatcher->start(bounded("logCheckInterval", 500, 0));
    // The first check places the read position before the server writes.
    checkLogFile();
  } else if (logRotateSize > 0) {
    if (logFileWatcher) logFileWatcher->start(bounded("logRotateCheckInterval", 20000, 0));
  }
}

// --- close ---

void MinecraftInstance::closeLog() {
  logFileSize = 0;
  logFileOffset = -1;
  logDecoder.reset();
  if (logFileFd) {
    logFileFd->close();
    logFileFd.reset();
    log(logging::DEBUG, "Closed server log", false);
  }
}

// --- check ---

void MinecraftInstance::checkLogFile() {
  if (!logFile || logFile->empty()) return;
  const std::unique_ptr<ServerDir> dir = logDir(*this, svDir_);
  std::int64_t size = 0;
  try {
    size = dir->stat(*logFile).size;
  } catch (const Error&) {
    // Missing, not accessible, or refused by the jail: wait for it, and read
    // it from its beginning once it is there.
    log(logging::INFO, "Waiting for log file...", false);
    closeLog();
    logFileOffset = 0;
    return;
  }
  if (!followLog) {
    rotateLog(size);
    return;
  }
  // While an event of this server waits for its script, its console waits
  // too; the file is read on from here once the answer is in.
  if (eventPending()) return;
  if (logInRotate) {
    // The file is being copied and emptied: what it holds is already parsed.
    if (logInRotate->worker && logInRotate->worker->isAlive()) return;
    if (!logInRotate->settled) {
      logInRotate->settled = true;
      if (!logInRotate->emptied->load()) {
        // The job could not empty the file: go on where following stood.
        closeLog();
        logFileOffset = logInRotate->resumeAt;
        logFileSize = logInRotate->resumeAt;
      }
    }
  }
  if (logFileOffset < 0 && size == 0) {
    // Empty when following begins: whatever the server writes now is new,
    // its first lines included.
    logFileOffset = 0;
    logFileSize = 0;
    return;
  }
  // Nothing new, unless a burst larger than one read is still unread.
  if (size == logFileSize && (logFileOffset < 0 || logFileOffset >= size)) return;
  bool reopened = false;
  if (logFileOffset < 0) {
    reopened = true;
    logFileOffset = size;  // following starts at the file's current end
  } else if (logFileOffset > logFileSize) {
    // Replaced or emptied since the last check: read it from its beginning.
    reopened = true;
    closeLog();
    logFileOffset = 0;
  }
  logFileSize = size;

  if (!logFileFd || !logFileFd->isOpen()) {
    try {
      LogReader reader;
      // Raw bytes: the offset counts bytes of the file, and the decoder
      // below completes a character split between two reads.
      reader.stream = dir->openRead(*logFile, logFileOffset);
      logFileFd = std::move(reader);
    } catch (const Error& e) {
      log(logging::WARNING,
          "Failed to open log file for server " + std::to_string(id_) + ": " + e.what(), false);
    }
    if (!logFileFd || !logFileFd->isOpen()) return;
    if (reopened) log(logging::DEBUG, "Opened log file \"" + *logFile + "\"", false);
  }
  if (!logDecoder) {
    const std::string enc = cfg->getEncoding()[1];
    try {
      logDecoder.emplace(enc, Codec::Errors::Ignore);
    } catch (const ValueError&) {
      logDecoder.emplace("utf-8", Codec::Errors::Ignore);
    }
  }

  const std::int64_t behind = logFileSize - logFileOffset;
  const std::int64_t amount = std::min<std::int64_t>(logMaxRead, behind);
  if (amount == 0) {
    logFileFd->close();  // opened again, at the read position, for the next read
    return;
  }
  // A file now shorter than the read position normally yields nothing; what
  // is there is read, one read's worth at most.
  const std::size_t want = static_cast<std::size_t>(
      std::max<std::int64_t>(0, amount > 0 ? amount : static_cast<std::int64_t>(logMaxRead)));
  std::string bytes;
  try {
    bytes = logFileFd->stream->read(static_cast<std::int64_t>(want));
  } catch (...) {
    logFileFd->close();
    throw;
  }
  logFileFd->close();
  const std::string text = logDecoder->decode(bytes, false);
  logFileOffset += static_cast<std::int64_t>(bytes.size());

  // Rotated only once read to its end: the rest of a burst would be lost.
  if (logFileOffset >= size) rotateLog(size);

  if (!text.empty()) {
    data += text;
    // The follower's read is the event the rate window measures, not the
    // last descriptor event (the server's output pipe may stay silent).
    Global::fdMonoTime = std::chrono::steady_clock::now();
    parseLines();
  }
}

// --- rotation ---

void MinecraftInstance::rotateLog(std::int64_t size) {
  if (logRotateSize <= 0 || size < logRotateSize) return;
  if (logInRotate && logInRotate->worker && logInRotate->worker->isAlive()) {
    log(logging::DEBUG, "Log rotate in progress", false);
    return;
  }
  logInRotate.reset();
  const std::int64_t before = logFileOffset;
  const std::int64_t beforeSize = logFileSize;
  const RotationFiles files(*this, svDir_);

  try {
    log(logging::DEBUG, "Rotating server log", false);
    closeLog();
    const std::string& path = *logFile;
    if (logBackupCount <= 0) {
      // No backups: the file is emptied where it is.
      files.touch(path, true);
    } else if (!logPersistent) {
      files.shiftGenerations(path, logBackupCount);
      files.move(path, path + ".1");
      files.touch(path, false);
    } else {
      auto emptied = std::make_shared<std::atomic<bool>>(false);
      ThreadParams params{{"src", Value(path)},
                          {"count", Value(static_cast<std::int64_t>(logBackupCount))},
                          {"id", Value(id_)},
                          {"dir", Value(dir_)},
                          {"base", Value(svDir_)}};
      auto worker = RunInThread::start(
          [emptied](ThreadParams& p) {
            if (detachLog(p)) emptied->store(true);
          },
          std::move(params));
      logInRotate = LogRotation{std::move(worker), std::move(emptied), before, false};
    }
    logFileOffset = 0;
    logFileSize = 0;
  } catch (const std::exception& e) {
    log(logging::WARNING, "Log rotate failed", false);
    kv::warning("server %s: Log rotate failed: %s", id_, e.what());
    // Whatever stayed in place is still read from where following stood.
    logFileOffset = before;
    logFileSize = beforeSize;
  }
}

bool MinecraftInstance::detachLog(ThreadParams& params) {
  const std::string src = params["src"].text();
  const std::string dst = src + ".1";
  const Value& id = params["id"];
  const Value& count = params["count"];
  const DummyServer server(id.isInt() ? static_cast<int>(id.asInt()) : 0, params["dir"].text());
  const RotationFiles files(server, params["base"].text());
  const std::string tmp = temporaryBeside(src);
  try {
    // The copy is complete before anything else changes: a copy that fails
    // leaves the generations and the file itself whole, and only a file
    // whose copy is in place is emptied.
    files.copy(src, tmp);
    files.shiftGenerations(src, count.isInt() ? static_cast<int>(count.asInt()) : 1);
    files.move(tmp, dst);
    files.touch(src, true);
    return true;
  } catch (const std::exception& e) {
    try {
      if (files.exists(tmp)) files.remove(tmp);
    } catch (const std::exception&) {
      // Nothing more can be done about it here; the warning names the file.
    }
    kv::warning("Failed to rotate log from %s to %s: %s", src, dst, e.what());
    return false;
  }
}

}  // namespace kv
