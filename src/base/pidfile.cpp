#include "base/pidfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fstream>

#include "base/errors.h"
#include "base/strings.h"
#include "base/sys.h"
#include "base/unique_fd.h"

namespace kv {
std::optional<pid_t> readPidFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  std::size_t b = 0, e = line.size();
  while (b < e && strings::isBlank(line[b])) ++b;
  while (e > b && strings::isBlank(line[e - 1])) --e;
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

void writePidFile(const std::string& path, pid_t pid, bool sync) {
  replaceFile(path, std::to_string(pid), sync);
}

void replaceFile(const std::string& path, std::string_view text, bool sync) {
  // A reader must never find the file empty or half written (after a crash
  // or on a full disk an empty file would read as "no process"): the digits
  // go to a new file beside it, which replaces the old one only once it is
  // complete and on disk. The temporary name has a fixed length, so any
  // name that fits the directory leaves room for it.
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  std::string tmp;
  UniqueFd fd;
  for (int attempt = 0; !fd; ++attempt) {
    unsigned char bytes[6];
    sys::randomBytes(bytes, sizeof bytes);
    static const char kHex[] = "0123456789abcdef";
    tmp = dir + ".kv";
    for (unsigned char b : bytes) {
      tmp += kHex[b >> 4];
      tmp += kHex[b & 15];
    }
    fd.reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd && (errno != EEXIST || attempt >= 8)) throw OsError::fromErrno(errno, path);
  }
  struct Discard {
    std::string name;
    ~Discard() {
      if (!name.empty()) ::unlink(name.c_str());
    }
  } discard{tmp};
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw OsError::fromErrno(errno, path);
    }
    done += static_cast<std::size_t>(n);
  }
  if (sync && ::fsync(fd.get()) != 0) throw OsError::fromErrno(errno, path);
  if (::close(fd.release()) != 0) throw OsError::fromErrno(errno, path);
  if (::rename(tmp.c_str(), path.c_str()) != 0) throw OsError::fromErrno(errno, path);
  discard.name.clear();
}

void removePidFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) throw OsError::fromErrno(errno, path);
}

}  // namespace kv
