#pragma once
// Child processes of the daemon: game servers, the user agent program, event
// and template scripts, archivers, container clients. Every one of them is
// started here.
//
// How a child is started
//   - From an argument vector, never through a shell. A program name without
//     a '/' is looked up along the PATH of the child's environment (the
//     system's default path when that environment has none); the look-up
//     happens in the parent, before the child exists.
//   - With posix_spawn (glibc clones with CLONE_VM|CLONE_VFORK and runs only
//     async-signal-safe code until exec), so starting a child is safe while
//     other threads run and allocate. A failed exec, a missing working
//     directory or a failed /dev/null open comes back from spawn() as an error
//     and leaves no child behind.
//   - In the child: every signal disposition back to default (glibc keeps
//     its two internal real-time signals, which no program may use, ignored;
//     SIGINT stays ignored when the options ask for it),
//     an empty signal mask, the given working directory, optionally a new session (setsid, so
//     the child leads its own process group), each standard stream as asked,
//     and every descriptor from 3 upwards closed (close_range).
//   - A child asked to die with the daemon (dieWithDaemon) is forked, not
//     spawned, because only code in the child can set its parent-death
//     signal. Linux sends that signal when the parent *thread* ends, so
//     these children are forked by one thread of the facility's own, the
//     keeper, which lives as long as any of them runs (it ends when the last
//     one has been reaped, and the next such child starts it again). The
//     signal reaches only the process that set it, not what that process
//     starts, so the forked child is a small guardian: it leads a new
//     session (always, for such a child), forks the command into its group
//     and waits for it; at the daemon's end, however it ends (a crash and
//     SIGKILL included), the guardian kills the whole group; else the
//     guardian ends as the command ended (its exit code, or the same
//     signal). Its pid is the child's pid here; it ignores the group's
//     SIGTERM (meant for the command) and stays in the daemon's directory.
//     It waits for the parent-death signal and for SIGCHLD with every
//     signal blocked (sigwaitinfo), never in a handler. Both forks are
//     _Fork(), which runs none of the process's fork handlers (they could
//     wait for a lock another thread held at the fork); between fork and
//     exec only async-signal-safe work is done; a failure before exec comes
//     back through a pipe as spawn()'s OsError.
//
// Reaping
//   The handle owns the child until it has been waited for. Destroying a
//   handle whose child still runs never blocks: the child is handed to a
//   process-wide reaper, one background thread started when there is an
//   orphan, which holds a pidfd per orphan, sleeps in poll() until one of
//   them becomes readable (the child ended) and then reaps it with
//   waitpid(pid, WNOHANG). Once no orphan is left the thread ends and closes
//   its wake-up descriptor: a process with nothing to reap runs no reaper
//   (and may fork as a single thread).
//   No SIGCHLD handler is involved, so the facility does not interfere with
//   the daemon's own signal handling. On kernels without pidfd the reaper
//   sweeps its list every 100 ms instead.
//   Rule for the rest of the daemon: nobody calls waitpid(-1, ...) or sets
//   SIGCHLD to SIG_IGN; both would reap children behind their handles' backs
//   and let their pids be reused while a handle still signals them.
//
// Reading and writing
//   The parent's ends of the pipes are non-blocking, so the main loop can put
//   them into its poller. collect() reads stdout and stderr together with
//   poll(), so a child that fills both pipes never stalls.
//
// A Process object is used by one thread at a time; different objects may be
// used from different threads.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.h"

namespace kv {

// How one standard stream of the child is connected.
enum class Stdio {
  Pipe,     // a pipe to the parent
  Null,     // /dev/null
  Inherit,  // the parent's own descriptor of the same number
  Stdout,   // for stderr only: the same place as stdout (merged)
};

using Environment = std::map<std::string, std::string>;

struct SpawnOptions {
  // The program first. Must not be empty.
  std::vector<std::string> argv;
  // The child's whole environment. When absent the child gets the daemon's
  // current environment.
  std::optional<Environment> env;
  // Working directory of the child; empty: the daemon's own.
  std::string cwd;
  // Start the child in a new session: it leads its own process group, which
  // can then be signalled as a whole.
  bool setsid = false;
  // Start the child with SIGINT ignored (an interrupt meant for the daemon's
  // terminal never reaches it). The disposition survives exec only when it
  // is SIG_IGN in the parent at that moment, so spawn() holds the parent's
  // SIGINT at SIG_IGN for the duration of the call and restores it on every
  // path; a SIGINT arriving in that window is lost for the daemon.
  bool ignoreSigint = false;
  // The child's whole group gets SIGKILL when the daemon ends (see the top
  // of this file); implies setsid.
  // Meant for the commands the daemon runs on a server's files, never for a
  // game server, which outlives a daemon restart on purpose.
  bool dieWithDaemon = false;
  Stdio in = Stdio::Null;
  Stdio out = Stdio::Pipe;
  Stdio err = Stdio::Pipe;
};

// How a child ended, from waitpid's status word.
class ExitStatus {
 public:
  explicit ExitStatus(int raw) : raw_(raw) {}
  bool exited() const;
  int exitCode() const;  // valid when exited()
  bool signaled() const;
  int termSignal() const;  // valid when signaled()
  // The exit code, or the negated signal number for a child killed by a signal.
  int returnCode() const;
  int raw() const { return raw_; }

 private:
  int raw_;
};

class Process {
 public:
  enum class Stream { Out, Err };
  enum class Target { Process, Group };

  // Starts a child. Throws OsError when it cannot be started; nothing is
  // left behind then. A program not found or not executable gives
  // ENOENT/EACCES with the program as the file name; a working directory
  // that is missing, no directory or not enterable gives its errno with the
  // directory as the file name and "Cannot enter working directory (...)" as
  // the text.
  static Process spawn(const SpawnOptions& opts);

  Process() = default;
  ~Process();
  Process(Process&& o) noexcept;
  Process& operator=(Process&& o) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // A handle that holds (or held) a child.
  bool valid() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // True when the child was started with setsid and so leads its own group.
  bool groupLeader() const { return groupLeader_; }

  // The parent's pipe ends, for registration with a poller; -1 when the
  // stream is not a pipe or has been closed.
  int stdinFd() const { return in_.get(); }
  int stdoutFd() const { return out_.get(); }
  int stderrFd() const { return err_.get(); }
  // The child's pidfd (readable once it has ended), for a poller; -1 on
  // kernels without pidfd and once the child has been reaped.
  int pidFd() const { return pidfd_.get(); }

  // Reads what is available on one output pipe without blocking and appends
  // it to `buf` (at most `max` bytes). Returns the number of bytes read, 0 at
  // the end of the stream (the pipe is closed then), or -1 when nothing is
  // available yet. Throws OsError on any other read error.
  long read(Stream s, std::string& buf, std::size_t max = 64 * 1024);

  // Writes to the child's stdin without blocking. Returns the number of bytes
  // taken (0 when the pipe is full). Throws OsError with EPIPE when the child
  // no longer reads its stdin; no SIGPIPE reaches the daemon.
  std::size_t write(std::string_view data);
  // Closes the parent's end of the stdin pipe (the child sees end of input).
  void closeStdin() { in_.reset(); }
  void closeStdout() { out_.reset(); }
  void closeStderr() { err_.reset(); }

  // The exit status once the child has been reaped by this handle.
  const std::optional<ExitStatus>& status() const { return status_; }
  // Reaps the child if it has ended; never blocks.
  std::optional<ExitStatus> tryWait();
  // Waits until the child ends.
  ExitStatus wait();
  // Waits at most `timeout`; empty when the child still runs then.
  std::optional<ExitStatus> waitFor(std::chrono::milliseconds timeout);
  // True while the child has not been seen to end.
  bool running() { return valid() && !tryWait(); }

  // Sends a signal to the child, or to its whole process group (only for a
  // child started with setsid; otherwise std::logic_error). Returns false
  // when the child has already been reaped; throws OsError on other errors.
  bool signal(int sig, Target target = Target::Process);
  bool terminate(Target target = Target::Process);  // SIGTERM
  bool kill(Target target = Target::Process);       // SIGKILL

 private:
  void release();

  // The child has been waited for: its keeper may go once none is left.
  void reaped();

  pid_t pid_ = -1;
  bool groupLeader_ = false;
  bool kept_ = false;  // forked by the keeper (dieWithDaemon)
  UniqueFd pidfd_;
  UniqueFd in_, out_, err_;
  std::optional<ExitStatus> status_;
};

// What collect() gathered.
struct Collected {
  std::string out;
  std::string err;
  // Empty only when the time-out ran out first; the child then still runs
  // and is left to the caller (terminate, kill, or drop the handle).
  std::optional<ExitStatus> status;
};

// Reads the child's stdout and stderr pipes (those that are pipes) together
// until both have ended, then waits for the child. With a time-out, gives up
// when it has passed (monotonic clock) and returns what arrived so far.
Collected collect(Process& p, std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// Number of dropped children the reaper has not reaped yet.
std::size_t pendingOrphans();

// Children started with dieWithDaemon that have not been reaped yet (while
// there are any, the keeper thread runs).
std::size_t keptChildren();

// When process `pid` started, in seconds since the epoch (fractional): its
// start after boot (/proc/<pid>/stat, clock ticks) plus the boot time
// (/proc/stat, read once). Two probes of one process give the same value; a
// reused pid gives a later one. Throws OsError (no such process, an
// unreadable or malformed stat file).
double procStartTime(pid_t pid);

}  // namespace kv
