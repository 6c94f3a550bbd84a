#include "core/childleftovers.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string_view>

#include "base/errors.h"
#include "base/fs.h"
#include "base/globals.h"
#include "base/logging/logging.h"
#include "base/serverdir.h"
#include "base/strings.h"
#include "base/useragent.h"
#include "db/kvdb.h"
#include "instance/backuprecord.h"
#include "workers/svtemplate.h"

namespace kv {

namespace {

bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Server ids whose directory a move to this daemon still needs (the pack
// arrives, waits for its unpack, or is being unpacked).
std::set<std::int64_t> movingHere(KestrovaneDb& db) {
  std::set<std::int64_t> ids;
  KestrovaneCursor c = db.execute(
      "select `server_id` from `move_status` where `dst_dmn`=? and `status` not in "
      "('error','done')",
      {Value(Global::id)});
  for (const Row& row : c.fetchall())
    if (!row.empty()) ids.insert(Global::safeInt(row[0]));
  return ids;
}

// Whether the entry `name` (its own status, links not followed: `regular`
// or `link`) is a leftover of a server directory. A name of zip's temporary
// form is one only when it is a regular file and `head` (its first bytes) is
// what zip writes first, an archive's signature; a user's file or link that
// happens to be named so stays.
bool leftover(const std::string& name, bool regular, bool link, double mtime,
              const std::string& packFile, const std::string& world, double startTime,
              std::optional<double> writingSince, const std::function<std::string()>& head) {
  if (!regular && !link) return false;
  if (name == packFile || (!world.empty() && name == world + "-tmp.zip")) return true;
  // A name and the first bytes are no proof: a user's archive may be named
  // so. Only where a command of the earlier run was writing, and only what
  // is not older than that command, can be its temporary.
  if (!writingSince || mtime < *writingSince) return false;
  // Zip writes regular files, its archive's signature first. An empty file
  // is not known to be zip's (a user's marker may be named so), and it costs
  // nothing where it stays.
  if (link || !isZipTempName(name) || mtime >= startTime) return false;
  return head() == "PK\x03\x04";
}

// Whether the options of a `setup` column ask for a set-up ("install"
// among options separated by commas).
bool asksForSetup(std::string_view options) {
  while (!options.empty()) {
    const std::size_t comma = options.find(',');
    if (strings::trim(options.substr(0, comma)) == "install") return true;
    if (comma == std::string_view::npos) break;
    options.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

std::optional<double> EarlierWriters::since(std::int64_t id, const std::string& serversDir) const {
  std::optional<double> since;
  if (moves.count(id) || setups.count(id)) since = 0;  // these records keep no time
  // The backup record says "running" or "restoring" from the command's start
  // on: what that command wrote is not older than the record.
  const std::string record = backupRecordPath(serversDir, id);
  if (const auto r = readBackupRecordFile(record); r && r->state != BackupRecord::State::Error) {
    try {
      const struct stat st = fs::stat(record);
      const double written =
          static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
      // The user agent reports whole seconds.
      const double from = std::floor(written);
      since = since ? std::min(*since, from) : from;
    } catch (const OsError&) {
    }
  }
  return since;
}

EarlierWriters earlierWriters(KestrovaneDb& db) {
  EarlierWriters w;
  const Value me(Global::id);
  // A move away from this daemon that was packing: zip wrote the pack here.
  KestrovaneCursor c =
      db.execute("select `server_id` from `move_status` where `src_dmn`=? and `status`=?",
                 {me, Value("packing")});
  for (const Row& row : c.fetchall())
    if (!row.empty()) w.moves.insert(Global::safeInt(row[0]));
  // A set-up still asked for may have been under way: its scripts write in
  // the directory.
  c = db.execute("select `id`, `setup` from `server` where `daemon_id`=?", {me});
  for (const Row& row : c.fetchall())
    if (row.size() >= 2 && !row[1].isNull() && asksForSetup(row[1].text()))
      w.setups.insert(Global::safeInt(row[0]));
  return w;
}

void cleanServerDir(std::int64_t id, const std::string& dir, const std::string& world,
                    double startTime, std::optional<double> writingSince) {
  const auto s = Global::snapshot();
  const std::string name = Global::file(dir);
  if (name.empty()) return;
  const std::string shown = "[Server " + std::to_string(id) + "] ";
  const DummyServer server(static_cast<int>(id), name);
  const std::unique_ptr<ServerDir> files =
      serverDirOf(server, fs::join(s->serversDir, name), HostServerDir::Escapes::Refused);
  std::vector<std::string> names;
  try {
    names = files->list(".");
  } catch (const OsError& e) {
    // No directory yet is no fault; one that cannot be read is looked at by
    // nobody, which the log must say.
    if (e.code() == ENOENT)
      debug("%sNo server directory to look for what an earlier run left", shown);
    else
      warn("%sCannot look for what an earlier run left: %s", shown, e.what());
    return;
  } catch (const std::exception& e) {
    warn("%sCannot look for what an earlier run left: %s", shown, e.what());
    return;
  }
  for (const std::string& entry : names) {
    if (entry != s->packFile && entry != world + "-tmp.zip" && !isZipTempName(entry)) continue;
    try {
      const FileStat st = files->lstat(entry);
      const auto head = [&]() -> std::string {
        if (!st.isFile()) return {};
        try {
          auto f = files->openRead(entry);
          std::string bytes = f->read(4);
          f->close();
          return bytes;
        } catch (const std::exception&) {
          return "?";  // unreadable: not known to be zip's, so kept
        }
      };
      const double mtime = static_cast<double>(st.mtime) + static_cast<double>(st.mtimeNsec) / 1e9;
      if (!leftover(entry, st.isFile(), st.isLink(), mtime, s->packFile, world, startTime,
                    writingSince, head))
        continue;
      files->remove(entry);
      info("%sRemoved %s, left by a command of an earlier run", shown, entry);
    } catch (const std::exception& e) {
      warn("%sCannot remove %s: %s", shown, entry, e.what());
    }
  }
}

namespace {

// The pid of the daemon that made a set-up script, from its name
// ("<prefix><pid>-XXXXXX"); none for a name without one.
std::optional<pid_t> scriptDaemon(std::string_view name) {
  name.remove_prefix(kSetupScriptPrefix.size());
  const std::size_t dash = name.find('-');
  if (dash == 0 || dash == std::string_view::npos) return std::nullopt;
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + dash, pid);
  if (ec != std::errc() || end != name.data() + dash || pid < 1) return std::nullopt;
  return pid;
}

bool daemonAlive(pid_t pid) {
  return pid == ::getpid() || ::kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace

void removeSetupScriptLeftovers(double startTime, const std::string& tempDir) {
  std::vector<std::string> names;
  try {
    names = fs::listdir(tempDir);
  } catch (const OsError&) {
    return;
  }
  const uid_t me = ::geteuid();
  for (const std::string& entry : names) {
    if (!entry.starts_with(kSetupScriptPrefix)) continue;
    const std::string path = fs::join(tempDir, entry);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != me) continue;
    if (const auto owner = scriptDaemon(entry)) {
      // Another daemon of the account may share the directory: a script whose
      // daemon still lives is that daemon's, not a leftover. One whose daemon
      // has ended goes whatever its time: this run's start is known in whole
      // seconds only, and a run killed just before it may have written its
      // script in the same second.
      if (daemonAlive(*owner)) continue;
    } else if (static_cast<double>(st.st_mtime) >= startTime) {
      continue;  // no daemon named: only what is older than this run
    }
    if (::unlink(path.c_str()) == 0)
      info("Removed the set-up script %s, left by an earlier run", path);
    else
      warn("Cannot remove %s: %s", path, OsError::fromErrno(errno, path).what());
  }
}

bool isZipTempName(std::string_view name) {
  if (name.size() != 8 || !name.starts_with("zi")) return false;
  for (char c : name.substr(2))
    if (!isAlnum(c)) return false;
  return true;
}

void removeChildLeftovers(KestrovaneDb& db, double startTime, const std::string& tempDir) {
  // This run has started no command on a server's files yet: a temporary
  // file of zip that exists now is an earlier run's. (Now, not the start:
  // a file the killed run wrote to in its last moment may be younger than
  // the start time the system reports, which is rounded.)
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  try {
    const std::set<std::int64_t> skip = movingHere(db);
    const EarlierWriters writers = earlierWriters(db);
    const std::string serversDir = Global::snapshot()->serversDir;
    KestrovaneCursor c = db.execute("select `id`, `dir`, `world` from `server` where `daemon_id`=?",
                                    {Value(Global::id)});
    for (const Row& row : c.fetchall()) {
      if (row.size() < 3 || row[1].isNull()) continue;
      const std::int64_t id = Global::safeInt(row[0]);
      if (skip.count(id)) continue;
      cleanServerDir(id, row[1].text(), row[2].isNull() ? "world" : row[2].text(),
                     std::max(now, startTime), writers.since(id, serversDir));
    }
  } catch (const std::exception& e) {
    warn("Cannot look for what an earlier run left in the server directories: %s", e.what());
  }
  removeSetupScriptLeftovers(startTime, tempDir);
}

}  // namespace kv
