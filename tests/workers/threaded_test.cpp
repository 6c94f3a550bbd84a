/*
 * Exercises worker threads from the outside: how a callback gets its parameters, when a worker
 * counts as running, what the orderly exit waits for, and where an escaping exception goes.
 * Callbacks report through promises, and the test thread blocks on the matching future before it
 * checks anything. A shared future serves as a gate that holds a worker inside its body while the
 * test looks at it.
 */
#include "workers/threaded.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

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
  // Until the callback has been entered, the checks below would race with the start of the thread.
  entered.get_future().wait();
  EXPECT_TRUE(runner->isAlive());
  EXPECT_GE(WorkerThread::runningWorkers(), 1);
  // The orderly exit would wait for it: a bounded wait gives up.
  EXPECT_FALSE(WorkerThread::waitForWorkers(50ms));
  release.set_value();
  EXPECT_TRUE(WorkerThread::waitForWorkers());
  EXPECT_FALSE(runner->isAlive());
  // The count covers the whole process, so zero also needs the workers of earlier tests to have
  // ended.
  EXPECT_EQ(WorkerThread::runningWorkers(), 0);
}

// A worker that the exit does not wait for.
class DaemonWorker : public WorkerThread {
 public:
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
  // Even a zero timeout succeeds while the daemon is still at its gate, so it is not among the
  // workers waited for.
  EXPECT_TRUE(WorkerThread::waitForWorkers(0ms));
  EXPECT_THROW(w->start(), std::logic_error);
  release.set_value();
  while (w->isAlive()) std::this_thread::sleep_for(1ms);
}

TEST(RunInThread, AnEscapingExceptionEndsOnlyItsThreadAndGoesToStandardError) {
  testing::internal::CaptureStderr();
  auto runner = RunInThread::start([](ThreadParams&) { throw std::runtime_error("disk on fire"); });
  // The capture must not be collected before the thread has ended, or its message could be
  // missing.
  WorkerThread::waitForWorkers();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(runner->isAlive());
  EXPECT_NE(err.find("disk on fire"), std::string::npos) << err;
}

}  // namespace
}  // namespace kv
