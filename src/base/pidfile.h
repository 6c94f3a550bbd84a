#pragma once
// Pid files: a process id in decimal and nothing else, written by the daemon
// for itself, for its FTP server process and for each game server it
// launches. One reader for all of them.
//
// Reading takes the first line only; after trimming blanks it must be a
// whole number above zero that fits a process id, otherwise the file records
// no process.

#include <sys/types.h>

#include <optional>
#include <string>

namespace kv {

// The process id recorded in the file, or nothing (missing, unreadable,
// empty, not a number, zero, negative, too large). Never throws.
std::optional<pid_t> readPidFile(const std::string& path);

// Creates or truncates the file and writes `pid`. Throws OsError.
void writePidFile(const std::string& path, pid_t pid);

// Removes the file. Throws OsError.
void removePidFile(const std::string& path);

}  // namespace kv
