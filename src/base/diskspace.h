#pragma once
// The free space of a file system, and the two rules that keep part of it
// free for the servers and the daemon's own files when something large is
// written there:
//   - an unpack (an archive unpacked into a server directory, a template set
//     up from one) may fill all but a twentieth of the space that is free;
//   - a download leaves a twentieth of the whole file system free: it is
//     checked before each block it writes, so a reserve of what happens to
//     be free would shrink with every block.
// The rules take the figures as arguments; read() gives them for a
// directory.

#include <cstdint>
#include <optional>
#include <string>

namespace kv::diskspace {

struct Figures {
  std::uint64_t free = 0;  // bytes an unprivileged account may still write
  std::uint64_t size = 0;  // bytes the file system holds in all
};

// The figures of the file system that holds `dir` (any path on it). Throws
// OsError.
Figures read(const std::string& dir);

// What an unpack may fill of `free` bytes.
inline std::uint64_t unpackUsable(std::uint64_t free) {
  return free - free / 20;
}

// Why an unpack of `bytes` is refused with `free` bytes free; nullopt when
// it fits.
std::optional<std::string> unpackRefusal(std::uint64_t bytes, std::uint64_t free);

// Why `bytes` more of a download are refused on a file system of these
// figures; nullopt when they leave the reserve free.
std::optional<std::string> downloadRefusal(std::uint64_t bytes, const Figures& fs);

}  // namespace kv::diskspace
