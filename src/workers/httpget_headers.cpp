// The response-header rules of a download and the small pure helpers of
// httpget: nothing here touches the network, so each rule can be tried on
// its own (tests, fuzz target).

#include <arpa/inet.h>
#include <limits.h>

#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "workers/httpget.h"

namespace kv {

namespace {

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

bool containsNoCase(std::string_view s, std::string_view word) {
  for (std::size_t i = 0; i + word.size() <= s.size(); ++i)
    if (startsWithNoCase(s.substr(i), word)) return true;
  return false;
}

// A header line, or a header's value, without the blanks around it and the
// line end after it (blanks and tabs before; those, CR and LF after).
std::string_view trimHeaderLine(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

// Digits only, and small enough for the type; nullopt otherwise.
std::optional<std::uint64_t> allDigits(std::string_view v) {
  if (v.empty()) return std::nullopt;
  for (char c : v)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), value);
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return value;
}

bool localV4(const unsigned char* a) {
  return a[0] == 127 || a[0] == 0 || (a[0] == 169 && a[1] == 254);
}

}  // namespace

HttpResponseHeaders::Step HttpResponseHeaders::line(std::string_view raw, bool fromHttps) {
  // A chunked body's trailers come through the same callback: the body has
  // begun, and nothing in them changes it.
  if (started) return Step::Next;
  const std::string_view l = trimHeaderLine(raw);
  if (l.substr(0, 5) == "HTTP/") {
    // "HTTP/1.1 404 Not Found": a new response begins.
    code = 0;
    reason.clear();
    location = false;
    chunked = false;
    contentLength.reset();
    const std::size_t sp = l.find(' ');
    if (sp != std::string_view::npos) {
      const std::string_view rest = l.substr(sp + 1);
      const std::size_t sp2 = rest.find(' ');
      const std::string_view digits = rest.substr(0, sp2);
      if (const auto c = allDigits(digits); c && *c < 1000) code = static_cast<long>(*c);
      if (sp2 != std::string_view::npos) reason = std::string(trimHeaderLine(rest.substr(sp2 + 1)));
    }
    return Step::Next;
  }
  if (l.empty()) {
    // The end of one response's headers: an interim (1xx) or followed (3xx
    // with a location) response is passed over; the final one must be 2xx.
    if (code >= 100 && code < 200) return Step::Next;
    if (code >= 300 && code < 400 && location) return Step::Next;
    if (code < 200 || code >= 300) {
      refused = "HTTP " + std::to_string(code) + (reason.empty() ? "" : " " + reason);
      return Step::Refuse;
    }
    started = true;
    return Step::Start;
  }
  if (startsWithNoCase(l, "location:")) {
    location = true;
    // From an https location the chain stays on https.
    const std::string target(trimHeaderLine(l.substr(9)));
    const std::string scheme = httpSchemeOf(target);
    if (fromHttps && !scheme.empty() && scheme != "https") {
      refused = "redirect from https to " + scheme + " refused: " + target;
      return Step::Refuse;
    }
  } else if (startsWithNoCase(l, "content-length:")) {
    // "+10", " 1 0", "0x10" and the like announce nothing.
    contentLength = allDigits(trimHeaderLine(l.substr(15)));
  } else if (startsWithNoCase(l, "transfer-encoding:")) {
    if (containsNoCase(l.substr(18), "chunked")) chunked = true;
  }
  return Step::Next;
}

std::string httpSchemeOf(std::string_view location) {
  std::size_t i = 0;
  if (location.empty() || !std::isalpha(static_cast<unsigned char>(location[0]))) return {};
  while (i < location.size() && (std::isalnum(static_cast<unsigned char>(location[i])) ||
                                 location[i] == '+' || location[i] == '-' || location[i] == '.'))
    ++i;
  if (i >= location.size() || location[i] != ':') return {};
  return strings::lower(location.substr(0, i));
}

bool httpLocalAddress(std::string_view ip) {
  if (!ip.empty() && ip.front() == '[' && ip.back() == ']') ip = ip.substr(1, ip.size() - 2);
  if (const std::size_t zone = ip.find('%'); zone != std::string_view::npos) {
    // A zone only goes with a link-local address.
    return true;
  }
  const std::string text(ip);
  unsigned char a[16];
  if (::inet_pton(AF_INET, text.c_str(), a) == 1) return localV4(a);
  if (::inet_pton(AF_INET6, text.c_str(), a) != 1) return false;
  static const unsigned char kZero[16] = {};
  // :: and ::1
  if (std::memcmp(a, kZero, 15) == 0 && (a[15] == 0 || a[15] == 1)) return true;
  // fe80::/10
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return true;
  // ::ffff:a.b.c.d
  if (std::memcmp(a, kZero, 10) == 0 && a[10] == 0xff && a[11] == 0xff) return localV4(a + 12);
  return false;
}

bool HttpHops::allow(std::string_view ip) {
  const bool local = httpLocalAddress(ip);
  if (local && sawRemote_) return false;
  if (!local) sawRemote_ = true;
  return true;
}

std::string downloadTempName(const std::string& prefix, const std::string& name,
                             const std::string& suffix) {
  constexpr std::size_t kLimit = NAME_MAX;
  if (prefix.size() + name.size() + suffix.size() <= kLimit) return prefix + name + suffix;
  // FNV-1a over the whole name: the same name always gets the same
  // temporary name (the installation finds it again), two names that share
  // their first 200 bytes get two.
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : name) {
    h ^= c;
    h *= 1099511628211ull;
  }
  static const char* const kHex = "0123456789abcdef";
  std::string digest(16, '0');
  for (int i = 15; i >= 0; --i, h >>= 4) digest[static_cast<std::size_t>(i)] = kHex[h & 15];
  const std::size_t fixed = prefix.size() + suffix.size() + 1 + digest.size();
  const std::size_t keep = fixed < kLimit ? kLimit - fixed : 0;
  return prefix + name.substr(0, keep) + "~" + digest + suffix;
}

}  // namespace kv
