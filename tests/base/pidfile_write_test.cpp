// Writing a pid file: whole or not at all, also on a full disk, and never a
// temporary file left behind.

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/pidfile.h"
#include "support/files.h"
#include "support/fulldisk.h"
#include "support/tempdir.h"

namespace kv {
namespace {

using kv::test::readFile;

// The names in `dir`, "." and ".." left out.
std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

TEST(PidFileWrite, ReplacesTheFileWholeAndLeavesNothingElse) {
  test::TempDir dir;
  const std::string path = dir.sub("7.pid");
  writePidFile(path, 4321);
  EXPECT_EQ(readFile(path), "4321");
  writePidFile(path, 99);
  EXPECT_EQ(readFile(path), "99");
  // A link at the name is replaced, not written through.
  std::ofstream(dir.sub("target")) << "keep";
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::symlink("target", path.c_str()), 0);
  writePidFile(path, 12);
  EXPECT_EQ(readFile(path), "12");
  EXPECT_EQ(dir.read("target"), "keep");
  EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"7.pid", "target"}));
}

// On a full disk the write fails and the name holds what it held before,
// or nothing: never an empty file, which a later run would read as "no
// process" and start a second copy of the server.
TEST(PidFileWrite, AFullDiskLeavesTheOldFileOrNone) {
  test::FullDisk disk;
  if (!disk.ok()) GTEST_SKIP() << disk.why();
  std::ofstream(disk.sub("1.pid")) << "4321";
  ASSERT_TRUE(disk.fill());
  struct Case {
    std::string name;
    std::string before;  // "" for no file
  };
  const std::vector<Case> cases = {{"2.pid", ""}, {"1.pid", "4321"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = disk.sub(c.name);
    bool threw = false;
    try {
      writePidFile(path, 5678);
    } catch (const OsError& e) {
      threw = true;
      EXPECT_NE(std::string(e.what()).find(c.name), std::string::npos) << e.what();
    }
    if (threw) {
      EXPECT_EQ(exists(path), !c.before.empty());
      if (!c.before.empty()) {
        EXPECT_EQ(readFile(path), c.before);
      }
    } else {
      EXPECT_EQ(readFile(path), "5678");
    }
  }
  EXPECT_TRUE(!exists(disk.sub("2.pid"))) << "a fresh name on a full disk stays missing";
  EXPECT_EQ(names(disk.path()), (std::vector<std::string>{".fill", "1.pid"}));
}

}  // namespace
}  // namespace kv
