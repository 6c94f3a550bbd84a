#pragma once
// PlayerRows: the database work on one server's player rows, at most one
// statement outstanding per player name.
//
// Records ask here for their connect load (Player::connected) and their
// saves (Player::save). The work of one name runs one statement at a time:
//   - a load asked for while one of the same record is outstanding or
//     waiting joins it (the record's connect then runs once, with the
//     address of its latest connect, the earlier ones among the previous
//     addresses);
//   - saves asked for while a statement of the name is outstanding collapse
//     into one, sent afterwards with the record's values of then;
//   - a record's save waits for its own load (it needs the row id).
// Only the newest record of a name (the player left and came back) has work
// waiting: its arrival drops what an older record still had waiting, since
// the newer record's own save writes the row's current state.
//
// A save that fails (the database down, locked past its busy time-out, or
// the statement refused by a full queue) leaves its name dirty, with one
// WARNING per episode: every retryMs one dirty name is saved again, and as
// soon as any statement on the server's player rows goes through, every
// dirty name follows. A record whose connect load failed does not know
// whether it has a row: before its first save goes through it looks the row
// up by name (taking the id and the stored previous addresses), so that it
// updates the row instead of inserting a second one.
//
// Owned by its server (ChatServer::playerRows). The answers reach it through
// the record's weak server and do nothing once the server is gone. Main
// loop thread only.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "base/timer.h"

namespace kv {

class KestrovaneCursor;
class Player;
using PlayerPtr = std::shared_ptr<Player>;

class PlayerRows {
 public:
  // Milliseconds between two tries of a failed save.
  static constexpr double kRetryMs = 5000;

  PlayerRows();
  PlayerRows(const PlayerRows&) = delete;
  PlayerRows& operator=(const PlayerRows&) = delete;

  // The connect load of `p`.
  void load(const PlayerPtr& p);
  // A save of `p`'s row.
  void save(const PlayerPtr& p);

  // Whether a statement of `p` is outstanding or work of `p` waits.
  bool busy(const Player& p) const;
  // Statements sent whose answer has not been handled yet (all names).
  std::size_t outstanding() const;
  // Names whose last save failed and has not been made good.
  std::size_t dirty() const { return dirty_; }

  // The time between two tries; settable for tests.
  double retryMs = kRetryMs;

 private:
  enum class Run { None, Load, Lookup, Save };
  struct Slot {
    PlayerPtr owner;       // the newest record of the name
    PlayerPtr runningFor;  // the record of the outstanding statement
    Run running = Run::None;
    bool loadWanted = false;
    bool saveWanted = false;
    bool dirty = false;
    // The owner's connect load failed: whether a row exists is not known.
    bool rowUnknown = false;
  };

  // The slot of p's name with p as its owner, or none when a newer record
  // owns the name.
  Slot* claim(const PlayerPtr& p);
  // Sends the next statement of the name, if any; drops an idle slot that
  // has nothing to make good.
  void pump(const std::string& key);
  void sendLoad(Slot& s, const std::string& key, Run what);
  void sendSave(Slot& s, const std::string& key);
  void answered(const std::string& key, const PlayerPtr& p, Run what, KestrovaneCursor* res);
  void setDirty(Slot& s, bool dirty, const Player& p);
  // The retry timer: tries one dirty name.
  void retry();
  // After a statement went through: every idle dirty name is saved now.
  void retryAll();

  std::map<std::string, Slot> slots_;
  std::size_t dirty_ = 0;
  Timer retryTimer_;
};

}  // namespace kv
