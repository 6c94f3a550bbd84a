// Construction of the core, its start-up sequence and the main loop.

#include "core/minebridge.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <exception>

#include "base/blocking.h"
#include "base/errors.h"
#include "base/exitpath.h"
#include "base/fs.h"
#include "base/globals.h"
#include "base/logging/logging.h"
#include "base/process.h"
#include "core/childleftovers.h"
#include "core/schedulerhost.h"
#include "db/kvdb.h"
#include "instance/kvinstance.h"
#include "services/ftpd/server.h"
#include "workers/bgplugin.h"
#include "workers/svtemplate.h"

namespace kv {

MinecraftBridge::MinecraftBridge(std::string baseDir_, std::string daemonDir_, std::string dataDir_,
                                 std::string serversDir_, std::string jarDir_, UniqueFd server_,
                                 bool noStart_, int autostartDelay,
                                 std::string startupServerUpdate_)
    : baseDir(std::move(baseDir_)),
      daemonDir(std::move(daemonDir_)),
      dataDir(std::move(dataDir_)),
      serversDir(std::move(serversDir_)),
      jarDir(std::move(jarDir_)),
      noStart(noStart_),
      startupServerUpdate(std::move(startupServerUpdate_)),
      autostartTimer(autostartDelay,
                     [this, alive = std::weak_ptr<int>(life_)] {
                       if (!alive.expired()) checkAutostart();
                     }),
      pendingServer_(std::move(server_)),
      loop_(EventLoop::main()) {
  // The database workers find a relative SQLite file in the data directory.
  Global::dataDir = dataDir;
  Global::publish();
  ControlServer::Env env;
  env.handleCommand = [this](const std::string& line, const Respond& respond) {
    return handleCommand(line, respond);
  };
  env.loop = &loop_;
  env.inputPaused = [this] { return quitting; };
  env.runLater = [this](int ms, std::function<void()> fn) { return runLater(ms, std::move(fn)); };
  control_ = std::make_unique<ControlServer>(std::move(env));
  serverMove = std::make_unique<ServerMove>([this](int id) { return serverById(id, true); });
  // The exit clean-up, registered once, when the first core is made: later
  // than the logging's own exit handler, so it runs before the log closes.
  static const bool cleanupRegistered = (addExitHandler(&MinecraftBridge::cleanup), true);
  (void)cleanupRegistered;
}

bool MinecraftBridge::Host::templateCheckSetup(const std::shared_ptr<TemplateServer>& server) {
  return ServerTemplate::checkSetup(server);
}

CommandResult MinecraftBridge::Host::pluginInstaller(MinecraftInstance& server,
                                                     const std::string& action,
                                                     const std::string& data, bool compat) {
  return BgPlugin::create()->handle(server.shared_from_this(), action, data, compat);
}

CommandResult MinecraftBridge::Host::moveServer(MovingServer& server, std::int64_t targetDmn) {
  return ServerMove::moveServer(server, targetDmn);
}

std::function<void()> MinecraftBridge::runLater(int ms, std::function<void()> fn) {
  std::uint64_t ticket = nextLater_++;
  std::weak_ptr<int> alive = life_;
  auto timer = std::make_unique<Timer>(
      ms,
      [this, alive, ticket, fn = std::move(fn)] {
        if (alive.expired()) return;
        auto it = later_.find(ticket);
        if (it == later_.end()) return;
        // Keep the timer (and this callable) alive until the call returns.
        std::unique_ptr<Timer> self = std::move(it->second);
        later_.erase(it);
        fn();
      },
      true);
  timer->start();
  later_.emplace(ticket, std::move(timer));
  return [this, alive, ticket] {
    if (!alive.expired()) later_.erase(ticket);
  };
}

MinecraftBridge::~MinecraftBridge() {
  // The main loop outlives the core: none of its handlers may stay behind.
  for (int fd : watched_) loop_.unwatch(fd);
  if (consoleHook_) loop_.removeBeforeSleep(consoleHook_);
}

void MinecraftBridge::run() {
  startUp();
  // From here on the thread serves: it never waits on the disk, a process,
  // another thread or the database (the process's exit lifts the rule).
  blocking::LoopThread serving("main");
  for (;;) turn();
}

void MinecraftBridge::startUp() {
  // The wake-up pipe exists before any database worker that writes to it.
  Global::dbReady.open();

  // The database, with worker threads for callback queries.
  try {
    Global::db =
        std::make_shared<KestrovaneDb>(Global::dbString, Global::dbUser, Global::dbPassword, false);
  } catch (const std::exception& e) {
    error("Failed to initialize database, shutting down. Error: %s", e.what());
    exitProcess(1);
  }
  // However the process ends from here on (a failed start too), the
  // database's workers end and are joined before it does.
  addExitHandler([] {
    if (Global::db) Global::db->close();
  });
  // An SQLite file that is missing or unreadable will not come back by
  // itself (the daemon never creates it); a database server may still be
  // starting, so a server database is left to the retries of the row.
  if (Global::db->type() == "sqlite") {
    if (auto why = Global::db->checkDaemonTable()) {
      error("Failed to initialize database, shutting down. Error: %s", *why);
      exitProcess(1);
    }
  }

  // The daemon row, before the control port listens: the login handshake
  // needs the token.
  insert();
  check();

  // SIGINT, SIGTERM and SIGHUP (a closed terminal) become bytes on a
  // pipe that the loop reads; a closed pipe or socket gives EPIPE instead of
  // ending the process.
  signals_ = std::make_unique<SignalPipe>();
  signals_->catchSignal(SIGINT);
  signals_->catchSignal(SIGTERM);
  signals_->catchSignal(SIGHUP);
  ignoreSigpipe();

  // The CA bundle is looked up by its first user (Global::caBundle()), which
  // logs the bundle it found; an idle daemon never pays for the look-up.
  info("Daemon started, waiting for requests...");
  // The in-process FTP server runs on a thread of its own.
  if (!Global::ftpSeparate && Global::ftpd) Global::ftpd->startFtpd(false);

  // The message comes before the socket listens; listening registers
  // the socket with the poller.
  info("Kestrovane is listening on %s:%s", Global::ip, Global::port);
  if (pendingServer_ && !control_->listen(std::move(pendingServer_)))
    throw OsError::fromErrno(errno);

  // Watched from now on: the wake-up pipe, the signal pipe and the console.
  watchDbReady();
  watchOwn(signals_->fd(), EventLoop::kIn, [this](int, short) { handleSignals(); });
  setupConsole();

  // Servers an earlier run left running are taken over before anything
  // could start a second copy of one.
  adoptOrphans();
  // What the commands of an earlier run left (they died with it) goes
  // before any server or command of this run starts, and before the moves'
  // recovery changes the records that say which directories they wrote in.
  try {
    if (Global::db) removeChildLeftovers(*Global::db, procStartTime(::getpid()), setupScriptDir());
  } catch (...) {
    Global::bug();
  }
  // Moves an earlier run left unfinished end or go on, before autostart.
  try {
    serverMove->recover();
  } catch (...) {
    Global::bug();
  }

  // Autostart; its immediate result is not shown.
  if (!noStart) {
    try {
      handleCommand("autostart", consoleRespond());
    } catch (...) {
      Global::bug();
      exitProcess(1);
    }
  }

  // The periodic daemon check.
  {
    std::weak_ptr<int> alive = life_;
    checkTimer = std::make_unique<Timer>(Global::daemonCheckInterval, [this, alive] {
      if (!alive.expired()) check();
    });
    checkTimer->start();
  }
  // The start-up server update: downloads in the background while the
  // daemon serves.
  startupUpdate();

  // The scheduler; a daemon that cannot run its scheduled tasks does not
  // start.
  try {
    scheduler = std::make_unique<Scheduler>(std::make_shared<CoreSchedulerHost>(*this));
    // The outcomes an earlier run could not write back go first: those
    // tasks ran, and the first check must not run them again.
    scheduler->keepWriteBacksIn(fs::join(Global::dataDir, "scheduler-writebacks"));
    scheduler->schedule();
  } catch (...) {
    Global::bug();
    exitProcess(1);
  }
}

void MinecraftBridge::turn() {
  // Due timers first.
  try {
    loop_.checkTimers();
  } catch (...) {
    Global::bug();
  }
  // What the previous wait found ready.
  pollHandle();
  // A shut-down asked for by a signal begins once.
  if (doQuit && !quitting) {
    doQuit = false;
    info("Stopping Kestrovane.");
    quit();
  }
  // The work of the turn is finished (replies sent), then the loop sleeps
  // until the earliest timer, 5 s when none is started, not at all when a
  // hook left work for the next turn.
  loop_.beforeSleep();
  poll(loop_.sleepMs(5000));
}

}  // namespace kv
