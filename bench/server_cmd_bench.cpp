// Per-server commands through the real daemon over loopback: one logged-in
// control connection, one command at a time (send, read its whole answer).
//
//   BM_Fallback   "server 1: nosuch": the line passes every row of the
//                 server's command table and gets the fallback reply;
//   BM_GetStatus  "server 1: get status": one dict row and the status line;
//   BM_StatusVsFallback  the two in alternating blocks; counter
//                 status_vs_fallback: round trips per second of "get status"
//                 as a ratio to the fallback's (goal >= 0.8);
//   BM_GetLog1000 "server 1: get log" with 1,000 console lines: answers per
//                 second (goal >= 100) and rows per second (goal >= 100,000).
//
// The daemon is the Release binary of this build tree in the foreground, on
// its own base directory, SQLite database and loopback port; server 1 is
// stopped throughout (the commands measured do not touch a process).

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/process.h"
#include "protocol/handshake.h"

namespace {

namespace sfs = std::filesystem;

constexpr const char* kPassword = "bench-server-commands";
constexpr int kLogLines = 1000;

void sql(const std::string& db, const std::string& stmt) {
  sqlite3* h = nullptr;
  const bool ok = sqlite3_open(db.c_str(), &h) == SQLITE_OK &&
                  sqlite3_exec(h, stmt.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(h);
  if (!ok) throw std::runtime_error("database: " + stmt);
}

// The daemon token from the daemon's row, once it has written it.
std::optional<std::string> daemonToken(const std::string& db) {
  sqlite3* h = nullptr;
  std::optional<std::string> token;
  if (sqlite3_open(db.c_str(), &h) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(h, "select `token` from `daemon` where `id`=1", -1, &st, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0))
      token = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
  }
  sqlite3_close(h);
  return token;
}

// A blocking line client of the control port.
class Client {
 public:
  explicit Client(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return fd_ >= 0; }

  bool login(const std::string& token) {
    send(kv::handshake::authLine(token) + "\n");
    auto t = kv::handshake::parseTokenLine(line());
    if (!t) return false;
    line();  // ">OK - token sent"
    send(kv::handshake::codewordLine(t->connToken, kPassword) + "\n");
    return kv::handshake::loginAccepted(line());
  }

  // Sends one command and reads its answer; the number of data lines, and
  // the status line in `status`.
  int command(const std::string& cmd, std::string* status = nullptr) {
    send(cmd + "\n");
    int rows = 0;
    for (;;) {
      const std::string& l = line();
      if (!l.empty() && l[0] == '>') {
        if (status) *status = l;
        return rows;
      }
      ++rows;
    }
  }

 private:
  void send(const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
      const ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send");
      off += static_cast<std::size_t>(n);
    }
  }
  const std::string& line() {
    for (;;) {
      const std::size_t nl = buf_.find('\n', pos_);
      if (nl != std::string::npos) {
        line_.assign(buf_, pos_, nl - pos_);
        pos_ = nl + 1;
        return line_;
      }
      buf_.erase(0, pos_);
      pos_ = 0;
      char chunk[65536];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) throw std::runtime_error("connection closed");
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  int fd_ = -1;
  std::string buf_;
  std::size_t pos_ = 0;
  std::string line_;
};

// The daemon with server 1, started once for the whole program.
class Daemon {
 public:
  Daemon() {
    std::string templ = "/tmp/kv_server_cmd_bench_XXXXXX";
    if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp");
    base_ = templ;
    sfs::create_directories(base_ + "/data");
    sfs::create_directories(base_ + "/jar");
    db_ = base_ + "/data/data.db";
    std::ifstream in(std::string(KV_SOURCE_DIR) + "/tests/fixtures/schema/sqlite.sql");
    sql(db_, std::string((std::istreambuf_iterator<char>(in)), {}));
    sql(db_,
        "insert into `server` (`id`,`name`,`dir`,`world`,`memory`,`jarfile`,`autostart`,"
        "`daemon_id`,`suspended`,`players`) values (1,'b','b','world',256,'kvgameserver.jar',"
        "'0',1,0,20)");
    sql(db_, "insert into `setting` (`key`,`value`) values ('maxLogLines','" +
                 std::to_string(kLogLines) + "')");
    port_ = 20000 + ::getpid() % 20000;
    std::ofstream(base_ + "/kestrovane.conf")
        << "[kestrovane]\nuser = root\nbaseDir = " << base_ << "\nip = 127.0.0.1\nport = " << port_
        << "\ndatabase = sqlite:data.db\npassword = " << kPassword << "\n[ftp]\nenabled = false\n";
    kv::SpawnOptions o;
    o.argv = {std::string(KV_BINARY_DIR) + "/kestrovane",
              "-n",
              "-q",
              "-c",
              base_ + "/kestrovane.conf",
              "start"};
    o.in = kv::Stdio::Null;
    o.out = kv::Stdio::Null;
    o.err = kv::Stdio::Null;
    proc_ = kv::Process::spawn(o);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      if (auto t = daemonToken(db_)) {
        client_ = std::make_unique<Client>(port_);
        if (client_->connected() && client_->login(*t)) break;
        client_.reset();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!client_) throw std::runtime_error("daemon did not come up");
    // 1,000 console lines of a typical length.
    for (int i = 0; i < kLogLines; ++i)
      client_->command("server 1: print:[Server] INFO Player" + std::to_string(i) +
                       " issued server command: /home set base " + std::to_string(i));
  }
  ~Daemon() {
    client_.reset();
    proc_.terminate();
    proc_.waitFor(std::chrono::seconds(10));
    std::error_code ec;
    sfs::remove_all(base_, ec);
  }
  Client& client() { return *client_; }

 private:
  std::string base_;
  std::string db_;
  int port_ = 0;
  kv::Process proc_;
  std::unique_ptr<Client> client_;
};

Daemon& daemon() {
  static Daemon d;
  return d;
}

void BM_Fallback(benchmark::State& state) {
  Client& c = daemon().client();
  std::string status;
  for (auto _ : state) c.command("server 1: nosuch", &status);
  if (status != ">ERROR - Unknown command: \"nosuch\"") state.SkipWithError(status.c_str());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Fallback)->UseRealTime()->MinTime(2.0);

void BM_GetStatus(benchmark::State& state) {
  Client& c = daemon().client();
  std::string status;
  int rows = 0;
  for (auto _ : state) rows = c.command("server 1: get status", &status);
  if (status != ">OK" || rows != 1) state.SkipWithError(status.c_str());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetStatus)->UseRealTime()->MinTime(2.0);

// The acceptance ratio: blocks of "get status" and of the fallback line in
// turn, so that both see the same load of the machine.
void BM_StatusVsFallback(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  Client& c = daemon().client();
  constexpr int kBlock = 100;
  Clock::duration statusTime{}, fallbackTime{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < kBlock; ++i) c.command("server 1: get status");
    auto t1 = Clock::now();
    for (int i = 0; i < kBlock; ++i) c.command("server 1: nosuch");
    auto t2 = Clock::now();
    statusTime += t1 - t0;
    fallbackTime += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations()) * kBlock;
  const double statusRate = n / std::chrono::duration<double>(statusTime).count();
  const double fallbackRate = n / std::chrono::duration<double>(fallbackTime).count();
  state.counters["status_per_s"] = statusRate;
  state.counters["fallback_per_s"] = fallbackRate;
  state.counters["status_vs_fallback"] = statusRate / fallbackRate;
}
BENCHMARK(BM_StatusVsFallback)->UseRealTime()->MinTime(3.0);

void BM_GetLog1000(benchmark::State& state) {
  Client& c = daemon().client();
  std::string status;
  int rows = 0;
  for (auto _ : state) rows = c.command("server 1: get log", &status);
  if (status != ">OK" || rows != kLogLines)
    state.SkipWithError(("rows " + std::to_string(rows) + ", " + status).c_str());
  state.SetItemsProcessed(state.iterations());
  state.counters["answers_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["rows_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kLogLines, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GetLog1000)->UseRealTime()->MinTime(2.0);

}  // namespace
