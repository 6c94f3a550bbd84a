// The user agent program's start-up checks and its dispatch of commands.
//
// The caller (the daemon's account, or root) is trusted with nothing but
// what the checks below let through; the program is setuid root, so all it
// does as root is bounded by them. A run goes in this order, and nothing
// later happens unless everything before it passed:
//
//  1. As root, before anything of the caller is read: descriptors 0-2
//     become sound and every other descriptor closes, signals return to
//     their defaults, the environment is taken aside (the process itself
//     runs with none), and the parent-death signal is set when asked.
//  2. As root, the caller's input: the program really runs as root; the
//     argument vector and the environment are within their bounds; the
//     program and its directory are root's and writable by root only; the
//     configuration beside it is root's and within its bounds; the caller
//     is root or the configured daemon account and knows the id of this
//     installation (compared in constant time).
//  3. As root, the request's account (the table below says which commands
//     need which): the user and group names are exactly what the
//     configured formats give for the server id, and the account exists,
//     has no login shell, has the group as its primary group and is neither
//     root's nor below the configured minimum ids.
//  4. As root, the server directory when the command works in it: opened
//     below the configured servers directory (not through a link unless the
//     configuration allows links) and resolved, while /proc/self is still
//     readable.
//  5. The account is taken on for good, before the command reads its
//     arguments (the file commands) or right after it checked them (the
//     process commands, `run`); root cannot be regained afterwards, which
//     takeOn verifies. `docker` takes on the container account, `parse` the
//     daemon's own.
//
// Only four commands do anything as root past these checks, each after it
// became root in every id (so the caller can no longer signal it):
// `initialize` (the configured add-group, add-user and quota steps, then the
// server directory made or given to the account), `prepare` (the server
// directory, the configured root step, then the account for the rest),
// `delete_base` (the server directory removed, never through a link) and
// `delete_user` (the configured delete steps). Root steps run as children
// with a fixed environment, root's home, "/" as working directory and fresh
// limits (accounts.cpp).
//
// Every command is one row of kCommands; the dispatch in Program::run reads
// nothing else, and a row cannot be written without stating each step.

#include "useragent/program.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/useragent_id.h"
#include "useragent/agent.h"

namespace kv::ua {

void writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      failErrno(errno, "Write failed");
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

std::string readLink(const std::string& path) {
  char buf[4096];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof buf)
    failErrno(n < 0 ? errno : ENAMETOOLONG, path);
  return std::string(buf, static_cast<std::size_t>(n));
}

namespace {

// Descriptors 0-2 are open for what they are used for: standard input for
// reading, the two outputs for writing. One the caller left closed (which
// the C library fills for a setuid program with a descriptor of the wrong
// direction, so that any use fails), or open the wrong way, becomes the null
// device; no file opened later can become a standard stream. Nothing else of
// the caller's stays open.
void sanitizeDescriptors() {
  for (int fd = 0; fd < 3; ++fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    const int mode = flags & O_ACCMODE;
    if (flags != -1 && !(flags & O_PATH) &&
        (mode == O_RDWR || mode == (fd == STDIN_FILENO ? O_RDONLY : O_WRONLY)))
      continue;
    const int n = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (n < 0) std::_Exit(EBADF);
    if (n != fd) {
      if (::dup2(n, fd) != fd) std::_Exit(EBADF);
      ::close(n);
    }
  }
  if (::syscall(SYS_close_range, 3U, ~0U, 0U) != 0) {
    const long max = ::sysconf(_SC_OPEN_MAX);
    for (long fd = 3; fd < (max > 0 && max < 65536 ? max : 65536); ++fd)
      ::close(static_cast<int>(fd));
  }
}

// Signal dispositions and mask as a fresh process has them: a caller that
// ignores SIGCHLD or blocks signals changes nothing here.
void resetSignals() {
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::signal(sig, SIG_DFL);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// The caller's environment, taken aside; the process itself runs with none.
std::vector<std::string> takeEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    if (env.size() > kMaxEnvEntries) break;  // checkEnvironment refuses it
    env.emplace_back(*e);
  }
  ::clearenv();
  return env;
}

// The program and its directory belong to root and cannot be changed by
// anyone else.
void checkInstallation(const std::string& self) {
  struct stat st;
  if (::lstat(self.c_str(), &st) != 0) failErrno(errno, self);
  if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022))
    fail(EPERM, "The program must be root's and writable by root only");
  const std::string dir = self.substr(0, self.rfind('/'));
  const std::string shown = dir.empty() ? "/" : dir;
  if (::lstat(shown.c_str(), &st) != 0) failErrno(errno, shown);
  if (!S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022))
    fail(EPERM, "Unsafe directory " + shown + ": must be root's and writable by root only");
}

std::string readConfFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) fail(EPERM, "Cannot open " + path + ": " + std::strerror(errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) failErrno(errno, path);
  if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022))
    fail(EPERM, "The configuration must be a file that only root can change");
  if (st.st_size > static_cast<off_t>(kMaxConfBytes)) fail(EPERM, "The configuration is too large");
  std::string text(kMaxConfBytes + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failErrno(errno, path);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kMaxConfBytes) fail(EPERM, "The configuration is too large");
  text.resize(got);
  return text;
}

// What a command needs from the dispatch, and what it does with root.
// Every field is stated in every row: Command has no defaults.

// Which checks of the request's account run before the command.
enum class AccountCheck {
  None,   // `parse` only: the request names no account
  Names,  // the names match the formats; the account may not exist yet
  Full,   // the names match and the account exists and passes serverAccount
};

// What is done with the server directory before the command runs.
enum class ServerDir {
  None,  // the command does not work in it
  Open,  // opened and resolved as root before the command runs
  Made,  // the command makes it or gives it to the account, as root
};

// When, and as whom, the command gives up root. The dispatch takes on the
// account itself only for BeforeCommand; otherwise the handler does it at
// the point its row names.
enum class TakeOn {
  BeforeCommand,   // the server's account, before the command runs at all
  AfterArguments,  // the server's account, once the command checked its arguments
  AfterRootSteps,  // the server's account, after the command's root steps
  OtherAccount,    // an account of the configuration (the daemon's, the container's)
  Never,           // stays root to the end
};

// What the command executes.
enum class Executes {
  Nothing,
  InPlace,   // a program in place of this one (the run ends as it ends)
  Children,  // configured steps as children, waited for
};

struct Command {
  constexpr Command(std::string_view name, AccountCheck account, ServerDir dir, TakeOn takeOn,
                    Executes executes, bool rootWork, void (Program::*handler)())
      : name(name),
        account(account),
        dir(dir),
        takeOn(takeOn),
        executes(executes),
        rootWork(rootWork),
        handler(handler) {}

  std::string_view name;
  AccountCheck account;
  ServerDir dir;
  TakeOn takeOn;
  Executes executes;
  // Becomes root in every id and changes the system as root (accounts, the
  // server directory, configured root steps).
  bool rootWork;
  void (Program::*handler)();
};

using A = AccountCheck;
using D = ServerDir;
using T = TakeOn;
using X = Executes;

// clang-format off
constexpr Command kCommands[] = {
    // name           account   dir      takes on           executes     root   handler
    {"parse",         A::None,  D::None, T::OtherAccount,   X::Nothing,  false, &Program::parse},
    {"initialize",    A::Names, D::Made, T::Never,          X::Children, true,  &Program::initialize},
    {"prepare",       A::Full,  D::Made, T::AfterRootSteps, X::Children, true,  &Program::prepare},
    {"delete_base",   A::Full,  D::None, T::Never,          X::Nothing,  true,  &Program::deleteBase},
    {"delete_user",   A::Full,  D::None, T::Never,          X::Children, true,  &Program::deleteUser},
    {"run",           A::Full,  D::Open, T::AfterArguments, X::InPlace,  false, &Program::runProgram},
    {"docker",        A::Full,  D::Open, T::OtherAccount,   X::InPlace,  false, &Program::docker},
    {"resolve_path",  A::Full,  D::Open, T::BeforeCommand,  X::Nothing,  false, &Program::resolvePath},
    {"terminate",     A::Full,  D::None, T::AfterArguments, X::Nothing,  false, &Program::terminateProcess},
    {"kill",          A::Full,  D::None, T::AfterArguments, X::Nothing,  false, &Program::killProcess},
    {"terminate_group", A::Full, D::None, T::AfterArguments, X::Nothing, false, &Program::terminateGroup},
    {"kill_group",    A::Full,  D::None, T::AfterArguments, X::Nothing,  false, &Program::killGroup},
    {"set_affinity",  A::Full,  D::None, T::AfterArguments, X::Nothing,  false, &Program::setAffinity},
    {"launch_marks",  A::Full,  D::None, T::AfterArguments, X::Nothing,  false, &Program::launchMarks},
    {"get_file",      A::Full,  D::Open, T::BeforeCommand,  X::Nothing,  false, &Program::getFile},
    {"set_file",      A::Full,  D::Open, T::BeforeCommand,  X::Nothing,  false, &Program::setFile},
    {"stat_file",     A::Full,  D::Open, T::BeforeCommand,  X::Nothing,  false, &Program::statFile},
    {"stat_files",    A::Full,  D::Open, T::BeforeCommand,  X::Nothing,  false, &Program::statFiles},
    {"list_dir",      A::Full,  D::Open, T::BeforeCommand,  X::Nothing,  false, &Program::listDir},
    {"glob",          A::Full,  D::Open, T::BeforeCommand,  X::Nothing,  false, &Program::glob},
    {"create_dir",    A::Full,  D::Open, T::BeforeCommand,  X::Nothing,  false, &Program::createDir},
    {"move_file",     A::Full,  D::Open, T::BeforeCommand,  X::Nothing,  false, &Program::moveFile},
    {"delete_file",   A::Full,  D::Open, T::BeforeCommand,  X::Nothing,  false, &Program::deleteFile},
    {"chmod_file",    A::Full,  D::Open, T::BeforeCommand,  X::Nothing,  false, &Program::chmodFile},
};
// clang-format on

// The rules every row keeps; a new row that breaks one does not compile.
constexpr bool rowsKeepTheRules() {
  for (std::size_t i = 0; i < std::size(kCommands); ++i) {
    const Command& c = kCommands[i];
    if (c.name.empty()) return false;
    for (std::size_t j = i + 1; j < std::size(kCommands); ++j)
      if (kCommands[j].name == c.name) return false;  // one row per command
    // Only `parse` runs without the request's account checked, and it
    // becomes the daemon's account: nothing as root, in no server directory.
    if (c.account == A::None && (c.name != "parse" || c.takeOn != T::OtherAccount || c.rootWork ||
                                 c.dir != D::None || c.executes != X::Nothing))
      return false;
    // Work as root needs the account's names checked, and only a command
    // that works as root may stay root or make the server directory.
    if (c.rootWork && c.account == A::None) return false;
    if ((c.takeOn == T::Never || c.takeOn == T::AfterRootSteps || c.dir == D::Made) && !c.rootWork)
      return false;
    // A root command does not run the caller's programs in place of this
    // one, and a command that does never keeps root.
    if (c.rootWork && c.executes == X::InPlace) return false;
    if (c.executes == X::InPlace && c.takeOn == T::Never) return false;
    // An account not yet known to exist is one only root work may make.
    if (c.account == A::Names && !c.rootWork) return false;
    // The directory is opened, as root, only for a command that then gives
    // up root for an account.
    if (c.dir == D::Open && (c.rootWork || c.takeOn == T::Never)) return false;
  }
  return true;
}
static_assert(rowsKeepTheRules(), "a row of kCommands breaks a rule of the table");

const Command* findCommand(const std::string& name) {
  for (const Command& c : kCommands)
    if (c.name == name) return &c;
  return nullptr;
}

}  // namespace

// An unknown command gets the strictest checks (the names, then the account)
// before it is refused, as a known one would.
void Program::run() {
  const Command* cmd = findCommand(req_.command);
  const AccountCheck account = cmd ? cmd->account : A::Full;
  if (account != A::None) checkAccountNames(req_, conf_);
  if (account == A::Full) account_ = serverAccount(req_, conf_);
  if (!cmd) fail(EINVAL, "Unknown command " + req_.command);
  if (cmd->dir == D::Open) {
    openServerDir();
    svReal();  // /proc/self is closed to the account once it is taken on
  }
  if (cmd->takeOn == T::BeforeCommand) takeOn(account_);
  (this->*cmd->handler)();
}

int userAgentMain(int argc, char** argv) {
  gParent = ::getppid();
  sanitizeDescriptors();
  resetSignals();
  std::vector<std::string> env = takeEnvironment();
  gDieWithParent = envValue(env, kDieWithParentEnv) == std::optional<std::string>("1");
  if (gDieWithParent) dieWith(gParent);
  try {
    if (::geteuid() != 0) fail(EPERM, "The user agent must run as root (installed setuid root)");
    std::vector<std::string> args;
    if (argc > static_cast<int>(kMaxArgs)) fail(EINVAL, "Too many arguments");
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
    Request req = parseRequest(args);
    checkEnvironment(env);

    const std::string self = readLink("/proc/self/exe");
    checkInstallation(self);
    const Conf conf = parseConf(readConfFile(self + ".conf"));

    const uid_t caller = ::getuid();
    const passwd* daemon = ::getpwnam(conf.user.c_str());
    if (caller != 0 && (!daemon || daemon->pw_uid != caller)) fail(EPERM, "Caller not allowed");
    const auto id = envValue(env, kUserAgentIdEnv);
    if (!id || !constantTimeEquals(*id, conf.uaid)) fail(EPERM, "Caller not allowed");

    Program(std::move(req), conf, std::move(env)).run();
    return 0;
  } catch (const Failure& f) {
    if (!f.message.empty()) {
      std::fflush(stdout);
      const std::string line = f.message + "\n";
      (void)!::write(STDERR_FILENO, line.data(), line.size());
    }
    const int code = f.code > 0 && f.code < 256 ? f.code : 1;
    return code;
  } catch (const std::exception& e) {
    const std::string line = std::string(e.what()) + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    return EIO;
  }
}

}  // namespace kv::ua
