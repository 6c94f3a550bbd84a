#pragma once
// What the child commands of an earlier run of the daemon left behind, found
// and removed at start-up, before any server or command of this run starts.
// Those commands died with that run (their parent-death signal), so what they
// were writing is incomplete:
//   - in each server directory of this daemon that no move to this daemon
//     still needs: the move's pack (packFile), "<world>-tmp.zip", the
//     archive of a cut backup, and the temporary files of zip (the pack
//     command and the backup command: "zi" and six letters or digits). A
//     name and zip's first bytes are no proof (a user's archive may be named
//     so): a temporary goes only where a record says that a command of the
//     earlier run was writing in the directory (the backup record saying a
//     backup or restore was running, a move away from this daemon that was
//     packing, a set-up still asked for), when it is not older than that
//     record's command (the backup record's time; the other two keep none)
//     and older than the clean-up (this run has started no command on a
//     server's files yet); regular files only, holding what zip writes
//     first, so neither a link nor an empty file;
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
#include <optional>
#include <set>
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

// The servers in whose directories a command of the earlier run was
// writing, by the records of the database (read before the recovery of
// moves changes them).
struct EarlierWriters {
  std::set<std::int64_t> moves;   // a move away that was packing
  std::set<std::int64_t> setups;  // a set-up still asked for
  // Since when a command of the earlier run was writing in the directory of
  // server `id` (0: a record without a time), these records and the backup
  // record in `serversDir` taken together; nothing when none says so.
  std::optional<double> since(std::int64_t id, const std::string& serversDir) const;
};
EarlierWriters earlierWriters(KestrovaneDb& db);

// The part of removeChildLeftovers for the directory `dir` of server `id`
// (whose world is `world`), zip's temporaries there counted as leftovers
// when a command of the earlier run was writing there from `writingSince`
// on, not older than that and older than `startTime`.
void cleanServerDir(std::int64_t id, const std::string& dir, const std::string& world,
                    double startTime, std::optional<double> writingSince);

// The set-up script part of removeChildLeftovers.
void removeSetupScriptLeftovers(double startTime, const std::string& tempDir);

}  // namespace kv
