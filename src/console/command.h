#pragma once
// ChatCommand: a command that players trigger by typing a chat line.
//
// The panel keeps chat commands in table `command` (columns `id`, `name`,
// `level`, `prereq`, `chat`, `response`, `run`, always selected in that
// order). A command's chat prefix (`chat`) selects the lines it takes; its
// `run` text holds console-command items separated by ";" that are filled
// with the line's words and the player's details and then dispatched: to the
// server console, to a built-in ("builtin:<name> ..."), to another command by
// name ("{name} ...") or back into the chat routing as the player's own line
// ("kestrovane:<line>"). After a run for a player the command answers with
// `response`, becomes the player's `lastCmd` and loads its follow-ups (rows
// whose `prereq` is its id) into the player's `followupCmds`.
//
// Commands of a row whose name begins with "builtin:" are BuiltinCommands:
// no items; running one runs that built-in. Ad hoc commands are made from a
// run text with no row (the panel's "run:"/"run_s:", the start and stop
// scripts); `superuser` marks the privileged ones.
//
// Placeholders of an item, filled in this order: "%s" (positional: the
// first "%s" gets word 1, ..., the last one counted in the first item the
// rest of the line), "%1", "%2", ... (the n-th non-blank word), then "%n"
// (player name), "%l" (player level) and "%o" (empty). A backslash directly
// before a placeholder keeps it as text. Values are inserted as they are.
// An item's form is decided on the item as stored, so a player's words can
// never turn a console item into a built-in, a call or a chat line.
//
// Ownership: maps, `lastCmd`, pending callbacks and running callers hold
// commands by shared_ptr (make them with std::make_shared); a command holds
// its server weakly and does nothing for a server that is gone. Main loop
// thread only.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/value.h"
#include "console/chatserver.h"

namespace kv {

class KestrovaneCursor;
class Match;
class Regex;

class ChatCommand : public std::enable_shared_from_this<ChatCommand> {
 public:
  // The statements of the loads, verbatim; bound parameters only.
  static const char* const loadAllQuery;
  static const char* const followupQuery;
  // Calls that one chat line may nest through braced names and
  // "kestrovane:" lines; a deeper call runs nothing.
  static constexpr int kMaxNesting = 10;
  // Command runs that one outermost run (a chat line, a run on request for
  // one player) may make in all, nested ones included; the runs past it
  // are refused, with one WARNING for the whole chain.
  static constexpr int kMaxRuns = 100;

  // From a row of the seven columns (used when its `id` is set: not null,
  // not empty, not 0), else ad hoc from `runStr` when that is not empty;
  // otherwise the command stays invalid. Null columns read as empty text
  // or 0.
  ChatCommand(std::weak_ptr<ChatServer> server, const Row* row, const std::string& runStr = {},
              bool superuser = false);
  virtual ~ChatCommand() = default;
  ChatCommand(const ChatCommand&) = delete;
  ChatCommand& operator=(const ChatCommand&) = delete;

  // --- loading ---
  // A BuiltinCommand for a row named "builtin:...", else a ChatCommand;
  // none for a missing or empty row. The result may be invalid.
  static ChatCommandPtr load(const std::weak_ptr<ChatServer>& server, const Row* row);
  // Replaces the server's `commands` by an empty map at once and queues the
  // load of its top-level commands (its own and those of server 0).
  static void loadAll(const std::shared_ptr<ChatServer>& server);
  // The answer of loadAll: rows of fewer than 7 columns are warned about
  // ("Failed to load command for server %s") and skipped; valid commands
  // go into the map the server holds now.
  static void cbCommandsLoaded(KestrovaneCursor* res, const std::shared_ptr<ChatServer>& server);
  // Replaces the player's `followupCmds` by an empty map at once and queues
  // the load of this command's follow-ups.
  void loadFollowups(const PlayerPtr& player);
  void cbFollowupsLoaded(KestrovaneCursor* res, const PlayerPtr& player);

  // --- matching (command.cpp) ---
  // Whether `msg` addresses this command: it begins with the non-empty chat
  // prefix, followed by nothing or a blank.
  bool doesMatch(std::string_view msg) const;
  // handle() when doesMatch(), else false.
  bool handleChat(ChatServer& server, const PlayerPtr& player, const std::string& msg);
  // Offers `msg` to the commands of `map` in ascending id until one takes
  // it (its handleChat is true); true then. A run may change or replace the
  // map (a reload, a player's new follow-ups): the walk goes on after the
  // id it offered last, in the map as it is then, and the command offered
  // is held while it runs. Nothing is copied for the commands that do not
  // match.
  static bool offerTo(ChatCommandMap& map, ChatServer& server, const PlayerPtr& player,
                      const std::string& msg);

  // --- splitting (command_split.cpp) ---
  // The words of a chat line: split at single blanks, a double quote opens
  // a quoted word only as a word's first character ("" inside stands for
  // one), no escape character; a line the rules reject is split plainly at
  // blanks. An empty line has no words.
  static std::vector<std::string> parse(std::string_view msg);
  // The items of a run text: split at ";", a backslash takes the next
  // character as it is, quotes as above; a text the rules reject is split
  // plainly at ";". An empty text has no items.
  static std::vector<std::string> splitRun(std::string_view runStr);

  // --- execution (command_run.cpp) ---
  // Runs the command for `player` (none: the server) with `args` as the
  // invoking line; what handle() returns.
  bool run(ChatServer& server, const PlayerPtr& player, const std::string& args = {});
  // The level check, the run of the items, then (on success) the log line,
  // `lastCmd` and the follow-ups. True when the command ran.
  bool handle(ChatServer& server, const PlayerPtr& player, const std::string& msg);
  // "%n", "%l" and "%o" filled for `player` (none: "", "0", "").
  std::string replaceArgs(const std::string& cmd, const Player* player) const;
  // The value of one "%n"/"%l"/"%o" match for `player`.
  std::string _replArg(const Player* player, const Match& m) const;
  // A copy of `args` whose entries after index `numArgs` are joined onto
  // entry `numArgs` with single blanks (at most numArgs + 1 entries).
  static std::vector<std::string> _getStrArgs(const std::vector<std::string>& args, int numArgs);
  // Fills and dispatches each item; true when at least one item was carried
  // out (or there are none). Sends the response to the player on success.
  virtual bool _run(const std::vector<std::string>& cmds, ChatServer& server,
                    const PlayerPtr& player, std::vector<std::string> args);
  // --- built-ins (command_builtin.cpp, command_script.cpp) ---
  // The built-in named by `cmd` ("builtin:<name>", blanks around the name
  // ignored, the name compared exactly) with the argument list `args`
  // (entry 0 is the command word, the built-in's arguments follow), acting
  // on `server` for `player` (none: no player). True when the built-in did
  // its work; false when a guard refused (INFO on the server, nothing sent)
  // or the name is unknown (INFO "Unknown builtin command: %s").
  virtual bool _runBuiltin(const std::string& cmd, ChatServer& server, const PlayerPtr& player,
                           const std::vector<std::string>& args);
  // The guards: INFO "Builtin command \"%s\" requires a player" / "Not
  // enough arguments for builtin command \"%s\"" with the built-in's name
  // on the server; false.
  static bool _noPlayer(ChatServer& server, const std::string& cmd);
  static bool _noArgs(ChatServer& server, const std::string& cmd);
  // The script built-in: runs the script args[1] of the scripts file for
  // `server` on a runner thread (see command_script.cpp). True when the
  // runner was started.
  bool _runScript(ChatServer& server, const std::vector<std::string>& args);
  // The name part of a built-in reference: `cmd` after its first 8
  // characters, white space trimmed.
  static std::string builtinName(const std::string& cmd);

  // The class patterns, compiled once per process.
  static const Regex& re_replaceArgs();
  static const Regex& re_numberArg();
  static const Regex& re_kestrovaneCmd();
  static const Regex& re_strArg();
  // "%<n>" not after a backslash and not before another digit; cached.
  static const Regex& numberPattern(std::size_t n);

  // --- fields ---
  bool valid = false;
  std::weak_ptr<ChatServer> server;
  bool superuser = false;
  std::int64_t id = 0;
  std::string name;
  std::int64_t level = 0;
  std::int64_t prereq = 0;
  std::string chat;
  std::string response;
  std::string runStr;
  std::vector<std::string> kvCmds;
  int args = 0;

 protected:
  // Sets the seven fields from a row (null: "" or 0).
  void setRow(const Row& row);
  // Counts the "%s" slots of the first item and makes the command valid.
  void prepare();
  // For BuiltinCommand.
  explicit ChatCommand(std::weak_ptr<ChatServer> server) : server(std::move(server)) {}
};

// A command whose row names a built-in: running it runs that built-in with
// the parsed line; it has no items and never sends its response.
class BuiltinCommand : public ChatCommand {
 public:
  // Valid for any non-empty row (its id is not tested).
  BuiltinCommand(std::weak_ptr<ChatServer> server, const Row* row);
  bool _run(const std::vector<std::string>& cmds, ChatServer& server, const PlayerPtr& player,
            std::vector<std::string> args) override;
};

}  // namespace kv
