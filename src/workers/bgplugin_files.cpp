// Removing and toggling an installed plugin, and the helpers over a plugin
// directory that these and the removal of an install's old files share.
//
// Both callbacks act on what the plugin's `bgplugin` row records: entries
// relative to the plugin directory, each confined to it. A removal deletes
// the row first, then the files, then the directories the install recorded,
// deepest first (only empty ones go). A toggle writes the wanted state into
// the row, then renames each plugin file (the entries the plugin pattern
// finds) to or from "<name>.disabled".

#include <fmt/printf.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/globals.h"
#include "base/logging/logging.h"
#include "base/paths.h"
#include "base/serverdir.h"
#include "base/threaded.h"
#include "db/kvdb.h"
#include "instance/serverviews.h"
#include "serverconf/svconfig.h"
#include "workers/bgplugin.h"

namespace kv {

namespace {
// The level under which a removal keeps a line for the daemon log.
constexpr int kDaemonInfo = -1;
}  // namespace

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

  // The files wait on the disk (or the user agent): they go off the loop,
  // and the server's lines come back to its console in their order.
  struct Work {
    std::vector<std::pair<std::string, std::string>> files;  // (path, rel) per entry
    std::vector<std::string> entries;
    std::string base, svDir;
    std::shared_ptr<ServerDir> dir;
    std::vector<std::pair<int, std::string>> lines;  // for the server's log
    bool whole = true;
  };
  auto w = std::make_shared<Work>();
  w->dir = s.files();
  w->base = pluginfiles::pluginDir(s);
  w->svDir = s.svDir();
  for (const std::string& entry : names) {
    if (entry.empty() || entry == "." || entry == "..") continue;
    std::string path = pluginfiles::entryPath(s, entry);
    std::string rel = pluginfiles::entryRel(s, entry);
    if (disabled && pluginfiles::patternFinds(re, path)) {
      path = pluginfiles::disabledPath(path);
      rel = pluginfiles::disabledPath(rel);
    }
    w->files.emplace_back(std::move(path), std::move(rel));
    w->entries.push_back(entry);
  }
  offLoop(
      [w] {
        // The daemon log's lines (level kDaemonInfo) and the server's keep
        // their order: both are written on the loop, once the work is done.
        const auto log = [&](int level, std::string line) { w->lines.emplace_back(level, line); };
        const auto daemonInfo = [&](std::string line) { log(kDaemonInfo, std::move(line)); };
        // Files first, so that the directories are empty when their turn comes.
        std::vector<std::string> dirs;
        for (std::size_t i = 0; i < w->files.size(); ++i) {
          const auto& [path, rel] = w->files[i];
          const std::string& entry = w->entries[i];
          try {
            Global::jail(w->base, path);
            const std::optional<FileStat> st = w->dir->find(rel);
            if (st && st->isDir()) {
              dirs.push_back(path);
              continue;
            }
            w->dir->remove(rel);
            daemonInfo(fmt::sprintf("[Plugin Installation] Removed file %s", path));
            log(logging::INFO, "[Plugin Installation] Removed file " + entry);
          } catch (const OsError& e) {
            daemonInfo(fmt::sprintf("[Plugin Installation] Failed to remove file %s (%s)", entry,
                                    e.what()));
            log(logging::INFO, "[Plugin Installation] Failed to remove file " + entry);
          }
        }

        // Deepest first: an archive lists a directory before what it holds.
        const std::string svAbs = fs::normpath(fs::abspath(w->svDir), fs::LeadingSlashes::One);
        for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
          std::string abs;
          try {
            abs = fs::normpath(fs::abspath(*it), fs::LeadingSlashes::One);
            if (abs == svAbs || !pathWithin(svAbs, abs)) {
              daemonInfo(fmt::sprintf("[Plugin Installation] Fatal error removing dir %s", abs));
              log(logging::WARNING,
                  "[Plugin Installation] Fatal error removing dir " + fs::basename(abs));
              w->whole = false;
              return;
            }
            w->dir->remove(abs);
            daemonInfo(fmt::sprintf("[Plugin Installation] Removed directory %s", abs));
            log(logging::INFO, "[Plugin Installation] Removed directory " + fs::basename(abs));
          } catch (const OsError& e) {
            daemonInfo(fmt::sprintf("[Plugin Installation] Failed to remove directory %s (%s)", abs,
                                    e.what()));
            log(logging::INFO, "[Plugin Installation] Failed to remove directory " + abs);
          }
        }
      },
      // The server (and the files that refer to it) lives until the work
      // has ended, and is let go of here, on the loop.
      [w, server = server, name] {
        for (const auto& [level, line] : w->lines) {
          if (level == kDaemonInfo)
            info("%s", line);
          else
            server->log(level, line);
        }
        if (w->whole)
          server->log(logging::INFO, "[Plugin Installation] Plugin " + name + " removed.");
      });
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

  struct Rename {
    std::string src, dst, srcRel, dstRel, entry;
  };
  struct Work {
    std::vector<Rename> renames;
    std::string base;
    std::shared_ptr<ServerDir> dir;
    std::vector<std::pair<bool, std::string>> lines;  // (daemon log?, line), at INFO
  };
  auto w = std::make_shared<Work>();
  w->dir = s.files();
  w->base = pluginfiles::pluginDir(s);
  for (const std::string& entry : *names) {
    const std::string path = pluginfiles::entryPath(s, entry);
    // Tested on the entry's own path, never on its disabled name.
    if (!pluginfiles::patternFinds(re, path)) continue;
    const std::string disabledPath = pluginfiles::disabledPath(path);
    const std::string rel = pluginfiles::entryRel(s, entry);
    const std::string relDisabled = pluginfiles::disabledPath(rel);
    w->renames.push_back(Rename{disable ? path : disabledPath, disable ? disabledPath : path,
                                disable ? rel : relDisabled, disable ? relDisabled : rel, entry});
  }
  // The renames wait on the disk (or the user agent): off the loop.
  offLoop(
      [w] {
        for (const Rename& r : w->renames) {
          try {
            Global::jail(w->base, r.src);
            const std::optional<FileStat> st = w->dir->find(r.srcRel);
            if (!st || !st->isFile()) continue;
            Global::jail(w->base, r.dst);
            w->dir->rename(r.srcRel, r.dstRel);
            w->lines.emplace_back(
                true, fmt::sprintf("[Plugin Installation] Renamed file %s to %s", r.src, r.dst));
            w->lines.emplace_back(false, "[Plugin Installation] Renamed file " + r.entry);
          } catch (const OsError& e) {
            w->lines.emplace_back(
                true, fmt::sprintf("[Plugin Installation] Failed to rename file %s (%s)", r.src,
                                   e.what()));
            w->lines.emplace_back(false, "[Plugin Installation] Failed to rename file " + r.src);
          }
        }
      },
      [w, server = server] {
        // The daemon log's lines and the server's, in their order.
        for (const auto& [daemon, line] : w->lines) {
          if (daemon)
            info("%s", line);
          else
            server->log(logging::INFO, line);
        }
      });
}

}  // namespace kv
