/*
 * Sets up the process-wide database state in Global for a test and takes it down again. open() and
 * adopt() open Global::dbReady first and then set Global::db; close() goes the opposite way and
 * does nothing unless open_ is set. Between them, exec() and query() block on statements, while
 * pump() runs the loop that delivers asynchronous answers.
 */
#include "support/coredb.h"

#include <poll.h>

#include <gtest/gtest.h>

#include "base/globals.h"
#include "db/dbthread.h"
#include "db/kvdb.h"
#include "support/leftovers.h"
#include "support/mariadb.h"
#include "support/schema.h"

namespace kv::test {

CoreDb::CoreDb() = default;

CoreDb::~CoreDb() {
  close();
}

bool CoreDb::open(const std::string& dir, Engine engine, bool blockingOnly) {
  if (engine == MariaDb && !mariadbInstalled()) return false;
  Global::dbReady.open();
  // Set before the steps that can throw, so close() still closes dbReady after a failed schema
  // load. Global::db may then be null, which close() checks for.
  open_ = true;
  if (engine == Sqlite) {
    const std::string file = dir + "/data.db";
    loadSqliteSchema(file);
    Global::db = std::make_shared<KestrovaneDb>("sqlite:" + file, "", "", blockingOnly);
  } else {
    maria_ = std::make_unique<ScratchMariaDb>();
    Global::db = std::make_shared<KestrovaneDb>(
        "mysql:unix_socket=" + maria_->socket() + ";dbname=" + maria_->name(), maria_->user(),
        maria_->password(), blockingOnly);
  }
  return true;
}

void CoreDb::adopt(std::shared_ptr<KestrovaneDb> db) {
  Global::dbReady.open();
  open_ = true;
  Global::db = std::move(db);
}

void CoreDb::close() {
  if (!open_) return;
  open_ = false;
  if (Global::db) {
    Global::db->quit();
    Global::db.reset();
  }
  // The database workers end before the pipe they wake the loop through.
  EXPECT_TRUE(waitThreadsEnded()) << threadList();
  Global::dbReady.close();
  maria_.reset();
}

void CoreDb::exec(const std::string& sql, const std::vector<Value>& params) {
  KestrovaneCursor c = Global::db->execute(sql, params);
  // ASSERT_TRUE leaves only this function; the caller runs on. query() returns a value, so it has
  // to use EXPECT_TRUE.
  ASSERT_TRUE(c.success) << sql << ": " << c.errorMessage;
}

std::vector<Row> CoreDb::query(const std::string& sql, const std::vector<Value>& params) {
  KestrovaneCursor c = Global::db->execute(sql, params);
  EXPECT_TRUE(c.success) << sql << ": " << c.errorMessage;
  return c.rows;
}

bool CoreDb::pump(const std::function<bool()>& done, const std::function<void()>& each,
                  std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    // The 20 ms cap lets done() and `each` run even when no wake-up arrives.
    pollfd p{Global::dbReady.readFd(), POLLIN, 0};
    ::poll(&p, 1, 20);
    Global::dbReady.drain();
    Global::db->dbThreads().checkThreads();
    Global::db->checkCallbacks();
    if (each) each();
  }
  return true;
}

}  // namespace kv::test
