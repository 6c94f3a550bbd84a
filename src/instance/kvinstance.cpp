// MinecraftInstance: construction, the console buffer, poller registration
// and removal, what a server without a process can honestly do for start,
// stop and commands, and the changes the template set-up, the move and the
// plugin installer make through their views. BaseDirLock lives in the header.

#include "instance/kvinstance.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <ostream>
#include <random>

#include "base/errors.h"
#include "base/fs.h"
#include "base/globals.h"
#include "base/logging/logging.h"
#include "base/serverdir.h"
#include "base/strings.h"
#include "base/unique_fd.h"
#include "base/utf8.h"

namespace kv {

std::map<std::string, std::shared_ptr<BaseDirLock>> MinecraftInstance::baseDirLock;

namespace {

double wallNow() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// The id as an integer: a number cut toward zero, a text holding a whole
// decimal number; any other text gives 0. Null is the caller's error.
int toServerId(const Value& id) {
  try {
    const std::int64_t v = Global::toInt(id);
    if (v < INT32_MIN || v > INT32_MAX) return 0;
    return static_cast<int>(v);
  } catch (const ValueError&) {
    return 0;
  }
}

}  // namespace

void MinecraftInstance::probeProcessStats(std::ostream& out, const std::string& statFile) {
  std::ifstream in(statFile);
  std::string line;
  std::string why;
  if (!in.is_open()) {
    why = std::string(std::strerror(errno)) + ": '" + statFile + "'";
  } else if (!std::getline(in, line) || line.empty()) {
    why = "cannot read '" + statFile + "'";
  }
  if (why.empty()) return;
  processStatsAvailable = false;
  out << "Failed to load resource reporting module, functionality disabled. (" << why << ")"
      << std::endl;
}

MinecraftInstance::MinecraftInstance(Key, ServerHost& host) : host_(host) {}

MinecraftInstance::~MinecraftInstance() {
  unwatchEnd();
  unwatchBackupOutput();
}

MinecraftInstance::Ptr MinecraftInstance::create(const Value& id, const Row* data,
                                                 ServerHost& host) {
  auto self = std::make_shared<MinecraftInstance>(Key{}, host);
  self->construct(id, data);
  return self;
}

void MinecraftInstance::construct(const Value& idValue, const Row* row) {
  if (idValue.isNull()) throw TypeError("A server id is required");
  id_ = toServerId(idValue);
  daemon_id = Value(Global::id);
  readStdoutBytes = Global::advanced.readStdoutBytes;
  writeStdinBytes = Global::advanced.writeStdinBytes;
  cmdQueueLimit = Global::advanced.serverCmdQueueLimit;
  state_ = "stopped";

  const Global::Docker& d = Global::docker;
  dockerEnabled = d.enabled;
  dockerMounts = d.mounts;
  dockerArguments = d.arguments;
  dockerCommand = d.command;
  dockerStopCommand = d.stopCommand;
  dockerKillCommand = d.killCommand;
  dockerPidCommand = d.pidCommand;
  dockerMaskIp = d.maskIp;
  dockerImage = d.image;
  dockerCpuFactor = d.cpuFactor;
  dockerMemoryAdd = d.memoryAdd;
  dockerIp = "";
  dockerCleanup = d.cleanup;
  dockerCleanupCommand = d.cleanupCommand;

  baseDir = Global::serversDir;
  pidFile = fs::join(baseDir, std::to_string(id_) + ".pid");
  launchFile = fs::join(baseDir, std::to_string(id_) + ".launch");

  refresh(row, true);
  if (!valid_) return;

  quitting_ = false;

  // Seeded with id x 10000 + now, so two instances made in the same instant
  // draw differently.
  const double seed = id_ * 10000.0 + wallNow();
  std::seed_seq seq{static_cast<std::uint64_t>(seed * 1000.0)};
  std::mt19937_64 gen(seq);
  const double add = std::max(0, Global::advanced.randomDelayAdd);
  randomDelay = add > 0 ? std::uniform_real_distribution<double>(0.0, add)(gen) : 0.0;

  pingTimer.emplace(
      0, [this] { ping(); }, true);
  saveTimer.emplace(
      0, [this] { saveWorld(); }, true);
  backupTimer.emplace(
      Global::advanced.backupTimerIval, [this] { getBackupStatus(); }, false);
  unpackTimer.emplace(
      Global::advanced.unpackTimerIval, [this] { getUnpackStatus(); }, false);
  stopTimer.emplace(
      300, [this] { stopStep(false); }, true);
  stopCBTimer.emplace(
      0, [this] { callStopCB(); }, true);
  logFileWatcher.emplace(
      500, [this] { checkLogFile(); }, false);

  if (!cfg) cfg = std::make_unique<SvConfig>(this, "");
  prepareRe();
  savePlayerInfo = 2;
  initialized = true;
  // The core registers the valid instance it is handed (construction step
  // "register with the core"). The chat commands load in the background.
  loadChatCommands();
  downloadCheckTimer.emplace(
      Global::advanced.dlCheckTimerIval, [this] { downloadCheck(); }, false);
}

// --- console buffer ---

namespace {
// The console buffer's time stamp for `now`, formatted once per second (a
// flooding server gives many lines a second). Main loop only, like the
// buffer; thread-local all the same.
const std::string& consoleStamp(std::time_t now) {
  thread_local std::time_t second = -1;
  thread_local std::string format;
  thread_local std::string stamp;
  const std::string& wanted = Global::advanced.serverConsoleDateFmt;
  if (now != second || format != wanted) {
    char buf[128];
    std::tm tm{};
    localtime_r(&now, &tm);
    const std::size_t n = std::strftime(buf, sizeof buf, wanted.c_str(), &tm);
    stamp.assign(buf, n);
    second = now;
    format = wanted;
  }
  return stamp;
}
}  // namespace

void MinecraftInstance::log(int level, const std::string& msg, bool consoleOnly) const {
  if (consoleOnly && level < logging::INFO) return;
  // Text is valid UTF-8 as a rule: only other text is copied to be repaired.
  std::string repaired;
  const bool valid = utf8::isValid(msg);
  if (!valid) repaired = Global::saveDecode(msg);
  const std::string& text = valid ? msg : repaired;
  if (!consoleOnly) kv::log(level, "server %s: %s", id_, text);
  if (level < logging::INFO) return;
  const std::string& stamp = consoleStamp(std::time(nullptr));
  std::string line;
  line.reserve(stamp.size() + 14 + text.size());
  line += stamp;
  line += ' ';
  const std::size_t at = line.size();
  line += text;
  pushConsoleLine(std::move(line), at);
}

void MinecraftInstance::logServerLine(const std::string& label, const std::string& text,
                                      bool consoleOnly, bool valid) const {
  const int level = label.empty() ? logging::DEBUG : logging::INFO;
  if (consoleOnly && level < logging::INFO) return;
  // "[Server] <label> <text>" built once, in place behind the time stamp,
  // in the room of an entry the buffer dropped.
  const std::string& stamp = consoleStamp(std::time(nullptr));
  std::string line = logLines.room();
  line.reserve(stamp.size() + 24 + label.size() + text.size());
  line += stamp;
  line += ' ';
  const std::size_t at = line.size();
  line += "[Server] ";
  line += label;
  line += ' ';
  line += text;
  const std::string_view msg(line.data() + at, line.size() - at);
  if (!valid && !utf8::isValid(msg)) {
    log(level, std::string(msg), consoleOnly);
    return;
  }
  if (!consoleOnly) kv::log(level, "server %s: %s", id_, msg);
  if (level < logging::INFO) return;
  pushConsoleLine(std::move(line), at);
}

void MinecraftInstance::pushConsoleLine(std::string line, std::size_t at) const {
  // The console never shows the daemon's directory tree: the server's own
  // directory first (so a server inside the base directory vanishes whole),
  // a container's bind address as its configured one, then the base.
  strings::replaceIn(line, svDir_.empty() ? Global::serversDir : svDir_, "", at);
  if (dockerEnabled && !dockerIp.empty() && dockerMaskIp) {
    const std::string bind = ip.isText() ? ip.asText() : (ip.isNull() ? "" : ip.str());
    strings::replaceIn(line, bind, dockerIp, at);
  }
  strings::replaceIn(line, Global::baseDir, "", at);
  if (line.size() == at || line[at] != '[') line.insert(at, "[Kestrovane] ");
  if (!Global::advanced.cbServerLogLine.empty()) {
    // The console-line script may keep the line out or rewrite it; the line
    // reaches the buffer with its answer, in order. Its own messages are
    // DEBUG, so they never come back here. The instance is never const
    // itself; only this entry is.
    auto* self = const_cast<MinecraftInstance*>(this);
    self->callback(
        "cbServerLogLine", logLineEventVars(),
        [self](bool goesOn) {
          if (goesOn) self->keepLogLine(self->_lastLogLine);
        },
        [self, line = std::move(line)] { self->_lastLogLine = line; });
    return;
  }
  keepLogLine(std::move(line));
}

void MinecraftInstance::keepLogLine(std::string line) const {
  logLines.push(std::move(line), maxLogLines > 0 ? static_cast<std::size_t>(maxLogLines) : 0);
}

// --- poller and registry ---

void MinecraftInstance::register_() {
  registered = true;
  fd = fileno();
  if (fd >= 0) host_.pollRegister(fd, id_);
}

void MinecraftInstance::unregister() {
  registered = false;
  host_.pollUnregister(fd);
}

void MinecraftInstance::delete_() {
  if (!quitting_) return;
  host_.unregisterServer(*this);
  valid_ = false;
  // How its last backup ended goes with the server: a server of the same id
  // later (a new one, or this one moved back) starts without it. A command
  // that ends after this writes none.
  forgotten_ = true;
  clearBackupRecord();
}

// --- ManagedServer ---

std::string MinecraftInstance::autostart() const {
  if (autostart_.isText()) return autostart_.asText();
  if (autostart_.isNull()) return "";
  return autostart_.str();
}

bool MinecraftInstance::scriptRunning() const {
  // Pending events still have their callers' work to do (a player's save,
  // the stop itself).
  return scripts.lastAlive() || eventPending();
}

void MinecraftInstance::stopTimers() {
  for (auto* t : {&pingTimer, &saveTimer, &backupTimer, &unpackTimer, &stopTimer, &stopCBTimer,
                  &logFileWatcher})
    if (*t) (*t)->stop();
}

// --- ConfigServer ---

std::string MinecraftInstance::jardirSetting() const {
  return jardir.text();
}

std::string MinecraftInstance::paramString() const {
  return paramString_.text();
}

void MinecraftInstance::chmod(const std::string&) {}

std::shared_ptr<ServerDir> MinecraftInstance::files() const {
  const FilesFor now{Global::multiuser, Global::ua.get(), svDir_};
  std::lock_guard<std::mutex> lock(filesLock_);
  if (files_ && filesFor_ == now) return files_;
  if (now.multiuser)
    files_ = std::make_shared<AgentServerDir>(Global::ua, *this);
  else
    files_ = std::make_shared<HostServerDir>(svDir_);
  filesFor_ = now;
  return files_;
}

// --- what the template set-up and the move change ---

void MinecraftInstance::beginSetup(std::shared_ptr<SetupProcess> setup) {
  setupProcess = std::move(setup);
}

bool MinecraftInstance::endSetup(const SetupProcess& setup, bool failed) {
  if (setupProcess.get() != &setup) return false;
  setupProcess.reset();
  if (failed) state_ = "stopped";
  return true;
}

std::shared_ptr<MoveMark> MinecraftInstance::beginMove() {
  suspended_ = true;
  moveMark = std::make_shared<MoveMark>();
  return moveMark;
}

void MinecraftInstance::movedAway() {
  moveMark = std::make_shared<MoveMark>(MoveMark::HandedOver);
}

void MinecraftInstance::beginPluginDownload(const PluginDownloadParams& what) {
  pluginDownload->start(what);
  if (downloadCheckTimer) downloadCheckTimer->start();
}

// --- timer operations ---

void MinecraftInstance::callStopCB() {
  if (!stopCallback) return;
  // A copy runs, so the callback may replace stopCallback while it runs
  // without destroying itself. Cleared afterwards, also what the callback
  // installed; a callback that throws stays set.
  const std::function<void()> cb = stopCallback;
  cb();
  stopCallback = nullptr;
}

}  // namespace kv
