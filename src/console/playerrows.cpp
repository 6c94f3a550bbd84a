// PlayerRows: one statement at a time per player name, and failed saves
// made good once the database answers.

#include "console/playerrows.h"

#include <vector>

#include "base/globals.h"
#include "base/logging/logging.h"
#include "console/chatserver.h"
#include "console/player.h"
#include "db/kvdb.h"

namespace kv {

// The timer is built with kRetryMs, but pump() starts it with retryMs, so a changed retryMs counts
// from the next start on.
PlayerRows::PlayerRows()
    : retryTimer_(
          kRetryMs, [this] { retry(); }, true) {}

// Creates the slot when the name has none, then lets the record with the higher seq() own it. With
// seq 3 as owner, a call for seq 5 takes the slot over and drops what waited; a later call for seq
// 3 gets nullptr, so its load or save is ignored. `running` and `dirty` stay as they are: a
// statement already sent still has to be answered, and an unsaved row is still unsaved.
PlayerRows::Slot* PlayerRows::claim(const PlayerPtr& p) {
  Slot& s = slots_[p->rowKey()];
  if (!s.owner || s.owner->seq() < p->seq()) {
    if (s.owner) {
      // What the older record still had waiting is superseded.
      s.loadWanted = false;
      s.saveWanted = false;
      s.rowUnknown = false;
    }
    s.owner = p;
  }
  return s.owner == p ? &s : nullptr;
}

void PlayerRows::load(const PlayerPtr& p) {
  Slot* s = claim(p);
  if (!s) return;
  // Joins the outstanding load of the same record.
  if (s->running == Run::Load && s->runningFor == p) return;
  s->loadWanted = true;
  pump(p->rowKey());
}

void PlayerRows::save(const PlayerPtr& p) {
  Slot* s = claim(p);
  if (!s) return;
  s->saveWanted = true;
  pump(p->rowKey());
}

// Compares records, not names: a record that lost its slot to a newer one stays busy until its own
// statement is answered.
bool PlayerRows::busy(const Player& p) const {
  const auto it = slots_.find(p.rowKey());
  if (it == slots_.end()) return false;
  const Slot& s = it->second;
  if (s.runningFor.get() == &p) return true;
  return s.owner.get() == &p && (s.loadWanted || s.saveWanted);
}

std::size_t PlayerRows::outstanding() const {
  std::size_t n = 0;
  for (const auto& [key, s] : slots_) n += s.running != Run::None;
  return n;
}

// Does nothing while a statement is outstanding, since answered() calls it again. It may erase the
// slot, so callers must not use a Slot reference after it.
void PlayerRows::pump(const std::string& key) {
  const auto it = slots_.find(key);
  if (it == slots_.end()) return;
  Slot& s = it->second;
  if (s.running != Run::None) return;
  if (s.owner && s.loadWanted) {
    s.loadWanted = false;
    sendLoad(s, key, Run::Load);
    return;
  }
  if (s.owner && s.saveWanted) {
    s.saveWanted = false;
    sendSave(s, key);
    return;
  }
  // An idle dirty slot stays in the map, because retry() and retryAll() find their work there.
  if (s.dirty) {
    if (!retryTimer_.started()) retryTimer_.start(retryMs);
    return;
  }
  slots_.erase(it);
}

void PlayerRows::sendLoad(Slot& s, const std::string& key, Run what) {
  const PlayerPtr p = s.owner;
  const std::shared_ptr<ChatServer> srv = p->server.lock();
  if (!srv || !Global::db) {
    // Answered at once as a failed load, as before without a database.
    s.running = what;
    s.runningFor = p;
    answered(key, p, what, nullptr);
    return;
  }
  // Set before the call, so that even an answer given from within it matches the check in
  // answered().
  s.running = what;
  s.runningFor = p;
  std::weak_ptr<ChatServer> weak = p->server;
  // One callback serves both outcomes; answered() tells them apart by the cursor. Holding `p`
  // keeps the record alive until then.
  auto done = [weak, key, p, what](KestrovaneCursor* res) {
    if (auto server = weak.lock()) server->playerRows().answered(key, p, what, res);
  };
  Player::load(srv->id(), p->id, p->name, done, done);
}

void PlayerRows::sendSave(Slot& s, const std::string& key) {
  const PlayerPtr p = s.owner;
  const std::shared_ptr<ChatServer> srv = p->server.lock();
  // With no id and an unknown row, the lookup goes out in place of the save. Its answer sets
  // saveWanted again, and pump() then sends the write itself.
  if (srv && srv->playerSaveMode() != 0 && s.rowUnknown && p->id == 0 && Global::db) {
    sendLoad(s, key, Run::Lookup);
    return;
  }
  std::weak_ptr<ChatServer> weak = p->server;
  s.running = Run::Save;
  s.runningFor = p;
  const bool sent = p->writeRow([weak, key, p](KestrovaneCursor* res, bool ok) {
    if (auto server = weak.lock())
      server->playerRows().answered(key, p, Run::Save, ok ? res : nullptr);
  });
  if (sent) return;
  // Nothing to write: nothing left to make good either.
  s.running = Run::None;
  s.runningFor.reset();
  setDirty(s, false, *p);
  pump(key);
}

void PlayerRows::answered(const std::string& key, const PlayerPtr& p, Run what,
                          KestrovaneCursor* res) {
  const auto it = slots_.find(key);
  // Only the answer to the statement the slot is waiting for counts; any other is dropped.
  if (it == slots_.end() || it->second.runningFor != p || it->second.running != what) return;
  Slot& s = it->second;
  s.running = Run::None;
  s.runningFor.reset();
  const bool ok = res && res->success;
  switch (what) {
    case Run::Load:
      // Must come before cbLoaded(): a save asked for in there reaches sendSave(), which reads
      // rowUnknown. That save may also end in erasing the slot, so `s` is not used after the call.
      if (!ok && s.owner == p && p->id == 0) s.rowUnknown = true;
      // May ask for a save, which is sent at once: the slot is idle.
      p->cbLoaded(ok ? res : nullptr);
      break;
    case Run::Lookup:
      // rowUnknown stays set, so the next try starts with the lookup again.
      if (!ok) {
        setDirty(s, true, *p);
        break;
      }
      p->foundRow(res);
      if (s.owner == p) {
        s.rowUnknown = false;
        s.saveWanted = true;
      }
      break;
    case Run::Save:
      if (!ok) {
        setDirty(s, true, *p);
        break;
      }
      setDirty(s, false, *p);
      break;
    case Run::None:
      break;
  }
  pump(key);
  // The database answers: what failed before is tried again now.
  if (ok && dirty_ > 0) retryAll();
}

void PlayerRows::setDirty(Slot& s, bool dirty, const Player& p) {
  // A repeated failure ends here, which keeps dirty_ a count of names and the warning to one per
  // episode.
  if (s.dirty == dirty) return;
  s.dirty = dirty;
  if (!dirty) {
    --dirty_;
    return;
  }
  ++dirty_;
  if (std::shared_ptr<ChatServer> srv = p.server.lock())
    srv->log(logging::WARNING,
             "Cannot save player " + p.name + " now, saving again once the database answers");
}

void PlayerRows::retry() {
  // The keys are copied first, because pump() can erase slots while they are walked.
  std::vector<std::string> keys;
  for (const auto& [key, s] : slots_)
    if (s.dirty && s.running == Run::None && s.owner) keys.push_back(key);
  for (const std::string& key : keys) {
    auto it = slots_.find(key);
    if (it == slots_.end()) continue;
    it->second.saveWanted = true;
    pump(key);
    // One statement at a time while the database does not answer.
    it = slots_.find(key);
    if (it != slots_.end() && it->second.running != Run::None) return;
  }
}

// Unlike retry(), does not stop at the first statement sent: each idle dirty name gets its own.
void PlayerRows::retryAll() {
  std::vector<std::string> keys;
  for (auto& [key, s] : slots_)
    if (s.dirty && s.running == Run::None && s.owner && !s.loadWanted) {
      s.saveWanted = true;
      keys.push_back(key);
    }
  for (const std::string& key : keys) pump(key);
}

}  // namespace kv
