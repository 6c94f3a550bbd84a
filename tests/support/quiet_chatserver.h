#pragma once
// QuietChatServer: the server as chat commands and players see it
// (console/chatserver.h), routing chat lines as a server does and keeping
// nothing else: console lines are only counted, log lines, chat entries,
// events and built-in calls are dropped. For programs that drive commands
// by the million (benchmarks, fuzz targets), where a recording double would
// grow without end; tests that look at what a command did use the
// recording double (tests/console/chat_fixture.h).
//
// Header-only on the console layer, so that the benchmark and fuzz trees
// use it without the test support library.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "console/chatserver.h"
#include "console/command.h"
#include "console/player.h"
#include "console/playerrows.h"

namespace kv::test {

class QuietChatServer : public ChatServer {
 public:
  int id() const override { return 1; }
  std::string dir() const override { return "1"; }
  CmdVars getVars() const override { return {}; }
  CmdVars getVars(bool) const override { return {}; }
  int rateLimit() const override { return 0; }
  void log(int, const std::string&) const override {}
  void command(const std::string&) override { ++sent; }
  // The player's follow-ups first, then the server's commands; a line nobody
  // takes clears the player's last command and follow-ups.
  bool handleChat(const PlayerPtr& player, const std::string& msg, bool) override {
    if (player && ChatCommand::offerTo(player->followupCmds, *this, player, msg)) return true;
    if (ChatCommand::offerTo(cmds, *this, player, msg)) return true;
    if (player) {
      player->lastCmd.reset();
      if (!player->followupCmds.empty()) player->followupCmds = ChatCommandMap{};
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
  void saveChat(const std::string&, const std::string&) override {}
  ChatCommandMap& commandMap() override { return cmds; }
  std::int64_t defaultPlayerLevel() const override { return 1; }
  std::int64_t kickDelayMs() const override { return 0; }
  std::int64_t playerSaveMode() const override { return 0; }
  void playerEvent(const std::string&, const PlayerEventVars& vars,
                   std::function<void(const PlayerEventVars&)> answered) override {
    answered(vars);
  }
  const std::map<std::string, PlayerPtr>& onlinePlayers() const override { return online; }
  void start() override {}
  void stop() override {}
  void restart() override {}
  void startBackup() override {}
  std::optional<double>& lastSaveTime() override { return lastSave; }
  std::int64_t saveDelaySeconds() const override { return 0; }
  ScriptRunners& scriptRunners() override { return runners; }
  PlayerRows& playerRows() override { return rows; }

  ChatCommandMap cmds;
  // Console lines the commands sent.
  long sent = 0;
  std::map<std::string, PlayerPtr> online;
  std::optional<double> lastSave;
  ScriptRunners runners;
  PlayerRows rows;
};

}  // namespace kv::test
