// The executable commands of the daemon command table and the start-up
// server update. The JAR directory holds the server executables and, beside
// each, its configuration file "<executable>.conf", which names where both
// are downloaded from ([config] source and configSource).
//
//   updatejar <action>:<arg>       start / update: fetch the configuration
//                                  file and the executable the configuration
//                                  names (arg "<scope>:<file>", scope "jar",
//                                  "conf" or both); update installs each at
//                                  once, start waits for "install"; list:
//                                  the executables server <arg> may use;
//                                  status (any other word): the records
//   downloadjar <file> :<jar location> :<conf location>
//                                  fetch and install from the given places
//   deletejar <file> :<mode>       remove the executable (file), its
//                                  configuration (conf) or both
//
// The downloads run on the one updater of the core (`updater`, a
// WebUpdater); the commands answer at once with its status records and the
// panel follows with "updatejar status:". Every file name passes
// Global::file, so each stays one plain name inside the JAR directory.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/fs.h"
#include "base/globals.h"
#include "base/logging/logging.h"
#include "base/regex.h"
#include "base/threaded.h"
#include "base/unique_fd.h"
#include "core/minebridge.h"
#include "serverconf/svconfig.h"
#include "workers/webupdater.h"

namespace kv {

namespace {

const Regex& reUpdateJar() {
  static const Regex re(R"(^updatejar ([\w]+)\s*:(.*))");
  return re;
}
const Regex& reDownloadJar() {
  static const Regex re(R"(^downloadjar ([-_.\w\d]+) :(.*) :(.*))");
  return re;
}
const Regex& reDeleteJar() {
  static const Regex re(R"(^deletejar ([-_.\w\d]+) :(\w+))");
  return re;
}
// The argument of start and update: scope, colon, file name (letters and
// digits of any script).
const Regex& reUpdateArgs() {
  static const Regex re(R"(\s*([^:]*):\s*([-_\w\d.]+))", Regex::UNICODE);
  return re;
}

bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string orEmpty(const std::optional<std::string>& s) {
  return s.value_or("");
}

}  // namespace

bool MinecraftBridge::jarCommand(const std::string& cmd, const Respond& respond,
                                 CommandResult& result) {
  if (auto m = reUpdateJar().match(cmd)) {
    result = updateJar(m->group(1), m->group(2), respond);
  } else if (auto m = reDownloadJar().match(cmd)) {
    result = downloadJar(m->group(1), m->group(2), m->group(3), respond);
  } else if (auto m = reDeleteJar().match(cmd)) {
    result = deleteJar(m->group(1), m->group(2), respond);
  } else {
    return false;
  }
  return true;
}

CommandResult MinecraftBridge::updaterStatus(const Respond& respond) {
  if (!updater) return CommandReply{true, "No update in progress"};
  for (UpdateStatus& record : updater->getStatus()) respond.dict(std::move(record));
  return CommandReply{true, ""};
}

CommandResult MinecraftBridge::updateJar(const std::string& action, const std::string& arg,
                                         const Respond& respond) {
  if (action == "list") return listJars(arg, respond);
  if (action == "install") {
    if (updater) updater->install();
    return updaterStatus(respond);
  }
  if (action != "start" && action != "update") return updaterStatus(respond);

  // A finished updater leaves the slot; a running one is only reported.
  if (updater && !updater->isAlive()) updater.reset();
  if (updater) return updaterStatus(respond);
  const auto m = reUpdateArgs().match(arg);
  if (!m) return CommandReply{false, "Invalid arguments"};
  const std::string scope = m->group(1);
  const std::string file = Global::file(m->group(2));
  const std::string unknown = "Unable to determine file sources for " + file;
  // Only the executable's own configuration names its sources (not the one
  // a matching rule or the default would lend it).
  if (!fs::isfile(fs::join(jarDir, file + ".conf"))) return CommandReply{false, unknown};
  const auto [jarUrl, confUrl] = SvConfig::sources(file);
  WebUpdater::Targets targets;
  if (!orEmpty(confUrl).empty() && scope != "jar")
    targets.push_back(std::make_shared<UpdateTarget>(file + ".conf", *confUrl));
  if (!orEmpty(jarUrl).empty() && scope != "conf")
    targets.push_back(std::make_shared<UpdateTarget>(file, *jarUrl));
  if (targets.empty()) return CommandReply{false, unknown};
  updater = WebUpdater::create(std::move(targets), jarDir, action == "update", true);
  updater->start();
  return updaterStatus(respond);
}

CommandResult MinecraftBridge::listJars(const std::string& arg, const Respond& respond) {
  std::string dir = jarDir;
  std::set<std::string> names;
  if (ServerPtr s = serverById(arg, false)) {
    const std::string own = s->configDir();
    if (!own.empty() && own != dir) {
      dir = own;
      try {
        for (std::string& n : fs::listdir(dir)) names.insert(std::move(n));
      } catch (const OsError&) {
        // A server directory that cannot be listed is passed over.
      }
    }
  }
  try {
    for (std::string& n : fs::listdir(jarDir)) names.insert(std::move(n));
    for (const std::string& name : names) {
      if (!endsWith(name, ".conf")) continue;
      const std::string jar = name.substr(0, name.size() - 5);
      SvConfig cfg(nullptr, jar, dir);
      if (orEmpty(cfg.name).empty() || !cfg.checkServer(arg) || !cfg.checkDaemon()) continue;
      respond.dict({{"name", Value(*cfg.name)},
                    {"jar", Value(jar)},
                    {"template", Value(orEmpty(cfg.setting("suggestTemplate", "")))},
                    {"category", Value(cfg.category)}});
    }
  } catch (const OsError& e) {
    return CommandReply{false, std::string("Failed to get JAR list: ") + e.what()};
  }
  return CommandReply{true, "List sent"};
}

CommandResult MinecraftBridge::downloadJar(const std::string& name, const std::string& jarUrl,
                                           const std::string& confUrl, const Respond& respond) {
  const std::string file = Global::file(name);
  if (updater && !updater->isAlive()) updater.reset();
  if (updater) return CommandReply{false, "The updater is currently busy"};
  WebUpdater::Targets targets;
  if (!jarUrl.empty()) targets.push_back(std::make_shared<UpdateTarget>(file, jarUrl));
  if (!confUrl.empty()) targets.push_back(std::make_shared<UpdateTarget>(file + ".conf", confUrl));
  if (targets.empty()) return CommandReply{false, "Unable to determine file sources for " + file};
  updater = WebUpdater::create(std::move(targets), jarDir, true, false);
  updater->start();
  updaterStatus(respond);
  return CommandReply{true, ""};
}

CommandResult MinecraftBridge::deleteJar(const std::string& name, const std::string& mode,
                                         const Respond& respond) {
  const std::string file = Global::file(name);
  info("Deleting file %s (%s)", file, mode);
  // Freeing a big executable's blocks takes the disk's time: the removal runs
  // off the main loop and the answer comes once it is done.
  offLoop(
      [jarDir = jarDir, file, mode] {
        // Plain unlinks beneath the JAR directory: a directory of that name stays.
        UniqueFd dir(::open(jarDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        const int dirErrno = errno;
        const auto remove = [&](const std::string& entry) -> std::optional<std::string> {
          if (!dir) return OsError::fromErrno(dirErrno, jarDir).what();
          if (fs::unlinkAt(dir.get(), entry)) return std::nullopt;
          return OsError::fromErrno(errno, fs::join(jarDir, entry)).what();
        };
        if (mode == "both" || mode == "file") {
          if (auto err = remove(file)) info("Failed to delete file: %s", *err);
        }
        if (mode == "both" || mode == "conf") {
          if (auto err = remove(file + ".conf")) info("Failed to delete config: %s", *err);
        }
      },
      [respond] { respond.ack(""); });
  return std::nullopt;
}

void MinecraftBridge::startupUpdate() {
  const std::string& mode = startupServerUpdate;
  if (mode != "base" && mode != "initial" && mode != "binary" && mode != "conf" && mode != "both")
    return;
  static const std::set<std::string> kBase = {"minecraft_server.jar.conf",
                                              "minecraft_optimized.jar.conf",
                                              "craftbukkit.jar.conf", "spigot.jar.conf"};
  WebUpdater::Targets targets;
  try {
    for (const std::string& name : fs::listdir(jarDir)) {
      if (!endsWith(name, ".conf")) continue;
      if (mode == "base" && !kBase.count(name)) continue;
      const std::string jar = name.substr(0, name.size() - 5);
      // A link counts by its target: a dangling one is a missing executable.
      if (mode == "initial" && fs::exists(fs::join(jarDir, jar))) continue;
      const auto [jarUrl, confUrl] = SvConfig::sources(jar);
      if (!orEmpty(confUrl).empty() && mode != "binary")
        targets.push_back(std::make_shared<UpdateTarget>(name, *confUrl));
      if (!orEmpty(jarUrl).empty() && mode != "conf")
        targets.push_back(std::make_shared<UpdateTarget>(jar, *jarUrl));
    }
  } catch (const OsError& e) {
    warning("Failed to get JAR list: %s", e.what());
  }
  if (targets.empty()) return;
  updater = WebUpdater::create(std::move(targets), jarDir, true, true);
  updater->start();
}

}  // namespace kv
