#pragma once
// ChatServer: a game server as its chat commands and player records see it.
//
// Chat commands (console/command.h) and players (console/player.h) belong to
// one server each. They reach it only through this interface, so the console
// layer does not depend on the instance class; the instance implements it
// beside ParseHost (the parse blocks' view, which names players by name where
// this one hands the Player itself). An operation both declare with the same
// signature is one operation of the instance; the accessors are named apart
// from the instance's fields of the same values (`commands`,
// `defaultLevel`, `kickDelay`, `savePlayerInfo`).
//
// Commands and players hold their server weakly: a callback or timer that
// finds the server gone does nothing. The server holds its commands (the
// `commands` map) and its online players strongly.
//
// Everything is called on the main loop thread.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/cmdtemplate.h"
#include "base/threaded.h"

namespace kv {

class ChatCommand;
class Player;
class PlayerRows;
using ChatCommandPtr = std::shared_ptr<ChatCommand>;
using PlayerPtr = std::shared_ptr<Player>;
// Commands by row id, walked in ascending id.
using ChatCommandMap = std::map<std::int64_t, ChatCommandPtr>;

// The player values a player event script sees and may change. Sent with
// the server id; `id` goes out only (a script cannot move a record to
// another row).
struct PlayerEventVars {
  std::int64_t id = 0;
  std::string name;
  std::string ip;
  std::string banned;
  std::int64_t level = 0;
};

// The runners of the operator scripts started for one server. Each is kept
// until its end has been reported (the runner's done callback calls
// ended()), so that it can relay its lines and its end; `last` is the one
// started most recently, kept for good once started. Main loop thread only.
class ScriptRunners {
 public:
  // Keeps a started runner and makes it the most recent one.
  void add(std::shared_ptr<LogThreadRun> runner) {
    kept_.push_back(runner);
    last_ = std::move(runner);
  }
  // Lets go of a runner whose end has been reported.
  void ended(const LogThreadRun& runner) {
    std::erase_if(kept_, [&](const auto& r) { return r.get() == &runner; });
  }
  // The most recent runner; none before the first start.
  const std::shared_ptr<LogThreadRun>& last() const { return last_; }
  // The most recent runner's thread still runs.
  bool lastAlive() const { return last_ && last_->isAlive(); }
  // Runners whose end has not been reported yet.
  std::size_t kept() const { return kept_.size(); }

 private:
  std::shared_ptr<LogThreadRun> last_;
  std::vector<std::shared_ptr<LogThreadRun>> kept_;
};

class ChatServer : public virtual ScriptConsole {
 public:
  // One console command line for the server (the instance's `command`:
  // empty lines dropped, stop/start/restart handled by the instance, the
  // first word mapped through the configuration's commands section).
  virtual void command(const std::string& text) = 0;
  // The same for an item of a chat command: false when the line cannot
  // reach the server (the server says why in its log), so that the command
  // is not reported as run.
  virtual bool sendCommand(const std::string& text) {
    command(text);
    return true;
  }

  // Offers a chat line of `player` (none: no known player) first to the
  // player's follow-up commands, then to the server's top-level commands;
  // true when one took it. A line nobody takes clears the player's
  // `lastCmd` and follow-ups. `silent`: the line did not come from the chat
  // (an item of a command, the connect text); routing is the same.
  virtual bool handleChat(const PlayerPtr& player, const std::string& msg, bool silent) = 0;

  // The command named `name` (exact), among the player's follow-ups first,
  // then among the server's commands; none when neither has it.
  virtual ChatCommandPtr cmdByName(const std::string& name, const PlayerPtr& player) = 0;

  // Stores an entry in the chat buffer (sender empty for notices).
  virtual void saveChat(const std::string& sender, const std::string& msg) = 0;

  // The server's top-level commands by id. ChatCommand::loadAll replaces
  // the map whole; the loads fill the map the server holds when they answer.
  virtual ChatCommandMap& commandMap() = 0;

  // The level a player gets whose stored level is 1, not a number, or who
  // has no row (the `default_level` column).
  virtual std::int64_t defaultPlayerLevel() const = 0;
  // Milliseconds between the no-access notice and the kick (`kick_delay`).
  virtual std::int64_t kickDelayMs() const = 0;
  // Writing player rows: 0 never, 1 update existing rows only, 2 (or any
  // other value) also insert new ones.
  virtual std::int64_t playerSaveMode() const = 0;

  // Runs the player event script of the setting `setting`
  // ("cbServerPlrConn" or "cbServerPlrDisc") with `vars`, and hands the
  // script's answer to `answered` (`vars` where it answered nothing
  // usable), at once or later on the loop: the script may take its time.
  // Not called for a server that is gone. Called only while that setting
  // names a script.
  virtual void playerEvent(const std::string& setting, const PlayerEventVars& vars,
                           std::function<void(const PlayerEventVars&)> answered) = 0;

  // --- What the built-in commands act on ---
  // The players online, by name.
  virtual const std::map<std::string, PlayerPtr>& onlinePlayers() const = 0;
  // The server's own start, stop and restart with their defaults (no
  // executable named, not cancelable); each decides what a call means in
  // the server's state.
  virtual void start() = 0;
  virtual void stop() = 0;
  virtual void restart() = 0;
  // Starts a world backup in the background; its outcome is seen only in
  // the backup status.
  virtual void startBackup() = 0;
  // The command variables; with `additional` DATE and TIME as well.
  using ScriptConsole::getVars;
  virtual CmdVars getVars(bool additional) const = 0;
  // The save built-in's state: when it last sent "save-all" (monotonic
  // seconds; none: not since the server was loaded) and the least number
  // of seconds between two such saves.
  virtual std::optional<double>& lastSaveTime() = 0;
  virtual std::int64_t saveDelaySeconds() const = 0;
  // The operator scripts started for the server.
  virtual ScriptRunners& scriptRunners() = 0;
  // The database work on the server's player rows (console/playerrows.h).
  virtual PlayerRows& playerRows() = 0;
};

}  // namespace kv
