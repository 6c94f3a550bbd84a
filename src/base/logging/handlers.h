#pragma once
// Output handlers beyond the stream handler: a size-rotated log file with
// numbered backups, and the host's system log.
//
// Handlers never throw I/O errors into the code that logged: a file that
// cannot be opened or written is retried at the next line, and a rotation
// that cannot move the file aside keeps appending to it.

#include <mutex>
#include <string>
#include <string_view>

#include "base/logging/logging.h"

namespace kv::logging {

struct FileOptions {
  std::string mode = "a";  // "a" appends to an existing file, "w" empties it at the first line
  long long maxBytes = 0;  // rotate once the file reaches this size; 0 or less: never
  int backupCount = 0;     // numbered backups kept beside the file; 0 or less: none
  // Whether a symbolic link at the file's name is followed. Never while the
  // process runs as root: a link planted there would make root write
  // wherever it points.
  bool followSymlinks = true;
};

// Writes lines to a log file, opened at the first line (constructing the
// handler touches nothing on disk). The name is made absolute against the
// working directory at construction, so a later chdir does not move the log.
// Each line goes out in one write, unbuffered; after it the file's real size
// is checked, and at maxBytes or more the file is rotated: NAME.(n-1) moves to
// NAME.n down to NAME -> NAME.1, and a new empty NAME is started. With no
// backups the file is emptied instead. If the shift fails half way (a backup
// that cannot be moved, a vanished file) the current file is reopened for
// appending, never emptied. Every open refuses a symbolic link at the name
// (O_NOFOLLOW) while the effective user is root or when followSymlinks is
// off; the line is then dropped and the open retried at the next line.
class FileHandler : public Handler {
 public:
  explicit FileHandler(std::string_view filename, FileOptions options = {});
  ~FileHandler() override;

  void log(int level, std::string_view line) override;
  void flush() override {}
  void open() override;
  // Closes the file for good: later lines are dropped.
  void close() override;
  // The size test and, when due, the rotation (log() runs it after each line).
  void rotate();
  // 1 when the file has reached maxBytes, else 0 (opens the file if needed).
  int shouldRollover();

  const std::string& baseFilename() const { return baseFilename_; }
  long long maxBytes() const { return maxBytes_; }
  int backupCount() const { return backupCount_; }

 private:
  void openLocked(bool truncate);
  void rotateLocked();
  void closeFdLocked();

  std::mutex mu_;
  const std::string baseFilename_;
  const bool truncateFirst_;
  const long long maxBytes_;
  const int backupCount_;
  const bool followSymlinks_;
  int fd_ = -1;
  bool everOpened_ = false;
  bool closed_ = false;
};

// The same class under the name used for the daemon's rotating log file.
using RotatingFileHandler = FileHandler;

// The host's system log socket, which SyslogHandler talks to by default.
inline constexpr std::string_view kDefaultSyslogPath = "/dev/log";

// Sends lines to the system log with the identity "Kestrovane". The facility
// is chosen by name ("daemon", "local3", ...; exact lower case; any other name
// gives LOG_DAEMON) and applies to the one system-log connection of the
// process: constructing a SyslogHandler reopens that connection with its
// facility, and close() on any SyslogHandler closes it for all. The priority
// follows the level: DEBUG/INFO/NOTSET and unknown levels (TRACE included)
// LOG_NOTICE, WARNING LOG_WARNING, ERROR LOG_ERR, CRITICAL LOG_CRIT.
// The socket path is a parameter so tests can listen on their own socket.
class SyslogHandler : public Handler {
 public:
  explicit SyslogHandler(std::string_view facility = "",
                         std::string_view socketPath = kDefaultSyslogPath);
  void log(int level, std::string_view line) override;
  void close() override;

  // LOG_* facility code for a facility name (LOG_DAEMON when unknown).
  static int facilityCode(std::string_view name);
  // LOG_* priority for a level (LOG_NOTICE when not in the table).
  static int priorityFor(int level);
};

}  // namespace kv::logging
