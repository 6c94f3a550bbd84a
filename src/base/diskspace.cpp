#include "base/diskspace.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <limits>

#include "base/errors.h"

namespace kv::diskspace {

namespace {

// The share of its file system that a download always leaves free.
constexpr std::uint64_t kReserveDivisor = 20;

// blocks × unit, held at the largest value rather than wrapping.
std::uint64_t bytesOf(std::uint64_t blocks, std::uint64_t unit) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return unit != 0 && blocks > kMax / unit ? kMax : blocks * unit;
}

}  // namespace

Figures read(const std::string& dir) {
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0) throw OsError::fromErrno(errno, dir);
  const std::uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
  return {bytesOf(st.f_bavail, unit), bytesOf(st.f_blocks, unit)};
}

std::optional<std::string> unpackRefusal(std::uint64_t bytes, std::uint64_t free) {
  if (bytes <= unpackUsable(free)) return std::nullopt;
  return std::to_string(bytes) + " bytes unpacked, more than 95 % of the " + std::to_string(free) +
         " bytes free";
}

std::optional<std::string> downloadRefusal(std::uint64_t bytes, const Figures& fs) {
  const std::uint64_t reserve = fs.size / kReserveDivisor;
  if (fs.free >= reserve && fs.free - reserve >= bytes) return std::nullopt;
  return "not enough free space: " + std::to_string(bytes) +
         " bytes more would leave less than 5 % of the file system free (" +
         std::to_string(fs.free) + " of " + std::to_string(fs.size) + " bytes free)";
}

}  // namespace kv::diskspace
