// Owner and mode changes of the set-up: the entry check's refusals, warnings
// for operating-system failures, and symbolic links that are not followed.
// Owner changes need root; those tests skip themselves otherwise.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "base/globals.h"
#include "core/kestrovane_perms.h"
#include "core/startup_exit.h"
#include "support/tempdir.h"

namespace kv {
namespace {

class PermsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    allow_ = Global::allowSymlinks;
    skip_ = Global::skipIntegrityCheck;
  }
  void TearDown() override {
    Global::allowSymlinks = allow_;
    Global::skipIntegrityCheck = skip_;
  }
  static void touch(const std::string& p) { std::ofstream(p) << "x"; }
  static struct stat lst(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
  }
  // Runs f, expecting a refusal: status 1 and `text` in the error output.
  template <class F>
  static void expectRefusal(F f, const std::string& text) {
    std::ostringstream out, err;
    try {
      f(out, err);
      ADD_FAILURE() << "no refusal; out: " << out.str();
    } catch (const StartupExit& e) {
      EXPECT_EQ(e.status, 1);
      EXPECT_NE(err.str().find(text), std::string::npos) << err.str();
      EXPECT_EQ(out.str(), "");
    }
  }

  test::TempDir dir_;
  bool allow_ = false, skip_ = true;
};

TEST_F(PermsTest, ChangesOwnerAndModeOfFilesAndDirectories) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::string f = dir_.sub("file"), d = dir_.sub("dir");
  touch(f);
  ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
  struct Case {
    std::string path;
    int uid, gid;
    mode_t mode;
  } cases[] = {{f, 65534, 65534, 0400}, {d, 1, 2, 0751}, {f, 0, 0, 0660}, {d, 3, 4, 0500}};
  for (const auto& c : cases) {
    std::ostringstream out, err;
    chown(c.path, c.uid, c.gid, out, err);
    chmod(c.path, c.mode, out, err);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), "");
    struct stat st = lst(c.path);
    EXPECT_EQ(st.st_uid, static_cast<uid_t>(c.uid)) << c.path;
    EXPECT_EQ(st.st_gid, static_cast<gid_t>(c.gid)) << c.path;
    EXPECT_EQ(st.st_mode & 07777, c.mode) << c.path;
  }
}

TEST_F(PermsTest, MissingPathGivesOneWarningEach) {
  std::ostringstream out, err;
  const std::string p = dir_.sub("nothing");
  chown(p, 0, 0, out, err);
  EXPECT_EQ(out.str().rfind("Warning: Unable to change owner on file: ", 0), 0u) << out.str();
  EXPECT_NE(out.str().find("No such file or directory"), std::string::npos);
  EXPECT_NE(out.str().find(p), std::string::npos);
  out.str("");
  chmod(p, 0700, out, err);
  EXPECT_EQ(out.str().rfind("Warning: Unable to change permissions on file: ", 0), 0u);
  const std::string text = out.str();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  EXPECT_EQ(err.str(), "");
}

// Owner and mode on one entry check: the owner first, so that a set-id bit
// of the mode survives the owner change.
TEST_F(PermsTest, OwnerAndModeTogether) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::string f = dir_.sub("file"), d = dir_.sub("dir");
  touch(f);
  ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
  struct Case {
    std::string path;
    int uid, gid;
    mode_t mode;
  } cases[] = {{f, 65534, 65534, 04750}, {d, 1, 2, 0751}, {f, 0, 0, 0660}, {d, 3, 4, 02770}};
  for (const auto& c : cases) {
    std::ostringstream out, err;
    chownChmod(c.path, c.uid, c.gid, c.mode, out, err);
    EXPECT_EQ(out.str() + err.str(), "") << c.path;
    struct stat st = lst(c.path);
    EXPECT_EQ(st.st_uid, static_cast<uid_t>(c.uid)) << c.path;
    EXPECT_EQ(st.st_gid, static_cast<gid_t>(c.gid)) << c.path;
    EXPECT_EQ(st.st_mode & 07777, c.mode) << c.path;
  }
  // A missing path: the two warnings the separate calls give, in order.
  std::ostringstream out, err;
  const std::string p = dir_.sub("nothing");
  chownChmod(p, 0, 0, 0700, out, err);
  std::ostringstream want, ignored;
  chown(p, 0, 0, want, ignored);
  chmod(p, 0700, want, ignored);
  EXPECT_EQ(out.str(), want.str());
  EXPECT_EQ(err.str(), "");
  // A refusal ends the start as the owner change alone does.
  const std::string l = dir_.sub("link");
  ASSERT_EQ(link(f.c_str(), l.c_str()), 0);
  expectRefusal([&](auto& o, auto& e) { chownChmod(f, 0, 0, 0600, o, e); },
                "Error changing owner on " + f + " (4)\n");
}

TEST_F(PermsTest, HardLinkedFileIsRefused) {
  const std::string f = dir_.sub("file"), l = dir_.sub("link");
  touch(f);
  ASSERT_EQ(::chmod(f.c_str(), 0644), 0);
  ASSERT_EQ(link(f.c_str(), l.c_str()), 0);
  expectRefusal([&](auto& out, auto& err) { chown(f, 0, 0, out, err); },
                "Error changing owner on " + f + " (4)\n");
  expectRefusal([&](auto& out, auto& err) { chmod(f, 0600, out, err); },
                "Error changing owner on " + f + " (4)\n");
  EXPECT_EQ(lst(f).st_mode & 07777, 0644u);
}

// The link itself is what was named: it is refused, and neither the link
// nor what it points at changes.
TEST_F(PermsTest, SymbolicLinkIsRefusedAndNotFollowed) {
  const std::string target = dir_.sub("target"), l = dir_.sub("link");
  ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
  ASSERT_EQ(symlink(target.c_str(), l.c_str()), 0);
  Global::allowSymlinks = false;
  struct stat before = lst(target);
  expectRefusal([&](auto& out, auto& err) { chown(l, 65534, 65534, out, err); },
                "(Not a file or directory)\n");
  expectRefusal([&](auto& out, auto& err) { chmod(l, 0777, out, err); },
                "Error changing owner on " + l + " (mode=");
  struct stat after = lst(target);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_mode, before.st_mode);
}

TEST_F(PermsTest, RefusalShowsTheModeInDecimal) {
  const std::string l = dir_.sub("dangling");
  ASSERT_EQ(symlink("/nonexistent", l.c_str()), 0);
  Global::allowSymlinks = false;
  const std::string mode = std::to_string(lst(l).st_mode);
  expectRefusal([&](auto& out, auto& err) { chown(l, 0, 0, out, err); },
                " " + mode + " (Not a file or directory)");
}

TEST_F(PermsTest, FifoIsRefused) {
  const std::string p = dir_.sub("fifo");
  ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
  expectRefusal([&](auto& out, auto& err) { chmod(p, 0660, out, err); },
                "(Not a file or directory)");
}

TEST_F(PermsTest, AllowedSymlinkToDirectoryChangesTheTarget) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::string target = dir_.sub("target"), l = dir_.sub("link");
  ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
  ASSERT_EQ(symlink(target.c_str(), l.c_str()), 0);
  Global::allowSymlinks = true;
  std::ostringstream out, err;
  chown(l, 65534, 65534, out, err);
  chmod(l, 0751, out, err);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(lst(target).st_uid, 65534u);
  EXPECT_EQ(lst(target).st_mode & 07777, 0751u);
}

TEST_F(PermsTest, AllowedSymlinkToFileWarnsAndChangesNothing) {
  const std::string target = dir_.sub("target"), l = dir_.sub("link");
  touch(target);
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  ASSERT_EQ(symlink(target.c_str(), l.c_str()), 0);
  Global::allowSymlinks = true;
  std::ostringstream out, err;
  chmod(l, 0600, out, err);
  EXPECT_EQ(out.str().rfind("Warning: Unable to change permissions on file: ", 0), 0u) << out.str();
  EXPECT_EQ(lst(target).st_mode & 07777, 0644u);
}

// Three subdirectories and a link to a directory: the link count of 5 is
// what the check expects. Directories whose count differs (as on file
// systems that do not count subdirectory links) pass only while the
// integrity check is skipped.
TEST_F(PermsTest, DirectoryLinkCountCheck) {
  const std::string d = dir_.sub("tree");
  ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
  for (const char* s : {"/a", "/b", "/c"}) ASSERT_EQ(mkdir((d + s).c_str(), 0755), 0);
  ASSERT_EQ(symlink((d + "/a").c_str(), (d + "/l").c_str()), 0);
  touch(d + "/f");
  ASSERT_EQ(lst(d).st_nlink, 5u);

  Global::skipIntegrityCheck = false;
  std::ostringstream out, err;
  checkEntry(d, err);
  chmod(d, 0750, out, err);
  EXPECT_EQ(out.str() + err.str(), "");
  EXPECT_EQ(lst(d).st_mode & 07777, 0750u);

  // /proc/sys reports a link count of 1 whatever it holds, like file
  // systems that do not count subdirectory links.
  const std::string odd = "/proc/sys";
  std::ostringstream o2, e2;
  Global::skipIntegrityCheck = true;
  checkEntry(odd, e2);
  EXPECT_EQ(e2.str(), "");
  Global::skipIntegrityCheck = false;
  ASSERT_EQ(lst(odd).st_nlink, 1u);
  expectRefusal([&](auto&, auto& err) { checkEntry(odd, err); },
                "Error changing owner on " + odd + " (/proc/sys) (Inconsistent directory entry)\n");
}

}  // namespace
}  // namespace kv
