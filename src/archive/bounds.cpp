#include "archive/bounds.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <limits>

#include "base/errors.h"

namespace kv::archivebounds {

std::uint64_t freeSpace(const std::string& dir) {
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0) throw OsError::fromErrno(errno, dir);
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t blocks = st.f_bavail;
  const std::uint64_t size = st.f_frsize;
  return size != 0 && blocks > kMax / size ? kMax : blocks * size;
}

std::optional<std::string> refusal(std::uint64_t count, std::uint64_t bytes, std::uint64_t space) {
  if (count > kMaxMembers)
    return std::to_string(count) + " members, more than " + std::to_string(kMaxMembers);
  if (bytes > usable(space))
    return std::to_string(bytes) + " bytes unpacked, more than 95 % of the " +
           std::to_string(space) + " bytes free";
  return std::nullopt;
}

}  // namespace kv::archivebounds
