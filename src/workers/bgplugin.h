#pragma once
// BgPlugin: the plugin installer. The panel installs, removes, enables and
// disables the plugins of one server with the per-server commands
//   bgplugin <action>:<data>   data in the colon form
//   xplugin <action>:<data>    data as a JSON object
// and gets its answer at once; the work goes on in the success callback of
// one query on table `bgplugin` (the plugin's row), on the main loop, and for
// an install on a download worker thread that reports through the server's
// download fields (kvinstance.h), which the server's downloadCheck timer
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
// FTP too). In single-user mode every file operation goes through a
// descriptor of the plugin directory opened beneath the server directory
// (openBeneath), and every entry beneath that descriptor, so neither a
// planted link nor a name with ".." reaches outside; a plugin directory that
// lies (or is linked) outside the server directory fails the operation. In
// multi-user mode the user agent does the file work under the server's own
// account. Global::jail is asked first in both modes, for its warning and
// its error text.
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
#include "base/unique_fd.h"
#include "base/value.h"
#include "instance/kvinstance.h"
#include "protocol/reply.h"
#include "workers/bgplugin_parse.h"
#include "workers/httpget.h"

namespace kv {

class KestrovaneCursor;

// The HTTP side every plugin download shares: one cookie store, the
// User-Agent and the certificate check as they were when it was made. Never
// changed once made; a download keeps the one it started with.
struct PluginSession {
  std::shared_ptr<HttpCookieJar> cookies;
  std::string userAgent;
  bool verify = true;
  std::optional<std::string> caFile;  // nullopt: the TLS library's own store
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
    std::string path;
    std::string entry;
  };
  bool replaces = false;
  std::vector<OldFile> oldFiles;
  std::string pluginDir;  // the base every old file is confined to
  std::shared_ptr<const PluginSession> session;
  std::string svDir;
  bool multiuser = false;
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
  CommandReply handle(MinecraftInstance::Ptr server, const std::string& action,
                      const std::string& params, bool compat = false);

  // The success callbacks of the three queries.
  void installBgPlugin(KestrovaneCursor* c, PluginDownloadParams params);
  void removeBgPlugin(KestrovaneCursor* c, const std::string& name);
  void toggleBgPlugin(KestrovaneCursor* c, const std::string& name, bool disable);

  // The worker's body: downloads job.params.url into "<dest>._kv_tmp",
  // removes job.oldFiles and puts the new file in place; reports through the
  // server's download fields only, and sets downloadDone last on every path.
  static void downloadPlugin(const PluginDownloadJob& job);

  // The server the command is for; set first by handle().
  MinecraftInstance::Ptr server;

  // Shared by every command (main loop only): the session of plugin
  // downloads, none until the first install, and when it was made
  // (monotonic seconds, Timer::now).
  static inline std::shared_ptr<const PluginSession> session;
  static inline double openerTs = 0;

 private:
  // Servers whose install query is outstanding.
  static inline std::set<const MinecraftInstance*> pendingInstalls_;
  friend struct PendingInstall;

  // Step 1 and 3 of an install.
  static void renewSession();
  void startDownload(PluginDownloadParams params,
                     std::optional<std::vector<PluginDownloadJob::OldFile>> old);
  std::vector<PluginDownloadJob::OldFile> oldFiles(const Row& row);
  // On the worker: the daemon log's lines at once, the server log's through
  // MinecraftInstance::downloadLogLine.
  static void removeOldFiles(const PluginDownloadJob& job);
};

// The helpers over a plugin directory that removal, toggling and the old
// files of an install share.
namespace pluginfiles {

// The plugin directory: svDir joined with cfg's pluginDir (an absolute
// setting stands alone).
std::string pluginDir(const MinecraftInstance& s);
// svDir, pluginDir and the entry joined (an absolute part replaces what
// comes before it).
std::string entryPath(const MinecraftInstance& s, const std::string& entry);
// "<path>.disabled".
std::string disabledPath(const std::string& path);
// cfg's pluginMatch, case-insensitive; throws RegexError when it does not
// compile.
Regex pattern(const MinecraftInstance& s);
// Whether the pattern is found anywhere in `path`.
bool patternFinds(const Regex& re, const std::string& path);

// A plugin directory opened beneath the server directory (single-user
// mode), and the file operations on paths inside it. A directory that
// cannot be opened so makes every operation throw that error.
class Dir {
 public:
  Dir(const std::string& svDir, const std::string& pluginDir);
  // Global::jail with the plugin directory as base (its warning, its
  // error), then the operation beneath the descriptor. Throw OsError.
  void unlink(const std::string& path) const;
  void rmdir(const std::string& path) const;
  void rename(const std::string& from, const std::string& to) const;
  // stat(2) following links, beneath the descriptor; nullopt when missing.
  std::optional<struct stat> stat(const std::string& path) const;

  // Plain names directly in the directory, no link followed at the name:
  // opens a regular file (open(2) flags and mode), renames, unlinks.
  UniqueFd openFile(const std::string& name, int flags, mode_t mode) const;
  void renameIn(const std::string& from, const std::string& to) const;
  void unlinkIn(const std::string& name) const;

 private:
  struct Beneath {
    UniqueFd parent;
    std::string leaf;
  };
  Beneath locate(const std::string& path) const;

  std::string path_;
  UniqueFd fd_;
  std::optional<OsError> error_;
};

}  // namespace pluginfiles

}  // namespace kv
