#include "protocol/reply.h"

#include <gtest/gtest.h>

#include "protocol/framing.h"
#include "protocol/outbuf.h"

namespace kv {
namespace {

TEST(Reply, StatusLineBytes) {
  EXPECT_EQ(statusLine(true, ""), ">OK\n");
  EXPECT_EQ(statusLine(false, ""), ">ERROR\n");
  EXPECT_EQ(statusLine(true, "Server starting"), ">OK - Server starting\n");
  EXPECT_EQ(statusLine(false, "Unknown command \"x\""), ">ERROR - Unknown command \"x\"\n");
  // A line break inside a message cannot start a forged line.
  EXPECT_EQ(statusLine(true, "a\n>OK - b\r"), ">OK - a >OK - b \n");
}

TEST(Reply, DataLineBytes) {
  EXPECT_EQ(dataLine(""), " \n");
  EXPECT_EQ(dataLine("hello"), " hello\n");
  EXPECT_EQ(dataLine("two\nlines\r\n"), " two lines  \n");
  EXPECT_EQ(dataLine("a :b\\c"), " a :b\\c\n");  // plain data is not escaped
}

TEST(Reply, DictRowBytesAndEscaping) {
  EXPECT_EQ(dictRow({}), " \n");
  EXPECT_EQ(dictRow({{"id", 5}, {"name", "x"}}), " id :5 :name :x :\n");
  struct Case {
    Value value;
    const char* escaped;
  };
  const Case cases[] = {
      {"a :b", "a \\:b"},        // space-colon gets a backslash
      {"a\\b", "a\\\\b"},        // backslash doubled
      {"a\\ :b", "a\\\\ \\:b"},  // both, in that order
      {"a:b", "a:b"},            // colon after another character unchanged
      {"line1\nline2", "line1 line2"},
      {"x\n:y", "x \\:y"},  // a line break before a colon is escaped like a space
      {"x\r\n", "x  "},
      {Value(), "None"},
      {true, "True"},
      {2.5, "2.5"},
      {-7, "-7"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escapeValue(c.value), c.escaped) << c.value.str();
  }
  // Keys are not escaped, but line breaks in them are made spaces.
  EXPECT_EQ(dictRow({{"k :x", "v"}}), " k :x :v :\n");
  EXPECT_EQ(dictRow({{"k\n", "v"}}), " k  :v :\n");
}

// A reader that undoes the escaping left to right gets the values back.
TEST(Reply, EscapedValuesReadBack) {
  auto unescape = [](const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == '\\' || s[i + 1] == ':')) {
        out.push_back(s[++i]);
      } else {
        out.push_back(s[i]);
      }
    }
    return out;
  };
  for (const char* v : {"plain", "a :b", "\\ :", "\\\\:", " : :", "trailing \\"}) {
    EXPECT_EQ(unescape(escapeValue(v)), v);
  }
}

TEST(Reply, WireOfEachKindAndRespond) {
  std::string out;
  Respond r([&](const Reply& x) { out += x.wire(); });
  r.data("d");
  r.dict({{"k", "v"}});
  r.ack("done");
  r.nack();
  r.status(true, "");
  r.result(CommandReply{false, "no"});
  r.result(std::nullopt);
  EXPECT_EQ(out, " d\n k :v :\n>OK - done\n>ERROR\n>OK\n>ERROR - no\n");

  out.clear();
  Respond b = r.dataOnly();
  b.data("row");
  b.ack("dropped");
  b.nack("dropped");
  b.dict({{"a", 1}});
  EXPECT_EQ(out, " row\n a :1 :\n");

  Respond none;
  none.ack("nothing happens");
  EXPECT_FALSE(static_cast<bool>(none));
}

TEST(Framing, LfOnlyCrKeptSplitsAndPartials) {
  LineFramer f(100, 1000);
  ASSERT_TRUE(f.feed("auth x\r\nsecond"));
  ASSERT_EQ(f.queuedLines(), 1u);
  EXPECT_EQ(f.pop(), "auth x\r");
  EXPECT_EQ(f.partial(), "second");
  ASSERT_TRUE(f.feed(" half\n\n\n"));
  EXPECT_EQ(f.pop(), "second half");
  EXPECT_EQ(f.pop(), "");
  EXPECT_EQ(f.pop(), "");
  EXPECT_FALSE(f.hasLine());
  EXPECT_EQ(f.bufferedBytes(), 0u);
}

TEST(Framing, OverlongLineAndQueueOverflow) {
  LineFramer f(10, 30);
  EXPECT_TRUE(f.feed(std::string(10, 'a')));
  EXPECT_FALSE(f.feed("b"));  // unfinished line of 11 bytes

  LineFramer g(10, 30);
  EXPECT_TRUE(g.feed(std::string(10, 'a') + "\n"));  // exactly the limit
  EXPECT_FALSE(g.feed(std::string(11, 'a') + "\n"));

  LineFramer q(10, 30);
  EXPECT_TRUE(q.feed("123456789\n123456789\n123456789\n"));  // 30 bytes queued
  EXPECT_FALSE(q.feed("x"));
  LineFramer empties(10, 30);
  EXPECT_FALSE(empties.feed(std::string(31, '\n')));  // empty lines count too
}

TEST(OutputBuffer, ConsumesFromTheFront) {
  OutputBuffer b;
  b.append("hello ");
  b.append("world");
  b.consume(6);
  EXPECT_EQ(b.pending(), "world");
  b.consume(100);
  EXPECT_TRUE(b.empty());
  std::string big(200 * 1024, 'x');
  big.back() = 'y';
  b.append(big);
  for (int i = 0; i < 199; ++i) b.consume(1024);
  EXPECT_EQ(b.size(), 1024u);
  EXPECT_EQ(b.pending().back(), 'y');
}

}  // namespace
}  // namespace kv
