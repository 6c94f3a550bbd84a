/*
 * Checks the member count first, then leaves the size to the free-space rule; exactly kMaxMembers
 * members still pass.
 */
#include "archive/bounds.h"

#include "base/diskspace.h"

namespace kv::archivebounds {

std::optional<std::string> refusal(std::uint64_t count, std::uint64_t bytes, std::uint64_t space) {
  if (count > kMaxMembers)
    return std::to_string(count) + " members, more than " + std::to_string(kMaxMembers);
  return diskspace::unpackRefusal(bytes, space);
}

}  // namespace kv::archivebounds
