#pragma once
// The throw-away MariaDB server of the CTest fixture "mariadb"
// (scripts/test-mariadb.sh, started before and stopped after every test
// registered with FIXTURES_REQUIRED mariadb).
//
// Usage:
//
//   TEST(Db, Something) {
//     KV_SKIP_WITHOUT_MARIADB();         // skips only when mysqld is not installed
//     kv::test::ScratchMariaDb db;       // fresh database, panel schema loaded
//     // connect: Unix socket db.socket(), user db.user() ("root"),
//     // password db.password() (""), database db.name()
//     db.exec("insert into `setting` (`key`,`value`) values ('a','1')");
//     auto rows = db.query("select `value` from `setting`");   // rows[0][0] == "1"
//   }                                    // database dropped here
//
// Running a test binary outside CTest: start a server by hand and name its
// socket, e.g.
//   scripts/test-mariadb.sh start /tmp/kvmdb
//   KV_MARIADB_SOCKET=$(cat /tmp/kvmdb/socket) build/debug/tests/test_db
//   scripts/test-mariadb.sh stop /tmp/kvmdb

#include <gtest/gtest.h>
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kv::test {

// True when a mysqld / mariadbd binary is installed on this machine.
bool mariadbInstalled();

// Socket path of the test server: $KV_MARIADB_SOCKET, else the one the
// fixture recorded in its directory in the build tree (the socket itself
// lies under /tmp, where a daemon that dropped its privileges reaches it).
// Empty when mysqld is not installed. Throws std::runtime_error (failing the
// test) when mysqld is installed but no server listens there.
std::string mariadbSocket();

// A throw-away server of the test's own (scripts/test-mariadb.sh), for tests
// that do to the server what others running at the same time must not see,
// such as stopping it. Started by the constructor (throws
// std::runtime_error when it does not start), ended by the destructor.
class OwnMariaDbServer {
 public:
  OwnMariaDbServer();
  ~OwnMariaDbServer();
  OwnMariaDbServer(const OwnMariaDbServer&) = delete;
  OwnMariaDbServer& operator=(const OwnMariaDbServer&) = delete;

  const std::string& socket() const { return socket_; }
  // The server process (SIGSTOP / SIGCONT go here and nowhere else); -1
  // while it is down.
  pid_t pid() const { return pid_; }
  // Ends the server and keeps its data (a database outage); up() starts it
  // again on the same data and socket. Throw std::runtime_error on failure.
  void down();
  void up();
  // The database the script made, with the panel's schema.
  std::string database() const { return "kestrovane_test"; }

 private:
  std::string dir_;
  std::string socket_;
  pid_t pid_ = -1;
};

// One row of a text-protocol result; NULL columns are std::nullopt.
using TextRow = std::vector<std::optional<std::string>>;

// A uniquely named database on the test server, created with the given
// schema files (names in tests/fixtures/schema, run in order) and dropped
// by the destructor. Throws std::runtime_error when the server cannot be
// reached or a statement fails.
class ScratchMariaDb {
 public:
  explicit ScratchMariaDb(const std::vector<std::string>& schemaFiles = {"mariadb.sql"});
  ~ScratchMariaDb();
  ScratchMariaDb(const ScratchMariaDb&) = delete;
  ScratchMariaDb& operator=(const ScratchMariaDb&) = delete;

  const std::string& name() const { return name_; }
  const std::string& socket() const { return socket_; }
  std::string user() const { return "root"; }
  std::string password() const { return ""; }

  // Runs one or more ';'-separated statements in this database, discarding
  // any results. Throws std::runtime_error with the server's message.
  void exec(const std::string& sql);
  // Runs one statement and returns its rows as text.
  std::vector<TextRow> query(const std::string& sql);

 private:
  struct Conn;
  void drop();
  std::string socket_;
  std::string name_;
  std::unique_ptr<Conn> conn_;
};

}  // namespace kv::test

// Skips the current test, with the reason, when mysqld is not installed.
#define KV_SKIP_WITHOUT_MARIADB()                                                   \
  do {                                                                              \
    if (!::kv::test::mariadbInstalled())                                            \
      GTEST_SKIP() << "mysqld is not installed (package mariadb-server): skipping " \
                      "MariaDB test";                                               \
  } while (0)
