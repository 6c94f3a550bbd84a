#pragma once
// Server templates: preparing a server directory from a template before the
// server starts.
//
// A template is a directory, or a zip archive "<name>.zip", in the templates
// directory. It holds its description file "template.conf" (sections
// general, commands and setup), the tree "files/" that is put into the
// server directory, and optional stage scripts (initialize.sh,
// beforeDelete.sh, afterDelete.sh, beforeSetup.sh, afterSetup.sh). The
// server's row asks for a set-up in its `setup` column: "done", or options
// separated by commas, of which `install` asks for one, `delete` empties the
// server directory first and `always` keeps the request after a success.
//
// The life of one set-up, a ServerTemplate:
//   - checkSetup (main loop, inside the start sequence, through the
//     instance's host: ServerHost::templateCheckSetup of the core) makes it,
//     makes it the set-up the server waits for (beginSetup) and loads it;
//   - load finds the template and starts setupServer on a LogThreadRun
//     worker (no kill time-out), or ends the set-up at once as failed when
//     there is no such template. A directory's description is read on the
//     main loop; an archive is opened, held to the archive bounds (members,
//     free space of the server directory, see archive/bounds.h) and its
//     description read on the worker, which fails the set-up for an archive
//     that cannot be opened or is out of bounds;
//   - setupServer (worker thread) runs the stage scripts and places the
//     files; its only result is the runner's ret (0: success);
//   - cbSetupDone (main loop, the runner's doneCb) writes the template's
//     values into the server's row, then cbServerUpdated resumes the waiting
//     start (restart, or a start with the template's startJar) or
//     cbServerUpdateFailed gives it up.
//
// Confinement. A template name that is empty, absolute, begins with "."
// (the templates directory itself, a hidden entry) or holds a ".."
// component names no template. The server directory must lie below the
// servers directory. Nothing is written outside the server directory: in
// single-user mode every target is reached from a descriptor of the server
// directory without following any symbolic link, archive members pass the
// member rules of the unpack check (no "." or ".." component, no leading
// "/", no link members), and the deletion never follows a link. In
// multi-user mode the user agent does the file work under the server's
// account, and the scripts run under it.
//
// The server. The set-up sees it as a TemplateServer (instance/serverviews.h)
// and changes its state only through that view's calls.
//
// Ownership. The worker's done callback, the row update's callbacks and the
// resumed start's stop callback hold the ServerTemplate; it holds its server
// weakly (a server gone meanwhile: only the archive is closed).

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cmdtemplate.h"
#include "base/globals.h"
#include "base/kvconfigparser.h"
#include "base/threaded.h"
#include "instance/serverviews.h"
#include "instance/setupprocess.h"

namespace kv {

class KestrovaneCursor;
class UserAgent;
class ZipArchive;
struct ScriptArgs;

// A temporary set-up script (a stage script of a template archive) is
// "<setupScriptDir()>/<kSetupScriptPrefix><daemon pid>-XXXXXX"; the daemon's
// start-up removes those an earlier run left (its pid no longer alive).
inline constexpr std::string_view kSetupScriptPrefix = "kv-setup-";
// $TMPDIR, or "/tmp" when it is unset or empty.
std::string setupScriptDir();

// The most bytes of "template.conf" read.
inline constexpr std::size_t kMaxTemplateConfBytes = 1024 * 1024;

// The one reader of a template's description file, for the set-up and for
// the template list. From a template directory: "template.conf" opened below
// it, a regular file only (a FIFO or device is refused at once, never waited
// for). From an archive: its root member "template.conf". At most
// kMaxTemplateConfBytes either way. Throws OsError when the file is missing
// or cannot be read; text that does not parse is the parser's (noted at
// DEBUG, what parsed stays).
void readTemplateConf(KvConfigParser& conf, const std::string& templateDir);
void readTemplateConf(KvConfigParser& conf, const ZipArchive& archive);

// Everything the set-up worker gets: filled by load on the main loop, used
// by the worker thread alone while it runs.
struct TemplateSetupArgs {
  bool doDelete = false;  // empty the server directory first
  int id = 0;
  std::string name;                     // the template's display name
  std::shared_ptr<ZipArchive> zipFile;  // none for a template directory
  CmdVars vars;                         // the server's command variables
  std::optional<std::string> initializeCommand;
  std::optional<std::string> beforeDeleteCommand;
  std::optional<std::string> afterDeleteCommand;
  std::optional<std::string> beforeSetupCommand;
  std::optional<std::string> afterSetupCommand;
  // The settings the worker reads, as they were when it started.
  bool multiuser = false;
  std::shared_ptr<UserAgent> ua;
  StringMap env;  // the daemon's base environment
};

class ServerTemplate final : public SetupProcess,
                             public std::enable_shared_from_this<ServerTemplate> {
 public:
  // Whether a set-up was begun for this start (it may have ended already,
  // as failed): the start sequence then launches nothing. False when the
  // `setup` value is exactly "done" or its options (split at "\s*,\s*",
  // compared exactly) lack `install`.
  static bool checkSetup(const std::shared_ptr<TemplateServer>& server);

  ServerTemplate(const std::shared_ptr<TemplateServer>& server, bool doDelete, bool always);

  // Finds the template (a directory at TEMPLATE_DIR wins over the archive
  // "TEMPLATE_DIR.zip") and starts the worker; a template that cannot be
  // found ends the set-up at once through cbSetupDone without a worker. The
  // description fills the members at once for a directory, and for an
  // archive once the worker has read it (before cbSetupDone); an archive
  // that cannot be opened or is out of bounds fails the set-up then.
  void load();
  // Key `opt` of section `sect` of the description, or `def`.
  std::optional<std::string> get(std::string_view sect, std::string_view opt,
                                 std::optional<std::string> def = std::nullopt) const;

  // --- the worker (svtemplate_setup.cpp) ---
  // The set-up body on the worker thread; the outcome is left in the
  // runner's ret.
  static void setupServer(LogThreadRun& self, TemplateSetupArgs& params);
  // Runs one script, `argv` behind `preCmd`, labelled "Setup/<name>", and
  // waits for it; ret holds its exit status afterwards, -1 when it could
  // not be started.
  static void _runScript(LogThreadRun& self, ScriptArgs& scriptVars,
                         const std::vector<std::string>& preCmd,
                         const std::vector<std::string>& argv, const std::string& name);

  // Ends the running set-up (a stop or kill of the server).
  void abort() override;
  bool running() const override { return script && !script->reported(); }

  // --- the completion (svtemplate_done.cpp) ---
  // The worker's end (`scr` its runner), or none when there was no worker.
  void cbSetupDone(LogThreadRun* scr);
  void cbServerUpdated();
  void cbServerUpdateFailed();

  // The server being set up.
  std::weak_ptr<TemplateServer> server;
  bool doDelete = false;
  bool always = false;
  std::shared_ptr<ZipArchive> zipFile;
  KvConfigParser cfg;
  std::optional<std::string> initializeCommand;
  std::optional<std::string> beforeDeleteCommand;
  std::optional<std::string> afterDeleteCommand;
  std::optional<std::string> beforeSetupCommand;
  std::optional<std::string> afterSetupCommand;
  std::optional<std::string> initConfig;  // startJar of section setup
  std::string name;
  std::string world;
  std::string jarFile;
  std::string jarDir;
  std::string params;
  // The running worker; released by the completion.
  std::shared_ptr<LogThreadRun> script;
};

}  // namespace kv
