// The plugin repository of a server on real directories: the listing and
// its cache, the plugin test, installation and removal with their refusals,
// the multi-user branches through the user agent double, and the completion
// of plugin downloads with its `bgplugin` row on both database engines.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/serverdir.h"
#include "instance/instance_fixture.h"
#include "support/fake_useragent.h"
#include "support/files.h"
#include "support/plugin_instance.h"
#include "support/zipcraft.h"

namespace kv::test {
namespace {

namespace sfs = std::filesystem;

using kv::test::readFile;
using kv::test::writeFile;

// writeZip into a directory made first.
void zipAt(const std::string& p, const std::vector<ZipEntry>& entries) {
  // The parent directory must exist before the archive can be written, so callers may name a path
  // in a repository or plugin directory that is not there yet.
  sfs::create_directories(sfs::path(p).parent_path());
  writeZip(p, entries);
}

void setMtime(const std::string& p, time_t t) {
  // Sets access and modification time to whole seconds, with the nanoseconds at 0, so that two
  // files given the same second compare as equal.
  const timespec ts[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
}

struct stat statOf(const std::string& p) {
  // Zeroed first, so a failed stat gives defined values to the checks that follow, besides the
  // failure reported here.
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st;
}

// Shared ground for the plugin tests: builds a server, runs listings and commands against it and
// turns the replies into strings that can be compared. Derived classes decide when the database is
// opened and call makeServer() after it.
class PluginsBase : public PluginInstanceTest {
 protected:
  explicit PluginsBase(Engine e = Engine::Sqlite) : PluginInstanceTest(e) {}

  // The instance of row `r`, its repository and plugin directory.
  void makeServer(Row r = serverRow()) {
    row = std::move(r);
    s = make(&row);
    ASSERT_TRUE(s->valid());
    // Both paths come from the finished instance, so they are read after make(). A test that
    // changes `jardir` or the configuration has to read `repo` again.
    repo = s->cfg->pluginRepoDir();
    pdir = s->svDir() + "/plugins";
    // Drops what the construction logged, so the counts in the tests start at zero.
    lines();
    log->take();
  }

  // One listing: "status|file|desc" per row, in order.
  std::vector<std::string> list() {
    std::vector<std::string> out;
    // The callback fills a local vector that is returned right after the call, so this helper
    // relies on all rows being replied before listPlugins() returns.
    s->listPlugins(Respond([&](const Reply& r) {
      std::string line;
      // Joins the pairs in the order the row holds them, which also checks the key order: a plain
      // entry reads "status=none|file=A.jar|desc=".
      for (const auto& [k, v] : r.row) line += (line.empty() ? "" : "|") + k + "=" + v.str();
      out.push_back(line);
    }));
    return out;
  }
  static std::string entry(const std::string& status, const std::string& file,
                           const std::string& desc = "") {
    return "status=" + status + "|file=" + file + "|desc=" + desc;
  }

  // A command's reply.
  CommandReply cmd(const std::string& line, std::vector<Dict>* rows = nullptr) {
    // The rows are collected only when the caller passes a vector; otherwise only the final reply
    // is of interest.
    return answer(*s, line, [&](const Reply& rep) {
      if (rows) rows->push_back(rep.row);
    });
  }

  // The log so far without the database layer's own lines.
  std::vector<std::string> ownLines() const {
    std::vector<std::string> out;
    for (std::string& l : log->texts())
      if (l.find("Database Thread") == std::string::npos) out.push_back(std::move(l));
    return out;
  }

  std::string repo, pdir;
};

class Plugins : public PluginsBase {
 protected:
  void SetUp() override {
    PluginsBase::SetUp();
    // The database has to be open before the server is made, as the construction loads its
    // settings from it.
    ASSERT_TRUE(openDb());
    makeServer();
  }
};

// --- listing ---

TEST_F(Plugins, ListingStatusesDescriptionsAndOrder) {
  const std::string outside = tmp.sub("outside.txt");
  writeFile(outside, "secret");
  struct Copy {
    const char* name;
    std::string repoData;
    std::optional<std::string> copyData;  // none: no installed copy
    int copyShift;                        // seconds added to the copy's mtime
    const char* status;
  };
  // One row per way a copy can differ from the repository file. Status depends on time and size:
  // one second in either direction or one byte more makes "outdated", and the contents are not
  // part of these cases.
  const Copy copies[] = {
      {"Same.jar", "aaaa", "aaaa", 0, "installed"},
      {"Newer.jar", "aaaa", "aaaa", 1, "outdated"},
      {"Older.jar", "aaaa", "aaaa", -1, "outdated"},
      {"Size.jar", "aaaa", "aaaaa", 0, "outdated"},
      {"Missing.jar", "aaaa", std::nullopt, 0, "none"},
      {"FOO.JAR", "f", std::nullopt, 0, "none"},
      {"Pack.zip", "z", "z", 0, "installed"},
  };
  for (const Copy& c : copies) {
    writeFile(repo + "/" + c.name, c.repoData);
    // The time is set after the write, since writing the file would set it to the present again.
    setMtime(repo + "/" + c.name, 1700000000);
    if (c.copyData) {
      writeFile(pdir + "/" + c.name, *c.copyData);
      setMtime(pdir + "/" + c.name, 1700000000 + c.copyShift);
    }
  }
  writeFile(repo + "/Foo.jar", "x");
  writeFile(repo + "/Foo.jar.txt", "Test plugin\nline two");
  writeFile(repo + "/Link.jar", "x");
  // The description is a link that leads out of the repository. The plugin is still listed, but
  // with an empty description, and the log gets the warning counted below.
  sfs::create_symlink(outside, repo + "/Link.jar.txt");
  writeFile(repo + "/Big.jar", "x");
  // Twice the size that is shown: the expected description further down is cut to 1 MiB.
  writeFile(repo + "/Big.jar.txt", std::string(2 * 1024 * 1024, 'd'));
  writeFile(repo + "/notes.md", "x");
  writeFile(pdir + "/Bar.jar", "b");
  // Gets no row of its own, although only the letter case differs from Pack.zip, which has one.
  writeFile(pdir + "/PACK.ZIP", "z");
  writeFile(pdir + "/other.txt", "t");

  std::vector<std::string> got = list();
  // Seven from the table, then Foo, Link and Big from the repository, then Bar from the plugin
  // directory: 11. The .txt files and notes.md do not match the filter.
  ASSERT_EQ(got.size(), 11u);
  // Installed-only entries come last; the repository's order is the
  // directory's own.
  EXPECT_EQ(got.back(), entry("installed", "Bar.jar"));
  got.pop_back();
  std::vector<std::string> want;
  for (const Copy& c : copies) want.push_back(entry(c.status, c.name));
  want.push_back(entry("none", "Foo.jar", "Test plugin\nline two"));
  want.push_back(entry("none", "Link.jar"));
  want.push_back(entry("none", "Big.jar", std::string(1024 * 1024, 'd')));
  // Directory order differs between file systems, so both lists are sorted before they are
  // compared.
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);

  EXPECT_EQ(log->count("WARNING Attempted file access outside of \"" + repo + "\""), 1);
  EXPECT_TRUE(log->has("INFO Looking for plugins matching \"\\.(phar|jar|zip)$\" in " + repo));
  EXPECT_TRUE(log->has("DEBUG server 7: Refreshing plugin list"));
}

TEST_F(Plugins, ListingKeysGoOutInThePanelsOrderAndNamesAsText) {
  // The byte ff cannot occur in UTF-8. The reply shows U+FFFD in its place, which is the bytes ef
  // bf bd, while the file on disk keeps its real name.
  writeFile(repo + "/Bad\xff.jar", "x");
  std::vector<Dict> rows;
  EXPECT_TRUE(cmd("plugin list", &rows).ok);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(dictRowText(rows[0]), "status :none :file :Bad\xef\xbf\xbd.jar :desc : :");
  // An add of the text shown names no file there.
  EXPECT_FALSE(cmd("plugin add:Bad\xef\xbf\xbd.jar").ok);
  EXPECT_FALSE(sfs::exists(pdir + "/Bad\xef\xbf\xbd.jar"));
  EXPECT_TRUE(sfs::exists(repo + "/Bad\xff.jar"));
}

TEST_F(Plugins, CacheServesUntilTheDelayHasPassed) {
  double now = 1000;
  // The clock reads the local variable, so each assignment to `now` moves the time without any
  // waiting.
  Timer::setClock({[&] { return now; }, nullptr});
  writeFile(repo + "/A.jar", "a");
  EXPECT_EQ(list(), std::vector<std::string>{entry("none", "A.jar")});
  EXPECT_EQ(log->count("Refreshing plugin list"), 1);
  // Added behind the cache: B.jar must stay unseen until a new scan, which makes a served cache
  // visible.
  writeFile(repo + "/B.jar", "b");

  now = 1004;
  EXPECT_EQ(list(), std::vector<std::string>{entry("none", "A.jar")});
  now = 1005;  // exactly the delay: still the cache
  EXPECT_EQ(list(), std::vector<std::string>{entry("none", "A.jar")});
  EXPECT_EQ(log->count("Refreshing plugin list"), 1);

  // 5.01 seconds after the scan at 1000 is more than the delay of 5, so this call scans and finds
  // both files.
  now = 1005.01;
  EXPECT_EQ(list().size(), 2u);
  EXPECT_EQ(log->count("Refreshing plugin list"), 2);

  // An empty listing is scanned again every time.
  now = 1011;
  sfs::remove_all(repo);
  EXPECT_TRUE(list().empty());
  EXPECT_TRUE(list().empty());
  // Two scans before, plus one for each of the two empty listings, though no time passed between
  // those: an empty result does not count as a filled cache.
  EXPECT_EQ(log->count("Refreshing plugin list"), 4);
}

TEST_F(Plugins, ScanDelayFollowsThePanelSetting) {
  struct Case {
    std::optional<std::string> value;
    std::int64_t seconds;
  };
  // The setting is in milliseconds and is cut to whole seconds, so 1500 gives 1 and 999 gives 0.
  // An empty value counts as 0, while text that is no number and a missing row both leave the
  // default of 5.
  const Case cases[] = {{"1500", 1}, {"999", 0}, {"", 0}, {"abc", 5}, {std::nullopt, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("<absent>"));
    exec("delete from `setting`");
    if (c.value)
      exec("insert into `setting` (`key`,`value`) values ('pluginScanDelay','" + *c.value + "')");
    Row r = serverRow();
    // A new instance for each case, because the setting is read by the load that the construction
    // queues.
    auto other = make(&r);
    drain();  // the construction's settings load
    EXPECT_EQ(other->pluginScanDelay, c.seconds);
  }
}

TEST_F(Plugins, FilterThatDoesNotCompileWarnsOnEveryScan) {
  // The open bracket is never closed, so the expression cannot compile. The listing is then empty,
  // and as an empty listing is not cached, the second call scans and warns again.
  writeConf("pluginMatch = (\n");
  writeFile(repo + "/A.jar", "a");
  EXPECT_TRUE(list().empty());
  EXPECT_TRUE(list().empty());
  EXPECT_EQ(log->count("WARNING server 7: Failed to compile expression fileRe: "), 2);
}

TEST_F(Plugins, HasForEachDirectoryCombination) {
  // Bit 0 stands for the repository and bit 1 for the plugin directory, so the four masks cover
  // neither, either one and both.
  for (int mask = 0; mask < 4; ++mask) {
    SCOPED_TRACE(mask);
    sfs::remove_all(repo);
    sfs::remove_all(pdir);
    if (mask & 1) sfs::create_directories(repo);
    if (mask & 2) sfs::create_directories(pdir);
    std::vector<Dict> rows;
    EXPECT_TRUE(cmd("plugin has", &rows).ok);
    ASSERT_EQ(rows.size(), 1u);
    // One directory is enough for the answer 1; only mask 0, with neither, gives 0. The command
    // itself succeeds in both cases.
    EXPECT_EQ(dictRowText(rows[0]), mask ? "has :1 :" : "has :0 :");
  }
}

// --- installation and removal ---

TEST_F(Plugins, InstallAndRemoveRoundTrip) {
  writeFile(repo + "/My Plugin.jar", "jar bytes");
  ::chmod((repo + "/My Plugin.jar").c_str(), 0640);
  setMtime(repo + "/My Plugin.jar", 1600000000);
  // Longer than the new file, so leftover bytes would show if the installation wrote over the old
  // copy without shortening it.
  writeFile(pdir + "/My Plugin.jar", "an older, longer copy");

  EXPECT_EQ(list(), std::vector<std::string>{entry("outdated", "My Plugin.jar")});
  EXPECT_TRUE(cmd("plugin add:My Plugin.jar").ok);
  // A successful installation empties the cached listing. The listing below therefore shows
  // "installed" at once, without waiting for the scan delay.
  EXPECT_TRUE(s->plugins.empty());
  const struct stat st = statOf(pdir + "/My Plugin.jar");
  EXPECT_EQ(readFile(pdir + "/My Plugin.jar"), "jar bytes");
  // The copy keeps the time and the mode of the repository file. The time is essential: a fresh
  // one would make the plugin appear "outdated" right after its installation.
  EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(list(), std::vector<std::string>{entry("installed", "My Plugin.jar")});
  EXPECT_TRUE(log->has("INFO server 7: Installing plugin \"My Plugin.jar\""));

  EXPECT_TRUE(cmd("plugin remove:My Plugin.jar").ok);
  EXPECT_TRUE(s->plugins.empty());
  EXPECT_FALSE(sfs::exists(pdir + "/My Plugin.jar"));
  EXPECT_TRUE(log->has("INFO server 7: Removing plugin \"My Plugin.jar\""));
  EXPECT_EQ(list(), std::vector<std::string>{entry("none", "My Plugin.jar")});

  // A failure leaves the cache alone.
  EXPECT_FALSE(cmd("plugin remove:My Plugin.jar").ok);
  EXPECT_FALSE(s->plugins.empty());
  EXPECT_EQ(log->count("INFO Failed to remove plugin \"My Plugin.jar\": [Errno 2]"), 1);
  EXPECT_FALSE(cmd("plugin add:Gone.jar").ok);
  EXPECT_FALSE(s->plugins.empty());
  EXPECT_EQ(log->count("INFO Failed to install plugin \"Gone.jar\": [Errno 2]"), 1);
}

TEST_F(Plugins, RefusedNamesTouchNothing) {
  // This pattern matches any name, so "." and ".." can only be refused by a rule of their own,
  // which logs the same "unmatched" text.
  writeConf("pluginMatch = .*\n");
  writeFile(repo + "/x.jar", "x");
  // With the directory gone, its absence after each case shows that a refused request does not
  // even create it.
  sfs::remove_all(pdir);
  struct Case {
    std::string line;
    std::string logged;  // "" : nothing at all
  };
  const Case cases[] = {
      {"plugin add:.", "INFO Plugin add request ignored for unmatched \".\"."},
      {"plugin add:..", "INFO Plugin add request ignored for unmatched \"..\"."},
      {"plugin remove:..", "INFO Plugin remove request ignored for unmatched \"..\"."},
      {"plugin add", ""},
      {"plugin remove", ""},
      {"plugin add:/x.jar", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Empties the log before each command, because the comparison below is with the full list of
    // lines.
    log->take();
    EXPECT_EQ(cmd(c.line).ok, false);
    const std::vector<std::string> logged = ownLines();
    // An absent name and one that contains a slash are dropped without a line in the log; only a
    // name refused by the match is reported.
    if (c.logged.empty())
      EXPECT_TRUE(logged.empty()) << logged.front();
    else
      EXPECT_EQ(logged, std::vector<std::string>{c.logged});
    EXPECT_FALSE(sfs::exists(pdir));
  }

  writeConf("");
  for (const std::string name : {"readme.txt", "a.jar.bak"}) {
    // Both files really exist in the repository, so the refusal comes from the name and not from a
    // missing file.
    writeFile(repo + "/" + name, "x");
    log->take();
    EXPECT_FALSE(addPlugin(*s, name));
    EXPECT_FALSE(removePlugin(*s, name));
    EXPECT_EQ(ownLines(),
              (std::vector<std::string>{
                  "INFO Plugin add request ignored for unmatched \"" + name + "\".",
                  "INFO Plugin remove request ignored for unmatched \"" + name + "\"."}));
    EXPECT_FALSE(sfs::exists(pdir));
  }
  // Letter case does not matter to the default pattern.
  writeFile(repo + "/MyPlugin.JAR", "x");
  EXPECT_TRUE(addPlugin(*s, "MyPlugin.JAR"));
  // Other actions succeed and do nothing.
  EXPECT_TRUE(cmd("plugin foo:x.jar").ok);
  // The action is matched with letter case, so "List" does not reach the plugin code and is
  // answered as an unknown command.
  EXPECT_EQ(cmd("plugin List").message, "Unknown command: \"plugin List\"");
}

TEST_F(Plugins, PluginDirectoryLinkedOutOfTheServerIsRefused) {
  const std::string outside = tmp.sub("elsewhere");
  sfs::create_directories(outside);
  writeFile(outside + "/Keep.jar", "keep");
  // The plugin directory itself is a link to a place outside the server. Adding, replacing and
  // removing through it must all fail, which errno 18 in the log reports.
  sfs::create_symlink(outside, pdir);
  writeFile(repo + "/Keep.jar", "new");
  writeFile(repo + "/New.jar", "new");

  EXPECT_FALSE(addPlugin(*s, "New.jar"));
  EXPECT_FALSE(addPlugin(*s, "Keep.jar"));
  EXPECT_FALSE(removePlugin(*s, "Keep.jar"));
  EXPECT_FALSE(sfs::exists(outside + "/New.jar"));
  // The existing file outside keeps its contents after both an attempt to replace it and one to
  // remove it.
  EXPECT_EQ(readFile(outside + "/Keep.jar"), "keep");
  EXPECT_EQ(log->count("INFO Failed to install plugin \"New.jar\": [Errno 18]"), 1);
  EXPECT_EQ(log->count("INFO Failed to remove plugin \"Keep.jar\": [Errno 18]"), 1);
}

TEST_F(Plugins, CopyOntoItselfKeepsTheFile) {
  // The server keeps its executable's files in its own directory, and the
  // plugin directory is the repository itself.
  s->jardir = Value("server_base");
  writeConf("pluginDir = game.jar.plugins\n");
  const std::string here = s->svDir() + "/game.jar.plugins";
  // Checks the premise of the test: repository and plugin directory are one and the same place, so
  // source and target of the copy are one file.
  ASSERT_EQ(s->cfg->pluginRepoDir(), here);
  ASSERT_EQ(s->cfg->pluginDir(), "game.jar.plugins");
  writeFile(here + "/Self.jar", "precious");
  EXPECT_FALSE(addPlugin(*s, "Self.jar"));
  // A copy that opened the target for writing first would have emptied its own source. The
  // installation has to notice the identity before it writes.
  EXPECT_EQ(readFile(here + "/Self.jar"), "precious");
  EXPECT_EQ(log->count("are the same file"), 1);
}

TEST_F(Plugins, ZipPluginIsUnpackedBesideTheKeptArchive) {
  // A space and a non-ASCII letter in the archive name, and likewise in the members, have to
  // survive the way through the unpack command.
  const std::string pack = "Pack \xc3\x96.zip";
  zipAt(
      repo + "/" + pack,
      {{"read me.txt", "a"}, {"dir \xc3\xb6/", "", ZipEntry::Dir}, {"dir \xc3\xb6/x y.txt", "b"}});
  EXPECT_TRUE(addPlugin(*s, pack));
  // Adding only starts the unpack. It runs beside the main loop, and the stopped timer is the sign
  // that it has ended.
  ASSERT_TRUE(pumpCallbacks([&] { return !s->unpackTimer->started(); }));
  EXPECT_TRUE(log->has("INFO server 7: Unpack done."));
  EXPECT_EQ(readFile(pdir + "/read me.txt"), "a");
  EXPECT_EQ(readFile(pdir + "/dir \xc3\xb6/x y.txt"), "b");
  // The archive stays in the plugin directory with its time and size, and that is what makes the
  // listing say "installed".
  EXPECT_EQ(list(), std::vector<std::string>{entry("installed", pack)});
  EXPECT_TRUE(removePlugin(*s, pack));
  EXPECT_FALSE(sfs::exists(pdir + "/" + pack));
  // Removal takes away the archive alone; the files unpacked from it stay.
  EXPECT_TRUE(sfs::exists(pdir + "/read me.txt"));
}

TEST_F(Plugins, BusyUnpackRefusesAZipAndKeepsTheCache) {
  Global::Settings st = Global::current();
  // An unpack that lasts a second and ignores the archive keeps the instance busy while the second
  // one is requested.
  st.unpackCmd = "/bin/sleep 1";
  Global::apply(st);
  zipAt(s->svDir() + "/world.zip", {{"world/level.dat", "x"}});
  zipAt(repo + "/P.zip", {{"p.txt", "p"}});
  // No value means no error, so the first unpack is under way from here on.
  ASSERT_EQ(s->startUnpack("world.zip"), std::nullopt);
  EXPECT_EQ(list(), std::vector<std::string>{entry("none", "P.zip")});
  EXPECT_FALSE(addPlugin(*s, "P.zip"));
  EXPECT_TRUE(log->has("INFO server 7: Failed to start unpack: inprogress"));
  // The archive is copied before the unpack is tried, so it is in place although the request as a
  // whole failed.
  EXPECT_TRUE(sfs::exists(pdir + "/P.zip"));
  // The cached listing is kept on failure, so it still holds the one entry read before the
  // request.
  EXPECT_EQ(s->plugins.size(), 1u);
  // Waits for the running unpack, so that it does not outlast the test.
  ASSERT_TRUE(pumpCallbacks([&] { return !s->unpackTimer->started(); }));
}

TEST_F(Plugins, MemberCheckSkippedExactlyWhenTheJarDirectoriesMatch) {
  Global::Settings st = Global::current();
  // The command succeeds without unpacking anything, so the results below depend on the member
  // check alone.
  st.unpackCmd = "/bin/true {FILE}";
  Global::apply(st);
  // The executable comes from the daemon's directory: the operator's
  // archive is unpacked unchecked.
  zipAt(repo + "/Evil.zip", {{"../x.txt", "x"}});
  EXPECT_TRUE(addPlugin(*s, "Evil.zip"));
  ASSERT_TRUE(pumpCallbacks([&] { return !s->unpackTimer->started(); }));
  // From the server's own directory: checked and refused.
  s->jardir = Value("server");
  // The configuration object is built again after `jardir` has changed, so that the repository
  // path follows the new setting.
  s->cfg = std::make_unique<SvConfig>(s.get(), "game.jar");
  repo = s->cfg->pluginRepoDir();
  ASSERT_EQ(repo, s->svDir() + "/jar/game.jar.plugins");
  zipAt(repo + "/Evil.zip", {{"../x.txt", "x"}});
  log->take();
  EXPECT_FALSE(addPlugin(*s, "Evil.zip"));
  EXPECT_TRUE(log->has("INFO server 7: Failed to start unpack: invalid"));
  // The check comes before the start, so a refused archive leaves no unpack running.
  EXPECT_FALSE(s->unpackTimer->started());
}

// --- multi-user ---

class PluginsMultiUser : public Plugins {
 protected:
  void SetUp() override {
    Plugins::SetUp();
    // The double is installed only after the server was made; from then on file access goes
    // through it and is recorded. It works in the test's own servers directory, so its effects can
    // be checked on disk.
    ua = std::make_shared<FakeUserAgent>(serversDir());
    use = std::make_unique<UseUserAgent>(ua);
  }
  void TearDown() override {
    // Takes the user agent out of use before the server and the fixture are torn down.
    use.reset();
    Plugins::TearDown();
  }
  std::shared_ptr<FakeUserAgent> ua;
  std::unique_ptr<UseUserAgent> use;
};

TEST_F(PluginsMultiUser, FilesAreTheOnesOfTheServersMode) {
  writeFile(pdir + "/A.jar", "a");
  const std::shared_ptr<ServerDir> agent = s->files();
  EXPECT_NE(dynamic_cast<AgentServerDir*>(agent.get()), nullptr);
  // The second call returns the same object, so the choice is kept as long as the mode stays the
  // same.
  EXPECT_EQ(s->files(), agent);  // decided once
  EXPECT_TRUE(agent->exists("plugins/A.jar"));
  EXPECT_EQ(ua->callsOf("fileExists").size(), 1u);
  // Changing the mode makes files() choose again. `agent` still holds the old object, which keeps
  // it alive beside the new one.
  use.reset();  // single-user again
  const std::shared_ptr<ServerDir> host = s->files();
  EXPECT_NE(dynamic_cast<HostServerDir*>(host.get()), nullptr);
  EXPECT_TRUE(host->exists("plugins/A.jar"));
  // Still the one call from before: the second look-up was made directly on the host.
  EXPECT_EQ(ua->callsOf("fileExists").size(), 1u);
}

TEST_F(PluginsMultiUser, RepositoryInsideTheServerGoesThroughTheUserAgent) {
  s->jardir = Value("server_base");
  s->cfg = std::make_unique<SvConfig>(s.get(), "game.jar");
  repo = s->cfg->pluginRepoDir();
  ASSERT_EQ(repo, s->svDir() + "/game.jar.plugins");
  // An unmatched name first: the stats of the others must come from their
  // own positions.
  writeFile(repo + "/aaa.txt", "x");
  writeFile(repo + "/B.jar", "bb");
  writeFile(repo + "/B.jar.txt", "about B");
  setMtime(repo + "/B.jar", 1700000000);
  writeFile(pdir + "/B.jar", "bb");
  setMtime(pdir + "/B.jar", 1700000000);
  writeFile(repo + "/C.jar", "c");
  writeFile(pdir + "/D.jar", "d");
  // The set-up's own calls are dropped, so the counts below belong to the listing.
  ua->clearCalls();

  std::vector<std::string> got = list();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got.back(), entry("installed", "D.jar"));
  // The last entry is left out of the sort, because the place of the installed-only row at the end
  // has just been checked.
  std::sort(got.begin(), got.end() - 1);
  EXPECT_EQ(got[0], entry("installed", "B.jar", "about B"));
  EXPECT_EQ(got[1], entry("none", "C.jar"));
  // One directory listing and one bulk stat for each of the two directories, no matter how many
  // files they hold.
  EXPECT_EQ(ua->callsOf("dirList").size(), 2u);
  EXPECT_EQ(ua->callsOf("fileStatList").size(), 2u);
  EXPECT_EQ(ua->callsOf("fileOpenRead").size(), 2u);

  // Install, remove and the test go through the user agent too.
  ua->clearCalls();
  EXPECT_TRUE(addPlugin(*s, "C.jar"));
  // The full list of calls in order: the plugin directory is created before the copy into it. The
  // target is relative to the server directory, while the source is given in full.
  EXPECT_EQ(ua->callLines(), (std::vector<std::string>{
                                 "dirCreate 7 s7 plugins",
                                 "fileCopy 7 s7 " + repo + "/C.jar plugins/C.jar ",
                             }));
  EXPECT_TRUE(removePlugin(*s, "C.jar"));
  EXPECT_EQ(ua->callLines().back(), "fileDelete 7 s7 plugins/C.jar");
  EXPECT_FALSE(sfs::exists(pdir + "/C.jar"));
  EXPECT_TRUE(s->hasPlugins(Respond()));

  // The injected failure has to come back as a refused removal, with its number and text in the
  // log.
  ua->fail("fileDelete", 1, "Operation not permitted");
  EXPECT_FALSE(removePlugin(*s, "B.jar"));
  EXPECT_EQ(log->count("INFO Failed to remove plugin \"B.jar\": [Errno 1] Operation not permitted"),
            1);
  // Both directories must look absent: the stat through the user agent fails, and the repository
  // is deleted from the disk as well.
  ua->fail("fileStat", 2, "gone");
  sfs::remove_all(repo);
  EXPECT_FALSE(s->hasPlugins(Respond()));
}

TEST_F(PluginsMultiUser, FailedBulkStatEndsTheScan) {
  writeFile(repo + "/A.jar", "a");
  // Names alone are not enough, since status needs size and time. When the bulk stat fails, the
  // listing is empty instead of partly filled.
  ua->fail("fileStatList", 126, "cannot run");
  EXPECT_TRUE(list().empty());
  EXPECT_EQ(log->count("INFO Failed to get plugin list: [Errno 126] cannot run"), 1);
  // The repository lies outside the server: only the plugin directory is
  // asked for, and the repository is stated and read by the daemon.
  ua->clearFailures();
  ua->clearCalls();
  writeFile(repo + "/A.jar.txt", "about A");
  // Scans again without any delay, because the failed scan left no listing to serve.
  EXPECT_EQ(list(), std::vector<std::string>{entry("none", "A.jar", "about A")});
  EXPECT_EQ(ua->callsOf("fileStatList").size(), 1u);
  EXPECT_TRUE(ua->callsOf("fileOpenRead").empty());
}

TEST_F(PluginsMultiUser, DownloadedArchiveIsListedThroughTheUserAgent) {
  Global::Settings st = Global::current();
  st.unpackCmd = "/bin/true {FILE}";
  Global::apply(st);
  zipAt(pdir + "/Pack.zip", {{"a.txt", "a"}, {"d/", "", ZipEntry::Dir}});
  // Stands in for an installer and a finished download: the archive is already in place, and the
  // record names it as the file fetched.
  s->pluginDownload->params =
      PluginDownloadParams{"Pack", "1", "u", pdir + "/Pack.zip", "Pack.zip", 7, nullptr};
  s->downloadCheckTimer->start();
  // False means that the download did not fail. The check below is called directly, so the test
  // does not wait for the timer to fire.
  s->pluginDownload->finish(false);
  s->downloadCheck();
  EXPECT_FALSE(s->downloadCheckTimer->started());
  // The member check and the record's listing, both under the account.
  EXPECT_EQ(ua->callsOf("zipList").size(), 2u);
  // The row is written through the database queue, so it has to be answered before it can be read.
  drain();
  KestrovaneCursor c = Global::db->execute("select `installed_files` from `bgplugin`");
  ASSERT_EQ(c.rows.size(), 1u);
  // The members are stored as a JSON array in archive order, and a directory keeps its trailing
  // slash.
  EXPECT_EQ(c.rows[0][0].str(), "[\"a.txt\",\"d/\"]");
  ASSERT_TRUE(pumpCallbacks([&] { return !s->unpackTimer->started(); }));
}

// A downloaded archive's members are recorded as the server's mode lists
// them: the daemon reads the archive beneath the server directory and
// compares each local header with the central directory; the user agent
// lists it under the account, once for the member check and once for the
// record.
TEST_F(PluginsMultiUser, DownloadedArchivesAreListedAsEachModeListsThem) {
  Global::Settings st = Global::current();
  // Nothing is really unpacked, so an archive with a changed header cannot fail in the unpack
  // command and the listing decides alone.
  st.unpackCmd = "/bin/true {FILE}";
  Global::apply(st);
  struct Case {
    std::string what;
    std::function<void(const std::string& path)> make;
    std::optional<std::string> hostRow, agentRow;  // none: no record
    std::size_t agentLists;
    // The daemon's listing fails after the check let the unpack start.
    bool hostListingFails = false;
  };
  const std::vector<Case> cases = {
      {"members in archive order",
       [](const std::string& p) {
         zipAt(p, {{"b.txt", "x"}, {"a dir/", "", ZipEntry::Dir}, {"a dir/c.txt", "y"}});
       },
       "[\"b.txt\",\"a dir/\",\"a dir/c.txt\"]", "[\"b.txt\",\"a dir/\",\"a dir/c.txt\"]", 2},
      {"a local header that names its member otherwise",
       [](const std::string& p) {
         zipAt(p, {{"okxyz", "data"}});
         std::string bytes = readFile(p);
         // find() stops at the first occurrence, which is in the local header; the central
         // directory at the end of the archive keeps "okxyz". Both names have five letters, so the
         // offsets stored in the archive stay right.
         bytes.replace(bytes.find("okxyz"), 5, "../ev");
         writeFile(p, bytes);
       },
       std::nullopt, "[\"okxyz\"]", 2, true},
      {"not an archive", [](const std::string& p) { writeFile(p, "not a zip archive"); },
       std::nullopt, std::nullopt, 0},
  };
  // Multi-user comes first, because the reset below removes the user agent for the rest of the
  // test.
  for (const bool multi : {true, false}) {
    if (!multi) use.reset();
    for (const Case& c : cases) {
      const std::string what = c.what + (multi ? " (multi-user)" : "");
      Global::db->execute("delete from `bgplugin`");
      // Removes the archive of the previous case and what came with it, so each case starts with
      // just its own file.
      sfs::remove_all(pdir);
      c.make(pdir + "/Pack.zip");
      ua->clearCalls();
      lines();
      // Starting with empty parameters resets the finished state left by the previous round; the
      // real parameters follow on the next line.
      s->pluginDownload->start(PluginDownloadParams{});
      s->pluginDownload->params =
          PluginDownloadParams{"Pack", "1", "u", pdir + "/Pack.zip", "Pack.zip", 7, nullptr};
      s->downloadCheckTimer->start();
      s->pluginDownload->finish(false);
      s->downloadCheck();
      EXPECT_FALSE(s->downloadCheckTimer->started()) << what;
      drain();
      // The unpack has to end before the next round, or that round would be refused as being in
      // progress.
      ASSERT_TRUE(pumpCallbacks([&] { return !s->unpackTimer->started(); })) << what;
      const std::optional<std::string> want = multi ? c.agentRow : c.hostRow;
      KestrovaneCursor rows = Global::db->execute("select `installed_files` from `bgplugin`");
      // An archive whose members could not be listed gets no row at all, rather than one with an
      // empty list.
      ASSERT_EQ(rows.rows.size(), want ? 1u : 0u) << what;
      if (want) {
        EXPECT_EQ(rows.rows[0][0].str(), *want) << what;
      }
      const std::vector<std::string> l = lines();
      const bool unlisted = std::any_of(l.begin(), l.end(), [](const std::string& line) {
        return line.rfind("DEBUG server 7: Cannot check archive: ", 0) == 0;
      });
      // Only the host's listing compares the two headers, so the line about the failed check is
      // expected for that one case in single-user mode.
      EXPECT_EQ(unlisted, !multi && c.hostListingFails) << what;
      const auto lists = ua->callsOf("zipList");
      // The file that is no archive costs no call, as its expected count of 0 says, and in
      // single-user mode the user agent is not asked at all.
      EXPECT_EQ(lists.size(), multi ? c.agentLists : 0u) << what;
      for (const auto& call : lists) EXPECT_EQ(call.args.at(0), pdir + "/Pack.zip") << what;
    }
  }
}

// --- downloads ---

TEST_F(Plugins, DownloadStatusTakesAndReplaces) {
  // Reading takes the text away: the first call gives the initial empty text, the second has
  // nothing left to give.
  EXPECT_EQ(s->pluginDownload->status(), std::optional<std::string>(""));
  EXPECT_EQ(s->pluginDownload->status(), std::nullopt);
  EXPECT_EQ(s->pluginDownload->status("a"), std::nullopt);
  // Setting a text returns the one it replaces, if nobody has read it. On the line above the slot
  // was empty, so nothing came back.
  EXPECT_EQ(s->pluginDownload->status("b"), std::optional<std::string>("a"));
  EXPECT_EQ(s->pluginDownload->status(), std::optional<std::string>("b"));
}

TEST_F(Plugins, RelayShowsTheLatestTextOnce) {
  s->downloadCheckTimer->start();
  // Finds the initial empty text and logs nothing for it, as the exact list of lines below shows.
  s->downloadCheck();
  s->pluginDownload->status("10%");
  s->downloadCheck();
  // The text was taken by the call before, so this one adds no second "10%" line.
  s->downloadCheck();
  s->pluginDownload->status("20%");
  s->pluginDownload->status("30%");
  s->pluginDownload->status("40%");
  s->downloadCheck();
  // The slot holds one text, so 20% and 30% were replaced before anyone looked and only 40% is
  // shown.
  EXPECT_EQ(lines(), (std::vector<std::string>{"INFO server 7: [Plugin Installation] 10%",
                                               "INFO server 7: [Plugin Installation] 40%"}));
  EXPECT_TRUE(s->downloadCheckTimer->started());
}

TEST_F(Plugins, FailedDownloadWritesNoRow) {
  s->pluginDownload->params =
      PluginDownloadParams{"P", "1", "u", pdir + "/P.jar", "P.jar", 7, nullptr};
  s->downloadCheckTimer->start();
  s->pluginDownload->status("Connection refused");
  // The text is set before the end is reported. It then becomes part of the failure line and is
  // not relayed as progress.
  s->pluginDownload->finish(true);
  s->downloadCheck();
  EXPECT_FALSE(s->downloadCheckTimer->started());
  EXPECT_EQ(lines(),
            std::vector<std::string>{"INFO server 7: Download failed: Connection refused"});
  // After a failure the parameters stay as they were, while a recorded download clears them.
  EXPECT_EQ(s->pluginDownload->params.name, "P");
  drain();
  EXPECT_TRUE(Global::db->execute("select * from `bgplugin`").rows.empty());

  // Relayed already: the failure carries an empty text.
  s->pluginDownload->start(PluginDownloadParams{});
  s->pluginDownload->status("Connection refused");
  // This check relays the text as progress and empties the slot, so the failure reported next has
  // no text left to show.
  s->downloadCheck();
  s->pluginDownload->finish(true);
  s->downloadCheck();
  EXPECT_EQ(lines().back(), "INFO server 7: Download failed: ");
}

// Runs the completion of downloads on both engines, with a real second thread in the place of the
// downloader. It builds on PluginsBase and not on Plugins, since a missing MariaDB has to skip the
// test and not fail it.
class PluginDownloads : public PluginsBase, public ::testing::WithParamInterface<Engine> {
 protected:
  PluginDownloads() : PluginsBase(GetParam()) {}
  void SetUp() override {
    PluginsBase::SetUp();
    if (!openDb()) GTEST_SKIP() << "MariaDB is not installed here";
    makeServer();
  }

  // Plays the installer and a worker thread: the flags and record first,
  // then the worker's texts and its end, posted while the main loop polls.
  // `from`: the file the worker "downloads" (empty: a small plain file).
  void download(const std::string& name, const std::string& version, const std::string& file,
                bool fail = false, const std::string& from = "") {
    // start() resets the state before the worker exists, so the worker's first text cannot be lost
    // to a later reset.
    s->pluginDownload->start(PluginDownloadParams{});
    s->pluginDownload->params = PluginDownloadParams{
        name, version, "http://127.0.0.1/x", pdir + "/" + file, file, 7, nullptr};
    s->downloadCheckTimer->start();
    // The worker gets its own copy with the server filled in, so it does not read the shared
    // parameters that the main loop clears at the end.
    PluginDownloadParams copy = s->pluginDownload->params;
    copy.server = s;
    // Everything is captured by value, so the worker does not depend on the arguments of this
    // call.
    std::thread worker([copy, fail, from] {
      PluginServer& sv = *copy.server;
      for (int i = 0; i < 5; ++i) {
        sv.pluginDownloadState().status("Downloading " + copy.file + " " + std::to_string(i * 20) +
                                        "%");
        // Pacing: the progress comes over time, while the main loop polls.
        std::this_thread::sleep_for(std::chrono::milliseconds(15));  // pacing
      }
      if (!fail) {
        // The plugin directory may not exist yet on the first download.
        sfs::create_directories(sfs::path(copy.dest).parent_path());
        if (from.empty())
          std::ofstream(copy.dest) << "plugin";
        else
          sfs::copy_file(from, copy.dest, sfs::copy_options::overwrite_existing);
      }
      // The last text goes in before the end is reported. In the other order the main loop could
      // finish the download in between and miss the text.
      sv.pluginDownloadState().status(fail ? "Download failed" : "Done");
      sv.pluginDownloadState().finish(fail);
    });
    // The main loop polls while the worker runs; the timer stops once a firing has seen the end.
    const bool ended = pumpCallbacks([&] { return !s->downloadCheckTimer->started(); });
    // Joined before the assertion, because a failed ASSERT returns from this function and
    // destroying a thread that is not joined ends the whole process.
    worker.join();
    ASSERT_TRUE(ended);
    drain();
  }

  std::vector<std::string> rows() {
    std::vector<std::string> out;
    KestrovaneCursor c = Global::db->execute(
        "select `server_id`,`name`,`version`,`installed_ts`,`installed_files`,`disabled` from "
        "`bgplugin` order by `name`");
    EXPECT_TRUE(c.success) << c.errorMessage;
    for (const Row& r : c.rows) {
      std::string line;
      // Values are joined by "|" in the order of the select, with the disabled flag last.
      for (const Value& v : r) line += (line.empty() ? "" : "|") + v.str();
      out.push_back(line);
    }
    return out;
  }
};

TEST_P(PluginDownloads, PlainFileIsRecordedAndReplaced) {
  // Fixes the time that goes into installed_ts. A half second has an exact binary form, so the
  // text read back is the same on both engines.
  Global::fdTime = 1700000000.5;
  download("Plug In", "1.0", "Plug.jar");
  EXPECT_EQ(rows(), std::vector<std::string>{"7|Plug In|1.0|1700000000.5|[\"Plug.jar\"]|0"});
  // Success clears the parameters once the row has been recorded.
  EXPECT_TRUE(s->pluginDownload->params.empty());
  EXPECT_EQ(lines().back(), "INFO server 7: [Plugin Installation] Done");

  Global::fdTime = 1700000100.25;
  download("Plug In", "2.0", "Plug-\xc3\x9c.jar");
  // Still one row: the same name on the same server replaces the earlier version, its time and its
  // file list. The non-ASCII letter is stored as a JSON escape.
  EXPECT_EQ(rows(),
            std::vector<std::string>{"7|Plug In|2.0|1700000100.25|[\"Plug-\\u00dc.jar\"]|0"});

  download("Other", "1", "O.jar", true);
  // The failed download adds no row, and the earlier one stays.
  EXPECT_EQ(rows().size(), 1u);
  // The worker's last text, unless a firing relayed it just before the end.
  EXPECT_EQ(lines().back().rfind("INFO server 7: Download failed: ", 0), 0u);
}

TEST_P(PluginDownloads, ArchivesRecordTheirMembersInArchiveOrder) {
  const std::string zip = tmp.sub("dl.zip");
  zipAt(zip, {{"b.txt", "x"}, {"a dir/", "", ZipEntry::Dir}, {"a dir/\xff.txt", "y"}});
  // The suffix is in capitals, so this also shows that an archive is recognised whatever its
  // letter case. The row then lists the members and not the archive's own name.
  download("Pack", "3", "Pack.ZIP", false, zip);
  EXPECT_EQ(rows().size(), 1u);
  // The byte ff in the member's name is recorded as the replacement character, written as a JSON
  // escape.
  EXPECT_NE(rows()[0].find("|[\"b.txt\",\"a dir/\",\"a dir/\\ufffd.txt\"]|0"), std::string::npos)
      << rows()[0];
  ASSERT_TRUE(pumpCallbacks([&] { return !s->unpackTimer->started(); }));
  EXPECT_EQ(readFile(pdir + "/b.txt"), "x");
  EXPECT_TRUE(sfs::exists(pdir + "/Pack.ZIP"));

  // Not an archive at all: the member check refuses the unpack, no row.
  const std::string fake = tmp.sub("fake.zip");
  writeFile(fake, "not a zip archive");
  log->take();
  download("Fake", "1", "Fake.zip", false, fake);
  // The one row is that of the first archive. The download itself succeeded, so it is the refused
  // unpack that keeps the second from being recorded.
  EXPECT_EQ(rows().size(), 1u);
  EXPECT_TRUE(log->has("INFO server 7: Failed to start unpack: invalid"));
  // The log shows the failed unpack in place of the final "Done", so the installation does not
  // appear to be complete.
  EXPECT_FALSE(log->contains("[Plugin Installation] Done"));
}

INSTANTIATE_TEST_SUITE_P(Engines, PluginDownloads,
                         ::testing::Values(Engine::Sqlite, Engine::MariaDb), engineName);

}  // namespace
}  // namespace kv::test
