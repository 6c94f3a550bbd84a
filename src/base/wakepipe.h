#pragma once
// WakePipe: a non-blocking, close-on-exec pipe that other threads use to wake
// the main loop: a worker writes one byte with notify(), the loop polls
// readFd() and drains it. Closed on destruction.
//
// open() and close() belong to the owning thread; notify() may run on any
// thread at any time, also while the owner closes the pipe. close() takes
// the write end away first and waits for a notify() that already holds it
// to finish, so a worker never writes into a pipe whose read end is gone
// (EPIPE, or SIGPIPE where it is not ignored) nor into a descriptor number
// that was closed and handed out again.

#include <atomic>

namespace kv {

class WakePipe {
 public:
  WakePipe() = default;
  ~WakePipe();
  WakePipe(WakePipe&& other) noexcept;
  WakePipe& operator=(WakePipe&& other) noexcept;
  WakePipe(const WakePipe&) = delete;
  WakePipe& operator=(const WakePipe&) = delete;

  // Creates the pipe (closing an earlier one). Throws OsError on failure.
  void open();
  void close();
  bool isOpen() const { return readFd_ >= 0; }

  int readFd() const { return readFd_; }
  int writeFd() const { return writeFd_.load(); }

  // Writes one byte; a full pipe already guarantees a wake-up, so EAGAIN is
  // not an error. Safe from any thread; async-signal-safe.
  void notify() const;
  // Reads and discards everything that is pending.
  void drain() const;

 private:
  int readFd_ = -1;
  std::atomic<int> writeFd_{-1};
  // notify() calls that may hold the write end; close() waits for none.
  mutable std::atomic<int> writers_{0};
};

}  // namespace kv
