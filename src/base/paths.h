#pragma once
// Confinement, and the tree copy of server templates.
//
// Global::jail (declared in globals.h, defined in paths.cpp) compares resolved
// forms (fs::realpath, fs.h): a realpath that never fails, following every
// symbolic link in the part of the name that exists.
//
// A check followed by an open is racy when someone can swap a directory for a
// symbolic link in between; where a confined file is opened right after the
// check, openBeneath() does both in one step.

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/errors.h"
#include "base/unique_fd.h"

namespace kv {

// True when `path` equals `base` or lies below it, comparing whole components
// (base "/srv/s1" does not contain "/srv/s10"). Both must be resolved forms.
bool pathWithin(std::string_view base, std::string_view path);

// Opens `rel` below the directory `baseDir` without ever leaving it: no ".."
// above the base, no absolute or symbolic link that points outside, no
// /proc magic links (openat2 with RESOLVE_BENEATH). `flags` and `mode` as for
// open(2); O_CLOEXEC is always added. Without O_DIRECTORY the name must be a
// regular file, and opening never waits: a FIFO, socket or device is refused
// with OsError (EINVAL, "Not a regular file"; EISDIR for a directory) without
// blocking, and the descriptor returned blocks unless `flags` had O_NONBLOCK.
// O_PATH opens any kind without acting on it. Throws OsError (EXDEV for an
// escape).
UniqueFd openBeneath(const std::string& baseDir, const std::string& rel, int flags,
                     mode_t mode = 0666);

// Opens `rel` below the open directory `dirFd` following no symbolic link
// at all, neither on the way nor at its end, and never leaving `dirFd`
// (openat2 with RESOLVE_BENEATH and RESOLVE_NO_SYMLINKS): a link met fails
// with ELOOP, an escape with EXDEV. For one who writes into a directory that
// others may change, a link there must not lead the write anywhere, not even
// elsewhere inside. Otherwise as openBeneath: O_CLOEXEC added, without
// O_DIRECTORY the name must be a regular file and opening never waits.
// `shownDir` names `dirFd` in error messages.
UniqueFd openNoLinksAt(int dirFd, const std::string& rel, int flags, mode_t mode = 0666,
                       const std::string& shownDir = ".");

// Removes the entry `name` of the open directory `parentFd`, which must be a
// directory (not a link to one), with everything below it, never following
// a symbolic link and never leaving the file system it starts on: a mount
// point below it (a bind mount too) is refused with EXDEV, not emptied. A
// tree deeper than 4096 levels is refused with ELOOP. `shownPath` names the
// entry in error messages. The first failure ends the removal with an
// OsError; what was removed stays removed. Used by the daemon and the user
// agent program alike.
void removeTreeAt(int parentFd, const std::string& name, const std::string& shownPath);

// One entry of a failed tree copy: source name, target name, what went wrong.
struct CopyFailure {
  std::string src;
  std::string dst;
  std::string message;
  bool operator==(const CopyFailure&) const = default;
};

// Raised by Global::copytree after the whole tree has been tried, carrying
// every failure in the order they happened. A file error like any other.
class CopyError : public OsError {
 public:
  explicit CopyError(std::vector<CopyFailure> failures);
  const std::vector<CopyFailure>& failures() const { return failures_; }

 private:
  std::vector<CopyFailure> failures_;
};

}  // namespace kv
