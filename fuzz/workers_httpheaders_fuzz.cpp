// Fuzzes the downloader's response-header rules with arbitrary header
// lines (each line's first byte says whether its request went to an https
// location). Properties: a transfer's body starts at most once, whatever
// follows; from an https request a Location with another scheme is always
// refused; an announced length comes only from all-digit text, and a
// chunked body announces none.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "workers/httpget.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

bool startsNoCase(std::string_view s, std::string_view p) {
  if (s.size() < p.size()) return false;
  for (std::size_t i = 0; i < p.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != p[i]) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  kv::HttpResponseHeaders h;
  int starts = 0;
  std::size_t at = 0;
  while (at < input.size()) {
    std::size_t end = input.find('\n', at);
    if (end == std::string_view::npos) end = input.size();
    std::string_view raw = input.substr(at, end - at);
    at = end + 1;
    if (raw.empty()) continue;
    const bool fromHttps = (static_cast<unsigned char>(raw.front()) & 1) != 0;
    raw.remove_prefix(1);
    const bool before = h.started;
    const kv::HttpResponseHeaders::Step step = h.line(raw, fromHttps);
    if (step == kv::HttpResponseHeaders::Step::Start) ++starts;
    check(starts <= 1);
    if (before) {
      // Once the body has begun, nothing changes it.
      check(step == kv::HttpResponseHeaders::Step::Next);
      continue;
    }
    const std::string_view line = trim(raw);
    if (fromHttps && startsNoCase(line, "location:")) {
      const std::string scheme = kv::httpSchemeOf(trim(line.substr(9)));
      if (!scheme.empty() && scheme != "https")
        check(step == kv::HttpResponseHeaders::Step::Refuse);
    }
    if (startsNoCase(line, "content-length:") && h.contentLength) {
      const std::string_view v = trim(line.substr(15));
      check(!v.empty());
      std::uint64_t value = 0;
      for (char c : v) {
        check(c >= '0' && c <= '9');
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
      }
      check(value == *h.contentLength);
    }
    if (h.chunked) check(h.announced() == 0);
    if (step == kv::HttpResponseHeaders::Step::Start) check(h.code >= 200 && h.code < 300);
  }
  return 0;
}
