#pragma once
// The daemon's command line: a few GNU-style options and exactly one action
// word. One program file serves as the daemon and as the separate FTP-server
// process, so the action also tells which process this is.
//
// Parsing is a pure function of the argument vector: it never prints and never
// exits. Its result either carries the parsed values or the exact text the
// process must print (on standard output or standard error) and the exit
// status it must end with. The daemon object turns that into output and exit.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

// The action words, in the order of the usage line and of the error message.
inline constexpr std::array<std::string_view, 7> kDaemonActions = {
    "start", "stop", "restart", "set_permissions", "start_ftp", "stop_ftp", "restart_ftp"};

// Default name of the main configuration file.
inline constexpr std::string_view kDefaultConfigFile = "kestrovane.conf";

// Values taken from a valid command line.
struct CommandLine {
  int logLevel = 10;  // DEBUG unless -q, -i or -v
  bool noDaemon = false;
  bool noStart = false;
  std::string configFile{kDefaultConfigFile};
  std::string action;  // one of kDaemonActions
  bool isFtp = false;  // the action acts on the separate FTP-server process
};

// Outcome of parsing. When `cmdline` is empty the process must write `out` to
// standard output, `err` to standard error, and end with `exitStatus`
// (0 after the help, 1 for a missing or unknown action, 2 for an option error).
struct CommandLineResult {
  std::optional<CommandLine> cmdline;
  int exitStatus = 0;
  std::string out;
  std::string err;
};

// argv[0] names the program; the name shown in messages is its last path
// component.
CommandLineResult parseCommandLine(const std::vector<std::string>& argv);

// "Usage: <prog> [options] start/stop/..." without a line break.
std::string usageLine(std::string_view prog);

// The full help text: usage line, empty line, "Options:" and one entry per option.
std::string helpText(std::string_view prog);

}  // namespace kv
