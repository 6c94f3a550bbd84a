// The plugin installer end to end against the real daemon binary: a plugin
// downloaded from the loopback HTTP fixture, disabled, enabled and removed
// over the control protocol, its `bgplugin` row written and deleted; and, as
// root, the same through the real user agent program under the server's own
// account, with a write that fails on a full plugin directory.

#include <gtest/gtest.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "support/daemon.h"
#include "support/files.h"
#include "support/http_fixture.h"
#include "support/multiuser_daemon.h"
#include "support/tempdir.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using test::Daemon;

using kv::test::readFile;

// Repeatable pseudo-random content: the seed is fixed, so equal sizes give equal bytes and an
// installed file can be compared with the one served. Unsigned overflow wraps by definition, so
// long runs are well defined.
std::string bytes(std::size_t n) {
  std::string out(n, '\0');
  unsigned x = 7;
  for (char& c : out) {
    x = x * 1103515245u + 12345u;
    // Bits 16 to 23 are taken because the low bits of such a generator repeat quickly. With 32-bit
    // unsigned the first state is 3429651764, shifted 52332, so the first byte is 108.
    c = static_cast<char>(x >> 16);
  }
  return out;
}

// Polls `done` for up to 30 s.
bool waitFor(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The condition is tested before the clock, so one that already holds returns at once, and one
  // that comes true during the last sleep still counts.
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polling
  }
  return true;
}

// "name|installed_files|disabled" of the daemon's rows.
std::vector<std::string> rows(const Daemon& d) {
  std::vector<std::string> out;
  sqlite3* db = nullptr;
  // Opened read-only, so looking at the table can neither create nor change the daemon's file. A
  // failed open or prepare gives the same empty list as a table without rows.
  if (sqlite3_open_v2(d.at("data/data.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
      SQLITE_OK) {
    // The daemon writes to the same file, so a lock it holds is waited out for up to 5 s.
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db,
                           "select `name`, `installed_files`, `disabled` from `bgplugin` order by "
                           "`name`",
                           -1, &st, nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW) {
        std::string line;
        for (int i = 0; i < 3; ++i) {
          // SQL NULL comes back as a null pointer, from which no std::string may be built; it is
          // spelled out as NULL.
          const unsigned char* t = sqlite3_column_text(st, i);
          line += (i ? "|" : "") + std::string(t ? reinterpret_cast<const char*>(t) : "NULL");
        }
        out.push_back(line);
      }
      sqlite3_finalize(st);
    }
  }
  // Closed even after a failed open, since SQLite usually hands out a handle then too, and closing
  // null does nothing. The statement is finalized first, or the close would be refused.
  sqlite3_close(db);
  return out;
}

TEST(PluginInstallerIt, InstallDisableRemoveThroughTheDaemon) {
  test::TempDir www;
  const std::string plugin = bytes(300000);
  // The temporary stream is closed at the end of this statement, so the whole file is on disk
  // before it is served.
  std::ofstream(www.sub("My.jar"), std::ios::binary) << plugin;
  test::HttpFixture web(www.path());
  Daemon d;
  d.sql("insert into `server` (`id`, `dir`, `daemon_id`, `jarfile`) values (1, 's1', " +
        std::to_string(d.id()) + ", 'game.jar')");
  const std::string p = d.at("servers/s1/plugins");
  // The server directory is made here but not its plugins directory, which the install has to
  // create.
  fs::create_directories(d.at("servers/s1"));
  auto c = d.login();

  EXPECT_EQ(
      c->command("server 1: bgplugin install:MyPlugin:1.0:" + web.http("/files/My.jar")).status,
      ">OK");
  // The command's >OK does not mark the end of the download. The row does, so the checks of the
  // log, content and mode come after this wait.
  ASSERT_TRUE(waitFor([&] { return !rows(d).empty(); })) << d.output();
  EXPECT_TRUE(d.logged(R"(\[Plugin Installation\] Plugin My\.jar successfully installed!)"));
  EXPECT_EQ(rows(d), std::vector<std::string>{"MyPlugin|[\"My.jar\"]|0"});
  EXPECT_EQ(readFile(p + "/My.jar"), plugin);
  EXPECT_EQ(fs::status(p + "/My.jar").permissions(), fs::perms(0775));

  EXPECT_EQ(c->command("server 1: xplugin disable:{\"name\":\"MyPlugin\"}").status, ">OK");
  ASSERT_TRUE(waitFor([&] { return fs::exists(p + "/My.jar.disabled"); }));
  EXPECT_FALSE(fs::exists(p + "/My.jar"));
  // Disabling renames the file on disk, yet installed_files keeps the plain name My.jar; just the
  // last column goes from 0 to 1.
  ASSERT_TRUE(
      waitFor([&] { return rows(d) == std::vector<std::string>{"MyPlugin|[\"My.jar\"]|1"}; }));

  EXPECT_EQ(c->command("server 1: bgplugin remove:MyPlugin").status, ">OK");
  EXPECT_TRUE(d.logged(R"(Plugin MyPlugin removed\.)"));
  // Removal takes the .disabled file too but leaves the directory itself: is_empty throws on a
  // path that does not exist.
  EXPECT_TRUE(fs::is_empty(p));
  EXPECT_TRUE(waitFor([&] { return rows(d).empty(); }));

  // The JSON is cut off after the key. The refusal is the command's status itself and repeats the
  // text as it was sent.
  EXPECT_EQ(c->command("server 1: xplugin install:{\"name\":").status,
            ">ERROR - Malformed plugin info {\"name\":");
}

// A small file system mounted on a directory for the test's time.
class Mount {
 public:
  Mount(const std::string& dir, const std::string& options) : dir_(dir) {
    // A refused mount is remembered instead of thrown, so the test can skip where mounting is not
    // allowed.
    ok_ = ::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
  }
  ~Mount() {
    // A lazy unmount works even while files on it are open. That matters because the mount is
    // declared after the daemon and so is destroyed while the daemon object still exists.
    if (ok_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool ok() const { return ok_; }

 private:
  std::string dir_;
  bool ok_ = false;
};

TEST(PluginInstallerIt, MultiUserWorksAsTheServersAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (real accounts, setuid program)";
  test::TempDir www;
  const std::string plugin = bytes(300000);
  std::ofstream(www.sub("My.jar"), std::ios::binary) << plugin;
  test::HttpFixture web(www.path());
  test::MultiUserDaemon mu("kvpl", 3000);
  Daemon d(mu.options());
  d.sql("insert into `server` (`id`, `dir`, `daemon_id`, `jarfile`) values (" + mu.sid + ", '" +
        mu.dir + "', " + std::to_string(d.id()) + ", 'game.jar')");
  auto c = d.login();
  const passwd* pw = mu.initialize(*c);
  ASSERT_NE(pw, nullptr);
  const std::string sv = "server " + mu.sid + ": ";
  const std::string p = d.at("servers/" + mu.dir + "/plugins");
  // Uses lstat, so a symbolic link would show its own owner and not its target's. A missing path
  // gives uid -1, which equals no real account and fails the comparison.
  const auto owner = [&](const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
  };

  // Install: the plugin directory and the file are the account's.
  EXPECT_EQ(c->command(sv + "bgplugin install:MyPlugin:1.0:" + web.http("/files/My.jar")).status,
            ">OK");
  ASSERT_TRUE(waitFor([&] { return !rows(d).empty(); })) << d.output();
  EXPECT_EQ(readFile(p + "/My.jar"), plugin);
  EXPECT_EQ(owner(p), pw->pw_uid);
  EXPECT_EQ(owner(p + "/My.jar"), pw->pw_uid);
  // The download's temporary name must be gone once the row exists.
  EXPECT_FALSE(fs::exists(p + "/My.jar._kv_tmp"));

  EXPECT_EQ(c->command(sv + "xplugin disable:{\"name\":\"MyPlugin\"}").status, ">OK");
  ASSERT_TRUE(waitFor([&] { return fs::exists(p + "/My.jar.disabled"); })) << d.output();
  // The rename must leave the file with the server's account, not with the daemon's or root.
  EXPECT_EQ(owner(p + "/My.jar.disabled"), pw->pw_uid);
  EXPECT_EQ(c->command(sv + "xplugin enable:{\"name\":\"MyPlugin\"}").status, ">OK");
  ASSERT_TRUE(waitFor([&] { return fs::exists(p + "/My.jar"); })) << d.output();

  EXPECT_EQ(c->command(sv + "bgplugin remove:MyPlugin").status, ">OK");
  EXPECT_TRUE(d.logged(R"(Plugin MyPlugin removed\.)"));
  EXPECT_TRUE(fs::is_empty(p));
  EXPECT_TRUE(waitFor([&] { return rows(d).empty(); }));

  // A plugin directory too small for the file: the write fails, nothing is
  // installed and no row is written.
  Mount small(p, "size=64k,mode=0777");
  if (!small.ok()) GTEST_SKIP() << "cannot mount a small file system here";
  // The file has 300000 bytes and the mount holds 65536, so the write runs out of space. The
  // command is still acknowledged with >OK; the failure shows in the log.
  EXPECT_EQ(c->command(sv + "bgplugin install:Big:1:" + web.http("/files/My.jar")).status, ">OK");
  EXPECT_TRUE(d.logged(R"(Download failed: Download failed for plugin My\.jar: )")) << d.output();
  EXPECT_FALSE(fs::exists(p + "/My.jar"));
  EXPECT_TRUE(rows(d).empty());
}

}  // namespace
}  // namespace kv
