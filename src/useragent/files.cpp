// The file commands: each runs as the server's account, which the dispatcher
// has taken on before the command sees its arguments, so the kernel's
// permission checks are the account's own. What this file adds is the
// confinement: every path is opened beneath the server directory's
// descriptor (opened as root before the account was taken on) with
// RESOLVE_BENEATH, so neither "..", an absolute link nor a link swapped in
// during the run leads out of it. Absolute paths are accepted only when they
// name the server directory (as configured or as resolved) or, for the reads
// that allow it, /proc.

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <linux/openat2.h>
#include <pwd.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/sys.h"
#include "useragent/agent.h"

namespace kv::ua {

namespace {

// fchmodat2(2), which the C library may not name yet.
#ifdef SYS_fchmodat2
constexpr long kFchmodat2 = SYS_fchmodat2;
#else
constexpr long kFchmodat2 = 452;
#endif

// True when `path` is `base` or lies below it, whole components compared.
bool within(const std::string& base, const std::string& path) {
  if (path == base) return true;
  if (!base.empty() && base.back() == '/') return path.starts_with(base);
  return path.size() > base.size() && path.starts_with(base) && path[base.size()] == '/';
}

}  // namespace

UniqueFd openHow(int dirFd, const std::string& rel, int flags, mode_t mode) {
  UniqueFd fd =
      sys::openat2(dirFd, rel.c_str(), flags, mode, RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
  // The kernel's refusal of a step that leads out (an absolute link, a link
  // or ".." that climbs above the directory) says where the path leads.
  if (!fd && errno == EXDEV) fail(EXDEV, rel + ": Outside the server directory");
  if (!fd) failErrno(errno, rel);
  return fd;
}

UniqueFd openNoLinks(int dirFd, const std::string& rel, int flags, mode_t mode) {
  UniqueFd fd = sys::openat2(dirFd, rel.c_str(), flags, mode,
                             RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
  if (!fd && errno == EXDEV) fail(EXDEV, rel + ": Outside the server directory");
  if (!fd) failErrno(errno, rel);
  return fd;
}

// The optional last argument of the streams: "nolinks" or nothing.
bool Program::noLinksArg(std::size_t at) const {
  if (req_.args.size() <= at) return false;
  if (req_.args[at] != "nolinks") fail(EINVAL, "Invalid option " + req_.args[at]);
  return true;
}

// Opens the request's server directory below the configured servers
// directory, as root and before any account is taken on. A link in its
// place is followed only when the configuration allows links; what is
// opened must be a directory.
void Program::openServerDir() {
  serversFd_ = UniqueFd(::open(conf_.serversdir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!serversFd_) failErrno(errno, conf_.serversdir);
  svPath_ = conf_.serversdir;
  if (svPath_.back() != '/') svPath_ += '/';
  svPath_ += req_.dir;
  const int follow = conf_.allowsymlinks ? 0 : O_NOFOLLOW;
  svFd_ = UniqueFd(
      ::openat(serversFd_.get(), req_.dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | follow));
  if (!svFd_) failErrno(errno, svPath_);
  struct stat st;
  if (::fstat(svFd_.get(), &st) != 0) failErrno(errno, svPath_);
  if (!S_ISDIR(st.st_mode)) fail(ENOTDIR, svPath_ + ": Not a directory");
}

// Where the server directory really is, read from /proc/self while it is
// still readable (the dispatch calls this before the account is taken on):
// absolute paths are accepted under that name as under the configured one.
std::string Program::svReal() {
  if (svReal_.empty()) svReal_ = readLink("/proc/self/fd/" + std::to_string(svFd_.get()));
  return svReal_;
}

// A relative path is taken beneath the server directory; an absolute one
// must lie in the server directory (under its configured or its real name)
// or, when `allowProc`, in /proc. Anything else is EXDEV before any open.
Program::Base Program::locate(const std::string& path, bool allowProc) {
  if (path.empty()) fail(ENOENT, "Empty path");
  if (path[0] != '/') return {svFd_.get(), path};
  auto rest = [](const std::string& p, std::size_t from) {
    std::size_t i = from;
    while (i < p.size() && p[i] == '/') ++i;
    return i == p.size() ? std::string(".") : p.substr(i);
  };
  if (allowProc && within("/proc", path)) {
    if (!procFd_) {
      procFd_ = UniqueFd(::open("/proc", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!procFd_) failErrno(errno, "/proc");
    }
    return {procFd_.get(), rest(path, 5)};
  }
  for (const std::string& dir : {svReal(), svPath_}) {
    if (within(dir, path)) return {svFd_.get(), rest(path, dir.size())};
  }
  fail(EXDEV, path + ": Outside the server directory");
}

// The entry a path names, as its parent directory (opened beneath the base)
// and its last name, which is not followed: a link is the link itself.
Program::Entry Program::locateEntry(const std::string& path, bool allowProc, bool noLinks) {
  Base b = locate(path, allowProc);
  const auto open = noLinks ? &openNoLinks : &openHow;
  std::string rel = b.rel;
  while (rel.size() > 1 && rel.back() == '/') rel.pop_back();
  const auto slash = rel.rfind('/');
  const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
  if (name == "." || name == "..") return {open(b.fd, rel, O_PATH | O_DIRECTORY, 0), ""};
  const std::string parent = slash == std::string::npos ? "." : rel.substr(0, slash + 1);
  return {open(b.fd, parent, O_PATH | O_DIRECTORY, 0), name};
}

// An entry that is to be renamed or removed: it must have a name of its own
// (not "." or "..", not the server directory itself).
Program::Entry Program::locateChange(const std::string& path, bool noLinks) {
  Entry e = locateEntry(path, false, noLinks);
  if (e.name.empty()) fail(EINVAL, path + ": Not a name that can be changed");
  return e;
}

// get_file PATH OFFSET [nolinks]: "1", then the file's content from OFFSET
// on. With "nolinks" PATH lies in the server directory and no link is
// followed on its way (ELOOP): the caller resolved it and checked that name.
// Only a regular file is read; the open does not block on a FIFO, nor does
// it give the account a terminal.
void Program::getFile() {
  expectArgs(2, 3);
  const auto offset = parseDecimal(req_.args[1], 0, INT64_MAX);
  if (!offset) fail(EINVAL, "Invalid offset");
  const bool noLinks = noLinksArg(2);
  Base b = locate(req_.args[0], !noLinks);
  UniqueFd fd = noLinks ? openNoLinks(b.fd, b.rel, O_RDONLY | O_NOCTTY | O_NONBLOCK)
                        : openHow(b.fd, b.rel, O_RDONLY | O_NOCTTY | O_NONBLOCK);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) failErrno(errno, req_.args[0]);
  if (S_ISDIR(st.st_mode)) fail(EISDIR, req_.args[0] + ": Is a directory");
  if (!S_ISREG(st.st_mode)) fail(EINVAL, req_.args[0] + ": Not a regular file");
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  char buf[65536];
  if (*offset > 0 && ::lseek(fd.get(), static_cast<off_t>(*offset), SEEK_SET) < 0) {
    // A file that cannot be positioned is read up to the offset.
    std::uint64_t skip = *offset;
    while (skip > 0) {
      const ssize_t n = ::read(fd.get(), buf, skip < sizeof buf ? skip : sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failErrno(errno, req_.args[0]);
      if (n == 0) break;
      skip -= static_cast<std::uint64_t>(n);
    }
  }
  writeOut("1");
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failErrno(errno, req_.args[0]);
    if (n == 0) break;
    writeAll(STDOUT_FILENO, buf, static_cast<std::size_t>(n));
  }
}

// The entry a file path names, a link in its last component followed (to
// where it leads beneath the server directory) so that the entry is the file
// itself, or the name at which it is to be made.
Program::Entry Program::locateFile(const std::string& path) {
  Base b = locate(path, false);
  std::string rel = b.rel;
  for (int hops = 0;; ++hops) {
    if (rel.back() == '/') fail(EISDIR, path + ": Is a directory");
    const auto slash = rel.rfind('/');
    const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
    const std::string parentRel = slash == std::string::npos ? "" : rel.substr(0, slash + 1);
    if (name == "." || name == "..") fail(EISDIR, path + ": Is a directory");
    UniqueFd parent = openHow(b.fd, parentRel.empty() ? "." : parentRel, O_PATH | O_DIRECTORY);
    struct stat st;
    if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISLNK(st.st_mode))
      return {std::move(parent), name};
    if (hops >= 40) fail(ELOOP, path + ": Too many levels of symbolic links");
    char buf[4096];
    const ssize_t n = ::readlinkat(parent.get(), name.c_str(), buf, sizeof buf);
    if (n < 0) failErrno(errno, path);
    if (n == 0 || static_cast<std::size_t>(n) >= sizeof buf) fail(ENOENT, path + ": Bad link");
    const std::string target(buf, static_cast<std::size_t>(n));
    // As everywhere else: an absolute link is not followed.
    if (target[0] == '/') fail(EXDEV, path + ": Outside the server directory");
    rel = parentRel + target;
  }
}

// The entry of a file path that must hold no link at all, the last
// component included (ELOOP): its parent opened without following one, and
// its name, which setFile opens without following one either.
Program::Entry Program::locateNoLinks(const std::string& path) {
  Base b = locate(path, false);
  const std::string& rel = b.rel;
  if (rel.back() == '/') fail(EISDIR, path + ": Is a directory");
  const auto slash = rel.rfind('/');
  const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
  if (name == "." || name == "..") fail(EISDIR, path + ": Is a directory");
  const std::string parentRel = slash == std::string::npos ? "." : rel.substr(0, slash + 1);
  UniqueFd parent = openNoLinks(b.fd, parentRel, O_PATH | O_DIRECTORY);
  struct stat st;
  if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
    fail(ELOOP, path + ": " + std::strerror(ELOOP));
  return {std::move(parent), name};
}

namespace {

// A new file beside the target, removed again unless it is renamed over the
// target.
class TempFile {
 public:
  TempFile(int dirFd, mode_t mode) : dirFd_(dirFd) {
    for (int attempt = 0; attempt < 16 && !fd_; ++attempt) {
      unsigned char r[8] = {};
      if (::getrandom(r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r)) {
        const unsigned long v = static_cast<unsigned long>(::getpid()) * 1000003UL +
                                static_cast<unsigned long>(attempt);
        std::memcpy(r, &v, sizeof r < sizeof v ? sizeof r : sizeof v);
      }
      name_ = ".kvset.";
      for (unsigned char c : r) {
        name_ += "0123456789abcdef"[c >> 4];
        name_ += "0123456789abcdef"[c & 15];
      }
      fd_ = UniqueFd(::openat(dirFd_, name_.c_str(),
                              O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode));
      if (!fd_ && errno != EEXIST) failErrno(errno, "Temporary file");
    }
    if (!fd_) fail(EEXIST, "No free temporary file name");
  }
  ~TempFile() {
    if (!committed_) ::unlinkat(dirFd_, name_.c_str(), 0);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  int fd() const { return fd_.get(); }
  // Flushes the content to the disk and puts the file in place of `name`.
  void commit(const std::string& name, const std::string& shown) {
    if (::fsync(fd_.get()) != 0) failErrno(errno, shown);
    if (::close(fd_.release()) != 0) failErrno(errno, shown);
    if (::renameat(dirFd_, name_.c_str(), dirFd_, name.c_str()) != 0) failErrno(errno, shown);
    committed_ = true;
  }

 private:
  int dirFd_;
  std::string name_;
  UniqueFd fd_;
  bool committed_ = false;
};

void pwriteAll(int fd, const char* data, std::size_t size, off_t& pos, const std::string& shown) {
  while (size > 0) {
    const ssize_t w = ::pwrite(fd, data, size, pos);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) failErrno(errno, shown);
    data += w;
    size -= static_cast<std::size_t>(w);
    pos += w;
  }
}

}  // namespace

// The whole file is written anew beside the target and renamed over it only
// once all of it is on the disk: a write that fails or is cut short leaves
// the old content whole. The first `offset` bytes come from the old file.
// set_file PATH OFFSET [nolinks]: "nolinks" as for get_file.
void Program::setFile() {
  expectArgs(2, 3);
  const auto offset = parseDecimal(req_.args[1], 0, INT64_MAX);
  if (!offset) fail(EINVAL, "Invalid offset");
  const std::string& shown = req_.args[0];
  Entry e = noLinksArg(2) ? locateNoLinks(shown) : locateFile(shown);
  // A file size limit makes writes fail instead of ending the program, so
  // that the temporary file goes again.
  ::signal(SIGXFSZ, SIG_IGN);
  // The old file, opened as writing it in place needed: the account must
  // be allowed to write it.
  UniqueFd old(
      ::openat(e.parent.get(), e.name.c_str(),
               (*offset > 0 ? O_RDWR : O_WRONLY) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!old && errno != ENOENT) failErrno(errno, shown);
  struct stat st {};
  if (old) {
    if (::fstat(old.get(), &st) != 0) failErrno(errno, shown);
    if (!S_ISREG(st.st_mode)) fail(EINVAL, shown + ": Not a regular file");
  }
  TempFile tmp(e.parent.get(), old ? 0600 : 0666);
  if (old) {
    // Owner first: a change of owner clears the set-id bits.
    if ((st.st_uid != ::geteuid() || st.st_gid != ::getegid()) &&
        ::fchown(tmp.fd(), st.st_uid, st.st_gid) != 0)
      failErrno(errno, shown);
    if (::fchmod(tmp.fd(), st.st_mode & 07777) != 0) failErrno(errno, shown);
  }
  char buf[65536];
  off_t pos = 0;
  const off_t start = static_cast<off_t>(*offset);
  if (old) {
    while (pos < start) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<off_t>(start - pos, static_cast<off_t>(sizeof buf)));
      const ssize_t n = ::pread(old.get(), buf, want, pos);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failErrno(errno, shown);
      if (n == 0) break;
      pwriteAll(tmp.fd(), buf, static_cast<std::size_t>(n), pos, shown);
    }
  }
  if (pos < start) {
    if (::ftruncate(tmp.fd(), start) != 0) failErrno(errno, shown);
    pos = start;
  }
  writeOut("1");
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failErrno(errno, "standard input");
    if (n == 0) break;
    pwriteAll(tmp.fd(), buf, static_cast<std::size_t>(n), pos, shown);
  }
  tmp.commit(e.name, shown);
}

// stat_file PATH...: one line per path (see statPaths).
void Program::statFile() {
  if (req_.args.empty()) fail(EINVAL, "stat_file needs a path");
  statPaths(req_.args);
}

// The paths on standard input, each ended by a NUL byte, within the bounds
// of a command line's worth of many paths.
void Program::statFiles() {
  expectArgs(0, 0);
  std::string in;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failErrno(errno, "standard input");
    if (n == 0) break;
    in.append(buf, static_cast<std::size_t>(n));
    if (in.size() > kUaStatInputBytes) fail(EINVAL, "Too many paths");
  }
  if (in.empty() || in.back() != '\0') fail(EINVAL, "stat_files needs NUL-ended paths");
  std::vector<std::string> paths;
  for (std::size_t at = 0; at < in.size();) {
    const std::size_t end = in.find('\0', at);
    if (end - at > kMaxArgBytes) fail(EINVAL, "Argument too long");
    paths.push_back(in.substr(at, end - at));
    if (paths.size() > kUaStatPaths) fail(EINVAL, "Too many paths");
    at = end + 1;
  }
  statPaths(paths);
}

// One line per path, in order: the entry's status as sixteen decimal fields
// separated by commas, or the text of its error (without commas). The run
// ends with the first error's code once every line is written.
void Program::statPaths(const std::vector<std::string>& paths) {
  int firstError = 0;
  std::string out;
  for (const auto& path : paths) {
    try {
      Entry e = locateEntry(path, true);
      struct stat st;
      const int r = e.name.empty()
                        ? ::fstatat(e.parent.get(), "", &st, AT_EMPTY_PATH)
                        : ::fstatat(e.parent.get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
      if (r != 0) failErrno(errno, "stat");
      const long long f[] = {st.st_mode,
                             static_cast<long long>(st.st_ino),
                             static_cast<long long>(st.st_dev),
                             static_cast<long long>(st.st_nlink),
                             st.st_uid,
                             st.st_gid,
                             st.st_size,
                             st.st_atim.tv_sec,
                             st.st_mtim.tv_sec,
                             st.st_ctim.tv_sec,
                             st.st_atim.tv_sec,
                             st.st_mtim.tv_sec,
                             st.st_ctim.tv_sec,
                             st.st_blksize,
                             st.st_blocks,
                             static_cast<long long>(st.st_rdev)};
      std::string line;
      for (std::size_t i = 0; i < std::size(f); ++i) {
        if (i) line += ',';
        line += std::to_string(f[i]);
      }
      out += line + "\n";
    } catch (const Failure& f) {
      if (!firstError) firstError = f.code;
      std::string text = std::strerror(f.code);
      std::erase(text, ',');
      out += text + "\n";
    }
  }
  writeOut(out);
  if (firstError) throw Failure{firstError, ""};
}

// "f": regular files, "d": directories, "": everything; the entry itself,
// a symbolic link is neither.
namespace {

bool typeMatches(const std::string& type, mode_t mode) {
  if (type == "f") return S_ISREG(mode);
  if (type == "d") return S_ISDIR(mode);
  return true;
}

void checkType(const std::string& type) {
  if (type != "f" && type != "d" && !type.empty()) fail(EINVAL, "Invalid type " + type);
}

}  // namespace

std::vector<std::string> readNames(int dirFd) {
  UniqueFd copy(::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!copy) failErrno(errno, "opendir");
  DIR* d = ::fdopendir(copy.get());
  if (!d) failErrno(errno, "opendir");
  copy.release();
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) break;
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  const int err = errno;
  ::closedir(d);
  if (err) failErrno(err, "readdir");
  return names;
}

// list_dir DIR TYPE: the names in DIR whose entries match TYPE, one a line;
// a name holding a line end is left out, as is an entry that went meanwhile.
void Program::listDir() {
  expectArgs(2, 2);
  checkType(req_.args[1]);
  Base b = locate(req_.args[0], false);
  UniqueFd dir = openHow(b.fd, b.rel, O_RDONLY | O_DIRECTORY);
  std::string out;
  for (const auto& name : readNames(dir.get())) {
    if (name.find('\n') != std::string::npos) continue;
    struct stat st;
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (typeMatches(req_.args[1], st.st_mode)) out += name + "\n";
  }
  writeOut(out);
}

namespace {

bool hasMagic(const std::string& s) {
  return s.find_first_of("*?[") != std::string::npos;
}

}  // namespace

// glob PATTERN TYPE: the paths that match PATTERN (sorted per directory,
// a leading dot matched only by a dot), one a line, filtered by TYPE.
void Program::glob() {
  expectArgs(2, 2);
  checkType(req_.args[1]);
  const std::string& pattern = req_.args[0];
  if (pattern.empty()) return;
  // Expanded one component at a time; every directory listed is opened
  // beneath the server directory, so a pattern that reaches outside it
  // matches nothing there.
  std::vector<std::string> comps;
  for (std::size_t i = 0; i <= pattern.size();) {
    auto j = pattern.find('/', i);
    if (j == std::string::npos) j = pattern.size();
    if (j > i) comps.push_back(pattern.substr(i, j - i));
    i = j + 1;
  }
  auto join = [](const std::string& a, const std::string& n) {
    return a.empty() ? n : (a.back() == '/' ? a + n : a + "/" + n);
  };
  std::vector<std::string> level{pattern[0] == '/' ? "/" : ""};
  for (const auto& c : comps) {
    std::vector<std::string> next;
    for (const auto& prefix : level) {
      if (!hasMagic(c)) {
        next.push_back(join(prefix, c));
        continue;
      }
      std::vector<std::string> names;
      try {
        Base b = locate(prefix.empty() ? "." : prefix, false);
        UniqueFd dir = openHow(b.fd, b.rel, O_RDONLY | O_DIRECTORY);
        names = readNames(dir.get());
      } catch (const Failure&) {
        continue;
      }
      std::sort(names.begin(), names.end());
      for (const auto& name : names) {
        if (::fnmatch(c.c_str(), name.c_str(), FNM_PERIOD) == 0) next.push_back(join(prefix, name));
      }
    }
    level = std::move(next);
  }
  std::string out;
  for (const auto& path : level) {
    if (path.find('\n') != std::string::npos) continue;
    struct stat st;
    try {
      Entry e = locateEntry(path, false);
      const int r = e.name.empty()
                        ? ::fstatat(e.parent.get(), "", &st, AT_EMPTY_PATH)
                        : ::fstatat(e.parent.get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
      if (r != 0) continue;
    } catch (const Failure&) {
      continue;
    }
    if (typeMatches(req_.args[1], st.st_mode)) out += path + "\n";
  }
  writeOut(out);
}

// Makes every missing directory of `path`, one component at a time, each
// beneath the one before it; what already exists is kept.
void Program::makeDirs(const std::string& path, bool noLinks) {
  Base b = locate(path, false);
  const auto open = noLinks ? &openNoLinks : &openHow;
  std::string done;
  for (std::size_t i = 0; i <= b.rel.size();) {
    auto j = b.rel.find('/', i);
    if (j == std::string::npos) j = b.rel.size();
    const std::string c = b.rel.substr(i, j - i);
    i = j + 1;
    if (c.empty()) continue;
    if (c != "." && c != "..") {
      UniqueFd parent = open(b.fd, done.empty() ? "." : done, O_PATH | O_DIRECTORY, 0);
      if (::mkdirat(parent.get(), c.c_str(), 0777) != 0 && errno != EEXIST) failErrno(errno, path);
    }
    done += (done.empty() ? "" : "/") + c;
  }
  open(b.fd, done.empty() ? "." : done, O_PATH | O_DIRECTORY, 0);
}

// create_dir DIR [nolinks], move_file FROM TO [nolinks], delete_file PATH
// [nolinks]: with "nolinks" no link is followed on the way to the entries
// (ELOOP), as for get_file.
void Program::createDir() {
  expectArgs(1, 2);
  makeDirs(req_.args[0], noLinksArg(1));
}

// move_file FROM TO: one rename within the server directory.
void Program::moveFile() {
  expectArgs(2, 3);
  const bool noLinks = noLinksArg(2);
  Entry from = locateChange(req_.args[0], noLinks);
  Entry to = locateChange(req_.args[1], noLinks);
  if (::renameat(from.parent.get(), from.name.c_str(), to.parent.get(), to.name.c_str()) != 0)
    failErrno(errno, req_.args[0]);
}

// delete_file PATH: the entry itself (a link, not its target); a directory
// only when it is empty.
void Program::deleteFile() {
  expectArgs(1, 2);
  Entry e = locateChange(req_.args[0], noLinksArg(1));
  struct stat st;
  if (::fstatat(e.parent.get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    failErrno(errno, req_.args[0]);
  if (::unlinkat(e.parent.get(), e.name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0)
    failErrno(errno, req_.args[0]);
}

namespace {

// The permission bits of chmod_file: one to four octal digits, 0 to 0777
// (no set-id or sticky bit).
std::optional<mode_t> parseModeBits(const std::string& text) {
  if (text.empty() || text.size() > 4) return std::nullopt;
  mode_t bits = 0;
  for (const char c : text) {
    if (c < '0' || c > '7') return std::nullopt;
    bits = static_cast<mode_t>(bits * 8 + static_cast<mode_t>(c - '0'));
  }
  if (bits > 0777) return std::nullopt;
  return bits;
}

}  // namespace

// chmod_file PATH MODE [nolinks]: the permission bits of the entry PATH
// names, as the account. Without "nolinks" a link is followed beneath the
// server directory; with it no link is followed on the way, the last
// component's neither (ELOOP), as for get_file. What was opened is what is
// changed: the mode is set on the descriptor, never through the name again.
void Program::chmodFile() {
  expectArgs(2, 3);
  const auto bits = parseModeBits(req_.args[1]);
  if (!bits) fail(EINVAL, "Invalid mode");
  const bool noLinks = noLinksArg(2);
  const Base b = locate(req_.args[0], false);
  const UniqueFd fd = noLinks ? openNoLinks(b.fd, b.rel, O_PATH) : openHow(b.fd, b.rel, O_PATH);
  // An O_PATH descriptor takes no fchmod: fchmodat2 on it, or on kernels
  // without that call its name in /proc, which leads to the opened entry.
  if (::syscall(kFchmodat2, fd.get(), "", *bits, AT_EMPTY_PATH) == 0) return;
  if (errno != ENOSYS) failErrno(errno, req_.args[0]);
  const std::string opened = "/proc/self/fd/" + std::to_string(fd.get());
  if (::chmod(opened.c_str(), *bits) != 0) failErrno(errno, req_.args[0]);
}

// resolve_path PATH: where PATH leads beneath the server directory, every
// link on the way followed as the account sees it, printed relative to the
// server directory ("." for the directory itself, no line end). From the
// first component that cannot be examined (missing, or a directory the
// account may not search) the rest is kept as written. A link with an
// absolute target, or a ".." above the directory, leads out of it.
//
// The answer is a name its caller checks and then opens with no link
// followed: it must lead, link-free, to what is there once the walk is over.
// A tree that changes under the walk so that it no longer does (a directory
// resolved on the way turned into a link, a link that is none when it is
// read, a last component that became a link, a missing name that appeared)
// fails with EAGAIN rather than answer a name that was never checked.
void Program::resolvePath() {
  expectArgs(1, 1);
  const Base b = locate(req_.args[0], false);
  writeOut(resolveBeneath(b.fd, b.rel, req_.args[0]));
}

std::string resolveBeneath(int baseFd, const std::string& rel, const std::string& shown,
                           const std::function<void(int)>& beforeStep) {
  auto outside = [&] { fail(EXDEV, shown + ": Outside the server directory"); };
  auto changed = [&] { fail(EAGAIN, shown + ": Changed while it was resolved"); };
  auto components = [](const std::string& p) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i <= p.size();) {
      auto j = p.find('/', i);
      if (j == std::string::npos) j = p.size();
      if (j > i) out.push_back(p.substr(i, j - i));
      i = j + 1;
    }
    return out;
  };
  auto joined = [](const std::vector<std::string>& parts, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += (out.empty() ? "" : "/") + parts[i];
    return out.empty() ? std::string(".") : out;
  };
  // The resolved part, which holds no link.
  auto openResolved = [&](const std::vector<std::string>& parts, std::size_t count, int flags) {
    return sys::openat2(baseFd, joined(parts, count).c_str(), flags, 0,
                        RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
  };
  std::vector<std::string> todo = components(rel);
  std::reverse(todo.begin(), todo.end());  // the next component at the back
  std::vector<std::string> done;           // resolved: no link among them
  // From here on as written, and why the component there could not be
  // examined.
  std::size_t writtenFrom = 0;
  int writtenWhy = 0;
  bool asWritten = false;
  bool checkWritten = true;
  bool lastIsDir = true;  // the last resolved component; the base is one
  int links = 0;
  int steps = 0;
  while (!todo.empty()) {
    const std::string c = std::move(todo.back());
    todo.pop_back();
    if (c == ".") continue;
    if (c == "..") {
      if (done.empty()) outside();
      // A ".." that takes back the first name kept as written leaves
      // nothing of it to check at the end.
      if (asWritten && done.size() == writtenFrom + 1) checkWritten = false;
      if (asWritten && done.size() <= writtenFrom) writtenFrom = done.size() - 1;
      done.pop_back();
      lastIsDir = true;
      continue;
    }
    if (!asWritten) {
      if (beforeStep) beforeStep(steps);
      ++steps;
      // It was found link-free directory by directory: a failure to open it
      // so now is a change (a link swapped in, a directory gone), unless it
      // is no directory and was found as none.
      UniqueFd parent = openResolved(done, done.size(), O_PATH | O_DIRECTORY);
      struct stat st;
      if (!parent && !(errno == ENOTDIR && !lastIsDir)) changed();
      if (!parent || ::fstatat(parent.get(), c.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        asWritten = true;
        writtenFrom = done.size();
        writtenWhy = errno;
      } else if (S_ISLNK(st.st_mode)) {
        if (++links > 40) fail(ELOOP, shown + ": Too many levels of symbolic links");
        char buf[4096];
        const ssize_t n = ::readlinkat(parent.get(), c.c_str(), buf, sizeof buf);
        if (n < 0) changed();  // no link any more
        if (n == 0 || static_cast<std::size_t>(n) >= sizeof buf) fail(ENOENT, shown + ": Bad link");
        const std::string target(buf, static_cast<std::size_t>(n));
        if (target[0] == '/') outside();
        std::vector<std::string> more = components(target);
        todo.insert(todo.end(), more.rbegin(), more.rend());
        continue;
      } else {
        lastIsDir = S_ISDIR(st.st_mode);
      }
    }
    done.push_back(c);
  }
  // The walk is over: the resolved part still leads, link-free, where it
  // did, and the first name kept as written still cannot be examined, for
  // the reason it could not be then.
  if (beforeStep) beforeStep(steps);
  const std::size_t resolved = asWritten ? writtenFrom : done.size();
  if (asWritten && checkWritten && writtenFrom < done.size()) {
    UniqueFd parent = openResolved(done, resolved, O_PATH | O_DIRECTORY);
    struct stat st;
    if (parent && ::fstatat(parent.get(), done[writtenFrom].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
      changed();
    if (errno != writtenWhy) changed();
  } else if (!openResolved(done, resolved, O_PATH)) {
    changed();
  }
  return joined(done, done.size());
}

}  // namespace kv::ua
