// The FTP service under load, in this process on loopback: failed logins
// from many concurrent clients, and many idle logged-in sessions.
//
// Goals:
//   BM_FailedLogins: 100,000 failed logins from 200 concurrent clients (the
//     failed-login pause 1 ms, the per-address brake off): "failures_per_s";
//     RSS after 10,000 and after 100,000 failures at most 1 MB apart
//     ("rss_growth_KiB" <= 1024); a right login still works afterwards
//     (the run fails otherwise).
//   BM_IdleSessions: 1,000 idle logged-in sessions at most 20 KB of RSS each
//     ("rss_per_session_KiB"); a new login meanwhile within 50 ms
//     ("new_login_ms").

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/globals.h"
#include "base/logging/logging.h"
#include "services/ftpd/crypt_context.h"
#include "services/ftpd/server.h"

namespace {

using Clock = std::chrono::steady_clock;

long rssKb() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

void exec(sqlite3* db, const std::string& sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
    std::string m = msg ? msg : "?";
    sqlite3_free(msg);
    throw std::runtime_error(m);
  }
}

// A panel database with server 1 and the account bob ("pw", md5-crypt), and
// the settings pointing at it.
class Base {
 public:
  Base() {
    char tmpl[] = "/tmp/kvftpbench.XXXXXX";
    dir = ::mkdtemp(tmpl);
    std::filesystem::create_directories(dir + "/servers");
    std::filesystem::create_directories(dir + "/jar");
    sqlite3* db = nullptr;
    sqlite3_open((dir + "/data.db").c_str(), &db);
    std::ifstream schema(std::string(KV_SOURCE_DIR) + "/tests/fixtures/schema/sqlite.sql");
    std::stringstream ss;
    ss << schema.rdbuf();
    exec(db, ss.str());
    exec(db,
         "insert into `server` (`id`,`dir`,`jarfile`,`daemon_id`,`suspended`) values "
         "(1,'srv1','game.jar',1,0)");
    exec(db, "insert into `ftp_user` values(1,'bob','" +
                 kv::CryptContext::hash("pw", kv::CryptContext::Scheme::Md5) + "')");
    exec(db, "insert into `ftp_user_server` values(1,1,'elr')");
    sqlite3_close(db);
    kv::Global::Settings s = kv::Global::current();
    s.dbString = "sqlite:" + dir + "/data.db";
    s.id = 1;
    s.jarDir = dir + "/jar";
    kv::Global::apply(s);
    kv::logging::logger().setLevel(kv::logging::ERROR);
    rlimit rl{};
    ::getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
  ~Base() { std::filesystem::remove_all(dir); }

  std::unique_ptr<kv::KestrovaneFTPServer> start(kv::FtpTuning t) {
    kv::FtpServerArgs a;
    a.serverPath = dir + "/servers";
    a.ip = "127.0.0.1";
    a.port = 0;
    a.logLevel = "none";
    auto s = std::make_unique<kv::KestrovaneFTPServer>(a, t);
    s->startFtpd(false);
    while (!s->serving() && !s->ended()) ::usleep(1000);
    return s;
  }
  std::string dir;
};

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until a reply line that starts with `code` arrives (blocking, 10 s).
bool expect(int fd, const std::string& code, std::string& buf) {
  const auto end = Clock::now() + std::chrono::seconds(10);
  for (;;) {
    for (auto at = buf.find("\r\n"); at != std::string::npos; at = buf.find("\r\n")) {
      const std::string line = buf.substr(0, at);
      buf.erase(0, at + 2);
      if (line.compare(0, 3, code) == 0 && line.size() > 3 && line[3] == ' ') return true;
      if (line.size() > 3 && line[3] == ' ') return false;
    }
    pollfd p{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char b[4096];
    const ssize_t n = ::recv(fd, b, sizeof b, 0);
    if (n <= 0) return false;
    buf.append(b, static_cast<std::size_t>(n));
  }
}

void sendAll(int fd, const std::string& s) {
  ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
}

// A whole login on a new connection; the descriptor, or -1.
int loginOnce(int port) {
  int fd = connectTo(port);
  std::string buf;
  if (fd < 0 || !expect(fd, "220", buf)) return -1;
  sendAll(fd, "USER bob.1\r\nPASS pw\r\n");
  if (!expect(fd, "331", buf) || !expect(fd, "230", buf)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// 200 clients that fail one login after another (each connection ends after
// its third failure and is replaced) until `total` failures have been seen.
void BM_FailedLogins(benchmark::State& state) {
  Base base;
  kv::FtpTuning t;
  t.failedLoginDelayMs = 1;
  t.brake.maxFailedLogins = INT_MAX;
  auto server = base.start(t);
  const int port = server->port();
  constexpr int kClients = 200;
  constexpr long kTotal = 100'000;
  for (auto _ : state) {
    struct Client {
      int fd = -1;
      std::string buf;
    };
    std::vector<Client> clients(kClients);
    auto open = [&](Client& c) {
      c.fd = connectTo(port);
      c.buf.clear();
      sendAll(c.fd, "USER bob.1\r\nPASS wrong\r\n");
    };
    for (auto& c : clients) open(c);
    long failures = 0, rss10k = 0;
    const auto t0 = Clock::now();
    std::vector<pollfd> fds(kClients);
    while (failures < kTotal) {
      for (int i = 0; i < kClients; ++i) fds[i] = {clients[i].fd, POLLIN, 0};
      if (::poll(fds.data(), fds.size(), 10'000) <= 0) {
        state.SkipWithError("the server stopped answering");
        break;
      }
      for (int i = 0; i < kClients; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        Client& c = clients[i];
        char b[4096];
        const ssize_t n = ::recv(c.fd, b, sizeof b, 0);
        if (n <= 0) {
          ::close(c.fd);
          open(c);
          continue;
        }
        c.buf.append(b, static_cast<std::size_t>(n));
        for (auto at = c.buf.find("\r\n"); at != std::string::npos; at = c.buf.find("\r\n")) {
          const std::string line = c.buf.substr(0, at);
          c.buf.erase(0, at + 2);
          if (line.compare(0, 4, "530 ") != 0) continue;
          if (++failures == 10'000) rss10k = rssKb();
          if (line.find("Disconnecting.") == std::string::npos)
            sendAll(c.fd, "USER bob.1\r\nPASS wrong\r\n");
        }
      }
    }
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    const long rss100k = rssKb();
    for (auto& c : clients) ::close(c.fd);
    state.counters["failures_per_s"] = static_cast<double>(failures) / secs;
    state.counters["rss_10k_KiB"] = static_cast<double>(rss10k);
    state.counters["rss_100k_KiB"] = static_cast<double>(rss100k);
    state.counters["rss_growth_KiB"] = static_cast<double>(rss100k - rss10k);
    const int fd = loginOnce(port);
    if (fd < 0) state.SkipWithError("a right login failed after the run");
    ::close(fd);
  }
}
BENCHMARK(BM_FailedLogins)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_IdleSessions(benchmark::State& state) {
  Base base;
  kv::FtpTuning t;
  auto server = base.start(t);
  const int port = server->port();
  constexpr int kSessions = 1000;
  for (auto _ : state) {
    // One session first, so that what every session shares is in place.
    std::vector<int> fds{loginOnce(port)};
    const long before = rssKb();
    for (int i = 1; i < kSessions; ++i) {
      const int fd = loginOnce(port);
      if (fd < 0) {
        state.SkipWithError("a login failed");
        break;
      }
      fds.push_back(fd);
    }
    const long after = rssKb();
    const auto t0 = Clock::now();
    const int extra = loginOnce(port);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (extra < 0) state.SkipWithError("the new login failed");
    fds.push_back(extra);
    state.counters["rss_per_session_KiB"] =
        static_cast<double>(after - before) / static_cast<double>(kSessions - 1);
    state.counters["new_login_ms"] = ms;
    for (int fd : fds) ::close(fd);
  }
}
BENCHMARK(BM_IdleSessions)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
