#pragma once
// What the server move tests share: a scripted control-protocol peer (the
// receiving side of a daemon notification, with faults on request), the FTP
// peer of tests/fixtures/ftp (python, loopback) and a fixture on the
// instance tests' set-up (database as Global::db, servers directory, pump).

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "base/globals.h"
#include "db/kvdb.h"
#include "instance/instance_fixture.h"
#include "protocol/handshake.h"
#include "support/process.h"
#include "workers/servermove.h"

namespace kv::test {

// A daemon token of the form "<id>_<32 hex digits>".
inline std::string peerToken(const std::string& hex32 = "0123456789abcdef0123456789abcdef") {
  return "2_" + hex32;
}

// How the scripted peer deviates from a daemon's control port.
struct PeerScript {
  bool closeAtOnce = false;                  // close before reading anything
  std::optional<std::string> authReply;      // sent instead of the token lines, then close
  std::optional<std::string> sign;           // the sign sent in the token line
  std::optional<std::string> codewordReply;  // sent instead of the daemon's verdict
  std::string answer = ">OK\n";              // the answer to the command line
  // How long the answer takes: a destination busy with the command (the
  // digest of a large pack) before it answers. A delay on purpose, not a
  // wait for a condition: what it shows is the client's patience with a
  // slow answer. It ends early, without the answer, once the client has
  // hung up (a client that gave up is not waited for).
  std::chrono::milliseconds answerAfter{0};
};

// One connection on a loopback port, played by a thread: the daemon's side
// of the login (its real check of the codeword), then `answer`.
class ScriptedPeer {
 public:
  ScriptedPeer(std::string token, std::string password, PeerScript script)
      : ScriptedPeer(std::move(token), std::move(password), std::vector<PeerScript>{script}) {}
  // One script per connection, in order.
  ScriptedPeer(std::string token, std::string password, std::vector<PeerScript> scripts)
      : token_(std::move(token)), password_(std::move(password)), scripts_(std::move(scripts)) {
    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(lfd_, 1);
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { play(); });
  }
  ~ScriptedPeer() {
    if (thread_.joinable()) thread_.join();
    ::close(lfd_);
  }
  int port() const { return port_; }
  // Waits for the script to end; what the peer saw then.
  void finish() {
    if (thread_.joinable()) thread_.join();
  }
  std::string authLine, codewordBytes, command;
  bool codewordAccepted = false;
  // The command lines of all connections, in order.
  std::vector<std::string> commands;
  // How many command lines the peer has read so far (any thread).
  std::atomic<int> commandsTaken{0};

 private:
  static std::string readLine(int fd) {
    std::string line;
    char c;
    while (::recv(fd, &c, 1, 0) == 1) {
      line.push_back(c);
      if (c == '\n') break;
    }
    return line;
  }
  static void send(int fd, const std::string& s) { ::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }
  static std::string chomp(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }

  void play() {
    for (const PeerScript& script : scripts_) {
      script_ = script;
      pollfd p{lfd_, POLLIN, 0};
      if (::poll(&p, 1, 30000) != 1) return;
      const int fd = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      timeval tv{15, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      run(fd);
      if (!command.empty()) commands.push_back(command);
      command.clear();
      ::close(fd);
    }
  }

  void run(int fd) {
    if (script_.closeAtOnce) {
      // Closes without a word; what the client sent is still read, so the
      // close is a plain end of stream and no reset.
      ::shutdown(fd, SHUT_WR);
      char buf[256];
      while (::recv(fd, buf, sizeof buf, 0) > 0) {
      }
      return;
    }
    authLine = readLine(fd);
    if (script_.authReply) {
      send(fd, *script_.authReply);
      return;
    }
    handshake::LoginState login(token_, password_, std::string("12345"));
    if (login.onLine(chomp(authLine)) != handshake::LoginState::Outcome::TokenSent) {
      send(fd, ">ERROR - invalid auth code\n");
      return;
    }
    send(fd, " " +
                 handshake::tokenLineText("12345",
                                          script_.sign.value_or(handshake::tokenSign(token_))) +
                 "\n>OK - token sent\n");
    const std::string cw = readLine(fd);
    codewordBytes = cw + readLine(fd);
    codewordAccepted = login.onLine(chomp(cw)) == handshake::LoginState::Outcome::Welcome;
    if (script_.codewordReply) {
      send(fd, *script_.codewordReply);
      return;
    }
    if (!codewordAccepted) {
      send(fd, ">ERROR - incorrect authorization\n");
      return;
    }
    send(fd, ">OK - client authorized - welcome\n");
    command = readLine(fd);
    commandsTaken.fetch_add(1);
    if (script_.answerAfter.count() > 0) {
      // Anything readable now is the client's end of the stream.
      pollfd p{fd, POLLIN | POLLRDHUP, 0};
      if (::poll(&p, 1, static_cast<int>(script_.answerAfter.count())) != 0) return;
    }
    send(fd, script_.answer);
  }

  std::string token_, password_;
  std::vector<PeerScript> scripts_;
  PeerScript script_;
  int lfd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

struct FtpPeerOptions {
  std::string root;
  std::vector<std::string> args{};  // --refuse-login, --cut-after N, ...
};

// tests/fixtures/ftp/ftp_peer.py on a loopback port of its own choosing.
class FtpPeer {
 public:
  explicit FtpPeer(const FtpPeerOptions& o) {
    std::vector<std::string> argv{"python3", std::string(KV_FIXTURES_DIR) + "/ftp/ftp_peer.py",
                                  "--root", o.root};
    argv.insert(argv.end(), o.args.begin(), o.args.end());
    proc_ = std::make_unique<ChildProcess>(argv);
    const auto line = proc_->waitForLine("^ready port=", std::chrono::seconds(30));
    std::smatch m;
    if (!line || !std::regex_search(*line, m, std::regex(R"(port=(\d+))"))) {
      ADD_FAILURE() << "the FTP peer did not start:\n" << proc_->output();
      return;
    }
    port_ = std::stoi(m[1]);
  }
  ~FtpPeer() {
    proc_->closeStdin();
    if (!proc_->waitExit(std::chrono::seconds(10))) proc_->signal(SIGKILL);
  }
  int port() const { return port_; }
  std::string output() { return proc_->output(); }
  bool saw(const std::string& re) { return proc_->waitForLine(re).has_value(); }

 private:
  std::unique_ptr<ChildProcess> proc_;
  int port_ = 0;
};

// The instance tests' set-up on SQLite, with a move row helper.
class MoveTest : public InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    ASSERT_TRUE(openDb());
    Global::Settings s = Global::current();
    s.password = "move-secret";
    s.advanced.tcpTimeout = 10;
    s.dbString = "sqlite:" + sqlite_;
    s.dbUser = "";
    s.dbPassword = "";
    s.dataDir = tmp.path();
    Global::apply(s);
  }

  // status and message of server id's move row; "-" without a row.
  std::pair<std::string, std::string> moveRow(int id) {
    KestrovaneCursor c = Global::db->execute(
        "select `status`, `message` from `move_status` where `server_id`=?", {Value(id)});
    const Row* r = c.fetchone();
    if (!r) return {"-", "-"};
    return {(*r)[0].text(), (*r)[1].text()};
  }
  std::int64_t count(const std::string& sql) {
    KestrovaneCursor c = Global::db->execute(sql);
    return Global::safeInt(c.fetchscalar());
  }
};

}  // namespace kv::test
