// Control protocol throughput on loopback: logins per second and command
// round trips per second from N concurrent clients. The daemon side is the
// real control port (listening socket, admission, SocketClient, handshake)
// on a poll loop in its own thread, with a command table that answers at once.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/globals.h"
#include "base/logging/logging.h"
#include "base/pollloop.h"
#include "core/control_server.h"
#include "protocol/handshake.h"

namespace {

constexpr const char* kToken = "1_0123456789abcdef0123456789abcdef";
constexpr const char* kPassword = "bench";

// The daemon side, started once for the whole program.
class Daemon {
 public:
  Daemon() {
    kv::Global::token = kToken;
    kv::Global::password = kPassword;
    kv::Global::ip = "127.0.0.1";
    kv::Global::port = 0;
    kv::Global::maxConnections = 0;
    kv::Global::maxClientConnections = 0;
    kv::logging::logger().setLevel(kv::logging::WARNING);
    if (::pipe(wake_) != 0) throw std::runtime_error("pipe");
    loop_.watch(wake_[0], kv::PollLoop::kIn, [](int, short) {});
    kv::ControlServer::Env env;
    env.handleCommand = [](const std::string& line, const kv::Respond&) -> kv::CommandResult {
      return kv::CommandReply{true, line};
    };
    auto dispatch = [this](int fd, short ev) {
      if (ev & (POLLIN | POLLPRI)) {
        if (!port_->handleReadable(fd)) loop_.unwatch(fd);
      } else if (ev & POLLOUT) {
        if (!port_->handleWritable(fd)) loop_.unwatch(fd);
      } else if (!port_->handleListenerError(fd) && !port_->handleConnectionError(fd)) {
        loop_.unwatch(fd);
      }
    };
    env.pollRegister = [this, dispatch](int fd) { loop_.watch(fd, kv::PollLoop::kIn, dispatch); };
    env.pollRegisterOut = [this, dispatch](int fd) {
      loop_.watch(fd, kv::PollLoop::kOut, dispatch);
    };
    env.pollUnregister = [this](int fd) { loop_.unwatch(fd); };
    env.runLater = [](int, std::function<void()>) { return std::function<void()>([] {}); };
    port_ = std::make_unique<kv::ControlServer>(std::move(env));
    kv::UniqueFd sock = kv::ControlServer::setupTcpServer();
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    if (!port_->listen(std::move(sock))) throw std::runtime_error("listen");
    thread_ = std::thread([this] {
      while (!stop_) {
        loop_.wait(200);
        loop_.dispatch();
      }
    });
  }
  ~Daemon() {
    stop_ = true;
    (void)!::write(wake_[1], "x", 1);
    thread_.join();
  }
  int port = 0;

 private:
  kv::PollLoop loop_;
  std::unique_ptr<kv::ControlServer> port_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  int wake_[2] = {-1, -1};
};

Daemon& daemon() {
  static Daemon d;
  return d;
}

// A minimal blocking client.
class Client {
 public:
  explicit Client(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      throw std::runtime_error("connect");
    }
  }
  ~Client() { ::close(fd_); }

  void send(const std::string& s) {
    if (::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(s.size())) {
      throw std::runtime_error("send");
    }
  }
  std::string line() {
    for (;;) {
      auto lf = buf_.find('\n');
      if (lf != std::string::npos) {
        std::string l = buf_.substr(0, lf);
        buf_.erase(0, lf + 1);
        return l;
      }
      char tmp[4096];
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) throw std::runtime_error("connection closed");
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
  }
  bool login() {
    send(kv::handshake::authLine(kToken) + "\n");
    auto t = kv::handshake::parseTokenLine(line());
    line();
    if (!t) return false;
    send(kv::handshake::codewordLine(t->connToken, kPassword) + "\n");
    return kv::handshake::loginAccepted(line());
  }

 private:
  int fd_;
  std::string buf_;
};

// One full login per iteration (connect, auth, codeword, close).
void BM_Login(benchmark::State& state) {
  const int port = daemon().port;
  for (auto _ : state) {
    Client c(port);
    if (!c.login()) state.SkipWithError("login refused");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Login)->ThreadRange(1, 16)->UseRealTime();

// One command and its status line per iteration, on a logged-in connection.
void BM_CommandRoundTrip(benchmark::State& state) {
  Client c(daemon().port);
  if (!c.login()) {
    state.SkipWithError("login refused");
    return;
  }
  for (auto _ : state) {
    c.send("ping\n");
    benchmark::DoNotOptimize(c.line());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CommandRoundTrip)->ThreadRange(1, 16)->UseRealTime();

// Pipelined commands: 32 lines in one write, then their 32 answers.
void BM_PipelinedCommands(benchmark::State& state) {
  Client c(daemon().port);
  if (!c.login()) {
    state.SkipWithError("login refused");
    return;
  }
  std::string batch;
  for (int i = 0; i < 32; ++i) batch += "ping\n";
  for (auto _ : state) {
    c.send(batch);
    for (int i = 0; i < 32; ++i) benchmark::DoNotOptimize(c.line());
  }
  state.SetItemsProcessed(state.iterations() * 32);
}
BENCHMARK(BM_PipelinedCommands)->ThreadRange(1, 16)->UseRealTime();

}  // namespace
