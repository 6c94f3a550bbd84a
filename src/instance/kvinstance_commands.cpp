// MinecraftInstance::handleCommand: the per-server command table (see
// commandtable.h for its rules) and the handlers of the rows that live
// here: start, stop, restart and kill; status; the player list, console and
// chat buffers; the reload of the server's row; reloading and running chat
// commands and player records; console injection and one-off commands. Rows over
// files, resources and backups have their handlers with their subsystems.

#include <exception>
#include <stdexcept>

#include "base/globals.h"
#include "base/logging/logging.h"
#include "base/regex.h"
#include "base/sys.h"
#include "console/command.h"
#include "console/player.h"
#include "db/kvdb.h"
#include "instance/commandtable.h"
#include "instance/kvinstance.h"

namespace kv {

// --- tests ---

CommandTest CommandTest::whole(std::string text) {
  return CommandTest(Kind::Whole, std::move(text), false);
}

CommandTest CommandTest::prefix(std::string text, bool longer) {
  return CommandTest(Kind::Prefix, std::move(text), longer);
}

CommandTest CommandTest::pattern(std::string_view expression) {
  CommandTest t(Kind::Pattern, std::string(expression), false);
  t.re_ = Regex(expression);
  return t;
}

bool CommandTest::test(const std::string& cmd, std::optional<Match>& match,
                       std::string_view& rest) const {
  switch (kind_) {
    case Kind::Whole:
      return cmd == text_;
    case Kind::Prefix:
      if (cmd.size() < text_.size() + (longer_ ? 1 : 0)) return false;
      if (cmd.compare(0, text_.size(), text_) != 0) return false;
      rest = std::string_view(cmd).substr(text_.size());
      return true;
    case Kind::Pattern:
      match = re_.match(cmd);
      return match.has_value();
  }
  return false;
}

// --- the dispatcher ---

CommandResult dispatchCommand(const CommandTable& table, MinecraftInstance& server,
                              const std::string& cmd, const Respond& respond, bool broadcast) {
  for (const CommandRow& row : table) {
    std::optional<Match> match;
    std::string_view rest;
    if (!row.test.test(cmd, match, rest)) continue;
    bool later = false;
    const CommandCall call{cmd, match ? &*match : nullptr, rest, respond, broadcast, &later};
    try {
      if (row.later) return row.later(server, call);
      CommandReply r = row.handler(server, call);
      if (later) return std::nullopt;
      return r;
    } catch (const std::exception& e) {
      Global::bug();
      return CommandReply{false, e.what()};
    } catch (...) {
      Global::bug();
      return CommandReply{false, "Unknown error"};
    }
  }
  return CommandReply{false, "Unknown command: \"" + cmd + "\""};
}

CommandResult MinecraftInstance::handleCommand(const std::string& cmd, const Respond& respond,
                                               bool broadcast) {
  return dispatchCommand(*commandRows, *this, cmd, respond, broadcast);
}

// --- the rows ---

namespace {

constexpr const char* kBlanks = " \t\r\n\f\v";

const CommandReply kDone{true, ""};

// For the rows whose handler also recognises its line itself (it answers
// nullopt for a line that is not its command): the row's test and the
// handler's agree, so a refusal here is a program error.
CommandReply answered(std::optional<CommandResult> r) {
  if (!r || !*r) throw std::logic_error("command row handler refused the line its row took");
  return **r;
}

// The same for a row that may answer later.
CommandResult answeredLater(std::optional<CommandResult> r) {
  if (!r) throw std::logic_error("command row handler refused the line its row took");
  return *r;
}

// start, stop, restart, kill: each checks the request, hands it to the
// supervision and answers at once.

CommandReply startCommand(MinecraftInstance& s, const CommandCall& c) {
  if (c.broadcast && s.suspended()) {
    s.log(logging::INFO, "Ignoring broadcast start for suspended server");
    return {false, "Server suspended"};
  }
  // A server being moved (or handed over) does not start here: the command
  // says so, as the refusal above does.
  if (s.moveBlocksStart()) {
    s.log(logging::INFO, "Server move in progress, not starting...");
    return {false, "Server move in progress, not starting"};
  }
  s.log(logging::INFO, "Received start command");
  std::optional<std::string> jar;
  if (c.match->matched(1)) {
    std::string arg = c.match->group(1);
    const auto b = arg.find_first_not_of(kBlanks);
    const auto e = arg.find_last_not_of(kBlanks);
    arg = b == std::string::npos ? "" : arg.substr(b, e - b + 1);
    jar = Global::file(arg);
  }
  s.start(jar);
  return {true, "Server starting"};
}

CommandReply stopCommand(MinecraftInstance& s, const CommandCall&) {
  s.log(logging::INFO, "Received stop command");
  s.setStopCB(nullptr);
  s.stop(true);
  return {true, "Server stopping"};
}

CommandReply restartCommand(MinecraftInstance& s, const CommandCall& c) {
  if (c.broadcast && s.suspended()) {
    s.log(logging::INFO, "Ignoring broadcast restart for suspended server");
    return {false, "Server suspended"};
  }
  s.log(logging::INFO, "Received restart command");
  s.restart(true);
  return {true, "Server restarting"};
}

CommandReply killCommand(MinecraftInstance& s, const CommandCall&) {
  s.log(logging::INFO, "Received kill command");
  s.pluginDownload->cancel();
  s.setStopCB(nullptr);
  if (s.pingTimer) s.pingTimer->stop();
  if (s.process) s.pid = s.process->pid();
  s.setState("terminating");
  // The one request that hurries a stop: the next stage now.
  s.stopStep(true);
  return {true, "Kill signal sent"};
}

CommandReply statusCommand(MinecraftInstance& s, const CommandCall& c) {
  // While a restart waits out its delay the server is stopped, but on its
  // way back: the panel sees "stopping".
  const std::string status = (s.stopCBTimer && s.stopCBTimer->started()) ? "stopping" : s.state();
  const std::int64_t pid = s.process ? s.process->pid() : s.pid;
  c.respond.dict(Dict{{"status", Value(status)},
                      {"players", Value(static_cast<std::int64_t>(s.players.size()))},
                      {"pid", Value(pid)},
                      {"maxPlayers", s.maxPlayers}});
  return kDone;
}

CommandReply resourcesCommand(MinecraftInstance& s, const CommandCall& c) {
  return s.getResourcesCommand(c.respond).value();
}

// The three buffers and the reload.

CommandReply getPlayersCommand(MinecraftInstance& s, const CommandCall& c) {
  for (const auto& [name, p] : s.players)
    c.respond.dict(Dict{{"ip", Value(p->ip)}, {"id", Value(p->id)}, {"name", Value(p->name)}});
  return kDone;
}

CommandReply clearPlayersCommand(MinecraftInstance& s, const CommandCall&) {
  s.log(logging::INFO, "Cleared all players in online list");
  s.disconnectPlayers();
  return kDone;
}

CommandReply getLogCommand(MinecraftInstance& s, const CommandCall& c) {
  for (const std::string& line : s.logLines) c.respond.dict(Dict{{"line", Value(line)}});
  return kDone;
}

CommandReply clearLogCommand(MinecraftInstance& s, const CommandCall&) {
  s.log(logging::INFO, "Cleared all console output");
  s.logLines.clear();
  return kDone;
}

CommandReply printCommand(MinecraftInstance& s, const CommandCall& c) {
  s.log(logging::INFO, std::string(c.rest));
  return kDone;
}

CommandReply getChatCommand(MinecraftInstance& s, const CommandCall& c) {
  for (const MinecraftInstance::ChatEntry& e : s.chat)
    c.respond.dict(Dict{{"text", Value(e.message)}, {"name", Value(e.sender)}, {"time", e.time}});
  return kDone;
}

CommandReply clearChatCommand(MinecraftInstance& s, const CommandCall&) {
  s.log(logging::INFO, "Cleared all chat messages");
  s.chat.clear();
  return kDone;
}

CommandReply refreshCommand(MinecraftInstance& s, const CommandCall&) {
  // No error callback: a failed read leaves the instance as it is.
  std::weak_ptr<MinecraftInstance> weak = s.weak_from_this();
  MinecraftInstance::loadCb(s.id(), [weak](KestrovaneCursor* res) {
    if (auto self = weak.lock()) self->cbLoaded(res);
  });
  return kDone;
}

// Console injection: the text after "kv:" as one console command (stop,
// start and restart are the instance's own; see command()).

CommandReply consoleCommand(MinecraftInstance& s, const CommandCall& c) {
  // A command the full input queue refused is not sent: the caller hears.
  const std::size_t refusedBefore = s.refusedInputs;
  s.command(std::string(c.rest));
  if (s.refusedInputs > refusedBefore) return {false, s.inputRefusal};
  return kDone;
}

// Chat commands and player records: reloads of one row and running one
// loaded command. An id of more digits than 64 bits hold names no row: the
// loads find nothing and "run command" finds no command or player (made 0
// it would name another row, or for a player, a look-up by empty name).

CommandReply loadCommandCommand(MinecraftInstance& s, const CommandCall& c) {
  const std::string digits = c.match->group(1);
  const std::optional<std::int64_t> cmdId = sys::parseDecimal(digits);
  if (!cmdId) {
    s.log(logging::DEBUG, "Command " + digits + " not found or not toplevel.");
    return kDone;
  }
  // Commands of this server and the shared ones (server 0) only.
  std::weak_ptr<MinecraftInstance> weak = s.weak_from_this();
  const std::int64_t id = *cmdId;
  if (Global::db)
    Global::db->execCb(
        "select `id`,`name`,`level`,`prereq`,`chat`,`response`,`run` from `command` where "
        "`id`=? and (`server_id`=? or `server_id`=0)",
        {Value(id), Value(s.id())}, [weak, id](KestrovaneCursor* res, DbContext&) {
          if (auto self = weak.lock()) self->cbCmdLoaded(res, id);
        });
  return kDone;
}

CommandReply runCommandCommand(MinecraftInstance& s, const CommandCall& c) {
  // The selector is compared as text: "-1" every online player, "0" none,
  // else the player whose record id is written exactly so ("007" is not 7).
  const std::string selector = c.match->group(2);
  const bool all = selector == "-1";
  PlayerPtr player;
  if (!all && selector != "0") {
    for (const auto& [name, p] : s.players)
      if (p && std::to_string(p->id) == selector) {
        player = p;
        break;
      }
    if (!player) return {false, "Player not online"};
  }
  const std::optional<std::int64_t> cmdId = sys::parseDecimal(c.match->group(1));
  const ChatCommandPtr cmd = cmdId ? s.cmdById(*cmdId, player) : nullptr;
  if (!cmd) return {false, "Command not found"};
  if (!s.runCommand(cmd, player, all, "")) {
    return {false, "Failed to run command, please see the server log"};
  }
  return kDone;
}

CommandReply loadPlayerCommand(MinecraftInstance& s, const CommandCall& c) {
  const std::string digits = c.match->group(1);
  const std::optional<std::int64_t> plId = sys::parseDecimal(digits);
  s.log(logging::INFO, "Loading player " + (plId ? std::to_string(*plId) : digits));
  if (!plId) {
    s.log(logging::DEBUG, "Player  (" + digits + ") not online.");
    return kDone;
  }
  std::weak_ptr<MinecraftInstance> weak = s.weak_from_this();
  const std::int64_t id = *plId;
  Player::load(s.id(), id, "", [weak, id](KestrovaneCursor* res) {
    if (auto self = weak.lock()) self->cbPlayerLoaded(res, id);
  });
  return kDone;
}

// One-off chat commands: the text after "run:" or "run_s:" as the run
// string of a command that belongs to no row, run once for no player.

CommandReply runOnce(MinecraftInstance& s, std::string_view runStr, bool superuser) {
  const auto cmd =
      std::make_shared<ChatCommand>(std::static_pointer_cast<ChatServer>(s.shared_from_this()),
                                    nullptr, std::string(runStr), superuser);
  if (cmd->valid) cmd->run(s, nullptr);
  return kDone;
}

CommandReply runOnceCommand(MinecraftInstance& s, const CommandCall& c) {
  return runOnce(s, c.rest, false);
}

CommandReply runOnceSuperuserCommand(MinecraftInstance& s, const CommandCall& c) {
  return runOnce(s, c.rest, true);
}

// Rows whose handlers live with their subsystems.

CommandResult cfgFileRow(MinecraftInstance& s, const CommandCall& c) {
  return answeredLater(s.cfgFileCommand(c.cmd, c.respond));
}

CommandReply getParamsRow(MinecraftInstance& s, const CommandCall& c) {
  return answered(s.getParamsCommand(c.cmd, c.respond));
}

CommandResult acceptEulaRow(MinecraftInstance& s, const CommandCall& c) {
  return answeredLater(s.acceptEulaCommand(c.cmd, c.respond));
}

CommandReply backupRow(MinecraftInstance& s, const CommandCall& c) {
  const std::optional<CommandResult> r = s.backupCommand(c.cmd, c.respond, c.broadcast);
  if (r && !*r) {
    *c.later = true;
    return kDone;
  }
  return answered(r);
}

CommandResult pluginRow(MinecraftInstance& s, const CommandCall& c) {
  return answeredLater(s.pluginCommand(c.cmd, c.respond));
}

// bgplugin (colon-form data) and xplugin (JSON data): the plugin installer.
CommandReply pluginInstallerRow(MinecraftInstance& s, const CommandCall& c, bool compat) {
  CommandResult r = s.host().pluginInstaller(s, c.match->group(1), c.match->group(2), compat);
  if (!r) return {false, "Unknown command: \"" + c.cmd + "\""};
  return *r;
}

CommandReply bgPluginRow(MinecraftInstance& s, const CommandCall& c) {
  return pluginInstallerRow(s, c, true);
}

CommandReply xPluginRow(MinecraftInstance& s, const CommandCall& c) {
  return pluginInstallerRow(s, c, false);
}

CommandReply setAffinityRow(MinecraftInstance& s, const CommandCall& c) {
  return answered(s.setAffinityCommand(c.cmd));
}

// Moves the server to another daemon: the pair of the move request,
// unchanged.
CommandReply migrateRow(MinecraftInstance& s, const CommandCall& c) {
  CommandResult r = s.host().moveServer(s, Global::safeInt(Value(c.match->group(1))));
  if (!r) return {false, "Server move not available"};
  return *r;
}

CommandTable buildTable() {
  CommandTable t;
  const auto row = [&t](CommandTest test, CommandHandler handler) {
    t.push_back(CommandRow{std::move(test), handler});
  };
  const auto laterRow = [&t](CommandTest test,
                             CommandResult (*later)(MinecraftInstance&, const CommandCall&)) {
    t.push_back(CommandRow{std::move(test), nullptr, later});
  };
  row(CommandTest::pattern(R"(^start(\s.*)?$)"), startCommand);
  row(CommandTest::whole("stop"), stopCommand);
  row(CommandTest::whole("restart"), restartCommand);
  row(CommandTest::whole("kill"), killCommand);
  row(CommandTest::whole("get status"), statusCommand);
  row(CommandTest::whole("get resources"), resourcesCommand);
  row(CommandTest::whole("get players"), getPlayersCommand);
  row(CommandTest::whole("clear players"), clearPlayersCommand);
  row(CommandTest::whole("get log"), getLogCommand);
  row(CommandTest::whole("clear log"), clearLogCommand);
  row(CommandTest::prefix("print:"), printCommand);
  row(CommandTest::whole("get chat"), getChatCommand);
  row(CommandTest::whole("clear chat"), clearChatCommand);
  row(CommandTest::whole("refresh"), refreshCommand);
  laterRow(CommandTest::pattern(R"(^cfgfile ([\w]+)\s*:([^:]*):([^:]*):(.*))"), cfgFileRow);
  row(CommandTest::pattern(R"(load command ([\d]+))"), loadCommandCommand);
  row(CommandTest::pattern(R"(run command ([\d]+):(-?[\d]+))"), runCommandCommand);
  row(CommandTest::pattern(R"(load player ([\d]+))"), loadPlayerCommand);
  row(CommandTest::pattern(R"(backup ([a-z]+)(?:\s*(.*))?)"), backupRow);
  row(CommandTest::prefix("kv:", true), consoleCommand);
  row(CommandTest::prefix("run:", true), runOnceCommand);
  row(CommandTest::prefix("run_s:", true), runOnceSuperuserCommand);
  laterRow(CommandTest::pattern(R"(plugin ([a-z]+)(?::([^\/:;,*&^%$!]+))?)"), pluginRow);
  row(CommandTest::pattern(R"(bgplugin ([a-z]+):(.*)$)"), bgPluginRow);
  row(CommandTest::pattern(R"(xplugin ([a-z]+):(.*)$)"), xPluginRow);
  row(CommandTest::pattern(R"(^get_params)"), getParamsRow);
  row(CommandTest::pattern(R"(^migrate (\d+))"), migrateRow);
  laterRow(CommandTest::pattern(R"(^accept_eula)"), acceptEulaRow);
  row(CommandTest::pattern(R"(^set_affinity ([\d,]+))"), setAffinityRow);
  return t;
}

}  // namespace

const CommandTable& serverCommandTable() {
  static const CommandTable table = buildTable();
  return table;
}

}  // namespace kv
