#include "archive/ziparchive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/process.h"
#include "support/tempdir.h"
#include "support/zipcraft.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

void write(const std::string& p, const std::string& data) {
  fs::create_directories(fs::path(p).parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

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
  write(tmp.sub("src/template.conf"), "[general]\nname = Survival\n");
  write(tmp.sub("src/world/template.conf"), "nested");
  zipDir(tmp.sub("src"), tmp.sub("t.zip"));
  ZipArchive z(tmp.sub("t.zip"));
  EXPECT_EQ(z.readMember("template.conf", 1024), "[general]\nname = Survival\n");
  EXPECT_EQ(z.readMember("world/template.conf", 1024), "nested");
  EXPECT_EQ(errorOf([&] { z.readMember("TEMPLATE.CONF", 1024); }),
            "There is no item named 'TEMPLATE.CONF' in the archive");
}

TEST_F(ZipArchiveTest, AMemberOnlyInASubdirectoryIsNotTheRootMember) {
  write(tmp.sub("src/sub/template.conf"), "x");
  zipDir(tmp.sub("src"), tmp.sub("t.zip"));
  EXPECT_EQ(errorOf([&] { ZipArchive(tmp.sub("t.zip")).readMember("template.conf", 1024); }),
            "There is no item named 'template.conf' in the archive");
}

TEST_F(ZipArchiveTest, ReadsNoMoreThanTheLimit) {
  write(tmp.sub("src/big.conf"), std::string(5000, 'a'));
  zipDir(tmp.sub("src"), tmp.sub("t.zip"));
  ZipArchive z(tmp.sub("t.zip"));
  EXPECT_EQ(z.readMember("big.conf", 5000).size(), 5000u);
  EXPECT_EQ(errorOf([&] { z.readMember("big.conf", 4999); }),
            "Member 'big.conf' is larger than 4999 bytes");
}

TEST_F(ZipArchiveTest, RefusesFilesThatAreNoArchives) {
  write(tmp.sub("fake.zip"), "this is not a zip archive at all");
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
  write(tmp.sub("src/world/level.dat"), "x");
  write(tmp.sub("src/world/region/r.0.0.mca"), "y");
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

TEST(ZipMemberName, EscapingNames) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"../a", true},     {"..\\a", true},   {"/a", true},  {"\\a", true},   {"a/../b", true},
      {"a\\..\\b", true}, {"a/..\\b", true}, {"..", false}, {"a/..", false}, {"..a", false},
      {"a..b/c", false},  {"a/..b", false},  {"", false},   {"./a", false},  {"a/./b", false},
  };
  for (const auto& [name, escapes] : cases)
    EXPECT_EQ(ZipArchive::escapingName(name), escapes) << name;
}

}  // namespace
}  // namespace kv
