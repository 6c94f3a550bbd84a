/*
 * Checks the string helpers with tables and, for the single-character ones, over all 256 byte
 * values. Blanks and letter case follow fixed ASCII rules, so UTF-8 text passes through trim() and
 * lower() unchanged; escapeControls() does look at whole UTF-8 characters. Rows that contain a NUL
 * use the s suffix, since a plain literal would end there.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace kv::strings {
namespace {

using namespace std::string_literals;

TEST(StringsBlank, TheSixBlanksOfTheCLocaleAndNothingElse) {
  for (int c = 0; c < 256; ++c) {
    // Values from 128 up turn negative where char is signed, so this also covers negative
    // arguments.
    const char ch = static_cast<char>(c);
    const bool want =
        ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f';
    EXPECT_EQ(isBlank(ch), want) << c;
  }
  struct Case {
    std::string text;
    bool blank;
  } cases[] = {
      {"", true},     {" \t\r\n\v\f", true}, {" x ", false},
      {"\0"s, false}, {"\xc2\xa0", false},   {" \t.", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isBlank(std::string_view(c.text)), c.blank) << c.text;
}

TEST(StringsTrim, BothEndsWithTheStandardOrTheCallersBlanks) {
  struct Case {
    std::string text;
    std::string_view blanks;
    std::string want;
  } cases[] = {
      {"", kBlanks, ""},
      {" \t\n\r\v\f", kBlanks, ""},
      {"\t a b \r\n", kBlanks, "a b"},
      {"a", kBlanks, "a"},
      {" \xc2\xa0x\xc2\xa0 ", kBlanks, "\xc2\xa0x\xc2\xa0"},  // UTF-8 spaces are text
      {"\0 x \0"s, kBlanks, "\0 x \0"s},
      {"\t x \t", " ", "\t x \t"},
      {"  x\t ", " ", "x\t"},
      {"\r x \t\r", " \t\r", "x"},
      {"\n x \n", " \t", "\n x \n"},
      {"   ", " ", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(trim(c.text, c.blanks), c.want) << '"' << c.text << '"';
  // The result views the argument.
  const std::string s = "  abc ";
  // Two leading blanks are skipped by moving the start, not by copying, so the result is valid
  // only as long as s is.
  EXPECT_EQ(trim(s).data(), s.data() + 2);
}

TEST(StringsReplaceAll, EveryOccurrenceFromTheStartOnNeverTheInsertedText) {
  // start is a byte offset: from 1 on, the "/srv/" at 0 is no longer seen and only the second one
  // goes. A start at or past the end leaves the text as it is.
  struct Case {
    std::string text, from, to;
    std::size_t start;
    std::string want;
  } cases[] = {
      {"{ID}-{ID}", "{ID}", "7", 0, "7-7"},
      {"aaa", "a", "aa", 0, "aaaaaa"},  // inserted text is not searched again
      {"abab", "ab", "", 0, ""},
      {"xyz", "", "-", 0, "xyz"},  // empty pattern: nothing replaced
      {"", "a", "b", 0, ""},
      {"/srv/a /srv/b", "/srv/", "", 1, "/srv/a b"},
      {"abc", "c", "d", 3, "abc"},
      {"abc", "c", "d", 99, "abc"},
      {"%prog usage", "%prog", "kv", 0, "kv usage"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(replaceAll(c.text, c.from, c.to, c.start), c.want) << c.text << " " << c.from;
}

TEST(StringsLower, AsciiLettersOnly) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"", ""},
      {"ABC xyz 123 @[`{", "abc xyz 123 @[`{"},
      {"\xc3\x84pfel", "\xc3\x84pfel"},  // UTF-8 upper case stays
      {"TRUE\0X"s, "true\0x"s},
  };
  for (const Case& c : cases) EXPECT_EQ(lower(c.text), c.want) << c.text;
  for (int c = 0; c < 256; ++c) {
    const char ch = static_cast<char>(c);
    EXPECT_EQ(lower(ch), ch >= 'A' && ch <= 'Z' ? ch + 32 : ch) << c;
  }
}

TEST(StringsEscapeControls, ControlsAndIllFormedBytesBecomeEscapesTheRestStays) {
  // Backslashes are not escaped, which is why a second pass changes nothing; it also means that
  // the output cannot tell an escape from the same text typed in.
  struct Case {
    std::string text, want;
    // Limits the length of the output in bytes. An escaped \x1b takes four, so "ab" and the escape
    // fit in 6, while with 5 the whole escape is left out.
    std::size_t max = std::string::npos;
  } cases[] = {
      {"plain text", "plain text"},
      {"a\tb\nc\rd", "a\\tb\\nc\\rd"},
      {"\x1b[2J\x07\x7f"s, "\\x1b[2J\\x07\\x7f"},
      {"nul\0end"s, "nul\\x00end"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"\xff\xfe", "\\xff\\xfe"},
      {"cut \xe2\x82", "cut \\xe2\\x82"},
      {"\xc2\x85 \xc2\x9f \xc2\xa0", "\\u0085 \\u009f \xc2\xa0"},  // C1 escaped, NBSP stays
      {"a backslash \\ stays", "a backslash \\ stays"},
      // Escaping again changes nothing.
      {"\\x1b[2J\\u0085", "\\x1b[2J\\u0085"},
      // Bounded: never half an escape or half a character.
      {"ab\x1b", "ab", 5},
      {"ab\x1b", "ab\\x1b", 6},
      {"a\xc3\xa9", "a", 2},
  };
  for (const Case& c : cases) EXPECT_EQ(escapeControls(c.text, c.max), c.want) << c.text;
}

}  // namespace
}  // namespace kv::strings
