#pragma once
// SignalPipe: turns asynchronous signals into bytes on a pipe, so that all
// work a signal asks for happens on the thread that watches the pipe (the
// daemon's main loop) and never inside a signal handler.
//
// The handler only writes the signal number as one byte to the non-blocking
// write end; it may run on any thread. Whoever watches fd() reads the
// numbers back with drain(). A signal that arrives while the pipe is full is
// dropped, but the pipe is then readable anyway, so no wake-up is lost.
//
// One SignalPipe catches signals at a time (the handler needs one process-wide
// write end); making a second one while the first still catches throws.

#include <csignal>
#include <vector>

namespace kv {

class SignalPipe {
 public:
  // Creates the pipe, both ends non-blocking and close-on-exec.
  SignalPipe();
  // Restores the dispositions that catchSignal replaced, then closes the pipe.
  ~SignalPipe();
  SignalPipe(const SignalPipe&) = delete;
  SignalPipe& operator=(const SignalPipe&) = delete;

  // Routes signum into the pipe (SA_RESTART, so interrupted system calls of
  // other threads resume; poll() still ends early with EINTR).
  void catchSignal(int signum);
  // The read end, to be watched for input.
  int fd() const { return readFd_; }
  // Reads every signal number that is waiting, oldest first.
  std::vector<int> drain();

 private:
  int readFd_ = -1;
  int writeFd_ = -1;
  std::vector<std::pair<int, struct sigaction>> saved_;
};

// Makes writes to a closed pipe or socket fail with EPIPE instead of ending
// the process. Sends on sockets also pass MSG_NOSIGNAL; this covers pipes to
// child processes and anything written with plain write().
void ignoreSigpipe();

}  // namespace kv
