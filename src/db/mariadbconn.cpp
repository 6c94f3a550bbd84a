// MariaDB/MySQL engine connection on MariaDB Connector/C, using server-side
// prepared statements so that parameters are always sent apart from the SQL
// text (native `?` placeholders, no rewriting or quoting on our side).

#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>

#include "db/dbconnection.h"

namespace kv {

bool isMariaDbLostConnection(int code) {
  switch (code) {
    case CR_SERVER_GONE_ERROR:        // 2006: gone between statements
    case CR_SERVER_LOST:              // 2013: lost during a statement
    case CR_SERVER_LOST_EXTENDED:     // 2055
    case CR_ERR_NET_READ:             // 5013
    case CR_ERR_NET_WRITE:            // 5014
    case ER_SERVER_SHUTDOWN:          // 1053
    case ER_ABORTING_CONNECTION:      // 1152
    case ER_NET_READ_ERROR:           // 1158
    case ER_NET_READ_INTERRUPTED:     // 1159
    case ER_NET_ERROR_ON_WRITE:       // 1160
    case ER_NET_WRITE_INTERRUPTED:    // 1161
    case ER_NEW_ABORTING_CONNECTION:  // 1184
    case ER_CONNECTION_KILLED:        // 1927
      return true;
    default:
      return false;
  }
}

namespace {

DbError makeError(unsigned code, const char* msg) {
  int c = static_cast<int>(code);
  return DbError("(" + std::to_string(c) + ") " + (msg ? msg : ""), c, isMariaDbLostConnection(c));
}

struct StmtCloser {
  void operator()(MYSQL_STMT* s) const { mysql_stmt_close(s); }
};
using StmtPtr = std::unique_ptr<MYSQL_STMT, StmtCloser>;

struct ResCloser {
  void operator()(MYSQL_RES* r) const { mysql_free_result(r); }
};
using ResPtr = std::unique_ptr<MYSQL_RES, ResCloser>;

bool isIntegerType(enum_field_types t) {
  return t == MYSQL_TYPE_TINY || t == MYSQL_TYPE_SHORT || t == MYSQL_TYPE_INT24 ||
         t == MYSQL_TYPE_LONG || t == MYSQL_TYPE_LONGLONG || t == MYSQL_TYPE_YEAR;
}

bool isTemporalType(enum_field_types t) {
  return t == MYSQL_TYPE_DATE || t == MYSQL_TYPE_NEWDATE || t == MYSQL_TYPE_DATETIME ||
         t == MYSQL_TYPE_TIMESTAMP || t == MYSQL_TYPE_TIME;
}

std::string formatTime(enum_field_types t, const MYSQL_TIME& tm) {
  char buf[64];
  std::string frac;
  if (tm.second_part) {
    char f[16];
    std::snprintf(f, sizeof f, ".%06lu", static_cast<unsigned long>(tm.second_part));
    frac = f;
  }
  if (t == MYSQL_TYPE_TIME) {
    std::snprintf(buf, sizeof buf, "%s%u:%02u:%02u", tm.neg ? "-" : "", tm.day * 24 + tm.hour,
                  tm.minute, tm.second);
    return buf + frac;
  }
  if (t == MYSQL_TYPE_DATE || t == MYSQL_TYPE_NEWDATE) {
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02u", tm.year, tm.month, tm.day);
    return buf;
  }
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", tm.year, tm.month, tm.day,
                tm.hour, tm.minute, tm.second);
  return buf + frac;
}

// Output slots for one result column.
struct ColumnSlot {
  enum_field_types type = MYSQL_TYPE_NULL;
  bool isUnsigned = false;
  long long i = 0;
  double d = 0;
  MYSQL_TIME tm{};
  unsigned long length = 0;
  my_bool isNull = 0;
  my_bool error = 0;
};

class MariaDbConnection final : public DbConnection {
 public:
  explicit MariaDbConnection(MYSQL* m) : m_(m) {}
  ~MariaDbConnection() override { mysql_close(m_); }

  DbResult execute(const std::string& sql, const std::vector<Value>& params) override {
    StmtPtr st(mysql_stmt_init(m_));
    if (!st) throw makeError(mysql_errno(m_), mysql_error(m_));
    if (mysql_stmt_prepare(st.get(), sql.data(), sql.size())) fail(st.get());

    unsigned long want = mysql_stmt_param_count(st.get());
    if (want != params.size())
      throw DbError("Incorrect number of bindings supplied. The current statement uses " +
                        std::to_string(want) + ", and there are " + std::to_string(params.size()) +
                        " supplied.",
                    CR_PARAMS_NOT_BOUND);
    bindAndExecute(st.get(), params);

    DbResult res;
    ResPtr meta(mysql_stmt_result_metadata(st.get()));
    if (meta)
      fetchAll(st.get(), meta.get(), res.rows);
    else if (mysql_stmt_errno(st.get()))
      fail(st.get());
    res.rowcount = static_cast<std::int64_t>(mysql_stmt_affected_rows(st.get()));
    res.lastrowid = static_cast<std::int64_t>(mysql_stmt_insert_id(st.get()));
    return res;
  }

  void commit() override {
    if (mysql_commit(m_)) throw makeError(mysql_errno(m_), mysql_error(m_));
  }

 private:
  [[noreturn]] static void fail(MYSQL_STMT* st) {
    throw makeError(mysql_stmt_errno(st), mysql_stmt_error(st));
  }

  // Binds the parameters and executes; the bound buffers live in this frame,
  // which is enough since the client sends them during the execute.
  static void bindAndExecute(MYSQL_STMT* st, const std::vector<Value>& params) {
    const size_t n = params.size();
    std::vector<MYSQL_BIND> b(n);
    std::vector<long long> ints(n);
    std::vector<double> reals(n);
    std::vector<unsigned long> lens(n);
    for (size_t i = 0; i < n; ++i) {
      const Value& v = params[i];
      b[i] = MYSQL_BIND{};
      switch (v.type()) {
        case Value::Type::Null:
          b[i].buffer_type = MYSQL_TYPE_NULL;
          break;
        case Value::Type::Bool:
        case Value::Type::Int:
          ints[i] = v.isBool() ? (v.asBool() ? 1 : 0) : v.asInt();
          b[i].buffer_type = MYSQL_TYPE_LONGLONG;
          b[i].buffer = &ints[i];
          break;
        case Value::Type::Real:
          reals[i] = v.asReal();
          b[i].buffer_type = MYSQL_TYPE_DOUBLE;
          b[i].buffer = &reals[i];
          break;
        case Value::Type::Text:
          lens[i] = v.asText().size();
          b[i].buffer_type = MYSQL_TYPE_STRING;
          b[i].buffer = const_cast<char*>(v.asText().data());
          b[i].buffer_length = lens[i];
          b[i].length = &lens[i];
          break;
      }
    }
    if (n && mysql_stmt_bind_param(st, b.data())) fail(st);
    if (mysql_stmt_execute(st)) fail(st);
  }

  static void fetchAll(MYSQL_STMT* st, MYSQL_RES* meta, std::vector<Row>& rows) {
    const unsigned ncol = mysql_num_fields(meta);
    MYSQL_FIELD* fields = mysql_fetch_fields(meta);
    if (mysql_stmt_store_result(st)) fail(st);

    std::vector<ColumnSlot> slots(ncol);
    std::vector<MYSQL_BIND> b(ncol);
    for (unsigned c = 0; c < ncol; ++c) {
      ColumnSlot& s = slots[c];
      s.type = fields[c].type;
      s.isUnsigned = fields[c].flags & UNSIGNED_FLAG;
      b[c] = MYSQL_BIND{};
      b[c].length = &s.length;
      b[c].is_null = &s.isNull;
      b[c].error = &s.error;
      if (isIntegerType(s.type)) {
        b[c].buffer_type = MYSQL_TYPE_LONGLONG;
        b[c].buffer = &s.i;
        b[c].is_unsigned = s.isUnsigned;
      } else if (s.type == MYSQL_TYPE_FLOAT || s.type == MYSQL_TYPE_DOUBLE) {
        b[c].buffer_type = MYSQL_TYPE_DOUBLE;
        b[c].buffer = &s.d;
      } else if (isTemporalType(s.type)) {
        b[c].buffer_type = s.type == MYSQL_TYPE_NEWDATE ? MYSQL_TYPE_DATE : s.type;
        b[c].buffer = &s.tm;
        b[c].buffer_length = sizeof s.tm;
      } else {
        // Text, blobs, decimals and everything else arrive as bytes; the
        // length is learnt from the fetch and the data read column-wise.
        b[c].buffer_type = MYSQL_TYPE_STRING;
      }
    }
    if (mysql_stmt_bind_result(st, b.data())) fail(st);

    for (;;) {
      int rc = mysql_stmt_fetch(st);
      if (rc == MYSQL_NO_DATA) break;
      if (rc == 1) fail(st);
      Row row;
      row.reserve(ncol);
      for (unsigned c = 0; c < ncol; ++c) row.push_back(column(st, slots[c], c));
      rows.push_back(std::move(row));
    }
  }

  static Value column(MYSQL_STMT* st, ColumnSlot& s, unsigned c) {
    if (s.isNull || s.type == MYSQL_TYPE_NULL) return Value();
    if (isIntegerType(s.type)) {
      if (s.isUnsigned &&
          static_cast<unsigned long long>(s.i) >
              static_cast<unsigned long long>(std::numeric_limits<long long>::max()))
        return Value(std::to_string(static_cast<unsigned long long>(s.i)));
      return Value(s.i);
    }
    if (s.type == MYSQL_TYPE_FLOAT || s.type == MYSQL_TYPE_DOUBLE) return Value(s.d);
    if (isTemporalType(s.type)) return Value(formatTime(s.type, s.tm));

    std::string data(s.length + 1, '\0');
    unsigned long got = 0;
    MYSQL_BIND one{};
    one.buffer_type = MYSQL_TYPE_STRING;
    one.buffer = data.data();
    one.buffer_length = data.size();
    one.length = &got;
    if (s.length && mysql_stmt_fetch_column(st, &one, c, 0)) fail(st);
    data.resize(s.length);
    if (s.type == MYSQL_TYPE_DECIMAL || s.type == MYSQL_TYPE_NEWDECIMAL)
      return Value(std::strtod(data.c_str(), nullptr));
    return Value(std::move(data));
  }

  MYSQL* m_;
};

}  // namespace

std::unique_ptr<DbConnection> openMariaDb(const MariaDbParams& p) {
  static std::once_flag libInit;
  std::call_once(libInit, [] { mysql_library_init(0, nullptr, nullptr); });

  MYSQL* m = mysql_init(nullptr);
  if (!m) throw DbError("out of memory", CR_OUT_OF_MEMORY);
  auto conn = std::make_unique<MariaDbConnection>(m);
  mysql_options(m, MYSQL_SET_CHARSET_NAME, p.charset.c_str());
  my_bool off = 0;
  mysql_options(m, MYSQL_OPT_RECONNECT, &off);  // reconnects are ours, done once
  unsigned int noLocalFiles = 0;
  mysql_options(m, MYSQL_OPT_LOCAL_INFILE, &noLocalFiles);  // the server may not read our files
  if (p.timeoutSeconds > 0) {
    unsigned int t = p.timeoutSeconds;
    mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &t);
    mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &t);
    mysql_options(m, MYSQL_OPT_WRITE_TIMEOUT, &t);
  }

  const bool viaHost = !p.host.empty() || p.socket.empty();
  if (!mysql_real_connect(m, viaHost ? p.host.c_str() : nullptr, p.user.c_str(), p.passwd.c_str(),
                          p.dbName.c_str(), p.port, viaHost ? nullptr : p.socket.c_str(),
                          CLIENT_FOUND_ROWS))
    throw makeError(mysql_errno(m), mysql_error(m));
  if (mysql_autocommit(m, 1)) throw makeError(mysql_errno(m), mysql_error(m));
  return conn;
}

}  // namespace kv
