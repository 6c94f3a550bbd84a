/*
 * Checks PollLoop against real descriptors: a test registers a descriptor with an event mask and a
 * handler, usually makes it ready by writing to a pipe or socket, then calls wait() and
 * dispatch(). wait() fills the ready list and reports how it ended; dispatch() hands the listed
 * events to the handlers and empties the list. The harder cases change the watch list from inside
 * a running handler, or make wait() end through a signal or an error. Signal actions and resource
 * limits belong to the whole process, so the tests that change them put them back.
 */
#include "base/pollloop.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kv {
namespace {

// Owns both ends of a pipe, with -1 marking an end that is already closed. Copying is deleted
// because two owners would close the same number twice, and the second close could hit a
// descriptor opened since.
struct Pipe {
  int r = -1, w = -1;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  Pipe() {
    int p[2];
    if (::pipe(p) != 0) throw std::runtime_error("pipe");
    r = p[0];
    w = p[1];
  }
  ~Pipe() {
    closeRead();
    if (w >= 0) ::close(w);
  }
  void closeRead() {
    if (r >= 0) ::close(r);
    r = -1;
  }
  // Writes one byte whatever the length of s. A failed ASSERT here returns from put() alone, so
  // the calling test runs on.
  void put(const char* s = "x") { ASSERT_GT(::write(w, s, 1), 0); }
};

TEST(PollLoop, ReportsReadableDescriptorToItsHandler) {
  PollLoop loop;
  Pipe p;
  std::vector<std::pair<int, short>> calls;
  loop.watch(p.r, PollLoop::kIn, [&](int fd, short ev) { calls.emplace_back(fd, ev); });
  p.put();
  ASSERT_EQ(loop.wait(1000), PollLoop::WaitStatus::Ready);
  ASSERT_EQ(loop.ready().size(), 1u);
  loop.dispatch();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, p.r);
  EXPECT_TRUE(calls[0].second & POLLIN);
  EXPECT_TRUE(loop.ready().empty());
}

TEST(PollLoop, NothingReadyTimesOutWithEmptyList) {
  PollLoop loop;
  Pipe p;
  loop.watch(p.r, PollLoop::kIn, [](int, short) { FAIL(); });
  EXPECT_EQ(loop.wait(0), PollLoop::WaitStatus::Timeout);
  EXPECT_TRUE(loop.ready().empty());
  loop.dispatch();
}

TEST(PollLoop, WatchingAgainReplacesMaskAndHandlerInOneSlot) {
  PollLoop loop;
  Pipe p;
  int first = 0, second = 0;
  loop.watch(p.w, PollLoop::kIn, [&](int, short) { ++first; });
  loop.watch(p.w, PollLoop::kOut, [&](int, short) { ++second; });
  EXPECT_EQ(loop.size(), 1u);
  EXPECT_EQ(loop.events(p.w), POLLOUT);
  ASSERT_EQ(loop.wait(1000), PollLoop::WaitStatus::Ready);  // an empty pipe is writable
  loop.dispatch();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
}

TEST(PollLoop, OneDescriptorCanBeWatchedForInputAndOutputAtOnce) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  PollLoop loop;
  short got = 0;
  loop.watch(sv[0], PollLoop::kIn | PollLoop::kOut, [&](int, short ev) { got = ev; });
  ASSERT_EQ(::write(sv[1], "a", 1), 1);
  ASSERT_EQ(loop.wait(1000), PollLoop::WaitStatus::Ready);
  loop.dispatch();
  EXPECT_TRUE(got & POLLIN);
  EXPECT_TRUE(got & POLLOUT);
  // Dropping the input interest leaves only writability reported.
  ASSERT_TRUE(loop.setEvents(sv[0], PollLoop::kOut));
  // The byte was not read, so sv[0] is still readable; POLLIN is absent below purely because of
  // the new mask.
  ASSERT_EQ(loop.wait(1000), PollLoop::WaitStatus::Ready);
  loop.dispatch();
  EXPECT_FALSE(got & POLLIN);
  EXPECT_TRUE(got & POLLOUT);
  EXPECT_FALSE(loop.setEvents(12345, PollLoop::kIn));
  ::close(sv[0]);
  ::close(sv[1]);
}

TEST(PollLoop, EventOfDescriptorClosedEarlierInBatchIsDroppedEvenIfNumberIsReused) {
  PollLoop loop;
  Pipe a, b;
  int bCalls = 0, reusedCalls = 0;
  std::unique_ptr<Pipe> fresh;
  loop.watch(a.r, PollLoop::kIn, [&](int fd, short) {
    // The first handler closes b's read end and a new pipe takes its number.
    loop.unwatch(fd);
    // The number is saved first, because closeRead() sets b.r to -1.
    int old = b.r;
    loop.unwatch(old);
    b.closeRead();
    fresh = std::make_unique<Pipe>();
    // Put the new read end on the freed number, as accept() might.
    if (fresh->r != old) {
      ASSERT_EQ(::dup2(fresh->r, old), old);
      ::close(fresh->r);
      fresh->r = old;
    }
    // The new pipe becomes readable while b's event for the same number is still in the batch, so
    // a loop matching by number alone would call the new handler.
    fresh->put();
    loop.watch(fresh->r, PollLoop::kIn, [&](int, short) { ++reusedCalls; });
  });
  loop.watch(b.r, PollLoop::kIn, [&](int, short) { ++bCalls; });
  a.put();
  b.put();
  ASSERT_EQ(loop.wait(1000), PollLoop::WaitStatus::Ready);
  ASSERT_EQ(loop.ready().size(), 2u);
  loop.dispatch();
  EXPECT_EQ(bCalls, 0);
  EXPECT_EQ(reusedCalls, 0) << "a stale event must not reach the new owner of the number";
  // The new descriptor is served normally from the next wait on.
  ASSERT_EQ(loop.wait(1000), PollLoop::WaitStatus::Ready);
  loop.dispatch();
  EXPECT_EQ(reusedCalls, 1);
}

TEST(PollLoop, HandlerMayUnwatchItselfAndOthersWhileDispatching) {
  PollLoop loop;
  Pipe p1, p2, p3;
  std::vector<int> order;
  loop.watch(p1.r, PollLoop::kIn, [&](int fd, short) {
    order.push_back(1);
    loop.unwatch(fd);  // destroys this handler's slot while it runs
  });
  loop.watch(p2.r, PollLoop::kIn, [&](int, short) { order.push_back(2); });
  loop.watch(p3.r, PollLoop::kIn, [&](int, short) { order.push_back(3); });
  loop.unwatch(p2.r);  // removal from the middle keeps the others reachable
  p1.put();
  p2.put();
  p3.put();
  ASSERT_EQ(loop.wait(1000), PollLoop::WaitStatus::Ready);
  loop.dispatch();
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
  EXPECT_FALSE(loop.watching(p1.r));
  EXPECT_TRUE(loop.watching(p3.r));
  EXPECT_EQ(loop.size(), 1u);
  loop.unwatch(p1.r);  // twice: no effect
  loop.unwatch(999);
}

TEST(PollLoop, FailingHandlerIsReportedAndTheNextIsStillCalled) {
  PollLoop loop;
  Pipe p1, p2;
  int failures = 0;
  bool secondRan = false;
  loop.setFailureHandler([&] {
    try {
      // Rethrows the exception being handled so that its type can be examined; this works because
      // the loop calls the failure handler while that exception is still active.
      throw;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "boom");
      ++failures;
    }
  });
  loop.watch(p1.r, PollLoop::kIn, [](int, short) { throw std::runtime_error("boom"); });
  loop.watch(p2.r, PollLoop::kIn, [&](int, short) { secondRan = true; });
  p1.put();
  p2.put();
  ASSERT_EQ(loop.wait(1000), PollLoop::WaitStatus::Ready);
  loop.dispatch();
  EXPECT_EQ(failures, 1);
  EXPECT_TRUE(secondRan);
}

TEST(PollLoop, NegativeDescriptorIsRefused) {
  PollLoop loop;
  EXPECT_THROW(loop.watch(-1, PollLoop::kIn, [](int, short) {}), std::invalid_argument);
  EXPECT_EQ(loop.size(), 0u);
}

// Fractions are cut, so 2.5 gives 2 and 0.9 gives 0, a poll without waiting. 1e12 exceeds int and
// becomes INT_MAX, while negative values and NAN become 0.
TEST(PollLoop, ClampTimeout) {
  struct Case {
    double in;
    int out;
  } cases[] = {
      {-250, 0}, {0, 0}, {0.9, 0}, {2.5, 2}, {5000, 5000}, {1e12, INT_MAX}, {NAN, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(PollLoop::clampTimeout(c.in), c.out) << c.in;
}

TEST(PollLoop, HangUpIsReportedWithoutBeingAsked) {
  PollLoop loop;
  Pipe p;
  short got = 0;
  loop.watch(p.r, PollLoop::kIn, [&](int, short ev) { got = ev; });
  ::close(p.w);
  p.w = -1;
  ASSERT_EQ(loop.wait(1000), PollLoop::WaitStatus::Ready);
  loop.dispatch();
  EXPECT_TRUE(got & POLLHUP);
}

// A real function is needed: an ignored signal would not interrupt poll(), and the default action
// of SIGUSR1 ends the process.
void noop(int) {}

TEST(PollLoop, SignalEndsTheWaitAsInterrupted) {
  struct sigaction sa {};
  struct sigaction old {};
  sa.sa_handler = noop;  // no SA_RESTART: poll() returns EINTR
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
  PollLoop loop;
  Pipe p;
  loop.watch(p.r, PollLoop::kIn, [](int, short) {});
  std::atomic<bool> done{false};
  pthread_t self = pthread_self();
  // Signals are repeated because one that arrives before poll() is entered interrupts nothing.
  std::thread kicker([&] {
    while (!done.load()) {
      pthread_kill(self, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // pacing of the signals
    }
  });
  auto st = loop.wait(60000);
  done = true;
  // Joined before the old action returns, since a late SIGUSR1 under the default action would end
  // the process.
  kicker.join();
  ::sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(st, PollLoop::WaitStatus::Interrupted);
  EXPECT_EQ(loop.waitErrno(), EINTR);
  EXPECT_TRUE(loop.ready().empty());
}

TEST(PollLoop, FailedWaitReportsErrno) {
  // poll() refuses more entries than the descriptor limit allows.
  PollLoop loop;
  // The 40 numbers need not be open: poll() fails with EINVAL on the count, 40 against a limit of
  // 16, before it looks at them.
  for (int fd = 900; fd < 940; ++fd) loop.watch(fd, PollLoop::kIn, [](int, short) {});
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto st = loop.wait(0);
  int err = loop.waitErrno();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_EQ(st, PollLoop::WaitStatus::Failed);
  EXPECT_EQ(err, EINVAL);
  EXPECT_TRUE(loop.ready().empty());
}

}  // namespace
}  // namespace kv
