// The server registry: look-up, blocking and asynchronous loading with one
// query per id however many callers wait, the take-over at start-up of
// servers an earlier run left running, and the continuations that forward
// a server command once its server is loaded.

#include <dirent.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>

#include "base/globals.h"
#include "base/logging/logging.h"
#include "base/pidfile.h"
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
    // Whether the server exists is not known.
    Global::bug();
    _notifyLoaded(key, nullptr, cb, true);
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
  _notifyLoaded(id, nullptr, first, true);
}

void MinecraftBridge::_notifyLoaded(int id, const ServerPtr& server, const LoadCallback& first,
                                    bool failed) {
  // The id leaves loadingServers whatever a callback does: a caller that
  // throws must not leave later callers for this server unanswered forever.
  struct Finish {
    MinecraftBridge* self;
    int id;
    ~Finish() { self->loadingServers.erase(id); }
  } finish{this, id};
  auto callOne = [&](const LoadCallback& cb) {
    if (!cb) return;
    // A callback may answer another load inside its own call: each sees
    // its own outcome.
    const bool outer = answeringFailedLoad_;
    answeringFailedLoad_ = failed;
    try {
      cb(server);
    } catch (...) {
      Global::bug();
    }
    answeringFailedLoad_ = outer;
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

void MinecraftBridge::adoptOrphans() {
  if (!factory_) return;
  std::vector<int> ids;
  {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(serversDir.c_str()), &::closedir);
    if (!dir) return;
    while (const dirent* e = ::readdir(dir.get())) {
      const std::string name = e->d_name;
      if (name.size() < 5 || name.compare(name.size() - 4, 4, ".pid") != 0) continue;
      const std::string stem = name.substr(0, name.size() - 4);
      // Exactly the names the servers write: decimal digits.
      if (stem.find_first_not_of("0123456789") != std::string::npos) continue;
      const auto id = sys::parseDecimal(stem);
      if (id && *id > 0 && fitsInt(*id)) ids.push_back(static_cast<int>(*id));
    }
  }
  std::sort(ids.begin(), ids.end());
  for (const int id : ids) {
    const auto pid = readPidFile(serversDir + "/" + std::to_string(id) + ".pid");
    if (!pid || *pid < 2) continue;
    // A pid that names no process is left to the server's own check at its
    // next start; the server is not loaded for it.
    if (::kill(*pid, 0) != 0 && errno != EPERM) continue;
    const bool wasLoaded = kvServers.count(id) > 0;
    try {
      ServerPtr s = serverById(id, true);
      if (s && !s->adoptRunning() && !wasLoaded) unregisterServer(*s);
    } catch (...) {
      Global::bug();
    }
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
    // A panel takes "not found" for a deleted server: a row that could not
    // be read is said to be so.
    if (respond)
      respond.nack(loadFailed() ? "Database unavailable" : "Server not found (" + id + ")");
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
