#pragma once
// The script runner: one external program run for a server on a
// LogThreadRun worker thread, its output lines handed to the worker, which
// relays them to the server's console (or the daemon log) from the main
// loop and reports the end.
//
// The script built-in (ChatCommand::_runScript) starts one runner per
// request with waitForScript as its function; a runner that runs several
// scripts in a row may call waitForScript once per script.

#include <string>
#include <vector>

#include "base/process.h"
#include "base/threaded.h"

namespace kv {

// What one run needs; complete before the runner starts, never changed.
struct ScriptArgs {
  std::string script;            // label in every message and output line
  int svId = 0;                  // the server the script runs for
  std::vector<std::string> cmd;  // program first, then its arguments; no shell
  Environment env;               // the child's whole environment
  // Set when `cmd` runs behind the user agent's prefix: the server's
  // directory name, so that the group, which runs under the server's
  // account, can be signalled through the user agent.
  std::string svDir;
};

// Runs `args.cmd` to its end on the calling (worker) thread as a ChildGroup
// (a new session, so the worker's time-out can end the whole group; dying
// with the daemon; ended by its shut-down), the environment
// exactly `args.env`, standard input /dev/null, standard error merged into
// standard output, the daemon's working directory. Every output line,
// right-trimmed and with bad UTF-8 replaced, goes to `self.log` as
// "[<script>] <line>"; the pid goes to setPid once started, the exit status
// (the negated signal number for a signal) to setRet at the end. When the
// program cannot be started: INFO "Failed to run script \"%s\" (%s): %s" on
// the daemon log, the line "Failed to run script \"%s\"!" to `self.log`,
// and neither pid nor result is touched.
void waitForScript(LogThreadRun& self, const ScriptArgs& args);

// A line of output longer than this is handed on in pieces of this size.
inline constexpr std::size_t kMaxScriptLine = 64 * 1024;

}  // namespace kv
