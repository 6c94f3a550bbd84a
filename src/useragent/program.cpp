#include "useragent/program.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <grp.h>
#include <linux/openat2.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/cmdtemplate.h"
#include "base/launchmark.h"
#include "base/paths.h"
#include "base/sys.h"
#include "base/unique_fd.h"
#include "base/useragent_id.h"
#include "useragent/checks.h"

extern char** environ;

namespace kv::ua {

namespace {

[[noreturn]] void fail(int code, std::string message) {
  throw Failure{code, std::move(message)};
}

[[noreturn]] void failErrno(int err, const std::string& what) {
  throw Failure{err, what + ": " + std::strerror(err)};
}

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

void writeOut(const std::string& s) {
  writeAll(STDOUT_FILENO, s.data(), s.size());
}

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

std::string readLink(const std::string& path) {
  char buf[4096];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof buf)
    failErrno(n < 0 ? errno : ENAMETOOLONG, path);
  return std::string(buf, static_cast<std::size_t>(n));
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

struct Account {
  std::string user;
  std::string group;
  uid_t uid = 0;
  gid_t gid = 0;
};

// An account that someone can log in to is not one the daemon made for a
// server, whatever its name (a person's login that happens to match the
// format).
void refuseLoginAccount(const passwd& pw) {
  if (!noLoginShell(pw.pw_shell ? pw.pw_shell : ""))
    fail(EPERM, std::string("Refusing user ") + pw.pw_name + ": it has a login shell");
}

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

UniqueFd openHow(int dirFd, const std::string& rel, int flags, mode_t mode = 0) {
  UniqueFd fd =
      sys::openat2(dirFd, rel.c_str(), flags, mode, RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
  // The kernel's refusal of a step that leads out (an absolute link, a link
  // or ".." that climbs above the directory) says where the path leads.
  if (!fd && errno == EXDEV) fail(EXDEV, rel + ": Outside the server directory");
  if (!fd) failErrno(errno, rel);
  return fd;
}

const char* const kCommandVariables[] = {
    "KESTROVANE_DIR", "BASE_DIR", "DAEMON_DIR", "DATA_DIR",     "TEMPLATES_DIR", "TEMPLATE_DIR",
    "DAEMON_JAR_DIR", "JAR_DIR",  "TEMPLATE",   "WORLD",        "JAVA",          "START_MEMORY",
    "MAX_MEMORY",     "JAR_FILE", "JAR",        "IP",           "PORT",          "MAX_PLAYERS",
    "DAEMON_ID",      "PID",      "PID_FILE",   "WORKING_DIR",  "QUOTA",         "QUOTA_BLOCKS",
    "DATE",           "TIME",     "DOCKER",     "DOCKER_IMAGE", "DOCKER_MEMORY", "DOCKER_CPUSHARES",
    "DOCKER_IP"};

// True when `path` is `base` or lies below it, whole components compared.
bool within(const std::string& base, const std::string& path) {
  if (path == base) return true;
  if (!base.empty() && base.back() == '/') return path.starts_with(base);
  return path.size() > base.size() && path.starts_with(base) && path[base.size()] == '/';
}

class Program {
 public:
  Program(Request req, Conf conf, std::vector<std::string> env)
      : req_(std::move(req)), conf_(std::move(conf)), env_(std::move(env)) {}

  void run();

 private:
  // Where a path leads: a directory descriptor and a name relative to it
  // that must be resolved beneath it.
  struct Base {
    int fd;
    std::string rel;
  };
  struct Entry {
    UniqueFd parent;
    std::string name;  // empty: the entry is `parent` itself
  };

  void openServerDir();
  Base locate(const std::string& path, bool allowProc);
  Entry locateEntry(const std::string& path, bool allowProc);
  Entry locateChange(const std::string& path);
  Entry locateFile(const std::string& path);
  void makeDirs(const std::string& path);
  std::string svReal();

  void getFile();
  void setFile();
  void statFile();
  void statFiles();
  void statPaths(const std::vector<std::string>& paths);
  void listDir();
  void glob();
  void createDir();
  void moveFile();
  void deleteFile();
  void resolvePath();
  [[noreturn]] void runProgram();
  [[noreturn]] void docker();
  void signalProcess(int sig);
  void setAffinity();
  void launchMarks();
  void initialize();
  void prepare();
  void deleteBase();
  void deleteUser();
  void parse();

  void expectArgs(std::size_t min, std::size_t max) const {
    if (req_.args.size() < min || req_.args.size() > max)
      fail(EINVAL, "Wrong number of arguments for " + req_.command);
  }
  uid_t daemonUid() const;
  std::vector<std::string> commandEnv(const Account* a) const;
  std::vector<std::string> rootEnv(const Account* a) const;
  std::vector<std::string> accountEnv(const Account& a) const;
  void runAsChild(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  int cwdFd, const std::string& what) const;
  std::vector<std::string> templateArgs(const std::string& tmpl, const std::string& quota) const;
  bool serverDirStep(const Account& a);
  [[noreturn]] void execHere(const std::string& prog, const std::vector<std::string>& argv,
                             bool ignoreSigint = false);
  void guardCommand(const std::string& prog, const std::vector<std::string>& argv,
                    bool ignoreSigint);

  Request req_;
  Conf conf_;
  std::vector<std::string> env_;
  UniqueFd serversFd_;
  UniqueFd svFd_;
  UniqueFd procFd_;
  std::string svPath_;
  std::string svReal_;
  Account account_;
};

void Program::openServerDir() {
  serversFd_ = UniqueFd(::open(conf_.serversdir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!serversFd_) failErrno(errno, conf_.serversdir);
  svPath_ = conf_.serversdir;
  if (svPath_.back() != '/') svPath_ += '/';
  svPath_ += req_.dir;
  const int follow = conf_.allowsymlinks ? 0 : O_NOFOLLOW;
  svFd_ = UniqueFd(
      ::openat(serversFd_.get(), req_.dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | follow));
  if (!svFd_) failErrno(errno, svPath_);
  struct stat st;
  if (::fstat(svFd_.get(), &st) != 0) failErrno(errno, svPath_);
  if (!S_ISDIR(st.st_mode)) fail(ENOTDIR, svPath_ + ": Not a directory");
}

std::string Program::svReal() {
  if (svReal_.empty()) svReal_ = readLink("/proc/self/fd/" + std::to_string(svFd_.get()));
  return svReal_;
}

Program::Base Program::locate(const std::string& path, bool allowProc) {
  if (path.empty()) fail(ENOENT, "Empty path");
  if (path[0] != '/') return {svFd_.get(), path};
  auto rest = [](const std::string& p, std::size_t from) {
    std::size_t i = from;
    while (i < p.size() && p[i] == '/') ++i;
    return i == p.size() ? std::string(".") : p.substr(i);
  };
  if (allowProc && within("/proc", path)) {
    if (!procFd_) {
      procFd_ = UniqueFd(::open("/proc", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!procFd_) failErrno(errno, "/proc");
    }
    return {procFd_.get(), rest(path, 5)};
  }
  for (const std::string& dir : {svReal(), svPath_}) {
    if (within(dir, path)) return {svFd_.get(), rest(path, dir.size())};
  }
  fail(EXDEV, path + ": Outside the server directory");
}

Program::Entry Program::locateEntry(const std::string& path, bool allowProc) {
  Base b = locate(path, allowProc);
  std::string rel = b.rel;
  while (rel.size() > 1 && rel.back() == '/') rel.pop_back();
  const auto slash = rel.rfind('/');
  const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
  if (name == "." || name == "..") return {openHow(b.fd, rel, O_PATH | O_DIRECTORY), ""};
  const std::string parent = slash == std::string::npos ? "." : rel.substr(0, slash + 1);
  return {openHow(b.fd, parent, O_PATH | O_DIRECTORY), name};
}

Program::Entry Program::locateChange(const std::string& path) {
  Entry e = locateEntry(path, false);
  if (e.name.empty()) fail(EINVAL, path + ": Not a name that can be changed");
  return e;
}

void Program::getFile() {
  expectArgs(2, 2);
  const auto offset = parseDecimal(req_.args[1], 0, INT64_MAX);
  if (!offset) fail(EINVAL, "Invalid offset");
  Base b = locate(req_.args[0], true);
  UniqueFd fd = openHow(b.fd, b.rel, O_RDONLY | O_NOCTTY | O_NONBLOCK);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) failErrno(errno, req_.args[0]);
  if (S_ISDIR(st.st_mode)) fail(EISDIR, req_.args[0] + ": Is a directory");
  if (!S_ISREG(st.st_mode)) fail(EINVAL, req_.args[0] + ": Not a regular file");
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  char buf[65536];
  if (*offset > 0 && ::lseek(fd.get(), static_cast<off_t>(*offset), SEEK_SET) < 0) {
    // A file that cannot be positioned is read up to the offset.
    std::uint64_t skip = *offset;
    while (skip > 0) {
      const ssize_t n = ::read(fd.get(), buf, skip < sizeof buf ? skip : sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failErrno(errno, req_.args[0]);
      if (n == 0) break;
      skip -= static_cast<std::uint64_t>(n);
    }
  }
  writeOut("1");
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failErrno(errno, req_.args[0]);
    if (n == 0) break;
    writeAll(STDOUT_FILENO, buf, static_cast<std::size_t>(n));
  }
}

// The entry a file path names, a link in its last component followed (to
// where it leads beneath the server directory) so that the entry is the file
// itself, or the name at which it is to be made.
Program::Entry Program::locateFile(const std::string& path) {
  Base b = locate(path, false);
  std::string rel = b.rel;
  for (int hops = 0;; ++hops) {
    if (rel.back() == '/') fail(EISDIR, path + ": Is a directory");
    const auto slash = rel.rfind('/');
    const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
    const std::string parentRel = slash == std::string::npos ? "" : rel.substr(0, slash + 1);
    if (name == "." || name == "..") fail(EISDIR, path + ": Is a directory");
    UniqueFd parent = openHow(b.fd, parentRel.empty() ? "." : parentRel, O_PATH | O_DIRECTORY);
    struct stat st;
    if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISLNK(st.st_mode))
      return {std::move(parent), name};
    if (hops >= 40) fail(ELOOP, path + ": Too many levels of symbolic links");
    char buf[4096];
    const ssize_t n = ::readlinkat(parent.get(), name.c_str(), buf, sizeof buf);
    if (n < 0) failErrno(errno, path);
    if (n == 0 || static_cast<std::size_t>(n) >= sizeof buf) fail(ENOENT, path + ": Bad link");
    const std::string target(buf, static_cast<std::size_t>(n));
    // As everywhere else: an absolute link is not followed.
    if (target[0] == '/') fail(EXDEV, path + ": Outside the server directory");
    rel = parentRel + target;
  }
}

namespace {

// A new file beside the target, removed again unless it is renamed over the
// target.
class TempFile {
 public:
  TempFile(int dirFd, mode_t mode) : dirFd_(dirFd) {
    for (int attempt = 0; attempt < 16 && !fd_; ++attempt) {
      unsigned char r[8] = {};
      if (::getrandom(r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r)) {
        const unsigned long v = static_cast<unsigned long>(::getpid()) * 1000003UL +
                                static_cast<unsigned long>(attempt);
        std::memcpy(r, &v, sizeof r < sizeof v ? sizeof r : sizeof v);
      }
      name_ = ".kvset.";
      for (unsigned char c : r) {
        name_ += "0123456789abcdef"[c >> 4];
        name_ += "0123456789abcdef"[c & 15];
      }
      fd_ = UniqueFd(::openat(dirFd_, name_.c_str(),
                              O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode));
      if (!fd_ && errno != EEXIST) failErrno(errno, "Temporary file");
    }
    if (!fd_) fail(EEXIST, "No free temporary file name");
  }
  ~TempFile() {
    if (!committed_) ::unlinkat(dirFd_, name_.c_str(), 0);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  int fd() const { return fd_.get(); }
  // Flushes the content to the disk and puts the file in place of `name`.
  void commit(const std::string& name, const std::string& shown) {
    if (::fsync(fd_.get()) != 0) failErrno(errno, shown);
    if (::close(fd_.release()) != 0) failErrno(errno, shown);
    if (::renameat(dirFd_, name_.c_str(), dirFd_, name.c_str()) != 0) failErrno(errno, shown);
    committed_ = true;
  }

 private:
  int dirFd_;
  std::string name_;
  UniqueFd fd_;
  bool committed_ = false;
};

void pwriteAll(int fd, const char* data, std::size_t size, off_t& pos, const std::string& shown) {
  while (size > 0) {
    const ssize_t w = ::pwrite(fd, data, size, pos);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) failErrno(errno, shown);
    data += w;
    size -= static_cast<std::size_t>(w);
    pos += w;
  }
}

}  // namespace

// The whole file is written anew beside the target and renamed over it only
// once all of it is on the disk: a write that fails or is cut short leaves
// the old content whole. The first `offset` bytes come from the old file.
void Program::setFile() {
  expectArgs(2, 2);
  const auto offset = parseDecimal(req_.args[1], 0, INT64_MAX);
  if (!offset) fail(EINVAL, "Invalid offset");
  const std::string& shown = req_.args[0];
  Entry e = locateFile(shown);
  // A file size limit makes writes fail instead of ending the program, so
  // that the temporary file goes again.
  ::signal(SIGXFSZ, SIG_IGN);
  // The old file, opened as writing it in place needed: the account must
  // be allowed to write it.
  UniqueFd old(
      ::openat(e.parent.get(), e.name.c_str(),
               (*offset > 0 ? O_RDWR : O_WRONLY) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!old && errno != ENOENT) failErrno(errno, shown);
  struct stat st {};
  if (old) {
    if (::fstat(old.get(), &st) != 0) failErrno(errno, shown);
    if (!S_ISREG(st.st_mode)) fail(EINVAL, shown + ": Not a regular file");
  }
  TempFile tmp(e.parent.get(), old ? 0600 : 0666);
  if (old) {
    // Owner first: a change of owner clears the set-id bits.
    if ((st.st_uid != ::geteuid() || st.st_gid != ::getegid()) &&
        ::fchown(tmp.fd(), st.st_uid, st.st_gid) != 0)
      failErrno(errno, shown);
    if (::fchmod(tmp.fd(), st.st_mode & 07777) != 0) failErrno(errno, shown);
  }
  char buf[65536];
  off_t pos = 0;
  const off_t start = static_cast<off_t>(*offset);
  if (old) {
    while (pos < start) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<off_t>(start - pos, static_cast<off_t>(sizeof buf)));
      const ssize_t n = ::pread(old.get(), buf, want, pos);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failErrno(errno, shown);
      if (n == 0) break;
      pwriteAll(tmp.fd(), buf, static_cast<std::size_t>(n), pos, shown);
    }
  }
  if (pos < start) {
    if (::ftruncate(tmp.fd(), start) != 0) failErrno(errno, shown);
    pos = start;
  }
  writeOut("1");
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failErrno(errno, "standard input");
    if (n == 0) break;
    pwriteAll(tmp.fd(), buf, static_cast<std::size_t>(n), pos, shown);
  }
  tmp.commit(e.name, shown);
}

void Program::statFile() {
  if (req_.args.empty()) fail(EINVAL, "stat_file needs a path");
  statPaths(req_.args);
}

// The paths on standard input, each ended by a NUL byte, within the bounds
// of a command line's worth of many paths.
void Program::statFiles() {
  expectArgs(0, 0);
  std::string in;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failErrno(errno, "standard input");
    if (n == 0) break;
    in.append(buf, static_cast<std::size_t>(n));
    if (in.size() > kUaStatInputBytes) fail(EINVAL, "Too many paths");
  }
  if (in.empty() || in.back() != '\0') fail(EINVAL, "stat_files needs NUL-ended paths");
  std::vector<std::string> paths;
  for (std::size_t at = 0; at < in.size();) {
    const std::size_t end = in.find('\0', at);
    if (end - at > kMaxArgBytes) fail(EINVAL, "Argument too long");
    paths.push_back(in.substr(at, end - at));
    if (paths.size() > kUaStatPaths) fail(EINVAL, "Too many paths");
    at = end + 1;
  }
  statPaths(paths);
}

void Program::statPaths(const std::vector<std::string>& paths) {
  int firstError = 0;
  std::string out;
  for (const auto& path : paths) {
    try {
      Entry e = locateEntry(path, true);
      struct stat st;
      const int r = e.name.empty()
                        ? ::fstatat(e.parent.get(), "", &st, AT_EMPTY_PATH)
                        : ::fstatat(e.parent.get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
      if (r != 0) failErrno(errno, "stat");
      const long long f[] = {st.st_mode,
                             static_cast<long long>(st.st_ino),
                             static_cast<long long>(st.st_dev),
                             static_cast<long long>(st.st_nlink),
                             st.st_uid,
                             st.st_gid,
                             st.st_size,
                             st.st_atim.tv_sec,
                             st.st_mtim.tv_sec,
                             st.st_ctim.tv_sec,
                             st.st_atim.tv_sec,
                             st.st_mtim.tv_sec,
                             st.st_ctim.tv_sec,
                             st.st_blksize,
                             st.st_blocks,
                             static_cast<long long>(st.st_rdev)};
      std::string line;
      for (std::size_t i = 0; i < std::size(f); ++i) {
        if (i) line += ',';
        line += std::to_string(f[i]);
      }
      out += line + "\n";
    } catch (const Failure& f) {
      if (!firstError) firstError = f.code;
      std::string text = std::strerror(f.code);
      std::erase(text, ',');
      out += text + "\n";
    }
  }
  writeOut(out);
  if (firstError) throw Failure{firstError, ""};
}

// "f": regular files, "d": directories, "": everything; the entry itself,
// a symbolic link is neither.
bool typeMatches(const std::string& type, mode_t mode) {
  if (type == "f") return S_ISREG(mode);
  if (type == "d") return S_ISDIR(mode);
  return true;
}

void checkType(const std::string& type) {
  if (type != "f" && type != "d" && !type.empty()) fail(EINVAL, "Invalid type " + type);
}

std::vector<std::string> readNames(int dirFd) {
  UniqueFd copy(::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!copy) failErrno(errno, "opendir");
  DIR* d = ::fdopendir(copy.get());
  if (!d) failErrno(errno, "opendir");
  copy.release();
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) break;
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  const int err = errno;
  ::closedir(d);
  if (err) failErrno(err, "readdir");
  return names;
}

void Program::listDir() {
  expectArgs(2, 2);
  checkType(req_.args[1]);
  Base b = locate(req_.args[0], false);
  UniqueFd dir = openHow(b.fd, b.rel, O_RDONLY | O_DIRECTORY);
  std::string out;
  for (const auto& name : readNames(dir.get())) {
    if (name.find('\n') != std::string::npos) continue;
    struct stat st;
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (typeMatches(req_.args[1], st.st_mode)) out += name + "\n";
  }
  writeOut(out);
}

bool hasMagic(const std::string& s) {
  return s.find_first_of("*?[") != std::string::npos;
}

void Program::glob() {
  expectArgs(2, 2);
  checkType(req_.args[1]);
  const std::string& pattern = req_.args[0];
  if (pattern.empty()) return;
  // Expanded one component at a time; every directory listed is opened
  // beneath the server directory, so a pattern that reaches outside it
  // matches nothing there.
  std::vector<std::string> comps;
  for (std::size_t i = 0; i <= pattern.size();) {
    auto j = pattern.find('/', i);
    if (j == std::string::npos) j = pattern.size();
    if (j > i) comps.push_back(pattern.substr(i, j - i));
    i = j + 1;
  }
  auto join = [](const std::string& a, const std::string& n) {
    return a.empty() ? n : (a.back() == '/' ? a + n : a + "/" + n);
  };
  std::vector<std::string> level{pattern[0] == '/' ? "/" : ""};
  for (const auto& c : comps) {
    std::vector<std::string> next;
    for (const auto& prefix : level) {
      if (!hasMagic(c)) {
        next.push_back(join(prefix, c));
        continue;
      }
      std::vector<std::string> names;
      try {
        Base b = locate(prefix.empty() ? "." : prefix, false);
        UniqueFd dir = openHow(b.fd, b.rel, O_RDONLY | O_DIRECTORY);
        names = readNames(dir.get());
      } catch (const Failure&) {
        continue;
      }
      std::sort(names.begin(), names.end());
      for (const auto& name : names) {
        if (::fnmatch(c.c_str(), name.c_str(), FNM_PERIOD) == 0) next.push_back(join(prefix, name));
      }
    }
    level = std::move(next);
  }
  std::string out;
  for (const auto& path : level) {
    if (path.find('\n') != std::string::npos) continue;
    struct stat st;
    try {
      Entry e = locateEntry(path, false);
      const int r = e.name.empty()
                        ? ::fstatat(e.parent.get(), "", &st, AT_EMPTY_PATH)
                        : ::fstatat(e.parent.get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
      if (r != 0) continue;
    } catch (const Failure&) {
      continue;
    }
    if (typeMatches(req_.args[1], st.st_mode)) out += path + "\n";
  }
  writeOut(out);
}

void Program::makeDirs(const std::string& path) {
  Base b = locate(path, false);
  std::string done;
  for (std::size_t i = 0; i <= b.rel.size();) {
    auto j = b.rel.find('/', i);
    if (j == std::string::npos) j = b.rel.size();
    const std::string c = b.rel.substr(i, j - i);
    i = j + 1;
    if (c.empty()) continue;
    if (c != "." && c != "..") {
      UniqueFd parent = openHow(b.fd, done.empty() ? "." : done, O_PATH | O_DIRECTORY);
      if (::mkdirat(parent.get(), c.c_str(), 0777) != 0 && errno != EEXIST) failErrno(errno, path);
    }
    done += (done.empty() ? "" : "/") + c;
  }
  openHow(b.fd, done.empty() ? "." : done, O_PATH | O_DIRECTORY);
}

void Program::createDir() {
  expectArgs(1, 1);
  makeDirs(req_.args[0]);
}

void Program::moveFile() {
  expectArgs(2, 2);
  Entry from = locateChange(req_.args[0]);
  Entry to = locateChange(req_.args[1]);
  if (::renameat(from.parent.get(), from.name.c_str(), to.parent.get(), to.name.c_str()) != 0)
    failErrno(errno, req_.args[0]);
}

void Program::deleteFile() {
  expectArgs(1, 1);
  Entry e = locateChange(req_.args[0]);
  struct stat st;
  if (::fstatat(e.parent.get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    failErrno(errno, req_.args[0]);
  if (::unlinkat(e.parent.get(), e.name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0)
    failErrno(errno, req_.args[0]);
}

// resolve_path PATH: where PATH leads beneath the server directory, every
// link on the way followed as the account sees it, printed relative to the
// server directory ("." for the directory itself, no line end). From the
// first component that cannot be examined (missing, or a directory the
// account may not search) the rest is kept as written. A link with an
// absolute target, or a ".." above the directory, leads out of it.
void Program::resolvePath() {
  expectArgs(1, 1);
  const std::string& shown = req_.args[0];
  const Base b = locate(shown, false);
  auto outside = [&] { fail(EXDEV, shown + ": Outside the server directory"); };
  auto components = [](const std::string& p) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i <= p.size();) {
      auto j = p.find('/', i);
      if (j == std::string::npos) j = p.size();
      if (j > i) out.push_back(p.substr(i, j - i));
      i = j + 1;
    }
    return out;
  };
  auto joined = [](const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& c : parts) out += (out.empty() ? "" : "/") + c;
    return out.empty() ? std::string(".") : out;
  };
  std::vector<std::string> todo = components(b.rel);
  std::reverse(todo.begin(), todo.end());  // the next component at the back
  std::vector<std::string> done;           // resolved: no link among them
  bool asWritten = false;
  int links = 0;
  while (!todo.empty()) {
    const std::string c = std::move(todo.back());
    todo.pop_back();
    if (c == ".") continue;
    if (c == "..") {
      if (done.empty()) outside();
      done.pop_back();
      continue;
    }
    if (!asWritten) {
      // The resolved part holds no link: one found there now was swapped in
      // meanwhile, and the rest counts as written.
      UniqueFd parent = sys::openat2(b.fd, joined(done).c_str(), O_PATH | O_DIRECTORY, 0,
                                     RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
      struct stat st;
      if (!parent || ::fstatat(parent.get(), c.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        asWritten = true;
      } else if (S_ISLNK(st.st_mode)) {
        if (++links > 40) fail(ELOOP, shown + ": Too many levels of symbolic links");
        char buf[4096];
        const ssize_t n = ::readlinkat(parent.get(), c.c_str(), buf, sizeof buf);
        if (n < 0) failErrno(errno, shown);
        if (n == 0 || static_cast<std::size_t>(n) >= sizeof buf) fail(ENOENT, shown + ": Bad link");
        const std::string target(buf, static_cast<std::size_t>(n));
        if (target[0] == '/') outside();
        std::vector<std::string> more = components(target);
        todo.insert(todo.end(), more.rbegin(), more.rend());
        continue;
      }
    }
    done.push_back(c);
  }
  writeOut(joined(done));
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

void Program::run() {
  const std::string& c = req_.command;
  if (c == "parse") return parse();
  checkAccountNames(req_, conf_);
  if (c == "initialize") return initialize();
  account_ = serverAccount(req_, conf_);
  if (c == "prepare") return prepare();
  if (c == "delete_base") return deleteBase();
  if (c == "delete_user") return deleteUser();
  struct Cmd {
    const char* name;
    void (Program::*fn)();
  };
  static const Cmd kAccountCommands[] = {
      {"get_file", &Program::getFile},      {"set_file", &Program::setFile},
      {"stat_file", &Program::statFile},    {"stat_files", &Program::statFiles},
      {"list_dir", &Program::listDir},      {"glob", &Program::glob},
      {"create_dir", &Program::createDir},  {"move_file", &Program::moveFile},
      {"delete_file", &Program::deleteFile}};
  if (c == "run" || c == "docker") {
    openServerDir();
    svReal();
    if (c == "run") runProgram();
    docker();
  }
  if (c == "resolve_path") {
    openServerDir();
    svReal();
    takeOn(account_);
    return resolvePath();
  }
  if (c == "terminate") return signalProcess(SIGTERM);
  if (c == "kill") return signalProcess(SIGKILL);
  if (c == "set_affinity") return setAffinity();
  if (c == "launch_marks") return launchMarks();
  for (const auto& cmd : kAccountCommands) {
    if (c == cmd.name) {
      openServerDir();
      svReal();
      takeOn(account_);
      return (this->*cmd.fn)();
    }
  }
  fail(EINVAL, "Unknown command " + c);
}

}  // namespace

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
