// Removing and toggling an installed plugin, and the helpers over a plugin
// directory that these and the removal of an install's old files share.
//
// Both callbacks act on what the plugin's `bgplugin` row records: entries
// relative to the plugin directory, each confined to it. A removal deletes
// the row first, then the files, then the directories the install recorded,
// deepest first (only empty ones go). A toggle writes the wanted state into
// the row, then renames each plugin file (the entries the plugin pattern
// finds) to or from "<name>.disabled".

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/globals.h"
#include "base/logging/logging.h"
#include "base/paths.h"
#include "base/sys.h"
#include "base/useragent.h"
#include "db/kvdb.h"
#include "workers/bgplugin.h"

namespace kv {

namespace {

UserAgent& userAgent() {
  if (!Global::ua) throw OsError("The user agent is not available");
  return *Global::ua;
}

}  // namespace

namespace pluginfiles {

namespace {

// `rel` below the open directory `dirFd`, never leaving it (no "..", no
// absolute or outward link on the way).
UniqueFd openUnder(int dirFd, const std::string& rel, int flags, const std::string& shown) {
  UniqueFd fd = sys::openat2(dirFd, rel.c_str(), flags, 0, RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
  if (!fd) throw OsError::fromErrno(errno, shown);
  return fd;
}

std::string normal(const std::string& path) {
  return fs::normpath(path, fs::LeadingSlashes::One);
}

// `path` relative to `base`, both normal; nullopt when it is not inside.
std::optional<std::string> relativeTo(const std::string& base, const std::string& path) {
  if (path == base) return std::string(".");
  if (!pathWithin(base, path)) return std::nullopt;
  return path.substr(base.size() + (base.back() == '/' ? 0 : 1));
}

}  // namespace

std::string pluginDir(const MinecraftInstance& s) {
  return fs::join(s.svDir(), s.cfg->pluginDir());
}

std::string entryPath(const MinecraftInstance& s, const std::string& entry) {
  return fs::join(s.svDir(), s.cfg->pluginDir(), entry);
}

std::string disabledPath(const std::string& path) {
  return path + ".disabled";
}

Regex pattern(const MinecraftInstance& s) {
  return Regex(s.cfg->pluginMatch(), Regex::IGNORECASE);
}

bool patternFinds(const Regex& re, const std::string& path) {
  return re.test(path);
}

// --- Dir ---

Dir::Dir(const std::string& svDir, const std::string& pluginDir) : path_(pluginDir) {
  try {
    const std::string base = normal(svDir);
    const std::optional<std::string> rel = relativeTo(base, normal(pluginDir));
    if (!rel) throw OsError(EXDEV, "Plugin directory not in server directory", pluginDir);
    fd_ = openBeneath(base, *rel, O_RDONLY | O_DIRECTORY);
  } catch (const OsError& e) {
    error_ = e;
  }
}

UniqueFd Dir::openFile(const std::string& name, int flags, mode_t mode) const {
  if (error_) throw *error_;
  const std::string shown = fs::join(path_, name);
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    throw OsError(EINVAL, "Not a plain file name", shown);
  // A FIFO or device planted under the name must not block or act.
  UniqueFd fd = sys::openat2(fd_.get(), name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY,
                             mode, RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
  if (!fd) throw OsError::fromErrno(errno, shown);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw OsError::fromErrno(errno, shown);
  if (!S_ISREG(st.st_mode)) throw OsError(EINVAL, "Not a regular file", shown);
  const int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0)
    throw OsError::fromErrno(errno, shown);
  return fd;
}

void Dir::renameIn(const std::string& from, const std::string& to) const {
  if (error_) throw *error_;
  if (::renameat(fd_.get(), from.c_str(), fd_.get(), to.c_str()) != 0)
    throw OsError::fromErrno(errno, fs::join(path_, to));
}

void Dir::unlinkIn(const std::string& name) const {
  if (error_) throw *error_;
  if (::unlinkat(fd_.get(), name.c_str(), 0) != 0)
    throw OsError::fromErrno(errno, fs::join(path_, name));
}

Dir::Beneath Dir::locate(const std::string& path) const {
  if (error_) throw *error_;
  // For its warning and its error text; the descriptors below are what
  // confines, whatever changes on disk meanwhile.
  Global::jail(path_, path);
  const std::optional<std::string> rel = relativeTo(normal(path_), normal(path));
  if (!rel) throw OsError("File not in base directory");
  if (*rel == ".") throw OsError::fromErrno(EISDIR, path);
  auto [parent, leaf] = fs::split(*rel);
  return Beneath{openUnder(fd_.get(), parent.empty() ? "." : parent, O_PATH | O_DIRECTORY, path),
                 std::move(leaf)};
}

void Dir::unlink(const std::string& path) const {
  const Beneath b = locate(path);
  if (::unlinkat(b.parent.get(), b.leaf.c_str(), 0) != 0) throw OsError::fromErrno(errno, path);
}

void Dir::rmdir(const std::string& path) const {
  const Beneath b = locate(path);
  if (::unlinkat(b.parent.get(), b.leaf.c_str(), AT_REMOVEDIR) != 0)
    throw OsError::fromErrno(errno, path);
}

void Dir::rename(const std::string& from, const std::string& to) const {
  const Beneath a = locate(from);
  const Beneath b = locate(to);
  if (::renameat(a.parent.get(), a.leaf.c_str(), b.parent.get(), b.leaf.c_str()) != 0)
    throw OsError::fromErrno(errno, from);
}

std::optional<struct stat> Dir::stat(const std::string& path) const {
  std::optional<Beneath> b;
  try {
    b.emplace(locate(path));
  } catch (const OsError& e) {
    if (e.code() == ENOENT || e.code() == ENOTDIR) return std::nullopt;
    throw;
  }
  struct stat st {};
  if (::fstatat(b->parent.get(), b->leaf.c_str(), &st, 0) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw OsError::fromErrno(errno, path);
  }
  return st;
}

}  // namespace pluginfiles

// --- removal ---

void BgPlugin::removeBgPlugin(KestrovaneCursor* c, const std::string& name) {
  MinecraftInstance& s = *server;
  const Row* row = c ? c->fetchone() : nullptr;
  if (!row) {
    s.log(logging::INFO,
          "[Plugin Installation] Plugin " + name + "  not installed, nothing to remove");
    return;
  }
  const std::vector<std::string> names =
      pluginfiles::entries(row->empty() ? Value() : (*row)[0]).value_or(std::vector<std::string>{});
  const bool disabled = row->size() > 1 && (*row)[1].truthy();
  const Regex re = pluginfiles::pattern(s);
  s.log(logging::INFO, "[Plugin Installation] Removing files for plugin " + name);
  Global::db->execCb("delete from `bgplugin` where `server_id`=? and `name`=?",
                     {Value(s.id()), Value(name)});

  const bool multi = Global::multiuser;
  const std::string base = pluginfiles::pluginDir(s);
  std::optional<pluginfiles::Dir> dir;
  if (!multi) dir.emplace(s.svDir(), base);

  // Files first, so that the directories are empty when their turn comes.
  std::vector<std::string> dirs;
  for (const std::string& entry : names) {
    if (entry.empty() || entry == "." || entry == "..") continue;
    std::string path = pluginfiles::entryPath(s, entry);
    if (disabled && pluginfiles::patternFinds(re, path)) path = pluginfiles::disabledPath(path);
    try {
      if (multi) {
        Global::jail(base, path);
        FileStat st;
        try {
          st = userAgent().fileStat(s, path);
        } catch (const OsError&) {
          continue;  // missing, or not readable for the server's account
        }
        if (st.isDir()) {
          dirs.push_back(path);
          continue;
        }
        userAgent().fileDelete(s, path);
      } else {
        const std::optional<struct stat> st = dir->stat(path);
        if (st && S_ISDIR(st->st_mode)) {
          dirs.push_back(path);
          continue;
        }
        dir->unlink(path);
      }
      info("[Plugin Installation] Removed file %s", path);
      s.log(logging::INFO, "[Plugin Installation] Removed file " + entry);
    } catch (const OsError& e) {
      info("[Plugin Installation] Failed to remove file %s (%s)", entry, e.what());
      s.log(logging::INFO, "[Plugin Installation] Failed to remove file " + entry);
    }
  }

  // Deepest first: an archive lists a directory before what it holds.
  const std::string svAbs = fs::normpath(fs::abspath(s.svDir()), fs::LeadingSlashes::One);
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
    std::string abs;
    try {
      abs = fs::normpath(fs::abspath(*it), fs::LeadingSlashes::One);
      if (abs == svAbs || !pathWithin(svAbs, abs)) {
        info("[Plugin Installation] Fatal error removing dir %s", abs);
        s.log(logging::WARNING,
              "[Plugin Installation] Fatal error removing dir " + fs::basename(abs));
        return;
      }
      if (multi)
        userAgent().fileDelete(s, abs);
      else
        dir->rmdir(abs);
      info("[Plugin Installation] Removed directory %s", abs);
      s.log(logging::INFO, "[Plugin Installation] Removed directory " + fs::basename(abs));
    } catch (const OsError& e) {
      info("[Plugin Installation] Failed to remove directory %s (%s)", abs, e.what());
      s.log(logging::INFO, "[Plugin Installation] Failed to remove directory " + abs);
    }
  }
  s.log(logging::INFO, "[Plugin Installation] Plugin " + name + " removed.");
}

// --- enabling and disabling ---

void BgPlugin::toggleBgPlugin(KestrovaneCursor* c, const std::string& name, bool disable) {
  MinecraftInstance& s = *server;
  const Value files = c ? c->fetchscalar() : Value();
  const std::optional<std::vector<std::string>> names =
      files.text().empty() ? std::nullopt : pluginfiles::entries(files);
  if (!names) {
    s.log(logging::INFO,
          "[Plugin Installation] Plugin " + name + "  not installed, nothing to toggle");
    return;
  }
  s.log(logging::INFO, std::string("[Plugin Installation] ") +
                           (disable ? "Disabling" : "Enabling") + " plugin " + name);
  // Sent before any file is touched and never taken back.
  Global::db->execCb("update `bgplugin` set `disabled`=? where `server_id`=? and `name`=?",
                     {Value(disable ? 1 : 0), Value(s.id()), Value(name)});
  const Regex re = pluginfiles::pattern(s);

  const bool multi = Global::multiuser;
  const std::string base = pluginfiles::pluginDir(s);
  std::optional<pluginfiles::Dir> dir;
  if (!multi) dir.emplace(s.svDir(), base);

  for (const std::string& entry : *names) {
    const std::string path = pluginfiles::entryPath(s, entry);
    // Tested on the entry's own path, never on its disabled name.
    if (!pluginfiles::patternFinds(re, path)) continue;
    const std::string disabledPath = pluginfiles::disabledPath(path);
    const std::string& src = disable ? path : disabledPath;
    const std::string& dst = disable ? disabledPath : path;
    try {
      if (multi) {
        Global::jail(base, src);
        FileStat st;
        try {
          st = userAgent().fileStat(s, src);
        } catch (const OsError&) {
          continue;
        }
        if (!st.isFile()) continue;
        userAgent().fileMove(s, src, dst);
      } else {
        const std::optional<struct stat> st = dir->stat(src);
        if (!st || !S_ISREG(st->st_mode)) continue;
        dir->rename(src, dst);
      }
      info("[Plugin Installation] Renamed file %s to %s", src, dst);
      s.log(logging::INFO, "[Plugin Installation] Renamed file " + entry);
    } catch (const OsError& e) {
      info("[Plugin Installation] Failed to rename file %s (%s)", src, e.what());
      s.log(logging::INFO, "[Plugin Installation] Failed to rename file " + src);
    }
  }
}

}  // namespace kv
