#include "engines.h"

#include <atomic>
#include <cstdlib>
#include <unistd.h>

namespace kv::test {
namespace {

std::string serverSocket() {
  const char* s = std::getenv("KV_TEST_MARIADB_SOCKET");
  return s && *s ? s : "";
}

MariaDbParams adminParams() {
  MariaDbParams p;
  p.socket = serverSocket();
  p.user = "root";
  return p;
}

}  // namespace

EngineDb::EngineDb(Engine e) : engine_(e) {
  if (engine_ == Engine::MariaDb) {
    if (serverSocket().empty()) {
      available_ = false;
      return;
    }
    static std::atomic<int> seq{0};
    dbName_ = "kvtest_" + std::to_string(getpid()) + "_" + std::to_string(seq++);
    auto admin = openMariaDb(adminParams());
    admin->execute("DROP DATABASE IF EXISTS `" + dbName_ + "`", {});
    admin->execute("CREATE DATABASE `" + dbName_ + "`", {});
  }
}

EngineDb::~EngineDb() {
  if (engine_ == Engine::MariaDb && available_) {
    try {
      openMariaDb(adminParams())->execute("DROP DATABASE IF EXISTS `" + dbName_ + "`", {});
    } catch (const DbError&) {
    }
  }
}

MariaDbParams EngineDb::mariaDbParams() const {
  MariaDbParams p = adminParams();
  p.dbName = dbName_;
  return p;
}

std::unique_ptr<DbConnection> EngineDb::connect() {
  if (engine_ == Engine::Sqlite) return openSqlite(dir_.sub("test.db"), 2000);
  return openMariaDb(mariaDbParams());
}

std::string EngineDb::dbString() const {
  if (engine_ == Engine::Sqlite) return "sqlite:" + dir_.sub("test.db");
  return "mysql:unix_socket=" + serverSocket() + ";dbname=" + dbName_;
}

std::string EngineDb::user() const { return engine_ == Engine::Sqlite ? "" : "root"; }
std::string EngineDb::password() const { return ""; }

std::string EngineDb::autoId() const {
  return engine_ == Engine::Sqlite ? "INTEGER PRIMARY KEY AUTOINCREMENT"
                                   : "INTEGER PRIMARY KEY AUTO_INCREMENT";
}

void EngineDb::killConnection(long long id) {
  openMariaDb(adminParams())->execute("KILL CONNECTION " + std::to_string(id), {});
}

}  // namespace kv::test
