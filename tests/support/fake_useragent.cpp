/*
 * Carries out a user agent's work inside the test process, on directories below a root of the
 * test's own. A request usually passes enter(), which records it, runs the onEnter hook and throws
 * a failure planned for that operation; then come checks of argument bounds and of the path, and
 * last the plain system call or child process. The "Resolved" variants first refuse links along
 * the path, and most then hand over to the ordinary operation. Opened files come back as UserFile
 * streams over one of two backends, whose finish() reports the end status. The recorded calls and
 * planned failures are shared state under one mutex, so a test can plan and inspect from another
 * thread.
 */
#include "support/fake_useragent.h"

#include <fcntl.h>
#include <glob.h>
#include <linux/openat2.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "base/errors.h"
#include "base/fs.h"
#include "base/process.h"
#include "base/sys.h"
#include "base/unique_fd.h"

namespace kv::test {

namespace {

namespace sfs = std::filesystem;

// Joins as POSIX path joining does: an absolute `path` stays as it is.
std::string joinPath(const std::string& base, const std::string& path) {
  // An empty `path` under a non-empty base yields the base with a slash at its end: "/t" and ""
  // give "/t/".
  if (base.empty() || (!path.empty() && path.front() == '/')) return path;
  return base.back() == '/' ? base + path : base + "/" + path;
}

// The value of the code is taken as an errno, which is what the filesystem library reports for
// failed system calls here.
[[noreturn]] void throwFs(const std::error_code& ec, const std::string& path) {
  throw OsError::fromErrno(ec.value(), path);
}

// The program's bounds on its command line: `args` are what follows the
// command word (six entries come before them), refused as the program
// refuses them.
void checkBounds(const std::vector<std::string>& args) {
  // Adding on the left keeps the unsigned sum from wrapping below zero, as kUaMaxArgs - 6 could.
  // Values equal to a bound still pass.
  if (args.size() + 6 > kUaMaxArgs) throw OsError(EINVAL, "Too many arguments");
  for (const auto& a : args)
    if (a.size() > kUaMaxArgBytes) throw OsError(EINVAL, "Argument too long");
}

// Serves one open file descriptor as a stream.
class FdBackend : public UserFileBackend {
 public:
  // `end` is the outcome planned by failClose() when the stream was opened; nullopt makes finish()
  // report a default End.
  FdBackend(UniqueFd fd, std::optional<End> end) : fd_(std::move(fd)), end_(std::move(end)) {}

  std::string read(std::size_t max) override { return fs::readSome(fd_.get(), max, ""); }
  void write(std::string_view data) override { fs::writeAll(fd_.get(), data, ""); }
  // Closes the descriptor first, then reports the planned outcome. The reads and writes before it
  // are not affected by that outcome.
  End finish() override {
    fd_.reset();
    return end_.value_or(End{});
  }
  // A regular file never makes a reader or writer wait.
  int pollFd() const override { return -1; }

 private:
  UniqueFd fd_;
  std::optional<End> end_;
};

// A whole-file write as the program does it: the data goes into a temporary
// file beside the target, which replaces the target at a clean end only.
class ReplaceBackend : public UserFileBackend {
 public:
  // Takes over the temporary file: from here on the destructor removes it unless finish() has
  // renamed it.
  ReplaceBackend(UniqueFd fd, std::string tmp, std::string target, std::optional<End> end)
      : fd_(std::move(fd)),
        tmp_(std::move(tmp)),
        target_(std::move(target)),
        end_(std::move(end)) {}
  // A non-empty tmp_ means the file was never renamed, as after an error, an unclean end or a
  // stream dropped without finish(). The target then keeps its old content.
  ~ReplaceBackend() override {
    if (!tmp_.empty()) ::unlink(tmp_.c_str());
  }

  // The stream is for writing only, so a read fails as on a descriptor not open for reading.
  std::string read(std::size_t) override { throw OsError::fromErrno(EBADF); }
  // Loops because write() may take only part of the data. The first real error is kept for
  // finish(), and the caller gets EPIPE, as if the program at the other end of a pipe had ended.
  void write(std::string_view data) override {
    while (!data.empty()) {
      const ssize_t n = ::write(fd_.get(), data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        // The program ends with the error's number as its status.
        if (!failed_) failed_ = End{errno, std::strerror(errno)};
        // The true cause, for example ENOSPC, is told by finish() and not by this exception.
        throw OsError::fromErrno(EPIPE);
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  int pollFd() const override { return -1; }
  // A real write error takes precedence over a planned one. Only a clean status lets the rename
  // happen, and a failed rename becomes the reported end. Call it once: after a successful rename
  // tmp_ is empty, and a second rename would fail.
  End finish() override {
    fd_.reset();
    End e = failed_ ? *failed_ : end_.value_or(End{});
    if (UserFile::cleanStatus(e.code)) {
      if (::rename(tmp_.c_str(), target_.c_str()) == 0)
        tmp_.clear();
      else
        e = End{errno, std::strerror(errno)};
    }
    return e;
  }

 private:
  UniqueFd fd_;
  std::string tmp_;
  std::string target_;
  std::optional<End> end_;
  std::optional<End> failed_;
};

// True when `path` is `base` or lies below it, whole components compared.
bool within(const std::string& base, const std::string& path) {
  // The added slash keeps siblings apart: "/t/5" contains "/t/5/a" but not "/t/50/a". An empty
  // base contains every path.
  if (path == base) return true;
  const std::string b = base.empty() || base.back() == '/' ? base : base + "/";
  return path.compare(0, b.size(), b) == 0;
}

}  // namespace

// Gives one line for comparison in tests, such as "fileDelete 5 s5 a.txt" for server 5 with the
// directory "s5". confOpenRead belongs to no server, so its id and directory are left out. An
// empty argument still adds its space.
std::string FakeUserAgent::Call::str() const {
  std::string s = op;
  if (op != "confOpenRead") s += " " + std::to_string(server) + " " + dir;
  for (const auto& a : args) s += " " + a;
  return s;
}

// Without a root, the fake makes a temporary directory and holds it as a member for its own
// lifetime. confPath is derived only once root_ is settled.
FakeUserAgent::FakeUserAgent(std::string root) : root_(std::move(root)) {
  if (root_.empty()) {
    ownRoot_ = std::make_unique<TempDir>();
    root_ = ownRoot_->path();
  }
  confPath = root_ + "/kestrovane.conf";
}

// With the root "/t", a server with id 5 and no directory gets "/t/5", one with the directory "s5"
// gets "/t/s5", and an absolute directory is used unchanged.
std::string FakeUserAgent::serverDir(const UaServer& server) const {
  const std::string dir = server.dir();
  return joinPath(root_, dir.empty() ? std::to_string(server.id()) : dir);
}

// Joins text only, without looking at the disk or checking the result; confine() adds the check.
std::string FakeUserAgent::resolve(const UaServer& server, const std::string& path) const {
  return joinPath(serverDir(server), path);
}

// Works in three steps: find the base directory the path belongs to, walk its components to refuse
// links with absolute targets, then compare the fully resolved path with the resolved base. A path
// that does not exist yet can still pass, since weakly_canonical() resolves as much as exists. An
// error in the final resolution counts as outside.
bool FakeUserAgent::inside(const UaServer& server, const std::string& path, bool allowProc,
                           bool followLast) const {
  if (path.empty()) return false;
  // The directories an absolute path may name: the fake's own for the
  // server, and the one the daemon knows it by.
  std::vector<std::string> bases{serverDir(server)};
  // A server without a directory of its own gets no second base, because joining an empty name
  // would admit the whole of serversDir.
  const std::string serversDir = Global::snapshot()->serversDir;
  if (!serversDir.empty() && !server.dir().empty())
    bases.push_back(joinPath(serversDir, server.dir()));
  std::string base;
  if (path.front() != '/') {
    base = bases.front();
  } else {
    // Normalised before the comparison, so that procDir followed by "/../etc" does not count as
    // lying in procDir. A match is accepted at once, without the walk over links below.
    if (allowProc && within(procDir, sfs::path(path).lexically_normal().string())) return true;
    for (const auto& b : bases)
      if (within(b, path)) base = b;
    if (base.empty()) return false;
  }
  // The program resolves beneath the directory, where a link with an
  // absolute target leads out even when it names a place inside; the last
  // component counts where the request follows it (reads and writes).
  std::error_code ec;
  {
    // Cuts the base off an absolute path: with the base "/t/5", "/t/5/a/b" leaves "/a/b" and so
    // the parts "a" and "b". Components ".." are kept and applied during the walk.
    const std::string rel = path.front() == '/' ? path.substr(base.size()) : path;
    std::vector<std::string> parts;
    for (const auto& part : sfs::path(rel))
      if (!part.empty() && part != "/" && part != ".") parts.push_back(part.string());
    sfs::path cur = base;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i + 1 == parts.size() && !followLast) break;
      cur /= parts[i];
      // A component that does not exist is no link either, so the walk simply goes on past it.
      if (!sfs::is_symlink(sfs::symlink_status(cur, ec))) continue;
      const sfs::path target = sfs::read_symlink(cur, ec);
      if (!ec && target.is_absolute()) return false;
      // After a relative link the walk continues from the place it leads to, so the components
      // that follow are checked where they really lie.
      cur = sfs::weakly_canonical(cur, ec);
      if (ec) break;
    }
    ec.clear();
  }
  // Resolved, links followed as far as they exist: still in the directory.
  const std::string realBase = sfs::weakly_canonical(base, ec).string();
  if (ec) return false;
  // Where the request takes the entry itself, a link at the end is not
  // followed: only the directory it lies in must resolve inside.
  sfs::path full = sfs::path(joinPath(base, path)).lexically_normal();
  // "sub/" normalises to a path without a file name. Dropping the slash makes filename() give
  // "sub" and parent_path() the directory it lies in, which the branch for unfollowed entries
  // depends on.
  if (!full.has_filename()) full = full.parent_path();
  const std::string real =
      followLast ? sfs::weakly_canonical(full, ec).string()
                 : (sfs::weakly_canonical(full.parent_path(), ec) / full.filename()).string();
  return !ec && within(realBase, real);
}

// Returns the joined path, not the canonical one, so links in it are followed again by the system
// call that uses it.
std::string FakeUserAgent::confine(const UaServer& server, const std::string& path, bool allowProc,
                                   bool followLast) const {
  if (!inside(server, path, allowProc, followLast))
    throw OsError(EXDEV, path + ": Outside the server directory");
  return resolve(server, path);
}

// A positive `times` counts down with each failing call: with 2, two calls fail and the third goes
// through. Zero or less keeps the failure until clearFailures(). A new plan for the same operation
// replaces the old one.
void FakeUserAgent::fail(const std::string& op, int code, std::string text, int times) {
  std::lock_guard g(mu_);
  failures_[op] = Failure{code, std::move(text), times};
}

// The outcome is copied into a stream when it opens, so it affects streams opened after this call.
// It is not used up, and clearing it later leaves open streams as they are.
void FakeUserAgent::failClose(const std::string& op, int code, std::string text) {
  std::lock_guard g(mu_);
  closeFailures_[op] = UserFileBackend::End{code, std::move(text)};
}

// Matches the last component of a path, whatever the server or directory.
void FakeUserAgent::failStat(const std::string& name) {
  std::lock_guard g(mu_);
  noStatus_.insert(name);
}

// Drops all three kinds of planned failure; the recorded calls stay.
void FakeUserAgent::clearFailures() {
  std::lock_guard g(mu_);
  failures_.clear();
  closeFailures_.clear();
  noStatus_.clear();
}

// Returns a copy made under the lock, so the caller can walk it while other threads add calls.
std::vector<FakeUserAgent::Call> FakeUserAgent::calls() const {
  std::lock_guard g(mu_);
  return calls_;
}

// Takes no lock itself, since calls() does and hands out a copy.
std::vector<std::string> FakeUserAgent::callLines() const {
  std::vector<std::string> out;
  for (const auto& c : calls()) out.push_back(c.str());
  return out;
}

std::vector<FakeUserAgent::Call> FakeUserAgent::callsOf(const std::string& op) const {
  std::vector<Call> out;
  for (const auto& c : calls())
    if (c.op == op) out.push_back(c);
  return out;
}

void FakeUserAgent::clearCalls() {
  std::lock_guard g(mu_);
  calls_.clear();
}

// The order matters: the call is recorded first, so that a failing call still shows up in calls(),
// and the hook runs before the failure lookup. A null server is recorded as id 0 with an empty
// directory.
void FakeUserAgent::enter(const std::string& op, const UaServer* server,
                          std::vector<std::string> args) {
  Call call{op, server ? server->id() : 0, server ? server->dir() : std::string(), std::move(args)};
  {
    std::lock_guard g(mu_);
    calls_.push_back(call);
  }
  // Runs without the lock, so the hook may itself use calls() or fail(). A failure it plans for
  // this operation already hits the present call.
  if (onEnter) onEnter(call);
  std::lock_guard g(mu_);
  auto it = failures_.find(op);
  if (it == failures_.end()) return;
  // Copied because the next line may erase the entry, after which `it` must not be used.
  Failure f = it->second;
  if (it->second.times > 0 && --it->second.times == 0) failures_.erase(it);
  throw OsError(f.code, f.text);
}

// Leaves the entry in place, so each later stream of this operation gets the same end.
std::optional<UserFileBackend::End> FakeUserAgent::closeFailure(const std::string& op) const {
  std::lock_guard g(mu_);
  auto it = closeFailures_.find(op);
  if (it == closeFailures_.end()) return std::nullopt;
  return it->second;
}

// --- file streams ---

std::unique_ptr<UserFile> FakeUserAgent::fileOpenRead(const UaServer& server,
                                                      const std::string& file,
                                                      const std::string& encoding,
                                                      std::int64_t offset) {
  // Recorded before any check, so that a refused request appears among the calls too.
  enter("fileOpenRead", &server, {file, encoding, std::to_string(offset)});
  checkBounds({file});
  // Reads may also name files in the process directory, which is what the true stands for.
  const std::string path = confine(server, file, true);
  // As the program: regular files only, and the open never waits (a FIFO).
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) throw OsError::fromErrno(errno, path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw OsError::fromErrno(errno, path);
  // Opening a directory read-only succeeds, so its kind has to be asked from the open descriptor.
  if (S_ISDIR(st.st_mode)) throw OsError(EISDIR, file + ": Is a directory");
  if (!S_ISREG(st.st_mode)) throw OsError(EINVAL, file + ": Not a regular file");
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  // An offset past the end is accepted and the first read then finds the end of the file. A
  // negative one fails with EINVAL.
  if (::lseek(fd.get(), offset, SEEK_SET) < 0) throw OsError::fromErrno(errno, path);
  return std::make_unique<UserFile>(
      std::make_unique<FdBackend>(std::move(fd), closeFailure("fileOpenRead")), file,
      UserFile::Mode::Read, encoding);
}

std::unique_ptr<UserFile> FakeUserAgent::fileOpenWrite(const UaServer& server,
                                                       const std::string& file,
                                                       const std::string& encoding,
                                                       std::int64_t offset) {
  enter("fileOpenWrite", &server, {file, encoding, std::to_string(offset)});
  checkBounds({file});
  const std::string path = confine(server, file);
  // The first `offset` bytes of the old file, then the written data.
  UniqueFd old(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  // ENOENT only means that a new file is being written; `old` stays empty and the steps on it are
  // skipped.
  if (!old && errno != ENOENT) throw OsError::fromErrno(errno, path);
  struct stat st {};
  if (old && ::fstat(old.get(), &st) != 0) throw OsError::fromErrno(errno, path);
  if (old && S_ISDIR(st.st_mode)) throw OsError(EISDIR, file + ": Is a directory");
  if (old && !S_ISREG(st.st_mode)) throw OsError(EINVAL, path + ": Not a regular file");
  if (old) ::fcntl(old.get(), F_SETFL, ::fcntl(old.get(), F_GETFL) & ~O_NONBLOCK);
  static std::atomic<unsigned> counter{0};
  // The temporary file lies in the target's own directory, so that the rename stays within one
  // filesystem. Process id and counter keep the names of parallel writes apart.
  const std::string tmp = sfs::path(path).parent_path().string() + "/.kvset." +
                          std::to_string(::getpid()) + "." + std::to_string(counter++);
  // O_EXCL makes the open fail if the name is already taken, instead of writing into another file.
  // The mode 0666, less the umask, remains for a new target.
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fd) throw OsError::fromErrno(errno, path);
  // The duplicate shares its file position with `fd`, so the lseek() below also places the
  // backend's writes. Creating the backend this early means that any later throw removes the
  // temporary file.
  auto backend = std::make_unique<ReplaceBackend>(UniqueFd(::dup(fd.get())), tmp, path,
                                                  closeFailure("fileOpenWrite"));
  // An existing file's permission bits are carried over, since the rename puts a new inode in its
  // place.
  if (old && ::fchmod(fd.get(), st.st_mode & 07777) != 0) throw OsError::fromErrno(errno, path);
  char buf[65536];
  std::int64_t copied = 0;
  // Copies in pieces of at most 65536 bytes: an offset of 100000 takes 65536 and then 34464, if
  // the reads come back full.
  while (old && copied < offset) {
    const ssize_t n = ::read(old.get(), buf,
                             static_cast<std::size_t>(std::min<std::int64_t>(
                                 offset - copied, static_cast<std::int64_t>(sizeof buf))));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw OsError::fromErrno(errno, path);
    // The old file is shorter than the offset; the gap is filled by ftruncate() below.
    if (n == 0) break;
    backend->write(std::string_view(buf, static_cast<std::size_t>(n)));
    copied += n;
  }
  // Makes the length exactly `offset`, padding with zero bytes: 10 old bytes and the offset 16
  // give 6 zero bytes before the new data. Writing then starts at the offset.
  if (::ftruncate(fd.get(), offset) != 0 || ::lseek(fd.get(), offset, SEEK_SET) < 0)
    throw OsError::fromErrno(errno, path);
  return std::make_unique<UserFile>(std::move(backend), file, UserFile::Mode::Write, encoding);
}

namespace {

// The program's "nolinks" rule: no link anywhere on the way of `resolved`
// beneath `dir`; a missing last component is for the open to tell.
void refuseLinks(const std::string& dir, const std::string& resolved, bool last = true) {
  // The server's directory itself may be reached through a link, since the rule covers only what
  // lies beneath it.
  checkBounds({resolved});
  UniqueFd base(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!base) throw OsError::fromErrno(errno, dir);
  // With the directory "/t/5", "/t/5/a/b" becomes "a/b", while "/t/6/x" becomes "../6/x", which
  // the resolution beneath the directory refuses with EXDEV.
  const std::string rel = resolved.empty() || resolved[0] != '/'
                              ? resolved
                              : sfs::path(resolved).lexically_relative(dir).string();
  const auto slash = rel.rfind('/');
  // "a/b" splits into the parent "a/" and the name "b"; a name without a slash has "." as its
  // parent.
  const std::string parent = slash == std::string::npos ? "." : rel.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
  const std::uint64_t how = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  // The kernel refuses links in the parent path during the lookup itself, with ELOOP, and steps
  // that leave the directory with EXDEV.
  UniqueFd at = sys::openat2(base.get(), parent.c_str(), O_PATH | O_DIRECTORY, 0, how);
  if (!at && errno == EXDEV) throw OsError(EXDEV, resolved + ": Outside the server directory");
  if (!at) throw OsError::fromErrno(errno, resolved);
  struct stat st {};
  // The last component is looked at without following it. Callers that act on the entry itself
  // pass false, since a link there is moved or deleted as a link.
  if (last && ::fstatat(at.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode))
    throw OsError::fromErrno(ELOOP, resolved);
}

}  // namespace

// A refusal for a link comes before enter(), so it leaves no recorded call. Otherwise the call is
// recorded as "dirCreate", and failures planned under that name apply.
void FakeUserAgent::dirCreateResolved(const UaServer& server, const std::string& dir) {
  refuseLinks(serverDir(server), dir);
  dirCreate(server, dir);
}

void FakeUserAgent::fileMoveResolved(const UaServer& server, const std::string& fromFile,
                                     const std::string& toFile) {
  // Both paths are checked before anything moves. A link as the last component is allowed, because
  // rename() acts on the link and not on its target.
  refuseLinks(serverDir(server), fromFile, false);
  refuseLinks(serverDir(server), toFile, false);
  fileMove(server, fromFile, toFile);
}

void FakeUserAgent::fileDeleteResolved(const UaServer& server, const std::string& file) {
  refuseLinks(serverDir(server), file, false);
  fileDelete(server, file);
}

void FakeUserAgent::fileChmodResolved(const UaServer& server, const std::string& resolved,
                                      unsigned mode) {
  // Room for seven octal digits; snprintf() cuts longer ones off. The mode 0755 is recorded as
  // "755".
  char octal[8];
  std::snprintf(octal, sizeof octal, "%o", mode);
  enter("fileChmodResolved", &server, {resolved, octal});
  // As the program: permission bits only, on the entry itself.
  if (mode > 0777) throw OsError(EINVAL, "Invalid mode");
  // chmod() follows links, so a link as the last component has to be refused before it.
  refuseLinks(serverDir(server), resolved);
  const std::string path = confine(server, resolved, false, false);
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0)
    throw OsError::fromErrno(errno, resolved);
}

std::unique_ptr<UserFile> FakeUserAgent::fileOpenReadResolved(const UaServer& server,
                                                              const std::string& resolved,
                                                              std::int64_t offset) {
  // Goes on as an ordinary read with an empty encoding, so both the record and planned failures
  // use the name "fileOpenRead".
  refuseLinks(serverDir(server), resolved);
  return fileOpenRead(server, resolved, {}, offset);
}

std::unique_ptr<UserFile> FakeUserAgent::fileOpenWriteResolved(const UaServer& server,
                                                               const std::string& resolved,
                                                               std::int64_t offset) {
  refuseLinks(serverDir(server), resolved);
  return fileOpenWrite(server, resolved, {}, offset);
}

// Opens confPath directly, without a server or a path check. The stream is named "kestrovane.conf"
// wherever confPath points.
std::unique_ptr<UserFile> FakeUserAgent::confOpenRead() {
  enter("confOpenRead", nullptr, {});
  UniqueFd fd(::open(confPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw OsError::fromErrno(errno, confPath);
  return std::make_unique<UserFile>(
      std::make_unique<FdBackend>(std::move(fd), closeFailure("confOpenRead")), "kestrovane.conf",
      UserFile::Mode::Read);
}

// --- files and directories ---

struct stat FakeUserAgent::entryStat(const UaServer& server, const std::string& path) const {
  // Trailing slashes have to go, since lstat() on "link/" would follow the link and report the
  // directory behind it.
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const auto slash = p.rfind('/');
  const std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
  // The server's directory named by its own path (either of the two an
  // absolute path may use), or the process directory, is the directory
  // itself, as "." is.
  const auto norm = [](const std::string& x) {
    // Brings different spellings together for the comparison: "/t/5/./" and "/t/5" both become
    // "/t/5".
    std::string n = sfs::path(x).lexically_normal().string();
    while (n.size() > 1 && n.back() == '/') n.pop_back();
    return n;
  };
  const std::string serversDir = Global::snapshot()->serversDir;
  const bool self = norm(p) == norm(serverDir(server)) || norm(p) == norm(procDir) ||
                    (!serversDir.empty() && !server.dir().empty() &&
                     norm(p) == norm(joinPath(serversDir, server.dir())));
  struct stat st {};
  if (self || name.empty() || name == "." || name == "..") {
    // A directory named by its own path: the directory itself.
    if (::stat(confine(server, p, true).c_str(), &st) != 0) throw OsError::fromErrno(errno, path);
    return st;
  }
  // Only the parent directory has to resolve inside. The entry may be a link leading out, because
  // lstat() reports the link itself.
  confine(server, slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash), true);
  {
    std::lock_guard g(mu_);
    if (noStatus_.count(name)) throw OsError(ENOENT, path + ": No status");
  }
  if (::lstat(resolve(server, p).c_str(), &st) != 0) throw OsError::fromErrno(errno, path);
  return st;
}

FileStat FakeUserAgent::fileStat(const UaServer& server, const std::string& file,
                                 const std::string& basedir) {
  const std::string path = joinPath(basedir, file);
  // An absolute file name ignores `basedir`, so the recorded path is the joined one that is really
  // asked for.
  enter("fileStat", &server, {path});
  checkBounds({path});
  return FileStat::fromStat(entryStat(server, path));
}

std::vector<std::optional<FileStat>> FakeUserAgent::fileStat(const UaServer& server,
                                                             const std::vector<std::string>& files,
                                                             const std::string& basedir) {
  // As the client: the paths go in requests that fit the program's bounds,
  // one recorded call each; a path too long for one argument gets no
  // status without a request.
  std::vector<std::optional<FileStat>> out(files.size());
  std::vector<std::string> paths;
  // at[i] is the place in `files`, and so in `out`, of paths[i]. It is needed because overlong
  // paths are skipped and the two lists then no longer run in step.
  std::vector<std::size_t> at;
  std::size_t bytes = 0;
  // Sends the gathered batch and empties it for the next. A failure planned for "fileStatList"
  // leaves through here and ends the whole request, unlike the error of a single path.
  auto ask = [&] {
    if (paths.empty()) return;
    enter("fileStatList", &server, paths);
    if (paths.size() > kUaStatPaths || bytes > kUaStatInputBytes)
      throw OsError(EINVAL, "Too many paths");
    bytes = 0;
    for (std::size_t i = 0; i < paths.size(); ++i) {
      // One path without a status leaves its slot empty and does not disturb the others.
      try {
        out[at[i]] = FileStat::fromStat(entryStat(server, paths[i]));
      } catch (const OsError&) {
      }
    }
    paths.clear();
    at.clear();
  };
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::string p = joinPath(basedir, files[i]);
    if (p.size() > kUaMaxArgBytes) continue;
    // Each path counts one byte more than its length, so one of 10 bytes adds 11. The batch is
    // sent before a path that would exceed a bound is added to it.
    if (paths.size() == kUaStatPaths || bytes + p.size() + 1 > kUaStatInputBytes) ask();
    bytes += p.size() + 1;
    paths.push_back(std::move(p));
    at.push_back(i);
  }
  // Sends the last, partly filled batch. An empty list of files records no call at all.
  ask();
  return out;
}

// Every OsError gives false, so a path outside the directory or a planned failure looks the same
// as a missing file. A dangling link counts as existing, since its own status is read.
bool FakeUserAgent::fileExists(const UaServer& server, const std::string& file) {
  try {
    enter("fileExists", &server, {file});
    entryStat(server, file);
    return true;
  } catch (const OsError&) {
    return false;
  }
}

namespace {

// stat() follows links, so a link to a directory counts as a directory, and a dangling link
// matches only EntryKind::Any.
bool ofKind(const std::string& path, EntryKind kind) {
  if (kind == EntryKind::Any) return true;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  return kind == EntryKind::Dir ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
}

}  // namespace

std::vector<std::string> FakeUserAgent::dirList(const UaServer& server, const std::string& dir,
                                                EntryKind kind) {
  enter("dirList", &server, {dir, entryKindLetter(kind)});
  checkBounds({dir});
  const std::string real = confine(server, dir);
  std::error_code ec;
  sfs::directory_iterator it(real, ec);
  if (ec) throwFs(ec, dir);
  std::vector<std::string> names;
  for (const auto& e : it) {
    const std::string name = e.path().filename().string();
    if (ofKind(joinPath(real, name), kind)) names.push_back(name);
  }
  // Directory order is unspecified; sorting gives tests a stable result.
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> FakeUserAgent::glob(const UaServer& server, const std::string& pattern,
                                             EntryKind kind) {
  enter("glob", &server, {pattern, entryKindLetter(kind)});
  checkBounds({pattern});
  // The slash at the end counts in the cut below: with the base "/t/5/", the match "/t/5/a.log" is
  // returned as "a.log".
  const std::string base = serverDir(server) + "/";
  const bool relative = pattern.empty() || pattern.front() != '/';
  const std::string full = relative ? base + pattern : pattern;
  // Nothing outside the server's directory matches.
  if (!relative && !inside(server, pattern.substr(0, pattern.find_first_of("*?[")), false))
    return {};
  glob_t g{};
  // No match and a failed search both return non-zero and give an empty list.
  const int rc = ::glob(full.c_str(), 0, nullptr, &g);
  std::vector<std::string> names;
  if (rc == 0) {
    for (std::size_t i = 0; i < g.gl_pathc; ++i) {
      std::string p = g.gl_pathv[i];
      // Each match is checked again, because a link or ".." behind a wildcard can lead out
      // although the fixed part of the pattern lies inside.
      if (!ofKind(p, kind) || !inside(server, p, false)) continue;
      names.push_back(relative ? p.substr(base.size()) : p);
    }
  }
  ::globfree(&g);
  return names;
}

void FakeUserAgent::dirCreate(const UaServer& server, const std::string& dir) {
  enter("dirCreate", &server, {dir});
  checkBounds({dir});
  const std::string real = confine(server, dir, false, false);
  // Creates one level only: a missing parent gives ENOENT, an existing entry EEXIST.
  if (::mkdir(real.c_str(), 0777) != 0) throw OsError::fromErrno(errno, dir);
}

void FakeUserAgent::fileMove(const UaServer& server, const std::string& fromFile,
                             const std::string& toFile) {
  enter("fileMove", &server, {fromFile, toFile});
  checkBounds({fromFile, toFile});
  // An existing target file is replaced. A failing rename is reported under the source's name,
  // even when the target is the cause.
  if (::rename(confine(server, fromFile, false, false).c_str(),
               confine(server, toFile, false, false).c_str()) != 0)
    throw OsError::fromErrno(errno, fromFile);
}

void FakeUserAgent::fileDelete(const UaServer& server, const std::string& file) {
  enter("fileDelete", &server, {file});
  checkBounds({file});
  // As the program does: a directory goes when it is empty.
  const std::string path = confine(server, file, false, false);
  // lstat() makes a link to a directory count as a link, so it is unlinked and its target stays
  // untouched.
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) throw OsError::fromErrno(errno, file);
  if ((S_ISDIR(st.st_mode) ? ::rmdir(path.c_str()) : ::unlink(path.c_str())) != 0)
    throw OsError::fromErrno(errno, file);
}

std::string FakeUserAgent::fileCopy(const UaServer& server, const std::string& fromFile,
                                    const std::string& toFile, bool needStdout) {
  enter("fileCopy", &server, {fromFile, toFile, needStdout ? "stdout" : ""});
  std::error_code ec;
  const std::string from = resolve(server, fromFile), to = resolve(server, toFile);
  sfs::copy_file(from, to, sfs::copy_options::overwrite_existing, ec);
  if (ec) throwFs(ec, fromFile);
  // The copy program keeps the times.
  const auto when = sfs::last_write_time(from, ec);
  // An error in carrying over the times is dropped, since the content has already been copied.
  if (!ec) sfs::last_write_time(to, when, ec);
  return {};
}

std::string FakeUserAgent::dirCopy(const UaServer& server, const std::string& fromDir,
                                   const std::string& toDir, bool needStdout) {
  enter("dirCopy", &server, {fromDir, toDir, needStdout ? "stdout" : ""});
  std::error_code ec;
  // Merges into an existing target: files of the same name are overwritten, and others already
  // there remain.
  sfs::copy(resolve(server, fromDir), resolve(server, toDir),
            sfs::copy_options::recursive | sfs::copy_options::overwrite_existing, ec);
  if (ec) throwFs(ec, fromDir);
  return {};
}

std::vector<std::string> FakeUserAgent::zipList(const UaServer& server, const std::string& file) {
  enter("zipList", &server, {file});
  // `unzip -Z1` prints one entry name per line, so "a\nb/c\n" gives "a" and "b/c". A non-zero exit
  // status is thrown by runIn().
  const std::string out = runIn(serverDir(server), {"unzip", "-Z1", resolve(server, file)}, {});
  std::vector<std::string> names;
  std::size_t at = 0;
  for (auto nl = out.find('\n'); nl != std::string::npos; nl = out.find('\n', at)) {
    names.push_back(out.substr(at, nl - at));
    at = nl + 1;
  }
  return names;
}

std::string FakeUserAgent::resolvePath(const UaServer& server, const std::string& file) {
  enter("resolvePath", &server, {file});
  const std::string path = confine(server, file);
  std::error_code ec;
  const std::string real = sfs::weakly_canonical(path, ec).string();
  if (ec) throw OsError(ec.value(), ec.message(), file);
  std::vector<std::string> bases{serverDir(server)};
  const std::string serversDir = Global::snapshot()->serversDir;
  if (!serversDir.empty() && !server.dir().empty())
    bases.push_back(joinPath(serversDir, server.dir()));
  // The resolved path is made relative to the base that contains it: "/t/5/maps/x" gives "maps/x",
  // and the directory itself gives ".". The added 1 skips the slash.
  for (const auto& b : bases) {
    const std::string realBase = sfs::weakly_canonical(b, ec).string();
    if (ec || !within(realBase, real)) continue;
    return real == realBase ? std::string(".") : real.substr(realBase.size() + 1);
  }
  throw OsError(EXDEV, file + ": Outside the server directory");
}

// --- processes and the server's account ---

std::vector<std::string> FakeUserAgent::runCmd(const UaServer& server, const std::string& dir,
                                               bool ignoreSigint) {
  // Returns the start of a command line; what is appended to it becomes "$@" in the shell script,
  // with the directory as "$0". For a directory outside, nothing is thrown here: the returned
  // command itself ends with status 18, the number of EXDEV on Linux.
  std::vector<std::string> args{dir};
  if (ignoreSigint) args.emplace_back("ignoreSigint");
  enter("runCmd", &server, std::move(args));
  // The program ends with EXDEV before it runs anything in a directory
  // outside.
  if (!dir.empty() && !inside(server, dir, false))
    return {"/bin/sh", "-c", "echo \"$0: Outside the server directory\" >&2; exit 18", dir};
  // exec keeps the process id and gives the caller the command's own exit status. The ignored
  // SIGINT is set before it because an ignored signal stays ignored across exec.
  const std::string script =
      ignoreSigint ? "trap '' INT; cd \"$0\" && exec \"$@\"" : "cd \"$0\" && exec \"$@\"";
  return {"/bin/sh", "-c", script, dir.empty() ? serverDir(server) : resolve(server, dir)};
}

std::vector<std::string> FakeUserAgent::dockerCmd(const UaServer& server) {
  enter("dockerCmd", &server, {});
  std::vector<std::string> argv{"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", serverDir(server)};
  // The client's words come right after "$0", so arguments appended later go to the client.
  argv.insert(argv.end(), dockerClient.begin(), dockerClient.end());
  return argv;
}

std::string FakeUserAgent::runIn(const std::string& cwd, const std::vector<std::string>& command,
                                 const std::string& data) {
  SpawnOptions opts;
  opts.argv = command;
  opts.env = Global::snapshot()->env;
  opts.cwd = cwd;
  opts.in = data.empty() ? Stdio::Null : Stdio::Pipe;
  Process p = Process::spawn(opts);
  std::string out, err;
  std::string_view rest = data;
  // Feeds input and drains both outputs together; writing all the input first could block for ever
  // once the program waits on a full output pipe.
  while (p.stdinFd() >= 0) {
    pollfd fds[3] = {
        {p.stdinFd(), POLLOUT, 0}, {p.stdoutFd(), POLLIN, 0}, {p.stderrFd(), POLLIN, 0}};
    // After EINTR the revents fields are still zero, so the round does nothing and poll() is
    // called again.
    if (::poll(fds, 3, -1) < 0 && errno != EINTR) throw OsError::fromErrno(errno);
    if (fds[0].revents) {
      try {
        rest.remove_prefix(p.write(rest));
      } catch (const OsError&) {
        rest = {};  // the program ended without reading its input
      }
      // Closing the pipe tells the program that its input has ended, and it ends this loop as
      // well.
      if (rest.empty()) p.closeStdin();
    }
    if (fds[1].revents) p.read(Process::Stream::Out, out);
    if (fds[2].revents) p.read(Process::Stream::Err, err);
  }
  // Gathers what is still to come once the input is done; the parts read above go before it.
  const Collected c = collect(p);
  out += c.out;
  err += c.err;
  const int code = c.status->returnCode();
  // The code of this error is the program's exit status, with its error output as the text.
  if (code != 0) throw OsError(code, err);
  return out;
}

std::string FakeUserAgent::run(const UaServer& server, const std::vector<std::string>& command,
                               const std::string& data, const std::string& dir, bool needStdout) {
  std::vector<std::string> args{dir, data, needStdout ? "stdout" : ""};
  args.insert(args.end(), command.begin(), command.end());
  // "run", the directory and the command: what the program is given.
  std::vector<std::string> sent{dir};
  // The input data is recorded but left out of the bounds, since it travels over stdin and not on
  // the command line.
  sent.insert(sent.end(), command.begin(), command.end());
  enter("run", &server, std::move(args));
  checkBounds(sent);
  std::string out = runIn(dir.empty() ? serverDir(server) : confine(server, dir), command, data);
  // The output is read in either case and only dropped here.
  return needStdout ? out : std::string();
}

std::string FakeUserAgent::checkQuota(const UaServer& server) {
  enter("checkQuota", &server, {});
  return runIn(serverDir(server), {Global::snapshot()->quotaCheckScript}, {});
}

void FakeUserAgent::terminate(const UaServer& server, pid_t pid) {
  enter("terminate", &server, {std::to_string(pid)});
  // With signalProcesses off the request is only recorded, so tests can use made-up process ids.
  if (signalProcesses && ::kill(pid, SIGTERM) != 0) throw OsError::fromErrno(errno);
}

void FakeUserAgent::kill(const UaServer& server, pid_t pid) {
  enter("kill", &server, {std::to_string(pid)});
  if (signalProcesses && ::kill(pid, SIGKILL) != 0) throw OsError::fromErrno(errno);
}

void FakeUserAgent::signalGroup(const UaServer& server, pid_t pgid, bool kill) {
  enter(kill ? "killGroup" : "terminateGroup", &server, {std::to_string(pgid)});
  // A group of 0 or 1 is skipped: kill(0) would hit the caller's own group, and kill(-1) every
  // process it may signal.
  if (signalProcesses && pgid > 1 && ::kill(-pgid, kill ? SIGKILL : SIGTERM) != 0)
    throw OsError::fromErrno(errno);
}

// Only records the request; the process keeps its CPUs.
void FakeUserAgent::setAffinity(const UaServer& server, pid_t pid, const std::vector<int>& cpus) {
  std::vector<std::string> args{std::to_string(pid)};
  for (int c : cpus) args.push_back(std::to_string(c));
  enter("setAffinity", &server, std::move(args));
}

std::map<pid_t, LaunchMark> FakeUserAgent::launchMarks(const UaServer& server,
                                                       const std::vector<pid_t>& pids) {
  std::vector<std::string> args;
  for (pid_t p : pids) args.push_back(std::to_string(p));
  enter("launchMarks", &server, std::move(args));
  std::map<pid_t, LaunchMark> out;
  // Processes without a mark, or whose mark cannot be read, are left out, so the map can be
  // smaller than `pids`. A planned failure is thrown before this loop.
  for (pid_t p : pids) {
    try {
      if (const auto mark = readLaunchMark(p, procDir)) out[p] = *mark;
    } catch (const OsError&) {
    }
  }
  return out;
}

void FakeUserAgent::initialize(const UaServer& server) {
  enter("initialize", &server, {});
  std::error_code ec;
  // Creates missing parents too, and an existing directory is no error.
  sfs::create_directories(serverDir(server), ec);
  if (ec) throwFs(ec, serverDir(server));
}

void FakeUserAgent::prepare(const UaServer& server, const std::string& cwd) {
  enter("prepare", &server, {cwd});
  std::error_code ec;
  // A given directory has to pass confine() before anything is created.
  sfs::create_directories(cwd.empty() ? serverDir(server) : confine(server, cwd), ec);
  if (ec) throwFs(ec, cwd);
}

void FakeUserAgent::deleteBase(const UaServer& server) {
  enter("deleteBase", &server, {});
  std::error_code ec;
  // Removes the whole tree; a directory that is already gone is no error.
  sfs::remove_all(serverDir(server), ec);
  if (ec) throwFs(ec, serverDir(server));
}

void FakeUserAgent::deleteUser(const UaServer& server) {
  enter("deleteUser", &server, {});
}

// --- helpers ---

UseUserAgent::UseUserAgent(std::shared_ptr<UserAgent> ua, bool multiuser)
    : saved_(std::exchange(Global::ua, std::move(ua))), savedMultiuser_(Global::multiuser) {
  // The old values were saved in the initialisers. Both fields are set before publish(), so that
  // one publication covers them together.
  Global::multiuser = multiuser;
  Global::publish();
}

// Puts back what the constructor found, so nested instances must end in the reverse order of their
// creation.
UseUserAgent::~UseUserAgent() {
  Global::ua = std::move(saved_);
  Global::multiuser = savedMultiuser_;
  Global::publish();
}

void FakeUaServer::log(int level, const std::string& msg) const {
  std::lock_guard g(mu_);
  lines_.push_back({level, msg});
}

// Returns a copy made under the lock, so logging may go on while the test reads it.
std::vector<FakeUaServer::Line> FakeUaServer::logged() const {
  std::lock_guard g(mu_);
  return lines_;
}

}  // namespace kv::test
