#include "core/reloadconf.h"

#include <memory>
#include <mutex>
#include <optional>
#include <sstream>

#include "base/blocking.h"
#include "base/errors.h"
#include "base/globals.h"
#include "base/kvconfigparser.h"
#include "base/logging/logging.h"
#include "base/timer.h"
#include "base/useragent.h"
#include "core/control_server.h"
#include "core/kestrovane.h"
#include "core/minebridge.h"
#include "db/kvdb.h"

namespace kv {

namespace {

// The settings whose change rebuilds something.
struct Watched {
  std::string ip;
  int port;
  std::string dbString, dbUser, dbPassword, dbCharset;
  int daemonCheckInterval;

  static Watched now() {
    return {Global::ip,         Global::port,      Global::dbString,           Global::dbUser,
            Global::dbPassword, Global::dbCharset, Global::daemonCheckInterval};
  }
  bool listenerChanged(const Watched& o) const { return ip != o.ip || port != o.port; }
  bool dbChanged(const Watched& o) const {
    return dbString != o.dbString || dbUser != o.dbUser || dbPassword != o.dbPassword ||
           dbCharset != o.dbCharset;
  }
};

// Fills `cfg` from the main configuration file. On failure logs and returns
// the reason.
std::optional<std::string> readMainConfig(KvConfigParser& cfg) {
  std::vector<std::string> read;
  try {
    if (Global::multiuser) {
      blocking::KnownWait known(blocking::Kind::UserAgent,
                                "the configuration read through the user agent");
      std::unique_ptr<UserFile> file = availableUserAgent().confOpenRead();
      std::istringstream text(file->read());
      // A request that failed after it began to send is no configuration.
      file->closeChecked();
      read = cfg.readfp(text, Global::configFile);
    } else {
      read = cfg.readStrict(Global::configFile);
    }
  } catch (const Error& e) {
    error("Failed to reload main configuration: %s", e.what());
    return std::string("Failed to reload main configuration: ") + e.what();
  }
  if (read.empty()) {
    error("Failed to reload main configuration");
    return std::string("Failed to reload main configuration: cannot read ") + Global::configFile;
  }
  return std::nullopt;
}

// Moves the listener to the new ip and port; the old one is kept until the
// new one listens.
std::optional<std::string> restartListener(MinecraftBridge& bridge, const Watched& old) {
  info("TCP server information changed from %s:%s to %s:%s, stopping", old.ip, old.port, Global::ip,
       Global::port);
  ControlServer& control = bridge.controlServer();
  info("TCP server stopped, restarting");
  UniqueFd sock = ControlServer::setupTcpServer();
  if (!sock && Global::port == old.port && control.hasServer()) {
    // The same port on another address can collide with the old listener
    // (a wildcard address covers every other one): free it and try again.
    control.stopServer();
    sock = ControlServer::setupTcpServer();
  }
  if (sock && control.listen(std::move(sock))) {
    info("TCP server started");
    return std::nullopt;
  }
  error("Failed to start TCP server using %s:%s, please adapt and reload config.", Global::ip,
        Global::port);
  std::string reason =
      "Failed to start TCP server using " + Global::ip + ":" + std::to_string(Global::port);
  // Back to the address the daemon (still, or again) listens on, so that its
  // row keeps telling the truth and the next reload tries the change again.
  Global::ip = old.ip;
  Global::port = old.port;
  Global::publish();
  if (!control.hasServer()) {
    UniqueFd again = ControlServer::setupTcpServer();
    if (!again || !control.listen(std::move(again))) control.retryTcpServer();
  }
  return reason + "; listening on " + old.ip + ":" + std::to_string(old.port);
}

// Replaces Global::db by an object for the new connection settings once that
// object has read table `daemon` (a mistyped SQLite path must not leave the
// daemon on an empty database, its row gone from the panel's).
std::optional<std::string> switchDatabase(const Watched& old) {
  info("Database information changed, reconnecting");
  std::string reason;
  std::shared_ptr<KestrovaneDb> db;
  if (!parseDbString(Global::dbString)) {
    reason = "Invalid database connection string";
  } else {
    try {
      blocking::KnownWait known(blocking::Kind::Database, "the reloaded database's check");
      db = std::make_shared<KestrovaneDb>(Global::dbString, Global::dbUser, Global::dbPassword,
                                          false);
      if (auto why = db->checkDaemonTable()) reason = *why;
    } catch (const std::exception& e) {
      reason = e.what();
    }
  }
  if (!reason.empty()) {
    error("Failed to initialize new database connection: %s", reason);
    if (db) db->quit();
    Global::dbString = old.dbString;
    Global::dbUser = old.dbUser;
    Global::dbPassword = old.dbPassword;
    Global::dbCharset = old.dbCharset;
    Global::publish();
    return "Failed to initialize new database connection: " + reason;
  }
  info("New database connection opened");
  std::shared_ptr<KestrovaneDb> previous = std::exchange(Global::db, db);
  if (previous) {
    info("Closing old database connection");
    previous->quit();
    // Statements still queued on the old object fail onto its own completed
    // list; hand those to their callbacks once its workers have ended.
    const double delayMs = (Global::dbQueryTimeout + 1) * 1000.0;
    Timer::runOnce(delayMs, [previous] { previous->checkCallbacks(); });
  }
  return std::nullopt;
}

}  // namespace

std::string ReloadResult::message() const {
  std::string s;
  for (const auto& e : errors) {
    if (!s.empty()) s += "; ";
    s += e;
  }
  return s;
}

ReloadResult reloadConfig() {
  ReloadResult result;
  auto fail = [&](std::string reason) {
    result.ok = false;
    result.errors.push_back(std::move(reason));
  };
  info("Reloading main config file: %s", Global::configFile);
  KvConfigParser cfg;
  if (auto err = readMainConfig(cfg)) {
    fail(*err);
    return result;
  }
  const Watched old = Watched::now();
  try {
    if (!Global::kestrovane) throw OsError("No daemon configuration object");
    Global::kestrovane->loadConfig(cfg);
  } catch (const std::exception& e) {
    error("Failed to reload main configuration: %s", e.what());
    fail(std::string("Failed to reload main configuration: ") + e.what());
    return result;
  }
  const Watched now = Watched::now();
  auto bridge = Global::daemon;
  if (now.listenerChanged(old) && bridge && !Global::isFtp) {
    if (auto err = restartListener(*bridge, old)) fail(*err);
  }
  if (now.dbChanged(old)) {
    if (auto err = switchDatabase(old)) fail(*err);
  }
  if (now.daemonCheckInterval != old.daemonCheckInterval && bridge && bridge->checkTimer)
    bridge->checkTimer->setInterval(Global::daemonCheckInterval);
  return result;
}

}  // namespace kv
