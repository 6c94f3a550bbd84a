// SQLite engine connection on the sqlite3 C API.

#include <sqlite3.h>
#include <sys/stat.h>

#include <cctype>
#include <string_view>

#include "base/strings.h"
#include "db/dbconnection.h"

namespace kv {
namespace {

// Ends a statement on every way out of a function, a throw included, so no error path leaves a
// statement open on the connection.
struct StmtCloser {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtCloser>;

// True when the statement's first keyword (after blanks and comments) makes
// it a data change whose count of changed rows is meaningful.
bool isDataChange(std::string_view sql) {
  // Example: for "-- note\n UPDATE t SET a=1" the loop skips the comment with its newline, then
  // the blank, and the word read is "update". A comment that never ends moves i to the end, which
  // leaves an empty word and gives false.
  size_t i = 0;
  while (i < sql.size()) {
    if (std::isspace(static_cast<unsigned char>(sql[i]))) {
      ++i;
    } else if (sql.substr(i, 2) == "--") {
      size_t nl = sql.find('\n', i);
      i = nl == std::string_view::npos ? sql.size() : nl + 1;
    } else if (sql.substr(i, 2) == "/*") {
      size_t end = sql.find("*/", i + 2);
      i = end == std::string_view::npos ? sql.size() : end + 2;
    } else {
      break;
    }
  }
  size_t j = i;
  while (j < sql.size() && std::isalpha(static_cast<unsigned char>(sql[j]))) ++j;
  const std::string word = strings::lower(sql.substr(i, j - i));
  return word == "insert" || word == "update" || word == "delete" || word == "replace";
}

// Owns the sqlite3 handle. execute() first makes sure that path_ still names the file that was
// opened, then prepares, binds and steps one statement and gathers its rows in memory. Failures of
// SQLite calls leave through fail().
class SqliteConnection final : public DbConnection {
 public:
  SqliteConnection(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}
  ~SqliteConnection() override { sqlite3_close_v2(db_); }

  // Remembers which file the path names now (just after the open).
  void rememberFile() {
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0)
      throw DbError("database file " + path_ + " vanished while it was opened", SQLITE_CANTOPEN);
    dev_ = st.st_dev;
    ino_ = st.st_ino;
  }

  DbResult execute(const std::string& sql, const std::vector<Value>& params) override {
    checkSameFile();
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &raw, &tail) !=
        SQLITE_OK)
      fail();
    // Owned before the tail is checked, since that check can throw.
    StmtPtr stmt(raw);
    checkSingleStatement(tail, sql.c_str() + sql.size());

    DbResult res;
    if (!stmt) {  // nothing but blanks or comments
      res.lastrowid = sqlite3_last_insert_rowid(db_);
      return res;
    }
    int want = sqlite3_bind_parameter_count(stmt.get());
    // SQLite counts up to the highest parameter index, so a lone "?3" wants three values. Without
    // this test a parameter left unbound would silently be read as NULL.
    if (want != static_cast<int>(params.size()))
      throw DbError("Incorrect number of bindings supplied. The current statement uses " +
                        std::to_string(want) + ", and there are " + std::to_string(params.size()) +
                        " supplied.",
                    SQLITE_RANGE);
    // SQLite numbers parameters from 1, the vector from 0.
    for (int i = 0; i < want; ++i) bind(stmt.get(), i + 1, params[i]);

    const int ncol = sqlite3_column_count(stmt.get());
    for (;;) {
      int rc = sqlite3_step(stmt.get());
      if (rc == SQLITE_DONE) break;
      // A failure midway throws away the rows gathered so far; the caller never gets part of a
      // result.
      if (rc != SQLITE_ROW) fail();
      Row row;
      row.reserve(ncol);
      for (int c = 0; c < ncol; ++c) row.push_back(column(stmt.get(), c));
      res.rows.push_back(std::move(row));
    }
    // SQLite keeps the count of the last insert, update or delete, so after a SELECT it would
    // still report an earlier statement's number; -1 says there is no count.
    res.rowcount = isDataChange(sql) ? sqlite3_changes64(db_) : -1;
    // This belongs to the connection, not the statement: after an UPDATE it is still the rowid of
    // an earlier insert.
    res.lastrowid = sqlite3_last_insert_rowid(db_);
    return res;
  }

  void commit() override {
    // In autocommit mode there is nothing to commit; an explicit transaction
    // that a caller opened is ended here.
    if (sqlite3_get_autocommit(db_)) return;
    if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) fail();
  }

 private:
  // A file deleted and made anew has another inode (or device); statements
  // on the open handle would go to the deleted file for good.
  void checkSameFile() const {
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0)
      throw DbError("database file " + path_ + " was removed", SQLITE_CANTOPEN, true);
    if (st.st_dev != dev_ || st.st_ino != ino_)
      throw DbError("database file " + path_ + " was replaced", SQLITE_CANTOPEN, true);
  }

  // Reads the connection's latest error, so it must be called before any other SQLite call on db_
  // replaces it.
  [[noreturn]] void fail() const {
    throw DbError(sqlite3_errmsg(db_), sqlite3_extended_errcode(db_));
  }

  // A second statement after the first is refused rather than silently
  // ignored.
  void checkSingleStatement(const char* tail, const char* end) const {
    // Compiles what follows the first statement without running it. "select 1; -- done" passes, as
    // the rest compiles to no statement; "select 1; select 2" yields one and throws, and so does a
    // rest that does not compile.
    while (tail && tail < end) {
      sqlite3_stmt* raw = nullptr;
      const char* next = nullptr;
      int rc = sqlite3_prepare_v2(db_, tail, static_cast<int>(end - tail), &raw, &next);
      StmtPtr extra(raw);
      if (rc != SQLITE_OK || extra)
        throw DbError("You can only execute one statement at a time.", SQLITE_MISUSE);
      // Without progress the loop would never end.
      if (next == tail) break;
      tail = next;
    }
  }

  void bind(sqlite3_stmt* s, int idx, const Value& v) const {
    int rc = SQLITE_OK;
    switch (v.type()) {
      case Value::Type::Null:
        rc = sqlite3_bind_null(s, idx);
        break;
      case Value::Type::Bool:
        rc = sqlite3_bind_int64(s, idx, v.asBool() ? 1 : 0);
        break;
      case Value::Type::Int:
        rc = sqlite3_bind_int64(s, idx, v.asInt());
        break;
      case Value::Type::Real:
        rc = sqlite3_bind_double(s, idx, v.asReal());
        break;
      case Value::Type::Text:
        // The length is passed, so text with a NUL byte inside is bound whole; SQLITE_TRANSIENT
        // makes SQLite take its own copy.
        rc = sqlite3_bind_text64(s, idx, v.asText().data(), v.asText().size(), SQLITE_TRANSIENT,
                                 SQLITE_UTF8);
        break;
    }
    if (rc != SQLITE_OK) fail();
  }

  // The value's type follows what is stored in this row, not the column's declaration. A Bool
  // bound as 1 therefore comes back as an integer.
  static Value column(sqlite3_stmt* s, int c) {
    switch (sqlite3_column_type(s, c)) {
      case SQLITE_INTEGER:
        return Value(static_cast<long long>(sqlite3_column_int64(s, c)));
      case SQLITE_FLOAT:
        return Value(sqlite3_column_double(s, c));
      case SQLITE_TEXT: {
        // The text is fetched before its byte count, because fetching may convert the value and
        // change its length.
        auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, c));
        return Value(std::string(p ? p : "", sqlite3_column_bytes(s, c)));
      }
      case SQLITE_BLOB: {
        // SQLite gives a null pointer for a blob of length zero, which becomes an empty string
        // here, not a null Value.
        auto* p = static_cast<const char*>(sqlite3_column_blob(s, c));
        int n = sqlite3_column_bytes(s, c);
        return Value(p ? std::string(p, n) : std::string());
      }
      default:
        return Value();
    }
  }

  sqlite3* db_;
  std::string path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

}  // namespace

std::unique_ptr<DbConnection> openSqlite(const std::string& path, int busyTimeoutMs) {
  sqlite3* raw = nullptr;
  // Without SQLITE_OPEN_CREATE a missing file is an error instead of a new, empty database.
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  if (!raw) throw DbError(sqlite3_errstr(rc), rc);
  // A failed open usually still yields a handle. The connection takes it before rc is looked at,
  // so the throw below closes it too.
  auto conn = std::make_unique<SqliteConnection>(raw, path);
  if (rc != SQLITE_OK) throw DbError(sqlite3_errmsg(raw), sqlite3_extended_errcode(raw));
  conn->rememberFile();
  sqlite3_extended_result_codes(raw, 1);
  // With 0 a locked database fails at once with SQLITE_BUSY instead of waiting.
  sqlite3_busy_timeout(raw, busyTimeoutMs > 0 ? busyTimeoutMs : 0);
  // SQLite keeps this setting per connection, not in the file, so each open has to make it.
  conn->execute("pragma foreign_keys = on;", {});
  return conn;
}

}  // namespace kv
