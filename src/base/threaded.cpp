#include "base/threaded.h"

#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <signal.h>

#include "base/childgroup.h"
#include "base/errors.h"
#include "base/exitpath.h"
#include "base/globals.h"
#include "base/logging/logging.h"
#include "base/sys.h"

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
  state_->alive.store(true, std::memory_order_release);
  try {
    sys::startThread([self = shared_from_this(), state = state_, daemon = daemon_]() mutable {
      body(std::move(self), std::move(state), daemon);
    }).detach();
  } catch (...) {
    state_->alive.store(false, std::memory_order_release);
    if (!daemon_) {
      WorkerCount& c = workerCount();
      std::lock_guard lock(c.mu);
      --c.running;
      c.cv.notify_all();
    }
    throw;
  }
}

void WorkerThread::body(std::shared_ptr<WorkerThread> self, std::shared_ptr<State> state,
                        bool daemon) {
  tlsNonDaemonWorker = !daemon;
  try {
    self->run();
  } catch (...) {
    reportEscaped();
  }
  // Let go of the object first (see the header), then report the end.
  self.reset();
  state->alive.store(false, std::memory_order_release);
  if (!daemon) {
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

// ---------------------------------------------------------------------------
// offLoop

namespace {

struct OffLoopEnds {
  std::mutex mu;
  std::vector<std::shared_ptr<std::function<void()>>> ended;  // guarded by mu
  bool polling = false;                                       // main loop
};

OffLoopEnds& offLoopEnds() {
  static auto* ends = new OffLoopEnds;  // NOLINT: outlives every worker
  return *ends;
}

constexpr double kOffLoopPollMs = 2;

void pollOffLoopEnds() {
  runOffLoopEnds();
  OffLoopEnds& e = offLoopEnds();
  bool more;
  {
    std::lock_guard lock(e.mu);
    more = !e.ended.empty();
  }
  // Work still under way keeps the poll going while the wake-up pipe is shut.
  if (RunInThread::runningWorkers() > 0 || more) {
    Timer::runOnce(kOffLoopPollMs, pollOffLoopEnds);
  } else {
    e.polling = false;
  }
}

}  // namespace

std::atomic<bool> gOffLoopInline{false};

void setOffLoopInline(bool inline_) {
  gOffLoopInline.store(inline_);
}

// The threads offLoop's work runs on: started as work arrives, up to
// kPoolThreads, then kept waiting for more (a thread's start would cost each
// piece of work more than most of them take). A piece of work counts as a
// running non-daemon worker, so the process's exit waits for it.
constexpr int kPoolThreads = 8;

struct OffLoopPool {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::function<void()>> tasks;  // taken from the front
  int idle = 0;
  int threads = 0;
};

OffLoopPool& offLoopPool() {
  static auto* pool = new OffLoopPool;  // NOLINT: outlives every worker
  return *pool;
}

// A thread of the pool that has had nothing to do for this long ends: an
// idle daemon keeps no thread for work that came once.
constexpr auto kPoolIdle = std::chrono::seconds(2);

void poolThread() {
  OffLoopPool& p = offLoopPool();
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(p.mu);
      ++p.idle;
      const bool work = p.cv.wait_for(lock, kPoolIdle, [&] { return !p.tasks.empty(); });
      --p.idle;
      if (!work) {
        --p.threads;
        return;
      }
      task = std::move(p.tasks.front());
      p.tasks.erase(p.tasks.begin());
    }
    tlsNonDaemonWorker = true;
    try {
      task();
    } catch (...) {
      reportEscaped();
    }
    task = nullptr;
    tlsNonDaemonWorker = false;
    WorkerCount& c = workerCount();
    std::lock_guard lock(c.mu);
    --c.running;
    c.cv.notify_all();
  }
}

void poolRun(std::function<void()> task) {
  static std::once_flag exitHook;
  std::call_once(exitHook, [] { addExitHandler([] { WorkerThread::waitForWorkers(); }); });
  {
    WorkerCount& c = workerCount();
    std::lock_guard lock(c.mu);
    ++c.running;
  }
  OffLoopPool& p = offLoopPool();
  bool spawn = false;
  {
    std::lock_guard lock(p.mu);
    p.tasks.push_back(std::move(task));
    if (p.idle == 0 && p.threads < kPoolThreads) {
      ++p.threads;
      spawn = true;
    }
  }
  if (spawn) {
    try {
      sys::startThread([] { poolThread(); }).detach();
      return;
    } catch (...) {
      std::unique_lock lock(p.mu);
      --p.threads;
      // Without a thread of its own the work waits for one of the others;
      // with none at all it cannot run.
      if (p.threads == 0) {
        p.tasks.pop_back();
        lock.unlock();
        WorkerCount& c = workerCount();
        std::lock_guard countLock(c.mu);
        --c.running;
        c.cv.notify_all();
        throw;
      }
    }
  }
  p.cv.notify_one();
}

void offLoop(std::function<void()> work, std::function<void()> then) {
  if (gOffLoopInline.load()) {
    try {
      work();
    } catch (const std::exception& e) {
      error("Work off the main loop failed: %s", e.what());
    }
    if (then) then();
    return;
  }
  auto done = std::make_shared<std::function<void()>>(std::move(then));
  poolRun([work = std::move(work), done]() mutable {
    try {
      work();
    } catch (const std::exception& e) {
      error("Work off the main loop failed: %s", e.what());
    } catch (...) {
      error("Work off the main loop failed");
    }
    // The work's own captures go here, on the worker; the end's on the loop.
    work = nullptr;
    OffLoopEnds& ends = offLoopEnds();
    {
      std::lock_guard lock(ends.mu);
      ends.ended.push_back(std::move(done));
    }
    Global::dbReady.notify();
  });
  OffLoopEnds& ends = offLoopEnds();
  if (!Global::dbReady.isOpen() && !ends.polling) {
    ends.polling = true;
    Timer::runOnce(kOffLoopPollMs, pollOffLoopEnds);
  }
}

void runOffLoopEnds() {
  std::vector<std::shared_ptr<std::function<void()>>> ended;
  {
    OffLoopEnds& ends = offLoopEnds();
    std::lock_guard lock(ends.mu);
    ended.swap(ends.ended);
  }
  for (auto& end : ended) {
    std::function<void()> fn = std::move(*end);
    *end = nullptr;
    if (!fn) continue;
    try {
      fn();
    } catch (...) {
      Global::bug();
    }
  }
}

void OffLoopSequence::add(std::function<void()> work, std::function<void()> then) {
  state_->queue.emplace_back(std::move(work), std::move(then));
  if (!state_->busy) next(state_);
}

void OffLoopSequence::next(const std::shared_ptr<State>& state) {
  if (state->queue.empty()) {
    state->busy = false;
    return;
  }
  state->busy = true;
  auto [work, then] = std::move(state->queue.front());
  state->queue.erase(state->queue.begin());
  offLoop(std::move(work), [state, then = std::move(then)] {
    if (then) {
      try {
        then();
      } catch (...) {
        Global::bug();
      }
    }
    next(state);
  });
}

// ---------------------------------------------------------------------------
// LogThreadRun

std::shared_ptr<LogThreadRun> LogThreadRun::create(Func func, ThreadParams args,
                                                   std::shared_ptr<ScriptConsole> server,
                                                   int killTimeoutSec) {
  return std::make_shared<LogThreadRun>(Key{}, std::move(func), std::move(args), std::move(server),
                                        killTimeoutSec);
}

LogThreadRun::LogThreadRun(Key, Func func, ThreadParams args, std::shared_ptr<ScriptConsole> server,
                           int killTimeoutSec)
    : func_(std::move(func)),
      args_(std::move(args)),
      server_(server),
      serverId_(server ? server->id() : 0),
      pollTimer_(1000, [this] { poll(); }) {
  setDaemon(true);
  if (killTimeoutSec > 0)
    killTimer_ = std::make_unique<Timer>(
        killTimeoutSec * 1000.0, [this] { kill(); }, true);
}

void LogThreadRun::start() {
  pollTimer_.start(pollInterval);
  if (killTimer_) killTimer_->start();
  WorkerThread::start();
}

void LogThreadRun::run() {
  {
    std::lock_guard g(lock_);
    started_ = true;
  }
  if (func_) func_(*this, args_);
}

void LogThreadRun::log(std::string line) {
  if (line.empty()) return;
  std::lock_guard g(lock_);
  // A program printing faster than the relay runs must not fill memory.
  if (pendingBytes_ + line.size() > kMaxPendingBytes) {
    ++dropped_;
    return;
  }
  pendingBytes_ += line.size();
  log_.push_back(std::move(line));
}

void LogThreadRun::setPid(pid_t pid) {
  std::lock_guard g(lock_);
  pid_ = pid;
}

void LogThreadRun::relay(const std::string& text, bool warn) {
  auto server = logServer ? server_.lock() : nullptr;
  const int level = warn ? logging::WARNING : logging::INFO;
  if (server)
    server->log(level, text);
  else
    kv::log(level, "%s", text);
}

void LogThreadRun::poll() {
  if (reported_) return;
  bool alive, started;
  std::vector<std::string> batch;
  std::size_t dropped;
  {
    std::lock_guard g(lock_);
    alive = isAlive();
    started = started_;
    batch.swap(log_);
    pendingBytes_ = 0;
    dropped = dropped_;
  }
  std::size_t i = 0;
  for (const auto& line : batch) {
    auto server = server_.lock();
    const int limit = server ? server->rateLimit() : 0;
    std::string text = line;
    bool skip = false;
    if (limit != 0 && i > static_cast<std::size_t>(limit)) {
      text = "Skipped " + std::to_string(batch.size() - i) + " lines due to rate limit (" +
             std::to_string(limit) + "/s)";
      skip = true;
    }
    ++i;
    relay(prefix + (skip ? text : Global::saveDecode(text)));
    if (skip) break;
  }
  if (dropped > 0 && !warnedDrop_) {
    warnedDrop_ = true;
    relay(prefix + "Output beyond " + std::to_string(kMaxPendingBytes) +
              " bytes waiting for the console dropped",
          true);
  }
  if (started && !alive) {
    // The done callback may let go of the last other reference to the
    // runner (its owner keeps it only until the end is reported).
    const std::shared_ptr<WorkerThread> keep = shared_from_this();
    reported_ = true;
    pollTimer_.stop();
    if (killTimer_) killTimer_->stop();
    args_.clear();
    std::string end;
    if (ret_)
      end = prefix + "Done, returned " + (*ret_ == 0 ? std::string("Ok") : std::to_string(*ret_));
    else
      end = prefix + "Aborted";
    relay(end);
    if (doneCb) doneCb(*this);
  }
}

void LogThreadRun::requestStop(std::chrono::milliseconds grace) {
  stopRequested_.store(true, std::memory_order_release);
  pid_t pid;
  bool alive;
  {
    std::lock_guard g(lock_);
    pid = pid_;
    alive = isAlive();
  }
  if (pid <= 0 || !alive) return;
  // Only a group that is still one of the daemon's: a pid from an earlier
  // step may have been reused. The group's end signals it as its account
  // where the daemon cannot (through the user agent, off this thread).
  childgroups::endGroup(pid, grace);
}

void LogThreadRun::kill() {
  pid_t pid;
  bool alive, started;
  {
    std::lock_guard g(lock_);
    pid = pid_;
    alive = isAlive();
    started = started_;
  }
  if (pid <= 0 || !alive || !started) return;
  try {
    if (Global::multiuser) {
      auto server = server_.lock();
      if (!server) throw OsError("Server is gone");
      availableUserAgent().kill(*server, pid);
    } else if (::kill(-pid, SIGKILL) != 0) {
      throw OsError::fromErrno(errno);
    }
  } catch (const OsError& e) {
    warning("Failed to terminate script with pid %s for server %s: %s", pid, serverId_, e.what());
  }
}

}  // namespace kv
