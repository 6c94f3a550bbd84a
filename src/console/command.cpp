// ChatCommand: construction from a row or a run text, the loads of a
// server's commands and a player's follow-ups, and chat-line matching.

#include "console/command.h"

#include "base/globals.h"
#include "base/logging/logging.h"
#include "console/player.h"
#include "db/kvdb.h"

namespace kv {

const char* const ChatCommand::loadAllQuery =
    "select `id`,`name`,`level`,`prereq`,`chat`,`response`,`run` from `command` where "
    "(`server_id`=? or `server_id`=0) and `prereq`=0";
const char* const ChatCommand::followupQuery =
    "select `id`,`name`,`level`,`prereq`,`chat`,`response`,`run` from `command` where "
    "(`server_id`=? or `server_id`=0) and `prereq`=?";

ChatCommand::ChatCommand(std::weak_ptr<ChatServer> server_, const Row* row,
                         const std::string& runStr_, bool superuser_)
    : server(std::move(server_)), superuser(superuser_) {
  // A row counts only when its id is set: not null, not empty, not 0.
  const bool rowUsable = row && !row->empty() && (*row)[0].truthy() &&
                         !((*row)[0].isText() && columnInt((*row)[0], 1) == 0);
  if (rowUsable && row->size() >= 7) {
    setRow(*row);
  } else if (!runStr_.empty()) {
    runStr = runStr_;
  } else {
    return;
  }
  kvCmds = splitRun(runStr);
  prepare();
}

BuiltinCommand::BuiltinCommand(std::weak_ptr<ChatServer> server_, const Row* row)
    : ChatCommand(std::move(server_)) {
  if (!row || row->size() < 7) return;
  setRow(*row);
  kvCmds.clear();
  prepare();
}

void ChatCommand::setRow(const Row& row) {
  id = columnInt(row[0]);
  name = columnText(row[1]);
  level = columnInt(row[2]);
  prereq = columnInt(row[3]);
  chat = columnText(row[4]);
  response = columnText(row[5]);
  runStr = columnText(row[6]);
}

void ChatCommand::prepare() {
  args = kvCmds.empty() ? 0 : static_cast<int>(re_strArg().finditer(kvCmds.front()).size());
  valid = true;
}

ChatCommandPtr ChatCommand::load(const std::weak_ptr<ChatServer>& server, const Row* row) {
  if (!row || row->empty()) return nullptr;
  if (row->size() > 1 && (*row)[1].isText() && (*row)[1].asText().starts_with("builtin:"))
    return std::make_shared<BuiltinCommand>(server, row);
  return std::make_shared<ChatCommand>(server, row);
}

void ChatCommand::loadAll(const std::shared_ptr<ChatServer>& server) {
  server->commandMap() = ChatCommandMap{};
  if (!Global::db) return;
  std::weak_ptr<ChatServer> weak = server;
  Global::db->execCb(loadAllQuery, {Value(server->id())},
                     [weak](KestrovaneCursor* res, DbContext&) {
                       if (auto s = weak.lock()) cbCommandsLoaded(res, s);
                     });
}

void ChatCommand::cbCommandsLoaded(KestrovaneCursor* res,
                                   const std::shared_ptr<ChatServer>& server) {
  if (!res) return;
  for (const Row& row : *res) {
    if (row.size() < 7) {
      server->log(logging::WARN,
                  "Failed to load command for server " + std::to_string(server->id()));
      continue;
    }
    ChatCommandPtr cmd = load(server, &row);
    if (cmd && cmd->valid) server->commandMap()[cmd->id] = cmd;
  }
}

void ChatCommand::loadFollowups(const PlayerPtr& player) {
  player->followupCmds = ChatCommandMap{};
  std::shared_ptr<ChatServer> s = server.lock();
  if (!s || !Global::db) return;
  Global::db->execCb(followupQuery, {Value(s->id()), Value(id)},
                     [self = shared_from_this(), player](KestrovaneCursor* res, DbContext&) {
                       self->cbFollowupsLoaded(res, player);
                     });
}

void ChatCommand::cbFollowupsLoaded(KestrovaneCursor* res, const PlayerPtr& player) {
  if (!res || server.expired()) return;
  for (const Row& row : *res) {
    ChatCommandPtr cmd = load(server, &row);
    if (cmd && cmd->valid) player->followupCmds[cmd->id] = cmd;
  }
}

bool ChatCommand::doesMatch(std::string_view msg) const {
  if (chat.empty() || !msg.starts_with(chat)) return false;
  return msg.size() == chat.size() || msg[chat.size()] == ' ';
}

bool ChatCommand::handleChat(ChatServer& server_, const PlayerPtr& player, const std::string& msg) {
  if (!doesMatch(msg)) return false;
  return handle(server_, player, msg);
}

bool ChatCommand::offerTo(ChatCommandMap& map, ChatServer& server_, const PlayerPtr& player,
                          const std::string& msg) {
  auto it = map.begin();
  for (;;) {
    while (it != map.end() && !(it->second && it->second->doesMatch(msg))) ++it;
    if (it == map.end()) return false;
    const std::int64_t offered = it->first;
    const ChatCommandPtr cmd = it->second;
    if (cmd->handleChat(server_, player, msg)) return true;
    it = map.upper_bound(offered);
  }
}

}  // namespace kv
