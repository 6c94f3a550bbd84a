// The plugin repository of a server's executable, and plugin downloads.
//
// A repository is a directory "<executable>.plugins" of plugin files, each
// with an optional description "<file>.txt" beside it. The panel lists it
// (with whether the server has each plugin installed, an outdated copy or
// none), copies plugins from it into the server's plugin directory and
// removes them again, all through the `plugin` command. A zip plugin is
// unpacked in the plugin directory after its copy, in the background.
//
// File names stay raw bytes until they go on the wire. Everything inside
// the server directory goes through the server's files (ServerDir,
// base/serverdir.h), so a plugin directory linked out of it makes the
// operation fail instead of reaching elsewhere; a repository outside it is
// read by the daemon itself. The copy from the repository runs a program,
// which the user agent does for itself in multi-user mode; the member list
// of a downloaded archive is read as the unpack's check reads it
// (kvinstance_unpack.cpp).
//
// Plugin downloads run on a worker of the plugin installer; the worker and
// the main loop meet in the download fields of the instance (see
// kvinstance.h). downloadCheck, on the main loop, relays the worker's status
// texts and, once it has ended, records what was installed in `bgplugin`.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/blocking.h"
#include "base/errors.h"
#include "base/fs.h"
#include "base/globals.h"
#include "base/logging/logging.h"
#include "base/paths.h"
#include "base/regex.h"
#include "base/serverdir.h"
#include "base/threaded.h"
#include "base/timer.h"
#include "base/unique_fd.h"
#include "db/kvdb.h"
#include "instance/kvinstance.h"

namespace kv {

namespace {

// A description is shown in the panel; one held in a server directory is a
// file that server's users write, and it is read on the main loop.
constexpr std::size_t kMaxDescription = 1024 * 1024;

const Regex& pluginCmdRe() {
  static const Regex re(R"(plugin ([a-z]+)(?::([^\/:;,*&^%$!]+))?)");
  return re;
}

const Regex& zipRe() {
  static const Regex re(R"(\.zip$)", Regex::IGNORECASE);
  return re;
}

// Whether `name` may name a plugin file: the configured pattern finds a
// match in it (letter case ignored), and it is one directory entry, not a
// path or a directory of its own. A pattern that does not compile accepts
// nothing.
bool nameAccepted(MinecraftInstance& s, const std::string& name) {
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\0", 2)) != std::string::npos)
    return false;
  return Global::safeReCompile(s.cfg->pluginMatch(), "pluginMatch", &s, Regex::IGNORECASE)
      .test(name);
}

// Up to `max` bytes of the rest of `fd`; whatever follows stays unread.
std::string readUpTo(int fd, std::size_t max, const std::string& name) {
  std::string out;
  char buf[65536];
  while (out.size() < max) {
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, max - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw OsError::fromErrno(errno, name);
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Whole seconds of modification and the size, of a stat that worked.
struct Stamp {
  std::int64_t mtime = 0;
  std::int64_t size = 0;
};

std::optional<Stamp> localStamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return Stamp{static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::int64_t>(st.st_size)};
}

std::optional<Stamp> stampOf(const std::optional<FileStat>& st) {
  if (!st) return std::nullopt;
  return Stamp{st->mtime, st->size};
}

// The repository's description of `name`, or empty text. A repository
// inside the server directory is read through its ServerDir.
std::string readDescription(MinecraftInstance& s, const std::string& repo, const std::string& name,
                            bool inside) {
  const std::string path = fs::join(repo, name + ".txt");
  try {
    if (inside) {
      std::unique_ptr<UserFile> f = s.files()->openRead(path);
      std::string desc = f->read(static_cast<std::int64_t>(kMaxDescription));
      try {
        f->closeChecked();
      } catch (const OsError&) {
        // Ending the read early may end the request badly; the text stands.
      }
      return desc;
    }
    // The jail check names a link that leads out of the repository in the
    // log; the open then confines itself, so a swap in between gains nothing.
    Global::jail(repo, path);
    UniqueFd fd = openBeneath(repo, name + ".txt", O_RDONLY);
    return readUpTo(fd.get(), kMaxDescription, path);
  } catch (const OsError&) {
    return "";
  }
}

// One scan of the repository and the plugin directory into s.plugins.
void scanPlugins(MinecraftInstance& s, double now) {
  s.lastPluginScan = now;
  s.log(logging::DEBUG, "Refreshing plugin list");
  try {
    const std::string repo = s.cfg->pluginRepoDir();
    const std::string match = s.cfg->pluginMatch();
    info("Looking for plugins matching \"%s\" in %s", Global::saveDecode(match),
         Global::saveDecode(repo));
    const Regex fileRe = Global::safeReCompile(match, "fileRe", &s, Regex::IGNORECASE);
    const std::string pluginDir = s.cfg->pluginDir();
    ServerDir& files = *s.files();
    // A repository inside the server directory is the server's files; one
    // outside (the executable's own) the daemon reads itself.
    const bool repoInside = pathWithin(fs::normpath(s.svDir()), fs::normpath(repo));

    std::vector<std::string> names;
    try {
      names = repoInside ? files.list(repo) : fs::listdir(repo);
    } catch (const OsError&) {
    }
    std::vector<std::string> installed;
    try {
      installed = files.list(pluginDir);
    } catch (const OsError&) {
    }

    // One request for the installed copies and one for the repository
    // files of the names the pattern takes, each keeping its position.
    std::vector<std::string> taken, repoPaths, installedPaths;
    for (const std::string& n : names)
      if (fileRe.test(n)) taken.push_back(n);
    for (const std::string& n : taken) {
      repoPaths.push_back(fs::join(repo, n));
      installedPaths.push_back(fs::join(pluginDir, n));
    }
    const std::vector<std::optional<FileStat>> installedStats = files.stat(installedPaths);
    std::vector<std::optional<FileStat>> repoStats;
    if (repoInside) repoStats = files.stat(repoPaths);
    const auto statAt = [](const std::vector<std::optional<FileStat>>& v, std::size_t i) {
      return i < v.size() ? stampOf(v[i]) : std::nullopt;
    };

    for (std::size_t i = 0; i < taken.size(); ++i) {
      const std::string& name = taken[i];
      PluginListEntry e{name, "", "installed"};
      installed.erase(std::remove(installed.begin(), installed.end(), name), installed.end());
      const std::optional<Stamp> src =
          repoInside ? statAt(repoStats, i) : localStamp(fs::join(repo, name));
      const std::optional<Stamp> dst = statAt(installedStats, i);
      if (!src || !dst)
        e.status = "none";
      else if (src->mtime != dst->mtime || src->size != dst->size)
        e.status = "outdated";
      e.desc = readDescription(s, repo, name, repoInside);
      s.plugins.push_back(std::move(e));
    }
    // Zip packages are listed through their repository entry only.
    for (const std::string& name : installed)
      if (fileRe.test(name) && !zipRe().test(name))
        s.plugins.push_back(PluginListEntry{name, "", "installed"});
  } catch (const OsError& e) {
    info("Failed to get plugin list: %s", e.what());
  }
}

}  // namespace

Dict PluginListEntry::toDict() const {
  return Dict{{"status", Value(status)},
              {"file", Value(Global::saveDecode(file))},
              {"desc", Value(Global::saveDecode(desc))}};
}

// --- listing ---

void MinecraftInstance::listPlugins(const Respond& respond) {
  blocking::KnownWait known(blocking::Kind::UserAgent, "the plugin list's scan");
  const double now = Timer::now();
  if (now - lastPluginScan > static_cast<double>(pluginScanDelay)) plugins.clear();
  if (plugins.empty()) scanPlugins(*this, now);
  for (const PluginListEntry& e : plugins) respond.dict(e.toDict());
}

bool MinecraftInstance::hasPlugins(const Respond& respond) {
  blocking::KnownWait known(blocking::Kind::UserAgent, "the plugin directory's status");
  bool has = fs::exists(cfg->pluginRepoDir());
  try {
    files()->stat(cfg->pluginDir());
    has = true;
  } catch (const OsError&) {
  }
  respond.dict(Dict{{"has", Value(has ? 1 : 0)}});
  return has;
}

// --- installation and removal ---

void MinecraftInstance::addPlugin(const std::string& plugin, std::function<void(bool)> done) {
  if (!nameAccepted(*this, plugin)) {
    info("Plugin add request ignored for unmatched \"%s\".", Global::saveDecode(plugin));
    done(false);
    return;
  }
  log(logging::INFO, "Installing plugin \"" + plugin + "\"");
  const std::string pluginDir = cfg->pluginDir();
  const std::string source = fs::join(cfg->pluginRepoDir(), plugin);
  const std::string target = fs::join(svDir_, pluginDir, plugin);
  const bool zip = zipRe().test(plugin);
  // An archive from the daemon's own executable directory is the
  // operator's: its member names are not checked (its bounds, and the
  // links of the plugin directory it lands in, are).
  const bool trusted = cfg->jardir == Global::jarDir;
  struct Outcome {
    std::optional<std::string> failed;
    std::shared_ptr<ArchiveReading> read;
  };
  auto out = std::make_shared<Outcome>();
  auto who = standIn();
  // The copy (and an archive's reading) wait on the disk or the user agent:
  // off the loop; the unpack starts here once they are done.
  offLoop(
      [who, out, pluginDir, source, target, plugin, zip, trusted, multiuser = Global::multiuser,
       svDir = svDir_] {
        const std::shared_ptr<ServerDir> files = who->files();
        // The plugin directory usually exists; every failure is left to the
        // copy to report.
        try {
          files->makeDir(pluginDir);
        } catch (const Error&) {
        }
        try {
          files->copyIn(source, fs::join(pluginDir, plugin));
        } catch (const Error& e) {
          out->failed = e.what();
          return;
        }
        if (zip)
          out->read =
              readArchive(*who, files, multiuser, svDir, target, pluginDir, !trusted, false);
      },
      [weak = weak_from_this(), who, out, plugin, target, pluginDir, zip, trusted,
       done = std::move(done)] {
        const Ptr self = weak.lock();
        if (self) who->replay(*self);
        if (!self || out->failed) {
          if (out->failed)
            info("Failed to install plugin \"%s\": %s", Global::saveDecode(plugin), *out->failed);
          done(false);
          return;
        }
        try {
          if (zip) {
            if (auto refused = self->startUnpack(target, pluginDir, trusted, out->read.get())) {
              self->log(logging::INFO, "Failed to start unpack: " + *refused);
              done(false);
              return;
            }
          }
        } catch (const Error& e) {
          info("Failed to install plugin \"%s\": %s", Global::saveDecode(plugin), e.what());
          done(false);
          return;
        }
        self->plugins.clear();
        done(true);
      });
}

void MinecraftInstance::removePlugin(const std::string& plugin, std::function<void(bool)> done) {
  if (!nameAccepted(*this, plugin)) {
    info("Plugin remove request ignored for unmatched \"%s\".", Global::saveDecode(plugin));
    done(false);
    return;
  }
  log(logging::INFO, "Removing plugin \"" + plugin + "\"");
  auto failed = std::make_shared<std::optional<std::string>>();
  auto who = standIn();
  offLoop(
      [who, failed, path = fs::join(cfg->pluginDir(), plugin)] {
        try {
          who->files()->remove(path);
        } catch (const Error& e) {
          *failed = e.what();
        }
      },
      [weak = weak_from_this(), who, failed, plugin, done = std::move(done)] {
        const Ptr self = weak.lock();
        if (self) who->replay(*self);
        if (*failed) {
          info("Failed to remove plugin \"%s\": %s", Global::saveDecode(plugin), **failed);
          done(false);
          return;
        }
        if (self) self->plugins.clear();
        done(true);
      });
}

std::optional<CommandResult> MinecraftInstance::pluginCommand(const std::string& cmd,
                                                              const Respond& respond) {
  const auto m = pluginCmdRe().match(cmd);
  if (!m) return std::nullopt;
  const std::string action = m->group(1);
  const std::optional<std::string> name = m->groupOpt(2);
  if (action == "add" || action == "remove") {
    // Without a name there is nothing to add or remove.
    if (!name) return CommandResult(CommandReply{false, ""});
    // The answer comes once the file work is done, off the loop.
    auto answer = [respond](bool ok) { respond.status(ok, ""); };
    if (action == "add")
      addPlugin(*name, answer);
    else
      removePlugin(*name, answer);
    return std::optional<CommandResult>(std::in_place, std::nullopt);
  }
  if (action == "list") listPlugins(respond);
  if (action == "has") hasPlugins(respond);
  return CommandResult(CommandReply{true, ""});
}

// --- downloads ---

void MinecraftInstance::downloadCheck() {
  PluginDownload& d = *pluginDownload;
  for (const std::string& l : d.takeLogLines()) log(logging::INFO, l);
  if (d.finished()) {
    if (downloadCheckTimer) downloadCheckTimer->stop();
    if (d.failed()) {
      log(logging::INFO, "Download failed: " + d.pendingStatus().value_or(""));
      return;
    }
    PluginDownloadParams p = std::exchange(d.params, PluginDownloadParams{});
    if (zipRe().test(p.file)) {
      // A file fetched from a URL is always member-checked: its names land
      // in `installed_files`, which the installer deletes and renames by.
      // The archive is read off the loop (every local header is read), and
      // the unpack and the record follow here.
      downloadRecording_ = true;
      auto who = standIn();
      auto read = std::make_shared<std::shared_ptr<ArchiveReading>>();
      const std::string file = p.dest;
      offLoop(
          [who, read, multiuser = Global::multiuser, svDir = svDir_, file, dir = cfg->pluginDir()] {
            *read = readArchive(*who, who->files(), multiuser, svDir, file, dir, true, true);
          },
          [weak = weak_from_this(), who, read, p = std::move(p)] {
            const Ptr self = weak.lock();
            if (!self) return;
            self->downloadRecording_ = false;
            who->replay(*self);
            if (!*read) return;
            self->recordDownload(p, *read);
          });
      return;
    }
    recordDownload(p, nullptr);
    return;
  }
  const std::optional<std::string> text = d.status();
  if (text && !text->empty()) log(logging::INFO, "[Plugin Installation] " + *text);
}

void MinecraftInstance::recordDownload(const PluginDownloadParams& p,
                                       const std::shared_ptr<ArchiveReading>& read) {
  std::vector<std::string> files{p.file};
  if (read) {
    if (auto refused = startUnpack(p.dest, cfg->pluginDir(), false, read.get())) {
      log(logging::INFO, "Failed to start unpack: " + *refused);
      return;
    }
    std::string failed;
    std::optional<std::vector<std::string>> names = readingNames(*read, failed);
    if (!names) {
      log(logging::DEBUG, "Cannot check archive: " + failed);
      return;
    }
    files = std::move(*names);
  }
  // Compact, every character outside ASCII escaped; a name that is not
  // UTF-8 gets U+FFFD in the record only.
  const std::string json =
      nlohmann::json(files).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  if (Global::db)
    Global::db->execCb(
        "replace into `bgplugin` "
        "(`name`,`version`,`installed_ts`,`installed_files`,`server_id`,`disabled`) "
        "values(?,?,?,?,?,?)",
        {Value(p.name), Value(p.version), Value(Global::fdTime), Value(json), Value(id_),
         Value(0)});
  const std::optional<std::string> text = pluginDownload->status();
  if (text && !text->empty()) log(logging::INFO, "[Plugin Installation] " + *text);
}

}  // namespace kv
