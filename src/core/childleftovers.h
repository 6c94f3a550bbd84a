#pragma once
// What the child commands of an earlier run of the daemon left behind, found
// and removed at start-up, before any server or command of this run starts.
// Those commands died with that run (their parent-death signal), so what they
// were writing is incomplete:
//   - in each server directory of this daemon that no move to this daemon
//     still needs: the move's pack (packFile), the temporary files of zip
//     (the pack command and the backup command: "zi" and six letters or
//     digits, older than the clean-up: this run has started no command on a
//     server's files yet; regular files only, holding what zip writes first,
//     so neither a link nor an empty file), and "<world>-tmp.zip", the
//     archive of a cut backup;
//   - the daemon's own temporary set-up scripts (kSetupScriptPrefix in
//     setupScriptDir(), workers/svtemplate.h) that belong to the daemon's
//     account and whose daemon (its pid in the name) is no longer alive,
//     whatever their time: another daemon of the account may share the
//     directory. A name without a pid goes when it is older than this run.
// Only entries directly in those directories are removed, never a directory,
// and of a link (the pack's or the cut backup's name) the link itself, never
// what it leads to. In multi-user
// mode the server directories are reached through the user agent, under the
// servers' accounts.

#include <cstdint>
#include <string>
#include <string_view>

namespace kv {

class KestrovaneDb;

// Whether `name` is one of zip's temporary file names ("zi" and six letters
// or digits).
bool isZipTempName(std::string_view name);

// Removes the leftovers above. `startTime` is this run's start (seconds
// since the epoch); `tempDir` the directory of the set-up scripts. Every
// failure is logged and passed over.
void removeChildLeftovers(KestrovaneDb& db, double startTime, const std::string& tempDir);

// The part of removeChildLeftovers for the directory `dir` of server `id`
// (whose world is `world`), zip's temporaries there counted as leftovers
// when older than `startTime`.
void cleanServerDir(std::int64_t id, const std::string& dir, const std::string& world,
                    double startTime);

// The set-up script part of removeChildLeftovers.
void removeSetupScriptLeftovers(double startTime, const std::string& tempDir);

}  // namespace kv
