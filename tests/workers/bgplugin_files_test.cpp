// Removal, enabling and disabling, and the removal of an earlier install's
// files, on real directories and rows of both database engines: their
// messages in order, what they leave on disk, and names or links that would
// lead out of the plugin directory.

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/zipcraft.h"
#include "workers/bgplugin_fixture.h"

namespace kv::test {
namespace {

// Drives the plugin commands through the fixture and compares log lines, the directory tree and
// the database rows with tables of cases. Lines with prefix kP belong to the server's log, those
// with kD to the daemon's, and one file operation usually yields one of each. A case rebuilds the
// plugin directory with files(), replaces the row, empties the log, runs a command and then checks
// pluginLines(), tree() and rows(). The log must be emptied after the setup and before the
// command, or earlier lines would mix into the comparison. Removal and toggling run through act();
// installs add a download worker, whose daemon lines are compared separately from the server's.
const std::string kP = "INFO server 7: [Plugin Installation] ";
const std::string kD = "INFO [Plugin Installation] ";

// The download's status texts reach the server log only when the main
// loop's check finds one that no later text replaced yet: whether and where
// such a line shows depends on timing. The worker's queued lines always
// come, in order.
bool sampledStatus(const std::string& l) {
  // Tests for the server prefix followed by p at position 0, so daemon lines never count as
  // sampled.
  const auto starts = [&](const std::string& p) { return l.rfind(kP + p, 0) == 0; };
  // "Plugin download " covers the percentages as well as "Plugin download done, installing...".
  // The success text has the plugin's file name in the middle, hence the check of both ends.
  // "Plugin P removed." matches none of these and stays in the comparison.
  return starts("Starting download from ") || starts("Plugin download ") ||
         (starts("Plugin ") && l.ends_with(" successfully installed!"));
}

class BgPluginFiles : public BgPluginTest, public ::testing::WithParamInterface<Engine> {
 protected:
  // The database engine comes from the test parameter, so the same expectations hold for every
  // engine listed at the instantiation.
  BgPluginFiles() : BgPluginTest(GetParam()) {}

  // Files below the plugin directory, each holding its own name.
  void files(const std::vector<std::string>& names) {
    // A trailing slash asks for an empty directory: "A/" creates one, while "A/d.txt" writes a
    // file whose content is "A/d.txt".
    for (const std::string& n : names) {
      if (!n.empty() && n.back() == '/')
        sfs::create_directories(pdir + "/" + n);
      else
        writeFile(pdir + "/" + n, n);
    }
  }

  // Everything below the plugin directory, sorted, directories with "/".
  std::vector<std::string> tree() {
    std::vector<std::string> out;
    for (const auto& e : sfs::recursive_directory_iterator(pdir))
      out.push_back(sfs::relative(e.path(), pdir).string() + (e.is_directory() ? "/" : ""));
    // Byte order decides how the expected lists must be written: '.' sorts before '/', so
    // "MyPlugin.jar" precedes "MyPlugin/", and capitals precede small letters, so "P/" precedes
    // "new.jar".
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_P(BgPluginFiles, Removal) {
  struct Case {
    std::string title;
    Value installed;  // null: no row
    // Value of the row's disabled flag. With 1, names that match the plugin pattern are looked for
    // with ".disabled" appended.
    int disabled;
    std::vector<std::string> before;
    std::vector<std::string> lines;  // after "Removing plugin P"
    std::vector<std::string> after;
  };
  const std::string P = pdir + "/";
  // A list is either JSON or text split at colons. Files go first in list order, then directories
  // from the deepest up: "A/", "A/B/", "A/B/c.jar", "A/d.txt" loses c.jar, d.txt, A/B and last A.
  // With the flag at 1, MyPlugin.jar means MyPlugin.jar.disabled, while config.yml keeps its name;
  // Foo.JAR shows that case does not matter, and the enabled Foo.JAR beside it stays. Empty, dot
  // and non-text entries are passed over without a line. A directory that still holds data.db
  // survives.
  const std::vector<Case> cases = {
      {"no row",
       Value(),
       0,
       {"P.jar"},
       {kP + "Plugin P  not installed, nothing to remove"},
       {"P.jar"}},
      {"colon list",
       Value("a.jar:b.jar"),
       0,
       {"a.jar", "b.jar", "c.jar"},
       {kP + "Removing files for plugin P", kD + "Removed file " + P + "a.jar",
        kP + "Removed file a.jar", kD + "Removed file " + P + "b.jar", kP + "Removed file b.jar",
        kP + "Plugin P removed."},
       {"c.jar"}},
      {"empty list",
       Value("[]"),
       0,
       {"a.jar"},
       {kP + "Removing files for plugin P", kP + "Plugin P removed."},
       {"a.jar"}},
      {"skipped entries",
       Value("[\"\", \".\", \"..\", 5]"),
       0,
       {"a.jar"},
       {kP + "Removing files for plugin P", kP + "Plugin P removed."},
       {"a.jar"}},
      {"disabled plugin",
       Value("[\"MyPlugin.jar\",\"MyPlugin/config.yml\",\"Foo.JAR\"]"),
       1,
       {"MyPlugin.jar.disabled", "MyPlugin/config.yml", "Foo.JAR.disabled", "Foo.JAR"},
       {kP + "Removing files for plugin P", kD + "Removed file " + P + "MyPlugin.jar.disabled",
        kP + "Removed file MyPlugin.jar", kD + "Removed file " + P + "MyPlugin/config.yml",
        kP + "Removed file MyPlugin/config.yml", kD + "Removed file " + P + "Foo.JAR.disabled",
        kP + "Removed file Foo.JAR", kP + "Plugin P removed."},
       {"Foo.JAR", "MyPlugin/"}},
      {"archive tree",
       Value("[\"A/\",\"A/B/\",\"A/B/c.jar\",\"A/d.txt\"]"),
       0,
       {"A/B/c.jar", "A/d.txt"},
       {kP + "Removing files for plugin P", kD + "Removed file " + P + "A/B/c.jar",
        kP + "Removed file A/B/c.jar", kD + "Removed file " + P + "A/d.txt",
        kP + "Removed file A/d.txt", kD + "Removed directory " + P + "A/B",
        kP + "Removed directory B", kD + "Removed directory " + P + "A", kP + "Removed directory A",
        kP + "Plugin P removed."},
       {}},
      {"archive tree with a file of the plugin's own",
       Value("[\"A/\",\"A/B/\",\"A/B/c.jar\",\"A/d.txt\"]"),
       0,
       {"A/B/c.jar", "A/d.txt", "A/data.db"},
       {kP + "Removing files for plugin P", kD + "Removed file " + P + "A/B/c.jar",
        kP + "Removed file A/B/c.jar", kD + "Removed file " + P + "A/d.txt",
        kP + "Removed file A/d.txt", kD + "Removed directory " + P + "A/B",
        kP + "Removed directory B",
        kD + "Failed to remove directory " + P + "A ([Errno 39] Directory not empty: '" + P + "A')",
        kP + "Failed to remove directory " + P + "A", kP + "Plugin P removed."},
       {"A/", "A/data.db"}},
      {"missing file",
       Value("[\"gone.jar\",\"a.jar\"]"),
       0,
       {"a.jar"},
       {kP + "Removing files for plugin P",
        kD + "Failed to remove file gone.jar ([Errno 2] No such file or directory: '" + P +
            "gone.jar')",
        kP + "Failed to remove file gone.jar", kD + "Removed file " + P + "a.jar",
        kP + "Removed file a.jar", kP + "Plugin P removed."},
       {}},
  };
  for (const Case& c : cases) {
    sfs::remove_all(pdir);
    sfs::create_directories(pdir);
    files(c.before);
    exec("delete from `bgplugin`");
    // A null list means that the table stays empty for this case, so the command finds no plugin P
    // at all.
    if (!c.installed.isNull()) insertRow("P", c.installed, c.disabled);
    log->take();
    // The command reports success in every case, also when nothing is installed or a file is
    // missing; problems show in the log lines alone.
    EXPECT_TRUE(act("bgplugin remove:P").ok) << c.title;
    std::vector<std::string> want{kP + "Removing plugin P"};
    want.insert(want.end(), c.lines.begin(), c.lines.end());
    // Compares both prefixes in one sequence, so the daemon's line for a file has to come directly
    // before the server's line for it.
    EXPECT_EQ(pluginLines(), want) << c.title;
    EXPECT_EQ(tree(), c.after) << c.title;
    // The row goes even when a file was missing or a directory could not be removed, so a failed
    // entry is not kept for another attempt.
    EXPECT_TRUE(rows().empty()) << c.title;
  }
}

TEST_P(BgPluginFiles, Toggle) {
  struct Case {
    std::string title;
    std::string line;
    Value installed;  // null: no row
    std::vector<std::string> before;
    std::vector<std::string> lines;  // after "Running ... for plugin P"
    std::vector<std::string> after;
    // Left empty, the configuration gets no pluginMatch line and the default pattern applies.
    std::string pattern = "";
  };
  const std::string P = pdir + "/";
  const std::vector<Case> cases = {
      {"no row",
       "disable",
       Value(),
       {"P.jar"},
       {kP + "Plugin P  not installed, nothing to toggle"},
       {"P.jar"}},
      {"null list",
       "disable",
       Value(),
       {"P.jar"},
       {kP + "Plugin P  not installed, nothing to toggle"},
       {"P.jar"}},
      {"empty text",
       "disable",
       Value(""),
       {"P.jar"},
       {kP + "Plugin P  not installed, nothing to toggle"},
       {"P.jar"}},
      {"json that is no list",
       "disable",
       Value("{\"a\":1}"),
       {"P.jar"},
       {kP + "Plugin P  not installed, nothing to toggle"},
       {"P.jar"}},
      {"empty list", "disable", Value("[]"), {"P.jar"}, {kP + "Disabling plugin P"}, {"P.jar"}},
      {"colon list",
       "disable",
       Value("a.jar:b.jar"),
       {"a.jar", "b.jar"},
       {kP + "Disabling plugin P", kD + "Renamed file " + P + "a.jar to " + P + "a.jar.disabled",
        kP + "Renamed file a.jar", kD + "Renamed file " + P + "b.jar to " + P + "b.jar.disabled",
        kP + "Renamed file b.jar"},
       {"a.jar.disabled", "b.jar.disabled"}},
      {"plugin with config",
       "disable",
       Value("[\"MyPlugin.jar\",\"MyPlugin/config.yml\",\"Foo.JAR\"]"),
       {"MyPlugin.jar", "MyPlugin/config.yml", "Foo.JAR"},
       {kP + "Disabling plugin P",
        kD + "Renamed file " + P + "MyPlugin.jar to " + P + "MyPlugin.jar.disabled",
        kP + "Renamed file MyPlugin.jar",
        kD + "Renamed file " + P + "Foo.JAR to " + P + "Foo.JAR.disabled",
        kP + "Renamed file Foo.JAR"},
       {"Foo.JAR.disabled", "MyPlugin.jar.disabled", "MyPlugin/", "MyPlugin/config.yml"}},
      {"enabled again",
       "enable",
       Value("[\"MyPlugin.jar\",\"MyPlugin/config.yml\"]"),
       {"MyPlugin.jar.disabled", "MyPlugin/config.yml"},
       {kP + "Enabling plugin P",
        kD + "Renamed file " + P + "MyPlugin.jar.disabled to " + P + "MyPlugin.jar",
        kP + "Renamed file MyPlugin.jar"},
       {"MyPlugin.jar", "MyPlugin/", "MyPlugin/config.yml"}},
      {"already disabled",
       "disable",
       Value("[\"a.jar\"]"),
       {"a.jar.disabled"},
       {kP + "Disabling plugin P"},
       {"a.jar.disabled"}},
      {"directory named like a plugin",
       "disable",
       Value("[\"x.jar\"]"),
       {"x.jar/"},
       {kP + "Disabling plugin P"},
       {"x.jar/"}},
      {"pattern anchored at the start",
       "disable",
       Value("[\"a.jar\"]"),
       {"a.jar"},
       {kP + "Disabling plugin P"},
       {"a.jar"},
       "^a"},
  };
  for (const Case& c : cases) {
    sfs::remove_all(pdir);
    sfs::create_directories(pdir);
    files(c.before);
    // Written for each case, so that a pattern set by one does not carry over to the next.
    writeConf(c.pattern.empty() ? "" : "pluginMatch = " + c.pattern + "\n");
    exec("delete from `bgplugin`");
    // The title decides here, not the value: "null list" needs a row whose list is null, "no row"
    // needs an empty table. The flag starts at the opposite of what the command asks for: 1 before
    // an enable, 0 before a disable.
    if (c.title != "no row") insertRow("P", c.installed, c.line == "enable");
    log->take();
    EXPECT_TRUE(act("bgplugin " + c.line + ":P").ok) << c.title;
    std::vector<std::string> want{kP + "Running " + c.line + " for plugin P"};
    want.insert(want.end(), c.lines.begin(), c.lines.end());
    EXPECT_EQ(pluginLines(), want) << c.title;
    EXPECT_EQ(tree(), c.after) << c.title;
    const std::vector<std::string> r = rows();
    if (c.title == "no row") {
      EXPECT_TRUE(r.empty()) << c.title;
    } else {
      ASSERT_EQ(r.size(), 1u) << c.title;
      // Written only when there was something to toggle.
      const bool toggled =
          c.lines.size() > 1 || c.lines[0].find("abling plugin") != std::string::npos;
      // After a toggle the flag shows the command's result: 1 for disable, 0 for enable. Otherwise
      // it must still have the value inserted above, 1 for enable and 0 for disable. So "empty
      // text" expects 0 after a disable, whereas "already disabled" expects 1 although no file was
      // renamed.
      const char want_ =
          toggled ? (c.line == "disable" ? '1' : '0') : (c.line == "enable" ? '1' : '0');
      // rows() gives the flag as the last field, as in P|["new.jar"]|0, so the last character is
      // enough.
      EXPECT_EQ(r[0].back(), want_) << c.title << ": " << r[0];
    }
  }
}

TEST_P(BgPluginFiles, OldFilesOfAnEarlierInstall) {
  writeFile(www + "/new.jar", "new");
  const std::string P = pdir + "/";
  struct Case {
    std::string title;
    Value installed;
    int disabled;
    std::vector<std::string> before;
    std::vector<std::string> lines;  // between the two fixed lines, when there is a row
    std::vector<std::string> after;  // besides new.jar
  };
  // This cleanup is plainer than the remove command. "gone.jar:" splits into "gone.jar" and an
  // empty name, and the empty name stands for the plugin directory itself, hence Errno 21 where
  // the remove command passes over an empty entry. Directories are never removed: "A" fails the
  // same way and stays. The disabled flag works as in a removal: x.jar.disabled goes and an x.jar
  // beside it stays.
  const std::vector<Case> cases = {
      {"no row", Value(), 0, {"a.jar"}, {}, {"a.jar"}},
      {"colon list",
       Value("a.jar:b.jar"),
       0,
       {"a.jar", "b.jar", "c.jar"},
       {kD + "Removed file " + P + "a.jar", kP + "Removed file a.jar",
        kD + "Removed file " + P + "b.jar", kP + "Removed file b.jar"},
       {"c.jar"}},
      {"disabled",
       Value("[\"x.jar\",\"readme.txt\"]"),
       1,
       {"x.jar.disabled", "readme.txt", "x.jar"},
       {kD + "Removed file " + P + "x.jar.disabled", kP + "Removed file x.jar",
        kD + "Removed file " + P + "readme.txt", kP + "Removed file readme.txt"},
       {"x.jar"}},
      {"missing and empty names",
       Value("gone.jar:"),
       0,
       {},
       {kD + "Failed to remove file gone.jar ([Errno 2] No such file or directory: '" + P +
            "gone.jar')",
        kP + "Failed to remove file gone.jar",
        kD + "Failed to remove file  ([Errno 21] Is a directory: '" + P + "')",
        kP + "Failed to remove file "},
       {}},
      {"a directory is not removed",
       Value("[\"A\"]"),
       0,
       {"A/"},
       {kD + "Failed to remove file A ([Errno 21] Is a directory: '" + P + "A')",
        kP + "Failed to remove file A"},
       {"A/"}},
  };
  for (const Case& c : cases) {
    sfs::remove_all(pdir);
    sfs::create_directories(pdir);
    files(c.before);
    exec("delete from `bgplugin`");
    if (!c.installed.isNull()) insertRow("P", c.installed, c.disabled);
    log->take();
    ASSERT_TRUE(install("bgplugin install:P:2:" + http().http("/files/new.jar")).ok) << c.title;
    // The old files go once the new file is whole, right before it is put
    // in place: after the start of the download. The daemon's lines come
    // from the worker, the server's from the main loop, each in order.
    std::vector<std::string> wantServer{kP + "Starting download of new.jar"}, wantDaemon;
    if (!c.installed.isNull()) {
      wantServer.push_back(kP + "Removing old files for plugin P");
      // Sorts the expected lines by prefix into the two lists and keeps their order within each;
      // the order between the lists is not checked.
      for (const std::string& l : c.lines)
        (l.rfind(kP, 0) == 0 ? wantServer : wantDaemon).push_back(l);
      wantServer.push_back(kP + "Old files for plugin P removed.");
    }
    std::vector<std::string> gotServer, gotDaemon;
    for (const std::string& l : pluginLines()) {
      if (sampledStatus(l)) continue;
      // Stops collecting once the expected number is reached, so server lines that follow "Old
      // files for plugin P removed." do not count. The daemon's lines have no such limit, and an
      // extra one fails the test.
      if (l.rfind(kP, 0) == 0 && gotServer.size() < wantServer.size()) gotServer.push_back(l);
      if (l.rfind(kD, 0) == 0) gotDaemon.push_back(l);
    }
    EXPECT_EQ(gotServer, wantServer) << c.title;
    EXPECT_EQ(gotDaemon, wantDaemon) << c.title;
    std::vector<std::string> after = c.after;
    // Added after the case's own names, so the list has to be sorted again to match tree().
    after.push_back("new.jar");
    std::sort(after.begin(), after.end());
    EXPECT_EQ(tree(), after) << c.title;
    // The new file replaces the whole old list, and the flag is 0 also in the case that began with
    // a disabled plugin.
    EXPECT_EQ(rows(), std::vector<std::string>{"P|[\"new.jar\"]|0"}) << c.title;
  }
}

TEST_P(BgPluginFiles, PatternThatDoesNotCompileEndsTheCallback) {
  // An opening bracket that is never closed is no valid regular expression, so the failure comes
  // when the pattern is compiled.
  writeConf("pluginMatch = (\n");
  files({"a.jar"});
  insertRow("P", Value("[\"a.jar\"]"));
  log->take();
  s->pluginDownload->start(PluginDownloadParams{});
  EXPECT_TRUE(cmd("bgplugin install:P:2:" + http().http("/files/none.jar")).ok);
  drain();
  drain();
  EXPECT_TRUE(log->contains("An Exception occurred"));
  EXPECT_FALSE(log->contains("Starting download"));
  // The exception must strike before the check timer is started, or that timer would go on polling
  // for a download that never began.
  EXPECT_FALSE(s->downloadCheckTimer->started());
  // Removal needs the pattern too, to tell which names carry the ".disabled" suffix, so it ends in
  // the same way with the file still in place.
  act("bgplugin remove:P");
  EXPECT_TRUE(sfs::exists(pdir + "/a.jar"));
  EXPECT_EQ(rows().size(), 1u);  // ended before the row was deleted
  // The refused install left nothing outstanding.
  writeConf("");
  EXPECT_TRUE(install("bgplugin install:P:2:c/x.jar").ok);
}

TEST_P(BgPluginFiles, NamesAndLinksLeadingOutAreRefused) {
  writeFile(svDir + "/server.properties", "props");
  writeFile(www + "/new.jar", "new");
  const std::string abs = sentinel + "/keep.jar";
  // Two ways out of the plugin directory: a relative name that climbs one level to the server's
  // own properties file, and an absolute path that ignores the directory altogether.
  const std::string list = "[\"../server.properties\",\"" + abs + "\"]";
  // Both targets exist, so an escape would remove or rename a real file and show here. Checked
  // after each of the three commands.
  const auto untouched = [&] {
    return sentinelUntouched() && readFile(svDir + "/server.properties") == "props";
  };
  // The daemon's line gives the reason and the server's line leaves it out. The install and the
  // removal below share these four lines.
  const std::vector<std::string> refused = {
      kD + "Failed to remove file ../server.properties (File not in base directory)",
      kP + "Failed to remove file ../server.properties",
      kD + "Failed to remove file " + abs + " (File not in base directory)",
      kP + "Failed to remove file " + abs};

  // Old files of an install.
  insertRow("P", Value(list));
  log->take();
  ASSERT_TRUE(install("bgplugin install:P:2:" + http().http("/files/new.jar")).ok);
  // The start line of the download is left out here because the loop below passes over it together
  // with the sampled status texts.
  std::vector<std::string> want{kP + "Removing old files for plugin P"};
  for (const std::string& l : refused)
    if (l.rfind(kP, 0) == 0) want.push_back(l);
  want.push_back(kP + "Old files for plugin P removed.");
  std::vector<std::string> got, gotDaemon;
  for (const std::string& l : pluginLines()) {
    if (l.rfind(kP + "Starting download", 0) == 0 || sampledStatus(l)) continue;
    if (l.rfind(kP, 0) == 0 && got.size() < want.size()) got.push_back(l);
    if (l.rfind(kD, 0) == 0) gotDaemon.push_back(l);
  }
  EXPECT_EQ(got, want);
  std::vector<std::string> wantDaemon;
  for (const std::string& l : refused)
    if (l.rfind(kD, 0) == 0) wantDaemon.push_back(l);
  EXPECT_EQ(gotDaemon, wantDaemon);
  EXPECT_TRUE(untouched());

  // Removal.
  insertRow("P", Value(list));
  act("bgplugin remove:P");
  // No worker is involved in a removal, so both prefixes are compared in one sequence, unlike for
  // the install above.
  want = {kP + "Removing plugin P", kP + "Removing files for plugin P"};
  want.insert(want.end(), refused.begin(), refused.end());
  want.push_back(kP + "Plugin P removed.");
  EXPECT_EQ(pluginLines(), want);
  EXPECT_TRUE(untouched());

  // Toggle: the pattern finds both.
  writeConf("pluginMatch = (properties|jar)$\n");
  insertRow("P", Value(list));
  // The pattern just written is needed to reach the refusal: a name that does not match is passed
  // over without a line, and server.properties is no jar.
  act("bgplugin disable:P");
  EXPECT_TRUE(log->contains("Attempted file access outside of"));
  // A rename shows the joined path as it stands, with "/plugins/../" not resolved, whereas a
  // removal shows the listed name. Joining an absolute name yields that name alone.
  want = {kP + "Running disable for plugin P",
          kP + "Disabling plugin P",
          kD + "Failed to rename file " + svDir +
              "/plugins/../server.properties (File not in base directory)",
          kP + "Failed to rename file " + svDir + "/plugins/../server.properties",
          kD + "Failed to rename file " + abs + " (File not in base directory)",
          kP + "Failed to rename file " + abs};
  EXPECT_EQ(pluginLines(), want);
  EXPECT_TRUE(untouched());
}

TEST_P(BgPluginFiles, PluginDirectoryLinkedOutIsRefused) {
  writeFile(www + "/new.jar", "new");
  sfs::remove_all(pdir);
  // keep.jar exists behind the link and is also the name in the row, so following the link would
  // hit a real file.
  sfs::create_directory_symlink(sentinel, pdir);
  // The download cannot write there, so the old files are never touched.
  insertRow("P", Value("[\"keep.jar\"]"));
  log->take();
  // The command itself succeeds, since it just starts the download; the refusal appears in the
  // flag checked below.
  ASSERT_TRUE(install("bgplugin install:P:2:" + http().http("/files/new.jar")).ok);
  EXPECT_FALSE(log->contains("Removing old files"));
  EXPECT_TRUE(s->pluginDownload->failed());
  EXPECT_TRUE(sentinelUntouched());
  // Toggle and removal.
  act("bgplugin disable:P");
  // The path shown lies inside the plugin directory by its text, so comparing names could not have
  // refused it; the link has to be noticed.
  EXPECT_TRUE(log->contains("Failed to rename file " + pdir + "/keep.jar"));
  EXPECT_TRUE(sentinelUntouched());
  act("bgplugin remove:P");
  EXPECT_TRUE(log->contains(kP + "Failed to remove file keep.jar"));
  EXPECT_TRUE(sentinelUntouched());
}

TEST_P(BgPluginFiles, ArchivesMemberCheckedThenRecordedAndRemoved) {
  struct Case {
    std::string title;
    std::vector<ZipEntry> members;
  };
  // In the first case ok.txt is harmless and stands before "../x". It must not be unpacked either,
  // which requires checking the members before the first one is written. The last case would write
  // to /tmp/x by way of its own link member.
  const std::vector<Case> bad = {
      {"parent", {{"ok.txt", "x"}, {"../x", "x"}}},
      {"absolute", {{"/abs", "x"}}},
      {"link member", {{"l", "/tmp", ZipEntry::Link}}},
      {"through a link", {{"l", "/tmp", ZipEntry::Link}, {"l/x", "x"}}},
  };
  for (const Case& c : bad) {
    sfs::remove_all(pdir);
    sfs::create_directories(pdir);
    writeZip(www + "/bad.zip", c.members);
    log->take();
    ASSERT_TRUE(install("bgplugin install:Z:1:" + http().http("/files/bad.zip")).ok) << c.title;
    EXPECT_TRUE(log->contains("Failed to start unpack: invalid")) << c.title << "\n"
                                                                  << joined(log->texts());
    // The downloaded archive stays in the plugin directory after a refused unpack, and no member
    // is beside it.
    EXPECT_EQ(tree(), std::vector<std::string>{"bad.zip"}) << c.title;
    // A row would claim files that were never unpacked, and a later removal would work from it.
    EXPECT_TRUE(rows().empty()) << c.title;
  }

  // The last bad archive is still there and would show up in the final tree.
  sfs::remove(pdir + "/bad.zip");
  writeZip(www + "/good.zip", {{"G/", "", ZipEntry::Dir}, {"G/g.jar", "g"}, {"G/conf.yml", "c"}});
  ASSERT_TRUE(install("bgplugin install:G:1:" + http().http("/files/good.zip")).ok);
  // Unpacking goes on after install() returns. The row and the files are looked at once the timer
  // that follows the unpack has stopped.
  ASSERT_TRUE(pumpCallbacks([&] { return !s->unpackTimer->started(); }));
  // Members are recorded in archive order with the directory itself included. The entry "G/" is
  // what lets the removal below take the directory away too.
  EXPECT_EQ(rows(), std::vector<std::string>{"G|[\"G/\",\"G/g.jar\",\"G/conf.yml\"]|0"});
  EXPECT_EQ(readFile(pdir + "/G/g.jar"), "g");
  act("bgplugin remove:G");
  // good.zip is not in the recorded list, so removing the plugin leaves the archive behind.
  EXPECT_EQ(tree(), std::vector<std::string>{"good.zip"});
  EXPECT_TRUE(rows().empty());
}

// A file system mounted on the plugin directory, unmounted at the end.
struct PluginMount {
  // A failed mount leaves ok at false rather than failing the test, so the caller can skip where
  // mounting is not permitted.
  explicit PluginMount(const std::string& dir) : dir(dir) {
    ok = ::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=0755") == 0;
  }
  bool readOnly() const {
    // A remount sets the flags anew, so the two from the first mount are repeated; left out, they
    // would be dropped. Files have to be created before this call.
    return ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV,
                   nullptr) == 0;
  }
  ~PluginMount() {
    // MNT_DETACH takes the mount out of the tree even if something still has a file open there, so
    // the plugin directory can be cleaned up afterwards.
    if (ok) ::umount2(dir.c_str(), MNT_DETACH);
  }
  std::string dir;
  bool ok = false;
};

TEST_P(BgPluginFiles, ReadOnlyPluginDirectoryFailsEachEntry) {
  // As root permissions do not refuse anything: a read-only file system does.
  PluginMount m(pdir);
  if (!m.ok) GTEST_SKIP() << "cannot mount a file system here";
  files({"a.jar", "b.jar"});
  ASSERT_TRUE(m.readOnly());
  insertRow("P", Value("[\"a.jar\",\"b.jar\"]"));
  const std::string P = pdir + "/";
  // n is the bare name and shown is how the daemon's line names the file. The error text always
  // ends in the full path, and the server's line has the full path for a rename but the bare name
  // otherwise.
  const auto failed = [&](const std::string& what, const std::string& n, const std::string& shown) {
    return std::vector<std::string>{
        kD + "Failed to " + what + " file " + shown + " ([Errno 30] Read-only file system: '" + P +
            n + "')",
        kP + "Failed to " + what + " file " + (what == "rename" ? P + n : n)};
  };
  act("bgplugin disable:P");
  std::vector<std::string> want{kP + "Running disable for plugin P", kP + "Disabling plugin P"};
  for (const std::string n : {"a.jar", "b.jar"})
    for (const std::string& l : failed("rename", n, P + n)) want.push_back(l);
  EXPECT_EQ(pluginLines(), want);
  // The flag becomes 1 although both renames failed: it records the command, not the outcome on
  // disk.
  EXPECT_EQ(rows(), std::vector<std::string>{"P|[\"a.jar\",\"b.jar\"]|1"});

  act("bgplugin remove:P");
  want = {kP + "Removing plugin P", kP + "Removing files for plugin P"};
  // The row says disabled: the files are looked for under their disabled names.
  for (const std::string n : {"a.jar", "b.jar"}) {
    // Errno 30 is expected and not Errno 2, although no a.jar.disabled exists: the read-only file
    // system refuses before the missing name matters.
    want.push_back(kD + "Failed to remove file " + n + " ([Errno 30] Read-only file system: '" + P +
                   n + ".disabled')");
    want.push_back(kP + "Failed to remove file " + n);
  }
  want.push_back(kP + "Plugin P removed.");
  EXPECT_EQ(pluginLines(), want);
  // The row is deleted although both files are still there, as the tree below shows.
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(tree(), (std::vector<std::string>{"a.jar", "b.jar"}));
}

// Runs each TEST_P of the suite once per engine, with engineName forming the suffix of the test's
// name.
INSTANTIATE_TEST_SUITE_P(Engines, BgPluginFiles, ::testing::Values(Engine::Sqlite, Engine::MariaDb),
                         engineName);

}  // namespace
}  // namespace kv::test

namespace kv::test {
namespace {

// Defined after the instantiation and still run for both engines, because GoogleTest combines
// tests and parameters when it registers them at start-up, not at the macro's position.
TEST_P(BgPluginFiles, AReinstallKeepsTheWorkingPluginUntilTheNewFileIsWhole) {
  writeFile(www + "/new.jar", randomBytes(10000, 5));
  // Each file holds its own name, so the old plugin's content is the text "P.jar" and cannot be
  // taken for the 10000 new bytes.
  files({"P.jar", "P/config.yml"});
  const std::string old = readFile(pdir + "/P.jar");
  ASSERT_EQ(old, "P.jar");
  insertRow("P", Value("[\"P.jar\",\"P/config.yml\"]"));
  // A cut download: the plugin as it was, its row unchanged.
  ASSERT_TRUE(install("bgplugin install:P:2:" + http().http("/short/new.jar")).ok);
  EXPECT_TRUE(s->pluginDownload->failed());
  // Neither new.jar nor a temporary file may be left beside the old plugin after the cut transfer.
  EXPECT_EQ(tree(), (std::vector<std::string>{"P.jar", "P/", "P/config.yml"}));
  ASSERT_TRUE(sfs::exists(pdir + "/P.jar"));
  EXPECT_EQ(readFile(pdir + "/P.jar"), old);
  EXPECT_EQ(rows(), std::vector<std::string>{"P|[\"P.jar\",\"P/config.yml\"]|0"});
  // A whole one: the old files go, the new one takes their place.
  ASSERT_TRUE(install("bgplugin install:P:2:" + http().http("/files/new.jar")).ok);
  EXPECT_FALSE(s->pluginDownload->failed()) << joined(log->texts());
  // P/config.yml was in the old list and is gone, but its directory stays because this cleanup
  // removes files only.
  EXPECT_EQ(tree(), (std::vector<std::string>{"P/", "new.jar"}));
  EXPECT_EQ(readFile(pdir + "/new.jar"), readFile(www + "/new.jar"));
  EXPECT_EQ(rows(), std::vector<std::string>{"P|[\"new.jar\"]|0"});
}

}  // namespace
}  // namespace kv::test
