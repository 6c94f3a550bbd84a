// Loading server rows and the panel settings, on SQLite and on MariaDB: the
// autostart selection, blocking and asynchronous loads, failed queries, the
// settings conversions and the start request's two queries.

#include "instance/instance_fixture.h"

namespace kv::test {
namespace {

// Each TEST_P body runs once per engine, the parameter picking the database handed to
// InstanceTest. Bodies insert rows with fixed ids and even drop tables, so none may build on what
// another test left behind.
class Loading : public InstanceTest, public ::testing::WithParamInterface<Engine> {
 protected:
  Loading() : InstanceTest(GetParam()) {}
  // The base set-up comes first, since openDb() works on what it prepared. A skip raised here
  // keeps the test body from running, so bodies may assume an open database.
  void SetUp() override {
    InstanceTest::SetUp();
    if (!openDb()) GTEST_SKIP() << "mysqld is not installed: skipping MariaDB";
  }
  // A row of table `server` of this daemon with the columns the test names.
  void insert(int id, const std::string& autostart, int suspended = 0, int daemon = 1) {
    // The arguments are pasted into the SQL text unescaped, so they must not contain a quote. The
    // directory is derived from the id: id 5 gets "s5", which BlockingLoad checks.
    exec(
        "insert into `server` (`id`,`name`,`dir`,`daemon_id`,`jarfile`,`autostart`,"
        "`suspended`) values (" +
        std::to_string(id) + ",'n','s" + std::to_string(id) + "'," + std::to_string(daemon) +
        ",'game.jar','" + autostart + "'," + std::to_string(suspended) + ")");
  }
  void setting(const std::string& key, const std::string& value) {
    exec("insert into `setting` (`key`,`value`) values ('" + key + "','" + value + "')");
  }
};

INSTANTIATE_TEST_SUITE_P(Engines, Loading, ::testing::Values(Engine::Sqlite, Engine::MariaDb),
                         engineName);

TEST_P(Loading, AutostartSelectionAndOrder) {
  insert(12, "1");
  insert(3, "2");
  insert(7, "1");
  insert(20, "true");
  insert(21, "0");
  insert(22, "");
  insert(23, "1", 1);
  insert(24, "1", 0, 2);
  // Compared unsorted, so the order counts too: the rows went in as 12, 3, 7. The value "2" is
  // selected like "1", while "true", "0" and the empty text are not; 23 drops out as suspended and
  // 24 because it belongs to daemon 2.
  EXPECT_EQ(MinecraftInstance::loadAllBlocking(), (std::vector<int>{3, 7, 12}));
  std::vector<int> all = MinecraftInstance::getAllIdsBlocking();
  // Sorted first because this query is held to no order. The suspended server 23 belongs in this
  // list, the other daemon's 24 does not.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<int>{3, 7, 12, 20, 21, 22, 23}));
}

TEST_P(Loading, BlockingLoad) {
  insert(5, "0");
  insert(6, "0", 0, 2);
  lines();
  EXPECT_EQ(MinecraftInstance::loadBlocking(99, host), nullptr);
  // A missing row is an ordinary result: a null pointer and no log output, unlike a failed query.
  EXPECT_TRUE(lines().empty());
  auto mine = MinecraftInstance::loadBlocking(5, host);
  ASSERT_NE(mine, nullptr);
  EXPECT_TRUE(mine->valid());
  EXPECT_EQ(mine->dir(), "s5");
  EXPECT_EQ(mine->jarfile, "game.jar");
  // A row of another daemon still yields an object, only an invalid one, so callers have to look
  // at valid() as well as at null.
  auto foreign = MinecraftInstance::loadBlocking(6, host);
  ASSERT_NE(foreign, nullptr);
  EXPECT_FALSE(foreign->valid());
}

TEST_P(Loading, FailedBlockingQueryIsWarned) {
  exec("drop table `server`");
  lines();
  EXPECT_EQ(MinecraftInstance::loadBlocking(5, host), nullptr);
  bool warned = false;
  // Only the start of the line is compared, because the text after the colon differs between the
  // engines.
  for (const std::string& l : lines())
    warned |= l.rfind("WARNING Failed to load server 5: ", 0) == 0;
  EXPECT_TRUE(warned);
  EXPECT_TRUE(MinecraftInstance::loadAllBlocking().empty());
  EXPECT_TRUE(host.calls.empty());
}

TEST_P(Loading, AsynchronousLoadWithoutRowCallsSuccess) {
  bool called = false;
  // Starts as true, so the final check can pass only if the callback really ran and found no row.
  bool row = true;
  MinecraftInstance::loadCb(99, [&](KestrovaneCursor* c) {
    called = true;
    row = c && c->fetchone() != nullptr;
  });
  // The lambda refers to local variables, so the test waits for the callback before it goes on to
  // read them.
  ASSERT_TRUE(pumpCallbacks([&] { return called; }));
  EXPECT_FALSE(row);
}

// --- panel settings ---

struct SettingCase {
  const char* what;
  // An empty list means that the key is absent from the table, which is a different case from a
  // key with an empty value.
  std::vector<std::pair<std::string, std::string>> rows;
  // May be null. It runs after the construction's refresh and before the start, so the start's own
  // load must keep or replace what it sets.
  std::function<void(MinecraftInstance&)> before;
  std::function<void(const MinecraftInstance&)> check;
};

TEST_P(Loading, StartSettingsTable) {
  insert(7, "0");
  // Millisecond delays become whole seconds rounded down, also below zero: 1500 gives 1, 999 gives
  // 0 and -1 gives -1, where plain integer division would give 0. An empty number counts as 0, but
  // "abc" and "2500.0" leave the old value; blanks around a number are accepted.
  const SettingCase cases[] = {
      {"userSaveDelay 1500 ms is 1 s",
       {{"userSaveDelay", "1500"}},
       nullptr,
       [](auto& s) { EXPECT_EQ(s.userSaveDelay, 1); }},
      {"userSaveDelay 999 ms is 0 s",
       {{"userSaveDelay", "999"}},
       nullptr,
       [](auto& s) { EXPECT_EQ(s.userSaveDelay, 0); }},
      {"userSaveDelay -1 ms is -1 s",
       {{"userSaveDelay", "-1"}},
       nullptr,
       [](auto& s) { EXPECT_EQ(s.userSaveDelay, -1); }},
      {"userSaveDelay abc keeps the value",
       {{"userSaveDelay", "abc"}},
       nullptr,
       [](auto& s) { EXPECT_EQ(s.userSaveDelay, 120); }},
      {"userSaveDelay absent keeps the value",
       {},
       nullptr,
       [](auto& s) { EXPECT_EQ(s.userSaveDelay, 120); }},
      {"resourceCheckInterval fills resourceCheckDelay",
       {{"resourceCheckInterval", "4000"}, {"resourceCheckDelay", "9000"}},
       nullptr,
       [](auto& s) { EXPECT_EQ(s.resourceCheckDelay, 4); }},
      {"maxLogLines -5 is 0",
       {{"maxLogLines", "-5"}},
       nullptr,
       [](auto& s) { EXPECT_EQ(s.maxLogLines, 0); }},
      {"maxLogLines empty is 0",
       {{"maxLogLines", ""}},
       nullptr,
       [](auto& s) { EXPECT_EQ(s.maxLogLines, 0); }},
      {"pingInterval empty is 0",
       {{"pingInterval", ""}},
       nullptr,
       [](auto& s) { EXPECT_EQ(s.pingInterval, 0); }},
      {"pingTimeout with a point keeps the value",
       {{"pingTimeout", "2500.0"}},
       [](auto& s) { s.pingTimeout = 777; },
       [](auto& s) { EXPECT_EQ(s.pingTimeout, 777); }},
      {"negative values pass",
       {{"restartDelay", "-20"}},
       nullptr,
       [](auto& s) { EXPECT_EQ(s.restartDelay, -20); }},
      {"rateLimit",
       {{"rateLimit", " 12 "}},
       nullptr,
       [](auto& s) { EXPECT_EQ(s.rateLimit(), 12); }},
      {"minecraftEula empty is empty",
       {{"minecraftEula", ""}},
       [](auto& s) { s.minecraftEula = "x"; },
       [](auto& s) { EXPECT_EQ(s.minecraftEula, ""); }},
      {"minecraftEula absent keeps the value",
       {},
       [](auto& s) { s.minecraftEula = "x"; },
       [](auto& s) { EXPECT_EQ(s.minecraftEula, "x"); }},
      {"minecraftEula raw",
       {{"minecraftEula", " True "}},
       nullptr,
       [](auto& s) { EXPECT_EQ(s.minecraftEula, " True "); }},
  };
  for (const SettingCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The table outlives each pass of the loop, so an earlier case's keys would otherwise count as
    // present in the "absent" cases.
    exec("delete from `setting`");
    for (const auto& [k, v] : c.rows) setting(k, v);
    Row row = serverRow();
    auto s = make(&row);
    drain();  // the construction's refresh load
    if (c.before) c.before(*s);
    lines();
    // Another server of the directory runs the world: the start ends in its
    // admission, after the settings and the row were applied, and launches
    // nothing.
    auto held = std::make_shared<BaseDirLock>();
    // Both the instance's own world and the default world are held, so the start is refused with
    // either of them.
    held->lockWorld(s->world);
    held->lockWorld(Global::advanced.defaultServerWorld);
    MinecraftInstance::baseDirLock[s->dir()] = held;
    s->start("other.jar");
    // The lock is taken inside start() itself, before any query result has been pumped.
    EXPECT_TRUE(s->settingsLocked);
    ASSERT_TRUE(pumpCallbacks([&] { return !s->startPending; }));
    // The map is static and would carry the held lock into the next case and into other tests.
    MinecraftInstance::baseDirLock.clear();
    EXPECT_TRUE(log->contains("World in shared base directory locked, not starting"));
    EXPECT_FALSE(s->settingsLocked);
    EXPECT_EQ(s->state(), "stopped");
    // The context outlives the refused start; its stage shows that the second query was reached.
    ASSERT_TRUE(s->startContext.has_value());
    EXPECT_EQ(s->startContext->stage, "instance");
    EXPECT_EQ(s->startContext->jarfile, std::optional<std::string>("other.jar"));
    c.check(*s);
  }
}

TEST_P(Loading, RefreshLoadsItsEightKeysUnlessLocked) {
  insert(7, "0");
  setting("maxLogLines", "5");
  setting("rateLimit", "3");
  Row row = serverRow();
  auto s = make(&row);
  drain();
  EXPECT_EQ(s->maxLogLines, 5);
  EXPECT_EQ(s->rateLimit(), 30);  // not in the refresh list

  exec("update `setting` set `value`='9' where `key`='maxLogLines'");
  s->settingsLocked = true;
  // The lock is lifted again before the drain, so a query sent here by mistake would deliver the 9
  // and show up in the check.
  s->refresh(&row, true);  // no query while a start loads settings
  s->settingsLocked = false;
  drain();
  EXPECT_EQ(s->maxLogLines, 5);

  s->refresh(&row, true);
  // Here the query is already under way. The table still holds 9, so a value of 5 means that the
  // answer was discarded on arrival.
  s->settingsLocked = true;  // the answer arrives while a start is loading
  drain();
  EXPECT_EQ(s->maxLogLines, 5);
}

TEST_P(Loading, FailedStartQueriesNameTheirStageAndUnlock) {
  insert(7, "0");
  Row row = serverRow();
  auto s = make(&row);
  drain();

  // The settings table is still there, so the first query succeeds and the start fails at its
  // second one, the server row.
  exec("drop table `server`");
  s->start();
  ASSERT_TRUE(pumpCallbacks([&] { return log->contains("Error loading server"); }));
  EXPECT_TRUE(log->contains("WARNING server 7: Error loading server instance."));
  EXPECT_FALSE(s->settingsLocked);

  exec("drop table `setting`");
  // Drops the first round's messages; the wait below looks for the same text and would otherwise
  // end at once.
  lines();
  s->start();
  ASSERT_TRUE(pumpCallbacks([&] { return log->contains("Error loading server"); }));
  EXPECT_TRUE(log->contains("WARNING server 7: Error loading server settings."));
  EXPECT_FALSE(s->settingsLocked);
  EXPECT_FALSE(log->contains("Starting servers is not available"));
}

}  // namespace
}  // namespace kv::test
