#include "workers/threaded.h"

#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/exitpath.h"

namespace kv {

namespace {

// Non-daemon workers that have not finished yet. Never destroyed: a worker
// may still end while static objects are torn down.
struct WorkerCount {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
};

WorkerCount& workerCount() {
  static WorkerCount* c = new WorkerCount;  // NOLINT: intentionally leaked
  return *c;
}

// Set on the thread of a running non-daemon worker.
thread_local bool tlsNonDaemonWorker = false;

void reportEscaped() {
  try {
    throw;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Exception in worker thread: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "Exception in worker thread: unknown exception\n");
  }
  std::fflush(stderr);
}

}  // namespace

void WorkerThread::start() {
  if (started_) throw std::logic_error("worker thread started twice");
  started_ = true;
  static std::once_flag exitHook;
  if (!daemon_) {
    std::call_once(exitHook, [] { addExitHandler([] { WorkerThread::waitForWorkers(); }); });
    WorkerCount& c = workerCount();
    std::lock_guard lock(c.mu);
    ++c.running;
  }
  alive_.store(true, std::memory_order_release);
  try {
    std::thread([self = shared_from_this()] { self->body(); }).detach();
  } catch (...) {
    alive_.store(false, std::memory_order_release);
    if (!daemon_) {
      WorkerCount& c = workerCount();
      std::lock_guard lock(c.mu);
      --c.running;
      c.cv.notify_all();
    }
    throw;
  }
}

void WorkerThread::body() {
  tlsNonDaemonWorker = !daemon_;
  try {
    run();
  } catch (...) {
    reportEscaped();
  }
  alive_.store(false, std::memory_order_release);
  if (!daemon_) {
    WorkerCount& c = workerCount();
    std::lock_guard lock(c.mu);
    --c.running;
    c.cv.notify_all();
  }
}

bool WorkerThread::waitForWorkers(std::optional<std::chrono::milliseconds> timeout) {
  WorkerCount& c = workerCount();
  // A worker that ends the process itself must not wait for itself.
  const int self = tlsNonDaemonWorker ? 1 : 0;
  std::unique_lock lock(c.mu);
  auto done = [&] { return c.running <= self; };
  if (!timeout) {
    c.cv.wait(lock, done);
    return true;
  }
  return c.cv.wait_for(lock, *timeout, done);
}

int WorkerThread::runningWorkers() {
  WorkerCount& c = workerCount();
  std::lock_guard lock(c.mu);
  return c.running;
}

std::shared_ptr<RunInThread> RunInThread::start(Callback callback, ThreadParams params) {
  auto runner = std::make_shared<RunInThread>(Key{}, std::move(callback), std::move(params));
  runner->WorkerThread::start();
  return runner;
}

void RunInThread::run() {
  if (callback_) callback_(params_);
}

}  // namespace kv
