#pragma once
// EventLoop: one thread's loop: a poll set with a handler per descriptor
// (PollLoop), a timer queue of its own (TimerQueue) and before-sleep hooks.
//
// Each owner registers its own handler for its descriptor (watch), and the
// handler gets every event of that descriptor: input, output, error or
// hang-up. One turn of the loop is
//   checkTimers()   the due timers fire;
//   dispatch()      the descriptors the previous wait found ready are handed
//                   to their handlers, in the order of the batch, each at
//                   most once, none that an earlier handler of the batch
//                   unwatched (the PollLoop generation guard);
//   beforeSleep()   the hooks run: work collected during the turn is
//                   finished in one go (a connection's replies leave in one
//                   send); a hook that leaves work for the next turn calls
//                   stayAwake();
//   wait(sleepMs()) until a descriptor is ready or the earliest timer is
//                   due; no sleep at all after stayAwake().
// runOnce() is exactly that sequence; the daemon core runs the steps itself
// because it acts on a pending shut-down between dispatch and sleep.
//
// Every loop stamps the time of each ready descriptor before its handler
// runs (readyTime); the main loop also writes it to Global::fdTime and
// Global::fdMonoTime, which the main thread's handlers read.
//
// The main loop (main()) is the daemon's: timers made without naming a loop
// belong to it. Another thread makes its own EventLoop and drives it itself.
// Not thread-safe: one thread owns a loop and calls every member.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/pollloop.h"
#include "base/timer.h"

namespace kv {

class EventLoop {
 public:
  using Handler = PollLoop::Handler;
  using Hook = std::function<void()>;
  using HookId = std::uint64_t;
  using WaitStatus = PollLoop::WaitStatus;

  static constexpr short kIn = PollLoop::kIn;
  static constexpr short kOut = PollLoop::kOut;

  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // The daemon's main loop; made on first use and never destroyed.
  static EventLoop& main();

  // --- descriptors (see PollLoop) ---
  void watch(int fd, short events, Handler handler);
  bool setEvents(int fd, short events) { return poll_.setEvents(fd, events); }
  void unwatch(int fd) { poll_.unwatch(fd); }
  bool watching(int fd) const { return poll_.watching(fd); }
  short events(int fd) const { return poll_.events(fd); }
  std::size_t size() const { return poll_.size(); }

  // --- timers ---
  TimerQueue& timerQueue() { return *timers_; }
  const std::shared_ptr<TimerQueue>& timerQueuePtr() { return timers_; }
  void checkTimers() { timers_->check(); }

  // --- before-sleep hooks, run in the order they were added ---
  HookId addBeforeSleep(Hook hook);
  void removeBeforeSleep(HookId id);
  // Makes the coming wait return at once: a hook left work for the next turn.
  void stayAwake() { awake_ = true; }

  // --- one turn ---
  // Hands the ready descriptors of the last wait to their handlers.
  void dispatch();
  // Runs the before-sleep hooks; a hook that throws is reported like a
  // failing handler and the others still run.
  void beforeSleep();
  // The wait until the earliest timer (idleMs when none is started), 0 after
  // stayAwake() in this turn.
  int sleepMs(int idleMs = 5000) const { return awake_ ? 0 : timers_->pollTimeoutMs(idleMs); }
  // Waits at most timeoutMs; clears the stayAwake() request.
  WaitStatus wait(int timeoutMs);
  int waitErrno() const { return poll_.waitErrno(); }
  // checkTimers, dispatch, beforeSleep, wait(sleepMs(idleMs)).
  WaitStatus runOnce(int idleMs = 5000);

  // When the handler of the descriptor being dispatched was called.
  double readyTime() const { return readyTime_; }
  std::chrono::steady_clock::time_point readyMonoTime() const { return readyMonoTime_; }

  void setFailureHandler(PollLoop::FailureHandler handler);
  // Reports the exception being handled through the failure handler (by
  // default Global::bug), for owners that catch a failure themselves to go
  // on with the rest of their work. Call it inside a catch block.
  void reportFailure() const {
    if (onFailure_) onFailure_();
  }

 private:
  struct MainTag {};
  explicit EventLoop(MainTag);
  void stamp();

  PollLoop poll_;
  std::shared_ptr<TimerQueue> timers_;
  struct HookEntry {
    HookId id;
    std::shared_ptr<Hook> hook;
  };
  std::vector<HookEntry> hooks_;
  HookId nextHook_ = 1;
  bool awake_ = false;
  bool stampGlobals_ = false;
  PollLoop::FailureHandler onFailure_;
  double readyTime_ = 0;
  std::chrono::steady_clock::time_point readyMonoTime_{};
};

}  // namespace kv
