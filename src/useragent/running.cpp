// The commands that start programs or act on processes: `run` (a game
// server or a script, in place of this program), `docker` (the configured
// container client), the signals, the processor affinity and the launch
// marks. None of them acts as root on anything but its own arguments: each
// checks them first, then takes on an account for good (the server's, or
// for `docker` the configured container account) and only then execs,
// signals or reads. The kernel's checks of that account decide which
// processes can be reached.

#include <fcntl.h>
#include <grp.h>
#include <linux/openat2.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/launchmark.h"
#include "base/useragent_id.h"
#include "useragent/agent.h"

namespace kv::ua {

// The daemon that started this program, and whether what it runs must die
// with it. The parent-death signal is cleared by the setuid exec and by every
// change of account, so it is set again where it must hold: here at the
// start, before the exec of a command, and in a child before its exec.
pid_t gParent = 0;
bool gDieWithParent = false;

// Sets the parent-death signal; ends the process at once when `parent` has
// already gone (then nobody would send it).
void dieWith(pid_t parent) {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) std::_Exit(127);
}

void Program::execHere(const std::string& prog, const std::vector<std::string>& argv,
                       bool ignoreSigint) {
  std::vector<std::string> env = envForProgram(env_, kUserAgentIdEnv);
  std::erase_if(env, [](const std::string& e) {
    return e.starts_with(std::string(kDieWithParentEnv) + "=");
  });
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  environ = envp.data();
  // Asked for a game server: an interrupt meant for the daemon's terminal
  // does not reach it, as it does not reach a server of a single-user daemon.
  if (ignoreSigint) ::signal(SIGINT, SIG_IGN);
  if (gDieWithParent) dieWith(gParent);
  ::execvp(prog.c_str(), argp.data());
  const int err = errno;
  if (ignoreSigint) ::signal(SIGINT, SIG_DFL);
  environ = nullptr;
  failErrno(err, prog);
}

// run [--ignore-sigint] [--] DIR PROGRAM [ARGS...]: options are the
// leading arguments that start with "--"; "--" ends them, so that a
// directory of such a name can still be given.
void Program::runProgram() {
  std::size_t at = 0;
  bool ignoreSigint = false;
  while (at < req_.args.size() && req_.args[at].starts_with("--")) {
    const std::string& opt = req_.args[at++];
    if (opt == "--") break;
    if (opt != "--ignore-sigint") fail(EINVAL, "Unknown option of run: " + opt);
    ignoreSigint = true;
  }
  if (req_.args.size() < at + 2) fail(EINVAL, "run needs a working directory and a program");
  const std::string& dir = req_.args[at];
  takeOn(account_);
  if (dir.empty()) {
    if (::fchdir(svFd_.get()) != 0) failErrno(errno, svPath_);
  } else {
    Base b = locate(dir, false);
    UniqueFd cwd = openHow(b.fd, b.rel, O_PATH | O_DIRECTORY);
    if (::fchdir(cwd.get()) != 0) failErrno(errno, dir);
  }
  const std::vector<std::string> argv{req_.args.begin() + static_cast<std::ptrdiff_t>(at + 1),
                                      req_.args.end()};
  if (gDieWithParent) guardCommand(req_.args[at + 1], argv, ignoreSigint);
  execHere(req_.args[at + 1], argv, ignoreSigint);
}

// A command that must die with the daemon, run as the account. The daemon's
// guardian (this program's parent, the leader of the command's group) kills
// the group when the daemon ends, but a daemon that is not root may not
// signal the account: neither the parent-death signal, which the kernel
// sends with the dying parent's rights, nor the guardian's kill reaches the
// account's processes. So this program stays between the guardian and the
// command, as the account, in the same group: when its parent ends first it
// kills the group (whatever of it the account runs, itself included), else
// it ends as the command ended. It ignores the group's SIGTERM, which is for
// the command. Returns only when the parent cannot be watched (no pidfd):
// the command is then run in its place, as before.
void Program::guardCommand(const std::string& prog, const std::vector<std::string>& argv,
                           bool ignoreSigint) {
  UniqueFd parent(static_cast<int>(::syscall(SYS_pidfd_open, gParent, 0)));
  if (!parent) return;
  // Gone before it was watched: its group goes now.
  if (::getppid() != gParent) {
    ::kill(0, SIGKILL);
    std::_Exit(127);
  }
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  std::fflush(stdout);
  const pid_t self = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) failErrno(errno, "fork");
  if (pid == 0) {
    parent.reset();
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // The command dies with this program (the same account may signal it).
    gParent = self;
    execHere(prog, argv, ignoreSigint);
  }
  UniqueFd command(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  // Only the command holds the daemon's pipes: their end is its end.
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int fd = 0; fd < 3 && null >= 0; ++fd) ::dup2(null, fd);
  if (null > 2) ::close(null);
  pollfd fds[2] = {{parent.get(), POLLIN, 0}, {command.get(), POLLIN, 0}};
  int status = 0;
  for (;;) {
    const int n = ::poll(fds, command ? 2 : 1, command ? -1 : 100);
    if (n < 0 && errno != EINTR) std::_Exit(127);
    if (fds[0].revents) {
      ::kill(0, SIGKILL);
      std::_Exit(127);
    }
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) std::_Exit(127);
  }
  if (WIFEXITED(status)) std::_Exit(WEXITSTATUS(status));
  // Ended by a signal: the same one ends this program, without a core.
  const int sig = WTERMSIG(status);
  const rlimit noCore{0, 0};
  ::setrlimit(RLIMIT_CORE, &noCore);
  ::signal(sig, SIG_DFL);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::kill(self, sig);
  std::_Exit(128 + sig);
}

void Program::docker() {
  if (conf_.docker.empty() || conf_.dockeruser.empty() || conf_.dockergroup.empty())
    fail(EPERM, "No container client configured");
  if (req_.args.size() < 2 || !req_.args[0].empty())
    fail(EINVAL, "docker needs \"\" and a command");
  static constexpr std::string_view kAllowed[] = {"run", "stop", "kill", "inspect", "rm"};
  bool allowed = false;
  for (auto a : kAllowed) allowed = allowed || req_.args[1] == a;
  if (!allowed) fail(EPERM, "Container command not allowed: " + req_.args[1]);
  const passwd* pw = ::getpwnam(conf_.dockeruser.c_str());
  const group* gr = ::getgrnam(conf_.dockergroup.c_str());
  if (!pw || !gr || pw->pw_uid == 0 || gr->gr_gid == 0)
    fail(EPERM, "Refusing container account " + conf_.dockeruser + "/" + conf_.dockergroup);
  takeOn(Account{conf_.dockeruser, conf_.dockergroup, pw->pw_uid, gr->gr_gid});
  // The server directory may be closed to the container account.
  if (::fchdir(svFd_.get()) != 0 && ::chdir("/") != 0) failErrno(errno, "/");
  std::vector<std::string> argv{conf_.docker};
  argv.insert(argv.end(), req_.args.begin() + 1, req_.args.end());
  execHere(conf_.docker, argv);
}

void Program::signalProcess(int sig) {
  expectArgs(1, 1);
  const auto pid = parseDecimal(req_.args[0], 2, 0x7fffffff);
  if (!pid) fail(EINVAL, "Invalid process id");
  takeOn(account_);
  const pid_t p = static_cast<pid_t>(*pid);
  const pid_t target = ::getpgid(p) == p ? -p : p;
  if (::kill(target, sig) != 0) failErrno(errno, "kill " + req_.args[0]);
}

// terminate_group PGID / kill_group PGID: the signal to every process of
// the group that the account may signal, sent as the account once it has
// been taken on for good. The group is named as such, so that a group
// whose leader has ended is still reached; a group with nothing of the
// account in it is refused by the kernel (EPERM), a group that does not
// exist too (ESRCH). Ids below 2 are refused: -1 would be every process
// of the account, 0 this program's own group.
void Program::signalGroup(int sig) {
  expectArgs(1, 1);
  const auto pgid = parseDecimal(req_.args[0], 2, 0x7fffffff);
  if (!pgid) fail(EINVAL, "Invalid process group id");
  takeOn(account_);
  if (::kill(-static_cast<pid_t>(*pgid), sig) != 0) failErrno(errno, "kill -" + req_.args[0]);
}

void Program::setAffinity() {
  expectArgs(2, 2);
  const auto pid = parseDecimal(req_.args[0], 2, 0x7fffffff);
  if (!pid) fail(EINVAL, "Invalid process id");
  const auto mask = parseDecimal(req_.args[1], 1, 0xffffffffULL);
  if (!mask) fail(EINVAL, "Invalid processor mask");
  takeOn(account_);
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu = 0; cpu < 32; ++cpu)
    if (*mask & (1ULL << cpu)) CPU_SET(cpu, &set);
  const std::string taskDir = "/proc/" + req_.args[0] + "/task";
  UniqueFd dir(::open(taskDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) failErrno(errno, taskDir);
  for (const auto& name : readNames(dir.get())) {
    const auto tid = parseDecimal(name, 1, 0x7fffffff);
    if (!tid) continue;
    if (::sched_setaffinity(static_cast<pid_t>(*tid), sizeof set, &set) != 0 && errno != ESRCH)
      failErrno(errno, "sched_setaffinity " + name);
  }
}

// launch_marks PID...: for each process that carries a launch mark, one
// line "<pid> <mark>", read as the server's account (which may read its own
// processes' environments, and no other's); nothing else of an environment
// is shown. A process that has ended, or that the account may not read, has
// no line.
void Program::launchMarks() {
  if (req_.args.empty()) fail(EINVAL, "launch_marks needs process ids");
  std::vector<pid_t> pids;
  for (const std::string& a : req_.args) {
    const auto pid = parseDecimal(a, 2, 0x7fffffff);
    if (!pid) fail(EINVAL, "Invalid process id");
    pids.push_back(static_cast<pid_t>(*pid));
  }
  takeOn(account_);
  std::string out;
  for (const pid_t p : pids) {
    std::optional<LaunchMark> mark;
    try {
      mark = readLaunchMark(p);
    } catch (const OsError&) {
      continue;
    }
    if (mark) out += std::to_string(p) + " " + launchMarkText(*mark) + "\n";
  }
  writeOut(out);
}

void Program::terminateProcess() {
  signalProcess(SIGTERM);
}

void Program::killProcess() {
  signalProcess(SIGKILL);
}

void Program::terminateGroup() {
  signalGroup(SIGTERM);
}

void Program::killGroup() {
  signalGroup(SIGKILL);
}

}  // namespace kv::ua
