// The script built-in and the script runner.
//
// The scripts file (Global::scriptsFile, INI) holds one section per script:
//   command    the program (placeholders filled with the server's command
//              variables); the whole text is the program path, never split
//   timeout    seconds after which the runner kills the program's group
//   silent     start message, output and end go to the daemon log only
//   servers    "all" or server ids separated by "," (compared exactly)
//   superuser  multi-user mode: run under the daemon's account instead of
//              the server's
// The file is read anew for every request. The scripts "setup", "_started"
// and "_stopped" are always silent; the daemon asks for the last two itself
// with a superuser command, which `servers` does not bind.

#include "console/command_script.h"

#include <poll.h>

#include <climits>
#include <exception>
#include <optional>

#include "base/childgroup.h"
#include "base/cmdtemplate.h"
#include "base/cmdvars.h"
#include "base/errors.h"
#include "base/globals.h"
#include "base/kvconfigparser.h"
#include "base/logging/logging.h"
#include "base/useragent.h"
#include "base/useragent_id.h"
#include "console/command.h"

namespace kv {

namespace {

bool reservedSilent(const std::string& script) {
  return script == "setup" || script == "_started" || script == "_stopped";
}

// "^(1|true)$" without regard to case.
bool superuserValue(const std::string& v) {
  if (v == "1") return true;
  if (v.size() != 4) return false;
  std::string lower = v;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower == "true";
}

std::vector<std::string> splitAt(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t pos = text.find(sep, start);
    out.push_back(text.substr(start, pos - start));
    if (pos == std::string::npos) return out;
    start = pos + 1;
  }
}

std::string rtrim(std::string_view s) {
  const std::size_t end = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(end == std::string_view::npos ? std::string_view() : s.substr(0, end + 1));
}

}  // namespace

void waitForScript(LogThreadRun& self, const ScriptArgs& args) {
  SpawnOptions opts;
  opts.argv = args.cmd;
  opts.env = args.env;
  opts.setsid = true;
  // Never the daemon's own input: in the foreground that is the operator's
  // console.
  opts.in = Stdio::Null;
  opts.out = Stdio::Pipe;
  opts.err = Stdio::Stdout;

  std::optional<DummyServer> agentServer;
  if (!args.svDir.empty()) agentServer.emplace(args.svId, args.svDir);
  ChildGroup proc;
  try {
    proc = ChildGroup::start(opts, agentServer ? &*agentServer : nullptr);
  } catch (const std::exception& e) {
    info("Failed to run script \"%s\" (%s): %s", args.script, showArgv(args.cmd), e.what());
    self.log("Failed to run script \"" + args.script + "\"!");
    return;
  }
  info("Started script %s for server %s, pid %s", args.script, args.svId, proc.pid());
  self.setPid(proc.pid());

  const auto handOne = [&](std::string_view line) {
    self.log("[" + args.script + "] " + Global::saveDecode(rtrim(line)));
  };
  // A line too long for one goes on in pieces.
  const auto hand = [&](std::string_view line) {
    for (; line.size() > kMaxScriptLine; line.remove_prefix(kMaxScriptLine))
      handOne(line.substr(0, kMaxScriptLine));
    handOne(line);
  };
  std::string buf;
  for (;;) {
    long got;
    try {
      got = proc.read(Process::Stream::Out, buf);
    } catch (const OsError&) {
      break;
    }
    if (got == 0) break;
    if (got < 0) {
      pollfd p{proc.stdoutFd(), POLLIN, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    std::size_t start = 0;
    for (std::size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1)
      hand(std::string_view(buf).substr(start, nl - start));
    buf.erase(0, start);
    while (buf.size() > kMaxScriptLine) {
      handOne(std::string_view(buf).substr(0, kMaxScriptLine));
      buf.erase(0, kMaxScriptLine);
    }
  }
  if (!buf.empty()) hand(buf);
  self.setRet(proc.wait().returnCode());
}

bool ChatCommand::_runScript(ChatServer& server_, const std::vector<std::string>& args_) {
  if (args_.size() < 2) return _noArgs(server_, "script");

  // The busy test is on the command's own server.
  const std::shared_ptr<ChatServer> own = server.lock();
  if (Global::singleScriptPerServer) {
    ChatServer& s = own ? *own : server_;
    if (s.scriptRunners().lastAlive()) {
      s.log(logging::INFO, "Another script is still running, please wait for it to complete");
      return false;
    }
  }

  const std::string& script = args_[1];
  KvConfigParser conf;
  conf.read(Global::scriptsFile);

  const bool silent = reservedSilent(script) || conf.getBool(script, "silent", false);
  const std::string svId = std::to_string(server_.id());

  std::string servers;
  try {
    servers = conf._get(script, "servers");
  } catch (const NoSectionError&) {
    if (!silent) server_.log(logging::INFO, "No \"" + script + "\" script defined");
    return false;
  } catch (const ConfigError&) {
    servers = "all";
  }

  const bool viaAgent = Global::multiuser && !superuserValue(conf.get(script, "superuser", ""));

  if (!superuser) {
    bool allowed = false;
    for (const std::string& piece : splitAt(servers, ','))
      if (piece == "all" || piece == svId) allowed = true;
    if (!allowed) {
      server_.log(logging::INFO, "Server " + svId + " cannot run script \"" + script + "\"");
      return false;
    }
  }

  const std::string command = conf.get(script, "command").value_or("");
  if (command.empty()) {
    if (!silent) server_.log(logging::INFO, "No commandline for script \"" + script + "\"");
    return false;
  }
  const std::int64_t timeout = conf.getInt(script, "timeout", 0);

  const CmdVars vars = server_.getVars(true);
  Environment env = cmdVarsEnv(vars);
  const std::string cmdText = Global::expand(command, vars);
  const std::string prefix =
      silent ? "[Script " + script + " (Server " + svId + ")] " : "[Script " + script + "] ";

  try {
    if (!silent)
      server_.log(logging::INFO, "Running script " + script);
    else
      info("Running script \"%s\" for server %s", script, svId);

    if (!own || own.get() != &server_) throw OsError("The server is gone");
    ScriptArgs run;
    run.script = script;
    run.svId = server_.id();
    if (viaAgent) {
      run.cmd = availableUserAgent().runCmd(server_);
      run.svDir = server_.dir();
      env = withUserAgentId(std::move(env));
    }
    run.cmd.push_back(cmdText);
    run.cmd.insert(run.cmd.end(), args_.begin() + 1, args_.end());
    run.env = std::move(env);

    const int killAfter = static_cast<int>(std::clamp<std::int64_t>(timeout, 0, INT_MAX / 1000));
    auto runner = LogThreadRun::create(
        [run = std::move(run)](LogThreadRun& self, ThreadParams&) { waitForScript(self, run); }, {},
        own, killAfter);
    runner->logServer = !silent;
    runner->prefix = prefix;
    runner->doneCb = [weak = std::weak_ptr<ChatServer>(own)](LogThreadRun& r) {
      if (const auto s = weak.lock()) s->scriptRunners().ended(r);
    };
    runner->start();
    own->scriptRunners().add(std::move(runner));
    return true;
  } catch (const std::exception& e) {
    server_.log(logging::INFO, "Failed to run script \"" + cmdText + "\": " + e.what());
    return false;
  }
}

}  // namespace kv
