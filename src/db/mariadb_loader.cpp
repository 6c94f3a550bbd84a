// The MariaDB client library is loaded by the first MariaDB connection, not
// at program start: a daemon on SQLite never maps it, nor the TLS libraries
// it depends on (together about 2 MB of resident pages and a millisecond of
// every start). The functions below carry the client library's own names and
// signatures (the compiler checks them against <mysql.h>), so the connection
// code calls the library as usual; each forwards to the library's function,
// looked up once. kv_db therefore takes only the library's headers at build
// time. Loading is thread-safe (base/runtime_library.h); a library that
// cannot be loaded makes the call throw DbError, and the next call tries again.
//
// A function the connection code starts to use needs its line below (the
// link fails until it has one).

#include <errmsg.h>
#include <mysql.h>

#include <string>

#include "base/runtime_library.h"
#include "db/dbconnection.h"

namespace kv {
namespace {

[[noreturn]] void fail(const std::string& message) {
  throw DbError(message, CR_UNKNOWN_ERROR);
}

// The client library of the package the build uses (libmariadb3).
constinit RuntimeLibrary libmariadb("libmariadb.so.3", "MariaDB client library", fail);

}  // namespace
}  // namespace kv

// The library's function `name`, looked up on the first call.
#define KV_MARIADB(name) KV_RUNTIME_FUNCTION(kv::libmariadb, name)

extern "C" {

int STDCALL mysql_server_init(int argc, char** argv, char** groups) {
  return KV_MARIADB(mysql_server_init)(argc, argv, groups);
}
MYSQL* STDCALL mysql_init(MYSQL* mysql) {
  return KV_MARIADB(mysql_init)(mysql);
}
int STDCALL mysql_options(MYSQL* mysql, enum mysql_option option, const void* arg) {
  return KV_MARIADB(mysql_options)(mysql, option, arg);
}
MYSQL* STDCALL mysql_real_connect(MYSQL* mysql, const char* host, const char* user,
                                  const char* passwd, const char* db, unsigned int port,
                                  const char* unix_socket, unsigned long clientflag) {
  return KV_MARIADB(mysql_real_connect)(mysql, host, user, passwd, db, port, unix_socket,
                                        clientflag);
}
void STDCALL mysql_close(MYSQL* sock) {
  KV_MARIADB(mysql_close)(sock);
}
my_bool STDCALL mysql_autocommit(MYSQL* mysql, my_bool mode) {
  return KV_MARIADB(mysql_autocommit)(mysql, mode);
}
my_bool STDCALL mysql_commit(MYSQL* mysql) {
  return KV_MARIADB(mysql_commit)(mysql);
}
unsigned int STDCALL mysql_errno(MYSQL* mysql) {
  return KV_MARIADB(mysql_errno)(mysql);
}
const char* STDCALL mysql_error(MYSQL* mysql) {
  return KV_MARIADB(mysql_error)(mysql);
}
MYSQL_FIELD* STDCALL mysql_fetch_fields(MYSQL_RES* res) {
  return KV_MARIADB(mysql_fetch_fields)(res);
}
unsigned int STDCALL mysql_num_fields(MYSQL_RES* res) {
  return KV_MARIADB(mysql_num_fields)(res);
}
void STDCALL mysql_free_result(MYSQL_RES* result) {
  KV_MARIADB(mysql_free_result)(result);
}
MYSQL_STMT* STDCALL mysql_stmt_init(MYSQL* mysql) {
  return KV_MARIADB(mysql_stmt_init)(mysql);
}
int STDCALL mysql_stmt_prepare(MYSQL_STMT* stmt, const char* query, unsigned long length) {
  return KV_MARIADB(mysql_stmt_prepare)(stmt, query, length);
}
unsigned long STDCALL mysql_stmt_param_count(MYSQL_STMT* stmt) {
  return KV_MARIADB(mysql_stmt_param_count)(stmt);
}
my_bool STDCALL mysql_stmt_bind_param(MYSQL_STMT* stmt, MYSQL_BIND* bnd) {
  return KV_MARIADB(mysql_stmt_bind_param)(stmt, bnd);
}
int STDCALL mysql_stmt_execute(MYSQL_STMT* stmt) {
  return KV_MARIADB(mysql_stmt_execute)(stmt);
}
MYSQL_RES* STDCALL mysql_stmt_result_metadata(MYSQL_STMT* stmt) {
  return KV_MARIADB(mysql_stmt_result_metadata)(stmt);
}
int STDCALL mysql_stmt_store_result(MYSQL_STMT* stmt) {
  return KV_MARIADB(mysql_stmt_store_result)(stmt);
}
my_bool STDCALL mysql_stmt_bind_result(MYSQL_STMT* stmt, MYSQL_BIND* bnd) {
  return KV_MARIADB(mysql_stmt_bind_result)(stmt, bnd);
}
int STDCALL mysql_stmt_fetch(MYSQL_STMT* stmt) {
  return KV_MARIADB(mysql_stmt_fetch)(stmt);
}
int STDCALL mysql_stmt_fetch_column(MYSQL_STMT* stmt, MYSQL_BIND* bind_arg, unsigned int column,
                                    unsigned long offset) {
  return KV_MARIADB(mysql_stmt_fetch_column)(stmt, bind_arg, column, offset);
}
unsigned long long STDCALL mysql_stmt_affected_rows(MYSQL_STMT* stmt) {
  return KV_MARIADB(mysql_stmt_affected_rows)(stmt);
}
unsigned long long STDCALL mysql_stmt_insert_id(MYSQL_STMT* stmt) {
  return KV_MARIADB(mysql_stmt_insert_id)(stmt);
}
unsigned int STDCALL mysql_stmt_errno(MYSQL_STMT* stmt) {
  return KV_MARIADB(mysql_stmt_errno)(stmt);
}
const char* STDCALL mysql_stmt_error(MYSQL_STMT* stmt) {
  return KV_MARIADB(mysql_stmt_error)(stmt);
}
my_bool STDCALL mysql_stmt_close(MYSQL_STMT* stmt) {
  return KV_MARIADB(mysql_stmt_close)(stmt);
}

}  // extern "C"
