// KestrovaneDaemon::loadConfig: every key of kestrovane.conf that a reload
// may change. The keys are read into a copy of the settings, each with the
// setting's current value as its default, bounded where a value would break
// the daemon, and the copy is applied in one step at the end.

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "base/kvconfigparser.h"
#include "base/logging/logging.h"
#include "core/kestrovane.h"
#include "core/kestrovane_keys.h"
#include "core/startup_paths.h"

namespace kv {
namespace {

// Warnings are logged after the settings have been applied, in the order in
// which they arose.
using Warnings = std::vector<std::string>;

// Keeps `current` when `value` is below `least`, with a warning that names the key.
template <typename T>
T atLeast(const char* key, T value, T least, T current, Warnings& warnings) {
  if (value >= least) return value;
  warnings.push_back("Configuration value " + std::string(key) + " = " + std::to_string(value) +
                     " is below " + std::to_string(least) + ", keeping " + std::to_string(current));
  return current;
}

// Keeps `current` when `value` lies outside least..most, with a warning that
// names the key.
template <typename T>
T within(const char* key, T value, T least, T most, T current, Warnings& warnings) {
  if (value >= least && value <= most) return value;
  warnings.push_back("Configuration value " + std::string(key) + " = " + std::to_string(value) +
                     " is outside " + std::to_string(least) + ".." + std::to_string(most) +
                     ", keeping " + std::to_string(current));
  return current;
}

// Like atLeast for a number that must be greater than 0.
double positive(const char* key, double value, double current, Warnings& warnings) {
  if (value > 0) return value;
  warnings.push_back("Configuration value " + std::string(key) + " = " + std::to_string(value) +
                     " is not above 0, keeping " + std::to_string(current));
  return current;
}

void readDaemonWide(const KvConfigParser& cfg, const std::string& baseDir, Global::Settings& s,
                    Warnings& warnings) {
  constexpr const char* k = "kestrovane";
  auto path = [&](const char* key, const std::string& current) {
    return cfgDir(baseDir, cfgkeys::text(cfg, k, key, current));
  };
  s.defaultConfigFile = path("defaultConfigFile", s.defaultConfigFile);
  s.scriptsFile = path("scriptsFile", s.scriptsFile);
  s.configsFile = path("configsFile", s.configsFile);
  s.ip = cfgkeys::text(cfg, k, "ip", s.ip);
  s.externalIp = cfgkeys::text(cfg, k, "externalIp", s.ip);  // follows ip unless set
  // Read wide: a port beyond the int range is just as invalid as 70000,
  // which the socket layer would otherwise cut down to 16 bits.
  s.port = static_cast<int>(within<std::int64_t>("port", cfgkeys::integer64(cfg, k, "port", s.port),
                                                 1, 65535, s.port, warnings));
  s.maxConnections = cfgkeys::integer(cfg, k, "maxConnections", s.maxConnections);
  s.maxClientConnections = cfgkeys::integer(cfg, k, "maxClientConnections", s.maxClientConnections);
  s.dbString = cfgkeys::text(cfg, k, "database", s.dbString);
  s.dbUser = cfgkeys::text(cfg, k, "dbUser", s.dbUser);
  s.dbPassword = cfgkeys::text(cfg, k, "dbPassword", s.dbPassword);
  s.dbCharset = cfgkeys::text(cfg, k, "dbCharset", s.dbCharset);
  s.dbThreads = atLeast("dbThreads", cfgkeys::integer(cfg, k, "dbThreads", s.dbThreads), 1,
                        s.dbThreads, warnings);

  // The key is in milliseconds, the setting in whole seconds. A time-out of
  // 0 s would abandon every query at once, so anything under a second is 1 s;
  // an hour is the most (the pool's timers and the SQLite busy wait count in
  // milliseconds and must not overflow).
  constexpr std::int64_t maxQueryTimeoutMs = 3600 * 1000;
  std::int64_t ms = cfgkeys::integer64(cfg, k, "dbQueryTimeout",
                                       static_cast<std::int64_t>(s.dbQueryTimeout) * 1000);
  if (ms < 1000) {
    warnings.push_back("Configuration value dbQueryTimeout = " + std::to_string(ms) +
                       " is below 1000 ms, using 1 second");
    s.dbQueryTimeout = 1;
  } else if (ms > maxQueryTimeoutMs) {
    warnings.push_back("Configuration value dbQueryTimeout = " + std::to_string(ms) + " is above " +
                       std::to_string(maxQueryTimeoutMs) + " ms, using " +
                       std::to_string(maxQueryTimeoutMs / 1000) + " seconds");
    s.dbQueryTimeout = static_cast<int>(maxQueryTimeoutMs / 1000);
  } else {
    s.dbQueryTimeout = static_cast<int>(ms / 1000);
  }

  s.password = cfgkeys::text(cfg, k, "password", s.password);
  // No default: an absent key admits every address. A key without a single
  // valid network admits nobody, which the operator should hear about.
  s.allowedIps = cfgkeys::ipList(cfg, k, "allowedIps");
  if (s.allowedIps && s.allowedIps->empty())
    warnings.push_back(
        "Configuration value allowedIps holds no valid network: no control "
        "connection will be admitted");
  s.daemonCheckInterval =
      std::max(cfgkeys::integer(cfg, k, "daemonCheckInterval", s.daemonCheckInterval), 2000);
  s.logCommands = cfgkeys::boolean(cfg, k, "logCommands", s.logCommands);
  s.logServerConsole = cfgkeys::text(cfg, k, "logServerConsole", s.logServerConsole);
  s.deleteAfterMove = cfgkeys::boolean(cfg, k, "deleteAfterMove", s.deleteAfterMove);
  s.requireTlsForMove = cfgkeys::boolean(cfg, k, "requireTlsForMove", s.requireTlsForMove);
  s.singleScriptPerServer =
      cfgkeys::boolean(cfg, k, "singleScriptPerServer", s.singleScriptPerServer);
}

void readNetwork(const KvConfigParser& cfg, Global::Settings& s, Warnings& warnings) {
  constexpr const char* k = "kestrovane";
  auto& a = s.advanced;
  a.tcpKeepAlive = cfgkeys::boolean(cfg, k, "tcpKeepAlive", a.tcpKeepAlive);
  a.ftpTcpKeepAlive = cfgkeys::boolean(cfg, k, "ftpTcpKeepAlive", a.ftpTcpKeepAlive);
  a.tcpKeepAliveIdle = cfgkeys::integer(cfg, k, "tcpKeepAliveIdle", a.tcpKeepAliveIdle);
  a.tcpKeepAliveInterval = cfgkeys::integer(cfg, k, "tcpKeepAliveInterval", a.tcpKeepAliveInterval);
  a.tcpKeepAliveCount = cfgkeys::integer(cfg, k, "tcpKeepAliveCount", a.tcpKeepAliveCount);
  // The socket creators apply this as the default time-out of every new
  // network socket (<= 0: none).
  a.tcpTimeout = cfgkeys::number(cfg, k, "tcpTimeout", a.tcpTimeout);
  a.varMatch = cfgkeys::text(cfg, k, "varMatch", a.varMatch);
  a.varExpandRecursion = atLeast(
      "varExpandRecursion", cfgkeys::integer(cfg, k, "varExpandRecursion", a.varExpandRecursion), 1,
      a.varExpandRecursion, warnings);
  a.downloadTimeout = cfgkeys::integer(cfg, k, "downloadTimeout", a.downloadTimeout);
  a.downloadUserAgent = cfgkeys::text(cfg, k, "downloadUserAgent", a.downloadUserAgent);
  a.downloadUserAgentPlugins =
      cfgkeys::text(cfg, k, "downloadUserAgentPlugins", a.downloadUserAgentPlugins);
  a.downloadAddVersionInfo =
      cfgkeys::boolean(cfg, k, "downloadAddVersionInfo", a.downloadAddVersionInfo);
  a.secureDownloads = cfgkeys::boolean(cfg, k, "secureDownloads", a.secureDownloads);
  if (auto v = cfgkeys::text(cfg, k, "caBundle")) a.caBundle = *v;
  a.downloadCookieTimeout =
      cfgkeys::integer(cfg, k, "downloadCookieTimeout", a.downloadCookieTimeout);
  // "auto" (exactly) asks for the first system bundle that loads; any other
  // value is the operator's and stays untested. Global::caBundle() resolves
  // it when a TLS or download user first needs it.
}

void readAnnouncement(const KvConfigParser& cfg, Global::Settings& s) {
  constexpr const char* k = "kestrovane";
  s.memory = cfgkeys::integer64(cfg, k, "totalMemory", s.memory);
  s.name = cfgkeys::text(cfg, k, "name", s.name);
  s.safeConfSections = cfgkeys::text(cfg, k, "safeConfSections", s.safeConfSections);
  s.templateSetupTimeout = cfgkeys::integer(cfg, k, "templateSetupTimeout", s.templateSetupTimeout);
  s.templatesDisabled = cfgkeys::boolean(cfg, k, "templatesDisabled", s.templatesDisabled);

  s.forbiddenFiles = cfgkeys::text(cfg, "ftp", "forbiddenFiles", s.forbiddenFiles);
  s.ftpTempPassCrypt = cfgkeys::text(cfg, "ftp", "ftpTempPassCrypt", s.ftpTempPassCrypt);
}

void readServerDefaults(const KvConfigParser& cfg, Global::Settings& s, Warnings& warnings) {
  auto& a = s.advanced;
  constexpr const char* mc = "minecraft";
  a.defaultRam = cfgkeys::integer(cfg, mc, "memory", a.defaultRam);
  a.defaultJava = cfgkeys::text(cfg, mc, "java", a.defaultJava);
  a.defaultJar = cfgkeys::text(cfg, mc, "jar", a.defaultJar);
  a.minecraftEulaFile = cfgkeys::text(cfg, mc, "eulaFile", a.minecraftEulaFile);
  a.minecraftEulaContent = cfgkeys::text(cfg, mc, "eulaContent", a.minecraftEulaContent);

  constexpr const char* bk = "backup";
  s.backupCmd = cfgkeys::text(cfg, bk, "command", s.backupCmd);
  s.packFile = cfgkeys::text(cfg, bk, "packFile", s.packFile);
  s.tempFtpUser = cfgkeys::text(cfg, bk, "tempFtpUser", s.tempFtpUser);

  constexpr const char* sys = "system";
  s.userFormat = cfgkeys::text(cfg, sys, "userFormat", s.userFormat);
  s.groupFormat = cfgkeys::text(cfg, sys, "groupFormat", s.groupFormat);
  s.quotaCheckDelay = std::max(cfgkeys::integer(cfg, sys, "quotaCheckDelay", s.quotaCheckDelay), 1);
  // The quota arithmetic divides by the block size.
  s.quotaBlockSize =
      atLeast("quotaBlockSize", cfgkeys::integer(cfg, sys, "quotaBlockSize", s.quotaBlockSize), 1,
              s.quotaBlockSize, warnings);
  s.packCmd = cfgkeys::text(cfg, sys, "packCmd", s.packCmd);
  s.unpackCmd = cfgkeys::text(cfg, sys, "unpackCmd", s.unpackCmd);
  s.fileFilter = cfgkeys::text(cfg, sys, "fileFilter", s.fileFilter);
}

void readAdvanced(const KvConfigParser& cfg, Global::Settings& s, Warnings& warnings) {
  constexpr const char* adv = "advanced";
  auto& a = s.advanced;
  // An integer key with the least value that keeps the daemon working.
  auto bounded = [&](const char* key, int current, int least) {
    return atLeast(key, cfgkeys::integer(cfg, adv, key, current), least, current, warnings);
  };
  a.randomDelayAdd = bounded("randomDelayAdd", a.randomDelayAdd, 0);
  // Repeating timers: an interval of 0 would fire on every loop turn.
  a.backupTimerIval = bounded("backupTimerIval", a.backupTimerIval, 1);
  a.unpackTimerIval = bounded("unpackTimerIval", a.unpackTimerIval, 1);
  a.dlCheckTimerIval = bounded("downloadCheckTimerIval", a.dlCheckTimerIval, 1);
  a.defaultServerDmnId = cfgkeys::integer(cfg, adv, "defaultServerDaemonId", a.defaultServerDmnId);
  a.serverStopWaitTime = bounded("serverStopWaitTime", a.serverStopWaitTime, 1);
  a.serverStopRetries = bounded("serverStopRetries", a.serverStopRetries, 0);
  a.serverTermWaitTime = bounded("serverTermWaitTime", a.serverTermWaitTime, 0);
  a.serverKillWaitTime = bounded("serverKillWaitTime", a.serverKillWaitTime, 0);
  a.serverFailWaitTime = bounded("serverFailWaitTime", a.serverFailWaitTime, 0);
  // Byte counts of one read or write, and the command queue (a limit of 0
  // would drop every console command, the stop commands included).
  a.readStdoutBytes = bounded("readStdoutBytes", a.readStdoutBytes, 1);
  a.writeStdinBytes = bounded("writeStdinBytes", a.writeStdinBytes, 1);
  a.serverCmdQueueLimit = bounded("serverCmdQueueLimit", a.serverCmdQueueLimit, 1);
  a.serverConsoleDateFmt =
      cfgkeys::text(cfg, adv, "serverConsoleDateFormat", a.serverConsoleDateFmt);
  a.readClientBytes = bounded("readClientBytes", a.readClientBytes, 1);
  a.defaultServerWorld = cfgkeys::text(cfg, adv, "defaultServerWorld", a.defaultServerWorld);
  a.defaultServerIp = cfgkeys::text(cfg, adv, "defaultServerIp", a.defaultServerIp);
  a.cfgMaxParamSections = bounded("cfgMaxParamSections", a.cfgMaxParamSections, 0);
  a.cfgMaxParams = bounded("cfgMaxParams", a.cfgMaxParams, 0);
  // The first four slots hold the built-in rules of the force-config reader.
  a.cfgMaxForceSettings = bounded("cfgMaxForceSettings", a.cfgMaxForceSettings, 4);
  a.cbServerStart = cfgkeys::text(cfg, adv, "callbackServerStart", a.cbServerStart);
  a.cbServerStop = cfgkeys::text(cfg, adv, "callbackServerStop", a.cbServerStop);
  a.cbServerLogLine = cfgkeys::text(cfg, adv, "callbackServerLogLine", a.cbServerLogLine);
  a.cbServerChatMsg = cfgkeys::text(cfg, adv, "callbackServerChatMessage", a.cbServerChatMsg);
  a.cbServerPlrConn = cfgkeys::text(cfg, adv, "callbackServerPlayerConnected", a.cbServerPlrConn);
  a.cbServerPlrDisc =
      cfgkeys::text(cfg, adv, "callbackServerPlayerDisconnected", a.cbServerPlrDisc);
}

void readDocker(const KvConfigParser& cfg, Global::Settings& s, Warnings& warnings) {
  constexpr const char* dk = "docker";
  auto& d = s.docker;
  d.enabled = cfgkeys::boolean(cfg, dk, "enabled", d.enabled);
  if (d.enabled && !s.multiuser) {
    d.enabled = false;
    warnings.push_back(
        "DOCKER: The daemon needs to run in multiuser mode for Docker support to work.");
    warnings.push_back("DOCKER: See the \"multiuser\" setting in the kestrovane.conf");
    return;
  }
  if (!d.enabled) return;  // the other keys are read only while containers are on
  d.user = cfgkeys::text(cfg, dk, "user", d.user);
  d.group = cfgkeys::text(cfg, dk, "group", d.group);
  d.docker = cfgkeys::text(cfg, dk, "docker", d.docker);
  d.image = cfgkeys::text(cfg, dk, "image", d.image);
  d.memoryAdd = atLeast("memoryAdd", cfgkeys::integer(cfg, dk, "memoryAdd", d.memoryAdd), 0,
                        d.memoryAdd, warnings);
  d.cpuFactor = positive("cpuFactor", cfgkeys::number(cfg, dk, "cpuFactor", d.cpuFactor),
                         d.cpuFactor, warnings);
  d.maskIp = cfgkeys::boolean(cfg, dk, "maskIp", d.maskIp);
  d.volumeFormat = cfgkeys::text(cfg, dk, "volumeFormat", d.volumeFormat);
  d.envFormat = cfgkeys::text(cfg, dk, "envFormat", d.envFormat);
  d.mounts = cfgkeys::text(cfg, dk, "mounts", d.mounts);
  d.arguments = cfgkeys::text(cfg, dk, "arguments", d.arguments);
  d.command = cfgkeys::text(cfg, dk, "command", d.command);
  d.stopCommand = cfgkeys::text(cfg, dk, "stopCommand", d.stopCommand);
  d.killCommand = cfgkeys::text(cfg, dk, "killCommand", d.killCommand);
  d.pidCommand = cfgkeys::text(cfg, dk, "pidCommand", d.pidCommand);
  if (auto v = cfgkeys::text(cfg, dk, "override")) d.override = DockerSettings::parseOverride(*v);
  d.cleanup = cfgkeys::boolean(cfg, dk, "cleanup", d.cleanup);
  d.cleanupCommand = cfgkeys::text(cfg, dk, "cleanupCommand", d.cleanupCommand);
}

}  // namespace

void KestrovaneDaemon::loadConfig(const KvConfigParser& cfg) {
  Global::Settings s = Global::current();
  Warnings warnings;
  readDaemonWide(cfg, baseDir, s, warnings);
  readNetwork(cfg, s, warnings);
  readAnnouncement(cfg, s);
  readServerDefaults(cfg, s, warnings);
  readAdvanced(cfg, s, warnings);
  readDocker(cfg, s, warnings);
  Global::apply(s);
  for (const auto& w : warnings) kv::warning("%s", w);
}

}  // namespace kv
