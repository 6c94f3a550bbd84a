#include "base/eventloop.h"

#include <algorithm>

#include "base/globals.h"

namespace kv {

EventLoop::EventLoop() : timers_(std::make_shared<TimerQueue>()), onFailure_(&Global::bug) {
  poll_.setFailureHandler(onFailure_);
}

EventLoop::EventLoop(MainTag) : EventLoop() {
  stampGlobals_ = true;
}

EventLoop::~EventLoop() {
  // Timers still pointing at the queue keep it alive; empty it so a started
  // timer does not keep its state (and the queue) in a cycle.
  timers_->reset();
}

EventLoop& EventLoop::main() {
  // Never destroyed: timers of static objects may still stop during exit.
  static EventLoop* loop = new EventLoop(MainTag{});  // NOLINT(cppcoreguidelines-owning-memory)
  return *loop;
}

void EventLoop::stamp() {
  readyTime_ =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  readyMonoTime_ = std::chrono::steady_clock::now();
  if (stampGlobals_) {
    Global::fdTime = readyTime_;
    Global::fdMonoTime = readyMonoTime_;
  }
}

void EventLoop::watch(int fd, short events, Handler handler) {
  poll_.watch(fd, events, [this, h = std::move(handler)](int f, short revents) {
    stamp();
    h(f, revents);
  });
}

EventLoop::HookId EventLoop::addBeforeSleep(Hook hook) {
  HookId id = nextHook_++;
  hooks_.push_back(HookEntry{id, std::make_shared<Hook>(std::move(hook))});
  return id;
}

void EventLoop::removeBeforeSleep(HookId id) {
  hooks_.erase(
      std::remove_if(hooks_.begin(), hooks_.end(), [id](const HookEntry& e) { return e.id == id; }),
      hooks_.end());
}

void EventLoop::dispatch() {
  poll_.dispatch();
}

void EventLoop::beforeSleep() {
  // A hook may add or remove hooks; run the ones present now, skipping one
  // removed meanwhile.
  std::vector<HookEntry> run = hooks_;
  for (const HookEntry& e : run) {
    auto still = std::find_if(hooks_.begin(), hooks_.end(),
                              [&](const HookEntry& h) { return h.id == e.id; });
    if (still == hooks_.end()) continue;
    try {
      (*e.hook)();
    } catch (...) {
      if (onFailure_) onFailure_();
    }
  }
}

EventLoop::WaitStatus EventLoop::wait(int timeoutMs) {
  awake_ = false;
  return poll_.wait(timeoutMs);
}

EventLoop::WaitStatus EventLoop::runOnce(int idleMs) {
  try {
    checkTimers();
  } catch (...) {
    if (onFailure_) onFailure_();
  }
  dispatch();
  beforeSleep();
  return wait(sleepMs(idleMs));
}

void EventLoop::setFailureHandler(PollLoop::FailureHandler handler) {
  onFailure_ = handler;
  poll_.setFailureHandler(std::move(handler));
}

}  // namespace kv
