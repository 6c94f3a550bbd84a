// Server commands for a server that is not loaded while the database is
// away, on both engines (MariaDB down or hung, SQLite locked): the caller
// is told the database is unavailable, never that the server does not
// exist, and the next command once the database answers loads the server.

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "base/globals.h"
#include "base/timer.h"
#include "core/minebridge.h"
#include "db/dbthread.h"
#include "db/kvdb.h"
#include "instance/kvinstance_factory.h"
#include "support/dboutage.h"
#include "support/leftovers.h"
#include "support/log_capture.h"
#include "support/tempdir.h"

namespace kv {
namespace {

enum class Outage { SqliteLocked, MariaDbDown, MariaDbHung };

std::string outageName(const ::testing::TestParamInfo<Outage>& info) {
  switch (info.param) {
    case Outage::SqliteLocked:
      return "SqliteLocked";
    case Outage::MariaDbDown:
      return "MariaDbDown";
    case Outage::MariaDbHung:
      return "MariaDbHung";
  }
  return "unknown";
}

class RegistryOutage : public test::LoggingTest, public ::testing::WithParamInterface<Outage> {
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
    // Short waits: SQLite's busy time and MariaDB's read time-out.
    Global::dbQueryTimeout = 2;
    Global::publish();
    Global::dbReady.open();
    outage = std::make_unique<test::DbOutage>(GetParam() != Outage::SqliteLocked, tmp.path());
    if (!outage->available()) GTEST_SKIP() << "mysqld is not installed";
    Global::db = std::make_shared<KestrovaneDb>(outage->dbString(), outage->user(),
                                                outage->password(), false);
    ASSERT_TRUE(Global::db
                    ->execute("insert into `server` (`id`,`name`,`dir`,`daemon_id`,`jarfile`,"
                              "`autostart`,`suspended`) values (3,'a','s3',1,'game.jar','0',0)")
                    .success);
    bridge = std::make_unique<MinecraftBridge>(tmp.path(), "bin", "data", tmp.sub("servers"), "jar",
                                               UniqueFd(), false, 750, "");
    bridge->setServerFactory(std::make_shared<InstanceFactory>(bridge->serverHost()));
  }
  void TearDown() override {
    if (outage) outage->up();
    bridge.reset();
    if (Global::db) {
      Global::db->quit();
      Global::db.reset();
      EXPECT_TRUE(test::waitThreadsEnded()) << test::threadList();
    }
    outage.reset();
    Global::dbReady.close();
    Global::apply(saved);
    test::LoggingTest::TearDown();
  }

  // One server command through the core's routing, played until its
  // status line: ">OK ..." or ">ERROR - <message>".
  std::string command(const std::string& target, const std::string& cmd) {
    std::string status;
    Respond respond([&](const Reply& r) {
      if (r.kind == Reply::Kind::Ack) status = ">OK" + (r.text.empty() ? "" : " - " + r.text);
      if (r.kind == Reply::Kind::Nack) status = ">ERROR - " + r.text;
    });
    const CommandResult now = bridge->routeServerCommand(target, cmd, respond);
    if (now) return (now->ok ? ">OK - " : ">ERROR - ") + now->message;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (status.empty() && std::chrono::steady_clock::now() < end) {
      pollfd p{Global::dbReady.readFd(), POLLIN, 0};
      ::poll(&p, 1, 20);
      Global::dbReady.drain();
      Global::db->dbThreads().checkThreads();
      Global::db->checkCallbacks();
      Timer::check();
    }
    return status.empty() ? "no answer" : status;
  }

  void takeAway() {
    if (GetParam() == Outage::MariaDbHung)
      outage->hang();
    else
      outage->down();
  }

  test::TempDir tmp;
  Global::Settings saved;
  std::shared_ptr<test::CaptureHandler> log;
  std::unique_ptr<test::DbOutage> outage;
  std::unique_ptr<MinecraftBridge> bridge;
};

TEST_P(RegistryOutage, AServerWhoseRowCannotBeReadIsNotReportedMissing) {
  takeAway();
  EXPECT_EQ(command("3", "get status"), ">ERROR - Database unavailable");
  EXPECT_FALSE(bridge->kvServers.count(3)) << "nothing kept of the failed load";
  EXPECT_FALSE(bridge->loadingServers.count(3));
  outage->up();
  // The next command loads it; a server without a row is still not found.
  EXPECT_EQ(command("3", "get status"), ">OK") << ::testing::PrintToString(log->texts());
  EXPECT_TRUE(bridge->kvServers.count(3));
  EXPECT_EQ(command("4", "get status"), ">ERROR - Server not found (4)");
}

INSTANTIATE_TEST_SUITE_P(Engines, RegistryOutage,
                         ::testing::Values(Outage::SqliteLocked, Outage::MariaDbDown,
                                           Outage::MariaDbHung),
                         outageName);

}  // namespace
}  // namespace kv
