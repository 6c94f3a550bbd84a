// Text for log lines: a long command is cut after 200 characters with a
// marker, never inside a character.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/utf8.h"

namespace kv {
namespace {

TEST(Utf8Clip, LongTextIsCutAtACharacterWithAMarker) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string want;
  };
  const std::string e = "\xc3\xa9";  // one character of two bytes
  const std::vector<Case> cases = {
      {"", 200, ""},
      {"list", 200, "list"},
      {std::string(200, 'a'), 200, std::string(200, 'a')},
      {std::string(201, 'a'), 200, std::string(200, 'a') + "[...]"},
      {std::string(61440, 'c'), 200, std::string(200, 'c') + "[...]"},
      {e + e + e, 2, e + e + "[...]"},
      {e + e, 2, e + e},
      {"ab\xff\xfe"
       "cd",
       3, "ab\xff[...]"},
      {"abc", 0, "[...]"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(utf8::clip(c.in, c.max), c.want)
        << "in (" << c.in.size() << " bytes): " << c.in.substr(0, 20) << " max " << c.max;
}

}  // namespace
}  // namespace kv
