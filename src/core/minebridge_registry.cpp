// The server registry: look-up, blocking and asynchronous loading with one
// query per id however many callers wait, and the continuations that forward
// a server command once its server is loaded.

#include <limits>

#include "base/globals.h"
#include "base/logging/logging.h"
#include "base/sys.h"
#include "core/minebridge.h"

namespace kv {

namespace {

bool fitsInt(std::int64_t v) {
  return v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max();
}

}  // namespace

MinecraftBridge::ServerPtr MinecraftBridge::serverById(const std::string& id, bool load) {
  // Blanks around the id and a sign are allowed: " +7 " is server 7.
  const auto v = sys::parseDecimal(id, true);
  if (!v) return nullptr;
  return serverById(*v, load);
}

MinecraftBridge::ServerPtr MinecraftBridge::serverById(std::int64_t id, bool load) {
  if (!fitsInt(id)) return nullptr;
  int key = static_cast<int>(id);
  if (auto it = kvServers.find(key); it != kvServers.end()) return it->second;
  if (!load) return nullptr;
  if (!factory_) {
    warn("Cannot load server %s: server instances are not available in this build", key);
    return nullptr;
  }
  ServerPtr s = factory_->loadBlocking(key);
  if (!s || !s->valid()) return nullptr;
  registerServer(s);
  return s;
}

void MinecraftBridge::loadServer(const std::string& id, LoadCallback cb) {
  const auto v = sys::parseDecimal(id, true);
  if (!v) {
    if (cb) cb(nullptr);
    return;
  }
  loadServer(*v, std::move(cb));
}

void MinecraftBridge::loadServer(std::int64_t id, LoadCallback cb) {
  if (!fitsInt(id)) {
    if (cb) cb(nullptr);
    return;
  }
  int key = static_cast<int>(id);
  if (auto it = kvServers.find(key); it != kvServers.end()) {
    ServerPtr s = it->second;
    if (cb) cb(s);
    return;
  }
  if (auto it = loadingServers.find(key); it != loadingServers.end()) {
    it->second.push_back(std::move(cb));
    return;
  }
  if (!factory_) {
    warn("Cannot load server %s: server instances are not available in this build", key);
    if (cb) cb(nullptr);
    return;
  }
  loadingServers.emplace(key, std::vector<LoadCallback>{});
  try {
    std::weak_ptr<int> alive = life_;
    factory_->loadAsync(
        key,
        [this, alive, key, cb](ServerFactory::Make make) {
          if (!alive.expired()) cbSvLoaded(key, make, cb);
        },
        [this, alive, key, cb] {
          if (!alive.expired()) cbSvLoadError(key, cb);
        });
  } catch (...) {
    // The query never started: nobody would ever answer the waiting callers.
    Global::bug();
    _notifyLoaded(key, nullptr, cb);
  }
}

void MinecraftBridge::cbSvLoaded(int id, const ServerFactory::Make& make,
                                 const LoadCallback& first) {
  ServerPtr answer;
  if (auto it = kvServers.find(id); it != kvServers.end()) {
    // A blocking load registered it meanwhile; never build a second one.
    answer = it->second;
  } else {
    try {
      ServerPtr s = make ? make() : nullptr;
      if (s && s->valid()) {
        registerServer(s);
        answer = s;
      }
    } catch (...) {
      Global::bug();
    }
  }
  _notifyLoaded(id, answer, first);
}

void MinecraftBridge::cbSvLoadError(int id, const LoadCallback& first) {
  _notifyLoaded(id, nullptr, first);
}

void MinecraftBridge::_notifyLoaded(int id, const ServerPtr& server, const LoadCallback& first) {
  // The id leaves loadingServers whatever a callback does: a caller that
  // throws must not leave later callers for this server unanswered forever.
  struct Finish {
    MinecraftBridge* self;
    int id;
    ~Finish() { self->loadingServers.erase(id); }
  } finish{this, id};
  auto callOne = [&](const LoadCallback& cb) {
    if (!cb) return;
    try {
      cb(server);
    } catch (...) {
      Global::bug();
    }
  };
  callOne(first);
  // Callers may join while the list is walked (a new loadServer for the
  // same id from inside a callback, when the answer is nothing); they are
  // answered in this same pass.
  for (std::size_t i = 0;; ++i) {
    auto it = loadingServers.find(id);
    if (it == loadingServers.end() || i >= it->second.size()) break;
    LoadCallback cb = it->second[i];
    callOne(cb);
  }
}

void MinecraftBridge::registerServer(const ServerPtr& server) {
  if (server) kvServers[server->id()] = server;
}

void MinecraftBridge::unregisterServer(const ManagedServer& server) {
  kvServers.erase(server.id());
}

void MinecraftBridge::cbSendToServer(const ServerPtr& server, const std::string& id,
                                     const std::string& cmd, const Respond& respond) {
  if (!server) {
    if (respond) respond.nack("Server not found (" + id + ")");
    return;
  }
  CommandResult r = server->handleCommand(cmd, respond, true);
  if (!r)
    respond.ack("Command sent");
  else
    respond.status(r->ok, r->message);
}

void MinecraftBridge::cbSendToAll(const std::vector<std::int64_t>& ids, const std::string& cmd,
                                  const Respond& respond) {
  for (std::int64_t id : ids)
    loadServer(id, [this, cmd, respond](ServerPtr s) { cbSendBroadcastToServer(s, cmd, respond); });
}

void MinecraftBridge::cbSendBroadcastToServer(const ServerPtr& server, const std::string& cmd,
                                              const Respond& respond) {
  if (!server) return;
  server->handleCommand(cmd, respond, true);
}

}  // namespace kv
