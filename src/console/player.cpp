// Player records: the load of one row, applying it with the level rules,
// and the save that inserts or updates the row.

#include "console/player.h"

#include <utility>

#include "base/globals.h"
#include "base/logging/logging.h"
#include "console/command.h"
#include "db/kvdb.h"

namespace kv {

const char* const Player::loadByIdQuery =
    "select `id`,`name`,`level`,`banned`,`op`,`previps` from `player` where `id`=? and "
    "`server_id`=?";
const char* const Player::loadByNameQuery =
    "select `id`,`name`,`level`,`banned`,`op`, `previps` from `player` where `server_id`=? and "
    "`name`=?";
const char* const Player::insertQuery =
    "insert into `player` (`server_id`,`name`,`level`,`ip`,`status`,`quitreason`,`lastseen`,"
    "`previps`) values(?,?,?,?,?,?,?,?)";
const char* const Player::updateQuery =
    "update `player` set `ip`=?,`status`=?,`quitreason`=?,`lastseen`=?,`previps`=? where `id`=?";

Player::Player(std::weak_ptr<ChatServer> server_, std::string name_)
    : server(std::move(server_)), name(std::move(name_)) {}

void Player::load(int serverId, std::int64_t id, const std::string& name, Callback successCb,
                  Callback errorCb) {
  if (!Global::db) {
    if (errorCb) errorCb(nullptr);
    return;
  }
  auto wrap = [](Callback cb) -> DbCallback {
    if (!cb) return nullptr;
    return [cb = std::move(cb)](KestrovaneCursor* res, DbContext&) { cb(res); };
  };
  if (id != 0)
    Global::db->execCb(loadByIdQuery, {Value(id), Value(serverId)}, wrap(std::move(successCb)),
                       wrap(std::move(errorCb)));
  else
    Global::db->execCb(loadByNameQuery, {Value(serverId), Value(name)}, wrap(std::move(successCb)),
                       wrap(std::move(errorCb)));
}

void Player::cbLoaded(KestrovaneCursor* res, bool connect, const std::string& ip_) {
  if (loadsPending_ > 0) --loadsPending_;
  if (server.expired()) return;
  const Row* row = res && res->success ? res->fetchone() : nullptr;
  if (!row || !setData(*row))
    setData(Row{Value(id), Value(name), Value(level), Value(banned), Value(op), Value(prevIps)});
  if (connect) handleConnect(ip_);
  endWait();
}

bool Player::setData(const Row& row) {
  if (row.size() != 6) return false;
  std::shared_ptr<ChatServer> s = server.lock();
  id = columnInt(row[0]);
  name = columnText(row[1]);
  // Null, or text that is no whole number: the default level.
  level = columnInt(row[2], 1);
  banned = columnText(row[3]);
  op = columnText(row[4]);
  prevIps = columnText(row[5]);
  if (level == 1 && s) level = s->defaultPlayerLevel();
  return true;
}

void Player::save() {
  std::shared_ptr<ChatServer> s = server.lock();
  if (!s) return;
  const std::int64_t mode = s->playerSaveMode();
  if (mode == 0) return;
  if (busy()) {
    saveWaiting_ = true;
    return;
  }
  saveWaiting_ = false;
  if (mode == 1 && id == 0) return;
  if (!Global::db) return;

  auto self = shared_from_this();
  if (id == 0) {
    insertPending_ = true;
    Global::db->execCb(
        insertQuery,
        {Value(s->id()), Value(name), Value(1), Value(ip), Value(status), Value(quitReason),
         Value(Global::fdTime), Value(prevIps)},
        [self](KestrovaneCursor* res, DbContext&) {
          self->insertPending_ = false;
          self->cbSaved(res);
          self->endWait();
        },
        [self](KestrovaneCursor*, DbContext&) {
          self->insertPending_ = false;
          self->endWait();
        });
    return;
  }
  Global::db->execCb(updateQuery,
                     {Value(ip), Value(status), Value(quitReason), Value(Global::fdTime),
                      Value(prevIps), Value(id)},
                     [self](KestrovaneCursor* res, DbContext&) { self->cbSaved(res); });
}

void Player::cbSaved(KestrovaneCursor* res) {
  std::shared_ptr<ChatServer> s = server.lock();
  if (!s) return;
  if (!res || res->rowcount == 0) {
    s->log(logging::WARNING, "Cannot save player " + name + " (id " + std::to_string(id) + ")");
    return;
  }
  if (id == 0 && res->lastrowid) id = *res->lastrowid;
}

void Player::endWait() {
  if (busy() || !saveWaiting_) return;
  save();
}

}  // namespace kv
