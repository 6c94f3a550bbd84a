// MinecraftInstance::handleCommand: the per-server command table. Each entry
// is tested in order on the whole line as received (case matters, blanks are
// not trimmed); the first that matches answers at once, and what it starts
// (a start sequence, a staged stop) reports later through the server's log.
// Lines that match no entry get the fallback reply.

#include "base/globals.h"
#include "base/logging/logging.h"
#include "base/regex.h"
#include "instance/kvinstance.h"

namespace kv {

namespace {

const Regex& startCmdRe() {
  static const Regex re(R"(^start(\s.*)?$)");
  return re;
}

}  // namespace

CommandResult MinecraftInstance::handleCommand(const std::string& cmd, const Respond& respond,
                                               bool broadcast) {
  if (auto m = startCmdRe().match(cmd)) {
    if (broadcast && suspended) {
      log(logging::INFO, "Ignoring broadcast start for suspended server");
      return CommandReply{false, "Server suspended"};
    }
    log(logging::INFO, "Received start command");
    std::optional<std::string> jar;
    if (m->matched(1)) {
      std::string arg = m->group(1);
      const auto b = arg.find_first_not_of(" \t\r\n\f\v");
      const auto e = arg.find_last_not_of(" \t\r\n\f\v");
      arg = b == std::string::npos ? "" : arg.substr(b, e - b + 1);
      jar = Global::file(arg);
    }
    start(jar);
    return CommandReply{true, "Server starting"};
  }
  if (cmd == "stop") {
    log(logging::INFO, "Received stop command");
    setStopCB(nullptr);
    stop(true);
    return CommandReply{true, "Server stopping"};
  }
  if (cmd == "restart") {
    if (broadcast && suspended) {
      log(logging::INFO, "Ignoring broadcast restart for suspended server");
      return CommandReply{false, "Server suspended"};
    }
    log(logging::INFO, "Received restart command");
    restart(true);
    return CommandReply{true, "Server restarting"};
  }
  if (cmd == "kill") {
    log(logging::INFO, "Received kill command");
    setStopCB(nullptr);
    if (pingTimer) pingTimer->stop();
    if (process) pid = process->pid();
    state_ = "terminating";
    stop(true);
    return CommandReply{true, "Kill signal sent"};
  }
  if (cmd == "get status") {
    const std::string status = (stopCBTimer && stopCBTimer->started()) ? "stopping" : state_;
    // The online player list arrives with the console parsing's player
    // tracking; until then no player is known to be online.
    const std::int64_t players = 0;
    const std::int64_t p = process ? process->pid() : pid;
    respond(Reply::dict({{"status", Value(status)},
                         {"players", Value(players)},
                         {"pid", Value(p)},
                         {"maxPlayers", maxPlayers}}));
    return CommandReply{true, ""};
  }
  if (cmd == "get resources") return getResourcesCommand(respond);
  if (auto r = cfgFileCommand(cmd, respond)) return *r;
  if (auto r = backupCommand(cmd, respond)) return *r;
  if (auto r = pluginCommand(cmd, respond)) return *r;
  if (auto r = getParamsCommand(cmd, respond)) return *r;
  if (auto r = acceptEulaCommand(cmd)) return *r;
  if (auto r = setAffinityCommand(cmd)) return *r;
  return CommandReply{false, "Unknown command: \"" + cmd + "\""};
}

}  // namespace kv
