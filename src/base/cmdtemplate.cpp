#include "base/cmdtemplate.h"

#include "base/childgroup.h"
#include "base/errors.h"
#include "base/globals.h"
#include "base/logging/logging.h"
#include "base/pattern_cache.h"
#include "base/process.h"
#include "base/useragent.h"
#include "base/useragent_id.h"

namespace kv {

namespace {

// A piece of text during expansion: placeholders are looked for only in
// pieces that come from the template or from configuration values.
struct Piece {
  std::string text;
  bool scan;
};

}  // namespace

std::string Global::expand(const std::string& var, const CmdVars& vars) {
  const auto settings = snapshot();
  const auto re = cachedPattern(_reExpand, settings->advanced.varMatch, "varMatch");
  std::vector<Piece> pieces{{var, true}};
  for (int pass = 0; pass < settings->advanced.varExpandRecursion; ++pass) {
    std::vector<Piece> next;
    auto add = [&next](std::string text, bool scan) {
      if (text.empty()) return;
      if (!next.empty() && next.back().scan == scan)
        next.back().text += text;  // scanned text runs on across pieces
      else
        next.push_back({std::move(text), scan});
    };
    for (auto& piece : pieces) {
      if (!piece.scan) {
        add(std::move(piece.text), false);
        continue;
      }
      std::size_t at = 0;
      for (const Match& m : re->finditer(piece.text)) {
        add(piece.text.substr(at, m.start() - at), true);
        auto it = vars.find(m.group(1));
        if (it == vars.end())
          add(m.group(), true);
        else
          add(it->second.value, it->second.expandable);  // bytes as they are
        at = m.end();
      }
      add(piece.text.substr(at), true);
    }
    pieces = std::move(next);
    bool braces = false;
    for (const auto& p : pieces)
      braces = braces || (p.scan && p.text.find('{') != std::string::npos);
    if (!braces) break;
  }
  std::string out;
  for (const auto& p : pieces) out += p.text;
  return out;
}

std::vector<std::string> Global::buildCmd(const std::string& cmdStr, const CmdVars& vars) {
  std::string cmd = cmdStr;
  for (char& c : cmd)
    if (c == '\n') c = ' ';
  std::vector<std::string> args = splitCommand(cmd);
  // Arguments keep their bytes: a file name that is not valid UTF-8 must
  // reach the program unchanged. Replacement happens only where an argument
  // is shown (logCmd's log lines).
  for (auto& a : args) a = expand(a, vars);
  return args;
}

std::string showArgv(const std::vector<std::string>& argv) {
  std::string s = "[";
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i) s += ", ";
    s += quoted(argv[i]);
  }
  return s + "]";
}

int Global::logCmd(const std::vector<std::string>& command, const std::optional<std::string>& myCwd,
                   const UaServer* server) {
  const auto settings = snapshot();
  std::vector<std::string> argv;
  std::string cwd = myCwd.value_or("");
  if (server && settings->multiuser) {
    // The user agent enters the directory, not the daemon.
    argv = availableUserAgent(ua).runCmd(*server, cwd);
    cwd.clear();
  }
  argv.insert(argv.end(), command.begin(), command.end());

  SpawnOptions opts;
  opts.argv = argv;
  // A run through the prefix starts the user agent program: it needs the id.
  opts.env = server && settings->multiuser ? withUserAgentId(settings->env) : settings->env;
  opts.cwd = cwd;
  opts.in = Stdio::Null;
  opts.out = Stdio::Pipe;
  opts.err = Stdio::Pipe;
  // A child command on a server's files: its own group, dying with the
  // daemon, ended by the daemon's shut-down.
  ChildGroup g = ChildGroup::start(opts, server);
  const Collected c = collect(g);

  // Shown text: arguments quoted with their odd bytes escaped, the output
  // with replacement characters.
  if (!c.out.empty()) {
    debug("[Command] %s", showArgv(argv));
    debug("[Command] Output: %s", saveDecode(c.out));
  }
  if (!c.err.empty()) {
    if (c.out.empty()) debug("[Command] %s", showArgv(argv));
    warn("[Command] Error: %s", saveDecode(c.err));
  }
  return c.status->returnCode();
}

}  // namespace kv
