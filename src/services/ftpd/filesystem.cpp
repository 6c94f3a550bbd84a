#include "services/ftpd/filesystem.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>

#include "base/blocking.h"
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

// The files the service writes, by device and inode, each from its open for
// writing until its close has returned. The file's lock alone is not enough:
// the kernel drops it at the start of the close, before the close writes the
// file back, and the one-writer rule holds until the writer's close is over.
class WritingFiles {
 public:
  using Key = std::pair<dev_t, ino_t>;
  // False when the file is being written already.
  bool enter(Key k) {
    std::lock_guard lk(mu_);
    return files_.insert(k).second;
  }
  void leave(Key k) {
    std::lock_guard lk(mu_);
    files_.erase(k);
  }

 private:
  std::mutex mu_;
  std::set<Key> files_;
};

WritingFiles& writingFiles() {
  static WritingFiles w;
  return w;
}

// A file of the standard file system: a descriptor of its own. One open for
// writing holds its entry of writingFiles() until its close has returned.
class HostFile : public FtpFile {
 public:
  HostFile(UniqueFd fd, std::string name, bool emptyPending = false,
           std::optional<WritingFiles::Key> writing = std::nullopt)
      : fd_(std::move(fd)),
        name_(std::move(name)),
        emptyPending_(emptyPending),
        writing_(writing) {}
  ~HostFile() override {
    fd_.reset();
    if (writing_) writingFiles().leave(*writing_);
  }
  bool closeMayWait() const override { return writing_.has_value(); }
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
        leave();
        throw;
      }
    }
    const int r = ::close(fd_.release());
    const int err = errno;
    leave();
    if (r != 0 && err != EINTR) fail(err, name_);
  }
  std::string name() const override { return name_; }
  void seek(std::int64_t offset) override {
    if (::lseek(fd_.get(), static_cast<off_t>(offset), SEEK_SET) < 0) fail(errno, name_);
  }
  Kernel kernel() const override { return Kernel::File; }
  int kernelFd() const override { return fd_.get(); }

 private:
  void leave() {
    if (writing_) writingFiles().leave(*writing_);
    writing_.reset();
  }
  UniqueFd fd_;
  std::string name_;
  bool emptyPending_;
  std::optional<WritingFiles::Key> writing_;
};

// A file through the user agent.
class AgentFile : public FtpFile {
 public:
  explicit AgentFile(std::unique_ptr<UserFile> f) : f_(std::move(f)), name_(f_->name()) {}
  // Opened under another name than the one shown (a resolved one).
  AgentFile(std::unique_ptr<UserFile> f, std::string name)
      : f_(std::move(f)), name_(std::move(name)) {}
  std::string read(std::size_t max) override { return f_->read(static_cast<std::int64_t>(max)); }
  void write(std::string_view data) override { f_->write(data); }
  void close() override { f_->closeChecked(); }
  std::string name() const override { return name_; }
  int pollFd() const override { return f_->pollFd(); }
  long readSome(std::string& buf, std::size_t max) override { return f_->readSome(buf, max); }
  std::size_t writeSome(std::string_view data) override { return f_->writeSome(data); }
  // A download's pipe may go to the socket with splice, and an upload's
  // socket to the pipe.
  Kernel kernel() const override { return f_->pollFd() >= 0 ? Kernel::Pipe : Kernel::None; }
  int kernelFd() const override { return f_->pollFd(); }

 private:
  std::unique_ptr<UserFile> f_;
  std::string name_;
};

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

std::string FtpFileSystem::belowRoot(const std::string& rel) const {
  const std::string root = fs::normpath(root_, fs::LeadingSlashes::One);
  if (rel == ".") return root;
  return root == "/" ? "/" + rel : root + "/" + rel;
}

void FtpFileSystem::guard(const std::string& rel) const {
  if (!forbidden_) return;
  const std::string path = belowRoot(rel);
  if (forbidden_(path)) throw Forbidden(path);
}

void FtpFileSystem::guardTarget(const std::string& path) {
  if (!forbidden_) return;
  if (!pathWithin(fs::normpath(root_, fs::LeadingSlashes::One), path)) return;
  const std::string where = resolved(path);
  if (where != path && forbidden_(where)) throw Forbidden(path);
}

std::string FtpFileSystem::readlink(const std::string& path) {
  std::string buf(4096, '\0');
  const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
  if (n < 0) fail(errno, path);
  buf.resize(static_cast<std::size_t>(n));
  return buf;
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
    : FtpFileSystem(std::move(root)), dir_(bareRoot()) {
  // Every path handed to the directory is resolved here first: a link found
  // there by then was swapped in after the resolution (and the guard's
  // check of its name).
  dir_.refuseLinks();
}

std::string StandardFileSystem::resolvedRel(const std::string& path) {
  try {
    return dir_.resolve(path);
  } catch (const OsError&) {
    // A path that leads out, whatever the host's own text for it.
    fail(EXDEV, path);
  }
}

std::string StandardFileSystem::entryRel(const std::string& path) {
  const std::string norm = fs::normpath(path, fs::LeadingSlashes::One);
  if (norm == bareRoot()) return ".";
  const std::string parent = resolvedRel(fs::dirname(norm));
  const std::string name = fs::basename(norm);
  return parent == "." ? name : parent + "/" + name;
}

void StandardFileSystem::chdir(const std::string& path) {
  if (!dir_.stat(resolvedRel(path)).isDir()) fail(ENOTDIR, path);
  setCwd(fs2ftp(path));
}

std::unique_ptr<FtpFile> StandardFileSystem::open(const std::string& path, std::string_view mode,
                                                  std::int64_t offset) {
  return openRel(path, resolvedRel(path), mode, offset);
}

// `rel` is `path` resolved: it is opened with no link followed, so that the
// file opened is the one of that name even when a link was swapped in since.
std::unique_ptr<FtpFile> StandardFileSystem::openRel(const std::string& path,
                                                     const std::string& rel, std::string_view mode,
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
  UniqueFd fd = dir_.openFile(rel, flags, 0666);
  if (flags == O_RDONLY) return std::make_unique<HostFile>(std::move(fd), path);
  // One writer at a time: two uploads of one file would interleave. The
  // lock keeps other processes out; the service's own table keeps a second
  // writer out until the first one's close has returned (the lock goes at
  // the start of the close).
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) throw FileBusy(path);
    fail(errno, path);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) fail(errno, path);
  const WritingFiles::Key key{st.st_dev, st.st_ino};
  if (!writingFiles().enter(key)) throw FileBusy(path);
  // From here the file holds its entry (a failure below leaves it with the
  // file).
  auto file = std::make_unique<HostFile>(std::move(fd), path, truncate && st.st_size > 0, key);
  if (offset > 0 && kind != 'a') file->seek(offset);
  // A file with bytes is emptied by its writer (FtpFile::empty), which may
  // do it off its loop; an empty one is left as it is.
  return file;
}

std::string StandardFileSystem::resolved(const std::string& path) {
  std::string rel;
  try {
    rel = dir_.resolve(path);
  } catch (const OsError&) {
    // Out of the root: where it leads on the host.
    return fs::realpath(path);
  }
  return belowRoot(rel);
}

std::unique_ptr<FtpFile> StandardFileSystem::openRetrieve(const std::string& path,
                                                          std::int64_t restart) {
  const std::string rel = resolvedRel(path);
  guard(rel);
  std::unique_ptr<FtpFile> file = openRel(path, rel, "rb", 0);
  if (restart > 0) seekOpened(*file, path, restart);
  return file;
}

std::unique_ptr<FtpFile> StandardFileSystem::openStore(const std::string& path,
                                                       std::int64_t restart, bool append) {
  const std::string rel = resolvedRel(path);
  guard(rel);
  std::unique_ptr<FtpFile> file = openRel(path, rel, restart > 0 ? "r+b" : append ? "ab" : "wb", 0);
  if (restart > 0) seekOpened(*file, path, restart);
  return file;
}

std::unique_ptr<FtpFile> StandardFileSystem::openUnique(const std::string& path) {
  return open(path, "xb");
}

void StandardFileSystem::seekOpened(FtpFile& file, const std::string& path, std::int64_t offset) {
  try {
    if (offset > getsize(path)) throw OsError("Invalid REST parameter");
    file.seek(offset);
  } catch (const OsError& e) {
    throw RestartFailed(e);
  }
}

void StandardFileSystem::mkdir(const std::string& path) {
  const std::string rel = entryRel(path);
  // The root is there.
  if (rel == ".") fail(EEXIST, path);
  guard(rel);
  dir_.makeDir(rel);
}

std::vector<std::string> StandardFileSystem::listdir(const std::string& path) {
  return dir_.list(resolvedRel(path));
}

void StandardFileSystem::rmdir(const std::string& path) {
  const std::string rel = entryRel(path);
  guard(rel);
  dir_.removeDir(rel);
}

void StandardFileSystem::remove(const std::string& path) {
  const std::string rel = entryRel(path);
  guard(rel);
  dir_.removeFile(rel);
}

void StandardFileSystem::rename(const std::string& src, const std::string& dst) {
  const std::string from = entryRel(src);
  const std::string to = entryRel(dst);
  guard(from);
  guard(to);
  dir_.rename(from, to);
}

FileStat StandardFileSystem::stat(const std::string& path) {
  return dir_.stat(resolvedRel(path));
}

FileStat StandardFileSystem::lstat(const std::string& path) {
  return dir_.lstat(entryRel(path));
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
  auto one = [&](const std::string& path) -> std::optional<FileStat> {
    try {
      return follow ? stat(path) : lstat(path);
    } catch (const OsError&) {
      return std::nullopt;
    }
  };
  std::vector<std::optional<FileStat>> out;
  if (basedir.empty()) {
    out.reserve(names.size());
    for (const auto& n : names) out.push_back(one(n));
    return out;
  }
  // The directory once, beneath the root.
  std::string rel;
  try {
    rel = resolvedRel(basedir);
  } catch (const OsError&) {
    out.resize(names.size());
    return out;
  }
  out = dir_.lstat(names, rel);
  if (follow) {
    // Where a link leads is the jail's question.
    for (std::size_t i = 0; i < out.size(); ++i)
      if (out[i] && out[i]->isLink()) out[i] = one(fs::join(basedir, names[i]));
  }
  return out;
}

bool StandardFileSystem::utime(const std::string& path, std::int64_t mtime) {
  dir_.setModTime(resolvedRel(path), mtime);
  return true;
}

std::string StandardFileSystem::readlink(const std::string& path) {
  return dir_.readLink(entryRel(path));
}

void StandardFileSystem::chmod(const std::string& path, unsigned mode) {
  const std::string rel = resolvedRel(path);
  guard(rel);
  dir_.setMode(rel, mode);
}

// ---------------------------------------------------------------------------
// KestrovaneFS

KestrovaneFS::KestrovaneFS(std::string root, int svId, std::string dir)
    : FtpFileSystem(std::move(root)), svId_(svId), dir_(std::move(dir)) {}

// A listing's names and statuses (LIST, NLST, MLSD, STAT, MLST) are still
// asked of the user agent on the FTP loop, batch by batch as the data
// connection takes them; the other commands ask off the loop.
constexpr const char* kListingWait = "a listing's names and statuses through the user agent";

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

std::string KestrovaneFS::checkedRel(const std::string& path) {
  std::string rel = ua().resolvePath(server(), path);
  guard(rel);
  return rel;
}

// The resolved name `rel` of `path`, opened by the user agent with no link
// followed ("nolinks"): the file of the name the guard passed.
std::unique_ptr<FtpFile> KestrovaneFS::openChecked(const std::string& path, const std::string& rel,
                                                   bool write, std::int64_t offset) {
  const DummyServer s = server();
  if (!write) return std::make_unique<AgentFile>(ua().fileOpenReadResolved(s, rel, offset), path);
  // As open(): the type first.
  std::optional<FileStat> st;
  try {
    st = ua().fileStat(s, rel);
  } catch (const OsError&) {
  }
  if (st && st->isDir()) throw OsError(EISDIR, sys::errnoText(EISDIR), path);
  if (st && !st->isFile()) throw OsError(EINVAL, "Not a regular file", path);
  return std::make_unique<AgentFile>(ua().fileOpenWriteResolved(s, rel, offset), path);
}

// The program cannot seek in a file it streams: the offset is checked and
// handed to the open.
std::unique_ptr<FtpFile> KestrovaneFS::openRetrieve(const std::string& path, std::int64_t restart) {
  const std::string rel = checkedRel(path);
  if (restart > 0 && restart > ua().fileStat(server(), rel).size)
    throw OsError("Invalid REST parameter");
  return openChecked(path, rel, false, restart);
}

std::unique_ptr<FtpFile> KestrovaneFS::openStore(const std::string& path, std::int64_t restart,
                                                 bool append) {
  const std::string rel = checkedRel(path);
  std::int64_t offset = 0;
  if (restart > 0) {
    if (restart > ua().fileStat(server(), rel).size) throw OsError("Invalid REST parameter");
    offset = restart;
  } else if (append) {
    try {
      offset = ua().fileStat(server(), rel).size;
    } catch (const OsError& e) {
      // Only a missing file is made from the start: a write at offset 0
      // replaces the file, so any other failure to learn its size must not
      // turn an append into an overwrite.
      if (e.code() != ENOENT) throw;
      offset = 0;
    }
  }
  return openChecked(path, rel, true, offset);
}

// The program cannot make a file exclusively: a name that is there is
// taken.
std::unique_ptr<FtpFile> KestrovaneFS::openUnique(const std::string& path) {
  if (lexists(path)) throw OsError(EEXIST, sys::errnoText(EEXIST), path);
  return open(path, "wb", 0);
}

// The entry `path` names, its directory resolved by the user agent and
// passed by the guard with the entry's name: for the "nolinks" changes.
std::string KestrovaneFS::entryChecked(const std::string& path) {
  const std::string norm = fs::normpath(path, fs::LeadingSlashes::One);
  std::string rel = ".";
  if (norm != fs::normpath(bareRoot(), fs::LeadingSlashes::One)) {
    const std::string parent = ua().resolvePath(server(), fs::dirname(norm));
    const std::string name = fs::basename(norm);
    rel = parent == "." ? name : parent + "/" + name;
  }
  guard(rel);
  return rel;
}

void KestrovaneFS::mkdir(const std::string& path) {
  ua().dirCreateResolved(server(), entryChecked(path));
}

std::vector<std::string> KestrovaneFS::listdir(const std::string& path) {
  blocking::KnownWait known(blocking::Kind::UserAgent, kListingWait);
  return ua().dirList(server(), path, EntryKind::Any);
}

void KestrovaneFS::rmdir(const std::string& path) {
  ua().fileDeleteResolved(server(), entryChecked(path));
}

void KestrovaneFS::remove(const std::string& path) {
  ua().fileDeleteResolved(server(), entryChecked(path));
}

void KestrovaneFS::rename(const std::string& src, const std::string& dst) {
  const std::string from = entryChecked(src);
  ua().fileMoveResolved(server(), from, entryChecked(dst));
}

FileStat KestrovaneFS::stat(const std::string& path) {
  blocking::KnownWait known(blocking::Kind::UserAgent, kListingWait);
  return ua().fileStat(server(), path);
}

FileStat KestrovaneFS::lstat(const std::string& path) {
  blocking::KnownWait known(blocking::Kind::UserAgent, kListingWait);
  return ua().fileStat(server(), path);
}

std::vector<std::optional<FileStat>> KestrovaneFS::lstat(const std::vector<std::string>& names,
                                                         const std::string& basedir) {
  blocking::KnownWait known(blocking::Kind::UserAgent, kListingWait);
  return ua().fileStat(server(), names, basedir);
}

std::vector<std::optional<FileStat>> KestrovaneFS::stat(const std::vector<std::string>& names,
                                                        const std::string& basedir) {
  blocking::KnownWait known(blocking::Kind::UserAgent, kListingWait);
  return ua().fileStat(server(), names, basedir);
}

bool KestrovaneFS::utime(const std::string&, std::int64_t) {
  return true;
}

void KestrovaneFS::chmod(const std::string& path, unsigned mode) {
  ua().fileChmodResolved(server(), checkedRel(path), mode & 0777);
}

// The server directory may be closed to the service's own account: the
// links are followed by the user agent, as the server's account.
std::string KestrovaneFS::resolved(const std::string& path) {
  return belowRoot(ua().resolvePath(server(), path));
}

}  // namespace kv
