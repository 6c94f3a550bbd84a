// Control protocol throughput on loopback: logins per second and command
// round trips per second from N concurrent clients. The daemon side is the
// real control port (listening socket, admission, SocketClient, handshake)
// on an event loop in its own thread, with a command table that answers at
// once.
//
// Beside it, in the same run, a minimal poll-based line echo server (one
// thread, one poll, one read and one write per ready connection) gives the
// floor that loopback, the kernel and this machine allow. The two acceptance
// figures are ratios to it:
//   BM_AcceptancePipelined   pipelined commands (32 per write) in lines per
//                            second, as a ratio to the echo server's
//                            (goal >= 0.5);
//   BM_Acceptance1000Clients 1,000 logged-in clients each send one command;
//                            time until the last reply, as a ratio to the
//                            echo server's (goal <= 1.3).

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/eventloop.h"
#include "base/globals.h"
#include "base/logging/logging.h"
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
    loop_.watch(wake_[0], kv::EventLoop::kIn, [](int, short) {});
    kv::ControlServer::Env env;
    env.handleCommand = [](const std::string& line, const kv::Respond&) -> kv::CommandResult {
      return kv::CommandReply{true, line};
    };
    env.loop = &loop_;
    env.runLater = [](int, std::function<void()>) { return std::function<void()>([] {}); };
    port_ = std::make_unique<kv::ControlServer>(std::move(env));
    kv::UniqueFd sock = kv::ControlServer::setupTcpServer();
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    if (!port_->listen(std::move(sock))) throw std::runtime_error("listen");
    thread_ = std::thread([this] {
      while (!stop_) loop_.runOnce(200);
    });
  }
  ~Daemon() {
    stop_ = true;
    (void)!::write(wake_[1], "x", 1);
    thread_.join();
  }
  int port = 0;

 private:
  kv::EventLoop loop_;
  std::unique_ptr<kv::ControlServer> port_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  int wake_[2] = {-1, -1};
};

Daemon& daemon() {
  static Daemon d;
  return d;
}

// The floor: a line echo server on loopback. One thread, one poll over the
// listening socket and the connections; a ready connection gets one read
// and, for the complete lines in it, one write of those lines.
class EchoServer {
 public:
  EchoServer() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_, SOMAXCONN) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("echo listen");
    }
    port = ntohs(a.sin_port);
    if (::pipe(wake_) != 0) throw std::runtime_error("pipe");
    thread_ = std::thread([this] { run(); });
  }
  ~EchoServer() {
    stop_ = true;
    (void)!::write(wake_[1], "x", 1);
    thread_.join();
    for (const auto& p : fds_) ::close(p.fd);
  }
  int port = 0;

 private:
  void run() {
    fds_.push_back(pollfd{wake_[0], POLLIN, 0});
    fds_.push_back(pollfd{listen_, POLLIN, 0});
    std::map<int, std::string> partial;
    std::vector<char> buf(64 * 1024);
    while (!stop_) {
      if (::poll(fds_.data(), fds_.size(), 200) <= 0) continue;
      const std::size_t n = fds_.size();
      for (std::size_t i = 2; i < n; ++i) {
        if (!fds_[i].revents) continue;
        const int fd = fds_[i].fd;
        ssize_t got = ::read(fd, buf.data(), buf.size());
        if (got <= 0) {
          fds_[i].fd = -1;  // dropped below
          ::close(fd);
          partial.erase(fd);
          continue;
        }
        std::string& in = partial[fd];
        in.append(buf.data(), static_cast<std::size_t>(got));
        std::size_t end = in.rfind('\n');
        if (end == std::string::npos) continue;
        (void)!::send(fd, in.data(), end + 1, MSG_NOSIGNAL);
        in.erase(0, end + 1);
      }
      if (fds_[1].revents & POLLIN) {
        for (;;) {
          int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
          if (c < 0) break;
          int one = 1;
          ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          fds_.push_back(pollfd{c, POLLIN, 0});
        }
      }
      fds_.erase(
          std::remove_if(fds_.begin() + 2, fds_.end(), [](const pollfd& p) { return p.fd < 0; }),
          fds_.end());
    }
  }

  int listen_ = -1;
  int wake_[2] = {-1, -1};
  std::vector<pollfd> fds_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

EchoServer& echo() {
  static EchoServer e;
  return e;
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
  int fd() const { return fd_; }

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

using Clock = std::chrono::steady_clock;

// Lines per second for `batches` writes of 32 lines and their 32 answers.
double pipelinedRate(Client& c, int batches) {
  std::string batch;
  for (int i = 0; i < 32; ++i) batch += "ping\n";
  auto start = Clock::now();
  for (int b = 0; b < batches; ++b) {
    c.send(batch);
    for (int i = 0; i < 32; ++i) benchmark::DoNotOptimize(c.line());
  }
  std::chrono::duration<double> took = Clock::now() - start;
  return 32.0 * batches / took.count();
}

void BM_EchoPipelined(benchmark::State& state) {
  Client c(echo().port);
  std::string batch;
  for (int i = 0; i < 32; ++i) batch += "ping\n";
  for (auto _ : state) {
    c.send(batch);
    for (int i = 0; i < 32; ++i) benchmark::DoNotOptimize(c.line());
  }
  state.SetItemsProcessed(state.iterations() * 32);
}
BENCHMARK(BM_EchoPipelined)->UseRealTime();

// The daemon's pipelined lines per second against the echo server's,
// alternating rounds so both see the same machine; the best round of each.
void BM_AcceptancePipelined(benchmark::State& state) {
  Client d(daemon().port);
  if (!d.login()) {
    state.SkipWithError("login refused");
    return;
  }
  Client e(echo().port);
  double bestDaemon = 0, bestEcho = 0;
  for (auto _ : state) {
    for (int round = 0; round < 5; ++round) {
      bestEcho = std::max(bestEcho, pipelinedRate(e, 2000));
      bestDaemon = std::max(bestDaemon, pipelinedRate(d, 2000));
    }
  }
  state.counters["daemon_lines_per_s"] = bestDaemon;
  state.counters["echo_lines_per_s"] = bestEcho;
  state.counters["ratio"] = bestDaemon / bestEcho;
}
BENCHMARK(BM_AcceptancePipelined)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Every client sends one line; the time until the last of them has its
// reply (each reply is one line).
double fanOutSeconds(const std::vector<std::unique_ptr<Client>>& clients,
                     const std::vector<int>& fds) {
  auto start = Clock::now();
  for (const auto& c : clients) c->send("ping\n");
  std::vector<pollfd> wait;
  for (int fd : fds) wait.push_back(pollfd{fd, POLLIN, 0});
  std::size_t left = wait.size();
  char buf[256];
  while (left > 0) {
    if (::poll(wait.data(), wait.size(), 10000) <= 0) throw std::runtime_error("no reply");
    for (auto& p : wait) {
      if (p.fd < 0 || !p.revents) continue;
      ssize_t n = ::recv(p.fd, buf, sizeof buf, 0);
      if (n <= 0) throw std::runtime_error("connection closed");
      if (std::find(buf, buf + n, '\n') != buf + n) {
        p.fd = -p.fd - 1;  // done: poll ignores negative descriptors
        --left;
      }
    }
  }
  std::chrono::duration<double> took = Clock::now() - start;
  return took.count();
}

void BM_Acceptance1000Clients(benchmark::State& state) {
  constexpr int kClients = 1000;
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
  std::vector<std::unique_ptr<Client>> d, e;
  std::vector<int> dfd, efd;
  try {
    for (int i = 0; i < kClients; ++i) {
      // One at a time, so a short listen backlog never overflows.
      d.push_back(std::make_unique<Client>(daemon().port));
      if (!d.back()->login()) throw std::runtime_error("login refused");
      dfd.push_back(d.back()->fd());
      e.push_back(std::make_unique<Client>(echo().port));
      efd.push_back(e.back()->fd());
    }
  } catch (const std::exception& ex) {
    state.SkipWithError(ex.what());
    return;
  }
  double bestDaemon = 1e9, bestEcho = 1e9;
  for (auto _ : state) {
    for (int round = 0; round < 7; ++round) {
      bestEcho = std::min(bestEcho, fanOutSeconds(e, efd));
      bestDaemon = std::min(bestDaemon, fanOutSeconds(d, dfd));
    }
  }
  state.counters["daemon_ms"] = bestDaemon * 1000;
  state.counters["echo_ms"] = bestEcho * 1000;
  state.counters["ratio"] = bestDaemon / bestEcho;
}
BENCHMARK(BM_Acceptance1000Clients)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
