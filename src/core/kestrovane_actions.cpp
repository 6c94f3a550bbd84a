// The seven actions of the daemon object and the steps they share: the
// running check, pid files, the privilege drop and detaching, and the hand
// over to the core.
//
// Order of a start: running check (nothing changed before it), set-up with
// the starting account's rights, privilege drop and detaching, pid file (so
// it names the process that stays and belongs to the daemon account), core.

#include <unistd.h>

#include "base/errors.h"
#include "base/exitpath.h"
#include "base/globals.h"
#include "base/logging/logging.h"
#include "core/kestrovane.h"
#include "core/kestrovane_privs.h"
#include "core/minebridge.h"
#include "core/pidfile.h"
#include "core/startup_exit.h"
#include "core/startup_limits.h"
#include "core/startup_signal.h"
#include "instance/kvinstance_factory.h"
#include "services/ftpd/server.h"

namespace kv {

void KestrovaneDaemon::runAction() {
  if (action == "start") {
    start();
  } else if (action == "stop") {
    stop();
  } else if (action == "restart") {
    restart();
  } else if (action == "set_permissions") {
    set_permissions();
  } else if (action == "start_ftp") {
    start_ftp();
  } else if (action == "stop_ftp") {
    stop_ftp();
  } else if (action == "restart_ftp") {
    restart_ftp();
  } else {
    throw std::logic_error("unknown action " + action);
  }
}

// --- pid files ---

std::optional<pid_t> KestrovaneDaemon::checkRunning(bool ftp) {
  return checkRunningPid(ftp ? ftpPidFile : pidFile, err_);
}

void KestrovaneDaemon::updatePidFile(bool ftp) {
  // Registered first, so that it also runs when the write fails.
  addExitHandler([ftp] {
    if (auto self = Global::kestrovane) self->delPidFile(ftp);
  });
  try {
    writePidFile(ftp ? ftpPidFile : pidFile, ::getpid());
  } catch (const OsError& e) {
    std::string msg = std::string("Failed to create pid file: ") + e.what();
    error("%s", msg);
    err_ << msg << std::endl;
    throw StartupExit{1};
  }
  // The user agent id is not put into Global::env: every child would inherit
  // it. The user agent client adds it to its own runs (userAgentIdEnv).
}

void KestrovaneDaemon::delPidFile(bool ftp) {
  try {
    removePidFile(ftp ? ftpPidFile : pidFile);
  } catch (const OsError& e) {
    error("Failed to delete the pid file: %s", e.what());
  }
}

void KestrovaneDaemon::shutdown(bool ftp) {
  stopRunning(ftp ? ftpPidFile : pidFile, ftp ? "FTP server" : "Daemon", out_, err_);
}

// --- privilege drop and detaching ---

void KestrovaneDaemon::changeUser() {
  kv::changeUser(uid, gid, Global::env);
}

void KestrovaneDaemon::detachContext() {
  kv::detachContext();
}

void KestrovaneDaemon::closeStdStreams() {
  kv::closeStdStreams();
}

void KestrovaneDaemon::checkDaemonize() {
  changeUser();
  if (!noDaemon) {
    detachContext();
    closeStdStreams();
  }
}

// --- the core ---

// The core object. The FTP server process makes one too (without a control
// socket) and never runs it: the FTP server finds the directories through it.
void KestrovaneDaemon::initDaemon() {
  Global::daemon = std::make_shared<MinecraftBridge>(baseDir, daemonDir, dataDir, serversDir,
                                                     jarDir, std::move(server), noStart,
                                                     autostartDelay, startupServerUpdate);
  Global::daemon->setServerFactory(std::make_shared<InstanceFactory>(Global::daemon->serverHost()));
}

// --- actions ---

void KestrovaneDaemon::beginStart(bool ftp) {
  if (auto pid = checkRunning(ftp)) {
    err_ << (ftp ? "The FTP server" : "The daemon") << " seems to be running (pid " << *pid
         << " from pid file " << (ftp ? ftpPidFile : pidFile) << std::endl;
    throw StartupExit{1};
  }
  checkStartupInterrupt();
  setup();
  checkStartupInterrupt();
}

void KestrovaneDaemon::start(bool doStart) {
  out_ << "Starting daemon" << std::endl;
  beginStart(false);
  if (!doStart) {
    out_ << "Permissions set, exiting." << std::endl;
    throw StartupExit{0};
  }
  checkDaemonize();
  raiseDescriptorLimit();
  debug("Stream encoding: %s in, %s out", Global::encodingIn(), Global::encodingOut());
  info("Daemon ID %s", Global::id);
  updatePidFile(false);
  checkStartupInterrupt();
  initDaemon();
  checkStartupInterrupt();
  // The core takes over; it ends the process itself.
  Global::daemon->run();
}

void KestrovaneDaemon::set_permissions() {
  start(false);
}

void KestrovaneDaemon::start_ftp() {
  if (!ftpEnabled) {
    err_ << "The built-in FTP server is disabled, please set the \"enabled\" setting in the [ftp] "
            "section of your kestrovane.conf file to True to enable it"
         << std::endl;
    throw StartupExit{1};
  }
  out_ << "Starting FTP server for daemon ID " << Global::id << std::endl;
  beginStart(true);
  checkDaemonize();
  raiseDescriptorLimit();
  updatePidFile(true);
  checkStartupInterrupt();
  initDaemon();
  // SIGINT, SIGTERM and SIGHUP end the serving in order; the process then
  // ends along its normal exit path (the pid file goes).
  if (Global::ftpd) {
    if (int status = Global::ftpd->startFtpd(true)) throw StartupExit{status};
  }
}

void KestrovaneDaemon::stop() {
  shutdown(false);
}

void KestrovaneDaemon::stop_ftp() {
  shutdown(true);
}

void KestrovaneDaemon::restart() {
  stop();
  start();
}

void KestrovaneDaemon::restart_ftp() {
  stop_ftp();
  start_ftp();
}

}  // namespace kv
