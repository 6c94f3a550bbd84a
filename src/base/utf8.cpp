/*
 * Checks, repairs, shortens and escapes byte strings that should hold UTF-8. Everything rests on
 * two steps: the lead byte gives the length a sequence must have, and a scan counts how many of
 * its bytes really fit. The public functions walk the text from the front, moving on by a whole
 * sequence where one is valid and by at least one byte where none is, so they end on any input. No
 * state is kept between calls.
 */
#include "base/utf8.h"

#include <cstdint>
#include <cstring>

namespace kv::utf8 {

namespace {

// Allowed range of the second byte for a given lead byte (Unicode's table of
// well-formed byte sequences); later continuation bytes are always 80..BF.
bool secondByteOk(unsigned char lead, unsigned char b) {
  // E0 and F0 bar overlong forms, ED bars the surrogates U+D800 to U+DFFF, and F4 bars values
  // above U+10FFFF.
  if (lead == 0xE0) return b >= 0xA0 && b <= 0xBF;
  if (lead == 0xED) return b >= 0x80 && b <= 0x9F;
  if (lead == 0xF0) return b >= 0x90 && b <= 0xBF;
  if (lead == 0xF4) return b >= 0x80 && b <= 0x8F;
  return b >= 0x80 && b <= 0xBF;
}

// Gives 0 for bytes that can't begin a sequence: continuation bytes, C0 and C1 (overlong only) and
// F5 upwards.
std::size_t expectedLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Number of bytes from pos that form a valid (possibly incomplete) prefix.
std::size_t validPrefix(std::string_view s, std::size_t pos, std::size_t need) {
  const auto lead = static_cast<unsigned char>(s[pos]);
  std::size_t n = 1;
  while (n < need && pos + n < s.size()) {
    const auto b = static_cast<unsigned char>(s[pos + n]);
    const bool ok = n == 1 ? secondByteOk(lead, b) : (b >= 0x80 && b <= 0xBF);
    if (!ok) break;
    ++n;
  }
  return n;
}

// The end of the run of ASCII bytes that starts at `pos`, eight bytes at a
// time: console text is mostly ASCII, and most lines are nothing else.
std::size_t asciiRunEnd(std::string_view s, std::size_t pos) {
  const char* p = s.data();
  const std::size_t n = s.size();
  while (pos + 8 <= n) {
    std::uint64_t word;
    std::memcpy(&word, p + pos, 8);
    // A set top bit marks a non-ASCII byte, whatever the byte order; the loop below then finds its
    // exact place.
    if (word & 0x8080808080808080ULL) break;
    pos += 8;
  }
  while (pos < n && static_cast<unsigned char>(p[pos]) < 0x80) ++pos;
  return pos;
}

}  // namespace

// A sequence cut off by the end of the text gives 0, just like a malformed one.
std::size_t sequenceLength(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) return 0;
  const std::size_t need = expectedLength(static_cast<unsigned char>(s[pos]));
  if (need == 0) return 0;
  return validPrefix(s, pos, need) == need ? need : 0;
}

// Needs `pos` inside the text. For E2 82 41 it gives 2, so repair puts one replacement character
// before the "A".
std::size_t invalidLength(std::string_view s, std::size_t pos) {
  const std::size_t need = expectedLength(static_cast<unsigned char>(s[pos]));
  if (need == 0) return 1;
  return validPrefix(s, pos, need);
}

bool isValid(std::string_view s) {
  std::size_t i = asciiRunEnd(s, 0);
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      i = asciiRunEnd(s, i);
      continue;
    }
    const std::size_t n = sequenceLength(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string repair(std::string_view s) {
  std::size_t i = asciiRunEnd(s, 0);
  if (i == s.size()) return std::string(s);
  std::string out;
  out.reserve(s.size());
  out.append(s.substr(0, i));
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      const std::size_t end = asciiRunEnd(s, i);
      out.append(s.substr(i, end - i));
      i = end;
      continue;
    }
    const std::size_t n = sequenceLength(s, i);
    if (n != 0) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      // U+FFFD takes three bytes, so the result can outgrow the reserved size.
      out.append("\xEF\xBF\xBD");
      i += invalidLength(s, i);
    }
  }
  return out;
}

std::string clip(std::string_view s, std::size_t maxChars) {
  std::size_t at = 0;
  for (std::size_t chars = 0; at < s.size() && chars < maxChars; ++chars) {
    const std::size_t n = sequenceLength(s, at);
    // Each invalid byte counts as one character here, so a stray E2 82 uses up two.
    at += n ? n : 1;
  }
  if (at >= s.size()) return std::string(s);
  std::string out(s.substr(0, at));
  out += kClipMarker;
  return out;
}

// `maxChars` limits the characters read, not those written: one control byte becomes four.
std::string escape(std::string_view s, std::size_t maxChars) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() < maxChars ? s.size() : maxChars);
  const auto hex = [&](unsigned char c) {
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 15];
  };
  std::size_t at = 0;
  for (std::size_t chars = 0; at < s.size() && chars < maxChars; ++chars) {
    const unsigned char c = static_cast<unsigned char>(s[at]);
    const std::size_t n = sequenceLength(s, at);
    if (n == 0) {
      hex(c);
      ++at;
      continue;
    }
    if (n == 1) {
      if (c == '\\')
        out += "\\\\";
      else if (c == '\r')
        out += "\\r";
      else if (c == '\n')
        out += "\\n";
      else if (c == '\t')
        out += "\\t";
      else if (c < 0x20 || c == 0x7f)
        hex(c);
      else
        out += static_cast<char>(c);
    } else if (n == 2 && c == 0xc2 && static_cast<unsigned char>(s[at + 1]) < 0xa0) {
      // C2 80 to C2 9F encode the control characters U+0080 to U+009F; both bytes are written in
      // hex.
      hex(c);
      hex(static_cast<unsigned char>(s[at + 1]));
    } else {
      out.append(s.substr(at, n));
    }
    at += n;
  }
  if (at < s.size()) out += kClipMarker;
  return out;
}

}  // namespace kv::utf8
