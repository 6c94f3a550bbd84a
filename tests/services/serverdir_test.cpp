// ServerDir: one table of cases run against the host's implementation, the
// user agent's over FakeUserAgent and the user agent's over the real
// program installed setuid root (needs root; skips otherwise), so that what
// a caller sees does not depend on the user mode.

#include "base/serverdir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "base/errors.h"
#include "base/fs.h"
#include "services/ua_sides.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/tempdir.h"

namespace kv::test {
namespace {

using Strings = std::vector<std::string>;
namespace fsys = std::filesystem;
namespace sfs = std::filesystem;

// The server directory of the host's implementation: a temporary directory.
class HostSide : public Side {
 public:
  // No host test should get here: SetUp builds HostServerDir from root() alone. A logic_error is
  // not an OsError, so errorCode lets it through and the test fails instead of counting it as an
  // expected refusal.
  UserAgent& ua() override { throw std::logic_error("the host has no user agent"); }
  std::shared_ptr<UserAgent> shared() override { return nullptr; }
  const UaServer& server() override { return server_; }
  std::string root() override { return dir_.path(); }

 private:
  // Doubles as the server directory, so a test can place files and links under root() with plain
  // system calls and then look at them through HostServerDir.
  TempDir dir_;
  DummyServer server_{1, "s1"};
};

// Runs each TEST_P once per mode string. `side` prepares the directory behind the interface's
// back, and `dir` is the implementation under test. Where the modes may differ, a test asks
// GetParam() and states both outcomes.
class ServerDirs : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // The host returns early because HostSide's shared() is null, which would leave an
    // AgentServerDir with no agent to ask.
    if (GetParam() == "host") {
      side = std::make_unique<HostSide>();
      dir = std::make_unique<HostServerDir>(side->root());
      return;
    }
    // The root check comes before RealSide is built, so a run without root sets up nothing of the
    // real program.
    if (GetParam() == "real") {
      KV_REQUIRE_ROOT();
      side = std::make_unique<RealSide>();
    } else {
      side = std::make_unique<FakeSide>();
    }
    // Fake and real share this one implementation and differ only in the UserAgent that answers
    // it.
    dir = std::make_unique<AgentServerDir>(side->shared(), side->server());
  }
  std::string read(const std::string& path) { return dir->openRead(path)->read(); }
  // Ends with closeChecked, because an error may come up only when the stream is closed. Letting
  // the stream simply go out of scope would not bring such an error to the test as an exception.
  void write(const std::string& path, const std::string& data) {
    auto w = dir->openWrite(path);
    w->write(data);
    w->closeChecked();
  }

  // Declared before `dir` so that it is destroyed after it: members go in reverse order, and the
  // directory and agent must outlive the object that works on them.
  std::unique_ptr<Side> side;
  std::unique_ptr<ServerDir> dir;
};

// One operation of a table, named for the failure message.
struct NamedOp {
  const char* what;
  std::function<void()> op;
};

// Turns an operation's outcome into one number for the tables: 0 when nothing was thrown,
// otherwise the OsError's code. An exception of another type passes through and fails the test.
int errorCode(const std::function<void()>& f) {
  try {
    f();
  } catch (const OsError& e) {
    // An OsError may carry code 0, as a jailed refusal does. Returned unchanged it would read as
    // success, so it becomes -1 and still satisfies a check for "not 0".
    return e.code() ? e.code() : -1;
  }
  return 0;
}

// Takes its argument by value, so a listing can be passed in directly. The tests sort because they
// expect no particular order from a listing.
Strings sorted(Strings v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST_P(ServerDirs, MissingEntries) {
  // The write case goes on to closeChecked so that ENOENT counts whether the implementation
  // reports it at the open or at the close.
  const NamedOp cases[] = {
      {"openRead", [&] { dir->openRead("missing.txt"); }},
      {"stat", [&] { dir->stat("missing.txt"); }},
      {"remove", [&] { dir->remove("missing.txt"); }},
      {"rename", [&] { dir->rename("missing.txt", "other.txt"); }},
      {"list", [&] { dir->list("missing"); }},
      {"write below a missing one", [&] { dir->openWrite("missing/a.txt")->closeChecked(); }},
      {"lstat", [&] { dir->lstat("missing.txt"); }},
  };
  for (const auto& c : cases) EXPECT_EQ(errorCode(c.op), ENOENT) << c.what;
  // The user agent's chmod fails with the program's own status.
  EXPECT_NE(errorCode([&] { dir->setMode("missing.txt", 0644); }), 0);
  EXPECT_FALSE(dir->exists("missing.txt"));
  // The forms that take several names do not throw for a missing one. They give back one entry per
  // name, and the missing name's entry is empty.
  const auto list = dir->stat(Strings{"missing.txt"});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_FALSE(list[0]);
  const auto inDir = dir->lstat(Strings{"missing.txt"}, ".");
  ASSERT_EQ(inDir.size(), 1u);
  EXPECT_FALSE(inDir[0]);
  // A missing name resolves to itself.
  EXPECT_EQ(dir->resolve("missing/a.txt"), "missing/a.txt");
}

// The rule under test: links on the way are followed, the last component is not. So
// "dirlink/p.jar" is a regular file, while "inner" is reported as a link although its target is a
// file.
TEST_P(ServerDirs, SingleEntriesLinksNotFollowedAtTheEnd) {
  side->put("a.txt", "abc");
  side->mkdirIn("plugins");
  side->put("plugins/p.jar", "jar");
  ASSERT_EQ(::symlink("a.txt", (side->root() + "/inner").c_str()), 0);
  side->own(side->root() + "/inner");
  ASSERT_EQ(::symlink("plugins", (side->root() + "/dirlink").c_str()), 0);
  side->own(side->root() + "/dirlink");

  EXPECT_TRUE(dir->lstat("inner").isLink());
  EXPECT_TRUE(dir->lstat("a.txt").isFile());
  EXPECT_TRUE(dir->lstat(".").isDir());
  EXPECT_TRUE(dir->lstat("dirlink/p.jar").isFile());

  // Names are taken relative to "plugins", so "../a.txt" climbs back to the a.txt in the root and
  // is still inside. Answers keep the order of the request, with the empty one at index 1 for
  // "missing".
  const auto batch = dir->lstat(Strings{"p.jar", "missing", "../a.txt"}, "plugins");
  ASSERT_EQ(batch.size(), 3u);
  ASSERT_TRUE(batch[0] && batch[2]);
  EXPECT_EQ(batch[0]->size, 3);
  EXPECT_FALSE(batch[1]);
  EXPECT_EQ(batch[2]->size, 3);
  const auto top = dir->lstat(Strings{"inner", "plugins"}, ".");
  ASSERT_TRUE(top.size() == 2 && top[0] && top[1]);
  EXPECT_TRUE(top[0]->isLink());
  EXPECT_TRUE(top[1]->isDir());

  // The resolved path is relative to the server directory, with dots and links worked out.
  // "./plugins/../inner" becomes "inner", whose link leads to "a.txt"; the directory itself is
  // ".".
  const struct {
    const char* path;
    const char* resolved;
  } cases[] = {
      {".", "."},
      {"a.txt", "a.txt"},
      {"inner", "a.txt"},
      {"dirlink/p.jar", "plugins/p.jar"},
      {"./plugins/../inner", "a.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(dir->resolve(c.path), c.resolved) << c.path;

  dir->setMode("a.txt", 0600);
  EXPECT_EQ(dir->stat("a.txt").mode & 0777, 0600);
  // Through the link, onto its target.
  dir->setMode("inner", 0640);
  EXPECT_EQ(dir->stat("a.txt").mode & 0777, 0640);
}

TEST_P(ServerDirs, WriteReadRenameRemove) {
  // The old text is 26 bytes and the new one 4, so a write that did not cut the file first would
  // leave 22 old bytes behind and the read would show them.
  side->put("server.properties", "a much longer old content\n");
  write("server.properties", "new\n");
  EXPECT_EQ(read("server.properties"), "new\n");
  // A missing file is made; opened and closed at once it is empty.
  dir->openWrite("empty.log")->closeChecked();
  EXPECT_EQ(dir->stat("empty.log").size, 0);
  EXPECT_TRUE(dir->stat("empty.log").isFile());

  dir->makeDir("plugins");
  EXPECT_TRUE(dir->stat("plugins").isDir());
  dir->rename("server.properties", "plugins/moved.txt");
  EXPECT_FALSE(dir->exists("server.properties"));
  EXPECT_EQ(read("plugins/moved.txt"), "new\n");
  EXPECT_EQ(read("./plugins/../plugins/moved.txt"), "new\n");
  // A rename replaces what has the target name.
  write("plugins/other.txt", "other");
  dir->rename("plugins/other.txt", "plugins/moved.txt");
  EXPECT_EQ(read("plugins/moved.txt"), "other");

  // A directory goes only when empty.
  EXPECT_EQ(errorCode([&] { dir->remove("plugins"); }), ENOTEMPTY);
  dir->remove("plugins/moved.txt");
  dir->remove("plugins");
  EXPECT_FALSE(dir->exists("plugins"));
}

TEST_P(ServerDirs, MakeDirAsEachMakesDirectories) {
  // The host and the double make one level; the program makes the missing
  // ones above too and takes a directory that is there.
  const bool oneLevel = GetParam() != "real";
  dir->makeDir("a");
  EXPECT_EQ(errorCode([&] { dir->makeDir("a"); }), oneLevel ? EEXIST : 0);
  // Here the parent "b" is missing too. The one-level modes refuse with ENOENT and leave nothing,
  // while the program makes both "b" and "b/c", which the next line confirms.
  EXPECT_EQ(errorCode([&] { dir->makeDir("b/c"); }), oneLevel ? ENOENT : 0);
  EXPECT_EQ(dir->exists("b/c"), !oneLevel);
}

TEST_P(ServerDirs, ListingsAndStatusByKind) {
  side->put("a.txt", "a");
  side->put("b.yml", "bb");
  side->mkdirIn("plugins");
  const struct {
    EntryKind kind;
    Strings names;
  } cases[] = {
      {EntryKind::Any, {"a.txt", "b.yml", "plugins"}},
      {EntryKind::File, {"a.txt", "b.yml"}},
      {EntryKind::Dir, {"plugins"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sorted(dir->list(".", c.kind)), c.names) << entryKindLetter(c.kind);
  // An empty directory gives an empty list, whereas listing a missing one throws ENOENT, so a
  // caller can tell the two apart.
  EXPECT_TRUE(dir->list("plugins").empty());
  // The names are deliberately out of order with one missing in the middle, so an implementation
  // that sorted its answers or dropped the missing entry would put a wrong status at some index.
  const auto st = dir->stat(Strings{"b.yml", "missing", "plugins", "a.txt"});
  ASSERT_EQ(st.size(), 4u);
  // A fatal check, because the lines after it dereference these entries and an empty one must not
  // be dereferenced.
  ASSERT_TRUE(st[0] && st[2] && st[3]);
  EXPECT_FALSE(st[1]);
  EXPECT_EQ(st[0]->size, 2);
  EXPECT_TRUE(st[2]->isDir());
  EXPECT_TRUE(st[3]->isFile());
  EXPECT_TRUE(dir->exists("plugins"));
}

TEST_P(ServerDirs, CopyInTakesContentAndPermissionBits) {
  // Mode 0755, set next, lets accounts other than the owner pass through the directory, so the
  // copy can also be made where another account does the reading.
  TempDir outside;
  ::chmod(outside.path().c_str(), 0755);
  // 0604 is a mode that a freshly made file would hardly get by default, so finding it on the copy
  // shows that the bits came from the source.
  writeFile(outside.sub("Plugin.jar"), "plugin bytes", 0604);
  side->put("Plugin.jar", "an older and longer copy");
  dir->copyIn(outside.sub("Plugin.jar"), "Plugin.jar");
  EXPECT_EQ(read("Plugin.jar"), "plugin bytes");
  EXPECT_EQ(dir->stat("Plugin.jar").mode & 0777, 0604);
  // The code is left open because the modes may report a missing source differently. What matters
  // is that the failure is reported and that no empty "m.jar" is left at the destination.
  EXPECT_NE(errorCode([&] { dir->copyIn(outside.sub("missing.jar"), "m.jar"); }), 0);
  EXPECT_FALSE(dir->exists("m.jar"));
}

TEST_P(ServerDirs, AnInstalledCopyReplacesWhatHadTheName) {
  TempDir store;
  ::chmod(store.path().c_str(), 0755);
  writeFile(store.sub("server.jar"), "jar bytes", 0604);
  side->put("jar/server.jar", "an older and longer copy");
  dir->installCopy(store.sub("server.jar"), "jar/server.jar");
  EXPECT_EQ(read("jar/server.jar"), "jar bytes");
  EXPECT_EQ(dir->stat("jar/server.jar").mode & 0777, 0604);
  EXPECT_NE(errorCode([&] { dir->installCopy(store.sub("missing.jar"), "jar/m.jar"); }), 0);
  EXPECT_FALSE(dir->exists("jar/m.jar"));
  // Listing the whole directory, rather than asking for one name, also reveals a temporary file
  // left by either the successful or the failed installation.
  EXPECT_EQ(sorted(dir->list("jar")), Strings{"server.jar"});
}

TEST_P(ServerDirs, CopyWithinTakesContentPermissionBitsAndTimes) {
  side->put("server.log", "log lines\n");
  const std::string from = side->root() + "/server.log";
  ASSERT_EQ(::chmod(from.c_str(), 0640), 0);
  // The first value is the access time and the second the modification time. Both lie in the past,
  // so a copy stamped with the current time would not match, and they differ, so exchanging them
  // would show as 1000000000.
  const timespec times[2] = {{1000000000, 0}, {1200000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, from.c_str(), times, 0), 0);
  dir->copy("server.log", "server.log.copy");
  EXPECT_EQ(read("server.log.copy"), "log lines\n");
  const FileStat st = dir->stat("server.log.copy");
  EXPECT_EQ(st.mode & 0777, 0640);
  EXPECT_EQ(st.mtime, 1200000000);
  EXPECT_EQ(read("server.log"), "log lines\n");
  EXPECT_NE(errorCode([&] { dir->copy("missing.log", "m.log"); }), 0);
  EXPECT_FALSE(dir->exists("m.log"));
}

TEST_P(ServerDirs, ReadingStartsAtTheOffsetGiven) {
  side->put("server.log", "0123456789");
  EXPECT_EQ(dir->openRead("server.log", 4)->read(), "456789");
  EXPECT_EQ(dir->openRead("server.log", 0)->read(), "0123456789");
  // An offset equal to the size, 10 of 10 bytes, is the file's end: it reads as empty and is not
  // an error.
  EXPECT_EQ(dir->openRead("server.log", 10)->read(), "");
}

TEST_P(ServerDirs, ALinkIsThereWhateverItPointsAt) {
  ASSERT_EQ(::symlink("nowhere", (side->root() + "/dangling").c_str()), 0);
  side->own(side->root() + "/dangling");
  EXPECT_TRUE(dir->exists("dangling"));
  EXPECT_TRUE(dir->exists("."));
  EXPECT_FALSE(dir->exists("nowhere"));
  // A name that is not there is no error for this call. For "dangling", on the next line, it takes
  // away the link itself, although the link's target does not exist.
  dir->removeIfThere("nowhere");
  dir->removeIfThere("dangling");
  EXPECT_FALSE(dir->exists("dangling"));
}

TEST_P(ServerDirs, NothingLeadsOutOfTheServerDirectory) {
  TempDir outside;
  ::chmod(outside.path().c_str(), 0755);
  writeFile(outside.sub("secret.txt"), "secret", 0644);
  ASSERT_EQ(::symlink(outside.path().c_str(), (side->root() + "/out").c_str()), 0);
  side->own(side->root() + "/out");
  // The names lead out either by ".." or through the link "out". The modes may refuse with
  // different codes, so the table asks just for some failure.
  const NamedOp cases[] = {
      {"read through ..", [&] { dir->openRead("../secret.txt"); }},
      {"read through a link", [&] { dir->openRead("out/secret.txt"); }},
      {"write through a link", [&] { dir->openWrite("out/new.txt"); }},
      {"remove through a link", [&] { dir->remove("out/secret.txt"); }},
      {"rename out through a link", [&] { dir->rename("out/secret.txt", "mine.txt"); }},
      {"list through a link", [&] { dir->list("out/"); }},
      {"stat through a link", [&] { dir->stat("out/secret.txt"); }},
      {"lstat through ..", [&] { dir->lstat("../secret.txt"); }},
      {"lstat through a link", [&] { dir->lstat("out/secret.txt"); }},
      {"setMode through a link", [&] { dir->setMode("out/secret.txt", 0600); }},
      {"resolve through a link", [&] { dir->resolve("out/secret.txt"); }},
      {"resolve through ..", [&] { dir->resolve("../secret.txt"); }},
  };
  for (const auto& c : cases) EXPECT_NE(errorCode(c.op), 0) << c.what;
  EXPECT_EQ(errorCode([&] { dir->resolve("out"); }), EXDEV);
  // With the starting directory itself leading out, the batch form still does not throw: each name
  // gets an empty entry, as a missing one would.
  for (const auto& entry : dir->lstat(Strings{"secret.txt", "../out/secret.txt"}, "out"))
    EXPECT_FALSE(entry);
  // The codes above show only that the calls threw. From here the outside directory itself is
  // examined: mode 0644 rules out a setMode that got through, and the two access calls rule out a
  // removal and a new file.
  struct stat st {};
  ASSERT_EQ(::stat(outside.sub("secret.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_TRUE(::access(outside.sub("secret.txt").c_str(), F_OK) == 0);
  EXPECT_TRUE(::access(outside.sub("new.txt").c_str(), F_OK) != 0);
  EXPECT_FALSE(dir->exists("mine.txt"));
  // Removing the link leaves what it points at.
  dir->remove("out");
  EXPECT_TRUE(::access(outside.sub("secret.txt").c_str(), F_OK) == 0);
}

TEST_P(ServerDirs, AccessAsEachCanTell) {
  // The host looks at what the path reaches inside; the user agent cannot
  // tell before it tries and grants everything.
  TempDir outside;
  writeFile(outside.sub("secret.txt"), "secret", 0644);
  side->put("a.txt", "a");
  side->mkdirIn("plugins");
  ASSERT_EQ(::symlink(outside.sub("secret.txt").c_str(), (side->root() + "/out").c_str()), 0);
  side->own(side->root() + "/out");
  const bool host = GetParam() == "host";
  // "out" is a link to a file outside, so the host reports it as unreachable although the file
  // exists and could be read.
  const struct {
    const char* path;
    bool reachable;
  } cases[] = {
      {"a.txt", true},    {"./plugins/../a.txt", true}, {"plugins", true},
      {"missing", false}, {"../secret.txt", false},     {"out", false},
  };
  for (const auto& c : cases) {
    const ServerDir::Access a = dir->access(c.path);
    // The agent's answer ignores the table: even "missing" and "../secret.txt" are granted. A
    // granted access is therefore no proof that the later operation will succeed.
    const bool granted = host ? c.reachable : true;
    EXPECT_EQ(a.read, granted) << c.path;
    // Root may write whatever it may read here.
    if (::geteuid() == 0 || !host) {
      EXPECT_EQ(a.write, granted) << c.path;
    }
  }
}

TEST_P(ServerDirs, AFreshFileReplacesWhateverHadItsName) {
  TempDir outside;
  ::chmod(outside.path().c_str(), 0755);
  writeFile(outside.sub("target.txt"), "keep", 0666);
  side->mkdirIn("plugins");
  // The link sits at the very name the fresh file will take. Its target has mode 0666, so a writer
  // that followed the link would be able to overwrite "keep" and the last check on target.txt
  // would show it.
  ASSERT_EQ(::symlink(outside.sub("target.txt").c_str(),
                      (side->root() + "/plugins/P.jar._kv_tmp").c_str()),
            0);
  side->own(side->root() + "/plugins/P.jar._kv_tmp");
  side->put("plugins/P.jar", "old");

  // The order is write, close, verify, install. Until install runs, the data stands under the
  // temporary name and readers of "P.jar" still get the old content.
  auto fresh = dir->createFresh("plugins/P.jar._kv_tmp", 0775);
  fresh->stream().write("new bytes");
  fresh->stream().closeChecked();
  fresh->verify();
  EXPECT_EQ(read("plugins/P.jar"), "old");
  fresh->install("plugins/P.jar");
  EXPECT_EQ(read("plugins/P.jar"), "new bytes");
  EXPECT_FALSE(dir->exists("plugins/P.jar._kv_tmp"));
  EXPECT_EQ(sorted(dir->list("plugins")), Strings{"P.jar"});
  EXPECT_EQ(readFile(outside.sub("target.txt")), "keep");

  // One that is discarded leaves nothing.
  auto gone = dir->createFresh("plugins/Q.jar._kv_tmp", 0775);
  // This file is thrown away, so the plain close is enough; closeChecked is for data that somebody
  // will rely on.
  gone->stream().write("x");
  gone->stream().close();
  gone->discard();
  EXPECT_EQ(sorted(dir->list("plugins")), Strings{"P.jar"});
}

// --- Configuration files the daemon edits as text ---

TEST_P(ServerDirs, ConfigurationTextIsKeptInTheFilesEncoding) {
  side->mkdirIn("config");
  struct Case {
    const char* what;
    std::string path;
    std::string encoding;
    std::string text;
    std::string bytes;
  };
  // In the Latin-1 row the accented letter takes two bytes in the UTF-8 text and one on disk, so
  // 11 bytes become 10. The rows run in order: the third replaces the second's file with a shorter
  // text, so leftovers would show.
  const Case cases[] = {
      {"a new file", "config/new.properties", "UTF-8", "motd=hi\n", "motd=hi\n"},
      {"Latin-1 on disk", "latin.properties", "ISO-8859-1", "motd=caf\u00e9\n", "motd=caf\xe9\n"},
      {"replaced once more", "latin.properties", "ISO-8859-1", "a=1", "a=1"},
  };
  for (const Case& c : cases) {
    dir->replaceText(c.path, c.encoding, c.text);
    // The fake user agent keeps text as it is given.
    if (GetParam() != "fake") {
      EXPECT_EQ(read(c.path), c.bytes) << c.what;
    }
    EXPECT_EQ(dir->readText(c.path, c.encoding), c.text) << c.what;
  }
  // What cannot be opened reads as nothing; a directory cannot be replaced.
  EXPECT_EQ(dir->readText("missing.properties", "UTF-8"), std::nullopt);
  EXPECT_NE(errorCode([&] { dir->replaceText("config", "UTF-8", "x"); }), 0);
  // The refused replacement must leave the directory as it was, with the one file from the first
  // row and no temporary file beside it.
  EXPECT_EQ(sorted(dir->list("config")), Strings{"new.properties"});
}

TEST_P(ServerDirs, ThePanelsFilesAreReadAndRewritten) {
  side->mkdirIn("sub");
  // An empty result means success. A failure comes back as a value instead of an exception, as the
  // attempt on the directory "sub" shows at the end of this test.
  EXPECT_FALSE(dir->rewrite("a.properties", "k=1\n").has_value()) << "a new file";
  EXPECT_EQ(read("a.properties"), "k=1\n");
  // The CR LF ending is there to show that line ends are kept as given, both by the raw read and
  // by the text read below.
  EXPECT_FALSE(dir->rewrite("a.properties", "k=2\r\n").has_value()) << "replaced";

  std::unique_ptr<UserFile> original = dir->openOriginal("a.properties");
  ASSERT_TRUE(original);
  EXPECT_EQ(original->read(), "k=2\r\n");
  original->closeChecked();
  // A missing original gives a null pointer, unlike openRead, which throws ENOENT.
  EXPECT_EQ(dir->openOriginal("missing.properties"), nullptr);

  std::string text;
  bool ended = false;
  // The text may arrive in any number of pieces, so the test joins them. The second callback marks
  // the end, and the check inside the first one fails if a piece still comes after it.
  dir->readTextPieces(
      "a.properties", "UTF-8",
      [&](std::string_view piece) {
        EXPECT_FALSE(ended);
        text += piece;
      },
      [&] { ended = true; });
  EXPECT_TRUE(ended);
  EXPECT_EQ(text, "k=2\r\n");

  // A missing file cannot be read as text, a directory not rewritten.
  EXPECT_NE(errorCode([&] {
              dir->readTextPieces(
                  "missing", "UTF-8", [](auto) {}, [] {});
            }),
            0);
  EXPECT_TRUE(dir->rewrite("sub", "x").has_value());
  EXPECT_EQ(sorted(dir->list("sub")), Strings{});
}

TEST_P(ServerDirs, ThePanelsSearchFindsAndMakesWhatItNeeds) {
  // Only the host's directories are the daemon's own to hand to the
  // server's account.
  side->mkdirIn("plugins");
  // The result does not say whether the directory now exists. It is true only for the host and
  // only when something was made; in the other modes it is false although the directory was just
  // created.
  EXPECT_EQ(dir->makeDirsIfMissing("plugins/Permissions"), GetParam() == "host");
  EXPECT_TRUE(dir->stat("plugins/Permissions").isDir());
  EXPECT_FALSE(dir->makeDirsIfMissing("plugins/Permissions")) << "there already";

  side->mkdirIn("plugins/Other");
  side->put("plugins/p.yml", "a: 1\n");
  // "*s" matches "Permissions" but neither "Other" nor "p.yml". Matches carry the directory part
  // of the pattern, and a pattern without a match gives an empty list instead of an error.
  EXPECT_EQ(sorted(dir->globEntries("plugins/*s")), Strings{"plugins/Permissions"});
  EXPECT_EQ(dir->globEntries("nothing/*"), Strings{});

  // A file made where there is none; the directory's files are candidates.
  dir->touchText("plugins/config.yml", "UTF-8");
  EXPECT_TRUE(dir->stat("plugins/config.yml").isFile());
  // The names come without their directory. The test searches for the two files instead of
  // comparing the whole list, so further candidates are allowed.
  const Strings got = sorted(dir->listCandidates("plugins"));
  for (const char* name : {"config.yml", "p.yml"})
    EXPECT_NE(std::find(got.begin(), got.end(), name), got.end()) << name;
  EXPECT_NE(errorCode([&] { dir->listCandidates("missing"); }), 0);
}

// The last argument makes the mode the test's name suffix. GoogleTest accepts only letters, digits
// and underscores there, so a new mode string must keep to them.
INSTANTIATE_TEST_SUITE_P(Modes, ServerDirs, ::testing::Values("host", "fake", "real"),
                         [](const auto& info) { return info.param; });

// Where the two differ.

TEST(HostServerDir, FollowsALinkAtTheEndOnlyWhileItStaysInside) {
  TempDir sv, outside;
  writeFile(sv.sub("a.txt"), "abc");
  ASSERT_EQ(::symlink("a.txt", sv.sub("inner").c_str()), 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), sv.sub("outer").c_str()), 0);
  HostServerDir dir(sv.path());
  // stat on the host follows a final link that stays inside, so "inner" shows the 3 bytes of
  // a.txt. The agent's stat reports the link itself, which is why this is not in the shared table.
  EXPECT_TRUE(dir.stat("inner").isFile());
  EXPECT_EQ(dir.stat("inner").size, 3);
  EXPECT_EQ(errorCode([&] { dir.stat("outer"); }), EXDEV);
  // The link itself is there.
  EXPECT_TRUE(dir.exists("outer"));
  // An absolute path counts only inside.
  EXPECT_EQ(dir.stat(sv.sub("a.txt")).size, 3);
  EXPECT_EQ(errorCode([&] { dir.stat(outside.path()); }), EXDEV);
}

TEST(HostServerDir, OpenFileTakesRegularFilesOnly) {
  TempDir sv, outside;
  writeFile(sv.sub("a.txt"), "abc");
  writeFile(outside.sub("secret.txt"), "secret");
  ASSERT_EQ(::mkdir(sv.sub("plugins").c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo(sv.sub("fifo").c_str(), 0644), 0);
  ASSERT_EQ(::symlink("a.txt", sv.sub("inner").c_str()), 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), sv.sub("out").c_str()), 0);
  HostServerDir dir(sv.path());
  // The directory rows expect EISDIR even with O_CREAT and O_EXCL, where an entry that exists
  // would otherwise give EEXIST as it does for "a.txt". The third row from the top proves that a
  // missing file is not created without O_CREAT.
  const struct {
    const char* path;
    int flags;
    int code;
  } cases[] = {
      {"a.txt", O_RDONLY, 0},
      {"inner", O_RDONLY, 0},
      {"missing", O_RDONLY, ENOENT},
      {"new.txt", O_WRONLY | O_CREAT, 0},
      {"a.txt", O_WRONLY | O_CREAT | O_EXCL, EEXIST},
      {"plugins", O_RDONLY, EISDIR},
      {"plugins", O_WRONLY | O_CREAT | O_EXCL, EISDIR},
      // Neither a reader nor a writer waits for the FIFO's other end.
      {"fifo", O_RDONLY, EINVAL},
      {"fifo", O_WRONLY | O_CREAT, EINVAL},
      {"../secret.txt", O_RDONLY, EXDEV},
      {"out/secret.txt", O_RDONLY, EXDEV},
      {"out/new.txt", O_WRONLY | O_CREAT, EXDEV},
  };
  for (const auto& c : cases)
    EXPECT_EQ(errorCode([&] { dir.openFile(c.path, c.flags); }), c.code) << c.path;
  // The descriptor handed out must be in blocking mode, whatever was needed to keep the open from
  // waiting on a FIFO. A caller that reads or writes it would otherwise have to deal with EAGAIN.
  UniqueFd fd = dir.openFile("a.txt", O_RDWR);
  EXPECT_EQ(::fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0);
  // Zero-filled and one byte longer than what is read, so the string comparison finds its
  // terminator.
  char buf[4] = {};
  EXPECT_EQ(::read(fd.get(), buf, 3), 3);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(readFile(outside.sub("secret.txt")), "secret");
  EXPECT_FALSE(fsys::exists(outside.sub("new.txt")));
}

TEST(HostServerDir, EntriesAtTheEndOfAPath) {
  TempDir sv, outside;
  writeFile(sv.sub("a.txt"), "abc");
  writeFile(outside.sub("secret.txt"), "secret");
  ASSERT_EQ(::mkdir(sv.sub("plugins").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(sv.sub("full").c_str(), 0755), 0);
  writeFile(sv.sub("full/x"), "x");
  ASSERT_EQ(::symlink("a.txt", sv.sub("inner").c_str()), 0);
  ASSERT_EQ(::symlink("plugins", sv.sub("dirlink").c_str()), 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), sv.sub("out").c_str()), 0);
  HostServerDir dir(sv.path());

  // readLink gives the target as stored in the link. It follows nothing, so even "out", which
  // leads outside, may be read.
  EXPECT_EQ(dir.readLink("inner"), "a.txt");
  EXPECT_EQ(dir.readLink("out"), outside.path());
  dir.setModTime("a.txt", 1000000000);
  EXPECT_EQ(dir.stat("a.txt").mtime, 1000000000);
  // The link's own time, not its target's.
  dir.setModTime("inner", 1100000000);
  EXPECT_EQ(dir.stat("a.txt").mtime, 1000000000);
  EXPECT_EQ(dir.lstat("inner").mtime, 1100000000);

  const NamedOp failing[] = {
      {"removeFile of a directory", [&] { dir.removeFile("plugins"); }},
      {"removeDir of a file", [&] { dir.removeDir("a.txt"); }},
      {"removeDir of a link to a directory", [&] { dir.removeDir("dirlink"); }},
      {"removeDir of a full one", [&] { dir.removeDir("full"); }},
      {"readLink of a file", [&] { dir.readLink("a.txt"); }},
      {"removeFile through a link", [&] { dir.removeFile("out/secret.txt"); }},
      {"removeFile through ..", [&] { dir.removeFile("../secret.txt"); }},
      {"setModTime through a link", [&] { dir.setModTime("out/secret.txt", 0); }},
      {"readLink through a link", [&] { dir.readLink("out/secret.txt"); }},
      {"removeDir through ..", [&] { dir.removeDir("../" + fs::basename(outside.path())); }},
  };
  for (const auto& c : failing) EXPECT_NE(errorCode(c.op), 0) << c.what;
  // These two codes are fixed because they tell a caller that it used the wrong call for the kind
  // of entry: removeFile on a directory and removeDir on a file.
  EXPECT_EQ(errorCode([&] { dir.removeFile("plugins"); }), EISDIR);
  EXPECT_EQ(errorCode([&] { dir.removeDir("a.txt"); }), ENOTDIR);
  EXPECT_EQ(readFile(outside.sub("secret.txt")), "secret");
  EXPECT_TRUE(fsys::is_directory(outside.path()));

  dir.removeFile("inner");
  EXPECT_TRUE(fsys::exists(sv.sub("a.txt")));
  // "out" points at a directory but is itself a link, so removeFile takes it and removeDir would
  // not. Its target and the file in it stay.
  dir.removeFile("out");
  EXPECT_TRUE(fsys::exists(outside.sub("secret.txt")));
  dir.removeDir("plugins");
  EXPECT_FALSE(fsys::exists(sv.sub("plugins")));
}

// Jailed, an escape is refused as the daemon's jail refuses it: one WARNING
// naming the directory, the path and where it leads, and the jail's text;
// Refused, it is EXDEV and nothing is logged.
TEST(HostServerDir, AJailedOneRefusesAnEscapeAsTheJailDoes) {
  TempDir sv, outside;
  writeFile(outside.sub("x"), "secret");
  writeFile(sv.sub("in.txt"), "in");
  ASSERT_EQ(::symlink(outside.sub("x").c_str(), sv.sub("link").c_str()), 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), sv.sub("dir").c_str()), 0);
  // The warning shows the target with all links resolved, and the temporary directory's own path
  // may contain links, so the expected text has to be built from the canonical form.
  const std::string real = sfs::canonical(outside.path()).string();
  const struct {
    const char* what;
    std::string shown;  // the path as the warning names it
    // Empty for the one row whose target has to be worked out from the server directory; the loop
    // below fills it in.
    std::string target;
    std::function<void(ServerDir&)> op;
  } cases[] = {
      {"read by name", sv.sub("../x"), "", [](ServerDir& d) { d.openRead("../x"); }},
      {"read by an absolute name", outside.sub("x"), real + "/x",
       [&](ServerDir& d) { d.openRead(outside.sub("x")); }},
      {"stat through a link", sv.sub("link"), real + "/x", [](ServerDir& d) { d.stat("link"); }},
      {"remove a link that leads out", sv.sub("link"), real + "/x",
       [](ServerDir& d) { d.remove("link"); }},
      {"rename onto such a link", sv.sub("link"), real + "/x",
       [](ServerDir& d) { d.rename("in.txt", "link"); }},
      {"copy out", sv.sub("dir/y"), real + "/y", [](ServerDir& d) { d.copy("in.txt", "dir/y"); }},
      {"write", sv.sub("dir/y"), real + "/y", [](ServerDir& d) { d.openWrite("dir/y"); }},
      {"list", sv.sub("dir"), real, [](ServerDir& d) { d.list("dir"); }},
  };
  HostServerDir jailed(sv.path(), HostServerDir::Escapes::Jailed);
  HostServerDir refused(sv.path());
  for (const auto& c : cases) {
    // A new capture for each row, so the comparison below demands exactly one warning from that
    // operation and is not disturbed by the rows before it.
    ScopedCapture log;
    try {
      c.op(jailed);
      ADD_FAILURE() << c.what << ": not refused";
    } catch (const OsError& e) {
      EXPECT_STREQ(e.what(), "File not in base directory") << c.what;
      // The jail's refusal has no system error number. Callers that look at the code cannot
      // recognise it as EXDEV and have to go by the exception or its text.
      EXPECT_EQ(e.code(), 0) << c.what;
    }
    // "../x" does not exist beside the server directory. weakly_canonical resolves the part that
    // exists and appends the rest, where canonical would fail.
    const std::string target =
        c.target.empty() ? sfs::weakly_canonical(sv.sub("../x")).string() : c.target;
    EXPECT_EQ(log.lines(), Strings{"WARNING Attempted file access outside of \"" + sv.path() +
                                   "\": \"" + c.shown + "\" (target: \"" + target + "\")"})
        << c.what;
  }
  EXPECT_EQ(readFile(outside.sub("x")), "secret");
  EXPECT_FALSE(sfs::exists(outside.sub("y")));
  // A jailed directory refuses even to remove the link itself, so it is still here. The default
  // kind takes such a link away, as the shared test on leading out shows.
  EXPECT_TRUE(sfs::is_symlink(sv.sub("link")));
  // What never throws answers as for a path that is not there.
  EXPECT_FALSE(jailed.exists("link"));
  EXPECT_FALSE(jailed.access("link").read);
  EXPECT_FALSE(jailed.stat(Strings{"link"})[0]);
  // Inside, nothing is logged.
  {
    ScopedCapture log;
    EXPECT_EQ(jailed.openRead("in.txt")->read(), "in");
    EXPECT_EQ(jailed.openRead(sv.sub("in.txt"))->read(), "in");
    EXPECT_TRUE(log.lines().empty());
  }
  // Refused: the system's number, no warning; a link at the end is itself.
  ScopedCapture log;
  EXPECT_EQ(errorCode([&] { refused.openRead("../x"); }), EXDEV);
  EXPECT_EQ(errorCode([&] { refused.stat("link"); }), EXDEV);
  // Copying from "link" means reading through it, which leads out, whereas exists("link") further
  // down looks at the entry alone and says yes.
  EXPECT_EQ(errorCode([&] { refused.copy("link", "mine.txt"); }), EXDEV);
  EXPECT_EQ(errorCode([&] { refused.copy("in.txt", "dir/y"); }), EXDEV);
  EXPECT_FALSE(sfs::exists(sv.sub("mine.txt")));
  EXPECT_TRUE(refused.exists("link"));
  EXPECT_TRUE(log.lines().empty());
}

TEST(HostServerDir, AnInstalledCopyKeepsSetIdBitsAndNeverWritesThroughALink) {
  TempDir sv, store, outside;
  writeFile(store.sub("server.jar"), "jar bytes");
  // 02755 includes the set-group-ID bit, which a copy limited to the usual 0777 bits would lose.
  // The check on the installed file therefore masks with 07777.
  ASSERT_EQ(::chmod(store.sub("server.jar").c_str(), 02755), 0);
  sfs::create_directories(sv.sub("jar"));
  // A dangling link at the destination: opening that name for writing with O_CREAT would create
  // "target" outside. The installation has to replace the link itself, so afterwards the name is a
  // regular file.
  ASSERT_EQ(::symlink(outside.sub("target").c_str(), sv.sub("jar/server.jar").c_str()), 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), sv.sub("out").c_str()), 0);
  HostServerDir dir(sv.path());
  dir.installCopy(store.sub("server.jar"), "jar/server.jar");
  EXPECT_FALSE(sfs::is_symlink(sv.sub("jar/server.jar")));
  EXPECT_EQ(readFile(sv.sub("jar/server.jar")), "jar bytes");
  EXPECT_FALSE(sfs::exists(outside.sub("target")));
  EXPECT_EQ(dir.stat("jar/server.jar").mode & 07777, 02755);
  EXPECT_EQ(fs::listdir(sv.sub("jar")), Strings{"server.jar"}) << "no file left behind";
  // A directory that leads out is refused as the daemon's jail refuses it.
  ScopedCapture log;
  try {
    // `dir` was not built as Jailed, yet installCopy refuses in the jail's way, with its text and
    // a warning. The warning names the directory "out" and not the file that would have gone into
    // it.
    dir.installCopy(store.sub("server.jar"), "out/server.jar");
    ADD_FAILURE() << "not refused";
  } catch (const OsError& e) {
    EXPECT_STREQ(e.what(), "File not in base directory");
  }
  EXPECT_EQ(log.lines(), Strings{"WARNING Attempted file access outside of \"" + sv.path() +
                                 "\": \"" + sv.sub("out") + "\" (target: \"" +
                                 sfs::canonical(outside.path()).string() + "\")"});
  EXPECT_TRUE(fs::listdir(outside.path()).empty());
}

TEST(HostServerDir, AFreshFileTakenOverIsNeitherInstalledNorRemoved) {
  TempDir sv;
  HostServerDir dir(sv.path());
  auto first = dir.createFresh("P.jar._kv_tmp", 0775);
  first->stream().write("first");
  first->stream().closeChecked();
  first->verify();
  struct stat st {};
  // The file must have exactly 0775. A common umask of 022 would reduce that to 0755 if the mode
  // were passed to the open alone. An empty modeError means that setting it succeeded.
  ASSERT_EQ(::stat(sv.sub("P.jar._kv_tmp").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0775u);
  EXPECT_TRUE(first->modeError().empty());
  // A second writer of the name removes the first one's file and makes its own.
  auto second = dir.createFresh("P.jar._kv_tmp", 0775);
  second->stream().write("second");
  second->stream().closeChecked();
  // The temporary name now belongs to the second writer's file, so the first one must notice that
  // it no longer holds the name. Installing without this check would publish the other writer's
  // data.
  EXPECT_NE(errorCode([&] { first->verify(); }), 0);
  // discard after a takeover must leave the name alone, or it would delete the file that the
  // second writer is about to install.
  first->discard();
  EXPECT_EQ(readFile(sv.sub("P.jar._kv_tmp")), "second");
  second->verify();
  second->install("P.jar");
  EXPECT_EQ(readFile(sv.sub("P.jar")), "second");
}

TEST(AgentServerDir, WithoutAUserAgentEveryOperationFails) {
  DummyServer server{1, "s1"};
  AgentServerDir dir(nullptr, server);
  EXPECT_FALSE(dir.exists("a"));
  try {
    dir.stat("a");
    FAIL();
  } catch (const OsError& e) {
    EXPECT_STREQ(e.what(), "The user agent is not available");
  }
  EXPECT_THROW(dir.makeDir("a"), OsError);
  EXPECT_THROW(dir.createFresh("a", 0775), OsError);
  // access answers without asking the agent, so it grants both rights even when there is none; the
  // refusal comes with the operation itself.
  EXPECT_TRUE(dir.access("a").read && dir.access("a").write);
}

TEST(HostServerDir, AccessFollowsThePermissionsOfTheFile) {
  TempDir sv;
  ::chmod(sv.path().c_str(), 0755);
  writeFile(sv.sub("rw.txt"), "w", 0666);
  writeFile(sv.sub("ro.txt"), "r", 0444);
  writeFile(sv.sub("none.txt"), "n", 0);
  // As an account that owns none of them (root may read and write any).
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // Giving up root cannot be undone, so it happens in a child. The child leaves by _exit, which
  // runs no destructors; otherwise its copy of the TempDir could remove the directory while the
  // parent still uses it.
  if (pid == 0) {
    // 90 means that the change of account failed and 91 that the child is still root, where the
    // permission bits would not be enforced. A wrong answer from access gives 1, so the exit
    // status tells the cases apart.
    if (::geteuid() == 0 && ::setresuid(65534, 65534, 65534) != 0) ::_exit(90);
    if (::geteuid() == 0) ::_exit(91);
    HostServerDir dir(sv.path());
    const ServerDir::Access rw = dir.access("rw.txt"), ro = dir.access("ro.txt"),
                            none = dir.access("none.txt");
    ::_exit(rw.read && rw.write && ro.read && !ro.write && !none.read && !none.write ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// --- A server's removal ---

TEST_P(ServerDirs, TheWholeDirectoryGoesAndNothingALinkInsidePointsAt) {
  TempDir outside;
  ::chmod(outside.path().c_str(), 0755);
  writeFile(outside.sub("keep.txt"), "keep", 0644);
  side->mkdirIn("world");
  side->put("world/level.dat", "level");
  ASSERT_EQ(::symlink(outside.path().c_str(), (side->root() + "/world/out").c_str()), 0);
  side->own(side->root() + "/world/out");
  ASSERT_EQ(::symlink(outside.sub("keep.txt").c_str(), (side->root() + "/keep").c_str()), 0);
  side->own(side->root() + "/keep");
  dir->removeWhole();
  // symlink_status looks at the name itself, so a link left behind would count as still there; the
  // error code keeps a failing lookup from throwing.
  std::error_code ec;
  EXPECT_FALSE(sfs::exists(sfs::symlink_status(side->root(), ec))) << side->root();
  EXPECT_EQ(readFile(outside.sub("keep.txt")), "keep");
  EXPECT_EQ(fs::listdir(outside.path()), Strings{"keep.txt"});
}

// The host reaches the directory from the servers directory it was given,
// never through a link at its own name, and with `noLinks` through none on
// the way either; an error names the directory as it was given.
TEST(HostServerDir, TheWholeDirectoryIsRemovedFromBeneathTheServersDirectory) {
  TempDir base, outside;
  writeFile(outside.sub("keep.txt"), "keep");
  const std::string servers = base.sub("servers");
  sfs::create_directories(servers + "/group/a/world");
  writeFile(servers + "/group/a/world/level.dat", "level");
  sfs::create_directory_symlink("group", servers + "/via");
  sfs::create_directory_symlink(outside.path(), servers + "/out");
  sfs::create_directory_symlink(outside.path(), servers + "/group/self");
  using P = HostServerDir::Placement;
  // "via/a" stays beneath the servers directory and is refused only because noLinks is set; the
  // same path without it is removed further down. "group/." would name the parent itself, hence
  // EINVAL.
  const struct {
    const char* what;
    std::string rel;
    bool noLinks;
    int code;
  } refused[] = {
      {"the directory a link", "group/self", false, ELOOP},
      {"a link on the way, none followed", "via/a", true, ELOOP},
      {"a parent that leads out", "out/keep.txt", false, EXDEV},
      {"a parent above the servers directory", "../x", false, EXDEV},
      {"missing", "group/missing", false, ENOENT},
      {"the parent by its own name", "group/.", false, EINVAL},
  };
  for (const auto& c : refused) {
    // The first argument is a path that does not exist on disk. The removal has to find its way by
    // the Placement, and the name is there for the error text.
    HostServerDir dir("shown/" + c.rel, P{servers, c.rel, c.noLinks});
    try {
      dir.removeWhole();
      ADD_FAILURE() << c.what << ": not refused";
    } catch (const OsError& e) {
      EXPECT_EQ(e.code(), c.code) << c.what << ": " << e.what();
      // The text is checked just for the rows where the directory's own entry is at fault:
      // "group/self", being a link, and "group/missing". For the others the code alone is
      // compared.
      if ((c.code == ELOOP && !c.noLinks) || c.code == ENOENT) {
        EXPECT_NE(std::string(e.what()).find("shown/" + c.rel), std::string::npos) << e.what();
      }
    }
  }
  EXPECT_EQ(readFile(outside.sub("keep.txt")), "keep");
  EXPECT_TRUE(sfs::exists(servers + "/group/a/world/level.dat"));

  // Through a link that stays beneath, unless none may be followed.
  HostServerDir(servers + "/via/a", P{servers, "via/a"}).removeWhole();
  // The path went through "via", but what disappeared is the real directory "group/a". The link
  // itself is left standing.
  EXPECT_FALSE(sfs::exists(servers + "/group/a"));
  EXPECT_TRUE(sfs::is_symlink(servers + "/via"));
  sfs::create_directories(servers + "/group/b");
  HostServerDir(servers + "/group/b", P{servers, "group/b", true}).removeWhole();
  EXPECT_FALSE(sfs::exists(servers + "/group/b"));
  EXPECT_TRUE(sfs::is_directory(servers + "/group"));
  // Without a placement, the directory lies in its parent.
  sfs::create_directories(servers + "/c/d");
  HostServerDir(servers + "/c").removeWhole();
  EXPECT_FALSE(sfs::exists(servers + "/c"));
  EXPECT_EQ(readFile(outside.sub("keep.txt")), "keep");
}

TEST(AgentServerDir, TheWholeDirectoryIsTheUserAgentsOneDeletion) {
  auto fake = std::make_shared<FakeUserAgent>();
  DummyServer server{4, "s4"};
  ::mkdir(fake->serverDir(server).c_str(), 0755);
  AgentServerDir(fake, server).removeWhole();
  // Comparing the full list of calls shows that the agent got a single request and that the
  // directory was not emptied entry by entry.
  EXPECT_EQ(fake->callLines(), Strings{"deleteBase 4 s4"});
  EXPECT_FALSE(sfs::exists(fake->serverDir(server)));
}

// A server's move: the links it leaves out.

TEST_P(ServerDirs, LinksLeadingOutAreFoundWithoutFollowingOne) {
  side->put("a.txt", "a");
  side->mkdirIn("sub");
  side->put("sub/b.txt", "b");
  // ASSERT_EQ returns from the function it stands in, which requires a void return type. Here it
  // leaves only the lambda, so after a failed link the test goes on with the next one.
  const auto link = [&](const std::string& target, const std::string& rel) {
    ASSERT_EQ(::symlink(target.c_str(), (side->root() + "/" + rel).c_str()), 0) << rel;
    side->own(side->root() + "/" + rel);
  };
  link("a.txt", "inside");
  link("../a.txt", "sub/up-inside");
  link("no/such/file", "dangling");
  link("sub", "dir-link");
  // Each target is read from the directory that holds the link. "../x" in the root leads out,
  // "../a.txt" in "sub" does not, and "../../x" in "sub" climbs one level too far.
  link("../x", "out");
  link("/etc/passwd", "sub/absolute");
  link(".", "here");
  // Must be resolved step by step. Cancelling "here/.." as text would leave "x", which is inside;
  // following "here" to the root first and then going up leads out.
  link("here/../x", "through-a-link");
  // A line break in a name is legal, so a result split at line ends would report two wrong names
  // here.
  link("../x", "new\nline");
  link("..", "sub/top-inside");
  link("../../x", "sub/climbs-out");
  // The links below "dir-link" are those of "sub": named once, by their own path.
  EXPECT_EQ(sorted(dir->linksLeadingOut()),
            sorted({"out", "sub/absolute", "through-a-link", "new\nline", "sub/climbs-out"}));
  EXPECT_TRUE(dir->exists("a.txt"));
}

TEST_P(ServerDirs, NoLinksLeadOutOfATreeWithoutLinks) {
  side->put("a.txt", "a");
  side->mkdirIn("sub");
  side->put("sub/b.txt", "b");
  EXPECT_TRUE(dir->linksLeadingOut().empty());
}

TEST(HostServerDir, LinksLeadingOutOfADirectoryThatIsNotThereFail) {
  TempDir sv;
  HostServerDir dir(sv.sub("missing"));
  // A directory that is missing must not look like one without such links, so this throws instead
  // of returning an empty list.
  EXPECT_EQ(errorCode([&] { dir.linksLeadingOut(); }), ENOENT);
}

TEST(AgentServerDir, LinksLeadingOutAreListedByOneRunOfFindAsTheAccount) {
  FakeSide side;
  ASSERT_EQ(::symlink("../x", (side.root() + "/out").c_str()), 0);
  auto& fake = dynamic_cast<FakeUserAgent&>(side.ua());
  // Forgets what the set-up may have recorded, so the counts below cover linksLeadingOut alone:
  // one call in total, and that one a "run".
  fake.clearCalls();
  AgentServerDir dir(side.shared(), side.server());
  EXPECT_EQ(dir.linksLeadingOut(), Strings{"out"});
  EXPECT_EQ(fake.calls().size(), 1u);
  EXPECT_EQ(fake.callsOf("run").size(), 1u);
}

// --- An unpack's start ---

// The host's command would run as the daemon's own account wherever the
// directory leads; the user agent's program confines the working directory
// of what it runs, so it answers without a request.
TEST_P(ServerDirs, AWorkingDirectoryLeadsOutOnlyWhereTheDaemonWouldWorkThere) {
  TempDir outside;
  side->mkdirIn("plugins");
  side->mkdirIn("plugins/sub");
  ASSERT_EQ(::symlink(outside.path().c_str(), (side->root() + "/out").c_str()), 0);
  side->own(side->root() + "/out");
  ASSERT_EQ(::symlink("plugins", (side->root() + "/inner").c_str()), 0);
  side->own(side->root() + "/inner");
  ASSERT_EQ(::symlink((side->root() + "/plugins").c_str(), (side->root() + "/absinner").c_str()),
            0);
  side->own(side->root() + "/absinner");
  // ua() must not be called for the host, where it throws, so it is asked for only in fake mode.
  // In the other modes the pointer is null and the checks on recorded calls are left out.
  auto* fake = dynamic_cast<FakeUserAgent*>(GetParam() == "fake" ? &side->ua() : nullptr);
  if (fake) fake->clearCalls();
  const bool host = GetParam() == "host";
  // A missing directory does not lead out as long as its path stays inside, while "out/missing"
  // does because its parent is already outside. "inner/../out" goes through "plugins" back to the
  // root and then out by the link.
  const struct {
    std::string dir;
    bool leadsOut;  // for the host
  } cases[] = {
      {"", false},
      {".", false},
      {"plugins", false},
      {"plugins/sub/..", false},
      {"inner", false},
      {"absinner/sub", false},
      {"missing", false},
      {"missing/deeper", false},
      {side->root() + "/plugins", false},
      {"..", true},
      {"plugins/../..", true},
      {"out", true},
      {"out/missing", true},
      {"inner/../out", true},
      {outside.path(), true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(dir->workingDirLeadsOut(c.dir), host && c.leadsOut) << "\"" << c.dir << "\"";
  if (fake) {
    EXPECT_TRUE(fake->callLines().empty());
  }
  EXPECT_TRUE(fs::listdir(outside.path()).empty());
}

// --- Whether a server's executable is there ---

// The executable a start runs: the host's process, started as the daemon,
// follows every link and takes any absolute path; the user agent's account
// asks the program, which counts the entry itself (a link whatever it
// points at) and only inside the server directory.
TEST_P(ServerDirs, AnExecutableIsThereAsTheModesProcessFindsIt) {
  TempDir outside;
  ::chmod(outside.path().c_str(), 0755);
  writeFile(outside.sub("server.jar"), "jar", 0644);
  side->put("a.jar", "jar");
  side->mkdirIn("jar");
  side->put("jar/b.jar", "jar");
  ASSERT_EQ(::symlink("nowhere.jar", (side->root() + "/dangling.jar").c_str()), 0);
  side->own(side->root() + "/dangling.jar");
  ASSERT_EQ(::symlink(outside.sub("server.jar").c_str(), (side->root() + "/out.jar").c_str()), 0);
  side->own(side->root() + "/out.jar");
  const bool host = GetParam() == "host";
  // "out.jar" is there in all modes for different reasons: the host follows the link to an
  // existing file, the agent counts the link. The same file by its absolute path is found by the
  // host alone.
  const struct {
    std::string path;
    bool there;
  } cases[] = {
      {"a.jar", true},
      {"jar/b.jar", true},
      {side->root() + "/jar/b.jar", true},
      {"missing.jar", false},
      {"jar/missing.jar", false},
      {"dangling.jar", !host},
      {"out.jar", true},
      {outside.sub("server.jar"), host},
      {outside.sub("missing.jar"), false},
  };
  // The host is left out before ua() can throw. With the real program the cast gives null, so the
  // recorded calls are checked in fake mode only.
  auto* fake = dynamic_cast<FakeUserAgent*>(host ? nullptr : &side->ua());
  for (const auto& c : cases) {
    if (fake) fake->clearCalls();
    EXPECT_EQ(dir->executableExists(c.path), c.there) << c.path;
    if (fake) {
      // One request per question, with the path passed on unchanged. An absolute path is not
      // shortened or refused on this side.
      EXPECT_EQ(fake->callLines(), Strings{"fileExists 1 s1 " + c.path}) << c.path;
    }
  }
}

TEST(AgentServerDir, WithoutAUserAgentNoExecutableIsThere) {
  TempDir sv;
  writeFile(sv.sub("a.jar"), "jar");
  DummyServer server{1, "s1"};
  AgentServerDir dir(nullptr, server);
  // The file exists and this process could see it, but without an agent the answer is still no:
  // there is no falling back to a look at the disk.
  EXPECT_FALSE(dir.executableExists(sv.sub("a.jar")));
  EXPECT_FALSE(dir.executableExists("a.jar"));
}

// --- The fraction of a modification time ---

// The host knows the nanoseconds of a modification time and reports them in
// every form of its status; the user agent's program sends whole seconds.
TEST_P(ServerDirs, TheHostsStatusCarriesTheFractionOfTheModificationSecond) {
  side->put("a.zip", "PK");
  ASSERT_EQ(::symlink("a.zip", (side->root() + "/link").c_str()), 0);
  side->own(side->root() + "/link");
  // An hour ago, so a status that showed the time of creation instead of the one set below would
  // not match.
  const time_t sec = ::time(nullptr) - 3600;
  const timespec times[2] = {{sec, 123456789}, {sec, 123456789}};
  // AT_SYMLINK_NOFOLLOW stamps the link itself. Link and target get the same time, so the rows
  // below can expect one value whether or not the link was followed.
  for (const char* name : {"a.zip", "link"})
    ASSERT_EQ(
        ::utimensat(AT_FDCWD, (side->root() + "/" + name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0)
        << name;
  const std::int64_t nsec = GetParam() == "host" ? 123456789 : 0;
  const auto many = dir->stat(Strings{"a.zip", "link"});
  const auto entries = dir->lstat(Strings{"a.zip", "link", "./a.zip"}, ".");
  ASSERT_TRUE(many[0] && many[1] && entries[0] && entries[1] && entries[2]);
  const struct {
    const char* what;
    FileStat st;
    // Whether the status should describe the link itself. Plain stat follows it on the host and
    // does not through the agent, while lstat reports the link in all modes.
    bool link;
  } cases[] = {
      {"stat", dir->stat("a.zip"), false},
      {"stat of a link", dir->stat("link"), GetParam() != "host"},
      {"stat of many", *many[0], false},
      {"stat of many, a link", *many[1], GetParam() != "host"},
      {"lstat", dir->lstat("a.zip"), false},
      {"lstat of a link", dir->lstat("link"), true},
      {"lstat of names", *entries[0], false},
      {"lstat of names, a link", *entries[1], true},
      {"lstat of names, a path", *entries[2], false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.st.isLink(), c.link) << c.what;
    EXPECT_EQ(c.st.mtime, sec) << c.what;
    EXPECT_EQ(c.st.mtimeNsec, nsec) << c.what;
  }
}

}  // namespace
}  // namespace kv::test
