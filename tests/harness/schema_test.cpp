// The schema fixtures load into both engines, and the daemon's statements
// prepare against them with the expected numbers of parameters and columns.

#include "support/schema.h"
#include "support/mariadb.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>
#include <mysql.h>
#include <sqlite3.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using kv::test::TextRow;

// Runs the same SQL against SQLite and MariaDB through one abstract interface, so each test body
// is written once and the GoogleTest parameter picks the engine. Each test calls makeEngine for a
// database of its own, then sends SQL through exec, reads single values back as text through
// scalar, or asks prepare for a statement's counts and compares them with the table of expected
// ones. Engine errors surface as std::runtime_error on the paths that check for them here. The
// legacy test picks its statements by position in that table, so the order of the entries matters.
struct Shape {
  unsigned long params;
  unsigned columns;
};

// One test database in one engine, reached the way the daemon reaches it.
class Engine {
 public:
  // Tests hold engines through a base pointer, so the destructor has to be virtual for the
  // connection and its database to be released.
  virtual ~Engine() = default;
  virtual void exec(const std::string& sql) = 0;
  virtual std::vector<TextRow> query(const std::string& sql) = 0;
  // Prepares without running; throws with the engine's message on error.
  virtual Shape prepare(const std::string& sql) = 0;
  // Demands exactly one row with one column, so an empty result throws instead of passing for a
  // value. Results are compared as text, for example "25566", and SQL NULL comes back as the word
  // NULL, which a stored string of that spelling would match too.
  std::string scalar(const std::string& sql) {
    auto rows = query(sql);
    if (rows.size() != 1 || rows[0].size() != 1) throw std::runtime_error("not one value: " + sql);
    return rows[0][0].value_or("NULL");
  }
};

class SqliteEngine : public Engine {
 public:
  explicit SqliteEngine(const std::vector<std::string>& files) {
    std::string path = dir_.sub("data.db");
    // The helper gets the schema files and the path first; the connection that the tests use is
    // opened on the same path afterwards.
    kv::test::loadSqliteSchema(path, files);
    sqlite3* raw = nullptr;
    if (sqlite3_open(path.c_str(), &raw) != SQLITE_OK) throw std::runtime_error("open");
    db_.reset(raw);
    // SQLite keeps foreign key enforcement per connection, so it must be switched on here, after
    // opening; a setting made while the schema was loaded would not carry over.
    exec("pragma foreign_keys = on;");
  }
  void exec(const std::string& sql) override {
    char* err = nullptr;
    if (sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      // The message is copied before sqlite3_free releases SQLite's buffer, and the throw comes
      // last so that the buffer is not leaked.
      std::string msg = err ? err : "?";
      sqlite3_free(err);
      throw std::runtime_error(msg);
    }
  }
  std::vector<TextRow> query(const std::string& sql) override {
    auto st = compile(sql);
    std::vector<TextRow> rows;
    int rc;
    // The last result code outlives the loop because both the normal end and an error stop it;
    // only SQLITE_DONE means that the rows are complete.
    while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
      TextRow r;
      for (int i = 0; i < sqlite3_column_count(st.get()); ++i) {
        // SQLite converts numbers to text here and returns a null pointer for SQL NULL. The
        // pointer is good only until the next step, so the bytes are copied into the row at once.
        auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st.get(), i));
        r.push_back(t ? std::optional<std::string>(t) : std::nullopt);
      }
      rows.push_back(std::move(r));
    }
    if (rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_.get()));
    return rows;
  }
  Shape prepare(const std::string& sql) override {
    auto st = compile(sql);
    // Both counts are known once the statement is compiled, so nothing is stepped and no data
    // changes. A statement that returns no rows, such as a replace, has zero columns.
    return {static_cast<unsigned long>(sqlite3_bind_parameter_count(st.get())),
            static_cast<unsigned>(sqlite3_column_count(st.get()))};
  }

 private:
  using Stmt = std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)>;
  // Compiles the first statement in the text only, since no tail pointer is asked for; exec is the
  // way to run several. The handle finalizes itself when query or prepare returns, which matters
  // because sqlite3_close refuses to close a connection with open statements.
  Stmt compile(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_.get(), sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(db_.get()));
    return Stmt(st, &sqlite3_finalize);
  }
  // Declared before db_ so that it is destroyed after it: the connection closes first, then the
  // directory holding its file goes.
  kv::test::TempDir dir_;
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db_{nullptr, &sqlite3_close};
};

// Work is split in two: exec and query are passed to the scratch database object, while prepare
// uses conn_, a connection opened here to reach the C API's statement calls.
class MariaDbEngine : public Engine {
 public:
  explicit MariaDbEngine(const std::vector<std::string>& files) : db_(files) {
    conn_.reset(mysql_init(nullptr));
    // The null host and zero port leave the socket path to decide where to connect. The scratch
    // database is already constructed by now, as its member is declared first, so its name, user
    // and socket can be used.
    if (!mysql_real_connect(conn_.get(), nullptr, db_.user().c_str(), db_.password().c_str(),
                            db_.name().c_str(), 0, db_.socket().c_str(), 0))
      throw std::runtime_error(mysql_error(conn_.get()));
  }
  void exec(const std::string& sql) override { db_.exec(sql); }
  std::vector<TextRow> query(const std::string& sql) override { return db_.query(sql); }
  Shape prepare(const std::string& sql) override {
    std::unique_ptr<MYSQL_STMT, decltype(&mysql_stmt_close)> st(mysql_stmt_init(conn_.get()),
                                                                &mysql_stmt_close);
    // The server parses the text during this call, so an unknown table or column fails here
    // without running anything. The message is copied into the exception before the statement
    // handle closes.
    if (mysql_stmt_prepare(st.get(), sql.data(), sql.size()) != 0)
      throw std::runtime_error(mysql_stmt_error(st.get()));
    return {mysql_stmt_param_count(st.get()), mysql_stmt_field_count(st.get())};
  }

 private:
  // Must stay above conn_: members are destroyed in reverse order, so the connection closes before
  // the database it points to is torn down.
  kv::test::ScratchMariaDb db_;
  std::unique_ptr<MYSQL, decltype(&mysql_close)> conn_{nullptr, &mysql_close};
};

// Any kind other than "sqlite" yields MariaDB. With legacyDaemon the legacy file is listed after
// the full schema, as an addition to it and not a replacement.
std::unique_ptr<Engine> makeEngine(const std::string& kind, bool legacyDaemon = false) {
  if (kind == "sqlite") {
    std::vector<std::string> files{"sqlite.sql"};
    if (legacyDaemon) files.push_back("daemon_legacy_sqlite.sql");
    return std::make_unique<SqliteEngine>(files);
  }
  std::vector<std::string> files{"mariadb.sql"};
  if (legacyDaemon) files.push_back("daemon_legacy_mariadb.sql");
  return std::make_unique<MariaDbEngine>(files);
}

// Expected counts cover placeholders only, not literals: the update that sets `setup`='done' has
// four values and an id to bind, so 5 parameters and 0 columns.
struct Statement {
  const char* sql;
  unsigned long params;
  unsigned columns;
};

// The statements the daemon sends, exactly as it sends them.
const Statement kStatements[] = {
    // setting
    {"select `key`, `value` from `setting` where `key` in (?,?,?)", 3, 2},
    {"select `value` from `setting` where `key`=?", 1, 1},
    {"replace into `setting` (`key`, `value`) values(?,?)", 2, 0},
    // daemon
    {"replace into `daemon` (`id`,`name`,`ip`,`port`,`token`,`memory`,`ftp_ip`,`ftp_port`) "
     "values(?,?,?,?,?,?,?,?)",
     8, 0},
    {"delete from `daemon` where `token`=? and `id`!=?", 2, 0},
    {"replace into `daemon` (`id`,`name`,`ip`,`port`,`token`) values(?,?,?,?,?)", 5, 0},
    {"select `ip`, `port`, `token`, `ftp_ip`, `ftp_port` from `daemon` where `id`=?", 1, 5},
    {"select `ip`, `port`, `token` from `daemon` where `id`=?", 1, 3},
    // server
    {"select `name`,`ip`,`port`,`world`,`dir`,`players`,`memory`,`start_memory`,`jarfile`,"
     "`autostart`,`default_level`,`daemon_id`,`announce_save`,`kick_delay`,`autosave`,`jardir`,"
     "`suspended`,`template`,`setup`,`prev_jarfile`,`params`,`crash_check`,`disk_quota` from "
     "`server` where `id`=?",
     1, 23},
    {"select `id` from `server` where `daemon_id`=? and cast(`autostart` as unsigned)>=1 and "
     "`suspended`=0 order by `id`",
     1, 1},
    {"select `id` from `server` where `daemon_id`=?", 1, 1},
    {"select `dir` from `server` where `id`=?", 1, 1},
    {"update `server` set `prev_jarfile`=? where `id`=?", 2, 0},
    {"select min(`port`) from `server` where `daemon_id`=? and `id`!=? and                     "
     "`port`>? and `port`<=?",
     4, 1},
    {"select `dir`,`jarfile` from `server` where `id`=?", 1, 2},
    {"update `server` set `world`=?, `jarfile`=?, `jardir`=?, `params`=?, `setup`='done' where "
     "`id`=?",
     5, 0},
    {"select `daemon_id` from `server` where `id`=?", 1, 1},
    {"update `server` set `suspended`=1 where `id`=?", 1, 0},
    {"update `server` set `suspended`=0, `daemon_id`=? where `id`=?", 2, 0},
    // command
    {"select `id`,`name`,`level`,`prereq`,`chat`,`response`,`run` from `command` where "
     "(`server_id`=? or `server_id`=0) and `prereq`=0",
     1, 7},
    {"select `id`,`name`,`level`,`prereq`,`chat`,`response`,`run` from `command` where "
     "(`server_id`=? or `server_id`=0) and `prereq`=?",
     2, 7},
    {"select `id`,`name`,`level`,`prereq`,`chat`,`response`,`run` from `command` where `id`=?", 1,
     7},
    // player
    {"select `id`,`name`,`level`,`banned`,`op`,`previps` from `player` where `id`=?", 1, 6},
    {"select `id`,`name`,`level`,`banned`,`op`, `previps` from `player` where `server_id`=? and "
     "`name`=?",
     2, 6},
    {"insert into `player` (`server_id`,`name`,`level`,`ip`,`status`,`quitreason`,`lastseen`,"
     "`previps`) values(?,?,?,?,?,?,?,?)",
     8, 0},
    {"update `player` set `ip`=?,`status`=?,`quitreason`=?,`lastseen`=?,`previps`=? where `id`=?",
     6, 0},
    {"update `player` set `status`=?, `quitreason`=? where `server_id`=? and `status`!=?", 4, 0},
    // schedule
    {"select s1.`id`,s1.`server_id`,s1.`interval`,s1.`name`,s1.`command`,s1.`run_for`,s1.`status`,"
     "s1.`scheduled_ts`,s1.`last_run_ts`,s1.`args` from `schedule` as s1 left join `server` as s2 "
     "on s1.`server_id`=s2.`id` where ((s2.`suspended`=0 and s2.`daemon_id`=?) or "
     "s1.`server_id`=0) and s1.`status` in (0,1) and s1.`scheduled_ts`<=?",
     2, 10},
    {"update `schedule` set `status`=?, `last_run_ts`=?, `scheduled_ts`=? where `id`=?", 4, 0},
    // ftp_user, ftp_user_server
    {"select a.`password`, b.`perms` from `ftp_user` as a join `ftp_user_server` as b on "
     "a.`id`=b.`user_id` where a.`name`=? and b.`server_id`=?",
     2, 2},
    {"select a.`password`, b.`perms` from `ftp_user` as a join `ftp_user_server` as b on "
     "a.`id`=b.`user_id` where a.`name`=? and b.`server_id`=(select `id` from `server` where "
     "`id`=? and `suspended`=0 and `daemon_id`=?)",
     3, 2},
    {"select `id` from `ftp_user` where `name`=?", 1, 1},
    {"insert into `ftp_user` (`name`, `password`) values(?,?)", 2, 0},
    {"update `ftp_user` set `password`=? where `id`=?", 2, 0},
    {"replace into `ftp_user_server` (`server_id`, `user_id`, `perms`) values(?,?,?)", 3, 0},
    {"delete from `ftp_user_server` where `user_id`=? and `server_id`=?", 2, 0},
    {"delete from `ftp_user` where `id`=?", 1, 0},
    // bgplugin
    {"replace into `bgplugin` (`name`,`version`,`installed_ts`,`installed_files`,`server_id`,"
     "`disabled`) values(?,?,?,?,?,?)",
     6, 0},
    {"select `installed_files`, `disabled` from `bgplugin` where `server_id`=? and `name`=?", 2, 2},
    {"select `installed_files` from `bgplugin` where `server_id`=? and `name`=?", 2, 1},
    {"update `bgplugin` set `disabled`=? where `server_id`=? and `name`=?", 3, 0},
    {"delete from `bgplugin` where `server_id`=? and `name`=?", 2, 0},
    // move_status
    {"replace into `move_status` (`server_id`, `src_dmn`, `dst_dmn`, `status`, `message`) values "
     "(?,?,?,?,?)",
     5, 0},
    {"update `move_status` set `status`=?, `message`=? where `server_id`=?", 3, 0},
};

class Schema : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // The check belongs in SetUp because a GoogleTest skip leaves only the current function, and
    // one raised here also keeps the test body from running. SQLite cases never reach it.
    if (GetParam() == "mariadb") KV_SKIP_WITHOUT_MARIADB();
  }
};

TEST_P(Schema, LoadsAllTenTables) {
  auto db = makeEngine(GetParam());
  for (const char* table : {"daemon", "server", "setting", "command", "player", "schedule",
                            "ftp_user", "ftp_user_server", "bgplugin", "move_status"}) {
    // A count of "0" shows both that the table exists and that the schema files put no rows in it;
    // a missing table throws instead.
    EXPECT_EQ(db->scalar(std::string("select count(*) from `") + table + "`"), "0") << table;
  }
}

TEST_P(Schema, StatementsPrepareWithTheirShape) {
  auto db = makeEngine(GetParam());
  for (const auto& s : kStatements) {
    SCOPED_TRACE(s.sql);
    Shape got{};
    // A statement that fails to prepare ends the test, as its counts would mean nothing; a wrong
    // count is only recorded and the loop goes on.
    ASSERT_NO_THROW(got = db->prepare(s.sql));
    EXPECT_EQ(got.params, s.params);
    EXPECT_EQ(got.columns, s.columns);
  }
}

// An id bound as text with leading zeros still finds the integer key, and
// ports compare as numbers.
TEST_P(Schema, IdsAndPortsAreNumeric) {
  auto db = makeEngine(GetParam());
  db->exec("insert into `server` (`id`,`port`,`daemon_id`) values (7,9999,1),(8,25566,1)");
  // No `ftp_user` row with id 1 exists here, so this insert also relies on the schema not
  // enforcing a foreign key on `user_id`.
  db->exec("insert into `ftp_user_server` (`server_id`,`user_id`,`perms`) values (7,1,'elr')");
  // As text '007' differs from '7'; the row is found because the comparison turns both into the
  // number 7.
  EXPECT_EQ(db->scalar("select count(*) from `server` where `id`='007'"), "1");
  EXPECT_EQ(db->scalar("select count(*) from `ftp_user_server` where `server_id`='007'"), "1");
  // 9999 fails the numeric test against 10000, which leaves 25566 as the only port for min.
  EXPECT_EQ(db->scalar("select min(`port`) from `server` where `port`>10000"), "25566");
}

// Text keys compare case-sensitively in both engines.
TEST_P(Schema, TextKeysAreCaseSensitive) {
  auto db = makeEngine(GetParam());
  db->exec("insert into `setting` (`key`,`value`) values ('alpha','1'),('Alpha','2')");
  EXPECT_EQ(db->scalar("select `value` from `setting` where `key`='Alpha'"), "2");
  // 'Map' and the first 'map' are separate keys and the second 'map' replaces the first, so 2 rows
  // remain. Ignoring case would leave 1, and having no unique key would leave 3.
  db->exec("replace into `bgplugin` (`name`,`server_id`) values ('Map',1),('map',1),('map',1)");
  EXPECT_EQ(db->scalar("select count(*) from `bgplugin`"), "2");
}

// Columns an insert leaves out take their defaults (strict mode would
// otherwise refuse the row), and times keep their fraction.
TEST_P(Schema, OmittedColumnsDefaultAndTimesKeepFractions) {
  auto db = makeEngine(GetParam());
  db->exec(
      "insert into `player` (`server_id`,`name`,`level`,`ip`,`status`,`quitreason`,`lastseen`,"
      "`previps`) values (1,'Bob',1,'10.0.0.1','online','',1700000000.25,'')");
  EXPECT_EQ(db->scalar("select `banned` is null and `op` is null from `player`"), "1");
  // The comparison is on exact text, so a column type that rounded or padded the fraction would
  // fail. A quarter is exact in binary, so floating point storage loses nothing.
  EXPECT_EQ(db->scalar("select `lastseen` from `player`"), "1700000000.25");
  db->exec(
      "replace into `daemon` (`id`,`name`,`ip`,`port`,`token`,`memory`,`ftp_ip`,`ftp_port`) "
      "values (1,'a','1.2.3.4',25465,'1_x',512,'5.6.7.8',21)");
  db->exec("replace into `daemon` (`id`,`name`,`ip`,`port`,`token`) values (2,'b','',1,'2_y')");
  // Replace deletes the old row with id 1 and inserts a new one, so 512 and 21 are not kept: two
  // rows remain, and the omitted columns of id 1 are null.
  db->exec("replace into `daemon` (`id`,`name`,`ip`,`port`,`token`) values (1,'a','',1,'1_z')");
  EXPECT_EQ(db->scalar("select count(*) from `daemon`"), "2");
  EXPECT_EQ(db->scalar("select `memory` is null and `ftp_port` is null from `daemon` where `id`=1"),
            "1");
}

// The old five-column `daemon` table refuses the full write but takes the
// short one.
TEST_P(Schema, LegacyDaemonTableHasOnlyFiveColumns) {
  auto db = makeEngine(GetParam(), true);
  // Entries 3, 5 and 7 are the eight-column write, the five-column write and the three-column read
  // of `daemon`. Inserting or moving a statement ahead of them means updating these indexes.
  EXPECT_THROW(db->prepare(kStatements[3].sql), std::runtime_error);
  EXPECT_EQ(db->prepare(kStatements[5].sql).params, 5u);
  EXPECT_EQ(db->prepare(kStatements[7].sql).columns, 3u);
  EXPECT_EQ(db->scalar("select count(*) from `server`"), "0");
}

// The lambda turns the engine name into the test's suffix, which GoogleTest limits to letters,
// digits and underscores and requires to be unique within the suite.
INSTANTIATE_TEST_SUITE_P(Engines, Schema, ::testing::Values("sqlite", "mariadb"),
                         [](const auto& info) { return info.param; });

}  // namespace
