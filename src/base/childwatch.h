#pragma once
// ChildWatch: a child process followed on an event loop, so that waiting for
// it never holds the loop up: its output pipes and its end are watched
// there, and a callback gets what it printed and how it ended.
//
// What is watched
//   The child's stdout and stderr (those that are pipes) for input, and its
//   pidfd for its end (on a kernel without pidfd, a 50 ms timer polls
//   waitpid instead). Each readiness reads at most kReadsPerTurn blocks of
//   a pipe, so a child that floods its output shares the loop with the rest.
//
// What is kept
//   At most `maxKeep` bytes of each stream; the rest is read and dropped,
//   and counted in the result.
//
// When the run ends (`done` is called, once, on the loop)
//   - the child has ended and both pipes are closed;
//   - the child has ended and `exitGrace` has passed since: output that a
//     process it left behind still holds open is read no longer (the
//     parent's ends are closed; that process is left alone), and the exit
//     status counts;
//   - `timeout` has passed while the child still runs: the child is killed
//     with SIGKILL (its whole process group when it leads one), its output
//     is read no longer, and once it has been reaped (or `exitGrace` has
//     passed) the run ends; the result has no status.
//
// Ownership: the owner holds the watch (shared_ptr); the loop's handlers and
// timers refer to it weakly. The watch may be dropped inside `done`.
// Dropping it before the end unregisters everything, kills the child as the
// time-out would, and calls nothing; the process facility's reaper reaps it.
// Main loop thread (the loop's own thread) only.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/process.h"
#include "base/timer.h"

namespace kv {

class EventLoop;

class ChildWatch : public std::enable_shared_from_this<ChildWatch> {
  struct Key {
    explicit Key() = default;
  };

 public:
  struct Options {
    // Bytes kept of each output stream.
    std::size_t maxKeep = 1 << 20;
    // How long the child may run; none: no bound.
    std::optional<std::chrono::milliseconds> timeout;
    // How long output is still read once the child has ended.
    std::chrono::milliseconds exitGrace{1000};
  };
  struct Result {
    std::string out;
    std::string err;
    // Bytes read beyond maxKeep and dropped.
    std::size_t outDropped = 0;
    std::size_t errDropped = 0;
    // How the child ended; none when it was killed at the time-out.
    std::optional<ExitStatus> status;
  };
  using Done = std::function<void(Result&)>;

  // Blocks one readiness reads at most, of kReadSize bytes each.
  static constexpr int kReadsPerTurn = 16;
  static constexpr std::size_t kReadSize = 64 * 1024;

  // Starts watching `child` (already started, pipes non-blocking) on `loop`.
  static std::shared_ptr<ChildWatch> start(EventLoop& loop, Process child, Options options,
                                           Done done);
  ChildWatch(Key, EventLoop& loop, Process child, Options options, Done done);
  ~ChildWatch();
  ChildWatch(const ChildWatch&) = delete;
  ChildWatch& operator=(const ChildWatch&) = delete;

  // The child's pid.
  pid_t pid() const { return child_.pid(); }
  // `done` has been called.
  bool finished() const { return finished_; }

 private:
  void arm();
  void onOutput(Process::Stream stream);
  void closeStream(Process::Stream stream);
  void onExit();
  void onTimeout();
  // Ends the run when nothing is left to wait for.
  void settle();
  void finish();
  void unwatchAll();
  void killChild();

  EventLoop& loop_;
  Process child_;
  Options options_;
  Done done_;
  Result result_;
  // The descriptor numbers registered with the loop (-1: none).
  int outFd_ = -1;
  int errFd_ = -1;
  int pidFd_ = -1;
  std::optional<Timer> timeoutTimer_;
  std::optional<Timer> graceTimer_;
  std::optional<Timer> reapTimer_;
  bool exited_ = false;    // the child has been reaped
  bool timedOut_ = false;  // killed at the time-out
  bool finished_ = false;
};

}  // namespace kv
