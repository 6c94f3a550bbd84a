// MinecraftInstance::handleCommand: the per-server command table (see
// commandtable.h for its rules) and the handlers of the rows that live
// here: start, stop, restart and kill; status; the player list, console and
// chat buffers; the reload of the server's row; console injection. Rows over
// files, resources and backups have their handlers with their subsystems.

#include <exception>
#include <stdexcept>

#include "base/globals.h"
#include "base/logging/logging.h"
#include "base/regex.h"
#include "console/player.h"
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

CommandReply dispatchCommand(const CommandTable& table, MinecraftInstance& server,
                             const std::string& cmd, const Respond& respond, bool broadcast) {
  for (const CommandRow& row : table) {
    std::optional<Match> match;
    std::string_view rest;
    if (!row.test.test(cmd, match, rest)) continue;
    const CommandCall call{cmd, match ? &*match : nullptr, rest, respond, broadcast};
    try {
      return row.handler(server, call);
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

// start, stop, restart, kill: each checks the request, hands it to the
// supervision and answers at once.

CommandReply startCommand(MinecraftInstance& s, const CommandCall& c) {
  if (c.broadcast && s.suspended) {
    s.log(logging::INFO, "Ignoring broadcast start for suspended server");
    return {false, "Server suspended"};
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
  if (c.broadcast && s.suspended) {
    s.log(logging::INFO, "Ignoring broadcast restart for suspended server");
    return {false, "Server suspended"};
  }
  s.log(logging::INFO, "Received restart command");
  s.restart(true);
  return {true, "Server restarting"};
}

CommandReply killCommand(MinecraftInstance& s, const CommandCall&) {
  s.log(logging::INFO, "Received kill command");
  s.setStopCB(nullptr);
  if (s.pingTimer) s.pingTimer->stop();
  if (s.process) s.pid = s.process->pid();
  s.state_ = "terminating";
  s.stop(true);
  return {true, "Kill signal sent"};
}

CommandReply statusCommand(MinecraftInstance& s, const CommandCall& c) {
  // While a restart waits out its delay the server is stopped, but on its
  // way back: the panel sees "stopping".
  const std::string status = (s.stopCBTimer && s.stopCBTimer->started()) ? "stopping" : s.state_;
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
  s.command(std::string(c.rest));
  return kDone;
}

// Rows whose handlers live with their subsystems.

CommandReply cfgFileRow(MinecraftInstance& s, const CommandCall& c) {
  return answered(s.cfgFileCommand(c.cmd, c.respond));
}

CommandReply getParamsRow(MinecraftInstance& s, const CommandCall& c) {
  return answered(s.getParamsCommand(c.cmd, c.respond));
}

CommandReply acceptEulaRow(MinecraftInstance& s, const CommandCall& c) {
  return answered(s.acceptEulaCommand(c.cmd));
}

CommandReply backupRow(MinecraftInstance& s, const CommandCall& c) {
  return answered(s.backupCommand(c.cmd, c.respond));
}

CommandReply pluginRow(MinecraftInstance& s, const CommandCall& c) {
  return answered(s.pluginCommand(c.cmd, c.respond));
}

CommandReply setAffinityRow(MinecraftInstance& s, const CommandCall& c) {
  return answered(s.setAffinityCommand(c.cmd));
}

CommandTable buildTable() {
  CommandTable t;
  const auto row = [&t](CommandTest test, CommandHandler handler) {
    t.push_back(CommandRow{std::move(test), handler});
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
  row(CommandTest::pattern(R"(^cfgfile ([\w]+)\s*:([^:]*):([^:]*):(.*))"), cfgFileRow);
  // "load command <id>", "run command <id>:<player>" and "load player <id>"
  // come with the chat commands.
  row(CommandTest::pattern(R"(backup ([a-z]+)(?:\s*(.*))?)"), backupRow);
  row(CommandTest::prefix("kv:", true), consoleCommand);
  // "run:" and "run_s:" (one-off chat commands) come with the chat
  // commands.
  row(CommandTest::pattern(R"(plugin ([a-z]+)(?::([^\/:;,*&^%$!]+))?)"), pluginRow);
  // "bgplugin <action>:<params>" and "xplugin <action>:<params>" come with
  // the plugin installer.
  row(CommandTest::pattern(R"(^get_params)"), getParamsRow);
  // "migrate <daemon id>" comes with the server move.
  row(CommandTest::pattern(R"(^accept_eula)"), acceptEulaRow);
  row(CommandTest::pattern(R"(^set_affinity ([\d,]+))"), setAffinityRow);
  return t;
}

}  // namespace

const CommandTable& serverCommandTable() {
  static const CommandTable table = buildTable();
  return table;
}

}  // namespace kv
