#include "dbtest.h"

#include <poll.h>
#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <thread>

#include "db/dbthread.h"
#include "support/leftovers.h"

namespace kv::test {
namespace {

constexpr auto kLimit = std::chrono::seconds(30);

struct Gate {
  std::mutex m;
  std::condition_variable cv;
  // Open by default, so block() returns at once unless a test has called closeGate first.
  bool open = true;
  int entered = 0;
};
Gate& gate() {
  static Gate g;
  return g;
}

void sqlSleep(sqlite3_context* ctx, int, sqlite3_value** argv) {
  std::this_thread::sleep_for(
      std::chrono::milliseconds(sqlite3_value_int64(argv[0])));  // a slow statement
  sqlite3_result_int(ctx, 1);
}

void sqlBlock(sqlite3_context* ctx, int, sqlite3_value**) {
  Gate& g = gate();
  std::unique_lock lk(g.m);
  ++g.entered;
  // Wakes waitGateEntered; the statement itself then waits with the mutex released, so others can
  // read the count.
  g.cv.notify_all();
  g.cv.wait(lk, [&] { return g.open; });
  sqlite3_result_int(ctx, 1);
}

int registerOn(sqlite3* db, char**, const sqlite3_api_routines*) {
  sqlite3_create_function(db, "sleep", 1, SQLITE_UTF8, nullptr, sqlSleep, nullptr, nullptr);
  sqlite3_create_function(db, "block", -1, SQLITE_UTF8, nullptr, sqlBlock, nullptr, nullptr);
  return SQLITE_OK;
}

}  // namespace

void registerSqliteTestFunctions() {
  // SQLite runs registerOn for each connection opened from now on. Registering the same function
  // again has no effect, so each SetUp may do it.
  sqlite3_auto_extension(reinterpret_cast<void (*)()>(registerOn));
}

void closeGate() {
  std::lock_guard lk(gate().m);
  gate().open = false;
  gate().entered = 0;
}

void openGate() {
  {
    std::lock_guard lk(gate().m);
    gate().open = true;
  }
  gate().cv.notify_all();
}

int gateEntered() {
  std::lock_guard lk(gate().m);
  return gate().entered;
}

bool waitGateEntered(int n) {
  std::unique_lock lk(gate().m);
  return gate().cv.wait_for(lk, kLimit, [&] { return gate().entered >= n; });
}

void DbTestBase::SetUp() {
  saved_ = std::make_unique<GlobalSettings>(Global::current());
  registerSqliteTestFunctions();
  Global::dbReady.open();
  log_ = std::make_shared<CaptureHandler>("%(levelname)s %(message)s");
  log_->setLevel(logging::TRACE);
  logging::logger().setLevel(logging::TRACE);
  logging::logger().clearHandlers();
  logging::logger().addHandler(log_);
  settings(1, 8);
}

void DbTestBase::TearDown() {
  // Must come first: a worker still held in block() would never end, and the wait below would
  // fail.
  openGate();
  // The test's workers (abandoned ones too) end before the pipe they wake
  // the loop through is closed, and before the next test.
  EXPECT_TRUE(waitThreadsEnded()) << threadList();
  logging::logger().clearHandlers();
  Global::dbReady.close();
  Global::apply(*saved_);
}

void DbTestBase::settings(int threads, int queryTimeout, const std::string& dataDir) {
  Global::dbThreads = threads;
  Global::dbQueryTimeout = queryTimeout;
  Global::dataDir = dataDir;
  Global::publish();
}

bool DbTestBase::pump(KestrovaneDb& db, const std::function<bool()>& done) {
  auto end = std::chrono::steady_clock::now() + kLimit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    pollfd p{Global::dbReady.readFd(), POLLIN, 0};
    ::poll(&p, 1, 50);
    // Emptied before the callbacks are checked, so a wakeup that arrives during the check stays in
    // the pipe for the next round.
    Global::dbReady.drain();
    db.dbThreads().checkThreads();
    db.checkCallbacks();
  }
  return true;
}

bool DbTestBase::wakeupPending() {
  pollfd p{Global::dbReady.readFd(), POLLIN, 0};
  // A zero timeout only looks: it neither waits nor consumes the wakeup.
  return ::poll(&p, 1, 0) == 1;
}

}  // namespace kv::test
