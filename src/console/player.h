#pragma once
// Player: the daemon's record of one player on one running game server,
// backed by one row of table `player`, which the panel also reads and edits.
//
// The daemon writes only a row's connection data (address, previous
// addresses, status, quit reason, last-seen time) and, when it inserts the
// row, its server, name and level 1 ("the server's default level"); level,
// ban flag and operator flag belong to the panel. A stored level of 1, a
// level that is no number, a null level and a missing row all give the
// server's default level.
//
// Saves follow the server's `savePlayerInfo`: 0 writes nothing, 1 updates
// rows that exist, 2 also inserts. The statements of one player name go
// through the server's PlayerRows (console/playerrows.h), one at a time:
// loads join, saves collapse into one that runs once the row id is known
// (as an update when there is a row by then), and a failed save is made
// good once the database answers again.
//
// Connect and disconnect (player_connect.cpp): the log and chat notices,
// the record load, previous addresses, the player event scripts, the access
// rules (banned: kick; level 0: notice, kick after the server's kick delay;
// else the chat text "motd" runs for the player) and the saves.
//
// Ownership: the server's map of online players, pending loads and saves
// and a pending kick hold the record (make it with std::make_shared); the
// record holds its server weakly, and nothing runs for a server that is
// gone. Main loop thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/value.h"
#include "console/chatserver.h"

namespace kv {

class KestrovaneCursor;

class Player : public std::enable_shared_from_this<Player> {
 public:
  using Callback = std::function<void(KestrovaneCursor*)>;

  // The statements, verbatim; bound parameters only.
  static const char* const loadByIdQuery;
  static const char* const loadByNameQuery;
  static const char* const insertQuery;
  static const char* const updateQuery;
  // Most previous addresses kept.
  static constexpr int kMaxPrevIps = 5;

  Player(std::weak_ptr<ChatServer> server, std::string name);
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

  // --- records (player.cpp) ---
  // Queues the read of one row of server `serverId`: by `id` when it is not
  // 0, else by `name`. A row of another server is never found. The callbacks
  // run on the main loop with the cursor (null after a time-out); either may
  // be empty.
  static void load(int serverId, std::int64_t id, const std::string& name, Callback successCb,
                   Callback errorCb = nullptr);
  // The answer of the connect load (none: it failed): the first row, or the
  // record's own values when there is none, through setData; then the rest
  // of the connect, once, with the address of the latest connect (those of
  // earlier connects that joined the load go into the previous addresses).
  void cbLoaded(KestrovaneCursor* res);
  // Applies a row of the six columns id, name, level, banned, op, previps
  // with the level rules (see the class comment). False, changing nothing,
  // for a row of another length.
  bool setData(const Row& row);
  // Asks for the insert or update of the record's row, as savePlayerInfo
  // allows (it may wait; see the class comment).
  void save();
  // Sends the insert or update now; `done` gets the answer (ok false: the
  // statement did not go through). False, sending nothing, when there is
  // nothing to write (savePlayerInfo 0, 1 without a row, no database, or
  // the server is gone).
  bool writeRow(std::function<void(KestrovaneCursor* res, bool ok)> done);
  // The answer of a save: WARNING "Cannot save player %s (id %s)" when no
  // row was touched; a new record takes the inserted row's id.
  void cbSaved(KestrovaneCursor* res);

  // --- connect and disconnect (player_connect.cpp) ---
  void connected(const std::string& ip);
  void handleConnect(const std::string& ip);
  void disconnected(const std::string& reason);
  // The previous addresses after a connect from `ip`: `ip` first, then the
  // stored ones in stored order, each once, none empty or "unknown", at
  // most kMaxPrevIps, each followed by ";".
  static std::string mergePrevIps(const std::string& ip, const std::string& stored);

  // Whether a statement of this record is outstanding or its work waits.
  bool busy() const;
  // The answer of the look-up of a record whose connect load failed: the
  // row's id and its stored previous addresses merged after the record's
  // address (level, ban and operator flags were decided at the connect).
  void foundRow(KestrovaneCursor* res);

  // The name the server knew the record by when it was made: the key of its
  // database work (scripts may rename the record later).
  const std::string& rowKey() const { return rowKey_; }
  // Records made later have higher numbers.
  std::uint64_t seq() const { return seq_; }

  // --- fields ---
  std::string ip;
  std::string status;
  std::string quitReason;
  std::string prevIps;
  std::int64_t id = 0;
  std::int64_t level = 1;
  std::string banned;
  std::string op;
  ChatCommandPtr lastCmd;
  ChatCommandMap followupCmds;
  std::weak_ptr<ChatServer> server;
  std::string name;
  bool online = false;

 private:
  // The player event script of `setting`, when that setting names one: the
  // record's values go out, the answers come back (the id stays); then
  // `then` runs (at once without a script, else when the script answers).
  void event(ChatServer& s, const std::string& setting, std::function<void()> then);
  // The rest of a connect once its event has answered: the access rules
  // and the save.
  void admit();
  // The rest of a disconnect once its event has answered: the notices,
  // the status and the save.
  void leave(const std::string& reason);

  const std::string rowKey_;
  const std::uint64_t seq_;
  // A connect waits for the load's answer, with the addresses of the
  // connects that joined it (oldest first, the latest kMaxPrevIps).
  bool connectPending_ = false;
  std::vector<std::string> connectIps_;
};

}  // namespace kv
