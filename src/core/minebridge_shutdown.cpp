// The autostart queue, the orderly shut-down (signals, quit, the 500 ms quit
// check) and the core's exit clean-up.

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "base/childgroup.h"
#include "base/exitpath.h"
#include "base/globals.h"
#include "base/logging/logging.h"
#include "core/minebridge.h"
#include "workers/httpget.h"

namespace kv {

namespace {

std::vector<MinecraftBridge::ServerPtr> snapshot(
    const std::map<int, MinecraftBridge::ServerPtr>& servers) {
  std::vector<MinecraftBridge::ServerPtr> out;
  out.reserve(servers.size());
  for (const auto& [id, s] : servers) out.push_back(s);
  return out;
}

}  // namespace

void MinecraftBridge::checkAutostart() {
  if (quitting || autostart.empty()) {
    autostart.clear();
    autostartTimer.stop();
    return;
  }
  int id = autostart.front();
  autostart.pop_front();
  ServerPtr s = serverById(id, true);
  if (!s) return;  // gone or unusable; the next id waits for the next tick
  std::string flag = s->autostart();
  if (flag == "1" || flag == "true") s->start();
}

void MinecraftBridge::sighandler(int /*signum*/) {
  std::fputs("Shutting down...\n", stdout);
  std::fflush(stdout);
  info("Shutdown requested by signal.");
  doQuit = true;
}

void MinecraftBridge::handleSignals() {
  for (int sig : signals_->drain())
    if (sig == SIGINT || sig == SIGTERM || sig == SIGHUP) sighandler(sig);
}

void MinecraftBridge::quit() {
  quitting = true;
  // No peer keeps the daemon: every download ends now, whatever it receives.
  httpAbortAll();
  // The commands on servers' files (backups, unpacks, moves, set-ups) end
  // with the daemon: TERM now, KILL after the servers' kill wait; the
  // daemon exits once they are gone.
  childgroups::shutDown(std::chrono::milliseconds(Global::advanced.serverKillWaitTime));
  // No scheduled task starts any more; the outcomes not yet written back
  // are sent once more, and the exit waits a little for their answers.
  if (scheduler) scheduler->stop();
  for (const ServerPtr& s : snapshot(kvServers)) {
    // One server failing to stop must not leave the others running.
    try {
      s->setQuitting(true);
      s->stop();
    } catch (...) {
      Global::bug();
    }
  }
  std::weak_ptr<int> alive = life_;
  quitTimer_ = std::make_unique<Timer>(500, [this, alive] {
    if (!alive.expired()) _checkQuit();
  });
  quitTimer_->start();
}

void MinecraftBridge::_checkQuit() {
  if (childgroups::alive() > 0) return;
  for (const ServerPtr& s : snapshot(kvServers)) {
    bool busy = false;
    try {
      busy = s->collectChildren();
    } catch (...) {
      Global::bug();
    }
    if (!busy && s->state() == "stopped" && !s->scriptRunning()) unregisterServer(*s);
  }
  // An aborted download removes its temporary file within a second or so;
  // the exit waits for that, but never longer than a few checks.
  if (!kvServers.empty() || (httpRunning() != 0 && ++quitDownloadChecks_ <= 3)) return;
  if (scheduler) {
    if (!scheduler->settled()) return;
    // What is still unwritten is written back by the next run.
    scheduler->saveUnwritten();
  }
  exitProcess(0);
}

void MinecraftBridge::cleanup() {
  std::shared_ptr<MinecraftBridge> core = Global::daemon;
  if (!core) return;
  for (const ServerPtr& s : snapshot(core->kvServers)) {
    try {
      s->stop();
    } catch (...) {
      Global::bug();
    }
  }
  // Connections first, then the listening socket (made blocking).
  core->control_->closeConnections();
}

}  // namespace kv
