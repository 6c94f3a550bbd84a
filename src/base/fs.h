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
// What normpath does with a name that starts with slashes. POSIX leaves
// exactly two leading slashes to the implementation, so the general form
// keeps "//"; names the daemon builds from its configuration fold every run
// of leading slashes into one ("~" of a home "/" followed by "/x" is "/x").
enum class LeadingSlashes { PosixTwo, One };
// Repeated separators, "." and ".." collapsed lexically (".." at the root
// stays at the root, a relative name keeps its leading ".."); "" gives ".".
std::string normpath(std::string_view name, LeadingSlashes lead = LeadingSlashes::PosixTwo);
// normpath of the name joined to the current working directory. Throws
// OsError when the working directory is gone.
std::string abspath(std::string_view name, LeadingSlashes lead = LeadingSlashes::PosixTwo);
// The platform's case convention: unchanged on Linux.
std::string normcase(std::string_view name);
// The resolved form of a name, and never fails: absolute (a relative name is
// taken from the current working directory; an empty one is the working
// directory), every symbolic link in the existing part followed (links inside
// link targets too; an absolute target replaces what came before),
// components from the first missing one on kept as written, and ".", ".."
// and repeated slashes collapsed. A component that cannot be examined counts
// as no link. A loop of links (or an absurdly deep chain of them) ends the
// resolution: what was resolved so far is joined with the rest as written.
// Confinement (Global::jail, paths.h) builds on it.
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
// The entry `name` of the directory open as `dirFd` (no link followed on
// the way: a name, not a path). False with errno set when it fails.
bool unlinkAt(int dirFd, std::string_view name);
// Starts the write-back of `len` bytes from `offset` of `fd` to the disk,
// waiting for no page already under write-back (sync_file_range); errors
// are ignored: the write-back is a hint.
void startWriteBack(int fd, std::int64_t offset, std::int64_t len);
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

// One read of up to `max` bytes from `fd`, retried after EINTR: what it
// gave, empty at the end of the data; an error throws OsError naming `name`.
std::string readSome(int fd, std::size_t max, std::string_view name);

// --- whole writes ---

// Writes all of `data` to the blocking descriptor `fd`, retrying after
// EINTR and short writes; an error throws OsError naming `name`.
void writeAll(int fd, std::string_view data, std::string_view name);

// The encoding file names are taken to be in: the locale's code set, or
// "utf-8" when it names none.
std::string kv_getfilesystemencoding();

}  // namespace kv::fs
