// A server moved between two real daemons that share one database (SQLite
// file or MariaDB): `migrate` on the source, the notifications, pack,
// upload (to the FTP peer of tests/fixtures/ftp serving the destination's
// server directory), finishmove, unpack, take-over, delinstance; a
// multi-user move; and moves interrupted at each step: a daemon killed and
// started again (held there by a relay, a waiting pack or unpack command,
// or a row lock), or a connection cut by a relay.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <thread>

#include "support/daemon.h"
#include "support/files.h"
#include "support/gameserver.h"
#include "support/mariadb.h"
#include "support/multiuser_daemon.h"
#include "support/process.h"
#include "support/protocol_client.h"
#include "support/schema.h"
#include "support/selfsigned.h"
#include "support/tempdir.h"
#include "support/treelisting.h"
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
  // The MariaDB server's socket and database (MariaDB only).
  const test::ScratchMariaDb* maria() const { return maria_.get(); }
  // A daemon under `account` may use the SQLite file (and make its
  // journal beside it).
  void openTo(const std::string& account) {
    if (maria_) return;
    ASSERT_EQ(test::runProgram({"chown", "-R", account, tmp_.path()}).status, 0);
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

using kv::test::readFile;
using kv::test::writeFile;

// The listing of a tree (type, mode, size, link target, content hash).
std::map<std::string, std::string> treeOf(const std::string& root) {
  return test::treeListing(root);
}

// The link of makeData that leads outside the server directory: a move
// leaves it out.
const char* const kOutsideLink = "out";

// The tree a move delivers of a source tree made by makeData.
std::map<std::string, std::string> arrived(std::map<std::string, std::string> tree) {
  tree.erase(kOutsideLink);
  return tree;
}

// Files the game server never touches: nested, empty, blanks and UTF-8 in
// names, modes, a part that does not compress.
void makeData(const std::string& dir) {
  std::mt19937 rng(7);
  std::string noise(2 << 20, '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  writeFile(dir + "/data/region/deep dir/r.0.0.mca", noise);
  writeFile(dir + "/data/region/zeros.mca", std::string(1 << 20, '\0'));
  writeFile(dir + "/data/empty", "");
  writeFile(dir + "/data/Grüße und Leerzeichen.txt", "utf8 name\n");
  writeFile(dir + "/data/script.sh", "#!/bin/sh\n");
  sfs::permissions(dir + "/data/script.sh", sfs::perms(0750));
  for (int i = 0; i < 50; ++i)
    writeFile(dir + "/data/many/f" + std::to_string(i), std::to_string(i));
  // Links move as links (a dangling one too), but for the one leading
  // outside; a hard link arrives as a file of its own; names keep every
  // byte.
  sfs::create_symlink("zeros.mca", dir + "/data/region/file-link");
  sfs::create_directory_symlink("region", dir + "/data/dir-link");
  sfs::create_symlink("no/such/file", dir + "/data/dangling");
  sfs::create_symlink("../../outside.txt", dir + "/data/" + kOutsideLink);
  sfs::create_hard_link(dir + "/data/script.sh", dir + "/data/hard");
  writeFile(dir + "/data/tab\there", "tab");
  writeFile(dir + "/data/line\nfeed", "lf");
}

DaemonOptions daemonOptions(SharedDb& db, int id, const std::string& extra,
                            const std::string& ftp = "enabled = false\n",
                            const std::string& gameFlags = "") {
  DaemonOptions o;
  o.database = db.conn();
  o.id = id;
  o.tokenOf = db.tokenOf();
  o.ftpConfig = ftp;
  o.extraConfig = extra + "[minecraft]\njava = " + test::javaPath() + "\n";
  o.beforeStart = [gameFlags](const Daemon& d) {
    test::installGameServer(d.at("jar"));
    if (!gameFlags.empty())
      std::ofstream(d.at("jar/kvgameserver.jar.conf"), std::ios::app)
          << "\n[start]\ncommand = \"{JAVA}\" -Xmx64M -jar \"{JAR}\" nogui " << gameFlags << "\n";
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

// What a relay does to one connection: its bytes pass until the client has
// sent what the expression `trigger` matches (empty: at once, before the
// target is even connected);
// then the trigger itself passes or not, and the connection is held
// (nothing passes either way, both ends stay open), cut (the client's end
// closed at once, the target's answer read and dropped) or cut once the
// target answers (the answer dropped: the target did what it was asked).
struct RelayRule {
  enum Then { Pass, Hold, Cut, CutReply };
  Then then = Pass;
  std::string trigger{};
  bool passTrigger = false;
};

// A loopback relay in front of `target`: the n-th connection accepted
// follows rules[n] (Pass beyond the list). A client that leaves closes its
// pair; the destructor ends the thread and every connection.
class Relay {
 public:
  Relay(int target, std::vector<RelayRule> rules) : target_(target), rules_(std::move(rules)) {
    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::listen(lfd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    EXPECT_EQ(::pipe2(wake_, O_CLOEXEC), 0);
    thread_ = std::thread([this] { run(); });
  }
  ~Relay() {
    ::close(wake_[1]);
    thread_.join();
    ::close(wake_[0]);
    ::close(lfd_);
    for (Pair& p : pairs_) {
      if (p.client >= 0) ::close(p.client);
      if (p.target >= 0) ::close(p.target);
    }
  }
  int port() const { return port_; }
  // Connections whose rule has acted (held or cut).
  int acted() const { return acted_.load(); }

 private:
  struct Pair {
    int client = -1, target = -1;
    RelayRule rule;
    std::string seen;  // what the client sent before its rule acted
    bool acted = false;
  };

  static void sendAll(int fd, const char* p, std::size_t n) {
    while (n > 0) {
      const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
      if (w <= 0) return;
      p += w;
      n -= static_cast<std::size_t>(w);
    }
  }
  static void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  void accept() {
    Pair p;
    p.client = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (p.client < 0) return;
    p.rule = accepted_ < rules_.size() ? rules_[accepted_] : RelayRule{};
    ++accepted_;
    if (p.rule.then != RelayRule::Pass && p.rule.trigger.empty()) {
      p.acted = true;
      ++acted_;
    } else {
      p.target = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<std::uint16_t>(target_));
      if (::connect(p.target, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        closeFd(p.client);
        closeFd(p.target);
        return;
      }
    }
    pairs_.push_back(std::move(p));
  }

  // Bytes from the client: passed on until the rule acts.
  void fromClient(Pair& p, const char* buf, std::size_t n) {
    if (p.acted) {
      if (p.rule.then == RelayRule::Cut) closeFd(p.client);
      return;  // held: dropped
    }
    const std::size_t before = p.seen.size();
    p.seen.append(buf, n);
    std::smatch m;
    if (p.rule.then == RelayRule::Pass ||
        !std::regex_search(p.seen, m, std::regex(p.rule.trigger))) {
      sendAll(p.target, buf, n);
      return;
    }
    const std::size_t at = static_cast<std::size_t>(m.position(0));
    const std::size_t end = p.rule.passTrigger ? at + static_cast<std::size_t>(m.length(0)) : at;
    if (end > before) sendAll(p.target, buf, end - before);
    p.acted = true;
    ++acted_;
    if (p.rule.then == RelayRule::Cut) closeFd(p.client);
  }

  void run() {
    char buf[65536];
    for (;;) {
      std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {lfd_, POLLIN, 0}};
      for (const Pair& p : pairs_) {
        fds.push_back({p.client, static_cast<short>(p.client >= 0 ? POLLIN : 0), 0});
        fds.push_back({p.target, static_cast<short>(p.target >= 0 ? POLLIN : 0), 0});
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[0].revents) return;
      if (fds[1].revents & POLLIN) accept();
      for (std::size_t i = 0; i < pairs_.size() && 2 + 2 * i < fds.size(); ++i) {
        Pair& p = pairs_[i];
        if (fds[2 + 2 * i].revents && p.client >= 0) {
          const ssize_t n = ::recv(p.client, buf, sizeof buf, 0);
          if (n <= 0) {
            // The client left: so does the pair.
            closeFd(p.client);
            closeFd(p.target);
          } else {
            fromClient(p, buf, static_cast<std::size_t>(n));
          }
        }
        if (fds[3 + 2 * i].revents && p.target >= 0) {
          const ssize_t n = ::recv(p.target, buf, sizeof buf, 0);
          if (n <= 0) {
            closeFd(p.target);
            if (!p.acted) closeFd(p.client);
          } else if (!p.acted && p.client >= 0) {
            sendAll(p.client, buf, static_cast<std::size_t>(n));
          } else if (p.rule.then == RelayRule::CutReply) {
            closeFd(p.client);
          }
        }
      }
    }
  }

  int target_;
  std::vector<RelayRule> rules_;
  std::size_t accepted_ = 0;
  std::atomic<int> acted_{0};
  int lfd_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::vector<Pair> pairs_;
  std::thread thread_;
};

// Whether process `pid` has ended (gone, or a zombie nobody reaped yet).
bool ended(pid_t pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat").valueOr("");
  const std::size_t paren = stat.rfind(')');
  return paren == std::string::npos || stat.compare(paren + 2, 1, "Z") == 0;
}

// One move of a running server from daemon 1 to daemon 2; the destination's
// FTP service is its own built-in one (with `forceTls`, one that takes
// logins over TLS only), or the FTP peer writing into its server directory.
void moveEndToEnd(Engine engine, bool ownFtp, bool forceTls = false) {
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
  std::string ftp = std::string(ownFtp ? "enabled = true\n" : "enabled = false\n") +
                    "ftpIp = 127.0.0.1\nftpPort = " + std::to_string(ftpPort) + "\n";
  std::optional<test::SelfSigned> certs;
  if (forceTls) {
    certs.emplace();
    ftp += "ftps = true\nftpsCertfile = " + certs->cert() + "\nftpsKeyfile = " + certs->key() +
           "\nftpsForce = true\n";
  }
  Daemon b(daemonOptions(db, 2, "deleteAfterMove = true\n", ftp));
  if (!ownFtp) sfs::create_directory_symlink(b.at("servers/s7"), scratch.sub("root"));
  addServer(db, 7, "s7");
  makeData(a.at("servers/s7"));
  const auto before = treeOf(a.at("servers/s7/data"));
  // How the server's last backup ended on the source is the source's.
  std::ofstream(a.at("servers/7.backup")) << "error\nExternal command failed: 12\n";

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

  EXPECT_EQ(treeOf(b.at("servers/s7/data")), arrived(before));
  EXPECT_TRUE(a.logged("Leaving out the link 'data/out': it leads outside the server directory"))
      << a.output();
  if (forceTls) {
    EXPECT_TRUE(b.logged("<- AUTH TLS")) << b.output();
    EXPECT_TRUE(b.logged("<- PROT P")) << b.output();
    // The service takes only data connections that resume the control
    // connection's TLS session: the upload's did.
    // The move is over: the output is read as it stands, never waited on.
    EXPECT_EQ(b.output().find("Refused data connection"), std::string::npos) << b.output();
  }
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
  EXPECT_FALSE(sfs::exists(a.at("servers/7.backup"))) << "the record went with the server";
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

// A destination whose FTP service refuses logins without TLS takes the
// upload: the move asks for TLS whenever the service offers it.
TEST_P(MoveIt, AnUploadToAServiceThatForcesTlsGoesOverTls) {
  moveEndToEnd(GetParam(), true, true);
}

// 1 -> 2, a file deleted and one added on 2, 2 -> 1: the tree on 1 is the
// one that ran last, not a merge with the copy 1 kept of its own stay.
TEST_P(MoveIt, AMoveBackBringsTheTreeOfTheLastStay) {
  SharedDb db(GetParam());
  const int ftp1 = test::freeLoopbackPort(), ftp2 = test::freeLoopbackPort();
  const auto ftp = [](int port) {
    return "enabled = true\nftpIp = 127.0.0.1\nftpPort = " + std::to_string(port) + "\n";
  };
  Daemon a(daemonOptions(db, 1, "", ftp(ftp1)));
  Daemon b(daemonOptions(db, 2, "", ftp(ftp2)));
  addServer(db, 7, "s7");
  makeData(a.at("servers/s7"));
  const auto waitEnd = [&] {
    test::waitUntil(
        [&] {
          const std::string s = db.scalar("select `status` from `move_status`");
          return s == "done" || s == "error";
        },
        std::chrono::seconds(120));
    return db.scalar("select `status` from `move_status`") + " " +
           db.scalar("select `message` from `move_status`");
  };
  auto ca = a.login();
  ASSERT_TRUE(ca->command("server 7: migrate 2").ok());
  ASSERT_EQ(waitEnd(), "done ") << a.output() << b.output();
  auto cb = b.login();
  ASSERT_TRUE(test::waitServerStatus(*cb, 7, "running")) << b.output();
  // The stay on 2 changes the tree; 1 keeps its old copy.
  sfs::remove(b.at("servers/s7/data/empty"));
  writeFile(b.at("servers/s7/data/added.txt"), "added on 2");
  ASSERT_TRUE(sfs::exists(a.at("servers/s7/data/empty")));
  const auto onTwo = treeOf(b.at("servers/s7/data"));

  ASSERT_TRUE(cb->command("server 7: migrate 1").ok());
  ASSERT_EQ(waitEnd(), "done ") << a.output() << b.output();
  EXPECT_EQ(treeOf(a.at("servers/s7/data")), onTwo);
  EXPECT_FALSE(sfs::exists(a.at("servers/.s7.kv_unpack")));
  EXPECT_FALSE(sfs::exists(a.at("servers/s7/_kv_move.zip")));
  EXPECT_TRUE(test::waitServerStatus(*ca, 7, "running")) << a.output();
  EXPECT_EQ(ca->command("server 7: stop").status, ">OK - Server stopping");
  EXPECT_TRUE(test::waitServerStatus(*ca, 7, "stopped"));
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
  ASSERT_TRUE(
      test::waitUntil([&] { return sfs::exists(mark) && !readFile(mark).valueOr("").empty(); },
                      std::chrono::seconds(60)))
      << a.output();
  const pid_t packer = std::stoi(readFile(mark));
  EXPECT_EQ(db.scalar("select `status` from `move_status`"), "packing");
  // During the move: no start, no second move.
  EXPECT_EQ(ca->command("server 7: start").status,
            ">ERROR - Server move in progress, not starting");
  EXPECT_EQ(ca->command("server 7: migrate 2").status, ">ERROR - Server 7 is already being moved");

  ca.reset();
  a.crashAndRestart();
  // The pack command died with its daemon.
  EXPECT_TRUE(test::waitUntil([&] { return ended(packer); })) << packer;
  // The restarted daemon ends the interrupted move during its start-up,
  // before it answers anyone: once a login is answered, all of it is done
  // (the status first, the temporary login and the pack after it).
  ca = a.login();
  EXPECT_EQ(db.scalar("select `status` from `move_status`"), "error");
  EXPECT_EQ(db.scalar("select `message` from `move_status`"), "Server move interrupted");
  EXPECT_EQ(db.scalar("select count(*) from `ftp_user`"), "0");
  EXPECT_EQ(db.scalar("select count(*) from `ftp_user_server`"), "0");
  EXPECT_EQ(db.scalar("select `daemon_id` from `server` where `id`=7"), "1");
  EXPECT_EQ(db.scalar("select `suspended` from `server` where `id`=7"), "1");
  EXPECT_FALSE(sfs::exists(a.at("servers/s7/_kv_move.zip")));
  EXPECT_FALSE(sfs::exists(b.at("servers/s7/_kv_move.zip")));
}

// A destination whose FTP service takes the upload and then stops reading:
// the source's shut-down (SIGTERM) ends the upload, the daemon exits, the
// move ends "error", and after a restart the server starts on the source.
TEST(MoveInterruptIt, AShutDownEndsAnUploadThatTheDestinationStoppedReading) {
  SharedDb db(Engine::Sqlite);
  test::TempDir scratch;
  sfs::create_directories(scratch.sub("root"));
  test::FtpPeer peer({scratch.sub("root"), {"--stall-after", "100000"}});
  // Neither time-out would end the upload while the test runs.
  Daemon a(daemonOptions(db, 1, "[advanced]\ntcpTimeout = 600\ndownloadTimeout = 600\n"));
  Daemon b(daemonOptions(
      db, 2, "",
      "enabled = false\nftpIp = 127.0.0.1\nftpPort = " + std::to_string(peer.port()) + "\n"));
  addServer(db, 7, "s7");
  makeData(a.at("servers/s7"));
  auto ca = a.login();
  EXPECT_TRUE(ca->command("server 7: migrate 2").ok());
  ASSERT_TRUE(peer.saw("^STALLED _kv_move.zip$")) << peer.output() << a.output();
  ca.reset();
  ASSERT_EQ(::kill(a.pid(), SIGTERM), 0);
  EXPECT_TRUE(a.waitExit(std::chrono::seconds(30)).has_value()) << a.output();
  EXPECT_EQ(db.scalar("select `status` from `move_status`"), "error");
  EXPECT_EQ(db.scalar("select `message` from `move_status`"),
            "Failed to upload packed server data! (the upload was aborted: the daemon is shutting "
            "down)");
  EXPECT_EQ(db.scalar("select `daemon_id` from `server` where `id`=7"), "1");
  a.restart();
  ca = a.login();
  // The panel lifts the suspension the move left; the server starts.
  db.exec("update `server` set `suspended`=0 where `id`=7");
  EXPECT_EQ(ca->command("server 7: start").status, ">OK - Server starting") << a.output();
  EXPECT_TRUE(test::waitServerStatus(*ca, 7, "running")) << a.output();
  EXPECT_EQ(ca->command("server 7: kill").status.rfind(">OK", 0), 0u);
  EXPECT_TRUE(test::waitServerStatus(*ca, 7, "stopped"));
}

// The source killed while a real zip packs a world: the pack command dies
// with it, and after the restart nothing of the move is left in the server
// directory (neither the pack nor zip's temporary file); the server starts.
TEST(MoveInterruptIt, ASourceKilledWhileZipPacksLeavesNothingOfTheMove) {
  SharedDb db(Engine::Sqlite);
  Daemon a(daemonOptions(db, 1, ""));
  Daemon b(daemonOptions(db, 2, ""));
  addServer(db, 7, "s7");
  makeData(a.at("servers/s7"));
  // Enough that zip takes a while: incompressible data.
  std::mt19937 rng(11);
  std::vector<std::uint32_t> words((48 << 20) / 4);
  for (std::uint32_t& w : words) w = rng();
  const std::string noise(reinterpret_cast<const char*>(words.data()), words.size() * 4);
  for (int i = 0; i < 2; ++i) writeFile(a.at("servers/s7/data/big" + std::to_string(i)), noise);
  const auto before = treeOf(a.at("servers/s7"));
  const auto zipTemp = [&] {
    for (const auto& e : sfs::directory_iterator(a.at("servers/s7"))) {
      const std::string n = e.path().filename().string();
      if (n.size() == 8 && n.rfind("zi", 0) == 0) return true;
    }
    return false;
  };
  auto ca = a.login();
  EXPECT_TRUE(ca->command("server 7: migrate 2").ok());
  ASSERT_TRUE(test::waitUntil(
      [&] { return db.scalar("select `status` from `move_status`") == "packing" && zipTemp(); },
      std::chrono::seconds(60), std::chrono::milliseconds(5)))
      << a.output();
  ca.reset();
  a.crashAndRestart();
  ca = a.login();
  EXPECT_EQ(db.scalar("select `status` from `move_status`"), "error");
  EXPECT_EQ(db.scalar("select `message` from `move_status`"), "Server move interrupted");
  // What the killed zip was writing is gone, and it writes nothing more.
  EXPECT_TRUE(test::waitUntil([&] {
    return !zipTemp() && !sfs::exists(a.at("servers/s7/_kv_move.zip"));
  })) << a.output();
  EXPECT_EQ(treeOf(a.at("servers/s7")), before);
  // Nothing on the destination either, once it sees the move ended.
  EXPECT_TRUE(test::waitUntil([&] { return !sfs::exists(b.at("servers/s7")); })) << b.output();
  // The panel lifts the suspension the move left; the server starts.
  db.exec("update `server` set `suspended`=0 where `id`=7");
  EXPECT_EQ(ca->command("server 7: start").status, ">OK - Server starting");
  EXPECT_TRUE(test::waitServerStatus(*ca, 7, "running")) << a.output();
  EXPECT_EQ(ca->command("server 7: stop").status, ">OK - Server stopping");
  EXPECT_TRUE(test::waitServerStatus(*ca, 7, "stopped"));
}

// A row the test keeps locked in a transaction of its own (MariaDB, through
// the mysql client): a daemon's statement that writes the row waits for it.
class RowLock {
 public:
  RowLock(const SharedDb& db, const std::string& select)
      : mysql_({"mysql", "-S", db.maria()->socket(), "-u", db.maria()->user(), "-N", "-B", "-n",
                db.maria()->name()}) {
    mysql_.write("begin; " + select + " for update; select 'locked';\n");
    EXPECT_TRUE(mysql_.waitForLine("^locked$")) << mysql_.output();
  }
  // Ends the transaction (the client leaves: its transaction is rolled back).
  void release() {
    mysql_.closeStdin();
    mysql_.waitExit();
  }

 private:
  test::ChildProcess mysql_;
};

enum class Side { None, Source, Destination };

// One interrupted move: what holds it where, which daemon is killed there
// (kill -9, then started again), and how the move ends.
struct InterruptCase {
  std::string name;
  Side killed = Side::None;
  // The move's status when the daemon is killed ("": not waited for).
  std::string at{};
  std::vector<RelayRule> control{};    // the destination's control port behind a relay
  std::vector<RelayRule> ftp{};        // its FTP port behind a relay
  std::vector<std::string> ftpPeer{};  // the FTP peer (with these faults) as its FTP service
  std::string gameFlags{};             // of the test game server on the source
  std::string lock{};                  // a row the test holds locked: "ftp_user" or "server"
  bool holdUnpack = false;             // the destination's unpack waits on a FIFO
  // Once the source has given the move up, the panel starts the server
  // there: it must not start while the destination may take it over.
  bool startOnSource = false;
  std::string ends;       // the move's last status: "done" or "error"
  std::string message{};  // its last message (prefix), when the case names it
};

std::ostream& operator<<(std::ostream& o, const InterruptCase& c) {
  return o << c.name;
}

// The holds the cases use.
const RelayRule kHoldAtOnce{RelayRule::Hold};
// finishmove with the pack's digest, its whole line.
constexpr const char* kFinishmoveLine = "finishmove 7 sha256:[0-9a-f]{64}\n";
const RelayRule kHoldFinishmove{RelayRule::Hold, kFinishmoveLine, false};
const RelayRule kHoldFinishmoveReply{RelayRule::Hold, kFinishmoveLine, true};
const RelayRule kCutFinishmoveReply{RelayRule::CutReply, kFinishmoveLine, true};
const RelayRule kCutInAuth{RelayRule::Cut, "auth ", true};
const RelayRule kPass{};

// In an FTP peer's arguments: a zip of a neighbour's tree, made by the test.
constexpr const char* kNeighbourPack = "{NEIGHBOUR_PACK}";

const InterruptCase kInterruptCases[] = {
    // The source killed.
    {.name = "SourceAtStartedWhileTheStopIsUnderWay",
     .killed = Side::Source,
     .at = "started",
     .gameFlags = "--ignore-stop",
     .ends = "error"},
    {.name = "SourceAtNotifyingInitialize",
     .killed = Side::Source,
     .at = "notifying",
     .control = {kHoldAtOnce},
     .ends = "error"},
    {.name = "SourceAtUploading",
     .killed = Side::Source,
     .at = "uploading",
     .ftp = {kHoldAtOnce},
     .ends = "error"},
    {.name = "SourceAtNotifyingBeforeFinishmoveWasSent",
     .killed = Side::Source,
     .at = "notifying",
     .control = {kPass, kHoldFinishmove},
     .ends = "error"},
    {.name = "SourceAtNotifyingAfterFinishmoveWasSent",
     .killed = Side::Source,
     .control = {kPass, kHoldFinishmoveReply},
     .ends = "done"},
    {.name = "SourceAtNotifyingAfterFinishmoveWasSentThenAStartAtItsRestart",
     .killed = Side::Source,
     .control = {kPass, kHoldFinishmoveReply},
     .holdUnpack = true,
     .startOnSource = true,
     .ends = "done"},
    // The destination killed. At "transferred" the source gets no answer
    // but sees the move taken on; the restarted destination unpacks.
    {.name = "DestinationAtTransferred",
     .killed = Side::Destination,
     .at = "transferred",
     .lock = "ftp_user",
     .ends = "done"},
    {.name = "DestinationAtUnpacking",
     .killed = Side::Destination,
     .at = "unpacking",
     .holdUnpack = true,
     .ends = "done"},
    {.name = "DestinationAtUnsuspending",
     .killed = Side::Destination,
     .at = "unsuspending",
     .lock = "server",
     .ends = "done"},
    {.name = "DestinationAtDone", .killed = Side::Destination, .at = "done", .ends = "done"},
    // A connection cut.
    // A failed initialize is logged, and the move goes on.
    {.name = "CutInInitialize", .control = {kCutInAuth}, .ends = "done"},
    {.name = "CutInTheUpload", .ftpPeer = {"--cut-after", "100000"}, .ends = "error"},
    // A neighbour's own pack stored in place of the source's (it took the
    // passive port first): the destination refuses it before any unpack.
    {.name = "ANeighboursPackInPlaceOfTheSources",
     .ftpPeer = {"--store-instead", kNeighbourPack},
     .ends = "error",
     .message = "The pack that arrived is not the one the source sent"},
    {.name = "CutFinishmovesReply", .control = {kPass, kCutFinishmoveReply}, .ends = "done"},
    {.name = "CutFinishmovesReplyThenAStartOnTheSource",
     .control = {kPass, kCutFinishmoveReply},
     .startOnSource = true,
     .ends = "done"},
};

// The pid in a pid file, 0 without one.
pid_t pidIn(const std::string& file) {
  const std::string text = readFile(file).valueOr("");
  return text.empty() ? 0 : static_cast<pid_t>(std::atol(text.c_str()));
}

class MoveInterruptTable : public ::testing::TestWithParam<InterruptCase> {
 protected:
  void SetUp() override {
    if (!test::mariadbInstalled()) GTEST_SKIP() << "no MariaDB";
  }
};

// A move interrupted at one step ends with the server in one place: its
// row names one daemon, which runs it or can start it, the other cannot;
// its files are the original ones; the move's status is "error" or "done";
// no temporary login and no pack on the source are left.
TEST_P(MoveInterruptTable, TheServerEndsOnOneDaemonWithItsFiles) {
  const InterruptCase& c = GetParam();
  SharedDb db(Engine::MariaDb);
  test::TempDir marks;
  const std::string fifo = marks.sub("fifo");
  std::string unpack;
  if (c.holdUnpack) {
    // The first unpack announces itself and waits on the FIFO; later ones
    // unpack at once.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    marks.write("unpack.sh", "if mkdir '" + marks.sub("held") + "' 2>/dev/null; then echo $$ > '" +
                                 marks.sub("unpack.pid") + "'; read x < '" + fifo +
                                 "'; fi\nexec /usr/bin/unzip -^ -qo \"$1\"\n");
    unpack = "[system]\nunpackCmd = /bin/sh " + marks.sub("unpack.sh") + " \"{FILE}\"\n";
  }
  // A server that ignores the console's stop stays "stopping" that long.
  const std::string stopWait =
      c.gameFlags.empty() ? "" : "[advanced]\nserverStopWaitTime = 60000\n";
  Daemon a(daemonOptions(db, 1, stopWait, "enabled = false\n", c.gameFlags));
  test::TempDir scratch;
  std::unique_ptr<test::FtpPeer> peer;
  int ftpPort = test::freeLoopbackPort();
  if (!c.ftpPeer.empty()) {
    std::vector<std::string> args = c.ftpPeer;
    for (std::string& arg : args) {
      if (arg != kNeighbourPack) continue;
      writeFile(scratch.sub("neighbour/data/THIEF.txt"), "THIEF DATA");
      arg = scratch.sub("neighbour.zip");
      ASSERT_EQ(
          test::runProgram({"/usr/bin/zip", "-qry", arg, "."}, scratch.sub("neighbour")).status, 0);
    }
    peer = std::make_unique<test::FtpPeer>(test::FtpPeerOptions{scratch.sub("root"), args});
    ftpPort = peer->port();
  }
  // The daemon row keeps what the test writes there (a relay's port) until
  // a restart.
  Daemon b(daemonOptions(db, 2, "daemonCheckInterval = 600000\n" + unpack,
                         std::string(peer ? "enabled = false\n" : "enabled = true\n") +
                             "ftpIp = 127.0.0.1\nftpPort = " + std::to_string(ftpPort) + "\n"));
  if (peer) sfs::create_directory_symlink(b.at("servers/s7"), scratch.sub("root"));
  addServer(db, 7, "s7");
  makeData(a.at("servers/s7"));
  const auto before = treeOf(a.at("servers/s7/data"));

  auto ca = a.login();
  ASSERT_EQ(ca->command("server 7: start").status, ">OK - Server starting");
  ASSERT_TRUE(test::waitServerStatus(*ca, 7, "running")) << a.output();
  const std::string status = "select `status` from `move_status` where `server_id`=7";
  std::unique_ptr<RowLock> lock;
  std::vector<pid_t> leftovers;  // game servers the test ends in any case
  leftovers.push_back(pidIn(a.at("servers/7.pid")));
  struct EndAtExit {
    std::vector<pid_t>& pids;
    ~EndAtExit() {
      for (pid_t p : pids)
        if (p > 1 && !ended(p)) ::kill(p, SIGKILL);
    }
  } endAtExit{leftovers};

  // The relays go into the destination's row once its start-up has
  // written it.
  std::unique_ptr<Relay> controlRelay, ftpRelay;
  if (!c.control.empty()) {
    controlRelay = std::make_unique<Relay>(b.port(), c.control);
    db.exec("update `daemon` set `port`=" + std::to_string(controlRelay->port()) + " where `id`=2");
  }
  if (!c.ftp.empty()) {
    ftpRelay = std::make_unique<Relay>(ftpPort, c.ftp);
    db.exec("update `daemon` set `ftp_port`=" + std::to_string(ftpRelay->port()) + " where `id`=2");
  }
  EXPECT_TRUE(ca->command("server 7: migrate 2").ok());
  if (!c.lock.empty())
    lock = std::make_unique<RowLock>(db, c.lock == "server" ? "select * from `server` where `id`=7"
                                                            : "select * from `ftp_user`");

  if (c.killed != Side::None) {
    Daemon& victim = c.killed == Side::Source ? a : b;
    // Held where the case wants it.
    const auto held = [&] {
      if (!c.at.empty() && db.scalar(status) != c.at) return false;
      if (controlRelay && controlRelay->acted() == 0) return false;
      if (ftpRelay && ftpRelay->acted() == 0) return false;
      if (c.holdUnpack && pidIn(marks.sub("unpack.pid")) == 0) return false;
      return true;
    };
    ASSERT_TRUE(test::waitUntil(held, std::chrono::seconds(60)))
        << db.scalar(status) << " " << db.scalar("select `message` from `move_status`") << "\n"
        << a.output() << b.output();
    // While the take-over's statement waits for the locked row, the
    // destination's loop serves others.
    if (c.lock == "server") {
      auto cb = b.login();
      EXPECT_EQ(cb->command("server 99: get status").status, ">ERROR - Server not found (99)")
          << b.output();
    }
    ca.reset();
    victim.crash();
    if (lock) lock->release();
    // The unpack dies with its daemon here; the restarted daemon unpacks
    // again.
    if (c.holdUnpack && c.killed == Side::Destination) {
      const pid_t unpacker = pidIn(marks.sub("unpack.pid"));
      EXPECT_TRUE(test::waitUntil([&] { return ended(unpacker); })) << unpacker;
    }
    // A game server the killed daemon started runs on: it is adopted.
    leftovers.push_back(pidIn(victim.at("servers/7.pid")));
    victim.restart();
  }

  if (c.startOnSource) {
    // After a kill the source's output is its new run's.
    std::size_t from = 0;
    if (c.killed == Side::None) {
      ASSERT_TRUE(a.logged("\\[Servermove 7\\] Failed to notify remote daemon")) << a.output();
      from = a.output().find("Failed to notify remote daemon");
    }
    auto cs = a.login();
    if (c.holdUnpack) {
      // While the destination unpacks, a start here is refused; then the
      // unpack goes on.
      EXPECT_EQ(cs->command("server 7: start").status,
                ">ERROR - Server move in progress, not starting");
      std::ofstream(fifo) << "go\n";
    }
    // Starts until the source lets the server go: each one refused.
    // Gone: a start finds no server, or (a start that came while the
    // destination's delinstance was being done) the status query does not.
    bool gone = false;
    EXPECT_TRUE(test::waitUntil(
        [&] {
          gone = cs->command("server 7: start").status == ">ERROR - Server not found (7)";
          const std::string now = test::serverStatus(*cs, 7);
          gone = gone || now.empty();
          return gone || now != "stopped";
        },
        std::chrono::seconds(60), std::chrono::milliseconds(100)));
    EXPECT_TRUE(gone) << test::serverStatus(*cs, 7) << "\n" << a.output();
    const std::string out = a.output();
    EXPECT_EQ(out.find("server 7: Starting server!", from), std::string::npos) << out;
  }

  // The move ends as the case says (an "error" the source wrote may still
  // be followed by the destination's "done"), and stays so.
  ASSERT_TRUE(
      test::waitUntil([&] { return db.scalar(status) == c.ends; }, std::chrono::seconds(120)))
      << db.scalar(status) << " " << db.scalar("select `message` from `move_status`") << "\n"
      << a.output() << b.output();
  if (lock) lock->release();
  if (!c.message.empty()) {
    const std::string message = db.scalar("select `message` from `move_status`");
    EXPECT_EQ(message.rfind(c.message, 0), 0u) << message << "\n" << b.output();
    EXPECT_EQ(b.output().find("Unpack command:"), std::string::npos) << b.output();
  }
  const bool moved = c.ends == "done";
  Daemon& owner = moved ? b : a;
  Daemon& other = moved ? a : b;
  EXPECT_EQ(db.scalar("select `daemon_id` from `server` where `id`=7"), moved ? "2" : "1");
  // The login and the pack go right after the status is written.
  EXPECT_TRUE(test::waitUntil([&] {
    return db.scalar("select count(*) from `ftp_user`") == "0" &&
           db.scalar("select count(*) from `ftp_user_server`") == "0";
  })) << db.scalar("select count(*) from `ftp_user`");
  EXPECT_TRUE(test::waitUntil([&] { return !sfs::exists(a.at("servers/s7/_kv_move.zip")); }));
  if (moved) {
    EXPECT_TRUE(test::waitUntil([&] { return !sfs::exists(b.at("servers/s7/_kv_move.zip")); }));
  } else {
    // Nothing of the move is left on the destination either: no pack, no
    // unpack directory, no server directory made for the move.
    EXPECT_TRUE(test::waitUntil([&] {
      return !sfs::exists(b.at("servers/s7")) && !sfs::exists(b.at("servers/.s7.kv_unpack"));
    })) << b.output();
  }
  EXPECT_FALSE(sfs::exists(b.at("servers/.s7.kv_unpack")));
  EXPECT_EQ(treeOf(owner.at("servers/s7/data")), moved ? arrived(before) : before);

  // The owner runs the server, or starts it.
  auto co = owner.login();
  if (test::serverStatus(*co, 7) != "running") {
    EXPECT_EQ(co->command("server 7: start").status, ">OK - Server starting") << owner.output();
  }
  EXPECT_TRUE(test::waitServerStatus(*co, 7, "running")) << owner.output();
  leftovers.push_back(pidIn(owner.at("servers/7.pid")));
  // The other neither runs it nor starts it.
  auto cx = other.login();
  EXPECT_NE(test::serverStatus(*cx, 7), "running");
  const auto refused = cx->command("server 7: start");
  EXPECT_FALSE(refused.ok());
  if (refused.status != ">ERROR - Server not found (7)") {
    EXPECT_EQ(refused.status, ">ERROR - Server move in progress, not starting");
  }
  EXPECT_NE(test::serverStatus(*cx, 7), "running");
  const pid_t otherPid = pidIn(other.at("servers/7.pid"));
  EXPECT_TRUE(otherPid == 0 || ended(otherPid)) << otherPid;

  EXPECT_EQ(db.scalar(status), c.ends) << a.output() << b.output();
  EXPECT_TRUE(co->command("server 7: kill").ok());
  EXPECT_TRUE(test::waitServerStatus(*co, 7, "stopped")) << owner.output();
}

INSTANTIATE_TEST_SUITE_P(Steps, MoveInterruptTable, ::testing::ValuesIn(kInterruptCases),
                         [](const auto& info) { return info.param.name; });

// Waits up to two minutes for the move to end and returns its last status
// ("done", "error", or whatever it was left at).
std::string awaitMoveEnd(SharedDb& db) {
  const auto status = [&] { return db.scalar("select `status` from `move_status`"); };
  test::waitUntil(
      [&] {
        const std::string s = status();
        return s == "done" || s == "error";
      },
      std::chrono::seconds(120));
  return status();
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
  ASSERT_EQ(awaitMoveEnd(db), "done") << db.scalar("select `message` from `move_status`") << "\n"
                                      << a.output() << b.output();
  const std::string dst = b.at("servers/" + mu.dir);
  EXPECT_EQ(treeOf(dst + "/data"), arrived(before));
  for (const auto& e : sfs::recursive_directory_iterator(dst)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    EXPECT_EQ(st.st_uid, uid) << e.path();
  }
  EXPECT_FALSE(sfs::exists(dst + "/_kv_move.zip"));
  EXPECT_EQ(db.scalar("select count(*) from `ftp_user`"), "0");
}

// Multi-user with the daemons under an account of their own, which cannot
// read a server's directory: the source finds the links leading outside
// through the user agent, as the server's account, and leaves them out of
// the pack as single-user mode does.
TEST(MoveMultiUserIt, ADaemonUnderItsOwnAccountLeavesOutsideLinksOutOfThePack) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (real accounts, setuid program)";
  SharedDb db(Engine::Sqlite);
  test::MultiUserDaemon mu("kvmo", 3000, /*ownDaemonAccount=*/true);
  db.openTo(mu.daemonUser());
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
  ASSERT_NE(mu.initialize(*ca), nullptr);
  const std::string src = a.at("servers/" + mu.dir);
  makeData(src);
  ASSERT_EQ(test::runProgram({"chown", "-R", mu.user + ":" + mu.user, src}).status, 0);
  const auto before = treeOf(src + "/data");

  EXPECT_TRUE(ca->command("server " + mu.sid + ": migrate 2").ok());
  ASSERT_EQ(awaitMoveEnd(db), "done") << db.scalar("select `message` from `move_status`") << "\n"
                                      << a.output() << b.output();
  EXPECT_TRUE(a.logged("Leaving out the link 'data/out': it leads outside the server directory"))
      << a.output();
  EXPECT_EQ(a.output().find("Cannot look for links"), std::string::npos) << a.output();
  // Left out of the pack: the destination had nothing to refuse.
  EXPECT_EQ(b.output().find("Refusing the link"), std::string::npos) << b.output();
  EXPECT_EQ(treeOf(b.at("servers/" + mu.dir) + "/data"), arrived(before));
}

// Multi-user on both sides, a destination directory that holds an old
// copy with files the pack lacks, and a source whose configured pack
// command keeps every link: the destination's tree equals the source's (the
// old files gone), and the link leading outside is refused there.
TEST(MoveMultiUserIt, TheDestinationStartsFromAnEmptyDirectoryAndRefusesOutsideLinks) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (real accounts, setuid program)";
  SharedDb db(Engine::Sqlite);
  test::MultiUserDaemon mu("kvmx", 3000);
  const auto options = [&](int id, const std::string& system, const std::string& ftp) {
    DaemonOptions o = mu.options();
    const std::string header = "[system]\n";
    o.extraConfig.insert(o.extraConfig.find(header) + header.size(), system);
    o.database = db.conn();
    o.id = id;
    o.tokenOf = db.tokenOf();
    o.ftpConfig = ftp;
    return o;
  };
  // The built-in command with its options in another order counts as
  // configured: used as written, it packs the link leading outside.
  Daemon a(options(1, "packCmd = /usr/bin/zip -ryq \"{FILE}\" .\n", "enabled = false\n"));
  const int ftpPort = test::freeLoopbackPort();
  Daemon b(options(
      2, "", "enabled = true\nftpIp = 127.0.0.1\nftpPort = " + std::to_string(ftpPort) + "\n"));
  db.exec("insert into `server` (`id`, `dir`, `daemon_id`) values (" + mu.sid + ", '" + mu.dir +
          "', 1)");
  auto ca = a.login();
  ASSERT_NE(mu.initialize(*ca), nullptr);
  const std::string src = a.at("servers/" + mu.dir);
  makeData(src);
  ASSERT_EQ(test::runProgram({"chown", "-R", mu.user + ":" + mu.user, src}).status, 0);
  const auto before = treeOf(src + "/data");
  // What an earlier stay on the destination left.
  const std::string dst = b.at("servers/" + mu.dir);
  writeFile(dst + "/old-top.txt", "old");
  writeFile(dst + "/data/old.txt", "old");
  writeFile(dst + "/data/empty", "an old version");
  ASSERT_EQ(test::runProgram({"chown", "-R", mu.user + ":" + mu.user, dst}).status, 0);

  EXPECT_TRUE(ca->command("server " + mu.sid + ": migrate 2").ok());
  ASSERT_EQ(awaitMoveEnd(db), "done") << db.scalar("select `message` from `move_status`") << "\n"
                                      << a.output() << b.output();
  EXPECT_EQ(treeOf(dst + "/data"), arrived(before)) << b.output();
  EXPECT_FALSE(sfs::exists(dst + "/old-top.txt"));
  EXPECT_TRUE(b.logged("Refusing the link 'data/out': it leads outside the server directory"))
      << b.output();
  EXPECT_FALSE(sfs::exists(dst + "/_kv_move.zip"));
  for (const auto& e : sfs::directory_iterator(dst))
    EXPECT_EQ(e.path().filename().string().rfind(".kv_", 0), std::string::npos) << e.path();
}

// Multi-user on both sides, an unpack that writes part of the tree and
// fails: the destination directory is left as it was before the move, and
// nothing of the move stays there.
TEST(MoveMultiUserIt, AFailedUnpackLeavesThePreviousDirectoryAsItWas) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (real accounts, setuid program)";
  SharedDb db(Engine::Sqlite);
  test::MultiUserDaemon mu("kvmy", 3000);
  const auto options = [&](int id, const std::string& system, const std::string& ftp) {
    DaemonOptions o = mu.options();
    const std::string header = "[system]\n";
    o.extraConfig.insert(o.extraConfig.find(header) + header.size(), system);
    o.database = db.conn();
    o.id = id;
    o.tokenOf = db.tokenOf();
    o.ftpConfig = ftp;
    return o;
  };
  Daemon a(options(1, "", "enabled = false\n"));
  const int ftpPort = test::freeLoopbackPort();
  Daemon b(
      options(2, "unpackCmd = /bin/sh -c \"/usr/bin/unzip -^ -qo '{FILE}'; exit 3\"\n",
              "enabled = true\nftpIp = 127.0.0.1\nftpPort = " + std::to_string(ftpPort) + "\n"));
  db.exec("insert into `server` (`id`, `dir`, `daemon_id`) values (" + mu.sid + ", '" + mu.dir +
          "', 1)");
  auto ca = a.login();
  ASSERT_NE(mu.initialize(*ca), nullptr);
  const std::string src = a.at("servers/" + mu.dir);
  makeData(src);
  ASSERT_EQ(test::runProgram({"chown", "-R", mu.user + ":" + mu.user, src}).status, 0);
  const std::string dst = b.at("servers/" + mu.dir);
  writeFile(dst + "/old-top.txt", "old");
  writeFile(dst + "/data/empty", "an old version");
  ASSERT_EQ(test::runProgram({"chown", "-R", mu.user + ":" + mu.user, dst}).status, 0);
  const auto previous = treeOf(dst);

  EXPECT_TRUE(ca->command("server " + mu.sid + ": migrate 2").ok());
  ASSERT_EQ(awaitMoveEnd(db), "error") << a.output() << b.output();
  EXPECT_EQ(db.scalar("select `message` from `move_status`"), "Unpacking failed! Error code 3");
  // Listed again while the clean-up may still be removing entries.
  EXPECT_TRUE(test::waitUntil([&] {
    try {
      return treeOf(dst) == previous;
    } catch (const sfs::filesystem_error&) {
      return false;
    }
  })) << b.output();
  EXPECT_EQ(db.scalar("select `daemon_id` from `server` where `id`=" + mu.sid), "1");
}

// Multi-user on both sides, each daemon with accounts of its own naming,
// and deleteAfterMove on the destination: the moved files belong to the
// destination's account for the server, and the source, told to forget
// the server, deletes its copy.
TEST(MoveMultiUserIt, WithDeleteAfterMoveTheFilesGoToTheDestinationsAccountAndTheSourceCopyGoes) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (real accounts, setuid program)";
  SharedDb db(Engine::Sqlite);
  // One server id, two account names: kvmv<id> on the source, kvmw<id> on
  // the destination.
  test::MultiUserDaemon muA("kvmv", 3000);
  test::MultiUserDaemon muB("kvmw", 3000);
  ASSERT_EQ(muA.sid, muB.sid);
  const auto options = [&](const test::MultiUserDaemon& mu, int id, const std::string& main,
                           const std::string& ftp) {
    DaemonOptions o = mu.options();
    o.extraConfig = main + o.extraConfig;
    o.database = db.conn();
    o.id = id;
    o.tokenOf = db.tokenOf();
    o.ftpConfig = ftp;
    return o;
  };
  Daemon a(options(muA, 1, "", "enabled = false\n"));
  const int ftpPort = test::freeLoopbackPort();
  Daemon b(
      options(muB, 2, "deleteAfterMove = true\n",
              "enabled = true\nftpIp = 127.0.0.1\nftpPort = " + std::to_string(ftpPort) + "\n"));
  db.exec("insert into `server` (`id`, `dir`, `daemon_id`) values (" + muA.sid + ", '" + muA.dir +
          "', 1)");
  auto ca = a.login();
  const passwd* pwA = muA.initialize(*ca);
  ASSERT_NE(pwA, nullptr);
  const uid_t srcUid = pwA->pw_uid;
  const std::string src = a.at("servers/" + muA.dir);
  makeData(src);
  ASSERT_EQ(test::runProgram({"chown", "-R", muA.user + ":" + muA.user, src}).status, 0);
  const auto before = treeOf(src + "/data");

  EXPECT_TRUE(ca->command("server " + muA.sid + ": migrate 2").ok());
  ASSERT_EQ(awaitMoveEnd(db), "done") << db.scalar("select `message` from `move_status`") << "\n"
                                      << a.output() << b.output();
  // The destination made the server's account when it was told to
  // initialize; everything moved belongs to it.
  const passwd* pwB = ::getpwnam(muB.user.c_str());
  ASSERT_NE(pwB, nullptr) << "no account " << muB.user << "\n" << b.output();
  const uid_t dstUid = pwB->pw_uid;
  ASSERT_NE(dstUid, srcUid);
  const std::string dst = b.at("servers/" + muB.dir);
  EXPECT_EQ(treeOf(dst + "/data"), arrived(before));
  std::size_t files = 0;
  for (const auto& e : sfs::recursive_directory_iterator(dst)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    EXPECT_EQ(st.st_uid, dstUid) << e.path();
    ++files;
  }
  EXPECT_GT(files, 50u);
  EXPECT_FALSE(sfs::exists(dst + "/_kv_move.zip"));
  EXPECT_EQ(db.scalar("select `daemon_id` from `server` where `id`=" + muA.sid), "2");
  EXPECT_EQ(db.scalar("select count(*) from `ftp_user`"), "0");
  // The source was told "delinstance <id> deleteDir" and deleted its copy.
  EXPECT_TRUE(a.logged("Deleting server base directory as requested")) << a.output();
  EXPECT_TRUE(test::waitUntil([&] { return !sfs::exists(src); })) << a.output();
  EXPECT_NE(a.output().find("delinstance " + muA.sid + " deleteDir"), std::string::npos)
      << a.output();
}

// Multi-user on both sides, each daemon with accounts of its own naming,
// and a move that fails on the destination: the directory and the account
// that the destination made for the server when told to initialize go
// with the rest of what the move left there.
TEST(MoveMultiUserIt, AFailedMoveLeavesNoDirectoryNorAccountItMadeOnTheDestination) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (real accounts, setuid program)";
  SharedDb db(Engine::Sqlite);
  test::MultiUserDaemon muA("kvmf", 3000);
  test::MultiUserDaemon muB("kvmg", 3000);
  ASSERT_EQ(muA.sid, muB.sid);
  const auto options = [&](const test::MultiUserDaemon& mu, int id, const std::string& system,
                           const std::string& ftp) {
    DaemonOptions o = mu.options();
    const std::string header = "[system]\n";
    o.extraConfig.insert(o.extraConfig.find(header) + header.size(), system);
    o.database = db.conn();
    o.id = id;
    o.tokenOf = db.tokenOf();
    o.ftpConfig = ftp;
    return o;
  };
  Daemon a(options(muA, 1, "", "enabled = false\n"));
  const int ftpPort = test::freeLoopbackPort();
  Daemon b(
      options(muB, 2, "unpackCmd = /bin/sh -c \"exit 3\"\n",
              "enabled = true\nftpIp = 127.0.0.1\nftpPort = " + std::to_string(ftpPort) + "\n"));
  db.exec("insert into `server` (`id`, `dir`, `daemon_id`) values (" + muA.sid + ", '" + muA.dir +
          "', 1)");
  auto ca = a.login();
  ASSERT_NE(muA.initialize(*ca), nullptr);
  const std::string src = a.at("servers/" + muA.dir);
  makeData(src);
  ASSERT_EQ(test::runProgram({"chown", "-R", muA.user + ":" + muA.user, src}).status, 0);
  const std::string dst = b.at("servers/" + muB.dir);
  ASSERT_EQ(::getpwnam(muB.user.c_str()), nullptr);
  ASSERT_FALSE(sfs::exists(dst));

  EXPECT_TRUE(ca->command("server " + muA.sid + ": migrate 2").ok());
  ASSERT_EQ(awaitMoveEnd(db), "error") << a.output() << b.output();
  EXPECT_EQ(db.scalar("select `message` from `move_status`"), "Unpacking failed! Error code 3");
  EXPECT_TRUE(test::waitUntil([&] {
    return !sfs::exists(dst) && ::getpwnam(muB.user.c_str()) == nullptr;
  })) << b.output();
  EXPECT_EQ(db.scalar("select `daemon_id` from `server` where `id`=" + muA.sid), "1");
  EXPECT_TRUE(sfs::exists(src + "/data"));
}

}  // namespace
}  // namespace kv
