/*
 * Checks the logging core from the outside: level names, filtering, message substitution, named
 * loggers, the shared handler list, the optional lock and shutdown. A call first meets its
 * logger's level, then its values are filled into the message, and the line goes to the handlers
 * in the order they were added, each with its own level and formatter. The handler list belongs to
 * the whole process, so tests start with capture() and read their lines back with take(). The exit
 * test needs a process that really ends, so it forks a child and listens to it through a pipe.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>

#include "base/exitpath.h"
#include "base/logging/logging.h"
#include "base/value.h"
#include "support/log_capture.h"

namespace kv {
namespace {

using logging::getLogger;
using test::CaptureHandler;
using test::LoggingTest;

TEST(LoggingLevels, NamesBothWays) {
  struct Case {
    int level;
    const char* name;
  } cases[] = {{50, "CRITICAL"}, {40, "ERROR"}, {30, "WARNING"}, {20, "INFO"},
               {10, "DEBUG"},    {5, "TRACE"},  {0, "NOTSET"}};
  for (const auto& c : cases) {
    EXPECT_EQ(logging::levelName(c.level), c.name);
    EXPECT_EQ(logging::levelNumber(c.name), c.level);
  }
  // The two directions are not symmetric. "WARN" is understood as 30 but 30 is written as
  // "WARNING", and the text "FATAL" is unknown although the constant FATAL prints as "CRITICAL".
  EXPECT_EQ(logging::levelNumber("WARN"), 30);
  EXPECT_EQ(logging::levelNumber("FATAL"), std::nullopt);
  EXPECT_EQ(logging::levelNumber("info"), std::nullopt);
  EXPECT_EQ(logging::levelName(25), std::nullopt);
  EXPECT_EQ(logging::levelText(25), "Level 25");
  EXPECT_EQ(logging::levelText(logging::FATAL), "CRITICAL");
}

TEST_F(LoggingTest, ModuleCallsLogAtTheirLevelsWithCanonicalNames) {
  auto h = capture();
  h->setFormatter(std::make_shared<logging::Formatter>("%(levelname)s %(message)s"));
  struct Case {
    std::function<void()> call;
    std::string line;
  } cases[] = {
      {[] { trace("m"); }, "TRACE m\n"},
      {[] { debug("m"); }, "DEBUG m\n"},
      {[] { info("m"); }, "INFO m\n"},
      {[] { warn("m"); }, "WARNING m\n"},
      {[] { warning("m"); }, "WARNING m\n"},
      {[] { error("m"); }, "ERROR m\n"},
      {[] { exception("m"); }, "ERROR m\n"},
      {[] { critical("m"); }, "CRITICAL m\n"},
      {[] { fatal("m"); }, "CRITICAL m\n"},
      {[] { kv::log(25, "m"); }, "Level 25 m\n"},
      {[] { kv::log(logging::NOTSET, "m"); }, "NOTSET m\n"},
  };
  // Both levels must be lowered: at DEBUG (10) the TRACE line (5) and the NOTSET line (0) would be
  // dropped.
  logging::logger().setLevel(logging::NOTSET);
  h->setLevel(logging::NOTSET);
  for (const auto& c : cases) {
    c.call();
    auto lines = h->take();
    ASSERT_EQ(lines.size(), 1u) << c.line;
    EXPECT_EQ(lines[0], c.line);
  }
}

TEST_F(LoggingTest, LoggerLevelIsTestedBeforeAnyHandlerAndHandlerLevelsFilter) {
  auto all = capture();
  auto warnOnly = std::make_shared<CaptureHandler>();
  warnOnly->setLevel(logging::WARNING);
  logging::logger().addHandler(warnOnly);
  // debug() now fails at the logger and reaches neither handler. info() passes the logger and is
  // then dropped by warnOnly alone.
  logging::logger().setLevel(logging::INFO);

  debug("dropped");
  info("at the level");
  warn("above");
  EXPECT_EQ(all->take(), (std::vector<std::string>{"at the level\n", "above\n"}));
  EXPECT_EQ(warnOnly->take(), (std::vector<std::string>{"above\n"}));
}

// A value whose rendering is observable: shows whether a disabled call did
// any formatting work.
struct Counted {
  // The count lives with the caller, so copies of the struct share it and the const str() can
  // still raise it.
  int* renders;
  std::string str() const {
    ++*renders;
    return "counted";
  }
};

TEST_F(LoggingTest, DisabledCallFormatsNothing) {
  auto h = capture();
  int renders = 0;
  trace("value %s", Counted{&renders});  // root is at DEBUG
  EXPECT_EQ(renders, 0);
  EXPECT_TRUE(h->take().empty());
  debug("value %s", Counted{&renders});
  EXPECT_EQ(renders, 1);
  EXPECT_EQ(h->take(), (std::vector<std::string>{"value counted\n"}));
}

TEST_F(LoggingTest, SubstitutionFillsValuesOrLeavesTheMessageUnchanged) {
  auto h = capture();
  const std::string id = "7";
  // If the values do not fit the placeholders in number or kind, the message is logged exactly as
  // written; the call does not fail. Without values it is not scanned at all, so "100% done" keeps
  // its percent sign, while "%d%% of %d" with two values turns "%%" into "%". 2.25 under %.1f
  // becomes 2.2, because the exact tie goes to the even digit. "%*d" takes its width from the
  // values, so 4 and 2 give a 2 padded to four places.
  struct Case {
    std::function<void()> call;
    std::string want;
  } cases[] = {
      {[&] { info("server %s: %s", id, std::string_view("up")); }, "server 7: up"},
      {[] { info("100% done"); }, "100% done"},            // no values: untouched
      {[] { info("%s and %s", "one"); }, "%s and %s"},     // too few
      {[] { info("%s", "a", "b"); }, "%s"},                // too many
      {[] { info("%d players", "many"); }, "%d players"},  // wrong kind
      {[] { info("%(key)s", 1); }, "%(key)s"},             // mapping key
      {[] { info("%d%% of %d", 50, 200u); }, "50% of 200"},
      {[] { info("%5s|%-4s|%.2s", "ab", "c", "xyz"); }, "   ab|c   |xy"},
      {[] { info("%03d %x %.1f %c", 7, 255, 2.25, 'A'); }, "007 ff 2.2 A"},
      {[] { info("%d", 3.9); }, "3"},  // real to %d truncates
      {[] { info("%s %s", true, false); }, "True False"},
      {[] { info("%s %s", 1.0, 0.1); }, "1.0 0.1"},
      {[] { info("%s %s %s", Value(), Value(2.0), Value("t")); }, "None 2.0 t"},
      {[] { info("%d/%s", Value(42), Value(true)); }, "42/True"},
      {[] { info("%d", Value("x")); }, "%d"},
      {[] { info("%s", static_cast<const char*>(nullptr)); }, "None"},
      {[] { info("%*d", 4, 2); }, "   2"},
      {[] { info("%ld %lld", 5L, -6LL); }, "5 -6"},
  };
  for (const auto& c : cases) {
    c.call();
    auto lines = h->take();
    ASSERT_EQ(lines.size(), 1u) << c.want;
    EXPECT_EQ(lines[0], c.want + "\n");
  }
}

TEST_F(LoggingTest, NamedLoggersPrefixTheirNameAndKeepTheirOwnLevel) {
  auto h = capture();
  auto& a = getLogger("alpha");
  EXPECT_EQ(&a, &getLogger("alpha"));
  EXPECT_EQ(&getLogger(), &logging::logger());
  EXPECT_EQ(&getLogger(""), &logging::logger());

  logging::logger().setLevel(logging::INFO);
  a.debug("n=%d", 3);  // the root's level does not apply to a named logger
  info("root line");
  EXPECT_EQ(h->take(), (std::vector<std::string>{"alpha: n=3\n", "root line\n"}));

  getLogger(logging::kFtpLoggerName).info("login");
  EXPECT_EQ(h->take(), (std::vector<std::string>{"FTP: login\n"}));
  // These two loggers are expected to begin at WARN, without any test raising them.
  EXPECT_EQ(getLogger(logging::kPasswordHashLoggerName).level(), logging::WARN);
  EXPECT_EQ(getLogger(logging::kHttpPoolLoggerName).level(), logging::WARN);

  // The name takes part in the substitution.
  getLogger("50%s").info("x=%d", 1);
  // Joined with the name, the text is "50%s: x=%d", two placeholders for a single value. That is
  // the "too few" case, so the line comes out unfilled.
  EXPECT_EQ(h->take(), (std::vector<std::string>{"50%s: x=%d\n"}));
}

TEST_F(LoggingTest, HandlerListIsSharedAndClearedFromAnyLogger) {
  auto h = capture();
  auto& named = getLogger("beta");
  // Any logger hands out the same list, which is why adding or clearing through "beta" below also
  // affects the root.
  EXPECT_EQ(named.handlers(), logging::logger().handlers());
  named.addHandler(h);  // twice in the list: every line twice
  info("twice");
  EXPECT_EQ(h->take(), (std::vector<std::string>{"twice\n", "twice\n"}));

  named.clearHandlers();
  info("gone");
  EXPECT_TRUE(h->take().empty());
  // Clearing only takes handlers off the list. Closing them is left to shutdown() or to whoever
  // holds them.
  EXPECT_EQ(h->closes, 0);
  EXPECT_TRUE(logging::logger().handlers()->empty());
}

TEST_F(LoggingTest, FailingHandlerDropsTheLineForLaterHandlersOnly) {
  auto first = capture();
  auto second = capture();
  // The handler that throws comes first in the list, so the exception ends the delivery of "lost"
  // before second is reached. The next line starts afresh and arrives at both.
  first->failNext = true;
  info("lost");
  info("kept");
  EXPECT_EQ(first->take(), (std::vector<std::string>{"kept\n"}));
  EXPECT_EQ(second->take(), (std::vector<std::string>{"kept\n"}));
}

TEST_F(LoggingTest, BadFormatterFailsItsHandlerWithoutReachingTheCaller) {
  auto bad = capture();
  // The formatter does not know %(name)s, so formatting throws. This handler has to be added
  // before the good one, which then misses the line too; the other way round it would have
  // received it.
  bad->setFormatter(std::make_shared<logging::Formatter>("%(name)s %(message)s"));
  auto good = capture();
  EXPECT_NO_THROW(error("x"));
  EXPECT_TRUE(bad->take().empty());
  EXPECT_TRUE(good->take().empty());
}

TEST_F(LoggingTest, SetSyncCreatesOrDropsTheLock) {
  auto& core = logging::coreLogger();
  // Asking for the lock a second time must change nothing.
  core.setSync(true);
  core.setSync(true);
  EXPECT_TRUE(core.sync());
  // This function, the core's own method and the logger's method below all switch the same lock.
  logging::setSync(false);
  EXPECT_FALSE(core.sync());
  auto h = capture();
  info("unlocked");
  logging::logger().setSync(true);
  EXPECT_TRUE(core.sync());
  EXPECT_EQ(h->take(), (std::vector<std::string>{"unlocked\n"}));
}

// A handler that logs again from inside its own write: the lock is
// re-entrant, so the nested message passes through every handler.
struct NestingHandler : CaptureHandler {
  void log(int level, std::string_view line) override {
    // Recording comes first, which puts "outer" ahead of "nested" and finishes the base call
    // before logging starts again. The comparison stops the recursion, since the nested line does
    // not match it.
    CaptureHandler::log(level, line);
    if (line == "outer\n") warn("nested");
  }
};

TEST_F(LoggingTest, HandlerMayLogFromInsideItsWrite) {
  auto h = std::make_shared<NestingHandler>();
  logging::logger().addHandler(h);
  info("outer");
  EXPECT_EQ(h->take(), (std::vector<std::string>{"outer\n", "nested\n"}));
}

TEST_F(LoggingTest, LoggerExceptionAppendsTheCurrentException) {
  auto h = capture();
  try {
    throw std::runtime_error("disk full");
  } catch (...) {
    // The logger's method adds a blank, the type and the text of the exception being handled, so
    // it must run inside the catch block. The module-level function logs at the same level but
    // adds nothing.
    getLogger("gamma").exception("saving %s failed:", "world");
    exception("module-level %s", "plain");
  }
  auto lines = h->take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "gamma: saving world failed: std::runtime_error: disk full\n");
  EXPECT_EQ(lines[1], "module-level plain\n");
  EXPECT_EQ(h->levels[0], logging::ERROR);
}

TEST_F(LoggingTest, ShutdownFlushesClosesAndEmptiesTheList) {
  // Must not fail with no handlers present.
  logging::shutdown();  // empty list: nothing happens
  auto a = capture();
  auto b = capture();
  logging::shutdown();
  // Each handler is flushed and closed once. With the list empty afterwards, a later line reaches
  // nobody.
  EXPECT_EQ(a->flushes, 1);
  EXPECT_EQ(a->closes, 1);
  EXPECT_EQ(b->closes, 1);
  info("after");
  EXPECT_TRUE(a->take().empty());
}

TEST_F(LoggingTest, StreamHandlerWritesEachLineToItsStream) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  auto h = std::make_shared<logging::StreamHandler>(f);
  // "WARNING" has seven letters and the field is eight wide, hence the blank before the bar.
  h->setFormatter(std::make_shared<logging::Formatter>("%(levelname)-8s|%(message)s"));
  logging::logger().addHandler(h);
  warn("a %s", "b");
  // The same FILE is read back next, and C requires a flush or a repositioning between writing and
  // reading.
  h->flush();
  std::rewind(f);
  char buf[128] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  EXPECT_EQ(std::string(buf, n), "WARNING |a b\n");
  std::fclose(f);
  EXPECT_EQ(logging::StreamHandler().stream(), stderr);
}

// The exit hook closes every handler when the process ends, through exit()
// or the daemon's exit path: a child process adds a handler that reports its
// close through a pipe, then exits.
class LoggingExit : public ::testing::TestWithParam<bool> {};

TEST_P(LoggingExit, HandlersAreClosedAtProcessExit) {
  const bool viaExitPath = GetParam();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The child must never return from this test, or a second copy of the test run would carry on.
  // Both of its paths therefore end the process.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    struct PipeHandler : logging::Handler {
      int fd;
      explicit PipeHandler(int f) : fd(f) {}
      void log(int, std::string_view line) override {
        // _exit skips the exit hooks, so a failed write cannot call back into this handler, and
        // status 3 makes the parent's check fail.
        if (::write(fd, line.data(), line.size()) < 0) _exit(3);
      }
      void close() override {
        if (::write(fd, "closed\n", 7) < 0) _exit(3);
      }
    };
    auto h = std::make_shared<PipeHandler>(fds[1]);
    h->setFormatter(std::make_shared<logging::Formatter>("%(message)s"));
    logging::logger().addHandler(h);
    info("bye");
    if (viaExitPath) exitProcess(0);
    std::exit(0);
  }
  ::close(fds[1]);
  // The parent has given up its own write end, so the pipe reports its end once the child is gone.
  // With that end still open, the loop would wait forever.
  std::string out;
  char buf[64];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  // Waiting comes after the pipe is drained, so the child cannot hang on a full pipe while the
  // parent waits for it.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // "closed" can come only from the exit hook, since the child never calls shutdown() or close()
  // on the handler itself.
  EXPECT_EQ(out, "bye\nclosed\n");
}

// Bool() runs the test twice: false ends the child through std::exit, true through exitProcess.
INSTANTIATE_TEST_SUITE_P(ExitAndExitPath, LoggingExit, ::testing::Bool());

}  // namespace
}  // namespace kv
