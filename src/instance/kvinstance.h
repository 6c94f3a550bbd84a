#pragma once
// MinecraftInstance: the daemon's object for one managed game server, one row
// of table `server` that belongs to this daemon. It holds the row's values,
// the server's state, its (future) process and pipes, its console buffer, its
// timers and the per-server settings it copies from table `setting`.
//
// It is the one object behind these narrow interfaces:
//   ManagedServer  what the core's registry, poller and shut-down use;
//   ConfigServer   what the server configuration (SvConfig) reads;
//   ScriptConsole  what a script runner relays its lines to;
//   ParseHost      what its console parse blocks act on;
//   ChatServer     what its chat commands and player records act on;
//   TemplateServer what the template set-up sees and changes;
//   MovingServer   what a server move sees and changes;
//   PluginServer   what the plugin installer sees and changes (the three
//                  views in serverviews.h);
// all of them on the one UaServer, so the instance is the server object of
// every Global::ua call made for it.
// What it needs of the layers above it (the core's poller and registry, the
// template set-up, the plugin installer, the server move) it asks of the
// ServerHost it was made with (managedserver.h).
//
// Creation is two-phase: create() makes the shared object, then runs the
// construction steps, so that database callbacks can hold weak references.
// The caller keeps the instance only when valid(); the core registers it.
//
// Split over files by concern:
//   kvinstance.cpp          construction, log, the console buffer, poller
//                           registration, removal, the stop/start/command
//                           behaviour of a server without a process, what
//                           the set-up, the move and the plugin installer
//                           change through their views (BaseDirLock lives
//                           in this header)
//   kvinstance_rows.cpp     loading rows, refresh, the settings callbacks;
//                           the start request (start, its settings and row
//                           loads, startAgain, the retry of a failed load)
//   kvinstance_factory.cpp  InstanceFactory (the core's ServerFactory)
//   kvinstance_vars.cpp     command variables, forced configuration settings
//   kvinstance_resources.cpp  the resource report, disk quota, CPU affinity
//   kvinstance_start.cpp    the start sequence (cbStart and its steps,
//                           startAdmit to startSupervision)
//   kvinstance_container.cpp  the start in a container and the multi-user
//                           start through the user agent's run prefix
//   kvinstance_io.cpp       the process's console pipes: reading output in
//                           bounded turns and splitting it into lines, the
//                           bounded input queue and its non-blocking writes,
//                           crash detection (checkCrashed), the restart
//                           (restart, setStopCB)
//   kvinstance_supervise.cpp  the staged stop and its clean-up (stop,
//                           stopStep, beginStop, deliver, cleanUp), adopting a
//                           process an earlier daemon run left (pid file,
//                           /proc), the liveness ping, the auto-save timer
//   kvinstance_logfile.cpp  following and rotating the server's own log file
//   kvinstance_commands.cpp the per-server command table (commandtable.h)
//                           and its rows for process control, status, the
//                           buffers, chat commands and players, injection
//   kvinstance_commands_files.cpp  the command rows over files
//   kvinstance_console.cpp  the console line driver and its parse blocks
//   kvinstance_events.cpp   event scripts (callback, the per-server event
//                           queue, the held console) and their variable
//                           tables
//   kvinstance_chat.cpp     the chat buffer, chat routing, disconnecting
//                           every player
//   kvinstance_backup.cpp   world backups and the backup command
//   kvinstance_unpack.cpp   archive unpack with its bounds and member check
//   kvinstance_plugins.cpp  the plugin repository, the plugin command and
//                           the completion of plugin downloads
//
// A server's start, restart and stop span four of them: the request in
// kvinstance_rows.cpp (start), the sequence in kvinstance_start.cpp
// (cbStart ...), the restart and the crash's restart in kvinstance_io.cpp
// (restart, checkCrashed: a stop callback that runs startAgain), and the stop
// in kvinstance_supervise.cpp (stop, stopStep, cleanUp, which runs that
// callback); the command rows (start, stop, restart, kill) are in
// kvinstance_commands.cpp.
//
// Everything runs on the main loop thread, except the plugin download's
// state (pluginDownload, instance/plugindownload.h), which its worker shares.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/childgroup.h"
#include "base/childwatch.h"
#include "base/codec.h"
#include "base/launchmark.h"
#include "base/process.h"
#include "base/regex.h"
#include "base/threaded.h"
#include "base/timer.h"
#include "base/unique_fd.h"
#include "base/useragent.h"
#include "base/value.h"
#include "console/chatserver.h"
#include "console/parsehost.h"
#include "console/playerrows.h"
#include "instance/backuprecord.h"
#include "instance/boundedbuffer.h"
#include "instance/commandtable.h"
#include "instance/managedserver.h"
#include "instance/movemark.h"
#include "instance/outputtail.h"
#include "instance/plugindownload.h"
#include "instance/serverviews.h"
#include "instance/setupprocess.h"
#include "instance/standin.h"
#include "procstats/prochandle.h"
#include "serverconf/configserver.h"
#include "serverconf/svconfig.h"

namespace kv {

class ServerDir;

class KestrovaneCursor;
class ParseBlock;
struct ParseBlockSet;
class MinecraftInstance;

// One plugin of a server's plugin listing. `file` keeps the bytes the
// directory listing gave; toDict() decodes it for the wire, with the keys in
// the order the panel reads them: status, file, desc.
struct PluginListEntry {
  std::string file;
  std::string desc;    // the description file's content, empty when none
  std::string status;  // "installed", "outdated" or "none"
  Dict toDict() const;
};

// Coordinates the servers that share one base directory: whether one of them
// is between launch and recognised start-up (the directory lock), and which
// worlds of the directory are in use. It only records; the start sequence,
// the start-up parse block and the stop decide when to lock and unlock.
class BaseDirLock {
 public:
  void lock() { locked = true; }
  void unlock() { locked = false; }
  bool isLocked() const { return locked; }
  // World names compare exactly, letter case included.
  void lockWorld(const std::string& world) { lockedWorlds.insert(world); }
  void unlockWorld(const std::string& world) { lockedWorlds.erase(world); }
  bool isWorldLocked(const std::string& world) const { return lockedWorlds.count(world) > 0; }

  bool locked = false;
  std::set<std::string> lockedWorlds;
};

class MinecraftInstance final : public ManagedServer,
                                public ConfigServer,
                                public virtual ScriptConsole,
                                public ParseHost,
                                public ChatServer,
                                public TemplateServer,
                                public MovingServer,
                                public PluginServer,
                                public std::enable_shared_from_this<MinecraftInstance> {
  struct Key {
    explicit Key() = default;
  };

 public:
  using Ptr = std::shared_ptr<MinecraftInstance>;

  // --- class-wide values ---
  // Pong modes: which console output answers a liveness ping.
  static constexpr int KnownCommands = 0;
  static constexpr int ListCommand = 1;
  static constexpr int AllLines = 2;
  static constexpr int NumPongModes = 3;
  // Base directory name -> its lock; filled by the start sequence, never
  // shrinks. Main loop only.
  static std::map<std::string, std::shared_ptr<BaseDirLock>> baseDirLock;

  // Whether this host's process statistics (/proc) can be read; the probe
  // at program start clears it. Read by the resource reporting.
  static inline bool processStatsAvailable = true;
  // The probe: when /proc/self/stat cannot be read, writes "Failed to load
  // resource reporting module, functionality disabled. (<why>)" to `out`
  // and clears processStatsAvailable. `statFile` is replaceable for tests.
  static void probeProcessStats(std::ostream& out, const std::string& statFile = "/proc/self/stat");

  // What a start carries through its two queries.
  struct StartContext {
    std::optional<std::string> jarfile;  // the executable the start asked for
    std::string stage = "settings";      // "settings", then "instance"
    // A restart wants the server back: a failed load is tried again.
    bool retry = false;
  };

  // --- creation ---
  // Builds the instance of server `id` (an integer, or a text holding a whole
  // decimal number; other text gives 0) from `data`, the row of loadQuery
  // (nullptr when the load found none). Throws what refresh() throws (the
  // instance is then lost to the caller). Registers nothing: the caller keeps
  // it only when valid() and the core registers it.
  static Ptr create(const Value& id, const Row* data, ServerHost& host);
  MinecraftInstance(Key, ServerHost& host);
  ~MinecraftInstance() override;
  MinecraftInstance(const MinecraftInstance&) = delete;
  MinecraftInstance& operator=(const MinecraftInstance&) = delete;

  // --- loading (kvinstance_rows.cpp) ---
  // Queues loadQuery for `id`; later, on the main loop, `success` gets the
  // cursor (first row = the server's row, none when there is no row) or
  // `error` the failure.
  static void loadCb(int id, std::function<void(KestrovaneCursor*)> success,
                     std::function<void(KestrovaneCursor*)> error = nullptr);
  // Success callback of a row load for this instance (the per-server
  // refresh): applies the first row with a settings reload, then calls `cb`.
  void cbLoaded(KestrovaneCursor* res, const std::function<void(const Ptr&)>& cb = nullptr);
  // Blocking: the instance made from server `id`'s row (valid or not), or
  // nullptr when there is no row or the load failed (WARNING "Failed to load
  // server %s: %s").
  static Ptr loadBlocking(int id, ServerHost& host);
  // Blocking: this daemon's servers set to start automatically and not
  // suspended, ascending, each once; empty when the query fails.
  static std::vector<int> loadAllBlocking();
  // Blocking: the ids of all of this daemon's rows, in the order they come.
  static std::vector<int> getAllIdsBlocking();

  // Applies one row (see kvinstance_rows.cpp for the rules). Returns nothing;
  // a wrong row or another error of the guarded steps is logged at DEBUG
  // and raised again.
  void refresh(const Row* data, bool loadSettings);

  // --- panel settings (kvinstance_rows.cpp) ---
  void cbSettingsLoaded(KestrovaneCursor* res, const std::shared_ptr<StartContext>& context);
  void cbSettingsRefreshed(KestrovaneCursor* res);
  void cbError(const std::shared_ptr<StartContext>& context);

  // --- the start sequence (kvinstance_start.cpp) ---
  // The row load that ends a start request: admission, configuration and
  // working directory, the start event, directories and executable,
  // configuration fixes and templates, the console log source, the locks,
  // the command line and environment, the launch and the supervision
  // settings, in that order; each step may end the start. An error no step
  // handles is reported through Global::bug: before the launch the locks
  // this start took are released and the server is "stopped"; after it the
  // server is stopped.
  void cbStart(KestrovaneCursor* res, const std::shared_ptr<StartContext>& context);
  // What one run of cbStart carries from step to step.
  struct StartRun {
    std::optional<std::string> requested;  // the executable the request named
    std::shared_ptr<BaseDirLock> dirLock;  // the base directory's lock (maybe new)
    bool tookLocks = false;                // this run locked directory and world
    bool launched = false;                 // the launch step has run
    Environment env;                       // the server process's environment
    LaunchMark mark;                       // the mark this launch gives it
    // A container start only: the command variables, and the volume and
    // environment options of the container command.
    CmdVars vars;
    std::vector<std::string> volumes;
    std::vector<std::string> envs;
  };
  // The steps, in order; false ends the start (each has logged why). The
  // start event's script may take its time: startSequence ends by asking
  // it (startEvent), and the rest of the sequence (startAfterEvent) runs
  // with its answer, on the loop, unless the start was given up meanwhile.
  void startSequence(KestrovaneCursor* res, const std::shared_ptr<StartRun>& run);
  bool startAdmit(KestrovaneCursor* res, StartRun& run);
  void startResolveConfig(const StartRun& run);
  void startWorkingDirectory();
  void startEvent(const std::shared_ptr<StartRun>& run);
  // The start event's answer: false when it ended the start (vetoed, or a
  // directory or world another server took meanwhile).
  bool startEventAnswered(StartRun& run, bool goesOn, const std::string& worldBefore,
                          const std::string& jarBefore, const std::string& workingDirBefore);
  // The steps that wait on the disk or the user agent (the directories and
  // the executable's copy, the forced settings, the EULA file) run in one
  // step off the loop (startProvision, startOffLoop); the sequence goes on
  // with their result on the loop (startAfterConfigFix).
  void startAfterEvent(const std::shared_ptr<StartRun>& run);
  void startAfterConfigFix(const std::shared_ptr<StartRun>& run);
  // Runs `work` off the loop with this start waiting (startWaiting), then
  // on the loop writes what `who` (the stand-in the work acted as, if any)
  // logged, and calls `next` unless the start was given up meanwhile.
  void startOffLoop(const std::shared_ptr<StartRun>& run, std::function<void()> work,
                    std::function<void(const std::shared_ptr<StartRun>&)> next,
                    std::shared_ptr<ServerStandIn> who = nullptr);
  void startProvision(const std::shared_ptr<StartRun>& run);
  // A stand-in of this server for work off the loop (instance/standin.h).
  std::shared_ptr<ServerStandIn> standIn() const;
  bool startTemplates(const StartRun& run);
  void startLocks(StartRun& run);
  void startCommand(StartRun& run);
  // The process and its pid file (written off the loop: a failed write stops
  // the process again, ERROR "Failed to write pid file: %s").
  bool startLaunch(StartRun& run);
  void startSupervision();
  // Containers and the user agent (kvinstance_container.cpp).
  // Whether this start runs in a container, and its container attributes:
  // the daemon's values, the groups the server may override, the publishing
  // address dockerIp (ip becomes "0.0.0.0").
  void startContainerSettings();
  // A container start: the command variables, the volume and environment
  // options, and the daemon's saved environment for the client.
  void startContainerLists(StartRun& run);
  // kvCmd wrapped: the container command behind the client's prefix (and
  // the optional removal of a left-over container), or the run prefix of a
  // multi-user start.
  void startWrap(StartRun& run);
  // The extra ports' "-p" pair for the container arguments (none, or one),
  // additionalPorts lowered below another server's main port.
  std::vector<std::string> containerPortArgs();
  // Removes a left-over container of this server through the client.
  void containerCleanup();
  // The address a container's ports are published on for `ip`: its first
  // IPv4 address (the text itself when it does not resolve), bracketed when
  // it holds a colon.
  static std::string containerAddress(const std::string& ip);
  // `cmd` with the first whole-argument occurrence of each token (among
  // cmd's own arguments, in the order given) replaced by the token's list.
  static std::vector<std::string> spliceTokens(
      const std::vector<std::string>& cmd,
      const std::vector<std::pair<std::string, std::vector<std::string>>>& lists);
  // How long the container clean-up may run before it is killed.
  static inline std::chrono::milliseconds containerCleanupTimeout{30000};
  // An error no step handled: what this start leaves must not block the
  // server or its directory.
  void abandonStart(StartRun& run);
  // Whether the base directory's lock lets the start go on: a locked
  // directory delays it, a world another server of the directory runs ends it.
  bool dirLockLetsStart(const StartRun& run);
  // Runs one part of a start: an error no step handles is reported and what
  // the start took is given up.
  void guardedStart(StartRun& run, const std::function<void()>& part);

 private:
  // The start whose start event this server waits for (none: no start
  // waits); a start given up meanwhile finds another one here, or none.
  // (Private in its place: its destruction keeps its order among the fields.)
  std::shared_ptr<StartRun> startWaiting;

 public:
  // A start waits for its start event or for its work off the loop.
  bool startWaits() const { return startWaiting != nullptr; }
  // The start event's answers made safe: a changed world and executable pass
  // Global::file, a changed working directory must lie in the server
  // directory (else it is dropped with the working directory's DEBUG line).
  void checkStartAnswers(const std::string& worldBefore, const std::string& jarBefore,
                         const std::string& workingDirBefore);
  // Whether `dir` is acceptable as a server directory name: one or more
  // ASCII letters, digits, "_", "-", " ", ".", "!", "(" and ")".
  static bool validDirName(const std::string& dir);

  // The locks this server holds, released by their holder only: the base
  // directory lock (start-up recognised: ParseHost's releaseBaseDirLock, or
  // clean-up) and the world lock (clean-up). Each acts once and clears the
  // record.
  void releaseWorldLock();

  // --- TemplateServer: the template set-up's view (serverviews.h) ---
  std::string setupOptions() const override { return setup.text(); }
  std::string jarName() const override { return jarfile; }
  void beginSetup(std::shared_ptr<SetupProcess> setup) override;
  bool endSetup(const SetupProcess& setup, bool failed) override;
  void setupApplied() override { setupDone = true; }
  // The template set-up this server waits for (none: no set-up is current).
  const std::shared_ptr<SetupProcess>& currentSetup() const { return setupProcess; }
  // Whether the set-up of the current start is complete (see setupApplied).
  bool setupIsDone() const { return setupDone; }

  // --- MovingServer: the server move's view (serverviews.h) ---
  bool moveBlocksStart() const override { return moveMark && moveMark->blocksStart(); }
  std::shared_ptr<MoveMark> beginMove() override;
  void moveArrived() override { suspended_ = false; }
  void movedAway() override;
  // The mark of this server's move (none: never moved since it was loaded).
  const std::shared_ptr<MoveMark>& currentMove() const { return moveMark; }
  // The row's `suspended`: a broadcast start or restart passes the server by.
  bool suspended() const { return suspended_; }

  // --- PluginServer: the plugin installer's view (serverviews.h) ---
  PluginDownload& pluginDownloadState() const override { return *pluginDownload; }
  bool downloadChecking() const override {
    return (downloadCheckTimer && downloadCheckTimer->started()) || downloadRecording_;
  }
  void beginPluginDownload(const PluginDownloadParams& what) override;

  // --- poller and registry ---
  void register_();
  void unregister();
  // Leaves the registry when quitting; valid() is false afterwards.
  void delete_();

  // --- console buffer ---
  // "server <id>: <msg>" to the daemon log at `level` unless consoleOnly;
  // from INFO on also a console buffer line (time stamp, "[Kestrovane] "
  // unless msg begins with "["), the buffer kept to maxLogLines and
  // kMaxLogBytes. With a console-line script the line reaches the buffer
  // with its answer.
  void log(int level, const std::string& msg, bool consoleOnly) const;
  void log(int level, const std::string& msg) const override { log(level, msg, false); }
  // A server line as log() takes "[Server] <label> <text>" (DEBUG without a
  // label, else INFO), without building that message apart.
  // `valid`: the text is known to be valid UTF-8 (else it is checked here).
  void logServerLine(const std::string& label, const std::string& text, bool consoleOnly,
                     bool valid = false) const;

  // --- ManagedServer ---
  int id() const override { return id_; }
  std::string dir() const override { return dir_; }
  std::string configDir() const override { return cfg ? cfg->jardir : std::string(); }
  bool valid() const override { return valid_; }
  std::string autostart() const override;
  std::string state() const override { return state_; }
  bool quitting() const override { return quitting_; }
  void setQuitting(bool q) override { quitting_ = q; }
  bool scriptRunning() const override;
  bool collectChildren() override;
  // Refuses while quitting (INFO "Not starting, instance is quitting");
  // otherwise stops stopCBTimer, sets settingsLocked and loads the start
  // list of panel settings. Continues in cbSettingsLoaded.
  void start() override { start(std::nullopt); }
  void start(std::optional<std::string> jarfile) override;
  // The start of a restart or crash restart: as start(), but while its
  // settings or row load fails (the database is away) it is tried again
  // after the crash restart delay (the restart delay when that is 0; at
  // least 500 ms), until a load goes through or a stop or kill clears it.
  void startAgain();
  // The staged stop (kvinstance_supervise.cpp): a call begins it (a call
  // that finds the process gone cleans up); a call while a stop is under
  // way changes nothing, stopTimer moves it on stage by stage. The first
  // stage waits for the stop event's answer (a cancelable stop may be
  // vetoed); stops meanwhile join it.
  void stop() override { stop(false); }
  void stop(bool cancelable) override;
  // One stage of the staged stop now: what stopTimer runs, and the kill
  // command (which hurries the stop).
  void stopStep(bool cancelable);
  // A stop is under way and its timer will take the next stage.
  bool stopUnderWay() const;
  // Takes over the process that the pid file names, left running by an
  // earlier run of the daemon, when it passes the identity check of
  // _pidRunning: the server is then "running" with that pid, its world
  // locked and its end watched. False otherwise (a stale file removed).
  bool adoptRunning() override;
  // At the daemon's start-up, with the processes outside the daemon's own
  // tree that carry this server's launch mark: takes over the topmost of
  // those that are this server (thisServerAmong), as adoptRunning does, and
  // writes its pid file. False when there is none or the server is not
  // stopped.
  bool adoptLaunched(const std::vector<pid_t>& marked) override;
  // At a start whose pid file was there but unreadable or stale (set by
  // _pidRunning): takes over a live process outside the daemon's own
  // process tree that is this server (thisServerAmong), and writes its pid
  // file. False when there is none. A start after a clean stop (no pid
  // file) does not look.
  bool adoptUnrecorded();
  // The process adoptUnrecorded would take (see there), read from /proc.
  std::optional<pid_t> unrecordedProcess() const;
  // The one test of "this process is this server's", for every path that
  // takes a process over (the pid file, the start-up's scan, a start after
  // an unsound pid file): those of `candidates` that live, lead their own
  // process group (as the launched process does; what it started inherits
  // its mark but not the group's lead), run as the server's processes do
  // (the server's account in multi-user mode, the daemon's own otherwise),
  // work in the server directory or below (hidden counts in multi-user
  // mode) where no other server's pid file names them, and carry the mark
  // of this server's last launch as recorded beside its pid file (read
  // through the user agent as the server's account when a multi-user
  // daemon is not root). None without such a record.
  std::set<pid_t> thisServerAmong(const std::set<pid_t>& candidates) const;
  bool isThisServer(pid_t p) const { return thisServerAmong({p}).count(p) > 0; }
  // The mark of the server's last launch, as recorded; nullopt without a
  // sound record of this daemon and server.
  std::optional<LaunchMark> recordedLaunch() const;
  // Whether `p` runs (real user id) as this server's processes do.
  bool runsAsServer(pid_t p) const;
  // The common end of adoptLaunched and adoptUnrecorded for `found`.
  bool takeOverFound(pid_t found);
  // The common end of an adoption: "running" with `pid`, world locked,
  // process statistics opened.
  void takeOverAdopted();
  // The per-server command table (kvinstance_commands.cpp, rules in
  // commandtable.h): always answers at once.
  CommandResult handleCommand(const std::string& cmd, const Respond& respond,
                              bool broadcast) override;
  // The table this instance dispatches through: the daemon's one table;
  // tests point it at a copy with rows of their own.
  const CommandTable* commandRows = &serverCommandTable();
  // Process I/O (kvinstance_io.cpp).
  bool hasProcess() const override { return process.has_value(); }
  int outputFd() const override { return fileno(); }
  // The output descriptor while a process is set, else -1.
  int fileno() const { return process ? _fileno : -1; }
  // One readable event: the rate window, the complete lines now available
  // through the console parser, then the liveness check.
  void parseLines() override;
  // The poller's writability entry: writes what the input queue holds.
  void handleSend() override { handleSendQueue(); }
  // The process output ended (end of file, hang-up, closed input): passes
  // the unfinished line on and reports the end (see kvinstance_io.cpp).
  void checkCrash() override { checkCrashed(); }

  // --- ConfigServer ---
  std::string svDir() const override { return svDir_; }
  // The server directory's files through this server's user mode
  // (base/serverdir.h): the user agent's in multi-user mode, the host's
  // otherwise. Made on first use and kept; made anew only when the mode, the
  // user agent or the directory has changed since (tests switch them). Any
  // thread (the move's and the archive check's workers ask too).
  std::shared_ptr<ServerDir> files() const override;
  std::string jardirSetting() const override;
  std::string paramString() const override;
  // Hook for a newly created server directory; it changes nothing.
  void chmod(const std::string& path) override;

  // --- UaServer / ScriptConsole ---
  // The command variables (kvinstance_vars.cpp): the common set of
  // base/cmdvars.h plus what this server's fields give; DATE and TIME only
  // with `additional`, QUOTA and QUOTA_BLOCKS only with quotas on, the
  // docker entries only with dockerEnabled. A new map on every call.
  CmdVars getVars(bool additional) const override;
  CmdVars getVars() const override { return getVars(false); }
  int rateLimit() const override { return rateLimit_; }

  // --- forced configuration settings (kvinstance_vars.cpp) ---
  // Rewrites the server's own configuration file (section `force_config` of
  // its SvConfig: `configFile`, relative to the server directory, through
  // files()) so that the lines the
  // rules pick carry the daemon's values; see kvinstance_vars.cpp. Throws
  // OsError when the file, once opened, cannot be read to its end (the file
  // is left alone) or when the new file cannot be written (in single-user
  // mode the old one then stays whole).
  void fixConfig();
  // The same in two halves: made on the loop, the returned work may run on
  // any thread with the files `dir` (empty when there is nothing to write;
  // it throws as fixConfig does and returns the new text).
  std::function<std::string()> forcedConfigWork(std::shared_ptr<ServerDir> dir);

  // --- console line driver (kvinstance_console.cpp) ---
  // (Re)builds the parse blocks from the current configuration: dbgParse
  // first (the blocks read it while they prepare), the four console-command
  // patterns, the ten event blocks and their trigger list, then the log,
  // clean and hide blocks. An open block of the previous set is dropped.
  void prepareRe();
  // One console line of the server, decoded, without its line end: rate
  // count, clean, log prefix, open block, event blocks, hide, then the
  // console buffer (and the daemon log by logServerConsole). A block may
  // stop, restart or remove the server: the instance and the block set are
  // held for the whole line.
  void parseLine(const std::string& line);
  // The same with the blocks of `set`, which the caller holds for the line
  // (as it holds the instance); the line is the call's own to change (its
  // room is the caller's to reuse after). `valid`: the caller has found the
  // line to be valid UTF-8, so it is not checked again on its way to the
  // console buffer.
  void parseLineWith(ParseBlockSet& set, std::string& line, bool valid = false);
  // A text as a quoted literal for the debug lines and event messages:
  // single quotes; backslash escapes for quote, backslash and control
  // characters; \xNN, \uNNNN or \UNNNNNNNN for every other character
  // outside printable ASCII, \xNN for a byte that is not valid UTF-8.
  static std::string literal(std::string_view text);

  // The current blocks (none before the first prepareRe) and the event
  // block that claimed an earlier line and expects more (none: no block
  // is open). The set is replaced whole by prepareRe.
  std::shared_ptr<ParseBlockSet> parseSet;
  ParseBlock* activeBlock = nullptr;

  // --- ParseHost ---
  const SvConfig& svConfig() const override { return *cfg; }
  bool debugParse() const override { return dbgParse; }
  bool pongPending() const override { return waitPong; }
  void setWaitPong(bool wait) override { waitPong = wait; }
  void setState(const std::string& state) override { state_ = state; }
  void releaseBaseDirLock() override;
  bool announcesSave() const override { return announceSave.truthy(); }
  void restart() override { restart(false); }
  bool hasPlayer(const std::string& name) const override { return players.count(name) > 0; }
  std::vector<std::string> playerNames() const override;
  // The player of that name (made and stored when not online) is told
  // `connected`.
  void connectPlayer(const std::string& name, const std::string& ip) override;
  // The player leaves the map (a fresh record, never stored, when it was
  // not online) and is told `disconnected`.
  void disconnectPlayer(const std::string& name, const std::string& reason) override;
  // The chat line of player `name` (none when not online) to handleChat.
  bool handleChat(const std::string& name, const std::string& message, bool silent) override;
  // An ad-hoc chat command with superuser rights from `runStr`, run for no
  // player when valid.
  void runSuperuser(const std::string& runStr) override;

  // --- ChatServer (kvinstance_chat.cpp) ---
  ChatCommandMap& commandMap() override { return commands; }
  // `default_level` and `kick_delay` as integers (1 and 0 when they hold
  // no whole number).
  std::int64_t defaultPlayerLevel() const override;
  std::int64_t kickDelayMs() const override;
  std::int64_t playerSaveMode() const override { return savePlayerInfo; }
  // The command `name` among the player's follow-ups (with a player), else
  // among the server's commands; none when neither has it.
  ChatCommandPtr cmdByName(const std::string& name, const PlayerPtr& player) override;
  // The player event script of `setting` through the transfer attributes
  // _lastPlr*; the answers come back to `answered` (the id only goes out).
  void playerEvent(const std::string& setting, const PlayerEventVars& vars,
                   std::function<void(const PlayerEventVars&)> answered) override;

  // --- chat buffer and routing (kvinstance_chat.cpp) ---
  // One entry of the chat buffer. `time` is seconds since the epoch (a
  // real), or text once a chat event script replaced it.
  struct ChatEntry {
    Value time;
    std::string sender;
    std::string message;
  };
  // Stores one entry (oldest dropped beyond maxChatLines and kMaxChatBytes)
  // unless the chat event script vetoes it; the script may rewrite time,
  // sender, message (the entry is stored with its answer).
  void saveChat(const std::string& sender, const std::string& message) override;
  // Offers a chat line to the player's follow-up commands, then to the
  // server's commands (ascending id); true when one took it. A line nobody
  // takes clears the player's last command and follow-ups. `silent` does not
  // change the routing.
  bool handleChat(const PlayerPtr& player, const std::string& message, bool silent) override;
  // The command `id` among the player's follow-ups (with a player), else
  // among the server's commands; none when neither has it.
  ChatCommandPtr cmdById(std::int64_t id, const PlayerPtr& player = nullptr) const;
  // Every online player is told it disconnected ("Server shutting down"),
  // the map is emptied, and with savePlayerInfo on every record of this
  // server not yet offline is set offline ("Cleanup"), asynchronously.
  void disconnectPlayers();

  // --- command and player reloads (kvinstance_chat.cpp) ---
  // Runs `cmd` (none or invalid: false) with `args` ("X <args>" when not
  // empty) for `player`, or with `all` once for each online player of a
  // snapshot that is still online (true when nobody is, else true when one
  // run succeeded).
  bool runCommand(const ChatCommandPtr& cmd, const PlayerPtr& player, bool all,
                  const std::string& args);
  // The answer of "load command" for command `cmdId`: a valid top-level
  // command is stored (DEBUG "Loaded command %s"), else an entry under the
  // id is removed (DEBUG "Deleted command %s"), else DEBUG "Command %d not
  // found or not toplevel.".
  void cbCmdLoaded(KestrovaneCursor* res, std::int64_t cmdId);
  // The answer of "load player" for record `plId`: applied to the online
  // player with that record id (or, for a new row, to the online player of
  // its name that has no record yet); DEBUG "Reloaded player %s", "Deleted
  // player %s", "Loaded new player %s (%s)" or "Player %s (%s) not online.".
  void cbPlayerLoaded(KestrovaneCursor* res, std::int64_t plId);
  // The server's top-level chat commands are loaded anew (at creation and
  // at each start): the map is emptied now and filled when the database
  // answers.
  void loadChatCommands();

  // The chat buffer, oldest first: at most maxChatLines entries and
  // kMaxChatBytes bytes of sender and message.
  struct ChatBytes {
    std::size_t operator()(const ChatEntry& e) const { return e.sender.size() + e.message.size(); }
  };
  static constexpr std::size_t kMaxChatBytes = 1024 * 1024;
  BoundedBuffer<ChatEntry, ChatBytes> chat{kMaxChatBytes};
  // Top-level chat commands by id (walked in ascending id), online players
  // by name.
  std::map<std::int64_t, ChatCommandPtr> commands;
  std::map<std::string, PlayerPtr> players;

  // --- event scripts (kvinstance_events.cpp) ---
  // One value of an event: the key sent to the script and read back, its
  // kind, and how to read and write the instance's attribute. A Static
  // value is only sent; the others may be replaced by the answer, converted
  // to text, an integer or a real.
  struct EventVar {
    enum class Kind { Static, String, Int, Float };
    const char* key;
    Kind kind;
    Value (*get)(const MinecraftInstance&);
    void (*set)(MinecraftInstance&, const Value&);
  };
  using EventVars = std::vector<EventVar>;
  // The six events' tables (connect and disconnect share one).
  static const EventVars& startEventVars();
  static const EventVars& stopEventVars();
  static const EventVars& logLineEventVars();
  static const EventVars& chatEventVars();
  static const EventVars& playerEventVars();
  // What an event's caller goes on with: false only when the script ran
  // and ended with a status other than 0 (or was killed, also at the
  // bound); true in every other case.
  using EventDone = std::function<void(bool goesOn)>;
  // Runs the event script the setting `name` (of Global::advanced) names
  // with `vars` as compact ASCII JSON in its argument vector, applies its
  // JSON answer to the attributes, then calls `done`. `prepare` runs first,
  // just before the values are read (it fills the transfer attributes).
  //
  // The script runs beside the loop, never blocking it: the control port
  // and the other servers are served meanwhile. This server waits: its
  // events run one at a time in the order they were asked for, and while
  // one is pending its console lines are held unparsed (and its log file
  // not followed), then parsed in order. Without a script to run (none
  // named, not there, not startable) `prepare` and `done` run at once,
  // unless earlier events are still pending.
  void callback(const std::string& name, const EventVars& vars, EventDone done,
                std::function<void()> prepare = nullptr);
  // An event is pending (its script runs, or it waits for an earlier one).
  bool eventPending() const { return !events.queue.empty(); }
  // How long an event script may run before it is killed.
  static inline std::chrono::milliseconds callbackTimeout{30000};

  // The pending events of this server and its held console lines.
  struct EventQueue {
    struct Pending {
      std::string name;
      const EventVars* vars;
      std::function<void()> prepare;
      EventDone done;
    };
    // In the order asked for; the head's script runs (`running`).
    std::deque<Pending> queue;
    std::shared_ptr<ChildWatch> running;
    bool pumping = false;
    // Console lines read but not parsed while an event was pending, and
    // whether the output descriptor is out of the poller for that.
    std::deque<std::string> heldLines;
    bool consoleHeld = false;
    bool resuming = false;
  };
  EventQueue events;

  // Transfer attributes: the values of the latest event of their kind.
  mutable std::string _lastLogLine;
  std::string _tmpJarfile;

  // --- timer operations (what the eight timers call) ---
  // Until the supervision, backups and downloads exist, nothing starts these
  // timers; each operation then only ends its own timer.
  void ping();
  void saveWorld();
  void getUnpackStatus();
  void callStopCB();
  // downloadCheckTimer's callback (kvinstance_plugins.cpp): relays the
  // latest status text of a plugin download to the console and, once the
  // worker has ended, completes the install and records it in `bgplugin`.
  void downloadCheck();

  // --- plugin repository (kvinstance_plugins.cpp) ---
  // Sends one PluginListEntry per plugin of the repository (cfg's
  // pluginRepoDir) and per plugin installed without a repository copy,
  // rescanning when the cached list is empty or older than pluginScanDelay.
  // File-system trouble is logged, never raised.
  void listPlugins(const Respond& respond);
  // Sends {has: 1|0} (the repository or the plugin directory exists) and
  // returns the answer.
  bool hasPlugins(const Respond& respond);
  // Copies the repository file `plugin` into the plugin directory (a zip
  // archive is then unpacked there in the background); false, with the
  // reason logged, when the name is refused or a step fails. The file work
  // runs off the loop; `done` gets the result on the loop.
  void addPlugin(const std::string& plugin, std::function<void(bool)> done);
  // Deletes the file `plugin` from the plugin directory; false as above.
  void removePlugin(const std::string& plugin, std::function<void(bool)> done);
  // The command table's `plugin` row; nullopt when the line is not it.
  std::optional<CommandResult> pluginCommand(const std::string& cmd, const Respond& respond);

  // --- world backups (kvinstance_backup.cpp) ---
  // What a backup status request answers; toDict() gives the keys in the
  // order status, ftp, message, file, time.
  struct BackupStatus {
    std::string status;
    std::string ftp;
    std::string message;
    std::string file;
    Value time;
    Dict toDict() const;
  };
  // Starts a backup of the world into "<world>-tmp.zip" with the archive
  // command (save-off first), or records in backupMessage why it did not.
  // Ignored while a backup or an unpack (a restore) runs. The built-in chat
  // command calls it too.
  void startBackup() override;
  // Advances the backup (collects the archive command, sends save-on, hands
  // the rotation of the older archives and the install of the new one to
  // the record's queue) and reports where it stands: while that file work
  // is outstanding (backupFilesBusy()) the state before it. Also
  // backupTimer's callback. `mayWait`: the caller answers once
  // backupFilesBusy() has ended (a status command), so the first read of
  // the record may wait for the queue's earlier work.
  BackupStatus getBackupStatus(bool mayWait = false);
  // The command table's `backup` row: start, status, list, restore; nullopt
  // when the line is not this command. While the file work that decides
  // the state is outstanding, start, status and restore answer once it has
  // ended, in the order they came (CommandResult nullopt: answered later
  // through `respond`); a broadcast's answer is the state at hand.
  std::optional<CommandResult> backupCommand(const std::string& cmd, const Respond& respond,
                                             bool broadcast = false);

  // --- archive unpack (kvinstance_unpack.cpp) ---
  // Unpacks the zip archive `file` (absolute, or relative to `dir`) into
  // `dir` below the server directory with the unpack command, in the
  // background, after the checks: the archive's size and member count
  // always, single-user the links always, the member names unless
  // `skipCheck`. nullopt when the command was started, else "inprogress",
  // "invalid" or "forbidden".
  // With `read` the checks judge that reading (made off the loop by
  // readArchive) instead of reading the archive here.
  struct ArchiveReading;
  // With `later`, nothing starts: the checked command line is left there
  // for launchUnpack(), and until then the slot is taken (unpackStarting_).
  struct UnpackLaunch {
    std::string file;
    std::vector<std::string> argv;
    std::string cwd;
  };
  std::optional<std::string> startUnpack(const std::string& file, const std::string& dir = "",
                                         bool skipCheck = false,
                                         const ArchiveReading* read = nullptr,
                                         UnpackLaunch* later = nullptr);
  // Starts what startUnpack left in `launch`; "invalid" when it cannot.
  std::optional<std::string> launchUnpack(UnpackLaunch launch);
  bool unpackStarting_ = false;
  // Reads the archive `file` (absolute, or relative to `dir`) for the checks
  // of an unpack into `dir` (the names when `namesToo`), as `who` with its
  // `files` in the user mode `multiuser`; with `wantNames` also the member
  // names as archiveMembers reads them. Any thread; never throws Error (a
  // failure is part of the reading).
  static std::shared_ptr<ArchiveReading> readArchive(const UaServer& who,
                                                     std::shared_ptr<ServerDir> files,
                                                     bool multiuser, const std::string& svDir,
                                                     const std::string& file,
                                                     const std::string& dir, bool namesToo,
                                                     bool wantNames);
  // The end of a finished download: the unpack of an archive (over its
  // reading `read`, none for a plain file), the `bgplugin` record and the
  // last status line.
  void recordDownload(const PluginDownloadParams& p, const std::shared_ptr<ArchiveReading>& read);
  // The member names of a reading made with `wantNames`, or nullopt with
  // the error's text in `failed`.
  static std::optional<std::vector<std::string>> readingNames(const ArchiveReading& read,
                                                              std::string& failed);
  // The checks of an unpack over a reading: a refusal word (logged), or
  // nullopt.
  std::optional<std::string> judgeArchive(const ArchiveReading& read, const std::string& file,
                                          bool namesToo);

  // --- resources (kvinstance_resources.cpp) ---
  // The resource report: six figures in the order pid, CPU %, memory % (of
  // the configured `memory`), host memory %, resident MiB, CPU count. Six
  // integer zeros without processInfo; else the pid and the CPU count as
  // integers and the rest as reals. Measures the process and all its
  // descendants at most once per resourceCheckDelay seconds (monotonic;
  // lastUsagePoll then holds monotonic seconds), else answers the figures
  // of the last measurement. A container server without processInfo first
  // asks the container client for its process (dockerPidCommand, 2 s).
  struct ResourceFigures {
    Value pid = Value(0), cpu = Value(0), memory = Value(0), sysMemory = Value(0),
          memoryRss = Value(0), cores = Value(0);
  };
  ResourceFigures getProcessInfo();
  // Used disk space of the server's account in whole MiB, -1 when quotas are
  // not in use or the check failed; checked through the user agent at most
  // once per quotaCheckDelay seconds (monotonic; lastQuotaPoll then holds
  // monotonic seconds).
  std::int64_t getQuotaUsage();
  // Binds the server's process and all its descendants to `cpus` (through
  // the user agent in multi-user mode). (false, "No process information")
  // without processInfo or when its process is gone or its pid reused; else
  // (true, "") once every process was tried.
  CommandReply setAffinity(const std::vector<int>& cpus);
  // The command table's rows: "get resources" sends one dict row and
  // answers (true, ""); a line matching "^set_affinity ([\d,]+)" answers
  // setAffinity's pair, any other line nullopt (not this command).
  CommandResult getResourcesCommand(const Respond& respond);
  std::optional<CommandResult> setAffinityCommand(const std::string& cmd);

  // --- commands over files (kvinstance_commands_files.cpp) ---
  // Each answers nullopt for a line that is not its command. "cfgfile
  // <action>:<pattern>:<dir>:<data>" finds the files (CfgFile::find) and
  // sends their status rows ("check"), the content of the one file found
  // (actions "get..."), or rewrites it and sends the outcome (actions
  // "set..."); "get_params..." sends the start parameters of the server's
  // executable; "accept_eula..." writes the licence file.
  std::optional<CommandResult> cfgFileCommand(const std::string& cmd, const Respond& respond);
  std::optional<CommandResult> getParamsCommand(const std::string& cmd, const Respond& respond);
  std::optional<CommandResult> acceptEulaCommand(const std::string& cmd, const Respond& respond);
  // The CPU numbers of a set_affinity list: empty pieces and pieces that
  // are no int dropped.
  static std::vector<int> cpuList(const std::string& text);

  // The server's running process as the resource report sees it: its pid
  // (0: none) and, when known, its start time in clock ticks after boot.
  // Until the process I/O provides its handle's, the recorded `pid`.
  struct ProcessIdentity {
    int pid = 0;
    std::optional<std::uint64_t> startTicks;
  };
  ProcessIdentity serverProcess() const;
  // For the start sequence: sets processInfo to a handle on serverProcess()
  // (made for a DummyServer of id and dir), or to none when the process
  // statistics are unavailable, the handle cannot be made (INFO "Failed to
  // obtain process information: <kind> <text>") or the server runs in a
  // container (the report finds the container's process later).
  void openProcessInfo();

  // The handle on the server's process; none until a start or the container
  // lookup sets it, none again once a measurement finds the process gone.
  procstats::ProcHandle::Ptr processInfo;

  ServerHost& host() const { return host_; }

  // --- process I/O (kvinstance_io.cpp) ---
  // Hands a launched process to the instance: the start sequence's seam.
  // The process must have been started with prepareProcess's options (its
  // own session, stdin a pipe, stderr merged into stdout). Sets _fileno,
  // resets the rate window, and registers the output with the poller.
  void attachProcess(Process p);
  // Drops the process handle: takes the input descriptor out of the poller
  // (clearing regOut), unregisters the output, and leaves a child that still
  // runs to the process facility's reaper.
  void dropProcess();
  // One read of at most `max` bytes (0: readStdoutBytes) into `data`;
  // false only when the output ended and checkCrash returned false.
  bool readData(std::size_t max = 0);
  // The complete lines now available after reading up to kReadBlocksPerTurn
  // blocks of readStdoutBytes (see kvinstance_io.cpp for the split).
  std::vector<std::string> getLines();
  // The same into the first strings of `into` (grown when it has too few;
  // the strings after the count are left as they were): their count.
  std::size_t getLines(std::vector<std::string>& into);
  // The complete lines of `data`, taken out of it (the unfinished rest
  // stays; an overlong one is cut at kMaxPendingLine).
  std::vector<std::string> takeLines();
  std::size_t takeLines(std::vector<std::string>& into);
  // A console command from outside: intercepts stop/start/restart, maps the
  // first word through section `commands`, queues the rest.
  void command(const std::string& cmd) override;
  // command(), unless the line would go to a console that cannot take it
  // (no process of ours, or one that reads no input): then a WARNING says
  // why and nothing happens. Stop, start and restart need no console.
  bool sendCommand(const std::string& cmd) override;
  // Why a console line cannot reach the server's process now; empty when
  // it can.
  std::string consoleRefusal() const;
  // Queues one command line (encoded, LF-terminated) and writes what the
  // pipe takes now; false when it was not queued or a write failed hard.
  bool _send(const std::string& cmd);
  // Writes queued input without blocking (see kvinstance_io.cpp).
  bool handleSendQueue();
  // The end of console output; true when it counts as a crash.
  bool checkCrashed();
  // The stop callback: `callback` runs `delay` ms after the next stop has
  // cleaned up (none clears it and setupDone).
  void setStopCB(std::function<void()> callback, std::int64_t delay = 0) override;
  // Stops, then starts again restartDelay ms after the clean-up.
  void restart(bool cancelable) override;
  // Liveness: the server answered / end of a ping cycle on an answer.
  void pong() override;
  void checkPong();

  // --- supervision (kvinstance_supervise.cpp) ---
  // Whether the server's process lives: the handle's answer, else a probe
  // of `pid` (adopted from the pid file when 0, its identity checked by
  // isThisServer; a zombie has ended). A live server in
  // stopped/starting/running becomes "stopping". A file that is unreadable
  // or names no such process is removed and pidFileUnsound_ set (the
  // launch's record stays for adoptUnrecorded).
  bool _pidRunning();
  // Where `p` works (see thisServerAmong): in the server directory, and
  // named by no other server's pid file.
  bool worksInServerDir(pid_t p) const;
  // An adopted pid that still names its live process; changes nothing.
  bool adoptedAlive() const;
  // The end of an adopted process (no child of ours) is seen through a
  // pidfd on the main loop: the stop (or clean-up) goes on at once. So is
  // the end of a launched process whose output ended before it could be
  // reaped (watchLaunched): the end of the pipe, not of the process, drives
  // the stop otherwise, and a stage would wait out its full time.
  void watchAdopted();
  void watchLaunched();
  void armEndWatch(UniqueFd fd);
  void unwatchEnd();
  void processEnded();

 private:
  // (Private in its place: its destruction keeps its order among the fields.)
  UniqueFd endWatch;

 public:
  // Removes the pid file; a failure other than "missing" is logged. The
  // removal runs off the main loop, after every earlier write of the file.
  void _delPid();
  // Writes the pid file with `p` off the main loop, in order with the other
  // writes and removals of it, and without a flush to the disk (a server
  // whose file a crash lost is found by its launch mark). With `launch` a
  // failed write stops the process `p` (a later run of the daemon would
  // not find it by the file); otherwise it is logged.
  // `launchText`: the launch's record, written before the pid file.
  void writePidFileOffLoop(pid_t p, bool launch, std::string launchText = {});
  // Removes `path` (a pid file or the launch's record) off the loop, in the
  // pid file's order; `failed` runs on the loop with the reason, if any.
  void removeStateFileOffLoop(const std::string& path,
                              std::function<void(MinecraftInstance&, const std::string&)> failed);
  // Arms saveTimer when auto-save is on and saveInterval > 0.
  void startSaveTimer();
  // Set while a start's settings and row load (a second start is refused).
  bool startPending = false;
  // Start time of the adopted pid (later probes must find the same).
  std::optional<double> pidStartTime;

  // --- the server's own log file (kvinstance_logfile.cpp) ---
  // The start sequence's log-file step, before the launch: stops the
  // watcher, closes the log, reads the settings logFile, logRotateSize,
  // logPersistent, logBackupCount, followLog, logMaxRead, logCheckInterval
  // and logRotateCheckInterval from cfg, and arms logFileWatcher (following:
  // INFO "Following log file ..." and one check at once). Negative intervals
  // and a logMaxRead below 1 keep their defaults with a WARNING naming the
  // key; an interval of 0 keeps the watcher's interval.
  void startLogFile();
  // Forgets the read position and closes the reader (DEBUG "Closed server
  // log" when one was held).
  void closeLog();
  // One look at the file (logFileWatcher's callback): follows new text into
  // the console while followLog (a file empty at the first look is read
  // from its beginning), and rotates by size, while following only once
  // the file has been read to its end.
  void checkLogFile();
  // Rotates the file once `size` has reached logRotateSize.
  void rotateLog(std::int64_t size);
  // The copy-and-empty job of a rotation, on a worker thread; reads only
  // `params` ("src"; "count", the generations kept; "id", "dir", and
  // "base", the server directory that confines single-user paths). The copy
  // goes to a temporary name; only once it is complete do the generations
  // move down, the copy become "<src>.1" and the file get emptied. True when
  // the file was emptied; else a WARNING names the error.
  static bool detachLog(ThreadParams& params);

  // --- process preparation and the EULA (kvinstance_io.cpp) ---
  // Every child started in a server's name leads its own session and group,
  // so that the staged stop signals all of it; posix_spawn does it, nothing
  // of ours runs between fork and exec.
  static void prepareProcess(SpawnOptions& opts) { opts.setsid = true; }
  // Whether the server's executable (cfg's jardir/jarfile) exists: in the
  // daemon's own JAR directory anything there, a link only with its target;
  // elsewhere as the process of the user mode finds it
  // (ServerDir::executableExists).
  bool jarExists() const;
  // The same for `path` (a JAR directory and file), through `files`; any
  // thread.
  static bool jarExistsIn(ServerDir& files, const std::string& path);
  // Writes the EULA file into the server directory, confined to it; false
  // (with a WARNING) when that failed.
  bool acceptMinecraftEula();
  // The same as `who` (the server or its stand-in, which gets the lines), in
  // the server directory `svDir`; any thread.
  static bool writeMinecraftEula(const UaServer& who, const std::string& svDir,
                                 const std::string& name, const std::string& content);

  // The running process (none without one).
  std::optional<Process> process;
  // An unfinished line longer than this goes on as a line of its own.
  static constexpr std::size_t kMaxPendingLine = 64 * 1024;
  // How much room (strings and their text) a batch of lines keeps for the
  // next one: a flood's batch of 16 reads of 100-byte lines, not a few long
  // lines.
  static constexpr std::size_t kKeptLineBytes = 64 * 1024;

  // --- what the built-in chat commands use (ChatServer) ---
  const std::map<std::string, PlayerPtr>& onlinePlayers() const override { return players; }
  std::optional<double>& lastSaveTime() override { return lastSave; }
  std::int64_t saveDelaySeconds() const override { return userSaveDelay; }
  ScriptRunners& scriptRunners() override { return scripts; }
  // The operator scripts started for the server; `lastScript` is
  // scripts.last(), and the core's quit waits while it runs.
  ScriptRunners scripts;
  PlayerRows& playerRows() override { return playerRows_; }

 private:
  // The database work on the players' rows, one statement per name.
  // (Private in its place: its destruction keeps its order among the fields.)
  PlayerRows playerRows_;

 public:
  // ===== fields (names as the rest of the daemon uses them) =====
  // Public: what the core, the command table's rows and the tests read or
  // set. Fields nothing outside the instance needs are private: plain
  // values in the block at the end of the class, the others in their
  // places here (the order of declaration is the order of destruction).
  // Identity.
  bool valid_ = false;
  bool initialized = false;
  std::string baseDir;
  std::string pidFile;
  // The mark of the last launch, beside the pid file ("<id>.launch"):
  // written at the launch, removed when the server has ended.
  std::string launchFile;
  std::string svDir_;
  // files() and what it was made for.
  struct FilesFor {
    bool multiuser = false;
    const UserAgent* ua = nullptr;
    std::string svDir;
    bool operator==(const FilesFor&) const = default;
  };

 private:
  // (Private in its place: its destruction keeps its order among the fields.)
  mutable std::mutex filesLock_;  // guards files_ and filesFor_
  mutable std::shared_ptr<ServerDir> files_;
  mutable FilesFor filesFor_;

 public:
  std::unique_ptr<SvConfig> cfg;

  // The row (as stored where no conversion is listed).
  Value name;
  Value ip;
  Value port;
  std::string world;
  std::string dir_;
  Value maxPlayers;
  std::int64_t memory = 0;
  std::int64_t startMemory = 0;
  std::string jarfile;
  Value autosave;
  Value jardir;
  Value template_;
  Value setup;
  Value prev_jarfile;
  Value crash_check;
  Value quota = Value(0);

  // State and control.
  bool quitting_ = false;
  bool settingsLocked = false;
  std::function<void()> stopCallback;
  int stoppingPolls = 0;
  std::int64_t restartDelay = 3000;
  std::int64_t crashRestartDelay = 5000;
  std::string minecraftEula;
  std::int64_t additionalPorts = 0;
  // The context of the last start that reached cbStart (its `jarfile` is
  // the executable the start sequence runs).
  std::optional<StartContext> startContext;

  // Process and pipes.
  int pid = 0;
  int fd = -1;
  bool registered = false;
  // The input queue: encoded command lines (the first maybe partly written),
  // at most cmdQueueLimit of them holding at most kMaxInputBytes bytes.
  std::deque<std::string> dataOut;
  static constexpr std::size_t kMaxInputBytes = 256 * 1024;
  bool regOut = false;
  int sendFailures = 0;
  // A refusal episode of the input queue: the commands refused since it
  // last took one (0: it takes them), and the answer a refused command
  // gets. One WARNING opens an episode, one line with the count ends it.
  std::size_t refusedInputs = 0;
  std::string inputRefusal;
  void endInputRefusals();
  int readStdoutBytes = 0;
  int writeStdinBytes = 0;
  int cmdQueueLimit = 0;
  std::string data;
  // The strings of the last batch of lines, kept for the next one's text.
  std::vector<std::string> lineRoom_;
  std::string workingDir;

  // Console, chat, players. The console buffer keeps at most maxLogLines
  // lines and kMaxLogBytes bytes, the oldest dropped first.
  struct LineBytes {
    std::size_t operator()(const std::string& line) const { return line.size(); }
  };
  static constexpr std::size_t kMaxLogBytes = 1024 * 1024;
  mutable BoundedBuffer<std::string, LineBytes> logLines{kMaxLogBytes};
  std::int64_t maxLogLines = 120;
  std::int64_t maxChatLines = 120;
  std::int64_t savePlayerInfo = 2;
  std::int64_t rateLimit_ = 30;
  int lineCount = 0;
  bool dbgRawLine = false;
  bool dbgCleanLine = false;
  bool dbgParseLine = false;
  bool dbgParse = false;
  const Regex* _re_cmd = nullptr;
  const Regex* _re_stop = nullptr;
  const Regex* _re_start = nullptr;
  const Regex* _re_restart = nullptr;

  // Liveness.
  std::int64_t pongMode = KnownCommands;
  std::int64_t pingInterval = 30000;
  std::int64_t pingTimeout = 0;
  std::int64_t allowTimeouts = 1;
  int timeoutCount = 0;
  bool waitPong = false;
  bool gotPong = false;

  // Saves, backups, unpacking.
  std::int64_t saveInterval = 0;
  double randomDelay = 0;
  // When the save built-in last sent "save-all" (monotonic seconds; none:
  // not since the instance was made).
  std::optional<double> lastSave;
  std::int64_t userSaveDelay = 120;  // seconds
  // Backup state: none before the first status poll, then "none",
  // "running", "done" or "error" (the last backup or restore failed, or was
  // cut).
  std::optional<std::string> backup;
  std::string backupMessage;
  // The backup command; dropping it ends its group (the server removed, the
  // daemon shutting down).
  std::optional<ChildGroup> backupProc;
  // The end of what the backup command prints (its output and its errors in
  // one pipe, read on the main loop as it comes so that a verbose command
  // never waits for a full pipe): a failure names its last lines.
  OutputTail backupOutput;
  int backupOutputFd = -1;  // watched while not -1
  void watchBackupOutput();
  void readBackupOutput();
  // Takes what is left in the pipe and stops watching it.
  void endBackupOutput();
  void unwatchBackupOutput();
  // Removes "<world>-tmp.zip" (a cut or failed backup's); a missing one is
  // fine, another failure a WARNING.
  void removeTempArchive();
  // When the last accepted backup started, monotonic seconds (Timer::now()).
  std::optional<double> lastBackup;
  std::optional<ChildGroup> unpackProc;
  // The record of the last backup's or restore's outcome that outlives the
  // run (see kvinstance_backup.cpp): its file; written whole ("running",
  // "restoring" and the archive, "error" and the message; a failure to
  // write is a WARNING); removed after a success; read at the first status,
  // where a backup or restore still running in the record was cut by the
  // daemon's end.
  std::string backupRecordFile() const;
  void writeBackupRecord(const std::string& state, const std::string& text);
  void clearBackupRecord();
  // The first status's read of the record; `mayWait`: the status may wait
  // for it (see the definition).
  void readBackupRecord(bool mayWait);
  // The server has been forgotten (delete_): its record is gone and stays so.
  bool forgotten_ = false;
  // Every file operation of the backups (the record, the temporary archive,
  // the rotation) runs in the order it was asked for on the queue of the
  // server's id (backupRecordQueue), off the main loop. These say which
  // step's result the backup state waits for: the first status's read of
  // the record, the temporary archive's removal before the command starts,
  // the file work of the command's end.
  bool backupReading_ = false;
  bool backupStarting_ = false;
  bool backupEnding_ = false;
  bool backupFilesBusy() const { return backupReading_ || backupEnding_; }
  // Commands that wait for backupFilesBusy() to end, in their order.
  std::deque<std::function<void()>> backupWaiters_;
  void answerBackupWaiters();
  // Queues `cmd` among backupWaiters_ (at the front: `first`).
  void waitForBackupFiles(const std::string& cmd, const Respond& respond, bool first);
  // backupCommand's work for the matched line; nullopt inside: answered later.
  std::optional<CommandResult> runBackupCommand(const std::string& action, const std::string& arg,
                                                const std::string& cmd, const Respond& respond,
                                                bool broadcast, bool waited);
  // The status as it stands, without advancing it.
  BackupStatus backupStatusNow() const;
  // The state the record read at the first status says.
  void applyBackupRecord(const std::optional<BackupRecord>& r);
  // Starts the backup command once its temporary archive is gone.
  void startBackupCommand(std::vector<std::string> argv, bool removed, const std::string& why);
  // The restore's unpack ended with `code`: the backup state says how.
  void endRestore(int code);
  std::int64_t keepBackupCount = 3;

  // The server's own log file (kvinstance_logfile.cpp).
  bool followLog = false;
  std::optional<std::string> logFile;
  // The reader of the followed file, closed after every read and kept
  // (closed) until closeLog; none before the first open.
  struct LogReader {
    std::unique_ptr<UserFile> stream;  // from the server directory of either mode
    bool isOpen() const { return stream && !stream->closed(); }
    void close();
  };
  std::optional<LogReader> logFileFd;

 private:
  // Decodes the file's bytes (console output encoding, undecodable bytes
  // dropped); keeps a character split at a read's end for the next read.
  // (Private in its place: its destruction keeps its order among the fields.)
  std::optional<Codec> logDecoder;

 public:
  std::int64_t logFileSize = 0;
  std::int64_t logFileOffset = -1;
  std::int64_t logRotateSize = 0;
  int logBackupCount = 5;
  bool logPersistent = false;
  int logMaxRead = 4096;
  // The copy-and-empty job of the last rotation of a file the server keeps
  // open, and where following stood before it (resumed there when the job
  // could not empty the file, so nothing is parsed twice).
  struct LogRotation {
    std::shared_ptr<RunInThread> worker;
    std::shared_ptr<std::atomic<bool>> emptied;
    std::int64_t resumeAt = 0;
    bool settled = false;
  };
  std::optional<LogRotation> logInRotate;

  // Resources, quota, plugins.
  double cpuUsage = 0.0, memoryUsage = 0.0, sysMemoryUsage = 0.0, memoryRss = 0.0;
  std::int64_t resourceCheckDelay = 1;  // seconds
  double lastQuotaPoll = 0;
  std::int64_t quotaUsage = -1;
  // When the cached plugin list was scanned: monotonic seconds (Timer::now).
  double lastPluginScan = 0;
  std::int64_t pluginScanDelay = 5;  // seconds
  std::vector<PluginListEntry> plugins;

  // The plugin download, shared with its worker (instance/plugindownload.h).
  std::shared_ptr<PluginDownload> pluginDownload = std::make_shared<PluginDownload>();

  // Containers (copied from Global::docker; set again by each start).
  bool dockerEnabled = false;
  std::string dockerMounts;
  std::string dockerCommand;
  std::string dockerStopCommand;
  std::string dockerKillCommand;
  bool dockerMaskIp = true;
  std::string dockerImage;
  double dockerCpuFactor = 1.0;
  int dockerMemoryAdd = 0;
  std::string dockerIp;
  std::string dockerCleanupCommand;

  // The base directory lock object of the server's last start that took
  // the locks, whether this server holds its directory lock, and the world
  // it holds locked there.
  std::shared_ptr<BaseDirLock> lock;
  bool holdsBaseDirLock = false;
  std::optional<std::string> lockedWorld;
  // The start's process argument vector (the executable name the start
  // event is offered, _tmpJarfile, sits with the event attributes).
  std::vector<std::string> kvCmd;

  // Timers: made by a valid construction, none started.
  std::optional<Timer> pingTimer;
  std::optional<Timer> saveTimer;
  std::optional<Timer> backupTimer;
  std::optional<Timer> unpackTimer;
  std::optional<Timer> stopTimer;
  std::optional<Timer> stopCBTimer;
  std::optional<Timer> logFileWatcher;
  std::optional<Timer> downloadCheckTimer;

 private:
  // The event queue's steps: runs the pending events in order; starts the
  // head's script (nullopt) or answers it at once; the answer of a script;
  // the head's end.
  void runEvents();
  std::optional<bool> beginEvent(EventQueue::Pending& ev);
  void eventAnswered(ChildWatch::Result& result);
  bool applyEventAnswer(const EventQueue::Pending& ev, ChildWatch::Result& result);
  void endEvent(bool goesOn);
  // The console waits for the pending events: the output descriptor leaves
  // the poller; resumeConsole parses the held lines and puts it back.
  void holdConsole();
  void resumeConsole();
  // The stop that waits for the stop event's answer; `forced` once a stop
  // that cannot be vetoed has joined it.
  struct StopAsk {
    bool forced = false;
  };
  std::shared_ptr<StopAsk> stopAsk;
  // The first stage of a stop the stop event let through.
  void beginStop();
  // One line into the console buffer, the oldest dropped beyond maxLogLines.
  void keepLogLine(std::string line) const;
  // One entry into the chat buffer, the oldest dropped beyond maxChatLines.
  void keepChat(const Value& time, const std::string& sender, const std::string& message);
  // The stop's clean-up once the process has gone.
  void cleanUp();
  // The console buffer's part of log(): `line` is a time stamp, a blank and
  // from byte `at` on the text, which is masked, prefixed and offered to the
  // console-line script before it is kept.
  void pushConsoleLine(std::string line, std::size_t at) const;
  // Sends TERM (kill false) or KILL to the server's process group, through
  // the container client or the user agent where those run it.
  void deliver(bool kill);
  void construct(const Value& id, const Row* data);
  void createDirectory();
  void stopTimers();
  // The settings map from a cursor of (key, value) rows.
  static std::map<std::string, Value> settingsMap(KestrovaneCursor* res);
  void applySettings(const std::map<std::string, Value>& s, bool startList);
  // The checks of an unpack (the names only when `namesToo`): a refusal
  // word, or nullopt.
  std::optional<std::string> checkArchive(const std::string& file, const std::string& dir,
                                          bool namesToo);
  // The member names of the archive `file` (absolute, or relative to
  // `dir`, the directory below the server directory it unpacks into), in
  // the archive's order, read in the server's mode as the check reads it.
  // Throws Error.
  std::vector<std::string> archiveMembers(const std::string& file, const std::string& dir);
  // A backup child's environment, working directory and standard streams.
  SpawnOptions childOptions(std::vector<std::string> argv, const std::string& cwd) const;

  // ===== private fields (what nothing outside the instance reads) =====
  // Plain values only: the fields whose destruction has effects (timers,
  // processes, child groups, watches) keep their places above, since the
  // order of declaration is the order of construction and destruction.

  // Loading.
  // The one-row load; its 23 columns in the order refresh() takes them.
  static const char* const loadQuery;
  static const char* const autostartQuery;
  static const char* const idListQuery;
  // The panel settings a start loads (18 keys) and a refresh loads (8 keys),
  // in the order they are applied.
  static const std::vector<std::string> startSettingKeys;
  static const std::vector<std::string> refreshSettingKeys;

  // Identity and the row (read through id(), autostart(), paramString() and
  // the command variables).
  int id_ = 0;
  Value autostart_;
  Value defaultLevel;
  Value daemon_id;
  Value announceSave;
  Value kickDelay;
  Value paramString_;
  // The row's `suspended` (suspended()); a move changes it (beginMove,
  // moveArrived).
  bool suspended_ = false;

  // State the panel sees (state(); setState() for the console's blocks).
  std::string state_ = "stopped";
  // The template set-up this server waits for (none: no set-up is current).
  // Set by the template service (beginSetup), cleared by its completion
  // (endSetup) or by a start that gives it up after
  // Global::templateSetupTimeout seconds.
  std::shared_ptr<SetupProcess> setupProcess;
  // The set-up of the current start is complete (setupApplied); a start
  // that names no executable, a stop callback of none and the clean-up
  // clear it.
  bool setupDone = false;
  // The move of this server to another daemon (movemark.h), shared with the
  // move's thread: set by beginMove and movedAway.
  std::shared_ptr<MoveMark> moveMark;
  bool nonInteractive = false;

  // The start sequence and the adoption.
  // Set during startAgain's call of start.
  bool retryStart_ = false;
  // Set by _pidRunning when it removed a pid file that was unreadable or
  // named no process of this server.
  bool pidFileUnsound_ = false;
  // A finished plugin download whose archive is being read off the loop.
  bool downloadRecording_ = false;
  // The writes and removals of the pid file, in order, off the main loop.
  OffLoopSequence pidFileOps_;

  // Process I/O.
  int _fileno = -1;
  // How many blocks of readStdoutBytes one readable event takes at most
  // while output waits: a flooding server is read faster, and every other
  // server still gets its turn after that many.
  static constexpr int kReadBlocksPerTurn = 16;
  double nextRateReset = 0;

  // Event scripts: the transfer attributes of the latest event of their
  // kind (the others are public above).
  Value _lastChatTime;
  std::string _lastChatSender;
  std::string _lastChatMessage;
  Value _lastPlrId = Value(0);
  std::string _lastPlrName;
  std::string _lastPlrIp;
  std::string _lastPlrBanned;
  std::int64_t _lastPlrLevel = 0;
  // How long the output of an event script that has ended is still read
  // (something it left behind may hold its pipes open).
  static inline std::chrono::milliseconds callbackExitGrace{1000};
  // Bytes kept of each output stream of an event script; the rest is read
  // and dropped.
  static constexpr std::size_t kEventOutputKeep = 1 << 20;

  // Backups and unpacking.
  // The current archive's time: whole seconds from its mtime, fractional
  // (wall clock) when a backup ended.
  Value backupTime = Value(0);
  // The archive the unpack in unpackProc restores (`backup restore`), whose
  // end is the backup state's; none for other unpacks.
  std::optional<std::string> restoring_;
  std::int64_t userBackupDelay = 300;  // seconds

  // Resources and containers.
  double lastUsagePoll = 0;
  std::string dockerArguments;
  std::string dockerPidCommand;
  bool dockerCleanup = false;

  // Tests reach the private fields through this (tests/support/instance_access.h).
  friend struct InstanceAccess;

  ServerHost& host_;
};

}  // namespace kv
