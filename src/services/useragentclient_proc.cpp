// UserAgentClient: programs run under a server's account, process control
// and the account's life cycle.

#include <utility>

#include "base/errors.h"
#include "base/globals.h"
#include "base/logging/logging.h"
#include "base/sys.h"
#include "services/useragentclient.h"

namespace kv {

namespace {

// The arguments of `run` before the program: its options and the directory.
std::vector<std::string> runArgs(const std::string& dir, bool ignoreSigint) {
  std::vector<std::string> args;
  if (ignoreSigint) args.emplace_back("--ignore-sigint");
  if (dir.starts_with("--")) args.emplace_back("--");
  args.push_back(dir);
  return args;
}

}  // namespace

std::vector<std::string> UserAgentClient::prefix(const UaServer& server, const char* word,
                                                 const std::string& dir, bool ignoreSigint) const {
  const int id = server.id();
  auto [user, group] = Global::getUsrGrp(Value(static_cast<std::int64_t>(id)));
  std::vector<std::string> argv{userAgent_,         std::move(user), std::move(group),
                                std::to_string(id), server.dir(),    word};
  if (std::string_view(word) == "run") {
    for (auto& a : runArgs(dir, ignoreSigint)) argv.push_back(std::move(a));
  } else {
    argv.push_back(dir);
  }
  return argv;
}

std::vector<std::string> UserAgentClient::runCmd(const UaServer& server, const std::string& dir,
                                                 bool ignoreSigint) {
  return prefix(server, "run", dir, ignoreSigint);
}

std::vector<std::string> UserAgentClient::dockerCmd(const UaServer& server) {
  return prefix(server, "docker", "");
}

std::string UserAgentClient::run(const UaServer& server, const std::vector<std::string>& command,
                                 const std::string& data, const std::string& dir, bool needStdout) {
  std::string shown;
  for (std::size_t i = 0; i < command.size(); ++i) {
    if (i) shown += "\" \"";
    shown += command[i];
  }
  info("Running command \"%s\" for server %s", shown, server.id());
  std::vector<std::string> args = runArgs(dir, false);
  args.insert(args.end(), command.begin(), command.end());
  Process proc = _proc(server, "run", args, !data.empty(), needStdout);
  return _procCheck(proc, data);
}

std::string UserAgentClient::checkQuota(const UaServer& server) {
  Process proc = _proc(server, "run", {"", Global::snapshot()->quotaCheckScript}, false, true);
  return _procCheck(proc);
}

void UserAgentClient::terminate(const UaServer& server, pid_t pid) {
  Process proc = _proc(server, "terminate", {std::to_string(pid)});
  _procCheck(proc);
}

void UserAgentClient::kill(const UaServer& server, pid_t pid) {
  Process proc = _proc(server, "kill", {std::to_string(pid)});
  _procCheck(proc);
}

void UserAgentClient::signalGroup(const UaServer& server, pid_t pgid, bool kill) {
  Process proc = _proc(server, kill ? "kill_group" : "terminate_group", {std::to_string(pgid)});
  _procCheck(proc);
}

std::map<pid_t, LaunchMark> UserAgentClient::launchMarks(const UaServer& server,
                                                         const std::vector<pid_t>& pids) {
  std::map<pid_t, LaunchMark> out;
  // One run per argument vector the program takes.
  constexpr std::size_t kPerRun = kUaMaxArgs - 8;
  for (std::size_t at = 0; at < pids.size(); at += kPerRun) {
    std::vector<std::string> args;
    for (std::size_t i = at; i < pids.size() && i < at + kPerRun; ++i)
      args.push_back(std::to_string(pids[i]));
    Process proc = _proc(server, "launch_marks", args, false, true);
    for (const auto& [pid, mark] : parseLaunchMarks(_procCheck(proc))) out[pid] = mark;
  }
  return out;
}

std::map<pid_t, LaunchMark> UserAgentClient::parseLaunchMarks(std::string_view text) {
  std::map<pid_t, LaunchMark> out;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    const std::size_t blank = line.find(' ');
    if (blank == std::string_view::npos) continue;
    const auto pid = sys::parseDecimal(line.substr(0, blank));
    const auto mark = parseLaunchMark(line.substr(blank + 1));
    if (pid && mark && *pid > 1 && *pid <= 0x7fffffff) out[static_cast<pid_t>(*pid)] = *mark;
  }
  return out;
}

std::uint64_t UserAgentClient::cpuMask(const std::vector<int>& cpus) {
  std::uint64_t mask = 0;
  for (int n : cpus)
    if (n >= 0 && n <= 31) mask |= std::uint64_t{1} << n;
  return mask;
}

void UserAgentClient::setAffinity(const UaServer& server, pid_t pid, const std::vector<int>& cpus) {
  const CmdVars vars = server.getVars();
  Process proc = _proc(server, "set_affinity", {std::to_string(pid), std::to_string(cpuMask(cpus))},
                       false, true, &vars);
  _procLogCheck(proc, &server, logging::DEBUG, {}, "Server Affinity: ");
}

namespace {

// A server as initialize names it to the program: by the harmless form of
// its directory name, the one a loaded server of that row uses.
class FiledServer : public UaServer {
 public:
  explicit FiledServer(const UaServer& s) : s_(s) {}
  int id() const override { return s_.id(); }
  std::string dir() const override { return Global::file(s_.dir()); }
  CmdVars getVars() const override { return s_.getVars(); }
  void log(int level, const std::string& msg) const override { s_.log(level, msg); }

 private:
  const UaServer& s_;
};

}  // namespace

void UserAgentClient::initialize(const UaServer& server) {
  const CmdVars vars = server.getVars();
  Process proc = _proc(FiledServer(server), "initialize", {}, false, true, &vars);
  _procLogCheck(proc, &server, logging::DEBUG, {}, "Server Initialize: ");
}

void UserAgentClient::prepare(const UaServer& server, const std::string& cwd) {
  const CmdVars vars = server.getVars();
  Process proc = _proc(server, "prepare", {cwd}, false, true, &vars);
  _procLogCheck(proc, &server, logging::DEBUG, {}, "Server Prepare: ");
}

void UserAgentClient::deleteBase(const UaServer& server) {
  Process proc = _proc(server, "delete_base", {"yes"});
  _procLogCheck(proc, nullptr, logging::DEBUG, {}, "Basedir Delete: ");
}

void UserAgentClient::deleteUser(const UaServer& server) {
  Process proc = _proc(server, "delete_user", {}, false, true);
  _procLogCheck(proc, nullptr, logging::DEBUG, {}, "User Delete: ");
}

}  // namespace kv
