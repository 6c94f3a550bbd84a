#pragma once
// Pid files: a process id in decimal and nothing else, written by the daemon
// for itself, for its FTP server process and for each game server it
// launches. One reader for all of them. The daemon's other small state
// files are written the same way (replaceFile).
//
// Reading takes the first line only; after trimming blanks it must be a
// whole number above zero that fits a process id, otherwise the file records
// no process.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace kv {

// The process id recorded in the file, or nothing (missing, unreadable,
// empty, not a number, zero, negative, too large). Never throws.
std::optional<pid_t> readPidFile(const std::string& path);

// Replaces the file with one holding `pid`, whole or not at all: the
// digits are written and flushed to a temporary file in the same directory
// (".kv" and 12 random hexadecimal digits), which is then renamed over the
// name. On failure the file is as before (or still missing) and the
// temporary file is gone. Throws OsError. With `sync` false the digits are
// not flushed to the disk before the rename: for a file whose loss in a
// crash costs only a search (a game server's, found again by its launch
// mark).
void writePidFile(const std::string& path, pid_t pid, bool sync = true);

// Replaces the file with one holding `text`, whole or not at all, as
// writePidFile does. Throws OsError.
void replaceFile(const std::string& path, std::string_view text, bool sync = true);

// Removes the file. Throws OsError.
void removePidFile(const std::string& path);

}  // namespace kv
