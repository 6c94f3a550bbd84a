// Text from files and peers made safe for the log and the console: control
// characters and ill-formed bytes escaped, well-formed characters kept.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/utf8.h"

namespace kv {
namespace {

TEST(Utf8Escape, ControlBytesAndIllFormedBytesAreEscaped) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"backup daily", "backup daily"},
      {"a\\b", "a\\\\b"},
      {"a\r\nb\tc", "a\\r\\nb\\tc"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"\x1b[2J\x07\x7f", "\\x1b[2J\\x07\\x7f"},
      {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
      // C1 controls (U+0080 to U+009F) as their two bytes; U+00A0 stays.
      {"\xc2\x9b"
       "31m\xc2\xa0",
       "\\xc2\\x9b"
       "31m\xc2\xa0"},
      {"ab\xff\xfe"
       "cd",
       "ab\\xff\\xfecd"},
      {"\xc3", "\\xc3"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},  // an encoded surrogate
  };
  for (const Case& c : cases) EXPECT_EQ(utf8::escape(c.in), c.want) << "[" << c.in << "]";
}

TEST(Utf8Escape, ALongTextIsClippedWithTheMarker) {
  EXPECT_EQ(utf8::escape(std::string(300, 'a')), std::string(200, 'a') + "[...]");
  EXPECT_EQ(utf8::escape(std::string(10, '\x01'), 3), "\\x01\\x01\\x01[...]");
  EXPECT_EQ(utf8::escape("abc", 3), "abc");
}

}  // namespace
}  // namespace kv
