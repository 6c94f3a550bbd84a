#include "base/sys.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/openat2.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "base/errors.h"
#include "base/strings.h"

namespace kv::sys {

namespace {

// Runs a getpw*_r / getgr*_r look-up, growing the buffer while the library
// reports ERANGE. `copy` takes what is needed out of the entry before the
// buffer goes. The "not found" codes the manual lists count as no entry.
template <class Entry, class Result, class Lookup, class Copy>
std::optional<Result> lookUp(Lookup lookup, Copy copy) {
  std::vector<char> buf(1024);
  for (;;) {
    Entry entry{};
    Entry* found = nullptr;
    const int rc = lookup(&entry, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 22)) {
      buf.resize(buf.size() * 4);
      continue;
    }
    if (rc == EINTR) continue;
    if (rc == 0 || rc == ENOENT || rc == ESRCH || rc == EBADF || rc == EPERM) {
      if (!found) return std::nullopt;
      return copy(*found);
    }
    throw OsError::fromErrno(rc);
  }
}

Account toAccount(const passwd& pw) {
  return Account{pw.pw_name ? pw.pw_name : "", pw.pw_uid, pw.pw_gid, pw.pw_dir ? pw.pw_dir : ""};
}

Group toGroup(const group& gr) {
  return Group{gr.gr_name ? gr.gr_name : "", gr.gr_gid};
}

bool hasNul(const std::string& s) {
  return s.find('\0') != std::string::npos;
}

}  // namespace

void randomBytes(void* buf, std::size_t len) {
  auto* p = static_cast<unsigned char*>(buf);
  std::size_t got = 0;
  while (got < len) {
    const ssize_t n = ::getrandom(p + got, len - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw OsError::fromErrno(errno);
    }
    got += static_cast<std::size_t>(n);
  }
}

std::string tempName() {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  constexpr unsigned kSize = sizeof kAlphabet - 1;  // 62
  constexpr std::size_t kLength = 12;
  std::string name = ".kv";
  unsigned char pool[32];
  while (name.size() < 3 + kLength) {
    randomBytes(pool, sizeof pool);
    for (unsigned char b : pool) {
      // Bytes at or above the largest multiple of 62 would favour the first
      // letters; they are drawn again.
      if (b >= 256 / kSize * kSize) continue;
      name += kAlphabet[b % kSize];
      if (name.size() == 3 + kLength) break;
    }
  }
  return name;
}

std::optional<std::int64_t> parseDecimal(std::string_view text, bool lenient) {
  if (lenient) text = strings::trim(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || (lenient && text.front() == '+'))) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulated as a negative number, which reaches one further than the
  // positive range.
  constexpr std::int64_t kMin = INT64_MIN;
  std::int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int d = c - '0';
    if (v < (kMin + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (negative) return v;
  if (v == kMin) return std::nullopt;
  return -v;
}

std::optional<Account> userByName(const std::string& name) {
  if (hasNul(name)) return std::nullopt;
  return lookUp<passwd, Account>([&](passwd* e, char* b, std::size_t n,
                                     passwd** r) { return ::getpwnam_r(name.c_str(), e, b, n, r); },
                                 toAccount);
}

std::optional<Account> userById(uid_t uid) {
  return lookUp<passwd, Account>(
      [&](passwd* e, char* b, std::size_t n, passwd** r) { return ::getpwuid_r(uid, e, b, n, r); },
      toAccount);
}

std::optional<Group> groupByName(const std::string& name) {
  if (hasNul(name)) return std::nullopt;
  return lookUp<group, Group>([&](group* e, char* b, std::size_t n,
                                  group** r) { return ::getgrnam_r(name.c_str(), e, b, n, r); },
                              toGroup);
}

std::optional<Group> groupById(gid_t gid) {
  return lookUp<group, Group>(
      [&](group* e, char* b, std::size_t n, group** r) { return ::getgrgid_r(gid, e, b, n, r); },
      toGroup);
}

void setNonBlocking(int fd, bool on) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) throw OsError::fromErrno(errno);
  const int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (wanted != flags && ::fcntl(fd, F_SETFL, wanted) != 0) throw OsError::fromErrno(errno);
}

std::string errnoText(int err) {
  char buf[256];
  // GNU strerror_r returns the message (possibly not in buf).
  return ::strerror_r(err, buf, sizeof buf);
}

std::thread startThread(std::function<void()> fn) {
  try {
    return std::thread(std::move(fn));
  } catch (const std::system_error& e) {
    throw OsError::fromErrno(e.code().value());
  }
}

UniqueFd openat2(int dirFd, const char* path, int flags, mode_t mode, std::uint64_t resolve) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  // O_TMPFILE includes the O_DIRECTORY bit: test for all of its bits.
  const bool creates = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE;
  how.mode = creates ? mode : 0;
  how.resolve = resolve;
  // Each try is a fresh lookup that a rename elsewhere must hit again;
  // losing this often in a row takes a storm of renames aimed at it.
  constexpr int kRenameRaceTries = 100;
  long fd;
  int raced = 0;
  do fd = ::syscall(SYS_openat2, dirFd, path, &how, sizeof how);
  while (fd < 0 && (errno == EINTR || (errno == EAGAIN && ++raced < kRenameRaceTries)));
  return UniqueFd(fd < 0 ? -1 : static_cast<int>(fd));
}

}  // namespace kv::sys
