#pragma once
// The small system layer: the few operating-system services the daemon uses
// in many places, each in one spot so that its quirks (EINTR, short reads,
// buffers that must grow) are handled once. Everything that fails here fails
// with OsError (errors.h); there is no second error type for the system.
//
//   randomBytes    the kernel's cryptographic source (getrandom)
//   tempName       a random name for a file written beside its target
//   parseDecimal   decimal ids given as text (server ids, account ids)
//   userByName ... the account and group databases (reentrant look-ups)
//   setNonBlocking O_NONBLOCK on or off
//   errnoText      the system's text for an errno value (thread-safe)
//   startThread    a std::thread whose failure to start is an OsError
//   openat2        a path opened below a directory with RESOLVE_* rules

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/unique_fd.h"

namespace kv::sys {

// Fills `buf` with `len` bytes from the kernel's cryptographic random source,
// waiting for it to be seeded if it is not yet. Throws OsError.
void randomBytes(void* buf, std::size_t len);

// A name for a file that is written in full and then renamed over its
// target in the same directory: ".kv" and 12 random letters and digits. Its
// length is fixed, so it fits wherever the target's name fits; open it with
// O_EXCL and draw again on EEXIST. Throws OsError.
std::string tempName();

// A decimal integer: an optional "-" and digits, nothing else ("007" is 7).
// With `lenient`, surrounding white space and a "+" sign are accepted too.
// nullopt for anything else and for values outside 64 bits.
std::optional<std::int64_t> parseDecimal(std::string_view text, bool lenient = false);

// One entry of the account database.
struct Account {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;  // primary group
  std::string home;
};

// One entry of the group database.
struct Group {
  std::string name;
  gid_t gid = 0;
};

// Look-ups in the account and group databases: nullopt when there is no such
// entry, OsError when the database cannot be read. A name holding a NUL byte
// names no entry.
std::optional<Account> userByName(const std::string& name);
std::optional<Account> userById(uid_t uid);
std::optional<Group> groupByName(const std::string& name);
std::optional<Group> groupById(gid_t gid);

// Turns O_NONBLOCK on or off for `fd`. Throws OsError.
void setNonBlocking(int fd, bool on = true);

// The system's text for an errno value ("No such file or directory").
std::string errnoText(int err);

// Starts a thread running `fn`; OsError (EAGAIN and the like) when the
// system has no thread to give.
std::thread startThread(std::function<void()> fn);

// Opens `path` at `dirFd` with openat2(2): `flags` plus O_CLOEXEC, `mode`
// only when the flags create a file (O_CREAT, O_TMPFILE), and the RESOLVE_*
// bits `resolve`. An interrupted call is repeated, and so is EAGAIN: the
// kernel gives it under RESOLVE_BENEATH or RESOLVE_IN_ROOT when a rename
// anywhere on the system races a ".." step, since it cannot tell whether the
// step stayed inside. (A lookup that loses that race many times over in a
// row fails with EAGAIN rather than spin.) Unlike the rest of this layer it
// throws nothing: each caller names the path in its own way, so a failure
// is an empty UniqueFd with errno set as the call left it.
UniqueFd openat2(int dirFd, const char* path, int flags, mode_t mode, std::uint64_t resolve);

}  // namespace kv::sys
