// A server moved between two real daemons that share one database (SQLite
// file or MariaDB): `migrate` on the source, the notifications, pack,
// upload (to the FTP peer of tests/fixtures/ftp serving the destination's
// server directory), finishmove, unpack, take-over, delinstance; and a
// source killed in the middle of a move.

#include <pwd.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "support/daemon.h"
#include "support/gameserver.h"
#include "support/mariadb.h"
#include "support/multiuser_daemon.h"
#include "support/process.h"
#include "support/protocol_client.h"
#include "support/schema.h"
#include "support/tempdir.h"
#include "support/wait.h"
#include "workers/servermove_support.h"

namespace kv {
namespace {

namespace sfs = std::filesystem;
using test::Daemon;
using test::DaemonOptions;

enum class Engine { Sqlite, MariaDb };

// The database both daemons use, and the test's own access to it.
class SharedDb {
 public:
  explicit SharedDb(Engine e) : engine_(e) {
    if (e == Engine::Sqlite) {
      file_ = tmp_.sub("shared.db");
      test::loadSqliteSchema(file_);
      return;
    }
    maria_ = std::make_unique<test::ScratchMariaDb>();
  }
  std::string conn() const {
    return engine_ == Engine::Sqlite
               ? "sqlite:" + file_
               : "mysql:unix_socket=" + maria_->socket() + ";dbname=" + maria_->name();
  }
  void exec(const std::string& sql) {
    if (maria_) return maria_->exec(sql);
    sqlite3* db = nullptr;
    sqlite3_open(file_.c_str(), &db);
    sqlite3_busy_timeout(db, 10000);
    char* msg = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg), SQLITE_OK)
        << sql << ": " << (msg ? msg : "");
    sqlite3_free(msg);
    sqlite3_close(db);
  }
  // The first column of the first row as text ("" for none or NULL).
  std::string scalar(const std::string& sql) {
    if (maria_) {
      auto rows = maria_->query(sql);
      return rows.empty() || rows[0].empty() || !rows[0][0] ? "" : *rows[0][0];
    }
    std::string out;
    sqlite3* db = nullptr;
    sqlite3_open_v2(file_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_busy_timeout(db, 10000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0))
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }
  std::function<std::string(int)> tokenOf() {
    return [this](int id) {
      return scalar("select `token` from `daemon` where `id`=" + std::to_string(id));
    };
  }

 private:
  Engine engine_;
  test::TempDir tmp_;
  std::string file_;
  std::unique_ptr<test::ScratchMariaDb> maria_;
};

void put(const std::string& p, const std::string& data) {
  sfs::create_directories(sfs::path(p).parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// path -> "d", or the mode and content of a file.
std::map<std::string, std::string> treeOf(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : sfs::recursive_directory_iterator(root)) {
    const std::string rel = sfs::relative(e.path(), root).string();
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    out[rel] = e.is_directory() ? "d" : std::to_string(st.st_mode & 0777) + ":" + slurp(e.path());
  }
  return out;
}

// Files the game server never touches: nested, empty, blanks and UTF-8 in
// names, modes, a part that does not compress.
void makeData(const std::string& dir) {
  std::mt19937 rng(7);
  std::string noise(2 << 20, '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  put(dir + "/data/region/deep dir/r.0.0.mca", noise);
  put(dir + "/data/region/zeros.mca", std::string(1 << 20, '\0'));
  put(dir + "/data/empty", "");
  put(dir + "/data/Grüße und Leerzeichen.txt", "utf8 name\n");
  put(dir + "/data/script.sh", "#!/bin/sh\n");
  sfs::permissions(dir + "/data/script.sh", sfs::perms(0750));
  for (int i = 0; i < 50; ++i) put(dir + "/data/many/f" + std::to_string(i), std::to_string(i));
}

DaemonOptions daemonOptions(SharedDb& db, int id, const std::string& extra,
                            const std::string& ftp = "enabled = false\n") {
  DaemonOptions o;
  o.database = db.conn();
  o.id = id;
  o.tokenOf = db.tokenOf();
  o.ftpConfig = ftp;
  o.extraConfig = extra + "[minecraft]\njava = " + test::javaPath() + "\n";
  o.beforeStart = [](const Daemon& d) {
    sfs::create_directories(d.at("jar"));
    sfs::copy_file(test::gameServerJar(), d.at("jar/kvgameserver.jar"));
    for (const char* f : {"default_server.conf", "server_configs.conf", "kvgameserver.jar.conf"})
      sfs::copy_file(std::string(KV_FIXTURES_DIR) + "/serverconf/" + f,
                     d.at(std::string("jar/") + f));
  };
  return o;
}

void addServer(SharedDb& db, int id, const std::string& dir) {
  db.exec(
      "insert into `server` (`id`, `name`, `dir`, `daemon_id`, `port`, `players`, `jarfile`, "
      "`world`, `memory`, `autostart`, `suspended`) values (" +
      std::to_string(id) + ", 'n', '" + dir + "', 1, " + std::to_string(25570 + id) +
      ", 10, 'kvgameserver.jar', 'world', 128, '0', 0)");
}

// One move of a running server from daemon 1 to daemon 2; the destination's
// FTP service is its own built-in one, or the FTP peer writing into its
// server directory.
void moveEndToEnd(Engine engine, bool ownFtp) {
  SharedDb db(engine);
  Daemon a(daemonOptions(db, 1, ""));
  test::TempDir scratch;
  std::unique_ptr<test::FtpPeer> peer;
  int ftpPort = 0;
  if (ownFtp) {
    ftpPort = test::freeLoopbackPort();
  } else {
    // Through a link made once the destination's base directory exists.
    peer = std::make_unique<test::FtpPeer>(test::FtpPeerOptions{scratch.sub("root")});
    ftpPort = peer->port();
  }
  Daemon b(daemonOptions(db, 2, "deleteAfterMove = true\n",
                         std::string(ownFtp ? "enabled = true\n" : "enabled = false\n") +
                             "ftpIp = 127.0.0.1\nftpPort = " + std::to_string(ftpPort) + "\n"));
  if (!ownFtp) sfs::create_directory_symlink(b.at("servers/s7"), scratch.sub("root"));
  addServer(db, 7, "s7");
  makeData(a.at("servers/s7"));
  const auto before = treeOf(a.at("servers/s7/data"));

  auto ca = a.login();
  ASSERT_EQ(ca->command("server 7: start").status, ">OK - Server starting");
  ASSERT_TRUE(test::waitServerStatus(*ca, 7, "running")) << a.output();

  EXPECT_TRUE(ca->command("server 7: migrate 2").ok());
  std::vector<std::string> seen;
  ASSERT_TRUE(test::waitUntil(
      [&] {
        const std::string s = db.scalar("select `status` from `move_status` where `server_id`=7");
        if (!s.empty() && (seen.empty() || seen.back() != s)) seen.push_back(s);
        return s == "done" || s == "error";
      },
      std::chrono::seconds(120), std::chrono::milliseconds(20)))
      << a.output() << b.output();
  ASSERT_EQ(seen.back(), "done") << db.scalar("select `message` from `move_status`") << "\n"
                                 << a.output() << b.output();
  // The statuses seen came in the order of a move.
  const std::vector<std::string> order = {"started",   "notifying",    "packing",
                                          "uploading", "notifying",    "transferred",
                                          "unpacking", "unsuspending", "done"};
  std::size_t at = 0;
  for (const std::string& s : seen) {
    while (at < order.size() && order[at] != s) ++at;
    EXPECT_LT(at, order.size()) << s;
  }

  EXPECT_EQ(treeOf(b.at("servers/s7/data")), before);
  EXPECT_FALSE(sfs::exists(b.at("servers/s7/_kv_move.zip")));
  EXPECT_EQ(db.scalar("select `daemon_id` from `server` where `id`=7"), "2");
  EXPECT_EQ(db.scalar("select `suspended` from `server` where `id`=7"), "0");
  EXPECT_EQ(db.scalar("select count(*) from `ftp_user`"), "0");
  auto cb = b.login();
  EXPECT_TRUE(test::waitServerStatus(*cb, 7, "running")) << b.output();
  // The source was told to forget the server and delete its copy.
  EXPECT_TRUE(a.logged("Deleting server base directory as requested")) << a.output();
  EXPECT_TRUE(test::waitUntil([&] { return !sfs::exists(a.at("servers/s7")); }));
  EXPECT_FALSE(sfs::exists(a.at("servers/s7/_kv_move.zip")));
  // The temporary password went to the FTP service only.
  if (peer) {
    const std::string out = peer->output();
    const auto p = out.find("CMD PASS ");
    ASSERT_NE(p, std::string::npos);
    const std::string pass = out.substr(p + 9, out.find('\n', p) - p - 9);
    EXPECT_EQ(pass.size(), 24u);
    EXPECT_EQ(a.output().find(pass), std::string::npos);
    EXPECT_EQ(b.output().find(pass), std::string::npos);
  }
  // A stray finishmove is refused.
  EXPECT_EQ(cb->command("finishmove 7").status,
            ">ERROR - No server move to this daemon for server 7");
  EXPECT_EQ(cb->command("server 7: stop").status, ">OK - Server stopping");
  EXPECT_TRUE(test::waitServerStatus(*cb, 7, "stopped"));
}

class MoveIt : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    if (GetParam() == Engine::MariaDb && !test::mariadbInstalled()) GTEST_SKIP() << "no MariaDB";
  }
};

TEST_P(MoveIt, AServerMovesToTheOtherDaemonAndRunsThere) {
  moveEndToEnd(GetParam(), false);
}

TEST_P(MoveIt, TheUploadGoesToTheDestinationsOwnFtpService) {
  moveEndToEnd(GetParam(), true);
}

INSTANTIATE_TEST_SUITE_P(Engines, MoveIt, ::testing::Values(Engine::Sqlite, Engine::MariaDb),
                         [](const auto& info) {
                           return info.param == Engine::Sqlite ? "Sqlite" : "MariaDb";
                         });

// The source killed while it packs: at its restart the move ends as
// "error", its temporary login and pack are gone, the server stays with
// the source (suspended), the destination never took it.
TEST(MoveInterruptIt, ASourceKilledWhilePackingEndsTheMoveAtItsRestart) {
  SharedDb db(Engine::Sqlite);
  test::TempDir marks;
  const std::string mark = marks.sub("packing.pid");
  // The pack command announces itself and waits, as a long pack would.
  Daemon a(daemonOptions(db, 1,
                         "[system]\npackCmd = sh -c \"echo $$ > " + mark + "; exec sleep 300\"\n"));
  Daemon b(daemonOptions(db, 2, ""));
  addServer(db, 7, "s7");
  makeData(a.at("servers/s7"));
  auto ca = a.login();

  EXPECT_TRUE(ca->command("server 7: migrate 2").ok());
  ASSERT_TRUE(test::waitUntil([&] { return sfs::exists(mark) && !slurp(mark).empty(); },
                              std::chrono::seconds(60)))
      << a.output();
  const pid_t packer = std::stoi(slurp(mark));
  EXPECT_EQ(db.scalar("select `status` from `move_status`"), "packing");
  // During the move: no start, no second move.
  EXPECT_TRUE(ca->command("server 7: start").ok());
  EXPECT_TRUE(
      test::waitUntil([&] { return a.logged("Server move in progress, not starting\\.\\.\\."); },
                      std::chrono::seconds(10)))
      << a.output();
  EXPECT_EQ(ca->command("server 7: migrate 2").status, ">ERROR - Server 7 is already being moved");

  ca.reset();
  a.crashAndRestart();
  ::kill(packer, SIGKILL);
  // The restarted daemon ends the interrupted move during its start-up.
  EXPECT_TRUE(
      test::waitUntil([&] { return db.scalar("select `status` from `move_status`") == "error"; },
                      std::chrono::seconds(20)))
      << db.scalar("select `status` from `move_status`");
  EXPECT_EQ(db.scalar("select `message` from `move_status`"), "Server move interrupted");
  EXPECT_EQ(db.scalar("select count(*) from `ftp_user`"), "0");
  EXPECT_EQ(db.scalar("select count(*) from `ftp_user_server`"), "0");
  EXPECT_EQ(db.scalar("select `daemon_id` from `server` where `id`=7"), "1");
  EXPECT_EQ(db.scalar("select `suspended` from `server` where `id`=7"), "1");
  EXPECT_FALSE(sfs::exists(a.at("servers/s7/_kv_move.zip")));
  EXPECT_FALSE(sfs::exists(b.at("servers/s7/_kv_move.zip")));
}

// Multi-user on both sides: the pack is made, read, stored and unpacked
// under the server's own account, and the moved files belong to it.
TEST(MoveMultiUserIt, TheMovedFilesBelongToTheServersAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (real accounts, setuid program)";
  SharedDb db(Engine::Sqlite);
  test::MultiUserDaemon mu("kvmv", 3000);
  const auto options = [&](int id, const std::string& ftp) {
    DaemonOptions o = mu.options();
    o.database = db.conn();
    o.id = id;
    o.tokenOf = db.tokenOf();
    o.ftpConfig = ftp;
    return o;
  };
  Daemon a(options(1, "enabled = false\n"));
  const int ftpPort = test::freeLoopbackPort();
  Daemon b(
      options(2, "enabled = true\nftpIp = 127.0.0.1\nftpPort = " + std::to_string(ftpPort) + "\n"));
  db.exec("insert into `server` (`id`, `dir`, `daemon_id`) values (" + mu.sid + ", '" + mu.dir +
          "', 1)");
  auto ca = a.login();
  const passwd* pw = mu.initialize(*ca);
  ASSERT_NE(pw, nullptr);
  const uid_t uid = pw->pw_uid;
  const std::string src = a.at("servers/" + mu.dir);
  makeData(src);
  ASSERT_EQ(test::runProgram({"chown", "-R", mu.user + ":" + mu.user, src}).status, 0);
  const auto before = treeOf(src + "/data");

  EXPECT_TRUE(ca->command("server " + mu.sid + ": migrate 2").ok());
  ASSERT_TRUE(test::waitUntil(
      [&] {
        const std::string s = db.scalar("select `status` from `move_status`");
        return s == "done" || s == "error";
      },
      std::chrono::seconds(120)));
  ASSERT_EQ(db.scalar("select `status` from `move_status`"), "done")
      << db.scalar("select `message` from `move_status`") << "\n"
      << a.output() << b.output();
  const std::string dst = b.at("servers/" + mu.dir);
  EXPECT_EQ(treeOf(dst + "/data"), before);
  for (const auto& e : sfs::recursive_directory_iterator(dst)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    EXPECT_EQ(st.st_uid, uid) << e.path();
  }
  EXPECT_FALSE(sfs::exists(dst + "/_kv_move.zip"));
  EXPECT_EQ(db.scalar("select count(*) from `ftp_user`"), "0");
}

}  // namespace
}  // namespace kv
