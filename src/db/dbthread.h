#pragma once
// The worker pool behind one KestrovaneDb and its worker threads.
//
// DbThreadManager hands every task to the next slot in strict rotation,
// creating workers lazily up to Global::dbThreads and replacing a worker
// that has been abandoned. It is not thread-safe: all its operations run on
// the thread that owns the database object (the main loop for Global::db,
// whose periodic time-out check is a main-loop timer).
//
// DbThread is one worker: a background thread with its own connection and
// its own task queue. Every command runs under a deadline (the query
// time-out); a command that overruns it gets its worker abandoned: the
// caller's error callback runs with no cursor, the queued tasks fail, and
// the pool puts a new worker in the slot. The abandoned thread cannot be
// stopped inside the driver, so it is detached and owns its state jointly
// with the pool: when the command finally returns, its result is thrown
// away and the thread ends, touching nothing that was freed. Every other
// worker is joined when it goes (the pool's or the database object's end,
// the exit): no thread outlives the object that made it.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db/kvdb.h"

namespace kv {

class DbThreadManager;
class Timer;

class DbThread {
 public:
  // Does not start the thread; the first hand-off does.
  DbThread(DbThreadManager& manager, KestrovaneDb& db);
  // Tells a running thread to quit and joins it, after waiting for its
  // running statement up to that statement's deadline; an abandoned thread
  // is detached instead (it ends by itself once the driver returns).
  ~DbThread();
  DbThread(const DbThread&) = delete;
  DbThread& operator=(const DbThread&) = delete;

  // Blocking hand-off: waits at most the query time-out. Returns the
  // command's result, or none when the worker did not finish in time. For
  // Execute the worker's result is copied into *cursor (when given) only
  // after the worker is done with it.
  std::optional<bool> startTask(DbTask::Command command, KestrovaneCursor* cursor,
                                DbTask::Args args);
  // Callback hand-off: queues the task and returns true.
  bool startTaskCb(DbTask::Command command, DbTask::Args args, DbCallback successCb,
                   DbCallback errorCb, std::shared_ptr<DbContext> context);

  // The time-out check: abandons the worker when its running command is past
  // its deadline; for an abandoned worker fails the queued tasks and queues
  // one more quit command. Returns whether the worker is quitting.
  bool checkQuitting();
  // True while a command handed to this (not abandoned) worker has not
  // finished.
  bool busy() const;
  // Past the deadline of a statement and let go of (see ~DbThread).
  bool abandoned() const { return abandoned_; }

  const std::string& name() const;

  // Owned by the dispatching thread; the worker thread never reads them.
  bool started = false;
  bool quitting = false;

 private:
  struct Shared;
  struct Worker;
  void start();

  DbThreadManager& manager_;
  std::shared_ptr<Shared> s_;
  std::thread thread_;
  // Past the deadline of a statement: let go of, never waited for.
  bool abandoned_ = false;
};

class DbThreadManager {
 public:
  // Takes Global::dbThreads and Global::dbQueryTimeout; unless the database
  // object is blocking-only, makes the periodic time-out check (a main-loop
  // timer running checkThreads every quitCheckInterval() ms), which runs only
  // while a callback query is in flight.
  explicit DbThreadManager(KestrovaneDb& db);
  ~DbThreadManager();
  DbThreadManager(const DbThreadManager&) = delete;
  DbThreadManager& operator=(const DbThreadManager&) = delete;

  // Blocking statement into `cursor`: true when it ran, false when it failed,
  // none when the worker did not answer in time.
  std::optional<bool> execute(KestrovaneCursor& cursor, const std::string& qry,
                              std::vector<Value> params);
  // Queues a callback statement and returns true; never waits. While
  // maxCallbacks callback statements are outstanding (queued, running, or
  // finished and not yet delivered) it refuses the statement instead and
  // returns false: the error callback, if any, gets no cursor on the next
  // delivery of the main loop. The first refusal of an episode logs one
  // WARNING; the episode ends once the count has fallen to half the bound.
  bool execCb(const std::string& qry, std::vector<Value> params, DbCallback successCb,
              DbCallback errorCb, std::shared_ptr<DbContext> context);
  // Blocking commit on the next worker.
  void commit();
  // Runs the time-out check of every worker, so that a hung statement is
  // noticed even when no caller waits for it; stops the periodic check once
  // no worker has a command left.
  void checkThreads();
  // 1000 * max(2, queryTimeout / 2) milliseconds.
  int quitCheckInterval() const { return 1000 * std::max(2, queryTimeout / 2); }
  // Tells every worker to quit and stops the periodic check.
  void quit();
  // quit(), then ends every worker (see ~DbThread). The pool starts new
  // workers for whatever comes later.
  void join();

  // The bound of execCb: a flood of callback work (a server printing
  // lines that each query, with no rate limit) waits here in memory, so it
  // is capped; ordinary bursts stay far below it.
  static constexpr std::size_t kMaxCallbacks = 10000;

  KestrovaneDb& db;
  std::size_t maxCallbacks = kMaxCallbacks;
  std::vector<std::unique_ptr<DbThread>> threads;
  std::size_t counter = 0;
  int maxThreads;
  int queryTimeout;  // whole seconds
  // The periodic check, started by execCb; none for a blocking-only database
  // object.
  std::unique_ptr<Timer> quitCheckTimer;

 private:
  DbThread& _getThread();
  // Inside an episode of refusals (see execCb).
  bool refusing_ = false;
  // Workers replaced in their slot after a quit, joined with the pool.
  std::vector<std::unique_ptr<DbThread>> retired_;
};

}  // namespace kv
