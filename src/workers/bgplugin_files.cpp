// Removing and toggling an installed plugin, and the helpers over a plugin
// directory that these and the removal of an install's old files share.
//
// Both callbacks act on what the plugin's `bgplugin` row records: entries
// relative to the plugin directory, each confined to it. A removal deletes
// the row first, then the files, then the directories the install recorded,
// deepest first (only empty ones go). A toggle writes the wanted state into
// the row, then renames each plugin file (the entries the plugin pattern
// finds) to or from "<name>.disabled".

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/globals.h"
#include "base/logging/logging.h"
#include "base/paths.h"
#include "base/serverdir.h"
#include "db/kvdb.h"
#include "instance/serverviews.h"
#include "serverconf/svconfig.h"
#include "workers/bgplugin.h"

namespace kv {

namespace pluginfiles {

std::string pluginDir(const PluginServer& s) {
  return fs::join(s.svDir(), s.svConfig().pluginDir());
}

std::string entryPath(const PluginServer& s, const std::string& entry) {
  return fs::join(s.svDir(), s.svConfig().pluginDir(), entry);
}

std::string entryRel(const PluginServer& s, const std::string& entry) {
  return fs::join(s.svConfig().pluginDir(), entry);
}

std::string disabledPath(const std::string& path) {
  return path + ".disabled";
}

Regex pattern(const PluginServer& s) {
  return Regex(s.svConfig().pluginMatch(), Regex::IGNORECASE);
}

bool patternFinds(const Regex& re, const std::string& path) {
  return re.test(path);
}

void removeFile(ServerDir& files, const std::string& base, const std::string& path,
                const std::string& rel) {
  // For its warning and its error text; the server directory's own
  // confinement holds whatever changes on disk meanwhile.
  Global::jail(base, path);
  const std::optional<FileStat> st = files.find(rel);
  if (st && st->isDir()) throw OsError::fromErrno(EISDIR, path);
  files.remove(rel);
}

}  // namespace pluginfiles

// --- removal ---

void BgPlugin::removeBgPlugin(KestrovaneCursor* c, const std::string& name) {
  PluginServer& s = *server;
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

  const std::shared_ptr<ServerDir> dir = s.files();
  const std::string base = pluginfiles::pluginDir(s);

  // Files first, so that the directories are empty when their turn comes.
  std::vector<std::string> dirs;
  for (const std::string& entry : names) {
    if (entry.empty() || entry == "." || entry == "..") continue;
    std::string path = pluginfiles::entryPath(s, entry);
    std::string rel = pluginfiles::entryRel(s, entry);
    if (disabled && pluginfiles::patternFinds(re, path)) {
      path = pluginfiles::disabledPath(path);
      rel = pluginfiles::disabledPath(rel);
    }
    try {
      Global::jail(base, path);
      const std::optional<FileStat> st = dir->find(rel);
      if (st && st->isDir()) {
        dirs.push_back(path);
        continue;
      }
      dir->remove(rel);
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
      dir->remove(abs);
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
  PluginServer& s = *server;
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

  const std::shared_ptr<ServerDir> dir = s.files();
  const std::string base = pluginfiles::pluginDir(s);

  for (const std::string& entry : *names) {
    const std::string path = pluginfiles::entryPath(s, entry);
    // Tested on the entry's own path, never on its disabled name.
    if (!pluginfiles::patternFinds(re, path)) continue;
    const std::string disabledPath = pluginfiles::disabledPath(path);
    const std::string& src = disable ? path : disabledPath;
    const std::string& dst = disable ? disabledPath : path;
    const std::string rel = pluginfiles::entryRel(s, entry);
    const std::string relDisabled = pluginfiles::disabledPath(rel);
    const std::string& srcRel = disable ? rel : relDisabled;
    const std::string& dstRel = disable ? relDisabled : rel;
    try {
      Global::jail(base, src);
      const std::optional<FileStat> st = dir->find(srcRel);
      if (!st || !st->isFile()) continue;
      Global::jail(base, dst);
      dir->rename(srcRel, dstRel);
      info("[Plugin Installation] Renamed file %s to %s", src, dst);
      s.log(logging::INFO, "[Plugin Installation] Renamed file " + entry);
    } catch (const OsError& e) {
      info("[Plugin Installation] Failed to rename file %s (%s)", src, e.what());
      s.log(logging::INFO, "[Plugin Installation] Failed to rename file " + src);
    }
  }
}

}  // namespace kv
