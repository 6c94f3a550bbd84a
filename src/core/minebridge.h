#pragma once
// MinecraftBridge: the core of the daemon process. It drives the main event
// loop (EventLoop::main(): one poll wait, the timers, a handler per
// descriptor, the before-sleep hooks), the daemon's
// row in table `daemon`, the registry of loaded servers with its asynchronous
// loading, the autostart queue, the operator console on standard input and
// the orderly shut-down. Exactly one exists per daemon process, kept in
// Global::daemon; every method runs on the main loop thread.
//
// The class is split by concern over several files:
//   minebridge.cpp           construction, run(): start-up and the main loop
//   minebridge_poll.cpp      the handlers of its descriptors and servers' pipes
//   minebridge_console.cpp   operator console and printResponse
//   minebridge_registry.cpp  server registry and command forwarding callbacks
//   minebridge_daemonrow.cpp daemon row, token and periodic check
//   minebridge_shutdown.cpp  autostart queue, quit, signals, exit clean-up
//   minebridge_commands.cpp  the daemon command table (handleCommand)
//   minebridge_jarcmds.cpp   the executable commands (updatejar, downloadjar,
//                            deletejar) and the start-up server update
//
// Parts it holds or is given:
//   ControlServer  the listening socket and the control connections
//                  (control_server.h); it registers its own handlers on the
//                  main loop.
//   ServerFactory  how servers are loaded (instance/managedserver.h); the
//                  server instance layer implements it. Without one, loading
//                  a server fails.

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/eventloop.h"
#include "base/signalpipe.h"
#include "base/timer.h"
#include "base/unique_fd.h"
#include "core/control_server.h"
#include "instance/managedserver.h"
#include "protocol/reply.h"
#include "workers/scheduler.h"
#include "workers/servermove.h"

namespace kv {

class WebUpdater;

class MinecraftBridge {
  // Callbacks that may outlive the object (database, timers, loads) hold a
  // weak reference to this and do nothing once it is gone. Declared first:
  // members built in the constructor already hand it out.
  std::shared_ptr<int> life_ = std::make_shared<int>(0);

 public:
  using ServerPtr = std::shared_ptr<ManagedServer>;
  using LoadCallback = std::function<void(ServerPtr)>;

  MinecraftBridge(std::string baseDir, std::string daemonDir, std::string dataDir,
                  std::string serversDir, std::string jarDir, UniqueFd server, bool noStart,
                  int autostartDelay, std::string startupServerUpdate);
  ~MinecraftBridge();
  MinecraftBridge(const MinecraftBridge&) = delete;
  MinecraftBridge& operator=(const MinecraftBridge&) = delete;

  // The start-up sequence, then the main loop; never returns. Ends through
  // exitProcess (the shut-down, a fatal start-up failure) or by throwing a
  // failure of a start-up step to the caller.
  [[noreturn]] void run();
  // The start-up sequence alone: wake-up pipe, database, daemon row,
  // signals, listening, poller, console, autostart, check timer.
  void startUp();
  // One turn of the main loop: due timers, ready descriptors, a pending
  // quit request, then the wait until the next timer.
  void turn();

  // --- parts ---
  ControlServer& controlServer() { return *control_; }
  void setServerFactory(std::shared_ptr<ServerFactory> f) { factory_ = std::move(f); }

  // --- directories (never change; other threads may read them) ---
  const std::string baseDir;
  const std::string daemonDir;
  const std::string dataDir;
  const std::string serversDir;
  const std::string jarDir;

  // --- state (main thread) ---
  bool doQuit = false;
  bool quitting = false;
  const bool noStart;
  const std::string startupServerUpdate;
  std::map<int, ServerPtr> kvServers;
  std::map<int, std::vector<LoadCallback>> loadingServers;
  std::deque<int> autostart;
  Timer autostartTimer;               // every autostartDelay ms: checkAutostart
  std::unique_ptr<Timer> checkTimer;  // every daemonCheckInterval ms: check
  // Scheduled tasks: made by startUp, lives with the core.
  std::unique_ptr<Scheduler> scheduler;
  // The executable updater made last (start-up update, updatejar,
  // downloadjar); kept after its thread has ended until the next start
  // replaces it.
  std::shared_ptr<WebUpdater> updater;
  // The server move coordinator (finishmove, the unpack queue); made with
  // the core, lives with it.
  std::unique_ptr<ServerMove> serverMove;

  // --- registry ---
  // The registered server of that id, or with load true one loaded with a
  // blocking query. Nothing for an id that is not a decimal integer, an
  // unknown or unusable server, or when servers cannot be loaded.
  ServerPtr serverById(const std::string& id, bool load);
  ServerPtr serverById(std::int64_t id, bool load);
  // Calls cb once with the server or nullptr: at once when the answer is
  // known, else on the main loop when the one load query for that id ends.
  void loadServer(const std::string& id, LoadCallback cb);
  void loadServer(std::int64_t id, LoadCallback cb);
  // Inside a LoadCallback called with nullptr: true when the server's row
  // could not be read (a database error), false when there is no such
  // server. Nothing is kept of a failed load: the next one queries again.
  bool loadFailed() const { return answeringFailedLoad_; }
  void registerServer(const ServerPtr& server);
  void unregisterServer(const ManagedServer& server);
  // At start-up: every server whose pid file (servers directory,
  // "<id>.pid") names a live process is loaded and offered the process
  // (ManagedServer::adoptRunning), in ascending id order; then every server
  // whose launch mark (base/launchmark.h) a live process outside the
  // daemon's tree carries is offered those processes
  // (ManagedServer::adoptLaunched). One that takes none is unloaded again.
  void adoptOrphans();
  // What server instances see of the core (poller, registry, quitting); the
  // factory hands it to every instance it makes. Lives as long as the core.
  ServerHost& serverHost() { return host_; }

  // Continuations of the server command forwarding.
  void cbSendToServer(const ServerPtr& server, const std::string& id, const std::string& cmd,
                      const Respond& respond);
  void cbSendToAll(const std::vector<std::int64_t>& ids, const std::string& cmd,
                   const Respond& respond);
  void cbSendBroadcastToServer(const ServerPtr& server, const std::string& cmd,
                               const Respond& respond);

  // --- descriptors on the main loop ---
  EventLoop& loop() { return loop_; }
  // A server's pipe: watch fd for input (POLLIN|POLLPRI) / for output
  // (POLLOUT) instead, with the handler of server `id`: input runs its
  // parseLines, output its handleSend (while it has a process), an error or
  // hang-up alone ends the communication (checkCrash of the server whose
  // output it is). A descriptor is never watched both ways by the core.
  // Without an id the descriptor has no owner: it is dropped at its first
  // report. isSocket only matters on hosts without poll and is ignored here.
  void pollRegister(int fd, int id = 0, bool isSocket = true);
  void pollRegisterOut(int fd, int id = 0, bool isSocket = true);
  // Stop watching fd; unknown fds are ignored.
  void pollUnregister(int fd);
  // Watches the main loop's wake-up pipe (Global::dbReady): its handler runs
  // the finished database callbacks and the ends of work done off the loop
  // (offLoop).
  void watchDbReady();
  // Waits at most sleepMs (negative waits 0, fractions dropped) and keeps
  // what became ready; never throws.
  void poll(double sleepMs);
  // Hands every ready descriptor to its handler; never throws.
  void pollHandle();
  bool pollWatching(int fd) const { return loop_.watching(fd); }
  short pollEvents(int fd) const { return loop_.events(fd); }

  // --- operator console ---
  // The respond of console commands: status lines print their message
  // alone, data lines and dict rows print after ">\t".
  void printResponse(const Reply& reply);
  Respond consoleRespond();
  // Makes standard input non-blocking and watches it unless it is at its end.
  void setupConsole();
  bool stdinOpen() const { return stdinOpen_; }

  // --- daemon row ---
  // Makes Global::token once, then queues the write of this daemon's row
  // (falling back to the five columns of an old table) and the removal of
  // other daemons' rows that carry the same token.
  void insert();
  void cbInsertError();
  // The periodic daemon check: rewrites the row.
  void check();
  // "<id>_" and the 32 lower-case hex digits of an MD5 digest over 20 bytes
  // from the system's random source and the process id.
  static std::string makeToken(int daemonId);

  // --- autostart and shut-down ---
  // One autostart tick: starts the next queued server that is set to start.
  void checkAutostart();
  // Begins the orderly shut-down: every server is asked to stop, and the
  // quit check ends the process once none is left.
  void quit();
  void _checkQuit();
  // SIGINT, SIGTERM and SIGHUP, handled on the main loop: only sets doQuit.
  void sighandler(int signum);
  // Exit handler: stops the registered servers, closes the connections and
  // the listening socket of the core in Global::daemon.
  static void cleanup();

  // --- the daemon command table (minebridge_commands.cpp) ---
  CommandResult handleCommand(const std::string& cmd, const Respond& respond);
  // The daemon command "initialize <id>", answered through `respond` once
  // the server's directory (and account) is made off the loop.
  void initializeOffLoop(std::int64_t id, bool watched, const Respond& respond);
  // "server <target>: <cmd>": one server (by id), all of this daemon's,
  // the running or the loaded ones.
  CommandResult routeServerCommand(const std::string& target, const std::string& cmd,
                                   const Respond& respond);
  // "delinstance <id> [word]": stops and forgets the server; with the word
  // "deleteDir" its base directory is deleted once it has left the registry.
  CommandResult delInstance(const std::string& token, const std::optional<std::string>& arg);
  void cbDeleteServer(const ServerPtr& server, std::int64_t id,
                      const std::optional<std::string>& arg);
  // Deletes servers directory + `dir` on a worker thread unless a loaded
  // server still uses that directory.
  void deleteBaseDirIfUnused(std::int64_t id, const std::string& dir);

  // --- the executable commands (minebridge_jarcmds.cpp) ---
  // Takes the line when it is "updatejar", "downloadjar" or "deletejar" (the
  // result in `result`); false for any other line.
  bool jarCommand(const std::string& cmd, const Respond& respond, CommandResult& result);
  // "updatejar <action>:<arg>": start, update, install, list, or the status
  // report (status and any other word).
  CommandResult updateJar(const std::string& action, const std::string& arg,
                          const Respond& respond);
  // "downloadjar <name> :<jar location> :<conf location>".
  CommandResult downloadJar(const std::string& name, const std::string& jarUrl,
                            const std::string& confUrl, const Respond& respond);
  // "deletejar <name> :<mode>": mode both, file or conf; never a directory.
  // The removal runs off the loop; the answer comes once it is done.
  CommandResult deleteJar(const std::string& name, const std::string& mode, const Respond& respond);
  // The status records of `updater` as dict rows.
  CommandResult updaterStatus(const Respond& respond);
  // The executables server `arg` may use, as dict rows.
  CommandResult listJars(const std::string& arg, const Respond& respond);
  // The start-up step: refreshes the executables and their configuration
  // files as startupServerUpdate asks ("base", "initial", "binary", "conf",
  // "both"); the daemon does not wait for it.
  void startupUpdate();

 private:
  // Reads standard input and runs its lines, within the bounds of one turn.
  void handleConsole();
  // Splits input into stdinLines_, cutting an overlong line.
  void takeConsoleInput(std::string_view bytes);
  // Runs at most `max` waiting lines; how many ran.
  int runConsoleLines(int max);
  void handleSignals();
  std::function<void()> runLater(int ms, std::function<void()> fn);
  void runConsoleLine(const std::string& raw);
  // Registers fd on the loop with handler h; remembered for the destructor.
  void watchOwn(int fd, short events, EventLoop::Handler h);
  void onServerFd(int fd, int id, short revents);
  void onStdin(short revents);
  std::int64_t toId(const std::string& id, bool& ok) const;
  void _notifyLoaded(int id, const ServerPtr& server, const LoadCallback& first,
                     bool failed = false);
  bool answeringFailedLoad_ = false;
  void cbSvLoaded(int id, const ServerFactory::Make& make, const LoadCallback& first);
  void cbSvLoadError(int id, const LoadCallback& first);

  // The core as a ServerHost; a member because `quitting` is already the
  // name of the core's flag.
  class Host : public ServerHost {
   public:
    explicit Host(MinecraftBridge& core) : core_(core) {}
    void pollRegister(int fd, int id) override { core_.pollRegister(fd, id, false); }
    void pollRegisterOut(int fd, int id) override { core_.pollRegisterOut(fd, id, false); }
    void pollUnregister(int fd) override { core_.pollUnregister(fd); }
    void unregisterServer(const ManagedServer& server) override { core_.unregisterServer(server); }
    bool quitting() const override { return core_.quitting; }
    // The workers the instance reaches through its host.
    bool templateCheckSetup(const std::shared_ptr<TemplateServer>& server) override;
    CommandResult pluginInstaller(MinecraftInstance& server, const std::string& action,
                                  const std::string& data, bool compat) override;
    CommandResult moveServer(MovingServer& server, std::int64_t targetDmn) override;

   private:
    MinecraftBridge& core_;
  };
  Host host_{*this};

  UniqueFd pendingServer_;  // the bound control socket until run() listens
  std::unique_ptr<ControlServer> control_;
  // One-shot callbacks of the control port (listener retries), by ticket.
  std::map<std::uint64_t, std::unique_ptr<Timer>> later_;
  std::uint64_t nextLater_ = 0;
  std::shared_ptr<ServerFactory> factory_;
  EventLoop& loop_;
  std::set<int> watched_;  // descriptors the core registered (unwatched when it goes)
  std::unique_ptr<SignalPipe> signals_;
  std::unique_ptr<Timer> quitTimer_;
  // Quit checks that found downloads still ending (each aborted at quit).
  int quitDownloadChecks_ = 0;
  bool stdinOpen_ = false;
  // The operator console's bounds: one read, the longest line kept, the
  // lines run and the reads made in one turn.
  static constexpr std::size_t kConsoleBlock = 16 * 1024;
  static constexpr std::size_t kConsoleMaxLine = 64 * 1024;
  static constexpr int kConsoleLinesPerTurn = 64;
  static constexpr int kConsoleBlocksPerTurn = 16;
  std::string stdinBuf_;                // the line being read (at most kConsoleMaxLine)
  bool stdinCut_ = false;               // the rest of an overlong line is being dropped
  std::deque<std::string> stdinLines_;  // complete lines waiting for their turn
  bool consoleQueued_ = false;          // a later turn runs handleConsole
  int consoleRan_ = 0;                  // lines run in this turn
  EventLoop::HookId consoleHook_ = 0;   // resets consoleRan_ before each wait
};

}  // namespace kv
