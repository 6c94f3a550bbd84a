#pragma once
// A database of either engine, with the panel's schema, that a test can
// take away and bring back, for the daemon's handling of an outage:
//
//   - SQLite: a file in the given directory; down() opens another connection
//     that holds the file under an exclusive lock (an open exclusive
//     transaction), so every statement of the daemon fails once its busy
//     time-out has passed; up() ends that transaction.
//   - MariaDB: a throw-away server of the test's own (OwnMariaDbServer);
//     down() ends it, keeping its data, up() starts it again on the same
//     data and socket.
//
// Usage:
//
//   DbOutage db(/*mariadb=*/false, tmp.path());
//   if (!db.available()) GTEST_SKIP();
//   Global::db = std::make_shared<KestrovaneDb>(db.dbString(), db.user(), db.password(), false);
//   db.down();  ...  db.up();

#include <memory>
#include <string>

struct sqlite3;

namespace kv::test {

class OwnMariaDbServer;

class DbOutage {
 public:
  // Throws std::runtime_error when the database cannot be set up.
  DbOutage(bool mariadb, const std::string& dir);
  ~DbOutage();
  DbOutage(const DbOutage&) = delete;
  DbOutage& operator=(const DbOutage&) = delete;

  // False for MariaDB when mysqld is not installed (the test should skip).
  bool available() const { return available_; }
  bool mariadb() const { return mariadb_; }

  // The connection string and account for KestrovaneDb.
  std::string dbString() const;
  std::string user() const;
  std::string password() const;

  // Takes the database away / brings it back (see above). Idempotent.
  void down();
  void up();
  bool isDown() const { return down_; }
  // A database that takes statements and never answers: MariaDB's server
  // process is stopped (SIGSTOP), so statements wait for the connection's
  // time-outs; SQLite is held locked as by down(). up() lets it go on.
  void hang();

 private:
  bool mariadb_;
  bool available_ = true;
  bool down_ = false;
  bool hung_ = false;
  std::string file_;
  sqlite3* holder_ = nullptr;
  std::unique_ptr<OwnMariaDbServer> server_;
};

}  // namespace kv::test
