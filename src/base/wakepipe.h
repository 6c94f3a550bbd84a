#pragma once
// WakePipe: a non-blocking, close-on-exec pipe that other threads use to wake
// the main loop: a worker writes one byte with notify(), the loop polls
// readFd() and drains it. Closed on destruction.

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
  int writeFd() const { return writeFd_; }

  // Writes one byte; a full pipe already guarantees a wake-up, so EAGAIN is
  // not an error. Safe from any thread; async-signal-safe.
  void notify() const;
  // Reads and discards everything that is pending.
  void drain() const;

 private:
  int readFd_ = -1;
  int writeFd_ = -1;
};

}  // namespace kv
