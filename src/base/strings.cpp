/*
 * Trims, replaces, lower-cases and escapes text by comparing bytes directly, so the process locale
 * has no influence. trim() returns a view into its input, while the other text transformations
 * edit or build a std::string.
 */
#include "base/strings.h"

#include <algorithm>
#include <cstdio>

#include "base/utf8.h"

namespace kv::strings {

bool isBlank(char c) {
  return kBlanks.find(c) != std::string_view::npos;
}

bool isBlank(std::string_view s) {
  return s.find_first_not_of(kBlanks) == std::string_view::npos;
}

std::string_view trim(std::string_view s, std::string_view blanks) {
  const std::size_t b = s.find_first_not_of(blanks);
  // All blank: the result is an empty view at the end of s, still pointing into it.
  if (b == std::string_view::npos) return s.substr(s.size());
  return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

void replaceIn(std::string& s, std::string_view from, std::string_view to, std::size_t start) {
  // An empty pattern matches at every position, so the loop below would never end.
  if (from.empty()) return;
  // The search resumes after the inserted text: replacing "a" by "aa" turns "aba" into "aabaa" and
  // stops.
  for (std::size_t at = s.find(from, start); at != std::string::npos;
       at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

std::string replaceAll(std::string s, std::string_view from, std::string_view to,
                       std::size_t start) {
  replaceIn(s, from, to, start);
  return s;
}

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

std::string escapeControls(std::string_view s, std::size_t maxBytes) {
  std::string out;
  out.reserve(std::min(s.size(), maxBytes));
  char buf[8];
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::string_view piece;
    std::size_t used = 1;
    if (c >= 0x80) {
      const std::size_t n = utf8::sequenceLength(s, i);
      if (n == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0) {
        std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned char>(s[i + 1]) & 0xFF);
        piece = buf;
        used = 2;
      } else if (n != 0) {
        piece = s.substr(i, n);
        used = n;
      } else {
        std::snprintf(buf, sizeof buf, "\\x%02x", c);
        piece = buf;
      }
    } else if (c == '\t') {
      piece = "\\t";
    } else if (c == '\n') {
      piece = "\\n";
    } else if (c == '\r') {
      piece = "\\r";
    } else if (c < 0x20 || c == 0x7F) {
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      piece = buf;
    } else {
      piece = s.substr(i, 1);
    }
    // A piece is added whole or not at all: with maxBytes 3, "ab" and a line feed give just "ab".
    if (out.size() + piece.size() > maxBytes) break;
    out += piece;
    i += used;
  }
  return out;
}

}  // namespace kv::strings
