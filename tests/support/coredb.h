#pragma once
// The daemon's database for one test: the panel's tables as Global::db, in
// a fresh SQLite file or in a scratch database on the throw-away MariaDB
// server, with Global::dbReady open for the answers of its threads.
//
//   test::CoreDb db;
//   void SetUp() override {
//     ...Global::apply(settings)...
//     if (!db.open(tmp.path(), test::CoreDb::Sqlite)) GTEST_SKIP() << "mysqld is not installed";
//     db.exec("insert into `server` (`id`,`daemon_id`) values (7,1)");
//   }
//   void TearDown() override { bridge.reset(); db.close(); }  // users first
//
// The settings (Global::apply) stay the test's own: they differ per test.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/value.h"

namespace kv {
class KestrovaneDb;
}

namespace kv::test {

class ScratchMariaDb;

class CoreDb {
 public:
  enum Engine { Sqlite, MariaDb };

  CoreDb();
  ~CoreDb();  // close()
  CoreDb(const CoreDb&) = delete;
  CoreDb& operator=(const CoreDb&) = delete;

  // Opens Global::dbReady, loads the schema into `dir`/data.db (SQLite) or a
  // scratch database, and makes that Global::db (`blockingOnly` as the
  // daemon's KestrovaneDb takes it). False, with nothing opened, when MariaDB
  // is asked for and is not installed.
  bool open(const std::string& dir, Engine engine = Sqlite, bool blockingOnly = false);
  // Opens Global::dbReady and makes `db`, one the test made itself (over a
  // DbOutage, say), Global::db.
  void adopt(std::shared_ptr<KestrovaneDb> db);
  // Ends Global::db, waits for its threads (a failed expectation when they
  // stay) and closes Global::dbReady. Once; again is a no-op.
  void close();

  // A statement, blocking; a failure fails the test with the database's
  // message.
  void exec(const std::string& sql, const std::vector<Value>& params = {});
  std::vector<Row> query(const std::string& sql, const std::vector<Value>& params = {});

  // Plays the main loop's database part (the wake-up pipe, the threads'
  // check, the callbacks, then `each`) until done() holds; false after
  // `limit`.
  bool pump(const std::function<bool()>& done, const std::function<void()>& each = {},
            std::chrono::seconds limit = std::chrono::seconds(30));

 private:
  bool open_ = false;
  std::unique_ptr<ScratchMariaDb> maria_;
};

}  // namespace kv::test
