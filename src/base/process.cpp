#include "base/process.h"

#include "base/errors.h"
#include "base/fs.h"
#include "base/sys.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

extern char** environ;

namespace kv {

namespace {

[[noreturn]] void throwOs(int err, const std::string& what) {
  throw OsError::fromErrno(err, what);
}

// "[Errno 2] Cannot enter working directory (No such file or directory): '/srv/x'"
[[noreturn]] void throwWorkDir(int err, const std::string& cwd) {
  throw OsError(err, "Cannot enter working directory (" + std::string(std::strerror(err)) + ")",
                cwd);
}

using Clock = std::chrono::steady_clock;

int msUntil(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 60'000 ? 60'000 : static_cast<int>(left);
}

// ---------------------------------------------------------------------------
// Reaper for children whose handles were dropped while they still ran.

// Storage for an object that lives until the process ends and is never
// destroyed, so that a detached thread and fork handlers can keep using it
// during static destruction.
template <class T>
class Immortal {
 public:
  Immortal() { ::new (static_cast<void*>(buf_)) T(); }
  T& get() { return *std::launder(reinterpret_cast<T*>(buf_)); }

 private:
  alignas(T) unsigned char buf_[sizeof(T)];
};

// ---------------------------------------------------------------------------
// The keeper: the one thread that forks the children which die with the
// daemon. Their parent-death signal comes when the thread that forked them
// ends, so the thread stays while any of them has not been reaped.

class Keeper {
 public:
  static Keeper& instance() {
    static Immortal<Keeper> k;
    return k.get();
  }

  Keeper() {
    pthread_atfork([] { instance().mu_.lock(); }, [] { instance().mu_.unlock(); },
                   [] {
                     // A forked child has none of the parent's threads or
                     // children (nothing is freed here: the keeper's own
                     // children exec at once).
                     Keeper& k = instance();
                     k.live_ = 0;
                     k.threadRunning_ = false;
                     k.mu_.unlock();
                   });
  }

  // Runs `fork` on the keeper thread and returns its child (counted as live
  // from here on), or rethrows what it threw.
  Process run(const std::function<Process()>& fork) {
    Job job{fork, {}, {}, false};
    std::unique_lock lock(mu_);
    ++live_;
    jobs_.push_back(&job);
    if (!threadRunning_) {
      try {
        sys::startThread([this] { loop(); }).detach();
        threadRunning_ = true;
      } catch (...) {
        jobs_.pop_back();
        --live_;
        throw;
      }
    }
    cv_.notify_all();
    cv_.wait(lock, [&] { return job.done; });
    if (job.error) {
      --live_;
      cv_.notify_all();
      std::rethrow_exception(job.error);
    }
    return std::move(*job.result);
  }

  void reaped() {
    std::lock_guard lock(mu_);
    if (live_ > 0) --live_;
    cv_.notify_all();
  }

  std::size_t live() {
    std::lock_guard lock(mu_);
    return live_;
  }

 private:
  struct Job {
    const std::function<Process()>& fork;
    std::optional<Process> result;
    std::exception_ptr error;
    bool done;
  };

  void loop() {
    // Every signal blocked: the daemon's handlers never run here, and a
    // child starts with them blocked until it has reset its dispositions.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return !jobs_.empty() || live_ == 0; });
      if (jobs_.empty()) {
        threadRunning_ = false;
        return;
      }
      Job* job = jobs_.front();
      jobs_.pop_front();
      lock.unlock();
      try {
        job->result.emplace(job->fork());
      } catch (...) {
        job->error = std::current_exception();
      }
      lock.lock();
      job->done = true;
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job*> jobs_;
  std::size_t live_ = 0;
  bool threadRunning_ = false;
};

class Reaper {
 public:
  static Reaper& instance() {
    static Immortal<Reaper> r;
    return r.get();
  }

  Reaper() {
    pthread_atfork([] { instance().mu_.lock(); }, [] { instance().mu_.unlock(); },
                   [] {
                     // The orphans belong to the parent; the reaper thread does
                     // not exist in the child.
                     Reaper& r = instance();
                     r.orphans_.clear();
                     r.threadRunning_ = false;
                     r.wake_.reset();
                     r.mu_.unlock();
                   });
  }

  void adopt(pid_t pid, UniqueFd pidfd, bool kept) {
    std::lock_guard lock(mu_);
    orphans_.push_back(Orphan{pid, std::move(pidfd), kept});
    if (!threadRunning_) {
      // The thread and its wake-up descriptor live while there are orphans.
      wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
      if (wake_) {
        try {
          sys::startThread([this] { loop(); }).detach();
          threadRunning_ = true;
        } catch (const OsError&) {
          // No thread: the list is swept at every adoption instead.
          wake_.reset();
        }
      }
    }
    if (threadRunning_) {
      std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
    } else {
      sweepLocked();
    }
  }

  std::size_t pending() {
    std::lock_guard lock(mu_);
    if (!threadRunning_) sweepLocked();
    return orphans_.size();
  }

 private:
  struct Orphan {
    pid_t pid;
    UniqueFd pidfd;
    bool kept;  // the keeper waits for it
  };

  void sweepLocked() {
    for (auto it = orphans_.begin(); it != orphans_.end();) {
      int st;
      pid_t r;
      do r = ::waitpid(it->pid, &st, WNOHANG);
      while (r < 0 && errno == EINTR);
      if (r == it->pid || (r < 0 && errno == ECHILD)) {
        if (it->kept) Keeper::instance().reaped();
        it = orphans_.erase(it);
      } else
        ++it;
    }
  }

  void loop() {
    std::vector<pollfd> fds;
    for (;;) {
      int timeout = -1;
      fds.clear();
      fds.push_back(pollfd{wake_.get(), POLLIN, 0});
      {
        std::lock_guard lock(mu_);
        for (const auto& o : orphans_) {
          if (o.pidfd)
            fds.push_back(pollfd{o.pidfd.get(), POLLIN, 0});
          else
            timeout = 100;
        }
      }
      // Only this thread closes pidfds (in sweepLocked), so the numbers
      // copied above stay valid while poll() watches them.
      ::poll(fds.data(), fds.size(), timeout);
      std::uint64_t v;
      while (::read(wake_.get(), &v, sizeof v) > 0) {
      }
      std::lock_guard lock(mu_);
      sweepLocked();
      if (orphans_.empty()) {
        // Nothing left to reap: the next adoption starts a new thread. Only
        // this thread reads the descriptor; adopt() writes it under the lock
        // while the thread runs.
        threadRunning_ = false;
        wake_.reset();
        return;
      }
    }
  }

  std::mutex mu_;
  std::vector<Orphan> orphans_;
  UniqueFd wake_;
  bool threadRunning_ = false;
};

// ---------------------------------------------------------------------------
// Spawning helpers.

struct Pipe {
  UniqueFd parent;
  UniqueFd child;
};

// Moves a descriptor to 3 or above, so that the child's dup2 onto 0..2 never
// sees source and target being the same descriptor.
UniqueFd aboveStdio(int fd) {
  UniqueFd f(fd);
  if (fd > 2) return f;
  int n = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (n < 0) throwOs(errno, "fcntl");
  return UniqueFd(n);
}

// A pipe with both ends close-on-exec; the parent's end is non-blocking.
Pipe makePipe(bool parentReads) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throwOs(errno, "pipe2");
  UniqueFd r(fds[0]), w(fds[1]);
  r = aboveStdio(r.release());
  w = aboveStdio(w.release());
  Pipe p;
  p.parent = parentReads ? std::move(r) : std::move(w);
  p.child = parentReads ? std::move(w) : std::move(r);
  sys::setNonBlocking(p.parent.get());
  return p;
}

std::string defaultSearchPath() {
  std::size_t n = ::confstr(_CS_PATH, nullptr, 0);
  if (n == 0) return "/bin:/usr/bin";
  std::string s(n, '\0');
  ::confstr(_CS_PATH, s.data(), n);
  s.resize(n - 1);
  return s;
}

// Finds the program the way execvp would, but along the PATH of the child's
// environment. Relative directories are taken from the child's working
// directory.
std::string resolveProgram(const std::string& name, const std::string* pathVar,
                           const std::string& cwd) {
  if (name.empty()) throwOs(ENOENT, name);
  if (name.find('/') != std::string::npos) return name;
  std::string path = pathVar ? *pathVar : defaultSearchPath();
  bool denied = false;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = path.find(':', start);
    std::string dir =
        path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (dir.empty()) dir = ".";
    std::string cand = fs::join(dir, name);
    std::string check = cwd.empty() ? cand : fs::join(cwd, cand);
    struct stat st;
    if (::stat(check.c_str(), &st) == 0) {
      if (S_ISREG(st.st_mode) && ::faccessat(AT_FDCWD, check.c_str(), X_OK, AT_EACCESS) == 0)
        return cand;
      denied = true;
    } else if (errno == EACCES) {
      denied = true;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  throwOs(denied ? EACCES : ENOENT, name);
}

// The child's working directory must be a directory the child may enter.
// Checked here so that its absence is reported under the directory's name:
// posix_spawn reports a failed chdir with the same ENOENT as a missing
// program.
void checkWorkDir(const std::string& cwd) {
  if (cwd.empty()) return;
  struct stat st;
  int e = 0;
  if (::stat(cwd.c_str(), &st) != 0)
    e = errno;
  else if (!S_ISDIR(st.st_mode))
    e = ENOTDIR;
  else if (::faccessat(AT_FDCWD, cwd.c_str(), X_OK, AT_EACCESS) != 0)
    e = errno;
  if (e != 0) throwWorkDir(e, cwd);
}

class FileActions {
 public:
  FileActions() {
    if (int e = posix_spawn_file_actions_init(&fa_)) throwOs(e, "posix_spawn_file_actions_init");
  }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &fa_; }
  void check(int e) {
    if (e) throwOs(e, "posix_spawn_file_actions");
  }

 private:
  posix_spawn_file_actions_t fa_;
};

class SpawnAttr {
 public:
  SpawnAttr() {
    if (int e = posix_spawnattr_init(&a_)) throwOs(e, "posix_spawnattr_init");
  }
  ~SpawnAttr() { posix_spawnattr_destroy(&a_); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  posix_spawnattr_t* get() { return &a_; }

 private:
  posix_spawnattr_t a_;
};

// The process's SIGINT disposition set to SIG_IGN for the object's life,
// the previous one (handler, mask and flags) restored at its end.
class SigintIgnored {
 public:
  SigintIgnored() {
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    if (::sigaction(SIGINT, &ign, &old_) != 0) throwOs(errno, "sigaction");
  }
  ~SigintIgnored() { ::sigaction(SIGINT, &old_, nullptr); }
  SigintIgnored(const SigintIgnored&) = delete;
  SigintIgnored& operator=(const SigintIgnored&) = delete;

 private:
  struct sigaction old_ {};
};

// What a forked child does before exec, all of it prepared in the parent.
struct ForkPlan {
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* cwd;  // null: the daemon's own
  // The descriptor for 0, 1 and 2: a pipe end, or one of the marks below.
  int stdio[3];
  bool setsid;
  bool ignoreSigint;
  pid_t parent;
  int report;  // written on a failure before exec; close-on-exec
};
constexpr int kDevNull = -1;
constexpr int kInherit = -2;
constexpr int kAsStdout = -3;

// The guardian's parent-death signal, taken by sigwaitinfo (never handled).
constexpr int kParentDeathSignal = SIGUSR1;

// Why a forked child did not reach its program.
enum ForkStage : int { kStageSetup = 1, kStageCwd = 2, kStageExec = 3 };

// Ends a forked child at once. The system call itself, not _exit(): a
// run-time that wraps _exit (a sanitizer's) would run its own exit work in a
// child made without its knowledge, and may wait there on its locks.
[[noreturn]] void exitNow(int code) {
  ::syscall(SYS_exit_group, code);
  __builtin_unreachable();
}

// The command itself, in the guardian's group: async-signal-safe calls only,
// no allocation.
[[noreturn]] void execCommand(const ForkPlan& p) {
  const auto fail = [&](int stage, int err) {
    const int msg[2] = {stage, err};
    [[maybe_unused]] auto n = ::write(p.report, msg, sizeof msg);
    exitNow(127);
  };
  // The command dies with its guardian, which dies with the daemon.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(kStageSetup, errno);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::sigaction(sig, &dfl, nullptr);  // glibc's own signals refuse: they stay
  }
  if (p.ignoreSigint) {
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    ::sigaction(SIGINT, &ign, nullptr);
  }
  if (p.cwd && ::chdir(p.cwd) != 0) fail(kStageCwd, errno);
  static const int kFlags[3] = {O_RDONLY, O_WRONLY, O_WRONLY};
  for (int target = 0; target < 3; ++target) {
    const int src = p.stdio[target];
    if (src == kInherit) continue;
    if (src == kAsStdout) {
      if (::dup2(STDOUT_FILENO, target) < 0) fail(kStageSetup, errno);
      continue;
    }
    if (src == kDevNull) {
      const int fd = ::open("/dev/null", kFlags[target] | O_CLOEXEC);
      if (fd < 0) fail(kStageSetup, errno);
      if (fd != target && ::dup2(fd, target) < 0) fail(kStageSetup, errno);
      if (fd == target) ::fcntl(fd, F_SETFD, 0);
      continue;
    }
    if (::dup2(src, target) < 0) fail(kStageSetup, errno);
  }
  // Everything from 3 on, but the report pipe (close-on-exec).
  if (p.report > 3) ::syscall(SYS_close_range, 3U, static_cast<unsigned>(p.report - 1), 0U);
  ::syscall(SYS_close_range, static_cast<unsigned>(p.report + 1), ~0U, 0U);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(p.program, p.argv, p.envp);
  fail(kStageExec, errno);
  exitNow(127);
}

// The forked child: the guardian of the command's group. A parent-death
// signal reaches only the process that set it, not what that process
// starts, so the group gets a leader of its own that turns the daemon's end
// into SIGKILL for all of it, and otherwise only waits for the command and
// ends as the command ended. It leads the group (its pid is the one the
// owner sees), keeps every signal blocked (the group's SIGTERM is for the
// command; SIGKILL ends it with the rest) and takes the two it waits for,
// the parent-death signal and SIGCHLD, with sigwaitinfo: no handler runs, so
// nothing can defer it (a sanitizer's run-time does for a forked child of a
// threaded program). It holds no descriptor of the command's and stays in
// the daemon's working directory. It is made by _Fork, which runs no fork
// handler of the daemon's; only async-signal-safe calls follow, no
// allocation.
[[noreturn]] void forkedChild(const ForkPlan& p) {
  const auto fail = [&](int stage, int err) {
    const int msg[2] = {stage, err};
    [[maybe_unused]] auto n = ::write(p.report, msg, sizeof msg);
    exitNow(127);
  };
  if (p.setsid && ::setsid() < 0) fail(kStageSetup, errno);
  sigset_t all;
  sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  // Both must be generated to be waited for: neither may stay ignored as
  // the daemon may have had it.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  if (::sigaction(kParentDeathSignal, &dfl, nullptr) != 0 || ::sigaction(SIGCHLD, &dfl, nullptr))
    fail(kStageSetup, errno);
  if (::prctl(PR_SET_PDEATHSIG, kParentDeathSignal) != 0) fail(kStageSetup, errno);
  // The daemon ended before the signal was set: nobody would send it.
  if (::getppid() != p.parent) exitNow(127);
  const pid_t self = ::getpid();
  const pid_t command = ::_Fork();
  if (command < 0) fail(kStageSetup, errno);
  if (command == 0) {
    if (::getppid() != self) exitNow(127);
    execCommand(p);
  }
  ::syscall(SYS_close_range, 3U, ~0U, 0U);
  sigset_t waited;
  sigemptyset(&waited);
  sigaddset(&waited, kParentDeathSignal);
  sigaddset(&waited, SIGCHLD);
  int st = 0;
  for (;;) {
    siginfo_t info;
    const int sig = ::sigwaitinfo(&waited, &info);
    if (sig == kParentDeathSignal) {
      // Only a parent that has ended counts (the signal comes once the
      // guardian has been given to another parent), not the same signal
      // sent by anyone else of the account.
      if (::getppid() != p.parent) {
        ::kill(0, SIGKILL);
        exitNow(128 + SIGKILL);
      }
      continue;
    }
    if (sig != SIGCHLD) continue;  // interrupted (a stop and a continue)
    const pid_t r = ::waitpid(command, &st, WNOHANG);
    if (r == command) break;
    if (r < 0 && errno != EINTR) exitNow(127);
  }
  if (WIFEXITED(st)) exitNow(WEXITSTATUS(st));
  // Ended by a signal: the guardian ends by the same one, without a core.
  const int sig = WTERMSIG(st);
  const struct rlimit noCore { 0, 0 };
  ::setrlimit(RLIMIT_CORE, &noCore);
  ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::kill(self, sig);
  exitNow(128 + sig);
}

// Forks the child of `plan` (on the keeper thread); its pid, or an OsError
// as posix_spawn's path would report it.
pid_t forkChild(ForkPlan plan, const SpawnOptions& opts) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throwOs(errno, "pipe2");
  UniqueFd reportRead(fds[0]);
  UniqueFd reportWrite = aboveStdio(fds[1]);
  plan.report = reportWrite.get();
  // Not fork(): its fork handlers (the keeper's and the reaper's among
  // them) would run in the child and could wait there for a lock that
  // another thread of the daemon held at the fork.
  const pid_t pid = ::_Fork();
  if (pid < 0) throwOs(errno, "fork");
  if (pid == 0) forkedChild(plan);
  reportWrite.reset();
  int msg[2] = {0, 0};
  ssize_t n;
  do n = ::read(reportRead.get(), msg, sizeof msg);
  while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof msg)) {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (msg[0] == kStageCwd) throwWorkDir(msg[1], opts.cwd);
    if (msg[0] == kStageExec) {
      checkWorkDir(opts.cwd);
      throwOs(msg[1], opts.argv[0]);
    }
    throwOs(msg[1], "Cannot prepare the child");
  }
  return pid;
}

}  // namespace

// ---------------------------------------------------------------------------
// ExitStatus

bool ExitStatus::exited() const {
  return WIFEXITED(raw_);
}
int ExitStatus::exitCode() const {
  return WEXITSTATUS(raw_);
}
bool ExitStatus::signaled() const {
  return WIFSIGNALED(raw_);
}
int ExitStatus::termSignal() const {
  return WTERMSIG(raw_);
}
int ExitStatus::returnCode() const {
  if (signaled()) return -termSignal();
  return exitCode();
}

// ---------------------------------------------------------------------------
// Process

Process Process::spawn(const SpawnOptions& opts) {
  if (opts.argv.empty()) throw std::invalid_argument("spawn: empty argument vector");
  if (opts.in == Stdio::Stdout || opts.out == Stdio::Stdout)
    throw std::invalid_argument("spawn: only stderr can be merged into stdout");

  // Everything the child needs is prepared here, in the parent: the child
  // side of posix_spawn allocates nothing.
  std::vector<std::string> envStore;
  const std::string* pathVar = nullptr;
  std::string inheritedPath;
  if (opts.env) {
    envStore.reserve(opts.env->size());
    for (const auto& [k, v] : *opts.env) envStore.push_back(k + "=" + v);
    auto it = opts.env->find("PATH");
    if (it != opts.env->end()) pathVar = &it->second;
  } else {
    for (char** e = environ; e && *e; ++e) envStore.emplace_back(*e);
    if (const char* p = ::getenv("PATH")) {
      inheritedPath = p;
      pathVar = &inheritedPath;
    }
  }
  std::vector<char*> envp;
  envp.reserve(envStore.size() + 1);
  for (auto& s : envStore) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argStore(opts.argv);
  std::vector<char*> argv;
  argv.reserve(argStore.size() + 1);
  for (auto& s : argStore) argv.push_back(s.data());
  argv.push_back(nullptr);

  checkWorkDir(opts.cwd);
  const std::string program = resolveProgram(opts.argv[0], pathVar, opts.cwd);

  Pipe in, out, err;
  if (opts.in == Stdio::Pipe) in = makePipe(false);
  if (opts.out == Stdio::Pipe) out = makePipe(true);
  if (opts.err == Stdio::Pipe) err = makePipe(true);

  if (opts.dieWithDaemon) {
    const auto mark = [](Stdio how, const Pipe& p) {
      switch (how) {
        case Stdio::Pipe:
          return p.child.get();
        case Stdio::Null:
          return kDevNull;
        case Stdio::Stdout:
          return kAsStdout;
        case Stdio::Inherit:
          break;
      }
      return kInherit;
    };
    ForkPlan plan{program.c_str(),
                  argv.data(),
                  envp.data(),
                  opts.cwd.empty() ? nullptr : opts.cwd.c_str(),
                  {mark(opts.in, in), mark(opts.out, out), mark(opts.err, err)},
                  true,  // the guardian's kill reaches its own group only
                  opts.ignoreSigint,
                  ::getpid(),
                  -1};
    return Keeper::instance().run([&]() {
      Process p;
      p.pid_ = forkChild(plan, opts);
      p.kept_ = true;
      p.groupLeader_ = true;
      p.pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, p.pid_, 0)));
      p.in_ = std::move(in.parent);
      p.out_ = std::move(out.parent);
      p.err_ = std::move(err.parent);
      return p;
    });
  }

  FileActions fa;
  if (!opts.cwd.empty()) fa.check(posix_spawn_file_actions_addchdir_np(fa.get(), opts.cwd.c_str()));
  auto connect = [&](Stdio how, Pipe& p, int target, int openFlags) {
    switch (how) {
      case Stdio::Pipe:
        fa.check(posix_spawn_file_actions_adddup2(fa.get(), p.child.get(), target));
        break;
      case Stdio::Null:
        fa.check(posix_spawn_file_actions_addopen(fa.get(), target, "/dev/null", openFlags, 0));
        break;
      case Stdio::Stdout:
        fa.check(posix_spawn_file_actions_adddup2(fa.get(), STDOUT_FILENO, target));
        break;
      case Stdio::Inherit:
        break;
    }
  };
  connect(opts.in, in, STDIN_FILENO, O_RDONLY);
  connect(opts.out, out, STDOUT_FILENO, O_WRONLY);
  connect(opts.err, err, STDERR_FILENO, O_WRONLY);
  fa.check(posix_spawn_file_actions_addclosefrom_np(fa.get(), 3));

  SpawnAttr attr;
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  if (opts.ignoreSigint) sigdelset(&all, SIGINT);
  // Held only around posix_spawn: the child inherits SIG_IGN, the daemon's
  // own handler is back before spawn() returns or throws.
  std::optional<SigintIgnored> sigintHold;
  if (opts.ignoreSigint) sigintHold.emplace();
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (opts.setsid) flags |= POSIX_SPAWN_SETSID;
  if (int e = posix_spawnattr_setflags(attr.get(), flags)) throwOs(e, "posix_spawnattr_setflags");
  if (int e = posix_spawnattr_setsigdefault(attr.get(), &all)) throwOs(e, "posix_spawnattr");
  if (int e = posix_spawnattr_setsigmask(attr.get(), &none)) throwOs(e, "posix_spawnattr");

  pid_t pid = -1;
  if (int e =
          ::posix_spawn(&pid, program.c_str(), fa.get(), attr.get(), argv.data(), envp.data())) {
    // The directory may have gone since it was checked.
    checkWorkDir(opts.cwd);
    throwOs(e, opts.argv[0]);
  }

  Process p;
  p.pid_ = pid;
  p.groupLeader_ = opts.setsid;
  // The child is ours and not reaped, so its pid cannot be reused under us.
  p.pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  p.in_ = std::move(in.parent);
  p.out_ = std::move(out.parent);
  p.err_ = std::move(err.parent);
  return p;  // the child's pipe ends close here
}

Process::~Process() {
  release();
}

Process::Process(Process&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      groupLeader_(std::exchange(o.groupLeader_, false)),
      kept_(std::exchange(o.kept_, false)),
      pidfd_(std::move(o.pidfd_)),
      in_(std::move(o.in_)),
      out_(std::move(o.out_)),
      err_(std::move(o.err_)),
      status_(std::exchange(o.status_, std::nullopt)) {}

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    release();
    pid_ = std::exchange(o.pid_, -1);
    groupLeader_ = std::exchange(o.groupLeader_, false);
    kept_ = std::exchange(o.kept_, false);
    pidfd_ = std::move(o.pidfd_);
    in_ = std::move(o.in_);
    out_ = std::move(o.out_);
    err_ = std::move(o.err_);
    status_ = std::exchange(o.status_, std::nullopt);
  }
  return *this;
}

void Process::release() {
  // Close the pipes first: a child blocked on them sees EOF or EPIPE.
  in_.reset();
  out_.reset();
  err_.reset();
  if (pid_ > 0 && !status_) {
    int st;
    pid_t r;
    do r = ::waitpid(pid_, &st, WNOHANG);
    while (r < 0 && errno == EINTR);
    if (r == 0) {
      try {
        Reaper::instance().adopt(pid_, std::move(pidfd_), kept_);
      } catch (...) {
        // Out of memory: the child stays a zombie rather than blocking here.
        reaped();
      }
    } else {
      reaped();
    }
  }
  pidfd_.reset();
  pid_ = -1;
  groupLeader_ = false;
  kept_ = false;
  status_.reset();
}

void Process::reaped() {
  if (kept_) Keeper::instance().reaped();
  kept_ = false;
}

long Process::read(Stream s, std::string& buf, std::size_t max) {
  UniqueFd& fd = s == Stream::Out ? out_ : err_;
  if (!fd) return 0;
  std::size_t old = buf.size();
  buf.resize(old + max);
  ssize_t n;
  do n = ::read(fd.get(), buf.data() + old, max);
  while (n < 0 && errno == EINTR);
  int e = errno;
  buf.resize(old + (n > 0 ? static_cast<std::size_t>(n) : 0));
  if (n > 0) return static_cast<long>(n);
  if (n == 0) {
    fd.reset();
    return 0;
  }
  if (e == EAGAIN || e == EWOULDBLOCK) return -1;
  throwOs(e, "read from child");
}

std::size_t Process::write(std::string_view data) {
  if (!in_) throwOs(EPIPE, "write to child");
  // Keep SIGPIPE away from the daemon: block it in this thread for the write
  // and consume the one this write may raise.
  sigset_t pipeSet, old, pending;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  sigpending(&pending);
  bool wasPending = sigismember(&pending, SIGPIPE);
  ssize_t n;
  do n = ::write(in_.get(), data.data(), data.size());
  while (n < 0 && errno == EINTR);
  int e = errno;
  if (n < 0 && e == EPIPE && !wasPending) {
    timespec zero{};
    while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (n >= 0) return static_cast<std::size_t>(n);
  if (e == EAGAIN || e == EWOULDBLOCK) return 0;
  throwOs(e, "write to child");
}

std::optional<ExitStatus> Process::tryWait() {
  if (status_ || pid_ <= 0) return status_;
  int st;
  pid_t r;
  do r = ::waitpid(pid_, &st, WNOHANG);
  while (r < 0 && errno == EINTR);
  if (r == pid_) {
    status_ = ExitStatus(st);
    pidfd_.reset();
    reaped();
  } else if (r < 0) {
    throwOs(errno, "waitpid");
  }
  return status_;
}

ExitStatus Process::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) throw std::logic_error("wait on a handle without a child");
  int st;
  pid_t r;
  do r = ::waitpid(pid_, &st, 0);
  while (r < 0 && errno == EINTR);
  if (r < 0) throwOs(errno, "waitpid");
  status_ = ExitStatus(st);
  pidfd_.reset();
  reaped();
  return *status_;
}

std::optional<ExitStatus> Process::waitFor(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  auto step = std::chrono::milliseconds(1);
  for (;;) {
    if (auto s = tryWait()) return s;
    int left = msUntil(deadline);
    if (left <= 0) return std::nullopt;
    if (pidfd_) {
      pollfd p{pidfd_.get(), POLLIN, 0};
      ::poll(&p, 1, left);
    } else {
      std::this_thread::sleep_for(std::min(step, std::chrono::milliseconds(left)));
      step = std::min(step * 2, std::chrono::milliseconds(50));
    }
  }
}

bool Process::signal(int sig, Target target) {
  if (pid_ <= 0) throw std::logic_error("signal to a handle without a child");
  if (status_) return false;
  int r;
  if (target == Target::Group) {
    if (!groupLeader_)
      throw std::logic_error("signal to the group of a child without its own group");
    r = ::killpg(pid_, sig);
  } else {
    r = ::kill(pid_, sig);
  }
  if (r == 0) return true;
  if (errno == ESRCH) return false;
  throwOs(errno, "kill");
}

bool Process::terminate(Target target) {
  return signal(SIGTERM, target);
}
bool Process::kill(Target target) {
  return signal(SIGKILL, target);
}

// ---------------------------------------------------------------------------

Collected collect(Process& p, std::optional<std::chrono::milliseconds> timeout) {
  Collected c;
  std::optional<Clock::time_point> deadline;
  if (timeout) deadline = Clock::now() + *timeout;
  while (p.stdoutFd() >= 0 || p.stderrFd() >= 0) {
    pollfd fds[2];
    nfds_t n = 0;
    if (p.stdoutFd() >= 0) fds[n++] = pollfd{p.stdoutFd(), POLLIN, 0};
    if (p.stderrFd() >= 0) fds[n++] = pollfd{p.stderrFd(), POLLIN, 0};
    int wait = -1;
    if (deadline) {
      wait = msUntil(*deadline);
      if (wait <= 0) return c;
    }
    if (::poll(fds, n, wait) < 0) {
      if (errno == EINTR) continue;
      throwOs(errno, "poll");
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      bool isOut = fds[i].fd == p.stdoutFd();
      Process::Stream s = isOut ? Process::Stream::Out : Process::Stream::Err;
      std::string& buf = isOut ? c.out : c.err;
      while (p.read(s, buf) > 0) {
      }
    }
  }
  if (deadline) {
    c.status = p.waitFor(std::chrono::milliseconds(msUntil(*deadline)));
  } else {
    c.status = p.wait();
  }
  return c;
}

std::size_t pendingOrphans() {
  return Reaper::instance().pending();
}

std::size_t keptChildren() {
  return Keeper::instance().live();
}

namespace {

std::string readProcFile(const std::string& file, std::size_t limit) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw OsError::fromErrno(errno, file);
  return fs::readBounded(fd.get(), file, limit);
}

double bootTime() {
  static std::mutex m;
  static double cached = 0;
  std::lock_guard<std::mutex> g(m);
  if (cached != 0) return cached;
  const std::string text = readProcFile("/proc/stat", 1 << 20);
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    if (text.compare(pos, 5, "btime") == 0) {
      cached = std::strtod(text.c_str() + pos + 5, nullptr);
      return cached;
    }
    pos = eol + 1;
  }
  throw OsError("line 'btime' not found");
}

}  // namespace

double procStartTime(pid_t pid) {
  const std::string file = "/proc/" + std::to_string(pid) + "/stat";
  const std::string text = readProcFile(file, 64 * 1024);
  const std::size_t paren = text.rfind(')');
  if (paren == std::string::npos) throw OsError(EINVAL, "Malformed stat file", file);
  // After ") ": state is field 3; the start time is field 22, so 19 blanks on.
  std::size_t p = paren + 1;
  for (int i = 0; i < 20; ++i) {
    p = text.find(' ', p);
    if (p == std::string::npos) throw OsError(EINVAL, "Malformed stat file", file);
    ++p;
  }
  char* end = nullptr;
  const double ticks = std::strtod(text.c_str() + p, &end);
  if (end == text.c_str() + p) throw OsError(EINVAL, "Malformed stat file", file);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK)) + bootTime();
}

}  // namespace kv
