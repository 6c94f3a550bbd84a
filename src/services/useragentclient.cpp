// UserAgentClient: construction and one run of the user agent program
// (start, environment, the wait and how its end becomes a result).

#include "services/useragentclient.h"

#include <poll.h>

#include <cerrno>
#include <utility>

#include "base/blocking.h"
#include "base/cmdvars.h"
#include "base/errors.h"
#include "base/globals.h"
#include "base/logging/logging.h"
#include "base/useragent_id.h"

namespace kv {

UserAgentClient::UserAgentClient(std::string userAgent, std::string cp, const std::string& cpOpts,
                                 const std::string& dirCpOpts, std::string uz,
                                 const std::string& uzOpts, const std::string& uzRe)
    : userAgent_(std::move(userAgent)),
      cp_(std::move(cp)),
      cpOpts_(Global::buildCmd(cpOpts)),
      dirCpOpts_(Global::buildCmd(dirCpOpts)),
      unzip_(std::move(uz)),
      unzipOpts_(Global::buildCmd(uzOpts)),
      unzipRe_(Global::safeReCompile(uzRe, "unzipRe")) {}

Process UserAgentClient::_proc(const UaServer& server, const std::string& cmd,
                               const std::vector<std::string>& args, bool needStdin,
                               bool needStdout, const CmdVars* addEnv) const {
  const int id = server.id();
  auto [user, group] = Global::getUsrGrp(Value(static_cast<std::int64_t>(id)));
  // The extra variables first, the id last: no command variable can stand
  // in for it.
  Environment env = addEnv ? cmdVarsEnv(*addEnv) : Global::snapshot()->env;
  env = withUserAgentId(std::move(env));

  SpawnOptions opts;
  opts.argv.reserve(6 + args.size());
  opts.argv = {userAgent_,         std::move(user), std::move(group),
               std::to_string(id), server.dir(),    Global::saveEncode(cmd)};
  for (const auto& a : args) opts.argv.push_back(Global::saveEncode(a));
  opts.env = std::move(env);
  opts.in = needStdin ? Stdio::Pipe : Stdio::Null;
  opts.out = needStdout ? Stdio::Pipe : Stdio::Null;
  opts.err = Stdio::Pipe;
  return Process::spawn(opts);
}

UserAgentClient::Output UserAgentClient::communicate(Process& proc, const std::string& data) {
  blocking::mayBlock("a run of the user agent program", blocking::Kind::UserAgent);
  // The run is one wait: its own waits for the program are part of it.
  blocking::KnownWait run(blocking::Kind::Child, "the user agent program's end");
  // The input goes in while the outputs are read: a child that answers
  // before it has read all its input must not stall on a full pipe.
  std::size_t written = 0;
  if (proc.stdinFd() >= 0 && data.empty()) proc.closeStdin();
  Output o;
  for (;;) {
    pollfd fds[3];
    int n = 0;
    int inIdx = -1, outIdx = -1, errIdx = -1;
    if (proc.stdinFd() >= 0) {
      inIdx = n;
      fds[n++] = {proc.stdinFd(), POLLOUT, 0};
    }
    if (proc.stdoutFd() >= 0) {
      outIdx = n;
      fds[n++] = {proc.stdoutFd(), POLLIN, 0};
    }
    if (proc.stderrFd() >= 0) {
      errIdx = n;
      fds[n++] = {proc.stderrFd(), POLLIN, 0};
    }
    if (n == 0) break;
    if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      throw OsError::fromErrno(errno);
    }
    if (inIdx >= 0 && fds[inIdx].revents) {
      try {
        written += proc.write(std::string_view(data).substr(written));
        if (written >= data.size()) proc.closeStdin();
      } catch (const OsError& e) {
        // A child that ended without reading its input.
        if (e.code() != EPIPE) throw;
        proc.closeStdin();
      }
    }
    if (outIdx >= 0 && fds[outIdx].revents) proc.read(Process::Stream::Out, o.out);
    if (errIdx >= 0 && fds[errIdx].revents) proc.read(Process::Stream::Err, o.err);
  }
  o.code = proc.wait().returnCode();
  return o;
}

void UserAgentClient::_procErr(Process& proc) {
  Output o = communicate(proc);
  throw OsError(o.code, o.err);
}

std::string UserAgentClient::_procCheck(Process& proc, const std::string& data) {
  Output o = communicate(proc, data);
  if (o.code != 0) throw OsError(o.code, o.err);
  return std::move(o.out);
}

namespace {

// Each non-empty piece between line feeds, untrimmed, after `prefix`.
void logPieces(const std::string& text, const UaServer* server, int level,
               const std::string& prefix) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    if (nl > start) {
      const std::string line = prefix + text.substr(start, nl - start);
      if (server)
        server->log(level, line);
      else
        log(level, "%s", line);
    }
    start = nl + 1;
  }
}

}  // namespace

void UserAgentClient::_procLogCheck(Process& proc, const UaServer* server, int level,
                                    const std::string& data, const std::string& prefix) {
  Output o = communicate(proc, data);
  logPieces(o.out, server, level, prefix);
  logPieces(o.err, server, level, prefix + "Error: ");
  if (o.code != 0) throw OsError(o.code, o.err);
}

}  // namespace kv
