#pragma once
// Shared set-up of the FTP service tests: a raw-socket FTP client, and a
// fixture with a panel database (SQLite, or MariaDB for the engine tests),
// a servers directory, the daemon settings pointing at them, a capture of
// the log, and a running service on a loopback port of its own.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../../db/engines.h"
#include "base/crypt_context.h"
#include "base/globals.h"
#include "base/logging/logging.h"
#include "services/ftpd/server.h"
#include "support/log_capture.h"
#include "support/tempdir.h"

namespace kv::test {

// One control connection, spoken byte by byte.
class FtpClient {
 public:
  // `source`, when given, is the local address the connection comes from.
  explicit FtpClient(int port, const char* ip = "127.0.0.1", const char* source = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (source) {
      sockaddr_in s{};
      s.sin_family = AF_INET;
      ::inet_pton(AF_INET, source, &s.sin_addr);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&s), sizeof s);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~FtpClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  FtpClient(const FtpClient&) = delete;
  FtpClient& operator=(const FtpClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void send(std::string_view raw) {
    while (!raw.empty()) {
      ssize_t n = ::send(fd_, raw.data(), raw.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      raw.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void cmd(const std::string& line) { send(line + "\r\n"); }
  // One whole reply (the lines of a multi-line reply joined by "\n"); empty
  // when the connection ends or nothing comes within the deadline.
  std::string reply(std::chrono::milliseconds wait = std::chrono::seconds(15)) {
    std::string first = line(wait);
    if (first.size() < 4 || first[3] != '-') return first;
    std::string all = first;
    for (;;) {
      std::string l = line(wait);
      if (l.empty()) return all;
      all += "\n" + l;
      if (l.size() >= 4 && l.compare(0, 3, first, 0, 3) == 0 && l[3] == ' ') return all;
    }
  }
  // The command's reply.
  std::string ask(const std::string& line) {
    cmd(line);
    return reply();
  }
  // One line without its CR LF; empty at the end or after the deadline.
  std::string line(std::chrono::milliseconds wait = std::chrono::seconds(15)) {
    const auto end = std::chrono::steady_clock::now() + wait;
    for (;;) {
      auto at = buf_.find("\r\n");
      if (at != std::string::npos) {
        std::string l = buf_.substr(0, at);
        buf_.erase(0, at + 2);
        return l;
      }
      if (!fill(end)) return {};
    }
  }
  // Whether the server closes the connection within the deadline (whatever
  // it sends before is dropped).
  bool waitClosed(std::chrono::milliseconds wait = std::chrono::seconds(15)) {
    const auto end = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (eof_) return true;
      if (!fill(end)) return eof_;
      buf_.clear();
    }
  }
  // Bytes that arrive within `wait` (for "nothing comes" checks).
  std::string pending(std::chrono::milliseconds wait) {
    const auto end = std::chrono::steady_clock::now() + wait;
    while (fill(end)) {
    }
    return std::exchange(buf_, {});
  }
  bool eof() const { return eof_; }

 private:
  bool fill(std::chrono::steady_clock::time_point end) {
    if (eof_) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    end - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char b[4096];
    ssize_t n = ::recv(fd_, b, sizeof b, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buf_.append(b, static_cast<std::size_t>(n));
    return true;
  }
  int fd_ = -1;
  std::string buf_;
  bool eof_ = false;
};

// The lines of a data connection's text, each ended by CR LF; text after
// the last CR LF fails the test.
inline std::vector<std::string> dataLines(const std::string& data) {
  std::vector<std::string> out;
  std::size_t start = 0, at;
  while ((at = data.find("\r\n", start)) != std::string::npos) {
    out.push_back(data.substr(start, at - start));
    start = at + 2;
  }
  EXPECT_EQ(start, data.size()) << "a line without its CR LF";
  return out;
}

// Polls `cond` for up to 15 s.
template <class F>
bool eventually(F cond, std::chrono::milliseconds wait = std::chrono::seconds(15)) {
  const auto end = std::chrono::steady_clock::now() + wait;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // pacing between polls
  }
  return true;
}

class FtpdTest : public LoggingTest {
 protected:
  // The hash every test account is made with: the password "pw".
  static const std::string& pwHash() {
    static const std::string h = CryptContext::hash("pw", CryptContext::Scheme::Sha512);
    return h;
  }

  void SetUp() override {
    LoggingTest::SetUp();
    log = capture("%(levelname)s %(message)s");
    saved_ = Global::current();
    useDb(std::make_unique<EngineDb>(Engine::Sqlite));
  }
  void TearDown() override {
    server.reset();
    db_.reset();
    Global::apply(saved_);
    logging::getLogger(logging::kFtpLoggerName).setLevel(logging::DEBUG);
    LoggingTest::TearDown();
  }

  // Points the settings at `db` (panel schema loaded), with server 1
  // ("srv1", game.jar) and the account bob ("pw", letters "elr").
  void useDb(std::unique_ptr<EngineDb> db) {
    db_ = std::move(db);
    if (!db_->available()) return;
    conn_ = db_->connect();
    Global::Settings s = saved_;
    s.dbString = db_->dbString();
    s.dbUser = db_->user();
    s.dbPassword = db_->password();
    s.id = 1;
    s.multiuser = false;
    s.allowSymlinks = false;
    s.jarDir = tmp.sub("jar");
    s.serversDir = servers();
    s.version = "2.2.1";
    Global::apply(s);
    std::filesystem::create_directories(tmp.sub("jar"));
    std::filesystem::create_directories(servers());
    addServer(1, "srv1");
    addUser(1, "bob", pwHash());
    grant(1, 1, "elr");
  }
  template <class F>
  void settings(F&& change) {
    Global::Settings s = Global::current();
    change(s);
    Global::apply(s);
  }

  void sql(const std::string& q, const std::vector<Value>& params = {}) {
    conn_->execute(q, params);
  }
  void addServer(int id, const std::string& dir, int daemon = 1, int suspended = 0,
                 const std::string& jar = "game.jar") {
    sql("insert into `server` (`id`,`name`,`dir`,`jarfile`,`daemon_id`,`suspended`) values "
        "(?,?,?,?,?,?)",
        {Value(id), Value("s" + std::to_string(id)), Value(dir), Value(jar), Value(daemon),
         Value(suspended)});
  }
  void addUser(int id, const std::string& name, const Value& hash) {
    sql("insert into `ftp_user` (`id`,`name`,`password`) values (?,?,?)",
        {Value(id), Value(name), hash});
  }
  void grant(int server, int user, const Value& perms) {
    sql("insert into `ftp_user_server` (`server_id`,`user_id`,`perms`) values (?,?,?)",
        {Value(server), Value(user), perms});
  }

  std::string servers() const { return tmp.sub("servers"); }

  // Starts the service on a port of its own with short waits.
  void start(FtpTuning t = quick(), FtpServerArgs a = {}) {
    a.serverPath = servers();
    a.ip = "127.0.0.1";
    a.port = 0;
    server = std::make_unique<KestrovaneFTPServer>(a, t);
    server->startFtpd(false);
    ASSERT_TRUE(eventually([&] { return server->serving() || server->ended(); }));
  }
  static FtpTuning quick() {
    FtpTuning t;
    t.failedLoginDelayMs = 50;
    return t;
  }
  int port() const { return server->port(); }

  // A logged-in client, its greeting and login replies checked.
  std::unique_ptr<FtpClient> login(const std::string& user = "bob.1",
                                   const std::string& pw = "pw") {
    auto c = std::make_unique<FtpClient>(port());
    EXPECT_EQ(c->reply().substr(0, 4), "220 ");
    EXPECT_EQ(c->ask("USER " + user), "331 Username ok, send password.");
    EXPECT_EQ(c->ask("PASS " + pw), "230 Login successful");
    return c;
  }

  TempDir tmp;
  std::shared_ptr<CaptureHandler> log;
  std::unique_ptr<KestrovaneFTPServer> server;
  std::unique_ptr<EngineDb> db_;
  std::unique_ptr<DbConnection> conn_;

 private:
  Global::Settings saved_;
};

}  // namespace kv::test
