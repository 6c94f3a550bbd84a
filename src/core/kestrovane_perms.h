#pragma once
// Owner and mode changes of the daemon's own tree during set-up, while the
// process still runs as the starting account (normally root).
//
// Every change first runs the entry check: a regular file with more than one
// hard link, or an entry that is neither a regular file nor a directory
// (unless Global::allowSymlinks), is refused and ends the start; with the
// integrity check on (Global::skipIntegrityCheck false) a directory whose link
// count does not match its number of subdirectories is refused as well.
//
// The check and the change act on one descriptor of the entry, opened without
// following a final symbolic link: a link swapped in after the check can never
// redirect a root-owned change elsewhere. Only with Global::allowSymlinks does
// a final link get followed, and then the check runs on the directory it
// points to.
//
// An operating-system failure (missing path, refused listing, ...) is no
// refusal: it prints one warning line on `out` and the caller goes on.

#include <sys/types.h>

#include <iostream>
#include <string>

namespace kv {

// The entry check alone, on the entry as it is now. Writes the refusal to
// `err` and throws StartupExit{1}; operating-system failures throw OsError.
void checkEntry(const std::string& f, std::ostream& err = std::cerr);

// Changes the owner of `f` after the entry check. On an operating-system
// failure "Warning: Unable to change owner on file: %s" goes to `out` and the
// owner stays as it was.
void chown(const std::string& f, int uid, int gid, std::ostream& out = std::cout,
           std::ostream& err = std::cerr);

// Changes the permission bits of `f` after the entry check; the warning reads
// "Warning: Unable to change permissions on file: %s".
void chmod(const std::string& f, mode_t mode, std::ostream& out = std::cout,
           std::ostream& err = std::cerr);

// chown and then chmod of `f` on one entry check, with their warnings.
void chownChmod(const std::string& f, int uid, int gid, mode_t mode, std::ostream& out = std::cout,
                std::ostream& err = std::cerr);

}  // namespace kv
