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
#include "core/core_fixture.h"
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

class RegistryOutage : public test::CoreDbTest, public ::testing::WithParamInterface<Outage> {
 protected:
  void SetUp() override {
    CoreDbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    exec(
        "insert into `server` (`id`,`name`,`dir`,`daemon_id`,`jarfile`,`autostart`,`suspended`)"
        " values (3,'a','s3',1,'game.jar','0',0)");
    makeBridge();
  }
  bool openDatabase() override {
    // Short waits: SQLite's busy time and MariaDB's read time-out.
    Global::dbQueryTimeout = 2;
    Global::publish();
    outage = std::make_unique<test::DbOutage>(GetParam() != Outage::SqliteLocked, tmp.path());
    if (!outage->available()) return false;
    database.adopt(std::make_shared<KestrovaneDb>(outage->dbString(), outage->user(),
                                                  outage->password(), false));
    return true;
  }
  void TearDown() override {
    if (outage) outage->up();
    CoreDbTest::TearDown();
    outage.reset();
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
    database.pump([&] { return !status.empty(); }, [] { Timer::check(); },
                  std::chrono::seconds(60));
    return status.empty() ? "no answer" : status;
  }

  void takeAway() {
    if (GetParam() == Outage::MariaDbHung)
      outage->hang();
    else
      outage->down();
  }

  std::unique_ptr<test::DbOutage> outage;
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
