/*
 * Wraps the POSIX file calls and does path arithmetic on names held as raw bytes. Most system
 * operations turn the name into a C string through one helper that refuses NUL bytes, make the
 * call and turn a failure into an exception carrying errno; the yes/no queries go through a helper
 * that answers false instead. The path functions build on one another: splitting serves dirname
 * and makedirs, while lexical normalising finishes both abspath and realpath. Only realpath
 * examines links, by a recursive walk whose calls share one table of links already met. The read
 * and write helpers at the end loop over interrupted and short transfers.
 */
#include "base/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <optional>

#include "base/errors.h"
#include "base/globals.h"
#include "base/sys.h"

namespace kv::fs {

namespace {

// The name as a C string; a NUL inside cannot reach the system.
std::string cname(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) throw ValueError("embedded null byte");
  return std::string(name);
}

// Checked before c_str() is used, because the system would stop at the NUL and act on a shorter,
// different name.
bool hasNul(std::string_view name) {
  return name.find('\0') != std::string_view::npos;
}

// The errno of the failed call is taken before anything else can touch it.
[[noreturn]] void fail(std::string_view name, int err = errno) {
  throw OsError::fromErrno(err, std::string(name));
}

// Any failure gives false, a denied search permission as much as a missing entry. *st is filled
// only on true, so callers test the result before they read st_mode.
bool statOk(std::string_view name, struct stat* st, bool follow) {
  if (hasNul(name)) return false;
  const std::string c(name);
  return (follow ? ::stat(c.c_str(), st) : ::lstat(c.c_str(), st)) == 0;
}

// The home directory of `user` (the current user when null); empty when the
// account database has none or cannot be read.
std::string homeOf(const char* user) {
  try {
    const auto pw = user ? sys::userByName(user) : sys::userById(::getuid());
    return pw ? pw->home : std::string();
  } catch (const OsError&) {
    return {};
  }
}

// Chains of links deeper than this are treated like a loop.
constexpr int kMaxLinkDepth = 256;

// A link can vanish or be replaced between the lstat that saw it and this read; nullopt lets the
// walk go on with the name as a plain component.
std::optional<std::string> readLink(const std::string& p) {
  try {
    return fs::readlink(p);
  } catch (const Error&) {
    return std::nullopt;
  }
}

// Links already met during one resolution: their resolved form, or empty
// while they are being resolved (meeting one again then means a loop).
using Seen = std::map<std::string, std::optional<std::string>>;

// Resolves `rest` relative to the resolved directory `path`. Returns the
// result and whether it resolved completely (false after a loop).
std::pair<std::string, bool> joinResolved(std::string path, std::string_view rest, Seen& seen,
                                          int depth) {
  // An absolute name or link target starts again at the root, so the directory passed in is
  // dropped.
  if (!rest.empty() && rest.front() == '/') {
    path = "/";
    rest.remove_prefix(1);
  }
  while (!rest.empty()) {
    std::size_t cut = rest.find('/');
    std::string_view name = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      // Textual: `path` is already free of links, so its parent is real.
      auto slash = path.rfind('/');
      // "/a/b" becomes "/a"; "/a" has its only slash at 0 and becomes "/", and "/" stays "/".
      path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
      continue;
    }
    std::string newPath = join(path, name);
    struct stat st;
    // A component that is missing or can't be examined is appended like a plain one. The
    // components after it take the same route, which is how a path with a missing tail still gets
    // a full result.
    if (::lstat(newPath.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      path = std::move(newPath);
      continue;
    }
    auto it = seen.find(newPath);
    // A stored value is a link finished earlier and is reused without reading it again. An empty
    // one is still being resolved further up the recursion, so the links form a loop.
    if (it != seen.end()) {
      if (it->second) {
        path = *it->second;
        continue;
      }
      // With /a a link to "a", resolving "/a/x" meets /a again in the inner call, which returns
      // "/a/" and false; the outer call then appends its own rest and gives "/a/x".
      return {join(newPath, rest), false};
    }
    auto target = readLink(newPath);
    if (!target) {  // vanished or unreadable: no link
      path = std::move(newPath);
      continue;
    }
    if (depth >= kMaxLinkDepth) return {join(newPath, rest), false};
    // The mark must be set before the recursion, since the inner call recognises a loop by it.
    seen[newPath] = std::nullopt;
    // The target is resolved from path, the directory holding the link, and not from newPath,
    // because a relative target counts from there.
    auto [resolved, ok] = joinResolved(path, *target, seen, depth + 1);
    if (!ok) return {join(resolved, rest), false};
    seen[newPath] = resolved;
    path = std::move(resolved);
  }
  return {path, true};
}

}  // namespace

// --- path operations ---

std::string join(const std::vector<std::string_view>& names) {
  // The first name is read unconditionally below, so an empty list is refused. An empty last name
  // adds a trailing slash: "a" and "" give "a/".
  if (names.empty()) throw TypeError("join() needs at least one name");
  std::string path(names.front());
  for (std::size_t i = 1; i < names.size(); ++i) {
    const std::string_view b = names[i];
    if (!b.empty() && b.front() == '/') {
      path.assign(b);
    } else if (path.empty() || path.back() == '/') {
      path.append(b);
    } else {
      path.push_back('/');
      path.append(b);
    }
  }
  return path;
}

std::string basename(std::string_view name) {
  const auto slash = name.rfind('/');
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

std::pair<std::string, std::string> split(std::string_view name) {
  const auto slash = name.rfind('/');
  const std::size_t cut = slash == std::string_view::npos ? 0 : slash + 1;
  std::string_view head = name.substr(0, cut);
  const std::string_view tail = name.substr(cut);
  // "/a//b" is cut after the second run of slashes and its head "/a//" shrinks to "/a". For "//b"
  // the head is only slashes and stays "//", so the root is not lost.
  if (head.find_first_not_of('/') != std::string_view::npos)
    while (!head.empty() && head.back() == '/') head.remove_suffix(1);
  return {std::string(head), std::string(tail)};
}

std::string dirname(std::string_view name) {
  return split(name).first;
}

bool isabs(std::string_view name) {
  return !name.empty() && name.front() == '/';
}

std::string expanduser(std::string_view name) {
  if (name.empty() || name.front() != '~') return std::string(name);
  std::size_t end = name.find('/', 1);
  if (end == std::string_view::npos) end = name.size();
  std::string home;
  if (end == 1) {
    const char* env = std::getenv("HOME");
    home = env ? env : homeOf(nullptr);
    // Only an unset HOME with no account entry leaves the name alone; HOME set to an empty string
    // goes on and turns "~/x" into "/x".
    if (!env && home.empty()) return std::string(name);
  } else {
    const std::string user(name.substr(1, end - 1));
    if (hasNul(user)) return std::string(name);
    home = homeOf(user.c_str());
    if (home.empty()) return std::string(name);
  }
  while (!home.empty() && home.back() == '/') home.pop_back();
  // The home has lost its trailing slashes here, so a home of "/" is empty and "~/x" gives "/x",
  // not "//x". A bare "~" then gives an empty string, which the return turns into "/".
  std::string out = home + std::string(name.substr(end));
  return out.empty() ? "/" : out;
}

std::string normpath(std::string_view name, LeadingSlashes lead) {
  if (name.empty()) return ".";
  std::size_t slashes = 0;
  while (slashes < name.size() && name[slashes] == '/') ++slashes;
  const std::string prefix = slashes == 0                                         ? ""
                             : (slashes == 2 && lead == LeadingSlashes::PosixTwo) ? "//"
                                                                                  : "/";
  std::vector<std::string_view> comps;
  std::size_t i = slashes;
  // The bound includes size() so that i may rest on the end after a trailing slash; the last round
  // sets i to size() + 1 and ends the loop.
  while (i <= name.size()) {
    std::size_t j = name.find('/', i);
    if (j == std::string_view::npos) j = name.size();
    const std::string_view comp = name.substr(i, j - i);
    i = j + 1;
    if (comp.empty() || comp == ".") continue;
    // A ".." is kept only where nothing can cancel it: "a/../../b" drops "a", keeps the second
    // ".." and gives "../b". Under a root prefix with no components left neither branch applies
    // and it is dropped, so "/../b" gives "/b".
    if (comp != ".." || (prefix.empty() && comps.empty()) ||
        (!comps.empty() && comps.back() == "..")) {
      comps.push_back(comp);
    } else if (!comps.empty()) {
      comps.pop_back();
    }
  }
  std::string out = prefix;
  for (std::size_t k = 0; k < comps.size(); ++k) {
    if (k) out += '/';
    out += comps[k];
  }
  return out.empty() ? "." : out;
}

// Purely lexical after the join: for a link "l", "l/.." folds to the directory holding "l",
// whereas realpath goes to the parent of the link's target.
std::string abspath(std::string_view name, LeadingSlashes lead) {
  if (isabs(name)) return normpath(name, lead);
  return normpath(join(fs::getcwd(), name), lead);
}

std::string normcase(std::string_view name) {
  return std::string(name);
}

std::string realpath(std::string_view name) {
  std::string start;
  try {
    start = fs::getcwd();
  } catch (const OsError&) {
    start = "/";  // working directory gone: nothing better
  }
  Seen seen;
  auto [resolved, ok] = joinResolved(start, name, seen, 0);
  (void)ok;
  // After a loop the unresolved rest may still hold "..", "." and doubled slashes, so the result
  // is folded lexically here.
  return normpath(resolved, LeadingSlashes::One);
}

// --- queries ---

bool exists(std::string_view name) {
  struct stat st;
  return statOk(name, &st, true);
}

bool lexists(std::string_view name) {
  struct stat st;
  return statOk(name, &st, false);
}

bool isfile(std::string_view name) {
  struct stat st;
  return statOk(name, &st, true) && S_ISREG(st.st_mode);
}

bool isdir(std::string_view name) {
  struct stat st;
  return statOk(name, &st, true) && S_ISDIR(st.st_mode);
}

bool islink(std::string_view name) {
  struct stat st;
  return statOk(name, &st, false) && S_ISLNK(st.st_mode);
}

// The word struct is needed in this namespace, where the function stat hides the type of the same
// name.
struct stat stat(std::string_view name) {
  struct stat st;
  if (::stat(cname(name).c_str(), &st) != 0) fail(name);
  return st;
}

struct stat lstat(std::string_view name) {
  struct stat st;
  if (::lstat(cname(name).c_str(), &st) != 0) fail(name);
  return st;
}

std::int64_t getsize(std::string_view name) {
  return fs::stat(name).st_size;
}

double getmtime(std::string_view name) {
  const struct stat st = fs::stat(name);
  // A double can't hold present-day seconds to the nanosecond; the steps are about 0.24
  // microseconds, so close timestamps can compare equal.
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

bool access(std::string_view name, int mode) {
  if (hasNul(name)) throw ValueError("embedded null byte");
  return ::access(std::string(name).c_str(), mode) == 0;
}

// --- operating-system operations ---

std::string getcwd() {
  std::vector<char> buf(4096);
  // ERANGE means only that the buffer is too small, so it doubles, 4096 to 8192 and on; other
  // errors are thrown.
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) throw OsError::fromErrno(errno);
    buf.resize(buf.size() * 2);
  }
  return buf.data();
}

std::vector<std::string> listdir(std::string_view dir) {
  const std::string c = cname(dir);
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(c.c_str()), ::closedir);
  if (!d) fail(dir);
  std::vector<std::string> names;
  while (true) {
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared before each call because earlier work in the loop may have left a value in it.
    errno = 0;
    const struct dirent* e = ::readdir(d.get());
    if (!e) {
      if (errno != 0) fail(dir);
      break;
    }
    const std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  return names;
}

void mkdir(std::string_view name, mode_t mode) {
  if (::mkdir(cname(name).c_str(), mode) != 0) fail(name);
}

void makedirs(std::string_view name, mode_t mode, bool existOk) {
  auto [head, tail] = split(name);
  // A trailing slash leaves an empty tail: "a/b/" splits into "a/b" and "", and the second split
  // gives "a" and "b", so the parent checked is really "a".
  if (tail.empty()) std::tie(head, tail) = split(head);
  if (!head.empty() && !tail.empty() && !exists(head)) {
    try {
      makedirs(head, mode, true);
    } catch (const OsError& e) {
      // Someone else may have made it meanwhile.
      if (e.code() != EEXIST) throw;
    }
    // For "a/." the recursion has just made "a", and there is no separate leaf to create.
    if (tail == ".") return;
  }
  try {
    fs::mkdir(name, mode);
  } catch (const OsError& e) {
    // An existing leaf is accepted only when it is a directory; a regular file of that name still
    // throws EEXIST.
    if (!existOk || e.code() != EEXIST || !isdir(name)) throw;
  }
}

void chdir(std::string_view name) {
  if (::chdir(cname(name).c_str()) != 0) fail(name);
}

void rmdir(std::string_view name) {
  if (::rmdir(cname(name).c_str()) != 0) fail(name);
}

// Removes files and links, a link itself and not its target; a directory is an error here and
// needs rmdir.
void remove(std::string_view name) {
  if (::unlink(cname(name).c_str()) != 0) fail(name);
}

void unlink(std::string_view name) {
  fs::remove(name);
}

bool unlinkAt(int dirFd, std::string_view name) {
  if (name.find('\0') != std::string_view::npos) {
    // This function reports through errno and doesn't throw, so a NUL in the name has to set a
    // code of its own.
    errno = EINVAL;
    return false;
  }
  return ::unlinkat(dirFd, std::string(name).c_str(), 0) == 0;
}

void startWriteBack(int fd, std::int64_t offset, std::int64_t len) {
  ::sync_file_range(fd, offset, len, SYNC_FILE_RANGE_WRITE);
}

void rename(std::string_view from, std::string_view to) {
  const std::string f = cname(from), t = cname(to);
  if (::rename(f.c_str(), t.c_str()) != 0) fail(from);
}

std::string readlink(std::string_view name) {
  const std::string c = cname(name);
  std::vector<char> buf(256);
  while (true) {
    const ssize_t n = ::readlink(c.c_str(), buf.data(), buf.size());
    if (n < 0) fail(name);
    // readlink adds no terminator and cuts silently, so a result that fills the buffer may be
    // incomplete: 256 bytes out of 256 are read again with 512.
    if (static_cast<std::size_t>(n) < buf.size()) return std::string(buf.data(), n);
    buf.resize(buf.size() * 2);
  }
}

void chmod(std::string_view name, mode_t mode) {
  if (::chmod(cname(name).c_str(), mode) != 0) fail(name);
}

// Links are followed, so the owner of the target changes. An id of -1 leaves that id as it is.
void chown(std::string_view name, uid_t uid, gid_t gid) {
  if (::chown(cname(name).c_str(), uid, gid) != 0) fail(name);
}

// --- streams ---

File kv_open(std::string_view name, const OpenOptions& options) {
  static const char* const kModes[] = {"r", "w", "a", "r+", "w+", "a+"};
  bool known = false;
  for (const char* m : kModes) known = known || options.mode == m;
  if (!known) throw ValueError("invalid mode: " + quoted(options.mode));
  const std::string mode = options.mode + "e";  // close-on-exec
  File f(std::fopen(cname(name).c_str(), mode.c_str()));
  if (!f) fail(name);
  // The buffering must be set before any other operation on the stream, so it happens here, ahead
  // of handing the stream out.
  if (options.buffering == 0) {
    std::setvbuf(f.get(), nullptr, _IONBF, 0);
  } else if (options.buffering == 1) {
    std::setvbuf(f.get(), nullptr, _IOLBF, BUFSIZ);
  } else if (options.buffering > 1) {
    std::setvbuf(f.get(), nullptr, _IOFBF, static_cast<std::size_t>(options.buffering));
  }
  return f;
}

std::string readBounded(const std::function<std::string(std::size_t max)>& readChunk,
                        std::string_view name, std::size_t limit) {
  constexpr std::size_t kChunk = 65536;
  std::string out;
  while (true) {
    // Ask for at most one byte beyond the limit: enough to see it passed.
    const std::size_t room = limit - out.size() + 1;
    std::string piece = readChunk(room < kChunk ? room : kChunk);
    if (piece.empty()) return out;
    // Keeps out.size() at or below limit, so the subtractions can't wrap. With a limit of 10 and
    // 10 bytes held, one byte is asked for: an empty piece returns the 10 bytes, a single byte
    // more throws.
    if (piece.size() > limit - out.size()) throw OsError::fromErrno(EFBIG, std::string(name));
    out.append(piece);
  }
}

std::string readBounded(int fd, std::string_view name, std::size_t limit) {
  return readBounded(
      [&](std::size_t max) {
        std::string buf(max, '\0');
        while (true) {
          const ssize_t n = ::read(fd, buf.data(), max);
          if (n >= 0) {
            buf.resize(static_cast<std::size_t>(n));
            return buf;
          }
          if (errno != EINTR) fail(name);
        }
      },
      name, limit);
}

// A short result doesn't mean the end of the data; only an empty one for a non-zero max does.
std::string readSome(int fd, std::size_t max, std::string_view name) {
  std::string buf(max, '\0');
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), max);
    if (n >= 0) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    if (errno != EINTR) fail(name);
  }
}

void writeAll(int fd, std::string_view data, std::string_view name) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(name);
    }
    // After a short write the loop goes on with the remaining bytes. If a later write fails, those
    // already written stay in the file.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string kv_getfilesystemencoding() {
  const std::string fse = Global::encodingOut();
  return fse.empty() ? "utf-8" : fse;
}

}  // namespace kv::fs
