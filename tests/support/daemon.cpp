/*
 * Runs the daemon binary as a child process on a temporary installation and talks to it over
 * loopback. The constructor writes directories, schema and configuration, then launch() starts the
 * process, waits for its listening line and reads the token that login() needs. port_, proc_ and
 * token_ describe the current run and are replaced on a restart. SQL helpers open the database
 * file directly, beside the daemon's own connections.
 */
#include "support/daemon.h"

#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "support/schema.h"
#include "support/wait.h"

namespace kv::test {

namespace {

const std::string kBinary = std::string(KV_BINARY_DIR) + "/kestrovane";

// An id for the next daemon of this test process: test processes run side
// by side, and one whose daemon has another's id loads that daemon's
// servers at its start-up. Processes running at once have pids close to
// each other, so each pid (modulo 4000) gets a block of 16 ids of its own,
// above the ids tests name themselves.
int drawDaemonId() {
  static int next = 0;
  const int block = static_cast<int>(::getpid() % 4000);
  // With pid 12345 the block is 345, so the ids run from 100 + 345 * 16 = 5620 to 5635; a
  // seventeenth draw gives 5620 again.
  return kFirstDrawnDaemonId + block * 16 + next++ % 16;
}

}  // namespace

Daemon::Daemon(DaemonOptions options) : options_(std::move(options)), port_(freeLoopbackPort()) {
  if (options_.id == 0) options_.id = drawDaemonId();
  std::filesystem::create_directories(at("data"));
  std::filesystem::create_directories(tmpDir());
  // Set separately because the umask applies to the mode create_directories gives, but not to this
  // call.
  std::filesystem::permissions(tmpDir(),
                               std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
  if (options_.database.empty()) loadSqliteSchema(at("data/data.db"));
  writeConfig(port_, database());
  // proc_ is still null here, so the hook may use paths, id() and sql(), but not pid(), running(),
  // output() or logged().
  if (options_.beforeStart) options_.beforeStart(*this);
  launch();
}

void Daemon::crashAndRestart() {
  crash();
  restart();
}

void Daemon::crash() {
  proc_->signal(SIGKILL);
  // Waiting here keeps the next run from starting on the installation while the killed one still
  // exists.
  proc_->waitExit();
}

void Daemon::restart() {
  // The new run writes a new token; the old one must not be taken for it.
  if (options_.tokenOf) {
    launch(token_);
    return;
  }
  // Blanking the column lets readToken() accept the first non-empty token in SQLite. With tokenOf
  // the row is left alone and the old token is compared instead.
  sql("update `daemon` set `token`='' where `id`=" + std::to_string(options_.id));
  launch();
}

void Daemon::launch(const std::string& oldToken) {
  // The order matters: launcher words, binary, fixed options, the test's options, then the action.
  // A launcher of {"prlimit", "--nofile=64"} thus gets the whole daemon command as its arguments.
  std::vector<std::string> argv = options_.launcher;
  for (const std::string& a :
       {kBinary, std::string("-c"), conf(), std::string("-n"), std::string("-v")})
    argv.push_back(a);
  argv.insert(argv.end(), options_.args.begin(), options_.args.end());
  argv.push_back("start");
  // The port was free when it was chosen; another process may take it
  // before the daemon binds it. Then the daemon ends at once, and the start
  // is tried again on another port.
  for (int attempt = 1;; ++attempt) {
    std::vector<std::string> env{"TMPDIR=" + tmpDir()};
    env.insert(env.end(), options_.env.begin(), options_.env.end());
    proc_ = std::make_unique<ChildProcess>(argv, SpawnOptions{.env = env});
    if (proc_->waitForLine("Kestrovane is listening on 127.0.0.1:" + std::to_string(port_))) break;
    // Only a failed bind is retried, for five attempts in total; other failures are reported at
    // once with the daemon's output.
    if (attempt < 5 && proc_->output().find("Failed to start TCP server") != std::string::npos) {
      proc_->waitExit();
      port_ = freeLoopbackPort();
      // The daemon learns its port from the configuration, so the file must change together with
      // port_, which the expected listening line is built from.
      writeConfig(port_, database());
      continue;
    }
    ADD_FAILURE() << "daemon did not start:\n" << proc_->output();
    // token_ keeps its former value here: empty after a first start, the previous run's after a
    // restart.
    return;
  }
  token_ = readToken(oldToken);
}

Daemon::~Daemon() {
  if (proc_->running()) {
    proc_->signal(SIGTERM);
    // The process must be gone before the members are destroyed, tmp_ with its directory among
    // them.
    proc_->waitExit();
  }
}

void Daemon::writeConfig(int port, const std::string& database) {
  // The temporary stream is closed at the end of this statement, so the file is complete before a
  // daemon reads it. extraConfig precedes [ftp] and must end its last line itself.
  std::ofstream(conf()) << "[kestrovane]\nuser = " << options_.user
                        << "\nbaseDir = " << tmp_.sub("base") << "\nip = 127.0.0.1\nport = " << port
                        << "\npassword = " << options_.password << "\ndatabase = " << database
                        << "\n"
                        << "id = " << options_.id << "\n"
                        << options_.extraConfig << "\n[ftp]\n"
                        << options_.ftpConfig;
}

std::unique_ptr<ProtocolClient> Daemon::connect(const std::string& source) {
  return std::make_unique<ProtocolClient>(port_, source);
}

std::unique_ptr<ProtocolClient> Daemon::login(const std::string& source) {
  auto c = connect(source);
  EXPECT_TRUE(c->login(token_, options_.password));
  return c;
}

std::unique_ptr<ProtocolClient> Daemon::login(int port) {
  auto c = std::make_unique<ProtocolClient>(port);
  EXPECT_TRUE(c->login(token_, options_.password));
  return c;
}

void Daemon::sql(const std::string& stmt, const std::string& file) {
  sqlite3* db = nullptr;
  // Without SQLITE_OPEN_CREATE a mistyped file name fails the expectation instead of creating an
  // empty database.
  const int rc = sqlite3_open_v2(at(file).c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  char* msg = nullptr;
  if (rc == SQLITE_OK) sqlite3_busy_timeout(db, 10000);
  const bool ok =
      rc == SQLITE_OK && sqlite3_exec(db, stmt.c_str(), nullptr, nullptr, &msg) == SQLITE_OK;
  // msg stays null when opening failed; the text then comes from the handle, which is why it is
  // closed only afterwards.
  EXPECT_TRUE(ok) << stmt << ": " << (msg ? msg : sqlite3_errmsg(db));
  sqlite3_free(msg);
  sqlite3_close(db);
}

std::string Daemon::scalar(const std::string& query) const {
  std::string out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(at("data/data.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
      SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, query.c_str(), -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(st, 0);
      // The text belongs to the statement and is gone after finalize, so it is copied first. SQL
      // NULL, no row and a failed query all give "".
      if (t) out = reinterpret_cast<const char*>(t);
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

// The daemon writes its row asynchronously; wait for the token there.
std::string Daemon::readToken(const std::string& old) {
  std::string token;
  const bool found = waitUntil(
      [&] {
        if (options_.tokenOf) {
          token = options_.tokenOf(options_.id);
          return !token.empty() && token != old;
        }
        // A file that is missing, locked or without the row just fails this round; the next one
        // opens it afresh 100 ms later.
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(at("data/data.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
            SQLITE_OK) {
          sqlite3_stmt* st = nullptr;
          const std::string q =
              "select `token` from `daemon` where `id`=" + std::to_string(options_.id);
          if (sqlite3_prepare_v2(db, q.c_str(), -1, &st, nullptr) == SQLITE_OK &&
              sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0)) {
            token = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
          }
          sqlite3_finalize(st);
        }
        sqlite3_close(db);
        return !token.empty();
      },
      kWaitTimeout, std::chrono::milliseconds(100));
  if (!found) ADD_FAILURE() << "no daemon row";
  return token;
}

std::string serverStatus(ProtocolClient& c, int id, const std::string& key) {
  const auto a = c.command("server " + std::to_string(id) + ": get status");
  for (const std::string& l : a.data) {
    // The first key of a row has no colon before it, so it is matched only at the line's start;
    // later keys are looked for as " :key :".
    std::size_t at = l.rfind(" " + key + " :", 0);
    if (at == std::string::npos) at = l.find(" :" + key + " :");
    if (at == std::string::npos) continue;
    // Searching from at + 1 skips the match's own leading " :". In " id :7 :status :online :" the
    // key status matches at 6, the next " :" is at 14, and the value runs from 16 up to 22:
    // "online".
    const std::size_t from = l.find(" :", at + 1) + 2;
    return l.substr(from, l.find(" :", from) - from);
  }
  return "";
}

bool waitServerStatus(ProtocolClient& c, int id, const std::string& want,
                      std::chrono::milliseconds timeout) {
  // Each round sends a fresh command. A server without a row reads as "", so waiting for "" also
  // succeeds when the row is absent.
  return waitUntil([&] { return serverStatus(c, id) == want; }, timeout,
                   std::chrono::milliseconds(100));
}

}  // namespace kv::test
