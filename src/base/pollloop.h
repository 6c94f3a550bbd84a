#pragma once
// PollLoop: one poll(2) wait over a set of watched descriptors, and the
// dispatch of what became ready to a handler per descriptor.
//
// The poll set is kept as a vector of pollfd plus an index from descriptor to
// slot, so a turn of the loop hands the vector to poll() as it is; watching,
// re-masking and unwatching are O(1) (removal swaps the last slot in).
//
// A descriptor may be watched for input, for output or for both at once; the
// mask is whatever the caller asks for. Each watch of a descriptor that was
// not watched before gets a fresh generation number. The ready list remembers
// the generation it was reported under, and the dispatch drops an entry whose
// descriptor was unwatched by an earlier handler of the same batch, even when
// the number was meanwhile reused (by accept, pipe, open) and watched again.
//
// The poll set knows nothing of timers: EventLoop (eventloop.h) puts it
// together with a timer queue and before-sleep hooks, so the daemon's main
// loop and the FTP thread can each drive their own.
//
// Not thread-safe: one thread owns a loop and calls every member.

#include <poll.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

namespace kv {

class PollLoop {
 public:
  // Called with the descriptor and the events poll() returned for it.
  using Handler = std::function<void(int fd, short revents)>;
  // Called inside the catch block when a handler throws; it may inspect the
  // current exception (std::current_exception) and must not throw.
  using FailureHandler = std::function<void()>;

  // Requested masks for the two usual directions.
  static constexpr short kIn = POLLIN | POLLPRI;
  static constexpr short kOut = POLLOUT;

  struct Ready {
    int fd;
    short revents;
    std::uint64_t generation;
  };

  enum class WaitStatus {
    Ready,        // at least one descriptor reported; see ready()
    Timeout,      // nothing became ready in time
    Interrupted,  // a signal ended the wait (EINTR); ready() is empty
    Failed,       // poll() failed otherwise; errno is in waitErrno()
  };

  PollLoop();
  PollLoop(const PollLoop&) = delete;
  PollLoop& operator=(const PollLoop&) = delete;

  // Watches fd with the given mask and handler. A descriptor that is already
  // watched keeps its slot and generation; its mask and handler are replaced.
  // Throws std::invalid_argument for a negative descriptor.
  void watch(int fd, short events, Handler handler);
  // Changes only the mask of a watched descriptor. False when fd is not watched.
  bool setEvents(int fd, short events);
  // Stops watching fd; an event of the current batch for it is dropped. A
  // descriptor that is not watched is ignored.
  void unwatch(int fd);

  bool watching(int fd) const { return index_.count(fd) != 0; }
  // The requested mask of fd, 0 when it is not watched.
  short events(int fd) const;
  std::size_t size() const { return fds_.size(); }

  // Empties the ready list, then waits at most timeoutMs milliseconds (a
  // negative value waits 0) for a watched descriptor to become ready.
  WaitStatus wait(int timeoutMs);
  int waitErrno() const { return waitErrno_; }
  const std::vector<Ready>& ready() const { return ready_; }

  // Calls the handler of every entry of the ready list in order, skipping an
  // entry whose descriptor is no longer watched under the same generation. A
  // handler that throws is reported through the failure handler (by default
  // Global::bug) and the next entry is still dispatched. The ready list is emptied afterwards.
  void dispatch();

  void setFailureHandler(FailureHandler handler) { onFailure_ = std::move(handler); }

  // The wait for a fractional time-out in milliseconds: negative values and
  // fractions below 1 give 0, fractions are dropped, and very long waits are
  // capped at INT_MAX so they never turn into an endless wait.
  static int clampTimeout(double ms);

 private:
  struct Slot {
    std::shared_ptr<Handler> handler;  // shared so a running handler survives unwatch
    std::uint64_t generation;
  };

  std::vector<pollfd> fds_;
  std::vector<Slot> slots_;                     // parallel to fds_
  std::unordered_map<int, std::size_t> index_;  // fd -> position in fds_
  std::vector<Ready> ready_;
  std::uint64_t nextGeneration_ = 1;
  int waitErrno_ = 0;
  FailureHandler onFailure_;
};

}  // namespace kv
