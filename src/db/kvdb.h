#pragma once
// KestrovaneDb: the one object through which the daemon reaches its
// database, an SQLite file or a MariaDB/MySQL server named by a connection
// string. Callers write SQL with `?` placeholders and bound parameters and
// never see a connection: every statement runs on a worker thread of the
// object's pool (DbThreadManager), either
//
//   - blocking: execute() waits for the worker and returns a cursor that
//     already holds every row, or
//   - with callbacks: execCb() queues the statement and returns at once;
//     the worker puts the finished task on the completed list and writes
//     one byte to the wake-up pipe (Global::dbReady); the main loop drains
//     the pipe and calls checkCallbacks(), which runs the success or error
//     callback on the main-loop thread.
//
// One object is used from one thread only: Global::db from the main loop;
// an object made with blockingOnly (e.g. on the FTP or server-move thread)
// only through execute() and quit(), by one thread at a time: the thread
// that made it, or threads that take turns under one lock (the FTP
// service's questions, asked off its loop: services/ftpd/authorizer.cpp).
//
// KestrovaneCursor is the result of one statement; DbTask is one unit of
// work on a worker's queue.

#include <any>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/value.h"

namespace kv {

class KestrovaneDb;
class DbThreadManager;

// The result of one statement as callers see it. The worker fills it once
// (all rows fetched at once); afterwards it is only read.
class KestrovaneCursor {
 public:
  explicit KestrovaneCursor(KestrovaneDb* db = nullptr);

  // Back to the empty state: no rows, success false, lastrowid none.
  void reset();

  // Runs `qry` as a blocking statement on the cursor's database and fills
  // this cursor. success is true only when a worker ran the statement
  // successfully; a failed statement, a query time-out and a cursor without
  // a database all leave it false with no rows.
  KestrovaneCursor& execute(const std::string& qry, const std::vector<Value>& params = {});

  // The next row, or nullptr after the last one (or when the statement
  // failed). The pointer stays valid as long as the cursor.
  const Row* fetchone();
  // First column of the next row (consuming that row); null when there is
  // no row or the column is NULL.
  Value fetchscalar();
  // Every row, whatever has been read already.
  const std::vector<Row>& fetchall() const { return rows; }

  // Iteration yields the rows that fetchone() has not yet returned and
  // shares the read position with it.
  class iterator {
   public:
    using value_type = Row;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    explicit iterator(KestrovaneCursor* c) : c_(c), row_(c->fetchone()) {}
    const Row& operator*() const { return *row_; }
    const Row* operator->() const { return row_; }
    iterator& operator++() {
      row_ = c_->fetchone();
      return *this;
    }
    void operator++(int) { ++*this; }
    bool operator==(const iterator& o) const { return row_ == o.row_; }

   private:
    KestrovaneCursor* c_ = nullptr;
    const Row* row_ = nullptr;
  };
  iterator begin() { return iterator(this); }
  iterator end() { return iterator(); }

  // The database the cursor runs statements on; null for the cursors that
  // workers hand to callbacks, which are results only.
  KestrovaneDb* db;
  std::vector<Row> rows;
  bool success = false;
  std::size_t rownumber = 0;
  std::optional<std::int64_t> lastrowid;
  std::int64_t rowcount = 0;
  // Why the statement failed (the engine's message, or that it timed out);
  // empty on success.
  std::string errorMessage;
};

// The caller's value handed back to a callback. Callers that need state
// usually capture it in the callback instead.
using DbContext = std::any;

// Success and error callbacks of execCb. The cursor is null for a statement
// that overran the query time-out and for one that was still queued when its
// worker was abandoned or told to quit.
using DbCallback = std::function<void(KestrovaneCursor* cursor, DbContext& context)>;

// One-shot event: the worker signals it when a blocking task is done.
class DbEvent {
 public:
  void set();
  // True when set before `seconds` passed.
  bool wait(int seconds);

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool set_ = false;
};

// One unit of work on a worker's queue.
class DbTask {
 public:
  enum class Command { Connect, Execute, Commit, Quit };

  // Arguments of Execute: the SQL text and its parameters.
  struct Args {
    std::string qry;
    std::vector<Value> params;
  };

  // A null or empty context becomes a new empty one.
  explicit DbTask(Command command, std::shared_ptr<KestrovaneCursor> kvCursor = nullptr,
                  Args args = {}, DbCallback successCb = nullptr, DbCallback errorCb = nullptr,
                  std::shared_ptr<DbContext> context = nullptr);

  // The stand-in that reports a time-out: same command, arguments, error
  // callback, context object and ticket; no cursor, no success callback, no
  // event, no result.
  std::shared_ptr<DbTask> errorCopy() const;

  // Set only for blocking tasks.
  std::shared_ptr<DbEvent> event;
  Command command;
  Args args;
  DbCallback successCb;
  DbCallback errorCb;
  std::shared_ptr<DbContext> context;
  // The cursor the worker fills; a blocking caller copies it out once the
  // event is set, so the caller never reads a cursor a worker writes.
  std::shared_ptr<KestrovaneCursor> kvCursor;
  // What the command returned: true/false for Connect and Execute, none for
  // Commit and for a task that never ran.
  std::optional<bool> result;
  // A callback task's place in its database object's count of callback work
  // (DbCompletions::ticket): held by the task and its stand-in, given back
  // when the last of them is gone, wherever that happens.
  std::shared_ptr<void> ticket;
};

// Where finished callback tasks wait for the main loop. Shared between a
// database object and its workers, so a worker that outlives its database
// object (abandoned in a hung driver call) never writes to freed memory.
class DbCompletions {
 public:
  // wake: whether add() wakes the main loop through Global::dbReady.
  explicit DbCompletions(bool wake) : wake_(wake) {}
  // Appends under the lock, then writes one byte to the wake-up pipe (a full
  // pipe is fine: one pending byte is enough to wake the loop).
  void add(std::shared_ptr<DbTask> task);
  // Takes every waiting task, in completion order.
  std::vector<std::shared_ptr<DbTask>> take();

  // Counts one piece of callback work until the returned ticket is
  // destroyed (on any thread, also after this object).
  std::shared_ptr<void> ticket();
  // Tickets alive: callback statements queued, running, or finished and not
  // yet delivered.
  std::size_t tickets() const { return tickets_->load(); }

 private:
  std::mutex completedLock_;
  std::vector<std::shared_ptr<DbTask>> completedTasks_;
  bool wake_;
  // Apart from this object: the tasks it holds hold tickets.
  std::shared_ptr<std::atomic<std::size_t>> tickets_ =
      std::make_shared<std::atomic<std::size_t>>(0);
};

// What a connection string says (see KestrovaneDb).
struct DbConfig {
  std::string type;    // "sqlite" or "mysql"
  std::string file;    // sqlite: as written after "sqlite:"
  long long port = 0;  // mysql: 0 when not given
  std::string host;
  std::string dbName = "kestrovane_daemon";
  std::string socket;
  std::string user;
  std::string passwd;
};

// Reads a connection string: "sqlite:<file>" (the file name runs to the
// first line break) or "mysql:" followed by key=value pairs separated by
// ';' (keys host, unix_socket, dbname, port in any letter case; other keys
// and a port that is not an integer are ignored). None when neither form
// applies.
std::optional<DbConfig> parseDbString(const std::string& db);

// The file an SQLite configuration names: a relative file lies in
// `dataDir`, an absolute one is used as it is.
std::string sqliteFilePath(const DbConfig& config, const std::string& dataDir);

class KestrovaneDb {
 public:
  // Reads the connection string; an unrecognised one is logged and ends
  // the process with exit status 1. Opens no connection: workers connect
  // when the first statement reaches them. Not copyable or movable.
  KestrovaneDb(const std::string& db, const std::string& user, const std::string& passwd,
               bool blockingOnly);
  // Quits the pool if quit() has not been called.
  ~KestrovaneDb();
  KestrovaneDb(const KestrovaneDb&) = delete;
  KestrovaneDb& operator=(const KestrovaneDb&) = delete;

  // A new cursor bound to this object.
  KestrovaneCursor kvCursor() { return KestrovaneCursor(this); }

  // Runs a statement and waits for it (at most the query time-out); the
  // cursor holds every row. Check success before reading.
  KestrovaneCursor execute(const std::string& qry, const std::vector<Value>& params = {});

  // Queues a statement and returns true at once. Later, on the main loop,
  // successCb or errorCb is called with the cursor and the context (a new
  // empty one when none was given); a task without a callback for its
  // outcome is dropped. The callback work is bounded (see
  // DbThreadManager::maxCallbacks): a statement beyond the bound is refused,
  // returning false; its errorCb still runs, with no cursor, on the main
  // loop and never inside this call.
  bool execCb(const std::string& qry, std::vector<Value> params = {},
              DbCallback successCb = nullptr, DbCallback errorCb = nullptr, DbContext context = {});

  // Reads table `daemon` (blocking), the one table the daemon cannot work
  // without. None when it can be read; otherwise the reason, e.g. that the
  // SQLite file does not exist (the daemon never creates it: the panel owns
  // the database and its schema), or the engine's message.
  std::optional<std::string> checkDaemonTable();

  // A blocking commit on the next worker (connections are in autocommit
  // mode, so this rarely matters).
  void commit();

  // Tells every worker to quit: queued callback tasks fail, running
  // statements finish first. The object is not used afterwards.
  void quit();
  // quit(), then waits for the workers and joins them (a statement past
  // its deadline is not waited for): the end of the process (the exit
  // path) leaves no worker running. The destructor does the same.
  void close();

  // Called by workers and the time-out check with a finished callback task.
  void taskCompleted(std::shared_ptr<DbTask> task);

  // Callback statements queued, running, or finished and not yet delivered.
  std::size_t queuedCallbacks() const { return completions_->tickets(); }

  // Main-loop thread only: runs the callbacks of every finished task, in
  // completion order. A callback that throws is reported through
  // Global::bug and the rest are still delivered.
  void checkCallbacks();

  const std::string& dbString() const { return dbString_; }
  const std::string& user() const { return config_.user; }
  bool blockingOnly() const { return blockingOnly_; }
  const std::string& type() const { return config_.type; }
  const std::string& file() const { return config_.file; }
  long long port() const { return config_.port; }
  const std::string& host() const { return config_.host; }
  const std::string& dbName() const { return config_.dbName; }
  const std::string& socket() const { return config_.socket; }
  const DbConfig& config() const { return config_; }
  DbThreadManager& dbThreads() { return *dbThreads_; }
  // The completed list, shared with the workers.
  std::shared_ptr<DbCompletions> completions() const;

 private:
  std::string dbString_;
  bool blockingOnly_;
  DbConfig config_;
  std::shared_ptr<DbCompletions> completions_;
  std::unique_ptr<DbThreadManager> dbThreads_;
  bool quit_ = false;
};

}  // namespace kv
