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
#include "core/core_fixture.h"
#include "core/minebridge.h"
#include "core/schedulerhost.h"
#include "db/dbthread.h"
#include "db/kvdb.h"
#include "instance/kvinstance.h"
#include "instance/kvinstance_factory.h"
#include "support/leftovers.h"
#include "support/log_capture.h"
#include "support/tempdir.h"

namespace kv {
namespace {

class SchedulerHostCore : public test::CoreDbTest {
 protected:
  void SetUp() override {
    CoreDbTest::SetUp();
    exec(
        "insert into `server` (`id`,`name`,`dir`,`daemon_id`,`jarfile`,`autostart`,`suspended`)"
        " values (7,'a','s7',1,'game.jar','0',0),(9,'b','s9',1,'game.jar','0',0)");
    makeBridge();
    host = std::make_shared<CoreSchedulerHost>(*bridge);
  }
  void TearDown() override {
    host.reset();
    CoreDbTest::TearDown();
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
