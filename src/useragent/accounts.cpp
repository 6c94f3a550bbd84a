// The server's account and the commands that work as root: the account
// checks, taking an account on for good, the configured steps that run as
// root or as the account (add, quota, prepare, delete), the server
// directory's making and hand-over, and `parse`, which reads the daemon's
// configuration as the daemon's own account.
//
// A root step trusts nothing the caller or the server's account chose: it
// runs as root in every id with the caller's groups dropped, under fresh
// limits, in "/", with root's home and a fixed environment, and its command
// line comes from the configuration's templates filled with checked values.

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/cmdtemplate.h"
#include "base/errors.h"
#include "base/paths.h"
#include "useragent/agent.h"

namespace kv::ua {

namespace {

// An account that someone can log in to is not one the daemon made for a
// server, whatever its name (a person's login that happens to match the
// format).
void refuseLoginAccount(const passwd& pw) {
  if (!noLoginShell(pw.pw_shell ? pw.pw_shell : ""))
    fail(EPERM, std::string("Refusing user ") + pw.pw_name + ": it has a login shell");
}

}  // namespace

// The server account (its names already checked against the formats): the
// user and the group exist, the user has a shell that allows no login (as
// the daemon's own account step makes it), the group is the user's primary
// group, and neither is root's or below the configured minimum.
Account serverAccount(const Request& req, const Conf& conf) {
  const passwd* pw = ::getpwnam(req.user.c_str());
  if (!pw) fail(EPERM, "No such user " + req.user);
  refuseLoginAccount(*pw);
  Account a{req.user, req.group, pw->pw_uid, 0};
  const gid_t primary = pw->pw_gid;
  const group* gr = ::getgrnam(req.group.c_str());
  if (!gr) fail(EPERM, "No such group " + req.group);
  a.gid = gr->gr_gid;
  if (a.uid == 0 || a.gid == 0 || a.uid < static_cast<uid_t>(conf.minuid) ||
      a.gid < static_cast<gid_t>(conf.mingid))
    fail(EPERM, "Refusing account " + req.user + "/" + req.group);
  if (primary != a.gid)
    fail(EPERM, "Refusing account " + req.user + "/" + req.group + ": " + req.group +
                    " is not the user's primary group");
  return a;
}

namespace {

// For the commands that work as root only: every id becomes root's and the
// caller's groups go, so the caller can no longer signal the program half
// way through (a setuid program keeps the caller's real id).
void becomeRoot() {
  if (::setgroups(0, nullptr) != 0 || ::setresgid(0, 0, 0) != 0 || ::setresuid(0, 0, 0) != 0)
    failErrno(errno, "Failed to become root");
}

// Root's home directory from the account database; "/" without one.
std::string rootHome() {
  const passwd* pw = ::getpwuid(0);
  if (pw && pw->pw_dir && pw->pw_dir[0] == '/') return pw->pw_dir;
  return "/";
}

// The limits a root step starts with, whatever soft limits the caller set (a
// caller's file size limit of 1 byte would cut the account files short):
// file size, processor time, address space, processes and stack at their
// hard limits (the stack at the usual 8 MiB under no hard limit), no core
// files. False when one cannot be set.
bool resetRootLimits() {
  for (int r : {RLIMIT_FSIZE, RLIMIT_CPU, RLIMIT_AS, RLIMIT_NPROC, RLIMIT_STACK}) {
    rlimit l{};
    if (::getrlimit(r, &l) != 0) return false;
    l.rlim_cur = r == RLIMIT_STACK && l.rlim_max == RLIM_INFINITY ? 8 * 1024 * 1024 : l.rlim_max;
    if (::setrlimit(r, &l) != 0) return false;
  }
  const rlimit noCore{0, 0};
  if (::setrlimit(RLIMIT_CORE, &noCore) != 0) return false;
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return false;
  if (files.rlim_cur < 1024) {
    files.rlim_cur = 1024;
    if (files.rlim_max < 1024) files.rlim_max = 1024;
    if (::setrlimit(RLIMIT_NOFILE, &files) != 0) return false;
  }
  return true;
}

}  // namespace

// Becomes the account for good: supplementary groups, group, user; then
// makes sure root cannot be regained.
void takeOn(const Account& a) {
  if (::initgroups(a.user.c_str(), a.gid) != 0) failErrno(errno, "initgroups");
  if (::setresgid(a.gid, a.gid, a.gid) != 0) failErrno(errno, "setresgid");
  if (::setresuid(a.uid, a.uid, a.uid) != 0) failErrno(errno, "setresuid");
  uid_t r, e, s;
  gid_t rg, eg, sg;
  if (::getresuid(&r, &e, &s) != 0 || r != a.uid || e != a.uid || s != a.uid ||
      ::getresgid(&rg, &eg, &sg) != 0 || rg != a.gid || eg != a.gid || sg != a.gid)
    fail(EPERM, "Failed to take on the account");
  if (a.uid != 0 && (::setuid(0) == 0 || ::seteuid(0) == 0)) std::_Exit(EPERM);
}

namespace {

const char* const kCommandVariables[] = {
    "KESTROVANE_DIR", "BASE_DIR", "DAEMON_DIR", "DATA_DIR",     "TEMPLATES_DIR", "TEMPLATE_DIR",
    "DAEMON_JAR_DIR", "JAR_DIR",  "TEMPLATE",   "WORLD",        "JAVA",          "START_MEMORY",
    "MAX_MEMORY",     "JAR_FILE", "JAR",        "IP",           "PORT",          "MAX_PLAYERS",
    "DAEMON_ID",      "PID",      "PID_FILE",   "WORKING_DIR",  "QUOTA",         "QUOTA_BLOCKS",
    "DATE",           "TIME",     "DOCKER",     "DOCKER_IMAGE", "DOCKER_MEMORY", "DOCKER_CPUSHARES",
    "DOCKER_IP"};

}  // namespace

// The daemon's account id: the one owner besides root from which a server
// directory may be taken over.
uid_t Program::daemonUid() const {
  const passwd* pw = ::getpwnam(conf_.user.c_str());
  return pw ? pw->pw_uid : static_cast<uid_t>(-1);
}

// The fixed environment of the configured steps: a known PATH and locale,
// the caller's command variables, and the values this program has checked.
std::vector<std::string> Program::commandEnv(const Account* a) const {
  std::vector<std::string> env{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  if (auto lang = envValue(env_, "LANG")) env.push_back("LANG=" + *lang);
  for (const char* name : kCommandVariables) {
    if (auto v = envValue(env_, name)) env.push_back(std::string(name) + "=" + *v);
  }
  env.push_back("SERVER_ID=" + std::to_string(req_.id));
  env.push_back("SERVER_DIRNAME=" + req_.dir);
  env.push_back("SERVER_DIR=" + svPath_);
  env.push_back("SERVERS_DIR=" + conf_.serversdir);
  env.push_back("USER=" + req_.user);
  env.push_back("GROUP=" + req_.group);
  if (a) {
    env.push_back("UID=" + std::to_string(a->uid));
    env.push_back("GID=" + std::to_string(a->gid));
  }
  return env;
}

// A root step trusts nothing the server's account can write: its home is
// root's, not the server directory (where the account could plant start-up
// files that a shell or an interpreter reads), and it runs in "/".
std::vector<std::string> Program::rootEnv(const Account* a) const {
  std::vector<std::string> env = commandEnv(a);
  env.push_back("HOME=" + rootHome());
  return env;
}

// A step under the server's account has the server directory as its home.
std::vector<std::string> Program::accountEnv(const Account& a) const {
  std::vector<std::string> env = commandEnv(&a);
  env.push_back("HOME=" + svPath_);
  return env;
}

// Runs a configured step as a child and waits for it; a status other than
// 0 ends the run with that status. As root (a root step) it runs with every
// id root's, fresh limits and umask 022 in "/"; as the account, in `cwdFd`
// (or "/" without one). When this run must die with the daemon, so does
// the step.
void Program::runAsChild(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         int cwdFd, const std::string& what) const {
  if (argv.empty() || argv[0].empty()) fail(EINVAL, "Empty command for " + what);
  std::vector<std::string> e = env;
  std::vector<char*> envp;
  for (auto& s : e) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> a = argv;
  std::vector<char*> argp;
  for (auto& s : a) argp.push_back(s.data());
  argp.push_back(nullptr);
  std::fflush(stdout);
  const pid_t self = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) failErrno(errno, "fork");
  if (pid == 0) {
    // A root step runs fully as root (shells drop an effective id that
    // differs from the real one, and the caller's groups do not come
    // along), with none of the caller's limits, in "/" whatever it was
    // given.
    const bool root = ::geteuid() == 0;
    if (root) {
      if (::setgroups(0, nullptr) != 0 || ::setresgid(0, 0, 0) != 0 || ::setresuid(0, 0, 0) != 0)
        std::_Exit(126);
      if (!resetRootLimits()) std::_Exit(126);
      ::umask(022);
    }
    if (root || cwdFd < 0 ? ::chdir("/") != 0 : ::fchdir(cwdFd) != 0) std::_Exit(127);
    // The step dies with this program, which dies with the daemon.
    if (gDieWithParent) dieWith(self);
    environ = envp.data();
    ::execvp(argp[0], argp.data());
    std::_Exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) failErrno(errno, "waitpid");
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    fail(code, what + " failed with status " + std::to_string(code));
  }
}

// A configured command line split into its words (no shell runs it) and
// filled with the request's checked id, names, directory and quota.
std::vector<std::string> Program::templateArgs(const std::string& tmpl,
                                               const std::string& quota) const {
  std::vector<std::string> split;
  try {
    split = splitCommand(tmpl);
  } catch (const std::exception& e) {
    fail(EINVAL, std::string("Invalid command template: ") + e.what());
  }
  return fillTemplate(split, {{"ID", std::to_string(req_.id)},
                              {"USER", req_.user},
                              {"GROUP", req_.group},
                              {"DIR", svPath_},
                              {"QUOTA_BLOCKS", quota}});
}

// Makes the server directory when it is missing and gives it to the account;
// an existing one is taken over only from root or the daemon's account.
// Returns whether anything changed.
bool Program::serverDirStep(const Account& a) {
  serversFd_ = UniqueFd(::open(conf_.serversdir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!serversFd_) failErrno(errno, conf_.serversdir);
  const char* name = req_.dir.c_str();
  struct stat st;
  bool viaLink = false;
  bool created = false;
  if (::fstatat(serversFd_.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) failErrno(errno, svPath_);
    if (::mkdirat(serversFd_.get(), name, 0700) != 0) failErrno(errno, svPath_);
    created = true;
  } else if (S_ISLNK(st.st_mode)) {
    if (!conf_.allowsymlinks) fail(ELOOP, svPath_ + ": Is a symbolic link");
    viaLink = true;
  } else if (!S_ISDIR(st.st_mode)) {
    fail(ENOTDIR, svPath_ + ": Not a directory");
  }
  UniqueFd dir(::openat(serversFd_.get(), name,
                        O_RDONLY | O_DIRECTORY | O_CLOEXEC | (viaLink ? 0 : O_NOFOLLOW)));
  if (!dir) failErrno(errno, svPath_);
  if (::fstat(dir.get(), &st) != 0) failErrno(errno, svPath_);
  svFd_ = std::move(dir);
  if (st.st_uid == a.uid) return created;
  const bool fromRoot = st.st_uid == 0 && !viaLink;
  if (!fromRoot && st.st_uid != daemonUid()) fail(EPERM, svPath_ + " belongs to another account");
  if (!conf_.skipintegritycheck) {
    nlink_t subdirs = 2;
    for (const auto& n : readNames(svFd_.get())) {
      struct stat sub;
      if (::fstatat(svFd_.get(), n.c_str(), &sub, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(sub.st_mode))
        ++subdirs;
    }
    if (subdirs != st.st_nlink) fail(EPERM, svPath_ + ": Inconsistent directory entry");
  }
  if (::fchown(svFd_.get(), a.uid, a.gid) != 0) failErrno(errno, svPath_);
  if (::fchmod(svFd_.get(), 0750) != 0) failErrno(errno, svPath_);
  std::printf("Server directory %s given to %s\n", svPath_.c_str(), a.user.c_str());
  return true;
}

// initialize: makes what a new server needs, as root: its group and user
// when missing (the configured steps), its quota when asked, and its server
// directory, made or given to the account.
void Program::initialize() {
  expectArgs(0, 0);
  becomeRoot();
  // An existing user or group must pass the account checks before anything
  // is made for it: an existing user is taken over only with the group as
  // its primary group and a shell that allows no login.
  const group* gr = ::getgrnam(req_.group.c_str());
  const bool haveGroup = gr != nullptr;
  const gid_t gid = gr ? gr->gr_gid : 0;
  if (haveGroup && (gid == 0 || gid < static_cast<gid_t>(conf_.mingid)))
    fail(EPERM, "Refusing group " + req_.group);
  const passwd* pw = ::getpwnam(req_.user.c_str());
  if (pw && (pw->pw_uid == 0 || pw->pw_uid < static_cast<uid_t>(conf_.minuid)))
    fail(EPERM, "Refusing user " + req_.user);
  if (pw) refuseLoginAccount(*pw);
  if (pw && (!haveGroup || pw->pw_gid != gid))
    fail(EPERM, "Refusing user " + req_.user + ": its primary group is not " + req_.group);
  svPath_ = conf_.serversdir + (conf_.serversdir.back() == '/' ? "" : "/") + req_.dir;
  const auto quota = envValue(env_, "QUOTA_BLOCKS");
  const bool quotaWhole = quota && parseDecimal(*quota, 0, INT64_MAX).has_value();
  const std::string quotaText = quotaWhole ? *quota : "";
  if (!haveGroup) {
    runAsChild(templateArgs(conf_.addgroup, quotaText), rootEnv(nullptr), -1, "addgroup");
    std::printf("Created group %s\n", req_.group.c_str());
  }
  if (!pw) {
    runAsChild(templateArgs(conf_.adduser, quotaText), rootEnv(nullptr), -1, "adduser");
    std::printf("Created user %s\n", req_.user.c_str());
  }
  const Account a = serverAccount(req_, conf_);
  if (!conf_.setuserquota.empty() && quotaWhole)
    runAsChild(templateArgs(conf_.setuserquota, quotaText), rootEnv(&a), -1, "setuserquota");
  std::fflush(stdout);
  serverDirStep(a);
}

// prepare DIR: before a server's start. As root: the server directory as
// initialize leaves it and the configured root step; then as the account for
// good: DIR made beneath the server directory and the configured step run
// in it.
void Program::prepare() {
  expectArgs(1, 1);
  becomeRoot();
  svPath_ = conf_.serversdir + (conf_.serversdir.back() == '/' ? "" : "/") + req_.dir;
  serverDirStep(account_);
  if (!conf_.superuserprepare.empty())
    runAsChild({conf_.superuserprepare}, rootEnv(&account_), -1, "superuserprepare");
  svReal();  // /proc/self is closed to the account once it is taken on
  takeOn(account_);
  int cwdFd = svFd_.get();
  UniqueFd cwd;
  if (!req_.args[0].empty()) {
    makeDirs(req_.args[0]);
    Base b = locate(req_.args[0], false);
    cwd = openHow(b.fd, b.rel, O_PATH | O_DIRECTORY);
    cwdFd = cwd.get();
  }
  if (!conf_.prepare.empty()) runAsChild({conf_.prepare}, accountEnv(account_), cwdFd, "prepare");
}

// delete_base yes: removes the server directory as root, only when it is
// the account's or the daemon's; a link in its place is removed alone.
void Program::deleteBase() {
  expectArgs(1, 1);
  if (req_.args[0] != "yes") fail(EINVAL, "delete_base needs yes");
  becomeRoot();
  serversFd_ = UniqueFd(::open(conf_.serversdir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!serversFd_) failErrno(errno, conf_.serversdir);
  svPath_ = conf_.serversdir + (conf_.serversdir.back() == '/' ? "" : "/") + req_.dir;
  struct stat st;
  if (::fstatat(serversFd_.get(), req_.dir.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return;
    failErrno(errno, svPath_);
  }
  if (st.st_uid != account_.uid && st.st_uid != daemonUid())
    fail(EPERM, svPath_ + " belongs to another account");
  if (S_ISLNK(st.st_mode)) {
    // Only the link goes; what it points to is not the server's to lose.
    if (::unlinkat(serversFd_.get(), req_.dir.c_str(), 0) != 0) failErrno(errno, svPath_);
    return;
  }
  try {
    removeTreeAt(serversFd_.get(), req_.dir, svPath_);
  } catch (const OsError& e) {
    fail(e.code() ? e.code() : EIO, e.what());
  }
}

// delete_user: the configured delete steps for the user and then for the
// group (only a group above the configured minimum id).
void Program::deleteUser() {
  expectArgs(0, 0);
  becomeRoot();
  svPath_ = conf_.serversdir + (conf_.serversdir.back() == '/' ? "" : "/") + req_.dir;
  const std::vector<std::string> env = rootEnv(&account_);
  runAsChild(templateArgs(conf_.deluser, ""), env, -1, "deluser");
  std::printf("Deleted user %s\n", req_.user.c_str());
  const group* gr = ::getgrnam(req_.group.c_str());
  if (gr && gr->gr_gid != 0 && gr->gr_gid >= static_cast<gid_t>(conf_.mingid)) {
    std::fflush(stdout);
    runAsChild(templateArgs(conf_.delgroup, ""), env, -1, "delgroup");
    std::printf("Deleted group %s\n", req_.group.c_str());
  }
}

// parse: "1", then the daemon's configuration file.
void Program::parse() {
  // Read as the daemon's account: this hands back only what the daemon may
  // read itself.
  const passwd* pw = ::getpwnam(conf_.user.c_str());
  if (!pw) fail(EPERM, "No such user " + conf_.user);
  takeOn(Account{conf_.user, conf_.group, pw->pw_uid, pw->pw_gid});
  UniqueFd fd(::open(conf_.conf.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) failErrno(errno, conf_.conf);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) failErrno(errno, conf_.conf);
  if (!S_ISREG(st.st_mode)) fail(EINVAL, conf_.conf + ": Not a regular file");
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  writeOut("1");
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failErrno(errno, conf_.conf);
    if (n == 0) break;
    writeAll(STDOUT_FILENO, buf, static_cast<std::size_t>(n));
  }
}

}  // namespace kv::ua
