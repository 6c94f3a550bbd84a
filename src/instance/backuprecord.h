#pragma once
// The record of a server's last backup or restore, "<serversDir>/<id>.backup":
// its first line the state ("running", "restoring" or "error"), its second
// the archive being restored or the failure's message. It outlives the
// daemon's run, so that a backup cut by the daemon's end, or one that
// failed, is not taken for the "done" of an older archive; it goes with a
// success and with its server.
//
// The file is anyone's to damage: what is read of it is bounded (its first
// kMaxBackupRecordBytes, a message of kMaxBackupMessageBytes at most) and its
// text comes back with control characters and ill-formed UTF-8 escaped, fit
// for a reply line and the log.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/serialqueue.h"

namespace kv {

inline constexpr std::size_t kMaxBackupMessageBytes = 4096;
// The state line and a whole message.
inline constexpr std::size_t kMaxBackupRecordBytes = kMaxBackupMessageBytes + 64;

struct BackupRecord {
  enum class State { Running, Restoring, Error };
  State state = State::Error;
  // The archive of a restore or the message of a failure: one line,
  // escaped, at most kMaxBackupMessageBytes.
  std::string text;
};

std::string backupRecordPath(const std::string& serversDir, std::int64_t id);

// The text of a record's file: `text` made one escaped line of at most
// kMaxBackupMessageBytes.
std::string backupRecordFileText(std::string_view state, std::string_view text);

// What the bytes of a record's file say; nothing for an unknown state.
// Only the first kMaxBackupRecordBytes are looked at.
std::optional<BackupRecord> parseBackupRecord(std::string_view bytes);

// The record at `path`; nothing when there is none, it cannot be read or
// says no known state.
std::optional<BackupRecord> readBackupRecordFile(const std::string& path);

// Removes the record at `path`; none there is no error. Throws OsError.
void removeBackupRecordFile(const std::string& path);

// The queue of server `id`'s backup file work (its record, its archives):
// one per id for the process's life, so that a record written by one
// server object is never overtaken by what an earlier one asked for. Any
// thread.
SerialQueue& backupRecordQueue(std::int64_t id);

// Has the record of server `id` in `serversDir` removed on its queue, a
// failure a WARNING: the server is no longer this daemon's (it moved away).
// Any thread; does not wait.
void forgetBackupRecord(const std::string& serversDir, std::int64_t id);

}  // namespace kv
