// Player records: the load of one row, applying it with the level rules,
// and the save that inserts or updates the row.

#include "console/player.h"

#include <utility>

#include "base/globals.h"
#include "base/logging/logging.h"
#include "base/value.h"
#include "console/playerrows.h"
#include "db/kvdb.h"

namespace kv {

// Both load statements must return the same six columns in the same order, because setData() and
// foundRow() read them by position.
const char* const Player::loadByIdQuery =
    "select `id`,`name`,`level`,`banned`,`op`,`previps` from `player` where `id`=? and "
    "`server_id`=?";
const char* const Player::loadByNameQuery =
    "select `id`,`name`,`level`,`banned`,`op`, `previps` from `player` where `server_id`=? and "
    "`name`=?";
const char* const Player::insertQuery =
    "insert into `player` (`server_id`,`name`,`level`,`ip`,`status`,`quitreason`,`lastseen`,"
    "`previps`) values(?,?,?,?,?,?,?,?)";
// The name is not among the updated columns, so a rename by an event script does not reach a row
// that already exists.
const char* const Player::updateQuery =
    "update `player` set `ip`=?,`status`=?,`quitreason`=?,`lastseen`=?,`previps`=? where `id`=?";

namespace {
// Shared by all records and not locked, which relies on records being made on the main loop
// thread. The first record gets 1.
std::uint64_t playerSeq = 0;
}  // namespace

// The name is copied first and moved second. This depends on `name` being declared before
// `rowKey_`, since members are initialised in declaration order; the other way round, `name` would
// be copied from a moved-from string.
Player::Player(std::weak_ptr<ChatServer> server_, std::string name_)
    : server(std::move(server_)), name(name_), rowKey_(std::move(name_)), seq_(++playerSeq) {}

bool Player::busy() const {
  const std::shared_ptr<ChatServer> s = server.lock();
  return s && s->playerRows().busy(*this);
}

void Player::load(int serverId, std::int64_t id, const std::string& name, Callback successCb,
                  Callback errorCb) {
  // Without a database the error callback runs before this function returns, so callers must have
  // their state ready before they call.
  if (!Global::db) {
    if (errorCb) errorCb(nullptr);
    return;
  }
  // Adapts a callback to the database's signature. An empty one stays empty; wrapped, it would
  // look callable and throw when invoked.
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

void Player::cbLoaded(KestrovaneCursor* res) {
  if (server.expired()) return;
  const Row* row = res && res->success ? res->fetchone() : nullptr;
  // Without a usable row the record's own values take the same path as a loaded row, so a level of
  // 1 is still replaced by the server's default level.
  if (!row || !setData(*row))
    setData(Row{Value(id), Value(name), Value(level), Value(banned), Value(op), Value(prevIps)});
  if (!connectPending_) return;
  // The flag and the addresses are cleared before the connect goes on, so a later answer only
  // refreshes the data. With addresses A, B, C waiting and "X;" stored, the loop gives "B;A;X;"
  // and handleConnect(C) makes it "C;B;A;X;".
  connectPending_ = false;
  const std::vector<std::string> ips = std::exchange(connectIps_, {});
  if (ips.empty()) return;
  for (std::size_t i = 0; i + 1 < ips.size(); ++i) prevIps = mergePrevIps(ips[i], prevIps);
  handleConnect(ips.back());
}

void Player::foundRow(KestrovaneCursor* res) {
  const Row* row = res && res->success ? res->fetchone() : nullptr;
  if (!row || row->size() != 6) return;
  id = columnInt((*row)[0]);
  prevIps = mergePrevIps(ip, columnText((*row)[5]));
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
  // Level 0 is left as it is and means no access in admit(). If the server is gone, level 1 stays
  // 1.
  if (level == 1 && s) level = s->defaultPlayerLevel();
  return true;
}

// Writes nothing itself. The record must be owned by a shared_ptr, or shared_from_this() throws.
void Player::save() {
  if (std::shared_ptr<ChatServer> s = server.lock()) s->playerRows().save(shared_from_this());
}

// When this returns false, `done` is never called, so the caller has to finish the work itself.
bool Player::writeRow(std::function<void(KestrovaneCursor*, bool)> done) {
  std::shared_ptr<ChatServer> s = server.lock();
  if (!s || !Global::db) return false;
  const std::int64_t mode = s->playerSaveMode();
  // Mode 1 needs a known row id, so a new player is not written; in mode 2 the same record goes on
  // to the insert below.
  if (mode == 0 || (mode == 1 && id == 0)) return false;

  // The success callback holds the record, which may have left the server's map by the time the
  // answer arrives. cbSaved() runs before `done`, so a new row id is already set when the caller
  // hears of it.
  auto self = shared_from_this();
  auto ok = [self, done](KestrovaneCursor* res, DbContext&) {
    self->cbSaved(res);
    done(res, true);
  };
  auto failed = [done](KestrovaneCursor* res, DbContext&) { done(res, false); };
  // The insert writes the constant 1 and not the level field, which may hold the server's default
  // level or a script's value by now. The row thus keeps following the server's default.
  if (id == 0)
    Global::db->execCb(insertQuery,
                       {Value(s->id()), Value(name), Value(1), Value(ip), Value(status),
                        Value(quitReason), Value(Global::fdTime), Value(prevIps)},
                       std::move(ok), std::move(failed));
  else
    Global::db->execCb(updateQuery,
                       {Value(ip), Value(status), Value(quitReason), Value(Global::fdTime),
                        Value(prevIps), Value(id)},
                       std::move(ok), std::move(failed));
  return true;
}

void Player::cbSaved(KestrovaneCursor* res) {
  std::shared_ptr<ChatServer> s = server.lock();
  if (!s) return;
  if (!res || res->rowcount == 0) {
    s->log(logging::WARNING, "Cannot save player " + name + " (id " + std::to_string(id) + ")");
    return;
  }
  // Only a record without an id takes one from the answer, so an update cannot change the id.
  if (id == 0 && res->lastrowid) id = *res->lastrowid;
}

}  // namespace kv
