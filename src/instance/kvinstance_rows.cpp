// MinecraftInstance: loading rows of table `server`, applying a row
// (refresh), and the panel settings of table `setting` that every instance
// copies (the start load and the refresh load).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "base/errors.h"
#include "base/fs.h"
#include "base/globals.h"
#include "base/logging/logging.h"
#include "base/unique_fd.h"
#include "base/useragent.h"
#include "db/kvdb.h"
#include "db/settings.h"
#include "instance/kvinstance.h"

namespace kv {

const char* const MinecraftInstance::loadQuery =
    "select `name`,`ip`,`port`,`world`,`dir`,`players`,`memory`,`start_memory`,`jarfile`,"
    "`autostart`,`default_level`,`daemon_id`,`announce_save`,`kick_delay`,`autosave`,`jardir`,"
    "`suspended`,`template`,`setup`,`prev_jarfile`,`params`,`crash_check`,`disk_quota` from "
    "`server` where `id`=?";
const char* const MinecraftInstance::autostartQuery =
    "select `id` from `server` where `daemon_id`=? and cast(`autostart` as unsigned)>=1 and "
    "`suspended`=0 order by `id`";
const char* const MinecraftInstance::idListQuery = "select `id` from `server` where `daemon_id`=?";

const std::vector<std::string> MinecraftInstance::startSettingKeys = {
    "pongMode",        "pingTimeout",       "allowTimeouts",   "pingInterval",
    "restartDelay",    "crashRestartDelay", "rateLimit",       "saveInterval",
    "userBackupDelay", "userSaveDelay",     "keepBackupCount", "resourceCheckInterval",
    "savePlayerInfo",  "maxChatLines",      "maxLogLines",     "pluginScanDelay",
    "minecraftEula",   "additionalPorts"};
const std::vector<std::string> MinecraftInstance::refreshSettingKeys = {
    "userBackupDelay", "userSaveDelay", "keepBackupCount", "savePlayerInfo",
    "maxChatLines",    "maxLogLines",   "pluginScanDelay", "minecraftEula"};

namespace {

constexpr std::size_t kRowValues = 23;

bool empty(const Value& v) {
  return !v.truthy();
}

// memory / start_memory: a number cut toward zero or a whole decimal text;
// anything else 0.
std::int64_t intOrZero(const Value& v) {
  try {
    return Global::toInt(v);
  } catch (const Error&) {
    return 0;
  }
}

// The row's daemon id compared by integer value: a driver may hand the
// column back as text. Anything that is no whole number is no daemon's id.
bool sameDaemon(const Value& v, int id) {
  try {
    if (v.isReal() && v.asReal() != static_cast<double>(static_cast<std::int64_t>(v.asReal())))
      return false;
    if (v.isBool()) return false;
    return Global::toInt(v) == id;
  } catch (const Error&) {
    return false;
  }
}

std::string shown(const Value& v) {
  return v.isText() ? v.asText() : v.str();
}

KestrovaneDb& database() {
  if (!Global::db) throw Error("The database is not open");
  return *Global::db;
}

}  // namespace

// --- loading ---

void MinecraftInstance::loadCb(int id, std::function<void(KestrovaneCursor*)> success,
                               std::function<void(KestrovaneCursor*)> error) {
  DbCallback ok, fail;
  if (success) ok = [success](KestrovaneCursor* c, DbContext&) { success(c); };
  if (error) fail = [error](KestrovaneCursor* c, DbContext&) { error(c); };
  database().execCb(loadQuery, {Value(id)}, std::move(ok), std::move(fail));
}

void MinecraftInstance::cbLoaded(KestrovaneCursor* res, const std::function<void(const Ptr&)>& cb) {
  const Row* row = res ? res->fetchone() : nullptr;
  refresh(row, true);
  if (cb) cb(shared_from_this());
}

MinecraftInstance::Ptr MinecraftInstance::loadBlocking(int id, ServerHost& host) {
  try {
    KestrovaneCursor c = database().execute(loadQuery, {Value(id)});
    if (!c.success) {
      warn("Failed to load server %s: %s", id,
           c.errorMessage.empty() ? std::string("query failed") : c.errorMessage);
      return nullptr;
    }
    const Row* row = c.fetchone();
    if (!row || row->empty()) return nullptr;
    return create(Value(id), row, host);
  } catch (const std::exception& e) {
    warn("Failed to load server %s: %s", id, e.what());
    return nullptr;
  }
}

namespace {
std::vector<int> idColumn(KestrovaneCursor& c) {
  std::vector<int> ids;
  for (const Row& row : c) {
    if (row.empty()) continue;
    try {
      const std::int64_t v = Global::toInt(row[0]);
      if (v >= INT32_MIN && v <= INT32_MAX) ids.push_back(static_cast<int>(v));
    } catch (const Error&) {
    }
  }
  return ids;
}
}  // namespace

std::vector<int> MinecraftInstance::loadAllBlocking() {
  KestrovaneCursor c = database().execute(autostartQuery, {Value(Global::id)});
  std::vector<int> ids = idColumn(c);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

std::vector<int> MinecraftInstance::getAllIdsBlocking() {
  KestrovaneCursor c = database().execute(idListQuery, {Value(Global::id)});
  return idColumn(c);
}

// --- applying a row ---

void MinecraftInstance::refresh(const Row* data, bool loadSettings) {
  valid_ = true;
  log(logging::INFO, "Loading server properties");
  try {
    if (!data || data->empty()) {
      valid_ = false;
      log(logging::ERROR,
          "Failed to load server information from the database. Please make sure the database "
          "is up to date.");
      return;
    }
    if (data->size() != kRowValues)
      throw ValueError("the server row has " + std::to_string(data->size()) + " values, expected " +
                       std::to_string(kRowValues));
    const Row& r = *data;
    name = r[0];
    ip = r[1];
    port = r[2];
    const Value worldValue = r[3];
    const Value dirValue = r[4];
    maxPlayers = r[5];
    const Value jarValue = r[8];
    autostart_ = r[9];
    defaultLevel = r[10];
    daemon_id = r[11];
    announceSave = r[12];
    kickDelay = r[13];
    autosave = r[14];
    jardir = r[15];
    const Value suspendedValue = r[16];
    template_ = r[17];
    setup = r[18];
    prev_jarfile = r[19];
    paramString_ = r[20];
    crash_check = r[21];
    quota = r[22];

    memory = intOrZero(r[6]);
    startMemory = intOrZero(r[7]);
    if (empty(maxPlayers)) maxPlayers = Value(8);
    if (memory == 0) memory = Global::advanced.defaultRam;
    if (startMemory == 0 || startMemory > memory) startMemory = memory;
    world = empty(worldValue) ? Global::advanced.defaultServerWorld : Global::file(worldValue);
    if (empty(ip)) ip = Value(Global::advanced.defaultServerIp);
    jarfile = empty(jarValue) ? Global::advanced.defaultJar : Global::file(jarValue);
    if (empty(daemon_id)) daemon_id = Value(Global::advanced.defaultServerDmnId);
    suspended_ = suspendedValue == Value(1) || suspendedValue == Value("1");

    dir_ = Global::file(dirValue);
    if (dir_.empty() || dir_ == "none") {
      log(logging::WARN, "Invalid base directory \"" + dir_ + "\"");
      valid_ = false;
      return;
    }
    svDir_ = fs::join(baseDir, dir_);
    if (state_ == "stopped" || !cfg) cfg = std::make_unique<SvConfig>(this, jarfile);
  } catch (const std::exception& e) {
    log(logging::DEBUG, "Cannot load server " + std::to_string(id_) + ": " + e.what());
    valid_ = false;
    throw;
  }

  if (!sameDaemon(daemon_id, Global::id)) {
    log(logging::INFO, "Server does not belong to this daemon (" + shown(daemon_id) +
                           " != " + std::to_string(Global::id) + ")");
    valid_ = false;
    quitting_ = true;
    if (initialized) stop();
    return;
  }

  // A name the start refuses gets no directory: it would only be left
  // behind in the servers directory.
  if (validDirName(dir_) && !fs::lexists(svDir_)) {
    try {
      createDirectory();
    } catch (const OsError& e) {
      log(logging::DEBUG,
          "Failed to create server directory for " + std::to_string(id_) + ": " + e.what());
    }
  }

  if (loadSettings && !settingsLocked) {
    std::weak_ptr<MinecraftInstance> weak = weak_from_this();
    PanelSettings::loadSettings(refreshSettingKeys, [weak](KestrovaneCursor* c, std::any&) {
      if (auto self = weak.lock()) self->cbSettingsRefreshed(c);
    });
  }
}

void MinecraftInstance::createDirectory() {
  if (Global::multiuser) {
    availableUserAgent().initialize(*this);
    return;
  }
  // One level inside the servers directory, made relative to a descriptor
  // of it: dir_ is a single sanitised name, so nothing else can be created.
  UniqueFd base(::open(baseDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!base) throw OsError::fromErrno(errno, baseDir);
  if (::mkdirat(base.get(), dir_.c_str(), 0777) != 0) throw OsError::fromErrno(errno, svDir_);
  chmod(svDir_);
}

// --- panel settings ---

std::map<std::string, Value> MinecraftInstance::settingsMap(KestrovaneCursor* res) {
  std::map<std::string, Value> m;
  if (!res) return m;
  for (const Row& row : *res) {
    if (row.size() < 2) continue;
    m[row[0].isText() ? row[0].asText() : row[0].str()] = row[1];
  }
  return m;
}

void MinecraftInstance::applySettings(const std::map<std::string, Value>& s, bool startList) {
  auto integer = [&](const char* key, std::int64_t& field) {
    field = Global::dictIntVal(s, key, field);
  };
  // Stored in milliseconds, held in seconds; floor division.
  auto seconds = [&](const char* key, std::int64_t& field) {
    const std::int64_t ms = Global::dictIntVal(s, key, field * 1000);
    field = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
  };
  auto atLeastZero = [&](const char* key, std::int64_t& field) {
    field = std::max<std::int64_t>(0, Global::dictIntVal(s, key, field));
  };
  auto text = [&](const char* key, std::string& field) {
    auto it = s.find(key);
    if (it == s.end()) return;
    field = it->second.isText() ? it->second.asText()
                                : (it->second.isNull() ? std::string() : it->second.str());
  };
  if (startList) {
    integer("pongMode", pongMode);
    integer("pingTimeout", pingTimeout);
    integer("allowTimeouts", allowTimeouts);
    integer("pingInterval", pingInterval);
    integer("restartDelay", restartDelay);
    integer("crashRestartDelay", crashRestartDelay);
    integer("rateLimit", rateLimit_);
    integer("saveInterval", saveInterval);
  }
  seconds("userBackupDelay", userBackupDelay);
  seconds("userSaveDelay", userSaveDelay);
  integer("keepBackupCount", keepBackupCount);
  if (startList) seconds("resourceCheckInterval", resourceCheckDelay);
  integer("savePlayerInfo", savePlayerInfo);
  atLeastZero("maxChatLines", maxChatLines);
  atLeastZero("maxLogLines", maxLogLines);
  seconds("pluginScanDelay", pluginScanDelay);
  text("minecraftEula", minecraftEula);
  if (startList) integer("additionalPorts", additionalPorts);
}

void MinecraftInstance::start(std::optional<std::string> jarfileArg) {
  // "none" is how the panel names no executable.
  if (jarfileArg && *jarfileArg == "none") jarfileArg.reset();
  // A template set-up still prepares the directory: no start until it ends,
  // unless it has taken too long (its worker is left to finish alone).
  if (setupProcess) {
    const auto timeout = std::chrono::seconds(Global::templateSetupTimeout);
    if (setupProcess->started + timeout > SetupProcess::Clock::now()) {
      log(logging::INFO, "Setup in progres, not starting...");
      return;
    }
    log(logging::ERROR, "Setup timed out...");
    setupProcess.reset();
  }
  if (moveMark && moveMark->blocksStart()) {
    log(logging::INFO, "Server move in progress, not starting...");
    return;
  }
  if ((process && process->pid() != 0 && process->running()) ||
      (!process && state_ == "running" && adoptedAlive())) {
    log(logging::INFO, "Server already running");
    return;
  }
  // A start waiting for its start event's answer goes on with it.
  if (state_ == "starting" && startWaiting) {
    log(logging::INFO, "Server currently starting, ignoring start command");
    return;
  }
  if (state_ == "starting" || state_ == "running") {
    log(logging::INFO, "Server currently " + state_ + " but process has gone away, restarting");
    restart(false);
    return;
  }
  if (state_ != "stopped") {
    log(logging::INFO, "Server currently " + state_ + ", ignoring start command");
    return;
  }
  if (quitting_) {
    log(logging::INFO, "Not starting, instance is quitting");
    return;
  }
  // An earlier start still loads its settings and row: a second one would
  // restart the server that the first is about to launch.
  if (startPending) {
    log(logging::INFO, "Server currently starting, ignoring start command");
    return;
  }
  if (stopCBTimer) stopCBTimer->stop();
  settingsLocked = true;
  startPending = true;
  auto context = std::make_shared<StartContext>();
  context->jarfile = std::move(jarfileArg);
  context->stage = "settings";
  context->retry = retryStart_;
  std::weak_ptr<MinecraftInstance> weak = weak_from_this();
  try {
    PanelSettings::loadSettings(
        startSettingKeys,
        [weak, context](KestrovaneCursor* c, std::any&) {
          if (auto self = weak.lock()) self->cbSettingsLoaded(c, context);
        },
        [weak, context](KestrovaneCursor*, std::any&) {
          if (auto self = weak.lock()) self->cbError(context);
        });
  } catch (...) {
    // The request never left: no answer would ever clear the lock.
    settingsLocked = false;
    startPending = false;
    throw;
  }
}

void MinecraftInstance::cbSettingsLoaded(KestrovaneCursor* res,
                                         const std::shared_ptr<StartContext>& context) {
  context->stage = "instance";
  settingsLocked = false;
  applySettings(settingsMap(res), true);
  std::weak_ptr<MinecraftInstance> weak = weak_from_this();
  loadCb(
      id_,
      [weak, context](KestrovaneCursor* c) {
        if (auto self = weak.lock()) self->cbStart(c, context);
      },
      [weak, context](KestrovaneCursor*) {
        if (auto self = weak.lock()) self->cbError(context);
      });
}

void MinecraftInstance::cbSettingsRefreshed(KestrovaneCursor* res) {
  if (settingsLocked) return;
  applySettings(settingsMap(res), false);
}

void MinecraftInstance::startAgain() {
  retryStart_ = true;
  try {
    start();
  } catch (...) {
    retryStart_ = false;
    throw;
  }
  retryStart_ = false;
}

void MinecraftInstance::cbError(const std::shared_ptr<StartContext>& context) {
  settingsLocked = false;
  startPending = false;
  log(logging::WARN, "Error loading server " + context->stage + ".");
  if (!context->retry || quitting_) return;
  // The server is wanted back: try again once the database may answer. A
  // stop or kill clears the callback, and with it the retry.
  const std::int64_t delay =
      std::max<std::int64_t>(500, crashRestartDelay != 0 ? crashRestartDelay : restartDelay);
  log(logging::INFO, "Trying the start again in " + std::to_string(delay) + " ms");
  std::weak_ptr<MinecraftInstance> weak = weak_from_this();
  setStopCB(
      [weak] {
        if (auto self = weak.lock()) self->startAgain();
      },
      delay);
  if (stopCBTimer) stopCBTimer->start();
}

}  // namespace kv
