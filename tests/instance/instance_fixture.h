#pragma once
// Shared set-up of the server instance tests: a temporary servers directory
// and the fixture server configuration files, the daemon settings pointing
// at them (published), a real database of either engine with the panel's
// schema as Global::db, a capture of the daemon log, a ServerHost double
// that records what an instance asks of the core, and a pump that plays the
// main loop's part of callback delivery.

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/eventloop.h"
#include "base/globals.h"
#include "base/logging/logging.h"
#include "base/timer.h"
#include "db/dbthread.h"
#include "db/kvdb.h"
#include "instance/kvinstance.h"
#include "support/log_capture.h"
#include "support/mariadb.h"
#include "support/schema.h"
#include "support/tempdir.h"

namespace kv::test {

enum class Engine { Sqlite, MariaDb };

inline std::string engineName(const ::testing::TestParamInfo<Engine>& info) {
  return info.param == Engine::Sqlite ? "Sqlite" : "MariaDb";
}

// What an instance asked of the core, in order ("pollRegister 7 5", ...).
class RecordingHost : public ServerHost {
 public:
  void pollRegister(int fd, int id) override {
    calls.push_back("pollRegister " + std::to_string(fd) + " " + std::to_string(id));
  }
  void pollRegisterOut(int fd, int id) override {
    calls.push_back("pollRegisterOut " + std::to_string(fd) + " " + std::to_string(id));
  }
  void pollUnregister(int fd) override { calls.push_back("pollUnregister " + std::to_string(fd)); }
  void unregisterServer(const ManagedServer& s) override {
    calls.push_back("unregisterServer " + std::to_string(s.id()));
  }
  bool quitting() const override { return coreQuitting; }

  std::vector<std::string> calls;
  bool coreQuitting = false;
};

// One row of loadQuery, every column usable; tests change single values.
inline Row serverRow(const std::string& dir = "s7") {
  return Row{Value("a"),  Value(""),  Value(25565),      Value("world"), Value(dir), Value(20),
             Value(2048), Value(512), Value("game.jar"), Value("1"),     Value(0),   Value(1),
             Value(0),    Value(0),   Value(1),          Value(""),      Value(0),   Value(""),
             Value(""),   Value(""),  Value(""),         Value(""),      Value(0)};
}

class InstanceTest : public LoggingTest {
 protected:
  explicit InstanceTest(Engine engine = Engine::Sqlite) : engine_(engine) {}

  void SetUp() override {
    LoggingTest::SetUp();
    saved_ = Global::current();
    log = capture("%(levelname)s %(message)s");
    std::filesystem::create_directories(serversDir());
    Global::Settings s = saved_;
    s.id = 1;
    s.multiuser = false;
    s.serversDir = serversDir();
    s.jarDir = std::string(KV_FIXTURES_DIR) + "/serverconf";
    s.configsFile = s.jarDir + "/server_configs.conf";
    s.defaultConfigFile = s.jarDir + "/default_server.conf";
    s.dbThreads = 1;
    s.dbQueryTimeout = 8;
    Global::apply(s);
    Global::dbReady.open();
  }

  void TearDown() override {
    if (Global::db) {
      Global::db->quit();
      Global::db.reset();
    }
    Global::ua.reset();
    Global::dbReady.close();
    Global::apply(saved_);
    LoggingTest::TearDown();
  }

  // Opens the database of the engine; false when it is not available here.
  bool openDb() {
    if (engine_ == Engine::Sqlite) {
      const std::string file = tmp.sub("data.db");
      loadSqliteSchema(file);
      Global::db = std::make_shared<KestrovaneDb>("sqlite:" + file, "", "", false);
      sqlite_ = file;
      return true;
    }
    if (!mariadbInstalled()) return false;
    maria_ = std::make_unique<ScratchMariaDb>();
    Global::db = std::make_shared<KestrovaneDb>(
        "mysql:unix_socket=" + maria_->socket() + ";dbname=" + maria_->name(), maria_->user(),
        maria_->password(), false);
    return true;
  }

  // A statement on the test's database, blocking, outside the instance.
  void exec(const std::string& sql) {
    KestrovaneCursor c = Global::db->execute(sql);
    ASSERT_TRUE(c.success) << sql << ": " << c.errorMessage;
  }

  // Plays the main loop until done() holds (false after a generous limit).
  bool pump(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      pollfd p{Global::dbReady.readFd(), POLLIN, 0};
      ::poll(&p, 1, 20);
      Global::dbReady.drain();
      Global::db->dbThreads().checkThreads();
      Global::db->checkCallbacks();
      Timer::check();
      dispatchLoop();
    }
    return true;
  }

  // What the main loop's own descriptors have ready (event scripts' pipes
  // and ends), handed to their handlers without waiting.
  static void dispatchLoop() {
    EventLoop& loop = EventLoop::main();
    if (loop.size() == 0) return;
    loop.wait(0);
    loop.dispatch();
  }

  // Runs every callback queued before this call (one worker keeps order).
  void drain() {
    bool done = false;
    Global::db->execCb(
        "select 1", {}, [&](KestrovaneCursor*, DbContext&) { done = true; },
        [&](KestrovaneCursor*, DbContext&) { done = true; });
    ASSERT_TRUE(pump([&] { return done; }));
  }

  MinecraftInstance::Ptr make(const Row* row, const Value& id = Value(7)) {
    return MinecraftInstance::create(id, row, host);
  }

  std::string serversDir() const { return tmp.sub("servers"); }

  // The daemon log lines about servers so far ("LEVEL message"; the
  // database layer's own lines left out), and the list emptied.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (std::string& l : log->texts())
      if (l.find("server") != std::string::npos) out.push_back(std::move(l));
    log->take();
    return out;
  }

  TempDir tmp;
  RecordingHost host;
  std::shared_ptr<CaptureHandler> log;
  std::string sqlite_;

 private:
  Engine engine_;
  Global::Settings saved_;
  std::unique_ptr<ScratchMariaDb> maria_;
};

}  // namespace kv::test
