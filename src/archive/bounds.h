#pragma once
// The bounds every archive the daemon unpacks or sets a server up from is
// held to, whoever unpacks it (the unpack command, a template set-up): an
// archive can claim a thousand times its own size, and unpacking it would
// fill the disk every server shares.
//   - at most kMaxMembers members, whatever their size: each member is a
//     file to create, and a check holds every name in memory;
//   - the members' sizes add up to what the unpack rule of base/diskspace.h
//     allows of the free space of the target file system: all but a
//     twentieth, which stays for the servers and the daemon's own files.
// The member count is the zip reader's business, so it lives here; the
// free-space rule sits beside the download's in base, where the daemon's
// other writers of large files find it too.

#include <cstdint>
#include <optional>
#include <string>

namespace kv::archivebounds {

inline constexpr std::uint64_t kMaxMembers = 100'000;

// Why an archive of `count` members that unpack to `bytes` is refused on a
// file system with `space` bytes free (diskspace::read's `free`); nullopt
// when it is within bounds. `bytes` is looked at only when the count is
// within bounds.
std::optional<std::string> refusal(std::uint64_t count, std::uint64_t bytes, std::uint64_t space);

}  // namespace kv::archivebounds
