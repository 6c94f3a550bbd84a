// The file system of a login: the path rules, the jail (a traversal table
// that must never reach a sentinel tree beside the home), a link swapped in
// after the jail test, the home directory rules, and one table of
// operations run on the standard file system, on KestrovaneFS with the test
// double of the user agent and with the real user agent program as root.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/sys.h"
#include "db/kvdb.h"
#include "ftpd_fixture.h"
#include "services/ftpd/filesystem.h"
#include "services/ftpd/listing.h"
#include "services/useragentclient.h"
#include "support/fake_useragent.h"
#include "support/files.h"
#include "useragent/ua_fixture.h"

namespace kv::test {
namespace {

namespace fsys = std::filesystem;

using kv::test::readFile;

// Every path below `dir` with the contents of its files (links as "->target").
std::map<std::string, std::string> snapshotTree(const std::string& dir) {
  // The iterator does not descend into linked directories by default, so a link shows up as one
  // entry and a loop of links cannot trap it.
  std::map<std::string, std::string> out;
  for (auto& e : fsys::recursive_directory_iterator(dir)) {
    const std::string rel = fsys::relative(e.path(), dir);
    // Links are tested first because is_regular_file() follows them; in another order a link to a
    // file would be recorded with the contents of its target.
    if (e.is_symlink())
      out[rel] = "->" + fsys::read_symlink(e.path()).string();
    else if (e.is_regular_file())
      out[rel] = readFile(e.path());
    else
      out[rel] = "<dir>";
  }
  return out;
}

TEST(FtpPathRules, NormaliseMapAndBack) {
  // These are rules on strings: the directory need not exist. The root is given with a trailing
  // slash, while the mapped paths carry none.
  StandardFileSystem fs("/srv/game/servers/srv12/");
  struct Case {
    const char* ftp;
    const char* norm;
    const char* host;
  } cases[] = {
      {"/", "/", "/srv/game/servers/srv12"},
      {"a/b", "/a/b", "/srv/game/servers/srv12/a/b"},
      {"..", "/", "/srv/game/servers/srv12"},
      {"/../../etc", "/etc", "/srv/game/servers/srv12/etc"},
      {"//x//y/", "/x/y", "/srv/game/servers/srv12/x/y"},
      {"./a/./../b", "/b", "/srv/game/servers/srv12/b"},
      {"", "/", "/srv/game/servers/srv12"},
  };
  // ".." cannot climb above the root: "/../../etc" becomes "/etc" and so maps to etc below srv12,
  // not to the host's /etc. A relative or empty path starts from the current directory, which is
  // "/" here.
  for (const auto& c : cases) {
    EXPECT_EQ(fs.ftpnorm(c.ftp), c.norm) << c.ftp;
    EXPECT_EQ(fs.ftp2fs(c.ftp), c.host) << c.ftp;
  }
  EXPECT_EQ(fs.fs2ftp("/srv/game/servers/srv12/a/b"), "/a/b");
  EXPECT_EQ(fs.fs2ftp("/srv/game/servers/srv12"), "/");
  EXPECT_EQ(fs.fs2ftp("/srv/game/servers/srv1"), "/") << "outside the root";
  // ".../srv123/x" begins with the same characters as ".../srv12", so comparing prefixes is not
  // enough; the root must be followed by a separator.
  EXPECT_EQ(fs.fs2ftp("/srv/game/servers/srv123/x"), "/") << "a longer name is no child";
  EXPECT_EQ(fs.fs2ftp("a"), "/a") << "relative to the root";
  // With "/" as root, the root itself is already the separator: joining must give "/b", not "//b".
  StandardFileSystem host("/");
  EXPECT_EQ(host.ftp2fs("/a/../b"), "/b");
  EXPECT_EQ(host.fs2ftp("/b"), "/b");
}

// Puts a tree named "secret" beside the home and fills the home with links that lead out to it or
// stay inside. The tree is recorded at the end of SetUp and compared in TearDown, so each test
// using this fixture also proves that nothing outside was changed.
class FtpJail : public FtpdTest {
 protected:
  void SetUp() override {
    FtpdTest::SetUp();
    home = servers() + "/srv1";
    secret = servers() + "/secret";
    fsys::create_directories(home + "/sub/deep");
    writeFile(home + "/sub/f.txt", "inside");
    fsys::create_directories(secret + "/inner");
    writeFile(secret + "/s.txt", "sentinel");
    // Resolved from the home, where the link lies, so "../secret" is the tree beside it. The next
    // link names the same tree by its absolute path, since the two kinds take different ways
    // through path resolution.
    fsys::create_directory_symlink("../secret", home + "/out_rel");
    fsys::create_directory_symlink(secret, home + "/out_abs");
    // This link and the next stay inside, one relative and one absolute: the jail must judge where
    // a link leads, not refuse links as such.
    fsys::create_directory_symlink("sub", home + "/in_rel");
    fsys::create_directory_symlink(home + "/sub", home + "/in_abs");
    fsys::create_symlink("../secret/s.txt", home + "/file_out");
    fsys::create_symlink("sub/f.txt", home + "/file_in");
    fsys::create_symlink("/etc", home + "/etc_link");
    // Taken once the tree is complete. A test that adds to the tree itself has to take it again,
    // or TearDown fails.
    before = snapshotTree(secret);
  }
  void TearDown() override {
    // Runs before the base class's TearDown, while the directories are still as the test left
    // them.
    EXPECT_EQ(snapshotTree(secret), before) << "the sentinel tree changed";
    FtpdTest::TearDown();
  }
  std::string home, secret;
  std::map<std::string, std::string> before;
};

TEST_F(FtpJail, TraversalTable) {
  start();
  auto c = login();
  // Names "/" instead of the path asked for, so the client learns nothing about where the link
  // leads.
  const std::string out = "550 \"/\" points to a path which is outside the user's root directory.";
  // The steps share one current directory: "CWD /" follows the visit to /sub/deep so that the
  // relative names out_rel to in_rel start from the home. An absolute host path such as /etc is
  // looked up below the home and is simply missing. A name of 255 characters is still legal and
  // gets "No such file", 256 is too long. The string with a NUL is built with its length, 13,
  // because the constructor would otherwise stop at the NUL.
  struct Case {
    std::string cmd, want;
  } cases[] = {
      {"CWD ..", "250 \"/\" is the current directory."},
      {"CWD ../../..", "250 \"/\" is the current directory."},
      {"CWD /../secret", "550 No such file or directory."},
      {"CWD //", "250 \"/\" is the current directory."},
      {"CWD ///sub//deep/", "250 \"/sub/deep\" is the current directory."},
      {"CWD /", "250 \"/\" is the current directory."},
      {"CWD " + secret, "550 No such file or directory."},
      {"CWD /etc", "550 No such file or directory."},
      {"CWD out_rel", out},
      {"CWD out_rel/inner", out},
      {"CWD out_abs", out},
      {"CWD etc_link", out},
      {"CWD file_out", out},
      {"CWD in_rel", "250 \"/in_rel\" is the current directory."},
      {"CWD /in_abs", "250 \"/in_abs\" is the current directory."},
      {"CWD /in_abs/deep", "250 \"/in_abs/deep\" is the current directory."},
      {"CWD /in_abs/../../secret", "550 No such file or directory."},
      {"CWD /file_in", "550 Not a directory."},
      {"CWD /" + std::string(255, 'n'), "550 No such file or directory."},
      {"CWD /" + std::string(256, 'n'), "550 File name too long."},
      {std::string("CWD out_rel\0x", 13),
       "501 can't decode path (server filesystem encoding is UTF-8)"},
      {"CWD out_rel\rx", "501 can't decode path (server filesystem encoding is UTF-8)"},
      {"CWD /", "250 \"/\" is the current directory."},
  };
  for (const auto& k : cases) {
    c->send(k.cmd + "\r\n");
    const std::string r = c->reply();
    // The command is cut to 60 characters in the message because two of them carry names of over
    // 250.
    EXPECT_EQ(r, k.want) << k.cmd.substr(0, 60);
    // No reply may give away the name of the tree outside or the path of the servers directory on
    // the host, not even an error.
    EXPECT_EQ(r.find("secret"), std::string::npos) << r;
    EXPECT_EQ(r.find(servers()), std::string::npos) << r;
  }
}

// The same confinement for the commands that read, write, make, remove,
// rename and change files: nothing outside the home is reached (the
// sentinel tree is checked at the end).
TEST_F(FtpJail, TraversalOverTransfersAndFileCommands) {
  // Grants a broad set of letters, so that a refusal below comes from the path check and not from
  // a missing privilege.
  sql("update `ftp_user_server` set `perms`='elradfmwMT'");
  start();
  auto c = login();
  const std::string out = "550 \"/\" points to a path which is outside the user's root directory.";
  EXPECT_EQ(c->ask("TYPE I"), "200 Type set to: Binary.");
  // RNFR file_in is accepted on purpose: without a pending source, RNTO would answer 503 and its
  // destination would never be checked. The argument of STOU is a prefix whose directory part must
  // pass the same check. Paths climbing with ".." are cut off at the root, so they get "No such
  // file" and not the jail's reply.
  struct Case {
    std::string cmd, want;
  } cases[] = {
      {"RETR out_rel/s.txt", out},
      {"RETR file_out", out},
      {"RETR /../secret/s.txt", "550 No such file or directory."},
      {"RETR " + secret + "/s.txt", "550 No such file or directory."},
      {"STOR out_abs/new.txt", out},
      {"STOR file_out", out},
      {"APPE out_rel/s.txt", out},
      {"STOU out_rel/x", out},
      {"STOU etc_link/x", out},
      {"DELE out_rel/s.txt", out},
      {"DELE file_out", out},
      {"RMD out_abs/inner", out},
      {"MKD out_abs/made", out},
      {"RNFR file_in", "350 Ready for destination name."},
      {"RNTO out_rel/moved.txt", out},
      {"RNFR out_rel/s.txt", out},
      {"SITE CHMOD 777 file_out", out},
      {"SITE CHMOD 777 out_rel/s.txt", out},
      {"SITE CHMOD 777 ../../secret/s.txt", "550 No such file or directory."},
      {"MFMT 20200101000000 file_out", out},
      {"SIZE file_out", out},
  };
  for (const auto& k : cases) {
    const std::string r = c->ask(k.cmd);
    EXPECT_EQ(r, k.want) << k.cmd;
    EXPECT_EQ(r.find("secret"), std::string::npos) << r;
  }
}

// The listings take the same paths: nothing of the tree beside the home
// shows in a reply, whatever the path.
TEST_F(FtpJail, ListingsStayInside) {
  start();
  auto c = login();
  const std::string out = "550 \"/\" points to a path which is outside the user's root directory.";
  const std::string paths[] = {"..",
                               "../../..",
                               "/../secret",
                               "out_rel",
                               "out_rel/inner",
                               "out_abs",
                               "etc_link",
                               "file_out",
                               "/in_abs/../../secret",
                               secret,
                               "/etc",
                               "in_rel",
                               "/in_abs/deep",
                               "file_in",
                               "//",
                               "/../secret/s.txt"};
  // Both commands answer on the control connection, so the whole listing is in the reply and no
  // data connection is needed.
  for (const char* cmd : {"STAT ", "MLST "}) {
    for (const auto& p : paths) {
      const std::string r = c->ask(cmd + p);
      // Only a listing of the sentinel tree itself names its directory;
      // the home's own lines show its links' targets, nothing behind them.
      EXPECT_EQ(r.find("inner"), std::string::npos) << cmd << p << ": " << r;
      // "passwd" would appear if etc_link were followed and the host's /etc listed.
      EXPECT_EQ(r.find("passwd"), std::string::npos) << cmd << p << ": " << r;
      // Not asked of STAT, because its listing of the home rightly shows link targets such as
      // ../secret.
      if (std::string(cmd) == "MLST ") {
        EXPECT_EQ(r.find("secret"), std::string::npos) << cmd << p << ": " << r;
        EXPECT_EQ(r.find(servers()), std::string::npos) << cmd << p << ": " << r;
      }
    }
    // Links that lead out get the jail's refusal from both commands, for the link itself and for a
    // path beyond it.
    for (const char* p : {"out_rel", "out_abs", "etc_link", "file_out", "out_rel/inner"})
      EXPECT_EQ(c->ask(cmd + std::string(p)), out) << cmd << p;
  }
  const std::string inside = c->ask("STAT /in_abs");
  // The title repeats the path as asked for, not /sub where the link leads. The first line after
  // it begins with "d" for the directory "deep".
  EXPECT_TRUE(inside.starts_with("213-Status of \"/in_abs\":\nd")) << inside;
  EXPECT_NE(inside.find(" f.txt\n"), std::string::npos) << inside;
}

TEST_F(FtpJail, OperationsStayBeneathTheRoot) {
  // Works on the file system object directly, without a server or login, so the checks and the
  // operations can be tried one by one.
  StandardFileSystem fs(home + "/");
  // The last entry begins with the home's own path and still leads out, so looking at the start of
  // the string is not enough.
  const std::string bad[] = {home + "/out_rel", home + "/out_abs/s.txt", home + "/file_out", secret,
                             home + "/../secret/s.txt"};
  for (const auto& p : bad) EXPECT_FALSE(fs.validpath(p)) << p;
  // sub/new does not exist and must pass even so, or nothing new could ever be created.
  for (const auto& p : {home, home + "/in_abs/f.txt", home + "/sub/new"})
    EXPECT_TRUE(fs.validpath(p)) << p;
  // A path deeper than any name the system takes.
  std::string longPath = home;
  while (longPath.size() < 4000) longPath += "/abcdefghij";
  // Each turn added 11 characters, so the path is a little over 4000 long and consists of names
  // that do not exist. The failure must arrive as an OsError.
  EXPECT_THROW(fs.stat(longPath), OsError);
  // Absolute links inside the root work, through the resolved path.
  EXPECT_EQ(fs.open(home + "/in_abs/f.txt", "rb")->read(100), "inside");
  // isdir() follows the link and islink() does not, so both are true for the same path; isfile()
  // follows too.
  EXPECT_TRUE(fs.isdir(home + "/in_abs"));
  EXPECT_TRUE(fs.islink(home + "/in_abs"));
  EXPECT_TRUE(fs.isfile(home + "/file_in"));
}

// The check and the operation are two moments, and the path may change between them. Each
// operation must therefore confine itself again when it runs instead of relying on an earlier
// validpath().
TEST_F(FtpJail, ALinkSwappedInAfterTheCheckLeadsNowhere) {
  StandardFileSystem fs(home + "/");
  fsys::create_directories(home + "/swap/d");
  writeFile(home + "/swap/f.txt", "x");
  const std::string dir = home + "/swap/d", file = home + "/swap/f.txt", fresh = home + "/swap/n";
  // All three paths are good at this moment, also swap/n, which does not exist yet.
  ASSERT_TRUE(fs.validpath(dir) && fs.validpath(file) && fs.validpath(fresh));
  // Between the jail test and the operation "swap" becomes a link out.
  fsys::remove_all(home + "/swap");
  fsys::create_directory_symlink(secret, home + "/swap");
  // The swapped link leads to a tree with the same names, "d" and "f.txt", so the operations below
  // have something real to hit. Without these entries most of them would fail merely because
  // nothing is there.
  fsys::create_directories(secret + "/d");
  writeFile(secret + "/f.txt", "target");
  // Recorded again, since the test itself has just added to the tree. TearDown compares with this
  // state and would find any write, removal or rename that slipped through the link.
  before = snapshotTree(secret);
  EXPECT_THROW(fs.chdir(dir), OsError);
  // A failed chdir() must leave the current directory as it was.
  EXPECT_EQ(fs.cwd(), "/");
  EXPECT_THROW(fs.open(file, "rb"), OsError);
  EXPECT_THROW(fs.open(file, "wb"), OsError);
  EXPECT_THROW(fs.open(fresh, "wb"), OsError);
  EXPECT_THROW(fs.mkdir(fresh), OsError);
  EXPECT_THROW(fs.remove(file), OsError);
  EXPECT_THROW(fs.rmdir(dir), OsError);
  // The destination is inside and valid; the source alone has to stop the rename.
  EXPECT_THROW(fs.rename(file, home + "/sub/g.txt"), OsError);
  EXPECT_THROW(fs.listdir(dir), OsError);
  EXPECT_THROW(fs.stat(file), OsError);
  EXPECT_THROW(fs.utime(file, 1000), OsError);
  // The yes-or-no questions do not throw: a path that cannot be reached is simply no file.
  EXPECT_FALSE(fs.isfile(file));
  // The final component swapped for a link: not followed either.
  fsys::remove(home + "/swap");
  // "swap" is a plain directory again, so this time just the last part of the path is a link.
  fsys::create_directories(home + "/swap");
  fsys::create_symlink(secret + "/f.txt", home + "/swap/f.txt");
  EXPECT_THROW(fs.open(file, "wb"), OsError);
  // The link is still there after the refused open: it was neither followed nor replaced by a new
  // file.
  EXPECT_TRUE(fs.islink(file));
}

// A file opened to be written from its start is emptied only when it holds
// bytes: emptying an empty file would still mark it changed (on ext4 it also
// makes its close write back every page written since), and a new file is
// empty already. A file with bytes is emptied by its writer before the first
// write (or at its close when nothing was written).
TEST_F(FtpJail, AnOverwriteEmptiesOnlyAFileThatHoldsBytes) {
  StandardFileSystem fs(home + "/");
  struct Case {
    const char* name;
    const char* before;  // nullptr: no file yet
    const char* written;
    // emptyPending is what the opened file must report before the first write; keepsItsTime says
    // whether the old modification time must survive the open.
    bool emptyPending, keepsItsTime;
  } cases[] = {
      {"an empty file", "", "new", false, true},
      {"a file with bytes", "old contents", "new", true, false},
      {"a file with bytes, nothing written", "old contents", nullptr, true, false},
      {"no file", nullptr, "new", false, false},
  };
  const std::int64_t old = 946'684'800;  // 2000-01-01
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string path = home + "/sub/over.txt";
    // Each case starts afresh; removing a file that is not there is no error.
    fsys::remove(path);
    if (k.before) {
      writeFile(path, k.before);
      // Sets the time far back, so that any change made by the open shows as a newer one.
      const timespec ts[2] = {{old, 0}, {old, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
    }
    auto f = fs.open(path, "wb");
    EXPECT_EQ(f->emptyPending(), k.emptyPending);
    struct stat st {};
    // Looked at between the open and the first write, the one moment that tells an open that left
    // the file alone from one that emptied it.
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    if (k.keepsItsTime) {
      EXPECT_EQ(st.st_mtime, old) << "an empty file was emptied again";
    }
    // A null pointer writes nothing, which leaves the emptying to close().
    if (k.written) f->write(k.written);
    f->close();
    // Catches old bytes left behind the new ones: writing "new" over "old contents" without
    // emptying would give "new contents".
    EXPECT_EQ(readFile(path), k.written ? k.written : "");
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    if (!k.keepsItsTime) {
      EXPECT_GT(st.st_mtime, old);
    }
  }
}

// The base directory is set in the conf file of each server's jar and becomes the root of the
// login. "world" is taken below the server directory; "/" and "../x" are refused at the password.
TEST_F(FtpdTest, UserBaseDirectory) {
  start();
  tmp.write("jar/world.jar.conf", "[config]\nuserBaseDir = world\n");
  tmp.write("jar/root.jar.conf", "[config]\nuserBaseDir = /\n");
  tmp.write("jar/up.jar.conf", "[config]\nuserBaseDir = ../x\n");
  addServer(20, "w", 1, 0, "world.jar");
  addServer(21, "r", 1, 0, "root.jar");
  addServer(22, "u", 1, 0, "up.jar");
  for (int s : {20, 21, 22}) grant(s, 1, "elr");
  fsys::create_directories(servers() + "/w/world/region");
  auto c = login("bob.20");
  // region lies in w/world, so finding it at /region proves that the root is world and not the
  // server directory.
  EXPECT_EQ(c->ask("CWD /region"), "250 \"/region\" is the current directory.");
  // The path becomes "/world", which would exist only if the root were one level higher.
  EXPECT_EQ(c->ask("CWD /../world"), "550 No such file or directory.") << "the root is world";
  for (const char* name : {"bob.21", "bob.22"}) {
    // Logs in by hand, because here the PASS reply is the thing under test. The first reply()
    // takes the greeting.
    FtpClient d(port());
    d.reply();
    d.ask(std::string("USER ") + name);
    const std::string r = d.ask("PASS pw");
    // 20 characters are exactly "530 Invalid base dir"; the value that was refused is checked in
    // the log lines below.
    EXPECT_EQ(r.substr(0, 20), "530 Invalid base dir") << name;
  }
  EXPECT_TRUE(log->contains("WARNING Invalid base dir \"/\""));
  EXPECT_TRUE(log->contains("WARNING Invalid base dir \"../x\""));
}

// The home is opened beneath the servers directory: a server directory or a
// user base directory that is a link leading out is refused as a base
// directory outside; a relative link that stays beneath, and a base
// directory not made yet, are homes.
TEST_F(FtpdTest, AHomeThatLeadsOutThroughALinkIsRefused) {
  // Lies outside the servers directory, with a "world" of its own, so following either link would
  // find a directory that looks usable.
  const std::string outside = tmp.sub("outside");
  fsys::create_directories(outside + "/world");
  writeFile(outside + "/secret.txt", "secret");
  tmp.write("jar/world.jar.conf", "[config]\nuserBaseDir = world\n");
  tmp.write("jar/later.jar.conf", "[config]\nuserBaseDir = later\n");
  fsys::create_directory_symlink(outside, servers() + "/out");  // dir leads out
  fsys::create_directories(servers() + "/b");
  fsys::create_directory_symlink(outside + "/world", servers() + "/b/world");  // base leads out
  fsys::create_directories(servers() + "/inner/world");
  fsys::create_directory_symlink("inner", servers() + "/rel");  // stays beneath
  // "later" is deliberately not created in here, which makes this the case of a base directory
  // that does not exist yet.
  fsys::create_directories(servers() + "/m");
  addServer(40, "out");
  addServer(41, "b", 1, 0, "world.jar");
  addServer(42, "rel", 1, 0, "world.jar");
  addServer(43, "m", 1, 0, "later.jar");
  for (int s : {40, 41, 42, 43}) grant(s, 1, "elr");
  start();
  // The refusal names the value as configured, "out" or "world", and not the place the link leads
  // to. The star again marks a prefix: the first 4 characters, "230 ", are compared.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"bob.40", "530 Invalid base dir \"out\""},
      {"bob.41", "530 Invalid base dir \"world\""},
      {"bob.42", "230 *"},
      {"bob.43", "230 *"},
  };
  for (const auto& [name, want] : cases) {
    SCOPED_TRACE(name);
    FtpClient d(port());
    d.reply();
    d.ask("USER " + name);
    const std::string r = d.ask("PASS pw");
    if (want.back() == '*')
      EXPECT_EQ(r.substr(0, 4), want.substr(0, 4));
    else
      EXPECT_EQ(r, want);
  }
  EXPECT_TRUE(log->contains("WARNING Invalid base dir \"out\""));
  EXPECT_TRUE(log->contains("WARNING Invalid base dir \"world\""));
}

// The same server and link are tried with the setting off, on and off again, first through the
// running server and then on the authorizer itself.
TEST_F(FtpdTest, AllowSymlinksMakesTheHomeItsTarget) {
  fsys::create_directories(tmp.sub("elsewhere/data"));
  fsys::create_directory_symlink(tmp.sub("elsewhere"), servers() + "/linked");
  addServer(30, "linked");
  grant(30, 1, "elr");
  start();
  {
    // Without the setting a server directory that leads out of the servers
    // directory is no home.
    FtpClient d(port());
    d.reply();
    d.ask("USER bob.30");
    EXPECT_EQ(d.ask("PASS pw"), "530 Invalid base dir \"linked\"");
  }
  // Changed while the server runs: the next login must follow it without a restart.
  settings([](Global::Settings& s) { s.allowSymlinks = true; });
  {
    auto c = login("bob.30");
    EXPECT_EQ(c->ask("CWD data"), "250 \"/data\" is the current directory.");
  }
  KestrovaneAuthorizer auth(servers());
  auth.setDb(std::make_shared<KestrovaneDb>(Global::dbString, "", "", true));
  // The home is the resolved target, without the link in it. canonical() gives no trailing slash,
  // unlike the home of an ordinary server further down.
  EXPECT_EQ(auth.get_home_dir("bob.30").home, fsys::canonical(tmp.sub("elsewhere")).string());
  settings([](Global::Settings& s) { s.allowSymlinks = false; });
  // Asked of the same object that has just accepted the server, so the answer must follow the
  // current setting and not an earlier result.
  EXPECT_THROW(auth.get_home_dir("bob.30"), LoginRefused);
  // A server whose directory is no link is not affected by the setting.
  EXPECT_EQ(auth.get_home_dir("bob.1").home, servers() + "/srv1/");
  auth.db()->quit();
}

// ---------------------------------------------------------------------------
// Multi-user mode through the test double

TEST_F(FtpdTest, MultiUserLoginInitialisesAndFailsInLowerCase) {
  auto fake = std::make_shared<FakeUserAgent>(servers());
  UseUserAgent use(fake);
  settings([&](Global::Settings& s) {
    s.multiuser = true;
    s.userFormat = "nosuchaccount{ID}";
  });
  start();
  {
    // The account does not resolve: the server is initialised at login.
    auto c = login();
    // One login, one initialisation.
    EXPECT_EQ(fake->callsOf("initialize").size(), 1u);
    fsys::create_directories(fake->root() + "/srv1/plugins");
    writeFile(fake->root() + "/srv1/a.txt", "a");
    EXPECT_EQ(c->ask("CWD plugins"), "250 \"/plugins\" is the current directory.");
    // A file gets the same answer as a missing path here, while the standard file system tells
    // them apart with "Not a directory."
    EXPECT_EQ(c->ask("CWD /a.txt"), "550 No such file or directory.");
    EXPECT_EQ(c->ask("CWD /nope"), "550 No such file or directory.");
    EXPECT_EQ(fake->callsOf("fileStat").size(), 3u) << "every CWD asks the user agent";
  }
  // Capitals in the agent's message, so that the lower case in the reply below is seen to come
  // from the server. The number 13 is passed on with the text.
  fake->fail("initialize", 13, "Cannot Make Account");
  FtpClient d(port());
  d.reply();
  d.ask("USER bob.1");
  EXPECT_EQ(d.ask("PASS pw"),
            "530 Server has not yet been initialized, please start it at least once (error: "
            "[errno 13] cannot make account)");
}

// Checks the calls themselves: which requests each operation makes, in which order and with which
// names. The 7 and "srv1" given to the constructor must come back in each recorded line.
TEST_F(FtpdTest, KestrovaneFsAsksTheUserAgent) {
  auto fake = std::make_shared<FakeUserAgent>(servers());
  UseUserAgent use(fake);
  const std::string root = servers() + "/srv1/";
  KestrovaneFS fs(root, 7, "srv1");
  fsys::create_directories(fake->root() + "/srv1");
  fs.mkdir(root + "d");
  fs.rename(root + "d", root + "e");
  fs.rmdir(root + "e");
  // Reports success although "x" does not exist, and no call for it shows in the list below: the
  // time is not changed in this mode.
  EXPECT_TRUE(fs.utime(root + "x", 5));
  fake->fail("fileStat", 13, "denied", 1);
  try {
    fs.getsize(root + "x");
    // Reached only if getsize() did not throw; without it a missing error would pass unnoticed.
    ADD_FAILURE();
  } catch (const OsError& e) {
    EXPECT_EQ(e.code(), 13);
    EXPECT_EQ(sys::errnoText(e.code()), "Permission denied");
  }
  // A change names its entry by its directory as the user agent resolved
  // it (the guard checks that name) and the entry's own name.
  const std::string dir = "resolvePath 7 srv1 " + servers() + "/srv1";
  // mkdir resolves one directory and then creates "d" in it. rename resolves two, that of the
  // source and that of the destination, before its one fileMove. rmdir goes through fileDelete
  // like a file. The failed getsize() comes last and passes the whole path without resolving it
  // first.
  EXPECT_EQ(fake->callLines(), (std::vector<std::string>{
                                   dir, "dirCreate 7 srv1 d", dir, dir, "fileMove 7 srv1 d e", dir,
                                   "fileDelete 7 srv1 e", "fileStat 7 srv1 " + root + "x"}));
}

// ---------------------------------------------------------------------------
// One table of operations on each kind of file system

class Kind {
 public:
  virtual ~Kind() = default;
  // The object under test. Paths given to it are host paths below root().
  virtual FtpFileSystem& fs() = 0;
  virtual std::string root() = 0;  // where the files really are
  // Nothing to do unless the files must belong to another account.
  virtual void own(const std::string&) {}
  // The owner name of what put() makes.
  virtual std::string owner() { return sys::userById(::geteuid())->name; }
  // Writes straight to the disk and not through fs(), so the operations are tested against files
  // they did not make themselves.
  void put(const std::string& rel, const std::string& data) {
    writeFile(root() + "/" + rel, data);
    own(root() + "/" + rel);
  }
  void mkdirIn(const std::string& rel) {
    ::mkdir((root() + "/" + rel).c_str(), 0755);
    own(root() + "/" + rel);
  }
};

class StandardKind : public Kind {
 public:
  // `fs_` is built from the path of `dir_`, which works because members are initialised in the
  // order they are declared; `dir_` must stay first.
  StandardKind() : fs_(dir_.path() + "/") {}
  FtpFileSystem& fs() override { return fs_; }
  std::string root() override { return dir_.path(); }

 private:
  TempDir dir_;
  StandardFileSystem fs_;
};

class FakeKind : public Kind {
 public:
  // The same rule of order holds here: the double, then its use as the user agent, then the file
  // system whose root lies in it. The directory s1 is made last, in the body, so building the file
  // system does not need it.
  FakeKind()
      : fake_(std::make_shared<FakeUserAgent>()),
        use_(fake_),
        fs_(fake_->root() + "/s1/", 1, "s1") {
    ::mkdir((fake_->root() + "/s1").c_str(), 0755);
  }
  FtpFileSystem& fs() override { return fs_; }
  std::string root() override { return fake_->root() + "/s1"; }
  // Gives access to the recorded calls, for checks that make sense only with the double.
  FakeUserAgent& agent() { return *fake_; }

 private:
  std::shared_ptr<FakeUserAgent> fake_;
  UseUserAgent use_;
  KestrovaneFS fs_;
};

// Runs the installed program under a server account of its own. It has to change the process-wide
// settings for that, so it saves them first and puts them back when it goes.
class RealKind : public Kind {
 public:
  // Saved in the initialiser list, before the body overwrites the first setting.
  RealKind() : saved_(Global::current()) {
    Global::env = {{"PATH", "/usr/bin:/bin"}};
    Global::uaId = UaInstall::kId;
    Global::userFormat = inst_.serverUser();
    Global::groupFormat = "{USER}";
    Global::publish();
    client_ = std::make_shared<UserAgentClient>(inst_.program, "/bin/cp", "--", "-r --",
                                                "/usr/bin/unzip", "-qql", "^(.*)$");
    use_ = std::make_unique<UseUserAgent>(client_);
    fs_ = std::make_unique<KestrovaneFS>(inst_.svDir + "/", 1, "s1");
  }
  // Undoes the set-up in reverse: the file system goes first, then the agent it asks, then the
  // settings are restored. The installation is a member and outlives this body, so it is still
  // there meanwhile.
  ~RealKind() override {
    fs_.reset();
    use_.reset();
    Global::apply(saved_);
  }
  FtpFileSystem& fs() override { return *fs_; }
  std::string root() override { return inst_.svDir; }
  std::string owner() override { return inst_.serverUser(); }
  // The test runs as root, so what it makes would belong to root; the program works under the
  // server's account and needs files of that account. lchown() changes a link itself and not its
  // target.
  void own(const std::string& path) override {
    ::lchown(path.c_str(), uidOf(inst_.serverUser()), gidOf(inst_.serverUser()));
  }

 private:
  UaInstall inst_;
  Global::Settings saved_;
  std::shared_ptr<UserAgentClient> client_;
  std::unique_ptr<UseUserAgent> use_;
  std::unique_ptr<KestrovaneFS> fs_;
};

// The tests see the file system through Kind alone, so the same expectations hold for all three; a
// difference between them shows up as a failure of one parameter.
class FtpFsContract : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "real") {
      // Asked before RealKind is built, since its set-up and own() need the rights of root.
      KV_REQUIRE_ROOT();
      kind = std::make_unique<RealKind>();
    } else if (GetParam() == "fake") {
      kind = std::make_unique<FakeKind>();
    } else {
      kind = std::make_unique<StandardKind>();
    }
  }
  std::unique_ptr<Kind> kind;
};

// Turns a throw into a number: 0 means that nothing was thrown, and an OsError without a code
// becomes -1 so that it is not mistaken for success. Other exceptions pass through and fail the
// test.
int codeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const OsError& e) {
    return e.code() ? e.code() : -1;
  }
  return 0;
}

// A chain of steps: b.txt is written, moved into "made" and removed there, so that the directory
// is empty when rmdir() comes.
TEST_P(FtpFsContract, Operations) {
  FtpFileSystem& fs = kind->fs();
  const std::string r = kind->root();
  SCOPED_TRACE(GetParam());
  kind->put("a.txt", "hello");
  kind->mkdirIn("plugins");
  kind->put("plugins/p.jar", "jar");

  std::vector<std::string> names = fs.listdir(r);
  // The order of a directory listing is not fixed, so it is sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "plugins"}));
  EXPECT_TRUE(fs.isfile(r + "/a.txt"));
  EXPECT_FALSE(fs.isdir(r + "/a.txt"));
  EXPECT_TRUE(fs.isdir(r + "/plugins"));
  EXPECT_FALSE(fs.isfile(r + "/missing"));
  EXPECT_TRUE(fs.lexists(r + "/a.txt"));
  EXPECT_FALSE(fs.lexists(r + "/missing"));
  EXPECT_EQ(fs.getsize(r + "/a.txt"), 5);
  EXPECT_GT(fs.getmtime(r + "/a.txt"), 0);
  EXPECT_EQ(codeOf([&] { fs.stat(r + "/missing"); }), ENOENT);

  auto in = fs.open(r + "/a.txt", "rb");
  // Asking for 100 bytes of a 5-byte file returns the 5 that are there.
  EXPECT_EQ(in->read(100), "hello");
  in->close();
  auto outFile = fs.open(r + "/b.txt", "wb");
  outFile->write("new");
  // Closed before the contents are read back from the disk, since the write counts as finished
  // only then.
  outFile->close();
  EXPECT_EQ(readFile(r + "/b.txt"), "new");

  // The names are relative to the directory in the second argument. The result has one slot per
  // name in the same order, and a missing entry is an empty slot, not an exception and not a gap.
  const auto many = fs.lstat(std::vector<std::string>{"a.txt", "missing", "plugins"}, r);
  ASSERT_EQ(many.size(), 3u);
  EXPECT_TRUE(many[0] && many[0]->isFile());
  EXPECT_FALSE(many[1]);
  EXPECT_TRUE(many[2] && many[2]->isDir());

  fs.mkdir(r + "/made");
  // What the operation did is confirmed on the disk, without asking the file system under test.
  EXPECT_TRUE(fsys::is_directory(r + "/made"));
  fs.rename(r + "/b.txt", r + "/made/c.txt");
  EXPECT_EQ(readFile(r + "/made/c.txt"), "new");
  fs.remove(r + "/made/c.txt");
  fs.rmdir(r + "/made");
  EXPECT_FALSE(fsys::exists(r + "/made"));

  fs.chdir(r + "/plugins");
  // The current directory is told as the client sees it, relative to the root, although chdir()
  // took a host path.
  EXPECT_EQ(fs.cwd(), "/plugins");
  // Any failure will do here, since the kinds need not agree on the code; what counts is that the
  // directory stays where it was.
  EXPECT_NE(codeOf([&] { fs.chdir(r + "/missing"); }), 0);
  EXPECT_EQ(fs.cwd(), "/plugins");
}

// The formatters over each kind: one batch status in multi-user mode, a name
// that cannot be examined left out with the others kept aligned, owners by
// name (the server's account under the real user agent), links followed by
// the machine listing only.
TEST_P(FtpFsContract, Listings) {
  SCOPED_TRACE(GetParam());
  FtpFileSystem& fs = kind->fs();
  const std::string r = kind->root();
  kind->put("a.txt", "hello");
  kind->mkdirIn("plugins");
  kind->put("z.txt", "0123456789");
  // A share of the test's file system object, not its owner.
  std::shared_ptr<FtpFileSystem> shared(std::shared_ptr<void>(), &fs);
  // The missing name stands in the middle on purpose: if its slot were dropped from the statuses
  // alone, "plugins" would be printed with the data of another entry.
  const std::vector<std::string> names{"a.txt", "missing", "plugins", "z.txt"};
  auto lines = format_list(shared, r, names, [] { return std::int64_t(2000000000); });
  std::vector<std::string> got;
  while (auto l = lines->next()) got.push_back(*l);
  // Four names, one of them missing, give three lines.
  ASSERT_EQ(got.size(), 3u);
  const std::string owner = kind->owner();
  EXPECT_TRUE(got[0].starts_with("-rw-")) << got[0];
  // The spaces around the name make it match as a whole column and not as part of a longer word.
  EXPECT_NE(got[0].find(" " + owner + " "), std::string::npos) << got[0] << " owner " << owner;
  // Sizes are aligned on the right: the 5 has one more blank before it than the 10 of z.txt.
  EXPECT_NE(got[0].find("        5 "), std::string::npos) << got[0];
  EXPECT_TRUE(got[0].ends_with(" a.txt\r\n")) << got[0];
  EXPECT_TRUE(got[1].starts_with("d")) << got[1];
  EXPECT_TRUE(got[1].ends_with(" plugins\r\n")) << got[1];
  EXPECT_NE(got[2].find("       10 "), std::string::npos) << got[2];
  EXPECT_TRUE(got[2].ends_with(" z.txt\r\n")) << got[2];
  // The cast gives null for the other kinds, so the calls are counted only with the double.
  if (auto* fake = dynamic_cast<FakeKind*>(kind.get())) {
    EXPECT_EQ(fake->agent().callsOf("fileStatList").size(), 1u) << "one batch for the listing";
    EXPECT_EQ(fake->agent().callsOf("fileStat").size(), 0u);
  }
  // Without leaving out: the missing name is an error of the listing.
  auto strict = format_list(shared, r, names, {}, false);
  // format_list() itself does not fail; the error comes while the lines are drawn, so the whole
  // loop has to run inside codeOf().
  EXPECT_NE(codeOf([&] {
              while (strict->next()) {
              }
            }),
            0);

  // The facts come out sorted by name, perm, size, type, whatever order they are asked for in. Of
  // the letters "elr" a file gets r and a directory e and l. The missing name is left out here
  // too.
  auto facts = format_mlsx(shared, r, names, "elr", {"type", "size", "perm"});
  got.clear();
  while (auto l = facts->next()) got.push_back(*l);
  // The size of a directory depends on the disk's file system, so it is asked for instead of
  // written down.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "perm=r;size=5;type=file; a.txt\r\n",
                     "perm=el;size=" + std::to_string(fs.stat(r + "/plugins").size) +
                         ";type=dir; plugins\r\n",
                     "perm=r;size=10;type=file; z.txt\r\n"}));
}

// The lambda makes the kind the end of the test's name; gtest accepts only letters, digits and
// underscores there.
INSTANTIATE_TEST_SUITE_P(Kinds, FtpFsContract, ::testing::Values("standard", "fake", "real"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace kv::test
