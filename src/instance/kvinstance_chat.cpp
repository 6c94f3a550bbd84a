// MinecraftInstance: the chat side. The chat buffer the panel fetches (chat
// lines and connect notices, each passing the chat event script), the
// routing of a player's chat line to the chat commands, the look-ups of a
// command, and disconnecting every player when the server is gone.
//
// Chat commands and players come with their own classes. Until then
// `commands` and `players` stay empty: no command takes a line and every
// chat line is stored as from a sender who is not online. The steps that
// call those classes are marked where they go.

#include <chrono>
#include <utility>

#include "base/globals.h"
#include "base/logging/logging.h"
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
  _lastChatTime = Value(wallNow());
  _lastChatSender = sender;
  _lastChatMessage = message;
  if (!Global::advanced.cbServerChatMsg.empty() && !callback("cbServerChatMsg", chatEventVars()))
    return;
  chat.push_back(ChatEntry{_lastChatTime, _lastChatSender, _lastChatMessage});
  const std::size_t keep = maxChatLines > 0 ? static_cast<std::size_t>(maxChatLines) : 0;
  while (chat.size() > keep) chat.pop_front();
}

// --- routing and look-ups ---

bool MinecraftInstance::handleChat(const PlayerPtr& player, const std::string& message,
                                   bool silent) {
  (void)silent;  // the routing is the same for both
  // Chat commands: the line is offered to the player's follow-ups, then to a
  // snapshot of `commands` in ascending id (a command that runs may change
  // the maps); the first that takes it ends the walk. A line nobody takes
  // clears the player's last command and follow-ups. Without the chat
  // command class neither map holds a command, so nobody takes the line.
  (void)player;
  (void)message;
  return false;
}

ChatCommandPtr MinecraftInstance::cmdById(std::int64_t id, const PlayerPtr& player) const {
  // Chat commands: with a player, its follow-ups are looked at first.
  (void)player;
  const auto it = commands.find(id);
  return it == commands.end() ? nullptr : it->second;
}

// --- the server is gone ---

void MinecraftInstance::disconnectPlayers() {
  // Players: each player of this snapshot is told `disconnected` with the
  // reason "Server shutting down" (which saves its record).
  const std::map<std::string, PlayerPtr> gone = std::exchange(players, {});
  (void)gone;
  // Rows left online, also by players the daemon never saw (an earlier run),
  // become offline. Queued after the players' own saves; any order of the
  // two leaves them offline.
  if (savePlayerInfo != 0 && Global::db)
    Global::db->execCb(
        "update `player` set `status`=?, `quitreason`=? where `server_id`=? and `status`!=?",
        {Value("offline"), Value("Cleanup"), Value(id_), Value("offline")});
}

}  // namespace kv
