#pragma once
// The two database engines the database tests run against. SQLite uses a
// file in a fresh temp directory; MariaDB uses a fresh database on the
// throw-away test server (skipped when mysqld is not installed).

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "db/dbconnection.h"
#include "support/tempdir.h"

namespace kv::test {

enum class Engine { Sqlite, MariaDb };

inline std::string engineName(const ::testing::TestParamInfo<Engine>& info) {
  return info.param == Engine::Sqlite ? "Sqlite" : "MariaDb";
}

class ScratchMariaDb;

// One database of one engine for one test, with the panel's schema loaded.
class EngineDb {
 public:
  explicit EngineDb(Engine e);
  ~EngineDb();
  EngineDb(const EngineDb&) = delete;
  EngineDb& operator=(const EngineDb&) = delete;

  // False when the engine is not available here (the test should skip).
  bool available() const { return available_; }
  Engine engine() const { return engine_; }
  TempDir& dir() { return dir_; }

  // A new connection to this database.
  std::unique_ptr<DbConnection> connect();
  // The connection string for KestrovaneDb ("sqlite:<file>" relative to
  // dir(), or "mysql:unix_socket=...;dbname=...").
  std::string dbString() const;
  std::string user() const;
  std::string password() const;

  // SQL of an auto-numbered integer primary key column in this dialect.
  std::string autoId() const;

  // MariaDB only: the connection parameters of this database.
  MariaDbParams mariaDbParams() const;
  // MariaDB only: ends the server-side session with the given id, as an
  // administrator would.
  void killConnection(long long id);

 private:
  Engine engine_;
  bool available_ = true;
  TempDir dir_;
  std::unique_ptr<ScratchMariaDb> maria_;
};

}  // namespace kv::test
