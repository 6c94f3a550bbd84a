#include "base/wakepipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/errors.h"

namespace kv {

WakePipe::~WakePipe() {
  close();
}

WakePipe::WakePipe(WakePipe&& other) noexcept
    : readFd_(std::exchange(other.readFd_, -1)), writeFd_(std::exchange(other.writeFd_, -1)) {}

WakePipe& WakePipe::operator=(WakePipe&& other) noexcept {
  if (this != &other) {
    close();
    readFd_ = std::exchange(other.readFd_, -1);
    writeFd_ = std::exchange(other.writeFd_, -1);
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
  if (readFd_ >= 0) ::close(readFd_);
  if (writeFd_ >= 0) ::close(writeFd_);
  readFd_ = writeFd_ = -1;
}

void WakePipe::notify() const {
  if (writeFd_ < 0) return;
  const char byte = 1;
  ssize_t r;
  do {
    r = ::write(writeFd_, &byte, 1);
  } while (r < 0 && errno == EINTR);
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
