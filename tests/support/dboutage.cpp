/*
 * Makes a test database unreachable and brings it back. For SQLite a second connection, holder_,
 * keeps an exclusive transaction open; for MariaDB the server is shut down or its process is
 * stopped. down_ makes repeated calls no-ops, and hung_ tells up() which of the two MariaDB states
 * to undo.
 */
#include "support/dboutage.h"

#include <signal.h>
#include <sqlite3.h>

#include <stdexcept>

#include "support/mariadb.h"
#include "support/process.h"
#include "support/schema.h"

namespace kv::test {

DbOutage::DbOutage(bool mariadb, const std::string& dir) : mariadb_(mariadb) {
  if (!mariadb_) {
    file_ = dir + "/outage.db";
    loadSqliteSchema(file_);
    return;
  }
  if (!mariadbInstalled()) {
    // server_ stays null in this case, so dbString(), down() and hang() must not be called.
    available_ = false;
    return;
  }
  server_ = std::make_unique<OwnMariaDbServer>();
}

DbOutage::~DbOutage() {
  try {
    // Resumes a stopped server before server_ is destroyed; an exception leaving a destructor
    // would end the test process.
    up();
  } catch (const std::exception&) {
  }
}

std::string DbOutage::dbString() const {
  if (!mariadb_) return "sqlite:" + file_;
  return "mysql:unix_socket=" + server_->socket() + ";dbname=" + server_->database();
}

std::string DbOutage::user() const {
  return mariadb_ ? "root" : "";
}

std::string DbOutage::password() const {
  return "";
}

void DbOutage::down() {
  if (down_) return;
  if (mariadb_) {
    server_->down();
    down_ = true;
    return;
  }
  if (sqlite3_open_v2(file_.c_str(), &holder_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the message and must be closed.
    const std::string why = holder_ ? sqlite3_errmsg(holder_) : "out of memory";
    sqlite3_close(holder_);
    holder_ = nullptr;
    throw std::runtime_error("cannot open " + file_ + ": " + why);
  }
  // Waits for a statement of the daemon's that holds a lock right now.
  sqlite3_busy_timeout(holder_, 30000);
  char* err = nullptr;
  // "exclusive" takes the lock at once; a plain begin would defer it to the first statement.
  if (sqlite3_exec(holder_, "begin exclusive", nullptr, nullptr, &err) != SQLITE_OK) {
    const std::string why = err ? err : "unknown error";
    sqlite3_free(err);
    sqlite3_close(holder_);
    holder_ = nullptr;
    throw std::runtime_error("cannot lock " + file_ + ": " + why);
  }
  down_ = true;
}

void DbOutage::hang() {
  if (down_) return;
  if (!mariadb_) {
    // SQLite has no server process to stop, so the lock serves for both kinds of outage.
    down();
    return;
  }
  if (!stopProcess(server_->pid())) throw std::runtime_error("cannot stop the MariaDB server");
  hung_ = true;
  down_ = true;
}

void DbOutage::up() {
  if (!down_) return;
  // Checked before mariadb_: a stopped process only needs to continue, not a new start.
  if (hung_) {
    ::kill(server_->pid(), SIGCONT);
    hung_ = false;
    down_ = false;
    return;
  }
  if (mariadb_) {
    server_->up();
    down_ = false;
    return;
  }
  sqlite3_exec(holder_, "rollback", nullptr, nullptr, nullptr);
  sqlite3_close(holder_);
  holder_ = nullptr;
  down_ = false;
}

}  // namespace kv::test
