/*
 * Gives a test one database of the chosen engine and the ways to reach it: a test.db file in the
 * object's temp directory, or a scratch database on the MariaDB test server. The constructor
 * settles which, and the other methods branch on the engine or on whether the scratch database
 * exists.
 */
#include "engines.h"

#include "support/mariadb.h"
#include "support/schema.h"

namespace kv::test {

EngineDb::EngineDb(Engine e) : engine_(e) {
  if (engine_ == Engine::Sqlite) {
    loadSqliteSchema(dir_.sub("test.db"));
    return;
  }
  if (!mariadbInstalled()) {
    available_ = false;
    return;
  }
  maria_ = std::make_unique<ScratchMariaDb>();
}

EngineDb::~EngineDb() = default;

// maria_ is null for SQLite and when no server is installed, so this needs an available MariaDB
// object.
MariaDbParams EngineDb::mariaDbParams() const {
  MariaDbParams p;
  p.socket = maria_->socket();
  p.user = maria_->user();
  p.passwd = maria_->password();
  p.dbName = maria_->name();
  return p;
}

std::unique_ptr<DbConnection> EngineDb::connect() {
  if (engine_ == Engine::Sqlite) return openSqlite(dir_.sub("test.db"), 2000);
  return openMariaDb(mariaDbParams());
}

std::string EngineDb::dbString() const {
  if (engine_ == Engine::Sqlite) return "sqlite:" + dir_.sub("test.db");
  return "mysql:unix_socket=" + maria_->socket() + ";dbname=" + maria_->name();
}

std::string EngineDb::user() const {
  return maria_ ? maria_->user() : "";
}
std::string EngineDb::password() const {
  return maria_ ? maria_->password() : "";
}

std::string EngineDb::autoId() const {
  return engine_ == Engine::Sqlite ? "INTEGER PRIMARY KEY AUTOINCREMENT"
                                   : "INTEGER PRIMARY KEY AUTO_INCREMENT";
}

void EngineDb::killConnection(long long id) {
  maria_->exec("KILL CONNECTION " + std::to_string(id));
}

}  // namespace kv::test
