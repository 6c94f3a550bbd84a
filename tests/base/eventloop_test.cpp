// EventLoop: timers that belong to a loop, before-sleep hooks, the wait that
// follows from both, and the time stamp of a ready descriptor. Real pipes.

#include "base/eventloop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/globals.h"

namespace kv {
namespace {

// Owns both ends of a pipe and closes them on destruction. After a put, r stays readable until a
// take removes the byte, so a handler that skips the take would be called again on the next turn.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int p[2];
    if (::pipe(p) != 0) throw std::runtime_error("pipe");
    r = p[0];
    w = p[1];
  }
  ~Pipe() {
    ::close(r);
    ::close(w);
  }
  void put() { ASSERT_EQ(::write(w, "x", 1), 1); }
  // Reads one byte and blocks if there is none, so it belongs in a handler that runs after the
  // descriptor was reported ready.
  void take() {
    char c;
    (void)!::read(r, &c, 1);
  }
};

TEST(EventLoop, TimersBelongToTheirLoop) {
  double now = 100;
  EventLoop a, b;
  // Both queues read the same variable, so adding to now moves time for both loops at once and no
  // real waiting is needed.
  a.timerQueue().setClock({[&] { return now; }, [&] { return 1e9 + now; }});
  b.timerQueue().setClock({[&] { return now; }, [&] { return 1e9 + now; }});
  std::vector<std::string> calls;
  Timer ta(a, 100, [&] { calls.push_back("a"); });
  Timer tb(
      b, 100, [&] { calls.push_back("b"); }, true);
  Timer::runOnce(b, 50, [&] { calls.push_back("b once"); });
  ta.start();
  tb.start();
  // Taken after the three timers above are registered. The last check compares against it, so
  // timers that other tests left on the main loop do no harm.
  const std::size_t onMain = Timer::registered();
  EXPECT_EQ(a.timerQueue().registered(), 1u);
  EXPECT_EQ(b.timerQueue().registered(), 2u);
  // The wait follows from the nearest deadline of the loop's own timers: 100 ms for a, and 50 ms
  // for b because of its one-off timer.
  EXPECT_EQ(a.sleepMs(), 100);
  EXPECT_EQ(b.sleepMs(), 50);
  // The clock counts seconds, so this is 200 ms and passes all three deadlines. In b the timer due
  // at 50 ms then runs before the one due at 100 ms.
  now += 0.2;
  a.checkTimers();
  EXPECT_EQ(calls, std::vector<std::string>{"a"});
  b.checkTimers();
  EXPECT_EQ(calls, (std::vector<std::string>{"a", "b once", "b"}));
  EXPECT_EQ(Timer::registered(), onMain) << "the main loop's queue is not touched";
}

TEST(EventLoop, ATimerMayOutliveItsLoop) {
  auto loop = std::make_unique<EventLoop>();
  Timer t(*loop, 100, [] {});
  t.start();
  // The timer refers to the loop by reference, so the dying loop has to detach it. Otherwise the
  // two calls below would reach into a destroyed queue.
  loop.reset();
  EXPECT_FALSE(t.started());
  t.stop();  // no effect, no fault
}

TEST(EventLoop, RunOnceFiresTimersDispatchesThenRunsHooksBeforeItSleeps) {
  EventLoop loop;
  Pipe p;
  std::vector<std::string> order;
  loop.watch(p.r, EventLoop::kIn, [&](int, short) {
    order.push_back("fd");
    p.take();
  });
  Timer t(
      loop, 0, [&] { order.push_back("timer"); }, true);
  auto hook = loop.addBeforeSleep([&] { order.push_back("hook"); });
  p.put();
  loop.runOnce(1000);  // nothing dispatched yet: the wait finds the pipe
  EXPECT_EQ(order, std::vector<std::string>{"hook"});
  order.clear();
  // The pipe was found ready by the previous wait but not yet dispatched. The timer has a delay of
  // 0 and is due at once, so this turn has work for all three stages and shows their order.
  t.start();
  loop.runOnce(0);
  EXPECT_EQ(order, (std::vector<std::string>{"timer", "fd", "hook"}));
  loop.removeBeforeSleep(hook);
  order.clear();
  // The byte was taken, the timer has run and the hook is gone, so a third turn has nothing to
  // call.
  loop.runOnce(0);
  EXPECT_TRUE(order.empty());
}

TEST(EventLoop, AHookThatLeavesWorkKeepsTheLoopAwake) {
  EventLoop loop;
  // The direct beforeSleep call takes this to 2, and two turns of the loop further down take it to
  // 0. In each of them the hook asks to stay awake, so the 60000 ms wait is cut to 0.
  int pending = 3;
  int runs = 0;
  loop.addBeforeSleep([&] {
    ++runs;
    if (pending == 0) return;
    --pending;  // one piece of work per turn; the rest waits for the next
    loop.stayAwake();
  });
  loop.beforeSleep();
  EXPECT_EQ(loop.sleepMs(5000), 0);
  loop.wait(loop.sleepMs(5000));  // returns at once
  EXPECT_EQ(loop.sleepMs(5000), 5000) << "the request lasts one wait";
  // Driven by runOnce with a long idle wait, the work finishes without sleeping.
  auto start = std::chrono::steady_clock::now();
  while (pending > 0) loop.runOnce(60000);
  // The bound is half of one idle wait, so a single turn that really slept would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(pending, 0);
}

TEST(EventLoop, HooksAddedOrRemovedByAHookAndFailingHooks) {
  EventLoop loop;
  int failures = 0;
  loop.setFailureHandler([&] { ++failures; });
  std::vector<std::string> order;
  // The first hook captures this by reference and so sees the id assigned further down, once the
  // second hook is registered.
  EventLoop::HookId second = 0;
  loop.addBeforeSleep([&] {
    order.push_back("first");
    loop.removeBeforeSleep(second);
    loop.addBeforeSleep([&] { order.push_back("added"); });
  });
  second = loop.addBeforeSleep([&] { order.push_back("second"); });
  loop.addBeforeSleep([] { throw std::runtime_error("hook broke"); });
  loop.addBeforeSleep([&] { order.push_back("last"); });
  loop.beforeSleep();
  // The removed hook is skipped although its turn had not come, the added one waits for the next
  // round, and the hook that throws does not keep the last one from running.
  EXPECT_EQ(order, (std::vector<std::string>{"first", "last"}));
  EXPECT_EQ(failures, 1);
  order.clear();
  loop.beforeSleep();
  // The first hook runs again: it removes an id that is already gone, which must do no harm, and
  // adds another hook that is not yet due. Hence "added" appears once.
  EXPECT_EQ(order, (std::vector<std::string>{"first", "last", "added"}));
}

TEST(EventLoop, ReadyDescriptorIsStampedBeforeItsHandler) {
  EventLoop own;
  Pipe p;
  double seen = 0;
  own.watch(p.r, EventLoop::kIn, [&](int, short) {
    seen = own.readyTime();
    p.take();
  });
  // A marker value: if a loop other than the main one wrote the global, the 7 would be gone after
  // the dispatch.
  Global::fdTime = 7;
  p.put();
  own.wait(1000);
  own.dispatch();
  // As seconds since the epoch, 1e9 falls in 2001, so a real wall clock reading is above it and an
  // unset 0 is not.
  EXPECT_GT(seen, 1e9);
  EXPECT_NE(own.readyMonoTime(), std::chrono::steady_clock::time_point{});
  EXPECT_EQ(Global::fdTime, 7) << "only the main loop writes the globals";

  EventLoop& main = EventLoop::main();
  main.watch(p.r, EventLoop::kIn, [&](int, short) {
    seen = Global::fdTime;
    p.take();
  });
  p.put();
  main.wait(1000);
  main.dispatch();
  // The main loop outlives this test while the pipe is closed at its end, so the descriptor must
  // be taken out first.
  main.unwatch(p.r);
  EXPECT_GT(seen, 1e9);
  EXPECT_EQ(Global::fdTime, main.readyTime());
}

TEST(EventLoop, ALoopOnAnotherThreadRunsItsOwnTimers) {
  // A plain int is enough: only the thread touches it until the join, which orders its writes
  // before the check.
  int fired = 0;
  std::thread th([&] {
    EventLoop loop;
    Timer t(
        loop, 1, [&] { ++fired; }, true);
    t.start();
    while (fired == 0) loop.runOnce(1000);
  });
  th.join();
  EXPECT_EQ(fired, 1);
}

}  // namespace
}  // namespace kv
