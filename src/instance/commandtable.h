#pragma once
// The per-server command table: what MinecraftInstance::handleCommand runs
// one command line through. An ordered list of rows, each a test on the
// line and the handler that answers it. The first row whose test succeeds
// answers and no later test is made; a line that no row takes gets the
// fallback (false, `Unknown command: "<line>"`) and changes nothing.
//
// Tests see the line exactly as received: case matters, nothing is trimmed
// ("stop " is not "stop"). Three forms:
//   whole    the line equals the text;
//   prefix   the line begins with the text and, for a row that asks for it,
//            is longer than the text; the handler gets the rest of the line;
//   pattern  the regular expression matches at the line's first character;
//            it reaches the end of the line only where it ends in "$".
//            Case-sensitive; \d, \s and \w are ASCII. Compiled once, when the
//            table is built.
//
// Every handler answers before it returns: its rows go out through
// `respond`, then it returns its CommandReply, so a command's rows always
// precede its status line. Work a handler starts (a start, a stop, a
// database reload) reports through the server's log. The exceptions are
// commands whose answer waits for work off the main loop (a file written
// or removed, a backup's file work), which answer through `respond` once it
// is done (rows first, then the status line), in one of two forms: a row
// with a `later` handler, which returns nullopt when it answers later, or a
// handler that sets `*call.later` (its returned reply is then dropped).
//
// A handler that throws is caught by the dispatcher: the error is reported
// as a program error (Global::bug) and the reply is (false, the error's
// text). Rows it sent before stay sent, and the connection stays usable:
// a throw that reached the protocol layer would close it, and a command for
// every running or loaded server would stop its walk at that server.
//
// Main loop thread only.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/regex.h"
#include "protocol/reply.h"

namespace kv {

class MinecraftInstance;

// What a row's handler is given.
struct CommandCall {
  const std::string& cmd;  // the whole line
  const Match* match;      // pattern rows: the match; other rows: null
  std::string_view rest;   // prefix rows: the line after the prefix
  const Respond& respond;
  bool broadcast;  // a command for every server, or one that waited for a load
  // Set by a handler that answers later through `respond` (never for a
  // broadcast, whose caller sends the one status line).
  bool* later;
};

using CommandHandler = CommandReply (*)(MinecraftInstance& server, const CommandCall& call);

class CommandTest {
 public:
  static CommandTest whole(std::string text);
  // `longer`: the line must hold at least one character after the prefix.
  static CommandTest prefix(std::string text, bool longer = false);
  // Throws RegexError for an expression that does not compile.
  static CommandTest pattern(std::string_view expression);

  // Whether `cmd` passes. A pattern's match goes to `match`; a prefix's rest
  // of the line to `rest` (a view into `cmd`).
  bool test(const std::string& cmd, std::optional<Match>& match, std::string_view& rest) const;

 private:
  enum class Kind { Whole, Prefix, Pattern };
  CommandTest(Kind kind, std::string text, bool longer)
      : kind_(kind), text_(std::move(text)), longer_(longer) {}

  Kind kind_;
  std::string text_;
  bool longer_ = false;
  Regex re_;
};

struct CommandRow {
  CommandTest test;
  CommandHandler handler;
  // Instead of `handler`: nullopt when the answer follows through respond.
  CommandResult (*later)(MinecraftInstance& server, const CommandCall& call) = nullptr;
};

using CommandTable = std::vector<CommandRow>;

// The daemon's table, built on first use, every row at its place.
const CommandTable& serverCommandTable();

// Runs `cmd` through `table` for `server` (see the file comment).
// Nothing when the row's handler answers later through `respond`.
CommandResult dispatchCommand(const CommandTable& table, MinecraftInstance& server,
                              const std::string& cmd, const Respond& respond, bool broadcast);

}  // namespace kv
