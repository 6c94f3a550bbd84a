/*
 * Implements both sides of the control login: the text lines, the hashing and Base64 they need,
 * and the state that judges a peer's lines. The daemon sends a random connection token; the client
 * answers with a codeword computed from that token and the password, so the password itself is not
 * sent. LoginState keeps only the double hash of the password and undoes the client's XOR to test
 * the codeword. Hashes are handled as lowercase hex text throughout, and both sides must hash that
 * text, not the raw digest bytes.
 */
#include "protocol/handshake.h"

#include <sha1.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "base/strings.h"
#include "base/sys.h"

namespace kv::handshake {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool isB64Char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// Requires a character that isB64Char accepts; anything else, '=' included, would come out as 63.
int b64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  return 63;  // '/'
}

}  // namespace

// Returns 40 hex characters, high half of each byte first: 0xa7 becomes "a7".
std::string sha1(std::string_view s) {
  // libmd rather than the TLS library: a daemon that never speaks TLS then
  // never initialises it.
  SHA1_CTX ctx;
  SHA1Init(&ctx);
  SHA1Update(&ctx, reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  std::uint8_t md[SHA1_DIGEST_LENGTH];
  SHA1Final(md, &ctx);
  std::string out;
  out.reserve(2 * SHA1_DIGEST_LENGTH);
  for (std::uint8_t b : md) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out;
}

// The result is as long as `data`, and a shorter key repeats. The empty-key return also prevents a
// modulo by zero. Applying the same key twice gives the data back, which checkCodeword relies on.
std::string xor_str(std::string_view data, std::string_view key) {
  if (key.empty()) return {};
  std::string out(data.size(), '\0');
  for (std::size_t i = 0; i < data.size(); ++i) {
    out[i] = static_cast<char>(static_cast<unsigned char>(data[i]) ^
                               static_cast<unsigned char>(key[i % key.size()]));
  }
  return out;
}

std::string base64Encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups of three: 4 input bytes reserve 8 characters.
  out.reserve(4 * ((bytes.size() + 2) / 3));
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8) | p[i + 2];
    out.push_back(kB64[v >> 18]);
    out.push_back(kB64[(v >> 12) & 0x3f]);
    out.push_back(kB64[(v >> 6) & 0x3f]);
    out.push_back(kB64[v & 0x3f]);
  }
  // One or two bytes remain, padded with zero bits. "Ma" (0x4d 0x61) gives v = 0x4d6100, hence the
  // values 19, 22 and 4, written "TWE=".
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    const std::uint32_t v =
        (std::uint32_t{p[i]} << 16) | (rest == 2 ? std::uint32_t{p[i + 1]} << 8 : 0);
    out.push_back(kB64[v >> 18]);
    out.push_back(kB64[(v >> 12) & 0x3f]);
    out.push_back(rest == 2 ? kB64[(v >> 6) & 0x3f] : '=');
    out.push_back('=');
  }
  return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.empty()) return std::string();
  std::size_t pad = 0;
  while (pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  // Also rejects text made of padding alone, such as "====".
  if (pad > 2) return std::nullopt;
  // '=' is not in the alphabet, so padding anywhere but at the end fails here.
  for (std::size_t i = 0; i < text.size() - pad; ++i) {
    if (!isB64Char(static_cast<unsigned char>(text[i]))) return std::nullopt;
  }
  // The bits that the padding drops must be zero (canonical encoding only).
  if (pad > 0) {
    int last = b64Value(static_cast<unsigned char>(text[text.size() - 1 - pad]));
    // One '=' drops two bits and two drop four. "TWE=" passes because E is 4, whose low two bits
    // are zero; "TWF=" fails because F is 5.
    int mask = pad == 1 ? 0x03 : 0x0f;
    if ((last & mask) != 0) return std::nullopt;
  }
  // Every character is checked above; the padding decodes as zero bits and
  // its bytes are cut off.
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    std::uint32_t v = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const auto c = static_cast<unsigned char>(text[i + j]);
      v = (v << 6) | (c == '=' ? 0u : static_cast<std::uint32_t>(b64Value(c)));
    }
    out.push_back(static_cast<char>(v >> 16));
    out.push_back(static_cast<char>((v >> 8) & 0xff));
    out.push_back(static_cast<char>(v & 0xff));
  }
  // "TWE=" decodes to three bytes above, and its one padding byte is removed here.
  out.resize(out.size() - pad);
  return out;
}

// Takes characters 2 to 13 of the daemon token, and tokenSign takes 16 to 27. For
// "0123456789abcdefghijklmnopqrstuv" these are "23456789abcd" and "ghijklmnopqr". A shorter token
// yields a shorter or empty part; the size checks keep substr from throwing.
std::string authCode(std::string_view daemonToken) {
  if (daemonToken.size() <= 2) return {};
  return std::string(daemonToken.substr(2, 12));
}

std::string tokenSign(std::string_view daemonToken) {
  if (daemonToken.size() <= 16) return {};
  return std::string(daemonToken.substr(16, 12));
}

std::string authLine(std::string_view daemonToken) {
  return "auth " + authCode(daemonToken);
}

std::string tokenLineText(std::string_view connToken, std::string_view sign) {
  std::string s = "token :";
  s += connToken;
  s += " :sign :";
  s += sign;
  return s;
}

// Decimal text of a random 32-bit number, "0" to "4294967295", which fits the digits
// parseTokenLine accepts.
std::string drawConnectionToken() {
  std::uint32_t v = 0;
  sys::randomBytes(&v, sizeof v);
  return std::to_string(v);
}

std::string passwordHash(std::string_view password) {
  return sha1(sha1(password));
}

// The client's side. The key is the hash of the connection token followed by the double hash; it
// covers the single hash h1. Both are 40 characters, so the codeword is 40 bytes, and it changes
// with every token.
std::string codeword(std::string_view connToken, std::string_view password) {
  std::string h1 = sha1(password);
  std::string pwHash = sha1(h1);
  std::string k = sha1(std::string(connToken) + pwHash);
  return xor_str(k, h1);
}

std::string codewordLine(std::string_view connToken, std::string_view password) {
  return "codeword: " + base64Encode(codeword(connToken, password));
}

bool checkCodeword(std::string_view decoded, std::string_view connToken, std::string_view pwHash) {
  std::string k = sha1(std::string(connToken) + std::string(pwHash));
  // With the right password this XOR returns the client's single hash h1, and hashing h1 once more
  // gives pwHash. The daemon thus needs the double hash alone.
  std::string x = xor_str(decoded, k);
  std::string h = sha1(x);
  // Both sides are hex digests of equal length; compare without an early
  // exit so the time does not tell how much of it matched.
  if (h.size() != pwHash.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < h.size(); ++i) {
    diff |= static_cast<unsigned char>(h[i] ^ pwHash[i]);
  }
  return diff == 0;
}

// Expects at least one leading blank: " token :42 :sign :ab_1" gives connToken "42" and sign
// "ab_1", while the same text without the blank is refused. Whatever follows the sign is ignored.
std::optional<TokenLine> parseTokenLine(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && strings::isBlank(line[i])) ++i;
  if (i == 0) return std::nullopt;
  constexpr std::string_view kHead = "token :";
  if (line.substr(i, kHead.size()) != kHead) return std::nullopt;
  i += kHead.size();
  std::size_t start = i;
  while (i < line.size() && ((line[i] >= '0' && line[i] <= '9') || line[i] == '=')) ++i;
  if (i == start) return std::nullopt;
  TokenLine t;
  t.connToken = std::string(line.substr(start, i - start));
  constexpr std::string_view kMid = " :sign :";
  if (line.substr(i, kMid.size()) != kMid) return std::nullopt;
  i += kMid.size();
  start = i;
  while (i < line.size() && ((line[i] >= '0' && line[i] <= '9') ||
                             (line[i] >= 'a' && line[i] <= 'f') || line[i] == '_')) {
    ++i;
  }
  if (i == start) return std::nullopt;
  t.sign = std::string(line.substr(start, i - start));
  return t;
}

bool loginAccepted(std::string_view statusLine) {
  return statusLine.substr(0, 3) == ">OK";
}

std::optional<std::string_view> matchCodewordLine(std::string_view line) {
  constexpr std::string_view kHead = "codeword: ";
  if (line.substr(0, kHead.size()) != kHead) return std::nullopt;
  std::string_view rest = line.substr(kHead.size());
  if (rest.empty()) return std::nullopt;
  // Checks characters only and lets '=' stand anywhere. "codeword: a=b" therefore matches, fails
  // to decode and counts as a failed login, whereas "codeword: a b" does not match and is not
  // counted.
  for (char c : rest) {
    if (!isB64Char(static_cast<unsigned char>(c)) && c != '=') return std::nullopt;
  }
  return rest;
}

// A given connToken replaces the random draw. An empty password still gets a hash, so hasPassword_
// is what records that none is configured.
LoginState::LoginState(std::string_view daemonToken, std::string_view password,
                       std::optional<std::string> connToken)
    : connToken_(connToken ? std::move(*connToken) : drawConnectionToken()),
      pwHash_(passwordHash(password)),
      authStr_(authLine(daemonToken)),
      hasPassword_(!password.empty()) {}

// The order matters: "auth" lines are judged before the login state, so a logged-in peer can ask
// for the token line again, and no command beginning with "auth" ever reaches the host.
LoginState::Outcome LoginState::onLine(std::string_view line) {
  if (line == authStr_) return Outcome::TokenSent;
  if (line.substr(0, 4) == "auth") return Outcome::InvalidAuthCode;
  if (authed_) return Outcome::NotHandshake;
  auto text = matchCodewordLine(line);
  if (!text) return Outcome::NotAuthorized;
  // Malformed Base64 counts as an empty codeword, which never matches.
  std::string decoded = base64Decode(*text).value_or(std::string());
  // Without a configured password nobody can log in: there is no built-in one.
  if (!hasPassword_ || !checkCodeword(decoded, connToken_, pwHash_)) {
    // Counts over the whole connection and is not reset here; SocketClient compares it with its
    // limit.
    ++failed_;
    return Outcome::Incorrect;
  }
  authed_ = true;
  return Outcome::Welcome;
}

// The sign follows the daemon token passed in now, not the one given at construction.
std::string LoginState::tokenLine(std::string_view currentDaemonToken) const {
  return tokenLineText(authed_ ? std::string_view("=") : std::string_view(connToken_),
                       tokenSign(currentDaemonToken));
}

}  // namespace kv::handshake
