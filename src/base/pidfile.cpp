#include "base/pidfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fstream>

#include "base/errors.h"
#include "base/unique_fd.h"

namespace kv {
namespace {

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

std::optional<pid_t> readPidFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  std::size_t b = 0, e = line.size();
  while (b < e && isBlank(line[b])) ++b;
  while (e > b && isBlank(line[e - 1])) --e;
  if (b == e) return std::nullopt;
  long long v = 0;
  for (std::size_t i = b; i < e; ++i) {
    if (line[i] < '0' || line[i] > '9') return std::nullopt;
    v = v * 10 + (line[i] - '0');
    if (v > INT_MAX) return std::nullopt;
  }
  if (v <= 0) return std::nullopt;
  return static_cast<pid_t>(v);
}

void writePidFile(const std::string& path, pid_t pid) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) throw OsError::fromErrno(errno, path);
  const std::string text = std::to_string(pid);
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw OsError::fromErrno(errno, path);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd.release()) != 0) throw OsError::fromErrno(errno, path);
}

void removePidFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) throw OsError::fromErrno(errno, path);
}

}  // namespace kv
