// The chat side of a real instance on both database engines: disconnecting
// every player sets the server's records offline, also those of players the
// daemon never saw; routing and look-ups while no command exists.

#include "instance/instance_fixture.h"

namespace kv::test {
namespace {

// Runs each test once per engine: the parameter goes to the base constructor, so the engine is
// chosen before openDb() opens it in SetUp.
class Chat : public InstanceTest, public ::testing::WithParamInterface<Engine> {
 protected:
  Chat() : InstanceTest(GetParam()) {}
  void SetUp() override {
    InstanceTest::SetUp();
    if (!openDb()) GTEST_SKIP() << "MariaDB is not installed here";
    row = serverRow();
    s = make(&row);
    ASSERT_TRUE(s->valid());
    // One row for each case the offline update has to tell apart: alice is online on this server,
    // bob is already offline with a reason of his own, and carl is online on server 8.
    exec(
        "insert into `player` (`server_id`,`name`,`status`,`quitreason`) values "
        "(7,'alice','online',''),(7,'bob','offline','Quit'),(8,'carl','online','')");
    lines();
  }
  void TearDown() override {
    // The instance goes while the base fixture, whose database and log it works with, is still up.
    s.reset();
    InstanceTest::TearDown();
  }

  std::vector<std::string> rows() {
    // Sorting by name fixes the order on both engines, so a test may take front() as alice's row.
    KestrovaneCursor c = Global::db->execute(
        "select `server_id`,`name`,`status`,`quitreason` from `player` order by `name`");
    std::vector<std::string> out;
    for (const Row& r : c.rows)
      out.push_back(r[0].str() + " " + r[1].asText() + " " + r[2].asText() + " " + r[3].asText());
    return out;
  }

  Row row;
  MinecraftInstance::Ptr s;
};

TEST_P(Chat, DisconnectPlayersSetsThisServersRecordsOfflineWhenSaving) {
  s->savePlayerInfo = 2;
  s->disconnectPlayers();
  // The update is queued work; without draining it first, rows() could still read the old state.
  drain();
  EXPECT_TRUE(s->players.empty());
  // Only alice changes: bob keeps "Quit" because he was not online, and carl belongs to server 8.
  EXPECT_EQ(rows(), (std::vector<std::string>{"7 alice offline Cleanup", "7 bob offline Quit",
                                              "8 carl online "}));
}

TEST_P(Chat, DisconnectPlayersWithoutSavingLeavesTheRecords) {
  s->savePlayerInfo = 0;
  s->disconnectPlayers();
  drain();
  EXPECT_EQ(rows(),
            (std::vector<std::string>{"7 alice online ", "7 bob offline Quit", "8 carl online "}));
}

TEST_P(Chat, StopOfAServerWithoutProcessDisconnectsItsPlayers) {
  s->savePlayerInfo = 1;
  // No process was attached, so nothing has to exit first and stop() itself leads to the same
  // clean-up as disconnectPlayers().
  s->stop();
  drain();
  EXPECT_EQ(rows().front(), "7 alice offline Cleanup");
}

TEST_P(Chat, NoCommandTakesALineWhileNoneExists) {
  EXPECT_FALSE(s->handleChat(PlayerPtr(), "!help", false));
  EXPECT_FALSE(s->handleChat(std::string("alice"), "!help", true));
  EXPECT_EQ(s->cmdById(1), nullptr);
  EXPECT_FALSE(s->hasPlayer("alice"));
  EXPECT_TRUE(s->playerNames().empty());
}

INSTANTIATE_TEST_SUITE_P(Engines, Chat, ::testing::Values(Engine::Sqlite, Engine::MariaDb),
                         engineName);

}  // namespace
}  // namespace kv::test
