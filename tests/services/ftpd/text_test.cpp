// The control channel's text rules: framing, Telnet sequences, command
// split, escaping of log records, and the login name split.

#include "services/ftpd/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/ftpd/authorizer.h"

namespace kv {
namespace {

using ftptext::LineFramer;

// Feeds the pieces in turn and writes down every event: "L:<line>" or "TOO".
std::vector<std::string> frame(const std::vector<std::string>& pieces) {
  LineFramer f;
  std::vector<std::string> out;
  for (const auto& p : pieces) {
    f.feed(p);
    while (auto e = f.next())
      out.push_back(e->kind == LineFramer::Event::Line ? "L:" + e->line : "TOO");
  }
  return out;
}

TEST(FtpText, Framing) {
  const std::string l2048(2048, 'a'), l2049(2049, 'a');
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> want;
  } cases[] = {
      {"two lines in one piece", {"NOOP\r\nSYST\r\n"}, {"L:NOOP", "L:SYST"}},
      {"CR and LF apart", {"NOOP\r", "\nSYST", "\r\n"}, {"L:NOOP", "L:SYST"}},
      {"bare LF ends nothing", {"NOOP\nSYST\n"}, {}},
      {"bare CR ends nothing", {"NO\rOP\r\n"}, {"L:NO\rOP"}},
      {"2048 bytes pass", {l2048 + "\r\n"}, {"L:" + l2048}},
      {"2049 bytes in one piece", {l2049 + "\r\nNOOP\r\n"}, {"TOO", "L:", "L:NOOP"}},
      {"2049 bytes without an end", {l2049, "xy\r\n"}, {"TOO", "L:xy"}},
      {"LF-only lines until the limit", {std::string(2100, '\n')}, {"TOO"}},
      {"empty line", {"\r\n"}, {"L:"}},
  };
  for (const auto& c : cases) EXPECT_EQ(frame(c.pieces), c.want) << c.name;
}

TEST(FtpText, TelnetSequencesAreDropped) {
  EXPECT_EQ(ftptext::stripTelnet("NO\xff\xf4OP"), "NOOP");      // IAC IP
  EXPECT_EQ(ftptext::stripTelnet("\xff\xfb\x01NOOP"), "NOOP");  // IAC WILL ECHO
  EXPECT_EQ(ftptext::stripTelnet("a\xff\xff"
                                 "b"),
            "a\xff"
            "b");                                         // IAC IAC
  EXPECT_EQ(ftptext::stripTelnet("NOOP\xff"), "NOOP");    // IAC at the end
  EXPECT_EQ(ftptext::stripTelnet("caf\xe9"), "caf\xe9");  // other bytes stay
}

TEST(FtpText, CommandSplit) {
  struct Case {
    const char* line;
    const char* name;
    const char* arg;
  } cases[] = {
      {"retr a.txt", "RETR", "a.txt"},
      {"RETR  a.txt", "RETR", " a.txt"},
      {"NOOP", "NOOP", ""},
      {"NOOP x", "NOOP", "x"},
      {"noop\tx", "NOOP\tX", ""},
      {"", "", ""},
      {"Cwd dir name ", "CWD", "dir name "},
  };
  for (const auto& c : cases) {
    auto cmd = ftptext::splitCommand(c.line);
    EXPECT_EQ(cmd.name, c.name) << c.line;
    EXPECT_EQ(cmd.arg, c.arg) << c.line;
  }
}

TEST(FtpText, UpperCase) {
  // ASCII letters only: other bytes (a UTF-8 sequence too) stay as they are.
  EXPECT_EQ(ftptext::upper("tls-c"), "TLS-C");
  EXPECT_EQ(ftptext::upper("-la"), "-LA");
  EXPECT_EQ(ftptext::upper("Mlst \xc3\xa9z"), "MLST \xc3\xa9Z");
  EXPECT_EQ(ftptext::upper(""), "");
}

TEST(FtpText, PasswordLines) {
  struct Case {
    std::string line, word;  // the word as typed, empty: no password line
  } cases[] = {
      {"PASS x", "PASS"},
      {"pass x", "pass"},
      {"PaSs", "PaSs"},
      {" PASS x", "PASS"},
      {"PASS\tx", "PASS"},
      {"\t pAsS\tx", "pAsS"},
      {"PASS", "PASS"},
      {"PAS x", ""},
      {"USER PASS", ""},
      {"PASV", ""},
      {"", ""},
      {"   ", ""},
      {"P\xc1SS x", ""},
      // The first word ends at any control byte, and a word glued to its
      // argument still carries a password.
      {std::string("PASS\0x", 6), "PASS"},
      {"PASS\vx", "PASS"},
      {"pass\rx y", "pass"},
      {" Pass\x01x", "Pass"},
      {"PASS\x7fx", "PASS"},
      {"PASSx y", "PASS"},
      {"passwd", "pass"},
      // Control bytes, blanks and bytes outside ASCII before the first word
      // are skipped; a word that ends with PASS carries a password too.
      {"\vPASS x", "PASS"},
      {std::string("\0PASS x", 7), "PASS"},
      {"\fPASS x", "PASS"},
      {"\rPASS x", "PASS"},
      {"\x7fpass x", "pass"},
      {"\x1b\x01 PASS\vx", "PASS"},
      {"\xc2\xa0PASS x", "PASS"},      // a no-break space
      {"\xef\xbb\xbfPASS x", "PASS"},  // a byte-order mark
      {"\xef\xbf\xbdPASS x", "PASS"},  // the replacement character
      {"XPASS x", "XPASS"},
      {"xpass", "xpass"},
      {"\x01XyPaSs\tx", "XyPaSs"},
      {"SUPERPASSWORD x", ""},
      {"\vUSER x", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ftptext::passwordCommand(c.line), c.word) << "[" << c.line << "]";
}

TEST(FtpText, Escaping) {
  EXPECT_EQ(ftptext::recordQuote("Not enough privileges."), "'Not enough privileges.'");
  EXPECT_EQ(ftptext::recordQuote("it's"), "\"it's\"");
  EXPECT_EQ(ftptext::recordQuote("a\"b'c"), "\"a\\\"b'c\"");
  EXPECT_EQ(ftptext::escapeForLog("a\\b\r\n\t\x01\x7f"
                                  "c"),
            "a\\\\b\\r\\n\\t\\x01\\x7fc");
  EXPECT_EQ(ftptext::replySafe(std::string("a\r\nb\0c", 6)), "a  b c");
  EXPECT_EQ(ftptext::doubleQuotes("/a\"b"), "/a\"\"b");
  EXPECT_EQ(ftptext::capitalize("authentication FAILED."), "Authentication failed.");
  EXPECT_TRUE(ftptext::badPathBytes(std::string("x.exe\0.txt", 10)));
  EXPECT_TRUE(ftptext::badPathBytes("a\rb"));
  EXPECT_TRUE(ftptext::badPathBytes("a\nb"));
  EXPECT_FALSE(ftptext::badPathBytes("a b\xe9"));
}

TEST(FtpLoginName, Split) {
  struct Case {
    const char* name;
    bool ok;
    const char* user;
    int id;
  } cases[] = {
      {"bob.12", true, "bob", 12},
      {"bob.smith.7", true, "bob.smith", 7},
      {"bob.12x", true, "bob", 12},
      {"bob.12.x", true, "bob", 12},
      {"bob.007", true, "bob", 7},
      {"bob", false, "", 0},
      {"bob.", false, "", 0},
      {".12", false, "", 0},
      {"bob.0", false, "", 0},
      {"bob.99999999999", false, "", 0},
      {"bob.2147483647", true, "bob", 2147483647},
      {"bob.2147483648", false, "", 0},
      {"", false, "", 0},
  };
  for (const auto& c : cases) {
    auto r = KestrovaneAuthorizer::decodeUsername(c.name);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (r && c.ok) {
      EXPECT_EQ(r->first, c.user) << c.name;
      EXPECT_EQ(r->second, c.id) << c.name;
    }
  }
}

}  // namespace
}  // namespace kv
