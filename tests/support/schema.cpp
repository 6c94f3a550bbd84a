/*
 * Turns fixture names into paths and runs the SQL of those files, in the order given, against one
 * SQLite database.
 */
#include "support/schema.h"

#include <sqlite3.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace kv::test {

std::string schemaFile(const std::string& name) {
  return std::string(KV_FIXTURES_DIR) + "/schema/" + name;
}

void loadSqliteSchema(const std::string& dbPath, const std::vector<std::string>& files) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open(dbPath.c_str(), &raw);
  // Owns the handle before rc is looked at: a failed sqlite3_open usually still yields one that
  // must be closed.
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
  if (rc != SQLITE_OK) {
    throw std::runtime_error("cannot open " + dbPath + ": " + sqlite3_errstr(rc));
  }
  for (const auto& f : files) {
    const std::string sql = readFile(schemaFile(f)).text();
    char* err = nullptr;
    if (sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      // Copied first, since err is SQLite's memory and is freed before the throw.
      std::string msg = err ? err : "unknown error";
      sqlite3_free(err);
      throw std::runtime_error(f + ": " + msg);
    }
  }
}

}  // namespace kv::test
