// The database object, its cursor and task records, the worker pool and the
// workers, on real SQLite files and the throw-away MariaDB server.

#include "db/kvdb.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/timer.h"
#include "db/dbthread.h"
#include "dbtest.h"
#include "engines.h"
#include "support/mariadb.h"
#include "support/process.h"
#include "support/wait.h"

namespace kv::test {
namespace {

// ---------------------------------------------------------------- connection strings

TEST(DbString, RecognisedForms) {
  // Expected fields after parsing. A missing key leaves its field empty, except that dbName falls
  // back to kestrovane_daemon and port to 0. Key names match in either letter case ("Port",
  // "DBNAME"), the last usable value wins ("port=5;port=x" stays 5), and blanks or a plus sign
  // around a number are accepted, so "port= +7 " gives 7.
  struct Case {
    std::string in;
    std::string type, file, host, socket, dbName;
    long long port;
  } cases[] = {
      {"sqlite:data.db", "sqlite", "data.db", "", "", "kestrovane_daemon", 0},
      {"sqlite:/var/lib/kv/panel.db", "sqlite", "/var/lib/kv/panel.db", "", "", "kestrovane_daemon",
       0},
      {"sqlite:a b.db\nignored", "sqlite", "a b.db", "", "", "kestrovane_daemon", 0},
      {"mysql:", "mysql", "", "", "", "kestrovane_daemon", 0},
      {"mysql:unix_socket=/run/m.sock;dbname=panel", "mysql", "", "", "/run/m.sock", "panel", 0},
      {"mysql:host=db.lan;Port=5;DBNAME=x;", "mysql", "", "db.lan", "", "x", 5},
      {"mysql:port= +7 ", "mysql", "", "", "", "kestrovane_daemon", 7},
      {"mysql:port=abc", "mysql", "", "", "", "kestrovane_daemon", 0},
      {"mysql:port=5;port=x", "mysql", "", "", "", "kestrovane_daemon", 5},
      {"mysql:port=5.5", "mysql", "", "", "", "kestrovane_daemon", 0},
      {"mysql:host=a;host=b", "mysql", "", "b", "", "kestrovane_daemon", 0},
      // An empty value hides the key after it.
      {"mysql:host=;port=5", "mysql", "", "", "", "kestrovane_daemon", 0},
      {"mysql:host=a=b", "mysql", "", "a=b", "", "kestrovane_daemon", 0},
      // Blanks around a name make it another name.
      {"mysql: host = a", "mysql", "", "", "", "kestrovane_daemon", 0},
      {"mysql:user=x;password=y;host=h", "mysql", "", "h", "", "kestrovane_daemon", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto p = parseDbString(c.in);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->type, c.type);
    EXPECT_EQ(p->file, c.file);
    EXPECT_EQ(p->host, c.host);
    EXPECT_EQ(p->socket, c.socket);
    EXPECT_EQ(p->dbName, c.dbName);
    EXPECT_EQ(p->port, c.port);
  }
}

TEST(DbStringDeathTest, UnrecognisedStringEndsTheProcess) {
  // This style runs the death test in a freshly executed test binary instead of a bare fork, so
  // threads already running in this process cannot leave locks held in the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Unlike the key names, the engine prefix is matched exactly: other capitals or a leading blank
  // are refused. "sqlite:\nx.db" fails because the file name ends at the line break, which leaves
  // no name.
  for (std::string s : {"sqlite:", "SQLite:data.db", "MySQL:host=a", " mysql:", "sqlite:\nx.db",
                        "postgres:x", ""}) {
    SCOPED_TRACE(s);
    EXPECT_FALSE(parseDbString(s));
    // The pattern is matched against the child's stderr, so the log handlers are replaced by one
    // that writes there before the constructor logs and exits.
    EXPECT_EXIT(
        {
          logging::logger().clearHandlers();
          logging::logger().addHandler(std::make_shared<logging::StreamHandler>(stderr));
          KestrovaneDb db(s, "root", "", true);
        },
        ::testing::ExitedWithCode(1),
        "Unrecognized database string: .*No database driver found!.*"
        "Database connection failed, exiting\\.");
  }
}

// ---------------------------------------------------------------- records

TEST(DbTask, DefaultsAndErrorCopy) {
  // Even a bare task owns a context object that holds no value, so a callback can be given a
  // DbContext reference without a null check.
  DbTask bare(DbTask::Command::Execute);
  EXPECT_FALSE(bare.kvCursor);
  EXPECT_TRUE(bare.args.qry.empty() && bare.args.params.empty());
  EXPECT_FALSE(bare.successCb || bare.errorCb || bare.event || bare.result);
  ASSERT_TRUE(bare.context);
  EXPECT_FALSE(bare.context->has_value());

  int errors = 0;
  auto ctx = std::make_shared<DbContext>(std::string("server 5"));
  DbTask full(
      DbTask::Command::Execute, std::make_shared<KestrovaneCursor>(), {"select ?", {Value(1)}},
      [](KestrovaneCursor*, DbContext&) {}, [&](KestrovaneCursor*, DbContext&) { ++errors; }, ctx);
  // The copy keeps what is needed to report a failure later: the statement, the error callback and
  // the shared context. It has no cursor and no success callback, so its error callback is called
  // with a null cursor.
  auto copy = full.errorCopy();
  EXPECT_FALSE(copy->kvCursor);
  EXPECT_FALSE(copy->successCb);
  EXPECT_FALSE(copy->event || copy->result);
  EXPECT_EQ(copy->args.qry, "select ?");
  EXPECT_EQ(copy->context, ctx);  // the very same object
  ASSERT_TRUE(copy->errorCb);
  copy->errorCb(nullptr, *copy->context);
  EXPECT_EQ(errors, 1);

  // With no context given there is nothing to share, and the copy gets a context object of its
  // own.
  DbTask emptyCtx(DbTask::Command::Execute);
  EXPECT_NE(emptyCtx.errorCopy()->context, emptyCtx.context);
}

TEST(KestrovaneCursor, FreshCursorIsEmpty) {
  // Reading a cursor that ran nothing is well defined: no row is a null pointer, no scalar is a
  // null Value, and a loop over it ends at once.
  KestrovaneCursor c;
  EXPECT_FALSE(c.success);
  EXPECT_EQ(c.fetchone(), nullptr);
  EXPECT_TRUE(c.fetchscalar().isNull());
  EXPECT_TRUE(c.fetchall().empty());
  EXPECT_EQ(c.begin(), c.end());
  EXPECT_FALSE(c.lastrowid);
  EXPECT_EQ(c.rowcount, 0);
}

// ---------------------------------------------------------------- both engines

class DbEngineTest : public DbTestBase, public ::testing::WithParamInterface<Engine> {
 protected:
  // The base goes first because the database object takes its thread count and time-out from the
  // settings published there. A skip leaves db_ null.
  void SetUp() override {
    DbTestBase::SetUp();
    edb_ = std::make_unique<EngineDb>(GetParam());
    if (!edb_->available()) GTEST_SKIP() << "mysqld is not installed";
    db_ = std::make_shared<KestrovaneDb>(edb_->dbString(), edb_->user(), edb_->password(), false);
  }
  void TearDown() override {
    // TearDown also runs after a skipped SetUp, hence the null check. The object ends before the
    // base restores the settings and the wake-up pipe it works with.
    if (db_) db_->quit();
    db_.reset();
    DbTestBase::TearDown();
  }

  // Owns the file or scratch database that db_ connects to, so it has to outlive db_.
  std::unique_ptr<EngineDb> edb_;
  std::shared_ptr<KestrovaneDb> db_;
};

TEST_P(DbEngineTest, BlockingStatementsFillTheCursor) {
  // One text serves both engines: `key` is a reserved word in MariaDB and needs the backticks,
  // which SQLite accepts too.
  const std::string ins = "insert into `setting` (`key`, `value`) values (?, ?)";
  for (auto [k, v] : {std::pair{"a", Value("1")}, {"b", Value("2")}, {"c", Value()}}) {
    auto c = db_->execute(ins, {Value(k), v});
    EXPECT_TRUE(c.success);
    EXPECT_EQ(c.rowcount, 1);
  }

  // fetchone() and iteration share one read position, while fetchall() ignores it. Of the rows a,
  // b and c, fetchone() takes a, the loop gets b and c, a second loop gets nothing, and fetchall()
  // still returns 3 rows.
  auto c = db_->execute("select `key`, `value` from `setting` order by `key`");
  ASSERT_TRUE(c.success);
  ASSERT_NE(c.fetchone(), nullptr);
  std::vector<std::string> rest;
  for (const Row& r : c) rest.push_back(r.at(0).asText());
  EXPECT_EQ(rest, (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(c.begin(), c.end());  // a second iteration yields nothing
  EXPECT_EQ(c.fetchone(), nullptr);
  EXPECT_EQ(c.fetchall().size(), 3u);

  const std::string sel = "select `value` from `setting` where `key`=?";
  // fetchscalar() gives a null Value both for no row ("zz") and for a stored NULL ("c"), so a
  // caller that must tell them apart has to look at the rows.
  EXPECT_EQ(db_->execute(sel, {Value("b")}).fetchscalar(), Value("2"));
  EXPECT_TRUE(db_->execute(sel, {Value("zz")}).fetchscalar().isNull());
  EXPECT_TRUE(db_->execute(sel, {Value("c")}).fetchscalar().isNull());

  // Matched rows, also when the value does not change.
  EXPECT_EQ(db_->execute("update `setting` set `value`=? where `key`=?", {Value("2"), Value("b")})
                .rowcount,
            1);

  auto s1 = db_->execute("insert into `server` (`name`) values (?)", {Value("one")});
  auto s2 = db_->execute("insert into `server` (`name`) values (?)", {Value("two")});
  ASSERT_TRUE(s1.lastrowid && s2.lastrowid);
  EXPECT_GT(*s1.lastrowid, 0);
  EXPECT_EQ(*s2.lastrowid, *s1.lastrowid + 1);
  db_->commit();

  // The log line shows the statement with its placeholder and leaves out the bound value. That is
  // why sensitive values belong in the parameters and not in the SQL text.
  auto bad = db_->execute("select `nope` from `setting` where `key`=?", {Value("secret")});
  EXPECT_FALSE(bad.success);
  EXPECT_TRUE(bad.fetchall().empty());
  EXPECT_EQ(bad.fetchone(), nullptr);
  EXPECT_TRUE(
      log_->contains("ERROR Error executing query select `nope` from `setting` where "
                     "`key`=?: (0) "));
  EXPECT_FALSE(log_->contains("secret"));
  // The connection survived the error.
  EXPECT_TRUE(db_->execute("select 1").success);
}

TEST_P(DbEngineTest, CallbacksArriveOnTheCallerThreadInCompletionOrder) {
  std::vector<std::string> got;
  const auto self = std::this_thread::get_id();
  // Builds a callback that records its name, the first scalar and the context, so task A yields
  // "A:1:ctx" and task B, without a context, "B:2". The name is captured by value because the
  // maker's parameter is gone when the callback runs.
  auto ok = [&](const char* name) {
    return [&, name](KestrovaneCursor* c, DbContext& ctx) {
      EXPECT_EQ(std::this_thread::get_id(), self);
      std::string entry = name;
      if (c) entry += ":" + c->fetchscalar().str();
      if (ctx.has_value()) entry += ":" + std::any_cast<std::string>(ctx);
      got.push_back(entry);
    };
  };
  db_->execCb("select ?", {Value(1)}, ok("A"), nullptr, std::string("ctx"));
  db_->execCb("select 2", {}, ok("B"));
  db_->execCb("select 3", {}, ok("C"));
  // The callbacks run inside checkCallbacks(), which pump() calls on this thread, so got needs no
  // lock.
  ASSERT_TRUE(pump(*db_, [&] { return got.size() == 3; }));
  EXPECT_EQ(got, (std::vector<std::string>{"A:1:ctx", "B:2", "C:3"}));
}

TEST_P(DbEngineTest, OnlyTheCallbackForTheOutcomeRuns) {
  int calls = 0;
  auto count = [&](KestrovaneCursor*, DbContext&) { ++calls; };
  db_->execCb("select 1", {}, nullptr, count);             // success, error callback only
  db_->execCb("select `nope` from `setting`", {}, count);  // failure, success callback only
  // The single worker runs tasks in order, so both are done after this.
  ASSERT_TRUE(db_->execute("select 1").success);
  // An outcome without a callback must not wake the main loop. This is checked before anything
  // drains the pipe, which would hide a stray byte.
  EXPECT_FALSE(wakeupPending());
  db_->checkCallbacks();
  EXPECT_EQ(calls, 0);

  bool failed = false;
  db_->execCb("select `nope` from `setting`", {}, nullptr,
              [&](KestrovaneCursor* c, DbContext& ctx) {
                // A statement that ran and failed hands over a cursor with success false; a null
                // cursor is kept for statements that were given up. A failed ASSERT leaves just
                // the lambda, so failed stays false and pump() fails after its limit.
                ASSERT_NE(c, nullptr);
                EXPECT_FALSE(c->success);
                EXPECT_FALSE(ctx.has_value());
                failed = true;
              });
  ASSERT_TRUE(pump(*db_, [&] { return failed; }));
}

TEST_P(DbEngineTest, AThrowingCallbackDoesNotStopTheBatch) {
  bool second = false;
  db_->execCb("select 1", {},
              [](KestrovaneCursor*, DbContext&) { throw std::runtime_error("callback failed"); });
  db_->execCb("select 2", {}, [&](KestrovaneCursor*, DbContext&) { second = true; });
  ASSERT_TRUE(db_->execute("select 3").success);  // both are on the completed list now
  // A single call has to deliver both callbacks: the exception is caught and logged around the
  // first one, and the batch goes on.
  db_->checkCallbacks();
  EXPECT_TRUE(second);
  EXPECT_TRUE(log_->contains("An Exception occurred: "));
  EXPECT_TRUE(log_->contains("callback failed"));
}

// A chat line or player name may hold characters outside the Basic
// Multilingual Plane; with the built-in connection character set they are
// stored and read back byte for byte.
TEST_P(DbEngineTest, FourByteCharactersRoundTripWithTheBuiltInCharset) {
  // A default-built GlobalSettings holds the built-in character set, whatever the fixture
  // configured. It is published before the object that has to connect with it is made.
  Global::dbCharset = GlobalSettings{}.dbCharset;
  Global::publish();
  KestrovaneDb db(edb_->dbString(), edb_->user(), edb_->password(), true);
  // MySQL's older utf8 character set stops at three bytes per character and cannot hold this text,
  // so a connection using it would fail here.
  const std::string text = "gg \xf0\x9f\x98\x80 \xf0\x9f\x8e\x89 \xf0\x90\x8d\x88 end";
  ASSERT_TRUE(db.execute("insert into `setting` (`key`, `value`) values (?, ?)",
                         {Value("\xf0\x9f\x90\x8d"), Value(text)})
                  .success);
  // The text is also the search value, so it has to survive both being stored and being compared
  // as a bound parameter.
  auto c = db.execute("select `key`, `value` from `setting` where `value`=?", {Value(text)});
  ASSERT_TRUE(c.success);
  ASSERT_EQ(c.rows.size(), 1u);
  EXPECT_EQ(c.rows[0], (Row{Value("\xf0\x9f\x90\x8d"), Value(text)}));
  EXPECT_FALSE(log_->contains("ERROR"));
}

TEST_P(DbEngineTest, DaemonTableOfThePanelSchemaCanBeRead) {
  // checkDaemonTable() returns the reason when the table cannot be read, so the absence of a value
  // means success.
  EXPECT_EQ(db_->checkDaemonTable(), std::nullopt);
}

// Runs the tests above once per engine. engineName ends the test names in /Sqlite or /MariaDb, so
// one engine can be picked with a filter.
INSTANTIATE_TEST_SUITE_P(Engines, DbEngineTest, ::testing::Values(Engine::Sqlite, Engine::MariaDb),
                         engineName);

// ---------------------------------------------------------------- MariaDB

class MariaDbTest : public DbTestBase {
 protected:
  // Makes no database object: the tests need different strings and settings in place before they
  // construct their own.
  void SetUp() override {
    DbTestBase::SetUp();
    edb_ = std::make_unique<EngineDb>(Engine::MariaDb);
    if (!edb_->available()) GTEST_SKIP() << "mysqld is not installed";
  }
  std::unique_ptr<EngineDb> edb_;
};

TEST_F(MariaDbTest, KilledConnectionIsReopenedOnce) {
  KestrovaneDb db(edb_->dbString(), edb_->user(), edb_->password(), true);
  Value id = db.execute("select CONNECTION_ID()").fetchscalar();
  ASSERT_TRUE(id.isInt());
  edb_->killConnection(id.asInt());

  // The client learns of the lost session when it sends this statement. The object then reconnects
  // and runs the statement again, so the caller sees a success; the changed id proves that a new
  // session answered.
  auto c = db.execute("select CONNECTION_ID()");
  ASSERT_TRUE(c.success);
  EXPECT_NE(c.fetchscalar(), id);
  EXPECT_TRUE(log_->contains("INFO Database connection lost, reconnecting... "));
  EXPECT_TRUE(
      log_->contains("DEBUG Connecting to MySQL server at " + edb_->mariaDbParams().socket));
}

TEST_F(MariaDbTest, ConfiguredCharsetIsUsedAsWritten) {
  struct Case {
    std::string configured, client;
  } cases[] = {
      {GlobalSettings{}.dbCharset, "utf8mb4"}, {"latin1", "latin1"}, {"utf8mb4", "utf8mb4"}};
  for (const auto& c : cases) {
    // The character set takes effect when a connection is opened, so each case publishes its value
    // first and then makes a new object. The server is asked what it took the client's encoding to
    // be.
    Global::dbCharset = c.configured;
    Global::publish();
    KestrovaneDb db(edb_->dbString(), edb_->user(), edb_->password(), true);
    EXPECT_EQ(db.execute("select @@character_set_client").fetchscalar().str(), c.client)
        << c.configured;
  }
}

TEST_F(MariaDbTest, DaemonTableCheckGivesTheServersReason) {
  // Built from an empty list, this database has no daemon table. It gives the server's own error
  // 1146 (no such table), as opposed to 2002, the client's error when the socket cannot be
  // reached.
  ScratchMariaDb bare(std::vector<std::string>{});
  struct Case {
    std::string dbString, reasonStart;
  } cases[] = {
      {"mysql:unix_socket=" + bare.socket() + ";dbname=" + bare.name(),
       "cannot read table daemon: (1146) "},
      {"mysql:unix_socket=" + edb_->dir().sub("none.sock") + ";dbname=x",
       "cannot read table daemon: (2002) "},
  };
  for (const auto& c : cases) {
    KestrovaneDb db(c.dbString, "root", "", true);
    auto why = db.checkDaemonTable();
    ASSERT_TRUE(why) << c.dbString;
    // rfind with position 0 tests for a prefix. The text after the error number comes from the
    // client or server and may differ between releases.
    EXPECT_EQ(why->rfind(c.reasonStart, 0), 0u) << *why;
  }
}

TEST_F(MariaDbTest, UnreachableServerFailsTheStatement) {
  KestrovaneDb db("mysql:unix_socket=" + edb_->dir().sub("none.sock") + ";dbname=x", "root", "",
                  true);
  // An unreachable server does not end the process as an unrecognized string does. The statement
  // returns an unsuccessful cursor, and the log holds the client's reason as well as the general
  // message.
  EXPECT_FALSE(db.execute("select 1").success);
  EXPECT_TRUE(log_->contains("ERROR Failed to connect to MySQL: "));
  EXPECT_TRUE(log_->contains("ERROR Database connection failed."));
}

// Entries of a /proc/self directory (threads: task, descriptors: fd).
int procEntries(const char* what) {
  // Listing fd opens a descriptor for the directory itself, which is counted too. Each call has
  // the same surplus, so results can be compared with each other but not read as exact totals.
  int n = 0;
  for ([[maybe_unused]] const auto& e :
       std::filesystem::directory_iterator(std::string("/proc/self/") + what))
    ++n;
  return n;
}

// A server that stops answering (stopped, or its host gone) must not pile
// up abandoned workers: each one gives up by itself within the client's
// time-outs, while the server is still frozen. The test stops a server of
// its own, never the shared one.
class FrozenServerTest : public DbTestBase {
 protected:
  // Where MariaDB is missing the skip comes before the server is made, and server_ stays null for
  // TearDown.
  void SetUp() override {
    DbTestBase::SetUp();
    KV_SKIP_WITHOUT_MARIADB();
    server_ = std::make_unique<OwnMariaDbServer>();
  }
  void TearDown() override {
    server_.reset();
    DbTestBase::TearDown();
  }
  std::unique_ptr<OwnMariaDbServer> server_;
};

TEST_F(FrozenServerTest, StoppedServerLeavesBoundedThreadsAndTheObjectRecovers) {
  // One worker and a time-out of one second: each blocking statement below meets a hung worker,
  // yet the whole loop stays short.
  settings(1, 1);
  KestrovaneDb db("mysql:unix_socket=" + server_->socket() + ";dbname=" + server_->database(),
                  "root", "", false);
  // Starts the worker and opens its connection, so that both are part of the counts taken next.
  ASSERT_TRUE(db.execute("select 1").success);
  // One worker with its connection.
  const int threads = procEntries("task"), fds = procEntries("fd");

  // A stopped process keeps its sockets open, and the kernel goes on buffering what is sent to it.
  // The client therefore meets silence and no error, which only a time-out can end.
  ASSERT_TRUE(stopProcess(server_->pid()));
  int callbacks = 0;
  const int statements = 12;
  for (int i = 0; i < statements; ++i) {
    // Each statement waits out the query time-out and abandons its worker.
    EXPECT_FALSE(db.execute("select ?", {Value(i)}).success) << "statement " << i;
    auto count = [&](KestrovaneCursor*, DbContext&) { ++callbacks; };
    // The same function serves both outcomes, so callbacks must grow by exactly one per statement,
    // however it ends.
    db.execCb("select 1", {}, count, count);
    // This and the next two calls are one turn of the main loop done by hand: give up overdue
    // workers, empty the wake-up pipe, deliver finished callbacks.
    db.dbThreads().checkThreads();
    Global::dbReady.drain();
    db.checkCallbacks();
  }
  // Every callback statement is answered, one way or the other, and every
  // abandoned worker ends with its connection while the server is still
  // stopped: without client time-outs each would wait here for good, one
  // more thread and descriptor per statement.
  ASSERT_TRUE(pump(db, [&] { return callbacks == statements; }));
  // Abandoned workers end when their client time-outs run out, so the counts are polled. Fewer
  // than before is accepted too, because the pool need not hold a worker at that moment.
  EXPECT_TRUE(waitUntil([&] { return procEntries("task") <= threads; }))
      << procEntries("task") << " threads, " << threads << " before";
  EXPECT_TRUE(waitUntil([&] { return procEntries("fd") <= fds; }))
      << procEntries("fd") << " descriptors, " << fds << " before";
  ::kill(server_->pid(), SIGCONT);

  // The same object serves again once the server answers.
  bool back = false;
  // A try right after the server resumes may still fail, so up to 30 are allowed; with the
  // one-second time-out that bounds the wait.
  for (int i = 0; i < 30 && !back; ++i) back = db.execute("select 1").success;
  EXPECT_TRUE(back);
  db.quit();
}

// ---------------------------------------------------------------- pool and workers (SQLite)

// Makes an SQLite database file at `path` and runs `sql` in it, the way the
// panel (not the daemon) does.
void makeSqliteFile(const std::string& path, const std::string& sql = "") {
  // Callers should know that a failed ASSERT here returns from this helper only; the test is
  // marked as failed but runs on.
  sqlite3* db = nullptr;
  // The create flag is given on purpose: the database object refuses to create files, so tests
  // have to make them here.
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
            SQLITE_OK);
  char* err = nullptr;
  // SQLite allocates the error text, so it is copied and then released with sqlite3_free. The
  // handle is closed before the final check, because a failing ASSERT returns at once and would
  // leave it open.
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  std::string msg = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << msg;
}

class DbPoolTest : public DbTestBase {
 protected:
  void SetUp() override {
    DbTestBase::SetUp();
    // The file has to exist before a test connects, since a missing one is an error. It holds no
    // tables.
    makeSqliteFile(dir_.sub("pool.db"));
  }
  std::string dbString() { return "sqlite:" + dir_.sub("pool.db"); }
  TempDir dir_;
};

TEST_F(DbPoolTest, SqliteFileIsFoundInTheDataDirectory) {
  settings(1, 8, dir_.path());
  makeSqliteFile(dir_.sub("rel.db"));
  KestrovaneDb rel("sqlite:rel.db", "", "", true);
  EXPECT_EQ(rel.file(), "rel.db");
  ASSERT_TRUE(rel.execute("create table `t` (`a` integer)").success);
  EXPECT_TRUE(std::filesystem::exists(dir_.sub("rel.db")));

  TempDir other;
  makeSqliteFile(other.sub("abs.db"));
  // The data directory is still dir_, but an absolute path is used as it stands and is not looked
  // up below it.
  KestrovaneDb abs("sqlite:" + other.sub("abs.db"), "", "", true);
  ASSERT_TRUE(abs.execute("create table `t` (`a` integer)").success);
  EXPECT_TRUE(std::filesystem::exists(other.sub("abs.db")));
  EXPECT_FALSE(std::filesystem::exists(dir_.sub(other.sub("abs.db"))));

  KestrovaneDb missing("sqlite:no/such/dir.db", "", "", true);
  EXPECT_FALSE(missing.execute("select 1").success);
  EXPECT_TRUE(log_->contains("CRITICAL Failed to connect to SQLite: "));
  EXPECT_TRUE(log_->contains("ERROR Database connection failed."));
}

// The panel owns the database and its schema: a missing file is an error,
// never a new empty database.
TEST_F(DbPoolTest, SqliteFileIsNeverCreated) {
  settings(1, 8, dir_.path());
  // Three ways to be missing: a file absent from the data directory, a directory that is absent
  // itself, and an absolute path.
  for (const std::string& file :
       {std::string("typo.db"), std::string("no/such/dir.db"), dir_.sub("abs-typo.db")}) {
    SCOPED_TRACE(file);
    KestrovaneDb db("sqlite:" + file, "", "", true);
    auto c = db.execute("create table `t` (`a` integer)");
    EXPECT_FALSE(c.success);
    EXPECT_EQ(c.errorMessage, "unable to open database file");
    // The reason gives the resolved path, so a relative name such as typo.db shows where it was
    // looked for.
    EXPECT_EQ(
        db.checkDaemonTable(),
        "SQLite database file " + sqliteFilePath(db.config(), dir_.path()) + " does not exist");
    EXPECT_FALSE(std::filesystem::exists(sqliteFilePath(db.config(), dir_.path())));
  }
  // Called directly, openSqlite throws. The database object turns the same failure into an
  // unsuccessful cursor with an error message.
  EXPECT_THROW(openSqlite(dir_.sub("direct.db"), 1000), DbError);
  EXPECT_FALSE(std::filesystem::exists(dir_.sub("direct.db")));
}

TEST_F(DbPoolTest, DaemonTableCheckOnSqlite) {
  makeSqliteFile(dir_.sub("daemon.db"), "create table `daemon` (`id` integer primary key)");
  makeSqliteFile(dir_.sub("other.db"), "create table `setting` (`key` text)");
  // The temporary stream closes at the end of the statement, so the content is on file before
  // SQLite opens it. The text is longer than SQLite's 100-byte header, so a full header is there
  // to be refused.
  std::ofstream(dir_.sub("junk.db"))
      << "this is no database file, whatever its name says......" << std::string(200, 'x');
  struct Case {
    std::string file, reason;
  } cases[] = {
      {"daemon.db", ""},
      {"pool.db", "cannot read table daemon: no such table: daemon"},
      {"other.db", "cannot read table daemon: no such table: daemon"},
      {"junk.db", "cannot read table daemon: file is not a database"},
  };
  for (const auto& c : cases) {
    KestrovaneDb db("sqlite:" + dir_.sub(c.file), "", "", true);
    EXPECT_EQ(db.checkDaemonTable().value_or(""), c.reason) << c.file;
  }
}

// A restore deletes the file and makes it anew; the open handle would keep
// writing to the deleted file. The next statement notices and reopens.
TEST_F(DbPoolTest, ReplacedSqliteFileIsReopenedAtTheNextStatement) {
  const std::string path = dir_.sub("live.db");
  makeSqliteFile(path, "create table `t` (`v` text); insert into `t` values ('old')");
  KestrovaneDb db("sqlite:" + path, "", "", true);
  // Makes the object open the file and keep its handle, so that the replacement below happens
  // underneath a live connection.
  ASSERT_EQ(db.execute("select `v` from `t`").fetchscalar(), Value("old"));

  std::filesystem::remove(path);
  // The path exists again but leads to another file, so checking for the path alone would not
  // reveal the change.
  makeSqliteFile(path, "create table `t` (`v` text); insert into `t` values ('restored')");
  EXPECT_EQ(db.execute("select `v` from `t`").fetchscalar(), Value("restored"));
  EXPECT_TRUE(log_->contains("was replaced"));
  ASSERT_TRUE(db.execute("insert into `t` values ('written')").success);

  // Removed and not (yet) back: statements fail, and nothing is created.
  std::filesystem::remove(path);
  EXPECT_FALSE(db.execute("select `v` from `t`").success);
  EXPECT_FALSE(std::filesystem::exists(path));
  makeSqliteFile(path, "create table `t` (`v` text); insert into `t` values ('again')");
  EXPECT_EQ(db.execute("select `v` from `t`").fetchscalar(), Value("again"));

  // A file replaced by a rename over it (the other common way) as well.
  makeSqliteFile(path + ".new", "create table `t` (`v` text); insert into `t` values ('renamed')");
  // The new file is complete before the rename, so there is no moment at which the path is
  // missing. The object has to notice that a different file is behind the same name.
  std::filesystem::rename(path + ".new", path);
  EXPECT_EQ(db.execute("select `v` from `t`").fetchscalar(), Value("renamed"));
}

TEST_F(DbPoolTest, RoundRobinOverTheSlots) {
  // A thread setting below 1 still gives one slot, as the rows for 0 and -2 show; without a slot
  // no statement could run.
  struct Case {
    int threads;
    size_t slots;
  } cases[] = {{3, 3}, {1, 1}, {0, 1}, {-2, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.threads);
    settings(c.threads, 8);
    KestrovaneDb db(dbString(), "", "", true);
    DbThreadManager& m = db.dbThreads();
    std::vector<const DbThread*> seen;
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(db.execute("select 1").success);
      // After a statement, counter is one past the slot that served it: counter 3 means index 2.
      // The pointers are kept only to compare which worker was used.
      seen.push_back(m.threads.at(m.counter - 1).get());
    }
    EXPECT_EQ(m.threads.size(), c.slots);
    if (c.slots == 3) {
      EXPECT_NE(seen[0], seen[1]);
      EXPECT_NE(seen[1], seen[2]);
      EXPECT_EQ(seen[3], seen[0]);
    } else {
      EXPECT_EQ(seen[3], seen[0]);
    }
  }
}

TEST_F(DbPoolTest, OnlyTheMainLoopObjectRunsTheTimeOutTimerAndOnlyWhileAQueryIsInFlight) {
  // The interval is half the time-out in whole seconds, but at least 2: 30 gives 15000 ms, 5 / 2 =
  // 2 gives 2000, and 1 / 2 = 0 is raised to 2000.
  struct Case {
    int timeout, ms;
  } cases[] = {{8, 4000}, {6, 3000}, {5, 2000}, {4, 2000}, {1, 2000}, {30, 15000}};
  for (const auto& c : cases) {
    settings(1, c.timeout);
    KestrovaneDb mainDb(dbString(), "", "", false);
    ASSERT_TRUE(mainDb.dbThreads().quitCheckTimer);
    Timer& timer = *mainDb.dbThreads().quitCheckTimer;
    EXPECT_FALSE(timer.started()) << "an idle pool has nothing to check";
    EXPECT_EQ(timer.interval(), c.ms) << c.timeout;
    EXPECT_FALSE(timer.singleShot());
    bool done = false;
    mainDb.execCb(
        "select 1", {}, [&](KestrovaneCursor*, DbContext&) { done = true; }, nullptr);
    EXPECT_TRUE(timer.started()) << c.timeout;
    // No main loop runs here, so the test polls checkCallbacks() itself until the result has been
    // delivered.
    ASSERT_TRUE(waitUntil([&] {
      mainDb.checkCallbacks();
      return done;
    }));
    mainDb.dbThreads().checkThreads();  // what the timer runs: nothing in flight
    EXPECT_FALSE(timer.started()) << c.timeout;
    // This statement may still be in flight when quit() is called, so quit() has to stop the timer
    // itself and cannot leave that to a later check.
    mainDb.execCb("select 1", {}, nullptr, nullptr);
    EXPECT_TRUE(timer.started());
    mainDb.quit();
    EXPECT_FALSE(timer.started());
  }
  KestrovaneDb blocking(dbString(), "", "", true);
  // A blocking-only object has no timer, as it has no main loop to fire one; its execute() watches
  // the time-out while it waits.
  EXPECT_FALSE(blocking.dbThreads().quitCheckTimer);
}

TEST_F(DbPoolTest, TheTimerAbandonsAHungStatementWithNoCallerWaiting) {
  settings(1, 1);
  double fake = 1000;
  // Timers now follow a number the test moves by hand, while the statement's deadline still runs
  // on real time. The lambda refers to a local variable, so the clock must be reset before this
  // function ends.
  Timer::setClock({[&] { return fake; }, nullptr});
  {
    KestrovaneDb db(dbString(), "", "", false);
    closeGate();
    bool failed = false;
    db.execCb("select block()", {}, nullptr, [&](KestrovaneCursor*, DbContext&) { failed = true; });
    ASSERT_TRUE(waitGateEntered(1));
    // Only the timer runs the check here: the loop fires timers, drains the
    // pipe and delivers callbacks, while the statement's real deadline
    // passes.
    EXPECT_TRUE(waitUntil(
        [&] {
          // With a time-out of 1 the timer interval is 2 seconds. Stepping 2.5 makes the timer due
          // at each poll, although a poll takes only about 50 ms of real time.
          fake += 2.5;
          Timer::check();
          Global::dbReady.drain();
          db.checkCallbacks();
          return failed;
        },
        kWaitTimeout, std::chrono::milliseconds(50)));
    // The end of db joins its workers, so the gate has to open inside this block; otherwise the
    // join would wait for block() to return.
    openGate();
  }
  Timer::setClock({});
}

TEST_F(DbPoolTest, BlockingOnlyObjectWorksOnAnotherThread) {
  const std::string s = dbString();
  bool ok = false;
  std::thread t([&] {
    // The object is made, used and ended on the same thread. ok is read after join(), so it needs
    // no lock.
    KestrovaneDb db(s, "", "", true);
    ok = db.execute("select 1").fetchscalar() == Value(1);
    db.quit();
  });
  t.join();
  EXPECT_TRUE(ok);
  // The wake-up pipe belongs to the main loop, and an object that has no callbacks to deliver must
  // not write to it.
  EXPECT_FALSE(wakeupPending());
}

TEST_F(DbPoolTest, CallbackStatementPastItsDeadlineFailsOnceWithoutCursor) {
  settings(1, 1);
  KestrovaneDb db(dbString(), "", "", false);
  closeGate();
  int successes = 0;
  std::vector<std::string> errors;
  auto ok = [&](KestrovaneCursor*, DbContext&) { ++successes; };
  auto fail = [&](const char* name) {
    return [&, name](KestrovaneCursor* c, DbContext&) {
      errors.push_back(std::string(name) + (c ? ":cursor" : ":none"));
    };
  };
  // The bound values make the statement carry something that must not reach the log, which is
  // searched for them at the end.
  db.execCb("select block() where ? = ?", {Value("secret-hash"), Value("secret-hash")}, ok,
            fail("hung"));
  db.execCb("select 1", {}, ok, fail("queued"));
  db.execCb("select 2", {}, ok);  // queued, no error callback: dropped
  ASSERT_TRUE(waitGateEntered(1));
  // Giving up the worker also fails what was queued behind it. Two entries are expected from three
  // statements, because the last has no error callback.
  ASSERT_TRUE(pump(db, [&] { return errors.size() == 2; }));
  // The running statement is reported first, then the queue in order. Both get a null cursor,
  // which tells the callback that the statement was given up and has no result to read.
  EXPECT_EQ(errors, (std::vector<std::string>{"hung:none", "queued:none"}));
  EXPECT_TRUE(log_->contains("WARNING Query timed out, abandoning Database Thread-"));
  EXPECT_TRUE(log_->contains("(select block() where ? = ?)"));

  // The statement finally returns: its result is thrown away.
  openGate();
  // Waits for the log line of the abandoned worker. Checking straight after openGate() could pass
  // merely because the worker had not got that far yet.
  ASSERT_TRUE(log_->waitFor("(timeout)"));
  Global::dbReady.drain();
  db.checkCallbacks();
  EXPECT_FALSE(wakeupPending());
  EXPECT_EQ(successes, 0);
  EXPECT_EQ(errors.size(), 2u);

  // A new worker takes the slot.
  db.execCb("select 3", {}, ok);
  ASSERT_TRUE(pump(db, [&] { return successes == 1; }));
  // Checked last, so that the lines of the abandoned, the failed and the new statement are all
  // covered.
  for (const auto& l : log_->texts()) EXPECT_EQ(l.find("secret-hash"), std::string::npos) << l;
}

TEST_F(DbPoolTest, BlockingStatementThatTimesOutFails) {
  settings(1, 1);
  KestrovaneDb db(dbString(), "", "", true);
  closeGate();
  // No main loop runs here: execute() returns by itself once the time-out has passed, although
  // block() is still waiting.
  auto c = db.execute("select block(?)", {Value("secret-hash")});
  EXPECT_FALSE(c.success);
  EXPECT_EQ(c.fetchone(), nullptr);
  EXPECT_TRUE(
      log_->contains("ERROR Query timed out, abandoning database thread (select block(?))"));
  openGate();
  // The one slot must be served by a new worker now, since the old one was given up together with
  // its statement.
  EXPECT_TRUE(db.execute("select 1").success);
  for (const auto& l : log_->texts()) EXPECT_EQ(l.find("secret-hash"), std::string::npos) << l;
}

TEST_F(DbPoolTest, BlockingStatementNoWorkerTookReportsFailure) {
  settings(1, 1);
  KestrovaneDb db(dbString(), "", "", false);
  closeGate();
  bool hungFailed = false;
  db.execCb("select block()", {}, nullptr,
            [&](KestrovaneCursor* c, DbContext&) { hungFailed = c == nullptr; });
  // Makes sure the only worker is busy, so the blocking statement below stays in the queue and is
  // not taken.
  ASSERT_TRUE(waitGateEntered(1));
  // The caller must get an unsuccessful cursor even though no worker ran the statement; waiting on
  // the queue alone would hold it up.
  auto c = db.execute("select 1");
  EXPECT_FALSE(c.success);
  ASSERT_TRUE(pump(db, [&] { return hungFailed; }));
  openGate();
}

TEST_F(DbPoolTest, QuitFailsQueuedTasksAndFinishesTheRunningOne) {
  // With a time-out of 60 seconds no deadline can pass during the test, so what happens to the
  // tasks is the work of quit() alone.
  settings(1, 60);
  KestrovaneDb db(dbString(), "", "", false);
  closeGate();
  std::vector<std::string> got;
  auto rec = [&](std::string what) {
    return [&, what](KestrovaneCursor* c, DbContext&) {
      got.push_back(what + (c ? ":cursor" : ":none"));
    };
  };
  db.execCb("select block()", {}, rec("running ok"), rec("running failed"));
  db.execCb("select 1", {}, rec("queued ok"), rec("queued failed"));
  db.execCb("select 2", {}, rec("dropped ok"));
  // From here on the first task is running and the other two are queued, which is the difference
  // quit() has to respect.
  ASSERT_TRUE(waitGateEntered(1));
  db.quit();
  db.checkCallbacks();
  // Queued tasks fail at once with a null cursor, and the one without an error callback disappears
  // silently. The running task is not reported yet.
  EXPECT_EQ(got, (std::vector<std::string>{"queued failed:none"}));
  openGate();
  // Unlike a statement that timed out, one that was running at quit() keeps its result: the
  // success callback still arrives, with a cursor.
  ASSERT_TRUE(pump(db, [&] { return got.size() == 2; }));
  EXPECT_EQ(got.back(), "running ok:cursor");
  EXPECT_TRUE(log_->waitFor("(quit)"));
}

// The end of a database object (a failed start that gives it up, a
// replaced connection, the exit) ends its workers and joins them: none is
// left running behind it, also one that was still running a statement.
TEST_F(DbPoolTest, TheObjectsEndJoinsItsWorkers) {
  settings(2, 60);
  // Counted before the object exists, so the number includes none of its workers.
  const int threads = procEntries("task");
  closeGate();
  // Opens the gate once the end waits for the worker's statement (a worker
  // let go of at once never needs it: then it opens after the check).
  std::thread opener([&] {
    // A thread of its own has to do this, because the test's thread is held in the object's
    // destructor until the worker's statement returns.
    log_->waitFor("Waiting for Database Thread-");
    openGate();
  });
  {
    KestrovaneDb db(dbString(), "", "", false);
    // Tasks go round the two slots, so this worker is left idle and the next statement occupies
    // the other. The destructor then meets both kinds.
    EXPECT_TRUE(db.execute("select 1").success);  // a worker that is idle
    db.execCb("select block()", {}, nullptr, nullptr);
    ASSERT_TRUE(waitGateEntered(1));
  }
  EXPECT_EQ(procEntries("task"), threads) << "a worker outlived its database object";
  opener.join();
  EXPECT_TRUE(waitUntil([&] { return procEntries("task") <= threads; }));
}

}  // namespace
}  // namespace kv::test
