#include "archive/ziparchive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/process.h"
#include "support/process.h"
#include "support/tempdir.h"
#include "support/zipcraft.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

// Packs the files below `dir` into `archive` with the zip program.
void zipDir(const std::string& dir, const std::string& archive) {
  SpawnOptions o;
  o.argv = {"zip", "-qr", archive, "."};
  o.cwd = dir;
  Process p = Process::spawn(o);
  Collected c = collect(p);
  ASSERT_TRUE(c.status && c.status->exited() && c.status->exitCode() == 0) << c.err;
}

std::string errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const OsError& e) {
    return e.what();
  }
  return "(no error)";
}

class ZipArchiveTest : public ::testing::Test {
 protected:
  test::TempDir tmp;
};

TEST_F(ZipArchiveTest, ReadsARootMemberByItsExactName) {
  tmp.write("src/template.conf", "[general]\nname = Survival\n");
  tmp.write("src/world/template.conf", "nested");
  zipDir(tmp.sub("src"), tmp.sub("t.zip"));
  ZipArchive z(tmp.sub("t.zip"));
  EXPECT_EQ(z.readMember("template.conf", 1024), "[general]\nname = Survival\n");
  EXPECT_EQ(z.readMember("world/template.conf", 1024), "nested");
  EXPECT_EQ(errorOf([&] { z.readMember("TEMPLATE.CONF", 1024); }),
            "There is no item named 'TEMPLATE.CONF' in the archive");
}

TEST_F(ZipArchiveTest, AMemberOnlyInASubdirectoryIsNotTheRootMember) {
  tmp.write("src/sub/template.conf", "x");
  zipDir(tmp.sub("src"), tmp.sub("t.zip"));
  EXPECT_EQ(errorOf([&] { ZipArchive(tmp.sub("t.zip")).readMember("template.conf", 1024); }),
            "There is no item named 'template.conf' in the archive");
}

TEST_F(ZipArchiveTest, ReadsNoMoreThanTheLimit) {
  tmp.write("src/big.conf", std::string(5000, 'a'));
  zipDir(tmp.sub("src"), tmp.sub("t.zip"));
  ZipArchive z(tmp.sub("t.zip"));
  EXPECT_EQ(z.readMember("big.conf", 5000).size(), 5000u);
  EXPECT_EQ(errorOf([&] { z.readMember("big.conf", 4999); }),
            "Member 'big.conf' is larger than 4999 bytes");
}

TEST_F(ZipArchiveTest, RefusesFilesThatAreNoArchives) {
  tmp.write("fake.zip", "this is not a zip archive at all");
  EXPECT_EQ(errorOf([&] { ZipArchive z(tmp.sub("fake.zip")); }), "Not a zip archive");
  EXPECT_EQ(errorOf([&] { ZipArchive z(tmp.sub("missing.zip")); }),
            "[Errno 2] No such file or directory: '" + tmp.sub("missing.zip") + "'");
}

// "name link dir" per member, in the order members() gives them.
std::vector<std::string> listing(const std::string& path) {
  std::vector<std::string> out;
  for (const ZipArchive::Member& m : ZipArchive(path).members())
    out.push_back(m.name + (m.isLink ? " link" : "") + (m.isDir ? " dir" : ""));
  return out;
}

TEST_F(ZipArchiveTest, MembersComeInCentralDirectoryOrderWithTheirKinds) {
  using test::ZipEntry;
  test::writeZip(tmp.sub("t.zip"), {{"z.txt", "z"},
                                    {"a/", "", ZipEntry::Dir},
                                    {"l", "/outside", ZipEntry::Link},
                                    {"a/b.txt", "b"},
                                    {"../up", "u"},
                                    {"d2", "", ZipEntry::Dir}});
  EXPECT_EQ(listing(tmp.sub("t.zip")),
            (std::vector<std::string>{"z.txt", "a/ dir", "l link", "a/b.txt", "../up", "d2 dir"}));
}

TEST_F(ZipArchiveTest, MemberNamesAreTheStoredBytes) {
  const std::string latin = "caf\xe9.txt";  // not UTF-8
  const std::string utf8 = "caf\xc3\xa9.txt";
  test::writeZip(tmp.sub("t.zip"), {{latin, "1"}, {utf8, "2"}, {"back\\slash", "3"}});
  EXPECT_EQ(listing(tmp.sub("t.zip")), (std::vector<std::string>{latin, utf8, "back\\slash"}));
}

TEST_F(ZipArchiveTest, EmptyArchiveHasNoMembers) {
  test::writeZip(tmp.sub("t.zip"), {});
  EXPECT_TRUE(ZipArchive(tmp.sub("t.zip")).members().empty());
}

TEST_F(ZipArchiveTest, ListsWhatTheZipProgramWrote) {
  tmp.write("src/world/level.dat", "x");
  tmp.write("src/world/region/r.0.0.mca", "y");
  zipDir(tmp.sub("src"), tmp.sub("t.zip"));
  std::vector<std::string> names = listing(tmp.sub("t.zip"));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"world/ dir", "world/level.dat", "world/region/ dir",
                                             "world/region/r.0.0.mca"}));
}

TEST_F(ZipArchiveTest, ADamagedDirectoryIsAnError) {
  test::writeZip(tmp.sub("t.zip"), {{"a.txt", std::string(100, 'a')}, {"b.txt", "b"}});
  std::string bytes;
  {
    std::ifstream in(tmp.sub("t.zip"), std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Cut the archive inside its central directory.
  const std::size_t cd = bytes.find("PK\x01\x02");
  ASSERT_NE(cd, std::string::npos);
  std::ofstream(tmp.sub("cut.zip"), std::ios::binary) << bytes.substr(0, cd + 10);
  EXPECT_NE(errorOf([&] { ZipArchive(tmp.sub("cut.zip")).members(); }), "(no error)");
}

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST_F(ZipArchiveTest, SizesAreWhatTheCentralDirectoryClaims) {
  using test::ZipEntry;
  test::writeZip(tmp.sub("t.zip"), {{"a.txt", "abc"},
                                    {"d/", "", ZipEntry::Dir},
                                    {"big", "x", ZipEntry::File, 5'000'000'000},
                                    {"claims less", std::string(100, 'y'), ZipEntry::File, 1},
                                    {"huge", "x", ZipEntry::File, kMax - 1}});
  const ZipArchive z(tmp.sub("t.zip"), ZipArchive::Open::CentralDirectory);
  std::vector<std::uint64_t> sizes;
  for (const ZipArchive::Member& m : z.members()) sizes.push_back(m.size);
  EXPECT_EQ(sizes, (std::vector<std::uint64_t>{3, 0, 5'000'000'000, 1, kMax - 1}));
  EXPECT_EQ(z.memberCount(), 5u);
  EXPECT_EQ(ZipArchive::unpackedSize(z.members()), kMax);
}

TEST(ZipUnpackedSize, SumsAndStopsAtTheLargestValue) {
  const std::vector<std::pair<std::vector<std::uint64_t>, std::uint64_t>> cases = {
      {{}, 0},
      {{1, 2, 3}, 6},
      {{kMax, 0}, kMax},
      {{kMax - 1, 1}, kMax},
      {{kMax - 1, 2}, kMax},  // would wrap to 0
      {{1ull << 63, 1ull << 63}, kMax},
      {{1ull << 63, 1ull << 62}, (1ull << 63) + (1ull << 62)},
  };
  for (const auto& [sizes, want] : cases) {
    std::vector<ZipArchive::Member> members;
    std::string shown;
    for (std::uint64_t n : sizes) {
      members.push_back({"m", false, false, n});
      shown += std::to_string(n) + " ";
    }
    EXPECT_EQ(ZipArchive::unpackedSize(members), want) << shown;
  }
}

TEST_F(ZipArchiveTest, ManyEmptyFilesMakeAValidArchive) {
  // Past 65,535 members the end records are zip64 ones.
  for (std::uint64_t count : {0ull, 3ull, 70'000ull}) {
    test::writeZipOfEmptyFiles(tmp.sub("many.zip"), count);
    const test::RunResult r = test::runProgram({"unzip", "-tqq", tmp.sub("many.zip")});
    EXPECT_EQ(r.status, count == 0 ? 1 : 0) << count << ": " << r.out << r.err;
    const ZipArchive z(tmp.sub("many.zip"));
    EXPECT_EQ(z.memberCount(), count);
    const auto members = z.members();
    ASSERT_EQ(members.size(), count);
    if (count) {
      EXPECT_EQ(members.back().name, "m" + std::to_string(count - 1));
    }
  }
}

// An archive read through a function over its bytes, recording each read.
struct BytesReader {
  std::string bytes;
  std::vector<std::pair<std::uint64_t, std::size_t>> reads;
  ZipArchive::ReadAt fn() {
    return [this](std::uint64_t offset, char* buf, std::size_t n) {
      reads.emplace_back(offset, n);
      if (offset >= bytes.size()) return std::size_t{0};
      const std::size_t k = std::min<std::size_t>(n, bytes.size() - offset);
      std::memcpy(buf, bytes.data() + offset, k);
      return k;
    };
  }
};

TEST_F(ZipArchiveTest, ReadsThroughAFunctionAsFromTheFile) {
  // Small enough for one read of the tail, and big enough that the central
  // directory lies before it.
  for (std::uint64_t count : {2ull, 70'000ull}) {
    test::writeZipOfEmptyFiles(tmp.sub("t.zip"), count);
    BytesReader r{tmp.read("t.zip"), {}};
    const ZipArchive z("shown name", r.bytes.size(), r.fn());
    EXPECT_EQ(z.path(), "shown name");
    EXPECT_EQ(z.memberCount(), count);
    std::vector<std::string> got, want;
    for (const auto& m : z.members()) got.push_back(m.name);
    for (const auto& m : ZipArchive(tmp.sub("t.zip")).members()) want.push_back(m.name);
    EXPECT_EQ(got, want) << count;
    ASSERT_FALSE(r.reads.empty());
    for (const auto& [offset, n] : r.reads) EXPECT_LE(offset + n, r.bytes.size()) << count;
  }
}

TEST_F(ZipArchiveTest, TheReadersErrorIsTheArchivesError) {
  test::writeZip(tmp.sub("t.zip"), {{"a", "a"}});
  const std::string bytes = tmp.read("t.zip");
  EXPECT_EQ(errorOf([&] {
              ZipArchive z("t.zip", bytes.size(),
                           [](std::uint64_t, char*, std::size_t) -> std::size_t {
                             throw OsError(32, "Broken pipe", "t.zip");
                           });
            }),
            "[Errno 32] Broken pipe: 't.zip'");
  BytesReader empty{"", {}};
  EXPECT_EQ(errorOf([&] { ZipArchive z("e.zip", 0, empty.fn()); }), "Not a zip archive");
  BytesReader zeros{std::string(200, '\0'), {}};
  EXPECT_EQ(errorOf([&] { ZipArchive z("z.zip", zeros.bytes.size(), zeros.fn()); }),
            "Not a zip archive");
  // A file that ends before the size it was said to have.
  BytesReader cut{bytes.substr(0, bytes.size() - 10), {}};
  EXPECT_NE(errorOf([&] { ZipArchive z("c.zip", bytes.size(), cut.fn()); }), "(no error)");
}

TEST_F(ZipArchiveTest, LocalHeadersAreComparedOnlyWhenAskedAsFromTheFile) {
  // A local header that names its member otherwise than the central
  // directory does.
  test::writeZip(tmp.sub("t.zip"), {{"okxyz", "data"}, {"b", "b"}});
  std::string bytes = tmp.read("t.zip");
  bytes.replace(bytes.find("okxyz"), 5, "../ev");
  tmp.write("t.zip", bytes);
  const std::vector<std::string> names{"okxyz", "b"};
  const auto namesOf = [](const ZipArchive& z) {
    std::vector<std::string> out;
    for (const auto& m : z.members()) out.push_back(m.name);
    return out;
  };
  for (const ZipArchive::Open how :
       {ZipArchive::Open::Checked, ZipArchive::Open::CentralDirectory}) {
    const bool checked = how == ZipArchive::Open::Checked;
    BytesReader r{bytes, {}};
    const std::string byFunction =
        errorOf([&] { EXPECT_EQ(namesOf(ZipArchive("t.zip", bytes.size(), r.fn(), how)), names); });
    const std::string byPath =
        errorOf([&] { EXPECT_EQ(namesOf(ZipArchive(tmp.sub("t.zip"), how)), names); });
    EXPECT_EQ(byFunction, byPath) << checked;
    EXPECT_EQ(byFunction != "(no error)", checked) << byFunction;
  }
  // Unless asked, only the central directory is read.
  BytesReader r{bytes, {}};
  EXPECT_EQ(namesOf(ZipArchive("t.zip", bytes.size(), r.fn())), names);
}

TEST_F(ZipArchiveTest, AnArchiveReadThroughAFunctionMoves) {
  test::writeZip(tmp.sub("t.zip"), {{"a", "a"}, {"b", "b"}});
  BytesReader r{tmp.read("t.zip"), {}};
  ZipArchive moved("t.zip", r.bytes.size(), r.fn());
  ZipArchive other(tmp.sub("t.zip"));
  // Replaces an archive that reads through its own function, too.
  ZipArchive target("t.zip", r.bytes.size(), r.fn());
  target = std::move(moved);
  other = std::move(target);
  EXPECT_EQ(other.memberCount(), 2u);
  EXPECT_EQ(other.readMember("b", 10), "b");
}

TEST(ZipMemberName, EscapingNames) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"../a", true},     {"..\\a", true},   {"/a", true},  {"\\a", true},   {"a/../b", true},
      {"a\\..\\b", true}, {"a/..\\b", true}, {"..", false}, {"a/..", false}, {"..a", false},
      {"a..b/c", false},  {"a/..b", false},  {"", false},   {"./a", false},  {"a/./b", false},
  };
  for (const auto& [name, escapes] : cases)
    EXPECT_EQ(ZipArchive::escapingName(name), escapes) << name;
}

TEST(ZipMemberName, RefusedNamesForPlacing) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"files/../x", true},     {"files/a/./b", true}, {"files/a/..", true},
      {"/files/x", true},       {"files/.", true},     {"..\\x", true},
      {"files/.hidden", false}, {"files/..x", false},  {"files//etc/x", false},
      {"files/a/b", false},     {"files/", false},     {"a..b", false},
  };
  for (const auto& [name, refused] : cases)
    EXPECT_EQ(ZipArchive::refusedName(name), refused) << name;
}

TEST_F(ZipArchiveTest, AMemberIsStreamedInBlocks) {
  std::string big(300 * 1024 + 7, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  tmp.write("src/world/big.dat", big);
  tmp.write("src/small", "s");
  zipDir(tmp.sub("src"), tmp.sub("t.zip"));
  ZipArchive z(tmp.sub("t.zip"));
  auto byName = z.openMember("world/big.dat");
  ASSERT_TRUE(byName);
  std::string got;
  char buf[4096];
  for (std::size_t n; (n = byName->read(buf, sizeof buf)) > 0;) got.append(buf, n);
  EXPECT_EQ(got, big);
  EXPECT_FALSE(z.openMember("World/big.dat"));
  const auto members = z.members();
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (members[i].name != "small") continue;
    ZipArchive::MemberStream m = z.openMember(i);
    EXPECT_EQ(m.read(buf, sizeof buf), 1u);
    EXPECT_EQ(buf[0], 's');
    EXPECT_EQ(m.read(buf, sizeof buf), 0u);
  }
}

}  // namespace
}  // namespace kv
