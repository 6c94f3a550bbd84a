// Player records on both engines: loads, the level rules, saves under
// savePlayerInfo, one row per record, and connect and disconnect with the
// access rules, previous addresses and the player event scripts.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chat_fixture.h"

namespace kv::test {
namespace {

// Tests player records against a real database on each engine, with a recording server that keeps
// its logs, chat and console commands for comparison. A typical test prepares rows with plain SQL,
// connects a player, lets the queued database work answer, and then compares the stored rows and
// the server's records. Loads and saves are asynchronous, so nothing may be read from the table
// before settle or drain has run. Kicks hang on the timer clock, which the tests move by hand. The
// server object carries the settings, such as the save mode and the default level, that decide
// what a connect does.
class PlayerDb : public ChatDbTest {
 protected:
  // Writes the row directly, without going through Player. The highest id is the new row's as long
  // as ids grow and nothing else inserts in between.
  std::int64_t addPlayer(int serverId, const std::string& name, const Value& level,
                         const std::string& banned = "", const std::string& previps = "") {
    exec(
        "insert into `player` (`server_id`,`name`,`level`,`banned`,`op`,`previps`) values "
        "(?,?,?,?,?,?)",
        {Value(serverId), Value(name), level, Value(banned), Value(""), Value(previps)});
    return columnInt(query("select max(`id`) from `player`")[0][0]);
  }
  // name|level|ip|status|quitreason|previps of server 1's rows, by id.
  std::vector<std::string> rows() {
    std::vector<std::string> out;
    for (const Row& r :
         query("select `name`,`level`,`ip`,`status`,`quitreason`,`previps` from `player` "
               "where `server_id`=1 order by `id`")) {
      std::string line;
      // The bar is left out while the line is still empty, which relies on the first column, the
      // name, having text. A row with only name and level gives "Steve|5||||".
      for (const Value& v : r) line += (line.empty() ? "" : "|") + columnText(v);
      out.push_back(line);
    }
    return out;
  }
  // Connects and lets every load and save answer.
  PlayerPtr connect(const std::string& name, const std::string& ip) {
    PlayerPtr p = makePlayer(server, name);
    p->connected(ip);
    settle(p);
    return p;
  }
  // One answer can start further work, as a load that is followed by a save, so a single round is
  // not enough. The busy check reports a chain that four rounds did not finish.
  void settle(const PlayerPtr& p) {
    for (int i = 0; i < 4; ++i) drain();
    EXPECT_FALSE(p->busy());
  }
  // Compares whole lines, so an expected text must include the level word in front.
  int count(const std::string& line) {
    int n = 0;
    for (const std::string& l : server->logs) n += l == line;
    return n;
  }
};

// The brackets keep an empty list ("") apart from a list with one empty text ("[]"), and show
// where each entry ends when a comparison fails.
std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (const std::string& s : v) out += "[" + s + "]";
  return out;
}

TEST_P(PlayerDb, SaveModesWithAndWithoutARow) {
  struct Case {
    int mode;
    bool row;
    std::vector<std::string> afterConnect, afterDisconnect;
  };
  // Mode 0 never writes, mode 1 updates an existing row but creates none, and mode 2 does both. A
  // created row gets level 1, not the server's default of 10.
  const std::vector<Case> cases = {
      {0, false, {}, {}},
      {0, true, {"Steve|5||||"}, {"Steve|5||||"}},
      {1, false, {}, {}},
      {1, true, {"Steve|5|1.2.3.4|online||1.2.3.4;"}, {"Steve|5|1.2.3.4|offline|bye|1.2.3.4;"}},
      {2, false, {"Steve|1|1.2.3.4|online||1.2.3.4;"}, {"Steve|1|1.2.3.4|offline|bye|1.2.3.4;"}},
      {2, true, {"Steve|5|1.2.3.4|online||1.2.3.4;"}, {"Steve|5|1.2.3.4|offline|bye|1.2.3.4;"}},
  };
  for (const Case& c : cases) {
    exec("delete from `player`");
    server->savePlayerInfo_ = c.mode;
    // Differs from the stored level 5 and from the 1 of a new row, so the level check below can
    // tell where the value came from.
    server->defaultLevel_ = 10;
    const std::int64_t id = c.row ? addPlayer(1, "Steve", Value(5)) : 0;
    PlayerPtr p = connect("Steve", "1.2.3.4");
    const std::string what = "mode " + std::to_string(c.mode) + (c.row ? " row" : " no row");
    EXPECT_EQ(join(rows()), join(c.afterConnect)) << what;
    EXPECT_EQ(p->level, c.row ? 5 : 10) << what;
    // Without a row the id stays 0, except in mode 2, where the player takes the id of the row it
    // inserted.
    EXPECT_EQ(
        p->id,
        c.row ? id : (c.mode == 2 ? columnInt(query("select max(`id`) from `player`")[0][0]) : 0))
        << what;
    p->disconnected("bye");
    settle(p);
    EXPECT_EQ(join(rows()), join(c.afterDisconnect)) << what;
    // Also covers players without a row: their id is 0, and a save that has nothing to write must
    // not be logged as failed.
    EXPECT_EQ(count("WARNING Cannot save player Steve (id " + std::to_string(p->id) + ")"), 0)
        << what;
  }
  // The row's time stamp is the loop's time of the save.
  server->savePlayerInfo_ = 2;
  const std::vector<Row> seen = query("select `lastseen` from `player` where `server_id`=1");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0][0].isReal() || seen[0][0].isInt());
}

TEST_P(PlayerDb, LevelRules) {
  server->defaultLevel_ = 10;
  struct Case {
    Value stored;
    std::int64_t want;
  };
  // A stored 1, a null and a text that is no number all mean the server's default level. Text is
  // converted first, so " 1 " counts as 1 and gives 10, while 0 is kept as a level of its own.
  const std::vector<Case> cases = {
      {Value(1), 10}, {Value("abc"), 10}, {Value(0), 0},      {Value(), 10},
      {Value(7), 7},  {Value("7"), 7},    {Value(" 1 "), 10},
  };
  for (const Case& c : cases) {
    PlayerPtr p = makePlayer(server, "x");
    ASSERT_TRUE(p->setData(Row{Value(3), Value("x"), c.stored, Value(), Value(), Value()}));
    EXPECT_EQ(p->level, c.want) << c.stored.str();
    EXPECT_EQ(p->banned, "");
    EXPECT_EQ(p->prevIps, "");
  }
  PlayerPtr p = makePlayer(server, "x");
  // A row with three columns instead of six is refused, and the level stays at the 1 of a new
  // player rather than becoming the row's 5.
  EXPECT_FALSE(p->setData(Row{Value(3), Value("x"), Value(5)}));
  EXPECT_EQ(p->level, 1);

  // Through the database: null, 0 and 1 as stored.
  for (const Value& level : {Value(), Value(0), Value(1)}) {
    exec("delete from `player`");
    addPlayer(1, "Steve", level);
    PlayerPtr q = connect("Steve", "1.2.3.4");
    // Only the stored 0 survives; null and 1 both end as the default of 10.
    EXPECT_EQ(q->level, level.isInt() && level.asInt() == 0 ? 0 : 10) << level.str();
  }
}

TEST_P(PlayerDb, UnchangedSecondSaveIsNoFailure) {
  const std::int64_t id = addPlayer(1, "Steve", Value(5));
  PlayerPtr p = connect("Steve", "1.2.3.4");
  ASSERT_EQ(p->id, id);
  // Two saves with equal data: MariaDB by default counts changed rows, not matched ones, so the
  // second update may report 0 rows although the row is there. That must not be taken for a
  // missing row.
  p->save();
  p->save();
  settle(p);
  EXPECT_EQ(count("WARNING Cannot save player Steve (id " + std::to_string(id) + ")"), 0)
      << join(server->logs);
}

TEST_P(PlayerDb, RowDeletedByThePanelIsWarned) {
  const std::int64_t id = addPlayer(1, "Steve", Value(5));
  PlayerPtr p = connect("Steve", "1.2.3.4");
  // Removed while the player is online, so the save at disconnect finds no row for its id. It has
  // to warn once and must not insert the player again.
  exec("delete from `player`");
  p->disconnected("bye");
  settle(p);
  EXPECT_EQ(count("WARNING Cannot save player Steve (id " + std::to_string(id) + ")"), 1)
      << join(server->logs);
  EXPECT_EQ(p->id, id);
  EXPECT_TRUE(rows().empty());
}

TEST_P(PlayerDb, ListThenConnectLineWritesOneRow) {
  PlayerPtr p = makePlayer(server, "Steve");
  p->connected("unknown");
  // Arrives while the load of the first call is still unanswered. Both calls must end in one row
  // with the later address, and "unknown" must not enter the previous addresses.
  p->connected("1.2.3.4");
  settle(p);
  EXPECT_EQ(join(rows()), join({"Steve|1|1.2.3.4|online||1.2.3.4;"}));
  p->disconnected("bye");
  settle(p);
  EXPECT_EQ(join(rows()), join({"Steve|1|1.2.3.4|offline|bye|1.2.3.4;"}));
}

TEST_P(PlayerDb, DisconnectBeforeTheLoadAnswersWritesOneOfflineRow) {
  PlayerPtr p = makePlayer(server, "Steve");
  p->connected("1.2.3.4");
  // Comes before any drain, so the load has not answered yet. The row is still written, but with
  // address and previous addresses empty, because the connect itself was never handled.
  p->disconnected("gone");
  settle(p);
  EXPECT_EQ(join(rows()), join({"Steve|1||offline|gone|"}));
  // The connect was not processed: no motd, no access decision.
  EXPECT_TRUE(server->chatCalls.empty());
  EXPECT_TRUE(server->console.empty());
}

TEST_P(PlayerDb, AnotherServersRowIsNeverBound) {
  const std::int64_t theirs = addPlayer(2, "Steve", Value(50));
  bool answered = false;
  const Row* found = nullptr;
  KestrovaneCursor copy;
  // Asks for server 1 with an id that exists under server 2. The answer must hold no row, so an id
  // alone is not enough to bind a record.
  Player::load(1, theirs, "Steve", [&](KestrovaneCursor* res) {
    answered = true;
    // The copy outlives the callback, so the row pointer taken from it can still be examined after
    // pump returns.
    if (res) copy = *res;
    found = copy.fetchone();
  });
  ASSERT_TRUE(pump([&] { return answered; }));
  EXPECT_EQ(found, nullptr);

  // By name only this server's rows count.
  PlayerPtr p = connect("Steve", "1.2.3.4");
  // The connect may not adopt the other server's row with the same name. The level of 1 instead of
  // 50 and the empty status below show that nothing was read from it or written to it.
  EXPECT_NE(p->id, theirs);
  EXPECT_EQ(p->level, 1);
  const std::vector<Row> other =
      query("select `level`,`status` from `player` where `id`=?", {Value(theirs)});
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(columnInt(other[0][0]), 50);
  EXPECT_EQ(columnText(other[0][1]), "");
}

TEST_P(PlayerDb, FourByteTextRoundTrips) {
  // Holds a two-byte and a four-byte UTF-8 sequence; the four-byte one is what a narrow character
  // set cannot store.
  const std::string name = "Zo\xc3\xab\xf0\x9f\x98\x80";
  const std::string reason = "bye \xf0\x9f\x8e\x89";
  PlayerPtr p = connect(name, "1.2.3.4");
  p->disconnected(reason);
  settle(p);
  const std::vector<Row> r = query("select `name`,`quitreason` from `player` where `server_id`=1");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(columnText(r[0][0]), name);
  EXPECT_EQ(columnText(r[0][1]), reason);
  // And the record finds its row by that name again.
  PlayerPtr again = connect(name, "1.2.3.4");
  EXPECT_EQ(again->id, p->id);
}

TEST_P(PlayerDb, ThreeByteCharsetRejectsFourByteText) {
  if (GetParam() != Engine::MariaDb) GTEST_SKIP() << "a MariaDB connection setting";
  Global::Settings s = Global::current();
  s.dbCharset = "utf8";
  Global::apply(s);
  // A connection of its own, opened after the setting is applied, because the character set
  // belongs to the connection and the shared one is already open.
  KestrovaneDb narrow(Global::db->dbString(), Global::db->user(), "", true);
  KestrovaneCursor c =
      narrow.execute("insert into `player` (`server_id`,`name`,`level`) values (?,?,?)",
                     {Value(1), Value("Zo\xc3\xab\xf0\x9f\x98\x80"), Value(1)});
  narrow.quit();
  EXPECT_FALSE(c.success);
  // 1366 is the server's error number for a string value that does not fit the column's character
  // set. The insert has to fail visibly instead of storing a shortened name.
  EXPECT_NE(c.errorMessage.find("1366"), std::string::npos) << c.errorMessage;
}

TEST_P(PlayerDb, AccessRules) {
  // Banned "1" at level 0: kicked at once, no notice, no timer.
  addPlayer(1, "Bad", Value(0), "1");
  PlayerPtr bad = connect("Bad", "1.2.3.4");
  EXPECT_EQ(join(server->console), join({"kick Bad"}));
  EXPECT_EQ(count("INFO Kicking banned player Bad"), 1);
  // Far longer than any kick delay in these tests, to show that the immediate kick left no second
  // one on a timer.
  advance(60000);
  EXPECT_EQ(server->console.size(), 1u);

  // Level 0: notice now, kick after the delay, also once the player left.
  server->console.clear();
  server->kickDelay_ = 200;
  addPlayer(1, "Nobody", Value(0));
  PlayerPtr nobody = connect("Nobody", "1.2.3.4");
  // The literal is split after \xa7 because the "c" that follows is a hex digit and would become
  // part of the escape.
  EXPECT_EQ(join(server->console), join({"tell Nobody \xc2\xa7"
                                         "cYou don't have access to this server."}));
  EXPECT_EQ(count("INFO No access for player Nobody, kicking in 200 ms"), 1);
  nobody->disconnected("left");
  std::weak_ptr<Player> held = nobody;
  nobody.reset();
  EXPECT_FALSE(held.expired());  // the pending kick holds the record
  // One millisecond short of the delay of 200: the notice is still the only command. The next
  // millisecond brings the kick, although the player has disconnected and the test has given up
  // its pointer.
  advance(199);
  EXPECT_EQ(server->console.size(), 1u);
  advance(1);
  EXPECT_EQ(join(server->console), join({"tell Nobody \xc2\xa7"
                                         "cYou don't have access to this server.",
                                         "kick Nobody"}));
  settle(bad);

  // Everyone else: "motd" runs for the player.
  server->console.clear();
  server->add(1, "greet", 1, "motd", "say Hi %n");
  PlayerPtr ok = connect("Alice", "1.2.3.4");
  EXPECT_EQ(join(server->chatCalls), join({"motd (silent)"}));
  EXPECT_EQ(join(server->console), join({"say Hi Alice"}));

  // The notices.
  EXPECT_EQ(count("INFO [Connect] User Alice, IP 1.2.3.4"), 1);
  EXPECT_EQ(count("INFO [Disconnect] User Nobody has disconnected, reason: left"), 1);
  // Refused players are announced as connected too, and the entries keep the order of the events.
  EXPECT_EQ(join(server->chat),
            join({"|Player Bad connected", "|Player Nobody connected",
                  "|Player Nobody disconnected (left)", "|Player Alice connected"}));
}

TEST_P(PlayerDb, PreviousAddresses) {
  struct Case {
    std::string stored, ip, want;
  };
  // The new address goes to the front, duplicates, empty parts and "unknown" drop out, and five
  // remain at most: "6" onto "1;2;3;4;5;" gives "6;1;2;3;4;". With "unknown" as the new address,
  // the list is only tidied.
  const std::vector<Case> cases = {
      {"", "unknown", ""},
      {"1.1.1.1;unknown;", "unknown", "1.1.1.1;"},
      {"1.1.1.1;2.2.2.2;", "2.2.2.2", "2.2.2.2;1.1.1.1;"},
      {"1;2;3;4;5;", "6", "6;1;2;3;4;"},
      {"1;;2;2;", "", "1;2;"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Player::mergePrevIps(c.ip, c.stored), c.want) << c.stored << " + " << c.ip;

  addPlayer(1, "Steve", Value(5), "", "1;2;3;4;5;");
  PlayerPtr p = connect("Steve", "6");
  EXPECT_EQ(join(rows()), join({"Steve|5|6|online||6;1;2;3;4;"}));
  p->disconnected("bye");
  settle(p);
  // The address column does take "unknown", while the list of previous addresses stays as it was.
  PlayerPtr q = connect("Steve", "unknown");
  EXPECT_EQ(join(rows()), join({"Steve|5|unknown|online||6;1;2;3;4;"}));
}

TEST_P(PlayerDb, ConnectScriptChangesNameLevelAndBan) {
  Global::advanced.cbServerPlrConn = "/bin/true";  // recorded server: never run
  server->kickDelay_ = 50;
  const std::int64_t id = addPlayer(1, "Steve", Value(20));
  struct Case {
    std::function<void(PlayerEventVars&)> answer;
    std::vector<std::string> console;
  };
  // Each answer changes what the connect goes on with: level 0 leads to the notice, the ban to an
  // immediate kick, and the new name to the greeting. The changed id of 999 is ignored.
  const std::vector<Case> cases = {
      {[](PlayerEventVars& v) { v.level = 0; },
       {"tell Steve \xc2\xa7"
        "cYou don't have access to this server."}},
      {[](PlayerEventVars& v) { v.banned = "true"; }, {"kick Steve"}},
      {[](PlayerEventVars& v) {
         v.name = "Renamed";
         v.id = 999;
       },
       {"say Hi Renamed"}},
  };
  server->add(1, "greet", 1, "motd", "say Hi %n");
  for (const Case& c : cases) {
    server->console.clear();
    server->events.clear();
    // Stays set after the loop, so the connects further down still get the last answer. The case
    // it refers to lives in the vector above until the test ends.
    server->answer = [&](const std::string&, PlayerEventVars& v) { c.answer(v); };
    PlayerPtr p = connect("Steve", "1.2.3.4");
    EXPECT_EQ(join(server->events),
              join({"cbServerPlrConn " + std::to_string(id) + " Steve 1.2.3.4  20"}));
    EXPECT_EQ(join(server->console), join(c.console));
    EXPECT_EQ(p->id, id);  // never taken back
    p->disconnected("bye");
    settle(p);
  }
  // The save never writes the level of an existing row.
  EXPECT_EQ(join(rows()), join({"Steve|20|1.2.3.4|offline|bye|1.2.3.4;"}));

  // The disconnect event runs only when its own setting names a script.
  server->events.clear();
  PlayerPtr p = connect("Steve", "1.2.3.4");
  // The connect script is still configured and has just recorded its own event, which must go
  // before the disconnect is checked.
  server->events.clear();
  p->disconnected("x");
  EXPECT_TRUE(server->events.empty());
  Global::advanced.cbServerPlrDisc = "/bin/true";
  p = connect("Steve", "1.2.3.4");
  server->events.clear();
  p->disconnected("x");
  EXPECT_EQ(server->events.size(), 1u);
  settle(p);
}

// Runs each test of the suite once per engine. This also takes in tests defined further down,
// because the suite is expanded when the test program starts.
INSTANTIATE_TEST_SUITE_P(Engines, PlayerDb, ::testing::Values(Engine::Sqlite, Engine::MariaDb),
                         engineName);

}  // namespace
}  // namespace kv::test

namespace kv::test {
namespace {

TEST_P(PlayerDb, NothingRunsForAServerThatIsGone) {
  server->kickDelay_ = 100;
  const auto p = makePlayer(server, "Steve");
  p->connected("1.2.3.4");
  const auto q = makePlayer(server, "Nobody");
  q->level = 0;
  // Set by hand because handleConnect is called directly, without the load that connected() starts
  // first.
  q->online = true;
  q->handleConnect("1.2.3.4");  // notice now, kick timer pending, save queued
  ASSERT_EQ(server->console.size(), 1u);
  std::weak_ptr<RecordingChatServer> gone = server;
  server.reset();
  // Fails if a player, a queued database answer or the kick timer owned the server. They must find
  // it gone when they run.
  ASSERT_TRUE(gone.expired());
  for (int i = 0; i < 4; ++i) drain();
  // Well past the kick delay of 100 ms, so the pending kick comes due without a server.
  advance(1000);
  // The load answered into nothing; the pending insert may land, but no
  // later step (connect, access decision, kick) ran for the gone server.
  EXPECT_EQ(p->status, "");
  EXPECT_TRUE(query("select `id` from `player` where `name`='Steve'").empty());
  // Calls made after the server is gone must return without a crash and write no row.
  p->save();
  p->disconnected("bye");
  drain();
  EXPECT_TRUE(query("select `id` from `player` where `name`='Steve'").empty());
}

}  // namespace
}  // namespace kv::test
