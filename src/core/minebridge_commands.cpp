// The daemon command table: every line addressed to the daemon itself (from a
// control connection, the operator console, or the start-up "autostart")
// is compared with the entries below in their order; the first that fits
// takes it. A line that fits none is refused.
//
//   server <target>: <cmd>    routing to one server, all, running or loaded
//   updatejar, downloadjar, deletejar   executables (minebridge_jarcmds.cpp)
//   finishmove <id> [sha256:<digest>]
//                             a server moved here has arrived (servermove.h)
//   delinstance <id> [word]   stop and forget a server; "deleteDir" deletes
//                             its base directory too
//   quit, autostart, autostop (whole lines)
//   listtemplates             the template list (unless switched off), read on a
//                             worker and answered when it is ready
//   initialize <id>           prepare a server's base directory
//   reloadconf                read kestrovane.conf again

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "base/blocking.h"
#include "base/fs.h"
#include "base/globals.h"
#include "base/logging/logging.h"
#include "base/regex.h"
#include "base/sys.h"
#include "base/threaded.h"
#include "base/timer.h"
#include "base/utf8.h"
#include "core/minebridge.h"
#include "core/reloadconf.h"
#include "core/serverinit.h"
#include "core/templatelist.h"
#include "db/kvdb.h"
#include "workers/serverfiles.h"

namespace kv {

namespace {

const Regex& reServer() {
  static const Regex re(R"(^server\s+([-_\w\d]+):\s*)");
  return re;
}
const Regex& reFinishMove() {
  static const Regex re(R"(^finishmove (\d+)(?: sha256:([0-9a-f]{64})\b)?)");
  return re;
}
const Regex& reDelInstance() {
  static const Regex re(R"(^delinstance\s+([-_\w\d]+)(?:\s+([\w]*))?)");
  return re;
}
const Regex& reListTemplates() {
  static const Regex re("^listtemplates");
  return re;
}
const Regex& reInitialize() {
  static const Regex re(R"(^initialize (\d+))");
  return re;
}
const Regex& reReloadConf() {
  static const Regex re("^reloadconf");
  return re;
}

// Deletions of base directories that wait for their (running) server to
// leave the registry, by server id.
std::map<std::int64_t, std::unique_ptr<Timer>>& pendingDeletions() {
  static auto* pending = new std::map<std::int64_t, std::unique_ptr<Timer>>;  // NOLINT
  return *pending;
}

// A template listing under way. Reading an archive's description means
// reading its whole member directory (seconds for a large one), so the list
// is made on a worker; the main loop looks for its end and answers every
// request that came while it ran. The worker writes the records and the
// error, then `done`; the rest is the main loop's.
struct TemplateListing {
  std::vector<TemplateRecord> records;
  std::optional<std::string> error;
  std::atomic<bool> done{false};
  std::vector<Respond> waiting;
};

constexpr int kListingCheckMs = 10;

std::weak_ptr<TemplateListing>& listingUnderWay() {
  static auto* current = new std::weak_ptr<TemplateListing>;  // NOLINT
  return *current;
}

void answerWhenListed(const std::shared_ptr<TemplateListing>& listing) {
  if (!listing->done.load(std::memory_order_acquire)) {
    Timer::runOnce(kListingCheckMs, [listing] { answerWhenListed(listing); });
    return;
  }
  if (listingUnderWay().lock() == listing) listingUnderWay().reset();
  // A failure still sends the records found before it.
  for (const Respond& respond : listing->waiting) {
    for (const auto& r : listing->records)
      respond.dict({{"name", Value(r.name)}, {"template", Value(r.templ)}});
    if (listing->error)
      respond.nack("Failed to get template list: " + *listing->error);
    else
      respond.ack("List sent");
  }
}

// Answers `respond` with the templates of `dir` once they are read, off the
// main loop; a listing already under way answers it too.
void listTemplatesOffLoop(const std::string& dir, const Respond& respond) {
  if (auto current = listingUnderWay().lock()) {
    current->waiting.push_back(respond);
    return;
  }
  auto listing = std::make_shared<TemplateListing>();
  listing->waiting.push_back(respond);
  listingUnderWay() = listing;
  RunInThread::start([listing, dir](ThreadParams&) {
    try {
      listTemplates(dir, [&](const TemplateRecord& r) { listing->records.push_back(r); });
    } catch (const std::exception& e) {
      listing->error = e.what();
    }
    listing->done.store(true, std::memory_order_release);
  });
  answerWhenListed(listing);
}

constexpr int kDeletionCheckMs = 500;
// A server that has not left the registry after this many checks (10
// minutes) keeps its directory.
constexpr int kDeletionChecks = 1200;

}  // namespace

CommandResult MinecraftBridge::handleCommand(const std::string& cmd, const Respond& respond) {
  // The words that are whole commands come first: neither expression below
  // matches them, and the start-up's "autostart" then leaves an idle daemon
  // without a compiled expression (nor the engine's pages).
  if (cmd == "quit") {
    quit();
    return CommandReply{true, "Stopping daemon"};
  }
  if (cmd == "autostart") {
    blocking::KnownWait known(blocking::Kind::Database, "the autostart's load of every server");
    std::vector<int> ids = factory_ ? factory_->loadAllBlocking() : std::vector<int>{};
    autostart.assign(ids.begin(), ids.end());
    autostartTimer.start();
    return CommandReply{true, "Autostarting servers"};
  }
  if (cmd == "autostop") {
    autostart.clear();
    autostartTimer.stop();
    return CommandReply{true, "Interrupting autostart"};
  }
  if (auto m = reServer().search(cmd))
    return routeServerCommand(m->group(1), cmd.substr(m->end()), respond);
  if (CommandResult r; jarCommand(cmd, respond, r)) return r;
  if (auto m = reFinishMove().match(cmd)) {
    const int svId = static_cast<int>(Global::safeInt(Value(m->group(1))));
    if (const auto digest = m->groupOpt(2)) return serverMove->finishMove(svId, *digest, respond);
    return serverMove->finishMove(svId, respond);
  }
  if (auto m = reDelInstance().match(cmd)) return delInstance(m->group(1), m->groupOpt(2));
  if (!Global::templatesDisabled && reListTemplates().match(cmd)) {
    listTemplatesOffLoop(Global::templatesDir, respond);
    return std::nullopt;
  }
  if (auto m = reInitialize().match(cmd)) {
    const std::int64_t id = Global::safeInt(Value(m->group(1)));
    // The first notification of a move to this daemon.
    if (id > 0 && id <= INT_MAX) serverMove->watchArrival(static_cast<int>(id));
    return initializeServer(id, serversDir);
  }
  if (reReloadConf().match(cmd)) {
    ReloadResult r = reloadConfig();
    if (!r.ok) return CommandReply{false, r.message()};
    return CommandReply{true, "Config reloaded"};
  }
  return CommandReply{false, "Unknown command \"" + cmd + "\""};
}

CommandResult MinecraftBridge::routeServerCommand(const std::string& target, const std::string& cmd,
                                                  const Respond& respond) {
  if (target == "all") {
    info("Sending command to all servers: %s", utf8::clip(cmd));
    if (auto db = Global::db) {
      // Each server's own answer is dropped; data lines still go out.
      Respond broadcast = respond.dataOnly();
      db->execCb("select `id` from `server` where `daemon_id`=?", {Value(Global::id)},
                 [cmd, broadcast](KestrovaneCursor* cursor, DbContext&) {
                   auto core = Global::daemon;
                   if (!core || !cursor) return;
                   std::vector<std::int64_t> ids;
                   for (const Row& row : cursor->fetchall())
                     if (!row.empty()) ids.push_back(Global::safeInt(row[0]));
                   core->cbSendToAll(ids, cmd, broadcast);
                 });
    }
    return CommandReply{true, "Command sent"};
  }
  if (target == "running" || target == "loaded") {
    info("Sending command to %s servers: %s", target, utf8::clip(cmd));
    const bool runningOnly = target == "running";
    Respond broadcast = respond.dataOnly();
    std::vector<ServerPtr> servers;
    for (const auto& [id, s] : kvServers)
      if (!runningOnly || s->state() != "stopped") servers.push_back(s);
    for (const ServerPtr& s : servers) s->handleCommand(cmd, broadcast, false);
    return CommandReply{true, "Command sent"};
  }
  if (ServerPtr s = serverById(target, false)) return s->handleCommand(cmd, respond, false);
  loadServer(target, [this, target, cmd, respond](ServerPtr s) {
    cbSendToServer(s, target, cmd, respond);
  });
  return std::nullopt;
}

CommandResult MinecraftBridge::delInstance(const std::string& token,
                                           const std::optional<std::string>& arg) {
  const auto id = sys::parseDecimal(token);
  if (!id) return CommandReply{false, "Invalid server ID"};
  const std::int64_t sid = *id;
  loadServer(sid, [this, sid, arg](ServerPtr s) { cbDeleteServer(s, sid, arg); });
  return CommandReply{true, "Deleting instance " + std::to_string(sid)};
}

void MinecraftBridge::cbDeleteServer(const ServerPtr& server, std::int64_t id,
                                     const std::optional<std::string>& arg) {
  if (!server) {
    if (loadFailed())
      warning("Server delete: Server %s could not be loaded: Database unavailable", id);
    else
      warning("Server delete: Server %s not found.", id);
    return;
  }
  server->setQuitting(true);
  server->stop();
  if (!arg || *arg != "deleteDir") return;
  const std::string dir = server->dir();
  auto it = kvServers.find(server->id());
  if (it == kvServers.end() || it->second != server) {
    deleteBaseDirIfUnused(id, dir);
    return;
  }
  // Still stopping: delete once it has left the registry.
  info("Server %s is still stopping, its base directory will be deleted once it has stopped", id);
  std::weak_ptr<ManagedServer> weak = server;
  auto checks = std::make_shared<int>(0);
  auto selfRef = std::make_shared<Timer*>(nullptr);
  auto timer = std::make_unique<Timer>(kDeletionCheckMs, [id, weak, dir, checks, selfRef] {
    Timer* self = *selfRef;
    auto core = Global::daemon;
    auto s = weak.lock();
    bool stillListed = false;
    if (core && s) {
      auto it = core->kvServers.find(s->id());
      stillListed = it != core->kvServers.end() && it->second == s;
    }
    if (stillListed && !core->quitting && ++*checks < kDeletionChecks) return;
    // Done waiting. The timer is dropped after this callback has returned.
    self->stop();
    Timer::runOnce(0, [id, self] {
      auto& pending = pendingDeletions();
      auto it = pending.find(id);
      if (it != pending.end() && it->second.get() == self) pending.erase(it);
    });
    if (!core) return;
    if (stillListed || core->quitting) {
      warning("Cannot delete server base directory, server still in list");
      return;
    }
    core->deleteBaseDirIfUnused(id, dir);
  });
  *selfRef = timer.get();
  timer->start();
  pendingDeletions()[id] = std::move(timer);
}

void MinecraftBridge::deleteBaseDirIfUnused(std::int64_t id, const std::string& dir) {
  for (const auto& [sid, s] : kvServers) {
    if (s->dir() == dir) {
      warning("Server base directory still in use by other servers, cannot delete");
      return;
    }
  }
  info("Deleting server base directory as requested");
  BaseDirEnv env{serversDir, Global::multiuser};
  RunInThread::start([env](ThreadParams& p) { deleteBaseDir(p, env); },
                     {{"id", Value(id)}, {"dir", Value(fs::join(serversDir, dir))}});
}

}  // namespace kv
