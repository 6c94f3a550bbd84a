#pragma once
// The panel's schema fixtures (tests/fixtures/schema) and a loader for
// SQLite files.
//
//   kv::test::TempDir dir;
//   std::string db = dir.sub("data.db");
//   kv::test::loadSqliteSchema(db);                    // all ten tables
//   kv::test::loadSqliteSchema(db, {"daemon_legacy_sqlite.sql"});  // old `daemon`

#include <string>
#include <vector>

#include "support/files.h"

namespace kv::test {

// Full path of a file in tests/fixtures/schema, e.g. schemaFile("mariadb.sql").
std::string schemaFile(const std::string& name);

// Opens (creating if needed) the SQLite file at dbPath and runs the given
// schema files in order. Throws std::runtime_error with SQLite's message.
void loadSqliteSchema(const std::string& dbPath,
                      const std::vector<std::string>& files = {"sqlite.sql"});

}  // namespace kv::test
