// The checks every unpack gets, against the real daemon over the control
// protocol: a trusted plugin archive (the daemon's own JAR directory) that
// would write through a link in the plugin directory, and restores of
// archives beyond the bounds (200,000 members; sizes claimed beyond the
// free space), in single-user mode and (as root, with the installed user
// agent program) under a server's own account, where the daemon reads the
// central directory through the program.

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/accounts.h"
#include "support/daemon.h"
#include "support/process.h"
#include "support/protocol_client.h"
#include "support/zipcraft.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using test::Daemon;
using test::DaemonOptions;
using test::ZipEntry;

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    out.push_back(e.path().lexically_relative(dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

std::uint64_t freeBytes(const std::string& dir) {
  struct statvfs st {};
  EXPECT_EQ(::statvfs(dir.c_str(), &st), 0) << dir;
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

DaemonOptions options(const std::string& extra = "") {
  DaemonOptions o;
  o.extraConfig = "[advanced]\nunpackTimerIval = 50\nbackupTimerIval = 50\n" + extra;
  return o;
}

// Restores of the two archives beyond the bounds are refused and unpack
// nothing; a small archive still unpacks.
void boundsTable(Daemon& d, test::ProtocolClient& c, const std::string& sid,
                 const std::string& sv) {
  test::writeZipOfEmptyFiles(sv + "/many.zip", 200'000);
  const std::uint64_t free = freeBytes(sv);
  test::writeZip(sv + "/claims.zip",
                 {{"a", "x", ZipEntry::File, free / 2}, {"b", "x", ZipEntry::File, free / 2}});
  const std::vector<std::string> before = entries(sv);
  for (const std::string file : {"many.zip", "claims.zip"}) {
    EXPECT_EQ(c.command("server " + sid + ":backup restore " + file).status, ">ERROR - invalid")
        << file;
    EXPECT_TRUE(d.logged("server " + sid + ": Refusing to unpack " + file + ": [0-9]+ ")) << file;
  }
  EXPECT_EQ(entries(sv), before);

  test::writeZip(sv + "/small.zip", {{"world/level.dat", "small"}});
  EXPECT_EQ(c.command("server " + sid + ":backup restore small.zip").status, ">OK");
  ASSERT_TRUE(d.logged("server " + sid + R"(: Unpack done\.)"));
  std::ifstream in(sv + "/world/level.dat");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "small");
}

TEST(UnpackGuardIt, TrustedPluginArchiveWritesNothingThroughALink) {
  Daemon d(options());
  // Executables (and plugins) from the daemon's own JAR directory.
  d.sql(
      "insert into `server` (`id`, `dir`, `daemon_id`, `world`, `jarfile`, `jardir`) values "
      "(1, 's1', " +
      std::to_string(d.id()) + ", 'world', 'game.jar', '')");
  const std::string pdir = d.at("servers/s1/plugins");
  const std::string outside = d.at("outside");
  fs::create_directories(pdir);
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, pdir + "/Pack");
  fs::create_directories(d.at("jar/game.jar.plugins"));
  test::writeZip(d.at("jar/game.jar.plugins/Pack.zip"), {{"Pack/config.yml", "evil: true"}});
  auto c = d.login();
  EXPECT_EQ(c->command("server 1:plugin add:Pack.zip").status, ">ERROR");
  EXPECT_TRUE(
      d.logged(R"(server 1: Refusing to unpack Pack\.zip: Invalid file "Pack/config\.yml")"));
  EXPECT_TRUE(fs::is_empty(outside));
}

TEST(UnpackGuardIt, RestoresBeyondTheBoundsAreRefused) {
  Daemon d(options());
  d.sql("insert into `server` (`id`, `dir`, `daemon_id`, `world`) values (1, 's1', " +
        std::to_string(d.id()) + ", 'world')");
  fs::create_directories(d.at("servers/s1"));
  auto c = d.login();
  boundsTable(d, *c, "1", d.at("servers/s1"));
}

struct AccountCleanup {
  std::string user;
  ~AccountCleanup() {
    test::runAccountTool({"userdel", user});
    test::runAccountTool({"groupdel", user});
  }
};

TEST(UnpackGuardIt, MultiUserRestoresBeyondTheBoundsAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (real accounts, setuid program)";
  const int id = 4000 + static_cast<int>(::getpid() % 50000);
  const std::string user = "kvug" + std::to_string(id);
  AccountCleanup cleanup{user};
  DaemonOptions o = options("[system]\nmultiuser = true\nuserFormat = kvug{ID}\n");
  o.beforeStart = [](const Daemon& d) {
    ::chmod(fs::path(d.conf()).parent_path().c_str(), 0711);
    fs::create_directories(d.at("bin"));
    auto r = test::runProgram(
        {"bash", KV_INSTALL_USERAGENT, d.at("bin/useragent"), "root", KV_USERAGENT_BIN});
    ASSERT_EQ(r.status, 0) << r.err;
  };
  Daemon d(o);
  const std::string dir = "s" + std::to_string(id);
  const std::string sid = std::to_string(id);
  d.sql("insert into `server` (`id`, `dir`, `daemon_id`, `world`) values (" + sid + ", '" + dir +
        "', " + std::to_string(d.id()) + ", 'world')");
  auto c = d.login();
  ASSERT_EQ(c->command("initialize " + sid).status, ">OK - Server initialized");
  ASSERT_NE(::getpwnam(user.c_str()), nullptr);
  boundsTable(d, *c, sid, d.at("servers/" + dir));
}

}  // namespace
}  // namespace kv
