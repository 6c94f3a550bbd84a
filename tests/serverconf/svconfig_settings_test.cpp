// The settings accessors, plugin locations and download sources.

#include <cmath>
#include <thread>
#include <vector>

#include "serverconf/svconfig_fixture.h"

namespace kv::test {
namespace {

// Loads small configuration texts and checks what the accessors return for present, empty,
// malformed and missing keys, then where plugins are stored and which download sources are found.
// The tables pass each text through make, which rewrites one file and loads it without a server.
// The later tests write their own files or point the global settings at the sample directory
// before constructing. The last test builds configurations on several threads at once.
class Accessors : public SvConfigTest {
 protected:
  SvConfig make(const std::string& text) {
    writeFile(jar("game.jar.conf"), text);
    return SvConfig(nullptr, "game.jar", jarDir());
  }
};

// The default applies only when the key is missing. A key that is present but holds anything other
// than yes, true or 1, in either case, is false: "on" and an empty value both turn a default of
// true into false. The quoted blank after yes is kept and makes it a different word.
TEST_F(Accessors, SettingBoolTable) {
  const struct {
    const char* line;  // the line in [settings]; nullptr: key missing
    std::optional<bool> def;
    std::optional<bool> want;
  } cases[] = {
      {"debugParse = Yes", false, true},
      {"debugParse = TRUE", false, true},
      {"debugParse = 1", false, true},
      {"debugParse = no", true, false},
      {"debugParse = 0", true, false},
      {"debugParse = on", true, false},
      {"debugParse =", true, false},
      {"debugParse = yes' '", false, false},
      {nullptr, false, false},
      {nullptr, true, true},
      {nullptr, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line ? c.line : "(missing)");
    SvConfig cfg = make(std::string("[settings]\n") + (c.line ? c.line : "") + "\n");
    EXPECT_EQ(cfg.settingBool("debugParse", c.def), c.want);
  }
}

// Despite its name the accessor yields a double and keeps fractions, so 1.5 stays 1.5. The whole
// value has to be a decimal number once outer blanks are gone: -3e2 gives -300, but 1e, 0x10,
// 1_000, inf and nan fall back to the default.
TEST_F(Accessors, SettingIntTable) {
  // No valid row yields 7, so a fallback cannot be mistaken for a parsed number.
  const double d = 7.0;
  const struct {
    const char* line;
    double want;
  } cases[] = {
      {"pingInterval = 60000", 60000.0},
      {"pingInterval = 1.5", 1.5},
      {"pingInterval = 2.5", 2.5},
      {"pingInterval = ' '42' '", 42.0},
      {"pingInterval = -3e2", -300.0},
      {"pingInterval = .5", 0.5},
      {"pingInterval = +4.", 4.0},
      {"pingInterval = abc", d},
      {"pingInterval =", d},
      {"pingInterval = 0x10", d},
      {"pingInterval = inf", d},
      {"pingInterval = nan", d},
      {"pingInterval = 1_000", d},
      {"pingInterval = 1e", d},
      {nullptr, d},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line ? c.line : "(missing)");
    SvConfig cfg = make(std::string("[settings]\n") + (c.line ? c.line : "") + "\n");
    EXPECT_EQ(cfg.settingInt("pingInterval", d), c.want);
  }
  // Here the section itself is missing too, and without a default the result is nullopt instead of
  // zero.
  SvConfig none = make("");
  EXPECT_EQ(none.settingInt("pingInterval"), std::nullopt);
}

// A command without an entry stands for itself, so save-all comes back unchanged while stop
// becomes end. suggestTemplate is set differently in two sections to show that the third argument
// picks the section and that [settings] is the one used without it.
TEST_F(Accessors, TextAccessors) {
  SvConfig cfg = make(
      "[commands]\nstop = end\n"
      "[parse]\nline = ^x\n"
      "[settings]\nsuggestTemplate = vanilla\n"
      "[config]\nsuggestTemplate = other\n");
  EXPECT_EQ(cfg.get("save-all"), "save-all");
  EXPECT_EQ(cfg.get("stop"), "end");
  EXPECT_EQ(cfg.pattern("line"), "^x");
  EXPECT_EQ(cfg.pattern("missing", "d"), "d");
  EXPECT_EQ(cfg.setting("suggestTemplate", ""), "vanilla");
  EXPECT_EQ(cfg.setting("suggestTemplate", "", "config"), "other");
  EXPECT_EQ(cfg.setting("missing"), std::nullopt);
  EXPECT_EQ(cfg.pluginDir(), "plugins");
  EXPECT_EQ(cfg.pluginMatch(), "\\.(phar|jar|zip)$");
}

// Only the exact lower-case word "daemon" selects the executable directory; other values and a
// missing key use the server's configuration directory. The last part is the executable's name
// followed by .plugins.
TEST_F(Accessors, PluginRepoDir) {
  const struct {
    const char* repository;  // nullptr: key missing
    bool daemon;
  } cases[] = {{"daemon", true}, {"Daemon", false}, {"server", false}, {nullptr, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.repository ? c.repository : "(missing)");
    // The server has no copy of its own in svDir(1)/jar, so the repository value is found in the
    // executable directory's file even though the server's setting is "server".
    writeFile(jar("server.jar.conf"),
              std::string("[plugins]\n") +
                  (c.repository ? std::string("repository = ") + c.repository + "\n" : ""));
    TestServer server(1, svDir(1), "server");
    SvConfig cfg(&server, "server.jar");
    EXPECT_EQ(cfg.pluginRepoDir(),
              (c.daemon ? jarDir() : svDir(1) + "/jar") + "/server.jar.plugins");
  }
  // Without a server setting of its own the base is the executable directory.
  SvConfig plain(nullptr, "server.jar", jarDir());
  EXPECT_EQ(plain.pluginRepoDir(), jar("server.jar.plugins"));
}

// The pair holds the program's source and the configuration's source, each on its own optional. An
// executable without any file gives two empty values, not an error.
TEST_F(Accessors, Sources) {
  writeFile(jar("a.jar.conf"), "[config]\nsource = http://h/a.jar\n");
  writeFile(jar("b.jar.conf"),
            "[config]\nsource = http://h/b.jar\nconfigSource = http://h/b.jar.conf\n");
  EXPECT_EQ(SvConfig::sources("a.jar"), std::make_pair(std::optional<std::string>("http://h/a.jar"),
                                                       std::optional<std::string>()));
  EXPECT_EQ(SvConfig::sources("b.jar"),
            std::make_pair(std::optional<std::string>("http://h/b.jar"),
                           std::optional<std::string>("http://h/b.jar.conf")));
  EXPECT_EQ(SvConfig::sources("none.jar"),
            std::make_pair(std::optional<std::string>(), std::optional<std::string>()));
}

TEST_F(Accessors, FixturesLoad) {
  // The sample files other tests and `make run` use.
  const std::string dir = std::string(KV_FIXTURES_DIR) + "/serverconf";
  settings([&](Global::Settings& s) {
    s.jarDir = dir;
    s.configsFile = dir + "/server_configs.conf";
    s.defaultConfigFile = dir + "/default_server.conf";
  });
  SvConfig cfg(nullptr, "kvgameserver.jar", dir);
  EXPECT_EQ(cfg.cfgFile, "kvgameserver.jar.conf");
  EXPECT_EQ(cfg.name, "Test Game Server");
  EXPECT_EQ(cfg.get("stop"), "stop");
  EXPECT_EQ(cfg.setting("pingCommand"), "list");
  EXPECT_TRUE(cfg.checkServer("1"));
  EXPECT_TRUE(cfg.checkDaemon());
  EXPECT_TRUE(cfg.value("start", "command").has_value());
  // This executable's own file would be called KVGameServer-1.2.jar.conf, so the name expected
  // here has to come by way of the sample matching file.
  SvConfig matched(nullptr, "KVGameServer-1.2.jar", dir);
  EXPECT_EQ(matched.cfgFile, "kvgameserver.jar.conf");
}

TEST_F(Accessors, ConfigurationsWithoutAServerOnSeveralThreads) {
  // As FTP and download threads build them: settings from the snapshot,
  // nothing shared between the objects.
  writeFile(jar("game.jar.conf"),
            "[config]\nsource = http://h/g.jar\n[encoding]\ndecode = cp1252\n");
  std::vector<std::thread> threads;
  // Each thread writes only its own element, so the counters need no lock.
  std::vector<int> good(4, 0);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        SvConfig cfg(nullptr, "game.jar", jarDir());
        // Byte 0x80 is the euro sign in cp1252, which is E2 82 AC in UTF-8. The comparison
        // therefore fails if the [encoding] section was not applied.
        if (cfg.source == "http://h/g.jar" && cfg.decode("\x80") == "\xE2\x82\xAC") ++good[t];
      }
    });
  // The threads hold references to good and to the fixture, so they have to end before the
  // counters are read and the test returns.
  for (auto& th : threads) th.join();
  EXPECT_EQ(good, std::vector<int>(4, 25));
}

}  // namespace
}  // namespace kv::test
