#pragma once
// The symbolic links of a directory tree that lead outside it. A server's
// directory keeps its links as links when it moves, but one whose target lies
// outside the directory is neither packed nor unpacked: what it points to is
// not the server's.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kv {

// The target of the link at `rel` (a "/"-separated path below the
// directory), or none when there is no link there.
using LinkReader = std::function<std::optional<std::string>(const std::string& rel)>;
// Whether the link at `rel` with the target text `target` leads outside the
// directory: an absolute or empty target, a ".." that climbs above the
// directory, or more than 40 links on the way. Links met on the way are
// resolved through `readLink` as the kernel would, so a link to "." does
// not hide a climb ("up -> .", "x -> up/.."); the target's content is never
// looked at.
bool linkLeavesDir(const std::string& rel, const std::string& target, const LinkReader& readLink);
// The links below the directory `dir` that lead outside it, as paths
// relative to it, found without following any link. Throws OsError when the
// directory cannot be read.
std::vector<std::string> outsideLinksBelow(const std::string& dir);
// Of the links `links` (path below the directory -> target text, every link
// of the tree), those that lead outside it, in the map's order.
std::vector<std::string> leavingLinks(const std::map<std::string, std::string>& links);

}  // namespace kv
