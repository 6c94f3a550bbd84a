#pragma once
// The real core over a test database: a single-user daemon of id 1 whose
// servers live in <tmp>/servers (game files in <tmp>/jar), the panel's
// tables in a fresh SQLite file as Global::db, and a MinecraftBridge with
// the daemon's instance factory, made by makeBridge() once the test's rows
// are in.
//
//   class MyTest : public CoreDbTest {
//     void SetUp() override {
//       CoreDbTest::SetUp();
//       exec("insert into `server` (`id`,`name`,`dir`,`daemon_id`) values (7,'a','s7',1)");
//       makeBridge();
//     }
//   };

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/globals.h"
#include "base/unique_fd.h"
#include "core/minebridge.h"
#include "instance/kvinstance_factory.h"
#include "support/coredb.h"
#include "support/log_capture.h"
#include "support/tempdir.h"

namespace kv::test {

class CoreDbTest : public LoggingTest {
 protected:
  void SetUp() override {
    LoggingTest::SetUp();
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
    if (!openDatabase()) GTEST_SKIP() << "mysqld is not installed";
  }
  void TearDown() override {
    bridge.reset();
    database.close();
    Global::apply(saved);
    LoggingTest::TearDown();
  }

  // The test's database, a fresh SQLite file unless the test has its own;
  // false when it is not available here.
  virtual bool openDatabase() { return database.open(tmp.path()); }
  void makeBridge() {
    bridge = std::make_unique<MinecraftBridge>(tmp.path(), "bin", "data", tmp.sub("servers"), "jar",
                                               UniqueFd(), false, 750, "");
    bridge->setServerFactory(std::make_shared<InstanceFactory>(bridge->serverHost()));
  }
  void exec(const std::string& sql) { database.exec(sql); }
  // Plays the main loop's database part until done() holds (bounded).
  bool pump(const std::function<bool()>& done) { return database.pump(done); }

  TempDir tmp;
  CoreDb database;
  Global::Settings saved;
  std::shared_ptr<CaptureHandler> log;
  std::unique_ptr<MinecraftBridge> bridge;
};

}  // namespace kv::test
