// The engine connections, run against both SQLite and MariaDB.

#include "db/dbconnection.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "engines.h"

namespace kv::test {
namespace {

// Runs each TEST_P once per engine, on a fresh database with an empty item table.
class EngineTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    db_ = std::make_unique<EngineDb>(GetParam());
    // A skip in SetUp also keeps the test body from running, so no test sees the conn_ that is
    // still null at this point.
    if (!db_->available()) GTEST_SKIP() << "no MariaDB test server";
    conn_ = db_->connect();
    // The definition of the id column differs between the engines, so EngineDb supplies it; the
    // rest of the statement is shared.
    conn_->execute("CREATE TABLE `item` (`id` " + db_->autoId() +
                       ", `name` VARCHAR(64), `qty` BIGINT, `price` DOUBLE, `data` MEDIUMBLOB)",
                   {});
  }
  bool sqlite() const { return GetParam() == Engine::Sqlite; }

  std::unique_ptr<EngineDb> db_;
  // Declared after db_ and therefore destroyed before it, so the connection closes while its
  // database still exists.
  std::unique_ptr<DbConnection> conn_;
};

TEST_P(EngineTest, ValuesRoundTripWithTheirTypes) {
  // The explicit length of 7 is needed because the text holds a NUL byte: built from the bare
  // literal, the string would end after "a". The quotes and the question mark check that data is
  // not taken for SQL.
  const std::string binary("a\0b\xff'\"?", 7);
  auto ins =
      conn_->execute("INSERT INTO `item` (`name`, `qty`, `price`, `data`) VALUES (?, ?, ?, ?)",
                     {Value("it's ? a \"name\""), Value(-7), Value(2.5), Value(binary)});
  EXPECT_EQ(ins.rowcount, 1);
  conn_->execute("INSERT INTO `item` (`name`, `qty`, `price`, `data`) VALUES (?, ?, ?, ?)",
                 {Value(), Value(true), Value(), Value("")});

  std::string big(60000, 'x');
  // Writes i % 256 at every seventh position. As 7 and 256 share no factor, all 256 byte values
  // occur in the blob, NUL and quotes among them.
  for (size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>(i % 256);
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so a detour through floating point
  // would come back as 9007199254740992. The name is UTF-8 text; its \x65 is a plain "e" written
  // as an escape, because a literal e would be read as another digit of \x9f.
  conn_->execute("INSERT INTO `item` (`name`, `qty`, `price`, `data`) VALUES (?, ?, ?, ?)",
                 {Value("Gr\xc3\xbc\xc3\x9f\x65 \xe2\x9c\x93"), Value(9007199254740993LL),
                  Value(-0.125), Value(big)});

  auto res = conn_->execute("SELECT `name`, `qty`, `price`, `data` FROM `item` ORDER BY `id`", {});
  ASSERT_EQ(res.rows.size(), 3u);
  EXPECT_EQ(res.rows[0], (Row{Value("it's ? a \"name\""), Value(-7), Value(2.5), Value(binary)}));
  // A bool comes back as the integer 1, and NULL stays distinct from an empty blob.
  EXPECT_EQ(res.rows[1], (Row{Value(), Value(1), Value(), Value("")}));
  EXPECT_EQ(res.rows[2], (Row{Value("Gr\xc3\xbc\xc3\x9f\x65 \xe2\x9c\x93"),
                              Value(9007199254740993LL), Value(-0.125), Value(big)}));
}

TEST_P(EngineTest, ParametersNeverChangeTheStatement) {
  conn_->execute("INSERT INTO `item` (`name`) VALUES (?)", {Value("x'); DROP TABLE `item`; --")});
  // A `?` inside a quoted literal is text, not a placeholder.
  auto res = conn_->execute("SELECT `name`, '?' FROM `item` WHERE `name` = ?",
                            {Value("x'); DROP TABLE `item`; --")});
  ASSERT_EQ(res.rows.size(), 1u);
  // Had the quoted question mark been counted as a placeholder, the statement would need two
  // values and the call with one would fail.
  EXPECT_EQ(res.rows[0][1], Value("?"));
}

TEST_P(EngineTest, InsertIdsAndMatchedRowCounts) {
  auto a =
      conn_->execute("INSERT INTO `item` (`name`, `qty`) VALUES (?, ?)", {Value("a"), Value(1)});
  auto b =
      conn_->execute("INSERT INTO `item` (`name`, `qty`) VALUES (?, ?)", {Value("b"), Value(1)});
  ASSERT_TRUE(a.lastrowid && b.lastrowid);
  EXPECT_GT(*a.lastrowid, 0);
  // Nothing else inserts into this table, so the second id follows directly on the first.
  EXPECT_EQ(*b.lastrowid, *a.lastrowid + 1);

  // Setting a value the rows already hold still counts them (matched rows).
  EXPECT_EQ(conn_->execute("UPDATE `item` SET `qty` = ?", {Value(1)}).rowcount, 2);
  EXPECT_EQ(conn_->execute("UPDATE `item` SET `qty` = ? WHERE `name` = ?", {Value(5), Value("a")})
                .rowcount,
            1);
  // Matching no row is not an error; it gives a count of 0.
  EXPECT_EQ(conn_->execute("DELETE FROM `item` WHERE `name` = ?", {Value("zz")}).rowcount, 0);
  EXPECT_EQ(conn_->execute("DELETE FROM `item`", {}).rowcount, 2);

  auto sel = conn_->execute("SELECT `id` FROM `item`", {});
  EXPECT_TRUE(sel.rows.empty());
}

// The cases are a syntax error, an unknown column, one value too few and one too many. Each must
// throw a DbError that does not claim the connection is lost, and the same connection must still
// work afterwards.
TEST_P(EngineTest, StatementErrorsLeaveTheConnectionUsable) {
  struct Case {
    std::string sql;
    std::vector<Value> params;
  } cases[] = {
      {"SELEKT 1", {}},
      {"SELECT `nope` FROM `item`", {}},
      {"SELECT ? , ?", {Value(1)}},
      {"SELECT 1", {Value(1)}},
  };
  for (const auto& c : cases) {
    try {
      conn_->execute(c.sql, c.params);
      ADD_FAILURE() << "no error for " << c.sql;
    } catch (const DbError& e) {
      EXPECT_FALSE(e.lostConnection()) << c.sql;
      EXPECT_STRNE(e.what(), "") << c.sql;
    }
  }
  auto res = conn_->execute("SELECT 41 + ?", {Value(1)});
  ASSERT_EQ(res.rows.size(), 1u);
  EXPECT_EQ(res.rows[0][0], Value(42));
}

INSTANTIATE_TEST_SUITE_P(Engines, EngineTest, ::testing::Values(Engine::Sqlite, Engine::MariaDb),
                         engineName);

// An empty file is an empty SQLite database (the panel makes the real one).
std::string emptyFile(const std::string& path) {
  // Creating the stream creates the file. It has to exist first, since openSqlite refuses a
  // missing path, as OpenFailures shows.
  std::ofstream(path).flush();
  return path;
}

// SQLite keeps both settings per connection, so they are read back through the connection that was
// opened. The insert then shows the effect: 9 has no row in the parent table and is refused.
TEST(SqliteConnection, ForeignKeysAndBusyTimeoutAreSet) {
  TempDir dir;
  auto c = openSqlite(emptyFile(dir.sub("fk.db")), 3500);
  EXPECT_EQ(c->execute("pragma foreign_keys", {}).rows.at(0).at(0), Value(1));
  EXPECT_EQ(c->execute("pragma busy_timeout", {}).rows.at(0).at(0), Value(3500));
  c->execute("CREATE TABLE `p` (`id` INTEGER PRIMARY KEY)", {});
  c->execute("CREATE TABLE `c` (`p` INTEGER REFERENCES `p`(`id`))", {});
  EXPECT_THROW(c->execute("INSERT INTO `c` VALUES (?)", {Value(9)}), DbError);
}

TEST(SqliteConnection, RefusesASecondStatement) {
  TempDir dir;
  auto c = openSqlite(emptyFile(dir.sub("two.db")), 0);
  c->execute("CREATE TABLE `t` (`a` INTEGER)", {});
  EXPECT_THROW(c->execute("INSERT INTO `t` VALUES (1); DROP TABLE `t`", {}), DbError);
  EXPECT_NO_THROW(c->execute("INSERT INTO `t` VALUES (1); -- trailing comment", {}));
  // A count of 1 means that only the statement with the trailing comment took effect. The refused
  // call did not run its first half either.
  EXPECT_EQ(c->execute("SELECT count(*) FROM `t`", {}).rows.at(0).at(0), Value(1));
}

TEST(SqliteConnection, OpenFailures) {
  TempDir dir;
  EXPECT_THROW(openSqlite(dir.sub("missing/dir/x.db"), 0), DbError);
  EXPECT_THROW(openSqlite(dir.path(), 0), DbError);
  EXPECT_THROW(openSqlite(dir.sub("missing.db"), 0), DbError);
  // The failed open must not leave an empty database behind, which SQLite would create if it were
  // allowed to.
  EXPECT_FALSE(std::filesystem::exists(dir.sub("missing.db")));
}

class MariaDbOnly : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = std::make_unique<EngineDb>(Engine::MariaDb);
    if (!db_->available()) GTEST_SKIP() << "no MariaDB test server";
  }
  std::unique_ptr<EngineDb> db_;
};

// The server's own id for this connection is fetched first, so that exactly this one can be
// killed. The next statement must then fail with lostConnection set, unlike the plain statement
// errors above.
TEST_F(MariaDbOnly, KilledConnectionIsReportedAsLost) {
  auto c = db_->connect();
  auto id = c->execute("SELECT CONNECTION_ID()", {}).rows.at(0).at(0).asInt();
  db_->killConnection(id);
  try {
    c->execute("SELECT 1", {});
    ADD_FAILURE() << "statement on a killed connection succeeded";
  } catch (const DbError& e) {
    EXPECT_TRUE(e.lostConnection()) << e.what();
  }
}

// Dates and times arrive as text and a decimal as a double. 18446744073709551615 is 2^64 - 1, too
// large for a signed 64-bit integer, so it arrives as text instead of wrapping to -1.
TEST_F(MariaDbOnly, TemporalAndDecimalColumns) {
  auto c = db_->connect();
  auto res = c->execute(
      "SELECT CAST('2024-01-02 03:04:05' AS DATETIME), CAST('2024-01-02' AS DATE), "
      "CAST('-27:00:01' AS TIME), CAST(1.25 AS DECIMAL(5,2)), 18446744073709551615",
      {});
  ASSERT_EQ(res.rows.size(), 1u);
  EXPECT_EQ(res.rows[0], (Row{Value("2024-01-02 03:04:05"), Value("2024-01-02"), Value("-27:00:01"),
                              Value(1.25), Value("18446744073709551615")}));

  c->execute("CREATE TABLE `when` (`at` DATETIME, `ts` TIMESTAMP(6) NULL, `d` DATE NULL)", {});
  // Temporal values are bound as text too. The ts column has six fractional digits, so .250000
  // comes back in full.
  c->execute("INSERT INTO `when` VALUES (?, ?, ?)",
             {Value("2023-12-31 23:59:58"), Value("2024-02-29 10:00:00.250000"), Value()});
  auto stored = c->execute("SELECT `at`, `ts`, `d` FROM `when`", {});
  ASSERT_EQ(stored.rows.size(), 1u);
  EXPECT_EQ(stored.rows[0],
            (Row{Value("2023-12-31 23:59:58"), Value("2024-02-29 10:00:00.250000"), Value()}));
}

TEST_F(MariaDbOnly, ConnectFailures) {
  MariaDbParams p = db_->mariaDbParams();
  p.socket = db_->dir().sub("no.sock");
  EXPECT_THROW(openMariaDb(p), DbError);
  // Starts again from working parameters, so that the second failure comes from the database name
  // alone and not from the bad socket.
  p = db_->mariaDbParams();
  p.dbName = "kv_no_such_database";
  EXPECT_THROW(openMariaDb(p), DbError);
}

}  // namespace
}  // namespace kv::test
