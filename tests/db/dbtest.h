#pragma once
// Helpers of the database-object tests: settings for one test, a log
// capture, the main loop's part of callback delivery, and SQLite functions
// that make long statements deterministic.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/globals.h"
#include "base/logging/logging.h"
#include "db/kvdb.h"
#include "support/log_capture.h"

namespace kv::test {

// SQL functions registered on every SQLite connection opened in this
// process: sleep(ms) sleeps, block() waits until the gate is opened (and
// returns 1). gateEntered() counts calls of block() that started waiting.
void registerSqliteTestFunctions();
void closeGate();
void openGate();
int gateEntered();
// Waits (up to a generous limit) until `n` calls of block() are waiting.
bool waitGateEntered(int n);

// Test fixture base: sets the database settings (threads, query time-out,
// data directory), opens the wake-up pipe and captures the log. Restores
// everything afterwards.
class DbTestBase : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Overwrites settings and publishes them.
  void settings(int threads, int queryTimeout, const std::string& dataDir = "");

  // Plays the main loop: waits for the wake-up pipe, drains it, runs the
  // periodic time-out check and checkCallbacks, until done() holds (or a
  // generous limit passes). Returns done().
  bool pump(KestrovaneDb& db, const std::function<bool()>& done);
  // True when a wake-up byte is waiting in the pipe (without waiting).
  bool wakeupPending();

  std::shared_ptr<CaptureHandler> log_;  // every line, as "LEVEL message"

 private:
  std::unique_ptr<GlobalSettings> saved_;
};

}  // namespace kv::test
