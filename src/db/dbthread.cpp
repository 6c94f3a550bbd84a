// The database worker pool and its worker threads.

#include "db/dbthread.h"

#include <algorithm>
#include <atomic>

#include "base/blocking.h"
#include "base/globals.h"
#include "base/logging/logging.h"
#include "base/timer.h"
#include "db/dbconnection.h"

namespace kv {

using Clock = std::chrono::steady_clock;

// State that the worker thread and the pool share. The thread keeps its own
// reference, so an abandoned thread that returns from the driver long after
// its pool and database object are gone still finds everything it touches.
struct DbThread::Shared {
  std::string name;
  DbConfig config;
  std::string dataDir;
  std::string charset;
  int queryTimeout = 0;
  std::shared_ptr<DbCompletions> completions;

  // The task queue: unbounded, first in first out.
  std::mutex queueLock;
  std::condition_variable queueReady;
  std::deque<std::shared_ptr<DbTask>> tasks;
  // Commands handed over and not yet finished (queued or running).
  std::atomic<int> inFlight{0};

  // The deadline of the running command and the stand-in that reports its
  // time-out; whichever of the worker and the time-out check comes first
  // under this lock decides the command's fate.
  std::mutex timeoutCheckLock;
  std::optional<Clock::time_point> timeoutTs;
  std::shared_ptr<DbTask> timeoutTask;

  // Set when the worker's loop has ended (its connection closed): a
  // joinable thread that set it is joined without waiting.
  std::mutex endLock;
  std::condition_variable endReady;
  bool ended = false;
  void setEnded() {
    {
      std::lock_guard lk(endLock);
      ended = true;
    }
    endReady.notify_all();
  }
  // Waits until the worker has ended, at most until `until`.
  bool waitEnded(Clock::time_point until) {
    std::unique_lock lk(endLock);
    return endReady.wait_until(lk, until, [this] { return ended; });
  }

  void put(std::shared_ptr<DbTask> t) {
    if (t->command != DbTask::Command::Quit) ++inFlight;
    {
      std::lock_guard lk(queueLock);
      tasks.push_back(std::move(t));
    }
    queueReady.notify_one();
  }
  std::shared_ptr<DbTask> get() {
    std::unique_lock lk(queueLock);
    queueReady.wait(lk, [this] { return !tasks.empty(); });
    auto t = std::move(tasks.front());
    tasks.pop_front();
    return t;
  }
  std::shared_ptr<DbTask> tryGet() {
    std::lock_guard lk(queueLock);
    if (tasks.empty()) return nullptr;
    auto t = std::move(tasks.front());
    tasks.pop_front();
    if (t->command != DbTask::Command::Quit) --inFlight;
    return t;
  }
};

// The worker thread's side: the loop and the commands, with the connection
// that only this thread touches.
struct DbThread::Worker {
  std::shared_ptr<Shared> s;
  std::unique_ptr<DbConnection> connection;
  // Why the last connect failed.
  std::string connectError;

  void run();
  std::optional<bool> runCommand(DbTask& task);
  bool _connect();
  bool _execute(DbTask& task);
  void _commit();
};

namespace {

std::atomic<int> threadSeq{0};

}  // namespace

// ---------------------------------------------------------------- worker thread

void DbThread::Worker::run() {
  // However the loop ends, the connection goes first, then the pool hears.
  struct Ended {
    Worker& w;
    ~Ended() {
      w.connection.reset();
      w.s->setEnded();
    }
  } ended{*this};
  try {
    debug("Started new Database %s", s->name);
    for (;;) {
      std::shared_ptr<DbTask> task = s->get();
      if (task->command == DbTask::Command::Quit) {
        debug("Shutting down Database %s (quit)", s->name);
        break;
      }
      {
        std::lock_guard lk(s->timeoutCheckLock);
        s->timeoutTs = Clock::now() + std::chrono::seconds(s->queryTimeout);
        s->timeoutTask = task->errorCopy();
      }
      try {
        task->result = runCommand(*task);
      } catch (...) {
        // An unexpected failure ends the worker without delivering the task;
        // the deadline stays set, so the time-out check fails it and the
        // pool replaces this worker, as for a hung one.
        Global::bug();
        return;
      }
      bool claimed = false;
      {
        std::lock_guard lk(s->timeoutCheckLock);
        s->timeoutTask.reset();
        if (!s->timeoutTs) claimed = true;
        s->timeoutTs.reset();
      }
      --s->inFlight;
      if (claimed) {
        debug("Shutting down Database %s (timeout)", s->name);
        break;
      }
      if (task->event) {
        task->event->set();
      } else if ((task->successCb && task->result == true) ||
                 (task->errorCb && task->result != true)) {
        s->completions->add(std::move(task));
      }
    }
  } catch (...) {
    Global::bug();
  }
}

std::optional<bool> DbThread::Worker::runCommand(DbTask& task) {
  switch (task.command) {
    case DbTask::Command::Connect:
      return _connect();
    case DbTask::Command::Execute:
      return _execute(task);
    case DbTask::Command::Commit:
      _commit();
      return std::nullopt;
    case DbTask::Command::Quit:
      break;
  }
  return std::nullopt;
}

bool DbThread::Worker::_connect() {
  const DbConfig& c = s->config;
  if (c.type == "sqlite") {
    std::string path = sqliteFilePath(c, s->dataDir);
    // Wait for a file locked by the panel rather than fail at once, but give
    // up before the query time-out abandons the worker.
    int busyMs = std::max(1000, s->queryTimeout * 1000 / 2);
    try {
      connection = openSqlite(path, busyMs);
    } catch (const DbError& e) {
      critical("Failed to connect to SQLite: %s", e.what());
      connectError = e.what();
      connection.reset();
    }
  } else if (c.type == "mysql") {
    MariaDbParams p;
    const bool viaHost = !c.host.empty() || c.socket.empty();
    if (viaHost)
      p.host = c.host;
    else
      p.socket = c.socket;
    p.user = c.user;
    p.passwd = c.passwd;
    p.dbName = c.dbName;
    p.charset = s->charset;
    // A worker abandoned after the query time-out then ends about as late
    // again, instead of waiting for a frozen server for good.
    p.timeoutSeconds = static_cast<unsigned>(std::max(1, s->queryTimeout));
    long long port = c.port == 0 ? 3306 : c.port;
    debug("Connecting to MySQL server at %s",
          viaHost ? c.host + ":" + std::to_string(port) : c.socket);
    try {
      if (port < 0 || port > 65535) throw DbError("invalid port " + std::to_string(port));
      p.port = static_cast<unsigned>(port);
      connection = openMariaDb(p);
    } catch (const DbError& e) {
      error("Failed to connect to MySQL: %s", e.what());
      connectError = e.what();
      connection.reset();
    }
  }
  return connection != nullptr;
}

bool DbThread::Worker::_execute(DbTask& task) {
  if (!task.kvCursor)
    task.kvCursor = std::make_shared<KestrovaneCursor>();
  else
    task.kvCursor->reset();

  DbResult res;
  for (int i = 0;; ++i) {
    if (!connection && !_connect()) {
      error("Database connection failed.");
      task.kvCursor->errorMessage = connectError;
      return false;
    }
    try {
      res = connection->execute(task.args.qry, task.args.params);
      break;
    } catch (const DbError& e) {
      // Parameter values are never logged: they may hold password hashes.
      if (!e.lostConnection()) {
        error("Error executing query %s: (%s) %s", task.args.qry, i, e.what());
        task.kvCursor->errorMessage = e.what();
        return false;
      }
      if (i > 0) {
        info("Error sending query: (%s) %s", i, e.what());
        task.kvCursor->errorMessage = e.what();
        return false;
      }
      info("Database connection lost, reconnecting... %s", e.what());
      connection.reset();
    }
  }
  KestrovaneCursor& cur = *task.kvCursor;
  cur.success = true;
  cur.rows = std::move(res.rows);
  cur.rowcount = res.rowcount;
  cur.lastrowid = res.lastrowid;
  return true;
}

void DbThread::Worker::_commit() {
  if (!connection) return;
  try {
    connection->commit();
  } catch (const DbError& e) {
    error("Error executing query %s: (%s) %s", "COMMIT", 0, e.what());
  }
}

// ---------------------------------------------------------------- DbThread

DbThread::DbThread(DbThreadManager& manager, KestrovaneDb& db)
    : manager_(manager), s_(std::make_shared<Shared>()) {
  s_->name = "Thread-" + std::to_string(++threadSeq);
  s_->config = db.config();
  // The settings snapshot, not the live members: a blocking-only database
  // object may be made on a thread other than the main one.
  auto g = Global::snapshot();
  s_->dataDir = g->dataDir;
  s_->charset = g->dbCharset;
  s_->queryTimeout = manager.queryTimeout;
  s_->completions = db.completions();
}

DbThread::~DbThread() {
  if (!thread_.joinable()) return;
  if (!quitting) s_->put(std::make_shared<DbTask>(DbTask::Command::Quit));
  // A worker that is idle or runs a statement within its deadline ends
  // soon after the quit: it is waited for and joined. One abandoned in the
  // driver (past its deadline) cannot be ended; it is let go and ends by
  // itself when the driver returns.
  // Still where the pool ends, on its owner's thread (the main loop for a
  // replaced database): an idle worker ends at once, a running statement
  // within its deadline.
  blocking::KnownWait onLoop(blocking::Kind::Thread, "a database worker's end");
  std::optional<Clock::time_point> until;
  bool running = false;
  if (!abandoned_) {
    const Clock::time_point now = Clock::now();
    std::lock_guard lk(s_->timeoutCheckLock);
    if (!s_->timeoutTs) {
      until = now + std::chrono::seconds(1);  // idle: it takes the quit at once
    } else if (*s_->timeoutTs > now) {
      until = *s_->timeoutTs;
      running = true;
    }
  }
  if (running && !s_->waitEnded(Clock::now()))
    debug("Waiting for Database %s to end its statement", s_->name);
  if (until) s_->waitEnded(*until);
  if (until && s_->waitEnded(Clock::now()) && thread_.get_id() != std::this_thread::get_id())
    thread_.join();
  else
    thread_.detach();
}

const std::string& DbThread::name() const {
  return s_->name;
}

void DbThread::start() {
  if (started) return;
  started = true;
  thread_ = std::thread([w = Worker{s_, nullptr, {}}]() mutable { w.run(); });
}

std::optional<bool> DbThread::startTask(DbTask::Command command, KestrovaneCursor* cursor,
                                        DbTask::Args args) {
  start();
  auto out = command == DbTask::Command::Execute ? std::make_shared<KestrovaneCursor>() : nullptr;
  auto task = std::make_shared<DbTask>(command, out, std::move(args));
  task->event = std::make_shared<DbEvent>();
  const std::string qry = task->args.qry;
  s_->put(task);
  if (!task->event->wait(manager_.queryTimeout)) {
    error("Query timed out, abandoning database thread (%s)", qry);
    checkQuitting();
    if (cursor) cursor->errorMessage = "query timed out";
    return std::nullopt;
  }
  // The worker has let go of the task and its cursor once the event is set.
  if (cursor && out) {
    cursor->rows = std::move(out->rows);
    cursor->success = out->success;
    cursor->rownumber = 0;
    cursor->lastrowid = out->lastrowid;
    cursor->rowcount = out->rowcount;
    cursor->errorMessage = std::move(out->errorMessage);
  }
  return task->result;
}

bool DbThread::startTaskCb(DbTask::Command command, DbTask::Args args, DbCallback successCb,
                           DbCallback errorCb, std::shared_ptr<DbContext> context) {
  start();
  auto task = std::make_shared<DbTask>(command, nullptr, std::move(args), std::move(successCb),
                                       std::move(errorCb), std::move(context));
  task->ticket = s_->completions->ticket();
  s_->put(std::move(task));
  return true;
}

bool DbThread::checkQuitting() {
  std::shared_ptr<DbTask> timedOut;
  {
    std::lock_guard lk(s_->timeoutCheckLock);
    if (s_->timeoutTs && Clock::now() > *s_->timeoutTs) {
      quitting = true;
      abandoned_ = true;
      timedOut = std::move(s_->timeoutTask);
      s_->timeoutTs.reset();
    }
  }
  if (!quitting) return false;
  if (timedOut) {
    warn("Query timed out, abandoning Database %s (%s)", s_->name, timedOut->args.qry);
    if (timedOut->errorCb) s_->completions->add(std::move(timedOut));
  }
  while (auto t = s_->tryGet())
    if (t->errorCb) s_->completions->add(std::move(t));
  s_->put(std::make_shared<DbTask>(DbTask::Command::Quit));
  return true;
}

bool DbThread::busy() const {
  return !quitting && s_->inFlight > 0;
}

// ---------------------------------------------------------------- DbThreadManager

DbThreadManager::DbThreadManager(KestrovaneDb& db)
    : db(db),
      maxThreads(Global::snapshot()->dbThreads),
      queryTimeout(Global::snapshot()->dbQueryTimeout) {
  // The timers belong to the main loop; a blocking-only object may live on
  // another thread and never touches them. The check runs only while a
  // callback query is in flight (execCb starts it, checkThreads stops it).
  if (!db.blockingOnly())
    quitCheckTimer = std::make_unique<Timer>(quitCheckInterval(), [this] { checkThreads(); });
}

// Destroying the timer cancels it, so its callback never runs on a freed
// manager.
DbThreadManager::~DbThreadManager() = default;

DbThread& DbThreadManager::_getThread() {
  if (static_cast<long long>(counter) >= maxThreads) counter = 0;
  if (counter >= threads.size()) threads.emplace_back();
  auto& slot = threads[counter];
  if (slot && slot->checkQuitting()) {
    // A worker told to quit may still finish its statement: it is joined
    // with the pool, not here on the caller's thread. An abandoned one is
    // let go at once.
    if (!slot->abandoned()) retired_.push_back(std::move(slot));
    slot.reset();
  }
  if (!slot) slot = std::make_unique<DbThread>(*this, db);
  ++counter;
  return *slot;
}

std::optional<bool> DbThreadManager::execute(KestrovaneCursor& cursor, const std::string& qry,
                                             std::vector<Value> params) {
  return _getThread().startTask(DbTask::Command::Execute, &cursor, {qry, std::move(params)});
}

bool DbThreadManager::execCb(const std::string& qry, std::vector<Value> params,
                             DbCallback successCb, DbCallback errorCb,
                             std::shared_ptr<DbContext> context) {
  const std::shared_ptr<DbCompletions> completions = db.completions();
  const std::size_t outstanding = completions->tickets();
  if (outstanding >= maxCallbacks) {
    if (!refusing_)
      warn("Database queue full (%s statements outstanding), refusing new queries", outstanding);
    refusing_ = true;
    // The caller hears of it as of any statement that did not run, on the
    // loop and not inside this call. The statement itself is not kept.
    if (errorCb) {
      auto refused = std::make_shared<DbTask>(DbTask::Command::Execute, nullptr, DbTask::Args{},
                                              nullptr, std::move(errorCb), std::move(context));
      completions->add(std::move(refused));
    }
    return false;
  }
  if (refusing_ && outstanding <= maxCallbacks / 2) {
    refusing_ = false;
    info("Database queue down to %s statements, accepting queries again", outstanding);
  }
  if (quitCheckTimer && !quitCheckTimer->started()) quitCheckTimer->start();
  return _getThread().startTaskCb(DbTask::Command::Execute, {qry, std::move(params)},
                                  std::move(successCb), std::move(errorCb), std::move(context));
}

void DbThreadManager::commit() {
  _getThread().startTask(DbTask::Command::Commit, nullptr, {});
}

void DbThreadManager::checkThreads() {
  bool busy = false;
  for (auto& t : threads) {
    if (!t) continue;
    t->checkQuitting();
    busy = busy || t->busy();
  }
  if (!busy && quitCheckTimer) quitCheckTimer->stop();
}

void DbThreadManager::join() {
  quit();
  threads.clear();
  retired_.clear();
  counter = 0;
}

void DbThreadManager::quit() {
  for (auto& t : threads) {
    if (!t) continue;
    t->quitting = true;
    t->checkQuitting();
  }
  if (quitCheckTimer) quitCheckTimer->stop();
}

}  // namespace kv
