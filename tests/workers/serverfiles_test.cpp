/*
 * Exercises deleteBaseDir against a real temporary tree, checking both what is left on disk and
 * the exact lines logged. The fixture builds a servers directory holding server 5 and, beside it,
 * an outside directory that has to survive. Tests shape a request with req(), pass it through
 * run(), then look at the file system and the captured log. Plain mode is checked on direct
 * deletion and its refusals, multi-user mode on the calls a fake user agent records.
 */
#include "workers/serverfiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/errors.h"
#include "support/fake_useragent.h"
#include "support/log_capture.h"
#include "support/tempdir.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

void touch(const std::string& p) {
  std::ofstream(p) << "x";
}

// The tree and the log capture are built anew for each test, so a test may delete or relink
// anything below tmp.
class DeleteBaseDirTest : public test::LoggingTest {
 protected:
  void SetUp() override {
    test::LoggingTest::SetUp();
    log = capture();
    servers = tmp.sub("servers");
    fs::create_directories(servers + "/5/world/region");
    touch(servers + "/5/server.properties");
    touch(servers + "/5/world/region/r.0.0.mca");
    // Stands for data no request may reach: tests aim paths and links at it and then check that
    // the file is still there.
    fs::create_directories(tmp.sub("outside/keep"));
    touch(tmp.sub("outside/keep/file"));
  }

  // The environment is built from `servers` at call time, so a test that reassigns the member
  // changes what counts as the servers directory.
  void run(const ThreadParams& req, bool multiuser = false) {
    deleteBaseDir(req, BaseDirEnv{servers, multiuser});
  }
  static ThreadParams req(const std::string& dir, int id = 5) {
    return {{"id", Value(id)}, {"dir", Value(dir)}};
  }
  // Matches a whole captured line, newline included, so a message with extra text before or after
  // it does not count.
  bool logged(const std::string& line) {
    auto lines = log->lines;
    for (const auto& l : lines)
      if (l == line + "\n") return true;
    return false;
  }
  std::string allLines() {
    std::string s;
    for (const auto& l : log->lines) s += l;
    return s;
  }

  test::TempDir tmp;
  std::string servers;
  std::shared_ptr<test::CaptureHandler> log;
};

TEST_F(DeleteBaseDirTest, DeletesTheWholeTreeOfAServerDirectory) {
  run(req(servers + "/5"));
  EXPECT_FALSE(fs::exists(servers + "/5"));
  EXPECT_TRUE(fs::exists(servers));
  EXPECT_TRUE(logged("Deleting base dir \"" + servers + "/5\" for server 5")) << allLines();
  EXPECT_TRUE(logged("Base directory \"" + servers + "/5\" successfully deleted")) << allLines();
}

// Paths are judged by where they lead, not by spelling: "servers/5/.." is the servers directory
// itself, and "servers/5/../../other" leaves it. "servers2/5" shares the leading characters of
// "servers", so a bare string prefix test would let it through.
TEST_F(DeleteBaseDirTest, RefusesTheServersDirectoryAndEverythingOutsideIt) {
  // These targets exist, so their survival below shows a refusal rather than a failed lookup.
  fs::create_directories(tmp.sub("servers2/5"));
  fs::create_directories(tmp.sub("other"));
  struct Case {
    std::string dir;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {servers + "/", "Not deleting servers dir \"" + servers + "/\""},
      {servers, "Not deleting servers dir \"" + servers + "\""},
      {servers + "/5/..", "Not deleting servers dir \"" + servers + "/5/..\""},
      {servers + "/.", "Not deleting servers dir \"" + servers + "/.\""},
      {tmp.sub("servers2/5"),
       "Invalid server base dir \"" + tmp.sub("servers2/5") + "\", not deleting"},
      {servers + "/../other", "Invalid server base dir \"" + servers + "/../other\", not deleting"},
      {servers + "/5/../../other",
       "Invalid server base dir \"" + servers + "/5/../../other\", not deleting"},
      {tmp.sub("outside"), "Invalid server base dir \"" + tmp.sub("outside") + "\", not deleting"},
      {"servers/5", "Invalid server base dir \"servers/5\", not deleting"},
  };
  for (const auto& c : cases) {
    log->take();
    run(req(c.dir));
    EXPECT_TRUE(logged(c.warning)) << c.dir << "\n" << allLines();
  }
  EXPECT_TRUE(fs::exists(servers + "/5/world/region/r.0.0.mca"));
  EXPECT_TRUE(fs::exists(tmp.sub("servers2/5")));
  EXPECT_TRUE(fs::exists(tmp.sub("other")));
  EXPECT_TRUE(fs::exists(tmp.sub("outside/keep/file")));
}

TEST_F(DeleteBaseDirTest, ARequestWithoutDirIsRefused) {
  run({{"id", Value(5)}});
  EXPECT_TRUE(logged("deleteBaseDir received wrong arguments: {'id': 5}")) << allLines();
  EXPECT_TRUE(fs::exists(servers + "/5"));
}

TEST_F(DeleteBaseDirTest, SymbolicLinksInsideTheTreeAreRemovedAsLinks) {
  fs::create_directory_symlink(tmp.sub("outside/keep"), servers + "/5/world/linkdir");
  fs::create_symlink(tmp.sub("outside/keep/file"), servers + "/5/linkfile");
  run(req(servers + "/5"));
  EXPECT_FALSE(fs::exists(servers + "/5"));
  // Both links lead to this file, one through its directory, so following either during the
  // removal could have destroyed it.
  EXPECT_TRUE(fs::exists(tmp.sub("outside/keep/file")));
}

TEST_F(DeleteBaseDirTest, ALinkAsTheDirectoryItselfOrOnTheWayOutIsNotFollowed) {
  // The base directory itself a link (inside the servers directory) to an
  // outside tree: refused by the removal, nothing deleted.
  fs::create_directory_symlink(tmp.sub("outside"), servers + "/6");
  // The link itself sits directly in the servers directory, so the failure comes from the removal
  // and not from the "Invalid server base dir" check that stops the second case.
  run(req(servers + "/6", 6));
  EXPECT_NE(allLines().find("Failed to delete server base directory: "), std::string::npos)
      << allLines();
  EXPECT_TRUE(fs::is_symlink(servers + "/6"));
  EXPECT_TRUE(fs::exists(tmp.sub("outside/keep/file")));

  // A link among the parents that leads outside: the resolved directory is
  // outside the servers directory.
  log->take();
  fs::create_directory_symlink(tmp.sub("outside"), servers + "/jump");
  run(req(servers + "/jump/keep", 7));
  EXPECT_TRUE(logged("Invalid server base dir \"" + servers + "/jump/keep\", not deleting"))
      << allLines();
  EXPECT_TRUE(fs::exists(tmp.sub("outside/keep/file")));
}

// Errno 2 is ENOENT. The path passes the location check although nothing exists there, and the
// error surfaces from the deletion.
TEST_F(DeleteBaseDirTest, AMissingDirectoryIsReportedAsAFailure) {
  run(req(servers + "/9", 9));
  EXPECT_NE(allLines().find("Failed to delete server base directory: [Errno 2]"), std::string::npos)
      << allLines();
}

TEST_F(DeleteBaseDirTest, ServersDirectoryReachedThroughALink) {
  fs::create_directory_symlink(servers, tmp.sub("srvlink"));
  // Both the environment and the request now use the link's path, while the result is checked
  // through the real one.
  servers = tmp.sub("srvlink");
  run(req(servers + "/5"));
  EXPECT_FALSE(fs::exists(tmp.sub("servers/5")));
}

TEST_F(DeleteBaseDirTest, MultiUserModeHasTheAgentDeleteDirectoryAndAccount) {
  fs::create_directories(servers + "/7/world");
  // The agent serves the same servers directory, as the real one does.
  auto ua = std::make_shared<test::FakeUserAgent>(servers);
  test::UseUserAgent use(ua);
  // The trailing slash is deliberate: the last component must still come out as "7", not as an
  // empty name.
  run(req(servers + "/7/", 7), true);
  // Both requests name the server by its id and the directory's last
  // component.
  EXPECT_EQ(ua->callLines(), (std::vector<std::string>{"deleteBase 7 7", "deleteUser 7 7"}));
  EXPECT_TRUE(logged("Deleting user and group for server 7")) << allLines();
  EXPECT_TRUE(logged("Base directory \"7\" successfully deleted")) << allLines();
  EXPECT_FALSE(fs::exists(servers + "/7"));
  EXPECT_TRUE(fs::exists(servers + "/5"));
}

TEST_F(DeleteBaseDirTest, MultiUserModeFailureLeavesTheAccountAlone) {
  auto ua = std::make_shared<test::FakeUserAgent>(servers);
  test::UseUserAgent use(ua);
  // The scripted code and text come back in the log as "[Errno 3] user agent said no".
  ua->fail("deleteBase", 3, "user agent said no");
  run(req(servers + "/5"), true);
  EXPECT_EQ(ua->callLines(), (std::vector<std::string>{"deleteBase 5 5"}));
  EXPECT_TRUE(logged("Failed to delete server base directory: [Errno 3] user agent said no"))
      << allLines();
  EXPECT_EQ(allLines().find("Deleting user and group"), std::string::npos);
  EXPECT_TRUE(fs::exists(servers + "/5"));
}

// There is no fallback to direct deletion: without an agent the tree stays, even though plain mode
// would have removed it.
TEST_F(DeleteBaseDirTest, MultiUserModeWithoutAUserAgentDeletesNothing) {
  test::UseUserAgent use(nullptr);
  run(req(servers + "/5"), true);
  EXPECT_TRUE(logged("Failed to delete server base directory: The user agent is not available"))
      << allLines();
  EXPECT_TRUE(fs::exists(servers + "/5/world/region/r.0.0.mca"));
}

}  // namespace
}  // namespace kv
