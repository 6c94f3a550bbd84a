// HostServerDir: a server's files worked on by the daemon itself, every
// path opened beneath the server directory's descriptor.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/errors.h"
#include "base/fs.h"
#include "base/paths.h"
#include "base/serverdir.h"

namespace kv {

namespace {

// A regular file's descriptor as a stream. A regular file never makes a
// reader or a writer wait.
class FdBackend : public UserFileBackend {
 public:
  FdBackend(UniqueFd fd, std::string shown) : fd_(std::move(fd)), shown_(std::move(shown)) {}

  std::string read(std::size_t max) override {
    std::string buf(max, '\0');
    for (;;) {
      const ssize_t n = ::read(fd_.get(), buf.data(), max);
      if (n >= 0) {
        buf.resize(static_cast<std::size_t>(n));
        return buf;
      }
      if (errno != EINTR) throw OsError::fromErrno(errno, shown_);
    }
  }
  void write(std::string_view data) override { fs::writeAll(fd_.get(), data, shown_); }
  End finish() override {
    if (!fd_ || ::close(fd_.release()) == 0) return End{};
    const OsError e = OsError::fromErrno(errno, shown_);
    return End{e.code(), e.what()};
  }
  int pollFd() const override { return -1; }
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
  std::string shown_;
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
    throw OsError(EXDEV, "File not in base directory", path);
  return rel;
}

Entry locate(const std::string& svDir, const std::string& path) {
  const std::string rel = relative(svDir, path);
  if (rel == ".") throw OsError::fromErrno(EBUSY, path);
  auto [parent, name] = fs::split(rel);
  return Entry{openBeneath(svDir, parent.empty() ? "." : parent, O_PATH | O_DIRECTORY),
               std::move(name)};
}

std::unique_ptr<UserFile> openStream(const std::string& svDir, const std::string& path, int flags,
                                     UserFile::Mode mode) {
  UniqueFd fd = openBeneath(svDir, relative(svDir, path), flags, 0666);
  return std::make_unique<UserFile>(std::make_unique<FdBackend>(std::move(fd), path), path, mode);
}

}  // namespace

void HostFreshFile::install(const std::string& to) {
  const Entry target = locate(dir_.path(), to);
  if (::renameat(at_.parent.get(), at_.name.c_str(), target.parent.get(), target.name.c_str()) != 0)
    throw OsError::fromErrno(errno, to);
  mine_ = false;
}

HostServerDir::HostServerDir(std::string svDir) : svDir_(std::move(svDir)) {}

std::unique_ptr<UserFile> HostServerDir::openRead(const std::string& path) {
  return openStream(svDir_, path, O_RDONLY, UserFile::Mode::Read);
}

std::unique_ptr<UserFile> HostServerDir::openWrite(const std::string& path) {
  return openStream(svDir_, path, O_WRONLY | O_CREAT | O_TRUNC, UserFile::Mode::Write);
}

std::unique_ptr<FreshFile> HostServerDir::createFresh(const std::string& path, mode_t mode) {
  Entry at = locate(svDir_, path);
  // Whatever has the name goes first (a stale file, a planted link:
  // removing a link never touches its target); the file is then made
  // exclusively, so of two writers of one name the one that loses the race
  // cannot make it.
  if (::unlinkat(at.parent.get(), at.name.c_str(), 0) != 0 && errno != ENOENT)
    throw OsError::fromErrno(errno, path);
  UniqueFd fd =
      openNoLinksAt(at.parent.get(), at.name, O_WRONLY | O_CREAT | O_EXCL, 0666, fs::dirname(path));
  struct stat made {};
  if (::fstat(fd.get(), &made) != 0) {
    const int err = errno;
    ::unlinkat(at.parent.get(), at.name.c_str(), 0);
    throw OsError::fromErrno(err, path);
  }
  std::string modeError;
  if (::fchmod(fd.get(), mode) != 0) modeError = OsError::fromErrno(errno, path).what();
  return std::make_unique<HostFreshFile>(std::move(at), path, std::move(fd), made,
                                         std::move(modeError), *this);
}

void HostServerDir::rename(const std::string& from, const std::string& to) {
  const Entry a = locate(svDir_, from);
  const Entry b = locate(svDir_, to);
  if (::renameat(a.parent.get(), a.name.c_str(), b.parent.get(), b.name.c_str()) != 0)
    throw OsError::fromErrno(errno, from);
}

void HostServerDir::remove(const std::string& path) {
  const Entry e = locate(svDir_, path);
  struct stat st {};
  if (::fstatat(e.parent.get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    throw OsError::fromErrno(errno, path);
  if (::unlinkat(e.parent.get(), e.name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0)
    throw OsError::fromErrno(errno, path);
}

void HostServerDir::makeDir(const std::string& path) {
  const Entry e = locate(svDir_, path);
  if (::mkdirat(e.parent.get(), e.name.c_str(), 0777) != 0) throw OsError::fromErrno(errno, path);
}

std::vector<std::string> HostServerDir::list(const std::string& dir, EntryKind kind) {
  UniqueFd fd = openBeneath(svDir_, relative(svDir_, dir), O_RDONLY | O_DIRECTORY);
  DIR* d = ::fdopendir(fd.get());
  if (!d) throw OsError::fromErrno(errno, dir);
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
  if (err != 0) throw OsError::fromErrno(err, dir);
  return out;
}

FileStat HostServerDir::stat(const std::string& path) {
  // O_PATH opens any kind of entry without acting on it; the link at the
  // end is followed, beneath the server directory.
  const UniqueFd fd = openBeneath(svDir_, relative(svDir_, path), O_PATH);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw OsError::fromErrno(errno, path);
  return FileStat::fromStat(st);
}

std::vector<std::optional<FileStat>> HostServerDir::stat(const std::vector<std::string>& paths) {
  std::vector<std::optional<FileStat>> out;
  out.reserve(paths.size());
  for (const std::string& p : paths) {
    try {
      out.emplace_back(stat(p));
    } catch (const OsError&) {
      out.emplace_back(std::nullopt);
    }
  }
  return out;
}

bool HostServerDir::exists(const std::string& path) {
  try {
    stat(path);
    return true;
  } catch (const OsError&) {
    return false;
  }
}

ServerDir::Access HostServerDir::access(const std::string& path) {
  UniqueFd fd;
  try {
    fd = openBeneath(svDir_, relative(svDir_, path), O_PATH);
  } catch (const OsError&) {
    return {};
  }
  // The descriptor's name in /proc leads to what was opened, not again
  // through the path.
  const std::string opened = "/proc/self/fd/" + std::to_string(fd.get());
  return {::access(opened.c_str(), R_OK) == 0, ::access(opened.c_str(), W_OK) == 0};
}

}  // namespace kv
