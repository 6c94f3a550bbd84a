#pragma once
// Shared set-up of the server instance tests: a temporary servers directory
// and the fixture server configuration files, the daemon settings pointing
// at them (published), a real database of either engine with the panel's
// schema as Global::db, a capture of the daemon log, and the tests' one
// server pump (support/server_pump.h) as the core: it records what an
// instance asks of the core and plays the main loop's part for the servers'
// pipes, the timers and the delivery of database callbacks.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/eventloop.h"
#include "base/globals.h"
#include "base/logging/logging.h"
#include "base/threaded.h"
#include "base/timer.h"
#include "db/dbthread.h"
#include "db/kvdb.h"
#include "instance/kvinstance.h"
#include "support/leftovers.h"
#include "support/log_capture.h"
#include "support/mariadb.h"
#include "support/schema.h"
#include "support/server_pump.h"
#include "support/tempdir.h"

namespace kv::test {

enum class Engine { Sqlite, MariaDb };

inline std::string engineName(const ::testing::TestParamInfo<Engine>& info) {
  return info.param == Engine::Sqlite ? "Sqlite" : "MariaDb";
}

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
    // One call at a time: what a server does off the loop is done when the
    // call returns.
    setOffLoopInline(true);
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
    // Generous: a statement on a busy machine is slow, not lost.
    s.dbQueryTimeout = 30;
    Global::apply(s);
    Global::dbReady.open();
    host.watch(Global::dbReady.readFd(), [] { Global::dbReady.drain(); });
    host.eachTurn([] {
      if (!Global::db) return;
      Global::db->dbThreads().checkThreads();
      Global::db->checkCallbacks();
    });
  }

  void TearDown() override {
    setOffLoopInline(false);
    if (Global::db) {
      Global::db->quit();
      Global::db.reset();
    }
    Global::ua.reset();
    // The workers end once their last statement returns; the next test
    // starts without them.
    EXPECT_TRUE(waitThreadsEnded()) << threadList();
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

  // Plays the main loop (servers' pipes, timers, database callbacks) until
  // done() holds; false after `timeout`.
  bool pump(const std::function<bool()>& done,
            std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    return host.until(done, timeout);
  }
  // One command line through the server's table, played until it has
  // answered (rows answer later too): its rows to `rows`, and the status.
  CommandReply answer(MinecraftInstance& s, const std::string& line,
                      const std::function<void(const Reply&)>& rows = {}, bool broadcast = false) {
    std::optional<CommandReply> status;
    const CommandResult r =
        s.handleCommand(line, Respond([&](const Reply& rep) {
                          if (rep.kind == Reply::Kind::Ack || rep.kind == Reply::Kind::Nack)
                            status = CommandReply{rep.kind == Reply::Kind::Ack, rep.text};
                          else if (rows)
                            rows(rep);
                        }),
                        broadcast);
    if (r) return *r;
    EXPECT_TRUE(pump([&] { return status.has_value(); })) << line;
    return status.value_or(CommandReply{false, "no reply"});
  }
  // A plugin's copy into the server or removal, played until it has ended.
  bool addPlugin(MinecraftInstance& s, const std::string& name) {
    std::optional<bool> ok;
    s.addPlugin(name, [&](bool r) { ok = r; });
    EXPECT_TRUE(pump([&] { return ok.has_value(); })) << name;
    return ok.value_or(false);
  }
  bool removePlugin(MinecraftInstance& s, const std::string& name) {
    std::optional<bool> ok;
    s.removePlugin(name, [&](bool r) { ok = r; });
    EXPECT_TRUE(pump([&] { return ok.has_value(); })) << name;
    return ok.value_or(false);
  }
  // The same with the servers' pipes left alone: database callbacks and
  // timers only, for a test that looks at a server between its launch and
  // what its process prints.
  bool pumpCallbacks(const std::function<bool()>& done,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    return host.until(done, timeout, ServerPump::Servers::Wait);
  }

  // Runs every callback queued before this call (one worker keeps order).
  void drain() {
    bool done = false;
    Global::db->execCb(
        "select 1", {}, [&](KestrovaneCursor*, DbContext&) { done = true; },
        [&](KestrovaneCursor*, DbContext&) { done = true; });
    ASSERT_TRUE(pumpCallbacks([&] { return done; }));
  }

  // An instance that the pump serves.
  MinecraftInstance::Ptr make(const Row* row, const Value& id = Value(7)) {
    auto s = MinecraftInstance::create(id, row, host);
    host.serve(s);
    return s;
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
  ServerPump host;
  std::shared_ptr<CaptureHandler> log;
  std::string sqlite_;

 private:
  Engine engine_;
  Global::Settings saved_;
  std::unique_ptr<ScratchMariaDb> maria_;
};

// One server loaded from serverRow() on the test's SQLite database, served
// by the pump; the daemon log emptied.
class OneServerTest : public InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    ASSERT_TRUE(openDb());
    row = serverRow();
    s = make(&row);
    ASSERT_TRUE(s->valid());
    lines();
  }
  void TearDown() override {
    s.reset();
    InstanceTest::TearDown();
  }

  Row row;
  MinecraftInstance::Ptr s;
};

}  // namespace kv::test
