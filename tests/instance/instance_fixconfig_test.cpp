// The forced settings a start writes into a server's own configuration file
// (MinecraftInstance::fixConfig): the rules, the file's encoding and line
// ends, the confinement and the failures, in single-user mode on real files
// and in multi-user mode through the user agent double.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/fs.h"
#include "instance/instance_fixture.h"
#include "support/fake_useragent.h"
#include "support/files.h"
#include "support/process.h"

namespace kv::test {
namespace {

using kv::test::readFile;
using kv::test::writeFile;

// The four built-in rules switched off, for cases about other slots.
const char* const kOff4 =
    "search1 =\nreplace1 =\nsearch2 =\nreplace2 =\nsearch3 =\nreplace3 =\nsearch4 =\nreplace4 =\n";

// The four lines the built-in rules append to an empty file, for server 7
// (ip 10.1.2.3, port 25570, 20 players, world "world").
const char* const kFour = "server-ip=10.1.2.3\nserver-port=25570\nmax-players=20\nlevel-name=world";

// The jar directory is the test's own temporary one instead of the fixture directory that the base
// class points at, so a test can rewrite game.jar.conf freely. Server 7 then has known values for
// the built-in rules: address and port are set here, the 20 players and the world name come from
// serverRow().
class FixConfig : public InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    std::filesystem::create_directories(jarDir());
    Global::Settings s = Global::current();
    s.jarDir = jarDir();
    Global::apply(s);
    // The configuration file has to exist and its directory has to be published before the server
    // is made below, since the row names game.jar.
    setConf("");
    ASSERT_TRUE(openDb());
    row = serverRow();
    // Replaces serverRow()'s empty address and port 25565, so an expected text cannot be met by
    // those defaults.
    row[1] = Value("10.1.2.3");
    row[2] = Value(25570);
    s_ = make(&row);
    ASSERT_TRUE(s_->valid());
    svDir = s_->svDir();
    props = svDir + "/server.properties";
  }

  std::string jarDir() const { return tmp.sub("jar"); }

  // The server configuration of game.jar: `extra` (whole sections) after
  // the identification. The server's SvConfig is made again from it.
  void setConf(const std::string& extra) {
    writeFile(jarDir() + "/game.jar.conf",
              "[config]\nname = Game\nservers = *\ndaemons = *\n\n" + extra);
    // SetUp's own call comes before there is a server and only writes the file. Later calls
    // replace the whole object, so nothing of the previous case's sections remains.
    if (s_) s_->cfg = std::make_unique<SvConfig>(s_.get(), "game.jar");
  }
  // Changes one field in a copy of the published settings; the base TearDown puts the saved
  // settings back, so the limit ends with the test.
  void setMaxSlots(int n) {
    Global::Settings s = Global::current();
    s.advanced.cfgMaxForceSettings = n;
    Global::apply(s);
  }

  Row row;
  MinecraftInstance::Ptr s_;
  std::string svDir;
  std::string props;
};

// One run of fixConfig: the file before, the configuration, the file after. An empty optional
// means the file is absent, which differs from an empty file.
struct Case {
  std::string what;
  std::string conf;                   // sections of the server configuration
  std::optional<std::string> before;  // nullopt: no file
  std::optional<std::string> after;   // nullopt: no file afterwards
  int slots = 20;
};

// The cases pin which slot gets which line. With "server-port=1", both built-in slot 2 and search5
// "port" match; the lower slot takes the line, giving "server-port=25570", and slot 5, left
// without a line, is appended last. Add "query.port=3" and slot 5 takes that line instead, so
// nothing of it is appended.
TEST_F(FixConfig, Rules) {
  const std::string four = kFour;
  // Opens the section and leaves it open: a case adds its slot 5 keys directly behind it, and any
  // other section such as [encoding] must follow them. Search and replacement are both emptied, so
  // the built-in slots neither match nor append.
  const std::string off4 = std::string("[force_config]\n") + kOff4;
  // Expected texts have no line end after the last line, because the separator stands between
  // lines only. In the latin-1 case the configuration is UTF-8 while the server's file is not: the
  // two bytes c3 b6 of the replacement arrive as the single byte f6.
  const std::vector<Case> cases = {
      {"no force_config section: replaced in place, missing ones appended in slot order", "",
       "#c\nserver-port=1\nmotd=hi\nlevel-name=old\n",
       "#c\nserver-port=25570\nmotd=hi\nlevel-name=world\nserver-ip=10.1.2.3\nmax-players=20"},
      {"missing file created", "", std::nullopt, four},
      {"empty configFile: nothing read or written", "[force_config]\nconfigFile =\n", "x=1\n\n  \n",
       "x=1\n\n  \n"},
      {"empty configFile: no file created", "[force_config]\nconfigFile =\n", std::nullopt,
       std::nullopt},
      {"blank lines, white-space lines and trailing white space go", off4,
       "a=1  \n\n   \n\t\nb=2\t\r\n", "a=1\nb=2"},
      {"Unicode white space at the end goes too", off4 + "[encoding]\nfileEncoding = utf-8\n",
       "a=1\xc2\xa0\xe3\x80\x80\n", "a=1"},
      {"a comment holding max-players is replaced; two lines by one slot", "",
       "#max-players is the limit\nmax-players=5\n",
       "max-players=20\nmax-players=20\nserver-ip=10.1.2.3\nserver-port=25570\nlevel-name=world"},
      {"slots 2 and 5 on one line: slot 2 wins, slot 5 appended",
       "[force_config]\nsearch5 = port\nreplace5 = port-extra=1\n", "server-port=1\n",
       "server-port=25570\nserver-ip=10.1.2.3\nmax-players=20\nlevel-name=world\nport-extra=1"},
      {"slot 5 found on another line", "[force_config]\nsearch5 = port\nreplace5 = port-extra=1\n",
       "server-port=1\nquery.port=3\n",
       "server-port=25570\nport-extra=1\nserver-ip=10.1.2.3\nmax-players=20\nlevel-name=world"},
      {"empty replacement removes the lines it picks", off4 + "search5 = ^debug\nreplace5 =\n",
       "debug=1\nx=2\ndebug=3\n", "x=2"},
      {"empty search: appended when missing", off4 + "replace5 = enable-rcon=false\n", "x=1\n",
       "x=1\nenable-rcon=false"},
      {"empty search: kept once when there", off4 + "replace5 = enable-rcon=false\n",
       "x=1\nenable-rcon=false\n", "x=1\nenable-rcon=false"},
      {"unknown placeholder kept", off4 + "search5 = ^motd\nreplace5 = motd={NO_SUCH} {PORT}\n",
       "motd=hi\n", "motd={NO_SUCH} 25570"},
      {"search texts are not expanded", off4 + "search5 = {PORT}\nreplace5 = found\n",
       "a={PORT}\nb=25570\n", "found\nb=25570"},
      {"CR LF separator", "[force_config]\nnewline = \\r\\n\n", "motd=hi\n",
       "motd=hi\r\nserver-ip=10.1.2.3\r\nserver-port=25570\r\nmax-players=20\r\nlevel-name=world"},
      {"lines end at LF, CR LF and CR", off4, "a=1\rb=2\r\nc=3\nd=4", "a=1\nb=2\nc=3\nd=4"},
      {"N = 4 ignores search5", "[force_config]\nsearch5 = motd\nreplace5 = motd=x\n", "motd=hi\n",
       "motd=hi\n" + four, 4},
      {"latin-1 bytes pass unchanged, text is written in latin-1",
       off4 + "search5 = ^level-name\nreplace5 = level-name=w\xc3\xb6rld\n",
       "motd=caf\xe9 \xff\nlevel-name=x\n", "motd=caf\xe9 \xff\nlevel-name=w\xf6rld"},
      {"bytes the file encoding cannot decode are dropped",
       off4 + "[encoding]\nfileEncoding = utf-8\n",
       "motd=a\xff"
       "b\n",
       "motd=ab"},
      {"a search that does not compile never matches", off4 + "search5 = (\nreplace5 = x=1\n",
       "x=1\n", "x=1\nx=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    setMaxSlots(c.slots);
    setConf(c.conf);
    // All cases share one server and one path. Without the removal, a case that starts with no
    // file would find the previous case's result.
    std::filesystem::remove(props);
    if (c.before) writeFile(props, *c.before);
    ASSERT_NO_THROW(s_->fixConfig());
    if (c.after) {
      EXPECT_EQ(readFile(props), *c.after);
    } else {
      EXPECT_FALSE(std::filesystem::exists(props));
    }
  }
}

// An unclosed group is enough to make the expression invalid. Only the start of the warning is
// compared, up to the slot's key, as the rest depends on the reason given.
TEST_F(FixConfig, BadSearchIsReportedOnTheServerLog) {
  setConf(std::string("[force_config]\n") + kOff4 + "search7 = (\nreplace7 = x=1\n");
  // Called for its side effect: it empties the captured log, so the loop below sees only what
  // fixConfig reports.
  lines();
  s_->fixConfig();
  bool warned = false;
  for (const std::string& l : lines())
    warned = warned || l.starts_with("WARNING server 7: Failed to compile expression search7: ");
  EXPECT_TRUE(warned);
}

TEST_F(FixConfig, UnchangedContentIsStillWrittenWithItsPermissions) {
  setConf("");
  writeFile(props, std::string(kFour) + "\n");
  ASSERT_EQ(::chmod(props.c_str(), 0640), 0);
  // Setting the time far back makes a rewrite visible at once, without waiting for the clock to
  // move on from the file's creation.
  const timespec old[2] = {{946684800, 0}, {946684800, 0}};  // 2000-01-01
  ASSERT_EQ(::utimensat(AT_FDCWD, props.c_str(), old, 0), 0);
  s_->fixConfig();
  EXPECT_EQ(readFile(props), kFour);
  struct stat st;
  ASSERT_EQ(::stat(props.c_str(), &st), 0);
  EXPECT_GT(st.st_mtim.tv_sec, 946684800);
  // 0640 differs from the 0644 or 0600 a newly created file commonly gets, so this holds only if
  // the old mode is carried over to the new content.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // Nothing of the temporary file is left behind.
  EXPECT_EQ(fs::listdir(svDir), (std::vector<std::string>{"server.properties"}));
}

TEST_F(FixConfig, DebugLogsTheNewContent) {
  setConf(std::string("[settings]\ndebugForceConfig = true\n[force_config]\n") + kOff4 +
          "replace5 = a=1\nreplace6 = b=2\n");
  lines();
  // Cleared so that the last check speaks of this call alone: the new content goes to the daemon
  // log and not into the server's own log lines.
  s_->logLines.clear();
  s_->fixConfig();
  // The content is one record with a line break inside, not one record per line.
  EXPECT_EQ(lines(), (std::vector<std::string>{"DEBUG server 7: New Config File:",
                                               "DEBUG server 7: a=1\nb=2"}));
  EXPECT_TRUE(s_->logLines.empty());
}

// A value must not be able to add settings of its own. Each CR and each LF becomes one space, so
// "\n" leaves one space before motd and "\r\n" leaves two before op.
TEST_F(FixConfig, LineBreaksInAValueStayInOneLine) {
  s_->ip = Value("1.2.3.4\nmotd=evil\r\nop=me");
  setConf(std::string("[force_config]\n") + kOff4 +
          "search1 = server-ip\nreplace1 = server-ip={IP}\n");
  s_->fixConfig();
  EXPECT_EQ(readFile(props), "server-ip=1.2.3.4 motd=evil  op=me");
}

// The name itself lies inside the server directory and only the link leads out, so the confinement
// has to judge where the path ends up.
TEST_F(FixConfig, NameThroughALinkOutsideFails) {
  TempDir outside;
  const std::string target = outside.sub("server.properties");
  writeFile(target, "secret=1\n");
  std::filesystem::create_symlink(target, props);
  setConf("");
  lines();
  try {
    s_->fixConfig();
    FAIL() << "no error";
  } catch (const OsError& e) {
    EXPECT_STREQ(e.what(), "File not in base directory");
  }
  EXPECT_EQ(readFile(target), "secret=1\n");
  int warnings = 0;
  // Counted on the raw texts, because lines() drops records that do not contain the word "server".
  for (const std::string& l : log->texts())
    warnings += l.starts_with("WARNING Attempted file access outside of");
  EXPECT_EQ(warnings, 2);  // the read (counted as empty), then the write
}

// A missing file is created, as the rules above show, but a missing directory on the way to it is
// not: the call fails and leaves no part of the path behind.
TEST_F(FixConfig, NameInAMissingSubdirectoryFails) {
  setConf("[force_config]\nconfigFile = conf/missing/server.properties\n");
  EXPECT_THROW(s_->fixConfig(), OsError);
  EXPECT_FALSE(std::filesystem::exists(svDir + "/conf"));
}

// The name "." stays within the server directory, so this covers a target that is inside but
// cannot be replaced by a file.
TEST_F(FixConfig, TheServerDirectoryItselfIsNoFile) {
  setConf("[force_config]\nconfigFile = .\n");
  EXPECT_THROW(s_->fixConfig(), OsError);
  EXPECT_TRUE(std::filesystem::is_directory(svDir));
}

TEST_F(FixConfig, AFailedReadLeavesTheFileUntouched) {
  // Larger than the daemon reads of a file its user controls.
  setConf("");
  const std::string head = "motd=keep\n";
  writeFile(props, head);
  const off_t size = static_cast<off_t>(fs::kMaxUserFileSize) + 4096;
  // Extends the file with a hole of zero bytes, so it exceeds the limit by 4096 bytes without that
  // much being written to disk.
  ASSERT_EQ(::truncate(props.c_str(), size), 0);
  // If this failure counted as an empty file, the four forced lines would replace everything the
  // user had.
  EXPECT_THROW(s_->fixConfig(), OsError);
  EXPECT_EQ(fs::getsize(props), size);
  std::ifstream in(props, std::ios::binary);
  std::string first;
  std::getline(in, first);
  EXPECT_EQ(first, "motd=keep");
}

// The old text is 2699 bytes, far above the 64 the child may write, so the new content cannot fit
// and the write breaks off partway. The old file must then still be complete.
TEST_F(FixConfig, AFailedWriteLeavesTheOldFileWhole) {
  setConf("");
  std::string old = "motd=old\n";
  for (int i = 0; i < 200; ++i) old += "line" + std::to_string(i) + "=value\n";
  writeFile(props, old);
  // No worker threads in the child: the database goes first.
  Global::db->quit();
  // fork copies only the calling thread; a lock held by a worker at that moment would stay locked
  // in the child for good.
  Global::db.reset();
  ASSERT_TRUE(test::waitSingleThreaded()) << "worker threads still running";
  // The size limit is set in the child alone, since the test process could not write its own files
  // under it.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The new file may not grow beyond 64 bytes: its write fails with EFBIG.
    std::signal(SIGXFSZ, SIG_IGN);
    // The signal is ignored above because its default action would end the child before the write
    // could return an error.
    const rlimit limit{64, 64};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // Stays 3 when something other than an OsError is thrown. The child leaves through _exit, so
    // it runs none of the test framework's or the parent's exit handlers.
    int status = 3;
    try {
      s_->fixConfig();
      status = 1;
    } catch (const OsError& e) {
      status = e.code() == EFBIG ? 0 : 2;
    } catch (...) {
    }
    ::_exit(status);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: no error, 2: another error, 3: another exception";
  EXPECT_EQ(readFile(props), old);
  // The unfinished temporary file has to be gone after a failure too.
  EXPECT_EQ(fs::listdir(svDir), (std::vector<std::string>{"server.properties"}));
}

// --- multi-user mode ---

class FixConfigUa : public FixConfig {
 protected:
  // The double keeps its files under its own root, apart from svDir, so an access that bypasses it
  // shows up at props and not at uaProps. The double is not active yet: each test installs it with
  // UseUserAgent once its files are ready.
  void SetUp() override {
    FixConfig::SetUp();
    ua = std::make_shared<FakeUserAgent>();
    std::filesystem::create_directories(ua->root() + "/s7");
    uaProps = ua->root() + "/s7/server.properties";
    std::filesystem::remove(props);
  }

  std::shared_ptr<FakeUserAgent> ua;
  std::string uaProps;
};

TEST_F(FixConfigUa, ReadsAndWritesThroughTheUserAgent) {
  setConf("[force_config]\nconfigFile = conf/../server.properties\n");
  // The path is resolved on a real file system, where "conf/.." needs conf to exist.
  std::filesystem::create_directories(ua->root() + "/s7/conf");
  writeFile(uaProps, "motd=hi\nserver-port=1\n");
  UseUserAgent use(ua);
  s_->fixConfig();
  // The name is handed over as configured, with ".." still in it, and the two opens are the only
  // calls made.
  EXPECT_EQ(ua->callLines(),
            (std::vector<std::string>{"fileOpenRead 7 s7 conf/../server.properties latin-1 0",
                                      "fileOpenWrite 7 s7 conf/../server.properties latin-1 0"}));
  EXPECT_EQ(readFile(uaProps),
            "motd=hi\nserver-port=25570\nserver-ip=10.1.2.3\nmax-players=20\nlevel-name=world");
  EXPECT_FALSE(std::filesystem::exists(props)) << "the daemon opened the file itself";
}

// A refused open is treated like a missing file, so "motd=hi" is lost and only the four forced
// lines remain. Compare the last test, where the open succeeds and the read fails afterwards.
TEST_F(FixConfigUa, AFailingReadOpenCountsAsEmpty) {
  writeFile(uaProps, "motd=hi\n");
  ua->fail("fileOpenRead", 1, "Permission denied\n");
  UseUserAgent use(ua);
  s_->fixConfig();
  EXPECT_EQ(readFile(uaProps), kFour);
}

TEST_F(FixConfigUa, AFailingWriteReachesTheCaller) {
  writeFile(uaProps, "motd=hi\n");
  // The failure comes when the written file is closed, after the open has succeeded, so the
  // outcome of the close must be checked as well. Code and text reach the caller unchanged,
  // including the final line break.
  ua->failClose("fileOpenWrite", 28, "No space left on device\n");
  UseUserAgent use(ua);
  try {
    s_->fixConfig();
    FAIL() << "no error";
  } catch (const OsError& e) {
    EXPECT_EQ(e.code(), 28);
    EXPECT_EQ(e.strerror(), "No space left on device\n");
  }
}

// Once the open has succeeded, a failure at its end means the content may be incomplete. The call
// must stop before opening for writing, or a shortened text would replace the file.
TEST_F(FixConfigUa, AReadThatEndsBadlyWritesNothing) {
  writeFile(uaProps, "motd=hi\n");
  ua->failClose("fileOpenRead", 1, "Input/output error\n");
  UseUserAgent use(ua);
  EXPECT_THROW(s_->fixConfig(), OsError);
  EXPECT_TRUE(ua->callsOf("fileOpenWrite").empty());
  EXPECT_EQ(readFile(uaProps), "motd=hi\n");
}

}  // namespace
}  // namespace kv::test
