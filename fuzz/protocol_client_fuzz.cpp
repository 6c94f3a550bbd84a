// Fuzzes a whole control connection (SocketClient) over a socket pair: the
// input is a script of receives; a line "@login" is replaced by the right
// codeword line for the connection's token (read from its token line), so
// the fuzzer gets past the handshake, and each "@fill" by 32 KiB of text, so
// short inputs reach the size limits of a logged-in connection (two on one
// line pass the line limit, a few hundred behind a waiting command the
// input queue limit). Large receives go out in pieces, with the connection
// handling what arrived in between, as a real peer's would. The stand-in command table answers at
// once, later ("wait"), early through respond, or twice. Checks memory
// safety (the sanitizers) and that every byte the daemon writes forms
// well-framed reply lines.

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/globals.h"
#include "protocol/client.h"
#include "protocol/handshake.h"

namespace {

constexpr std::string_view kToken = "1_0123456789abcdef0123456789abcdef";
constexpr std::string_view kPassword = "pw";
constexpr std::size_t kFillBytes = 32 * 1024;
// Bounds the memory one input may expand to (about 5 MiB of fill).
constexpr int kMaxFills = 160;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

struct Host : kv::SocketClient::Host {
  std::vector<kv::Respond> waiting;
  std::size_t commands = 0;
  kv::CommandResult handleCommand(const std::string& line, const kv::Respond& r) override {
    ++commands;
    if (line.starts_with("wait")) {
      r.data(line);
      waiting.push_back(r);
      return std::nullopt;
    }
    if (line.starts_with("early")) {
      r.dict({{"k", kv::Value(line)}});
      r.nack(line);
      return std::nullopt;
    }
    if (line.starts_with("twice")) {
      r.ack(line);
      return kv::CommandReply{false, line};
    }
    if (line.starts_with("done") && !waiting.empty()) {
      kv::Respond w = waiting.front();
      waiting.erase(waiting.begin());
      w.ack("finished");
      w.data("late");  // dropped
    }
    r.data(line);
    return kv::CommandReply{true, line};
  }
  void outputPending(kv::SocketClient&, bool) override {}
  void needsTurn(kv::SocketClient&) override {}
  void clientClosed(kv::SocketClient&) override {}
};

struct Peer {
  int fd;
  std::string in;  // bytes read from the daemon side
  void drain() {
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
    }
  }
};

// Lets the connection handle what has arrived, like successive readiness
// reports, and collects its answers. False once the connection has closed.
bool pump(kv::SocketClient& client, Peer& peer) {
  bool alive = true;
  for (int i = 0; i < 64 && alive; ++i) {
    char probe;
    if (::recv(client.fileno(), &probe, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) break;
    alive = client.handle();
    // The end of the loop turn: waiting lines get their share, replies go out.
    if (alive) alive = client.endTurn();
    peer.drain();
    while (alive && client.pendingOutput() > 0 && client.handleSend()) {
      peer.drain();
      if (client.pendingOutput() == 0) break;
    }
  }
  peer.drain();
  return alive;
}

// Sends one receive's bytes, in pieces when the socket is full. False when
// the connection takes no more (closed, or stuck with a full buffer).
bool deliver(const std::string& chunk, kv::SocketClient& client, Peer& peer, bool& alive) {
  std::size_t off = 0;
  int stalls = 0;
  while (alive && off < chunk.size()) {
    ssize_t n =
        ::send(peer.fd, chunk.data() + off, chunk.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      off += static_cast<std::size_t>(n);
      stalls = 0;
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && stalls++ < 8) {
      alive = pump(client, peer);
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bool init = [] {
    kv::Global::token = std::string(kToken);
    kv::Global::password = std::string(kPassword);
    return true;
  }();
  (void)init;
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  Host host;
  Peer peer{sv[0], {}};
  auto client = kv::SocketClient::create(kv::UniqueFd(sv[1]), {"fuzz", 1}, host);

  // Script: records separated by 0xff; each record is one receive.
  std::string_view script(reinterpret_cast<const char*>(data), size);
  bool alive = true;
  int fills = 0;
  while (!script.empty() && alive) {
    std::size_t cut = script.find('\xff');
    std::string chunk(script.substr(0, cut));
    script.remove_prefix(cut == std::string_view::npos ? script.size() : cut + 1);
    // "@login" lines become the right codeword for this connection.
    std::size_t at;
    while ((at = chunk.find("@login")) != std::string::npos) {
      chunk.replace(at, 6, kv::handshake::codewordLine(client->token(), kPassword));
    }
    at = 0;
    while ((at = chunk.find("@fill", at)) != std::string::npos) {
      if (fills++ < kMaxFills) {
        chunk.replace(at, 5, std::string(kFillBytes, 'f'));
        at += kFillBytes;
      } else {
        at += 5;
      }
    }
    if (!chunk.empty() && !deliver(chunk, *client, peer, alive)) break;
    // Receive until the socket is empty.
    if (alive) alive = pump(*client, peer);
  }
  // Finish what waits, then hang up.
  for (auto& r : std::vector<kv::Respond>(host.waiting)) r.ack("end");
  client->endTurn();
  peer.drain();
  client->close();
  peer.drain();
  ::close(peer.fd);

  // Every reply line is a status line or a data line; lines end with LF.
  std::string_view out(peer.in);
  while (!out.empty()) {
    std::size_t lf = out.find('\n');
    if (lf == std::string_view::npos) break;  // cut off by the close
    std::string_view line = out.substr(0, lf);
    check(!line.empty());
    check(line[0] == ' ' || line.starts_with(">OK") || line.starts_with(">ERROR"));
    check(line.find('\r') == std::string_view::npos);
    out.remove_prefix(lf + 1);
  }
  return 0;
}
