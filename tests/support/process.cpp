#include "support/process.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <system_error>
#include <thread>

#include "support/files.h"
#include "support/leftovers.h"
#include "support/wait.h"

extern char** environ;

namespace kv::test {

namespace {

[[noreturn]] void fail(const char* what, int err = errno) {
  throw std::system_error(err, std::generic_category(), what);
}

// Writing to a child that has exited must give EPIPE, not kill the test.
void ignoreSigpipe() {
  static const bool done = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)done;
}

std::vector<std::string> mergedEnvironment(const std::vector<std::string>& extra) {
  std::map<std::string, std::string> vars;
  auto add = [&](const std::string& kv) { vars[kv.substr(0, kv.find('='))] = kv; };
  for (char** e = environ; *e; ++e) add(*e);
  for (const auto& kv : extra) add(kv);
  std::vector<std::string> out;
  for (auto& [name, kv] : vars) out.push_back(kv);
  return out;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> p;
  for (auto& s : strings) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const SpawnOptions& opts) {
  ignoreSigpipe();
  if (argv.empty()) fail("spawn: empty argument list", EINVAL);
  // Parent's end and child's end of standard input and of the output.
  int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1};
  std::string terminalName;
  if (opts.terminal) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) fail("posix_openpt");
    char name[128];
    if (::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
        ::ptsname_r(master, name, sizeof name) != 0) {
      const int err = errno;
      close(master);
      fail("pseudo-terminal", err);
    }
    terminalName = name;
    const int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) {
      const int err = errno;
      close(master);
      fail("open pseudo-terminal", err);
    }
    struct termios tio {};
    ::cfmakeraw(&tio);
    tio.c_lflag |= ICANON | ECHO;
    tio.c_oflag |= OPOST | ONLCR;
    tio.c_cc[VEOF] = 4;
    tio.c_cc[VMIN] = 1;
    ::tcsetattr(slave, TCSANOW, &tio);
    close(slave);
    inPipe[1] = master;
    outPipe[0] = ::fcntl(master, F_DUPFD_CLOEXEC, 0);
    if (outPipe[0] < 0) {
      const int err = errno;
      close(master);
      fail("dup", err);
    }
  } else {
    if (pipe2(inPipe, O_CLOEXEC) != 0) fail("pipe2");
    if (pipe2(outPipe, O_CLOEXEC) != 0) {
      int err = errno;
      close(inPipe[0]);
      close(inPipe[1]);
      fail("pipe2", err);
    }
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (opts.terminal) {
    // Opened after the new session began, the terminal becomes the
    // session's controlling terminal.
    flags |= POSIX_SPAWN_SETSID;
    posix_spawn_file_actions_addopen(&fa, 0, terminalName.c_str(), O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&fa, 0, 1);
    posix_spawn_file_actions_adddup2(&fa, 0, 2);
  } else {
    posix_spawn_file_actions_adddup2(&fa, opts.stdinFd >= 0 ? opts.stdinFd : inPipe[0], 0);
    posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
    if (opts.mergeStderr) posix_spawn_file_actions_adddup2(&fa, outPipe[1], 2);
  }
  if (!opts.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.cwd.c_str());

  // The child starts with default signal dispositions (we ignore SIGPIPE)
  // and an empty signal mask.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, flags);

  std::vector<std::string> args = argv;
  std::vector<std::string> env = mergedEnvironment(opts.env);
  auto argp = pointers(args);
  auto envp = pointers(env);
  int rc = posix_spawnp(&pid_, args[0].c_str(), &fa, &attr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (inPipe[0] >= 0) close(inPipe[0]);
  if (outPipe[1] >= 0) close(outPipe[1]);
  if (rc != 0) {
    close(inPipe[1]);
    close(outPipe[0]);
    pid_ = -1;
    fail(("spawn " + args[0]).c_str(), rc);
  }
  in_ = inPipe[1];
  if (opts.stdinFd >= 0 && !opts.terminal) closeStdin();
  out_ = outPipe[0];
  fcntl(out_, F_SETFL, fcntl(out_, F_GETFL) | O_NONBLOCK);
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    reap(true);
  }
  if (in_ >= 0) close(in_);
  if (out_ >= 0) close(out_);
}

bool ChildProcess::write(std::string_view data) {
  if (in_ < 0) return false;
  while (!data.empty()) {
    ssize_t n = ::write(in_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE) return false;
      fail("write to child");
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void ChildProcess::closeStdin() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

void ChildProcess::pump(std::chrono::steady_clock::time_point deadline) {
  if (eof_) return;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  pollfd p{out_, POLLIN, 0};
  int r = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
  if (r < 0 && errno != EINTR) fail("poll");
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(out_, chunk, sizeof chunk);
    if (n > 0) {
      buf_.append(std::string_view(chunk, static_cast<size_t>(n)));
      continue;
    }
    // A terminal whose other side is closed everywhere reads as EIO.
    if (n == 0 || (n < 0 && errno == EIO))
      eof_ = true;
    else if (errno == EINTR)
      continue;
    else if (errno != EAGAIN)
      fail("read from child");
    return;
  }
}

std::optional<std::string> ChildProcess::waitForLine(const std::string& regex,
                                                     std::chrono::milliseconds timeout) {
  std::regex re(regex);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto line = buf_.takeLine(re)) return line;
    if (eof_ || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    pump(deadline);
  }
}

std::optional<std::string> ChildProcess::waitForText(const std::string& regex,
                                                     std::chrono::milliseconds timeout) {
  std::regex re(regex);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto text = buf_.takeText(re)) return text;
    if (eof_ || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    pump(deadline);
  }
}

std::string ChildProcess::output() {
  pump(std::chrono::steady_clock::now());
  return buf_.all();
}

void ChildProcess::signal(int sig) {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

bool ChildProcess::reap(bool block) {
  if (status_) return true;
  int st = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &st, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r != pid_) return false;
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return true;
}

std::optional<int> ChildProcess::waitExit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Keep reading meanwhile, so that a child blocked on a full pipe can end.
  while (!reap(false)) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    if (eof_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // pacing between polls
    } else {
      pump(std::min(deadline, now + std::chrono::milliseconds(10)));
    }
  }
  pump(std::chrono::steady_clock::now());
  return status_;
}

bool ChildProcess::running() {
  return !reap(false);
}

namespace {

bool canBindLoopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// The lowest port of the kernel's ephemeral range (32768 by default).
int ephemeralLow() {
  int low = 32768, high = 60999;
  const FileContents range = readFile("/proc/sys/net/ipv4/ip_local_port_range");
  if (range) std::sscanf(range.text().c_str(), "%d %d", &low, &high);
  return low;
}

// Claims are files named by the port in one directory that every test
// process on the machine shares (not TMPDIR, which is a test's own); each
// holds its owner's pid, and one whose owner has ended is taken over.
const char kClaims[] = "/tmp/kv-test-ports";

std::vector<std::string>& ownClaims() {
  static std::vector<std::string> claims;
  return claims;
}

void dropOwnClaims() {
  for (const std::string& c : ownClaims()) ::unlink(c.c_str());
}

bool claimPort(int port) {
  const std::string path = std::string(kClaims) + "/" + std::to_string(port);
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      const std::string pid = std::to_string(::getpid());
      const bool written = ::write(fd, pid.data(), pid.size()) == static_cast<ssize_t>(pid.size());
      ::close(fd);
      if (!written) {
        ::unlink(path.c_str());
        return false;
      }
      if (ownClaims().empty()) std::atexit(dropOwnClaims);
      ownClaims().push_back(path);
      return true;
    }
    if (errno != EEXIST) return false;
    const FileContents owner = readFile(path);
    // A claim being written has no pid yet: leave it to its writer.
    if (owner.valueOr("").empty()) return false;
    const pid_t pid = static_cast<pid_t>(std::atol(owner.text().c_str()));
    if (pid <= 0 || pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) return false;
    ::unlink(path.c_str());
  }
  return false;
}

}  // namespace

int freeLoopbackPort() {
  // A port the kernel hands out as ephemeral (bind to port 0, or the local
  // end of any outgoing connection) can be given to another process between
  // our check and the daemon's bind, and parallel tests make thousands of
  // connections. Ports below that range are never handed out so; a claim
  // file keeps two test processes from choosing the same one.
  static std::mt19937 pick(static_cast<unsigned>(std::random_device{}()) ^
                           static_cast<unsigned>(::getpid()));
  const int low = 10000, high = ephemeralLow();
  if (high - low >= 1000) {
    ::mkdir(kClaims, 01777);
    ::chmod(kClaims, 01777);
    for (int tries = 0; tries < 500; ++tries) {
      const int port = low + static_cast<int>(pick() % static_cast<unsigned>(high - low));
      if (claimPort(port) && canBindLoopback(port)) return port;
    }
  }
  // No room below the ephemeral range (or no claim could be made): take
  // one the kernel chooses.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    int err = errno;
    close(fd);
    fail("bind 127.0.0.1:0", err);
  }
  close(fd);
  return ntohs(a.sin_port);
}

RunResult runProgram(const std::vector<std::string>& argv, const std::string& cwd,
                     const std::vector<std::string>& env) {
  int outp[2], errp[2];
  if (pipe2(outp, O_CLOEXEC) != 0 || pipe2(errp, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, outp[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errp[1], 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  std::vector<char*> cenv;
  for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0].c_str(), &fa, nullptr, cargv.data(),
                        env.empty() ? environ : cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  close(outp[1]);
  close(errp[1]);
  RunResult r;
  if (rc != 0) {
    close(outp[0]);
    close(errp[0]);
    r.err = "spawn failed: " + std::to_string(rc);
    return r;
  }
  pollfd fds[2] = {{outp[0], POLLIN, 0}, {errp[0], POLLIN, 0}};
  int open = 2;
  char buf[4096];
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[k].fd, buf, sizeof buf);
      if (n > 0) {
        (k == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[k].fd);
        fds[k].fd = -1;
        --open;
      }
    }
  }
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

namespace {

// Whether every thread of `pid` is stopped (or already gone): the state
// letter of each /proc/<pid>/task/<tid>/stat.
bool allThreadsStopped(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(tasks.c_str());
  if (!d) return false;
  bool stopped = true;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    // Read without streams: the read of a thread that has just ended fails
    // (ESRCH), which a file stream would throw.
    const std::string text = readFile(tasks + "/" + e->d_name + "/stat").valueOr("");
    const std::size_t paren = text.rfind(')');
    // A thread that ended between the listing and the read runs no more.
    if (paren == std::string::npos || paren + 2 >= text.size()) continue;
    const char state = text[paren + 2];
    if (state != 'T' && state != 't' && state != 'Z' && state != 'X') {
      stopped = false;
      break;
    }
  }
  ::closedir(d);
  return stopped;
}

}  // namespace

bool stopProcess(pid_t pid, std::chrono::milliseconds timeout) {
  if (pid < 2 || ::kill(pid, SIGSTOP) != 0) return false;
  return waitUntil([pid] { return allThreadsStopped(pid); }, timeout, std::chrono::milliseconds(1));
}

bool waitSingleThreaded(std::chrono::milliseconds timeout) {
  return waitUntil([] { return threadCount() <= programThreads(); }, timeout);
}

}  // namespace kv::test
