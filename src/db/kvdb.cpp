// KestrovaneDb, its cursor and task records, and the completed-task list.

#include "db/kvdb.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <charconv>

#include "base/blocking.h"
#include "base/exitpath.h"
#include "base/fs.h"
#include "base/globals.h"
#include "base/logging/logging.h"
#include "base/strings.h"
#include "db/dbthread.h"

namespace kv {

// ---------------------------------------------------------------- cursor

KestrovaneCursor::KestrovaneCursor(KestrovaneDb* db) : db(db) {}

// Back to the state before any statement, keeping db. The worker calls it too when a task already
// carries a cursor, so rows of an earlier statement never mix with new ones.
void KestrovaneCursor::reset() {
  rows.clear();
  success = false;
  rownumber = 0;
  lastrowid.reset();
  rowcount = 0;
  errorMessage.clear();
}

// Failure is reported through success and errorMessage, and the cursor itself is returned either
// way. The reset has to come first: on a time-out startTask fills in nothing but errorMessage, so
// stale rows and an old success flag would otherwise survive.
KestrovaneCursor& KestrovaneCursor::execute(const std::string& qry,
                                            const std::vector<Value>& params) {
  reset();
  if (!db) {
    errorMessage = "result cursor has no database";
    error("Error executing query %s: (%s) %s", qry, 0, errorMessage);
    return *this;
  }
  db->dbThreads().execute(*this, qry, params);
  return *this;
}

// The pointer refers into rows and holds only until the cursor is reset, executed again or
// destroyed. With two rows, the third call gives nullptr and rownumber stays at 2.
const Row* KestrovaneCursor::fetchone() {
  if (!success || rownumber >= rows.size()) return nullptr;
  return &rows[rownumber++];
}

// Consumes a row like fetchone, but returns a copy of its first column. A failed statement, no row
// left and a row without columns all give the same default Value, so check success where the
// difference matters.
Value KestrovaneCursor::fetchscalar() {
  const Row* r = fetchone();
  if (!r || r->empty()) return Value();
  return r->front();
}

// ---------------------------------------------------------------- task

void DbEvent::set() {
  {
    // Setting the flag under the lock keeps a waiter from missing the wake-up between testing the
    // flag and going to sleep.
    std::lock_guard lk(m_);
    set_ = true;
  }
  cv_.notify_all();
}

// The flag is never cleared here, so a set() that came before the wait returns true at once; false
// means the time ran out.
bool DbEvent::wait(int seconds) {
  std::unique_lock lk(m_);
  return cv_.wait_for(lk, std::chrono::seconds(seconds), [this] { return set_; });
}

// A null or empty context is replaced by a fresh one, so checkCallbacks can dereference it without
// a test.
DbTask::DbTask(Command command, std::shared_ptr<KestrovaneCursor> kvCursor, Args args,
               DbCallback successCb, DbCallback errorCb, std::shared_ptr<DbContext> context)
    : command(command),
      args(std::move(args)),
      successCb(std::move(successCb)),
      errorCb(std::move(errorCb)),
      context(context && context->has_value() ? std::move(context) : std::make_shared<DbContext>()),
      kvCursor(std::move(kvCursor)) {}

std::shared_ptr<DbTask> DbTask::errorCopy() const {
  auto copy = std::make_shared<DbTask>(command, nullptr, args, nullptr, errorCb, context);
  copy->ticket = ticket;
  return copy;
}

// ---------------------------------------------------------------- completions

void DbCompletions::add(std::shared_ptr<DbTask> task) {
  {
    std::lock_guard lk(completedLock_);
    completedTasks_.push_back(std::move(task));
  }
  // Outside the lock. A full pipe already holds a pending wake-up, and
  // the loop takes every task present when it wakes.
  if (wake_) Global::dbReady.notify();
}

// Swapping empties the list in one short step, so callbacks later run without the lock and may
// cause further tasks to be added.
std::vector<std::shared_ptr<DbTask>> DbCompletions::take() {
  std::vector<std::shared_ptr<DbTask>> out;
  std::lock_guard lk(completedLock_);
  out.swap(completedTasks_);
  return out;
}

std::shared_ptr<void> DbCompletions::ticket() {
  ++*tickets_;
  // The deleter holds the count, so a ticket given back by a worker that
  // outlived its database object still finds it.
  return std::shared_ptr<void>(tickets_.get(), [count = tickets_](void*) { --*count; });
}

// ---------------------------------------------------------------- connection string

namespace {

// A decimal integer with optional blanks around it and an optional sign.
std::optional<long long> parseInteger(const std::string& v) {
  size_t b = 0, e = v.size();
  while (b < e && std::isspace(static_cast<unsigned char>(v[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(v[e - 1]))) --e;
  // from_chars takes a minus but no plus, so a plus is skipped by hand: "+5" gives 5, while "+-5"
  // keeps its plus and is rejected.
  if (b < e && v[b] == '+' && b + 1 < e && v[b + 1] != '-') ++b;
  long long n = 0;
  auto [p, ec] = std::from_chars(v.data() + b, v.data() + e, n);
  // The whole text must be used up: blanks alone, "3306x" and a number too large for long long all
  // give none.
  if (b == e || ec != std::errc() || p != v.data() + e) return std::nullopt;
  return n;
}

}  // namespace

// Prefixes are matched with case. "sqlite:" without a file name falls through to the next test and
// gives none, whereas a bare "mysql:" is accepted with the default fields.
std::optional<DbConfig> parseDbString(const std::string& db) {
  static const std::string sqlitePrefix = "sqlite:", mysqlPrefix = "mysql:";
  if (db.compare(0, sqlitePrefix.size(), sqlitePrefix) == 0) {
    std::string file = db.substr(sqlitePrefix.size());
    file = file.substr(0, file.find('\n'));
    if (!file.empty()) {
      DbConfig c;
      c.type = "sqlite";
      c.file = file;
      return c;
    }
  }
  if (db.compare(0, mysqlPrefix.size(), mysqlPrefix) != 0) return std::nullopt;

  DbConfig c;
  c.type = "mysql";
  // Pairs name=value: a name is one or more characters other than '=', a
  // value one or more characters other than ';'. Where no value follows a
  // name's '=', the scan goes on after that '=' (so an empty value hides the
  // key after it).
  size_t pos = mysqlPrefix.size();
  // For "mysql:host=;dbname=x;port=3307" the scan restarts at the ';' after "host=", reads the
  // name ";dbname", which matches no key, and then still picks up port 3307.
  for (;;) {
    size_t s = pos, e = std::string::npos;
    for (;;) {
      while (s < db.size() && db[s] == '=') ++s;
      if (s >= db.size()) break;
      e = db.find('=', s);
      if (e == std::string::npos) break;
      if (e + 1 < db.size() && db[e + 1] != ';') break;
      s = e + 1;
      e = std::string::npos;
    }
    if (e == std::string::npos) break;
    size_t vend = db.find(';', e + 1);
    if (vend == std::string::npos) vend = db.size();
    // Names are not trimmed: in "host=a; port=1" the second name is " port" and is ignored. A
    // repeated key overwrites the earlier value.
    std::string name = strings::lower(std::string_view(db).substr(s, e - s));
    std::string value = db.substr(e + 1, vend - e - 1);
    pos = vend < db.size() ? vend + 1 : vend;

    if (name == "host") {
      c.host = value;
    } else if (name == "unix_socket") {
      c.socket = value;
    } else if (name == "dbname") {
      c.dbName = value;
    } else if (name == "port") {
      // Text that is no integer leaves the port as it was; the range is checked only when a worker
      // connects.
      if (auto n = parseInteger(value)) c.port = *n;
    }
  }
  return c;
}

std::string sqliteFilePath(const DbConfig& config, const std::string& dataDir) {
  return fs::join(dataDir, config.file);
}

// ---------------------------------------------------------------- database object

KestrovaneDb::KestrovaneDb(const std::string& db, const std::string& user,
                           const std::string& passwd, bool blockingOnly)
    : dbString_(db), blockingOnly_(blockingOnly) {
  auto parsed = parseDbString(db);
  if (!parsed) {
    error("Unrecognized database string: %s", db);
    critical("No database driver found!");
    critical("Database connection failed, exiting.");
    exitProcess(1);
  }
  config_ = std::move(*parsed);
  config_.user = user;
  config_.passwd = passwd;
  info(config_.type == "sqlite" ? "Using SQLite3 database." : "Using MySQL database.");

  // Must exist before a worker is made, since each DbThread copies this pointer. A blocking-only
  // object passes false, so its completions never wake the main loop.
  completions_ = std::make_shared<DbCompletions>(!blockingOnly_);
  dbThreads_ = std::make_unique<DbThreadManager>(*this);
}

KestrovaneDb::~KestrovaneDb() {
  if (!quit_) quit();
}

KestrovaneCursor KestrovaneDb::execute(const std::string& qry, const std::vector<Value>& params) {
  blocking::mayBlock("a database statement waited for", blocking::Kind::Database);
  KestrovaneCursor cur = kvCursor();
  cur.execute(qry, params);
  return cur;
}

bool KestrovaneDb::execCb(const std::string& qry, std::vector<Value> params, DbCallback successCb,
                          DbCallback errorCb, DbContext context) {
  return dbThreads_->execCb(qry, std::move(params), std::move(successCb), std::move(errorCb),
                            std::make_shared<DbContext>(std::move(context)));
}

std::optional<std::string> KestrovaneDb::checkDaemonTable() {
  if (config_.type == "sqlite") {
    const std::string path = sqliteFilePath(config_, Global::snapshot()->dataDir);
    struct stat st {};
    // Only a missing file is answered here; for any other stat error the query below runs and
    // supplies the engine's own message.
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT)
      return "SQLite database file " + path + " does not exist";
  }
  KestrovaneCursor c = execute("select count(*) from `daemon`");
  if (c.success) return std::nullopt;
  return "cannot read table daemon: " +
         (c.errorMessage.empty() ? std::string("no answer") : c.errorMessage);
}

// Reaches just the connection of the next worker in the rotation, and blocks until it answers or
// times out.
void KestrovaneDb::commit() {
  dbThreads_->commit();
}

// Does not wait for the workers; close() does. Queued statements with an error callback move to
// the completions and still need checkCallbacks to be delivered.
void KestrovaneDb::quit() {
  quit_ = true;
  dbThreads_->quit();
}

void KestrovaneDb::close() {
  quit_ = true;
  dbThreads_->join();
}

void KestrovaneDb::taskCompleted(std::shared_ptr<DbTask> task) {
  completions_->add(std::move(task));
}

// Works on the batch present at the call; tasks completed meanwhile wait for the next one. A
// result of none counts as failure, and the error callback may get a null cursor. An exception
// from one callback does not stop the others.
void KestrovaneDb::checkCallbacks() {
  for (auto& task : completions_->take()) {
    try {
      if (task->result == true && task->successCb)
        task->successCb(task->kvCursor.get(), *task->context);
      else if (task->result != true && task->errorCb)
        task->errorCb(task->kvCursor.get(), *task->context);
    } catch (...) {
      Global::bug();
    }
    // Delivered: its place in the bound is free for what comes next.
    task.reset();
  }
}

std::shared_ptr<DbCompletions> KestrovaneDb::completions() const {
  return completions_;
}

}  // namespace kv
