// The user agent double itself: that it serves files from the server's
// directory, runs what it is given for real and fails what a test chooses.

#include "support/fake_useragent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/process.h"
#include "support/files.h"
#include "support/tempdir.h"

namespace kv::test {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// Exercises FakeUserAgent against real files and real programs. A request goes through `ua`
// together with a server object, and its effect is checked in the returned value, on disk through
// at(), or in the list of recorded calls. The server's directory has to exist before files in it
// are requested, so SetUp makes it; the account test instead lets the double create one for a
// second server. Failures are planned before the call they should hit and end by their count or by
// clearFailures().
class FakeUserAgentTest : public ::testing::Test {
 protected:
  // Made directly on disk and not through `ua`, so the recorded calls start empty and can be
  // compared as a whole.
  void SetUp() override { fs::create_directories(ua.serverDir(server)); }
  std::string at(const std::string& rel) { return ua.serverDir(server) + "/" + rel; }

  FakeUserAgent ua;
  // Both the id and the name show up in the recorded calls, as in "fileOpenRead 3 three ...".
  FakeUaServer server{3, "three"};
};

TEST_F(FakeUserAgentTest, StreamsReadAndWriteTheServersFiles) {
  {
    auto w = ua.fileOpenWrite(server, "eula.txt");
    w->write("eula=true\n");
    w->closeChecked();
  }
  EXPECT_EQ(readFile(at("eula.txt")), "eula=true\n");
  // From an offset on: the rest of the file is replaced.
  {
    // Offset 5 is the length of "eula=", so those bytes stay and "false\n" replaces the rest. This
    // writer has no closeChecked(): leaving the scope must be enough to complete the file.
    auto w = ua.fileOpenWrite(server, "eula.txt", {}, 5);
    w->write("false\n");
  }
  EXPECT_EQ(readFile(at("eula.txt")), "eula=false\n");
  auto r = ua.fileOpenRead(server, "eula.txt", "cp1252", 5);
  EXPECT_EQ(r->read(), "false\n");
  EXPECT_EQ(r->encoding(), "cp1252");
  // The two blanks in a row surround the empty encoding argument; the last number is the offset, 0
  // when none is passed.
  EXPECT_EQ(ua.callLines(),
            (Lines{"fileOpenWrite 3 three eula.txt  0", "fileOpenWrite 3 three eula.txt  5",
                   "fileOpenRead 3 three eula.txt cp1252 5"}));
  try {
    ua.fileOpenRead(server, "missing.txt");
    ADD_FAILURE() << "no error";
  } catch (const OsError& e) {
    EXPECT_EQ(e.code(), ENOENT);
  }
}

TEST_F(FakeUserAgentTest, ChosenFailuresAndCloseStatuses) {
  std::ofstream(at("a")) << "x";
  // The last argument limits the failure to one call, so the second open below reads the real
  // file.
  ua.fail("fileOpenRead", 2, "refused\n", 1);
  try {
    ua.fileOpenRead(server, "a");
    ADD_FAILURE() << "no error";
  } catch (const OsError& e) {
    EXPECT_EQ(e.code(), 2);
    EXPECT_EQ(e.strerror(), "refused\n");
  }
  EXPECT_EQ(ua.fileOpenRead(server, "a")->read(), "x");  // only once

  // Here the open succeeds and the error comes at the close, as with a program that ends badly
  // after it has started to serve data. The status can still be read from the stream after the
  // throw.
  ua.failClose("fileOpenRead", 9, "late");
  auto f = ua.fileOpenRead(server, "a");
  EXPECT_THROW(f->closeChecked(), OsError);
  EXPECT_EQ(f->code(), 9);

  ua.fail("fileExists", 1, "no");
  // A refused request shows as false here, not as an exception, just like a missing file.
  EXPECT_FALSE(ua.fileExists(server, "a"));
  ua.clearFailures();
  EXPECT_TRUE(ua.fileExists(server, "a"));
  EXPECT_FALSE(ua.fileExists(server, "b"));
  // The refused call is recorded as well: one refused, one found and one missing make three.
  EXPECT_EQ(ua.callsOf("fileExists").size(), 3u);
}

TEST_F(FakeUserAgentTest, StatusListingsAndChanges) {
  fs::create_directories(at("world/region"));
  std::ofstream(at("server.properties")) << "12345";
  const FileStat st = ua.fileStat(server, "server.properties");
  EXPECT_TRUE(st.isFile());
  EXPECT_EQ(st.size, 5);
  // The third argument is the directory the path is relative to, so this examines world/region.
  EXPECT_TRUE(ua.fileStat(server, "region", "world").isDir());
  EXPECT_THROW(ua.fileStat(server, "nothing"), OsError);
  // For a list, a missing entry gives an empty element in its own place instead of throwing, so
  // results line up with the paths asked for.
  const auto many = ua.fileStat(server, std::vector<std::string>{"world", "nothing"});
  ASSERT_EQ(many.size(), 2u);
  EXPECT_TRUE(many[0] && many[0]->isDir());
  EXPECT_FALSE(many[1]);

  // One level deep and names alone: "region" inside "world" is not listed.
  EXPECT_EQ(ua.dirList(server, "."), (Lines{"server.properties", "world"}));
  EXPECT_EQ(ua.dirList(server, ".", EntryKind::Dir), (Lines{"world"}));
  EXPECT_EQ(ua.glob(server, "*.properties", EntryKind::File), (Lines{"server.properties"}));

  ua.dirCreate(server, "plugins");
  ua.fileCopy(server, "server.properties", "plugins/copy");
  ua.fileMove(server, "plugins/copy", "plugins/moved");
  // Copied after the move and before the delete, so backup/moved must be a file of its own to
  // survive.
  ua.dirCopy(server, "plugins", "backup");
  ua.fileDelete(server, "plugins/moved");
  EXPECT_EQ(readFile(at("backup/moved")), "12345");
  EXPECT_FALSE(fs::exists(at("plugins/moved")));
  EXPECT_THROW(ua.dirCreate(server, "plugins"), OsError);
}

TEST_F(FakeUserAgentTest, RunsProgramsInTheServersDirectory) {
  // `pwd` may print the path with links resolved; the canonical form keeps the comparison right
  // when the directory is reached through a link.
  const std::string dir = fs::canonical(ua.serverDir(server)).string();
  fs::create_directories(at("logs"));
  // The input text is fed to `cat`, "logs" is taken relative to the server's directory, and the
  // final true asks for the output. Without it, as in the next call, the result is empty.
  EXPECT_EQ(ua.run(server, {"/bin/sh", "-c", "pwd; cat"}, "input\n", "logs", true),
            dir + "/logs\ninput\n");
  EXPECT_EQ(ua.run(server, {"/bin/echo", "quiet"}), "");
  try {
    ua.run(server, {"/bin/sh", "-c", "echo bad >&2; exit 3"});
    ADD_FAILURE() << "no error";
  } catch (const OsError& e) {
    // The exit status becomes the error's code and the text on stderr its message, newline
    // included.
    EXPECT_EQ(e.code(), 3);
    EXPECT_EQ(e.strerror(), "bad\n");
  }
  EXPECT_THROW(ua.run(server, {"/nonexistent/program"}), OsError);

  // The prefix runs the appended command there too.
  SpawnOptions opts;
  opts.argv = ua.runCmd(server);
  opts.argv.push_back("pwd");
  Process p = Process::spawn(opts);
  EXPECT_EQ(collect(p).out, dir + "\n");
}

TEST_F(FakeUserAgentTest, ArchiveListingAndQuotaRunRealPrograms) {
  fs::create_directories(at("world/region"));
  std::ofstream(at("world/level.dat")) << "x";
  // Zipped from inside the server's directory, so the names in the archive start with "world/".
  ua.run(server, {"/usr/bin/zip", "-qr", "world.zip", "world"});
  Lines names = ua.zipList(server, "world.zip");
  std::sort(names.begin(), names.end());  // zip's order follows the directory's
  EXPECT_EQ(names, (Lines{"world/", "world/level.dat", "world/region/"}));
  EXPECT_THROW(ua.zipList(server, "missing.zip"), OsError);

  std::ofstream(at("quota.sh")) << "#!/bin/sh\necho \" 42 \"\n";
  fs::permissions(at("quota.sh"), fs::perms::owner_all);
  // The script path is process-wide state; it is saved here and put back at the end, so that later
  // tests do not see this one.
  const auto saved = Global::current();
  Global::quotaCheckScript = at("quota.sh");
  Global::publish();
  // The script's output comes back as it was printed, with blanks and newline; nothing is parsed
  // at this level.
  EXPECT_EQ(ua.checkQuota(server), " 42 \n");
  Global::apply(saved);
}

TEST_F(FakeUserAgentTest, AccountRequestsCreateAndRemoveTheDirectory) {
  // SetUp made no directory for id 4, so initialize() has to. The empty name leaves a trailing
  // blank in "initialize 4 " and two blanks in "prepare 4  work".
  FakeUaServer fresh(4, "");
  ua.initialize(fresh);
  EXPECT_TRUE(fs::is_directory(ua.root() + "/4"));
  ua.prepare(fresh, "work");
  EXPECT_TRUE(fs::is_directory(ua.root() + "/4/work"));
  ua.setAffinity(fresh, 99, {0, 2});
  ua.deleteBase(fresh);
  ua.deleteUser(fresh);
  EXPECT_FALSE(fs::exists(ua.root() + "/4"));
  EXPECT_EQ(ua.callLines(), (Lines{"initialize 4 ", "prepare 4  work", "setAffinity 4  99 0 2",
                                   "deleteBase 4 ", "deleteUser 4 "}));
}

}  // namespace
}  // namespace kv::test
