// The daemon row and token on real databases: SQLite files and the
// throw-away MariaDB server, with the panel's schema and its legacy
// five-column `daemon` table. Database callbacks reach the core through the
// real wake-up pipe and poll loop.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "base/globals.h"
#include "base/logging/logging.h"
#include "base/timer.h"
#include "core/minebridge.h"
#include "db/kvdb.h"
#include "support/leftovers.h"
#include "support/log_capture.h"
#include "support/mariadb.h"
#include "support/schema.h"
#include "support/tempdir.h"

namespace kv {
namespace {

TEST(Token, IsTheIdAndThirtyTwoHexDigitsAndNeverRepeats) {
  std::string t = MinecraftBridge::makeToken(1);
  EXPECT_TRUE(std::regex_match(t, std::regex("^1_[0-9a-f]{32}$"))) << t;
  EXPECT_EQ(t.size(), 34u);
  EXPECT_EQ(MinecraftBridge::makeToken(65535).size(), 38u);
  EXPECT_NE(MinecraftBridge::makeToken(1), t);
}

struct EngineCase {
  std::string engine;
  bool legacy;
};

class DaemonRow : public ::testing::TestWithParam<EngineCase> {
 protected:
  void SetUp() override {
    const EngineCase& c = GetParam();
    if (c.engine == "mariadb") {
      KV_SKIP_WITHOUT_MARIADB();
      std::vector<std::string> files{"mariadb.sql"};
      if (c.legacy) files.push_back("daemon_legacy_mariadb.sql");
      mariadb_ = std::make_unique<test::ScratchMariaDb>(files);
      Global::dbString = "mysql:unix_socket=" + mariadb_->socket() + ";dbname=" + mariadb_->name();
      Global::dbUser = mariadb_->user();
      Global::dbPassword = mariadb_->password();
    } else {
      std::vector<std::string> files{"sqlite.sql"};
      if (c.legacy) files.push_back("daemon_legacy_sqlite.sql");
      test::loadSqliteSchema(dir_.sub("data.db"), files);
      Global::dbString = "sqlite:data.db";
    }
    Global::id = 1;
    Global::name = "Test Daemon";
    Global::externalIp = "203.0.113.7";
    Global::port = 25465;
    Global::memory = 4096;
    Global::ftpExternalIp = "203.0.113.8";
    Global::ftpPort = 2121;
    Global::token.reset();
    capture_ = std::make_shared<test::CaptureHandler>();
    logging::logger().addHandler(capture_);
    bridge_ = std::make_unique<MinecraftBridge>("/b", "bin", dir_.path(), "servers", "jar",
                                                UniqueFd(), true, 750, "");
    Global::dbReady.open();
    Global::db =
        std::make_shared<KestrovaneDb>(Global::dbString, Global::dbUser, Global::dbPassword, false);
    bridge_->watchDbReady();
  }

  void TearDown() override {
    if (Global::db) Global::db->quit();
    Global::db.reset();
    bridge_.reset();
    // The database workers end before the pipe they wake the loop through.
    EXPECT_TRUE(test::waitThreadsEnded()) << test::threadList();
    Global::dbReady.close();
    Global::token.reset();
    logging::logger().clearHandlers();
  }

  // Turns the loop until pred holds (bounded; a miss fails the test).
  bool pumpUntil(const std::function<bool()>& pred) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      Timer::check();
      bridge_->poll(100);
      bridge_->pollHandle();
      if (pred()) return true;
    }
    return false;
  }

  std::vector<Row> rows(const std::string& columns) {
    KestrovaneCursor c =
        Global::db->execute("select " + columns + " from `daemon` order by `id`", {});
    EXPECT_TRUE(c.success);
    return c.rows;
  }

  std::string rowName(int id) {
    KestrovaneCursor c = Global::db->execute("select `name` from `daemon` where `id`=?", {id});
    return c.rows.empty() ? std::string() : c.rows[0][0].str();
  }

  test::TempDir dir_;
  std::unique_ptr<test::ScratchMariaDb> mariadb_;
  std::unique_ptr<MinecraftBridge> bridge_;
  std::shared_ptr<test::CaptureHandler> capture_;
};

const char* kWarning = "Setting daemon info failed, please update your database.";

TEST_P(DaemonRow, RowIsWrittenAndKeptCurrentWithOneToken) {
  const bool legacy = GetParam().legacy;
  bridge_->insert();
  ASSERT_TRUE(pumpUntil([&] { return rowName(1) == "Test Daemon"; }))
      << ::testing::PrintToString(capture_->lines);
  ASSERT_TRUE(Global::token.has_value());
  const std::string token = *Global::token;
  EXPECT_TRUE(std::regex_match(token, std::regex("^1_[0-9a-f]{32}$"))) << token;

  if (legacy) {
    auto r = rows("`id`,`name`,`ip`,`port`,`token`");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0][2].str(), "203.0.113.7");
    EXPECT_EQ(r[0][3].str(), "25465");
    EXPECT_EQ(r[0][4].str(), token);
    ASSERT_TRUE(pumpUntil([&] { return capture_->count(kWarning) == 1; }));
  } else {
    auto r = rows("`id`,`name`,`ip`,`port`,`token`,`memory`,`ftp_ip`,`ftp_port`");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0][0].str(), "1");
    EXPECT_EQ(r[0][2].str(), "203.0.113.7");
    EXPECT_EQ(r[0][3].str(), "25465");
    EXPECT_EQ(r[0][4].str(), token);
    EXPECT_EQ(r[0][5].str(), "4096");
    EXPECT_EQ(r[0][6].str(), "203.0.113.8");
    EXPECT_EQ(r[0][7].str(), "2121");
  }

  // The periodic check rewrites the row with the same token.
  ASSERT_TRUE(Global::db->execute("update `daemon` set `name`=? where `id`=1", {"stale"}).success);
  bridge_->check();
  ASSERT_TRUE(pumpUntil([&] { return rowName(1) == "Test Daemon"; }));
  EXPECT_EQ(*Global::token, token);
  EXPECT_EQ(rows("`token`").at(0)[0].str(), token);
  if (legacy) {
    // One warning per failed full write.
    ASSERT_TRUE(pumpUntil([&] { return capture_->count(kWarning) == 2; }));
  } else {
    EXPECT_EQ(capture_->count(kWarning), 0);
  }
}

TEST_P(DaemonRow, RowsOfOtherIdsCarryingOurTokenAreRemoved) {
  bridge_->insert();
  ASSERT_TRUE(pumpUntil([&] { return rowName(1) == "Test Daemon"; }));
  const std::string token = *Global::token;
  ASSERT_TRUE(Global::db
                  ->execute("insert into `daemon` (`id`,`name`,`token`) values (?,?,?)",
                            {2, "copied", token})
                  .success);
  ASSERT_TRUE(Global::db
                  ->execute("insert into `daemon` (`id`,`name`,`token`) values (?,?,?)",
                            {3, "other", "3_00000000000000000000000000000000"})
                  .success);
  bridge_->check();
  ASSERT_TRUE(pumpUntil([&] { return rowName(2).empty(); }));
  EXPECT_EQ(rowName(1), "Test Daemon");
  EXPECT_EQ(rowName(3), "other");
}

INSTANTIATE_TEST_SUITE_P(Engines, DaemonRow,
                         ::testing::Values(EngineCase{"sqlite", false}, EngineCase{"sqlite", true},
                                           EngineCase{"mariadb", false},
                                           EngineCase{"mariadb", true}),
                         [](const auto& info) {
                           return info.param.engine + (info.param.legacy ? "_legacy" : "");
                         });

}  // namespace
}  // namespace kv
