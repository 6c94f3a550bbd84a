// Settings in table `setting` through PanelSettings, on SQLite and MariaDB.

#include <gtest/gtest.h>

#include <cmath>

#include "base/globals.h"
#include "base/timer.h"
#include "db/kvdb.h"
#include "db/settings.h"
#include "dbtest.h"
#include "engines.h"

namespace kv::test {
namespace {

// Checks PanelSettings against a real `setting` table, with the parameterized cases run once per
// engine. SetUp opens Global::db on the engine's database, and PanelSettings works on that global,
// so it must be set before a setting is touched. Loads with callbacks finish later: a recorder
// copies what the callback gets into a Seen, the test pumps the database until the callback has
// run, and then checks the copy. Reads and writes of one key are checked right after the call. The
// final test stands outside the fixture and needs Global::db to be empty.
class SettingsDbTest : public DbTestBase, public ::testing::WithParamInterface<Engine> {
 protected:
  void SetUp() override {
    DbTestBase::SetUp();
    edb_ = std::make_unique<EngineDb>(GetParam());
    // GTEST_SKIP returns from SetUp here, so Global::db stays empty; TearDown still runs, hence
    // its check before quit().
    if (!edb_->available()) GTEST_SKIP() << "mysqld is not installed";
    Global::db =
        std::make_shared<KestrovaneDb>(edb_->dbString(), edb_->user(), edb_->password(), false);
  }
  void TearDown() override {
    if (Global::db) Global::db->quit();
    // The pointer is process-wide. Left set, it would break the first assertion of
    // SettingsWithoutDb, which runs in the same program.
    Global::db.reset();
    Timer::reset();
    DbTestBase::TearDown();
  }
  void put(const std::string& key, const Value& value) {
    // A failed ASSERT leaves just this helper: the test is marked as failed, but its body goes on.
    ASSERT_TRUE(
        Global::db
            ->execute("insert into `setting` (`key`, `value`) values (?, ?)", {Value(key), value})
            .success);
  }
  // Returns all rows of the key, so a comparison with a one-row vector also fails when a write has
  // added a duplicate.
  std::vector<Row> rows(const std::string& key) {
    return Global::db->execute("select `key`, `value` from `setting` where `key`=?", {Value(key)})
        .fetchall();
  }

  // What one callback saw.
  struct Seen {
    // Kept apart from `success`, so that a callback reporting a failure differs from one that has
    // not run.
    bool called = false;
    bool success = false;
    std::vector<Row> rows;
    std::any context;
  };
  PanelSettings::Callback recorder(Seen& seen) {
    // `seen` is captured by reference and must outlive the callback. The rows are copied because
    // the cursor belongs to the caller.
    return [&seen](KestrovaneCursor* c, std::any& ctx) {
      seen.called = true;
      // With a null cursor `success` stays false and `rows` stays empty, the same picture as a
      // failed cursor without rows.
      if (c) {
        seen.success = c->success;
        for (const Row& r : *c) seen.rows.push_back(r);
      }
      seen.context = ctx;
    };
  }

  std::unique_ptr<EngineDb> edb_;
};

TEST_P(SettingsDbTest, LoadSettingsGivesTheRowsThatExist) {
  put("maxTaskAge", Value("3600"));
  put("other", Value("x"));
  Seen ok, err;
  EXPECT_TRUE(PanelSettings::loadSettings({"maxTaskAge", "keepTaskRuns", "taskRunDelay"},
                                          recorder(ok), recorder(err), std::string("mine")));
  // Waiting for either callback lets a wrong call of `err` end the wait at once, and the next line
  // then names the problem.
  ASSERT_TRUE(pump(*Global::db, [&] { return ok.called || err.called; }));
  EXPECT_FALSE(err.called);
  EXPECT_TRUE(ok.success);
  // Three keys were asked for and one has a row. Missing keys leave no placeholder, and "other" is
  // not returned because nobody asked for it.
  EXPECT_EQ(ok.rows, (std::vector<Row>{{Value("maxTaskAge"), Value("3600")}}));
  EXPECT_EQ(std::any_cast<std::string>(ok.context), "mine");
}

TEST_P(SettingsDbTest, KeysAreBoundNotWrittenIntoTheQuery) {
  put("it's", Value("quoted"));
  put("plain", Value("p"));
  Seen ok;
  // Without a context (or with a false one) the callback gets a new empty one.
  PanelSettings::loadSettings({"it's", "x') or ('1'='1"}, recorder(ok), nullptr, Value(false));
  ASSERT_TRUE(pump(*Global::db, [&] { return ok.called; }));
  // Pasted into the query text, the second key would make the condition true for all rows and
  // bring in "plain" too, and the quote in "it's" would end its string early.
  EXPECT_EQ(ok.rows, (std::vector<Row>{{Value("it's"), Value("quoted")}}));
  EXPECT_FALSE(ok.context.has_value());
}

TEST_P(SettingsDbTest, AFailedLoadReachesOnlyTheErrorCallback) {
  // Without the table the query itself fails, unlike a query that finds no rows, which counts as a
  // success.
  ASSERT_TRUE(Global::db->execute("drop table `setting`").success);
  Seen ok, err;
  PanelSettings::loadSettings({"a"}, recorder(ok), recorder(err), 7);
  ASSERT_TRUE(pump(*Global::db, [&] { return ok.called || err.called; }));
  EXPECT_FALSE(ok.called);
  EXPECT_FALSE(err.success);
  EXPECT_TRUE(err.rows.empty());
  EXPECT_EQ(std::any_cast<int>(err.context), 7);
}

TEST_P(SettingsDbTest, NoKeysNoQuery) {
  Seen ok;
  EXPECT_TRUE(PanelSettings::loadSettings({}, recorder(ok)));
  EXPECT_FALSE(ok.called);  // never from inside the call
  // The answer for an empty list is delivered by the timers, so one check is enough and the
  // database need not be pumped.
  Timer::check();
  EXPECT_TRUE(ok.called);
  EXPECT_TRUE(ok.success);
  EXPECT_TRUE(ok.rows.empty());
  EXPECT_FALSE(wakeupPending());
}

TEST_P(SettingsDbTest, OneKeyReads) {
  put("text", Value("abc"));
  put("null", Value());
  put("int", Value(" 42 "));
  put("frac", Value("4.2"));
  put("empty", Value(""));
  put("exp", Value("1e3"));
  put("neg", Value(" -2.5 "));
  put("word", Value("word"));
  put("hex", Value("0x10"));
  put("zero", Value("0"));

  EXPECT_EQ(PanelSettings::cfg("text"), Value("abc"));
  EXPECT_EQ(PanelSettings::cfg("missing", Value("dflt")), Value("dflt"));
  EXPECT_TRUE(PanelSettings::cfg("missing").isNull());
  // The default replaces a missing row, not a stored NULL: the key exists, so its null value is
  // returned.
  EXPECT_TRUE(PanelSettings::cfg("null", Value("dflt")).isNull());

  const Value five(5);
  // Blanks around the number are ignored, so " 42 " gives 42. "4.2" is no integer and gives the
  // default 5, while an empty text and NULL count as 0 and not as the default.
  EXPECT_EQ(PanelSettings::cfgInt("int", five), Value(42));
  EXPECT_EQ(PanelSettings::cfgInt("frac", five), five);
  EXPECT_EQ(PanelSettings::cfgInt("empty", five), Value(0));
  EXPECT_EQ(PanelSettings::cfgInt("null", five), Value(0));
  EXPECT_EQ(PanelSettings::cfgInt("zero", five), Value(0));
  EXPECT_EQ(PanelSettings::cfgInt("missing", five), five);
  EXPECT_EQ(PanelSettings::cfgInt("missing"), Value(0));
  // The default is converted too: 7.9 is cut to 7. One that cannot be converted, such as "w"
  // below, comes back unchanged.
  EXPECT_EQ(PanelSettings::cfgInt("missing", Value(7.9)), Value(7));
  EXPECT_EQ(PanelSettings::cfgInt("word", Value("w")), Value("w"));

  const Value half(0.5);
  // Exponents are accepted, so "1e3" gives 1000.0, but "0x10" is not read as 16 and falls back to
  // 0.5.
  EXPECT_EQ(PanelSettings::cfgFloat("exp", half), Value(1000.0));
  EXPECT_EQ(PanelSettings::cfgFloat("neg", half), Value(-2.5));
  EXPECT_EQ(PanelSettings::cfgFloat("int", half), Value(42.0));
  EXPECT_EQ(PanelSettings::cfgFloat("word", half), half);
  EXPECT_EQ(PanelSettings::cfgFloat("hex", half), half);
  EXPECT_EQ(PanelSettings::cfgFloat("empty", half), Value(0.0));
  EXPECT_EQ(PanelSettings::cfgFloat("missing", half), half);
  EXPECT_EQ(PanelSettings::cfgFloat("missing", Value(3)), Value(3.0));
}

TEST_P(SettingsDbTest, SetCfgReplacesOrAdds) {
  put("k", Value("old"));
  PanelSettings::setCfg("k", Value("new"));
  EXPECT_EQ(rows("k"), (std::vector<Row>{{Value("k"), Value("new")}}));
  PanelSettings::setCfg("fresh", Value("1"));
  EXPECT_EQ(rows("fresh"), (std::vector<Row>{{Value("fresh"), Value("1")}}));
  // One row for "k" and one for "fresh": the second write of "k" replaced its row.
  EXPECT_EQ(Global::db->execute("select count(*) from `setting`").fetchscalar(), Value(2));
  EXPECT_FALSE(log_->contains("Failed to save setting key"));

  ASSERT_TRUE(Global::db->execute("drop table `setting`").success);
  // A failed statement is logged with its key and does not throw, whereas a missing database does
  // throw, as the last test shows.
  PanelSettings::setCfg("k", Value("x"));
  EXPECT_TRUE(log_->contains("WARNING Failed to save setting key: k"));
}

INSTANTIATE_TEST_SUITE_P(Engines, SettingsDbTest,
                         ::testing::Values(Engine::Sqlite, Engine::MariaDb), engineName);

TEST(SettingsWithoutDb, EveryOperationFails) {
  ASSERT_FALSE(Global::db);
  EXPECT_THROW(PanelSettings::loadSettings({"a"}), Error);
  // Even the empty list throws, although it needs no query: the database is required before that
  // shortcut is taken.
  EXPECT_THROW(PanelSettings::loadSettings({}), Error);
  EXPECT_THROW(PanelSettings::cfg("a"), Error);
  EXPECT_THROW(PanelSettings::cfgInt("a"), Error);
  EXPECT_THROW(PanelSettings::cfgFloat("a"), Error);
  EXPECT_THROW(PanelSettings::setCfg("a", Value(1)), Error);
}

}  // namespace
}  // namespace kv::test
