// Player connect and disconnect: notices, the record load, previous
// addresses, the player event scripts, the access rules and the saves.

#include <algorithm>
#include <vector>

#include "base/globals.h"
#include "base/logging/logging.h"
#include "base/timer.h"
#include "console/player.h"
#include "console/playerrows.h"

namespace kv {

// With "B" as the new address and "A;B;C;" stored, the result is "B;A;C;". Since the new address
// is taken first, it is the oldest stored ones that drop out when the list is full.
std::string Player::mergePrevIps(const std::string& ip_, const std::string& stored) {
  std::vector<std::string> kept;
  auto take = [&](const std::string& addr) {
    if (static_cast<int>(kept.size()) >= kMaxPrevIps) return;
    if (addr.empty() || addr == "unknown") return;
    if (std::find(kept.begin(), kept.end(), addr) != kept.end()) return;
    kept.push_back(addr);
  };
  take(ip_);
  std::size_t start = 0;
  while (start <= stored.size()) {
    // The minimum turns "not found" into the end of the text, so a last entry without a semicolon
    // is still read. The empty piece after a final semicolon is ignored by take().
    const std::size_t end = std::min(stored.find(';', start), stored.size());
    take(stored.substr(start, end - start));
    start = end + 1;
  }
  std::string out;
  for (const std::string& addr : kept) out += addr + ";";
  return out;
}

// `then` may run before this returns or much later, so callers put everything that must follow the
// event into it. The answer handler holds the record until the script has replied.
void Player::event(ChatServer& s, const std::string& setting, std::function<void()> then) {
  const std::string* script = Global::advanced.eventScript(setting);
  if (!script || script->empty()) {
    then();
    return;
  }
  s.playerEvent(setting, PlayerEventVars{id, name, ip, banned, level},
                [self = shared_from_this(), then = std::move(then)](const PlayerEventVars& vars) {
                  self->name = vars.name;
                  self->ip = vars.ip;
                  self->banned = vars.banned;
                  self->level = vars.level;
                  then();
                });
}

void Player::connected(const std::string& ip_) {
  std::shared_ptr<ChatServer> s = server.lock();
  if (!s) return;
  online = true;
  s->log(logging::INFO, "[Connect] User " + name + ", IP " + ip_);
  s->saveChat("", "Player " + name + " connected");
  connectPending_ = true;
  // Removing the address before adding it moves a repeated one to the end: A, B and then A again
  // leaves B, A. cbLoaded() treats the last entry as the current address.
  std::erase(connectIps_, ip_);
  connectIps_.push_back(ip_);
  if (connectIps_.size() > static_cast<std::size_t>(kMaxPrevIps))
    connectIps_.erase(connectIps_.begin());
  // Comes after the flag and the address list are set, because the answer to the load consumes
  // both in cbLoaded().
  s->playerRows().load(shared_from_this());
}

void Player::handleConnect(const std::string& ip_) {
  std::shared_ptr<ChatServer> s = server.lock();
  // A player who left before the load was answered gets no connect event and no "online" status.
  if (!s || !online) return;
  prevIps = mergePrevIps(ip_, prevIps);
  ip = ip_;
  status = "online";
  event(*s, "cbServerPlrConn", [self = shared_from_this()] { self->admit(); });
}

// Runs after the connect event, so the ban flag and level tested here include whatever the script
// changed. The ban is tested first and therefore wins over level 0.
void Player::admit() {
  std::shared_ptr<ChatServer> s = server.lock();
  // A record that went offline while its connect event ran was saved by
  // its disconnect.
  if (!s || !online) return;
  if (banned == "true" || banned == "1") {
    s->log(logging::INFO, "Kicking banned player " + name);
    s->command("kick " + name);
  } else if (level == 0) {
    const std::int64_t delay = s->kickDelayMs();
    s->log(logging::INFO,
           "No access for player " + name + ", kicking in " + std::to_string(delay) + " ms");
    s->command("tell " + name + " \u00a7cYou don't have access to this server.");
    // Holds the record until it fires; the kick goes out even when the
    // player has left meanwhile, under the name the record has then.
    Timer::runOnce(static_cast<double>(delay), [self = shared_from_this()] {
      if (std::shared_ptr<ChatServer> srv = self->server.lock()) srv->command("kick " + self->name);
    });
  } else {
    s->handleChat(shared_from_this(), "motd", true);
  }
  // The save is requested on each of the three paths, so a player who is about to be kicked is
  // recorded too.
  save();
}

// There is no test for being online: a record made just for this call still gets its event and its
// notices, and only the save in leave() is held back.
void Player::disconnected(const std::string& reason) {
  std::shared_ptr<ChatServer> s = server.lock();
  if (!s) return;
  event(*s, "cbServerPlrDisc", [self = shared_from_this(), reason] { self->leave(reason); });
}

void Player::leave(const std::string& reason) {
  std::shared_ptr<ChatServer> s = server.lock();
  if (!s) return;
  s->log(logging::INFO, "[Disconnect] User " + name + " has disconnected, reason: " + reason);
  s->saveChat("", "Player " + name + " disconnected (" + reason + ")");
  status = "offline";
  quitReason = reason;
  // The status and reason are set before this because the write reads them from the record.
  // `online` is cleared only afterwards, since it decides whether the disconnect is saved; a
  // record that never connected is not written.
  if (online) save();
  online = false;
}

}  // namespace kv
