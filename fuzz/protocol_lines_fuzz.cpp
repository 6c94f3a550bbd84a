// Fuzzes what a control connection does with bytes from the network before
// any command runs: line framing in arbitrary chunks, the handshake tests
// (auth line, codeword line, strict Base64), and the reply forms built from
// those lines. Checks the properties the rest of the daemon relies on.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/framing.h"
#include "protocol/handshake.h"
#include "protocol/reply.h"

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
  return 0;
}
