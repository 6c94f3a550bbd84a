#include "base/cmdtemplate.h"

#include "base/errors.h"
#include "base/globals.h"
#include "base/logging/logging.h"
#include "base/process.h"

namespace kv {

std::vector<std::string> splitCommand(std::string_view cmd) {
  enum class St { Start, ArgStart, Plain, Quoted, QuoteInQuoted, AfterLineEnd };
  std::vector<std::string> args;
  std::string cur;
  St st = St::Start;
  auto endArg = [&] { args.push_back(std::exchange(cur, {})); };
  for (char c : cmd) {
    if (c == '\0') throw ValueError("line contains NUL");
    switch (st) {
      case St::Start:
        if (c == '\r') {
          st = St::AfterLineEnd;
          break;
        }
        [[fallthrough]];
      case St::ArgStart:
        if (c == ' ') {
          endArg();
          st = St::ArgStart;
        } else if (c == '"') {
          st = St::Quoted;
        } else if (c == '\r') {
          endArg();
          st = St::AfterLineEnd;
        } else {
          cur += c;
          st = St::Plain;
        }
        break;
      case St::Plain:
        if (c == ' ') {
          endArg();
          st = St::ArgStart;
        } else if (c == '\r') {
          endArg();
          st = St::AfterLineEnd;
        } else {
          cur += c;
        }
        break;
      case St::Quoted:
        if (c == '"')
          st = St::QuoteInQuoted;
        else
          cur += c;
        break;
      case St::QuoteInQuoted:
        if (c == '"') {
          cur += '"';
          st = St::Quoted;
        } else if (c == ' ') {
          endArg();
          st = St::ArgStart;
        } else if (c == '\r') {
          endArg();
          st = St::AfterLineEnd;
        } else {
          cur += c;
          st = St::Plain;
        }
        break;
      case St::AfterLineEnd:
        if (c != '\r') throw ValueError("new-line character seen in unquoted field");
        break;
    }
  }
  switch (st) {
    case St::Start:
    case St::AfterLineEnd:
      break;
    case St::ArgStart:
    case St::Plain:
    case St::Quoted:
    case St::QuoteInQuoted:
      endArg();
      break;
  }
  return args;
}

namespace {

// ['prog', 'arg 1', ...]
std::string renderArgv(const std::vector<std::string>& argv) {
  std::string s = "[";
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i) s += ", ";
    s += quoted(argv[i]);
  }
  return s + "]";
}

}  // namespace

int Global::logCmd(const std::vector<std::string>& command, const std::optional<std::string>& myCwd,
                   const UserAgentTarget* server) {
  const auto settings = snapshot();
  std::vector<std::string> argv;
  std::string cwd = myCwd.value_or("");
  if (server && settings->multiuser) {
    // The user agent program enters the directory, not the daemon.
    argv = server->userAgentRunCmd(cwd);
    cwd.clear();
  }
  argv.insert(argv.end(), command.begin(), command.end());

  SpawnOptions opts;
  opts.argv = argv;
  opts.env = settings->env;
  opts.cwd = cwd;
  opts.in = Stdio::Null;
  opts.out = Stdio::Pipe;
  opts.err = Stdio::Pipe;
  Process p = Process::spawn(opts);
  const Collected c = collect(p);

  if (!c.out.empty()) {
    debug("[Command] %s", renderArgv(argv));
    debug("[Command] Output: %s", c.out);
  }
  if (!c.err.empty()) {
    if (c.out.empty()) debug("[Command] %s", renderArgv(argv));
    warn("[Command] Error: %s", c.err);
  }
  return c.status->returnCode();
}

}  // namespace kv
