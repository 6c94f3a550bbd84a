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
// creator may drop its own reference at any time. The thread lets go of that
// reference before isAlive() turns false: an owner that keeps the object
// until it has seen the end releases the last reference on its own thread.
// Objects are made with std::make_shared (start() needs shared_from_this()).
//
// RunInThread: one callback with one parameter map on a new thread, fire and
// forget. Nothing comes back to the starter; a callback that has a result to
// report leaves it where a main-loop timer looks.
//
// LogThreadRun: one function on a new (daemon) thread, supervised from the
// main loop. The function hands its output lines to log(); every
// pollInterval ms the main loop relays the lines gathered so far into one
// server's console (or the daemon log), at most rateLimit + 1 lines per
// batch; once the function has returned it writes an end line with the
// result and calls the completion callback. Lines waiting for the relay
// hold at most kMaxPendingBytes: beyond that they are dropped, with one
// WARNING for the run. An optional kill time-out kills
// the process group the function started (its pid set with setPid); in
// multi-user mode the user agent kills that process.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/timer.h"
#include "base/useragent.h"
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
  // OsError when no thread can be created.
  virtual void start();
  bool isAlive() const { return state_->alive.load(std::memory_order_acquire); }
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
  struct State {
    std::atomic<bool> alive{false};
  };
  static void body(std::shared_ptr<WorkerThread> self, std::shared_ptr<State> state, bool daemon);

  std::shared_ptr<State> state_ = std::make_shared<State>();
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

// Runs `work` on a new worker thread, then `then` on the main loop once
// `work` has returned (also when it threw: the exception is written to the
// daemon log at ERROR and `then` still runs). The worker hands its end back
// through the completed list and the main loop's wake-up pipe
// (Global::dbReady); where that pipe is not open (a loop without the daemon's
// core) a main-loop timer looks for it instead. `work` must own or copy what
// it reads; `then` should hold its objects by weak_ptr. Call on the main loop.
void offLoop(std::function<void()> work, std::function<void()> then = {});
// Main loop: runs the `then` of every offLoop whose work has ended.
void runOffLoopEnds();
// Tests that drive loaded servers one call at a time (no loop of their own
// that they serve): with `inline` on, offLoop runs the work and then its end
// at once, on the calling thread.
void setOffLoopInline(bool inline_);

// Work off the main loop that must keep its order (a file written, then
// removed): each add() runs after the one before has ended, its `then` on the
// main loop before the next work starts. Main loop only. Work already added
// still runs when the sequence is destroyed.
class OffLoopSequence {
 public:
  void add(std::function<void()> work, std::function<void()> then = {});
  // Whether work has been added that has not ended yet.
  bool busy() const { return state_->busy; }

 private:
  struct State {
    std::vector<std::pair<std::function<void()>, std::function<void()>>> queue;
    bool busy = false;
  };
  static void next(const std::shared_ptr<State>& state);
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The server whose console receives a script runner's lines. The server
// instance implements it. It is a UaServer (virtually, so that a server that
// is one for several reasons has one): in multi-user mode a run past its
// kill time-out is ended through Global::ua->kill with it.
class ScriptConsole : public virtual UaServer {
 public:
  // Most lines relayed per batch (one more is let through, then a notice);
  // 0 for no limit.
  virtual int rateLimit() const = 0;
};

class LogThreadRun : public WorkerThread {
  struct Key {
    explicit Key() = default;
  };

 public:
  // The function gets its runner (for log, setPid and setRet) and its args.
  using Func = std::function<void(LogThreadRun& self, ThreadParams& args)>;
  using DoneCallback = std::function<void(LogThreadRun& self)>;

  // Makes a runner; no timer is armed and no thread started yet. A kill
  // time-out of 0 (seconds) means none. The runner refers to `server`
  // weakly: lines for a server that is gone go to the daemon log.
  static std::shared_ptr<LogThreadRun> create(Func func, ThreadParams args,
                                              std::shared_ptr<ScriptConsole> server,
                                              int killTimeoutSec = 0);
  LogThreadRun(Key, Func func, ThreadParams args, std::shared_ptr<ScriptConsole> server,
               int killTimeoutSec);

  // Set these before start(); they do not change afterwards.
  std::string prefix;     // put before every relayed line and the end line
  bool logServer = true;  // false: lines go to the daemon log only
  DoneCallback doneCb;    // called on the main loop after the end line
  int pollInterval = 1000;

  // Main loop, once: arms the poll timer and the kill timer, then starts the
  // thread. The creator keeps the runner until the end has been reported.
  void start() override;

  // Bytes of lines that may wait for the next relay.
  static constexpr std::size_t kMaxPendingBytes = 1 << 20;

  // Worker thread (the function):
  // Queues one output line; an empty line is dropped, and so is a line that
  // finds kMaxPendingBytes waiting already.
  void log(std::string line);
  // The process the function started, as leader of its own process group.
  void setPid(pid_t pid);
  // The result of the run (for a script its exit status, 0 for success);
  // none means the run produced no result. Set before the function returns.
  void setRet(std::optional<std::int64_t> ret) { ret_ = ret; }

  // Main loop: the poll timer's tick (relay, and the end report) and the
  // kill timer's.
  void poll();
  void kill();
  // Main loop: asks the function to end early (it reads stopRequested()
  // between its steps) and ends the process group it runs now: SIGTERM,
  // SIGKILL after `grace` (multi-user: the user agent asked to end it too).
  void requestStop(std::chrono::milliseconds grace);
  // Worker thread: whether requestStop was called.
  bool stopRequested() const { return stopRequested_.load(std::memory_order_acquire); }

  // The end of the run has been reported.
  bool reported() const { return reported_; }
  // The result; read it once the run has ended.
  std::optional<std::int64_t> ret() const { return ret_; }
  const ThreadParams& args() const { return args_; }

 protected:
  void run() override;

 private:
  // To the server's console (or the daemon log) at INFO, or WARNING.
  void relay(const std::string& text, bool warn = false);

  Func func_;
  ThreadParams args_;
  std::weak_ptr<ScriptConsole> server_;
  int serverId_;
  std::mutex lock_;  // guards log_, pendingBytes_, dropped_, started_, pid_
  std::vector<std::string> log_;
  std::size_t pendingBytes_ = 0;
  std::size_t dropped_ = 0;
  bool warnedDrop_ = false;  // main loop
  bool started_ = false;
  pid_t pid_ = 0;
  std::atomic<bool> stopRequested_{false};
  std::optional<std::int64_t> ret_;
  bool reported_ = false;
  Timer pollTimer_;
  std::unique_ptr<Timer> killTimer_;
};

}  // namespace kv
