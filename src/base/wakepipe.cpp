#include "base/wakepipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

#include "base/errors.h"

namespace kv {

WakePipe::~WakePipe() {
  close();
}

// Moves belong to the owning thread, before workers use the pipe.
WakePipe::WakePipe(WakePipe&& other) noexcept
    : readFd_(std::exchange(other.readFd_, -1)), writeFd_(other.writeFd_.exchange(-1)) {}

WakePipe& WakePipe::operator=(WakePipe&& other) noexcept {
  if (this != &other) {
    close();
    readFd_ = std::exchange(other.readFd_, -1);
    writeFd_ = other.writeFd_.exchange(-1);
  }
  return *this;
}

void WakePipe::open() {
  close();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw OsError::fromErrno(errno);
  readFd_ = fds[0];
  writeFd_ = fds[1];
}

void WakePipe::close() {
  // No notify() picks the write end up after this exchange; one that
  // already did finishes its single non-blocking write first. Only then
  // are the descriptors closed, the write end before the read end.
  const int w = writeFd_.exchange(-1);
  while (writers_.load() != 0) std::this_thread::yield();
  if (w >= 0) ::close(w);
  if (readFd_ >= 0) ::close(readFd_);
  readFd_ = -1;
}

void WakePipe::notify() const {
  // Announce the write before looking at the descriptor: close() either
  // sees this writer and waits, or has already taken the descriptor away.
  writers_.fetch_add(1);
  const int fd = writeFd_.load();
  if (fd >= 0) {
    const char byte = 1;
    ssize_t r;
    do {
      r = ::write(fd, &byte, 1);
    } while (r < 0 && errno == EINTR);
  }
  writers_.fetch_sub(1);
}

void WakePipe::drain() const {
  if (readFd_ < 0) return;
  char buf[256];
  while (true) {
    const ssize_t r = ::read(readFd_, buf, sizeof buf);
    if (r > 0) continue;
    if (r < 0 && errno == EINTR) continue;
    break;
  }
}

}  // namespace kv
