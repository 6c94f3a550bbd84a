#pragma once
// Zip archives built member by member for tests, with what the zip program
// will not write: names as raw bytes (not valid UTF-8, "../" or "/" in
// front), symbolic-link members (Unix S_IFLNK in the external attributes),
// sizes in the central directory that the data does not have, and entries
// in any order. Written by Python's zipfile module.
//
//   writeZip(dir.sub("evil.zip"), {{"l", "/tmp/out", ZipEntry::Link}, {"l/x", "x"}});

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kv::test {

struct ZipEntry {
  enum Kind { File, Dir, Link };
  std::string name;  // stored byte for byte
  std::string data;  // a link's target for Link
  Kind kind = File;
  // The uncompressed size the central directory claims (zip64 beyond 32
  // bits); none: the data's own. The local header keeps the true size.
  std::optional<std::uint64_t> claimedSize{};
};

// Writes the archive (stored, not compressed) in the order given; fails the
// test when the writer fails.
void writeZip(const std::string& path, const std::vector<ZipEntry>& entries);

// Writes a valid archive of `count` empty files "m0", "m1", ... (zip64 end
// records beyond 65,535 members), quickly: for archives too big to build
// member by member.
void writeZipOfEmptyFiles(const std::string& path, std::uint64_t count);

}  // namespace kv::test
