// The free-space figures of a file system (read from a real tmpfs of a known
// size) and the two rules held to them: an unpack's (a twentieth of the free
// space stays free) and a download's (a twentieth of the whole file system
// stays free), each over a table of figures at and around its edges.

#include "base/diskspace.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "support/fulldisk.h"
#include "support/tempdir.h"

namespace kv {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(DiskSpace, ReadsTheFiguresOfTheFileSystem) {
  test::FullDisk disk;
  if (!disk.ok()) GTEST_SKIP() << disk.why();
  const diskspace::Figures before = diskspace::read(disk.path());
  EXPECT_EQ(before.size, 64u * 1024) << "the tmpfs is mounted with size=64k";
  EXPECT_GT(before.free, 0u);
  EXPECT_LE(before.free, before.size);
  disk.fill();
  const diskspace::Figures after = diskspace::read(disk.path());
  EXPECT_EQ(after.size, before.size);
  EXPECT_EQ(after.free, 0u);
}

TEST(DiskSpace, AMissingDirectoryIsAnOsError) {
  test::TempDir dir;
  const std::string missing = dir.sub("gone");
  try {
    (void)diskspace::read(missing);
    ADD_FAILURE() << "no error for " << missing;
  } catch (const OsError& e) {
    EXPECT_EQ(e.code(), ENOENT);
    EXPECT_NE(std::string(e.what()).find(missing), std::string::npos) << e.what();
  }
}

TEST(DiskSpace, UnpackRule) {
  struct Case {
    std::uint64_t bytes;
    std::uint64_t free;
    std::optional<std::string> refusal;
  };
  const std::vector<Case> cases = {
      {950, 1000, std::nullopt},
      {951, 1000, "951 bytes unpacked, more than 95 % of the 1000 bytes free"},
      {0, 0, std::nullopt},
      {1, 0, "1 bytes unpacked, more than 95 % of the 0 bytes free"},
      // Below twenty bytes free a twentieth rounds down to nothing.
      {19, 19, std::nullopt},
      {20, 19, "20 bytes unpacked, more than 95 % of the 19 bytes free"},
      {19, 20, std::nullopt},
      {20, 20, "20 bytes unpacked, more than 95 % of the 20 bytes free"},
      {kMax - kMax / 20, kMax, std::nullopt},
      {kMax, kMax,
       std::to_string(kMax) + " bytes unpacked, more than 95 % of the " + std::to_string(kMax) +
           " bytes free"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bytes) + " of " + std::to_string(c.free));
    EXPECT_EQ(diskspace::unpackUsable(c.free) >= c.bytes, !c.refusal);
    EXPECT_EQ(diskspace::unpackRefusal(c.bytes, c.free), c.refusal);
  }
}

TEST(DiskSpace, DownloadRule) {
  const auto refused = [](std::uint64_t bytes, std::uint64_t free, std::uint64_t size) {
    return "not enough free space: " + std::to_string(bytes) +
           " bytes more would leave less than 5 % of the file system free (" +
           std::to_string(free) + " of " + std::to_string(size) + " bytes free)";
  };
  struct Case {
    std::uint64_t bytes;
    diskspace::Figures fs;
    bool refuses;
  };
  const std::vector<Case> cases = {
      // A file system of 1000 bytes keeps 50.
      {50, {100, 1000}, false},
      {51, {100, 1000}, true},
      {0, {50, 1000}, false},
      {1, {50, 1000}, true},
      // Already inside the reserve: not even an empty body.
      {0, {49, 1000}, true},
      {950, {1000, 1000}, false},
      {951, {1000, 1000}, true},
      // The reserve is of the file system's size, not of what is free.
      {95, {100, 2000}, true},
      {0, {100, 2000}, false},
      // Below twenty bytes a twentieth rounds down to nothing.
      {0, {0, 19}, false},
      {1, {0, 19}, true},
      {kMax - kMax / 20, {kMax, kMax}, false},
      {kMax - kMax / 20 + 1, {kMax, kMax}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bytes) + " with " + std::to_string(c.fs.free) + " of " +
                 std::to_string(c.fs.size));
    const std::optional<std::string> want =
        c.refuses ? std::optional(refused(c.bytes, c.fs.free, c.fs.size)) : std::nullopt;
    EXPECT_EQ(diskspace::downloadRefusal(c.bytes, c.fs), want);
  }
}

}  // namespace
}  // namespace kv
