// The plugin commands and the start of an install: the shared HTTP session,
// the removal of the files an earlier install left, and the hand-over to the
// download worker.

#include "workers/bgplugin.h"
#include "instance/serverviews.h"
#include "serverconf/svconfig.h"

#include <cerrno>
#include <exception>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/blocking.h"
#include "base/errors.h"
#include "base/fs.h"
#include "base/globals.h"
#include "base/logging/logging.h"
#include "base/serverdir.h"
#include "base/threaded.h"
#include "base/timer.h"
#include "db/kvdb.h"
#include "workers/bgplugin_parse.h"

namespace kv {

// Marks a server's install query as outstanding until the query's answer has
// been handled (or has failed), so a second install is refused meanwhile.
struct PendingInstall {
  explicit PendingInstall(const PluginServer* s) : server(s) {}
  ~PendingInstall() { BgPlugin::pendingInstalls_.erase(server); }
  PendingInstall(const PendingInstall&) = delete;
  PendingInstall& operator=(const PendingInstall&) = delete;
  static bool outstanding(const PluginServer* s) { return BgPlugin::pendingInstalls_.count(s); }
  static void begin(const PluginServer* s) { BgPlugin::pendingInstalls_.insert(s); }
  const PluginServer* server;
};

namespace {

constexpr const char* kInProgress = "Another Download is currently in progress";
constexpr const char* kSelectRow =
    "select `installed_files`, `disabled` from `bgplugin` where `server_id`=? and `name`=?";
constexpr const char* kSelectFiles =
    "select `installed_files` from `bgplugin` where `server_id`=? and `name`=?";

// The plugin directory exists afterwards, as far as it can be made.
void ensurePluginDir(PluginServer& s, const std::string& dir) {
  blocking::KnownWait known(blocking::Kind::UserAgent, "the plugin directory made for a download");
  try {
    ServerDir& files = *s.files();
    const std::string rel = s.svConfig().pluginDir();
    if (files.exists(rel)) return;
    files.makeDir(rel);
    s.chmod(dir);
  } catch (const OsError& e) {
    s.log(logging::DEBUG, std::string("Failed to create plugin directory: ") + e.what());
  }
}

}  // namespace

CommandReply BgPlugin::handle(std::shared_ptr<PluginServer> server_, const std::string& action,
                              const std::string& params, bool compat) {
  server = std::move(server_);
  PluginServer& s = *server;
  const CommandReply malformed{false, "Malformed plugin info " + params};
  if (action == "install") {
    if (s.downloadChecking() || PendingInstall::outstanding(&s)) return {false, kInProgress};
    const std::optional<PluginInfo> info = parseInstall(params, compat);
    if (!info) return malformed;
    PluginDownloadParams p;
    p.name = info->name;
    p.version = info->version;
    p.url = info->url;
    p.file = Global::file(info->filename);
    const std::string dir = pluginfiles::pluginDir(s);
    ensurePluginDir(s, dir);
    p.dest = fs::join(dir, p.file);
    p.svId = s.id();
    PendingInstall::begin(&s);
    auto self = shared_from_this();
    const std::string name = p.name;
    Global::db->execCb(
        kSelectRow, {Value(s.id()), Value(name)},
        [self, p = std::move(p)](KestrovaneCursor* c, DbContext&) { self->installBgPlugin(c, p); },
        [self](KestrovaneCursor*, DbContext&) { PendingInstall done(self->server.get()); });
    return {true, ""};
  }
  if (action == "remove" || action == "enable" || action == "disable") {
    const std::optional<std::string> name = parseName(params, compat);
    if (!name) return malformed;
    auto self = shared_from_this();
    if (action == "remove") {
      s.log(logging::INFO, "[Plugin Installation] Removing plugin " + *name);
      Global::db->execCb(
          kSelectRow, {Value(s.id()), Value(*name)},
          [self, n = *name](KestrovaneCursor* c, DbContext&) { self->removeBgPlugin(c, n); });
    } else {
      const bool disable = action == "disable";
      s.log(logging::INFO, "[Plugin Installation] Running " + action + " for plugin " + *name);
      Global::db->execCb(kSelectFiles, {Value(s.id()), Value(*name)},
                         [self, n = *name, disable](KestrovaneCursor* c, DbContext&) {
                           self->toggleBgPlugin(c, n, disable);
                         });
    }
    return {true, ""};
  }
  return {true, ""};
}

void BgPlugin::installBgPlugin(KestrovaneCursor* c, PluginDownloadParams params) {
  PendingInstall done(server.get());
  renewSession();
  // The old files stay until the new one is whole: the worker removes them
  // right before it puts the new file in place.
  std::optional<std::vector<PluginDownloadJob::OldFile>> old;
  if (const Row* row = c ? c->fetchone() : nullptr) old = oldFiles(*row);
  startDownload(std::move(params), std::move(old));
}

void BgPlugin::renewSession() {
  const double now = Timer::now();
  if (session && !(now - openerTs > static_cast<double>(Global::advanced.downloadCookieTimeout)))
    return;
  auto fresh = std::make_shared<PluginSession>();
  fresh->cookies = std::make_shared<HttpCookieJar>();
  fresh->userAgent = Global::advanced.downloadUserAgentPlugins;
  fresh->verify = Global::advanced.secureDownloads;
  // The CA bundle ("auto": the first system file the TLS library loads,
  // which parses every certificate in it) is looked up by the download's
  // worker, not here on the loop.
  // A download still running keeps the session it started with.
  session = std::move(fresh);
  openerTs = now;
}

std::vector<PluginDownloadJob::OldFile> BgPlugin::oldFiles(const Row& row) {
  PluginServer& s = *server;
  const std::vector<std::string> names =
      pluginfiles::entries(row.empty() ? Value() : row[0]).value_or(std::vector<std::string>{});
  const bool disabled = row.size() > 1 && row[1].truthy();
  const Regex re = pluginfiles::pattern(s);
  std::vector<PluginDownloadJob::OldFile> out;
  for (const std::string& entry : names) {
    std::string path = pluginfiles::entryPath(s, entry);
    std::string rel = pluginfiles::entryRel(s, entry);
    if (disabled && pluginfiles::patternFinds(re, path)) {
      path = pluginfiles::disabledPath(path);
      rel = pluginfiles::disabledPath(rel);
    }
    out.push_back({std::move(path), std::move(rel), entry});
  }
  return out;
}

void BgPlugin::removeOldFiles(const PluginDownloadJob& job) {
  if (!job.replaces) return;
  PluginServer& s = *job.params.server;
  const std::string& name = job.params.name;
  const std::string& base = job.pluginDir;
  s.pluginDownloadState().logLine("[Plugin Installation] Removing old files for plugin " + name);
  for (const PluginDownloadJob::OldFile& f : job.oldFiles) {
    try {
      pluginfiles::removeFile(*job.files, base, f.path, f.rel);
      info("[Plugin Installation] Removed file %s", f.path);
      s.pluginDownloadState().logLine("[Plugin Installation] Removed file " + f.entry);
    } catch (const OsError& e) {
      info("[Plugin Installation] Failed to remove file %s (%s)", f.entry, e.what());
      s.pluginDownloadState().logLine("[Plugin Installation] Failed to remove file " + f.entry);
    }
  }
  s.pluginDownloadState().logLine("[Plugin Installation] Old files for plugin " + name +
                                  " removed.");
}

void BgPlugin::startDownload(PluginDownloadParams params,
                             std::optional<std::vector<PluginDownloadJob::OldFile>> old) {
  PluginServer& s = *server;
  s.beginPluginDownload(params);
  s.log(logging::INFO, "[Plugin Installation] Starting download of " + params.file);

  PluginDownloadJob job;
  job.params = std::move(params);
  job.params.server = server;
  job.session = session;
  job.files = s.files();
  job.replaces = old.has_value();
  if (old) job.oldFiles = std::move(*old);
  job.pluginDir = pluginfiles::pluginDir(s);
  job.timeoutSec = Global::advanced.downloadTimeout;
  try {
    RunInThread::start([job = std::move(job)](ThreadParams&) { downloadPlugin(job); });
  } catch (const std::exception& e) {
    // Without a worker nobody would ever end this download, and the server
    // would refuse every later one.
    s.pluginDownloadState().status(std::string("Failed to start the download: ") + e.what());
    s.pluginDownloadState().finish(true);
  }
}

}  // namespace kv
