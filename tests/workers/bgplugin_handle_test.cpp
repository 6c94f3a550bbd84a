// The plugin commands through the server's command table: how the data of
// both forms is taken apart, the replies, the refusals of a second install,
// and the HTTP session that plugin downloads share (its age, its cookies,
// its certificate check).

#include <chrono>

#include "workers/bgplugin_fixture.h"

namespace kv::test {
namespace {

class BgPluginHandle : public BgPluginTest {};

TEST_F(BgPluginHandle, CommandTable) {
  struct Case {
    std::string line;
    CommandReply reply;
    // Accepted installs: what the download parameters hold afterwards.
    std::string name = {}, version = {}, url = {}, file = {};
  };
  const std::string pj = R"({"name":"P","download":"c/d","version":1,"filename":)";
  const std::vector<Case> cases = {
      {"bgplugin install:a:b:c/d/", {true, ""}, "a", "b", "c/d", "d"},
      {"bgplugin install:a:b:c:d/e", {true, ""}, "a", "b", "c:d/e", "e"},
      {"bgplugin install:a:b:file", {false, "Malformed plugin info a:b:file"}},
      {"bgplugin install:a::x/y", {false, "Malformed plugin info a::x/y"}},
      {"xplugin install:{}", {false, "Malformed plugin info {}"}},
      {"xplugin install:null", {false, "Malformed plugin info null"}},
      {"xplugin install:[1]", {false, "Malformed plugin info [1]"}},
      {"xplugin install:{\"name\":\"x\"}", {false, "Malformed plugin info {\"name\":\"x\"}"}},
      {"xplugin install:{\"name\":", {false, "Malformed plugin info {\"name\":"}},
      {"xplugin install:" + pj + "\"../x.jar\"}", {true, ""}, "P", "1", "c/d", "x.jar"},
      {"xplugin install:" + pj + "\"..\"}", {true, ""}, "P", "1", "c/d", "__"},
      {"xplugin install:" + pj + "true}", {false, "Malformed plugin info " + pj + "true}"}},
      {"xplugin remove:{bad", {false, "Malformed plugin info {bad"}},
      {"xplugin enable:{\"other\":1}", {false, "Malformed plugin info {\"other\":1}"}},
      {"xplugin disable:null", {false, "Malformed plugin info null"}},
  };
  for (const Case& c : cases) {
    s->pluginDownload->params = PluginDownloadParams{};
    const CommandReply r = c.reply.ok ? install(c.line) : cmd(c.line);
    EXPECT_EQ(r.ok, c.reply.ok) << c.line;
    EXPECT_EQ(r.message, c.reply.message) << c.line;
    if (!c.reply.ok) {
      EXPECT_TRUE(s->pluginDownload->params.empty()) << c.line;
      EXPECT_TRUE(pluginLines().empty()) << c.line;
      continue;
    }
    const PluginDownloadParams& p = s->pluginDownload->params;
    EXPECT_EQ(p.name, c.name) << c.line;
    EXPECT_EQ(p.version, c.version) << c.line;
    EXPECT_EQ(p.url, c.url) << c.line;
    EXPECT_EQ(p.file, c.file) << c.line;
    EXPECT_EQ(p.dest, pdir + "/" + c.file) << c.line;
    EXPECT_EQ(p.svId, 7) << c.line;
    EXPECT_EQ(p.server, nullptr) << c.line;
    // A URL that is no http(s) address fails the download, nothing else.
    EXPECT_TRUE(s->pluginDownload->failed()) << c.line;
    EXPECT_TRUE(log->contains("Download failed: Error downloading plugin " + c.file +
                              ": not an http or https location: " + c.url))
        << c.line << "\n"
        << joined(log->texts());
    log->take();
  }
  EXPECT_TRUE(rows().empty());
}

TEST_F(BgPluginHandle, OtherActionsLogAndQuery) {
  struct Case {
    std::string line;
    std::vector<std::string> lines;
  };
  const std::string p = "INFO server 7: [Plugin Installation] ";
  const std::vector<Case> cases = {
      {"xplugin remove:{\"name\":5}",
       {p + "Removing plugin 5", p + "Plugin 5  not installed, nothing to remove"}},
      {"bgplugin remove:",
       {p + "Removing plugin ", p + "Plugin   not installed, nothing to remove"}},
      {"xplugin enable:{\"name\":\"X\"}",
       {p + "Running enable for plugin X", p + "Plugin X  not installed, nothing to toggle"}},
      {"bgplugin disable:X:Y",
       {p + "Running disable for plugin X:Y", p + "Plugin X:Y  not installed, nothing to toggle"}},
      {"bgplugin frob:whatever", {}},
      {"xplugin update:{", {}},
  };
  for (const Case& c : cases) {
    const CommandReply r = act(c.line);
    EXPECT_TRUE(r.ok) << c.line;
    EXPECT_EQ(r.message, "") << c.line;
    EXPECT_EQ(pluginLines(), c.lines) << c.line;
  }
}

TEST_F(BgPluginHandle, ToggleContextCarriesTheWantedState) {
  writeFile(pdir + "/X.jar", "x");
  insertRow("X", Value("[\"X.jar\"]"));
  act("xplugin disable:{\"name\":\"X\"}");
  EXPECT_TRUE(sfs::exists(pdir + "/X.jar.disabled"));
  EXPECT_EQ(rows(), std::vector<std::string>{"X|[\"X.jar\"]|1"});
  act("xplugin enable:{\"name\":\"X\"}");
  EXPECT_TRUE(sfs::exists(pdir + "/X.jar"));
  EXPECT_EQ(rows(), std::vector<std::string>{"X|[\"X.jar\"]|0"});
}

TEST_F(BgPluginHandle, SecondInstallIsRefusedWhileTheFirstRuns) {
  // The check timer runs: refused before the data is looked at.
  s->downloadCheckTimer->start();
  EXPECT_EQ(cmd("bgplugin install:garbage").message, "Another Download is currently in progress");
  s->downloadCheckTimer->stop();
  // The first install's query is still outstanding.
  s->pluginDownload->start(PluginDownloadParams{});
  EXPECT_TRUE(cmd("bgplugin install:A:1:c/A.jar").ok);
  const CommandReply second = cmd("bgplugin install:B:1:c/B.jar");
  EXPECT_FALSE(second.ok);
  EXPECT_EQ(second.message, "Another Download is currently in progress");
  ASSERT_TRUE(pumpCallbacks(
      [&] { return s->pluginDownload->finished() && !s->downloadCheckTimer->started(); }));
  ASSERT_TRUE(waitWorkers());
  EXPECT_EQ(s->pluginDownload->params.name, "A");
  // Remove, enable and disable are never held back.
  s->downloadCheckTimer->start();
  EXPECT_TRUE(cmd("bgplugin remove:A").ok);
  EXPECT_TRUE(cmd("bgplugin enable:A").ok);
  s->downloadCheckTimer->stop();
  drain();
  // Once the first has ended, the next is accepted.
  EXPECT_TRUE(install("bgplugin install:B:1:c/B.jar").ok);
  EXPECT_EQ(s->pluginDownload->params.name, "B");
}

TEST_F(BgPluginHandle, FailedQueryLeavesNothingOutstanding) {
  exec("drop table `bgplugin`");
  EXPECT_TRUE(cmd("bgplugin install:A:1:c/A.jar").ok);
  drain();
  // The first query's failure ended it: the next install is accepted too.
  EXPECT_TRUE(cmd("bgplugin install:A:1:c/A.jar").ok);
  drain();
  EXPECT_FALSE(s->downloadCheckTimer->started());
  EXPECT_FALSE(log->contains("Starting download"));
}

TEST_F(BgPluginHandle, WithoutTheInstallerTheRowsAreUnknownCommands) {
  host.onPluginInstaller = nullptr;
  EXPECT_EQ(cmd("bgplugin install:a:b:c/d").message,
            "Unknown command: \"bgplugin install:a:b:c/d\"");
  EXPECT_EQ(cmd("xplugin remove:{}").message, "Unknown command: \"xplugin remove:{}\"");
  EXPECT_FALSE(cmd("xplugin remove:{}").ok);
  // Lines the rows do not take stay unknown with the installer too.
  useInstaller();
  EXPECT_FALSE(cmd("bgplugin Install:a").ok);
  EXPECT_FALSE(cmd("bgplugin install").ok);
  EXPECT_FALSE(cmd(" xplugin remove:x").ok);
}

TEST_F(BgPluginHandle, PluginDirectoryIsMadeOneLevelOrReported) {
  sfs::remove_all(pdir);
  EXPECT_TRUE(install("bgplugin install:A:1:c/A.jar").ok);
  EXPECT_TRUE(sfs::is_directory(pdir));
  // Two levels are not made: the install goes on and its download fails.
  writeConf("pluginDir = deep/er\n");
  EXPECT_TRUE(install("bgplugin install:A:1:c/A.jar").ok);
  EXPECT_FALSE(sfs::exists(svDir + "/deep"));
  EXPECT_TRUE(log->contains("DEBUG server 7: Failed to create plugin directory: "));
  // A plugin directory linked out of the server directory is not made there.
  sfs::create_symlink(sentinel, svDir + "/out");
  writeConf("pluginDir = out/plugins\n");
  EXPECT_TRUE(install("bgplugin install:A:1:c/A.jar").ok);
  EXPECT_TRUE(sentinelUntouched());
}

// --- the shared session ---

class BgPluginSession : public BgPluginTest {
 protected:
  void SetUp() override {
    BgPluginTest::SetUp();
    if (IsSkipped()) return;
    writeFile(www + "/c.jar", "cookie plugin");
    // The monotonic clock moved by the test, the real one underneath.
    Timer::setClock({[this] {
                       return std::chrono::duration<double>(
                                  std::chrono::steady_clock::now().time_since_epoch())
                                  .count() +
                              offset;
                     },
                     {}});
  }

  // Installs c.jar; `cookie` set by the response when not empty.
  void get(const std::string& cookie = "") {
    const std::string url =
        http().http("/files/c.jar" + (cookie.empty() ? "" : "?setcookie=" + urlEncode(cookie)));
    ASSERT_TRUE(install("bgplugin install:C:1:" + url).ok);
    ASSERT_FALSE(s->pluginDownload->failed()) << joined(log->texts());
  }

  // The Cookie headers received so far.
  std::vector<std::string> received() {
    std::vector<std::string> out;
    for (const std::string& l : http().cookies()) out.push_back(l.substr(l.find(' ') + 1));
    return out;
  }

  std::atomic<double> offset{0};
};

TEST_F(BgPluginSession, ReusedWithinItsAgeWithItsCookiesThenRenewed) {
  Global::advanced.downloadCookieTimeout = 100;
  get("kvs=1");
  const auto first = BgPlugin::session;
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->userAgent, Global::advanced.downloadUserAgentPlugins);
  offset = 99;  // within the age: still the same session
  get();
  EXPECT_EQ(BgPlugin::session, first);
  EXPECT_EQ(received(), std::vector<std::string>{"kvs=1"});
  offset = 200.5;  // older than the age
  get();
  EXPECT_NE(BgPlugin::session, first);
  EXPECT_EQ(received(), std::vector<std::string>{"kvs=1"});
}

TEST_F(BgPluginSession, AgeZeroRenewsAtEveryInstall) {
  Global::advanced.downloadCookieTimeout = 0;
  get("kvs=2");
  const auto first = BgPlugin::session;
  offset = 0.001;
  get();
  EXPECT_NE(BgPlugin::session, first);
  EXPECT_TRUE(received().empty());
}

TEST_F(BgPluginSession, CertificateCheckFollowsTheSettingsWhenMade) {
  struct Case {
    bool secure;
    bool withCa;
    bool ok;
  };
  for (const Case& c :
       std::vector<Case>{{true, true, true}, {true, false, false}, {false, false, true}}) {
    Global::Settings st = Global::current();
    st.advanced.secureDownloads = c.secure;
    st.advanced.caBundle = c.withCa ? std::optional<std::string>(http().caFile()) : std::nullopt;
    Global::apply(st);
    Global::advanced.dlCheckTimerIval = 20;
    BgPlugin::session.reset();
    ASSERT_TRUE(install("bgplugin install:C:1:" + http().https("/files/c.jar")).ok);
    EXPECT_EQ(!s->pluginDownload->failed(), c.ok) << c.secure << c.withCa << "\n"
                                                  << joined(log->texts());
    EXPECT_EQ(BgPlugin::session->verify, c.secure);
    log->take();
  }
  // A session keeps its check when the settings change afterwards.
  Global::advanced.secureDownloads = true;
  ASSERT_TRUE(install("bgplugin install:C:1:" + http().https("/files/c.jar")).ok);
  EXPECT_FALSE(s->pluginDownload->failed());
}

}  // namespace
}  // namespace kv::test
