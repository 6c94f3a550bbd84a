// The executable updater against the loopback HTTP(S) fixture: downloads,
// comparison, version query, TLS trust, order of targets, installation and
// status records.

#include "workers/webupdater.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/globals.h"
#include "support/files.h"
#include "support/fulldisk.h"
#include "support/http_fixture.h"
#include "support/log_capture.h"
#include "support/tempdir.h"
#include "support/wait.h"
#include "workers/httpget.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

using kv::test::readFile;
using kv::test::writeFile;

// The same seed gives the same bytes on every run, since the standard fixes the output of mt19937.
// Files that must differ are given different seeds.
std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// The served files and the web server are made once and shared by the whole suite, while the jar
// directory, the log capture and the settings are set up anew for each test. Files that a test
// adds to the served directory stay there for later tests unless it removes them.
class WebUpdaterTest : public test::LoggingTest {
 protected:
  static void SetUpTestSuite() {
    served_ = new test::TempDir;
    writeFile(served_->sub("new.jar"), randomBytes(300000, 1));
    writeFile(served_->sub("other.jar"), randomBytes(5000, 2));
    // Larger than the hash's buffers together, and no multiple of a block.
    writeFile(served_->sub("big.jar"), randomBytes((9 << 20) + 12345, 3));
    // The server is given the directory's path, so the directory has to exist first; the teardown
    // deletes them in the opposite order.
    web_ = new test::HttpFixture(served_->path());
  }
  static void TearDownTestSuite() {
    delete web_;
    delete served_;
    web_ = nullptr;
    served_ = nullptr;
  }

  void SetUp() override {
    test::LoggingTest::SetUp();
    log = capture();
    // The settings are saved before the first change, so that TearDown can put them back whatever
    // the test has altered.
    saved_ = Global::current();
    jar = tmp.sub("jar");
    fs::create_directories(jar);
    Global::jarDir = jar;
    Global::advanced.caBundle = web_->caFile();
    Global::advanced.secureDownloads = true;
    Global::advanced.downloadAddVersionInfo = true;
    Global::advanced.downloadTimeout = 5;
    // Publishing follows the last assignment. Tests that change Global::advanced later publish
    // again before they start an updater.
    Global::publish();
  }
  void TearDown() override {
    Global::apply(saved_);
    test::LoggingTest::TearDown();
  }

  static std::string served(const std::string& name) { return readFile(served_->sub(name)); }
  static std::string http(const std::string& path) { return web_->http(path); }
  static std::string https(const std::string& path) { return web_->https(path); }

  using Targets = WebUpdater::Targets;
  static std::shared_ptr<UpdateTarget> target(const std::string& file, const std::string& url) {
    return std::make_shared<UpdateTarget>(file, url);
  }
  // Runs an updater to its end.
  std::shared_ptr<WebUpdater> runToEnd(Targets targets, bool autoinstall = false,
                                       bool reloadConf = false) {
    // The caller keeps its own shared pointers to the targets and reads status, message and
    // percent from them afterwards. The updater is returned for tests that go on to call install()
    // or read its time.
    auto u = WebUpdater::create(std::move(targets), jar, autoinstall, reloadConf);
    u->start();
    waitEnded(*u);
    return u;
  }
  // ASSERT_FALSE returns from the enclosing function, which therefore has to be void. It leaves
  // this helper but not the test that called it, so the caller's next lines still run after a
  // timeout.
  static void waitEnded(const WebUpdater& u) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (u.isAlive() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // pacing between polls
    ASSERT_FALSE(u.isAlive()) << "the updater did not end";
  }
  std::string allLines() const {
    std::string s;
    for (const auto& l : log->texts()) s += l + "\n";
    return s;
  }

  static test::TempDir* served_;
  static test::HttpFixture* web_;
  test::TempDir tmp;
  std::string jar;
  std::shared_ptr<test::CaptureHandler> log;
  Global::Settings saved_;
};

test::TempDir* WebUpdaterTest::served_ = nullptr;
test::HttpFixture* WebUpdaterTest::web_ = nullptr;

// Each row is one complete run without automatic installation. A usable new download stays in the
// temporary file as "ready"; identical bytes and errors leave no temporary file behind.
TEST_F(WebUpdaterTest, GetFileOutcomes) {
  struct Case {
    std::string name;
    std::string url;
    std::string installed;  // bytes of x.jar before the run; "-" none
    std::string status;
    std::string message;  // exact, or a prefix when it ends in "*"
    std::string temp;     // bytes of .x.jar.tmp afterwards; "-" none
  };
  const std::string bytes = served("new.jar");
  const std::vector<Case> cases = {
      {"same bytes", http("/files/new.jar"), bytes, "uptodate",
       "File has not changed, no update necessary", "-"},
      {"none installed", http("/files/new.jar"), "-", "ready", "", bytes},
      {"other bytes installed", http("/files/new.jar"), "old", "ready", "", bytes},
      {"https, trusted CA", https("/files/new.jar"), "-", "ready", "", bytes},
      {"chunked", http("/chunked/new.jar"), "-", "ready", "", bytes},
      {"empty 200", http("/empty"), "-", "error", "Received an empty file!", "-"},
      {"short body", http("/short/new.jar"), "-", "error", "Read failed: *", "-"},
      {"404", http("/files/missing.jar"), "-", "error",
       "Error downloading update: HTTP 404 Not Found", "-"},
      {"500", http("/status/500"), "-", "error",
       "Error downloading update: HTTP 500 Internal Server Error", "-"},
      {"file scheme", "file:///etc/passwd", "-", "error", "Error downloading update: *", "-"},
      {"ftp scheme", "ftp://127.0.0.1/x.jar", "-", "error", "Error downloading update: *", "-"},
      {"no scheme", "nonsense", "-", "error", "Error downloading update: *", "-"},
      {"redirect http to http", http("/redirect?to=" + test::urlEncode(http("/files/new.jar"))),
       "-", "ready", "", bytes},
      {"redirect https to http", https("/redirect?to=" + test::urlEncode(http("/files/new.jar"))),
       "-", "error", "Error downloading update: *", "-"},
      {"redirect to file", http("/redirect?to=" + test::urlEncode("file:///etc/passwd")), "-",
       "error", "Error downloading update: *", "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A "ready" case leaves its temporary file and some cases install an x.jar beforehand, so each
    // case starts from an empty directory.
    fs::remove_all(jar);
    fs::create_directories(jar);
    if (c.installed != "-") writeFile(jar + "/x.jar", c.installed);
    auto t = target("x.jar", c.url);
    auto u = runToEnd({t});
    EXPECT_EQ(t->status(), c.status);
    if (!c.message.empty() && c.message.back() == '*') {
      // For "Read failed: *" the prefix is the 13 characters before the star. The message has to
      // begin with them and be longer, so a reason must follow.
      const std::string prefix = c.message.substr(0, c.message.size() - 1);
      EXPECT_EQ(t->message().substr(0, prefix.size()), prefix) << t->message();
      EXPECT_GT(t->message().size(), prefix.size());
    } else {
      EXPECT_EQ(t->message(), c.message);
    }
    const std::string temp = jar + "/.x.jar.tmp";
    if (c.temp == "-") {
      EXPECT_FALSE(fs::exists(temp));
    } else {
      ASSERT_TRUE(fs::exists(temp));
      // Comparing inside EXPECT_TRUE keeps a mismatch from printing 300000 random bytes; the size
      // is reported instead.
      EXPECT_TRUE(readFile(temp) == c.temp)
          << "temporary file of " << fs::file_size(temp) << " bytes";
    }
    // Nothing is installed without install().
    if (c.installed == "-") {
      EXPECT_FALSE(fs::exists(jar + "/x.jar"));
    } else {
      EXPECT_EQ(readFile(jar + "/x.jar"), c.installed);
    }
  }
}

// The digest of a download of many blocks (through the hash's buffers, each
// reused several times) is that of its bytes: the same bytes are up to
// date, one byte changed anywhere is a new file, chunked or not.
TEST_F(WebUpdaterTest, ALargeDownloadIsComparedByItsWholeDigest) {
  // The file has (9 << 20) + 12345 = 9449529 bytes. The cases compare it with an installed copy
  // that is equal or differs in one byte.
  const std::string bytes = served("big.jar");
  struct Case {
    std::string name, url;
    std::size_t changedAt;  // npos: the same bytes installed
    std::string status;
  };
  // npos can serve as the marker for an unchanged copy because it is no valid index into the
  // bytes.
  const std::size_t same = std::string::npos;
  const std::vector<Case> cases = {
      {"same", http("/files/big.jar"), same, "uptodate"},
      {"same, chunked", http("/chunked/big.jar"), same, "uptodate"},
      {"first byte", http("/files/big.jar"), 0, "ready"},
      {"inside", http("/files/big.jar"), (5 << 20) + 7, "ready"},
      {"last byte", http("/chunked/big.jar"), bytes.size() - 1, "ready"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(jar);
    fs::create_directories(jar);
    std::string installed = bytes;
    // Inverting all the bits guarantees a different value whatever the random byte was; writing a
    // fixed value could by chance leave it unchanged.
    if (c.changedAt != same) installed[c.changedAt] = static_cast<char>(~installed[c.changedAt]);
    writeFile(jar + "/big.jar", installed);
    auto t = target("big.jar", c.url);
    runToEnd({t});
    EXPECT_EQ(t->status(), c.status) << t->message();
    if (c.status == "ready") {
      EXPECT_TRUE(readFile(jar + "/.big.jar.tmp") == bytes);
    }
  }
}

TEST_F(WebUpdaterTest, TemporaryFileThatCannotBeMadeOrIsALink) {
  // A link planted under the temporary name is removed, never followed.
  tmp.write("victim", "keep");
  fs::create_symlink(tmp.sub("victim"), jar + "/.x.jar.tmp");
  auto linked = target("x.jar", http("/files/new.jar"));
  // With automatic installation the run goes on to "done", so the temporary name is gone
  // afterwards and x.jar holds the download.
  runToEnd({linked}, true);
  EXPECT_EQ(linked->status(), "done") << linked->message();
  EXPECT_EQ(tmp.read("victim"), "keep");
  EXPECT_EQ(readFile(jar + "/x.jar"), served("new.jar"));
  EXPECT_FALSE(fs::exists(jar + "/.x.jar.tmp"));

  // The target directory does not exist here, so creating the temporary file fails with ENOENT and
  // the message carries the system's text for it.
  auto u = WebUpdater::create({target("x.jar", http("/files/new.jar"))}, tmp.sub("missing"));
  u->start();
  waitEnded(*u);
  EXPECT_EQ(u->targets()[0]->status(), "error");
  EXPECT_EQ(u->targets()[0]->message(),
            "Failed to create temporary download file: " + std::string(std::strerror(ENOENT)));
}

// The type tells the two cases apart: the percentage stays the integer 0 when the total is
// unknown, and becomes a real number, 1.0 at the end, when Content-Length gives it.
TEST_F(WebUpdaterTest, PercentIsZeroWithoutContentLengthAndOneWithIt) {
  auto chunked = target("a.jar", http("/chunked/new.jar"));
  auto sized = target("b.jar", http("/files/new.jar"));
  runToEnd({chunked, sized});
  ASSERT_EQ(chunked->status(), "ready");
  EXPECT_TRUE(chunked->percent().isInt());
  EXPECT_EQ(chunked->percent(), Value(0));
  ASSERT_EQ(sized->status(), "ready");
  EXPECT_TRUE(sized->percent().isReal());
  EXPECT_EQ(sized->percent(), Value(1.0));
}

TEST_F(WebUpdaterTest, CaBundleThatCannotBeLoadedFailsHttpsWithoutFallbackButNotHttp) {
  tmp.write("broken.pem", "not a certificate\n");
  struct Case {
    std::optional<std::string> caBundle;
    bool secure;
    std::string url;
    std::string status;
  };
  const std::string system = "/etc/ssl/certs/ca-certificates.crt";
  const std::vector<Case> cases = {
      {tmp.sub("broken.pem"), true, https("/files/new.jar"), "error"},
      {tmp.sub("missing.pem"), true, https("/files/new.jar"), "error"},
      {tmp.sub("broken.pem"), true, http("/files/new.jar"), "ready"},
      // The test server's CA is in no system store: verified, it fails ...
      {system, true, https("/files/new.jar"), "error"},
      {std::nullopt, true, https("/files/new.jar"), "error"},
      // ... unverified it passes.
      {system, false, https("/files/new.jar"), "ready"},
      {web_->caFile(), true, https("/files/new.jar"), "ready"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.caBundle.value_or("(none)") + (c.secure ? " secure " : " insecure ") + c.url);
    Global::advanced.caBundle = c.caBundle;
    Global::advanced.secureDownloads = c.secure;
    // Both settings are published before the updater is created, so each row runs with its own
    // pair and not with that of the row before.
    Global::publish();
    auto t = target("x.jar", c.url);
    runToEnd({t});
    EXPECT_EQ(t->status(), c.status) << t->message();
    if (c.status == "error") {
      // rfind with position 0 can match only at the very beginning, so this is a test for a
      // prefix. The same form is used for other messages below.
      EXPECT_EQ(t->message().rfind("Error downloading update: ", 0), 0u) << t->message();
    }
  }
  // An empty setting is no file: the default store decides, as with none.
  std::vector<std::string> messages;
  for (const std::optional<std::string>& ca : {std::optional<std::string>(), {std::string()}}) {
    Global::advanced.caBundle = ca;
    Global::advanced.secureDownloads = true;
    Global::publish();
    auto t = target("x.jar", https("/files/new.jar"));
    runToEnd({t});
    EXPECT_EQ(t->status(), "error");
    messages.push_back(t->message());
  }
  EXPECT_EQ(messages[1], messages[0]);
}

TEST_F(WebUpdaterTest, VersionQueryOnlyOnConfigurationFiles) {
  writeFile(served_->sub("q.jar.conf"), "[config]\nname = Q\n");
  // The machine name is taken from uname(), as the expected query has to match the host on which
  // the test runs.
  struct utsname un;
  ASSERT_EQ(uname(&un), 0);
  const std::string info =
      std::string("machine=") + un.machine + "&arch=64&version=" + Global::version + "&os=posix";
  struct Case {
    bool addInfo;
    std::string file;
    std::string path;  // as requested
    std::string expected;
  };
  // The query is added when the target's file name ends in .conf and the setting is on; the name
  // in the URL does not decide, as the q.jar rows show. It starts with "?" or, if the URL already
  // has a query, with "&".
  const std::vector<Case> cases = {
      {true, "q.jar.conf", "/files/q.jar.conf", "/files/q.jar.conf?" + info},
      {true, "q.jar.conf", "/files/q.jar.conf?a=b", "/files/q.jar.conf?a=b&" + info},
      {true, "q.jar", "/files/q.jar.conf", "/files/q.jar.conf"},
      {true, "q.jar", "/files/q.jar.conf?a=b", "/files/q.jar.conf?a=b"},
      {false, "q.jar.conf", "/files/q.jar.conf", "/files/q.jar.conf"},
      {false, "q.jar.conf", "/files/q.jar.conf?a=b", "/files/q.jar.conf?a=b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " " + c.path + (c.addInfo ? " with" : " without") + " info");
    Global::advanced.downloadAddVersionInfo = c.addInfo;
    Global::publish();
    // The server's list of requests keeps growing across cases and tests, so a case compares with
    // the count before its own run. Exactly one more request must appear, and it is the last.
    const std::size_t before = web_->requests().size();
    auto t = target(c.file, http(c.path));
    runToEnd({t});
    EXPECT_EQ(t->status(), "ready") << t->message();
    const auto requests = web_->requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back(), c.expected);
  }
  // The version is encoded as a query value: "1 2/3" becomes 1+2%2F3. The space in the URL itself
  // has no influence on the result.
  EXPECT_EQ(versionQuery("http://x/a b", "1 2/3"),
            std::string("?machine=") + un.machine + "&arch=64&version=1+2%2F3&os=posix");
}

TEST_F(WebUpdaterTest, NotOnePlainNameEndsInErrorWithoutRequest) {
  // None of these is a single file name within the jar directory: they are empty, name a directory
  // or contain a slash.
  for (const std::string file : {"", ".", "..", "../x.jar", "sub/x.jar", "/x.jar"}) {
    SCOPED_TRACE(file);
    const std::size_t before = web_->requests().size();
    auto t = target(file, http("/files/new.jar"));
    runToEnd({t}, true);
    EXPECT_EQ(t->status(), "error");
    EXPECT_EQ(t->message().rfind("Error downloading update: ", 0), 0u) << t->message();
    // An unchanged count shows that the name is refused before the server is contacted.
    EXPECT_EQ(web_->requests().size(), before);
  }
  // The jar directory lies directly in tmp, so "../x.jar" would have landed here, and its
  // temporary file beside it.
  EXPECT_FALSE(fs::exists(tmp.sub("x.jar")));
  EXPECT_FALSE(fs::exists(tmp.sub(".x.jar.tmp")));
}

TEST_F(WebUpdaterTest, ConfigurationFirstWithReloadTakesTheJarFromTheNewConfiguration) {
  writeFile(jar + "/x.jar.conf", "[config]\nname = X\nsource = " + http("/files/other.jar") + "\n");
  // The installed configuration names other.jar as source and the served one names new.jar. Which
  // of the two arrives as x.jar shows which configuration was in force when the executable's turn
  // came.
  writeFile(served_->sub("x.jar.conf"),
            "[config]\nname = X\nsource = " + http("/files/new.jar") + "\n");
  auto conf = target("x.jar.conf", http("/files/x.jar.conf"));
  auto exe = target("x.jar", http("/files/other.jar"));
  // The first flag installs the new configuration during the run, the second has it read again, so
  // the target that follows gets its URL from it.
  runToEnd({conf, exe}, true, true);
  EXPECT_EQ(conf->status(), "done") << conf->message();
  EXPECT_EQ(exe->status(), "done") << exe->message();
  EXPECT_EQ(exe->url(), http("/files/new.jar"));
  EXPECT_TRUE(readFile(jar + "/x.jar") == served("new.jar"));
  EXPECT_EQ(readFile(jar + "/x.jar.conf"), served("x.jar.conf"));
  EXPECT_EQ(web_->requests().back(), "/files/new.jar");

  // The other way round the executable comes from where it was first sent.
  fs::remove(jar + "/x.jar");
  // The first half installed the served configuration. The old one is put back, as otherwise the
  // download would be up to date and there would be nothing new to install.
  writeFile(jar + "/x.jar.conf", "[config]\nname = X\nsource = " + http("/files/other.jar") + "\n");
  auto exe2 = target("x.jar", http("/files/other.jar"));
  auto conf2 = target("x.jar.conf", http("/files/x.jar.conf"));
  runToEnd({exe2, conf2}, true, true);
  EXPECT_EQ(exe2->status(), "done");
  EXPECT_TRUE(readFile(jar + "/x.jar") == served("other.jar"));
  EXPECT_EQ(exe2->url(), http("/files/new.jar"));  // taken anew, after its turn
}

TEST_F(WebUpdaterTest, OneFailingTargetOfThreeLeavesTheOthers) {
  auto a = target("a.jar", http("/files/new.jar"));
  // The failing target stands in the middle, so the success of the third shows that the run goes
  // on after an error.
  auto b = target("b.jar", http("/files/missing.jar"));
  auto c = target("c.jar", http("/files/other.jar"));
  auto u = runToEnd({a, b, c}, true);
  EXPECT_EQ(a->status(), "done");
  EXPECT_EQ(b->status(), "error");
  EXPECT_EQ(c->status(), "done");
  EXPECT_TRUE(readFile(jar + "/c.jar") == served("other.jar"));
  EXPECT_TRUE(log->has("Updating: b.jar"));
  EXPECT_TRUE(log->has("Error downloading update: HTTP 404 Not Found")) << allLines();
  EXPECT_TRUE(u->time().isReal());
}

TEST_F(WebUpdaterTest, InstallIsRefusedWhileTheThreadRuns) {
  // The second download stops halfway until the test makes the flag file,
  // so the thread is surely running, and silent, while install() is asked.
  const std::string flag = "release-install-refused";
  // A flag file left behind would let the server send the whole body at once, and the updater
  // could end before install() is asked.
  fs::remove(served_->sub(flag));
  const std::string slowUrl = http("/held/other.jar?until=" + flag);
  auto fast = target("a.jar", http("/files/other.jar"));
  auto slow = target("b.jar", slowUrl);
  auto u = WebUpdater::create({fast, slow}, jar);
  u->start();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Targets are handled in their order, so once the second download is logged as started, the
  // first has reached its final status and can be checked.
  while (!log->has("Starting download from " + slowUrl) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // pacing between polls
  ASSERT_TRUE(log->has("Starting download from " + slowUrl)) << allLines();
  ASSERT_EQ(fast->status(), "ready");
  ASSERT_TRUE(u->isAlive());
  const auto time = u->time();
  // The log is emptied immediately before the call. The thread is held at the server and writes
  // nothing, so the exact list below holds the lines of install() alone.
  log->take();
  u->install();
  EXPECT_EQ(log->texts(), (std::vector<std::string>{"Install of downloaded file requested",
                                                    "Not installing, thread still running"}));
  EXPECT_EQ(fast->status(), "ready");
  EXPECT_EQ(fast->message(), "");
  // A refused request does not count as an update: even the time stays as it was.
  EXPECT_EQ(u->time(), time);
  EXPECT_FALSE(fs::exists(jar + "/a.jar"));
  EXPECT_TRUE(fs::exists(jar + "/.a.jar.tmp"));
  // The server now sends the rest, and the thread can end before the fixture's directories go
  // away.
  writeFile(served_->sub(flag), "");
  waitEnded(*u);
  EXPECT_EQ(slow->status(), "ready");
  fs::remove(served_->sub(flag));
}

TEST_F(WebUpdaterTest, InstallReplacesTheExecutableWhileAnOpenCopyKeepsItsBytes) {
  writeFile(jar + "/x.jar", "old bytes");
  ::chmod((jar + "/x.jar").c_str(), 0600);
  // The open descriptor stands for a program still running from the old file. It goes on reading
  // the old bytes only if installation puts a new file under the name instead of writing into the
  // old one.
  const int held = ::open((jar + "/x.jar").c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  auto t = target("x.jar", http("/files/new.jar"));
  auto same = target("y.jar", http("/files/other.jar"));
  // y.jar already has the served bytes, so its target ends as "uptodate" and install() has to pass
  // over it.
  writeFile(jar + "/y.jar", served("other.jar"));
  auto u = runToEnd({t, same});
  ASSERT_EQ(t->status(), "ready");
  ASSERT_EQ(same->status(), "uptodate");
  log->take();
  u->install();
  EXPECT_EQ(t->status(), "done");
  EXPECT_EQ(t->message(), "");
  EXPECT_EQ(same->status(), "uptodate");  // untouched
  EXPECT_TRUE(readFile(jar + "/x.jar") == served("new.jar"));
  struct stat st;
  ASSERT_EQ(::stat((jar + "/x.jar").c_str(), &st), 0);
  // The mask 07777 removes the file type and keeps the permission bits. The installed file gets
  // 0775 and does not inherit the 0600 of the file it replaces.
  EXPECT_EQ(st.st_mode & 07777, 0775u);
  EXPECT_FALSE(fs::exists(jar + "/.x.jar.tmp"));
  char buf[32] = {0};
  // "old bytes" has 9 characters. The buffer was zeroed and is larger, so the text is terminated
  // for the comparison that follows.
  EXPECT_EQ(::pread(held, buf, sizeof buf, 0), 9);
  EXPECT_STREQ(buf, "old bytes");
  ::close(held);
  EXPECT_TRUE(log->has("File installed, status: done, message: ")) << allLines();

  // A second install finds nothing to do: only the time moves.
  const auto before = u->getStatus();
  log->take();
  u->install();
  const auto after = u->getStatus();
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < after.size(); ++i) {
    for (std::size_t k = 0; k < after[i].size(); ++k) {
      if (after[i][k].first == "time") continue;
      EXPECT_EQ(after[i][k], before[i][k]);
    }
  }
  // Index 4 is the "time" entry of a status record, whose order is status, target, percent,
  // updater, time, message. The time may stay equal or grow, but not go back.
  EXPECT_GE(u->time().asReal(), before[0][4].second.asReal());
  EXPECT_EQ(log->texts(), std::vector<std::string>{"Install of downloaded file requested"});
}

TEST_F(WebUpdaterTest, InstallFailuresKeepTheTemporaryFileAndTheOldExecutable) {
  // A directory in the way.
  fs::create_directories(jar + "/d.jar/inside");
  // A temporary file replaced after its download.
  writeFile(jar + "/r.jar", "old");
  auto d = target("d.jar", http("/files/new.jar"));
  auto r = target("r.jar", http("/files/new.jar"));
  auto u = runToEnd({d, r});
  ASSERT_EQ(d->status(), "ready") << d->message();
  ASSERT_EQ(r->status(), "ready") << r->message();
  writeFile(jar + "/.r.jar.replacement", "planted");
  // The rename puts a different file under the temporary name after the download has ended.
  // install() must notice this and leave both the planted file and the old r.jar as they are.
  fs::rename(jar + "/.r.jar.replacement", jar + "/.r.jar.tmp");
  u->install();
  EXPECT_EQ(d->status(), "error");
  EXPECT_EQ(d->message().rfind("Failed to install file: ", 0), 0u) << d->message();
  EXPECT_TRUE(fs::is_directory(jar + "/d.jar/inside"));
  EXPECT_TRUE(readFile(jar + "/.d.jar.tmp") == served("new.jar"));
  EXPECT_EQ(r->status(), "error");
  EXPECT_EQ(r->message(), "Failed to install file: temporary file changed since its download");
  EXPECT_EQ(readFile(jar + "/r.jar"), "old");
  EXPECT_EQ(readFile(jar + "/.r.jar.tmp"), "planted");
}

TEST_F(WebUpdaterTest, StatusOfAnUnstartedUpdater) {
  // The name contains a two-byte UTF-8 character, which has to appear in the record unchanged.
  const std::string name = "s\xc3\xa9rveur.jar";
  auto u = WebUpdater::create({target(name, "http://x/"), target("b.jar", "http://y/")}, jar);
  const auto records = u->getStatus();
  ASSERT_EQ(records.size(), 2u);
  // The entries are compared in order as well as by value; other tests rely on it when they read
  // percent at index 2 and time at index 4.
  const UpdateStatus expected = {{"status", Value("running")}, {"target", Value(name)},
                                 {"percent", Value(0)},        {"updater", Value(1)},
                                 {"time", Value(0)},           {"message", Value("")}};
  EXPECT_EQ(records[0], expected);
  // Before the start both percent and time are the integer 0. Reading them as real numbers is
  // possible only after a run has set them, which is why the polling test below checks isReal()
  // first.
  EXPECT_TRUE(records[0][2].second.isInt());
  EXPECT_TRUE(records[0][4].second.isInt());
  EXPECT_EQ(records[1][1].second, Value("b.jar"));
  EXPECT_TRUE(u->daemon());
}

// Run under ThreadSanitizer too: the main thread reads the records while the
// updater thread writes them.
TEST_F(WebUpdaterTest, StatusPolledDuringADownloadShowsProgress) {
  // The download stops halfway until the test has seen it there.
  const std::string flag = "release-progress";
  fs::remove(served_->sub(flag));
  auto t = target("x.jar", http("/held/other.jar?until=" + flag));
  auto u = WebUpdater::create({t}, jar, true);
  u->start();
  std::vector<double> seen;
  bool released = false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (u->isAlive() && std::chrono::steady_clock::now() < end) {
    for (const auto& r : u->getStatus()) {
      // The integer 0 from before the first progress is skipped, so the list holds only values
      // worked out from a known length.
      if (r[2].second.isReal()) seen.push_back(r[2].second.asReal());
    }
    if (!released && !seen.empty()) {
      // The server holds back the rest until the flag exists, so the first value seen must be
      // below 1.0. The flag is written only then, which guarantees at least one reading in
      // mid-download.
      EXPECT_LT(seen.back(), 1.0);
      writeFile(served_->sub(flag), "");
      released = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // pacing between polls
  }
  waitEnded(*u);
  EXPECT_TRUE(released) << "no progress was seen during the download";
  EXPECT_EQ(t->status(), "done") << t->message();
  ASSERT_FALSE(seen.empty());
  // Successive readings may repeat but must not fall, even though another thread is writing them.
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  fs::remove(served_->sub(flag));
}

TEST(Md5sum, DigestOfAFileOrEmpty) {
  test::TempDir tmp;
  tmp.write("a", "");
  tmp.write("b", "The quick brown fox jumps over the lazy dog");
  // md5sum() returns raw bytes, which are turned into hexadecimal digits here. Going through
  // unsigned char matters: a negative char such as 0xd4 would be printed as ffffffd4. The buffer
  // holds two digits and the terminating zero.
  auto hex = [](const std::string& d) {
    std::string s;
    char b[3];
    for (unsigned char c : d) {
      snprintf(b, sizeof b, "%02x", c);
      s += b;
    }
    return s;
  };
  EXPECT_EQ(hex(md5sum(tmp.sub("a"))), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(hex(md5sum(tmp.sub("b"))), "9e107d9d372bb6826bd81d3542a419d6");
  EXPECT_EQ(md5sum(tmp.sub("missing")), "");
  EXPECT_EQ(md5sum(tmp.path()), "");  // a directory is no file
}

namespace {

std::vector<std::string> entriesOf(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  // A directory iterator gives no particular order, so the names are sorted before they are
  // compared. Names with a leading dot are listed too, which makes leftover temporary files
  // visible.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST_F(WebUpdaterTest, EndlessTooBigDripAndCutBodiesEndInErrorWithoutATemporaryFile) {
  test::FullDisk disk;  // 64 KiB: the space bound comes long before the disk is full
  if (!disk.ok()) GTEST_SKIP() << disk.why();
  // The drip sends something every 100 ms, so no single pause reaches one second. It must time out
  // all the same, which means that a trickle of data does not keep a download going.
  Global::advanced.downloadTimeout = 1;
  Global::publish();
  struct Case {
    std::string name;
    std::string dir;
    std::string url;
    std::string message;  // its beginning
  };
  // new.jar has 300000 bytes and the disk 64 KiB, so its announced length is already too large.
  // The endless body has no end to wait for and has to be stopped by the space that is left.
  const std::vector<Case> cases = {
      {"endless body", disk.path(), http("/endless"), "Read failed: not enough free space"},
      {"announced too big", disk.path(), http("/files/new.jar"),
       "Read failed: not enough free space"},
      {"drip of 10 bytes a second", jar, http("/drip?ms=100"), "Read failed: Timeout"},
      {"cut body", jar, http("/short/new.jar"), "Read failed: "},
      {"empty body", jar, http("/empty"), "Received an empty file!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = target("x.jar", c.url);
    auto u = WebUpdater::create({t}, c.dir);
    u->start();
    waitEnded(*u);
    EXPECT_EQ(t->status(), "error");
    EXPECT_EQ(t->message().rfind(c.message, 0), 0u) << t->message();
    // An empty directory after each case also lets the next one use the same directory without
    // clearing it.
    EXPECT_EQ(entriesOf(c.dir), std::vector<std::string>{}) << t->message();
  }
}

TEST_F(WebUpdaterTest, AbortingEveryDownloadEndsARunningOneAtOnce) {
  // The timeout is far beyond the 30 seconds of waitEnded(), so an updater that ends in time was
  // ended by the abort.
  Global::advanced.downloadTimeout = 300;
  Global::publish();
  auto t = target("x.jar", http("/drip?ms=50"));
  auto u = WebUpdater::create({t}, jar);
  u->start();
  // The temporary file is the sign that the download is under way; an abort before that might find
  // nothing to end.
  ASSERT_TRUE(test::waitUntil([&] { return fs::exists(jar + "/.x.jar.tmp"); }));
  httpAbortAll();
  waitEnded(*u);
  EXPECT_EQ(t->status(), "error");
  EXPECT_EQ(t->message(), "Read failed: the download was aborted");
  EXPECT_EQ(entriesOf(jar), std::vector<std::string>{});
}

TEST_F(WebUpdaterTest, FifosUnderTheInstalledAndTheTemporaryNameNeverBlock) {
  // Opening a FIFO for reading normally blocks until a writer comes. One stands where the
  // installed file is compared, the other where the temporary file is made.
  ASSERT_EQ(::mkfifo((jar + "/x.jar").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((jar + "/.y.jar.tmp").c_str(), 0600), 0);
  auto x = target("x.jar", http("/files/other.jar"));
  auto y = target("y.jar", http("/files/other.jar"));
  auto u = WebUpdater::create({x, y}, jar);
  u->start();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (u->isAlive() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // pacing between polls
  // The result is noted before the FIFOs are opened below, since that could let a blocked thread
  // go on and hide the failure.
  const bool ended = !u->isAlive();
  // A blocked open is let go by a writer, so the thread ends with the test.
  for (const char* name : {"/x.jar", "/.y.jar.tmp"}) {
    // With O_NONBLOCK this open fails at once if the FIFO has no reader, so the test cannot block
    // here itself. Where a regular file has taken the name, its bytes stay, as O_TRUNC is not
    // given.
    const int fd = ::open((jar + name).c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  }
  ASSERT_TRUE(ended) << "the updater blocked on a FIFO";
  EXPECT_EQ(x->status(), "ready") << x->message();
  EXPECT_EQ(y->status(), "ready") << y->message();
  EXPECT_EQ(readFile(jar + "/.y.jar.tmp"), served("other.jar"));
}

TEST_F(WebUpdaterTest, ANameAtTheLengthLimitGetsAShorterTemporaryName) {
  // The name has 251 + 4 = 255 bytes, the usual limit for one file name on Linux. A leading dot
  // and ".tmp" would make it 260, so the usual temporary name cannot be created.
  const std::string name = std::string(251, 'n') + ".jar";
  auto t = target(name, http("/files/other.jar"));
  runToEnd({t}, true);
  EXPECT_EQ(t->status(), "done") << t->message();
  EXPECT_EQ(readFile(jar + "/" + name), served("other.jar"));
  EXPECT_EQ(entriesOf(jar), std::vector<std::string>{name});
}

TEST_F(WebUpdaterTest, AChunkedBodyIgnoresItsContentLengthForThePercentage) {
  auto t = target("x.jar", http("/long/new.jar"));
  runToEnd({t});
  EXPECT_EQ(t->status(), "ready") << t->message();
  // The length given in the header does not count for a chunked body, so the percentage stays 0
  // although the whole file arrives.
  EXPECT_EQ(t->percent(), Value(0));
  EXPECT_EQ(readFile(jar + "/.x.jar.tmp"), served("new.jar"));
}

}  // namespace
}  // namespace kv
