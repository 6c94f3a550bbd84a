// MinecraftInstance: the chat side. The chat buffer the panel fetches (chat
// lines and connect notices, each passing the chat event script), the
// routing of a player's chat line to the chat commands, the look-ups of a
// command, what commands and player records ask of their server, running a
// command on request, reloading one command or one player, and
// disconnecting every player when the server is gone.

#include <chrono>
#include <utility>

#include "base/globals.h"
#include "base/logging/logging.h"
#include "base/value.h"
#include "console/command.h"
#include "console/player.h"
#include "db/kvdb.h"
#include "instance/kvinstance.h"

namespace kv {

namespace {

double wallNow() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

// --- the chat buffer ---

void MinecraftInstance::saveChat(const std::string& sender, const std::string& message) {
  const Value time(wallNow());
  if (Global::advanced.cbServerChatMsg.empty()) {
    _lastChatTime = time;
    _lastChatSender = sender;
    _lastChatMessage = message;
    keepChat(time, sender, message);
    return;
  }
  // The entry is stored with the script's answer, in the order asked for.
  callback(
      "cbServerChatMsg", chatEventVars(),
      [this](bool goesOn) {
        if (goesOn) keepChat(_lastChatTime, _lastChatSender, _lastChatMessage);
      },
      [this, time, sender, message] {
        _lastChatTime = time;
        _lastChatSender = sender;
        _lastChatMessage = message;
      });
}

void MinecraftInstance::keepChat(const Value& time, const std::string& sender,
                                 const std::string& message) {
  chat.push(ChatEntry{time, sender, message},
            maxChatLines > 0 ? static_cast<std::size_t>(maxChatLines) : 0);
}

// --- routing and look-ups ---

bool MinecraftInstance::handleChat(const PlayerPtr& player, const std::string& message,
                                   bool silent) {
  (void)silent;  // the routing is the same for both
  // A command that runs may stop or remove this server, and may change
  // both maps (a reload, the player's new follow-ups): the instance is held
  // for the walk, and the walk holds the command it offers and goes on
  // after its id in the map as it is then (ChatCommand::offerTo), without
  // copying the map for every line.
  const Ptr self = shared_from_this();
  if (player && ChatCommand::offerTo(player->followupCmds, *this, player, message)) return true;
  if (ChatCommand::offerTo(commands, *this, player, message)) return true;
  if (player) {
    player->lastCmd.reset();
    if (!player->followupCmds.empty()) player->followupCmds = ChatCommandMap{};
  }
  return false;
}

ChatCommandPtr MinecraftInstance::cmdById(std::int64_t id, const PlayerPtr& player) const {
  if (player) {
    const auto f = player->followupCmds.find(id);
    if (f != player->followupCmds.end()) return f->second;
  }
  const auto it = commands.find(id);
  return it == commands.end() ? nullptr : it->second;
}

ChatCommandPtr MinecraftInstance::cmdByName(const std::string& name, const PlayerPtr& player) {
  if (player)
    for (const auto& [id, cmd] : player->followupCmds)
      if (cmd && cmd->name == name) return cmd;
  for (const auto& [id, cmd] : commands)
    if (cmd && cmd->name == name) return cmd;
  return nullptr;
}

// --- what commands and players ask of their server ---

std::int64_t MinecraftInstance::defaultPlayerLevel() const {
  return columnInt(defaultLevel, 1);
}

std::int64_t MinecraftInstance::kickDelayMs() const {
  return columnInt(kickDelay, 0);
}

void MinecraftInstance::playerEvent(const std::string& setting, const PlayerEventVars& vars,
                                    std::function<void(const PlayerEventVars&)> answered) {
  // The outcome does not matter: the connect or disconnect goes on.
  callback(
      setting, playerEventVars(),
      [this, id = vars.id, answered = std::move(answered)](bool) {
        answered(PlayerEventVars{id, _lastPlrName, _lastPlrIp, _lastPlrBanned, _lastPlrLevel});
      },
      [this, vars] {
        _lastPlrId = Value(vars.id);
        _lastPlrName = vars.name;
        _lastPlrIp = vars.ip;
        _lastPlrBanned = vars.banned;
        _lastPlrLevel = vars.level;
      });
}

void MinecraftInstance::loadChatCommands() {
  ChatCommand::loadAll(shared_from_this());
}

// --- running a command, reloading one command or player ---

bool MinecraftInstance::runCommand(const ChatCommandPtr& cmd, const PlayerPtr& player, bool all,
                                   const std::string& args) {
  if (!cmd || !cmd->valid) return false;
  const Ptr self = shared_from_this();
  const std::string line = args.empty() ? args : "X " + args;
  if (!all) return cmd->run(*this, player, line);
  // Over a snapshot: a run may empty the map (a built-in stop); a player
  // who left meanwhile is skipped.
  const std::map<std::string, PlayerPtr> online = players;
  bool success = online.empty();
  for (const auto& [name, p] : online) {
    const auto it = players.find(name);
    if (it == players.end() || it->second != p) continue;
    success = cmd->run(*this, p, line) || success;
  }
  return success;
}

void MinecraftInstance::cbCmdLoaded(KestrovaneCursor* res, std::int64_t cmdId) {
  const Row* row = res ? res->fetchone() : nullptr;
  const ChatCommandPtr cmd = ChatCommand::load(shared_from_this(), row);
  if (cmd && cmd->valid && cmd->prereq == 0) {
    commands[cmdId] = cmd;
    log(logging::DEBUG, "Loaded command " + cmd->name, false);
    return;
  }
  const auto it = commands.find(cmdId);
  if (it != commands.end()) {
    const std::string name = it->second ? it->second->name : std::string();
    commands.erase(it);
    log(logging::DEBUG, "Deleted command " + name, false);
    return;
  }
  log(logging::DEBUG, "Command " + std::to_string(cmdId) + " not found or not toplevel.", false);
}

void MinecraftInstance::cbPlayerLoaded(KestrovaneCursor* res, std::int64_t plId) {
  const Row* row = res ? res->fetchone() : nullptr;
  const std::string rowName = row && row->size() > 1 ? columnText((*row)[1]) : std::string();
  for (const auto& [key, player] : players) {
    if (!player) continue;
    if (player->id == plId) {
      if (row) {
        player->setData(*row);
        log(logging::DEBUG, "Reloaded player " + player->name, false);
      } else {
        player->setData(
            Row{Value(0), Value(player->name), Value(""), Value(""), Value(""), Value("")});
        log(logging::DEBUG, "Deleted player " + player->name, false);
      }
      return;
    }
    if (row && player->id == 0 && player->name == rowName) {
      player->setData(*row);
      log(logging::DEBUG,
          "Loaded new player " + player->name + " (" + std::to_string(player->id) + ")", false);
      return;
    }
  }
  log(logging::DEBUG, "Player " + rowName + " (" + std::to_string(plId) + ") not online.", false);
}

// --- the server is gone ---

void MinecraftInstance::disconnectPlayers() {
  // Each player of this snapshot is told `disconnected` with the reason
  // "Server shutting down" (which saves its record).
  const std::map<std::string, PlayerPtr> gone = std::exchange(players, {});
  for (const auto& [name, player] : gone)
    if (player) player->disconnected("Server shutting down");
  // Rows left online, also by players the daemon never saw (an earlier run),
  // become offline. Queued after the players' own saves; any order of the
  // two leaves them offline.
  if (savePlayerInfo != 0 && Global::db)
    Global::db->execCb(
        "update `player` set `status`=?, `quitreason`=? where `server_id`=? and `status`!=?",
        {Value("offline"), Value("Cleanup"), Value(id_), Value("offline")});
}

}  // namespace kv
