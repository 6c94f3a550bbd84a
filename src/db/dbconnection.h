#pragma once
// The engine layer under the database workers: one open connection to an
// SQLite file or a MariaDB/MySQL server, able to run one statement with bound
// parameters and hand back every row at once.
//
// A connection belongs to exactly one worker thread and is never shared.
// Every engine failure is thrown as DbError; lostConnection() tells the
// worker that the link itself is gone (the worker then reconnects once),
// every other error is an error of the statement.

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/value.h"

namespace kv {

class DbError : public std::runtime_error {
 public:
  DbError(const std::string& what, int code = 0, bool lostConnection = false)
      : std::runtime_error(what), code_(code), lost_(lostConnection) {}
  // The engine's numeric error code (SQLite's extended result code or the
  // MariaDB client/server error number).
  int code() const { return code_; }
  bool lostConnection() const { return lost_; }

 private:
  int code_;
  bool lost_;
};

// Everything one statement produced.
struct DbResult {
  std::vector<Row> rows;
  // Changed (SQLite) or matched (MariaDB, CLIENT_FOUND_ROWS) rows of an
  // INSERT/UPDATE/DELETE/REPLACE; for a SELECT on MariaDB the number of rows
  // returned; -1 where the engine gives no count (SQLite SELECT, DDL).
  std::int64_t rowcount = -1;
  // The engine's last inserted row id on this connection.
  std::optional<std::int64_t> lastrowid;
};

class DbConnection {
 public:
  virtual ~DbConnection() = default;
  DbConnection() = default;
  DbConnection(const DbConnection&) = delete;
  DbConnection& operator=(const DbConnection&) = delete;

  // Runs one statement: `sql` uses `?` placeholders, bound in order from
  // `params`. Values map as Null -> NULL, Bool/Int -> integer, Real -> real,
  // Text -> text bytes. Result columns come back as Null, Int, Real or Text
  // (text and blobs both as Text). Throws DbError.
  virtual DbResult execute(const std::string& sql, const std::vector<Value>& params) = 0;

  // Commits an open transaction, if any (connections run in autocommit
  // mode, so this normally changes nothing). Throws DbError.
  virtual void commit() = 0;
};

// Opens the existing SQLite file at `path` (never creating one: the panel
// owns the database and its schema), switches foreign keys on and sets a
// busy time-out, so that a file locked by another process is waited for up
// to `busyTimeoutMs` instead of failing at once. Before each statement the
// connection checks that `path` still names the file it opened; a file
// removed or replaced under it (a restore) fails the statement as a lost
// connection, so the worker reopens the path once.
// Throws DbError when the file cannot be opened or set up.
std::unique_ptr<DbConnection> openSqlite(const std::string& path, int busyTimeoutMs);

struct MariaDbParams {
  std::string host;    // used when non-empty, or when socket is empty
  std::string socket;  // Unix socket path, used when host is empty
  std::string user;
  std::string passwd;
  std::string dbName;
  unsigned port = 3306;
  std::string charset = "utf8mb4";
  // Seconds the client waits to connect and for each read or write on the
  // link; 0: the client library's defaults (which may wait for ever).
  unsigned timeoutSeconds = 0;
};

// Connects to a MariaDB/MySQL server with CLIENT_FOUND_ROWS (so row counts
// of updates are matched rows) and switches autocommit on. With
// timeoutSeconds set, a server that stops answering (frozen, or its host
// gone) fails the connect or the statement as a lost connection after that
// long instead of holding the thread for good.
// Throws DbError when the connection cannot be made.
std::unique_ptr<DbConnection> openMariaDb(const MariaDbParams& params);

// True for the MariaDB client and server error numbers that mean the
// connection itself is gone (server gone away, lost during a query,
// connection killed, server shutting down, network read/write failures).
bool isMariaDbLostConnection(int code);

}  // namespace kv
