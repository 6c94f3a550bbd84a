// ChatCommand execution: the level check, filling the items, dispatching
// them, the response, and the two bounds of calls between commands: their
// nesting, and the number of runs one line may make.

#include <map>
#include <mutex>

#include "base/logging/logging.h"
#include "base/regex.h"
#include "base/strings.h"
#include "console/command.h"
#include "console/player.h"

namespace kv {

namespace {

// Calls of handle() now running on the main loop: the nesting depth of
// braced-name and "kestrovane:" calls, over all commands and servers.
int activeHandles = 0;

// The chain of the outermost call now running (one chat line, one run on
// request): the runs it made so far, and whether it has been cut (the cut
// is reported once; whatever the chain still tries is refused quietly).
int chainRuns = 0;
bool chainCut = false;

struct HandleScope {
  HandleScope() {
    if (activeHandles++ == 0) {
      chainRuns = 0;
      chainCut = false;
    }
  }
  ~HandleScope() { --activeHandles; }
  HandleScope(const HandleScope&) = delete;
  HandleScope& operator=(const HandleScope&) = delete;
};

// A call the chain may not make: WARNING `why` the first time, DEBUG after.
void refuse(ChatServer& server, const std::string& why) {
  server.log(chainCut ? logging::DEBUG : logging::WARNING, why);
  chainCut = true;
}

// How an item is dispatched, decided on the item as stored.
enum class Form { Builtin, ChatLine, Call, Console };

constexpr std::string_view kBuiltinPrefix = "builtin:";
constexpr std::string_view kChatLinePrefix = "kestrovane:";

Form formOf(const std::string& item) {
  if (item.starts_with(kBuiltinPrefix)) return Form::Builtin;
  if (item.starts_with(kChatLinePrefix)) return Form::ChatLine;
  if (ChatCommand::re_kestrovaneCmd().test(item)) return Form::Call;
  return Form::Console;
}

// Replaces the first match of `re` in `text` by `value`, inserted as it is.
void replaceFirst(std::string& text, const Regex& re, const std::string& value) {
  if (std::optional<Match> m = re.search(text))
    text.replace(m->start(), m->end() - m->start(), value);
}

// Replaces every match of `re` in `text` by `value`, inserted as it is and
// not searched again.
void replaceAll(std::string& text, const Regex& re, const std::string& value) {
  if (!re.test(text)) return;
  text = re.sub([&](const Match&) { return value; }, text);
}

std::string playerName(const PlayerPtr& player) {
  return player ? player->name : "Server";
}

}  // namespace

const Regex& ChatCommand::re_replaceArgs() {
  static const Regex re(R"((?<!\\)%[nlo])");
  return re;
}

const Regex& ChatCommand::re_numberArg() {
  static const Regex re(R"((?<!\\)%[\d]+)");
  return re;
}

const Regex& ChatCommand::re_kestrovaneCmd() {
  static const Regex re(R"(^\s*{([^}]+)})");
  return re;
}

const Regex& ChatCommand::re_strArg() {
  static const Regex re(R"((?<!\\)%s)");
  return re;
}

const Regex& ChatCommand::numberPattern(std::size_t n) {
  static std::mutex lock;
  static std::map<std::size_t, Regex> cache;
  std::lock_guard<std::mutex> g(lock);
  auto it = cache.find(n);
  if (it == cache.end())
    it = cache.emplace(n, Regex(R"((?<!\\)%)" + std::to_string(n) + R"((?!\d))")).first;
  return it->second;
}

bool ChatCommand::run(ChatServer& server_, const PlayerPtr& player, const std::string& args_) {
  return handle(server_, player, args_);
}

bool ChatCommand::handle(ChatServer& server_, const PlayerPtr& player, const std::string& msg) {
  if (activeHandles > kMaxNesting) {
    refuse(server_, "Command " + name + " not run: commands nested more than " +
                        std::to_string(kMaxNesting) + " deep");
    return false;
  }
  HandleScope scope;
  // Nesting alone does not bound a chain: commands that each call others
  // several times multiply their runs at every level.
  if (++chainRuns > kMaxRuns) {
    refuse(server_, "Command " + name + " not run: more than " + std::to_string(kMaxRuns) +
                        " command runs for one line");
    return false;
  }
  // Whatever holds this command (a map a nested run replaces) may let go of
  // it while it runs.
  const ChatCommandPtr keep = weak_from_this().lock();
  if (player && ((player->level == 0 && level != 0) || player->level < level)) {
    server_.log(logging::INFO, "Command " + name + " not run for " + player->name + " (" +
                                   std::to_string(player->level) + "), required level " +
                                   std::to_string(level));
    return false;
  }
  if (!_run(kvCmds, server_, player, parse(msg))) {
    server_.log(logging::DEBUG, "Failed to run command " + name);
    return false;
  }
  if (id != 0) server_.log(logging::INFO, playerName(player) + " ran command " + name);
  if (player) {
    // A command made on the stack (never stored) cannot be remembered.
    if (keep) {
      player->lastCmd = keep;
      loadFollowups(player);
    }
  }
  return true;
}

std::string ChatCommand::_replArg(const Player* player, const Match& m) const {
  switch (m.groupView(0).back()) {
    case 'n':
      return player ? player->name : std::string();
    case 'l':
      return player ? std::to_string(player->level) : std::string("0");
    default:
      return {};
  }
}

std::string ChatCommand::replaceArgs(const std::string& cmd, const Player* player) const {
  if (cmd.find('%') == std::string::npos) return cmd;
  return re_replaceArgs().sub([&](const Match& m) { return _replArg(player, m); }, cmd);
}

std::vector<std::string> ChatCommand::_getStrArgs(const std::vector<std::string>& args_,
                                                  int numArgs) {
  const std::size_t keep = static_cast<std::size_t>(numArgs < 0 ? 0 : numArgs);
  if (args_.size() <= keep + 1) return args_;
  std::vector<std::string> out(args_.begin(), args_.begin() + static_cast<std::ptrdiff_t>(keep));
  std::string rest = args_[keep];
  for (std::size_t i = keep + 1; i < args_.size(); ++i) {
    rest += ' ';
    rest += args_[i];
  }
  out.push_back(std::move(rest));
  return out;
}

bool ChatCommand::_run(const std::vector<std::string>& cmds, ChatServer& server_,
                       const PlayerPtr& player, std::vector<std::string> args_) {
  bool success = cmds.empty();
  for (const std::string& item : cmds) {
    if (args != 0 && args_.size() < static_cast<std::size_t>(args) + 1) continue;

    std::string cmd = item;
    const std::vector<std::string> strArgs = _getStrArgs(args_, args);
    for (int n = 1; n <= args; ++n) replaceFirst(cmd, re_strArg(), strArgs[n]);

    std::erase_if(args_, [](const std::string& a) { return strings::isBlank(a); });
    for (std::size_t n = 1; n < args_.size(); ++n) replaceAll(cmd, numberPattern(n), args_[n]);

    if (re_numberArg().test(cmd)) {
      if (player) server_.command("tell " + player->name + " Not enough arguments");
      continue;
    }
    cmd = replaceArgs(cmd, player.get());

    switch (formOf(item)) {
      case Form::Builtin: {
        std::vector<std::string> bArgs = parse(cmd);
        if (bArgs.empty()) bArgs.push_back(cmd);
        std::vector<std::string> all = bArgs;
        if (args_.size() > 1) all.insert(all.end(), args_.begin() + 1, args_.end());
        _runBuiltin(bArgs.front(), server_, player, all);
        break;
      }
      case Form::ChatLine: {
        const std::string line = cmd.substr(kChatLinePrefix.size());
        if (doesMatch(line))
          server_.log(logging::INFO, "Command cannot call itself");
        else
          server_.handleChat(player, line, true);
        break;
      }
      case Form::Call: {
        // The name as filled in; an item that no longer names one calls
        // nothing.
        const std::optional<Match> m = re_kestrovaneCmd().search(cmd);
        if (!m) break;
        const std::string cmdName = m->group(1);
        if (cmdName == name) {
          server_.log(logging::INFO, "Command cannot call itself");
        } else if (ChatCommandPtr other = server_.cmdByName(cmdName, player)) {
          other->handle(server_, player, cmd);
        }
        break;
      }
      case Form::Console:
        // A line the server could not take was not run.
        if (!server_.sendCommand(cmd)) continue;
        break;
    }
    success = true;
  }
  if (success && player && !response.empty())
    server_.command("tell " + player->name + " " + replaceArgs(response, player.get()));
  return success;
}

bool BuiltinCommand::_run(const std::vector<std::string>&, ChatServer& server_,
                          const PlayerPtr& player, std::vector<std::string> args_) {
  return _runBuiltin(name, server_, player, args_);
}

std::string ChatCommand::builtinName(const std::string& cmd) {
  if (cmd.size() <= kBuiltinPrefix.size()) return {};
  const std::string rest = cmd.substr(kBuiltinPrefix.size());
  const char* blanks = " \t\n\r\f\v";
  const auto b = rest.find_first_not_of(blanks);
  if (b == std::string::npos) return {};
  return rest.substr(b, rest.find_last_not_of(blanks) - b + 1);
}

}  // namespace kv
