/*
 * Gives tests a MariaDB server to talk to, either the shared one or one of their own, and scratch
 * databases on the shared one. Servers are started and stopped by running scripts/test-mariadb.sh,
 * which leaves the socket path and the process id in files that are read back here. ScratchMariaDb
 * finds the shared socket through mariadbSocket(), keeps one client connection for its lifetime
 * and creates, fills and finally drops its database over it. Failures are thrown as
 * std::runtime_error, except during cleanup, where they are ignored.
 */
#include "support/mariadb.h"

#include "support/process.h"
#include "support/schema.h"

#include <mysql.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace kv::test {

namespace {

bool isExecutable(const std::string& path) {
  return access(path.c_str(), X_OK) == 0;
}

bool onPath(const std::string& prog) {
  std::vector<std::string> dirs;
  if (const char* p = std::getenv("PATH")) {
    std::stringstream ss(p);
    std::string d;
    while (std::getline(ss, d, ':'))
      if (!d.empty()) dirs.push_back(d);
  }
  // A non-root PATH often lacks the sbin directories the server lives in.
  for (const char* d : {"/usr/sbin", "/usr/local/sbin", "/sbin"}) dirs.push_back(d);
  for (const auto& d : dirs)
    if (isExecutable(d + "/" + prog)) return true;
  return false;
}

bool isSocket(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// The socket path scripts/test-mariadb.sh recorded in <dir>/socket.
std::string recordedSocket(const std::string& dir) {
  std::ifstream in(dir + "/socket");
  std::string sock;
  // A missing or empty file gives an empty string, which callers treat as no socket.
  std::getline(in, sock);
  return sock;
}

// A fresh directory for a server of a test's own, in the build tree next to
// the fixture's.
std::string ownServerDir() {
  std::string tmpl = std::string(KV_MARIADB_DIR) + "-own.XXXXXX";
  // mkdtemp() replaces the X characters in place, so it needs a writable, NUL-terminated copy.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data()))
    throw std::runtime_error("mkdtemp " + tmpl + ": " + std::strerror(errno));
  return buf.data();
}

// Runs scripts/test-mariadb.sh <action> <dir> and waits for it.
void runScript(const std::string& action, const std::string& dir) {
  ChildProcess p({"bash", std::string(KV_SOURCE_DIR) + "/scripts/test-mariadb.sh", action, dir});
  auto rc = p.waitExit(std::chrono::seconds(120));
  if (rc != 0)
    throw std::runtime_error("test-mariadb.sh " + action + " " + dir + " failed: " + p.output());
}

std::string uniqueName() {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  std::ostringstream os;
  // The process id keeps parallel test processes apart, the counter the objects within one
  // process, and the random part names left by an earlier process with the same id. Process 4711
  // starts with "kvt_4711_0_" and up to six hex digits.
  os << "kvt_" << getpid() << "_" << counter++ << "_" << std::hex << (rd() & 0xffffff);
  return os.str();
}

}  // namespace

struct ScratchMariaDb::Conn {
  MYSQL* m = nullptr;
  ~Conn() {
    if (m) mysql_close(m);
  }
  [[noreturn]] void fail(const std::string& what) {
    // mysql_error() tells about the latest call on the handle, so call this before using the
    // connection again.
    throw std::runtime_error(what + ": " + mysql_error(m));
  }
  void run(const std::string& sql) {
    if (mysql_real_query(m, sql.data(), sql.size()) != 0) fail("statement failed");
    // Drain every result of a multi-statement batch; an error in a later
    // statement shows up here.
    for (;;) {
      // Null for a statement without rows, such as an insert. Results left unread would make the
      // next command on this connection fail as out of sync.
      if (MYSQL_RES* r = mysql_store_result(m)) mysql_free_result(r);
      // 0 means another result follows, -1 that there is none, and a positive value that the next
      // statement failed.
      int more = mysql_next_result(m);
      if (more > 0) fail("statement failed");
      if (more < 0) break;
    }
  }
};

bool mariadbInstalled() {
  return onPath("mariadbd") || onPath("mysqld");
}

std::string mariadbSocket() {
  std::string sock;
  // A variable that is set but empty counts as unset.
  if (const char* env = std::getenv("KV_MARIADB_SOCKET"); env && *env) {
    sock = env;
  } else {
    sock = recordedSocket(KV_MARIADB_DIR);
  }
  if (!sock.empty() && isSocket(sock)) return sock;
  // Only a machine without the server program gets the empty string; with it installed, a missing
  // socket is an error, so the test fails instead of being skipped.
  if (!mariadbInstalled()) return "";
  throw std::runtime_error(
      "no MariaDB test server at " + (sock.empty() ? std::string(KV_MARIADB_DIR) : sock) +
      ": run the test through ctest (fixture \"mariadb\") or start one with "
      "scripts/test-mariadb.sh start <dir> and set KV_MARIADB_SOCKET=$(cat <dir>/socket)");
}

OwnMariaDbServer::OwnMariaDbServer() : dir_(ownServerDir()) {
  runScript("start", dir_);
  socket_ = recordedSocket(dir_);
  std::ifstream in(dir_ + "/mysqld.pid");
  long pid = 0;
  // Ids up to 1 are refused because kill() would take 0 as the whole process group and 1 as init.
  if (!(in >> pid) || pid <= 1 || !isSocket(socket_)) {
    // The destructor does not run when the constructor throws, so the script has to stop the
    // server here.
    runScript("stop", dir_);
    throw std::runtime_error("own MariaDB server in " + dir_ + " did not start");
  }
  pid_ = static_cast<pid_t>(pid);
}

void OwnMariaDbServer::down() {
  // A test may have paused the server with SIGSTOP; it must run again to be able to shut down.
  if (pid_ > 1) ::kill(pid_, SIGCONT);
  runScript("down", dir_);
  // Forgetting the id keeps the destructor from signalling an unrelated process that has since
  // been given the same number.
  pid_ = -1;
}

void OwnMariaDbServer::up() {
  runScript("up", dir_);
  std::ifstream in(dir_ + "/mysqld.pid");
  long pid = 0;
  if (!(in >> pid) || pid <= 1)
    throw std::runtime_error("own MariaDB server in " + dir_ + " did not come up");
  // The restarted server is a new process, so pid() changes across down() and up(), while socket_
  // is kept.
  pid_ = static_cast<pid_t>(pid);
}

OwnMariaDbServer::~OwnMariaDbServer() {
  // A stopped server would not end on SIGTERM.
  if (pid_ > 1) ::kill(pid_, SIGCONT);
  // An exception leaving a destructor would end the whole test program.
  try {
    runScript("stop", dir_);
  } catch (const std::exception&) {
  }
}

ScratchMariaDb::ScratchMariaDb(const std::vector<std::string>& schemaFiles)
    : socket_(mariadbSocket()), name_(uniqueName()), conn_(std::make_unique<Conn>()) {
  if (socket_.empty()) throw std::runtime_error("mysqld is not installed");
  conn_->m = mysql_init(nullptr);
  if (!conn_->m) throw std::runtime_error("mysql_init failed");
  // CLIENT_MULTI_STATEMENTS lets run() send a whole schema file as one text.
  if (!mysql_real_connect(conn_->m, nullptr, user().c_str(), password().c_str(), nullptr, 0,
                          socket_.c_str(), CLIENT_MULTI_STATEMENTS)) {
    conn_->fail("cannot connect to " + socket_);
  }
  if (mysql_set_character_set(conn_->m, "utf8mb4") != 0) conn_->fail("set character set");
  conn_->run("create database `" + name_ + "` character set utf8mb4 collate utf8mb4_bin");
  // From here on the database exists, and a throwing constructor skips the destructor, so it is
  // dropped by hand; conn_ still closes the connection as a finished member.
  try {
    if (mysql_select_db(conn_->m, name_.c_str()) != 0) conn_->fail("use " + name_);
    for (const auto& f : schemaFiles) {
      try {
        conn_->run(readFile(schemaFile(f)));
      } catch (const std::runtime_error& e) {
        // Puts the schema file's name before the server's message.
        throw std::runtime_error(f + ": " + e.what());
      }
    }
  } catch (...) {
    drop();
    throw;
  }
}

void ScratchMariaDb::drop() {
  std::string sql = "drop database if exists `" + name_ + "`";
  // The result is ignored on purpose: this runs in the destructor and while another exception is
  // being handled, which a second error must not replace.
  mysql_real_query(conn_->m, sql.data(), sql.size());
}

ScratchMariaDb::~ScratchMariaDb() {
  if (conn_ && conn_->m) drop();
}

void ScratchMariaDb::exec(const std::string& sql) {
  conn_->run(sql);
}

// Pass a single statement: only the first result is read, and further ones would block the next
// command.
std::vector<TextRow> ScratchMariaDb::query(const std::string& sql) {
  if (mysql_real_query(conn_->m, sql.data(), sql.size()) != 0) conn_->fail("query failed");
  std::vector<TextRow> rows;
  MYSQL_RES* res = mysql_store_result(conn_->m);
  if (!res) {
    // No result is normal for a statement that returns no columns and gives an empty list; if
    // columns were expected, reading them failed.
    if (mysql_field_count(conn_->m) != 0) conn_->fail("query failed");
    return rows;
  }
  std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)> guard(res, &mysql_free_result);
  unsigned n = mysql_num_fields(res);
  while (MYSQL_ROW row = mysql_fetch_row(res)) {
    // The lengths belong to the row just fetched, so they are asked for each time. They keep
    // values containing NUL bytes whole.
    unsigned long* lens = mysql_fetch_lengths(res);
    TextRow r;
    for (unsigned i = 0; i < n; ++i) {
      if (row[i]) {
        r.emplace_back(std::string(row[i], lens[i]));
      } else {
        r.emplace_back(std::nullopt);
      }
    }
    rows.push_back(std::move(r));
  }
  return rows;
}

}  // namespace kv::test
