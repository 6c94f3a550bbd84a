// The real daemon binary in the foreground: its row in table `daemon` on
// SQLite and MariaDB (token, periodic rewrite, the legacy five-column
// table), the first start as root of an empty installation, the orderly end
// on SIGTERM and SIGINT, and the operator console on a pseudo-terminal
// (answers, end of input without a busy loop).
//
// The daemon account is nobody:nogroup, which exists on every Debian system;
// the first-start test creates an account of its own.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "db/kvdb.h"
#include "support/accounts.h"
#include "support/mariadb.h"
#include "support/process.h"
#include "support/schema.h"
#include "support/tempdir.h"
#include "support/wait.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kBinary = std::string(KV_BINARY_DIR) + "/kestrovane";
constexpr int kNobody = 65534;
constexpr int kNogroup = 65534;

bool isRoot() {
  return ::geteuid() == 0;
}

// Waits (bounded) until pred holds.
bool eventually(const std::function<bool()>& pred,
                std::chrono::milliseconds limit = test::kWaitTimeout) {
  return test::waitUntil(pred, limit, 50ms);
}

// User plus system CPU time of a process, in seconds.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), {});
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string f;
  std::vector<std::string> fields;
  while (rest >> f) fields.push_back(f);
  // Fields after the command: state is [0]; utime and stime are [11], [12].
  double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return (std::stod(fields.at(11)) + std::stod(fields.at(12))) / ticks;
}

// One daemon installation in a temporary base directory, its database an
// SQLite file in the data directory or a scratch MariaDB database.
class Install {
 public:
  explicit Install(const std::string& engine, bool legacy = false) : engine_(engine) {
    // The daemon account must reach its base directory and own what it writes
    // there (pid file, log, database file).
    ::chmod(tmp.path().c_str(), 0755);
    fs::create_directories(at("data"));
    ::chown(base().c_str(), kNobody, kNogroup);
    ::chown(at("data").c_str(), kNobody, kNogroup);
    if (engine == "mariadb") {
      std::vector<std::string> files{"mariadb.sql"};
      if (legacy) files.push_back("daemon_legacy_mariadb.sql");
      mariadb_ = std::make_unique<test::ScratchMariaDb>(files);
      dbString_ = "mysql:unix_socket=" + mariadb_->socket() + ";dbname=" + mariadb_->name();
    } else {
      std::vector<std::string> files{"sqlite.sql"};
      if (legacy) files.push_back("daemon_legacy_sqlite.sql");
      test::loadSqliteSchema(at("data/data.db"), files);
      ::chown(at("data/data.db").c_str(), kNobody, kNogroup);
      dbString_ = "sqlite:data.db";
    }
  }

  std::string base() const { return tmp.sub("base"); }
  std::string at(const std::string& rel) const { return base() + "/" + rel; }
  std::string conf() const { return tmp.sub("kestrovane.conf"); }

  void configure(const std::string& extra = "") {
    std::ofstream(conf()) << "[kestrovane]\nuser = nobody:nogroup\nbaseDir = " << base()
                          << "\nip = 127.0.0.1\nport = " << port << "\ndatabase = " << dbString_
                          << "\ndbUser = root\npassword = secret-test-password\n"
                          << "daemonCheckInterval = 2000\n"
                          << extra << "\n[ftp]\nenabled = false\n";
  }
  std::vector<std::string> argv() const { return {kBinary, "-c", conf(), "-n", "start"}; }

  // The test's own connection to the daemon's database.
  KestrovaneCursor query(const std::string& sql, const std::vector<Value>& params = {}) {
    if (!db_) {
      std::string s = dbString_;
      if (engine_ == "sqlite") s = "sqlite:" + at("data/data.db");
      db_ = std::make_unique<KestrovaneDb>(s, "root", "", true);
    }
    return db_->execute(sql, params);
  }
  std::optional<std::string> column(const std::string& col, int id = 1) {
    auto c = query("select `" + col + "` from `daemon` where `id`=?", {id});
    if (!c.success || c.rows.empty()) return std::nullopt;
    return c.rows[0][0].str();
  }

  test::TempDir tmp;
  int port = test::freeLoopbackPort();

 private:
  std::string engine_;
  std::string dbString_;
  std::unique_ptr<test::ScratchMariaDb> mariadb_;
  std::unique_ptr<KestrovaneDb> db_;
};

class DaemonRowIt : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (!isRoot()) GTEST_SKIP() << "needs root";
    if (GetParam() == "mariadb") KV_SKIP_WITHOUT_MARIADB();
  }
};

TEST_P(DaemonRowIt, RowAppearsWithTokenAndIsRewrittenEveryInterval) {
  Install in(GetParam());
  in.configure();
  test::ChildProcess d(in.argv(), {.cwd = in.tmp.path()});
  ASSERT_TRUE(d.waitForLine("Daemon started, waiting for requests")) << d.output();
  ASSERT_TRUE(eventually([&] { return in.column("token").has_value(); })) << d.output();
  std::string token = *in.column("token");
  EXPECT_TRUE(std::regex_match(token, std::regex("^1_[0-9a-f]{32}$"))) << token;
  EXPECT_EQ(in.column("port"), std::to_string(in.port));
  EXPECT_EQ(in.column("ip"), "127.0.0.1");

  // Somebody else scribbles over the row; the next check puts it back.
  ASSERT_TRUE(in.query("update `daemon` set `name`=? where `id`=1", {"stale"}).success);
  EXPECT_TRUE(eventually([&] { return in.column("name") == "Kestrovane Daemon"; })) << d.output();
  EXPECT_EQ(in.column("token"), token);
  EXPECT_EQ(d.output().find("Setting daemon info failed"), std::string::npos);

  d.signal(SIGTERM);
  EXPECT_EQ(d.waitExit(), 0) << d.output();
}

TEST_P(DaemonRowIt, LegacyDaemonTableWarnsAndStillGetsItsFiveColumns) {
  Install in(GetParam(), /*legacy=*/true);
  in.configure();
  test::ChildProcess d(in.argv(), {.cwd = in.tmp.path()});
  ASSERT_TRUE(d.waitForLine("Setting daemon info failed, please update your database\\."))
      << d.output();
  ASSERT_TRUE(eventually([&] { return in.column("token").has_value(); })) << d.output();
  EXPECT_TRUE(std::regex_match(*in.column("token"), std::regex("^1_[0-9a-f]{32}$")));
  EXPECT_EQ(in.column("name"), "Kestrovane Daemon");
  d.signal(SIGTERM);
  EXPECT_EQ(d.waitExit(), 0) << d.output();
}

INSTANTIATE_TEST_SUITE_P(Engines, DaemonRowIt, ::testing::Values("sqlite", "mariadb"));

// The first start as root of a fresh installation in single-user mode: the
// base directory is the daemon account's (as its home directory would be)
// and empty; set-up makes the data directory, the panel's database is put
// there by root, and the daemon, running as its own unprivileged account
// after the privilege drop, writes its row into it.
TEST(FirstStartIt, RootStartOnAnEmptyBaseWritesTheDaemonRow) {
  if (!isRoot()) GTEST_SKIP() << "needs root";
  const std::string name = "kvfirst" + std::to_string(::getpid() % 100000);
  test::TestAccount account(name);
  const struct passwd* pw = ::getpwnam(name.c_str());
  ASSERT_NE(pw, nullptr);
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;

  test::TempDir tmp;
  ::chmod(tmp.path().c_str(), 0755);
  const std::string base = tmp.sub("base");
  fs::create_directory(base);
  ASSERT_EQ(::chown(base.c_str(), uid, gid), 0);
  const std::string conf = tmp.sub("kestrovane.conf");
  const int port = test::freeLoopbackPort();
  std::ofstream(conf) << "[kestrovane]\nuser = " << name << ":" << name << "\nbaseDir = " << base
                      << "\nip = 127.0.0.1\nport = " << port
                      << "\ndatabase = sqlite:data.db\npassword = secret-test-password\n"
                      << "daemonCheckInterval = 2000\n[ftp]\nenabled = false\n";

  auto prepared = test::runProgram({kBinary, "-c", conf, "set_permissions"}, tmp.path());
  ASSERT_EQ(prepared.status, 0) << prepared.out << prepared.err;
  const std::string db = base + "/data/data.db";
  test::loadSqliteSchema(db);  // root's file, as an installer run by root leaves it

  test::ChildProcess d({kBinary, "-c", conf, "-n", "start"}, {.cwd = tmp.path()});
  ASSERT_TRUE(d.waitForLine("Daemon started, waiting for requests")) << d.output();
  KestrovaneDb check("sqlite:" + db, "root", "", true);
  std::string token;
  EXPECT_TRUE(eventually([&] {
    auto c = check.execute("select `token` from `daemon` where `id`=?", {1});
    if (!c.success || c.rows.empty()) return false;
    token = c.rows[0][0].str();
    return true;
  })) << d.output();
  EXPECT_TRUE(std::regex_match(token, std::regex("^1_[0-9a-f]{32}$"))) << token;
  EXPECT_EQ(d.output().find("unable to open database file"), std::string::npos) << d.output();
  d.signal(SIGTERM);
  EXPECT_EQ(d.waitExit(), 0) << d.output();

  // The data directory and the database file are the daemon account's.
  for (const std::string& p : {base + "/data", db}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_uid, uid) << p;
    EXPECT_EQ(st.st_gid, gid) << p;
  }
}

// The daemon never makes its SQLite database (the panel owns it and its
// schema): without the file it stops at once with the reason.
TEST(DaemonStartIt, MissingSqliteFileIsAnErrorAtStart) {
  if (!isRoot()) GTEST_SKIP() << "needs root";
  Install in("sqlite");
  fs::remove(in.at("data/data.db"));
  in.configure();
  test::ChildProcess d(in.argv(), {.cwd = in.tmp.path()});
  EXPECT_EQ(d.waitExit(), 1) << d.output();
  EXPECT_TRUE(
      d.waitForLine("ERROR .*Failed to initialize database, shutting down\\. Error: "
                    "SQLite database file " +
                    in.at("data/data.db") + " does not exist"))
      << d.output();
  EXPECT_EQ(d.output().find("Daemon started"), std::string::npos) << d.output();
  EXPECT_FALSE(fs::exists(in.at("data/data.db")));
}

class SignalIt : public ::testing::TestWithParam<int> {};

TEST_P(SignalIt, EndsTheDaemonWithZeroAndRemovesThePidFile) {
  if (!isRoot()) GTEST_SKIP() << "needs root";
  Install in("sqlite");
  in.configure();
  test::ChildProcess d(in.argv(), {.cwd = in.tmp.path()});
  ASSERT_TRUE(d.waitForLine("Daemon started, waiting for requests")) << d.output();
  ASSERT_TRUE(fs::exists(in.at("kestrovane.pid")));
  d.signal(GetParam());
  EXPECT_EQ(d.waitExit(), 0) << d.output();
  std::string out = d.output();
  EXPECT_NE(out.find("Shutting down..."), std::string::npos) << out;
  EXPECT_NE(out.find("Stopping Kestrovane."), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(in.at("kestrovane.pid")));
}

INSTANTIATE_TEST_SUITE_P(TermIntHup, SignalIt, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const auto& info) {
                           return info.param == SIGTERM  ? "TERM"
                                  : info.param == SIGINT ? "INT"
                                                         : "HUP";
                         });

TEST(ConsoleIt, AnswersOnTheTerminalAndEndOfInputCostsNoCpu) {
  if (!isRoot()) GTEST_SKIP() << "needs root";
  Install in("sqlite");
  in.configure();
  // On a pseudo-terminal: what a new user sees when they start it in the
  // foreground from a shell.
  test::ChildProcess d(in.argv(), {.cwd = in.tmp.path(), .terminal = true});
  ASSERT_TRUE(d.waitForText("Daemon started, waiting for requests")) << d.output();
  d.write("frobnicate\n");
  ASSERT_TRUE(d.waitForText("Unknown command \"frobnicate\"")) << d.output();

  d.write("\x04");  // end of input on an empty line
  // Time checks, not waits for a condition: the loop gets a moment to
  // notice, then it must sit idle in its wait for a second and a half.
  std::this_thread::sleep_for(300ms);  // time check
  double before = cpuSeconds(d.pid());
  std::this_thread::sleep_for(1500ms);  // time check
  double used = cpuSeconds(d.pid()) - before;
  EXPECT_LT(used, 0.5) << "standard input at its end must not be polled in a loop";

  d.signal(SIGTERM);
  EXPECT_EQ(d.waitExit(), 0) << d.output();
}

TEST(ConsoleIt, AutostopAndQuitTypedOnTheTerminal) {
  if (!isRoot()) GTEST_SKIP() << "needs root";
  Install in("sqlite");
  in.configure();
  // On a pseudo-terminal: what a new user sees when they start it in the
  // foreground from a shell.
  test::ChildProcess d(in.argv(), {.cwd = in.tmp.path(), .terminal = true});
  ASSERT_TRUE(d.waitForText("Daemon started, waiting for requests")) << d.output();
  d.write("autostop\n");
  ASSERT_TRUE(d.waitForText("\nInterrupting autostart")) << d.output();
  d.write("quit\n");
  ASSERT_TRUE(d.waitForText("\nStopping daemon")) << d.output();
  EXPECT_EQ(d.waitExit(), 0) << d.output();
  EXPECT_FALSE(fs::exists(in.at("kestrovane.pid")));
}

// The daemon in the foreground with standard input a copy of `in0` and
// standard output and error on a pipe the test reads.
std::unique_ptr<test::ChildProcess> pipedDaemon(const Install& in, int in0) {
  return std::make_unique<test::ChildProcess>(
      in.argv(), test::SpawnOptions{.cwd = in.tmp.path(), .stdinFd = in0});
}

// Standard input from a file: it reports readable for ever once at its end,
// so the console must stop watching it there.
TEST(ConsoleIt, CommandsFromAFileRunAndItsEndCostsNoCpu) {
  if (!isRoot()) GTEST_SKIP() << "needs root";
  Install in("sqlite");
  in.configure();
  std::string input = in.tmp.sub("commands.txt");
  std::ofstream(input) << "frobnicate\nlast line without newline";
  const int file = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  auto d = pipedDaemon(in, file);
  ::close(file);
  EXPECT_TRUE(d->waitForText("Unknown command \"last line without newline\"")) << d->output();
  const std::string seen = d->output();
  EXPECT_NE(seen.find("Unknown command \"frobnicate\""), std::string::npos) << seen;
  // Time checks, not waits for a condition: a moment to settle, then a
  // second and a half in which a loop that polls would burn time.
  std::this_thread::sleep_for(300ms);  // time check
  double before = cpuSeconds(d->pid());
  std::this_thread::sleep_for(1500ms);  // time check
  EXPECT_LT(cpuSeconds(d->pid()) - before, 0.5) << "standard input at its end must not be polled";
  d->signal(SIGTERM);
  EXPECT_EQ(d->waitExit(), 0) << d->output();
}

// Standard input opened for writing only (`0>/dev/null`, as nohup leaves
// it): every read fails, and the daemon must not poll it in a loop.
TEST(ConsoleIt, WriteOnlyStandardInputCostsNoCpu) {
  if (!isRoot()) GTEST_SKIP() << "needs root";
  Install in("sqlite");
  in.configure();
  const int writeOnly = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  auto d = pipedDaemon(in, writeOnly);
  ::close(writeOnly);
  ASSERT_TRUE(d->waitForText("Daemon started, waiting for requests")) << d->output();
  // Time checks, not waits for a condition: a moment to settle, then a
  // second and a half in which a loop that polls would burn time.
  std::this_thread::sleep_for(300ms);  // time check
  double before = cpuSeconds(d->pid());
  std::this_thread::sleep_for(1500ms);  // time check
  EXPECT_LT(cpuSeconds(d->pid()) - before, 0.5) << "unreadable standard input must not be polled";
  d->signal(SIGTERM);
  EXPECT_EQ(d->waitExit(), 0) << d->output();
}

// `echo quit | kestrovane ...`: the daemon stops, and the end of its piped
// standard input is no descriptor without an owner.
TEST(ConsoleIt, PipedQuitEndsWithoutADiscardedDescriptor) {
  if (!isRoot()) GTEST_SKIP() << "needs root";
  Install in("sqlite");
  in.configure();
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);  // the daemon must not hold the write end
  auto d = pipedDaemon(in, p[0]);
  ::close(p[0]);
  ASSERT_TRUE(d->waitForText("Daemon started, waiting for requests")) << d->output();
  ASSERT_EQ(::write(p[1], "quit\n", 5), 5);
  ::close(p[1]);
  EXPECT_EQ(d->waitExit(), 0) << d->output();
  std::string out = d->output();
  EXPECT_NE(out.find("Stopping daemon"), std::string::npos) << out;
  std::ifstream logFile(in.at("kestrovane.log"));
  std::string log((std::istreambuf_iterator<char>(logFile)), {});
  EXPECT_NE(log.find("Daemon started"), std::string::npos) << log;
  EXPECT_EQ(log.find("Discarding unhandled file descriptor"), std::string::npos) << log;
  EXPECT_EQ(out.find("Discarding unhandled file descriptor"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(in.at("kestrovane.pid")));
}

}  // namespace
}  // namespace kv
