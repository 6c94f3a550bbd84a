// Descriptor registration and dispatch of the core's poll loop.
//
// Every descriptor the core watches goes through one handler, onReady, which
// picks exactly one of handleFD (input or urgent input, also when an error
// or hang-up comes with it), handleFDOut (output) or handleFDErr (only an
// error, hang-up or invalid descriptor). Those decide what the descriptor is
// by fixed tests: the wake-up pipe, a server's pipe, the shut-down, standard
// input, and finally the control port (listening socket and connections).

#include <unistd.h>

#include <chrono>
#include <cstring>

#include "base/errors.h"
#include "base/globals.h"
#include "base/logging/logging.h"
#include "core/minebridge.h"
#include "db/kvdb.h"

namespace kv {

void MinecraftBridge::setupPolling() {
  poller_ = std::make_unique<PollLoop>();
  poller_->setFailureHandler(&Global::bug);
}

void MinecraftBridge::pollRegister(int fd, int id, bool /*isSocket*/) {
  if (!poller_) setupPolling();
  // The mask is replaced, an output mask included; the map entry is written
  // only after the poll set took the descriptor.
  poller_->watch(fd, PollLoop::kIn, [this](int f, short ev) { onReady(f, ev); });
  if (id != 0) kvFdInServers[fd] = id;
}

void MinecraftBridge::pollRegisterOut(int fd, int id, bool /*isSocket*/) {
  if (!poller_) setupPolling();
  poller_->watch(fd, PollLoop::kOut, [this](int f, short ev) { onReady(f, ev); });
  if (id != 0) kvFdOutServers[fd] = id;
}

void MinecraftBridge::pollUnregister(int fd) {
  if (poller_) poller_->unwatch(fd);
  kvFdInServers.erase(fd);
  kvFdOutServers.erase(fd);
}

void MinecraftBridge::poll(double sleepMs) {
  if (!poller_) return;
  try {
    PollLoop::WaitStatus st = poller_->wait(PollLoop::clampTimeout(sleepMs));
    if (st != PollLoop::WaitStatus::Failed) return;  // an interruption is silent
    throw OsError::fromErrno(poller_->waitErrno());
  } catch (...) {
    Global::bug();
  }
  // After a failed wait, drop the connections that are no longer usable.
  try {
    control_->sweepInvalid();
  } catch (...) {
    Global::bug();
  }
}

void MinecraftBridge::pollHandle() {
  if (poller_) poller_->dispatch();
}

void MinecraftBridge::onReady(int fd, short revents) {
  if (revents & (POLLIN | POLLPRI))
    handleFD(fd);
  else if (revents & POLLOUT)
    handleFDOut(fd);
  else
    handleFDErr(fd, revents);
}

void MinecraftBridge::handleFD(int fd) {
  Global::fdTime =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  Global::fdMonoTime = std::chrono::steady_clock::now();

  if (Global::dbReady.isOpen() && fd == Global::dbReady.readFd()) {
    char buf[128];
    ssize_t n = ::read(fd, buf, sizeof buf);  // at most 128; the rest keeps it ready
    (void)n;
    if (Global::db) Global::db->checkCallbacks();
    return;
  }

  if (auto it = kvFdInServers.find(fd); it != kvFdInServers.end()) {
    int id = it->second;
    auto sv = kvServers.find(id);
    if (sv == kvServers.end()) {
      warn("Server %s not found for registered FD %s", id, fd);
      pollUnregister(fd);
      return;
    }
    ServerPtr s = sv->second;
    s->parseLines();
    return;
  }

  if (quitting) {
    pollUnregister(fd);
    return;
  }

  if (stdinOpen_ && fd == STDIN_FILENO) {
    handleConsole();
    return;
  }

  if (control_->handleReadable(fd)) return;
  pollUnregister(fd);
}

void MinecraftBridge::handleFDOut(int fd) {
  if (auto it = kvFdOutServers.find(fd); it != kvFdOutServers.end()) {
    int id = it->second;
    auto sv = kvServers.find(id);
    if (sv == kvServers.end()) {
      warn("Server %s not found for registered FD %s", id, fd);
      pollUnregister(fd);
      return;
    }
    ServerPtr s = sv->second;
    if (s->hasProcess())
      s->handleSend();
    else
      pollUnregister(fd);
    return;
  }
  if (control_->handleWritable(fd)) return;
  pollUnregister(fd);
}

void MinecraftBridge::handleFDErr(int fd, short /*events*/) {
  // The listening socket is counted and, after repeated errors, replaced;
  // it stays watched until then.
  if (control_->handleListenerError(fd)) return;
  pollUnregister(fd);
  if (fd == STDIN_FILENO) stdinOpen_ = false;
  // Servers first: a descriptor cannot be both, but if it were, the server wins.
  for (const auto& [id, s] : std::map<int, ServerPtr>(kvServers)) {
    if (s->outputFd() == fd) {
      debug("Communication with instance %s/%s completed", id, fd);
      s->checkCrash();
      return;
    }
  }
  if (control_->handleConnectionError(fd)) return;
  info("Discarding unhandled file descriptor %s", fd);
}

}  // namespace kv
