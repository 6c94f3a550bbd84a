// The scheduler's host over the real core and server instances: servers in
// ascending id, loads through the registry, a server gone from the registry
// by the time of its answer, online players' record ids, and commands by id.

#include <gtest/gtest.h>
#include <poll.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/globals.h"
#include "console/player.h"
#include "core/minebridge.h"
#include "core/schedulerhost.h"
#include "db/dbthread.h"
#include "db/kvdb.h"
#include "instance/kvinstance.h"
#include "instance/kvinstance_factory.h"
#include "support/leftovers.h"
#include "support/log_capture.h"
#include "support/schema.h"
#include "support/tempdir.h"

namespace kv {
namespace {

class SchedulerHostCore : public test::LoggingTest {
 protected:
  void SetUp() override {
    test::LoggingTest::SetUp();
    log = capture("%(levelname)s %(message)s");
    saved = Global::current();
    std::filesystem::create_directories(tmp.sub("servers"));
    Global::Settings s = saved;
    s.id = 1;
    s.multiuser = false;
    s.serversDir = tmp.sub("servers");
    s.jarDir = tmp.sub("jar");
    s.dbThreads = 1;
    Global::apply(s);
    Global::dbReady.open();
    const std::string file = tmp.sub("data.db");
    test::loadSqliteSchema(file);
    Global::db = std::make_shared<KestrovaneDb>("sqlite:" + file, "", "", false);
    ASSERT_TRUE(Global::db
                    ->execute("insert into `server` (`id`,`name`,`dir`,`daemon_id`,`jarfile`,"
                              "`autostart`,`suspended`) values (7,'a','s7',1,'game.jar','0',0),"
                              "(9,'b','s9',1,'game.jar','0',0)")
                    .success);
    bridge = std::make_unique<MinecraftBridge>(tmp.path(), "bin", "data", tmp.sub("servers"), "jar",
                                               UniqueFd(), false, 750, "");
    bridge->setServerFactory(std::make_shared<InstanceFactory>(bridge->serverHost()));
    host = std::make_shared<CoreSchedulerHost>(*bridge);
  }
  void TearDown() override {
    host.reset();
    bridge.reset();
    Global::db->quit();
    Global::db.reset();
    EXPECT_TRUE(test::waitThreadsEnded()) << test::threadList();
    Global::dbReady.close();
    Global::apply(saved);
    test::LoggingTest::TearDown();
  }
  bool pump(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      pollfd p{Global::dbReady.readFd(), POLLIN, 0};
      ::poll(&p, 1, 20);
      Global::dbReady.drain();
      Global::db->dbThreads().checkThreads();
      Global::db->checkCallbacks();
    }
    return true;
  }
  // What host->loadServer hands over for `id`, once answered.
  SchedulerHost::ServerPtr load(std::int64_t id) {
    bool answered = false;
    SchedulerHost::ServerPtr got;
    host->loadServer(id, [&](SchedulerHost::ServerPtr s) {
      answered = true;
      got = std::move(s);
    });
    EXPECT_TRUE(pump([&] { return answered; })) << "no answer for server " << id;
    return got;
  }

  test::TempDir tmp;
  Global::Settings saved;
  std::shared_ptr<test::CaptureHandler> log;
  std::unique_ptr<MinecraftBridge> bridge;
  std::shared_ptr<CoreSchedulerHost> host;
};

TEST_F(SchedulerHostCore, LoadsThroughTheRegistryAndListsServersInAscendingId) {
  EXPECT_TRUE(host->loadedServers().empty());
  auto nine = load(9);
  ASSERT_NE(nine, nullptr);
  EXPECT_EQ(nine->id(), 9);
  auto seven = load(7);
  ASSERT_NE(seven, nullptr);
  EXPECT_EQ(load(12), nullptr);  // no row
  std::vector<std::int64_t> ids;
  for (const auto& s : host->loadedServers()) ids.push_back(s->id());
  EXPECT_EQ(ids, (std::vector<std::int64_t>{7, 9}));
  // A registered server is handed over inside the call.
  bool answered = false;
  host->loadServer(7, [&](SchedulerHost::ServerPtr s) { answered = s != nullptr; });
  EXPECT_TRUE(answered);
}

TEST_F(SchedulerHostCore, AServerThatLeftTheRegistryByItsAnswerIsNotFound) {
  // An earlier caller of the same load removes the server before the
  // scheduler's callback runs.
  bridge->loadServer(7, [&](MinecraftBridge::ServerPtr s) {
    if (s) bridge->unregisterServer(*s);
  });
  bool answered = false;
  SchedulerHost::ServerPtr got;
  host->loadServer(7, [&](SchedulerHost::ServerPtr s) {
    answered = true;
    got = std::move(s);
  });
  ASSERT_TRUE(pump([&] { return answered; }));
  EXPECT_EQ(got, nullptr);
}

TEST_F(SchedulerHostCore, PlayersByRecordIdAndCommandsById) {
  auto handle = load(7);
  ASSERT_NE(handle, nullptr);
  auto inst = std::dynamic_pointer_cast<MinecraftInstance>(bridge->kvServers.at(7));
  ASSERT_NE(inst, nullptr);
  for (auto [name, id] :
       std::vector<std::pair<std::string, std::int64_t>>{{"Bob", 42}, {"Al", 5}}) {
    auto p = std::make_shared<Player>(inst, name);
    p->id = id;
    inst->players[name] = p;
  }
  EXPECT_EQ(handle->onlinePlayerIds(), (std::vector<std::int64_t>{5, 42}));  // by name
  EXPECT_FALSE(handle->runCommand(99, std::nullopt, false, ""));             // no such command
  EXPECT_FALSE(handle->runCommand(99, std::int64_t{42}, false, ""));
  EXPECT_FALSE(handle->runCommand(99, std::int64_t{6}, false, ""));  // not online
  handle->log(logging::INFO, "hello from a task");
  EXPECT_TRUE(log->contains("INFO server 7: hello from a task"));
  // Once the instance is gone the handle does nothing.
  inst->players.clear();
  bridge->unregisterServer(*inst);
  inst.reset();
  EXPECT_TRUE(handle->onlinePlayerIds().empty());
  EXPECT_FALSE(handle->runCommand(99, std::nullopt, false, ""));
}

}  // namespace
}  // namespace kv
