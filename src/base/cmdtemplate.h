#pragma once
// Command templates: a command line with placeholders such as {SERVER_DIR},
// split into an argument vector first and then expanded argument by argument
// (Global::buildCmd), and run without a shell (Global::logCmd). Because the
// split comes first, a value can never add arguments, whatever blanks or
// quotes it holds.
//
// Literal values. A value that comes from outside the daemon (the panel, a
// player, a database row, a file name: server name, world, jar, player
// names) is substituted as it is and never scanned for placeholders again. Only
// values from the daemon's own configuration may themselves hold placeholders
// that a later pass expands; mark those with CmdVar::fromConfig. A world named
// "{KESTROVANE_DIR}" thus stays that name and cannot turn a backup of the
// world into an archive of the daemon's base directory.

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kv {

// The value of one placeholder.
struct CmdVar {
  CmdVar() = default;
  CmdVar(std::string v) : value(std::move(v)) {}
  CmdVar(std::string_view v) : value(v) {}
  CmdVar(const char* v) : value(v) {}
  // A value from the daemon's own configuration: placeholders inside it are
  // expanded by the next pass.
  static CmdVar fromConfig(std::string v) {
    CmdVar c(std::move(v));
    c.expandable = true;
    return c;
  }

  std::string value;
  bool expandable = false;
};

// Placeholder names (exact, case-sensitive) to values.
using CmdVars = std::map<std::string, CmdVar>;

// Splits a command template into arguments: blanks separate, double quotes
// group, a doubled quote inside quotes is one quote, a backslash is an
// ordinary character, empty arguments are kept (two blanks in a row, a blank
// at either end, ""). A carriage return outside quotes ends the command: only
// further carriage returns may follow. Throws ValueError for a NUL character
// or for text after such a line end. An empty template gives no argument.
std::vector<std::string> splitCommand(std::string_view cmd);

// An argument vector as the log shows it: ['prog', 'arg 1', ...], every
// argument a quoted literal (quoted()), so blanks, quotes, control
// characters and odd bytes stay visible and cannot break the line.
std::string showArgv(const std::vector<std::string>& argv);

}  // namespace kv
