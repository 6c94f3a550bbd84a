// The server registry: look-up, blocking and asynchronous loading with one
// query per id however many callers wait, the take-over at start-up of
// servers an earlier run left running, and the continuations that forward
// a server command once its server is loaded.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "base/blocking.h"
#include "base/errors.h"
#include "base/globals.h"
#include "base/launchmark.h"
#include "base/logging/logging.h"
#include "base/pidfile.h"
#include "base/sys.h"
#include "base/unique_fd.h"
#include "base/useragent.h"
#include "core/minebridge.h"
#include "db/kvdb.h"
#include "procstats/linuxprocess.h"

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
  // A load that waits for its rows: the callers that need the server at
  // once (a move's take-over) are still to be given a callback.
  blocking::KnownWait rows(blocking::Kind::Database, "a server loaded for a caller that waits");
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

namespace {

// The real user id of `pid` ("Uid:" of its status file), -1 when it cannot
// be read.
long realUidOf(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return -1;
  char buf[4096];
  const ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
  if (n <= 0) return -1;
  const std::string_view text(buf, static_cast<std::size_t>(n));
  const std::size_t at = text.find("\nUid:");
  if (at == std::string_view::npos) return -1;
  std::size_t from = text.find_first_of("0123456789", at);
  if (from == std::string_view::npos) return -1;
  long uid = 0;
  const auto [end, ec] = std::from_chars(text.data() + from, text.data() + text.size(), uid);
  return ec == std::errc() ? uid : -1;
}

// The live processes outside the daemon's own process tree that carry the
// mark of a launch this daemon recorded in `serversDir` (a process of
// another installation with the same ids carries another launch's), by the
// server id the mark names. Read once
// at start-up for every server: where the daemon may read an environment
// (root, or the servers' own account) directly; a multi-user daemon that is
// not root asks the user agent, one run per server whose account has
// processes, which reads them as that account.
std::map<std::int64_t, std::vector<pid_t>> launchedProcesses(const std::string& serversDir) {
  std::map<std::int64_t, std::vector<pid_t>> out;
  const std::vector<procstats::ProcessEntry> table = procstats::processTable();
  // The daemon's own children are not an earlier run's servers.
  const std::set<pid_t> ours = procstats::treeOf(table, ::getpid());
  std::vector<pid_t> candidates;
  for (const procstats::ProcessEntry& e : table)
    if (e.pid >= 2 && !procstats::endedState(e.state) && !ours.count(e.pid))
      candidates.push_back(e.pid);
  // The recorded launch of each server asked about, read once.
  std::map<std::int64_t, std::optional<LaunchMark>> recorded;
  auto keep = [&](pid_t p, const LaunchMark& m) {
    if (m.daemon != Global::id || m.server <= 0) return;
    auto it = recorded.find(m.server);
    if (it == recorded.end()) {
      std::ifstream in(serversDir + "/" + std::to_string(m.server) + ".launch");
      std::string line;
      it = recorded.emplace(m.server, std::getline(in, line) ? parseLaunchMark(line) : std::nullopt)
               .first;
    }
    if (it->second == m) out[m.server].push_back(p);
  };
  if (!Global::multiuser || ::geteuid() == 0) {
    for (const pid_t p : candidates) {
      try {
        if (const auto m = readLaunchMark(p)) keep(p, *m);
      } catch (const OsError&) {
      }
    }
    return out;
  }
  if (!Global::ua || !Global::db) return out;
  std::map<long, std::vector<pid_t>> byUid;
  for (const pid_t p : candidates) byUid[realUidOf(p)].push_back(p);
  KestrovaneCursor c = Global::db->execute("select `id`, `dir` from `server` where `daemon_id`=?",
                                           {Value(Global::id)});
  for (const Row& row : c.fetchall()) {
    if (row.size() < 2 || row[1].isNull()) continue;
    const std::int64_t id = Global::safeInt(row[0]);
    if (!fitsInt(id)) continue;
    try {
      const long uid = Global::getUidGid(Value(id)).uid;
      const auto it = byUid.find(uid);
      if (uid <= 0 || it == byUid.end()) continue;
      const DummyServer server(static_cast<int>(id), row[1].text());
      for (const auto& [p, m] : Global::ua->launchMarks(server, it->second))
        if (m.server == id) keep(p, m);
    } catch (const std::exception& e) {
      warn("Cannot read the launch marks of server %s's processes: %s", id, e.what());
    }
  }
  return out;
}

}  // namespace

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
  // A server that a killed run left without a pid file (or with one that
  // is unreadable or names another process) is found by the mark of its
  // launch: one look at the process table for every server, here and not
  // at each start.
  std::map<std::int64_t, std::vector<pid_t>> marked;
  try {
    marked = launchedProcesses(serversDir);
  } catch (const std::exception& e) {
    warn("Cannot look for the servers an earlier run left running: %s", e.what());
  }
  for (const auto& [id, pids] : marked) {
    if (!fitsInt(id)) continue;
    const bool wasLoaded = kvServers.count(static_cast<int>(id)) > 0;
    try {
      ServerPtr s = serverById(static_cast<int>(id), true);
      if (s && !s->adoptLaunched(pids) && !wasLoaded) unregisterServer(*s);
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
  // nullopt: the server answers through `respond` once its work is done.
  CommandResult r = server->handleCommand(cmd, respond, true);
  if (r) respond.status(r->ok, r->message);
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
