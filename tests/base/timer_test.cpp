#include "base/timer.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/logging/logging.h"
#include "support/log_capture.h"

namespace kv {
namespace {

// Timers on a clock the test moves by hand.
class TimerTest : public test::LoggingTest {
 protected:
  void SetUp() override {
    LoggingTest::SetUp();
    Timer::reset();
    Timer::setClock({[this] { return mono; }, [this] { return wall; }});
    log = capture();
  }
  void TearDown() override {
    Timer::reset();
    Timer::setClock({});
    LoggingTest::TearDown();
  }
  // Moves both clocks forward by `seconds`, then runs one check.
  void advance(double seconds) {
    mono += seconds;
    wall += seconds;
    Timer::check();
  }

  double mono = 1000.0;
  double wall = 1.7e9;
  std::vector<std::string> calls;
  std::shared_ptr<test::CaptureHandler> log;
};

TEST_F(TimerTest, DueTimersRunInDueOrderAfterAllHaveFired) {
  Timer a(
      300, [&] { calls.push_back("a"); }, true);
  Timer b(100, [&] { calls.push_back("b"); });
  Timer c(200, [&] {
    // Fired before any callback ran: b is re-armed, a is already stopped.
    calls.push_back(std::string("c b:") + (b.started() ? "on" : "off") +
                    " a:" + (a.started() ? "on" : "off"));
  });
  a.start();
  b.start();
  c.start();
  EXPECT_EQ(Timer::lowestTimer(), mono + 0.1);
  advance(0.05);
  EXPECT_TRUE(calls.empty());
  advance(0.30);  // now 1000.35: all three due
  EXPECT_EQ(calls, (std::vector<std::string>{"b", "c b:on a:off", "a"}));
  EXPECT_FALSE(a.started());
  EXPECT_EQ(Timer::registered(), 2u);
}

TEST_F(TimerTest, PeriodicTimerReArmsFromTheMomentItFired) {
  int hits = 0;
  Timer t(125, [&] { ++hits; });
  t.start();
  advance(0.25);  // late: fires once, not once per missed period
  EXPECT_EQ(hits, 1);
  EXPECT_EQ(*t.fireTs(), mono + 0.125);
  advance(0.0625);
  EXPECT_EQ(hits, 1);
  advance(0.0625);  // exactly due
  EXPECT_EQ(hits, 2);
  t.stop();
  advance(1.0);
  EXPECT_EQ(hits, 2);
  EXPECT_FALSE(t.started());
}

TEST_F(TimerTest, IntervalRules) {
  int hits = 0;
  Timer t(2000, [&] { ++hits; });
  t.start(0);  // 0 keeps the interval
  EXPECT_EQ(t.interval(), 2000);
  EXPECT_DOUBLE_EQ(*t.fireTs(), mono + 2.0);

  advance(1.0);
  t.start();  // postpones a started timer; still registered once
  EXPECT_EQ(Timer::registered(), 1u);
  advance(1.5);
  EXPECT_EQ(hits, 0);
  advance(0.5);
  EXPECT_EQ(hits, 1);

  t.setInterval(-5);
  EXPECT_EQ(t.interval(), 0);
  t.start();
  advance(0);  // due at the very next check, and at most once per check
  EXPECT_EQ(hits, 2);
  advance(0);
  EXPECT_EQ(hits, 3);
}

TEST_F(TimerTest, StartTsConvertsTheWallTimeOnce) {
  int hits = 0;
  Timer t(
      0, [&] { ++hits; }, true);
  t.startTs(wall + 5.0);
  EXPECT_DOUBLE_EQ(t.interval(), 5000);
  // Setting the wall clock does not move the due time.
  wall -= 3600;
  advance(4.9);
  EXPECT_EQ(hits, 0);
  advance(0.1);
  EXPECT_EQ(hits, 1);

  Timer p(1000, [&] { ++hits; });
  p.startTs(wall - 10);  // in the past: due now, and then on every check
  EXPECT_EQ(p.interval(), 0);
  advance(0);
  advance(0);
  EXPECT_EQ(hits, 3);
}

TEST_F(TimerTest, TimerStartedByACallbackFiresInTheNextCheck) {
  Timer later(
      0, [&] { calls.push_back("later"); }, true);
  Timer first(
      0,
      [&] {
        calls.push_back("first");
        later.start();
      },
      true);
  first.start();
  advance(0);
  EXPECT_EQ(calls, (std::vector<std::string>{"first"}));
  advance(0);
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "later"}));
}

TEST_F(TimerTest, StoppedQueuedTimerStillRunsButADestroyedOneDoesNot) {
  auto victim = std::make_unique<Timer>(100, [&] { calls.push_back("destroyed"); });
  Timer stopped(100, [&] { calls.push_back("stopped"); });
  Timer killer(
      50,
      [&] {
        calls.push_back("killer");
        stopped.stop();
        victim.reset();
      },
      true);
  killer.start();
  stopped.start();
  victim->start();
  advance(0.2);
  EXPECT_EQ(calls, (std::vector<std::string>{"killer", "stopped"}));
  EXPECT_FALSE(stopped.started());
}

TEST_F(TimerTest, OwnerDestroyedWhileStartedCancelsItsTimer) {
  struct Owner {
    explicit Owner(int& h) : hits(h) {}
    int& hits;
    Timer ping{100, [this] { ++hits; }};
  };
  int hits = 0;
  auto owner = std::make_unique<Owner>(hits);
  owner->ping.start();
  EXPECT_EQ(Timer::registered(), 1u);
  owner.reset();
  EXPECT_EQ(Timer::registered(), 0u);
  advance(1.0);
  EXPECT_EQ(hits, 0);
}

TEST_F(TimerTest, RunOnceFiresOnceAndSkipsADeadOwner) {
  struct Target {
    int hits = 0;
  };
  auto alive = std::make_shared<Target>();
  auto gone = std::make_shared<Target>();
  int plain = 0;
  Timer::runOnce(100, [&] { ++plain; });
  Timer::runOnce(100, std::weak_ptr<Target>(alive), [](Target& t) { ++t.hits; });
  Timer::runOnce(100, std::weak_ptr<Target>(gone), [](Target& t) { ++t.hits; });
  std::weak_ptr<Target> watch = gone;
  gone.reset();
  EXPECT_TRUE(watch.expired());  // the pending timer does not keep it alive
  EXPECT_EQ(Timer::registered(), 3u);
  advance(0.1);
  advance(0.1);
  EXPECT_EQ(plain, 1);
  EXPECT_EQ(alive->hits, 1);
  EXPECT_EQ(Timer::registered(), 0u);
}

TEST_F(TimerTest, ThrowingCallbackGoesToBugAndTheOthersStillRun) {
  Timer bad(10, [&] { throw std::runtime_error("callback broke"); });
  Timer good(
      20, [&] { calls.push_back("good"); }, true);
  bad.start();
  good.start();
  EXPECT_NO_THROW(advance(0.05));
  EXPECT_EQ(calls, (std::vector<std::string>{"good"}));
  EXPECT_TRUE(bad.started());  // a periodic timer stays armed
  auto lines = log->take();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].rfind("An Exception occurred: ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("callback broke"), std::string::npos);
}

TEST_F(TimerTest, LowestTimerAndPollWait) {
  EXPECT_EQ(Timer::lowestTimer(), 0);
  EXPECT_EQ(Timer::pollTimeoutMs(), 5000);
  advance(0);
  EXPECT_EQ(Timer::lowestTimer(), 0);
  EXPECT_EQ(Timer::pollTimeoutMs(), 5000);  // nothing registered

  Timer t(1500, [] {});
  t.start();
  EXPECT_EQ(Timer::lowestTimer(), mono + 1.5);
  EXPECT_EQ(Timer::pollTimeoutMs(), 1500);
  mono += 2;
  EXPECT_EQ(Timer::pollTimeoutMs(), 0);  // overdue
  Timer::check();
  t.stop();
  EXPECT_EQ(Timer::lowestTimer(), 0);
  EXPECT_EQ(Timer::pollTimeoutMs(750), 750);
}

// Once the queue has emptied, a timer started later sizes the wait again:
// the earliest due time is not left behind from before (which made every
// wait 0 ms, a busy loop).
TEST_F(TimerTest, WaitAfterTheQueueEmptiedAndFilledAgain) {
  int hits = 0;
  Timer once(
      125, [&] { ++hits; }, true);
  once.start();
  advance(0.25);  // fires; the queue is empty now
  ASSERT_EQ(hits, 1);
  ASSERT_EQ(Timer::registered(), 0u);
  EXPECT_EQ(Timer::pollTimeoutMs(), 5000);
  Timer next(1500, [&] { ++hits; });
  next.start();
  EXPECT_EQ(Timer::pollTimeoutMs(), 1500);
  advance(0.5);
  EXPECT_EQ(Timer::pollTimeoutMs(), 1000);
  // Stopping the earliest timer moves the wait to the next one.
  Timer soon(250, [] {});
  soon.start();
  EXPECT_EQ(Timer::pollTimeoutMs(), 250);
  soon.stop();
  EXPECT_EQ(Timer::pollTimeoutMs(), 1000);
}

TEST_F(TimerTest, WallClockJumpIsReportedAndTimersKeepTheirDueTimes) {
  int hits = 0;
  Timer t(10000, [&] { ++hits; });
  t.start();
  const double due = *t.fireTs();
  advance(1);
  EXPECT_TRUE(log->take().empty());
  wall -= 3600;  // clock set back one hour
  advance(1);
  EXPECT_EQ(log->take(), (std::vector<std::string>{"Time changed, refreshing all timers\n"}));
  EXPECT_EQ(*t.fireTs(), due);
  wall += 7200;  // and forward
  advance(1);
  EXPECT_EQ(log->take().size(), 1u);
  advance(8);
  EXPECT_EQ(hits, 1);
}

}  // namespace
}  // namespace kv
