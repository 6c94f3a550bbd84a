/*
 * Runs initializeServer against a temporary SQLite database and a real directory tree, checking
 * the result's ok flag and message as well as what appears on disk. The fixture publishes its
 * database through Global::db, which initializeServer uses to look up the row for an id, so the
 * rows must be inserted before a test makes its call. Most rows hold a directory setting that must
 * be refused or must fail; server 5 is the good one. The last tests install a user agent for their
 * scope and expect directory creation to go through it.
 */
#include "core/serverinit.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/globals.h"
#include "db/kvdb.h"
#include "support/fake_useragent.h"
#include "support/schema.h"
#include "support/tempdir.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

class ServerInitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dbPath = tmp.sub("panel.db");
    test::loadSqliteSchema(dbPath);
    servers = tmp.sub("servers");
    fs::create_directories(servers);
    fs::create_directories(tmp.sub("outside"));
    Global::db = std::make_shared<KestrovaneDb>("sqlite:" + dbPath, "", "", true);
    addServer(5, "s5");
    addServer(6, "");
    addServer(7, nullptr);
    addServer(8, "../outside/x");
    addServer(9, "jump/x");
    addServer(10, "missing/parent");
    addServer(11, ".");
    // By name "jump/x" of server 9 lies below the servers directory, but this link resolves it to
    // outside/x, so a purely textual check of the path would let it through.
    fs::create_directory_symlink(tmp.sub("outside"), servers + "/jump");
  }
  void TearDown() override {
    // The guard is needed because a test may already have closed and reset the database. Global
    // outlives the fixture, so its state is put back for the next test.
    if (Global::db) Global::db->quit();
    Global::db.reset();
    Global::multiuser = false;
  }
  void addServer(int id, const char* dir) {
    KestrovaneCursor c =
        Global::db->execute("insert into `server` (`id`, `dir`, `daemon_id`) values (?, ?, 1)",
                            {Value(id), dir ? Value(dir) : Value()});
    // A failed ASSERT leaves only this helper; SetUp carries on with the next row.
    ASSERT_TRUE(c.success);
  }

  test::TempDir tmp;
  std::string dbPath;
  std::string servers;
};

TEST_F(ServerInitTest, CreatesTheBaseDirectoryOnceAndSucceedsAgain) {
  auto r = initializeServer(5, servers);
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.message, "Server initialized");
  EXPECT_TRUE(fs::is_directory(servers + "/s5"));
  // A subdirectory made between the two calls shows that the second one keeps existing content.
  fs::create_directories(servers + "/s5/world");
  r = initializeServer(5, servers);
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(fs::is_directory(servers + "/s5/world"));
}

TEST_F(ServerInitTest, RefusesBadIdsRowsAndDirectories) {
  struct Case {
    std::int64_t id;
    std::string message;
  };
  const std::string outside =
      " has an invalid base directory setting (outside the servers directory)";
  const std::vector<Case> cases = {
      {0, "Invalid server ID"},
      {4, "Server 4 not found or invalid base directory setting"},
      {6, "Server 6 not found or invalid base directory setting"},
      {7, "Server 7 not found or invalid base directory setting"},
      {8, "Server 8" + outside},
      {9, "Server 9" + outside},
      {11, "Server 11" + outside},
  };
  for (const auto& c : cases) {
    auto r = initializeServer(c.id, servers);
    EXPECT_FALSE(r.ok) << c.id;
    EXPECT_EQ(r.message, c.message);
  }
  // Servers 8 and 9 both resolve to this path, so one check covers the two refusals.
  EXPECT_FALSE(fs::exists(tmp.sub("outside/x")));
}

TEST_F(ServerInitTest, AFailedCreationIsAnswered) {
  auto r = initializeServer(10, servers);
  EXPECT_FALSE(r.ok);
  // rfind with position 0 tests for a prefix, leaving the rest of the error text open. Errno 2
  // arises because the parent "missing" does not exist and is not created along the way.
  EXPECT_EQ(r.message.rfind("Error during server initialization: [Errno 2]", 0), 0u) << r.message;
}

TEST_F(ServerInitTest, AFailedQueryCountsAsNoRow) {
  Global::db->quit();
  // Server 5 has a good row, so the refusal can only come from the absent database.
  Global::db.reset();
  auto r = initializeServer(5, servers);
  EXPECT_EQ(r.message, "Server 5 not found or invalid base directory setting");
}

TEST_F(ServerInitTest, MultiUserModeHasTheUserAgentCreateWhatIsMissing) {
  auto ua = std::make_shared<test::FakeUserAgent>(tmp.sub("agent"));
  test::UseUserAgent use(ua);
  auto r = initializeServer(5, servers);
  EXPECT_TRUE(r.ok) << r.message;
  // A minimal server object with the id and the name from the row; the
  // account of server 5 does not exist here, so the request is made even
  // once the directory is there.
  EXPECT_EQ(ua->callLines(), (std::vector<std::string>{"initialize 5 s5"}));
  EXPECT_TRUE(fs::is_directory(tmp.sub("agent/s5")));
  // The daemon itself created nothing.
  EXPECT_FALSE(fs::exists(servers + "/s5"));

  ua->fail("initialize", 5, "agent refused");
  r = initializeServer(5, servers);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, "Error during server initialization: [Errno 5] agent refused");

  // Refused rows never reach the user agent.
  ua->clearCalls();
  EXPECT_FALSE(initializeServer(8, servers).ok);
  EXPECT_TRUE(ua->calls().empty());
}

TEST_F(ServerInitTest, MultiUserModeWithoutAUserAgentIsAnswered) {
  test::UseUserAgent use(nullptr);
  auto r = initializeServer(5, servers);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, "Error during server initialization: The user agent is not available");
}

}  // namespace
}  // namespace kv
