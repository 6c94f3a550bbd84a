// CfgFile::get and CfgFile::set: reading and rewriting key=value and plain
// text files, in the server's file encoding, in both modes.

#include <fcntl.h>
#include <signal.h>

#include "base/fs.h"
#include "serverconf/cfgfile_fixture.h"

namespace kv::test {
namespace {

namespace sfs = std::filesystem;

using Records = std::vector<CfgFile::Record>;
using Result = CfgFile::Result;

// The one success text of set. It is the default result of SetCase and is compared in most tests,
// so a changed message is changed here.
const Result kUpdated{true, "Config file updated."};

// The record get sends for one setting in properties mode. Inner blanks stay: the line "k = v"
// gives opt("k ", " v").
CfgFile::Record opt(const std::string& key, const std::string& value) {
  return {{"option", key}, {"value", value}};
}
// The record get sends for one line in list mode. The line feed is gone, but a carriage return
// stays part of the text.
CfgFile::Record line(const std::string& text) {
  return {{"line", text}};
}

// One case of set: the file before (nullopt: missing), the call, the file
// after and the result.
struct SetCase {
  const char* what;
  // nullopt means no file at all, while "" is an existing empty file. The user agent test depends
  // on the difference: a missing file costs one more request.
  std::optional<std::string> before;
  std::string tp;
  // As passed to set after C++ unescaping: the literal "x \\; y" is x \; y, where the single
  // backslash keeps the semicolon from separating.
  std::string data;
  std::optional<std::string> after;
  Result result = kUpdated;
};

const std::vector<SetCase>& setCases() {
  static const std::vector<SetCase> cases = {
      {"options replace their lines and the rest follow", "#c\na=0\nc=3\n", "properties",
       "a=1 ;b=2", "#c\na=1\nc=3\nb=2\n"},
      {"no blank before ; separates nothing", "a=0\n", "properties", "a=1;b=2", "a=1;b=2\n"},
      {"escaped separator", "", "properties", "motd=x \\; y", "motd=x ; y\n"},
      {"doubled backslash", "", "properties", "p=a\\\\b", "p=a\\b\n"},
      {"a backslash before the blank still separates", "", "properties", "a\\ ;b=2", "b=2\n"},
      {"an empty key is appended", "=x\n", "properties", "=x", "=x\n=x\n"},
      {"the later item wins", std::nullopt, "properties", "a=1 ;a=2", "a=2\n"},
      {"only the first line of a key", "a=1\na=1\n", "properties", "a=5", "a=5\na=1\n"},
      {"keys match exactly", " a=1\na = 1\n", "properties", "a=5", " a=1\na = 1\na=5\n"},
      {"a rewritten line loses its comment", "a=1 # note\n", "properties", "a=5", "a=5\n"},
      {"new settings in the order given", "", "properties", "z=1 ;y=2 ;x=3 ;y=4",
       "z=1\ny=4\nx=3\n"},
      {"line ends kept, missing ones added", "x=1\r\ny=2\rw\rz=3", "properties", "y=5",
       "x=1\r\ny=5\nw\r\nz=3\n"},
      {"a missing file is created", std::nullopt, "properties", "a=1", "a=1\n"},
      {"empty data rewrites the lines", "a=1\nb", "properties", "", "a=1\nb\n"},
      {"values keep blanks and =", "k=v\n", "properties", "k= a=b ", "k= a=b \n"},
      {"list mode joins without a final line end", "old\ncontent\n", "list", "a ;b", "a\nb"},
      {"list mode with empty data empties the file", "old\n", "list", "", ""},
      {"list mode unescapes too", std::nullopt, "list", "x \\; y ;\\\\", "x ; y\n\\"},
      {"any other tp is list mode", "k=v\n", "Properties", "k=w", "k=w"},
  };
  return cases;
}

class CfgIo : public CfgFileTest {
 protected:
  const std::string name = "server.properties";
  std::string path() const { return sv(name); }

  // The object as find made it for an existing, writable file.
  CfgFile writable() {
    // set refuses while readonly is true, and getStatus reports a missing file as read-only.
    // Clearing the flag by hand lets the rows without a previous file reach the code that creates
    // it.
    CfgFile f = make(name);
    f.readonly = false;
    return f;
  }
  // An exception from get passes through and the records collected so far are lost with it. Tests
  // that check records sent before a failure therefore collect them in a vector of their own.
  Records get(const CfgFile& f, const std::string& tp) {
    Records out;
    f.get(tp, [&](const CfgFile::Record& r) { out.push_back(r); });
    return out;
  }
  Records get(const std::string& tp) { return get(make(name), tp); }
  // The files in the server directory.
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : sfs::directory_iterator(sv())) out.push_back(e.path().filename());
    // directory_iterator gives no particular order, so the names are sorted to make the comparison
    // stable.
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(CfgIo, SetTable) {
  for (const SetCase& c : setCases()) {
    SCOPED_TRACE(c.what);
    // The previous row's output must not leak into this one, and a row without a previous file
    // needs it really missing. Removing a file that is not there is no error.
    sfs::remove(path());
    if (c.before) put(name, *c.before);
    EXPECT_EQ(writable().set(c.tp, c.data), c.result);
    EXPECT_EQ(readFile(path()), c.after);
    // The whole directory is compared, so a helper file left next to the target would show up as a
    // second name.
    EXPECT_EQ(entries(), std::vector<std::string>{name}) << "no file left behind";
  }
}

TEST_F(CfgIo, ReadOnlyRefusesAndKeepsTheFile) {
  put(name, "a=1\n");
  CfgFile f = make(name);
  f.readonly = true;
  // The file itself could be written; the flag alone refuses. Empty data is included because
  // otherwise it would still rewrite the lines.
  for (const char* data : {"a=2", ""})
    EXPECT_EQ(f.set("properties", data), (Result{false, "Config file is read-only!"}));
  EXPECT_EQ(f.set("list", "x"), (Result{false, "Config file is read-only!"}));
  EXPECT_EQ(readFile(path()), "a=1\n");
}

TEST_F(CfgIo, GetTable) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string tp;
    Records want;
  };
  // In the first row "  k = v # c" is stripped, then cut at the "#", which leaves "k " and " v ";
  // the comment, the line without "=" and the blank line give no record. In the last row \xff
  // vanishes from the middle of a line, and the final \xc3 is an unfinished sequence, so that line
  // decodes to nothing and sends no record, not an empty one. The c is spelled \x63 because a
  // plain c would be read as another digit of the hex escape.
  const Case cases[] = {
      {"options of stripped lines",
       "#x=1\n  k = v # c\nnoequals\n\nq=\n",
       "properties",
       {opt("k ", " v "), opt("q", "")}},
      {"every line end",
       "a=1\r\nb=2\rc=3\nd=4",
       "properties",
       {opt("a", "1"), opt("b", "2"), opt("c", "3"), opt("d", "4")}},
      {"lines without their line feed", "a\r\n\nb", "list", {line("a\r"), line(""), line("b")}},
      {"a lone carriage return ends a line", "a\rb\r", "list", {line("a\r"), line("b\r")}},
      {"an empty file", "", "list", {}},
      {"undecodable bytes dropped", "a=b\xff\x63\n\xc3", "list", {line("a=bc")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    put(name, c.bytes);
    EXPECT_EQ(get(c.tp), c.want);
  }
}

TEST_F(CfgIo, Latin1Files) {
  // This builds server and cfg anew, so it has to come before any CfgFile is made from them.
  useEncoding("latin-1");
  put(name, "motd=Caf\xe9\n# \xbb\n");
  EXPECT_EQ(get("properties"), Records{opt("motd", "Caf\xc3\xa9")});
  EXPECT_EQ(get("list"), (Records{line("motd=Caf\xc3\xa9"), line("# \xc2\xbb")}));
  // A character latin-1 lacks is dropped; bytes that are no UTF-8 become
  // U+FFFD first, which latin-1 lacks too.
  EXPECT_EQ(writable().set("properties", "motd=Cr\xc3\xa8me \xe2\x82\xac ;x=\xff"), kUpdated);
  // The two bytes of the e with grave accent become the single byte \xe8. The euro sign disappears
  // but the blank before it stays, hence the blank at the end of the value; x keeps an empty
  // value. The untouched comment line survives decoding and encoding with its \xbb intact.
  EXPECT_EQ(readFile(path()), "motd=Cr\xe8me \n# \xbb\nx=\n");
  EXPECT_EQ(writable().set("list", "\xc3\xa9t\xc3\xa9"), kUpdated);
  EXPECT_EQ(readFile(path()), "\xe9t\xe9");
}

TEST_F(CfgIo, ModeAndOwnerKeptLinksInsideFollowed) {
  put(name, "a=1\n");
  // Giving a file to another account takes root. The test runs as root too, so a replacement file
  // that did not take over the owner would show uid 0 below.
  ASSERT_EQ(::chown(path().c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(path().c_str(), 0640), 0);
  EXPECT_EQ(writable().set("properties", "a=2"), kUpdated);
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(readFile(path()), "a=2\n");

  // A link to a file inside the tree: the file is rewritten, the link stays.
  put("conf/real.properties", "b=1\n");
  // A relative link target is resolved from the directory of the link, here the server directory.
  sfs::create_symlink("conf/real.properties", sv("link.properties"));
  CfgFile linked = make("link.properties");
  ASSERT_TRUE(linked.valid);
  // readonly is not cleared by hand here, so success also shows that making the object through the
  // link left it writable.
  EXPECT_EQ(linked.set("properties", "b=2"), kUpdated);
  EXPECT_TRUE(sfs::is_symlink(sv("link.properties")));
  EXPECT_EQ(readFile(sv("conf/real.properties")), "b=2\n");
  EXPECT_EQ(get(linked, "properties"), Records{opt("b", "2")});
}

// Without root: a file the daemon may write in a directory it may not, and a
// file of another account in a directory it may write, are rewritten in
// place, keeping their owner.
TEST_F(CfgIo, WithoutRootRewritesInPlaceWhereReplacingCannot) {
  // In "locked" (0755, owned by root) the child can neither create nor rename a file. In "open"
  // (0777) it can, but a new file would belong to uid 65534 and could not be given back to root.
  put("locked/a.properties", "a=1\n");
  put("open/b.properties", "b=1\n");
  ::chmod(sv("locked").c_str(), 0755);
  ::chmod(sv("open").c_str(), 0777);
  for (const char* f : {"locked/a.properties", "open/b.properties"}) ::chmod(sv(f).c_str(), 0666);
  CfgFile a = make("a.properties", "locked");
  CfgFile b = make("b.properties", "open");
  // The objects were made as root; only set runs unprivileged. The exit status tells which call
  // failed: 1 for "locked", 2 for "open", 99 if the privileges could not be dropped.
  const int rc = asNobody([&] {
    if (a.set("properties", "a=2") != kUpdated) return 1;
    if (b.set("properties", "b=2") != kUpdated) return 2;
    return 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(readFile(sv("locked/a.properties")), "a=2\n");
  EXPECT_EQ(readFile(sv("open/b.properties")), "b=2\n");
  for (const char* f : {"locked/a.properties", "open/b.properties"}) {
    struct stat st {};
    ASSERT_EQ(::stat(sv(f).c_str(), &st), 0);
    // Uid 0 proves the old file was kept: one created by the child would have uid 65534.
    EXPECT_EQ(st.st_uid, 0u) << f;
    EXPECT_EQ(st.st_mode & 07777, 0666u) << f;
  }
  std::vector<std::string> left;
  for (const auto& e : sfs::directory_iterator(sv("open"))) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"b.properties"}) << "no file left behind";
}

// Outside the tree through a link: refused, the target untouched; get now
// reports it instead of an empty success.
TEST_F(CfgIo, LinkLeadingOutIsRefused) {
  writeFile(tmp.sub("outside/secret"), "a=1\n");
  sfs::create_symlink(tmp.sub("outside/secret"), path());
  CfgFile f = make(name);
  // Without this the read-only refusal would answer first and the check of the link would not be
  // reached.
  f.readonly = false;
  // The two modes fail at different steps. Properties mode needs the old lines and stops at
  // reading; list mode does not read the original and stops at opening for writing.
  EXPECT_EQ(f.set("properties", "a=2"),
            (Result{false, "Failed to read original file: File not in base directory"}));
  EXPECT_EQ(f.set("list", "a=2"),
            (Result{false, "Failed to open config for updating: File not in base directory"}));
  EXPECT_EQ(readFile(tmp.sub("outside/secret")), "a=1\n");
  try {
    get(f, "list");
    ADD_FAILURE() << "read through the link";
  } catch (const OsError& e) {
    EXPECT_STREQ(e.what(), "File not in base directory");
  }
}

TEST_F(CfgIo, MissingFileGetFailsSetOnlyCreates) {
  try {
    get("properties");
    ADD_FAILURE() << "no error";
  } catch (const OsError& e) {
    EXPECT_EQ(e.code(), ENOENT);
  }
  // A missing directory: nothing to create it in.
  CfgFile f = make(name, "nodir");
  f.readonly = false;
  // The missing original counts as having no lines, so reading passes and the error comes from
  // opening for writing. set creates the file but not its directory.
  const Result r = f.set("properties", "a=1");
  EXPECT_FALSE(r.ok);
  // rfind with position 0 tests for a prefix; the system's error text and the path after it are
  // left open.
  EXPECT_EQ(r.message.rfind("Failed to open config for updating: [Errno 2] ", 0), 0u) << r.message;
}

// A FIFO where the file should be is neither read nor written, and nothing
// waits for a peer.
TEST_F(CfgIo, FifoIsRefusedWithoutWaiting) {
  ASSERT_EQ(::mkfifo(path().c_str(), 0666), 0);
  // A plain open of a FIFO blocks until the other end is opened. The work runs in a child with an
  // alarm, so a hang kills the child by signal and shows as WIFEXITED being false instead of
  // stopping the whole test run.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(30);
    CfgFile f = make(name);
    f.readonly = false;
    const std::string bad = "[Errno 22] Not a regular file: '" + path() + "'";
    if (f.set("properties", "a=1") != Result{false, "Failed to read original file: " + bad})
      ::_exit(1);
    if (f.set("list", "a=1") != Result{false, "Failed to open config for updating: " + bad})
      ::_exit(2);
    ::_exit(0);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st)) << "waited for a peer";
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_TRUE(sfs::is_fifo(path()));
}

// Root reads everything: the unreadable original is staged for uid 65534.
TEST_F(CfgIo, UnreadableOriginalIsKept) {
  put(name, "a=1\nsecret=x\n");
  // Mode 0222 allows writing but not reading. Were the failed read taken for an empty file, the
  // write would succeed and the secret=x line would be lost.
  ASSERT_EQ(::chmod(path().c_str(), 0222), 0);
  CfgFile f = writable();
  const std::string want =
      "Failed to read original file: [Errno 13] Permission denied: '" + path() + "'";
  const int rc = asNobody([&] {
    return f.set("properties", "a=2") == Result{false, want} ? 0 : 1;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(readFile(path()), "a=1\nsecret=x\n");
}

// A write that fails part-way (the file size limit) keeps the old content.
TEST_F(CfgIo, FailedWriteKeepsTheOldContent) {
  put(name, "a=1\n");
  CfgFile f = writable();
  const std::string want = "Failed to update config: [Errno 27] File too large: '" + path() + "'";
  // The limit belongs to the process and lowers the hard limit as well, so it is set in a child
  // and the test process keeps its own.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // Ten bytes allow the start of the 100 byte text and then fail. With SIGXFSZ ignored the write
    // returns EFBIG, errno 27; by default the signal would end the child.
    const rlimit lim{10, 10};
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(99);
    ::_exit(f.set("list", std::string(100, 'x')) == Result{false, want} ? 0 : 1);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_EQ(readFile(path()), "a=1\n");
  EXPECT_EQ(entries(), std::vector<std::string>{name});
}

// Records go out as they are read: a failure later in the file (here the
// size bound) comes after them.
TEST_F(CfgIo, RecordsBeforeAReadFailureStaySent) {
  put(name, "a=1\nb=2\n");
  // Growing the file by truncate appends zero bytes without a line feed. The two settings are
  // complete lines before the bound is hit, and the tail never completes a third.
  ASSERT_EQ(::truncate(path().c_str(), static_cast<off_t>(kv::fs::kMaxUserFileSize) + 1), 0);
  Records got;
  try {
    make(name).get("properties", [&](const CfgFile::Record& r) { got.push_back(r); });
    ADD_FAILURE() << "no error";
  } catch (const OsError& e) {
    EXPECT_EQ(e.code(), EFBIG);
  }
  EXPECT_EQ(got, (Records{opt("a", "1"), opt("b", "2")}));
}

// ---------------------------------------------------------------------------
// Multi-user: the same cases through the user agent. The daemon's idea of
// the server directory does not exist, so it cannot have touched a file.

class CfgIoUa : public CfgFileTest {
 protected:
  void SetUp() override {
    CfgFileTest::SetUp();
    ua = std::make_shared<FakeUserAgent>(tmp.sub("ua"));
    use = std::make_unique<UseUserAgent>(ua);
    muServer = std::make_unique<CfgServer>(7, tmp.sub("nowhere/7"), "");
    muCfg = std::make_unique<SvConfig>(muServer.get(), "game.jar");
    sfs::create_directories(tmp.sub("ua/7"));
  }
  void TearDown() override {
    // The user agent is withdrawn first, so that the base class is torn down without it.
    use.reset();
    CfgFileTest::TearDown();
  }
  std::string uaPath() const { return tmp.sub("ua/7/server.properties"); }
  // Hides the make of the base class, so these tests use muServer and muCfg. readonly needs no
  // clearing: with a user agent, a name that passes the check counts as writable even when the
  // file is missing.
  CfgFile make() { return CfgFile(*muServer, *muCfg, "server.properties", ""); }
  Records get(const std::string& tp) {
    Records out;
    make().get(tp, [&](const CfgFile::Record& r) { out.push_back(r); });
    return out;
  }

  std::shared_ptr<FakeUserAgent> ua;
  std::unique_ptr<UseUserAgent> use;
  // muCfg is given a raw pointer to this server. Being declared after it, muCfg is destroyed
  // before it.
  std::unique_ptr<CfgServer> muServer;
  std::unique_ptr<SvConfig> muCfg;
};

TEST_F(CfgIoUa, SetTableThroughTheUserAgent) {
  for (const SetCase& c : setCases()) {
    SCOPED_TRACE(c.what);
    sfs::remove(uaPath());
    if (c.before) writeFile(uaPath(), *c.before);
    // The call list below must hold the requests of this row only.
    ua->clearCalls();
    EXPECT_EQ(make().set(c.tp, c.data), c.result);
    EXPECT_EQ(readFile(uaPath()), c.after);
    // Raw streams: the daemon converts the bytes itself.
    std::vector<std::string> want;
    // Properties mode opens the original first. If that fails, fileExists tells a missing file,
    // which is fine, from one that cannot be read, which is an error. List mode goes straight to
    // writing. The two blanks before the 0 enclose an empty encoding, where get passes utf-8.
    if (c.tp == "properties") {
      want.push_back("fileOpenRead 7 7 server.properties  0");
      if (!c.before) want.push_back("fileExists 7 7 server.properties");
    }
    want.push_back("fileOpenWrite 7 7 server.properties  0");
    EXPECT_EQ(ua->callLines(), want);
  }
  EXPECT_FALSE(sfs::exists(tmp.sub("nowhere")));
}

TEST_F(CfgIoUa, GetThroughTheUserAgent) {
  writeFile(uaPath(), "#x\nk = v\r\nq=1");
  // Stripping the line removes the carriage return in properties mode; list mode keeps it.
  EXPECT_EQ(get("properties"), (Records{opt("k ", " v"), opt("q", "1")}));
  EXPECT_EQ(get("list"), (Records{line("#x"), line("k = v\r"), line("q=1")}));
  EXPECT_EQ(ua->callLines(),
            (std::vector<std::string>{"fileOpenRead 7 7 server.properties utf-8 0",
                                      "fileOpenRead 7 7 server.properties utf-8 0"}));
  // Failing to open reaches the caller.
  ua->fail("fileOpenRead", 1, "no such file");
  try {
    get("list");
    ADD_FAILURE() << "no error";
  } catch (const OsError& e) {
    EXPECT_STREQ(e.what(), "[Errno 1] no such file");
  }
  // A request that ends uncleanly may have cut the file short: the records
  // read stay sent, then the failure.
  ua->clearFailures();
  ua->failClose("fileOpenRead", 3, "cut short");
  Records got;
  try {
    make().get("list", [&](const CfgFile::Record& r) { got.push_back(r); });
    ADD_FAILURE() << "no error";
  } catch (const OsError& e) {
    EXPECT_STREQ(e.what(), "[Errno 3] cut short");
  }
  // All three lines arrived before the bad status, which is known only once the stream ends.
  EXPECT_EQ(got.size(), 3u);
}

TEST_F(CfgIoUa, FailuresOfTheUserAgent) {
  writeFile(uaPath(), "a=1\n");
  struct Case {
    const char* what;
    // A failed open yields no stream, while a failed close lets the data through and reports
    // status 5 at the end; each row uses one of the two.
    std::string failOp;   // fail() this op
    std::string closeOp;  // failClose() this op
    std::string tp;
    Result result;
  };
  const Case cases[] = {
      {"open for reading fails, the file exists",
       "fileOpenRead",
       "",
       "properties",
       {false, "Failed to read original file: [Errno 5] denied"}},
      {"reading ends uncleanly",
       "",
       "fileOpenRead",
       "properties",
       {false, "Failed to read original file: [Errno 5] denied"}},
      {"open for writing fails",
       "fileOpenWrite",
       "",
       "properties",
       {false, "Failed to open config for updating: [Errno 5] denied"}},
      {"writing ends uncleanly",
       "",
       "fileOpenWrite",
       "properties",
       {false, "Failed to write config: [Errno 5] denied"}},
      {"writing ends uncleanly, list mode",
       "",
       "fileOpenWrite",
       "list",
       {false, "Failed to write config: [Errno 5] denied"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ua->clearFailures();
    ua->clearCalls();
    if (!c.failOp.empty()) ua->fail(c.failOp, 5, "denied");
    if (!c.closeOp.empty()) ua->failClose(c.closeOp, 5, "denied");
    EXPECT_EQ(make().set(c.tp, "a=2"), c.result);
    // A failure while reading must stop set before it opens the file for writing, since an
    // incomplete original would lose settings. For the write failures the content is not checked.
    if (c.result.message.find("read original") != std::string::npos) {
      EXPECT_TRUE(ua->callsOf("fileOpenWrite").empty());
      EXPECT_EQ(readFile(uaPath()), "a=1\n");
    }
  }
  // The statuses the user agent counts as clean.
  ua->clearFailures();
  ua->failClose("fileOpenWrite", 178, "");
  EXPECT_EQ(make().set("properties", "a=3"), kUpdated);
}

TEST_F(CfgIoUa, NoUserAgentFailsLikeAFailedRequest) {
  // Stays in force until the end of the test, so it needs a name; a temporary would be gone after
  // this statement.
  UseUserAgent none(nullptr);
  EXPECT_EQ(make().set("list", "x"),
            (Result{false, "Failed to open config for updating: The user agent is not available"}));
  EXPECT_THROW(get("list"), OsError);
  // find gives an empty list in the same situation in which get throws.
  EXPECT_TRUE(CfgFile::find(*muServer, *muCfg, "x", "").empty());
}

}  // namespace
}  // namespace kv::test
