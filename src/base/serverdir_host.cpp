// HostServerDir: a server's files worked on by the daemon itself, every
// path opened beneath the server directory's descriptor.

#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/codec.h"
#include "base/dirlinks.h"
#include "base/errors.h"
#include "base/fs.h"
#include "base/globals.h"
#include "base/paths.h"
#include "base/serverdir.h"
#include "base/sys.h"

namespace kv {

namespace {

// A regular file's descriptor as a stream. A regular file never makes a
// reader or a writer wait. A failed write is reported again at the end, so
// that the stream's error names what went wrong.
class FdBackend : public UserFileBackend {
 public:
  FdBackend(UniqueFd fd, std::string shown) : fd_(std::move(fd)), shown_(std::move(shown)) {}

  std::string read(std::size_t max) override { return fs::readSome(fd_.get(), max, shown_); }
  void write(std::string_view data) override {
    try {
      fs::writeAll(fd_.get(), data, shown_);
    } catch (const OsError& e) {
      failed_ = endOf(e);
      throw;
    }
  }
  End finish() override {
    std::optional<End> end = failed_;
    if (fd_ && ::close(fd_.release()) != 0 && !end) end = endOf(OsError::fromErrno(errno, shown_));
    return end.value_or(End{});
  }
  int pollFd() const override { return -1; }

 private:
  // The end that makes the stream throw `e` again (same number and text).
  static End endOf(const OsError& e) {
    return End{e.code(), e.strerror() + (e.filename().empty() ? "" : ": " + quoted(e.filename()))};
  }

  UniqueFd fd_;
  std::string shown_;
  std::optional<End> failed_;
};

// The directory an entry lies in, opened beneath the server directory, and
// the entry's name in it.
struct Entry {
  UniqueFd parent;
  std::string name;
};

class HostFreshFile : public FreshFile {
 public:
  HostFreshFile(Entry at, std::string shown, UniqueFd fd, const struct stat& made,
                std::string modeError, HostServerDir& dir)
      : at_(std::move(at)),
        shown_(std::move(shown)),
        pin_(::dup(fd.get())),
        made_(made),
        modeError_(std::move(modeError)),
        dir_(dir),
        stream_(std::make_unique<FdBackend>(std::move(fd), shown_), shown_, UserFile::Mode::Write) {
  }

  UserFile& stream() override { return stream_; }
  void verify() override {
    struct stat now {};
    if (mine_ && ::fstatat(at_.parent.get(), at_.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        now.st_dev == made_.st_dev && now.st_ino == made_.st_ino)
      return;
    mine_ = false;
    pin_.reset();
    throw OsError("the temporary file was replaced: " + shown_);
  }
  void install(const std::string& to) override;
  void discard() override {
    if (!mine_) return;
    mine_ = false;
    if (::unlinkat(at_.parent.get(), at_.name.c_str(), 0) != 0)
      throw OsError::fromErrno(errno, shown_);
  }
  const std::string& modeError() const override { return modeError_; }

 private:
  Entry at_;
  std::string shown_;
  // Holds the file, so that its inode number is not given to another file
  // while this one is checked against its name.
  UniqueFd pin_;
  struct stat made_;
  std::string modeError_;
  HostServerDir& dir_;
  UserFile stream_;
  bool mine_ = true;
};

// `path` as a normal path relative to the server directory `svDir`.
std::string relative(const std::string& svDir, const std::string& path) {
  if (fs::isabs(path)) {
    const std::string base = fs::normpath(fs::abspath(svDir), fs::LeadingSlashes::One);
    const std::string p = fs::normpath(path, fs::LeadingSlashes::One);
    if (p == base) return ".";
    if (!pathWithin(base, p)) throw OsError(EXDEV, "File not in base directory", path);
    return p.substr(base.size() + (base.back() == '/' ? 0 : 1));
  }
  std::string rel = fs::normpath(path.empty() ? "." : path);
  if (rel == ".." || rel.starts_with("../"))
    throw OsError(EXDEV, "File not in base directory", fs::join(svDir, path));
  return rel;
}

// The part of the resolved name `real` below the resolved directory `base`
// that holds it: "." for the directory itself.
std::string insideOf(const std::string& base, const std::string& real) {
  if (real.size() <= base.size()) return ".";
  return real.substr(base == "/" ? 1 : base.size() + 1);
}

// Copies what `in` holds from its offset on to `out`: in the kernel where
// the two file systems allow it, else through a buffer. `inName` and
// `outName` name them in errors.
void copyContent(int in, int out, const std::string& inName, const std::string& outName) {
  bool inKernel = true;
  char buf[1 << 16];
  for (;;) {
    ssize_t n;
    if (inKernel) {
      n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
      if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
        inKernel = false;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw OsError::fromErrno(errno, outName);
    } else {
      n = ::read(in, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw OsError::fromErrno(errno, inName);
      fs::writeAll(out, std::string_view(buf, static_cast<std::size_t>(n)), outName);
    }
    if (n == 0) break;
  }
}

// `out` takes the mode bits of `st` that `mask` keeps, and its access and
// modification times.
void copyModeAndTimes(int out, const struct stat& st, mode_t mask, const std::string& outName) {
  if (::fchmod(out, st.st_mode & mask) != 0) throw OsError::fromErrno(errno, outName);
  const timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(out, times) != 0) throw OsError::fromErrno(errno, outName);
}

Entry locate(const std::string& svDir, const std::string& path) {
  const std::string rel = relative(svDir, path);
  if (rel == ".") throw OsError::fromErrno(EBUSY, fs::join(svDir, path));
  auto [parent, name] = fs::split(rel);
  return Entry{openBeneath(svDir, parent.empty() ? "." : parent, O_PATH | O_DIRECTORY),
               std::move(name)};
}

// As locate(), with the directory itself its own entry: "." in the
// directory's descriptor.
Entry locateEntry(const std::string& svDir, const std::string& path) {
  const std::string rel = relative(svDir, path);
  if (rel == ".") return Entry{openBeneath(svDir, ".", O_PATH | O_DIRECTORY), "."};
  auto [parent, name] = fs::split(rel);
  return Entry{openBeneath(svDir, parent.empty() ? "." : parent, O_PATH | O_DIRECTORY),
               std::move(name)};
}

bool plainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

std::unique_ptr<UserFile> openStream(const std::string& svDir, const std::string& path, int flags,
                                     UserFile::Mode mode, std::int64_t offset = 0) {
  UniqueFd fd = openBeneath(svDir, relative(svDir, path), flags, 0666);
  if (offset > 0 && ::lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0)
    throw OsError::fromErrno(errno, fs::join(svDir, path));
  return std::make_unique<UserFile>(
      std::make_unique<FdBackend>(std::move(fd), fs::join(svDir, path)), path, mode);
}

}  // namespace

void HostFreshFile::install(const std::string& to) {
  const Entry target = locate(dir_.path(), to);
  if (::renameat(at_.parent.get(), at_.name.c_str(), target.parent.get(), target.name.c_str()) != 0)
    throw OsError::fromErrno(errno, to);
  mine_ = false;
}

namespace {

// The parent directory that svDir's own name gives, and its last component.
HostServerDir::Placement parentOf(const std::string& svDir) {
  std::string trimmed = svDir;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  std::string parent = fs::dirname(trimmed);
  return {parent.empty() ? "." : parent, fs::basename(trimmed)};
}

}  // namespace

HostServerDir::HostServerDir(std::string svDir, Escapes escapes)
    : svDir_(std::move(svDir)), escapes_(escapes), placement_(parentOf(svDir_)) {}

HostServerDir::HostServerDir(std::string svDir, Placement placement, Escapes escapes)
    : svDir_(std::move(svDir)), escapes_(escapes), placement_(std::move(placement)) {}

void HostServerDir::jail(const std::string& path) const {
  if (escapes_ == Escapes::Jailed)
    Global::jail(svDir_, fs::isabs(path) ? path : fs::join(svDir_, path));
}

std::unique_ptr<UserFile> HostServerDir::openRead(const std::string& path, std::int64_t offset) {
  jail(path);
  return openStream(svDir_, path, O_RDONLY, UserFile::Mode::Read, offset);
}

std::unique_ptr<UserFile> HostServerDir::openWrite(const std::string& path) {
  jail(path);
  return openStream(svDir_, path, O_WRONLY | O_CREAT | O_TRUNC, UserFile::Mode::Write);
}

std::unique_ptr<FreshFile> HostServerDir::createFresh(const std::string& path, mode_t mode) {
  jail(path);
  const std::string shown = fs::join(svDir_, path);
  Entry at = locate(svDir_, path);
  // Whatever has the name goes first (a stale file, a planted link:
  // removing a link never touches its target); the file is then made
  // exclusively, so of two writers of one name the one that loses the race
  // cannot make it.
  if (::unlinkat(at.parent.get(), at.name.c_str(), 0) != 0 && errno != ENOENT)
    throw OsError::fromErrno(errno, shown);
  UniqueFd fd = openNoLinksAt(at.parent.get(), at.name, O_WRONLY | O_CREAT | O_EXCL, 0666,
                              fs::dirname(shown));
  struct stat made {};
  if (::fstat(fd.get(), &made) != 0) {
    const int err = errno;
    ::unlinkat(at.parent.get(), at.name.c_str(), 0);
    throw OsError::fromErrno(err, shown);
  }
  std::string modeError;
  if (::fchmod(fd.get(), mode) != 0) modeError = OsError::fromErrno(errno, shown).what();
  return std::make_unique<HostFreshFile>(std::move(at), shown, std::move(fd), made,
                                         std::move(modeError), *this);
}

void HostServerDir::copyIn(const std::string& source, const std::string& path) {
  jail(path);
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!in) throw OsError::fromErrno(errno, source);
  struct stat sst {};
  if (::fstat(in.get(), &sst) != 0) throw OsError::fromErrno(errno, source);
  if (S_ISDIR(sst.st_mode)) throw OsError::fromErrno(EISDIR, source);
  if (!S_ISREG(sst.st_mode)) throw OsError(EINVAL, "Not a regular file", source);
  sys::setNonBlocking(in.get(), false);

  const std::string target = fs::join(svDir_, path);
  UniqueFd out = openBeneath(svDir_, relative(svDir_, path), O_WRONLY | O_CREAT, 0666);
  struct stat dst {};
  if (::fstat(out.get(), &dst) != 0) throw OsError::fromErrno(errno, target);
  // Truncating first would destroy the only copy.
  if (dst.st_dev == sst.st_dev && dst.st_ino == sst.st_ino)
    throw OsError("'" + source + "' and '" + target + "' are the same file");
  if (::ftruncate(out.get(), 0) != 0) throw OsError::fromErrno(errno, target);

  copyContent(in.get(), out.get(), source, target);
  // Permission bits only: a set-id bit has no business in a server directory.
  copyModeAndTimes(out.get(), sst, 0777, target);
}

void HostServerDir::copy(const std::string& from, const std::string& to) {
  jail(from);
  jail(to);
  const std::string shownFrom = fs::join(svDir_, from), shownTo = fs::join(svDir_, to);
  UniqueFd in = openBeneath(svDir_, relative(svDir_, from), O_RDONLY);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) throw OsError::fromErrno(errno, shownFrom);
  const Entry at = locate(svDir_, to);
  UniqueFd out = openNoLinksAt(at.parent.get(), at.name, O_WRONLY | O_CREAT | O_EXCL, 0600,
                               fs::dirname(shownTo));
  copyContent(in.get(), out.get(), shownFrom, shownTo);
  copyModeAndTimes(out.get(), st, 07777, shownTo);
  if (::close(out.release()) != 0) throw OsError::fromErrno(errno, shownTo);
}

void HostServerDir::rename(const std::string& from, const std::string& to) {
  jail(from);
  jail(to);
  const Entry a = locate(svDir_, from);
  const Entry b = locate(svDir_, to);
  if (::renameat(a.parent.get(), a.name.c_str(), b.parent.get(), b.name.c_str()) != 0)
    throw OsError::fromErrno(errno, fs::join(svDir_, from));
}

void HostServerDir::remove(const std::string& path) {
  jail(path);
  const Entry e = locate(svDir_, path);
  // Linux refuses to unlink a directory with EISDIR; only then is it one.
  if (::unlinkat(e.parent.get(), e.name.c_str(), 0) == 0) return;
  if (errno == EISDIR && ::unlinkat(e.parent.get(), e.name.c_str(), AT_REMOVEDIR) == 0) return;
  throw OsError::fromErrno(errno, fs::join(svDir_, path));
}

void HostServerDir::makeDir(const std::string& path) {
  jail(path);
  const Entry e = locate(svDir_, path);
  if (::mkdirat(e.parent.get(), e.name.c_str(), 0777) != 0)
    throw OsError::fromErrno(errno, fs::join(svDir_, path));
}

std::vector<std::string> HostServerDir::list(const std::string& dir, EntryKind kind) {
  jail(dir);
  UniqueFd fd = openBeneath(svDir_, relative(svDir_, dir), O_RDONLY | O_DIRECTORY);
  DIR* d = ::fdopendir(fd.get());
  if (!d) throw OsError::fromErrno(errno, fs::join(svDir_, dir));
  fd.release();
  std::vector<std::string> out;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (!e) break;
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (kind != EntryKind::Any) {
      struct stat st {};
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (kind == EntryKind::File ? !S_ISREG(st.st_mode) : !S_ISDIR(st.st_mode)) continue;
    }
    out.push_back(name);
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) throw OsError::fromErrno(err, fs::join(svDir_, dir));
  return out;
}

namespace {

// The host's status of an entry: the record's, with the nanoseconds of its
// modification time, which the user agent cannot send.
FileStat hostStat(const struct stat& st) {
  FileStat out = FileStat::fromStat(st);
  out.mtimeNsec = st.st_mtim.tv_nsec;
  return out;
}

}  // namespace

FileStat HostServerDir::stat(const std::string& path) {
  jail(path);
  // O_PATH opens any kind of entry without acting on it; the link at the
  // end is followed, beneath the server directory.
  const UniqueFd fd = openBeneath(svDir_, relative(svDir_, path), O_PATH);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw OsError::fromErrno(errno, fs::join(svDir_, path));
  return hostStat(st);
}

std::vector<std::optional<FileStat>> HostServerDir::stat(const std::vector<std::string>& paths) {
  // A listing asks for hundreds at once, many of them missing: the
  // directory is opened once and a failed entry is an empty one, with no
  // error built and thrown for it. Each path resolves as stat() resolves it.
  std::vector<std::optional<FileStat>> out(paths.size());
  const UniqueFd dir(::open(svDir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return out;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    std::string rel;
    try {
      jail(paths[i]);
      rel = relative(svDir_, paths[i]);
    } catch (const OsError&) {
      continue;
    }
    const UniqueFd fd =
        sys::openat2(dir.get(), rel.c_str(), O_PATH, 0, RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
    struct stat st {};
    if (fd && ::fstat(fd.get(), &st) == 0) out[i] = hostStat(st);
  }
  return out;
}

bool HostServerDir::exists(const std::string& path) {
  try {
    jail(path);
    if (relative(svDir_, path) == ".") return stat(".").isDir();
    const Entry e = locate(svDir_, path);
    struct stat st {};
    return ::fstatat(e.parent.get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  } catch (const OsError&) {
    return false;
  }
}

ServerDir::Access HostServerDir::access(const std::string& path) {
  UniqueFd fd;
  try {
    jail(path);
    fd = openBeneath(svDir_, relative(svDir_, path), O_PATH);
  } catch (const OsError&) {
    return {};
  }
  // The descriptor's name in /proc leads to what was opened, not again
  // through the path.
  const std::string opened = "/proc/self/fd/" + std::to_string(fd.get());
  return {::access(opened.c_str(), R_OK) == 0, ::access(opened.c_str(), W_OK) == 0};
}

// ---------------------------------------------------------------------------
// Single entries

std::string HostServerDir::realBase() {
  const std::lock_guard<std::mutex> lock(realMutex_);
  if (!realBase_.empty()) return realBase_;
  std::string real = fs::realpath(svDir_);
  struct stat st {};
  if (::stat(real.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) realBase_ = real;
  return real;
}

std::string HostServerDir::resolve(const std::string& path) {
  const std::string base = realBase();
  const std::string real = fs::realpath(fs::isabs(path) ? path : fs::join(svDir_, path));
  if (!pathWithin(base, real)) throw OsError(EXDEV, "File not in base directory", path);
  if (real == base) return ".";
  return real.substr(base.size() + (base.back() == '/' ? 0 : 1));
}

FileStat HostServerDir::lstat(const std::string& path) {
  const Entry e = locateEntry(svDir_, path);
  struct stat st {};
  if (::fstatat(e.parent.get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    throw OsError::fromErrno(errno, fs::join(svDir_, path));
  return hostStat(st);
}

std::vector<std::optional<FileStat>> HostServerDir::lstat(const std::vector<std::string>& names,
                                                          const std::string& dir) {
  // A listing's window: the directory is opened once, each plain name in it
  // is one call, and a failed one is an empty entry with no error built.
  std::vector<std::optional<FileStat>> out(names.size());
  UniqueFd d;
  try {
    d = openBeneath(svDir_, relative(svDir_, dir), O_PATH | O_DIRECTORY);
  } catch (const OsError&) {
    return out;
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    struct stat st {};
    if (plainName(names[i])) {
      if (::fstatat(d.get(), names[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        out[i] = hostStat(st);
      continue;
    }
    try {
      out[i] = lstat(fs::join(dir, names[i]));
    } catch (const OsError&) {
    }
  }
  return out;
}

void HostServerDir::OpenDir::Closer::operator()(DIR* d) const {
  ::closedir(d);
}

HostServerDir::OpenDir::OpenDir(UniqueFd fd, std::string shown) : shown_(std::move(shown)) {
  DIR* d = ::fdopendir(fd.get());
  if (!d) throw OsError::fromErrno(errno, shown_);
  fd.release();
  dir_.reset(d);
}

std::vector<std::string> HostServerDir::OpenDir::names() {
  std::vector<std::string> out;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir_.get());
    if (!e) break;
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    out.emplace_back(name);
  }
  if (errno != 0) throw OsError::fromErrno(errno, shown_);
  return out;
}

std::optional<FileStat> HostServerDir::OpenDir::lstat(const std::string& name) const {
  struct stat st {};
  if (!plainName(name) ||
      ::fstatat(::dirfd(dir_.get()), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return std::nullopt;
  return hostStat(st);
}

HostServerDir::OpenDir HostServerDir::openDir(const std::string& dir) {
  jail(dir);
  return OpenDir(openBeneath(svDir_, relative(svDir_, dir), O_RDONLY | O_DIRECTORY),
                 fs::join(svDir_, dir));
}

void HostServerDir::setMode(const std::string& path, unsigned mode) {
  // The descriptor's name in /proc leads to what was opened beneath the
  // directory, not again through the path (O_PATH takes any kind).
  const UniqueFd fd = openBeneath(svDir_, relative(svDir_, path), O_PATH);
  const std::string opened = "/proc/self/fd/" + std::to_string(fd.get());
  if (::chmod(opened.c_str(), static_cast<mode_t>(mode & 0777)) != 0)
    throw OsError::fromErrno(errno, fs::join(svDir_, path));
}

UniqueFd HostServerDir::openFile(const std::string& path, int flags, mode_t mode) {
  const std::string rel = relative(svDir_, path);
  // The type first: a FIFO, socket or device is neither opened nor emptied.
  UniqueFd probe;
  try {
    probe = openBeneath(svDir_, rel, O_PATH);
  } catch (const OsError& e) {
    if (e.code() != ENOENT || !(flags & O_CREAT)) throw;
  }
  if (probe) {
    const std::string shown = fs::join(svDir_, path);
    struct stat st {};
    if (::fstat(probe.get(), &st) != 0) throw OsError::fromErrno(errno, shown);
    if (S_ISDIR(st.st_mode)) throw OsError::fromErrno(EISDIR, shown);
    if ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) throw OsError::fromErrno(EEXIST, shown);
    if (!S_ISREG(st.st_mode)) throw OsError(EINVAL, "Not a regular file", shown);
  }
  // What is found now must again be a regular file; the open does not wait.
  return openBeneath(svDir_, rel, flags, mode);
}

void HostServerDir::removeFile(const std::string& path) {
  const Entry e = locateEntry(svDir_, path);
  if (::unlinkat(e.parent.get(), e.name.c_str(), 0) != 0)
    throw OsError::fromErrno(errno, fs::join(svDir_, path));
}

void HostServerDir::removeDir(const std::string& path) {
  const Entry e = locateEntry(svDir_, path);
  if (::unlinkat(e.parent.get(), e.name.c_str(), AT_REMOVEDIR) != 0)
    throw OsError::fromErrno(errno, fs::join(svDir_, path));
}

void HostServerDir::setModTime(const std::string& path, std::int64_t mtime) {
  const Entry e = locateEntry(svDir_, path);
  timespec ts[2];
  ts[0].tv_sec = 0;
  ts[0].tv_nsec = UTIME_OMIT;
  ts[1].tv_sec = static_cast<time_t>(mtime);
  ts[1].tv_nsec = 0;
  if (::utimensat(e.parent.get(), e.name.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0)
    throw OsError::fromErrno(errno, fs::join(svDir_, path));
}

std::string HostServerDir::readLink(const std::string& path) {
  const Entry e = locateEntry(svDir_, path);
  std::string buf(4096, '\0');
  const ssize_t n = ::readlinkat(e.parent.get(), e.name.c_str(), buf.data(), buf.size());
  if (n < 0) throw OsError::fromErrno(errno, fs::join(svDir_, path));
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

// --- Configuration files the daemon edits as text ---

namespace {

// `base` resolved and `path` (a resolved path inside it) relative to it: the
// directory part and the last component. An empty name means `path` is the
// base itself.
struct Beneath {
  std::string base;
  std::string dir;
  std::string name;
};

Beneath beneath(const std::string& svDir, const std::string& resolved) {
  Beneath b;
  b.base = fs::realpath(svDir);
  std::string rel = resolved.substr(std::min(resolved.size(), b.base.size()));
  while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
  const auto [head, tail] = fs::split(rel);
  b.dir = head;
  b.name = tail;
  return b;
}

// Opens the directory `b.dir` below `b.base` without leaving it.
UniqueFd openDirBeneath(const Beneath& b) {
  return openBeneath(b.base, b.dir.empty() ? "." : b.dir, O_RDONLY | O_DIRECTORY);
}

// Writes `bytes` as the whole content of the regular file `b.name` in
// `b.dir`: a new file beside it, written, synced and closed, then renamed
// over it. The old file keeps its content until the rename; the new one
// gets its permission bits (a new file: 0666 less the umask).
void replaceFile(const Beneath& b, std::string_view bytes, const std::string& shownName) {
  if (b.name.empty()) throw OsError::fromErrno(EISDIR, shownName);
  UniqueFd dir = openDirBeneath(b);

  std::optional<mode_t> keepMode;
  struct stat st;
  if (::fstatat(dir.get(), b.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(st.st_mode)) throw OsError::fromErrno(EISDIR, shownName);
    if (!S_ISREG(st.st_mode)) throw OsError(EINVAL, "Not a regular file", shownName);
    keepMode = st.st_mode & 07777;
  } else if (errno != ENOENT) {
    throw OsError::fromErrno(errno, shownName);
  }

  // A temporary name of fixed length: one derived from the target's would
  // not fit beside a target whose name is near the longest allowed.
  std::string tmpName;
  UniqueFd out;
  for (int attempt = 0; !out; ++attempt) {
    tmpName = sys::tempName();
    const int fd =
        ::openat(dir.get(), tmpName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                 keepMode ? 0600 : 0666);
    if (fd >= 0) {
      out = UniqueFd(fd);
    } else if (errno != EEXIST || attempt >= 20) {
      throw OsError::fromErrno(errno, shownName);
    }
  }
  try {
    if (keepMode && ::fchmod(out.get(), *keepMode) != 0) throw OsError::fromErrno(errno, shownName);
    fs::writeAll(out.get(), bytes, shownName);
    if (::fsync(out.get()) != 0) throw OsError::fromErrno(errno, shownName);
    if (::close(out.release()) != 0) throw OsError::fromErrno(errno, shownName);
    if (::renameat(dir.get(), tmpName.c_str(), dir.get(), b.name.c_str()) != 0)
      throw OsError::fromErrno(errno, shownName);
  } catch (...) {
    ::unlinkat(dir.get(), tmpName.c_str(), 0);
    throw;
  }
}

}  // namespace

std::optional<std::string> HostServerDir::readText(const std::string& path,
                                                   const std::string& encoding) {
  UniqueFd in;
  std::string resolved;
  try {
    resolved = Global::jail(svDir_, fs::join(svDir_, path));
    const Beneath b = beneath(svDir_, resolved);
    in = openBeneath(b.base, fs::join(b.dir, b.name), O_RDONLY);
  } catch (const OsError&) {
  }
  if (!in) return std::nullopt;
  Codec codec(encoding, Codec::Errors::Ignore);
  return codec.decode(fs::readBounded(in.get(), resolved));
}

void HostServerDir::replaceText(const std::string& path, const std::string& encoding,
                                const std::string& text) {
  const std::string resolved = Global::jail(svDir_, fs::join(svDir_, path));
  Codec codec(encoding, Codec::Errors::Ignore);
  replaceFile(beneath(svDir_, resolved), codec.encode(text), resolved);
}

namespace {

constexpr std::size_t kTextChunk = 65536;

// `rel` opened as the panel's configuration files are: the name resolved
// and checked with Global::jail, then the resolved name opened beneath the
// resolved server directory (flags and mode as for openBeneath).
UniqueFd openJailed(const std::string& svDir, const std::string& rel, int flags,
                    mode_t mode = 0666) {
  const std::string base = fs::realpath(svDir);
  const std::string real = Global::jail(svDir, fs::join(svDir, rel));
  try {
    return openBeneath(base, insideOf(base, real), flags, mode);
  } catch (const OsError& e) {
    // A link put in place after the check.
    if (e.code() == EXDEV) throw OsError("File not in base directory");
    throw;
  }
}

}  // namespace

void HostServerDir::readTextPieces(const std::string& path, const std::string& encoding,
                                   const std::function<void(std::string_view)>& piece,
                                   const std::function<void()>& ended) {
  const std::string name = fs::join(svDir_, path);
  UniqueFd fd = openJailed(svDir_, path, O_RDONLY | O_NOCTTY);
  Codec codec(encoding, Codec::Errors::Ignore);
  std::size_t total = 0;
  for (;;) {
    const std::size_t room = fs::kMaxUserFileSize - total + 1;
    std::string raw = fs::readSome(fd.get(), room < kTextChunk ? room : kTextChunk, name);
    if (raw.empty()) break;
    total += raw.size();
    if (total > fs::kMaxUserFileSize) throw OsError::fromErrno(EFBIG, name);
    piece(codec.decode(raw, false));
  }
  piece(codec.decode({}, true));
  ended();
}

std::unique_ptr<UserFile> HostServerDir::openOriginal(const std::string& path) {
  const std::string name = fs::join(svDir_, path);
  UniqueFd fd;
  try {
    fd = openJailed(svDir_, path, O_RDONLY | O_NOCTTY);
  } catch (const OsError& e) {
    if (e.code() == ENOENT) return nullptr;
    throw;
  }
  return std::make_unique<UserFile>(std::make_unique<FdBackend>(std::move(fd), name), name,
                                    UserFile::Mode::Read);
}

std::optional<ServerDir::RewriteFailure> HostServerDir::rewrite(const std::string& path,
                                                                const std::string& bytes) {
  using Stage = RewriteFailure::Stage;
  const std::string name = fs::join(svDir_, path);
  // As a rule the new content goes to a file of its own next to the old one
  // and is renamed over it once complete, so a failed write keeps the old
  // content. Where that file cannot be made (a directory the daemon may not
  // write) or would change the owner (a file of another account that the
  // daemon may write), the old file is rewritten in place instead.
  UniqueFd dirFd;
  std::string target, temp;
  UniqueFd out;
  const auto dropTemp = [&] {
    if (!temp.empty()) ::unlinkat(dirFd.get(), temp.c_str(), 0);
  };
  try {
    // The directory the name resolves to, opened inside the server
    // directory; links in the name are followed there, not replaced.
    const std::string base = fs::realpath(svDir_);
    const std::string real = Global::jail(svDir_, name);
    if (real.size() <= base.size()) throw OsError::fromErrno(EISDIR, name);
    const std::string inner = insideOf(base, real);
    const auto [head, tail] = fs::split(inner);
    target = tail;
    dirFd = openJailed(svDir_, fs::join(base, head), O_RDONLY | O_DIRECTORY);
    struct stat old {};
    bool haveOld = false;
    if (::fstatat(dirFd.get(), target.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISDIR(old.st_mode)) throw OsError::fromErrno(EISDIR, name);
      if (!S_ISREG(old.st_mode)) throw OsError(EINVAL, "Not a regular file", name);
      haveOld = true;
    } else if (errno != ENOENT) {
      throw OsError::fromErrno(errno, name);
    }
    for (int attempt = 0; !out; ++attempt) {
      // A name of fixed length: one derived from the target's would not fit
      // beside a target whose name is near the longest allowed.
      const std::string candidate = sys::tempName();
      out.reset(::openat(dirFd.get(), candidate.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
      if (out) {
        temp = candidate;
      } else if (errno == EACCES || errno == EPERM) {
        break;
      } else if (errno != EEXIST || attempt >= 10) {
        throw OsError::fromErrno(errno, name);
      }
    }
    if (out && haveOld) {
      // Owner first: changing it clears set-id bits that the mode then
      // restores.
      if (::fchown(out.get(), old.st_uid, old.st_gid) != 0) {
        const int err = errno;
        out.reset();
        dropTemp();
        temp.clear();
        if (err != EPERM) throw OsError::fromErrno(err, name);
      } else if (::fchmod(out.get(), old.st_mode & 07777) != 0) {
        const int err = errno;
        dropTemp();
        throw OsError::fromErrno(err, name);
      }
    }
    if (!out) out = openJailed(svDir_, inner, O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY);
  } catch (const OsError& e) {
    return RewriteFailure{Stage::Open, e.what()};
  }

  std::optional<RewriteFailure> failed;
  const auto fail = [&](Stage stage) {
    failed = RewriteFailure{stage, OsError::fromErrno(errno, name).what()};
  };
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const ssize_t n = ::write(out.get(), rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(Stage::Write);
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (!failed && !temp.empty() && ::fsync(out.get()) != 0) fail(Stage::Write);
  if (::close(out.release()) != 0) fail(Stage::Finish);
  if (temp.empty()) return failed;
  if (!failed && ::renameat(dirFd.get(), temp.c_str(), dirFd.get(), target.c_str()) != 0)
    fail(Stage::Finish);
  if (failed) dropTemp();
  return failed;
}

namespace {

// The components of a relative path, as written ("a//b/" gives a, "", b, "").
std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> out;
  for (std::size_t at = 0;;) {
    const std::size_t slash = path.find('/', at);
    out.push_back(path.substr(at, slash == std::string::npos ? std::string::npos : slash - at));
    if (slash == std::string::npos) return out;
    at = slash + 1;
  }
}

// `s` as a glob pattern that matches exactly `s` (GLOB_NOESCAPE: brackets
// instead of backslashes).
std::string globLiteral(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '*' || c == '?' || c == '[') {
      out += '[';
      out += c;
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

// The paths that match `pattern`, in the order the file system lists them.
// Failures give what was found (usually nothing).
std::vector<std::string> globPaths(const std::string& pattern) {
  glob_t g{};
  std::vector<std::string> out;
  if (::glob(pattern.c_str(), GLOB_NOSORT | GLOB_NOESCAPE, nullptr, &g) == 0)
    for (std::size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  ::globfree(&g);
  return out;
}

struct DirStreamCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// Every entry name of the open directory `fd` but "." and "..".
std::vector<std::string> listNames(UniqueFd fd, const std::string& name) {
  std::unique_ptr<DIR, DirStreamCloser> d(::fdopendir(fd.get()));
  if (!d) throw OsError::fromErrno(errno, name);
  fd.release();
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (!e) {
      if (errno != 0) throw OsError::fromErrno(errno, name);
      return names;
    }
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
}

}  // namespace

bool HostServerDir::makeDirsIfMissing(const std::string& path) {
  if (fs::exists(fs::join(svDir_, path))) return false;
  // One level at a time, each parent opened inside the server directory: a
  // link that leads out stops the creation there.
  std::string done;
  for (const std::string& part : components(path)) {
    if (part.empty() || part == ".") continue;
    UniqueFd parent = openJailed(svDir_, done.empty() ? "." : done, O_RDONLY | O_DIRECTORY);
    if (::mkdirat(parent.get(), part.c_str(), 0777) != 0 && errno != EEXIST)
      throw OsError::fromErrno(errno, fs::join(svDir_, done, part));
    done = fs::join(done, part);
  }
  return true;
}

std::vector<std::string> HostServerDir::globEntries(const std::string& pattern) {
  std::vector<std::string> found;
  const std::string prefix = fs::join(svDir_, "");
  const std::vector<std::string> wanted = components(pattern);
  for (std::string& path : globPaths(fs::join(globLiteral(svDir_), pattern))) {
    // Always below the server directory's text; anything else cannot be
    // placed in it.
    if (path.compare(0, prefix.size(), prefix) != 0) continue;
    std::string rel = path.substr(prefix.size());
    // glob(3) lets ".*" match "." and ".."; they name no entry.
    const std::vector<std::string> got = components(rel);
    bool entries = true;
    for (std::size_t i = 0; i < got.size() && i < wanted.size(); ++i)
      if ((got[i] == "." || got[i] == "..") && got[i] != wanted[i]) entries = false;
    if (entries) found.push_back(std::move(rel));
  }
  return found;
}

std::vector<std::string> HostServerDir::listCandidates(const std::string& dir) {
  return listNames(openJailed(svDir_, dir, O_RDONLY | O_DIRECTORY), fs::join(svDir_, dir));
}

void HostServerDir::touchText(const std::string& path, const std::string& /*encoding*/) {
  openJailed(svDir_, path, O_WRONLY | O_APPEND | O_CREAT | O_NOCTTY);
}

// A server's removal.
void HostServerDir::removeWhole() {
  const std::string& rel = placement_.rel;
  const std::string name = fs::basename(rel);
  // Such a name would have the removal empty the parent.
  if (name.empty() || name == "." || name == "..") throw OsError::fromErrno(EINVAL, svDir_);
  std::string parentRel = fs::dirname(rel);
  if (parentRel.empty()) parentRel = ".";
  const std::string& servers = placement_.serversDir;
  UniqueFd parent;
  if (placement_.noLinks) {
    UniqueFd serversFd(::open(servers.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!serversFd) throw OsError::fromErrno(errno, servers);
    parent = openNoLinksAt(serversFd.get(), parentRel, O_RDONLY | O_DIRECTORY, 0, servers);
  } else {
    parent = openBeneath(servers, parentRel, O_RDONLY | O_DIRECTORY);
  }
  removeTreeAt(parent.get(), name, svDir_);
}

// ---------------------------------------------------------------------------
// A server's move: the links it leaves out

std::vector<std::string> HostServerDir::linksLeadingOut() {
  return outsideLinksBelow(svDir_);
}

// ---------------------------------------------------------------------------
// An unpack's start

bool HostServerDir::workingDirLeadsOut(const std::string& dir) {
  return !pathWithin(fs::realpath(svDir_), fs::realpath(fs::join(svDir_, dir)));
}

// ---------------------------------------------------------------------------
// The start's look for the server's executable

bool HostServerDir::executableExists(const std::string& path) {
  // The daemon starts the process itself: what it finds is what the
  // process would run.
  struct stat st {};
  return ::stat(fs::join(svDir_, path).c_str(), &st) == 0;
}

// ---------------------------------------------------------------------------
// A server's start

namespace {

// Removes a temporary file of a directory unless dismissed.
class TempEntry {
 public:
  TempEntry(int dirFd, std::string name) : dirFd_(dirFd), name_(std::move(name)) {}
  ~TempEntry() {
    if (!name_.empty()) ::unlinkat(dirFd_, name_.c_str(), 0);
  }
  TempEntry(const TempEntry&) = delete;
  TempEntry& operator=(const TempEntry&) = delete;
  void dismiss() { name_.clear(); }

 private:
  int dirFd_;
  std::string name_;
};

}  // namespace

void HostServerDir::installCopy(const std::string& source, const std::string& path) {
  const auto [dstDir, name] = fs::split(fs::isabs(path) ? path : fs::join(svDir_, path));
  // The directory lies inside, links resolved; one planted to lead
  // elsewhere is refused.
  const std::string resolvedDir = Global::jail(svDir_, dstDir);
  const std::string resolvedSv = fs::realpath(svDir_);
  UniqueFd dir = openBeneath(resolvedSv, insideOf(resolvedSv, resolvedDir), O_RDONLY | O_DIRECTORY);

  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) throw OsError::fromErrno(errno, source);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) throw OsError::fromErrno(errno, source);
  if (!S_ISREG(st.st_mode)) throw OsError(EINVAL, "Not a regular file: '" + source + "'");

  // A new file under a temporary name (never through a link, never an
  // existing file), renamed over the name once complete: whatever sits at
  // the name (a dangling link) is replaced, not written through.
  // The temporary name has a fixed length, so it fits wherever the name
  // fits.
  const std::string dst = fs::join(dstDir, name);
  std::string tmpName;
  UniqueFd out;
  for (int attempt = 0; !out; ++attempt) {
    tmpName = sys::tempName();
    out.reset(::openat(dir.get(), tmpName.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out && (errno != EEXIST || attempt >= 10)) throw OsError::fromErrno(errno, dst);
  }
  TempEntry tmp(dir.get(), tmpName);
  copyContent(in.get(), out.get(), source, dst);
  // The executable keeps its set-id bits (the daemon's store is the
  // operator's).
  copyModeAndTimes(out.get(), st, 07777, dst);
  if (::close(out.release()) != 0) throw OsError::fromErrno(errno, dst);
  if (::renameat(dir.get(), tmpName.c_str(), dir.get(), name.c_str()) != 0)
    throw OsError::fromErrno(errno, dst);
  tmp.dismiss();
}

}  // namespace kv
