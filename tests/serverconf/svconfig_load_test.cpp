// Loading and merging the four layers, the lookup, and the server's own copy
// read by the daemon (single-user mode) or through the user agent
// (multi-user mode).

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>

#include "base/fs.h"
#include "serverconf/svconfig_fixture.h"
#include "support/fake_useragent.h"

namespace kv::test {
namespace {

namespace sfs = std::filesystem;

// Writes small configuration files into a temporary directory, constructs an SvConfig and compares
// what the lookup finds and what was logged. Four layers are merged in turn: the defaults file,
// the executable's file, a further file it may name, and the server's own copy, whose sections
// must pass a filter. A later layer wins key by key. Files have to be in place before the SvConfig
// is constructed, since loading happens there. LoadMultiUser repeats the own-copy cases through a
// fake user agent that records requests, and the last test runs one table in both modes.
int countPrefix(const std::vector<std::string>& lines, const std::string& prefix) {
  return static_cast<int>(std::count_if(
      lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

class Load : public SvConfigTest {
 protected:
  // game.jar has its own (empty) file, so its copy is "game.jar.conf".
  void SetUp() override {
    // Must come first: it creates the executable directory and publishes the settings that point
    // at it.
    SvConfigTest::SetUp();
    writeFile(jar("game.jar.conf"), "");
  }
  // Server 1 with the configuration directory "jar" in its server directory.
  std::string ownCopy(const std::string& name) const { return svDir(1) + "/jar/" + name; }
};

// Here decode goes from utf-8 in the defaults to cp1252 in the copy. The command goes from list to
// status and stays there, because the fixture's filter admits encoding, commands and parse_
// sections but not settings. So one section is overridden, and one message is logged.
TEST_F(Load, WorkedExample) {
  writeFile(tmp.sub("default_server.conf"),
            "[encoding]\ndecode = utf-8\n[settings]\npingCommand = list\n");
  writeFile(jar("server.jar.conf"), "[config]\nname = Vanilla\n[settings]\npingCommand = status\n");
  writeFile(ownCopy("server.jar.conf"),
            "[encoding]\ndecode = cp1252\n[settings]\npingCommand = version\n");
  TestServer server(1, svDir(1), "server");
  SvConfig cfg(&server, "server.jar");

  EXPECT_EQ(cfg.value("encoding", "decode"), "cp1252");
  EXPECT_EQ(cfg.value("settings", "pingCommand"), "status");
  EXPECT_EQ(cfg.value("config", "name"), "Vanilla");
  EXPECT_EQ(cfg.name, "Vanilla");
  const auto lines = server.lines();
  EXPECT_EQ(countPrefix(lines, "DEBUG server.jar.conf: Overriding section "), 1);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "DEBUG server.jar.conf: Overriding section encoding from server.jar.conf"),
            lines.end());
}

// The lookup lowers the section name it is asked for, while sections are stored as written. Asking
// for parse_saveComplete therefore finds parse_savecomplete and gives "b". Keys match in any case,
// so "Decode" in the file answers to "decode".
TEST_F(Load, LookupRules) {
  writeFile(jar("game.jar.conf"),
            "[Encoding]\ndecode = cp1252\n"
            "[encoding]\nDecode = latin-1\n"
            "[parse_saveComplete]\nstart = a\n"
            "[parse_savecomplete]\nstart = b\n"
            "[settings]\nworkingDirectory =\nquoted = '  'say\n");
  writeFile(tmp.sub("default_server.conf"), "[settings]\nworkingDirectory = /srv\n");
  SvConfig cfg(nullptr, "game.jar", jarDir());
  EXPECT_EQ(cfg.value("encoding", "decode"), "latin-1");
  EXPECT_EQ(cfg.value("ENCODING", "DECODE"), "latin-1");
  EXPECT_EQ(cfg.value("parse_saveComplete", "start"), "b");
  // A key that is present but empty counts as set: it beats both /srv from the defaults file and
  // the default passed here.
  EXPECT_EQ(cfg.value("settings", "workingDirectory", "default"), "");
  // The quotes protect the leading blanks, which would otherwise be trimmed, and are themselves
  // removed.
  EXPECT_EQ(cfg.value("settings", "quoted"), "  say");
  EXPECT_EQ(cfg.value("settings", "missing"), std::nullopt);
  EXPECT_EQ(cfg.value("nosection", "x", "d"), "d");
  EXPECT_EQ(cfg.sections.count("Encoding"), 1u);  // kept as written, never found
}

// Merging [settings] replaces b with 3 but keeps a from the defaults; replacing whole sections
// would lose it. The invalid bytes FF FE come out as two U+FFFD.
TEST_F(Load, MergeIsKeyByKeyAndValuesAreRepairedText) {
  writeFile(tmp.sub("default_server.conf"), "[settings]\na = 1\nb = 2\n[only1]\nx = 1\n");
  writeFile(jar("game.jar.conf"), "[settings]\nb = 3\nc = \xff\xfe\n[only2]\ny = 2\n");
  SvConfig cfg(nullptr, "game.jar", jarDir());
  EXPECT_EQ(cfg.value("settings", "a"), "1");
  EXPECT_EQ(cfg.value("settings", "b"), "3");
  EXPECT_EQ(cfg.value("settings", "c"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(cfg.value("only1", "x"), "1");
  EXPECT_EQ(cfg.value("only2", "y"), "2");
}

TEST_F(Load, OwnCopyFilter) {
  struct Case {
    const char* what;
    // Placed in the executable's file because the filter is settled before the copy is read; a
    // filter inside the copy has no effect.
    const char* filterLine;  // in the executable's file, or nullptr
    const char* copy;
    const char* section;
    const char* key;
    const char* want;
    // Counts admitted sections that already existed and were merged under an expression. A new
    // section such as parse_chat is silent, and so is everything under "*". The empty expression
    // admits settings and encoding, both already set by the executable's file, hence 2.
    int overrideLines;
  };
  const Case cases[] = {
      {"config and settings are not admitted", nullptr,
       "[config]\nname = Mine\n[settings]\npingCommand = mine\n", "settings", "pingCommand", "list",
       0},
      {"encoding merged with a message", nullptr, "[encoding]\nencode = ascii\n", "encoding",
       "encode", "ascii", 1},
      {"a new section merged silently", nullptr, "[parse_chat]\nstart = x\n", "parse_chat", "start",
       "x", 0},
      {"parse_ alone does not count", nullptr, "[parse_]\nstart = x\n", "parse_", "start", nullptr,
       0},
      {"star admits all without messages", "safeConfSections = *\n",
       "[settings]\npingCommand = mine\n[encoding]\nencode = ascii\n", "settings", "pingCommand",
       "mine", 0},
      {"empty expression admits all with messages", "safeConfSections =\n",
       "[settings]\npingCommand = mine\n[encoding]\nencode = ascii\n", "settings", "pingCommand",
       "mine", 2},
      {"the copy cannot widen its own filter", nullptr,
       "[config]\nsafeConfSections = *\n[settings]\npingCommand = mine\n", "settings",
       "pingCommand", "list", 0},
      {"unanchored expression searches", "safeConfSections = ett\n",
       "[settings]\npingCommand = mine\n", "settings", "pingCommand", "mine", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(jar("game.jar.conf"), std::string("[config]\n") + (c.filterLine ? c.filterLine : "") +
                                        "[encoding]\nencode = utf-8\n"
                                        "[settings]\npingCommand = list\n");
    writeFile(ownCopy("game.jar.conf"), c.copy);
    TestServer server(1, svDir(1), "server");
    SvConfig cfg(&server, "game.jar");
    // A null want means that the key must be absent, not that it is empty.
    EXPECT_EQ(cfg.value(c.section, c.key),
              c.want ? std::optional<std::string>(c.want) : std::nullopt);
    EXPECT_EQ(countPrefix(server.lines(), "DEBUG game.jar.conf: Overriding section "),
              c.overrideLines);
  }
}

// An empty jardir setting makes the configuration directory the executable directory, so the
// "copy" would be the executable's own file. Loading it again would log an override of encoding.
TEST_F(Load, NoOwnCopyWhenTheConfigurationDirectoryIsTheExecutableDirectory) {
  writeFile(jar("game.jar.conf"), "[encoding]\nencode = utf-8\n");
  TestServer server(1, svDir(1), "");
  SvConfig cfg(&server, "game.jar");
  EXPECT_EQ(cfg.jardir, jarDir());
  EXPECT_EQ(countPrefix(server.lines(), "DEBUG game.jar.conf: Overriding"), 0);
}

TEST_F(Load, FurtherFile) {
  struct Case {
    const char* what;
    const char* fileKey;
    const char* further;  // content of jar/extra.conf, or nullptr
    std::optional<std::string> wantCategory;
  };
  // In the unparsable case [more] stands before the bad line, yet it must not appear: a further
  // file is merged whole or not at all. The executable's own file is treated differently, see
  // BrokenSecondLayerStillMergesWhatWasRead.
  const Case cases[] = {
      {"merged", "extra.conf", "[config]\ncategory = X\n[more]\nk = v\n", "X"},
      {"naming the own file: no further read", "game.jar.conf", nullptr, "Base"},
      {"missing: nothing added", "missing.conf", nullptr, "Base"},
      {"unparsable: nothing of it merged", "extra.conf", "[more]\nk = v\nthis is no option\n",
       "Base"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the file of the previous case, so a case without content cannot pick it up.
    sfs::remove(jar("extra.conf"));
    if (c.further) writeFile(jar("extra.conf"), c.further);
    writeFile(jar("game.jar.conf"),
              std::string("[config]\ncategory = Base\nfile = ") + c.fileKey + "\n");
    SvConfig cfg(nullptr, "game.jar", jarDir());
    // `category` is taken before layer 3; the lookup sees layer 3.
    EXPECT_EQ(cfg.category, "Base");
    EXPECT_EQ(cfg.value("config", "category"), c.wantCategory);
    EXPECT_EQ(cfg.value("more", "k").has_value(), std::string(c.what) == "merged");
  }
}

// The members are filled before the further file is merged. Hence source stays "two" and cfgSource
// stays unset although three.conf gives both, while value() already answers "three".
TEST_F(Load, SourceMembersComeFromTheFirstTwoLayers) {
  writeFile(jar("game.jar.conf"), "[config]\nsource = two\nfile = three.conf\n");
  writeFile(jar("three.conf"), "[config]\nsource = three\nconfigSource = three-cfg\n");
  SvConfig cfg(nullptr, "game.jar", jarDir());
  EXPECT_EQ(cfg.source, "two");
  EXPECT_EQ(cfg.cfgSource, std::nullopt);
  EXPECT_EQ(cfg.value("config", "source"), "three");
}

// The option before the bad line survives, so one typing error does not cost the executable its
// whole configuration.
TEST_F(Load, BrokenSecondLayerStillMergesWhatWasRead) {
  writeFile(jar("game.jar.conf"), "[settings]\npingCommand = status\nnot an option line\n");
  SvConfig cfg(nullptr, "game.jar", jarDir());
  EXPECT_EQ(cfg.value("settings", "pingCommand"), "status");
}

// The unclosed parenthesis makes the expression fail to compile. No section of the copy is then
// admitted, not even encoding, which the daemon's usual expression would let through; the server's
// log gets one warning.
TEST_F(Load, InvalidSafeConfSectionsAdmitsNothingAndDoesNotFail) {
  writeFile(jar("game.jar.conf"),
            "[config]\nsafeConfSections = (encoding\n[encoding]\nencode = utf-8\n");
  writeFile(ownCopy("game.jar.conf"), "[encoding]\nencode = ascii\n[other]\nx = 1\n");
  TestServer server(1, svDir(1), "server");
  // Held in an optional so that it can be constructed inside the assertion and still be used after
  // it.
  std::optional<SvConfig> cfg;
  ASSERT_NO_THROW(cfg.emplace(&server, "game.jar"));
  EXPECT_EQ(cfg->value("encoding", "encode"), "utf-8");
  EXPECT_EQ(cfg->value("other", "x"), std::nullopt);
  EXPECT_EQ(countPrefix(server.lines(), "WARNING Failed to compile expression safeConfSections: "),
            1);
}

TEST_F(Load, BrokenReferenceInTheCopyTakesTheTextAsWritten) {
  writeFile(ownCopy("game.jar.conf"), "[commands]\nsay = say %(missing)s\n");
  TestServer server(1, svDir(1), "server");
  std::optional<SvConfig> cfg;
  ASSERT_NO_THROW(cfg.emplace(&server, "game.jar"));
  // get() reads the [commands] section. The reference names a key that does not exist, so the text
  // comes back unexpanded instead of raising an error.
  EXPECT_EQ(cfg->get("say"), "say %(missing)s");
}

TEST_F(Load, OversizedCopyIsLeftOut) {
  std::string big = "[encoding]\nencode = ascii\n[commands]\nx = ";
  // The filler alone equals the bound, so with the header the file is over it. The encoding
  // section comes first on purpose: a read that merely stopped at the bound would still deliver
  // "ascii".
  big.append(fs::kMaxUserFileSize, 'x');
  writeFile(ownCopy("game.jar.conf"), big);
  TestServer server(1, svDir(1), "server");
  SvConfig cfg(&server, "game.jar");
  EXPECT_EQ(cfg.value("encoding", "encode"), std::nullopt);
  EXPECT_EQ(cfg.value("commands", "x"), std::nullopt);
}

TEST_F(Load, FifoInPlaceOfTheCopyIsSkipped) {
  // mkfifo does not create parent directories, whereas the other tests leave that to writeFile.
  sfs::create_directories(svDir(1) + "/jar");
  ASSERT_EQ(::mkfifo(ownCopy("game.jar.conf").c_str(), 0600), 0);
  TestServer server(1, svDir(1), "server");
  SvConfig cfg(&server, "game.jar");  // would block for ever on a plain open
  EXPECT_EQ(cfg.value("encoding", "encode"), std::nullopt);
}

TEST_F(Load, CopyLinkedInsideTheDirectoryIsRead) {
  writeFile(svDir(1) + "/jar/real.conf", "[encoding]\nencode = ascii\n");
  // The relative target resolves against the link's own directory, so the copy stays within the
  // configuration directory and is accepted.
  sfs::create_symlink("real.conf", ownCopy("game.jar.conf"));
  TestServer server(1, svDir(1), "server");
  SvConfig cfg(&server, "game.jar");
  EXPECT_EQ(cfg.value("encoding", "encode"), "ascii");
}

// --- multi-user mode ---

class LoadMultiUser : public Load {
 protected:
  void SetUp() override {
    // The base set-up publishes settings with multi-user mode off, so the agent is installed after
    // it; the other way round the mode would be switched off again.
    Load::SetUp();
    ua = std::make_shared<FakeUserAgent>(tmp.sub("servers"));
    use.emplace(ua);
  }
  void TearDown() override {
    // Undone in reverse order, so that the settings restored by the base are the last ones
    // applied.
    use.reset();
    Load::TearDown();
  }
  std::shared_ptr<FakeUserAgent> ua;
  std::optional<UseUserAgent> use;
};

// One stat and one open, both carrying the server's id and the full path of the copy, are the
// whole cost of loading it.
TEST_F(LoadMultiUser, CopyIsStatedAndReadThroughTheUserAgent) {
  writeFile(ownCopy("game.jar.conf"), "[encoding]\nencode = ascii\n");
  TestServer server(1, svDir(1), "server");
  SvConfig cfg(&server, "game.jar");
  EXPECT_EQ(cfg.value("encoding", "encode"), "ascii");
  const auto stats = ua->callsOf("fileStat");
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].server, 1);
  EXPECT_EQ(stats[0].args, std::vector<std::string>{ownCopy("game.jar.conf")});
  const auto opens = ua->callsOf("fileOpenRead");
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].server, 1);
  EXPECT_EQ(opens[0].args.at(0), ownCopy("game.jar.conf"));
}

TEST_F(LoadMultiUser, FailingOpenLeavesTheCopyOutSilently) {
  writeFile(jar("game.jar.conf"), "[encoding]\nencode = utf-8\n");
  writeFile(ownCopy("game.jar.conf"), "[encoding]\nencode = ascii\n");
  ua->fail("fileOpenRead", 1, "Failed to open file");
  TestServer server(1, svDir(1), "server");
  SvConfig cfg(&server, "game.jar");
  EXPECT_EQ(cfg.value("encoding", "encode"), "utf-8");  // the daemon did not read it itself
  EXPECT_EQ(ua->callsOf("fileOpenRead").size(), 1u);
  // The server's log may hold debug lines but nothing louder, and the daemon's log must show no
  // warning either.
  for (const std::string& l : server.lines()) EXPECT_EQ(l.rfind("DEBUG", 0), 0u) << l;
  EXPECT_EQ(countPrefix(daemonLines(), "WARNING"), 0);
}

// A failed stat is taken as "there is no copy", whatever the reason, so no open may follow.
TEST_F(LoadMultiUser, FailingStatMeansNoCopy) {
  writeFile(ownCopy("game.jar.conf"), "[encoding]\nencode = ascii\n");
  ua->fail("fileStat", 2, "No such file");
  TestServer server(1, svDir(1), "server");
  SvConfig cfg(&server, "game.jar");
  EXPECT_EQ(cfg.value("encoding", "encode"), std::nullopt);
  EXPECT_TRUE(ua->callsOf("fileOpenRead").empty());
}

TEST_F(LoadMultiUser, UncleanEndOfTheReadLeavesTheCopyOut) {
  // The request ended with an error: what came may be cut short.
  writeFile(ownCopy("game.jar.conf"), "[encoding]\nencode = ascii\n");
  // The file on disk is complete and would parse, so a missing value shows that the status at the
  // end of the read decides, not the content.
  ua->failClose("fileOpenRead", 1, "read error");
  TestServer server(1, svDir(1), "server");
  SvConfig cfg(&server, "game.jar");
  EXPECT_EQ(cfg.value("encoding", "encode"), std::nullopt);
}

TEST_F(LoadMultiUser, OversizedCopyLeftOut) {
  std::string big = "[encoding]\nencode = ascii\n[commands]\nx = ";
  big.append(fs::kMaxUserFileSize, 'x');
  writeFile(ownCopy("game.jar.conf"), big);
  TestServer server(1, svDir(1), "server");
  SvConfig cfg(&server, "game.jar");
  EXPECT_EQ(cfg.value("encoding", "encode"), std::nullopt);
}

// The name proves that the executable's file was loaded; the loop proves that no stat for a path
// under the executable directory went to the agent.
TEST_F(LoadMultiUser, ExecutableDirectoryIsExaminedDirectly) {
  writeFile(jar("game.jar.conf"), "[config]\nname = Game\n");
  TestServer server(1, svDir(1), "server");
  SvConfig cfg(&server, "game.jar");
  EXPECT_EQ(cfg.name, "Game");
  for (const auto& call : ua->callsOf("fileStat"))
    EXPECT_EQ(call.args.at(0).rfind(jarDir(), 0), std::string::npos) << call.str();
}

TEST_F(LoadMultiUser, WithoutAServerTheDaemonReadsItself) {
  writeFile(svDir(9) + "/jar/game.jar.conf", "[encoding]\nencode = ascii\n");
  // The agent acts for a given server, and here there is none. The directory passed in is
  // therefore read directly, even though it lies among the servers' directories and multi-user
  // mode is on.
  SvConfig cfg(nullptr, "game.jar", svDir(9) + "/jar");
  EXPECT_EQ(cfg.value("encoding", "encode"), "ascii");
  EXPECT_TRUE(ua->calls().empty());
}

// --- both modes, case by case ---

// What the daemon makes of a server's own copy in each user mode: the value
// it ends with, the jail's warning, the debug line of a failed read, the
// sections it merged with a message, and the user agent's requests. The
// executable's file sets "utf-8" and names a further file that sets
// "latin-1", so a copy that is read shows its own value and a re-read of
// the executable's file shows "utf-8".
TEST_F(Load, OwnCopyInEachUserMode) {
  struct Mode {
    const char* encode;  // nullptr: the further file's value stands
    int warnings;        // the jail's
    int failedReads;     // "DEBUG Failed to read file"
    int overrides;       // "DEBUG game.jar.conf: Overriding section"
  };
  struct Case {
    const char* what;
    std::function<void(const std::string& copy)> place;
    Mode host;
    Mode agent;
    std::vector<std::string> requests;  // the user agent's, "op path"
  };
  const std::string copy = ownCopy("game.jar.conf");
  // Never created, so the link to it dangles; it is refused for where it points, not for what it
  // holds.
  const std::string outside = tmp.sub("outside.conf");
  const std::string fallback = jar("game.jar.conf");
  const std::string ascii = "[encoding]\nencode = ascii\n";
  // In the host column a refused link still counts one override, because re-reading the
  // executable's file merges its encoding section over the one already loaded. In the agent column
  // a refused link causes no stat: the single request is the open of the fallback path.
  const Case cases[] = {
      {"a copy inside",
       [&](const std::string& at) { writeFile(at, ascii); },
       {"ascii", 0, 0, 1},
       {"ascii", 0, 0, 1},
       {"fileStat " + copy, "fileOpenRead " + copy}},
      {"no copy",
       [](const std::string&) {},
       {nullptr, 0, 0, 0},
       {nullptr, 0, 0, 0},
       {"fileStat " + copy}},
      // The host reads the executable's file in its place (its value comes
      // back over the further file's); the user agent is refused that file,
      // which lies outside the server directory.
      {"a link leading out of the server directory",
       [&](const std::string& at) { sfs::create_symlink(outside, at); },
       {"utf-8", 1, 0, 1},
       {nullptr, 1, 0, 0},
       {"fileOpenRead " + fallback}},
      // The daemon's jail looks at the configuration directory, so a link
      // that stays in the server directory is refused all the same.
      {"a link leading out of the configuration directory only",
       [&](const std::string& at) {
         writeFile(svDir(1) + "/inside.conf", ascii);
         // Seen from the jar directory this leads one level up: inside the server directory, but
         // outside the configuration directory that the jail checks.
         sfs::create_symlink("../inside.conf", at);
       },
       {"utf-8", 1, 0, 1},
       {nullptr, 1, 0, 0},
       {"fileOpenRead " + fallback}},
      // Only the host says why it left the copy out.
      {"a FIFO",
       [](const std::string& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
       {nullptr, 0, 1, 0},
       {nullptr, 0, 0, 0},
       {"fileStat " + copy, "fileOpenRead " + copy}},
      {"a directory",
       [](const std::string& at) { sfs::create_directory(at); },
       {nullptr, 0, 0, 0},
       {nullptr, 0, 0, 0},
       {"fileStat " + copy, "fileOpenRead " + copy}},
      {"a copy over the size bound",
       [&](const std::string& at) {
         std::string big = ascii + "[commands]\nx = ";
         big.append(fs::kMaxUserFileSize, 'x');
         writeFile(at, big);
       },
       {nullptr, 0, 1, 0},
       {nullptr, 0, 0, 0},
       {"fileStat " + copy, "fileOpenRead " + copy}},
  };
  // Written once for the whole table; the loop clears only the server directory, so these two
  // layers stay the same in each run.
  writeFile(jar("game.jar.conf"), "[config]\nfile = extra.conf\n[encoding]\nencode = utf-8\n");
  writeFile(jar("extra.conf"), "[encoding]\nencode = latin-1\n");
  for (const Case& c : cases) {
    for (const bool multiuser : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (multiuser ? ", multi-user" : ", single-user"));
      // Starts from an empty directory each time. A FIFO or link left from the run before would
      // make the next mkfifo or create_symlink fail, and writeFile could write through an old
      // link.
      sfs::remove_all(svDir(1));
      sfs::create_directories(svDir(1) + "/jar");
      c.place(copy);
      auto ua = std::make_shared<FakeUserAgent>(tmp.sub("servers"));
      // Lives for one pass of the loop, so the agent is taken out again before the next
      // single-user run.
      std::optional<UseUserAgent> use;
      if (multiuser) use.emplace(ua);
      // Called for its side effect: it drops the lines logged so far.
      daemonLines();
      TestServer server(1, svDir(1), "server");
      SvConfig cfg(&server, "game.jar");
      const Mode& want = multiuser ? c.agent : c.host;
      EXPECT_EQ(cfg.value("encoding", "encode"), want.encode ? want.encode : "latin-1");
      const std::vector<std::string> lines = daemonLines();
      EXPECT_EQ(countPrefix(lines, "WARNING Attempted file access outside of \"" + svDir(1) +
                                       "/jar\": \"" + copy + "\""),
                want.warnings);
      // Together with the count above, this shows that the jail's warning is the only warning in
      // the daemon log.
      EXPECT_EQ(countPrefix(lines, "WARNING"), want.warnings);
      EXPECT_EQ(countPrefix(lines, "DEBUG Failed to read file " + copy + ": "), want.failedReads);
      EXPECT_EQ(countPrefix(server.lines(), "DEBUG game.jar.conf: Overriding section encoding"),
                want.overrides);
      // Flattened to "op path" in call order, so a request that is extra, absent or out of order
      // shows up in one comparison.
      std::vector<std::string> requests;
      for (const auto& call : ua->calls())
        requests.push_back(call.op + (call.args.empty() ? "" : " " + call.args[0]));
      const std::vector<std::string> none;
      EXPECT_EQ(requests, multiuser ? c.requests : none);
    }
  }
}

}  // namespace
}  // namespace kv::test
