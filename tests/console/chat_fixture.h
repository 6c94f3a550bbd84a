#pragma once
// Shared set-up of the chat command and player tests: a server that records
// what commands and players ask of it (console lines, log lines, chat
// entries, event calls) and routes chat lines as a server does, and a real
// database of either engine with the panel's schema as Global::db, with the
// main loop's part of callback delivery and timers on a clock the test
// moves.

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/globals.h"
#include "base/logging/logging.h"
#include "base/timer.h"
#include "console/chatserver.h"
#include "console/command.h"
#include "console/player.h"
#include "console/playerrows.h"
#include "db/dbthread.h"
#include "db/kvdb.h"
#include "support/coredb.h"
#include "support/leftovers.h"
#include "support/log_capture.h"
#include "support/mariadb.h"
#include "support/schema.h"
#include "support/tempdir.h"

namespace kv::test {

// The server as commands and players see it, recording in order.
class RecordingChatServer : public ChatServer {
 public:
  explicit RecordingChatServer(int id = 1) : id_(id) {}

  int id() const override { return id_; }
  std::string dir() const override { return dirName.empty() ? std::to_string(id_) : dirName; }
  CmdVars getVars() const override { return getVars(false); }
  CmdVars getVars(bool additional) const override {
    CmdVars v = vars;
    if (additional) {
      v["DATE"] = "2026-12-17";
      v["TIME"] = "20:15:00";
    }
    return v;
  }
  int rateLimit() const override { return 0; }
  void log(int level, const std::string& msg) const override {
    logs.push_back(logging::levelText(level) + " " + msg);
  }
  void command(const std::string& text) override { console.push_back(text); }
  bool handleChat(const PlayerPtr& player, const std::string& msg, bool silent) override {
    chatCalls.push_back(msg + (silent ? " (silent)" : ""));
    if (player && ChatCommand::offerTo(player->followupCmds, *this, player, msg)) return true;
    if (ChatCommand::offerTo(cmds, *this, player, msg)) return true;
    if (player) {
      player->lastCmd.reset();
      player->followupCmds = ChatCommandMap{};
    }
    return false;
  }
  ChatCommandPtr cmdByName(const std::string& name, const PlayerPtr& player) override {
    if (player)
      for (const auto& [id, cmd] : player->followupCmds)
        if (cmd->name == name) return cmd;
    for (const auto& [id, cmd] : cmds)
      if (cmd->name == name) return cmd;
    return nullptr;
  }
  void saveChat(const std::string& sender, const std::string& msg) override {
    chat.push_back(sender + "|" + msg);
  }
  ChatCommandMap& commandMap() override { return cmds; }
  std::int64_t defaultPlayerLevel() const override { return defaultLevel_; }
  std::int64_t kickDelayMs() const override { return kickDelay_; }
  std::int64_t playerSaveMode() const override { return savePlayerInfo_; }
  void playerEvent(const std::string& setting, const PlayerEventVars& in,
                   std::function<void(const PlayerEventVars&)> answered) override {
    events.push_back(setting + " " + std::to_string(in.id) + " " + in.name + " " + in.ip + " " +
                     in.banned + " " + std::to_string(in.level));
    PlayerEventVars vars = in;
    if (answer) answer(setting, vars);
    answered(vars);
  }
  const std::map<std::string, PlayerPtr>& onlinePlayers() const override { return players; }
  void start() override { calls.push_back("start"); }
  void stop() override { calls.push_back("stop"); }
  void restart() override { calls.push_back("restart"); }
  void startBackup() override { calls.push_back("startBackup"); }
  std::optional<double>& lastSaveTime() override { return lastSave; }
  std::int64_t saveDelaySeconds() const override { return userSaveDelay; }
  ScriptRunners& scriptRunners() override { return scripts; }
  PlayerRows& playerRows() override { return rows; }

  // A player online under its name.
  PlayerPtr online(const std::string& name, std::int64_t level = 1) {
    auto p = std::make_shared<Player>(weak(), name);
    p->level = level;
    players[name] = p;
    return p;
  }

  // Adds a command made from the seven values.
  ChatCommandPtr add(std::int64_t id, const std::string& name, std::int64_t level,
                     const std::string& chat, const std::string& run,
                     const std::string& response = "", std::int64_t prereq = 0) {
    const Row row{Value(id),   Value(name),     Value(level), Value(prereq),
                  Value(chat), Value(response), Value(run)};
    ChatCommandPtr cmd = ChatCommand::load(weak(), &row);
    cmds[id] = cmd;
    return cmd;
  }
  std::weak_ptr<ChatServer> weak() { return self; }

  int id_;
  std::weak_ptr<ChatServer> self;  // set by makeServer
  std::string dirName;             // the directory below the servers directory; empty: the id
  mutable std::vector<std::string> logs;
  std::vector<std::string> console;
  std::vector<std::string> chatCalls;
  std::vector<std::string> chat;
  std::vector<std::string> events;
  std::function<void(const std::string&, PlayerEventVars&)> answer;
  ChatCommandMap cmds;
  std::int64_t defaultLevel_ = 1;
  std::int64_t kickDelay_ = 0;
  std::int64_t savePlayerInfo_ = 2;
  // What the built-ins read and call.
  std::map<std::string, PlayerPtr> players;
  std::vector<std::string> calls;
  CmdVars vars;
  std::optional<double> lastSave;
  std::int64_t userSaveDelay = 120;
  ScriptRunners scripts;
  PlayerRows rows;
};

inline std::shared_ptr<RecordingChatServer> makeServer(int id = 1) {
  auto s = std::make_shared<RecordingChatServer>(id);
  s->self = s;
  return s;
}

inline PlayerPtr makePlayer(const std::shared_ptr<RecordingChatServer>& s, const std::string& name,
                            std::int64_t level = 1) {
  auto p = std::make_shared<Player>(s->weak(), name);
  p->level = level;
  return p;
}

enum class Engine { Sqlite, MariaDb };

inline std::string engineName(const ::testing::TestParamInfo<Engine>& info) {
  return info.param == Engine::Sqlite ? "Sqlite" : "MariaDb";
}

// A database of one engine as Global::db, timers on a test clock, the
// daemon log captured.
class ChatDbTest : public ::testing::TestWithParam<Engine> {
  struct LoggingTest : ::kv::test::LoggingTest {
    using ::kv::test::LoggingTest::reset;
  };

 protected:
  void SetUp() override {
    saved_ = Global::current();
    Global::Settings s = saved_;
    s.dbThreads = 1;
    // Generous: a statement on a busy machine is slow, not lost.
    s.dbQueryTimeout = 30;
    Global::apply(s);
    savedAdvanced_ = Global::advanced;
    LoggingTest::reset();
    log = std::make_shared<CaptureHandler>("%(levelname)s %(message)s");
    logging::logger().addHandler(log);
    Timer::reset();
    Timer::setClock({[this] { return clock; }, [this] { return 1.7e9 + clock; }});
    if (!database.open(tmp.path(), GetParam() == Engine::Sqlite ? CoreDb::Sqlite : CoreDb::MariaDb))
      GTEST_SKIP() << "mysqld is not installed";
    Global::fdTime = 1700000000.25;
    server = makeServer(1);
  }

  void TearDown() override {
    database.close();
    Timer::reset();
    Timer::setClock({});
    LoggingTest::reset();
    Global::advanced = savedAdvanced_;
    Global::apply(saved_);
  }

  // A statement on the test's database, blocking.
  void exec(const std::string& sql, const std::vector<Value>& params = {}) {
    database.exec(sql, params);
  }
  std::vector<Row> query(const std::string& sql, const std::vector<Value>& params = {}) {
    return database.query(sql, params);
  }

  // Plays the main loop until done() holds (false after a generous limit).
  bool pump(const std::function<bool()>& done) {
    return database.pump(done, [] { Timer::check(); });
  }

  // Runs every callback queued before this call (one worker keeps order).
  void drain() {
    bool done = false;
    Global::db->execCb(
        "select 1", {}, [&](KestrovaneCursor*, DbContext&) { done = true; },
        [&](KestrovaneCursor*, DbContext&) { done = true; });
    ASSERT_TRUE(pump([&] { return done; }));
  }

  // Moves the timer clock by `ms` and fires what is due.
  void advance(double ms) {
    clock += ms / 1000.0;
    Timer::check();
  }

  TempDir tmp;
  CoreDb database;
  std::shared_ptr<CaptureHandler> log;
  std::shared_ptr<RecordingChatServer> server;
  double clock = 1000.0;

 private:
  Global::Settings saved_;
  AdvancedSettings savedAdvanced_;
};

}  // namespace kv::test
