// The backup record's text, read back bounded and escaped whatever the file
// holds, and the tail of a command's output that says why it failed.

#include "instance/backuprecord.h"

#include <gtest/gtest.h>

#include <string>

#include "instance/outputtail.h"

namespace kv {
namespace {

using namespace std::string_literals;

// The first line must equal a state name exactly and the second line, with or without its line
// end, is the message. So "running \n\n" yields nothing because of the trailing blank, while
// "error\none\ntwo\n" yields Error with the text "one".
TEST(BackupRecord, WhatAFileSays) {
  struct Case {
    const char* what;
    std::string bytes;
    std::optional<BackupRecord::State> state;
    std::string text;
  } cases[] = {
      {"running", "running\n\n", BackupRecord::State::Running, ""},
      {"restoring", "restoring\nworld.1.zip\n", BackupRecord::State::Restoring, "world.1.zip"},
      {"error", "error\nExternal command failed: 3\n", BackupRecord::State::Error,
       "External command failed: 3"},
      {"no line end", "error\nlast", BackupRecord::State::Error, "last"},
      {"a state alone", "running", BackupRecord::State::Running, ""},
      {"a third line is none of the message", "error\none\ntwo\n", BackupRecord::State::Error,
       "one"},
      {"controls escaped", "error\n\x1b[31mred\x07\xff\n"s, BackupRecord::State::Error,
       "\\x1b[31mred\\x07\\xff"},
      {"an unknown state", "done\n\n", std::nullopt, ""},
      {"a state with a blank", "running \n\n", std::nullopt, ""},
      {"nothing", "", std::nullopt, ""},
      {"a state past the bound", std::string(kMaxBackupRecordBytes, 'e') + "\n", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = parseBackupRecord(c.bytes);
    // Both sides must agree on whether there is a record before the expected state is dereferenced
    // below. An ASSERT leaves the whole test, so a mismatch here also skips the remaining rows.
    ASSERT_EQ(r.has_value(), c.state.has_value());
    if (!r) continue;
    EXPECT_EQ(r->state, *c.state);
    EXPECT_EQ(r->text, c.text);
  }
}

TEST(BackupRecord, AMessageIsBoundedInTheFileAndWhenRead) {
  // Each \x01 is written as four characters, so the escaped message would be twelve times the
  // message bound if nothing cut it.
  const std::string longText(3 * kMaxBackupMessageBytes, '\x01');
  const std::string file = backupRecordFileText("error", "a\nb " + longText);
  EXPECT_LE(file.size(), kMaxBackupRecordBytes);
  EXPECT_EQ(file.rfind("error\na\\nb \\x01", 0), 0u);
  EXPECT_EQ(file.back(), '\n');
  // "error\n" takes offsets 0 to 5, so a search from 6 starts at the message. The first line end
  // found there has to be the final byte, which means the one inside "a\nb" was escaped.
  EXPECT_EQ(file.find('\n', 6), file.size() - 1) << "one line of message";
  const auto r = parseBackupRecord("error\n" + std::string(1 << 20, '\x1b') + "\n");
  ASSERT_TRUE(r);
  EXPECT_LE(r->text.size(), kMaxBackupMessageBytes);
  // Every input byte is an ESC that becomes the four characters \x1b. A length that is no multiple
  // of four would mean the cut went through an escape.
  EXPECT_EQ(r->text.size() % 4, 0u) << "whole escapes only";
  // What the file says is read back as it was written.
  const auto back = parseBackupRecord(file);
  ASSERT_TRUE(back);
  // Seven bytes are not message: the six of "error\n" and the closing line end. Equality also
  // shows that backslashes written by the first escaping are not escaped again on reading.
  EXPECT_EQ(back->text, file.substr(6, file.size() - 7));
}

TEST(OutputTail, TheLastTwoLinesThatHoldAnything) {
  struct Case {
    const char* what;
    std::vector<std::string> pieces;
    std::string reason;
  } cases[] = {
      {"nothing", {}, ""},
      {"one line", {"zip error: Nothing to do!\n"}, "zip error: Nothing to do!"},
      {"zip on a full disk",
       {"zip I/O error: No space left on device\nzip error: Output file write failure (write "
        "error on zip file)\n"},
       "zip I/O error: No space left on device; zip error: Output file write failure (write error "
       "on zip file)"},
      {"blank lines and CR passed over", {"one\r\n\n  \ntwo  \r\n\n"}, "one; two"},
      {"split across reads", {"first li", "ne\nsecond", " line"}, "first line; second line"},
      {"only the last two", {"a\nb\nc\n"}, "b; c"},
      {"controls escaped", {"bad \x1b[0m\xff\n"}, "bad \\x1b[0m\\xff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OutputTail t;
    // Pieces arrive as reads would deliver them, so a line may start in one and end in another:
    // "first li" and "ne\nsecond" have to give "first line".
    for (const std::string& p : c.pieces) t.add(p);
    EXPECT_EQ(t.reason(), c.reason);
  }
  // A command that prints without end keeps only its last bytes.
  OutputTail t;
  // The lines start with two blanks and the expected reason has none, so leading blanks are
  // trimmed as well as trailing ones.
  for (int i = 0; i < 10000; ++i) t.add("  adding: world/region/r." + std::to_string(i) + ".mca\n");
  t.add("zip error: Interrupted (aborting)\n");
  EXPECT_EQ(t.reason(), "adding: world/region/r.9999.mca; zip error: Interrupted (aborting)");
  // There is no line end here, so the bound must hold for an unfinished line too, not just for
  // complete ones.
  t.add(std::string(100000, 'x'));
  EXPECT_LE(t.reason().size(), OutputTail::kMaxReasonBytes);
}

}  // namespace
}  // namespace kv
