// The user agent double refuses what the program refuses: paths outside the
// server's directory, and it keeps a file's old content when a write ends
// with a failure, so tests of the layers above show the faults the real
// program would give them.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/globals.h"
#include "base/process.h"
#include "support/fake_useragent.h"
#include "support/tempdir.h"

namespace kv::test {
namespace {

namespace fs = std::filesystem;

class FakeConfine : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(ua.serverDir(server) + "/sub");
    put("in.txt", "inside");
    put(outside.sub("secret.txt"), "secret", true);
    fs::create_symlink(outside.path(), ua.serverDir(server) + "/out");
    fs::create_symlink("../../", ua.serverDir(server) + "/sub/up");
  }
  void put(const std::string& path, const std::string& text, bool absolute = false) {
    std::ofstream(absolute ? path : ua.serverDir(server) + "/" + path) << text;
  }
  std::string slurp(const std::string& rel) {
    std::ifstream in(ua.serverDir(server) + "/" + rel);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The errno of `f` (0 when it did not fail).
  static int codeOf(const std::function<void()>& f) {
    try {
      f();
    } catch (const OsError& e) {
      return e.code();
    }
    return 0;
  }

  TempDir outside;
  FakeUserAgent ua;
  FakeUaServer server{3, "three"};
};

TEST_F(FakeConfine, PathsOutsideTheServerDirectoryAreRefused) {
  const std::string sv = ua.serverDir(server);
  const std::string secret = outside.sub("secret.txt");
  const std::vector<std::string> outsidePaths = {
      secret, "../x", "out/secret.txt", "sub/up/x", sv + "/../elsewhere", "/etc/passwd"};
  for (const auto& p : outsidePaths) {
    SCOPED_TRACE(p);
    EXPECT_EQ(codeOf([&] { ua.fileOpenRead(server, p); }), EXDEV);
    EXPECT_EQ(codeOf([&] { ua.fileOpenWrite(server, p); }), EXDEV);
    EXPECT_EQ(codeOf([&] { ua.fileStat(server, p); }), EXDEV);
    EXPECT_FALSE(ua.fileExists(server, p));
    EXPECT_FALSE(ua.fileStat(server, std::vector<std::string>{p})[0]);
    EXPECT_EQ(codeOf([&] { ua.dirList(server, p); }), EXDEV);
    EXPECT_EQ(codeOf([&] { ua.dirCreate(server, p + "-new"); }), EXDEV);
    EXPECT_EQ(codeOf([&] { ua.fileDelete(server, p); }), EXDEV);
    EXPECT_EQ(codeOf([&] { ua.fileMove(server, "in.txt", p); }), EXDEV);
    EXPECT_EQ(codeOf([&] { ua.run(server, {"true"}, {}, p); }), EXDEV);
    EXPECT_EQ(codeOf([&] { ua.prepare(server, p); }), EXDEV);
  }
  EXPECT_EQ(ua.glob(server, outside.path() + "/*"), std::vector<std::string>{});
  EXPECT_EQ(ua.glob(server, "out/*"), std::vector<std::string>{});
  // The prefix of a run in a directory outside fails as the program does.
  kv::SpawnOptions o;
  o.argv = ua.runCmd(server, outside.path());
  o.argv.push_back("true");
  Process p = Process::spawn(o);
  EXPECT_EQ(p.wait().returnCode(), EXDEV);
  EXPECT_TRUE(fs::exists(secret));

  // Inside, absolute or relative, and /proc for reading: served.
  EXPECT_EQ(ua.fileOpenRead(server, sv + "/in.txt")->read(), "inside");
  EXPECT_EQ(ua.fileOpenRead(server, "sub/../in.txt")->read(), "inside");
  EXPECT_TRUE(ua.fileExists(server, "/proc/self/status"));
  EXPECT_EQ(codeOf([&] { ua.fileOpenWrite(server, "/proc/self/comm"); }), EXDEV);

  // Status is the entry's own, as the program takes it: the link that leads
  // outside is a link; only paths through it are refused (above).
  EXPECT_TRUE(ua.fileStat(server, "out").isLink());
  EXPECT_TRUE(ua.fileStat(server, sv + "/out").isLink());
  EXPECT_TRUE(ua.fileExists(server, "out"));
  const auto many = ua.fileStat(server, std::vector<std::string>{"out", "sub/up", "in.txt"});
  ASSERT_EQ(many.size(), 3u);
  EXPECT_TRUE(many[0] && many[0]->isLink() && many[1] && many[1]->isLink() && many[2]);
  // An entry the program could not examine: no status, the others kept.
  ua.failStat("out");
  EXPECT_EQ(codeOf([&] { ua.fileStat(server, "out"); }), ENOENT);
  const auto after = ua.fileStat(server, std::vector<std::string>{"in.txt", "out", "sub"});
  EXPECT_TRUE(after[0] && !after[1] && after[2] && after[2]->isDir());
}

TEST_F(FakeConfine, AWriteThatEndsWithAFailureKeepsTheOldContent) {
  put("server.properties", "old bytes\n");
  ua.failClose("fileOpenWrite", 5, "cut");
  {
    auto w = ua.fileOpenWrite(server, "server.properties");
    w->write("new");
    EXPECT_EQ(codeOf([&] { w->closeChecked(); }), 5);
  }
  EXPECT_EQ(slurp("server.properties"), "old bytes\n");
  ua.clearFailures();
  {
    auto w = ua.fileOpenWrite(server, "server.properties", {}, 4);
    w->write("new\n");
    w->closeChecked();
  }
  EXPECT_EQ(slurp("server.properties"), "old new\n");
  // Nothing but the file is left in the directory.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(ua.serverDir(server)))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"in.txt", "out", "server.properties", "sub"}));
}

}  // namespace
}  // namespace kv::test
