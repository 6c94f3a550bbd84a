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
//   BM_LoneLogins: 200 logins one after another with the default SHA-512
//     hash: "login_ms" (the median) and "login_p90_ms", within 1.2 times
//     those of a login checked on the service's loop (the code before the
//     password pool, same run).
//   BM_Transfer: a file of KV_FTP_BENCH_BYTES (default 1 GiB) up and down,
//     binary, passive, curl for both ways, against this service and, as root,
//     vsftpd in the same run (unpacked by scripts/install-deps.sh into
//     build/deps/vsftpd; a throw-away anonymous configuration on loopback):
//     "up_MBps" and "down_MBps" at least "vsftpd_up_MBps" and
//     "vsftpd_down_MBps"; the peak RSS of this process grows by no more than
//     one transfer buffer's worth whatever the file size ("rss_growth_KiB").
//   BM_TransferMultiUser: the same file up and down with the service in
//     multi-user mode, as root: every file opened through the setuid user
//     agent program of this build (installed into a temporary directory,
//     with a daemon and a server account made for the run), the bytes
//     passing through its pipes. "up_MBps", "down_MBps", "rss_growth_KiB"
//     as above, and "up_ratio" and "down_ratio", each over the single-user
//     row of the same run (BM_Transfer runs first): at least 0.25 each.
//     Skipped with its reason when not root.
//   BM_LargeListings: LIST of a 10,000-entry directory, seven times, each
//     beside vsftpd's LIST of the same entries as root (pairs alternated in
//     one run): "list_ms" and "vsftpd_list_ms" the medians, "list_ratio" the
//     median of the pairs' ratios (at most 1; "list_ratio_min"/"_max" their
//     range); MLSD of it beside ("mlsd_ms"); the RSS after listing it and
//     after listing a 1,000-entry one at most 1 MB apart
//     ("rss_growth_KiB"): listings are never held whole.
//   BM_ParallelLogins/<rounds>: 100 clients at once (curl processes), each
//     logging in and fetching a 10 MB file, the account's password a
//     SHA-512 crypt hash of <rounds> rounds; as root beside vsftpd with a
//     local account of the same hash (pam_unix), runs of the two alternated
//     in one run (A B A B A B): "MBps" (the 100 files over the run's wall
//     time) and "p99_s" (a client's time from its start to its end), each
//     with the vsftpd figure beside it, and the ratios of the pairs, median
//     and range ("MBps_ratio" >= 1, "p99_ratio" <= 1). Beside them, in the
//     same alternation, the 100 logins alone (curl -I: login, size and
//     time of the file, no data connection): "login_p99_s" and its ratio.
//   BM_NoopDuringLogins: an idle logged-in session sends NOOP after NOOP
//     while 20 other clients log in at once with a SHA-512 hash of 656,000
//     rounds: "noop_max_ms" and "noop_p99_ms" at most 50 ("logins_s": how
//     long the 20 logins took).
//   BM_NoopDuringUpload: the same NOOPs while curl uploads a file of
//     KV_FTP_BENCH_BYTES into a new file, then over it: "new_noop_max_ms"
//     and "overwrite_noop_max_ms" at most 50 (an uploaded file is closed off
//     the service's loop).
//   BM_MultiUserMlsd: MLSD of a 2,000-entry directory through the user agent
//     program beside single-user mode, alternated in one run: "multi_ratio"
//     at most 3; another session's NOOP meanwhile "noop_p99_ms" at most 50;
//     LIST of a 10,000-entry one the same way: "list_multi_ratio" (the
//     median of the pairs, "list_single_ms" and "list_multi_ms" the medians)
//     at most 2. Skipped with its reason when not root.
//   BM_FtpsTransfers: a 1 GiB file down and up with PROT P through
//     `curl --ssl-reqd` ("down_MB_per_s", "up_MB_per_s"), as root beside
//     vsftpd with TLS on and the same certificate in the same run
//     ("vsftpd_down_MB_per_s", "vsftpd_up_MB_per_s"): at least as fast.
//   BM_StalledAsciiDownloads: 500 TYPE A downloads of a 4 MiB text file whose
//     clients do not read: the RSS grows by less than 20 MB while they stall
//     ("stalled_growth_KiB" < 20480) and is back within 2 MB of the idle
//     service once the clients have closed ("after_close_KiB", the RSS over
//     the idle one, < 2048).

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/crypt_context.h"
#include "base/globals.h"
#include "base/logging/logging.h"
#include "services/ftpd/server.h"
#include "services/useragentclient.h"
#include "useragent/ua_fixture.h"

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
int loginOnce(int port, const std::string& user = "bob.1", const std::string& pass = "pw") {
  int fd = connectTo(port);
  std::string buf;
  if (fd < 0 || !expect(fd, "220", buf)) return -1;
  sendAll(fd, "USER " + user + "\r\nPASS " + pass + "\r\n");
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

// One client at a time: a login's latency, with the default hash.
void BM_LoneLogins(benchmark::State& state) {
  Base base;
  kv::FtpTuning t;
  auto server = base.start(t);
  const int port = server->port();
  constexpr int kLogins = 200;
  for (auto _ : state) {
    // The first one starts what every login shares.
    ::close(loginOnce(port));
    std::vector<double> ms;
    for (int i = 0; i < kLogins; ++i) {
      const auto t0 = Clock::now();
      const int fd = loginOnce(port);
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      if (fd < 0) {
        state.SkipWithError("a login failed");
        return;
      }
      ::close(fd);
    }
    std::sort(ms.begin(), ms.end());
    state.counters["login_ms"] = ms[ms.size() / 2];
    state.counters["login_p90_ms"] = ms[ms.size() * 9 / 10];
  }
}
BENCHMARK(BM_LoneLogins)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---------------------------------------------------------------------------
// Transfers

long statusKb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string k = std::string(key) + ":";
  while (std::getline(in, line))
    if (line.compare(0, k.size(), k) == 0) return std::atol(line.c_str() + k.size());
  return 0;
}

// Runs argv to its end; the seconds it took, or a negative value when it
// failed.
double timed(const std::vector<std::string>& argv) {
  const auto t0 = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    ::execvp(a[0], a.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::uint64_t benchBytes() {
  const char* e = std::getenv("KV_FTP_BENCH_BYTES");
  return e ? std::strtoull(e, nullptr, 10) : (1ull << 30);
}

void makeFile(const std::string& path, std::uint64_t bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string block(1 << 20, '\0');
  std::uint32_t x = 7;
  for (char& c : block) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 16);
  }
  for (std::uint64_t done = 0; done < bytes; done += block.size())
    out.write(block.data(),
              static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), bytes - done)));
  out.close();
  // On the disk before any transfer: the first server measured would
  // otherwise share the disk with its write-back.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// vsftpd with a throw-away anonymous configuration, run in the foreground
// as root: listens on 127.0.0.1 and a free port, anonymous uploads into
// <root>/upload, owned by a temporary account.
class Vsftpd {
 public:
  // With `cert` (a file holding the certificate and `key` its key), explicit
  // TLS is offered as well, to anonymous logins too.
  explicit Vsftpd(const std::string& dir, const std::string& cert = {}, const std::string& key = {})
      : dir_(dir) {
    const std::string bin = std::getenv("KV_VSFTPD")
                                ? std::getenv("KV_VSFTPD")
                                : std::string(KV_SOURCE_DIR) + "/build/deps/vsftpd/usr/sbin/vsftpd";
    if (::geteuid() != 0) {
      why = "not root";
      return;
    }
    if (::access(bin.c_str(), X_OK) != 0) {
      why = "no vsftpd at " + bin + " (scripts/install-deps.sh unpacks it)";
      return;
    }
    account_ = "kvvsb" + std::to_string(::getpid() % 100000);
    const std::string home = dir + "/home";
    const std::string root = dir + "/anon";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(root + "/upload");
    std::filesystem::create_directories(dir + "/empty");
    ::chmod(root.c_str(), 0555);
    if (timed({"useradd", "-M", "-d", home, "-s", "/bin/false", account_}) < 0) {
      why = "useradd failed";
      account_.clear();
      return;
    }
    const std::string own = account_ + ":" + account_;
    timed({"chown", own, home, root + "/upload"});
    port = freePort();
    upload = root + "/upload";
    const std::string conf = dir + "/vsftpd.conf";
    std::ofstream(conf) << "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\nlisten_port="
                        << port
                        << "\nbackground=NO\nanonymous_enable=YES\nlocal_enable=NO\n"
                           "write_enable=YES\nanon_upload_enable=YES\nanon_umask=022\nanon_root="
                        << root << "\nftp_username=" << account_
                        << "\nsecure_chroot_dir=" << dir + "/empty"
                        << "\nseccomp_sandbox=NO\nisolate=NO\nisolate_network=NO\n"
                           "xferlog_enable=NO\nsyslog_enable=NO\nuse_localtime=NO\n";
    if (!cert.empty())
      std::ofstream(conf, std::ios::app)
          << "ssl_enable=YES\nallow_anon_ssl=YES\nforce_anon_logins_ssl=NO\n"
             "force_anon_data_ssl=NO\nssl_tlsv1=YES\nssl_sslv2=NO\nssl_sslv3=NO\n"
             "require_ssl_reuse=NO\nssl_ciphers=HIGH\nrsa_cert_file="
          << cert << "\nrsa_private_key_file=" << key << "\n";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl(bin.c_str(), bin.c_str(), conf.c_str(), nullptr);
      ::_exit(127);
    }
    for (int i = 0; i < 200; ++i) {
      const int fd = connectTo(port);
      if (fd >= 0) {
        ::close(fd);
        return;
      }
      ::usleep(10'000);
    }
    why = "vsftpd did not listen";
  }
  ~Vsftpd() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (!account_.empty()) timed({"userdel", account_});
  }
  bool ok() const { return why.empty(); }
  std::string why;
  int port = 0;
  std::string upload;

 private:
  std::string dir_;
  std::string account_;
  pid_t pid_ = -1;
};

// vsftpd serving a local account (password `hash`, checked through PAM by
// pam_unix with a service file of its own) whose home is `root`, on
// 127.0.0.1 and a free port; read-only.
class VsftpdLocal {
 public:
  VsftpdLocal(const std::string& dir, const std::string& root, const std::string& hash) {
    const std::string bin = std::getenv("KV_VSFTPD")
                                ? std::getenv("KV_VSFTPD")
                                : std::string(KV_SOURCE_DIR) + "/build/deps/vsftpd/usr/sbin/vsftpd";
    if (::geteuid() != 0) {
      why = "not root";
      return;
    }
    if (::access(bin.c_str(), X_OK) != 0) {
      why = "no vsftpd at " + bin + " (scripts/install-deps.sh unpacks it)";
      return;
    }
    account = "kvvsl" + std::to_string(::getpid() % 100000);
    std::filesystem::create_directories(dir + "/empty");
    if (timed({"useradd", "-M", "-d", root, "-s", "/bin/sh", account}) < 0) {
      why = "useradd failed";
      account.clear();
      return;
    }
    timed({"usermod", "-p", hash, account});
    pam_ = "/etc/pam.d/" + account;
    std::ofstream(pam_) << "auth required pam_unix.so\naccount required pam_unix.so\n"
                           "session required pam_permit.so\n";
    port = freePort();
    const std::string conf = dir + "/vsftpd-local.conf";
    std::ofstream(conf) << "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\nlisten_port="
                        << port
                        << "\nbackground=NO\nanonymous_enable=NO\nlocal_enable=YES\n"
                           "write_enable=NO\nlocal_root="
                        << root << "\npam_service_name=" << account
                        << "\nsecure_chroot_dir=" << dir + "/empty"
                        << "\nseccomp_sandbox=NO\nisolate=NO\nisolate_network=NO\n"
                           "max_clients=0\nmax_per_ip=0\n"
                           "xferlog_enable=NO\nsyslog_enable=NO\nuse_localtime=NO\n";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl(bin.c_str(), bin.c_str(), conf.c_str(), nullptr);
      ::_exit(127);
    }
    for (int i = 0; i < 200; ++i) {
      const int fd = connectTo(port);
      if (fd >= 0) {
        ::close(fd);
        return;
      }
      ::usleep(10'000);
    }
    why = "vsftpd did not listen";
  }
  ~VsftpdLocal() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (!pam_.empty()) std::filesystem::remove(pam_);
    if (!account.empty()) timed({"userdel", account});
  }
  VsftpdLocal(const VsftpdLocal&) = delete;
  VsftpdLocal& operator=(const VsftpdLocal&) = delete;
  bool ok() const { return why.empty(); }
  std::string why;
  std::string account;
  int port = 0;

 private:
  std::string pam_;
  pid_t pid_ = -1;
};

// The single-user row's figures (up, down), for the multi-user row's ratios.
std::pair<double, double> g_singleUserMBps{0, 0};

// Starts the next peak-RSS measure here: VmHWM is the process's peak since
// it started (or since this), and earlier rows raised it.
void resetPeakRss() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

void BM_Transfer(benchmark::State& state) {
  Base base;
  const std::uint64_t bytes = benchBytes();
  const double mb = static_cast<double>(bytes) / 1e6;
  const std::string src = base.dir + "/src.bin";
  makeFile(src, bytes);
  {
    sqlite3* db = nullptr;
    sqlite3_open((base.dir + "/data.db").c_str(), &db);
    exec(db, "update `ftp_user_server` set `perms`='elradfmw'");
    sqlite3_close(db);
  }
  std::filesystem::create_directories(base.dir + "/servers/srv1");
  kv::FtpTuning t;
  auto server = base.start(t);
  const std::string url = "ftp://bob.1:pw@127.0.0.1:" + std::to_string(server->port());
  for (auto _ : state) {
    resetPeakRss();
    const long before = statusKb("VmRSS");
    const double up = timed({"curl", "-sS", "-T", src, url + "/big.bin"});
    const double down = timed({"curl", "-sS", url + "/big.bin", "-o", "/dev/null"});
    const long peak = statusKb("VmHWM");
    if (up < 0 || down < 0) {
      state.SkipWithError("a transfer failed");
      break;
    }
    state.counters["up_MBps"] = mb / up;
    state.counters["down_MBps"] = mb / down;
    state.counters["rss_growth_KiB"] = static_cast<double>(peak - before);
    g_singleUserMBps = {mb / up, mb / down};
    std::filesystem::remove(base.dir + "/servers/srv1/big.bin");
    Vsftpd vs(base.dir + "/vs");
    if (!vs.ok()) {
      state.SetLabel("vsftpd skipped: " + vs.why);
      continue;
    }
    const std::string vurl = "ftp://anonymous:x@127.0.0.1:" + std::to_string(vs.port);
    const double vup = timed({"curl", "-sS", "-T", src, vurl + "/upload/big.bin"});
    const double vdown = timed({"curl", "-sS", vurl + "/upload/big.bin", "-o", "/dev/null"});
    if (vup < 0 || vdown < 0) {
      state.SetLabel("vsftpd transfer failed");
      continue;
    }
    state.counters["vsftpd_up_MBps"] = mb / vup;
    state.counters["vsftpd_down_MBps"] = mb / vdown;
  }
}
BENCHMARK(BM_Transfer)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Multi-user mode through the real user agent for the life of the object:
// the settings naming its accounts and directories, and the daemon's client
// for the installed program; then single-user mode again, as the other rows
// expect.
class MultiUser {
 public:
  explicit MultiUser(const kv::test::UaInstall& inst) {
    kv::Global::Settings s = kv::Global::current();
    s.multiuser = true;
    s.serversDir = inst.servers;
    s.uaId = kv::test::UaInstall::kId;
    s.userFormat = inst.serverUser();
    s.groupFormat = "{USER}";
    kv::Global::apply(s);
    savedEnv_ = std::exchange(kv::Global::env, {{"PATH", "/usr/bin:/bin"}});
    kv::Global::ua = std::make_shared<kv::UserAgentClient>(inst.program, "/bin/cp", "--", "-r --",
                                                           "/usr/bin/unzip", "-qql", "^(.*)$");
    kv::Global::publish();
  }
  ~MultiUser() {
    kv::Global::ua.reset();
    kv::Global::env = std::move(savedEnv_);
    kv::Global::Settings s = kv::Global::current();
    s.multiuser = false;
    kv::Global::apply(s);
  }
  MultiUser(const MultiUser&) = delete;
  MultiUser& operator=(const MultiUser&) = delete;

 private:
  decltype(kv::Global::env) savedEnv_;
};

void BM_TransferMultiUser(benchmark::State& state) {
  if (::geteuid() != 0) {
    state.SkipWithError("multi-user skipped: not root (needs real accounts and a setuid install)");
    return;
  }
  Base base;
  std::unique_ptr<kv::test::UaInstall> inst;
  try {
    inst = std::make_unique<kv::test::UaInstall>();
  } catch (const std::exception& e) {
    state.SkipWithError((std::string("multi-user skipped: ") + e.what()).c_str());
    return;
  }
  const std::uint64_t bytes = benchBytes();
  const double mb = static_cast<double>(bytes) / 1e6;
  const std::string src = base.dir + "/src.bin";
  makeFile(src, bytes);
  {
    sqlite3* db = nullptr;
    sqlite3_open((base.dir + "/data.db").c_str(), &db);
    exec(db, "update `ftp_user_server` set `perms`='elradfmw'");
    exec(db, "update `server` set `dir`='s1' where `id`=1");
    sqlite3_close(db);
  }
  MultiUser multi(*inst);
  kv::FtpServerArgs a;
  a.serverPath = inst->servers;
  a.ip = "127.0.0.1";
  a.port = 0;
  a.logLevel = "none";
  kv::KestrovaneFTPServer server(a, kv::FtpTuning{});
  server.startFtpd(false);
  while (!server.serving() && !server.ended()) ::usleep(1000);
  const std::string url = "ftp://bob.1:pw@127.0.0.1:" + std::to_string(server.port());
  const std::string stored = inst->svDir + "/big.bin";
  for (auto _ : state) {
    resetPeakRss();
    const long before = statusKb("VmRSS");
    const double up = timed({"curl", "-sS", "-T", src, url + "/big.bin"});
    const double down = timed({"curl", "-sS", url + "/big.bin", "-o", "/dev/null"});
    const long peak = statusKb("VmHWM");
    struct stat st {};
    // The upload must have gone through the program, as the server's account.
    if (up < 0 || down < 0 || ::stat(stored.c_str(), &st) != 0 ||
        static_cast<std::uint64_t>(st.st_size) != bytes ||
        st.st_uid != kv::test::uidOf(inst->serverUser())) {
      state.SkipWithError("a multi-user transfer failed");
      break;
    }
    state.counters["up_MBps"] = mb / up;
    state.counters["down_MBps"] = mb / down;
    state.counters["rss_growth_KiB"] = static_cast<double>(peak - before);
    const auto [singleUp, singleDown] = g_singleUserMBps;
    if (singleUp > 0 && singleDown > 0) {
      state.counters["up_ratio"] = (mb / up) / singleUp;
      state.counters["down_ratio"] = (mb / down) / singleDown;
    } else {
      state.SetLabel("no single-user row in this run: no ratios");
    }
    std::filesystem::remove(stored);
  }
}
BENCHMARK(BM_TransferMultiUser)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
// Listings and FTPS

// Runs a program (an argument vector, no shell) to its end: its exit status.
int runQuiet(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// The port of a 227 reply, or -1.
int passivePort(const std::string& reply) {
  const auto open = reply.find('(');
  if (open == std::string::npos) return -1;
  int h[6];
  if (std::sscanf(reply.c_str() + open, "(%d,%d,%d,%d,%d,%d)", &h[0], &h[1], &h[2], &h[3], &h[4],
                  &h[5]) != 6)
    return -1;
  return h[4] * 256 + h[5];
}

// One listing on a logged-in connection: the bytes received, -1 on failure.
long listOnce(int fd, const std::string& cmd) {
  std::string buf;
  sendAll(fd, "PASV\r\n");
  // The 227 line itself is wanted: read it by hand.
  const auto end = Clock::now() + std::chrono::seconds(10);
  std::string line;
  while (line.empty()) {
    const auto at = buf.find("\r\n");
    if (at != std::string::npos) {
      line = buf.substr(0, at);
      buf.erase(0, at + 2);
      break;
    }
    pollfd p{fd, POLLIN, 0};
    if (Clock::now() > end || ::poll(&p, 1, 10'000) <= 0) return -1;
    char b[4096];
    const ssize_t n = ::recv(fd, b, sizeof b, 0);
    if (n <= 0) return -1;
    buf.append(b, static_cast<std::size_t>(n));
  }
  const int data = connectTo(passivePort(line));
  if (data < 0) return -1;
  sendAll(fd, cmd + "\r\n");
  long bytes = 0;
  char b[65536];
  for (;;) {
    const ssize_t n = ::recv(data, b, sizeof b, 0);
    if (n <= 0) break;
    bytes += n;
  }
  ::close(data);
  // 125 or 150 (whichever the data connection's timing gives), then 226.
  for (;;) {
    const auto at = buf.find("\r\n");
    if (at == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10'000) <= 0) return -1;
      char c[4096];
      const ssize_t n = ::recv(fd, c, sizeof c, 0);
      if (n <= 0) return -1;
      buf.append(c, static_cast<std::size_t>(n));
      continue;
    }
    const std::string reply = buf.substr(0, at);
    buf.erase(0, at + 2);
    if (reply.starts_with("1")) continue;
    return reply.starts_with("226 ") ? bytes : -1;
  }
}

// The median of `v` (0 for none).
double middle(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_LargeListings(benchmark::State& state) {
  constexpr int kPairs = 7;
  Base base;
  for (const auto& [dir, n] : {std::pair<std::string, int>{"small", 1000}, {"large", 10000}}) {
    const std::string d = base.dir + "/servers/srv1/" + dir;
    std::filesystem::create_directories(d);
    for (int i = 0; i < n; ++i)
      std::ofstream(d + "/entry-" + std::to_string(100000 + i) + ".dat") << i;
  }
  kv::FtpTuning t;
  auto server = base.start(t);
  const int fd = loginOnce(server->port());
  if (fd < 0) {
    state.SkipWithError("the login failed");
    return;
  }
  // The reference: the same entries listed by vsftpd, each of its listings
  // beside one of ours (a shared machine's load moves both alike).
  Vsftpd vs(base.dir + "/vs");
  int vfd = -1;
  if (vs.ok()) {
    const std::string vd = vs.upload + "/large";
    std::filesystem::create_directories(vd);
    for (int i = 0; i < 10000; ++i)
      std::ofstream(vd + "/entry-" + std::to_string(100000 + i) + ".dat") << i;
    vfd = loginOnce(vs.port, "anonymous", "x");
    if (vfd >= 0 && listOnce(vfd, "LIST /upload/large") <= 0) {
      ::close(vfd);
      vfd = -1;
    }
  }
  // Everything a listing needs once, before the measures.
  listOnce(fd, "LIST /small");
  const long before = rssKb();
  listOnce(fd, "LIST /small");
  const long small = rssKb();
  const auto timed = [](int c, const std::string& cmd, long& bytes) {
    const auto t0 = Clock::now();
    bytes = listOnce(c, cmd);
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  };
  std::vector<double> ours, theirs, ratios, mlsd;
  for (auto _ : state) {
    for (int pair = 0; pair < kPairs; ++pair) {
      long bytes = 0, mbytes = 0, vbytes = 1;
      const double listMs = timed(fd, "LIST /large", bytes);
      double vMs = 0;
      if (vfd >= 0) vMs = timed(vfd, "LIST /upload/large", vbytes);
      mlsd.push_back(timed(fd, "MLSD /large", mbytes));
      if (bytes <= 0 || mbytes <= 0 || vbytes <= 0) {
        state.SkipWithError("a listing failed");
        break;
      }
      ours.push_back(listMs);
      state.counters["list_KiB"] = static_cast<double>(bytes) / 1024;
      if (vfd >= 0) {
        theirs.push_back(vMs);
        ratios.push_back(listMs / vMs);
      }
    }
  }
  state.counters["list_ms"] = middle(ours);
  state.counters["list_best_ms"] = ours.empty() ? 0 : *std::min_element(ours.begin(), ours.end());
  state.counters["mlsd_ms"] = middle(mlsd);
  state.counters["rss_growth_KiB"] = static_cast<double>(rssKb() - small);
  state.counters["rss_small_KiB"] = static_cast<double>(small - before);
  ::close(fd);
  if (vfd < 0) {
    state.SetLabel(vs.ok() ? "vsftpd listing failed" : "vsftpd skipped: " + vs.why);
    return;
  }
  ::close(vfd);
  state.counters["vsftpd_list_ms"] = middle(theirs);
  state.counters["vsftpd_list_best_ms"] = *std::min_element(theirs.begin(), theirs.end());
  state.counters["list_ratio"] = middle(ratios);
  state.counters["list_ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
  state.counters["list_ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
}
BENCHMARK(BM_LargeListings)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// `clients` curl processes at once, each fetching `url`: the wall time of
// the whole run and each client's time (seconds), or an empty list when one
// failed.
std::pair<double, std::vector<double>> parallelFetches(const std::string& url, int clients,
                                                       bool headOnly = false) {
  std::vector<pid_t> pids;
  std::vector<Clock::time_point> starts;
  std::vector<double> times(static_cast<std::size_t>(clients), -1);
  const auto t0 = Clock::now();
  for (int i = 0; i < clients; ++i) {
    std::vector<std::string> argv{"curl", "-sS", "--max-time", "120", url, "-o", "/dev/null"};
    if (headOnly) argv.push_back("-I");
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    starts.push_back(Clock::now());
    if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) pid = -1;
    pids.push_back(pid);
  }
  bool failed = false;
  for (std::size_t left = pids.size(); left > 0;) {
    bool any = false;
    for (std::size_t i = 0; i < pids.size(); ++i) {
      if (pids[i] <= 0 || times[i] >= 0) {
        if (pids[i] <= 0 && times[i] < 0) {
          times[i] = 0;
          failed = true;
          --left;
        }
        continue;
      }
      int status = 0;
      if (::waitpid(pids[i], &status, WNOHANG) != pids[i]) continue;
      times[i] = std::chrono::duration<double>(Clock::now() - starts[i]).count();
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) failed = true;
      --left;
      any = true;
    }
    if (!any && left > 0) ::usleep(500);  // pacing of the reaping rounds
  }
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  if (failed) return {wall, {}};
  return {wall, times};
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const auto at = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1;
  return v[std::min(at, v.size() - 1)];
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void BM_ParallelLogins(benchmark::State& state) {
  const auto rounds = static_cast<unsigned long>(state.range(0));
  constexpr int kClients = 100;
  constexpr std::uint64_t kBytes = 10'000'000;
  constexpr int kPairs = 3;
  Base base;
  const std::string hash = kv::CryptContext::hash("pw", kv::CryptContext::Scheme::Sha512, rounds);
  {
    sqlite3* db = nullptr;
    sqlite3_open((base.dir + "/data.db").c_str(), &db);
    exec(db, "update `ftp_user` set `password`='" + hash + "'");
    sqlite3_close(db);
  }
  const std::string home = base.dir + "/servers/srv1";
  std::filesystem::create_directories(home);
  makeFile(home + "/file.bin", kBytes);
  const std::string vroot = base.dir + "/vroot";
  std::filesystem::create_directories(vroot);
  std::filesystem::copy_file(home + "/file.bin", vroot + "/file.bin");
  ::chmod(vroot.c_str(), 0755);
  ::chmod((vroot + "/file.bin").c_str(), 0644);
  ::chmod(base.dir.c_str(), 0755);
  kv::FtpTuning t;
  t.brake.maxFailedLogins = INT_MAX;
  auto server = base.start(t);
  const std::string url =
      "ftp://bob.1:pw@127.0.0.1:" + std::to_string(server->port()) + "/file.bin";
  VsftpdLocal vs(base.dir + "/vs", vroot, hash);
  const std::string vurl =
      vs.ok() ? "ftp://" + vs.account + ":pw@127.0.0.1:" + std::to_string(vs.port) + "/file.bin"
              : std::string();
  const double mb = static_cast<double>(kBytes) * kClients / 1e6;
  for (auto _ : state) {
    std::vector<double> mbps, p99, vmbps, vp99, mbpsRatio, p99Ratio, login, vlogin, loginRatio;
    for (int pair = 0; pair < kPairs; ++pair) {
      // The logins alone (the file's size and time, no data connection).
      const auto [lwall, ltimes] = parallelFetches(url, kClients, true);
      if (ltimes.empty()) {
        state.SkipWithError("a login failed against this service");
        return;
      }
      login.push_back(percentile(ltimes, 0.99));
      if (vs.ok()) {
        const auto [vlwall, vltimes] = parallelFetches(vurl, kClients, true);
        if (!vltimes.empty()) {
          vlogin.push_back(percentile(vltimes, 0.99));
          loginRatio.push_back(login.back() / vlogin.back());
        }
      }
      const auto [wall, times] = parallelFetches(url, kClients);
      if (times.empty()) {
        state.SkipWithError("a client failed against this service");
        return;
      }
      mbps.push_back(mb / wall);
      p99.push_back(percentile(times, 0.99));
      if (!vs.ok()) continue;
      const auto [vwall, vtimes] = parallelFetches(vurl, kClients);
      if (vtimes.empty()) {
        state.SetLabel("a client failed against vsftpd");
        continue;
      }
      vmbps.push_back(mb / vwall);
      vp99.push_back(percentile(vtimes, 0.99));
      mbpsRatio.push_back(mbps.back() / vmbps.back());
      p99Ratio.push_back(p99.back() / vp99.back());
    }
    state.counters["MBps"] = median(mbps);
    state.counters["p99_s"] = median(p99);
    state.counters["login_p99_s"] = median(login);
    if (!loginRatio.empty()) {
      state.counters["vsftpd_login_p99_s"] = median(vlogin);
      state.counters["login_p99_ratio"] = median(loginRatio);
      state.counters["login_p99_ratio_max"] =
          *std::max_element(loginRatio.begin(), loginRatio.end());
    }
    if (!vs.ok()) {
      state.SetLabel("vsftpd skipped: " + vs.why);
      continue;
    }
    if (mbpsRatio.empty()) continue;
    state.counters["vsftpd_MBps"] = median(vmbps);
    state.counters["vsftpd_p99_s"] = median(vp99);
    state.counters["MBps_ratio"] = median(mbpsRatio);
    state.counters["MBps_ratio_min"] = *std::min_element(mbpsRatio.begin(), mbpsRatio.end());
    state.counters["MBps_ratio_max"] = *std::max_element(mbpsRatio.begin(), mbpsRatio.end());
    state.counters["p99_ratio"] = median(p99Ratio);
    state.counters["p99_ratio_min"] = *std::min_element(p99Ratio.begin(), p99Ratio.end());
    state.counters["p99_ratio_max"] = *std::max_element(p99Ratio.begin(), p99Ratio.end());
  }
}
BENCHMARK(BM_ParallelLogins)
    ->Arg(5000)
    ->Arg(656000)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

void BM_NoopDuringLogins(benchmark::State& state) {
  constexpr int kLogins = 20;
  Base base;
  const std::string hash = kv::CryptContext::hash("pw", kv::CryptContext::Scheme::Sha512, 656000);
  {
    sqlite3* db = nullptr;
    sqlite3_open((base.dir + "/data.db").c_str(), &db);
    exec(db, "update `ftp_user` set `password`='" + hash + "'");
    sqlite3_close(db);
  }
  std::filesystem::create_directories(base.dir + "/servers/srv1");
  kv::FtpTuning t;
  t.brake.maxFailedLogins = INT_MAX;
  auto server = base.start(t);
  const int port = server->port();
  for (auto _ : state) {
    const int idle = loginOnce(port);
    if (idle < 0) {
      state.SkipWithError("the idle session's login failed");
      return;
    }
    std::vector<int> fds;
    std::vector<std::string> bufs(kLogins);
    for (int i = 0; i < kLogins; ++i) {
      const int fd = connectTo(port);
      if (fd < 0 || !expect(fd, "220", bufs[static_cast<std::size_t>(i)])) {
        state.SkipWithError("a client could not connect");
        return;
      }
      fds.push_back(fd);
    }
    const auto t0 = Clock::now();
    for (int fd : fds) sendAll(fd, "USER bob.1\r\nPASS pw\r\n");
    std::vector<bool> done(kLogins, false);
    int left = kLogins;
    std::vector<double> noops;
    std::string ibuf;
    while (left > 0) {
      const auto n0 = Clock::now();
      sendAll(idle, "NOOP\r\n");
      if (!expect(idle, "200", ibuf)) {
        state.SkipWithError("the idle session's NOOP failed");
        return;
      }
      noops.push_back(std::chrono::duration<double, std::milli>(Clock::now() - n0).count());
      for (int i = 0; i < kLogins; ++i) {
        if (done[static_cast<std::size_t>(i)]) continue;
        auto& buf = bufs[static_cast<std::size_t>(i)];
        char b[4096];
        ssize_t n;
        while ((n = ::recv(fds[static_cast<std::size_t>(i)], b, sizeof b, MSG_DONTWAIT)) > 0)
          buf.append(b, static_cast<std::size_t>(n));
        if (buf.find("230 ") != std::string::npos) {
          done[static_cast<std::size_t>(i)] = true;
          --left;
        } else if (buf.find("530 ") != std::string::npos || n == 0) {
          state.SkipWithError("a login failed");
          return;
        }
      }
      if (Clock::now() - t0 > std::chrono::seconds(60)) {
        state.SkipWithError("the logins took over a minute");
        return;
      }
      ::usleep(2000);  // pacing of the NOOPs
    }
    state.counters["logins_s"] = std::chrono::duration<double>(Clock::now() - t0).count();
    state.counters["noop_max_ms"] = *std::max_element(noops.begin(), noops.end());
    state.counters["noop_p99_ms"] = percentile(noops, 0.99);
    state.counters["noops"] = static_cast<double>(noops.size());
    for (int fd : fds) ::close(fd);
    ::close(idle);
  }
}
BENCHMARK(BM_NoopDuringLogins)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Another session's NOOP after NOOP while curl uploads a file of
// benchBytes(): into a new file, then over the file it made (the close of an
// overwritten file writes back its pages).
void BM_NoopDuringUpload(benchmark::State& state) {
  Base base;
  const std::string src = base.dir + "/src.bin";
  makeFile(src, benchBytes());
  {
    sqlite3* db = nullptr;
    sqlite3_open((base.dir + "/data.db").c_str(), &db);
    exec(db, "update `ftp_user_server` set `perms`='elradfmw'");
    sqlite3_close(db);
  }
  std::filesystem::create_directories(base.dir + "/servers/srv1");
  kv::FtpTuning t;
  auto server = base.start(t);
  const int port = server->port();
  const std::string url = "ftp://bob.1:pw@127.0.0.1:" + std::to_string(port) + "/up.bin";
  for (auto _ : state) {
    const int idle = loginOnce(port);
    if (idle < 0) {
      state.SkipWithError("the idle session's login failed");
      return;
    }
    std::filesystem::remove(base.dir + "/servers/srv1/up.bin");
    for (const char* row : {"new", "overwrite"}) {
      std::vector<double> noops;
      std::string ibuf;
      pid_t pid = 0;
      const char* argv[] = {"curl", "-sS", "-T", src.c_str(), url.c_str(), nullptr};
      if (::posix_spawnp(&pid, "curl", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
        state.SkipWithError("curl did not start");
        return;
      }
      int status = 0;
      while (::waitpid(pid, &status, WNOHANG) == 0) {
        const auto n0 = Clock::now();
        sendAll(idle, "NOOP\r\n");
        if (!expect(idle, "200", ibuf)) {
          state.SkipWithError("the idle session's NOOP failed");
          ::waitpid(pid, &status, 0);
          return;
        }
        noops.push_back(std::chrono::duration<double, std::milli>(Clock::now() - n0).count());
        ::usleep(2000);  // pacing of the NOOPs
      }
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || noops.empty()) {
        state.SkipWithError("the upload failed");
        return;
      }
      state.counters[std::string(row) + "_noop_max_ms"] =
          *std::max_element(noops.begin(), noops.end());
      state.counters[std::string(row) + "_noop_p99_ms"] = percentile(noops, 0.99);
    }
    ::close(idle);
  }
}
BENCHMARK(BM_NoopDuringUpload)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// MLSD of a 2,000-entry directory through the user agent program, as root,
// beside the same listing in single-user mode, the two alternated in one run
// (single, multi, single, multi, ...). While each multi-user listing runs,
// another logged-in session sends NOOP after NOOP; every reply's wait is
// kept. Counters: "single_ms" and "multi_ms" (medians), "multi_ratio" (the
// median of the pairs' ratios, with "ratio_min"/"ratio_max"; goal <= 3),
// "noop_p99_ms" and "noop_max_ms" over all NOOPs sent during the multi-user
// listings (goal p99 <= 50), "noops".
void BM_MultiUserMlsd(benchmark::State& state) {
  if (::geteuid() != 0) {
    state.SkipWithError("multi-user skipped: not root (needs real accounts and a setuid install)");
    return;
  }
  constexpr int kEntries = 2000;
  constexpr int kListEntries = 10000;
  constexpr int kPairs = 5;
  Base base;
  std::unique_ptr<kv::test::UaInstall> inst;
  try {
    inst = std::make_unique<kv::test::UaInstall>();
  } catch (const std::exception& e) {
    state.SkipWithError((std::string("multi-user skipped: ") + e.what()).c_str());
    return;
  }
  const uid_t uid = kv::test::uidOf(inst->serverUser());
  const gid_t gid = kv::test::gidOf(inst->serverUser());
  for (const auto& [sub, n] :
       {std::pair<std::string, int>{"/big", kEntries}, {"/large", kListEntries}}) {
    for (const std::string& d : {base.dir + "/servers/srv1" + sub, inst->svDir + sub}) {
      std::filesystem::create_directories(d);
      ::chown(d.c_str(), uid, gid);
      for (int i = 0; i < n; ++i) {
        const std::string f = d + "/entry-" + std::to_string(100000 + i) + ".dat";
        std::ofstream(f) << i;
        ::chown(f.c_str(), uid, gid);
      }
    }
  }
  auto single = base.start(kv::FtpTuning{});
  const int sfd = loginOnce(single->port());
  std::vector<double> singleMs, multiMs, ratios, noops, listSingle, listMulti, listRatios;
  {
    sqlite3* db = nullptr;
    sqlite3_open((base.dir + "/data.db").c_str(), &db);
    exec(db, "update `server` set `dir`='s1' where `id`=1");
    sqlite3_close(db);
  }
  MultiUser multi(*inst);
  kv::FtpServerArgs a;
  a.serverPath = inst->servers;
  a.ip = "127.0.0.1";
  a.port = 0;
  a.logLevel = "none";
  kv::KestrovaneFTPServer server(a, kv::FtpTuning{});
  server.startFtpd(false);
  while (!server.serving() && !server.ended()) ::usleep(1000);
  const int mfd = loginOnce(server.port());
  const int idle = loginOnce(server.port());
  if (sfd < 0 || mfd < 0 || idle < 0) {
    state.SkipWithError("a login failed");
    return;
  }
  listOnce(mfd, "MLSD /big");
  for (auto _ : state) {
    for (int pair = 0; pair < kPairs; ++pair) {
      auto t0 = Clock::now();
      const long sb = listOnce(sfd, "MLSD /big");
      const double s = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      std::atomic<bool> done{false};
      std::thread pinger([&] {
        std::string buf;
        while (!done) {
          const auto p0 = Clock::now();
          sendAll(idle, "NOOP\r\n");
          if (!expect(idle, "200", buf)) break;
          noops.push_back(std::chrono::duration<double, std::milli>(Clock::now() - p0).count());
        }
      });
      t0 = Clock::now();
      const long mb = listOnce(mfd, "MLSD /big");
      const double m = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      done = true;
      pinger.join();
      if (sb <= 0 || mb <= 0 || sb != mb) {
        state.SkipWithError("a listing failed or the two differ in size");
        return;
      }
      singleMs.push_back(s);
      multiMs.push_back(m);
      ratios.push_back(m / s);
      // LIST of 10,000 entries, the same pair.
      t0 = Clock::now();
      const long sl = listOnce(sfd, "LIST /large");
      const double ls = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      t0 = Clock::now();
      const long ml = listOnce(mfd, "LIST /large");
      const double lm = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      if (sl <= 0 || ml <= 0) {
        state.SkipWithError("a LIST failed");
        return;
      }
      listSingle.push_back(ls);
      listMulti.push_back(lm);
      listRatios.push_back(lm / ls);
    }
  }
  ::close(sfd);
  ::close(mfd);
  ::close(idle);
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  state.counters["single_ms"] = median(singleMs);
  state.counters["multi_ms"] = median(multiMs);
  state.counters["multi_ratio"] = median(ratios);
  state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
  state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
  state.counters["list_single_ms"] = median(listSingle);
  state.counters["list_multi_ms"] = median(listMulti);
  state.counters["list_multi_ratio"] = median(listRatios);
  std::sort(noops.begin(), noops.end());
  state.counters["noops"] = static_cast<double>(noops.size());
  if (!noops.empty()) {
    state.counters["noop_p99_ms"] = noops[(noops.size() * 99) / 100];
    state.counters["noop_max_ms"] = noops.back();
  }
}
BENCHMARK(BM_MultiUserMlsd)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FtpsTransfers(benchmark::State& state) {
  Base base;
  const std::string ssl = base.dir + "/ssl";
  std::filesystem::create_directories(ssl);
  if (runQuiet({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                ssl + "/k.pem", "-out", ssl + "/c.pem", "-days", "1", "-subj", "/CN=localhost"}) !=
      0) {
    state.SkipWithError("openssl cannot make a certificate");
    return;
  }
  // The account may write.
  sqlite3* db = nullptr;
  sqlite3_open((base.dir + "/data.db").c_str(), &db);
  exec(db, "update `ftp_user_server` set `perms`='elradfmw'");
  sqlite3_close(db);
  const std::string home = base.dir + "/servers/srv1";
  std::filesystem::create_directories(home);
  constexpr long kSize = 1L << 30;
  {
    std::ofstream f(home + "/big.bin", std::ios::binary);
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 >> 7);
    for (long i = 0; i < kSize / static_cast<long>(block.size()); ++i) f << block;
  }
  kv::FtpServerArgs a;
  a.serverPath = base.dir + "/servers";
  a.ip = "127.0.0.1";
  a.port = 0;
  a.logLevel = "none";
  a.ftps = true;
  a.certfile = ssl + "/c.pem";
  a.keyfile = ssl + "/k.pem";
  kv::KestrovaneFTPServer server(a, kv::FtpTuning{});
  server.startFtpd(false);
  while (!server.serving() && !server.ended()) ::usleep(1000);
  const std::string url = "ftp://bob.1:pw@127.0.0.1:" + std::to_string(server.port());
  for (auto _ : state) {
    auto t0 = Clock::now();
    const int down =
        runQuiet({"curl", "-sS", "-k", "--ssl-reqd", url + "/big.bin", "-o", "/dev/null"});
    const double downS = std::chrono::duration<double>(Clock::now() - t0).count();
    t0 = Clock::now();
    const int up =
        runQuiet({"curl", "-sS", "-k", "--ssl-reqd", "-T", home + "/big.bin", url + "/up.bin"});
    const double upS = std::chrono::duration<double>(Clock::now() - t0).count();
    if (down != 0 || up != 0 || std::filesystem::file_size(home + "/up.bin") != kSize)
      state.SkipWithError("a transfer failed");
    state.counters["down_MB_per_s"] = static_cast<double>(kSize) / 1e6 / downS;
    state.counters["up_MB_per_s"] = static_cast<double>(kSize) / 1e6 / upS;
    std::filesystem::remove(home + "/up.bin");
    // The reference server in the same run, the same client, file and
    // certificate.
    Vsftpd vs(base.dir + "/vs", ssl + "/c.pem", ssl + "/k.pem");
    if (!vs.ok()) {
      state.SetLabel("vsftpd skipped: " + vs.why);
      continue;
    }
    const std::string vurl = "ftp://anonymous:x@127.0.0.1:" + std::to_string(vs.port);
    t0 = Clock::now();
    const int vup =
        runQuiet({"curl", "-sS", "-k", "--ssl-reqd", "-T", home + "/big.bin", vurl + "/upload/b"});
    const double vupS = std::chrono::duration<double>(Clock::now() - t0).count();
    t0 = Clock::now();
    const int vdown =
        runQuiet({"curl", "-sS", "-k", "--ssl-reqd", vurl + "/upload/b", "-o", "/dev/null"});
    const double vdownS = std::chrono::duration<double>(Clock::now() - t0).count();
    if (vup != 0 || vdown != 0) {
      state.SetLabel("vsftpd transfer failed");
      continue;
    }
    state.counters["vsftpd_down_MB_per_s"] = static_cast<double>(kSize) / 1e6 / vdownS;
    state.counters["vsftpd_up_MB_per_s"] = static_cast<double>(kSize) / 1e6 / vupS;
  }
}
BENCHMARK(BM_FtpsTransfers)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// One TYPE A download on a new logged-in connection whose client reads
// nothing (a small receive buffer, so the service's sends stall soon):
// {control, data}, or {-1, -1}.
std::pair<int, int> stalledAscii(int port) {
  const int fd = loginOnce(port);
  if (fd < 0) return {-1, -1};
  std::string buf;
  sendAll(fd, "TYPE A\r\nPASV\r\n");
  if (!expect(fd, "200", buf)) return {fd, -1};
  // The 227 line itself is wanted.
  const auto end = Clock::now() + std::chrono::seconds(10);
  std::string line;
  while (line.empty()) {
    const auto at = buf.find("\r\n");
    if (at != std::string::npos) {
      line = buf.substr(0, at);
      buf.erase(0, at + 2);
      break;
    }
    pollfd p{fd, POLLIN, 0};
    if (Clock::now() > end || ::poll(&p, 1, 10'000) <= 0) return {fd, -1};
    char b[4096];
    const ssize_t n = ::recv(fd, b, sizeof b, 0);
    if (n <= 0) return {fd, -1};
    buf.append(b, static_cast<std::size_t>(n));
  }
  const int data = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int small = 4096;
  ::setsockopt(data, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(passivePort(line)));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(data, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(data);
    return {fd, -1};
  }
  // Its preliminary reply stays unread, like everything else.
  sendAll(fd, "RETR text.txt\r\n");
  return {fd, data};
}

void BM_StalledAsciiDownloads(benchmark::State& state) {
  Base base;
  const std::string home = base.dir + "/servers/srv1";
  std::filesystem::create_directories(home);
  {
    std::ofstream f(home + "/text.txt", std::ios::binary);
    const std::string line = std::string(63, 'a') + "\n";
    for (int i = 0; i < (4 << 20) / 64; ++i) f << line;
  }
  kv::FtpTuning t;
  auto server = base.start(t);
  const int port = server->port();
  constexpr int kClients = 500;
  auto closeAll = [&](std::vector<std::pair<int, int>>& v) {
    for (auto [c, d] : v) {
      if (d >= 0) ::close(d);
      if (c >= 0) ::close(c);
    }
    v.clear();
  };
  auto waitIdle = [&] {
    const auto end = Clock::now() + std::chrono::seconds(30);
    while (server->connectionCount() > 0 && Clock::now() < end) ::usleep(10'000);
    // The service gives memory back a second after a burst of closes.
    ::usleep(2'500'000);
  };
  for (auto _ : state) {
    // Everything a stalled download needs once, then the idle service.
    std::vector<std::pair<int, int>> clients{stalledAscii(port)};
    ::usleep(200'000);
    closeAll(clients);
    waitIdle();
    const long idle = rssKb();
    for (int i = 0; i < kClients; ++i) {
      clients.push_back(stalledAscii(port));
      if (clients.back().second < 0) {
        state.SkipWithError("a download could not start");
        break;
      }
    }
    // The sends stall once the kernel's buffers are full.
    ::usleep(2'000'000);
    const long stalled = rssKb();
    closeAll(clients);
    waitIdle();
    const long after = rssKb();
    state.counters["idle_KiB"] = static_cast<double>(idle);
    state.counters["stalled_growth_KiB"] = static_cast<double>(stalled - idle);
    state.counters["after_close_KiB"] = static_cast<double>(after - idle);
  }
}
BENCHMARK(BM_StalledAsciiDownloads)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
