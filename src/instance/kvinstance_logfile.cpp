// MinecraftInstance: the server's own log file. Some game servers write their
// console to a file rather than (or besides) standard output. A periodic
// timer looks at that file: while following, the text added since the last
// look goes into the console exactly like standard output; independently,
// the file is rotated by size into numbered backups ("<file>.1" the newest).
//
// Positions and sizes are bytes of the file; the text comes from an
// incremental decoder in the console output encoding, so a character split
// at the end of one read is completed by the next. A single-user path is
// confined to the server directory (Global::jail, reads through
// openBeneath); in multi-user mode the user agent does the file work under
// the server's account.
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

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "base/errors.h"
#include "base/fs.h"
#include "base/globals.h"
#include "base/logging/logging.h"
#include "base/paths.h"
#include "base/sys.h"
#include "base/useragent.h"
#include "instance/kvinstance.h"

namespace kv {

namespace {

UserAgent& userAgent() {
  return availableUserAgent();
}

// Opens `path` (absolute, or relative to the working directory) only when it
// lies inside `base`: the jail refuses a name or link that leads out, and the
// open itself stays beneath the resolved base.
UniqueFd openConfined(const std::string& base, const std::string& path, int flags,
                      mode_t mode = 0666) {
  const std::string real = Global::jail(base, path);
  const std::string realBase = fs::realpath(base);
  if (real.size() <= realBase.size()) throw OsError(EISDIR, "Is a directory", path);
  const std::size_t skip = realBase == "/" ? 1 : realBase.size() + 1;
  return openBeneath(realBase, real.substr(skip), flags, mode);
}

// Up to `max` bytes of `fd` from byte `offset` on; fewer only at its end.
std::string readAt(int fd, std::int64_t offset, std::size_t max, const std::string& name) {
  std::string out(max, '\0');
  std::size_t got = 0;
  while (got < max) {
    const ssize_t n = ::pread(fd, out.data() + got, max - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw OsError::fromErrno(errno, name);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

// Copies `src` to `dst` inside `base` with the content, the permission bits
// and the access and modification times; the copy is written in pieces, the
// file's size never held in memory. `dst` must not exist yet.
void copyConfined(const std::string& base, const std::string& src, const std::string& dst) {
  UniqueFd in = openConfined(base, src, O_RDONLY);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) throw OsError::fromErrno(errno, src);
  UniqueFd out = openConfined(base, dst, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  std::string buf(64 * 1024, '\0');
  for (;;) {
    const ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw OsError::fromErrno(errno, src);
    }
    if (n == 0) break;
    fs::writeAll(out.get(), std::string_view(buf.data(), static_cast<std::size_t>(n)), dst);
  }
  if (::fchmod(out.get(), st.st_mode & 07777) != 0) throw OsError::fromErrno(errno, dst);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(out.get(), times) != 0) throw OsError::fromErrno(errno, dst);
  if (::close(out.release()) != 0) throw OsError::fromErrno(errno, dst);
}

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

// The file operations of a rotation: through the user agent as the server's
// account in multi-user mode, else on names the jail accepts (it refuses a
// name or a link that leads out of the server directory). Usable from the
// main thread and from the copy job's worker.
class RotationFiles {
 public:
  // `server` is used in multi-user mode, `base` (the server directory) in
  // single-user mode.
  RotationFiles(const UaServer& server, std::string base)
      : server_(server), base_(std::move(base)), multi_(Global::multiuser) {}

  bool exists(const std::string& p) const {
    if (multi_) return userAgent().fileExists(server_, p);
    Global::jail(base_, p);
    return fs::exists(p);
  }
  void remove(const std::string& p) const {
    if (multi_) return userAgent().fileDelete(server_, p);
    Global::jail(base_, p);
    fs::remove(p);
  }
  void move(const std::string& from, const std::string& to) const {
    if (multi_) return userAgent().fileMove(server_, from, to);
    Global::jail(base_, from);
    Global::jail(base_, to);
    fs::rename(from, to);
  }
  void copy(const std::string& from, const std::string& to) const {
    if (multi_) {
      userAgent().fileCopy(server_, from, to);
      return;
    }
    copyConfined(base_, from, to);
  }
  // Opens the file for writing and closes it: `truncate` empties it, else
  // it is only made to exist (content untouched).
  void touch(const std::string& p, bool truncate) const {
    if (multi_) {
      // The user agent's write-open always leaves the file holding what is
      // written: nothing.
      userAgent().fileOpenWrite(server_, p)->closeChecked();
      return;
    }
    UniqueFd fd =
        openConfined(base_, p, O_WRONLY | O_CREAT | O_NOFOLLOW | (truncate ? O_TRUNC : O_APPEND));
    if (::close(fd.release()) != 0) throw OsError::fromErrno(errno, p);
  }
  // Moves generations 1 .. count-1 of `path` one down ("<path>.1" becomes
  // "<path>.2", the oldest is replaced) and clears the place of generation 1.
  void shiftGenerations(const std::string& path, int count) const {
    for (int n = count - 1; n >= 1; --n) {
      const std::string src = path + "." + std::to_string(n);
      const std::string dst = path + "." + std::to_string(n + 1);
      if (!exists(src)) continue;
      if (multi_) {
        try {
          remove(dst);
        } catch (const OsError&) {
          // Missing, most likely; the move says whether it matters.
        }
      } else if (exists(dst)) {
        remove(dst);
      }
      move(src, dst);
    }
    const std::string first = path + ".1";
    if (exists(first)) remove(first);
  }

 private:
  const UaServer& server_;
  std::string base_;
  bool multi_;
};

}  // namespace

void MinecraftInstance::LogReader::close() {
  fd.reset();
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
  std::int64_t size = 0;
  try {
    if (Global::multiuser) {
      size = userAgent().fileStat(*this, *logFile).size;
    } else {
      size = static_cast<std::int64_t>(fs::stat(Global::jail(svDir_, *logFile)).st_size);
    }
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
      if (Global::multiuser) {
        // Raw bytes: the offset counts bytes of the file, and the decoder
        // below completes a character split between two reads.
        reader.stream = userAgent().fileOpenRead(*this, *logFile, "", logFileOffset);
      } else {
        reader.fd = openConfined(svDir_, *logFile, O_RDONLY);
      }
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
    if (logFileFd->stream)
      bytes = logFileFd->stream->read(static_cast<std::int64_t>(want));
    else
      bytes = readAt(logFileFd->fd.get(), logFileOffset, want, *logFile);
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
      if (!Global::multiuser) Global::jail(svDir_, path);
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
