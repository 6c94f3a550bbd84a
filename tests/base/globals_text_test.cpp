/*
 * Checks how Global handles two kinds of trouble: regular expressions that do not compile, and
 * exceptions reported through bug. Both are judged by the log lines they leave, which a capture
 * collects and hands over on each take, or a RecordingServer where a server is passed in. A bad
 * expression must yield one warning and a usable Regex that matches nothing, so callers need no
 * check of their own.
 */
#include <gtest/gtest.h>

#include "base/errors.h"
#include "base/globals.h"
#include "support/log_capture.h"

namespace kv {
namespace {

class RecordingServer : public ServerLog {
 public:
  // The method is const in the interface, so the list it fills has to be mutable.
  void log(int level, const std::string& msg) const override { lines.emplace_back(level, msg); }
  mutable std::vector<std::pair<int, std::string>> lines;
};

class SafeReCompile : public test::LoggingTest {};

TEST_F(SafeReCompile, GoodExpressionCompilesSilently) {
  auto cap = capture();
  Regex re = Global::safeReCompile("^(?P<p>\\w+) joined", "parseVarRe");
  EXPECT_EQ(re.search("Bob joined")->group("p"), "Bob");
  EXPECT_TRUE(Global::safeReCompile("DONE", "", nullptr, Regex::IGNORECASE).search("done"));
  EXPECT_TRUE(cap->take().empty());
}

TEST_F(SafeReCompile, BadExpressionWarnsOnceAndNeverMatches) {
  auto cap = capture();
  Regex re = Global::safeReCompile("(unbalanced", "parseVarRe");
  auto lines = cap->take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(cap->levels.at(0), logging::WARN);
  // rfind with position 0 looks only at the start, so a result of 0 means the line begins with
  // this text.
  EXPECT_EQ(lines[0].rfind("Failed to compile expression parseVarRe: ", 0), 0u) << lines[0];
  // The line must be longer than the prefix and its newline, which shows that it gives a reason as
  // well.
  EXPECT_GT(lines[0].size(), std::string("Failed to compile expression parseVarRe: \n").size());
  // Even the empty string does not match. A fallback to an empty pattern would match everywhere.
  EXPECT_FALSE(re.search(""));
  EXPECT_FALSE(re.search("(unbalanced"));

  Global::safeReCompile("[", "");
  lines = cap->take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("Failed to compile expression: ", 0), 0u) << lines[0];
}

TEST_F(SafeReCompile, AbsentExpressionFailsTheSameWay) {
  auto cap = capture();
  EXPECT_FALSE(Global::safeReCompile(Value(), "x").search(""));
  EXPECT_FALSE(Global::safeReCompile(Value(12), "x").search("12"));
  EXPECT_FALSE(Global::safeReCompile(static_cast<const char*>(nullptr), "x").search(""));
  EXPECT_TRUE(Global::safeReCompile(Value("1+"), "x").search("11"));
  // Null, a number and a null pointer warn once each. The fourth expression is valid and adds
  // nothing.
  EXPECT_EQ(cap->take().size(), 3u);
}

TEST_F(SafeReCompile, ServerGetsTheWarningInsteadOfTheDaemonLog) {
  auto cap = capture();
  RecordingServer server;
  Regex re = Global::safeReCompile("a)", "startRe", &server);
  EXPECT_TRUE(cap->take().empty());
  ASSERT_EQ(server.lines.size(), 1u);
  EXPECT_EQ(server.lines[0].first, logging::WARN);
  EXPECT_EQ(server.lines[0].second.rfind("Failed to compile expression startRe: ", 0), 0u);
  EXPECT_FALSE(re.search("a)"));
}

TEST_F(SafeReCompile, MatchLimitIsReportedOncePerPattern) {
  auto cap = capture();
  // The nested repeats can divide a run of 40 letters in about 2^39 ways, and the final "b" makes
  // each of them fail. The search gives up at the limit and reports no match; only the first
  // search logs it.
  Regex bad("(a+)+$");
  const std::string s = std::string(40, 'a') + "b";
  EXPECT_FALSE(bad.search(s));
  EXPECT_FALSE(bad.search(s));
  auto lines = cap->take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("match limit"), std::string::npos);
}

class Bug : public test::LoggingTest {
 protected:
  void TearDown() override {
    // The contact is restored and then published, so that the snapshot goes back to the default
    // along with the global.
    Global::bugContact = GlobalSettings{}.bugContact;
    Global::publish();
    test::LoggingTest::TearDown();
  }
};

[[noreturn]] void failDeepInside() {
  throw OsError::fromErrno(ENOENT, "/srv/missing");
}

TEST_F(Bug, ThreeErrorLinesWithBothStacks) {
  auto cap = capture();
  Global::bugContact = "ops@example.org";
  Global::publish();
  try {
    failDeepInside();
  } catch (...) {
    // Called inside the handler, because bug takes no argument and has to find the exception that
    // is being handled.
    Global::bug();
  }
  auto lines = cap->take();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(cap->levels, (std::vector<int>{logging::ERROR, logging::ERROR, logging::ERROR}));
  EXPECT_EQ(lines[0].rfind("An Exception occurred: ", 0), 0u);
  EXPECT_NE(lines[0].find("kv::OsError: [Errno 2] No such file or directory: '/srv/missing'"),
            std::string::npos)
      << lines[0];
  // The first line carries numbered frames along with the exception, and the second carries a call
  // stack of its own.
  EXPECT_NE(lines[0].find("#0"), std::string::npos);
  EXPECT_EQ(lines[1].rfind("Full call stack: ", 0), 0u);
  EXPECT_NE(lines[1].find("#1"), std::string::npos);
  EXPECT_EQ(lines[2], "Please report this error to ops@example.org!\n");
}

TEST_F(Bug, ForeignExceptionsAndFailingHandlers) {
  auto cap = capture();
  try {
    throw std::out_of_range("index 7");
  } catch (...) {
    Global::bug();
  }
  auto lines = cap->take();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("std::out_of_range: index 7"), std::string::npos) << lines[0];

  try {
    // An int has no type in common with std::exception and no message, so it takes the path for
    // unknown exceptions.
    throw 42;
  } catch (...) {
    cap->failNext = true;
    Global::bug();  // must return normally
  }
  // One of the usual three lines is lost to the failing log handler, and the other two are still
  // written.
  EXPECT_EQ(cap->take().size(), 2u);
}

}  // namespace
}  // namespace kv
