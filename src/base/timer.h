#pragma once
// Timer: one-shot and periodic timers fired by an event loop.
//
// Every timer belongs to one EventLoop (eventloop.h): the daemon's main loop
// unless another is named, so a thread that drives its own loop (the FTP
// server) has timers of its own. A started timer sits in its loop's
// TimerQueue, ordered by due time. The loop runs TimerQueue::check() once
// per turn and sizes its poll wait until the earliest due time. check() first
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
// when it is called. Both clocks of a queue can be replaced for tests
// (setClock).
//
// Ownership convention: a Timer is owned by the object whose work it does,
// usually as a member, and its callback may capture `this`. Destroying a
// Timer cancels it: it leaves the queue, and if its callback is already
// queued in a running check, that call is skipped. So an owner's callbacks
// never run after the owner is gone, and a timer never keeps its owner alive.
// (stop() is different: a callback already queued when its timer is stopped
// still runs in that check.) Timer::runOnce has no handle and so no owner to
// die with: give it a weak_ptr to the object it works on (the overload below
// calls it only while the object lives), or capture only what outlives the
// delay.
//
// Threads: a timer is used only on the thread that drives its loop.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace kv {

class EventLoop;
class TimerQueue;

class Timer {
 public:
  using Callback = std::function<void()>;

  // A stopped timer on the daemon's main loop; intervalMs below 0 counts as 0.
  Timer(double intervalMs, Callback func, bool singleShot = false);
  // A stopped timer on `loop`, which must outlive it.
  Timer(EventLoop& loop, double intervalMs, Callback func, bool singleShot = false);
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

  // Creates a single-shot timer on the main loop (or on `loop`) and starts
  // it; it lives in the queue until it fires and cannot be stopped.
  static void runOnce(double intervalMs, Callback func);
  static void runOnce(EventLoop& loop, double intervalMs, Callback func);
  // The same for work on an object that may be destroyed first: func(obj)
  // runs only if the object still exists when the timer fires.
  template <class T, class F>
  static void runOnce(double intervalMs, std::weak_ptr<T> owner, F func) {
    runOnce(intervalMs, [owner = std::move(owner), func = std::move(func)]() mutable {
      if (auto obj = owner.lock()) func(*obj);
    });
  }

  // Replaceable clocks (seconds; monotonic for due times, wall for startTs
  // and the jump detection); an empty function means the real clock.
  struct Clock {
    std::function<double()> monotonic;
    std::function<double()> wall;
  };

  // The main loop's queue, for callers that know only the main loop (the
  // daemon core drives it; tests move its clock). See TimerQueue.
  static void check();
  static double lowestTimer();
  static int pollTimeoutMs(int idleMs = 5000);
  static double now();
  // The main loop's wall clock (seconds since the epoch).
  static double wallNow();
  static std::size_t registered();
  static void setClock(Clock clock);
  static void reset();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The timers of one event loop, ordered by due time.
class TimerQueue {
 public:
  TimerQueue() = default;
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;
  ~TimerQueue();

  // Fires the due timers and runs their callbacks (see timer.h above). Logs
  // the warning "Time changed, refreshing all timers" when the wall clock has
  // jumped by more than 60 s against the monotonic clock since the last
  // check; the timers themselves need no refresh.
  void check();
  // Monotonic due time (seconds) of the earliest started timer; 0 when none
  // is started.
  double lowestTimer() const;
  // The poll wait until the earliest timer, in ms (0 when one is due), or
  // idleMs when no timer is started.
  int pollTimeoutMs(int idleMs = 5000) const;
  // The current time on the monotonic and the wall clock, in seconds.
  double now() const;
  double wallNow() const;
  // Number of started timers.
  std::size_t registered() const { return timers_.size(); }
  void setClock(Timer::Clock clock);
  // Drops every timer. For tests.
  void reset();

  // Used by Timer.
  using StatePtr = std::shared_ptr<Timer::State>;
  void arm(const StatePtr& s);
  void disarm(const StatePtr& s);

 private:
  void remove(const StatePtr& s);

  // Ordered by due time; the sequence number keeps equal times apart and
  // fires them in the order they were armed.
  std::map<std::pair<double, std::uint64_t>, StatePtr> timers_;
  std::uint64_t nextSeq_ = 0;
  Timer::Clock clock_;
  std::optional<double> lastOffset_;  // wall - monotonic at the last check
};

}  // namespace kv
