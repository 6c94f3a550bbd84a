#pragma once
// Worker threads: how the daemon runs blocking work off its single-threaded
// main loop.
//
// WorkerThread is the common base: start() starts the thread, the subclass's
// run() is its body, isAlive() is true from start() until the body has
// returned. An exception that escapes a body ends only that thread; it is
// written to standard error. A thread is either a daemon thread (the
// process's orderly exit does not wait for it) or not (the exit waits until
// it has finished; see waitForWorkers()).
//
// The thread holds a strong reference to its object while it runs, so the
// creator may drop its own reference at any time. Objects are made with
// std::make_shared (start() needs shared_from_this()).
//
// RunInThread: one callback with one parameter map on a new thread, fire and
// forget. Nothing comes back to the starter; a callback that has a result to
// report leaves it where a main-loop timer looks.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/value.h"

namespace kv {

// Parameters handed to a worker callback: text keys, dynamic values.
using ThreadParams = std::map<std::string, Value>;

class WorkerThread : public std::enable_shared_from_this<WorkerThread> {
 public:
  virtual ~WorkerThread() = default;
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  // Starts the thread. Throws std::logic_error when called a second time and
  // std::system_error when no thread can be created.
  virtual void start();
  bool isAlive() const { return alive_.load(std::memory_order_acquire); }
  // Set before start(); a daemon thread is not waited for at exit.
  void setDaemon(bool daemon) { daemon_ = daemon; }
  bool daemon() const { return daemon_; }

  // Waits until every non-daemon worker started so far has finished, at most
  // `timeout` when one is given. True when none is left. Called by the
  // process's exit path; a non-daemon worker that itself ends the process is
  // not waited for.
  static bool waitForWorkers(std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  // Number of non-daemon workers still running.
  static int runningWorkers();

 protected:
  WorkerThread() = default;
  // The body, on the new thread.
  virtual void run() = 0;

 private:
  void body();

  std::atomic<bool> alive_{false};
  bool started_ = false;
  bool daemon_ = false;
};

class RunInThread : public WorkerThread {
  struct Key {
    explicit Key() = default;
  };

 public:
  using Callback = std::function<void(ThreadParams&)>;

  // Makes the runner and starts its thread at once; the thread calls
  // `callback` once with `params` (an empty map when none are given) and
  // drops the result. Keeping the returned pointer is optional.
  static std::shared_ptr<RunInThread> start(Callback callback, ThreadParams params = {});

  RunInThread(Key, Callback callback, ThreadParams params)
      : callback_(std::move(callback)), params_(std::move(params)) {}

 protected:
  void run() override;

 private:
  Callback callback_;
  ThreadParams params_;
};

}  // namespace kv
