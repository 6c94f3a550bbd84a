// Fuzzes what a control connection does with bytes from the network before
// any command runs: line framing in arbitrary chunks, the handshake tests
// (auth line, codeword line, strict Base64), and the reply forms built from
// those lines; and the client side of that handshake, as a server move's
// notification speaks it to another daemon: its line reader on a socket
// (servermove::readLine), the token line and the login answer. Checks the
// properties the rest of the daemon relies on.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "base/errors.h"
#include "protocol/framing.h"
#include "protocol/handshake.h"
#include "protocol/reply.h"
#include "workers/servermove.h"

namespace {

constexpr std::string_view kToken = "1_0123456789abcdef0123456789abcdef";

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Exactly one LF, at the end.
void checkOneLine(const std::string& wire) {
  check(!wire.empty() && wire.back() == '\n');
  check(wire.find('\n') == wire.size() - 1);
  check(wire.find('\r') == std::string::npos);
}

std::string unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == '\\' || s[i + 1] == ':')) ++i;
    out.push_back(s[i]);
  }
  return out;
}

// The client's reading of one line from the peer: a token line it takes
// only in the daemon's own form, and a login it takes only from ">OK".
void clientLine(std::string_view line) {
  namespace hs = kv::handshake;
  if (auto t = hs::parseTokenLine(line)) {
    check(!line.empty() && (line[0] == ' ' || line[0] == '\t' || line[0] == '\n' ||
                            line[0] == '\r' || line[0] == '\v' || line[0] == '\f'));
    check(!t->connToken.empty() &&
          t->connToken.find_first_not_of("0123456789=") == std::string::npos);
    check(!t->sign.empty() && t->sign.find_first_not_of("0123456789abcdef_") == std::string::npos);
    // What the daemon sends for these values reads back as them.
    const auto again = hs::parseTokenLine(kv::dataLine(hs::tokenLineText(t->connToken, t->sign)));
    check(again && again->connToken == t->connToken && again->sign == t->sign);
  }
  check(hs::loginAccepted(line) == line.starts_with(">OK"));
  check(hs::loginAccepted(kv::statusLine(true, line)));
  check(!hs::loginAccepted(kv::statusLine(false, line)));
}

// The bytes as the peer of a notification sends them, read line by line
// with the client's reader: lines of at most its bound, each ending at its
// first line feed (nothing behind it taken), together the whole stream.
void readLines(std::string_view stream) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
  const int big = 1 << 20;
  ::setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  std::size_t sent = 0;
  while (sent < stream.size()) {
    const ssize_t n =
        ::send(sv[1], stream.data() + sent, stream.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) break;  // what fits in the socket is enough
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(sv[1], SHUT_WR);
  std::string whole;
  try {
    for (;;) {
      const std::string line = kv::servermove::readLine(sv[0]);
      if (line.empty()) break;
      check(line.size() <= kv::servermove::kMaxLine);
      const auto lf = line.find('\n');
      check(lf == std::string::npos || lf == line.size() - 1);
      if (lf == std::string::npos)
        check(line.size() == kv::servermove::kMaxLine || whole.size() + line.size() == sent);
      clientLine(line);
      whole += line;
    }
  } catch (const kv::OsError&) {
    check(false);  // a socket pair has no errors to report
  }
  check(whole == stream.substr(0, sent));
  ::close(sv[0]);
  ::close(sv[1]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the receive size, the rest is the byte stream.
  std::size_t chunk = 1 + data[0] % 64;
  std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);

  kv::LineFramer framer(256, 4096);
  kv::handshake::LoginState login(kToken, "pw", std::string("4242"));
  std::string reassembled;
  std::size_t lines = 0;
  bool overflow = false;
  for (std::size_t off = 0; off < stream.size() && !overflow; off += chunk) {
    overflow = !framer.feed(stream.substr(off, chunk));
    while (!overflow && framer.hasLine()) {
      std::string line = framer.pop();
      check(line.find('\n') == std::string::npos);
      check(line.size() <= framer.maxLine());
      reassembled += line;
      reassembled += '\n';
      ++lines;

      auto outcome = login.onLine(line);
      if (auto b64 = kv::handshake::matchCodewordLine(line)) {
        // Strict decoding accepts only canonical text.
        if (auto bytes = kv::handshake::base64Decode(*b64)) {
          check(kv::handshake::base64Encode(*bytes) == *b64);
        }
      }
      // Only the right codeword for this connection can log in.
      if (outcome == kv::handshake::LoginState::Outcome::Welcome) {
        check(line == kv::handshake::codewordLine("4242", "pw"));
      }

      checkOneLine(kv::statusLine(true, line));
      checkOneLine(kv::dataLine(line));
      kv::Dict row{{line, kv::Value(line)}, {"k", kv::Value(line)}};
      std::string wire = kv::dictRow(row);
      checkOneLine(wire);
      check(unescape(kv::escapeValue(kv::Value(line))) == kv::oneLine(line));
    }
  }
  if (!overflow) {
    // Framing loses and invents nothing: lines + unfinished rest = input.
    check(reassembled + framer.partial() == stream);
    (void)lines;
  }
  readLines(stream);
  return 0;
}
