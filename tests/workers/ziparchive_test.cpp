/*
 * Exercises ZipArchive against real archives: each successful read starts from files written under
 * a temporary directory, packed by the external zip program, then opened and read by member name.
 * The zip program must therefore be runnable where the tests run. Failures are checked by
 * comparing the exact text of the thrown OsError.
 */
#include "workers/ziparchive.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/errors.h"
#include "base/process.h"
#include "support/tempdir.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

void write(const std::string& p, const std::string& data) {
  fs::create_directories(fs::path(p).parent_path());
  // The temporary stream closes at the end of this statement, so the data is on file before zip is
  // started.
  std::ofstream(p, std::ios::binary) << data;
}

// Packs the files below `dir` into `archive` with the zip program.
void zipDir(const std::string& dir, const std::string& archive) {
  SpawnOptions o;
  o.argv = {"zip", "-qr", archive, "."};
  // Running inside `dir` and packing "." makes member names relative to it:
  // src/world/template.conf is stored under world/template.conf. A relative `archive` path would
  // also resolve against `dir`.
  o.cwd = dir;
  Process p = Process::spawn(o);
  Collected c = collect(p);
  ASSERT_TRUE(c.status && c.status->exited() && c.status->exitCode() == 0) << c.err;
}

// Turns a throw into a comparable string. Exceptions other than OsError pass through and fail the
// test.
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
  // Lookup is case-sensitive.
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
  // The limit is inclusive: 5000 bytes pass at 5000, while 4999 throws instead of returning
  // truncated data.
  EXPECT_EQ(errorOf([&] { z.readMember("big.conf", 4999); }),
            "Member 'big.conf' is larger than 4999 bytes");
}

TEST_F(ZipArchiveTest, RefusesFilesThatAreNoArchives) {
  write(tmp.sub("fake.zip"), "this is not a zip archive at all");
  // Both errors come from the constructor, before a member is requested.
  EXPECT_EQ(errorOf([&] { ZipArchive z(tmp.sub("fake.zip")); }), "Not a zip archive");
  EXPECT_EQ(errorOf([&] { ZipArchive z(tmp.sub("missing.zip")); }),
            "[Errno 2] No such file or directory: '" + tmp.sub("missing.zip") + "'");
}

}  // namespace
}  // namespace kv
