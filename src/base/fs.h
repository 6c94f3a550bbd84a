#pragma once
// The file-name layer: the daemon's file-system and path operations over
// names held as raw bytes. A name goes to the operating system exactly as
// given and comes back exactly as stored, so an entry whose name is not
// valid UTF-8 stays reachable (listdir's names can be passed to stat,
// rename, remove ... unchanged). Turning a name into displayable text is the
// job of the code that shows or sends it (Global::saveDecode).
//
// Linux behaviour. Operations that fail throw OsError carrying errno, the
// system's text and the name; a name holding a NUL byte cannot reach the
// system and throws ValueError (the predicates answer false instead). The
// path-only operations (join, split, normpath ...) are pure text work and
// never touch the file system.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kv::fs {

// --- path operations ---

// Joins names with "/" where the part so far is non-empty and does not end
// in "/"; a name starting with "/" discards everything before it.
std::string join(const std::vector<std::string_view>& names);
template <class... Rest>
std::string join(std::string_view first, const Rest&... rest) {
  return join(std::vector<std::string_view>{first, std::string_view(rest)...});
}
// The part after the last "/".
std::string basename(std::string_view name);
// (head, tail): tail is the part after the last "/", head the part before it
// without trailing slashes (unless it is only slashes).
std::pair<std::string, std::string> split(std::string_view name);
// The head of split().
std::string dirname(std::string_view name);
bool isabs(std::string_view name);
// A leading "~" or "~user" replaced by that home directory; otherwise (and
// for an unknown user) the name unchanged.
std::string expanduser(std::string_view name);
// Repeated separators, "." and ".." collapsed lexically; "" gives ".".
std::string normpath(std::string_view name);
// The platform's case convention: unchanged on Linux.
std::string normcase(std::string_view name);
// Absolute name with every symbolic link of the existing part resolved;
// never fails (see resolvePath in paths.h).
std::string realpath(std::string_view name);

// --- queries (links followed unless the name says otherwise) ---

bool exists(std::string_view name);
bool lexists(std::string_view name);  // a dangling link counts
bool isfile(std::string_view name);
bool isdir(std::string_view name);
bool islink(std::string_view name);
std::int64_t getsize(std::string_view name);
// Seconds since the epoch, with fraction.
double getmtime(std::string_view name);
struct stat stat(std::string_view name);
struct stat lstat(std::string_view name);
// Whether the process has `mode` (R_OK, W_OK, X_OK, F_OK) access.
bool access(std::string_view name, int mode);

// --- operating-system operations ---

std::string getcwd();
// Entry names in the order the system gives them, without "." and "..".
std::vector<std::string> listdir(std::string_view dir);
void mkdir(std::string_view name, mode_t mode = 0777);
// Creates every missing directory on the way. An existing leaf directory is
// an error (EEXIST) unless existOk.
void makedirs(std::string_view name, mode_t mode = 0777, bool existOk = false);
void chdir(std::string_view name);
void rmdir(std::string_view name);
void remove(std::string_view name);
void unlink(std::string_view name);
void rename(std::string_view from, std::string_view to);
std::string readlink(std::string_view name);
void chmod(std::string_view name, mode_t mode);
void chown(std::string_view name, uid_t uid, gid_t gid);

// --- streams ---

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

struct OpenOptions {
  // fopen modes: "r", "w", "a", "r+", "w+", "a+" (always binary: text is
  // UTF-8 bytes, no conversion happens).
  std::string mode = "r";
  // -1: the default buffer, 0: unbuffered, 1: line buffered, n: n bytes.
  int buffering = -1;
};
// Opens a file as a stream, close-on-exec.
File kv_open(std::string_view name, const OpenOptions& options = {});

// --- bounded whole-file reads ---

// The most a whole-file read of a file that a server's user controls takes
// in: such a user must not be able to make the daemon hold any amount of
// memory they like.
inline constexpr std::size_t kMaxUserFileSize = 16 * 1024 * 1024;

// Everything `readChunk(max)` yields until it returns an empty piece (the
// end of the data); `max` is what may still come without passing `limit`
// plus one byte. More than `limit` bytes throws OsError(EFBIG) naming `name`.
// Errors of `readChunk` pass unchanged.
std::string readBounded(const std::function<std::string(std::size_t max)>& readChunk,
                        std::string_view name, std::size_t limit = kMaxUserFileSize);
// The rest of the open descriptor `fd` the same way (read errors throw
// OsError naming `name`; EINTR is retried).
std::string readBounded(int fd, std::string_view name, std::size_t limit = kMaxUserFileSize);

// The encoding file names are taken to be in: the locale's code set, or
// "utf-8" when it names none.
std::string kv_getfilesystemencoding();

}  // namespace kv::fs
