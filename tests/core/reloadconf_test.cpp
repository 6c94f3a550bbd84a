// Reloading kestrovane.conf in-process: a real daemon object, a core with its
// control server on loopback and real SQLite databases.

#include "core/reloadconf.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/globals.h"
#include "base/timer.h"
#include "core/kestrovane.h"
#include "core/minebridge.h"
#include "db/kvdb.h"
#include "support/fake_useragent.h"
#include "support/leftovers.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/schema.h"
#include "support/tempdir.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

// Whether a TCP connection to 127.0.0.1:port is accepted (or at least not
// refused: the listen queue takes it before the daemon accepts).
bool connects(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Loopback gives its verdict at once: without a listener the connect is refused, so false means
  // that the port is closed.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Wires up the process-wide state that a reload works on: settings, daemon object, database,
// bridge and check timer. The tests rewrite the file, send the command and compare that state with
// what it was before.
class Reload : public test::LoggingTest {
 protected:
  void SetUp() override {
    test::LoggingTest::SetUp();
    // Settings are process-wide, so defaults are put back first to keep an earlier test's values
    // out.
    Global::apply(Global::Settings{});
    fs::create_directories(tmp.sub("base"));
    db1 = tmp.sub("one.db");
    db2 = tmp.sub("two.db");
    // Both databases get the schema, since a reload refuses one whose daemon table cannot be read.
    test::loadSqliteSchema(db1);
    test::loadSqliteSchema(db2);
    port1 = test::freeLoopbackPort();
    // The file must exist before the daemon object is built, because that is what fills the
    // database and port settings used further down.
    write("database = sqlite:" + db1 + "\nport = " + std::to_string(port1) + "\n");
    std::ostringstream out, err;
    Global::kestrovane = std::make_shared<KestrovaneDaemon>(
        std::vector<std::string>{"/opt/kv/bin/kestrovane", "-c", conf(), "start"}, out, err);
    Global::dbReady.open();
    Global::db =
        std::make_shared<KestrovaneDb>(Global::dbString, Global::dbUser, Global::dbPassword, false);
    bridge = std::make_shared<MinecraftBridge>(tmp.sub("base"), "bin", "data", "servers", "jar",
                                               UniqueFd(), false, 750, "");
    ASSERT_TRUE(bridge->controlServer().listen(ControlServer::setupTcpServer()));
    // The callback is empty: the timer is there so that a test can see its interval change.
    bridge->checkTimer = std::make_unique<Timer>(Global::daemonCheckInterval, [] {});
    bridge->checkTimer->start();
    Global::daemon = bridge;
    // Capturing starts last, so the start-up messages stay out of what the tests compare.
    log = capture();
  }
  // Takes things down in dependency order. The bridge goes first, as it may use the database; then
  // the database is told to quit and its threads are waited for; the globals go back to defaults
  // last.
  void TearDown() override {
    // The bridge has two owners, the global and the fixture, and ends when both have let go.
    Global::daemon.reset();
    bridge.reset();
    if (Global::db) Global::db->quit();
    Global::db.reset();
    // The database workers end before the pipe they wake the loop through.
    EXPECT_TRUE(test::waitThreadsEnded()) << test::threadList();
    Global::dbReady.close();
    Global::kestrovane.reset();
    Timer::reset();
    Global::apply(Global::Settings{});
    test::LoggingTest::TearDown();
  }

  std::string conf() const { return tmp.sub("kestrovane.conf"); }
  void write(const std::string& keys) {
    // Each call replaces the whole file. User, base directory and address stay the same, so a test
    // changes nothing but the keys it passes.
    std::ofstream(conf()) << "[kestrovane]\nuser = root\nbaseDir = " << tmp.sub("base")
                          << "\nip = 127.0.0.1\n"
                          << keys;
  }
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    // Drops the last character of each captured line, so that expected texts can be written
    // without a line ending.
    for (auto l : log->take()) out.push_back(l.substr(0, l.size() - 1));
    return out;
  }
  // Gives the outcome and the message in one string, such as "OK: Config reloaded". A command
  // without an immediate result would show as "(later)".
  std::string reply(const std::string& line = "reloadconf") {
    auto r = bridge->handleCommand(line, Respond());
    return r ? std::string(r->ok ? "OK: " : "FAIL: ") + r->message : "(later)";
  }

  test::TempDir tmp;
  std::string db1, db2;
  int port1 = 0;
  std::shared_ptr<MinecraftBridge> bridge;
  std::shared_ptr<test::CaptureHandler> log;
};

TEST_F(Reload, AnUnchangedFileRebuildsNothing) {
  // Compared by identity: the same object and the same descriptor afterwards show that neither was
  // closed and opened again.
  auto db = Global::db;
  const int fd = bridge->controlServer().serverFd();
  // Words after the command name do not matter.
  EXPECT_EQ(reply("reloadconf please"), "OK: Config reloaded");
  EXPECT_EQ(lines(), (std::vector<std::string>{"Reloading main config file: " + conf()}));
  EXPECT_EQ(Global::db, db);
  EXPECT_EQ(bridge->controlServer().serverFd(), fd);
}

TEST_F(Reload, ANewPortListensBeforeTheOldOneCloses) {
  const int port2 = test::freeLoopbackPort();
  write("database = sqlite:" + db1 + "\nport = " + std::to_string(port2) + "\n");
  EXPECT_EQ(reply(), "OK: Config reloaded");
  EXPECT_TRUE(connects(port2));
  EXPECT_FALSE(connects(port1));
  const std::string from = "127.0.0.1:" + std::to_string(port1);
  const std::string to = "127.0.0.1:" + std::to_string(port2);
  // The whole log is compared, so the order of the messages counts, and so does the absence of any
  // other.
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "Reloading main config file: " + conf(),
                         "TCP server information changed from " + from + " to " + to + ", stopping",
                         "TCP server stopped, restarting", "Daemon listening on " + to,
                         "TCP server started"}));
  EXPECT_EQ(bridge->controlServer().serverErrors(), 0);
}

// The new listener cannot be opened, so the reload fails as a whole: the old port goes on
// accepting and the port setting still names it. The error names both addresses, the one that
// failed and the one still in use.
TEST_F(Reload, ABusyPortKeepsTheOldListenerAndSettings) {
  // Another process's listener on the new port.
  const int busy = test::freeLoopbackPort();
  int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(busy));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Listening as well as bound, so the daemon's own attempt to take the address has to fail.
  ASSERT_EQ(::listen(other, 1), 0);

  write("database = sqlite:" + db1 + "\nport = " + std::to_string(busy) + "\n");
  EXPECT_EQ(reply(), "FAIL: Failed to start TCP server using 127.0.0.1:" + std::to_string(busy) +
                         "; listening on 127.0.0.1:" + std::to_string(port1));
  EXPECT_EQ(Global::port, port1);
  EXPECT_TRUE(connects(port1));
  ::close(other);
}

TEST_F(Reload, ANewDatabaseReplacesTheOldOneOnceItWorks) {
  // Holding on to the old object keeps its address from being reused, so the pointer comparison
  // below cannot be fooled.
  auto old = Global::db;
  write("database = sqlite:" + db2 + "\nport = " + std::to_string(port1) + "\n");
  EXPECT_EQ(reply(), "OK: Config reloaded");
  ASSERT_NE(Global::db, old);
  EXPECT_EQ(Global::db->file(), db2);
  auto l = lines();
  // These messages are searched for one by one; neither their order nor other lines are checked.
  EXPECT_NE(std::find(l.begin(), l.end(), "Database information changed, reconnecting"), l.end());
  EXPECT_NE(std::find(l.begin(), l.end(), "Closing old database connection"), l.end());
}

TEST_F(Reload, ABadDatabaseKeepsTheOldOne) {
  auto old = Global::db;
  // Opening the stream is enough to create the file, with zero bytes. To SQLite that is a valid
  // database without tables.
  std::ofstream(tmp.sub("empty.db")).flush();
  struct Case {
    std::string db;
    std::string reason;
  };
  // The cases fail at different stages: the connection string is not understood, the file is not
  // there, or the file opens but lacks the daemon table.
  const std::vector<Case> cases = {
      {"postgres:whatever", "Invalid database connection string"},
      {"sqlite:" + tmp.sub("no/such/dir.db"),
       "SQLite database file " + tmp.sub("no/such/dir.db") + " does not exist"},
      // A mistyped name must not become a new empty database.
      {"sqlite:" + tmp.sub("on.db"),
       "SQLite database file " + tmp.sub("on.db") + " does not exist"},
      {"sqlite:" + tmp.sub("empty.db"), "cannot read table daemon: no such table: daemon"},
  };
  for (const auto& c : cases) {
    // The port stays the same, so the database is the one thing that differs and the failure can
    // come from nothing else.
    write("database = " + c.db + "\nport = " + std::to_string(port1) + "\n");
    EXPECT_EQ(reply(), "FAIL: Failed to initialize new database connection: " + c.reason) << c.db;
    EXPECT_EQ(Global::db, old);
    // The setting must stay with the old database as well. If it moved on, it would no longer
    // describe the connection in use.
    EXPECT_EQ(Global::dbString, "sqlite:" + db1);
  }
  // SQLite creates a missing file when opened in its usual way, so the check for existence has to
  // come before the open. The empty file must not have been written to either.
  EXPECT_FALSE(fs::exists(tmp.sub("on.db")));
  EXPECT_EQ(fs::file_size(tmp.sub("empty.db")), 0u);
  // The old object still serves.
  EXPECT_TRUE(Global::db->execute("select count(*) from `server`").success);
}

TEST_F(Reload, AnUnreadableOrBrokenFileChangesNothing) {
  // The first line is valid and the second is not. The port must not become 1, so nothing may be
  // applied before the whole file has been parsed.
  write("port = 1\nthis line is no option\n");
  std::string r = reply();
  EXPECT_EQ(r.rfind("FAIL: Failed to reload main configuration: ", 0), 0u) << r;
  EXPECT_EQ(Global::port, port1);
  // Now the file is missing altogether, which has to end the same way: an error reply and the old
  // port.
  fs::remove(conf());
  r = reply();
  EXPECT_EQ(r.rfind("FAIL: Failed to reload main configuration", 0), 0u) << r;
  EXPECT_EQ(Global::port, port1);
}

TEST_F(Reload, ANewCheckIntervalReachesTheCheckTimer) {
  write("database = sqlite:" + db1 + "\nport = " + std::to_string(port1) +
        "\ndaemonCheckInterval = 5000\n");
  EXPECT_EQ(reply(), "OK: Config reloaded");
  // Read from the running timer and not from the settings, to show that the new value has reached
  // it.
  EXPECT_EQ(bridge->checkTimer->interval(), 5000);
}

TEST_F(Reload, MultiUserModeReadsTheFileThroughTheUserAgent) {
  // The daemon's own copy stays as it is; the user agent serves another.
  auto ua = std::make_shared<test::FakeUserAgent>();
  // The two files differ in the interval, so 7000 at the end can have come from the agent's copy
  // alone.
  ua->confPath = tmp.sub("agent.conf");
  std::ofstream(ua->confPath) << "[kestrovane]\nuser = root\nbaseDir = " << tmp.sub("base")
                              << "\nip = 127.0.0.1\ndatabase = sqlite:" << db1
                              << "\nport = " << port1 << "\ndaemonCheckInterval = 7000\n";
  // A named object, so the fake stays in place until the test ends.
  test::UseUserAgent use(ua);
  EXPECT_EQ(reply(), "OK: Config reloaded");
  // The request for the file must be the one thing asked of the agent.
  EXPECT_EQ(ua->callLines(), (std::vector<std::string>{"confOpenRead"}));
  EXPECT_EQ(bridge->checkTimer->interval(), 7000);
}

TEST_F(Reload, MultiUserModeAFailedRequestChangesNothing) {
  auto ua = std::make_shared<test::FakeUserAgent>();
  ua->confPath = tmp.sub("agent.conf");
  // A complete and valid file with another interval: if any of the failed requests were applied
  // after all, the timer would show 7000.
  std::ofstream(ua->confPath) << "[kestrovane]\nuser = root\nbaseDir = " << tmp.sub("base")
                              << "\nip = 127.0.0.1\ndatabase = sqlite:" << db1
                              << "\nport = " << port1 << "\ndaemonCheckInterval = 7000\n";
  test::UseUserAgent use(ua);
  const int interval = bridge->checkTimer->interval();

  // Refused before it sends anything.
  ua->fail("confOpenRead", 13, "Permission denied", 1);
  // Error 13 is the system's permission error, and its number and text are passed on to the caller
  // unchanged.
  EXPECT_EQ(reply(), "FAIL: Failed to reload main configuration: [Errno 13] Permission denied");
  // Sent the whole text, then ended with a failure status: not trusted.
  ua->failClose("confOpenRead", 3, "read error");
  EXPECT_EQ(reply(), "FAIL: Failed to reload main configuration: [Errno 3] read error");
  EXPECT_EQ(bridge->checkTimer->interval(), interval);
  // No user agent at all.
  Global::ua.reset();
  // In this mode there is no falling back to the daemon's own file, although that one is still
  // readable.
  EXPECT_EQ(reply(), "FAIL: Failed to reload main configuration: The user agent is not available");
  EXPECT_EQ(bridge->checkTimer->interval(), interval);
}

}  // namespace
}  // namespace kv
