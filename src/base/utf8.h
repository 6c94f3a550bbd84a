#pragma once
// UTF-8 checks and repair. The daemon keeps text as UTF-8 bytes; bytes that
// arrive from outside (files, processes, sockets) are repaired where they turn
// into text, never rejected.

#include <cstddef>
#include <string>
#include <string_view>

namespace kv::utf8 {

// Length of the well-formed UTF-8 sequence that starts at s[pos], or 0 when
// the bytes there do not start one (stray continuation byte, overlong form,
// surrogate, value above U+10FFFF, truncated sequence).
std::size_t sequenceLength(std::string_view s, std::size_t pos);

// Length of the longest prefix of an ill-formed sequence at s[pos] that the
// replacement consumes as one unit ("maximal subpart"), at least 1.
std::size_t invalidLength(std::string_view s, std::size_t pos);

bool isValid(std::string_view s);

// s with every ill-formed sequence replaced by U+FFFD, one replacement per
// maximal subpart (so a truncated 3-byte sequence gives one U+FFFD, a lone
// 0xFF gives one, an encoded surrogate gives three).
std::string repair(std::string_view s);

// Text for a log line: s itself when it has at most `maxChars` characters,
// else its first `maxChars` characters (never half a sequence; an ill-formed
// byte counts as one) followed by the marker kClipMarker. A log line need
// not carry a whole command of 60 KiB.
inline constexpr std::string_view kClipMarker = "[...]";
std::string clip(std::string_view s, std::size_t maxChars = 200);

// Text read from a file or a peer, made safe for a log line, a console or
// a reply: a backslash doubled; CR, LF and tab as \r, \n and \t; every other
// control character (C0, DEL and the C1 range U+0080 to U+009F, which some
// terminals obey) and every byte of an ill-formed sequence as \xNN (a C1
// character as its two bytes). Well-formed characters stay as they are.
// Clipped as clip() does after `maxChars` characters of the input.
std::string escape(std::string_view s, std::size_t maxChars = 200);

}  // namespace kv::utf8
