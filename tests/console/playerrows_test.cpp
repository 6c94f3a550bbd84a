// The database work on player rows, on both engines: a flood of connect
// lines keeps one statement per player name outstanding (later requests
// join it), and a save that failed in a database outage (MariaDB stopped;
// SQLite locked by another connection past the busy time-out) is made good
// once the database answers again.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "chat_fixture.h"
#include "console/playerrows.h"
#include "support/dboutage.h"

namespace kv::test {
namespace {

std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (const std::string& s : v) out += "[" + s + "]";
  return out;
}

class PlayerRowsDb : public ChatDbTest {
 protected:
  // name|ip|status|quitreason|previps of server 1's rows, by id.
  std::vector<std::string> rows() {
    std::vector<std::string> out;
    for (const Row& r :
         query("select `name`,`ip`,`status`,`quitreason`,`previps` from `player` where "
               "`server_id`=1 order by `id`")) {
      std::string line;
      for (const Value& v : r) line += (line.empty() ? "" : "|") + columnText(v);
      out.push_back(line);
    }
    return out;
  }
  // As the server does with console lines: one record per name while the
  // player is online, a new one after a leave.
  void joined(const std::string& name, const std::string& ip) {
    PlayerPtr& p = server->players[name];
    if (!p) p = makePlayer(server, name);
    const PlayerPtr held = p;
    held->connected(ip);
  }
  void left(const std::string& name, const std::string& reason) {
    const auto it = server->players.find(name);
    if (it == server->players.end()) return;
    const PlayerPtr p = it->second;
    server->players.erase(it);
    p->disconnected(reason);
  }
  // Lets every load and save answer.
  void settle() {
    ASSERT_TRUE(pump([&] {
      return server->rows.outstanding() == 0 && Global::db->queuedCallbacks() == 0;
    })) << server->rows.outstanding()
        << " player statements, " << Global::db->queuedCallbacks()
        << " callback statements outstanding";
  }
  int motds() {
    int n = 0;
    for (const std::string& c : server->chatCalls) n += c == "motd (silent)";
    return n;
  }
};

INSTANTIATE_TEST_SUITE_P(Engines, PlayerRowsDb, ::testing::Values(Engine::Sqlite, Engine::MariaDb),
                         engineName);

TEST_P(PlayerRowsDb, AConnectFloodKeepsOneStatementPerName) {
  struct Case {
    int names;
    int lines;
  };
  for (const Case& c : {Case{1, 20000}, Case{7, 20000}}) {
    const std::string what =
        std::to_string(c.names) + " names, " + std::to_string(c.lines) + " lines";
    exec("delete from `player`");
    server->players.clear();
    server->chatCalls.clear();
    for (int i = 0; i < c.lines; ++i)
      joined("p" + std::to_string(i % c.names), "10.0.0." + std::to_string(i % 250));
    // Nothing is answered before the loop runs: these are exact counts.
    EXPECT_LE(Global::db->queuedCallbacks(), static_cast<std::size_t>(c.names)) << what;
    EXPECT_EQ(server->rows.outstanding(), static_cast<std::size_t>(c.names)) << what;
    settle();
    // One connect handled per name, with the latest address (the earlier
    // ones among the previous addresses), one row each.
    EXPECT_EQ(motds(), c.names) << what;
    const std::vector<std::string> got = rows();
    ASSERT_EQ(got.size(), static_cast<std::size_t>(c.names)) << what << join(got);
    const int last = (c.lines - 1) / c.names * c.names;  // p0's last line
    std::string prev;
    for (int k = 0; k < Player::kMaxPrevIps; ++k)
      prev += "10.0.0." + std::to_string((last - k * c.names) % 250) + ";";
    EXPECT_EQ(got[0], "p0|10.0.0." + std::to_string(last % 250) + "|online||" + prev) << what;
  }
}

TEST_P(PlayerRowsDb, ALeaveAndJoinFloodEndsInTheLastState) {
  for (int i = 0; i < 5000; ++i) {
    joined("Steve", "10.0.0.1");
    left("Steve", "round " + std::to_string(i));
  }
  joined("Steve", "10.0.0.2");
  left("Steve", "last");
  EXPECT_LE(Global::db->queuedCallbacks(), 1u);
  EXPECT_LE(server->rows.outstanding(), 1u);
  settle();
  // The connect was never handled (the player had left when the load
  // answered): the row holds the leave only.
  EXPECT_EQ(join(rows()), join({"Steve||offline|last|"}));
}

TEST_P(PlayerRowsDb, SavesAskedForWhileOneIsOutstandingCollapse) {
  joined("Steve", "1.2.3.4");
  settle();
  PlayerPtr p = server->players.at("Steve");
  ASSERT_NE(p->id, 0);
  for (int i = 0; i < 100; ++i) {
    p->quitReason = "save " + std::to_string(i);
    p->save();
  }
  // One update outstanding, one more waiting with the values of then.
  EXPECT_EQ(server->rows.outstanding(), 1u);
  EXPECT_LE(Global::db->queuedCallbacks(), 1u);
  EXPECT_TRUE(p->busy());
  settle();
  EXPECT_FALSE(p->busy());
  EXPECT_EQ(join(rows()), join({"Steve|1.2.3.4|online|save 99|1.2.3.4;"}));
}

TEST_P(PlayerRowsDb, ASaveRefusedByAFullQueueIsMadeGoodLater) {
  joined("Steve", "1.2.3.4");
  settle();
  Global::db->dbThreads().maxCallbacks = 1;
  bool held = false;
  Global::db->execCb("select 1", {}, [&](KestrovaneCursor*, DbContext&) { held = true; });
  left("Steve", "bye");  // refused: the queue is full
  ASSERT_TRUE(pump([&] { return held && server->rows.dirty() == 1; }))
      << server->rows.dirty() << " dirty";
  EXPECT_EQ(join(rows()), join({"Steve|1.2.3.4|online||1.2.3.4;"}));
  advance(server->rows.retryMs);
  settle();
  EXPECT_EQ(server->rows.dirty(), 0u);
  EXPECT_EQ(join(rows()), join({"Steve|1.2.3.4|offline|bye|1.2.3.4;"}));
}

// --- outages ---

class PlayerOutage : public PlayerRowsDb {
 protected:
  void SetUp() override {
    ChatDbTest::SetUp();
    if (IsSkipped()) return;
    // Short busy waits on SQLite (half the query time-out, at least 1 s).
    Global::Settings s = Global::current();
    s.dbQueryTimeout = 2;
    Global::apply(s);
    Global::db->quit();
    outage = std::make_unique<DbOutage>(GetParam() == Engine::MariaDb, tmp.path());
    if (!outage->available()) GTEST_SKIP() << "mysqld is not installed";
    Global::db = std::make_shared<KestrovaneDb>(outage->dbString(), outage->user(),
                                                outage->password(), false);
    server->rows.retryMs = 1000;
  }
  void TearDown() override {
    if (outage) outage->up();
    ChatDbTest::TearDown();
    outage.reset();
  }
  // Plays the loop until the failed save has been answered.
  void waitDirty(std::size_t n) {
    ASSERT_TRUE(pump([&] { return server->rows.dirty() == n && server->rows.outstanding() == 0; }))
        << server->rows.dirty() << " dirty, " << server->rows.outstanding() << " outstanding";
  }
  // Fires the retry timer and lets what it sends answer.
  void retry() {
    advance(server->rows.retryMs);
    settle();
  }
  int warnings(const std::string& name) {
    int n = 0;
    const std::string line =
        "WARNING Cannot save player " + name + " now, saving again once the database answers";
    for (const std::string& l : server->logs) n += l == line;
    return n;
  }

  std::unique_ptr<DbOutage> outage;
};

INSTANTIATE_TEST_SUITE_P(Engines, PlayerOutage, ::testing::Values(Engine::Sqlite, Engine::MariaDb),
                         engineName);

TEST_P(PlayerOutage, ALeaveWrittenDuringTheOutageArrivesAfterIt) {
  joined("Steve", "1.2.3.4");
  joined("Alex", "5.6.7.8");
  settle();
  ASSERT_EQ(join(rows()),
            join({"Steve|1.2.3.4|online||1.2.3.4;", "Alex|5.6.7.8|online||5.6.7.8;"}));

  outage->down();
  left("Steve", "bye");
  left("Alex", "gone");
  waitDirty(2);
  EXPECT_EQ(warnings("Steve"), 1);
  // Still away: the retry fails too, without another warning.
  retry();
  EXPECT_EQ(server->rows.dirty(), 2u);
  EXPECT_EQ(warnings("Steve"), 1);

  outage->up();
  retry();
  ASSERT_TRUE(pump([&] { return server->rows.dirty() == 0 && server->rows.outstanding() == 0; }))
      << server->rows.dirty() << " names still dirty";
  EXPECT_EQ(join(rows()),
            join({"Steve|1.2.3.4|offline|bye|1.2.3.4;", "Alex|5.6.7.8|offline|gone|5.6.7.8;"}));
}

TEST_P(PlayerOutage, AConnectDuringTheOutageUpdatesTheRowItCouldNotLoad) {
  struct Case {
    bool rowBefore;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {true, {"Steve|9.9.9.9|offline|bye|9.9.9.9;1.1.1.1;"}},
      {false, {"Steve|9.9.9.9|offline|bye|9.9.9.9;"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rowBefore ? "row before" : "no row before");
    exec("delete from `player`");
    if (c.rowBefore)
      exec("insert into `player` (`server_id`,`name`,`level`,`previps`) values (1,'Steve',1,?)",
           {Value("1.1.1.1;")});
    outage->down();
    joined("Steve", "9.9.9.9");  // the load fails: the connect goes on with defaults
    waitDirty(1);                // and its save too
    left("Steve", "bye");
    settle();
    EXPECT_EQ(server->rows.dirty(), 1u);
    outage->up();
    retry();
    EXPECT_EQ(server->rows.dirty(), 0u);
    EXPECT_EQ(join(rows()), join(c.want));
  }
}

TEST_P(PlayerOutage, APlayerBackBeforeTheDatabaseWinsOverTheOldLeave) {
  joined("Steve", "1.2.3.4");
  settle();
  outage->down();
  left("Steve", "bye");
  waitDirty(1);
  joined("Steve", "1.2.3.5");  // the newer record takes the name over
  settle();
  outage->up();
  retry();
  EXPECT_EQ(server->rows.dirty(), 0u);
  EXPECT_EQ(join(rows()), join({"Steve|1.2.3.5|online||1.2.3.5;1.2.3.4;"}));
}

}  // namespace
}  // namespace kv::test
