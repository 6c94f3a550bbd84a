#pragma once
// BgPlugin: the plugin installer. The panel installs, removes, enables and
// disables the plugins of one server with the per-server commands
//   bgplugin <action>:<data>   data in the colon form
//   xplugin <action>:<data>    data as a JSON object
// and gets its answer at once; the work goes on in the success callback of
// one query on table `bgplugin` (the plugin's row), on the main loop, and for
// an install on a download worker thread that reports through the server's
// plugin download (instance/plugindownload.h), which its downloadCheck timer
// reads and completes. The outcome shows only in the server's console lines
// and in table `bgplugin`.
//
// Split over files:
//   bgplugin.cpp           handle (the commands), installBgPlugin (the
//                          shared HTTP session, the old files to remove, the
//                          hand-over), removeOldFiles
//   bgplugin_download.cpp  downloadPlugin, the worker, which removes the old
//                          files once the new one is whole
//   bgplugin_files.cpp     removeBgPlugin, toggleBgPlugin and the helpers
//                          over the plugin directory they share with the
//                          removal of old files
//   bgplugin_parse.cpp     the command data and the installed file list
//                          read from their texts (bgplugin_parse.h)
//
// Confinement. Installed entries come from the database, file names from the
// panel, and the plugin directory is writable by the server's users (over
// FTP too). Every file operation goes through the server's ServerDir
// (base/serverdir.h), which keeps it inside the server directory in either
// user mode; Global::jail with the plugin directory as base is asked first,
// for its warning and its error text, so an entry that leads out of the
// plugin directory is refused too.
//
// Threads: everything here runs on the main loop except downloadPlugin and
// the removeOldFiles it calls.

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/regex.h"
#include "base/value.h"
#include "instance/plugindownload.h"
#include "protocol/reply.h"
#include "workers/bgplugin_parse.h"
#include "workers/httpget.h"

namespace kv {

class KestrovaneCursor;
class PluginServer;
class ServerDir;

// The HTTP side every plugin download shares: one cookie store, the
// User-Agent and the certificate check as they were when it was made. Never
// changed once made; a download keeps the one it started with.
struct PluginSession {
  std::shared_ptr<HttpCookieJar> cookies;
  std::string userAgent;
  bool verify = true;
  // nullopt: the daemon's CA bundle setting, looked up by the download
  // (none there: the TLS library's own store).
  std::optional<std::string> caFile;
};

// What one download worker gets: its own copy of the download parameters
// (`server` set, so the server lives until the worker has ended), the
// session it downloads through, and the settings it needs, copied on the
// main loop when it starts.
struct PluginDownloadJob {
  PluginDownloadParams params;
  // The files an earlier install of the plugin left, removed once the new
  // file is whole and before it is put in place: each the path to delete
  // and the entry as its row records it. `replaces` false: no row, nothing
  // to remove and nothing logged.
  struct OldFile {
    std::string path;  // as the host sees it, for the jail check and the log
    std::string rel;   // in the server directory
    std::string entry;
  };
  bool replaces = false;
  std::vector<OldFile> oldFiles;
  std::string pluginDir;  // the base every old file is confined to
  std::shared_ptr<const PluginSession> session;
  // The server's files, in its user mode.
  std::shared_ptr<ServerDir> files;
  int timeoutSec = 15;
  // Called on the worker with each text right after it is posted; none in
  // the daemon (tests record the whole sequence with it).
  std::function<void(const std::string&)> posted;
};

class BgPlugin : public std::enable_shared_from_this<BgPlugin> {
 public:
  // One object per command; a query keeps it (and its server) alive until
  // its answer has been handled.
  static std::shared_ptr<BgPlugin> create() { return std::make_shared<BgPlugin>(); }

  // The command: answers at once and starts at most one query.
  //   install  (true, ""); (false, "Another Download is currently in
  //            progress") while the server's download check runs or an
  //            earlier install's query is outstanding; (false, "Malformed
  //            plugin info <data>") for data that does not parse;
  //   remove, enable, disable  (true, ""), or the malformed reply for JSON
  //            data that is no object with a usable "name";
  //   any other action word  (true, "") and nothing else.
  // The colon form of an install is "<name>:<version>:<url>/<file>" matched
  // from the start; its other actions take the whole data as the name. The
  // JSON form reads "name", "download", "filename" and "version" of an
  // object (a number counts as its JSON text).
  CommandReply handle(std::shared_ptr<PluginServer> server, const std::string& action,
                      const std::string& params, bool compat = false);

  // The success callbacks of the three queries.
  void installBgPlugin(KestrovaneCursor* c, PluginDownloadParams params);
  void removeBgPlugin(KestrovaneCursor* c, const std::string& name);
  void toggleBgPlugin(KestrovaneCursor* c, const std::string& name, bool disable);

  // The worker's body: downloads job.params.url into "<dest>._kv_tmp",
  // removes job.oldFiles and puts the new file in place; reports through the
  // server's plugin download only, and finishes it last on every path.
  static void downloadPlugin(const PluginDownloadJob& job);

  // The server the command is for; set first by handle().
  std::shared_ptr<PluginServer> server;

  // Shared by every command (main loop only): the session of plugin
  // downloads, none until the first install, and when it was made
  // (monotonic seconds, Timer::now).
  static inline std::shared_ptr<const PluginSession> session;
  static inline double openerTs = 0;

 private:
  // Servers whose install query is outstanding.
  static inline std::set<const PluginServer*> pendingInstalls_;
  friend struct PendingInstall;

  // Step 1 and 3 of an install.
  static void renewSession();
  void startDownload(PluginDownloadParams params,
                     std::optional<std::vector<PluginDownloadJob::OldFile>> old);
  std::vector<PluginDownloadJob::OldFile> oldFiles(const Row& row);

 public:
  // On the worker, before the new file is put in place: job.oldFiles go;
  // the daemon log's lines at once, the server log's through
  // the server's plugin download (PluginDownload::logLine).
  static void removeOldFiles(const PluginDownloadJob& job);
};

// The helpers over a plugin directory that removal, toggling and the old
// files of an install share.
namespace pluginfiles {

// The plugin directory: svDir joined with cfg's pluginDir (an absolute
// setting stands alone).
std::string pluginDir(const PluginServer& s);
// svDir, pluginDir and the entry joined (an absolute part replaces what
// comes before it).
std::string entryPath(const PluginServer& s, const std::string& entry);
// "<path>.disabled".
std::string disabledPath(const std::string& path);
// cfg's pluginMatch, case-insensitive; throws RegexError when it does not
// compile.
Regex pattern(const PluginServer& s);
// Whether the pattern is found anywhere in `path`.
bool patternFinds(const Regex& re, const std::string& path);

// The entry's path in the server directory: cfg's pluginDir joined with it
// (entryPath is svDir joined with this).
std::string entryRel(const PluginServer& s, const std::string& entry);
// Removes the file `rel` (`path` as the host sees it): Global::jail with
// `base` first; a directory is refused with EISDIR. Throws OsError.
void removeFile(ServerDir& files, const std::string& base, const std::string& path,
                const std::string& rel);

}  // namespace pluginfiles

}  // namespace kv
