/*
 * Tests worker threads and LogThreadRun, which runs a function on its own thread and relays the
 * lines it logs to a console. The worker leaves lines and a result waiting; they reach the console
 * when the test thread calls Timer::check on a clock moved by hand. Promises and a shared gate
 * hold the worker at a known point while the test looks. Relay tests mostly start the run, wait
 * for its thread to end and then tick, because the end is reported by a poll and not by the thread
 * itself.
 */
#include "base/threaded.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "base/globals.h"
#include "base/process.h"
#include "base/timer.h"
#include "support/fake_useragent.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace kv {
namespace {

using namespace std::chrono_literals;

TEST(RunInThread, CallsCallbackOnAnotherThreadWithItsParams) {
  std::promise<std::pair<std::thread::id, ThreadParams>> seen;
  auto fut = seen.get_future();
  RunInThread::start(
      [&](ThreadParams& p) {
        seen.set_value({std::this_thread::get_id(), p});
      },
      ThreadParams{{"id", Value(5)}, {"dir", Value("/srv/5")}});
  auto [tid, params] = fut.get();
  EXPECT_NE(tid, std::this_thread::get_id());
  EXPECT_EQ(params, (ThreadParams{{"id", Value(5)}, {"dir", Value("/srv/5")}}));
}

TEST(RunInThread, WithoutParamsHandsAnEmptyMap) {
  std::promise<ThreadParams> seen;
  auto fut = seen.get_future();
  RunInThread::start([&](ThreadParams& p) { seen.set_value(p); });
  EXPECT_TRUE(fut.get().empty());
}

TEST(RunInThread, IsAliveUntilTheCallbackReturnsAndExitWaitsForIt) {
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::promise<void> entered;
  auto runner = RunInThread::start([&, gate](ThreadParams&) {
    entered.set_value();
    gate.wait();
  });
  // Until this is set the thread may not have reached the callback, and the checks below would
  // race with its start.
  entered.get_future().wait();
  EXPECT_TRUE(runner->isAlive());
  EXPECT_GE(WorkerThread::runningWorkers(), 1);
  // The orderly exit would wait for it: a bounded wait gives up.
  EXPECT_FALSE(WorkerThread::waitForWorkers(50ms));
  release.set_value();
  EXPECT_TRUE(WorkerThread::waitForWorkers());
  // No polling here: once waitForWorkers has returned true, isAlive must already be false.
  EXPECT_FALSE(runner->isAlive());
  EXPECT_EQ(WorkerThread::runningWorkers(), 0);
}

// A worker that the exit does not wait for.
class DaemonWorker : public WorkerThread {
 public:
  // The daemon mark is set before start, so waitForWorkers passes over this worker from the
  // outset.
  explicit DaemonWorker(std::shared_future<void> gate) : gate_(std::move(gate)) { setDaemon(true); }

 protected:
  void run() override { gate_.wait(); }

 private:
  std::shared_future<void> gate_;
};

TEST(WorkerThread, DaemonThreadsAreNotWaitedForAndStartOnlyOnce) {
  std::promise<void> release;
  auto w = std::make_shared<DaemonWorker>(release.get_future().share());
  w->start();
  EXPECT_TRUE(w->isAlive());
  // True at once, although the worker is still blocked on its gate: with a limit of 0 ms, a worker
  // that counts would give false.
  EXPECT_TRUE(WorkerThread::waitForWorkers(0ms));
  EXPECT_THROW(w->start(), std::logic_error);
  release.set_value();
  EXPECT_TRUE(test::waitUntil([&] { return !w->isAlive(); }, test::kWaitTimeout, 1ms));
}

TEST(RunInThread, AnEscapingExceptionEndsOnlyItsThreadAndGoesToStandardError) {
  testing::internal::CaptureStderr();
  auto runner = RunInThread::start([](ThreadParams&) { throw std::runtime_error("disk on fire"); });
  // The capture must stay open until the thread has ended, or the text it prints on the way out
  // could be missed.
  WorkerThread::waitForWorkers();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(runner->isAlive());
  EXPECT_NE(err.find("disk on fire"), std::string::npos) << err;
}

}  // namespace
}  // namespace kv

// ---------------------------------------------------------------------------
// LogThreadRun

namespace kv {
namespace {

// Records what the relay sends, level and text at the same index. log is const in the interface,
// hence the mutable vectors. They have no lock: the relay calls log from within Timer::check, on
// the thread that also reads them.
class FakeConsole : public ScriptConsole {
 public:
  int id() const override { return 7; }
  std::string dir() const override { return "seven"; }
  CmdVars getVars() const override { return {}; }
  int rateLimit() const override { return limit; }
  void log(int level, const std::string& msg) const override {
    levels.push_back(level);
    lines.push_back(msg);
  }
  int limit = 0;
  mutable std::vector<int> levels;
  mutable std::vector<std::string> lines;
};

class LogThreadRunTest : public test::LoggingTest {
 protected:
  void SetUp() override {
    test::LoggingTest::SetUp();
    Timer::reset();
    // Both clocks read now through this, one of them offset by 1e9, so they move in step and Timer
    // sees no jump of the wall clock.
    Timer::setClock({[this] { return now; }, [this] { return 1e9 + now; }});
    console = std::make_shared<FakeConsole>();
  }
  void TearDown() override {
    // The mode flag and the Timer clock are shared by the whole process, so they are put back for
    // the next test. The clock functions also point to this fixture, which is about to be
    // destroyed.
    Global::multiuser = false;
    Timer::reset();
    Timer::setClock({});
    test::LoggingTest::TearDown();
  }
  static void waitEnded(const std::shared_ptr<LogThreadRun>& r) {
    EXPECT_TRUE(test::waitUntil([&] { return !r->isAlive(); }, test::kWaitTimeout, 1ms));
  }
  // The poll timer's period passes.
  void tick(double seconds = 1.0) {
    // Callbacks of due timers run inside check, on the calling thread, so the console can be read
    // as soon as tick returns.
    now += seconds;
    Timer::check();
  }
  // A runner whose function logs `n` numbered lines and returns `ret`.
  std::shared_ptr<LogThreadRun> lines(int n, std::optional<std::int64_t> ret) {
    return LogThreadRun::create(
        [n, ret](LogThreadRun& self, ThreadParams&) {
          for (int i = 1; i <= n; ++i) self.log("line " + std::to_string(i));
          self.setRet(ret);
        },
        {}, console);
  }

  double now = 100.0;
  std::shared_ptr<FakeConsole> console;
};

TEST_F(LogThreadRunTest, RelaysABatchUnderTheRateLimit) {
  struct Case {
    int limit;
    int lines;
    int relayed;
    std::string notice;
  };
  const std::vector<Case> cases = {
      {30, 100, 31, "[s] Skipped 69 lines due to rate limit (30/s)"},
      {30, 31, 31, ""},
      {30, 32, 31, "[s] Skipped 1 lines due to rate limit (30/s)"},
      {0, 100, 100, ""},
  };
  for (const auto& c : cases) {
    console->lines.clear();
    console->limit = c.limit;
    auto r = lines(c.lines, 0);
    r->prefix = "[s] ";
    r->start();
    // The whole batch must be waiting before the single tick, so that one poll sees all the lines
    // and the end together.
    waitEnded(r);
    tick();
    std::vector<std::string> want;
    for (int i = 1; i <= c.relayed; ++i) want.push_back("[s] line " + std::to_string(i));
    if (!c.notice.empty()) want.push_back(c.notice);
    want.push_back("[s] Done, returned Ok");
    EXPECT_EQ(console->lines, want) << c.limit << "/" << c.lines;
    EXPECT_TRUE(r->reported());
  }
}

TEST_F(LogThreadRunTest, LinesArriveEveryPollAndTheEndComesAfterTheLast) {
  std::promise<void> second;
  auto gate = second.get_future().share();
  std::promise<void> firstLogged;
  auto r = LogThreadRun::create(
      [&, gate](LogThreadRun& self, ThreadParams& args) {
        self.log(args.at("first").asText());
        self.log("");  // dropped
        firstLogged.set_value();
        gate.wait();
        self.log("b\xff");
        self.setRet(2);
      },
      {{"first", Value("a")}}, console);
  r->start();
  firstLogged.get_future().wait();
  tick();
  EXPECT_EQ(console->lines, (std::vector<std::string>{"a"}));
  EXPECT_FALSE(r->reported());
  second.set_value();
  waitEnded(r);
  tick();
  // The lone byte 0xff is not valid UTF-8 and arrives as U+FFFD, the three bytes ef bf bd. A
  // result of 0 reads Ok, while 2 is printed as a number.
  EXPECT_EQ(console->lines, (std::vector<std::string>{"a", "b\xef\xbf\xbd", "Done, returned 2"}));
  EXPECT_EQ(console->levels, (std::vector<int>{logging::INFO, logging::INFO, logging::INFO}));
  EXPECT_TRUE(r->args().empty());
  // Nothing happens after the report.
  tick();
  EXPECT_EQ(console->lines.size(), 3u);
}

TEST_F(LogThreadRunTest, ARunWithoutResultOrThatFailedIsAbortedAndStillReported) {
  testing::internal::CaptureStderr();
  auto r = LogThreadRun::create(
      [](LogThreadRun& self, ThreadParams&) {
        self.log("about to fail");
        throw std::runtime_error("script broke");
      },
      {}, console);
  int done = 0;
  r->doneCb = [&](LogThreadRun& self) {
    EXPECT_EQ(&self, r.get());
    ++done;
  };
  r->start();
  waitEnded(r);
  tick();
  testing::internal::GetCapturedStderr();
  // The line logged before the throw is still relayed. setRet was never reached, so the end reads
  // Aborted instead of a return value.
  EXPECT_EQ(console->lines, (std::vector<std::string>{"about to fail", "Aborted"}));
  EXPECT_EQ(done, 1);
}

TEST_F(LogThreadRunTest, WithoutServerLoggingTheLinesGoToTheDaemonLog) {
  auto log = capture();
  auto r = lines(2, 0);
  r->logServer = false;
  r->prefix = "[x] ";
  r->start();
  waitEnded(r);
  tick();
  EXPECT_TRUE(console->lines.empty());
  EXPECT_EQ(log->take(),
            (std::vector<std::string>{"[x] line 1\n", "[x] line 2\n", "[x] Done, returned Ok\n"}));
}

TEST_F(LogThreadRunTest, TheKillTimeOutKillsTheProcessGroupOfTheRun) {
  std::promise<void> pidSet;
  auto r = LogThreadRun::create(
      [&](LogThreadRun& self, ThreadParams&) {
        SpawnOptions o;
        // The shell puts sleep in the background and waits for it, so two processes run. setsid
        // makes the shell the leader of a new group, and killing that group reaches sleep as well
        // without touching the test program.
        o.argv = {"sh", "-c", "sleep 60 & wait"};
        o.setsid = true;
        o.out = Stdio::Null;
        o.err = Stdio::Null;
        Process p = Process::spawn(o);
        self.setPid(p.pid());
        pidSet.set_value();
        self.setRet(p.wait().returnCode());
      },
      {}, console, 5);
  r->start();
  // One timer polls for output, the other is the 5 second kill time-out.
  EXPECT_EQ(Timer::registered(), 2u);
  // A kill timer that fires before setPid does nothing, so the pid must be known before the clock
  // moves.
  pidSet.get_future().wait();
  tick(5.0);  // the kill time-out has passed
  waitEnded(r);
  tick();
  EXPECT_EQ(console->lines, (std::vector<std::string>{"Done, returned -9"}));
}

TEST_F(LogThreadRunTest, TheOwnerMayLetGoOfTheRunnerWhenItsEndIsReported) {
  // The owner keeps the runner only until the end is reported; the done
  // callback drops the last reference while the runner is still reporting.
  std::shared_ptr<LogThreadRun> owner = LogThreadRun::create(
      [](LogThreadRun& self, ThreadParams&) { self.setRet(0); }, {}, console, 30);
  bool done = false;
  // owner is captured by reference: a copy of the shared_ptr inside the runner's own callback
  // would keep the runner alive, and the expired check below would fail.
  owner->doneCb = [&owner, &done](LogThreadRun&) {
    owner.reset();
    done = true;
  };
  const std::weak_ptr<LogThreadRun> weak = owner;
  owner->start();
  waitEnded(owner);
  tick();
  EXPECT_TRUE(done);
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(console->lines, (std::vector<std::string>{"Done, returned Ok"}));
  // Neither the poll timer nor the 30 second kill timer outlives the runner.
  EXPECT_EQ(Timer::registered(), 0u);
}

TEST_F(LogThreadRunTest, KillDoesNothingBeforeThePidIsKnownOrWithoutTimeOut) {
  std::promise<void> release;
  auto gate = release.get_future().share();
  auto r =
      LogThreadRun::create([gate](LogThreadRun&, ThreadParams&) { gate.wait(); }, {}, console, 1);
  r->start();
  tick(2.0);  // kill timer fires: no pid yet
  release.set_value();
  waitEnded(r);
  tick();
  // The function returned by itself without calling setRet; Aborted comes from that and not from
  // the kill timer.
  EXPECT_EQ(console->lines, (std::vector<std::string>{"Aborted"}));

  auto r2 = lines(0, 0);
  r2->start();
  EXPECT_EQ(Timer::registered(), 1u);  // the poll timer only
  waitEnded(r2);
  tick();
}

TEST_F(LogThreadRunTest, MultiUserModeKillsThroughTheUserAgent) {
  auto log = capture();
  auto ua = std::make_shared<test::FakeUserAgent>();
  test::UseUserAgent use(ua);
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::promise<void> pidSet;
  auto r = LogThreadRun::create(
      [&, gate](LogThreadRun& self, ThreadParams&) {
        self.setPid(424242);
        pidSet.set_value();
        gate.wait();
      },
      {}, console, 1);
  r->start();
  pidSet.get_future().wait();
  // The agent is set to refuse, so the test covers both the request it receives and the warning
  // logged for its failure.
  ua->fail("kill", 1, "Operation not permitted");
  tick(1.0);
  // The user agent was asked to kill the pid for the console's server; the
  // daemon signalled nothing itself.
  EXPECT_EQ(ua->callLines(), (std::vector<std::string>{"kill 7 seven 424242"}));
  EXPECT_EQ(log->take(),
            (std::vector<std::string>{"Failed to terminate script with pid 424242 for server 7: "
                                      "[Errno 1] Operation not permitted\n"}));
  release.set_value();
  waitEnded(r);
  tick();
}

TEST_F(LogThreadRunTest, MultiUserModeWithoutAUserAgentWarns) {
  auto log = capture();
  test::UseUserAgent use(nullptr);
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::promise<void> pidSet;
  auto r = LogThreadRun::create(
      [&, gate](LogThreadRun& self, ThreadParams&) {
        self.setPid(424242);
        pidSet.set_value();
        gate.wait();
      },
      {}, console, 1);
  r->start();
  pidSet.get_future().wait();
  tick(1.0);
  EXPECT_EQ(log->take(),
            (std::vector<std::string>{"Failed to terminate script with pid 424242 for server 7: "
                                      "The user agent is not available\n"}));
  release.set_value();
  waitEnded(r);
  tick();
}

// Lines waiting for the relay are bounded: a program that prints faster
// than the console takes its lines loses the rest, and the run says so once.
TEST_F(LogThreadRunTest, WaitingLinesAreBounded) {
  std::promise<void> more;
  auto gate = more.get_future().share();
  std::promise<void> firstDone;
  const std::string kilo(1000, 'k');
  auto r = LogThreadRun::create(
      [&, gate](LogThreadRun& self, ThreadParams&) {
        for (int i = 0; i < 3000; ++i) self.log(kilo);
        firstDone.set_value();
        // The gate splits the output into two bursts with a relay in between, so the second one
        // starts with an empty queue.
        gate.wait();
        for (int i = 0; i < 3000; ++i) self.log(kilo);
        self.setRet(0);
      },
      {}, console);
  r->start();
  firstDone.get_future().wait();
  tick();
  // 1048 lines of 1000 bytes fit in a mebibyte, the 1049th does not.
  const std::size_t fit = LogThreadRun::kMaxPendingBytes / 1000;
  ASSERT_EQ(console->lines.size(), fit + 1);
  EXPECT_EQ(console->lines[fit - 1], kilo);
  EXPECT_EQ(console->lines[fit], "Output beyond 1048576 bytes waiting for the console dropped");
  EXPECT_EQ(console->levels[fit], logging::WARNING);
  // The room is free again after the relay; the run warns once.
  console->lines.clear();
  more.set_value();
  waitEnded(r);
  tick();
  // 1048 lines of the second burst and the closing line: the surplus is dropped again, this time
  // without a warning.
  ASSERT_EQ(console->lines.size(), fit + 1);
  EXPECT_EQ(console->lines[fit], "Done, returned Ok");
}

}  // namespace
}  // namespace kv
