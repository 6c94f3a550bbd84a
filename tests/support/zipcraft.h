#pragma once
// Zip archives built member by member for tests, with what the zip program
// will not write: names as raw bytes (not valid UTF-8, "../" or "/" in
// front), symbolic-link members (Unix S_IFLNK in the external attributes)
// and entries in any order. Written by Python's zipfile module.
//
//   writeZip(dir.sub("evil.zip"), {{"l", "/tmp/out", ZipEntry::Link}, {"l/x", "x"}});

#include <string>
#include <vector>

namespace kv::test {

struct ZipEntry {
  enum Kind { File, Dir, Link };
  std::string name;  // stored byte for byte
  std::string data;  // a link's target for Link
  Kind kind = File;
};

// Writes the archive (stored, not compressed) in the order given; fails the
// test when the writer fails.
void writeZip(const std::string& path, const std::vector<ZipEntry>& entries);

}  // namespace kv::test
