/*
 * Keeps file access inside a base directory, reduces arbitrary names to a single file name, and
 * copies directory trees. jail compares resolved names, while openBeneath and openNoLinksAt pass
 * their limits to openat2 through openResolved, so that check and open are one step. copytree
 * works by path names unless `within` is set; then it opens that directory once and copytreeAt
 * reaches the targets from its descriptor. Both copies go on after a failed entry, gather the
 * failures and throw them as one CopyError at the end.
 */
#include "base/paths.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs.h"
#include "base/globals.h"
#include "base/logging/logging.h"
#include "base/pattern_cache.h"
#include "base/sys.h"

namespace kv {

bool pathWithin(std::string_view base, std::string_view path) {
  if (path == base) return true;
  // A base that ends in a slash already holds its separator: for "/" and "/etc" the test below
  // would look at path[1], find 'e' and refuse.
  if (!base.empty() && base.back() == '/') return path.starts_with(base);
  // For "/srv/s1" and "/srv/s10", path[7] is '0' and not a slash, so a sibling with the same
  // prefix is refused.
  return path.size() > base.size() && path.starts_with(base) && path[base.size()] == '/';
}

namespace {

UniqueFd openResolved(int dirFd, const std::string& shownDir, const std::string& rel, int flags,
                      mode_t mode, std::uint64_t resolve) {
  // A file in a directory that others may write can be a FIFO or a device,
  // whose open() waits for a peer or has effects of its own. Such an open
  // does not wait (O_NONBLOCK, O_NOCTTY) and what it finds must be a regular
  // file (O_PATH opens without acting and takes any kind); only then does the descriptor get the
  // blocking mode asked for.
  const bool wantsFile = (flags & (O_DIRECTORY | O_PATH)) == 0;
  UniqueFd file = sys::openat2(dirFd, rel.c_str(), flags | (wantsFile ? O_NONBLOCK | O_NOCTTY : 0),
                               mode, resolve);
  if (!file) throw OsError::fromErrno(errno, fs::join(shownDir, rel));
  if (wantsFile) {
    struct stat st;
    if (::fstat(file.get(), &st) != 0) throw OsError::fromErrno(errno, fs::join(shownDir, rel));
    if (S_ISDIR(st.st_mode)) throw OsError::fromErrno(EISDIR, fs::join(shownDir, rel));
    if (!S_ISREG(st.st_mode)) throw OsError(EINVAL, "Not a regular file", fs::join(shownDir, rel));
    if ((flags & O_NONBLOCK) == 0) sys::setNonBlocking(file.get(), false);
  }
  return file;
}

}  // namespace

UniqueFd openBeneath(const std::string& baseDir, const std::string& rel, int flags, mode_t mode) {
  // Links in `baseDir` itself are followed; the limits passed below cover only the lookup of
  // `rel`, which starts at this descriptor.
  UniqueFd dir(::open(baseDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) throw OsError::fromErrno(errno, baseDir);
  return openResolved(dir.get(), baseDir, rel, flags, mode,
                      RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
}

UniqueFd openNoLinksAt(int dirFd, const std::string& rel, int flags, mode_t mode,
                       const std::string& shownDir) {
  return openResolved(dirFd, shownDir, rel, flags, mode,
                      RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
}

// ---------------------------------------------------------------------------
// Confinement

std::string Global::jail(const std::string& base, const std::string& path) {
  std::string newPath = fs::realpath(path);
  // The base is resolved too; if it were reached through a link, its unresolved form would not be
  // a prefix of the resolved path.
  std::string realBase = fs::realpath(base);
  if (pathWithin(realBase, newPath)) return newPath;
  warning("Attempted file access outside of \"%s\": \"%s\" (target: \"%s\")", base, path, newPath);
  throw OsError("File not in base directory");
}

// ---------------------------------------------------------------------------
// File names

namespace {

// True when `s` holds nothing but white space (ASCII and the Unicode space
// characters); bytes that are not valid UTF-8 count as text.
bool isUnicodeBlank(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f)) {
      ++i;
      continue;
    }
    // Two- and three-byte sequences of the Unicode white space characters.
    auto at = [&](std::string_view seq) { return s.substr(i, seq.size()) == seq; };
    if (at("\xc2\x85") || at("\xc2\xa0")) {
      i += 2;
      continue;
    }
    if (at("\xe1\x9a\x80") || at("\xe2\x80\xa8") || at("\xe2\x80\xa9") || at("\xe2\x80\xaf") ||
        at("\xe2\x81\x9f") || at("\xe3\x80\x80")) {
      i += 3;
      continue;
    }
    // The size test must come before s[i + 2], since the string may end after these two bytes.
    // U+200B (e2 80 8b) is just past the range and counts as text.
    if (at("\xe2\x80") && i + 2 < s.size() && static_cast<unsigned char>(s[i + 2]) >= 0x80 &&
        static_cast<unsigned char>(s[i + 2]) <= 0x8a) {  // U+2000..U+200A
      i += 3;
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace

std::string Global::file(const std::string& name) {
  // The pattern comes from _reFile once that slot is filled; fileFilter is compiled only while it
  // is empty.
  const auto re = cachedPattern(_reFile, snapshot()->fileFilter, "fileFilter");
  std::string n = re->sub("_", fs::basename(name));
  if (n == ".") n = "_";
  if (n == "..") n = "__";
  if (isUnicodeBlank(n)) return "none";
  return n;
}

std::string Global::file(const Value& name) {
  if (!name.isText()) {
    // Called only to fill _reFile as the text path does; the pattern returned is not used.
    cachedPattern(_reFile, snapshot()->fileFilter, "fileFilter");
    return "none";
  }
  return file(name.asText());
}

// ---------------------------------------------------------------------------
// Tree copy

namespace {

std::string messageOf(const CopyFailure& f) {
  return "`" + f.src + "` -> `" + f.dst + "`: " + f.message;
}

std::string describe(const std::vector<CopyFailure>& failures) {
  std::string s = "Copy failed";
  const char* sep = ": ";
  for (const auto& f : failures) {
    s += sep;
    s += messageOf(f);
    sep = "; ";
  }
  return s;
}

// Times, then permission bits (special bits included) of `src` onto `dst`.
void copyStat(const std::string& src, const std::string& dst) {
  struct stat st;
  if (::stat(src.c_str(), &st) != 0) throw OsError::fromErrno(errno, src);
  const timespec times[2] = {st.st_atim, st.st_mtim};
  if (::utimensat(AT_FDCWD, dst.c_str(), times, 0) != 0) throw OsError::fromErrno(errno, dst);
  // The mask drops the file type: 0100755 becomes 0755, while set-id and sticky bits stay.
  if (::chmod(dst.c_str(), st.st_mode & 07777) != 0) throw OsError::fromErrno(errno, dst);
}

void copyFile(const std::string& src, std::string dst) {
  if (fs::isdir(dst)) dst = fs::join(dst, fs::basename(src));
  struct stat s, d;
  // Device and inode also match for hard links and symbolic links. This has to precede the open
  // with O_TRUNC, which would empty the source before it is read.
  if (::stat(src.c_str(), &s) == 0 && ::stat(dst.c_str(), &d) == 0 && s.st_dev == d.st_dev &&
      s.st_ino == d.st_ino)
    throw OsError("`" + src + "` and `" + dst + "` are the same file");
  for (const std::string* name : {&src, static_cast<const std::string*>(&dst)}) {
    struct stat st;
    if (::stat(name->c_str(), &st) == 0 && S_ISFIFO(st.st_mode))
      throw OsError("`" + *name + "` is a named pipe");
  }
  UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) throw OsError::fromErrno(errno, src);
  UniqueFd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!out) throw OsError::fromErrno(errno, dst);
  std::vector<char> buf(128 * 1024);
  for (;;) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw OsError::fromErrno(errno, src);
    if (n == 0) break;
    // write() may take less than it was given: if 100000 of 131072 bytes go out, the next round
    // sends the other 31072 from offset 100000.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out.get(), buf.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) throw OsError::fromErrno(errno, dst);
      done += w;
    }
  }
  // close() can report a delayed write error, so its result counts; release() first takes the
  // descriptor from `out` so that it is not closed twice.
  if (::close(out.release()) != 0) throw OsError::fromErrno(errno, dst);
  // Comes after the last write, which would otherwise set a new modification time.
  copyStat(src, dst);
}

// The confined copy's file: the target opened in `dirFd` without following
// a link, never a FIFO or device; content, times and permission bits of `src`.
void copyFileAt(const std::string& src, int dirFd, const std::string& name,
                const std::string& dst) {
  struct stat s;
  if (::stat(src.c_str(), &s) != 0) throw OsError::fromErrno(errno, src);
  if (S_ISFIFO(s.st_mode)) throw OsError("`" + src + "` is a named pipe");
  UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) throw OsError::fromErrno(errno, src);
  UniqueFd out =
      openNoLinksAt(dirFd, name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666, fs::dirname(dst));
  std::vector<char> buf(128 * 1024);
  for (;;) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw OsError::fromErrno(errno, src);
    if (n == 0) break;
    fs::writeAll(out.get(), std::string_view(buf.data(), static_cast<std::size_t>(n)), dst);
  }
  const timespec times[2] = {s.st_atim, s.st_mtim};
  if (::futimens(out.get(), times) != 0) throw OsError::fromErrno(errno, dst);
  if (::fchmod(out.get(), s.st_mode & 07777) != 0) throw OsError::fromErrno(errno, dst);
  if (::close(out.release()) != 0) throw OsError::fromErrno(errno, dst);
}

// Global::copytree with every target below `rootFd` at `rel` (a normalised
// relative path), reached without following any link.
void copytreeAt(const std::string& src, const std::string& dst, int rootFd,
                const std::string& rel) {
  // Listing comes first, so an unreadable source throws before a target directory is made.
  const std::vector<std::string> names = fs::listdir(src);
  if (rel != ".") {
    // Only the last level is made: for "a/b/c" the parent "a/b" must exist and "c" is created in
    // it. An empty parent stands for the root directory, hence the ".".
    const std::string parent = fs::dirname(rel);
    UniqueFd p = openNoLinksAt(rootFd, parent.empty() ? "." : parent, O_PATH | O_DIRECTORY);
    // An existing entry is accepted here; if it is a link or no directory, the open below refuses
    // it.
    if (::mkdirat(p.get(), fs::basename(rel).c_str(), 0777) != 0 && errno != EEXIST)
      throw OsError::fromErrno(errno, dst);
  }
  // Opened for reading and not with O_PATH, because futimens() and fchmod() below reject an O_PATH
  // descriptor.
  UniqueFd dir = openNoLinksAt(rootFd, rel, O_RDONLY | O_DIRECTORY, 0, fs::dirname(dst));

  std::vector<CopyFailure> failures;
  for (const auto& name : names) {
    const std::string srcName = fs::join(src, name);
    const std::string dstName = fs::join(dst, name);
    try {
      if (fs::isdir(srcName))
        copytreeAt(srcName, dstName, rootFd, rel == "." ? name : rel + "/" + name);
      else
        copyFileAt(srcName, dir.get(), name, dstName);
    } catch (const CopyError& e) {
      // CopyError is itself an OsError, so its handler must stand first; otherwise a subtree's
      // list would shrink to one message.
      failures.insert(failures.end(), e.failures().begin(), e.failures().end());
    } catch (const OsError& e) {
      failures.push_back({srcName, dstName, e.what()});
    }
  }
  // Done after the entries: creating them changes the directory's modification time, and a source
  // mode without write permission could stop them from being created.
  try {
    struct stat st;
    if (::stat(src.c_str(), &st) != 0) throw OsError::fromErrno(errno, src);
    const timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(dir.get(), times) != 0) throw OsError::fromErrno(errno, dst);
    if (::fchmod(dir.get(), st.st_mode & 07777) != 0) throw OsError::fromErrno(errno, dst);
  } catch (const OsError& e) {
    failures.push_back({src, dst, e.what()});
  }
  if (!failures.empty()) throw CopyError(std::move(failures));
}

}  // namespace

// The base class is initialised before failures_, so describe() reads the list before it is moved
// away.
CopyError::CopyError(std::vector<CopyFailure> failures)
    : OsError(describe(failures)), failures_(std::move(failures)) {}

void Global::copytree(const std::string& src, const std::string& dst, const std::string& within) {
  if (!within.empty()) {
    const std::string base = fs::normpath(within);
    const std::string target = fs::normpath(dst);
    if (!pathWithin(base, target)) throw OsError(EXDEV, "Not below " + within, dst);
    // The slash after the base is cut off as well: "/srv/t/a/b" below "/srv/t" gives "a/b" from
    // offset 7. For "/" the base is that slash, so the offset is 1.
    std::string rel = target == base ? "." : target.substr(base == "/" ? 1 : base.size() + 1);
    UniqueFd root(::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root) throw OsError::fromErrno(errno, within);
    copytreeAt(src, dst, root.get(), rel);
    return;
  }
  const std::vector<std::string> names = fs::listdir(src);
  struct stat st;
  // An existing `dst` is merged into: files of the same name are overwritten and other entries
  // stay. Missing parents are not created.
  if (::stat(dst.c_str(), &st) != 0 && ::mkdir(dst.c_str(), 0777) != 0)
    throw OsError::fromErrno(errno, dst);

  std::vector<CopyFailure> failures;
  for (const auto& name : names) {
    const std::string srcName = fs::join(src, name);
    const std::string dstName = fs::join(dst, name);
    try {
      if (fs::isdir(srcName))
        copytree(srcName, dstName);
      else
        copyFile(srcName, dstName);
    } catch (const CopyError& e) {
      failures.insert(failures.end(), e.failures().begin(), e.failures().end());
    } catch (const OsError& e) {
      failures.push_back({srcName, dstName, e.what()});
    }
  }
  try {
    copyStat(src, dst);
  } catch (const OsError& e) {
    failures.push_back({src, dst, e.what()});
  }
  if (!failures.empty()) throw CopyError(std::move(failures));
}

}  // namespace kv
