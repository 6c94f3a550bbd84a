// CfgFile::find: which files a server's panel sees, what it creates, and
// that it stays inside the server directory.

#include <algorithm>

#include "serverconf/cfgfile_fixture.h"

namespace kv::test {
namespace {

namespace sfs = std::filesystem;

// "dir|file" of each object found, sorted.
std::vector<std::string> found(const std::vector<CfgFile>& cfgs) {
  // The server directory itself shows as ".", so a file there reads ".|a.txt" and one in etc reads
  // "etc|x.conf". Sorting makes the comparison independent of the order in which directories were
  // searched.
  std::vector<std::string> out;
  for (const CfgFile& c : cfgs) out.push_back(c.dir + "|" + c.file);
  std::sort(out.begin(), out.end());
  return out;
}

// Searches in which the daemon does the file operations itself, on a real directory tree.
class CfgFind : public CfgFileTest {
 protected:
  // Entries below the server directory: "name/" a directory, "name=text"
  // a file with that text, "name" an empty file.
  void tree(const std::vector<std::string>& entries) {
    for (const std::string& e : entries) {
      // Entries must not be empty, as back() reads the last character.
      if (e.back() == '/') {
        mkdir(e);
      } else {
        // The first "=" ends the name, so the text may contain further ones: "a=b=c" is the file
        // "a" with the text "b=c". Without "=" the whole entry is the name.
        const std::size_t eq = e.find('=');
        put(e.substr(0, eq), eq == std::string::npos ? "" : e.substr(eq + 1));
      }
    }
  }
  std::vector<CfgFile> find(const std::string& pattern, const std::string& dir) {
    return CfgFile::find(*server, *cfg, pattern, dir);
  }
};

TEST_F(CfgFind, EdgeTable) {
  // One search each: the tree before it, its arguments, the objects expected and what must be on
  // disk afterwards.
  struct Case {
    const char* what;
    std::vector<std::string> tree;
    std::string pattern, dir;
    // Written in sorted order, as found() returns it: "." sorts before "X".
    std::vector<std::string> want;
    // Files afterwards: path -> content (nullopt: must not exist).
    std::map<std::string, std::optional<std::string>> after{};
    // Directories that must exist afterwards.
    std::vector<std::string> dirsAfter{};
  };
  const std::optional<std::string> none;
  // A pattern is a regular expression matched from the start of the name, with "$" added unless it
  // already ends in one. So "a|b" becomes "a|b$": "a1" matches through the open first alternative,
  // "bb" does not, and "xa" fails at its first character. A plain YAML name that matches nothing
  // is created empty, in a directory that exists. Directories are created only for the permission
  // prefix; "nothing" stays missing. The "Config.YML" row expects two files differing only in
  // case, so it needs a case-sensitive file system.
  const Case cases[] = {
      {"empty pattern matches nothing", {"server.properties", "x"}, "", "", {}},
      {"the full stop matches any character",
       {"server.properties", "serverXproperties", "server.properties.bak", "my.server.properties"},
       "server.properties",
       "",
       {".|server.properties", ".|serverXproperties"}},
      {"a trailing $ is not doubled", {"a.txt", "a.txt$"}, "a.txt$", "", {".|a.txt"}},
      {"$ binds the last alternative only", {"a1", "xa", "b", "bb"}, "a|b", "", {".|a1", ".|b"}},
      {"case-sensitive", {"Server.properties"}, "server.properties", "", {}},
      {"entries of every kind are listed",
       {"d.conf/", "f.conf"},
       ".*\\.conf",
       "",
       {".|d.conf", ".|f.conf"}},
      {"YAML name created empty", {}, "config.yml", "", {".|config.yml"}, {{"config.yml", ""}}},
      {"YAML name with $ alike", {}, "config.yml$", "", {".|config.yml"}, {{"config.yml", ""}}},
      {"existing YAML file kept",
       {"config.yml=k: v\n"},
       "config.yml",
       "",
       {".|config.yml"},
       {{"config.yml", "k: v\n"}}},
      {"YAML rule ignores case, the match does not",
       {"config.yml=x"},
       "Config.YML",
       "",
       {".|Config.YML"},
       {{"Config.YML", ""}, {"config.yml", "x"}}},
      {"a path is no YAML name", {"sub/"}, "sub/config.yml", "", {}, {{"sub/config.yml", none}}},
      {"yaml is not yml", {}, "config.yaml", "", {}, {{"config.yaml", none}}},
      {"an escaped full stop is no YAML name", {}, "config\\.yml", "", {}, {{"config.yml", none}}},
      {"dir loses .. and leading dots and slashes",
       {"etc/x.conf"},
       "x.conf",
       "../../etc",
       {"etc|x.conf"}},
      {"./plugins", {"plugins/p.yml"}, "p.yml", "./plugins", {"plugins|p.yml"}},
      {"/plugins", {"plugins/p.yml"}, "p.yml", "/plugins", {"plugins|p.yml"}},
      {"\\plugins", {"plugins/p.yml"}, "p.yml", "\\plugins", {"plugins|p.yml"}},
      {".plugins", {"plugins/p.yml"}, "p.yml", ".plugins", {"plugins|p.yml"}},
      {"four full stops search the server directory", {"p.yml"}, "p.yml", "....", {".|p.yml"}},
      {"plugins/* with archives: YAML file per plugin directory",
       {"plugins/A/config.yml=a", "plugins/B/", "plugins/C.jar", "plugins/.hidden/"},
       "config.yml",
       "plugins/*",
       {"plugins/A|config.yml", "plugins/B|config.yml"},
       {{"plugins/A/config.yml", "a"},
        {"plugins/B/config.yml", ""},
        {"plugins/.hidden/config.yml", none}}},
      {"dot directories only by dot patterns",
       {"plugins/.hidden/x.txt", "plugins/A/x.txt"},
       "x.txt",
       "plugins/.*",
       {"plugins/.hidden|x.txt"}},
      {"one name in two directories",
       {"plugins/A/x.txt", "plugins/B/x.txt"},
       "x.txt",
       "plugins/?",
       {"plugins/A|x.txt", "plugins/B|x.txt"}},
      {"a plain dir that names nothing",
       {},
       "config.yml",
       "nothing",
       {},
       {{"nothing", none}, {"nothing/config.yml", none}}},
      {"a plain dir that names a file", {"f"}, "f", "f", {}},
      {"permission directory created with parents",
       {},
       "config.yml",
       "plugins/Permissions/world",
       {"plugins/Permissions/world|config.yml"},
       {{"plugins/Permissions/world/config.yml", ""}},
       {"plugins/Permissions/world"}},
      {"permission prefix in any case",
       {},
       "x",
       "PLUGINS/permissionsEx",
       {},
       {},
       {"PLUGINS/permissionsEx"}},
      {"permission directory named literally",
       {"plugins/PermissionsA/"},
       "x",
       "plugins/Permissions*",
       {},
       {},
       {"plugins/Permissions*"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The rows share one server directory. Files left by one row, including those find() created,
    // would otherwise match in the next.
    sfs::remove_all(sv());
    mkdir("");
    tree(c.tree);
    EXPECT_EQ(found(find(c.pattern, c.dir)), c.want);
    // Checked after the search, because find() itself does the creating. A missing file reads as
    // nullopt and so equals a row's `none`.
    for (const auto& [path, content] : c.after) EXPECT_EQ(readFile(sv(path)), content) << path;
    for (const std::string& d : c.dirsAfter) EXPECT_TRUE(sfs::is_directory(sv(d))) << d;
  }
}

TEST_F(CfgFind, PermissionDirectoryAndYamlFileGetTheServersOwner) {
  EXPECT_EQ(found(find("config.yml", "plugins/Permissions/world")),
            std::vector<std::string>{"plugins/Permissions/world|config.yml"});
  EXPECT_TRUE(sfs::is_directory(sv("plugins/Permissions/world")));
  // The order counts: the new directory, then its parent, then the YAML file, which can only be
  // made once its directory exists. "plugins" is not in the list.
  EXPECT_EQ(server->chmods,
            (std::vector<std::string>{sv("plugins/Permissions/world"), sv("plugins/Permissions"),
                                      sv("plugins/Permissions/world/config.yml")}));
  // Existing: nothing made, no hook.
  server->chmods.clear();
  // The result does not matter here, only that the hook stays silent.
  find("config.yml", "plugins/Permissions/world");
  EXPECT_TRUE(server->chmods.empty());
  // The YAML file in the server directory itself.
  find("server.yml", "");
  // In the server directory the hook gets the file alone, not the directory.
  EXPECT_EQ(server->chmods, std::vector<std::string>{sv("server.yml")});
}

TEST_F(CfgFind, ObjectsJudgeTheirFiles) {
  put("a.txt", "x");
  // A directory whose name matches is returned as an object like any file.
  mkdir("b.txt");
  std::vector<CfgFile> cfgs = find(".\\.txt", "");
  ASSERT_EQ(cfgs.size(), 2u);
  // Indexed without found(), so this also relies on find() returning the entries of one directory
  // in name order.
  EXPECT_EQ(cfgs[0].getStatus(), (CfgFile::Status{true, false, "a.txt", "."}));
  EXPECT_EQ(cfgs[0].filePath, "./a.txt");
  EXPECT_EQ(cfgs[0].encoding, "utf-8");
  EXPECT_EQ(cfgs[1].file, "b.txt");
}

TEST_F(CfgFind, InvalidPatternWarnsThroughTheServerAndFindsNothing) {
  // A file with exactly this name exists, which shows that a pattern that does not compile is not
  // tried as a literal name instead.
  put("a(b", "");
  EXPECT_TRUE(find("a(b", "").empty());
  const std::vector<std::string> lines = server->lines();
  ASSERT_FALSE(lines.empty());
  // rfind with position 0 is a prefix test. The rest of the line is the reason for the failure and
  // is left open.
  EXPECT_EQ(lines.back().rfind("WARNING Failed to compile expression filePattern: ", 0), 0u)
      << lines.back();
}

// A link out of the server directory: nothing is listed or created through
// it, and the jail reports the attempt.
TEST_F(CfgFind, LinkLeadingOutIsSkipped) {
  // The target lies beside the server directory. Two links lead to it, "plugins" at the top and
  // "inner/out" one level down, where a wildcard finds it; "alias" points to a directory inside.
  writeFile(tmp.sub("outside/passwd"), "root:x:0:0\n");
  sfs::create_directory_symlink(tmp.sub("outside"), sv("plugins"));
  mkdir("inner");
  sfs::create_directory_symlink(tmp.sub("outside"), sv("inner/out"));
  // An absolute link that stays inside is followed.
  mkdir("real");
  put("real/r.txt", "");
  sfs::create_directory_symlink(sv("real"), sv("alias"));

  // Each way to reach the target gets its turn: a plain directory, a wildcard, the creation of a
  // YAML file and that of a permission directory, with the prefix in either case.
  EXPECT_TRUE(find("passwd", "plugins").empty());
  EXPECT_TRUE(find("passwd", "inner/*").empty());
  EXPECT_TRUE(find("config.yml", "plugins").empty());
  EXPECT_TRUE(find("config.yml", "plugins/Permissions/world").empty());
  EXPECT_TRUE(find("config.yml", "plugins/permissions").empty());
  // The object keeps the name of the link it was found through, not "real".
  EXPECT_EQ(found(find("r.txt", "alias")), std::vector<std::string>{"alias|r.txt"});

  // The walk is recursive, so a permission directory or YAML file made behind the link would show
  // up at any depth.
  std::vector<std::string> outside;
  for (const auto& e : sfs::recursive_directory_iterator(tmp.sub("outside")))
    outside.push_back(e.path().filename());
  EXPECT_EQ(outside, std::vector<std::string>{"passwd"});
  EXPECT_TRUE(server->chmods.empty());
  // Each comparison adds 0 or 1. Five of the searches above go through a link that leads out; the
  // test asks for at least four reports, not for an exact number.
  int warnings = 0;
  for (const std::string& l : daemonLines())
    warnings += l.rfind("WARNING Attempted file access outside of \"" + serverDir + "\"", 0) == 0;
  EXPECT_GE(warnings, 4);
}

// ---------------------------------------------------------------------------
// Multi-user: the user agent does every file operation under the server's
// account. The server's directory as the daemon knows it does not exist
// here, so anything the daemon did itself would find nothing.

class CfgFindUa : public CfgFileTest {
 protected:
  void SetUp() override {
    CfgFileTest::SetUp();
    ua = std::make_shared<FakeUserAgent>(tmp.sub("ua"));
    use = std::make_unique<UseUserAgent>(ua);
    // Server 7 gets a directory that is never created, while its files live in ua/7, where the
    // fake user agent works. A file operation that bypassed the agent would miss them or leave
    // "nowhere" behind.
    muServer = std::make_unique<CfgServer>(7, tmp.sub("nowhere/7"), "");
    muCfg = std::make_unique<SvConfig>(muServer.get(), "game.jar");
    sfs::create_directories(tmp.sub("ua/7"));
  }
  void TearDown() override {
    // The reverse of SetUp: the agent's registration object goes before the base fixture is taken
    // down.
    use.reset();
    CfgFileTest::TearDown();
  }
  std::string uaPath(const std::string& rel) const { return tmp.sub("ua/7/" + rel); }
  std::vector<CfgFile> find(const std::string& pattern, const std::string& dir) {
    return CfgFile::find(*muServer, *muCfg, pattern, dir);
  }

  std::shared_ptr<FakeUserAgent> ua;
  std::unique_ptr<UseUserAgent> use;
  // Declared before muCfg, which is built with a pointer to this server; members are destroyed in
  // reverse order, so the configuration goes first.
  std::unique_ptr<CfgServer> muServer;
  std::unique_ptr<SvConfig> muCfg;
};

TEST_F(CfgFindUa, PermissionDirectoryAndYamlNameThroughTheUserAgent) {
  sfs::create_directories(uaPath("plugins/Permissions"));
  // A YAML file in the parent directory, which must not turn up in the search of "world".
  writeFile(uaPath("plugins/Permissions/other.yml"), "");
  // Calls are recorded until cleared, and the comparison below covers the full list.
  ua->clearCalls();
  std::vector<CfgFile> cfgs = find("config.yml", "/plugins/Permissions/world");
  EXPECT_EQ(found(cfgs), std::vector<std::string>{"plugins/Permissions/world|config.yml"});
  ASSERT_EQ(cfgs.size(), 1u);
  EXPECT_EQ(cfgs[0].getStatus(),
            (CfgFile::Status{true, false, "config.yml", "plugins/Permissions/world"}));
  // The stat finds no directory, so it is created; glob and listing follow, and since nothing
  // matches, the YAML file is opened for writing. getStatus() ran before this comparison and adds
  // no call, so it works from what the search already knew.
  EXPECT_EQ(ua->callLines(), (std::vector<std::string>{
                                 "fileStat 7 7 plugins/Permissions/world",
                                 "dirCreate 7 7 plugins/Permissions/world",
                                 "glob 7 7 plugins/Permissions/world d",
                                 "dirList 7 7 plugins/Permissions/world f",
                                 "fileOpenWrite 7 7 plugins/Permissions/world/config.yml utf-8 0",
                             }));
  EXPECT_EQ(readFile(uaPath("plugins/Permissions/world/config.yml")), "");
  EXPECT_FALSE(sfs::exists(tmp.sub("nowhere")));

  // Second time: the directory is there and the file found.
  ua->clearCalls();
  EXPECT_EQ(found(find("config.yml", "plugins/Permissions/world")),
            std::vector<std::string>{"plugins/Permissions/world|config.yml"});
  // Without dirCreate and fileOpenWrite: an existing directory and a matching file are left alone.
  EXPECT_EQ(ua->callLines(), (std::vector<std::string>{
                                 "fileStat 7 7 plugins/Permissions/world",
                                 "glob 7 7 plugins/Permissions/world d",
                                 "dirList 7 7 plugins/Permissions/world f",
                             }));
}

TEST_F(CfgFindUa, ServerDirectoryAndFailures) {
  writeFile(uaPath("server.properties"), "a=1\n");
  writeFile(uaPath("serverXproperties"), "");
  ua->clearCalls();
  EXPECT_EQ(found(find("server.properties", "")),
            (std::vector<std::string>{".|server.properties", ".|serverXproperties"}));
  // The server directory needs a single listing, with neither stat nor glob before it.
  EXPECT_EQ(ua->callLines(), std::vector<std::string>{"dirList 7 7 . f"});

  // A failing glob empties the search; a failing listing ends its directory
  // only; a failing creation still reports the name.
  sfs::create_directories(uaPath("plugins/A"));
  sfs::create_directories(uaPath("plugins/B"));
  ua->fail("glob", 1, "glob failed");
  // No directories come back, so no YAML file is made either, although plugins/A and plugins/B
  // exist.
  EXPECT_TRUE(find("config.yml", "plugins/*").empty());
  ua->clearFailures();
  // The last argument limits the failure to one call: plugins/A fails, plugins/B is still listed.
  // A gets no x.yml, as its listing ended there, and the search for y.yml below lists both again
  // without clearFailures().
  ua->fail("dirList", 1, "list failed", 1);
  EXPECT_EQ(found(find("x.yml", "plugins/*")), std::vector<std::string>{"plugins/B|x.yml"});
  ua->fail("fileOpenWrite", 1, "no");
  ua->clearCalls();
  EXPECT_EQ(found(find("y.yml", "plugins/*")),
            (std::vector<std::string>{"plugins/A|y.yml", "plugins/B|y.yml"}));
  // One attempt for each directory: the failure in plugins/A does not stop the one in plugins/B.
  EXPECT_EQ(ua->callsOf("fileOpenWrite").size(), 2u);
  EXPECT_FALSE(sfs::exists(uaPath("plugins/A/y.yml")));
  // The permission rule goes on after a failed creation.
  ua->fail("dirCreate", 1, "no");
  // The directory could not be made, so the search that follows has nothing to look through and
  // comes back empty.
  EXPECT_TRUE(find("x", "plugins/Permissions").empty());
  EXPECT_EQ(ua->callsOf("dirCreate").size(), 1u);
}

}  // namespace
}  // namespace kv::test
