/*
 * Converts a backup's state and message to a two-line text and back, reads and removes the file
 * holding it, and hands out one job queue per server id. Text passes through messageLine both when
 * it is formatted and when it is parsed, so a file changed by other hands still yields one bounded
 * line. Reading turns an OsError into "no record", while removal passes on errors other than a
 * missing file. forgetBackupRecord ties the parts together by posting the removal to the server's
 * queue.
 */
#include "instance/backuprecord.h"

#include <fcntl.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>

#include "base/errors.h"
#include "base/fs.h"
#include "base/logging/logging.h"
#include "base/strings.h"
#include "base/unique_fd.h"

namespace kv {

namespace {

// One line of at most kMaxBackupMessageBytes, cut where a character or an
// escape ends.
std::string messageLine(std::string_view text) {
  return strings::escapeControls(text, kMaxBackupMessageBytes);
}

}  // namespace

std::string backupRecordPath(const std::string& serversDir, std::int64_t id) {
  return fs::join(serversDir, std::to_string(id) + ".backup");
}

// `state` is written as given; parseBackupRecord accepts only the three exact words it compares
// with.
std::string backupRecordFileText(std::string_view state, std::string_view text) {
  return std::string(state) + "\n" + messageLine(text) + "\n";
}

std::optional<BackupRecord> parseBackupRecord(std::string_view bytes) {
  bytes = bytes.substr(0, kMaxBackupRecordBytes);
  const std::size_t lf = bytes.find('\n');
  // "error\ndisk full\n" has lf 5, giving state "error" and text "disk full". Without a newline
  // the whole input is the state and the text stays empty.
  const std::string_view state = bytes.substr(0, lf);
  std::string_view text;
  if (lf != std::string_view::npos) {
    text = bytes.substr(lf + 1);
    text = text.substr(0, text.find('\n'));
  }
  BackupRecord r;
  if (state == "running")
    r.state = BackupRecord::State::Running;
  else if (state == "restoring")
    r.state = BackupRecord::State::Restoring;
  else if (state == "error")
    r.state = BackupRecord::State::Error;
  else
    return std::nullopt;
  r.text = messageLine(text);
  return r;
}

std::optional<BackupRecord> readBackupRecordFile(const std::string& path) {
  // O_NOFOLLOW refuses a symbolic link at the path, and O_NONBLOCK keeps the open from hanging on
  // a FIFO that has no writer.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return std::nullopt;
  try {
    // A prefix is all a record can hold: what lies beyond is no record's.
    std::string bytes;
    // One read may return less than asked for, so it goes on until the end of the file or 4096 +
    // 64 = 4160 bytes.
    while (bytes.size() < kMaxBackupRecordBytes) {
      const std::string piece = fs::readSome(fd.get(), kMaxBackupRecordBytes - bytes.size(), path);
      if (piece.empty()) break;
      bytes += piece;
    }
    return parseBackupRecord(bytes);
  } catch (const OsError&) {
    return std::nullopt;
  }
}

void removeBackupRecordFile(const std::string& path) {
  try {
    fs::unlink(path);
  } catch (const OsError& e) {
    if (e.code() != ENOENT) throw;
  }
}

SerialQueue& backupRecordQueue(std::int64_t id) {
  // Never destroyed: a worker may still run a queue's jobs at the exit.
  static auto* lock = new std::mutex;
  static auto* queues = new std::map<std::int64_t, std::unique_ptr<SerialQueue>>;
  std::lock_guard<std::mutex> g(*lock);
  // The map holds pointers, so the returned reference stays valid after the lock is released and
  // while other ids are added.
  std::unique_ptr<SerialQueue>& q = (*queues)[id];
  if (!q) q = std::make_unique<SerialQueue>();
  return *q;
}

void forgetBackupRecord(const std::string& serversDir, std::int64_t id) {
  // The job owns its copies of path and id, as it may run after the caller has returned.
  backupRecordQueue(id).post([path = backupRecordPath(serversDir, id), id] {
    try {
      removeBackupRecordFile(path);
    } catch (const OsError& e) {
      warn("[Server %s] Cannot remove the backup's record: %s", id, e.what());
    }
  });
}

}  // namespace kv
