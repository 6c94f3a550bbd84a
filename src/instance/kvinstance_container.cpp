// MinecraftInstance: the start in a container and under the user agent.
//
// A container start fixes the server's container attributes from the daemon
// settings (a server may override only the groups the daemon's `override`
// words open), builds the volume and environment options, wraps the server's
// command into the container client's command line and runs that through the
// user agent program under the container account. A multi-user start
// without a container runs the server's command through the user agent
// program's run prefix, in the server's working directory.

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "base/errors.h"
#include "base/fs.h"
#include "base/globals.h"
#include "base/logging/logging.h"
#include "base/useragent_id.h"
#include "db/kvdb.h"
#include "instance/joined.h"
#include "instance/kvinstance.h"

namespace kv {

namespace {

// One or more ASCII letters, digits, "_", ":", "." and "-".
bool validImage(const std::string& image) {
  if (image.empty()) return false;
  return std::all_of(image.begin(), image.end(), [](char ch) {
    const unsigned char c = static_cast<unsigned char>(ch);
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == ':' || c == '.' || c == '-';
  });
}

std::string valueText(const Value& v) {
  if (v.isText()) return v.asText();
  if (v.isNull()) return "";
  return v.str();
}

}  // namespace

// --- container settings ---

std::string MinecraftInstance::containerAddress(const std::string& ip) {
  std::string out = ip;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* res = nullptr;
  if (::getaddrinfo(ip.c_str(), "0", &hints, &res) == 0 && res) {
    char host[NI_MAXHOST];
    if (::getnameinfo(res->ai_addr, res->ai_addrlen, host, sizeof host, nullptr, 0,
                      NI_NUMERICHOST) == 0)
      out = host;
  }
  if (res) ::freeaddrinfo(res);
  if (out.find(':') != std::string::npos) out = "[" + out + "]";
  return out;
}

void MinecraftInstance::startContainerSettings() {
  const Global::Docker& d = Global::docker;
  dockerEnabled = d.enabled;
  // A server may switch containers off for itself, never on.
  if (dockerEnabled && d.overrides("disable"))
    dockerEnabled = cfg->settingBool("enabled", d.enabled, "docker");
  if (!dockerEnabled) return;

  dockerMounts = d.mounts;
  dockerArguments = d.arguments;
  dockerCommand = d.command;
  dockerStopCommand = d.stopCommand;
  dockerKillCommand = d.killCommand;
  dockerImage = d.image;
  dockerMaskIp = d.maskIp;
  dockerCpuFactor = d.cpuFactor;
  dockerMemoryAdd = d.memoryAdd;
  dockerCleanupCommand = d.cleanupCommand;

  // The container listens on every address; the host publishes its ports
  // on the server's own.
  dockerIp = containerAddress(valueText(ip));
  ip = Value("0.0.0.0");

  if (d.overrides("command")) {
    auto text = [this](const char* key, const std::string& def) {
      return cfg->setting(key, def, "docker").value_or(def);
    };
    dockerMounts = text("mounts", d.mounts);
    dockerArguments = text("arguments", d.arguments);
    dockerCommand = text("command", d.command);
    dockerStopCommand = text("stopCommand", d.stopCommand);
    dockerKillCommand = text("killCommand", d.killCommand);
    dockerCleanupCommand = text("cleanupCommand", d.cleanupCommand);
  }
  if (d.overrides("image")) {
    const std::string image = cfg->setting("image", d.image, "docker").value_or(d.image);
    if (validImage(image))
      dockerImage = image;
    else
      log(logging::DEBUG, "Ignoring invalid image override \"" + image + "\"");
  }
  if (d.overrides("settings")) {
    dockerMaskIp = cfg->settingBool("maskIp", d.maskIp, "docker");
    dockerCpuFactor = cfg->settingInt("cpuFactor", d.cpuFactor, "docker");
    const double add = cfg->settingInt("memoryAdd", static_cast<double>(d.memoryAdd), "docker");
    dockerMemoryAdd =
        std::isfinite(add) && std::fabs(add) < 1e9 ? static_cast<int>(add) : d.memoryAdd;
  }
}

// --- container lists ---

void MinecraftInstance::startContainerLists(StartRun& run) {
  if (!dockerEnabled) return;
  const Global::Docker& d = Global::docker;
  run.vars = getVars();
  run.volumes.clear();
  // Formats from the configuration fill "%s" slots only (fillSlots): a
  // wrong one ends the start with a ValueError.
  for (const std::string& item : Global::buildCmd(dockerMounts, run.vars))
    run.volumes.push_back(d.volumeArg(DockerSettings::parseMount(item)));
  run.envs.clear();
  const std::string reserved = kReservedEnvPrefix;
  for (const auto& [name, value] : run.env) {
    if (name == "HOME" || name.compare(0, reserved.size(), reserved) == 0) continue;
    run.envs.push_back(d.envArg(name, value));
  }
  // The client gets the daemon's saved variables; the server's reach it
  // through the environment options only.
  run.env = Global::env;
}

// --- the wrapped command ---

std::vector<std::string> MinecraftInstance::spliceTokens(
    const std::vector<std::string>& cmd,
    const std::vector<std::pair<std::string, std::vector<std::string>>>& lists) {
  std::vector<bool> used(lists.size(), false);
  std::vector<std::string> out;
  for (const std::string& arg : cmd) {
    bool replaced = false;
    for (std::size_t i = 0; i < lists.size(); ++i) {
      if (used[i] || arg != lists[i].first) continue;
      used[i] = true;
      out.insert(out.end(), lists[i].second.begin(), lists[i].second.end());
      replaced = true;
      break;
    }
    if (!replaced) out.push_back(arg);
  }
  return out;
}

std::vector<std::string> MinecraftInstance::containerPortArgs() {
  const std::int64_t mainPort = Global::safeInt(port);
  if (additionalPorts > 0) {
    // The lowest main port of another server of this daemon inside the
    // extra range ends the range below it. No row (the query failed) counts
    // as none.
    KestrovaneCursor c = Global::db->execute(
        "select min(`port`) from `server` where `daemon_id`=? and `id`!=? and                     "
        "`port`>? and `port`<=?",
        {Value(static_cast<std::int64_t>(Global::id)), Value(static_cast<std::int64_t>(id_)),
         Value(mainPort), Value(mainPort + additionalPorts)});
    const Row* row = c.fetchone();
    const std::int64_t other = row && !row->empty() ? Global::safeInt((*row)[0]) : 0;
    if (other > 0) additionalPorts = std::max<std::int64_t>(0, other - mainPort - 1);
  }
  const std::string first = std::to_string(mainPort + 1);
  if (additionalPorts > 1) {
    const std::string last = std::to_string(mainPort + additionalPorts);
    return {"-p", dockerIp + ":" + first + "-" + last + ":" + first + "-" + last};
  }
  if (additionalPorts > 0) return {"-p", dockerIp + ":" + first + ":" + first};
  return {};
}

void MinecraftInstance::containerCleanup() {
  const std::vector<std::string> cleanCmd = Global::buildCmd(dockerCleanupCommand, getVars(false));
  std::vector<std::string> shown{Global::docker.docker};
  shown.insert(shown.end(), cleanCmd.begin(), cleanCmd.end());
  log(logging::DEBUG, "Cleanup existing containers: '" + joined(shown, "' '") + "'");

  SpawnOptions o;
  o.argv = Global::ua->dockerCmd(*this);
  o.argv.insert(o.argv.end(), cleanCmd.begin(), cleanCmd.end());
  o.env = withUserAgentId(Global::env);
  o.in = Stdio::Null;
  o.out = Stdio::Pipe;
  o.err = Stdio::Stdout;
  Process p = Process::spawn(o);
  // A hung client must not hold the whole daemon: it gets a bounded wait.
  Collected c = collect(p, containerCleanupTimeout);
  if (!c.status) {
    p.kill();
    c.status = p.wait();
  }
  const int code = c.status->returnCode();
  if (code != 0 && c.out.find("No such container") == std::string::npos)
    kv::log(logging::WARNING, "Docker cleanup returned %s: %s", code, c.out);
}

void MinecraftInstance::startWrap(StartRun& run) {
  if (dockerEnabled) {
    std::vector<std::string> args = Global::buildCmd(dockerArguments, run.vars);
    for (std::string& a : containerPortArgs()) args.push_back(std::move(a));
    std::vector<std::string> dCmd = spliceTokens(
        Global::buildCmd(dockerCommand, run.vars),
        {{"{DOCKER_ARGS}", args}, {"{DOCKER_VOLUMES}", run.volumes}, {"{DOCKER_ENVS}", run.envs}});
    dCmd.insert(dCmd.end(), kvCmd.begin(), kvCmd.end());
    kvCmd = std::move(dCmd);
    std::vector<std::string> shown{Global::docker.docker};
    shown.insert(shown.end(), kvCmd.begin(), kvCmd.end());
    log(logging::DEBUG, "Running in Docker: '" + joined(shown, "' '") + "'");
    std::vector<std::string> prefixed = Global::ua->dockerCmd(*this);
    prefixed.insert(prefixed.end(), kvCmd.begin(), kvCmd.end());
    kvCmd = std::move(prefixed);
    if (Global::docker.cleanup) containerCleanup();
    return;
  }
  if (Global::multiuser) {
    // The server starts with SIGINT ignored, as the launch asks of a
    // single-user one: the program sets it just before it runs the server.
    std::vector<std::string> prefixed = Global::ua->runCmd(*this, workingDir, true);
    prefixed.insert(prefixed.end(), kvCmd.begin(), kvCmd.end());
    kvCmd = std::move(prefixed);
  }
}

}  // namespace kv
