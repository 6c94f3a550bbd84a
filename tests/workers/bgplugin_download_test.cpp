// The download worker against the loopback HTTP(S) fixture: every text it
// posts, in order, its two flags, and what it leaves in the plugin
// directory; the target replaced by a rename; links planted in the plugin
// directory never written through.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "support/fulldisk.h"
#include "support/wait.h"
#include "workers/bgplugin_fixture.h"

namespace kv::test {
namespace {

// Runs BgPlugin::downloadPlugin on a real thread against the loopback server and judges it by the
// texts it posts, the flags on the server's pluginDownload object and the files it leaves behind.
// run() starts a worker, joins it and returns the posts; start() hands back a Running whose worker
// may still be active, so a test can stop the server, abort the transfer or start a second
// download meanwhile. Both call pluginDownload->start() before the thread exists, and the worker
// then reports into that same object. SetUp() puts 10000 random bytes behind /files/ten.bin, the
// length the expected percentages are computed from.
class BgPluginDownload : public BgPluginTest {
 protected:
  void SetUp() override {
    BgPluginTest::SetUp();
    // A skip inside the base SetUp() returns from that function alone, so without this check the
    // lines below would go on with a fixture that was not set up.
    if (IsSkipped()) return;
    data = randomBytes(10000);
    writeFile(www + "/ten.bin", data);
    session = std::make_shared<PluginSession>();
    session->cookies = std::make_shared<HttpCookieJar>();
    session->userAgent = "test agent";
  }

  // One run of the worker on its own thread, as the installer starts it;
  // every text it posted, in order.
  std::vector<std::string> run(const std::string& url, const std::string& dest,
                               int timeoutSec = 15) {
    PluginDownloadJob job;
    job.params = PluginDownloadParams{"P", "1", url, dest, sfs::path(dest).filename(), 7, s};
    job.session = session;
    job.files = std::make_shared<HostServerDir>(svDir);
    job.timeoutSec = timeoutSec;
    // The vector and the mutex live in this stack frame and are captured by reference, which holds
    // because the worker is joined before run() returns. The lock covers the appends; after the
    // join the vector is read without it.
    std::vector<std::string> posts;
    std::mutex m;
    job.posted = [&](const std::string& t) {
      std::lock_guard<std::mutex> g(m);
      posts.push_back(t);
    };
    // Comes before the thread is created, so it cannot land on top of flags the worker has already
    // set. The parameters are empty because the worker takes its own from job.params.
    s->pluginDownload->start(PluginDownloadParams{});
    std::thread worker([&job] { BgPlugin::downloadPlugin(job); });
    worker.join();
    EXPECT_TRUE(s->pluginDownload->finished());
    // The last text posted is the one the main loop finds.
    EXPECT_EQ(s->pluginDownload->status(),
              posts.empty() ? std::nullopt : std::optional(posts.back()));
    return posts;
  }
  // The target name does not depend on the URL: ten.bin from the server is installed as P.jar, and
  // the messages name P.jar.
  std::vector<std::string> run(const std::string& url) { return run(url, pdir + "/P.jar"); }

  // A worker started on its own thread; its posts land in `posts`.
  struct Running {
    PluginDownloadJob job;
    std::vector<std::string> posts;
    std::mutex m;
    std::thread thread;
    std::vector<std::string> taken() {
      std::lock_guard<std::mutex> g(m);
      return posts;
    }
    // Destroying a std::thread that is still joinable ends the whole process, so a test that
    // leaves early through a failed ASSERT has to join here. The join also keeps job, posts and m
    // alive until the worker is done with them.
    ~Running() {
      if (thread.joinable()) thread.join();
    }
  };
  std::unique_ptr<Running> start(const std::string& url, const std::string& root,
                                 const std::string& dest, MinecraftInstance::Ptr server,
                                 int timeoutSec = 15) {
    auto r = std::make_unique<Running>();
    r->job.params =
        PluginDownloadParams{"P", "1", url, dest, sfs::path(dest).filename(), 7, server};
    r->job.session = session;
    r->job.files = std::make_shared<HostServerDir>(root);
    r->job.timeoutSec = timeoutSec;
    // The thread and the callback keep this raw pointer. It stays valid when the unique_ptr is
    // handed to the caller, because the Running itself does not move on the heap.
    Running* self = r.get();
    r->job.posted = [self](const std::string& t) {
      std::lock_guard<std::mutex> g(self->m);
      self->posts.push_back(t);
    };
    server->pluginDownload->start(PluginDownloadParams{});
    r->thread = std::thread([self] { BgPlugin::downloadPlugin(self->job); });
    return r;
  }

  // Lists direct children, temporary names included. Directory order is unspecified, so the names
  // are sorted to be comparable with a fixed list.
  static std::vector<std::string> entriesOf(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : sfs::directory_iterator(dir)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string data;
  std::shared_ptr<PluginSession> session;
};

TEST_F(BgPluginDownload, PostsAndOutcomes) {
  const std::string ok = "Plugin P.jar successfully installed!";
  const std::string installing = "Plugin download done, installing...";
  struct Case {
    std::string path;
    // The texts after "Starting download from <url>"; a text ending in "*"
    // stands for any text that begins with the part before it.
    std::vector<std::string> posts;
    bool error;
    bool installed;
  };
  const std::string e = "Error downloading plugin P.jar: ";
  const std::string c = "Download failed for plugin P.jar: *";
  // The percentages fit blocks of 4096 bytes, rounded down: 4096 of 10000 is 40%, 8192 is 81%, and
  // the last 1808 bytes make 100%. In the /short case 37% and 74% after the same two blocks put
  // the announced length near 11000 (4096 / 11000 = 37.2%, 8192 / 11000 = 74.5%), and the body
  // ends before that is reached. The cases without a usable length expect no percentage at all and
  // still install.
  const std::vector<Case> cases = {
      {"/files/ten.bin",
       {"Plugin download 40% completed", "Plugin download 81% completed",
        "Plugin download 100% completed", installing, ok},
       false,
       true},
      {"/chunked/ten.bin", {installing, ok}, false, true},
      {"/badlength/ten.bin", {installing, ok}, false, true},
      // A chunked body has no length, whatever it announces.
      {"/long/ten.bin", {installing, ok}, false, true},
      {"/short/ten.bin",
       {"Plugin download 37% completed", "Plugin download 74% completed", c},
       true,
       false},
      {"/status/404",
       {e + "404 Client Error: Not Found for url: " + http().http("/status/404")},
       true,
       false},
      {"/status/503",
       {e + "503 Server Error: Service Unavailable for url: " + http().http("/status/503")},
       true,
       false},
      {"/redirect?to=" + urlEncode(http().http("/status/410")),
       {e + "410 Client Error: Gone for url: " + http().http("/status/410")},
       true,
       false},
      {"/empty", {"Received an empty file!"}, true, false},
  };
  for (const Case& k : cases) {
    // A fresh directory per case: a P.jar installed by the case before would otherwise still be
    // there when a failing case checks that none exists.
    sfs::remove_all(pdir);
    sfs::create_directories(pdir);
    const std::string url = http().http(k.path);
    const std::vector<std::string> posts = run(url);
    // Has to be an ASSERT, since posts[0] and begin() + 1 below are undefined on an empty vector.
    ASSERT_FALSE(posts.empty()) << k.path;
    EXPECT_EQ(posts[0], "Starting download from " + url) << k.path;
    std::vector<std::string> rest(posts.begin() + 1, posts.end());
    // The loop below uses one index for both lists, so a difference in length must end the test
    // here; the joined posts show which text is extra or lacking.
    ASSERT_EQ(rest.size(), k.posts.size()) << k.path << "\n" << joined(posts);
    for (std::size_t i = 0; i < rest.size(); ++i) {
      const std::string& want = k.posts[i];
      // rfind(prefix, 0) can match at position 0 only, which makes it a starts-with test. For
      // "Download failed for plugin P.jar: *" the star is cut off and the 34 characters before it
      // must open the posted text.
      if (!want.empty() && want.back() == '*')
        EXPECT_EQ(rest[i].rfind(want.substr(0, want.size() - 1), 0), 0u)
            << k.path << ": " << rest[i];
      else
        EXPECT_EQ(rest[i], want) << k.path;
    }
    EXPECT_EQ(s->pluginDownload->failed(), k.error) << k.path;
    EXPECT_EQ(sfs::exists(pdir + "/P.jar"), k.installed) << k.path;
    EXPECT_FALSE(sfs::exists(pdir + "/P.jar._kv_tmp")) << k.path;
    if (k.installed) {
      EXPECT_EQ(readFile(pdir + "/P.jar"), data) << k.path;
      EXPECT_EQ(sfs::status(pdir + "/P.jar").permissions(), sfs::perms(0775)) << k.path;
      EXPECT_FALSE(sfs::exists(pdir + "/P.jar._kv_tmp")) << k.path;
    }
  }
}

TEST_F(BgPluginDownload, FailuresBeforeTheBodyLeaveNoTemporaryFile) {
  struct Case {
    std::string url;
    std::string last;  // its beginning
  };
  // The failures here come from the status, the scheme or a refused redirect, before any body is
  // stored. The texts are compared as beginnings, which is why the ftp entry can leave out the
  // location that the file entry spells out.
  const std::vector<Case> cases = {
      {http().http("/status/404"), "Error downloading plugin P.jar: 404 Client Error"},
      {"file:///etc/hostname",
       "Error downloading plugin P.jar: not an http or https location: file:///etc/hostname"},
      {"ftp://127.0.0.1/x", "Error downloading plugin P.jar: not an http or https location"},
      {http().https("/redirect?to=" + urlEncode(http().http("/files/ten.bin"))),
       "Error downloading plugin P.jar: redirect from https to http refused"},
  };
  // The https case must get through its TLS handshake with the fixture's certificate before the
  // redirect can be answered; otherwise it would fail with another text.
  session->caFile = http().caFile();
  for (const Case& k : cases) {
    const std::vector<std::string> posts = run(k.url);
    EXPECT_EQ(posts.back().rfind(k.last, 0), 0u) << k.url << ": " << posts.back();
    EXPECT_TRUE(s->pluginDownload->failed()) << k.url;
    // Looks at the whole directory, so a temporary file under any name would show. It also means
    // the next case needs no cleanup.
    EXPECT_TRUE(sfs::is_empty(pdir)) << k.url;
  }
}

TEST_F(BgPluginDownload, StallEndsTheTransfer) {
  // The last argument sets timeoutSec to 1, far below the ms=30000 in the URL, so the worker has
  // to give up by itself long before the body is complete.
  const std::vector<std::string> posts =
      run(http().http("/slow/ten.bin?block=4096&ms=30000"), pdir + "/P.jar", 1);
  EXPECT_EQ(posts.back().rfind("Download failed for plugin P.jar: ", 0), 0u) << posts.back();
  EXPECT_TRUE(s->pluginDownload->failed());
  EXPECT_FALSE(sfs::exists(pdir + "/P.jar"));
}

TEST_F(BgPluginDownload, MissingDirectoryCannotTakeTheTemporaryFile) {
  // The directory "none" does not exist and the worker is expected not to create it.
  const std::vector<std::string> posts = run(http().http("/files/ten.bin"), svDir + "/none/P.jar");
  EXPECT_EQ(posts.back(), "Failed to create temporary download file for plugin P.jar");
  EXPECT_TRUE(s->pluginDownload->failed());
  // The log line goes on after the colon with the reason, while the posted text ends at the plugin
  // name.
  EXPECT_TRUE(log->contains("INFO Failed to create temporary download file for plugin P.jar: "));
}

TEST_F(BgPluginDownload, TargetIsReplacedWhileAHolderKeepsTheOldBytes) {
  writeFile(pdir + "/P.jar", "old plugin");
  ::chmod((pdir + "/P.jar").c_str(), 0600);
  // The open descriptor pins the old inode. A rename puts a new inode under the name and leaves
  // this one as it was; writing into the existing file would change what the descriptor reads.
  const int held = ::open((pdir + "/P.jar").c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  run(http().http("/files/ten.bin"));
  EXPECT_FALSE(s->pluginDownload->failed());
  EXPECT_EQ(readFile(pdir + "/P.jar"), data);
  EXPECT_EQ(sfs::status(pdir + "/P.jar").permissions(), sfs::perms(0775));
  char buf[64] = {0};
  // "old plugin" is 10 bytes long. Had the 10000 new bytes been written into the same inode, this
  // read would fill the buffer and return 64. The zeroed buffer also supplies the terminator for
  // the string below.
  EXPECT_EQ(::pread(held, buf, sizeof buf, 0), 10);
  EXPECT_EQ(std::string(buf), "old plugin");
  ::close(held);
}

TEST_F(BgPluginDownload, TargetThatCannotBeReplacedFailsTheInstall) {
  // Makes P.jar a directory with a file in it. A regular file cannot be renamed over a directory,
  // so the download succeeds and just the final step fails.
  writeFile(pdir + "/P.jar/inside", "x");
  const std::vector<std::string> posts = run(http().http("/files/ten.bin"));
  ASSERT_GE(posts.size(), 2u);
  EXPECT_EQ(posts[posts.size() - 2], "Plugin download done, installing...");
  EXPECT_EQ(posts.back(), "Failed to install plugin P.jar!");
  EXPECT_TRUE(s->pluginDownload->failed());
  EXPECT_TRUE(log->contains("INFO Failed to install plugin P.jar: "));
  EXPECT_FALSE(sfs::exists(pdir + "/P.jar._kv_tmp"));
  EXPECT_EQ(readFile(pdir + "/P.jar/inside"), "x");
}

TEST_F(BgPluginDownload, PlantedLinksAreNeverWrittenThrough) {
  // A link under the temporary name goes; its target stays as it was.
  sfs::create_symlink(sentinel + "/keep.jar", pdir + "/P.jar._kv_tmp");
  EXPECT_EQ(run(http().http("/files/ten.bin")).back(), "Plugin P.jar successfully installed!");
  EXPECT_FALSE(s->pluginDownload->failed());
  EXPECT_TRUE(sentinelUntouched());
  // symlink_status() looks at the link itself. A plain exists() would follow a link and report on
  // its target instead.
  EXPECT_FALSE(sfs::exists(sfs::symlink_status(pdir + "/P.jar._kv_tmp")));
  EXPECT_EQ(readFile(pdir + "/P.jar"), data);
  // The plugin directory itself linked out of the server directory.
  sfs::remove_all(pdir);
  sfs::create_directory_symlink(sentinel, pdir);
  // The sentinel directory exists and could hold the file, so the refusal must come from the link
  // in the path and not from a missing directory.
  EXPECT_EQ(run(http().http("/files/ten.bin")).back(),
            "Failed to create temporary download file for plugin P.jar");
  EXPECT_TRUE(sentinelUntouched());
}

TEST_F(BgPluginDownload, FlagsAreSetInOrderOnEveryPath) {
  // finish() is the last write; a reader that sees it finished sees the error
  // flag and the last text too.
  for (const char* path : {"/files/ten.bin", "/status/404", "/empty"}) {
    // No posted callback is set here, so the worker also has to run without one; the text is read
    // from status() instead.
    PluginDownloadJob job;
    job.params = PluginDownloadParams{"P", "1", http().http(path), pdir + "/P.jar", "P.jar", 7, s};
    job.session = session;
    job.files = std::make_shared<HostServerDir>(svDir);
    s->pluginDownload->start(PluginDownloadParams{});
    std::thread worker([&job] { BgPlugin::downloadPlugin(job); });
    while (!s->pluginDownload->finished()) std::this_thread::yield();
    // Error flag and text are read before the join on purpose. After join() the worker's writes
    // would be visible in whatever order it made them, and the test would prove nothing about the
    // order.
    const bool error = s->pluginDownload->failed();
    const std::optional<std::string> text = s->pluginDownload->status();
    worker.join();
    EXPECT_EQ(error, std::string(path) != "/files/ten.bin") << path;
    ASSERT_TRUE(text.has_value()) << path;
    EXPECT_EQ(*text == "Plugin P.jar successfully installed!", !error) << path << ": " << *text;
  }
}

TEST_F(BgPluginDownload, EndlessTooBigDripAndCutBodiesFailWithoutATemporaryFile) {
  FullDisk disk;  // 64 KiB: the space bound comes long before the disk is full
  if (!disk.ok()) GTEST_SKIP() << disk.why();
  // 300000 bytes cannot fit into 64 KiB, so this body is too big although it has an end, unlike
  // /endless.
  writeFile(www + "/big.bin", randomBytes(300000));
  const std::string c = "Download failed for plugin P.jar: ";
  struct Case {
    std::string path;
    bool small;        // into the 64 KiB file system
    std::string last;  // its beginning
  };
  // The drip case expects a timeout although its body keeps trickling in, so bytes that still
  // arrive must not extend the one second passed to start() without limit.
  const std::vector<Case> cases = {
      {"/endless", true, c + "not enough free space"},
      {"/files/big.bin", true, c + "not enough free space"},
      {"/drip?ms=100", false, c + "Timeout"},
      {"/short/ten.bin", false, c},
      {"/empty", false, "Received an empty file!"},
  };
  for (const Case& k : cases) {
    // For the small cases the mounted disk is server directory and plugin directory at once, so
    // the free space that counts is that of the small file system.
    const std::string root = k.small ? disk.path() : svDir;
    const std::string dir = k.small ? disk.path() : pdir;
    auto r = start(http().http(k.path), root, dir + "/P.jar", s, 1);
    r->thread.join();
    const std::vector<std::string> posts = r->taken();
    ASSERT_FALSE(posts.empty()) << k.path;
    EXPECT_EQ(posts.back().rfind(k.last, 0), 0u) << k.path << ": " << posts.back();
    EXPECT_TRUE(s->pluginDownload->failed()) << k.path;
    EXPECT_TRUE(s->pluginDownload->finished()) << k.path;
    EXPECT_EQ(entriesOf(dir), std::vector<std::string>{}) << k.path;
  }
}

TEST_F(BgPluginDownload, StopAndKillOfTheServerEndItsDownload) {
  for (const char* command : {"stop", "kill"}) {
    // With 300 seconds allowed, the timeout cannot be what ends the transfer within the waits
    // below; the command has to do it.
    auto r = start(http().http("/drip?ms=50"), svDir, pdir + "/P.jar", s, 300);
    // The temporary file proves that the transfer is under way. A command sent earlier could find
    // no download to end.
    ASSERT_TRUE(waitUntil([&] { return sfs::exists(pdir + "/P.jar._kv_tmp"); })) << command;
    cmd(command);
    ASSERT_TRUE(waitUntil([&] { return s->pluginDownload->finished(); })) << command;
    r->thread.join();
    EXPECT_EQ(r->taken().back(), "Download failed for plugin P.jar: the download was aborted")
        << command;
    EXPECT_TRUE(s->pluginDownload->failed()) << command;
    EXPECT_EQ(entriesOf(pdir), std::vector<std::string>{}) << command;
  }
}

TEST_F(BgPluginDownload, TheDaemonsShutDownEndsEveryDownload) {
  auto r = start(http().http("/drip?ms=50"), svDir, pdir + "/P.jar", s, 300);
  ASSERT_TRUE(waitUntil([&] { return sfs::exists(pdir + "/P.jar._kv_tmp"); }));
  // Called from the test's thread while the worker is inside its transfer; the server itself gets
  // no command here, yet the outcome must equal that of a stop.
  httpAbortAll();
  ASSERT_TRUE(waitUntil([&] { return s->pluginDownload->finished(); }));
  r->thread.join();
  EXPECT_EQ(r->taken().back(), "Download failed for plugin P.jar: the download was aborted");
  EXPECT_EQ(entriesOf(pdir), std::vector<std::string>{});
}

TEST_F(BgPluginDownload, ANameAtTheLengthLimitGetsAShorterTemporaryName) {
  // 251 + 4 = 255 bytes, the longest file name Linux file systems commonly take. Adding the 8
  // characters of "._kv_tmp" would give 263, so the usual temporary name cannot be created.
  const std::string name = std::string(251, 'n') + ".jar";
  EXPECT_EQ(run(http().http("/files/ten.bin"), pdir + "/" + name).back(),
            "Plugin " + name + " successfully installed!");
  EXPECT_FALSE(s->pluginDownload->failed());
  EXPECT_EQ(readFile(pdir + "/" + name), data);
  EXPECT_EQ(entriesOf(pdir), std::vector<std::string>{name});
}

TEST_F(BgPluginDownload, TwoInstallsOfOneFileNeverMixTheirBytes) {
  // Two servers sharing one plugin directory install Same.jar at once; each
  // source holds its second half until the flag appears.
  const std::string a = randomBytes(200000, 2), b = randomBytes(200000, 3);
  writeFile(www + "/a.bin", a);
  writeFile(www + "/b.bin", b);
  // The second instance has its own pluginDownload object, so the two outcomes are recorded apart
  // although both workers write to the same target.
  Row row2 = serverRow();
  MinecraftInstance::Ptr s2 = make(&row2);
  ASSERT_TRUE(s2->valid());
  const std::string dest = pdir + "/Same.jar";
  // The temporary file's inode: A holds its file open, so B's file under
  // the name is another inode, and only then do both downloads overlap.
  const auto tempInode = [&] {
    // Returns 0 while no file has the temporary name, which lets the waits below treat 0 as "not
    // there yet".
    struct stat st {};
    return ::stat((pdir + "/Same.jar._kv_tmp").c_str(), &st) == 0 ? st.st_ino : ino_t{0};
  };
  auto ra = start(http().http("/held/a.bin?until=go"), svDir, dest, s);
  ASSERT_TRUE(waitUntil([&] { return tempInode() != 0; }));
  const ino_t first = tempInode();
  auto rb = start(http().http("/held/b.bin?until=go"), svDir, dest, s2);
  ASSERT_TRUE(waitUntil([&] {
    const ino_t now = tempInode();
    return now != 0 && now != first;
  }));
  // The flag file releases both bodies at once, after both temporary files are known to have
  // existed.
  writeFile(www + "/go", "");
  ra->thread.join();
  rb->thread.join();
  const std::string ok = "Plugin Same.jar successfully installed!";
  const bool aOk = ra->taken().back() == ok, bOk = rb->taken().back() == ok;
  // Exactly one install may succeed, and either one may be it: the order in which the workers
  // finish is not fixed.
  EXPECT_NE(aOk, bOk) << ra->taken().back() << " / " << rb->taken().back();
  const std::string installed = readFile(dest);
  // Compared inside EXPECT_TRUE so that a failure does not print two strings of 200000 random
  // bytes.
  EXPECT_TRUE(installed == (aOk ? a : b)) << "the installed file is neither source";
  EXPECT_EQ(entriesOf(pdir), std::vector<std::string>{"Same.jar"});
}

}  // namespace
}  // namespace kv::test
