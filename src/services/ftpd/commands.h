#pragma once
// The FTP command table: one row per command the service carries out, in one
// ordered list. A row says what the dispatcher checks before the command's
// handler runs, in this order (the first refusal ends the command):
//   1. the command is in the table (else 500 'Command "X" not understood.',
//      or 502 for a standard command this build does not carry out);
//   2. the argument rule: required ("501 Syntax error: command needs an
//      argument."), refused ("501 Syntax error: command does not accept
//      arguments.") or optional;
//   3. the login, for commands that need one ("530 Log in with USER and PASS
//      first.");
//   4. for a path argument: no NUL, CR or LF in it (501), and the path
//      inside the login's home ('550 "<path>" points to a path which is
//      outside the user's root directory.');
//   5. the permission letter of the login for this server ("550 Not enough
//      privileges.");
//   6. the handler, which with FTPS off replies to AUTH, PBSZ and PROT that
//      FTPS is not enabled.
// Commands of later features (transfers, listings, TLS) add rows; nothing
// else changes.

#include <span>
#include <string>
#include <string_view>

namespace kv {

class FtpConnection;

struct FtpCommand {
  enum class Arg { None, Required, Optional };
  using Handler = void (FtpConnection::*)(const std::string& arg, const std::string& path);

  std::string_view name;
  Arg arg;
  bool needsLogin;
  bool pathArg;           // the argument is a path below the home
  char letter;            // the permission letter, 0 for none
  bool record;            // written as a command record when not in debug mode
  std::string_view help;  // the syntax line of HELP
  Handler handler;
};

// The table, in its order.
std::span<const FtpCommand> ftpCommands();
// The row of a command name (upper case), or nullptr.
const FtpCommand* findFtpCommand(std::string_view name);
// Standard commands this build does not carry out (502).
bool ftpCommandNotBuilt(std::string_view name);

// Checks 1 to 3 and the byte test of 4 for a command line: the refusal
// reply, or empty when the command may go on (to the path and letter
// checks, which need the login's file system and grants). `row` is set to
// the command's row when there is one.
std::string ftpPrecheck(std::string_view name, std::string_view arg, bool loggedIn,
                        const FtpCommand** row);

}  // namespace kv
