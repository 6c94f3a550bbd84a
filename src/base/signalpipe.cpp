/*
 * Carries caught signals to ordinary code: the constructor publishes the pipe's write end in a
 * process-wide atomic, the handler writes to whatever descriptor it finds there, and drain()
 * empties the read end.
 */
#include "base/signalpipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "base/errors.h"

namespace kv {

namespace {

std::atomic<int> gWriteFd{-1};

extern "C" void writeSignalByte(int signum) {
  // write() may change errno, and the interrupted code may be about to read it.
  int saved = errno;
  int fd = gWriteFd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    unsigned char b = static_cast<unsigned char>(signum);
    ssize_t n = ::write(fd, &b, 1);
    (void)n;  // a full pipe already wakes the reader
  }
  errno = saved;
}

}  // namespace

SignalPipe::SignalPipe() {
  int p[2];
  if (::pipe2(p, O_NONBLOCK | O_CLOEXEC) != 0) throw OsError::fromErrno(errno);
  readFd_ = p[0];
  writeFd_ = p[1];
  int expected = -1;
  // A throwing constructor runs no destructor, so the losing object must close both ends itself.
  if (!gWriteFd.compare_exchange_strong(expected, writeFd_)) {
    ::close(readFd_);
    ::close(writeFd_);
    throw std::logic_error("a signal pipe is already active");
  }
}

SignalPipe::~SignalPipe() {
  // Newest first: if a signal was caught twice, the second entry holds this pipe's own handler, so
  // the first must be restored last.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it)
    ::sigaction(it->first, &it->second, nullptr);
  // Cleared before the closes, so a handler that starts later finds -1, not a reusable number.
  gWriteFd.store(-1);
  ::close(readFd_);
  ::close(writeFd_);
}

void SignalPipe::catchSignal(int signum) {
  struct sigaction sa {};
  struct sigaction old {};
  sa.sa_handler = writeSignalByte;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  if (::sigaction(signum, &sa, &old) != 0) throw OsError::fromErrno(errno);
  saved_.emplace_back(signum, old);
}

std::vector<int> SignalPipe::drain() {
  std::vector<int> out;
  unsigned char buf[64];
  for (;;) {
    ssize_t n = ::read(readFd_, buf, sizeof buf);
    if (n > 0) {
      out.insert(out.end(), buf, buf + n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // empty (EAGAIN) or closed
  }
  return out;
}

void ignoreSigpipe() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

}  // namespace kv
