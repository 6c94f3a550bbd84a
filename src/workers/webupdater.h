#pragma once
// WebUpdater: fetches server executables (JARs) and their configuration files
// ("<jar>.conf") over HTTP(S) into the daemon's JAR directory on a thread of
// its own, compares each download with the installed file and installs it.
//
// Made by the start-up update, `updatejar` and `downloadjar`, each of which
// starts it at once; the core keeps the last one (MinecraftBridge::updater)
// after its thread has ended, so that its records stay readable and its
// "ready" files installable.
//
// A target, handled strictly in list order:
//   "running"  not fetched yet, or being fetched
//   "uptodate" the download has the installed file's bytes; its temporary
//              file is gone
//   "ready"    the download differs (or nothing is installed); the temporary
//              file ".<file>.tmp" beside the destination (shortened to fit
//              the name limit for a long name) waits for install()
//   "error"    download or installation failed; `message` says why. A failed
//              download leaves no temporary file (cut, stalled, aborted,
//              empty, out of space, a write that failed)
//   "done"     installed
// A run never leaves a target "running": an unexpected failure on one target
// makes it "error" ("Error downloading update: ...") and the run goes on.
//
// The temporary file is made afresh for each download: whatever has its
// name (a stale file, a planted link or FIFO) is removed first, then the
// file is created exclusively. The installed file is compared through a
// non-blocking open that refuses anything but a regular file, so nothing
// planted under a name makes the updater wait. The downloads are bounded
// as httpget.h says (pace, space, length, the daemon's shut-down).
//
// Installation is atomic: the temporary file recorded by the download (same
// inode, size and modification time) is flushed, made 0775 and renamed over
// the destination. A failed installation leaves the old file whole, and a
// server that has the old file open keeps reading the old bytes.
//
// Threads. The updater thread runs run() (and install(true) under
// autoinstall); the main loop calls the constructor, start(), isAlive(),
// getStatus() and install(false), which refuses while the thread runs. The
// fields the two share (each target's url, status, message and percent, and
// the updater's time) sit behind the updater's one mutex, taken for one
// field at a time and never across a download, a file operation or a log
// call; a status record may show a new status beside the previous message.
// `file`, the target list and the switches never change. Settings are read
// from Global::snapshot() at each download.

#include <sys/types.h>

#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/threaded.h"
#include "base/unique_fd.h"
#include "base/value.h"

namespace kv {

// The status record of one target, in the order it goes out as a dict row:
// status, target, percent, updater, time, message.
using UpdateStatus = std::vector<std::pair<std::string, Value>>;

// One file to fetch. Made by the creator with `file` (one plain name inside
// the JAR directory) and `url`; the creator and the updater share it.
class UpdateTarget {
 public:
  UpdateTarget(std::string file, std::string url);

  const std::string file;

  std::string url() const;
  std::string status() const;
  std::string message() const;
  // The integer 0, or received / announced bytes as a real from 0 to 1.
  Value percent() const;

  void setUrl(std::string url);
  void setStatus(std::string status);
  void setMessage(std::string message);
  void setPercent(Value percent);

 private:
  friend class WebUpdater;
  // The updater's mutex once an updater has the target.
  std::shared_ptr<std::mutex> lock_ = std::make_shared<std::mutex>();
  std::string url_;
  std::string status_ = "running";
  std::string message_;
  Value percent_{0};
  // The temporary file as the download left it. Written by the download and
  // read by install(), which never overlap.
  struct Stamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
  };
  std::optional<Stamp> download_;
};

class WebUpdater : public WorkerThread {
  struct Key {
    explicit Key() = default;
  };

 public:
  using Targets = std::vector<std::shared_ptr<UpdateTarget>>;

  // A daemon thread, not started: every target "running", message "",
  // percent 0; time 0.
  static std::shared_ptr<WebUpdater> create(Targets targets, std::string jarDir,
                                            bool autoinstall = false, bool reloadConf = false);
  WebUpdater(Key, Targets targets, std::string jarDir, bool autoinstall, bool reloadConf);

  // Always 1; reported as `updater`.
  const int id = 1;
  const std::string jarDir;
  const bool autoinstall;
  // With autoinstall: after a ".conf" target's turn, every target whose file
  // plus ".conf" is that name takes its location anew from the installed
  // configuration (SvConfig::sources).
  const bool reloadConf;
  const Targets& targets() const { return targets_; }

  // Installs every "ready" target (see the header comment). fromThread false
  // (the main loop) while the thread runs: logs "Not installing, thread
  // still running" and changes nothing.
  void install(bool fromThread = false);
  // One record per target, in target order, as the fields are now.
  std::vector<UpdateStatus> getStatus() const;
  // The integer 0 before the run starts, then seconds since the epoch (a
  // real): the start of the run, the end of each installation, the end of
  // the run.
  Value time() const;

 protected:
  void run() override;

 private:
  void getFile(UpdateTarget& t);
  void installOne(UpdateTarget& t, UniqueFd& dir);
  void setTime();

  Targets targets_;
  std::shared_ptr<std::mutex> lock_ = std::make_shared<std::mutex>();
  Value time_{0};
};

// The raw 16-byte MD5 digest of the file's contents, or "" when it cannot be
// opened as a regular file (never equal to a digest). Throws OsError for a
// read error.
std::string md5sum(const std::string& path);

// "?machine=...&arch=...&version=...&os=posix" ("&" first when `url` already
// holds a "?"), form-encoded: the version information a configuration
// file's location gets.
std::string versionQuery(const std::string& url, const std::string& version);

}  // namespace kv
