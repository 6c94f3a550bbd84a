#pragma once
// The daemons the end-to-end benchmarks start beside themselves: the real
// kestrovane of the same build tree (foreground, temporary base directory,
// SQLite), logged in through the tests' control protocol client once its
// token is in the database; and the loopback HTTP fixture
// (tests/fixtures/http/serve.py) serving a directory. Both stop when their
// object goes.

#include <poll.h>
#include <pwd.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/process.h"
#include "loopback.h"
#include "support/protocol_client.h"

namespace kvbench {

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The resident size of a process in kB (-1 when it cannot be read).
inline long rssKb(pid_t pid) {
  std::istringstream in(slurp("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// Waits up to `grace` for a process told to end, then kills it.
inline void reap(kv::Process& p, std::chrono::seconds grace) {
  if (!p.waitFor(grace)) {
    p.kill();
    p.wait();
  }
}

// An SQLite file made from the panel's schema.
inline void makeSqliteDb(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  sqlite3_exec(
      db, slurp(std::filesystem::path(KV_SOURCE_DIR) / "tests/fixtures/schema/sqlite.sql").c_str(),
      nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

// The first column of the first row of `sql` on an SQLite file opened read
// only ("" without one); waits up to 10 s for a writer's lock.
inline std::string sqliteScalar(const std::filesystem::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string out;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 10000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0))
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

// The real daemon on a loopback port with its configuration in
// dir/kestrovane.conf and its base directory dir/base.
class DaemonLauncher {
 public:
  static constexpr const char* kPassword = "bench-password";

  struct Options {
    // Written as the daemon's id when set; the daemon row whose token is
    // awaited (1 without).
    std::optional<int> id;
    // A shared database file; without one, base/data/data.db is made.
    std::filesystem::path database;
    // More lines of the [kestrovane] section, and the [ftp] section.
    std::string extra;
    std::string ftp = "enabled = false\n";
    // Directories made below the base directory besides data/.
    std::vector<std::string> dirs;
    // Started with -q (only warnings and errors shown); a bench that reads
    // the daemon's log lines turns it off.
    bool quiet = true;
  };

  DaemonLauncher(const std::filesystem::path& dir, const Options& opt)
      : base_(dir / "base"),
        db_(opt.database.empty() ? base_ / "data/data.db" : opt.database),
        id_(opt.id.value_or(1)) {
    namespace fs = std::filesystem;
    const fs::path exe =
        fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "kestrovane";
    fs::create_directories(base_ / "data");
    for (const std::string& d : opt.dirs) fs::create_directories(base_ / d);
    if (opt.database.empty()) makeSqliteDb(db_);
    port_ = freePort();
    std::ofstream conf(dir / "kestrovane.conf");
    conf << "[kestrovane]\n";
    if (opt.id) conf << "id = " << *opt.id << "\n";
    conf << "user = " << ::getpwuid(::geteuid())->pw_name << "\nbaseDir = " << base_.string()
         << "\nip = 127.0.0.1\nport = " << port_ << "\npassword = " << kPassword << "\n";
    if (!opt.database.empty()) conf << "database = sqlite:" << opt.database.string() << "\n";
    conf << opt.extra << "\n[ftp]\n" << opt.ftp;
    conf.close();
    kv::SpawnOptions o;
    o.argv = {exe.string(), "-c", (dir / "kestrovane.conf").string(), "-n"};
    if (opt.quiet) o.argv.push_back("-q");
    o.argv.push_back("start");
    o.in = kv::Stdio::Pipe;
    o.out = kv::Stdio::Null;
    o.err = kv::Stdio::Null;
    proc_ = std::make_unique<kv::Process>(kv::Process::spawn(o));
    // Ready: its token is in the database and a login with it succeeds.
    for (int i = 0; i < 300 && !client_; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const std::string token =
          sqliteScalar(db_, "select `token` from `daemon` where `id`=" + std::to_string(id_));
      if (token.empty()) continue;
      try {
        auto c = std::make_unique<kv::test::ProtocolClient>(port_);
        if (c->login(token, kPassword)) client_ = std::move(c);
      } catch (const std::system_error&) {
      }
    }
  }
  ~DaemonLauncher() {
    client_.reset();
    if (proc_ && proc_->running()) {
      proc_->terminate();
      reap(*proc_, std::chrono::seconds(30));
    }
  }
  DaemonLauncher(const DaemonLauncher&) = delete;
  DaemonLauncher& operator=(const DaemonLauncher&) = delete;

  bool ok() const { return client_ != nullptr; }
  pid_t pid() const { return proc_->pid(); }
  // The control port, for more connections.
  int port() const { return port_; }
  kv::test::ProtocolClient& client() { return *client_; }
  // A path below the base directory.
  std::filesystem::path at(const std::string& rel) const { return base_ / rel; }

 private:
  std::filesystem::path base_;
  std::filesystem::path db_;
  int id_;
  int port_ = 0;
  std::unique_ptr<kv::Process> proc_;
  std::unique_ptr<kv::test::ProtocolClient> client_;
};

// The loopback HTTP fixture serving `root`; it ends when its input closes.
class HttpFixture {
 public:
  explicit HttpFixture(const std::filesystem::path& root) {
    kv::SpawnOptions o;
    o.argv = {"python3", std::string(KV_SOURCE_DIR) + "/tests/fixtures/http/serve.py", "--root",
              root.string()};
    o.in = kv::Stdio::Pipe;
    o.out = kv::Stdio::Pipe;
    o.err = kv::Stdio::Null;
    proc_ = std::make_unique<kv::Process>(kv::Process::spawn(o));
    std::string buf;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (buf.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd p{proc_->stdoutFd(), POLLIN, 0};
      ::poll(&p, 1, 100);
      char c[256];
      const ssize_t n = ::read(proc_->stdoutFd(), c, sizeof c);
      if (n > 0) buf.append(c, static_cast<std::size_t>(n));
    }
    std::smatch m;
    if (std::regex_search(buf, m, std::regex(R"(ready http=(\d+))"))) port_ = std::stoi(m[1]);
  }
  ~HttpFixture() {
    proc_->closeStdin();
    reap(*proc_, std::chrono::seconds(10));
  }
  HttpFixture(const HttpFixture&) = delete;
  HttpFixture& operator=(const HttpFixture&) = delete;

  bool ok() const { return port_ > 0; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  std::unique_ptr<kv::Process> proc_;
  int port_ = 0;
};

}  // namespace kvbench
