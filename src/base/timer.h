#pragma once
// Timer: one-shot and periodic timers fired by the main loop.
//
// Every started timer sits in one process-wide registry ordered by due time.
// The main loop calls Timer::check() once per turn and sizes its poll wait
// with Timer::pollTimeoutMs() (or from Timer::lowestTimer()). check() first
// fires every due timer (queues its callback, then re-arms a periodic timer
// from the current time or stops a single-shot one), and only then runs the
// queued callbacks in due order. A callback therefore finds its own timer
// already re-armed or stopped, and may start, stop or re-time any timer; a
// timer it starts fires in a later check, never in the current one. A
// callback that throws is reported through Global::bug() and the other
// callbacks of the check still run.
//
// Time: intervals are milliseconds; due times are seconds on the monotonic
// clock, so setting the wall clock neither delays nor hurries a timer.
// startTs() takes an absolute wall-clock time and converts it to a delay once,
// when it is called. Both clocks can be replaced for tests (setClock).
//
// Ownership convention: a Timer is owned by the object whose work it does,
// usually as a member, and its callback may capture `this`. Destroying a
// Timer cancels it: it leaves the registry, and if its callback is already
// queued in a running check, that call is skipped. So an owner's callbacks
// never run after the owner is gone, and a timer never keeps its owner alive.
// (stop() is different: a callback already queued when its timer is stopped
// still runs in that check.) Timer::runOnce has no handle and so no owner to
// die with: give it a weak_ptr to the object it works on (the overload below
// calls it only while the object lives), or capture only what outlives the
// delay.
//
// Main-loop thread only: timers take no locks.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace kv {

class Timer {
 public:
  using Callback = std::function<void()>;

  // A stopped timer; intervalMs below 0 counts as 0.
  Timer(double intervalMs, Callback func, bool singleShot = false);
  // Cancels the timer (see the ownership convention above).
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Starts, or re-arms a started timer, to fire interval ms from now.
  void start();
  // Same, after setting the interval; an interval of 0 counts as not given
  // (the timer keeps its interval), a negative one as 0.
  void start(double intervalMs);
  // Starts the timer to fire at the wall-clock time `ts` (seconds since the
  // epoch). The delay replaces the interval (a periodic timer keeps it for
  // its later periods); a time in the past gives 0, due at the next check.
  void startTs(double ts);
  // Stops the timer; stopping a stopped timer is no error.
  void stop();
  // Sets the interval for the next start or re-arm; a started timer keeps its
  // current due time. Values below 0 become 0.
  void setInterval(double intervalMs);

  double interval() const;
  bool singleShot() const;
  bool started() const;
  // Monotonic due time in seconds; empty before the first start.
  std::optional<double> fireTs() const;

  // Creates a single-shot timer and starts it; it lives in the registry
  // until it fires and cannot be stopped.
  static void runOnce(double intervalMs, Callback func);
  // The same for work on an object that may be destroyed first: func(obj)
  // runs only if the object still exists when the timer fires.
  template <class T, class F>
  static void runOnce(double intervalMs, std::weak_ptr<T> owner, F func) {
    runOnce(intervalMs, [owner = std::move(owner), func = std::move(func)]() mutable {
      if (auto obj = owner.lock()) func(*obj);
    });
  }

  // Fires the due timers and runs their callbacks (see above). Logs the
  // warning "Time changed, refreshing all timers" when the wall clock has
  // jumped by more than 60 s against the monotonic clock since the last
  // check; the timers themselves need no refresh.
  static void check();
  // Monotonic time (seconds) of the earliest registered timer as last
  // computed, raised by check() to at least the time of the check; 0 before
  // the first check or scheduling. Never later than the earliest due time.
  static double lowestTimer();
  // The poll wait until the earliest timer, in ms (0 when one is due), or
  // idleMs when no timer is registered.
  static int pollTimeoutMs(int idleMs = 5000);
  // The current time on the monotonic clock, in seconds.
  static double now();
  // Number of registered (started) timers.
  static std::size_t registered();

  // Replaces the clocks (seconds; monotonic for due times, wall for startTs
  // and the jump detection); an empty function restores the real clock.
  struct Clock {
    std::function<double()> monotonic;
    std::function<double()> wall;
  };
  static void setClock(Clock clock);
  // Drops every timer and the cached earliest time. For tests.
  static void reset();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kv
