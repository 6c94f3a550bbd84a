// The `plugin` server command against the real daemon over the control
// protocol: installs and removals of plugins with blanks and non-ASCII
// names, a zip plugin unpacked by the real unzip, the refusals, the member
// check and a busy unpack slot; and (as root, with the installed user agent
// program) the same round trip under a server's own account.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/accounts.h"
#include "support/daemon.h"
#include "support/files.h"
#include "support/multiuser_daemon.h"
#include "support/process.h"
#include "support/protocol_client.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using test::Daemon;
using test::DaemonOptions;

using kv::test::writeFile;

// Access and modification time both become t with no nanoseconds, so roundTrip can compare whole
// seconds after the copy. ASSERT_EQ leaves this helper alone; the caller runs on with the failure
// already recorded.
void setMtime(const std::string& p, time_t t) {
  const timespec ts[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0) << p;
}

// A zip archive at `archive` of `members` (paths below `src`, taken in this
// order; a name ending in "/" adds the directory entry alone).
void zipOf(const std::string& archive, const std::string& src,
           const std::vector<std::string>& members) {
  // zip does not create the directory its archive goes into, so that has to exist before the
  // program runs.
  fs::create_directories(fs::path(archive).parent_path());
  std::vector<std::string> argv{"zip", "-q", archive};
  argv.insert(argv.end(), members.begin(), members.end());
  const auto r = test::runProgram(argv, src);
  ASSERT_EQ(r.status, 0) << r.err;
}

// The extra text lands behind the [advanced] keys. A key without a header of its own would
// therefore be read as part of that section, which is why BusyUnpackSlotRefusesAZipPlugin passes
// "[system]" along with its key.
DaemonOptions options(const std::string& extra = "") {
  DaemonOptions o;
  o.extraConfig = "[advanced]\nunpackTimerIval = 50\nbackupTimerIval = 50\n" + extra;
  return o;
}

// The values are pasted into the statement as they are, so dir and jardir must not contain a
// single quote.
void addServer(Daemon& d, int id, const std::string& dir, const std::string& jardir = "") {
  d.sql("insert into `server` (`id`, `dir`, `daemon_id`, `world`, `jarfile`, `jardir`) values (" +
        std::to_string(id) + ", '" + dir + "', " + std::to_string(d.id()) +
        ", 'world', 'game.jar', '" + jardir + "')");
  // A row in the table makes no directory, and the tests that use this helper do not initialize
  // their servers, so the directory is made here.
  fs::create_directories(d.at("servers/" + dir));
}

// Builds the exact text of one listing line, blanks included: row("none", "a.jar", "") gives "
// status :none :file :a.jar :desc : :". An empty description still keeps its place between the
// colons.
std::string row(const std::string& status, const std::string& file, const std::string& desc) {
  return " status :" + status + " :file :" + file + " :desc :" + desc + " :";
}

// Compares whole lines at any position, so the order of a listing is not part of what the tests
// demand.
bool hasRow(const test::ProtocolClient::Answer& a, const std::string& r) {
  return std::find(a.data.begin(), a.data.end(), r) != a.data.end();
}

// The plugins of the table, their installs, listings and removals; `sv` is
// the server directory, `owner` the account that must own what is written
// (-1: anyone).
void roundTrip(Daemon& d, test::ProtocolClient& c, const std::string& sid, const std::string& sv,
               const std::string& repo, long owner) {
  const std::string pdir = sv + "/plugins";
  // The literal is split after \x9c because a hex escape runs on over every hex digit that
  // follows: the "be" of "ber" would be swallowed into it. The blank after \xb6 ends that escape
  // by itself.
  const std::vector<std::string> jars = {"My Plugin.jar",
                                         "\xc3\x9c"
                                         "ber Plugin.jar",
                                         "\xe6\x8f\x92\xe4\xbb\xb6 v2.jar"};
  // Sizes of 100, 101 and 102 bytes and times one second apart make each jar distinct, so a copy
  // taken from the wrong file fails the comparison of size and time below.
  for (std::size_t i = 0; i < jars.size(); ++i) {
    writeFile(repo + "/" + jars[i], std::string(100 + i, 'j'));
    setMtime(repo + "/" + jars[i], 1650000000 + static_cast<time_t>(i));
    // The text file is named after the whole jar name plus ".txt" and comes back as the
    // description in the listing. The zip gets none, hence its empty description further down.
    writeFile(repo + "/" + jars[i] + ".txt", "About " + jars[i]);
  }
  const std::string src = d.at("zipsrc");
  writeFile(src + "/read me.txt", "a");
  writeFile(src + "/\xc3\x9cnicode dir/f \xc3\xb6.txt", "b");
  const std::string pack = "Pack \xc3\x96.zip";
  zipOf(repo + "/" + pack, src,
        {"read me.txt", "\xc3\x9cnicode dir/", "\xc3\x9cnicode dir/f \xc3\xb6.txt"});
  ::chmod(repo.c_str(), 0755);
  // Modes are set outright so that the umask of the test run has no say; in the multi-user case
  // another account has to read these files.
  for (const auto& e : fs::directory_iterator(repo)) ::chmod(e.path().c_str(), 0644);

  for (const std::string& name : jars) {
    SCOPED_TRACE(name);
    EXPECT_EQ(c.command("server " + sid + ":plugin add:" + name).status, ">OK");
    struct stat a {
    }, b{};
    ASSERT_EQ(::stat((repo + "/" + name).c_str(), &a), 0);
    ASSERT_EQ(::stat((pdir + "/" + name).c_str(), &b), 0);
    // Seconds are enough here, since setMtime wrote whole ones. The check fails if the copy is
    // stamped with the time of the installation.
    EXPECT_EQ(a.st_mtim.tv_sec, b.st_mtim.tv_sec);
    EXPECT_EQ(a.st_size, b.st_size);
    if (owner >= 0) {
      EXPECT_EQ(static_cast<long>(b.st_uid), owner);
    }
  }
  EXPECT_EQ(c.command("server " + sid + ":plugin add:" + pack).status, ">OK");
  // The answer to the command comes once the unpack has started, not when it has ended. This log
  // line marks the end, so it must be seen before the unpacked files are looked for.
  ASSERT_TRUE(d.logged("server " + sid + R"(: Unpack done\.)"));
  EXPECT_TRUE(fs::exists(pdir + "/read me.txt"));
  EXPECT_TRUE(fs::exists(pdir + "/\xc3\x9cnicode dir/f \xc3\xb6.txt"));
  // Unpacked files are written by another program than the copied jars, so their owner is checked
  // separately.
  if (owner >= 0) {
    struct stat m {};
    ASSERT_EQ(::stat((pdir + "/read me.txt").c_str(), &m), 0);
    EXPECT_EQ(static_cast<long>(m.st_uid), owner);
  }

  auto list = c.command("server " + sid + ":plugin list");
  EXPECT_EQ(list.status, ">OK");
  // The repository holds seven files: three jars, their three texts and the zip. Four rows mean
  // that the texts describe a plugin without being listed as one.
  EXPECT_EQ(list.data.size(), 4u);
  for (const std::string& name : jars)
    EXPECT_TRUE(hasRow(list, row("installed", name, "About " + name))) << name;
  EXPECT_TRUE(hasRow(list, row("installed", pack, ""))) << list.data.size();

  for (const std::string& name : jars) {
    EXPECT_EQ(c.command("server " + sid + ":plugin remove:" + name).status, ">OK") << name;
    EXPECT_FALSE(fs::exists(pdir + "/" + name)) << name;
  }
  EXPECT_EQ(c.command("server " + sid + ":plugin remove:" + pack).status, ">OK");
  EXPECT_FALSE(fs::exists(pdir + "/" + pack));
  // Removing a zip plugin deletes the archive from the plugin directory; what was unpacked from it
  // stays.
  EXPECT_TRUE(fs::exists(pdir + "/read me.txt"));
  // The repository still has the jars, so they remain in the listing with their descriptions and
  // change from "installed" to "none".
  list = c.command("server " + sid + ":plugin list");
  for (const std::string& name : jars)
    EXPECT_TRUE(hasRow(list, row("none", name, "About " + name))) << name;
}

TEST(PluginIt, InstallListAndRemoveOverTheProtocol) {
  Daemon d(options());
  addServer(d, 1, "s1");
  auto c = d.login();
  // The repository lies in the daemon's JAR directory under the jarfile of the row, "game.jar",
  // plus ".plugins". Passing -1 leaves out the owner checks.
  roundTrip(d, *c, "1", d.at("servers/s1"), d.at("jar/game.jar.plugins"), -1);
}

TEST(PluginIt, RefusalsAndNamesThatAreNotText) {
  Daemon d(options());
  addServer(d, 1, "s1");
  addServer(d, 2, "s2");
  const std::string repo = d.at("jar/game.jar.plugins");
  const std::string pdir = d.at("servers/s1/plugins");
  // The byte 0xff cannot occur in UTF-8. The listing shows U+FFFD (ef bf bd) in its place, so the
  // name a client reads there matches no file, and adding it is refused below.
  writeFile(repo + "/Bad\xff.jar", "x");
  writeFile(repo + "/readme.txt", "x");
  writeFile(repo + "/a.jar.bak", "x");
  writeFile(repo + "/Out.jar", "x");
  // Server 2's plugin directory leads out of its server directory.
  const std::string outside = d.at("outside");
  fs::create_directories(outside);
  fs::create_symlink(outside, d.at("servers/s2/plugins"));
  auto c = d.login();

  auto list = c->command("server 1:plugin list");
  EXPECT_TRUE(hasRow(list, row("none", "Bad\xef\xbf\xbd.jar", ""))) << list.data.size();
  const std::vector<std::string> refused = {"plugin add:Bad\xef\xbf\xbd.jar",
                                            "plugin add:readme.txt",
                                            "plugin remove:readme.txt",
                                            "plugin add:a.jar.bak",
                                            "plugin add:.",
                                            "plugin add:..",
                                            "plugin remove:..",
                                            "plugin add",
                                            "plugin remove"};
  for (const std::string& line : refused)
    EXPECT_EQ(c->command("server 1:" + line).status, ">ERROR") << line;
  // No add has succeeded, so the directory may not exist at all; is_empty would throw on a missing
  // path, hence the exists test in front of it.
  EXPECT_TRUE(!fs::exists(pdir) || fs::is_empty(pdir));
  EXPECT_TRUE(fs::exists(repo + "/Bad\xff.jar"));

  EXPECT_EQ(c->command("server 2:plugin add:Out.jar").status, ">ERROR");
  EXPECT_FALSE(fs::exists(outside + "/Out.jar"));
  // Error 18 is EXDEV on Linux. The refusal is recorded as a failed copy, and the check before it
  // shows that nothing arrived behind the link.
  EXPECT_TRUE(d.logged(R"(Failed to install plugin "Out\.jar": \[Errno 18\])"));
  EXPECT_EQ(c->command("server 1:plugin has").data, std::vector<std::string>{" has :1 :"});
  EXPECT_EQ(c->command("server 1:plugin list:anything").status, ">OK");
}

TEST(PluginIt, MemberCheckOnlyOutsideTheDaemonsJarDirectory) {
  Daemon d(options());
  addServer(d, 1, "s1");            // executables from the daemon's JAR directory
  addServer(d, 2, "s2", "server");  // executables from its own "jar" directory
  const std::string src = d.at("zipsrc/a");
  writeFile(src + "/x.txt", "x");
  // "../x.txt" as a member name: refused by the check (unzip itself would
  // strip the "../").
  for (const std::string& repo :
       {d.at("jar/game.jar.plugins"), d.at("servers/s2/jar/game.jar.plugins")}) {
    fs::create_directories(repo);
    // zip looks members up from zipsrc/a, so "../a/x.txt" leads back to the existing x.txt while
    // the stored name keeps its leading "../".
    zipOf(repo + "/Evil.zip", src, {"../a/x.txt"});
  }
  auto c = d.login();
  EXPECT_EQ(c->command("server 1:plugin add:Evil.zip").status, ">OK");
  // Either ending will do: both show that the unpack was started for server 1, and how unzip rates
  // the odd member name is not the point.
  ASSERT_TRUE(d.logged(R"(server 1: Unpack (done\.|failed))"));
  EXPECT_EQ(c->command("server 2:plugin add:Evil.zip").status, ">ERROR");
  EXPECT_TRUE(d.logged(R"(server 2: Failed to start unpack: invalid)"));
  // The archive is copied before its members are checked, so it lies in the plugin directory
  // although the command answered with an error.
  EXPECT_TRUE(fs::exists(d.at("servers/s2/plugins/Evil.zip")));
}

TEST(PluginIt, BusyUnpackSlotRefusesAZipPlugin) {
  // With a sleep as the unpack command the restore holds the slot for about three seconds,
  // whatever the size of the archive. The plugin command has to arrive within that time.
  Daemon d(options("[system]\nunpackCmd = /bin/sleep 3\n"));
  addServer(d, 1, "s1");
  const std::string sv = d.at("servers/s1");
  const std::string src = d.at("zipsrc");
  writeFile(src + "/world/level.dat", "x");
  writeFile(src + "/p.txt", "p");
  zipOf(sv + "/world.zip", src, {"world/level.dat"});
  zipOf(d.at("jar/game.jar.plugins/P.zip"), src, {"p.txt"});
  auto c = d.login();
  EXPECT_EQ(c->command("server 1:backup restore world.zip").status, ">OK");
  EXPECT_EQ(c->command("server 1:plugin add:P.zip").status, ">ERROR");
  EXPECT_TRUE(d.logged(R"(server 1: Failed to start unpack: inprogress)"));
  // As with a refused member, the copy is made first and stays when the unpack cannot start.
  EXPECT_TRUE(fs::exists(sv + "/plugins/P.zip"));
}

// --- multi-user, with the installed program and a real account ---

TEST(PluginIt, MultiUserRoundTripUnderTheAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (real accounts, setuid program)";
  test::MultiUserDaemon mu("kvpl", 3000);
  // Only the configuration text of options() is handed on; MultiUserDaemon builds the remaining
  // options itself.
  Daemon d(mu.options(options().extraConfig));
  const std::string& dir = mu.dir;
  const std::string& sid = mu.sid;
  // Unlike addServer, this makes no server directory. The row goes in before the account is set up
  // for it.
  d.sql("insert into `server` (`id`, `dir`, `daemon_id`, `world`, `jarfile`) values (" + sid +
        ", '" + dir + "', " + std::to_string(d.id()) + ", 'world', 'game.jar')");
  auto c = d.login();
  const passwd* pw = mu.initialize(*c);
  ASSERT_NE(pw, nullptr);
  const std::string repo = d.at("jar/game.jar.plugins");
  fs::create_directories(repo);
  // The account's copy program reads the repository.
  for (const std::string& p : {d.at(""), d.at("jar"), repo}) ::chmod(p.c_str(), 0755);
  // With a real uid in place of -1, roundTrip also checks who owns each copied jar and an unpacked
  // file.
  roundTrip(d, *c, sid, d.at("servers/" + dir), repo, static_cast<long>(pw->pw_uid));
}

}  // namespace
}  // namespace kv
