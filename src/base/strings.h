#pragma once
// Small text helpers over bytes. They follow ASCII rules only: a byte
// outside ASCII (a piece of a UTF-8 character) is never blank and never
// changes case, so UTF-8 text passes through as it came.
//
//   isBlank     a blank byte, or a text of nothing but blanks
//   trim        blanks off both ends (the standard set or a set of the caller's)
//   replaceAll  every occurrence of a plain text replaced
//   lower       ASCII upper case letters made lower case
//   escapeControls  control characters and ill-formed UTF-8 written as escapes

#include <cstddef>
#include <string>
#include <string_view>

namespace kv::strings {

// The blanks of the C locale: space, tab, line feed, carriage return,
// vertical tab and form feed.
inline constexpr std::string_view kBlanks = " \t\n\r\v\f";

// True for a byte of kBlanks.
bool isBlank(char c);
// True when `s` holds nothing but kBlanks (an empty text too).
bool isBlank(std::string_view s);

// `s` without the bytes of `blanks` at its start and end. The result views
// `s`: it lives as long as what `s` refers to.
std::string_view trim(std::string_view s, std::string_view blanks = kBlanks);

// `s` with every occurrence of `from`, at byte `start` or later, replaced by
// `to`. The replacement is inserted as it is and not searched again; an
// empty `from` replaces nothing.
std::string replaceAll(std::string s, std::string_view from, std::string_view to,
                       std::size_t start = 0);
// The same, on `s` in place (for a hot path that owns its text).
void replaceIn(std::string& s, std::string_view from, std::string_view to, std::size_t start = 0);

// `c`, or its lower case letter for 'A' to 'Z'.
char lower(char c);
// `s` with 'A' to 'Z' made lower case; every other byte stays.
std::string lower(std::string_view s);

// Text that came from a file or a peer, made fit to show in one line of a
// reply or the log: control characters (C0, DEL, C1) and the bytes of
// ill-formed UTF-8 sequences become escapes ('\t', '\n', '\r', '\xNN' for
// a byte, '\u0085' for a C1 character); everything else stays, the backslash
// too, so that escaping an escaped text again changes nothing. Stops before
// the character whose text would pass `maxBytes`.
std::string escapeControls(std::string_view s, std::size_t maxBytes = std::string::npos);

}  // namespace kv::strings
