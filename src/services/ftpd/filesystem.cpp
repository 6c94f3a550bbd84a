#include "services/ftpd/filesystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "base/errors.h"
#include "base/fs.h"
#include "base/globals.h"
#include "base/paths.h"
#include "base/sys.h"

namespace kv {

namespace {

std::string withoutTrailingSlash(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

[[noreturn]] void fail(int err, const std::string& path) {
  throw OsError::fromErrno(err, path);
}

// Empties a file this writer holds, unless it is empty already (a new file
// among them): emptying still marks the file changed, and on ext4 it makes
// the file's close write back every page written after it.
void emptyHeld(int fd, const std::string& path) {
  struct stat st;
  if (::fstat(fd, &st) != 0) fail(errno, path);
  if (st.st_size > 0 && ::ftruncate(fd, 0) != 0) fail(errno, path);
}

// A file of the standard file system: a descriptor of its own.
class HostFile : public FtpFile {
 public:
  HostFile(UniqueFd fd, std::string name, bool emptyPending = false)
      : fd_(std::move(fd)), name_(std::move(name)), emptyPending_(emptyPending) {}
  bool emptyPending() const override { return emptyPending_; }
  void empty() override {
    if (!emptyPending_) return;
    emptyHeld(fd_.get(), name_);
    emptyPending_ = false;
  }
  std::string read(std::size_t max) override {
    std::string buf(max, '\0');
    ssize_t n;
    do n = ::read(fd_.get(), buf.data(), max);
    while (n < 0 && errno == EINTR);
    if (n < 0) fail(errno, name_);
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }
  void write(std::string_view data) override {
    empty();
    fs::writeAll(fd_.get(), data, name_);
  }
  void close() override {
    if (!fd_) return;
    if (emptyPending_) {
      // Nothing was written: the file is left empty all the same.
      try {
        empty();
      } catch (const OsError&) {
        fd_.reset();
        throw;
      }
    }
    if (::close(fd_.release()) != 0 && errno != EINTR) fail(errno, name_);
  }
  std::string name() const override { return name_; }
  void seek(std::int64_t offset) override {
    if (::lseek(fd_.get(), static_cast<off_t>(offset), SEEK_SET) < 0) fail(errno, name_);
  }
  Kernel kernel() const override { return Kernel::File; }
  int kernelFd() const override { return fd_.get(); }

 private:
  UniqueFd fd_;
  std::string name_;
  bool emptyPending_;
};

// A file through the user agent.
class AgentFile : public FtpFile {
 public:
  explicit AgentFile(std::unique_ptr<UserFile> f) : f_(std::move(f)) {}
  std::string read(std::size_t max) override { return f_->read(static_cast<std::int64_t>(max)); }
  void write(std::string_view data) override { f_->write(data); }
  void close() override { f_->closeChecked(); }
  std::string name() const override { return f_->name(); }
  int pollFd() const override { return f_->pollFd(); }
  long readSome(std::string& buf, std::size_t max) override { return f_->readSome(buf, max); }
  std::size_t writeSome(std::string_view data) override { return f_->writeSome(data); }
  // A download's pipe may go to the socket with splice, and an upload's
  // socket to the pipe.
  Kernel kernel() const override { return f_->pollFd() >= 0 ? Kernel::Pipe : Kernel::None; }
  int kernelFd() const override { return f_->pollFd(); }

 private:
  std::unique_ptr<UserFile> f_;
};

[[noreturn]] void notRegular(const std::string& path) {
  throw OsError(EINVAL, "Not a regular file", path);
}

}  // namespace

void FtpFile::seek(std::int64_t) {
  throw OsError::fromErrno(ESPIPE, name());
}

std::string ftpReason(const OsError& e) {
  // The user agent program reports its failure as "<path>: Not a regular
  // file" with the status of EINVAL.
  if (e.code() == EINVAL && e.strerror().find("Not a regular file") != std::string::npos)
    return "Not a regular file";
  // The user agent refuses a path that leads out of the server directory
  // (through a link the jail test saw otherwise): outside the root, whose
  // FTP form is "/".
  if (e.code() == EXDEV && e.strerror().find("Outside the server directory") != std::string::npos)
    return "\"/\" points to a path which is outside the user's root directory";
  // A user agent program ended by a signal carries its negated number.
  if (e.code() < 0) return ::strsignal(-e.code());
  if (e.code() != 0) return sys::errnoText(e.code());
  return e.what();
}

// ---------------------------------------------------------------------------
// Path rules

FtpFileSystem::FtpFileSystem(std::string root)
    : root_(std::move(root)), bareRoot_(withoutTrailingSlash(root_)) {}

std::string FtpFileSystem::ftpnorm(std::string_view ftppath) const {
  std::string joined =
      ftppath.starts_with('/') ? std::string(ftppath) : cwd_ + "/" + std::string(ftppath);
  std::vector<std::string_view> parts;
  std::string_view rest = joined;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (auto p : parts) {
    out += '/';
    out += p;
  }
  return out.empty() ? "/" : out;
}

std::string FtpFileSystem::ftp2fs(std::string_view ftppath) const {
  const std::string n = ftpnorm(ftppath);
  if (bareRoot_ == "/") return n;
  if (n == "/") return bareRoot_;
  return bareRoot_ + n;
}

std::string FtpFileSystem::fs2ftp(std::string_view fspath) const {
  std::string p =
      fspath.starts_with('/') ? std::string(fspath) : bareRoot_ + "/" + std::string(fspath);
  p = fs::normpath(p, fs::LeadingSlashes::One);
  if (!validpath(p) || !pathWithin(bareRoot_, p)) return "/";
  if (bareRoot_ == "/") return p;
  std::string rel = p.substr(bareRoot_.size());
  return rel.empty() ? "/" : rel;
}

bool FtpFileSystem::validpath(std::string_view fspath) const {
  return pathWithin(fs::realpath(bareRoot_), fs::realpath(fspath));
}

std::string FtpFileSystem::readlink(const std::string& path) {
  std::string buf(4096, '\0');
  const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
  if (n < 0) fail(errno, path);
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

std::string FtpFileSystem::resolved(const std::string& path) {
  const std::string root = fs::normpath(root_, fs::LeadingSlashes::One);
  std::string real = fs::realpath(path);
  const std::string realRoot = fs::realpath(root);
  if (realRoot != root && pathWithin(realRoot, real))
    real = root + real.substr(realRoot == "/" ? 0 : realRoot.size());
  return real;
}

std::vector<std::optional<FileStat>> FtpFileSystem::stat(const std::vector<std::string>& names,
                                                         const std::string& basedir) {
  std::vector<std::optional<FileStat>> out;
  out.reserve(names.size());
  for (const auto& n : names) {
    try {
      out.emplace_back(stat(basedir.empty() ? n : fs::join(basedir, n)));
    } catch (const OsError&) {
      out.emplace_back();
    }
  }
  return out;
}

bool FtpFileSystem::lexists(const std::string& path) {
  try {
    lstat(path);
    return true;
  } catch (const OsError&) {
    return false;
  }
}

bool FtpFileSystem::isfile(const std::string& path) {
  try {
    return stat(path).isFile();
  } catch (const OsError&) {
    return false;
  }
}

bool FtpFileSystem::islink(const std::string& path) {
  try {
    return lstat(path).isLink();
  } catch (const OsError&) {
    return false;
  }
}

bool FtpFileSystem::isdir(const std::string& path) {
  try {
    return stat(path).isDir();
  } catch (const OsError&) {
    return false;
  }
}

// ---------------------------------------------------------------------------
// StandardFileSystem

StandardFileSystem::StandardFileSystem(std::string root)
    : FtpFileSystem(std::move(root)), realRoot_(fs::realpath(bareRoot())) {
  // A missing root (a user base directory not made yet) leaves no
  // descriptor: every operation then fails with "No such file or directory".
  rootFd_ = UniqueFd(::open(realRoot_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

std::string StandardFileSystem::resolvedRel(const std::string& path) const {
  const std::string real = fs::realpath(path);
  if (!pathWithin(realRoot_, real)) fail(EXDEV, path);
  if (real == realRoot_) return ".";
  return real.substr(realRoot_ == "/" ? 1 : realRoot_.size() + 1);
}

UniqueFd StandardFileSystem::beneath(const std::string& rel, int flags, mode_t mode) const {
  if (!rootFd_) fail(ENOENT, realRoot_);
  // The links were resolved by the jail test: one met now was swapped in
  // since, and is not followed.
  UniqueFd fd = sys::openat2(rootFd_.get(), rel.c_str(), flags, mode,
                             RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
  if (!fd) fail(errno, fs::join(realRoot_, rel));
  return fd;
}

std::pair<UniqueFd, std::string> StandardFileSystem::parentOf(const std::string& path) const {
  const std::string norm = fs::normpath(path, fs::LeadingSlashes::One);
  if (norm == bareRoot()) return {beneath(".", O_PATH | O_DIRECTORY), "."};
  const std::string name = fs::basename(norm);
  return {beneath(resolvedRel(fs::dirname(norm)), O_PATH | O_DIRECTORY), name};
}

void StandardFileSystem::chdir(const std::string& path) {
  beneath(resolvedRel(path), O_PATH | O_DIRECTORY);
  setCwd(fs2ftp(path));
}

std::unique_ptr<FtpFile> StandardFileSystem::open(const std::string& path, std::string_view mode,
                                                  std::int64_t offset) {
  const char kind = mode.empty() ? 'r' : mode[0];
  const bool plus = mode.find('+') != std::string_view::npos;
  int flags = O_RDONLY;
  if (kind == 'r' && plus) flags = O_RDWR;
  // A file to be emptied is emptied only once this writer holds it.
  const bool truncate = kind == 'w' && offset == 0;
  if (kind == 'w') flags = O_WRONLY | O_CREAT;
  if (kind == 'a') flags = O_WRONLY | O_CREAT | O_APPEND;
  if (kind == 'x') flags = O_WRONLY | O_CREAT | O_EXCL;
  const std::string rel = resolvedRel(path);
  // The type first, so that a FIFO, socket or device is neither opened
  // (a FIFO would wait, a device act) nor emptied.
  {
    UniqueFd probe;
    try {
      probe = beneath(rel, O_PATH);
    } catch (const OsError& e) {
      if (e.code() != ENOENT || !(flags & O_CREAT)) throw;
    }
    if (probe) {
      struct stat st;
      if (::fstat(probe.get(), &st) != 0) fail(errno, path);
      if (S_ISDIR(st.st_mode)) fail(EISDIR, path);
      if (kind == 'x') fail(EEXIST, path);
      if (!S_ISREG(st.st_mode)) notRegular(path);
    }
  }
  UniqueFd fd = beneath(rel, flags | O_NONBLOCK | O_NOCTTY, 0666);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) fail(errno, path);
  if (S_ISDIR(st.st_mode)) fail(EISDIR, path);
  if (!S_ISREG(st.st_mode)) notRegular(path);
  bool emptyPending = false;
  if (flags != O_RDONLY) {
    // One writer at a time: two uploads of one file would interleave. The
    // lock goes with the descriptor, for as long as the transfer holds it.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) throw FileBusy(path);
      fail(errno, path);
    }
    // Its size now that this writer holds it.
    if (truncate) {
      if (::fstat(fd.get(), &st) != 0) fail(errno, path);
      emptyPending = st.st_size > 0;
    }
  }
  sys::setNonBlocking(fd.get(), false);
  if (offset > 0 && kind != 'a' && ::lseek(fd.get(), offset, SEEK_SET) < 0) fail(errno, path);
  // A file with bytes is emptied by its writer (FtpFile::empty), which may
  // do it off its loop; an empty one is left as it is.
  return std::make_unique<HostFile>(std::move(fd), path, emptyPending);
}

void StandardFileSystem::mkdir(const std::string& path) {
  auto [parent, name] = parentOf(path);
  if (::mkdirat(parent.get(), name.c_str(), 0777) != 0) fail(errno, path);
}

std::vector<std::string> StandardFileSystem::listdir(const std::string& path) {
  UniqueFd fd = beneath(resolvedRel(path), O_RDONLY | O_DIRECTORY);
  DIR* d = ::fdopendir(fd.get());
  if (!d) fail(errno, path);
  fd.release();
  std::unique_ptr<DIR, int (*)(DIR*)> guard(d, ::closedir);
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  if (errno != 0) fail(errno, path);
  return names;
}

void StandardFileSystem::rmdir(const std::string& path) {
  auto [parent, name] = parentOf(path);
  if (::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) != 0) fail(errno, path);
}

void StandardFileSystem::remove(const std::string& path) {
  auto [parent, name] = parentOf(path);
  if (::unlinkat(parent.get(), name.c_str(), 0) != 0) fail(errno, path);
}

void StandardFileSystem::rename(const std::string& src, const std::string& dst) {
  auto [from, fromName] = parentOf(src);
  auto [to, toName] = parentOf(dst);
  if (::renameat(from.get(), fromName.c_str(), to.get(), toName.c_str()) != 0) fail(errno, src);
}

FileStat StandardFileSystem::stat(const std::string& path) {
  UniqueFd fd = beneath(resolvedRel(path), O_PATH);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) fail(errno, path);
  return FileStat::fromStat(st);
}

FileStat StandardFileSystem::lstat(const std::string& path) {
  auto [parent, name] = parentOf(path);
  struct stat st;
  if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) fail(errno, path);
  return FileStat::fromStat(st);
}

std::vector<std::optional<FileStat>> StandardFileSystem::lstat(
    const std::vector<std::string>& names, const std::string& basedir) {
  return statIn(names, basedir, false);
}

std::vector<std::optional<FileStat>> StandardFileSystem::stat(const std::vector<std::string>& names,
                                                              const std::string& basedir) {
  return statIn(names, basedir, true);
}

std::vector<std::optional<FileStat>> StandardFileSystem::statIn(
    const std::vector<std::string>& names, const std::string& basedir, bool follow) {
  std::vector<std::optional<FileStat>> out;
  out.reserve(names.size());
  auto one = [&](const std::string& path) -> std::optional<FileStat> {
    try {
      return follow ? stat(path) : lstat(path);
    } catch (const OsError&) {
      return std::nullopt;
    }
  };
  // The directory once, beneath the root: a plain name in it is inside.
  UniqueFd dir;
  if (!basedir.empty()) {
    try {
      dir = beneath(resolvedRel(basedir), O_PATH | O_DIRECTORY);
    } catch (const OsError&) {
      out.resize(names.size());
      return out;
    }
  }
  for (const auto& n : names) {
    const std::string path = basedir.empty() ? n : fs::join(basedir, n);
    if (!dir || n.empty() || n == "." || n == ".." || n.find('/') != std::string::npos) {
      out.push_back(one(path));
      continue;
    }
    struct stat st;
    if (::fstatat(dir.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      out.emplace_back();
    } else if (follow && S_ISLNK(st.st_mode)) {
      // Where a link leads is the jail's question.
      out.push_back(one(path));
    } else {
      out.emplace_back(FileStat::fromStat(st));
    }
  }
  return out;
}

bool StandardFileSystem::utime(const std::string& path, std::int64_t mtime) {
  auto [parent, name] = parentOf(fs::realpath(path));
  timespec ts[2];
  ts[0].tv_sec = 0;
  ts[0].tv_nsec = UTIME_OMIT;
  ts[1].tv_sec = static_cast<time_t>(mtime);
  ts[1].tv_nsec = 0;
  if (::utimensat(parent.get(), name.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0) fail(errno, path);
  return true;
}

std::string StandardFileSystem::readlink(const std::string& path) {
  auto [parent, name] = parentOf(path);
  std::string buf(4096, '\0');
  const ssize_t n = ::readlinkat(parent.get(), name.c_str(), buf.data(), buf.size());
  if (n < 0) fail(errno, path);
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

void StandardFileSystem::chmod(const std::string& path, unsigned mode) {
  // The target itself, opened beneath the root without following a link;
  // its mode is set through the descriptor's name.
  UniqueFd fd = beneath(resolvedRel(path), O_PATH);
  const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
  if (::chmod(self.c_str(), static_cast<mode_t>(mode & 0777)) != 0) fail(errno, path);
}

// ---------------------------------------------------------------------------
// KestrovaneFS

KestrovaneFS::KestrovaneFS(std::string root, int svId, std::string dir)
    : FtpFileSystem(std::move(root)), svId_(svId), dir_(std::move(dir)) {}

UserAgent& KestrovaneFS::ua() const {
  if (!Global::ua) throw OsError(ENOSYS, sys::errnoText(ENOSYS));
  return *Global::ua;
}

void KestrovaneFS::chdir(const std::string& path) {
  bool dir = false;
  try {
    dir = ua().fileStat(server(), path).isDir();
  } catch (const OsError&) {
  }
  if (!dir) throw OsError(ENOENT, sys::errnoText(ENOENT), path);
  setCwd(fs2ftp(path));
}

std::unique_ptr<FtpFile> KestrovaneFS::open(const std::string& path, std::string_view mode,
                                            std::int64_t offset) {
  const DummyServer s = server();
  if (!mode.empty() && mode[0] == 'r')
    return std::make_unique<AgentFile>(ua().fileOpenRead(s, path, {}, offset));
  // The program's open for writing would wait for a FIFO's reader or fail
  // on it with a reason of its own: the type is asked first.
  std::optional<FileStat> st;
  try {
    st = ua().fileStat(s, path);
  } catch (const OsError&) {
    // Missing (it is made) or not to be examined: the open tells.
  }
  if (st && st->isDir()) throw OsError(EISDIR, sys::errnoText(EISDIR), path);
  if (st && !st->isFile()) throw OsError(EINVAL, "Not a regular file", path);
  return std::make_unique<AgentFile>(ua().fileOpenWrite(s, path, {}, offset));
}

void KestrovaneFS::mkdir(const std::string& path) {
  ua().dirCreate(server(), path);
}

std::vector<std::string> KestrovaneFS::listdir(const std::string& path) {
  return ua().dirList(server(), path, EntryKind::Any);
}

void KestrovaneFS::rmdir(const std::string& path) {
  ua().fileDelete(server(), path);
}

void KestrovaneFS::remove(const std::string& path) {
  ua().fileDelete(server(), path);
}

void KestrovaneFS::rename(const std::string& src, const std::string& dst) {
  ua().fileMove(server(), src, dst);
}

FileStat KestrovaneFS::stat(const std::string& path) {
  return ua().fileStat(server(), path);
}

FileStat KestrovaneFS::lstat(const std::string& path) {
  return ua().fileStat(server(), path);
}

std::vector<std::optional<FileStat>> KestrovaneFS::lstat(const std::vector<std::string>& names,
                                                         const std::string& basedir) {
  return ua().fileStat(server(), names, basedir);
}

std::vector<std::optional<FileStat>> KestrovaneFS::stat(const std::vector<std::string>& names,
                                                        const std::string& basedir) {
  return ua().fileStat(server(), names, basedir);
}

bool KestrovaneFS::utime(const std::string&, std::int64_t) {
  return true;
}

void KestrovaneFS::chmod(const std::string& path, unsigned mode) {
  char octal[8];
  std::snprintf(octal, sizeof octal, "%o", mode & 0777);
  ua().run(server(), {"chmod", octal, path});
}

// The server directory may be closed to the service's own account: the
// links are followed by the user agent, as the server's account.
std::string KestrovaneFS::resolved(const std::string& path) {
  const std::string rel = ua().resolvePath(server(), path);
  const std::string root = fs::normpath(this->root(), fs::LeadingSlashes::One);
  if (rel == ".") return root;
  return root == "/" ? "/" + rel : root + "/" + rel;
}

}  // namespace kv
