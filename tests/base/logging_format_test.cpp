/*
 * Turns log records into text and sets up handlers, then compares the result with literal strings.
 * The first group calls Formatter directly with a fixed timestamp and relies on SetUp having
 * switched the process to UTC. The second group runs on the LoggingTest fixture and works on the
 * process-wide logger, so it reads back levels, the handler list and the bytes that reached a
 * temporary stream.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include "base/logging/handlers.h"
#include "base/logging/logging.h"
#include "support/log_capture.h"
#include "support/tempdir.h"

namespace kv {
namespace {

using logging::Formatter;

// Local time is fixed to UTC so the golden lines hold on any host.
class FormatterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    // Changing the environment alone is not enough: tzset makes the C library reread TZ.
    tzset();
  }
  // 1 May 2024 13:45:07.0429 local time.
  static double sampleTime() {
    std::tm tm{};
    tm.tm_year = 2024 - 1900;
    tm.tm_mon = 4;
    tm.tm_mday = 1;
    tm.tm_hour = 13;
    tm.tm_min = 45;
    tm.tm_sec = 7;
    // timegm reads the fields as UTC, which is local time here. The fraction is 42.9 ms, so
    // truncating gives 042 where rounding would give 043.
    return static_cast<double>(timegm(&tm)) + 0.0429;
  }
};

TEST_F(FormatterTest, GoldenLines) {
  const double t = sampleTime();
  struct Case {
    std::string fmt, dateFmt;
    int level;
    std::string msg, want;
  } cases[] = {
      // Default layout: milliseconds truncated, level padded to eight.
      {"", "", 20, "Starting daemon", "2024-05-01 13:45:07,042 INFO     Starting daemon\n"},
      {"%(asctime)-12s %(levelname)-8s %(message)s", "", 30, "w",
       "2024-05-01 13:45:07,042 WARNING  w\n"},
      {"%(levelname)-8s|", "", 50, "", "CRITICAL|\n"},
      {"%(levelname)-8s|", "", 5, "", "TRACE   |\n"},
      {"%(levelname)8s|", "", 10, "", "   DEBUG|\n"},
      {"%(levelname).3s %(message)s", "", 40, "e", "ERR e\n"},
      // Custom date format: no milliseconds; empty date format: the default.
      {"%(asctime)s %(levelname)s %(message)s", "%m.%d %H:%M:%S", 20, "fg",
       "05.01 13:45:07 INFO fg\n"},
      {"%(asctime)s", "", 20, "", "2024-05-01 13:45:07,042\n"},
      // Percent signs in the message or the format's literal text.
      {"%(message)s 100%%", "", 20, "50% of %s", "50% of %s 100%\n"},
      {"%(message)s", "", 20, "two\n", "two\n\n"},
      // A level without a name.
      {"%(levelname)s %(message)s", "", 25, "m", "Level 25 m\n"},
  };
  for (const auto& c : cases) {
    Formatter f(c.fmt, c.dateFmt);
    EXPECT_EQ(f.format(t, c.level, c.msg), c.want) << c.fmt;
  }
}

TEST_F(FormatterTest, ZeroMillisecondsArePaddedAndUnknownKeysFail) {
  // Taking the fraction off again gives the whole second. 0.5 ms must print as 000 with all three
  // digits, and 999 ms must not carry into second 08.
  const double whole = sampleTime() - 0.0429;
  EXPECT_EQ(Formatter("%(asctime)s").format(whole + 0.0005, 20, ""), "2024-05-01 13:45:07,000\n");
  EXPECT_EQ(Formatter("%(asctime)s").format(whole + 0.999, 20, ""), "2024-05-01 13:45:07,999\n");
  // In order: an unknown key, a known key with a conversion other than s, a conversion without a
  // key, a lone percent sign, and an unclosed key. The expression both constructs and formats, so
  // the error may come from either step.
  for (const char* bad : {"%(name)s %(message)s", "%(message)d", "%s", "trailing %", "%(asctime"})
    EXPECT_THROW(Formatter(bad).format(whole, 20, "m"), logging::FormatError) << bad;
}

TEST_F(FormatterTest, FormatAlwaysEndsWithOneLineBreak) {
  EXPECT_EQ(Formatter().fmt(), std::string(logging::DEFAULT_FORMAT) + "\n");
  EXPECT_EQ(Formatter("%(message)s").fmt(), "%(message)s\n");
}

using HandlerSetup = test::LoggingTest;

TEST_F(HandlerSetup, NewHandlerTakesTheRootLevelOfItsCreationOnly) {
  logging::logger().setLevel(logging::INFO);
  logging::StreamHandler h;
  logging::logger().setLevel(logging::DEBUG);
  EXPECT_EQ(h.level(), logging::INFO);

  auto custom = std::make_shared<Formatter>("%(message)s");
  h.setFormatter(custom);
  // Compares the shared pointers, so the handler must hold this very object and not an equal copy.
  EXPECT_EQ(h.formatter(), custom);
  h.setFormatter();  // back to a new default formatter
  EXPECT_EQ(h.formatter()->fmt(), std::string(logging::DEFAULT_FORMAT) + "\n");
}

TEST_F(HandlerSetup, BasicConfigOnlyActsWhileNoHandlerExists) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  logging::basicConfig({.level = logging::WARNING, .stream = f});
  auto list = logging::logger().handlers();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0]->level(), logging::WARNING);
  EXPECT_EQ(logging::logger().level(), logging::WARNING);
  // The warning sits exactly at the configured level and passes; the info line is below it and
  // must leave no bytes in the stream.
  warn("default format");
  info("below");

  // A second call changes nothing, not even the level.
  logging::basicConfig({.level = logging::DEBUG, .format = "%(message)s"});
  EXPECT_EQ(logging::logger().handlers()->size(), 1u);
  EXPECT_EQ(logging::logger().level(), logging::WARNING);

  // The same stream is written and then read, so it has to be flushed and repositioned in between.
  std::fflush(f);
  std::rewind(f);
  char buf[256] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  EXPECT_EQ(std::string(buf, n), "WARNING:root:default format\n");
  std::fclose(f);
}

TEST_F(HandlerSetup, BasicConfigWithFileNamePrefersTheFile) {
  test::TempDir dir;
  logging::basicConfig({.filename = dir.sub("app.log"),
                        .stream = stdout,
                        .format = "%(levelname)s %(message)s",
                        .datefmt = "%H"});
  auto list = logging::logger().handlers();
  ASSERT_EQ(list->size(), 1u);
  // The cast yields null for a plain stream handler, which proves that the file name won over the
  // stream given beside it.
  auto* fh = dynamic_cast<logging::FileHandler*>((*list)[0].get());
  ASSERT_NE(fh, nullptr);
  EXPECT_EQ(fh->baseFilename(), dir.sub("app.log"));
  EXPECT_EQ((*list)[0]->formatter()->dateFmt(), "%H");
}

}  // namespace
}  // namespace kv
