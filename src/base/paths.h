#pragma once
// Path resolution and confinement, and the tree copy of server templates.
//
// resolvePath() is a realpath that never fails: it follows every symbolic
// link in the part of the name that exists and keeps the rest as written.
// Global::jail (declared in globals.h, defined in paths.cpp) builds on it.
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

// Brings `path` into resolved form: absolute (a relative name is taken from
// the current working directory; an empty one is the working directory),
// every symbolic link in the existing part followed (links inside link
// targets too; an absolute target replaces what came before), components from
// the first missing one on kept as written, and ".", ".." and repeated
// slashes collapsed. A component that cannot be examined counts as no link. A
// loop of links (or an absurdly deep chain of them) ends the resolution: what
// was resolved so far is joined with the rest as written.
std::string resolvePath(std::string_view path);

// True when `path` equals `base` or lies below it, comparing whole components
// (base "/srv/s1" does not contain "/srv/s10"). Both must be resolved forms.
bool pathWithin(std::string_view base, std::string_view path);

// Opens `rel` below the directory `baseDir` without ever leaving it: no ".."
// above the base, no absolute or symbolic link that points outside, no
// /proc magic links (openat2 with RESOLVE_BENEATH). `flags` and `mode` as for
// open(2); O_CLOEXEC is always added. Throws OsError (EXDEV for an escape).
UniqueFd openBeneath(const std::string& baseDir, const std::string& rel, int flags,
                     mode_t mode = 0666);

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
