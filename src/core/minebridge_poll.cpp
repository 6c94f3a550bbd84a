// The core's descriptors on the main loop: the handlers of servers' pipes,
// of the database wake-up pipe and of descriptors nobody owns, and the wait
// and dispatch steps of a loop turn. Standard input (minebridge_console.cpp),
// the signal pipe (minebridge.cpp) and the control port (control_server.cpp)
// register their own handlers.

#include <unistd.h>

#include "base/errors.h"
#include "base/globals.h"
#include "base/logging/logging.h"
#include "base/threaded.h"
#include "core/minebridge.h"
#include "db/kvdb.h"

namespace kv {

void MinecraftBridge::watchOwn(int fd, short events, EventLoop::Handler h) {
  // The loop refuses a negative descriptor before anything is remembered.
  loop_.watch(fd, events, std::move(h));
  watched_.insert(fd);
}

void MinecraftBridge::pollRegister(int fd, int id, bool /*isSocket*/) {
  // The mask is replaced, an output mask included.
  watchOwn(fd, EventLoop::kIn, [this, id](int f, short ev) { onServerFd(f, id, ev); });
}

void MinecraftBridge::pollRegisterOut(int fd, int id, bool /*isSocket*/) {
  watchOwn(fd, EventLoop::kOut, [this, id](int f, short ev) { onServerFd(f, id, ev); });
}

void MinecraftBridge::pollUnregister(int fd) {
  loop_.unwatch(fd);
  watched_.erase(fd);
}

void MinecraftBridge::watchDbReady() {
  watchOwn(Global::dbReady.readFd(), EventLoop::kIn, [this](int fd, short) {
    char buf[128];
    ssize_t n = ::read(fd, buf, sizeof buf);  // at most 128; the rest keeps it ready
    (void)n;
    if (Global::db) Global::db->checkCallbacks();
    runOffLoopEnds();
  });
}

// A server's pipe (id != 0) or a descriptor registered without an owner
// (id 0, dropped at its first report).
void MinecraftBridge::onServerFd(int fd, int id, short revents) {
  if (revents & (POLLIN | POLLPRI | POLLOUT)) {
    if (id == 0) {
      pollUnregister(fd);
      return;
    }
    auto sv = kvServers.find(id);
    if (sv == kvServers.end()) {
      warn("Server %s not found for registered FD %s", id, fd);
      pollUnregister(fd);
      return;
    }
    ServerPtr s = sv->second;
    // Input wins when both are reported, also with an error or hang-up:
    // what the process wrote last is still read.
    if (revents & (POLLIN | POLLPRI)) {
      s->parseLines();
    } else if (s->hasProcess()) {
      s->handleSend();
    } else {
      pollUnregister(fd);
    }
    return;
  }
  // An error, hang-up or invalid descriptor alone.
  pollUnregister(fd);
  for (const auto& [sid, s] : std::map<int, ServerPtr>(kvServers)) {
    if (s->outputFd() == fd) {
      debug("Communication with instance %s/%s completed", sid, fd);
      s->checkCrash();
      return;
    }
  }
  info("Discarding unhandled file descriptor %s", fd);
}

void MinecraftBridge::poll(double sleepMs) {
  try {
    EventLoop::WaitStatus st = loop_.wait(PollLoop::clampTimeout(sleepMs));
    if (st != EventLoop::WaitStatus::Failed) return;  // an interruption is silent
    throw OsError::fromErrno(loop_.waitErrno());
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
  loop_.dispatch();
}

}  // namespace kv
