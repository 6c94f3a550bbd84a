#include "support/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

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

}  // namespace kv::test
