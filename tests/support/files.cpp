#include "support/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "support/wait.h"

namespace kv::test {

const std::string& FileContents::text() const {
  if (!read_) throw std::runtime_error("cannot read " + path_);
  return bytes_;
}

std::ostream& operator<<(std::ostream& os, const FileContents& f) {
  if (!f.read_) return os << "<cannot read " << f.path_ << ">";
  return os << '"' << f.bytes_ << '"';
}

FileContents readFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return FileContents(path, false, "");
  std::string bytes;
  char buf[65536];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;  // a directory, or a read error
      break;
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return FileContents(path, ok, ok ? std::move(bytes) : std::string());
}

void writeFile(const std::string& path, const std::string& data, mode_t mode) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, mode);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + path);
  const auto fail = [&](const char* what) {
    const int e = errno;
    ::close(fd);
    throw std::system_error(e, std::generic_category(), what + (" " + path));
  };
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("write");
    done += static_cast<std::size_t>(n);
  }
  if (::fchmod(fd, mode) != 0) fail("chmod");
  if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), "close " + path);
}

bool writeToFifoReader(const std::string& path, const std::string& data,
                       std::chrono::milliseconds timeout) {
  // Without a reader a non-blocking open fails (ENXIO) rather than wait.
  int fd = -1;
  if (!waitUntil(
          [&] {
            fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            return fd >= 0;
          },
          timeout, std::chrono::milliseconds(1)))
    return false;
  const bool written = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  ::close(fd);
  return written;
}

}  // namespace kv::test
