// Locating the server configuration file: the executable's own file, the
// matching file, the configuration directory, the permission lists and where
// messages go.

#include <algorithm>
#include <filesystem>

#include "serverconf/svconfig_fixture.h"

namespace kv::test {
namespace {

namespace sfs = std::filesystem;

// Writes configuration and matching files into the fixture's directories, constructs an SvConfig
// from them and checks the file name, directory, permissions and log lines that come out. Files
// and global settings have to be in place before the constructor runs, since its result is what
// the tests read. With no server the messages are looked for in the daemon log, otherwise mostly
// in the TestServer's own lines. Reading the daemon log also empties it, so a later count covers
// newer messages only.
bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// rfind with start position 0 can match only at index 0, so this tests for a prefix without
// searching the rest of the line. It serves messages whose tail the tests leave open, and lets
// them demand exactly one line or none.
int countPrefix(const std::vector<std::string>& lines, const std::string& prefix) {
  return static_cast<int>(std::count_if(
      lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

class Locate : public SvConfigTest {};

// want is compared with cfgFile, which is a bare file name without its directory.
struct ResolveCase {
  const char* what;
  const char* matching;  // the matching file's text; nullptr: no file
  const char* ownFile;   // a file of this name in the executable directory, or nullptr
  const char* jarfile;
  const char* want;
};

// The rows pin the order of precedence: the executable's own file, the first entry of [match] that
// hits, the default of [config], then minecraft_server.jar.conf. For spigotcraft.jar both craft
// and spigot hit, and a.conf wins because its line comes first, although spigot stands earlier in
// the name.
TEST_F(Locate, ResolveTable) {
  const ResolveCase cases[] = {
      {"own file beats match", "[match]\nother.conf = craft\n", "craftbukkit.jar.conf",
       "craftbukkit.jar", "craftbukkit.jar.conf"},
      {"first hit in file order", "[match]\na.conf = craft\nb.conf = spigot\n", nullptr,
       "spigotcraft.jar", "a.conf"},
      {"lower-case expression hits capitals", "[match]\nspigot.conf = spigot\n", nullptr,
       "SPIGOT-1.8.JAR", "spigot.conf"},
      {"unanchored: word at the start", "[match]\nb.conf = bukkit\n", nullptr, "bukkit.jar",
       "b.conf"},
      {"unanchored: word in the middle", "[match]\nb.conf = bukkit\n", nullptr,
       "craftbukkit-1.2.jar", "b.conf"},
      {"unanchored: word at the end", "[match]\nb.conf = bukkit\n", nullptr, "my_bukkit", "b.conf"},
      {"entry name keeps its capitals", "[match]\nPaper.JAR.conf = paper\n", nullptr, "paper-1.jar",
       "Paper.JAR.conf"},
      {"a second line of one name replaces the first in place",
       "[match]\nx.conf = nothing\ny.conf = game\nx.conf = game\n", nullptr, "game.jar", "x.conf"},
      {"section Match is not match", "[config]\ndefault = d.conf\n[Match]\nm.conf = game\n",
       nullptr, "game.jar", "d.conf"},
      {"no hit: the default of config", "[config]\ndefault = d.conf\n[match]\nm.conf = ^x\n",
       nullptr, "game.jar", "d.conf"},
      {"invalid expression, then a valid one", "[match]\nbad.conf = (unclosed\ngood.conf = game\n",
       nullptr, "game.jar", "good.conf"},
      {"no matching file", nullptr, nullptr, "game.jar", "minecraft_server.jar.conf"},
      {"neither config nor match", "[other]\nx = y\n", nullptr, "game.jar",
       "minecraft_server.jar.conf"},
  };
  for (const ResolveCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Every row starts from an empty executable directory and no matching file. Without this the
    // "no matching file" row would still see good.conf = game from the row before it and resolve
    // game.jar to good.conf.
    sfs::remove_all(jarDir());
    sfs::create_directories(jarDir());
    sfs::remove(tmp.sub("server_configs.conf"));
    if (c.matching) writeFile(tmp.sub("server_configs.conf"), c.matching);
    if (c.ownFile) writeFile(jar(c.ownFile), "[config]\nname = Own\n");
    // Messages from the setup and earlier rows are taken away, so the lines read below belong to
    // this row's constructor.
    log->take();
    SvConfig cfg(nullptr, c.jarfile, jarDir());
    EXPECT_EQ(cfg.cfgFile, c.want);
    const auto lines = daemonLines();
    // The label picks the row whose log is checked, so this string and the label in the table have
    // to stay equal.
    if (std::string(c.what) == "invalid expression, then a valid one") {
      // The broken expression is reported once and skipped, and the search goes on to the next
      // entry. The text after the colon is left open because it depends on the expression error.
      EXPECT_EQ(countPrefix(lines,
                            "DEBUG Invalid expression in server_configs.conf for "
                            "\"bad.conf\": "),
                1);
      EXPECT_TRUE(
          contains(lines, "DEBUG Using config file \"good.conf\" for executable \"game.jar\""));
    }
  }
}

// The table shows which file wins; this shows that the loser is not even opened. The second entry
// would hit game.jar too, so a wrong order would also change cfgFile.
TEST_F(Locate, OwnFileMeansTheMatchingFileIsNotRead) {
  // An invalid expression would be reported if the matching file were read.
  writeFile(tmp.sub("server_configs.conf"), "[match]\nbad.conf = (\nother.conf = game\n");
  writeFile(jar("game.jar.conf"), "[config]\nname = Own\n");
  SvConfig cfg(nullptr, "game.jar", jarDir());
  EXPECT_EQ(cfg.cfgFile, "game.jar.conf");
  EXPECT_EQ(countPrefix(daemonLines(), "DEBUG Invalid expression"), 0);
}

// The setting is compared with its case, so Server and SERVER_BASE fall back to the executable
// directory just like an empty or unknown word. Only "server" appends /jar: the base /srv/s1 gives
// /srv/s1/jar, while "server_base" gives /srv/s1 itself.
TEST_F(Locate, ConfigurationDirectory) {
  const struct {
    const char* setting;
    std::string want;
  } cases[] = {
      {"server", "/srv/s1/jar"},
      {"server_base", "/srv/s1"},
      {"Server", jarDir()},
      {"SERVER_BASE", jarDir()},
      {"", jarDir()},
      {"jar", jarDir()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    EXPECT_EQ(SvConfig::calcConfDir(c.setting, "/srv/s1"), c.want);
    TestServer server(1, svDir(1), c.setting);
    SvConfig cfg(&server, "game.jar");
    // The constructor has to reach the same directory as the static function when the server's own
    // directory is the base.
    EXPECT_EQ(cfg.jardir, SvConfig::calcConfDir(c.setting, svDir(1)));
  }
}

// The trailing slash is part of the check: the directory has to come back exactly as given, not
// normalised.
TEST_F(Locate, WithoutAServerTheDirectoryIsUsedUnchangedAndNothingIsAnnounced) {
  SvConfig cfg(nullptr, "game.jar", "/some/where/");
  EXPECT_EQ(cfg.jardir, "/some/where/");
  EXPECT_EQ(countPrefix(daemonLines(), "DEBUG Loading server config"), 0);
  // A server's jardir wins over the directory given.
  TestServer server(3, svDir(3), "server_base", "starting");
  SvConfig withServer(&server, "game.jar", "/some/where/");
  EXPECT_EQ(withServer.jardir, svDir(3));
}

TEST_F(Locate, ServerMessagesGoToTheServerOtherwiseToTheDaemonLog) {
  writeFile(jar("game.jar.conf"), "[encoding]\ndecode = bogus\n");
  {
    SvConfig cfg(nullptr, "game.jar", jarDir());
    // This call empties the daemon log as well; the count of zero at the end of the test relies on
    // that.
    EXPECT_TRUE(contains(daemonLines(), "INFO Invalid encoding \"bogus\", setting to \"system\""));
  }
  TestServer server(7, svDir(7), "", "starting");
  SvConfig cfg(&server, "game.jar");
  const auto lines = server.lines();
  EXPECT_TRUE(contains(lines, "DEBUG Loading server config from game.jar.conf"));
  // The file has an [encoding] section but no name, so the message falls back to "Default".
  EXPECT_TRUE(contains(lines, "INFO Loaded config for \"Default\""));
  EXPECT_TRUE(contains(lines, "INFO Invalid encoding \"bogus\", setting to \"system\""));
  EXPECT_EQ(countPrefix(daemonLines(), "INFO Invalid encoding"), 0);
}

// Two servers load the same file and differ in their state. The INFO line with the name needs the
// state "starting", while the DEBUG line naming the file appears in both.
TEST_F(Locate, LoadedMessageOnlyWhileStartingWithTheName) {
  writeFile(jar("game.jar.conf"), "[config]\nname = Vanilla\n");
  TestServer starting(1, svDir(1), "", "starting");
  SvConfig a(&starting, "game.jar");
  EXPECT_TRUE(contains(starting.lines(), "INFO Loaded config for \"Vanilla\""));
  TestServer stopped(2, svDir(2), "", "stopped");
  SvConfig b(&stopped, "game.jar");
  EXPECT_EQ(countPrefix(stopped.lines(), "INFO Loaded config"), 0);
  EXPECT_TRUE(contains(stopped.lines(), "DEBUG Loading server config from game.jar.conf"));
}

TEST_F(Locate, OwnCopyLinkedOutsideGivesTheExecutableDirectorysFile) {
  TestServer server(4, svDir(4), "server");
  writeFile(tmp.sub("outside/game.jar.conf"), "[encoding]\nencode = cp1252\n");
  // create_symlink makes no parent directories, so the link's directory has to exist first.
  sfs::create_directories(svDir(4) + "/jar");
  sfs::create_symlink(tmp.sub("outside/game.jar.conf"), svDir(4) + "/jar/game.jar.conf");
  // Whether that file exists or not.
  EXPECT_EQ(SvConfig::getCfgPath(&server, "game.jar.conf", svDir(4) + "/jar"),
            jar("game.jar.conf"));
  // The refusal is reported in the daemon log, although a server was passed.
  EXPECT_EQ(countPrefix(daemonLines(), "WARNING Attempted file access outside of "), 1);

  // Loading never takes the outside file's content; the executable
  // directory's file stands in for the copy.
  writeFile(jar("game.jar.conf"), "[encoding]\nencode = latin-1\n");
  SvConfig cfg(&server, "game.jar");
  // The two files hold different encodings, so the value tells which one was read: cp1252 would
  // mean the link had been followed.
  EXPECT_EQ(cfg.value("encoding", "encode"), "latin-1");
  // The earlier warning was already taken out of the log, so this one comes from the constructor.
  EXPECT_EQ(countPrefix(daemonLines(), "WARNING Attempted file access outside of "), 1);
}

TEST_F(Locate, NamesLeadingOutOfTheExecutableDirectoryFindNothing) {
  // A name from a server row or the panel that climbs out: the stand-in of a
  // refused path must not climb out of the executable directory either.
  writeFile(tmp.sub("secret.conf"), "[config]\nname = Secret\nsource = http://x/\n");
  EXPECT_EQ(SvConfig::getCfgPath(nullptr, "../secret.conf", jarDir()), std::nullopt);
  // The constructor appends .conf to the executable's name, so "../secret" asks for the same path
  // as the direct call above.
  SvConfig cfg(nullptr, "../secret", jarDir());
  EXPECT_EQ(cfg.name, std::nullopt);
  EXPECT_EQ(SvConfig::sources("../secret").first, std::nullopt);
}

// Existence is what counts, not the kind of entry: an empty file and a directory are both
// returned, and a missing name gives nullopt.
TEST_F(Locate, GetCfgPathFindsFilesAndDirectories) {
  writeFile(jar("a.conf"), "");
  sfs::create_directories(jar("d.conf"));
  EXPECT_EQ(SvConfig::getCfgPath(nullptr, "a.conf", jarDir()), jar("a.conf"));
  EXPECT_EQ(SvConfig::getCfgPath(nullptr, "d.conf", jarDir()), jar("d.conf"));
  EXPECT_EQ(SvConfig::getCfgPath(nullptr, "missing.conf", jarDir()), std::nullopt);
}

TEST_F(Locate, FileNamesThatAreNotUtf8AreFound) {
  // The dot ends the hex escape, so \xe9 is a single byte. Followed by a dot it is not valid
  // UTF-8, which makes the name fail if it is ever forced through a UTF-8 conversion.
  writeFile(jar("caf\xe9.jar.conf"), "[config]\nname = Latin\n");
  SvConfig cfg(nullptr, "caf\xe9.jar", jarDir());
  EXPECT_EQ(cfg.cfgFile, "caf\xe9.jar.conf");
  EXPECT_EQ(cfg.name, "Latin");
}

struct ListCase {
  const char* list;  // nullptr: key missing
  const char* id;
  bool want;
};

// A missing or empty list admits everyone. Otherwise an id has to be listed, or "*" has to be
// present without "!id". An exclusion alone admits nobody, so "!5" refuses 6, and a listed id
// beats its own exclusion, so "!5,5" admits 5. Entries lose their outer blanks but are compared as
// text: "05" does not match 5, and the empty entry in "3,,4" matches an empty id.
TEST_F(Locate, ServersList) {
  const ListCase cases[] = {
      {nullptr, "5", true}, {"", "5", true},      {"*", "5", true},    {"*, !5", "5", false},
      {"*,!5", "6", true},  {"3,5", "5", true},   {"3,5", "4", false}, {"!5", "6", false},
      {"!5,5", "5", true},  {" 5 ,3", "5", true}, {"05", "5", false},  {"3,,4", "", true},
      {"*,!05", "5", true}, {"5 , *", "9", true},
  };
  for (const ListCase& c : cases) {
    SCOPED_TRACE(std::string(c.list ? c.list : "(missing)") + " / " + c.id);
    std::string text = "[config]\n";
    // A null list leaves the key out altogether, while an empty one writes the key without a
    // value.
    if (c.list) text += std::string("servers = ") + c.list + "\n";
    writeFile(jar("game.jar.conf"), text);
    SvConfig cfg(nullptr, "game.jar", jarDir());
    EXPECT_EQ(cfg.checkServer(c.id), c.want) << "value: " << cfg.value("config", "servers", "?");
  }
}

// The same list rules apply to the daemon's own number, which is compared as text: "01" does not
// admit daemon 1.
TEST_F(Locate, DaemonsList) {
  const struct {
    const char* list;
    int id;
    bool want;
  } cases[] = {
      {"1,2", 1, true},  {"1,2", 3, false}, {"*,!3", 3, false},
      {"*,!3", 4, true}, {"01", 1, false},  {"", 7, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.list) + " / " + std::to_string(c.id));
    // checkDaemon takes no argument, so the row's id has to be placed in the global settings.
    settings([&](Global::Settings& s) { s.id = c.id; });
    writeFile(jar("game.jar.conf"), std::string("[config]\ndaemons = ") + c.list + "\n");
    SvConfig cfg(nullptr, "game.jar", jarDir());
    EXPECT_EQ(cfg.checkDaemon(), c.want);
  }
}

}  // namespace
}  // namespace kv::test
