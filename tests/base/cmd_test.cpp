/*
 * Follows a configured command from its template to a finished child process: the template is
 * split into arguments, placeholders are filled in, and the program is run with its output logged.
 * The splitting and display tests are plain calls, while the others use fixtures, because Global's
 * settings and its compiled pattern are shared by the whole process and have to be put back. A
 * test that changes a Global setting directly calls publish() before the code under test reads it.
 * Taking the captured lines also empties them, so a later check sees what was logged since the
 * last one.
 */
#include "base/cmdtemplate.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/globals.h"
#include "support/fake_useragent.h"
#include "support/log_capture.h"
#include "support/tempdir.h"

using kv::Global;
using Args = std::vector<std::string>;

// One space ends one argument, so two in a row leave an empty argument between them. A quote opens
// quoting at the start of an argument; further in it is plain text, which is why a"b c" still
// splits at its space. Text after a closing quote joins the same argument.
TEST(SplitCommand, Table) {
  struct Case {
    std::string tmpl;
    Args args;
  };
  // Carriage returns at the very end are cut before splitting: "a \r" becomes "a " and gives "a"
  // plus an empty argument, while "\r" becomes the empty template and gives no argument at all. A
  // quoted empty text, by contrast, is one empty argument.
  const Case cases[] = {
      {"a b", {"a", "b"}},
      {"a  b", {"a", "", "b"}},
      {"a b ", {"a", "b", ""}},
      {" a", {"", "a"}},
      {" ", {"", ""}},
      {"", {}},
      {"\"a b\" c", {"a b", "c"}},
      {"\"say \"\"hi\"\"\"", {"say \"hi\""}},
      {"a\"b c\"", {"a\"b", "c\""}},
      {"\"ab\"cd", {"abcd"}},
      {"\"ab", {"ab"}},
      {"\"\"", {""}},
      {"a\\b", {"a\\b"}},
      {"x \"a\rb\"", {"x", "a\rb"}},  // a carriage return inside quotes is text
      {"a b\r", {"a", "b"}},
      {"a b\r\r\r", {"a", "b"}},
      {"a \r", {"a", ""}},
      {"\r", {}},
      {"\"q\"\r", {"q"}},
      {"k\xc3\xa4se \"gr\xc3\xbc\xc3\x9f dich\"", {"k\xc3\xa4se", "gr\xc3\xbc\xc3\x9f dich"}},
  };
  for (const auto& c : cases) EXPECT_EQ(kv::splitCommand(c.tmpl), c.args) << c.tmpl;
}

TEST(SplitCommand, Errors) {
  // A carriage return outside quotes is refused once anything but more of them follows, and a NUL
  // is refused even inside quotes. The NUL cases pass their length, since a plain literal would
  // end at the NUL.
  for (std::string bad : {std::string("a\rb"), std::string("a\r b"), std::string("\r\rx"),
                          std::string("a\0b", 3), std::string("\"\0\"", 3)}) {
    EXPECT_THROW(kv::splitCommand(bad), kv::ValueError) << bad;
  }
}

// The empty argument stays visible as ''. Double quotes need no escape because single quotes
// delimit the text.
TEST(ShowArgv, EveryArgumentAQuotedLiteral) {
  EXPECT_EQ(kv::showArgv({}), "[]");
  EXPECT_EQ(kv::showArgv({"zip", "-r", "my world", ""}), "['zip', '-r', 'my world', '']");
  // A line feed or a quote in a name cannot break or fake the log line.
  EXPECT_EQ(kv::showArgv({"a\nb", "it's", "\"q\""}), "['a\\nb', 'it\\'s', '\"q\"']");
}

namespace {

// Gives each test a known child environment and a fresh capture of the log.
class LogCmdTest : public kv::test::LoggingTest {
 protected:
  void SetUp() override {
    LoggingTest::SetUp();
    saved_ = Global::current();
    // The whole environment is replaced: PATH lets the shell find its tools, and KV_MARK shows
    // that a child gets Global::env rather than the test program's own variables.
    Global::env = {{"PATH", "/usr/bin:/bin"}, {"KV_MARK", "from env"}};
    Global::publish();
    cap = capture();
  }
  void TearDown() override {
    // Undone in reverse order of SetUp: the settings go back while the logging fixture still
    // stands.
    Global::apply(saved_);
    LoggingTest::TearDown();
  }
  std::shared_ptr<kv::test::CaptureHandler> cap;

 private:
  kv::GlobalSettings saved_;
};

}  // namespace

// With exit status 0 and both streams empty, even the line naming the command is left out.
TEST_F(LogCmdTest, QuietSuccessLogsNothing) {
  EXPECT_EQ(Global::logCmd({"/bin/true"}), 0);
  EXPECT_TRUE(cap->take().empty());
}

TEST_F(LogCmdTest, OutputAndErrorLines) {
  EXPECT_EQ(Global::logCmd({"/bin/sh", "-c", "echo only err >&2; exit 3"}), 3);
  // The silent stream gets no line. The text ends in two line feeds, one from echo and one from
  // the log line itself.
  EXPECT_EQ(cap->take(), (Args{"[Command] ['/bin/sh', '-c', 'echo only err >&2; exit 3']\n",
                               "[Command] Error: only err\n\n"}));
  EXPECT_EQ(cap->levels, (std::vector<int>{kv::logging::DEBUG, kv::logging::WARN}));

  // take() empties the lines but not the levels, which would otherwise still hold the first run's
  // two entries.
  cap->levels.clear();
  EXPECT_EQ(Global::logCmd({"/bin/sh", "-c", "echo \"$KV_MARK\"; echo e >&2"}), 0);
  EXPECT_EQ(cap->take(), (Args{"[Command] ['/bin/sh', '-c', 'echo \"$KV_MARK\"; echo e >&2']\n",
                               "[Command] Output: from env\n\n", "[Command] Error: e\n\n"}));
  EXPECT_EQ(cap->levels,
            (std::vector<int>{kv::logging::DEBUG, kv::logging::DEBUG, kv::logging::WARN}));
}

// Both streams carry far more than a pipe holds, and at the same time. Reading one to its end
// before the other would leave a writer blocked and the run stuck. The final wait keeps the shell
// alive until the background half is written.
TEST_F(LogCmdTest, LargeOutputOnBothStreams) {
  EXPECT_EQ(Global::logCmd({"/bin/sh", "-c",
                            "head -c 2000000 /dev/zero | tr '\\0' o & "
                            "head -c 2000000 /dev/zero | tr '\\0' e >&2; wait"}),
            0);
  auto lines = cap->take();
  ASSERT_EQ(lines.size(), 3u);
  // The expected size is the fixed text with its one line feed plus the payload, which has no line
  // feed of its own.
  EXPECT_EQ(lines[1].size(), std::string("[Command] Output: \n").size() + 2000000);
  EXPECT_EQ(lines[2].size(), std::string("[Command] Error: \n").size() + 2000000);
}

TEST_F(LogCmdTest, StdinIsNullAndCwdIsUsed) {
  kv::test::TempDir d;
  // pwd may print the resolved path, so the expected directory has its symbolic links resolved
  // too.
  const auto real = std::filesystem::canonical(d.path()).string();
  // cat ends at once on the null input; on an inherited terminal it would wait for typing.
  EXPECT_EQ(Global::logCmd({"/bin/sh", "-c", "cat; pwd"}, d.path()), 0);
  EXPECT_EQ(cap->take().at(1), "[Command] Output: " + real + "\n\n");
}

// A name that is not valid UTF-8 reaches the program byte for byte; only the
// text shown in the log gets replacement characters.
TEST_F(LogCmdTest, ArgumentsKeepTheirBytesAndShownOutputIsRepaired) {
  kv::test::TempDir d;
  // Two bytes that occur nowhere in UTF-8, and at the end a lead byte without its continuation.
  const std::string world = "w\xff\xfeorld\xc3";
  const Args argv =
      Global::buildCmd("/usr/bin/touch {DIR}/{WORLD}", {{"DIR", d.path()}, {"WORLD", world}});
  ASSERT_EQ(argv, (Args{"/usr/bin/touch", d.path() + "/" + world}));
  EXPECT_EQ(Global::logCmd(argv), 0);
  EXPECT_TRUE(std::filesystem::exists(d.path() + "/" + world));
  // Exactly one entry, so no second file was made under a repaired name.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(d.path()), {}), 1);

  // The shell's printf takes octal: \377 is the byte 0xff and \376 is 0xfe.
  EXPECT_EQ(Global::logCmd({"/bin/sh", "-c", "printf 'a\\377b'; printf 'c\\376' >&2"}), 0);
  const auto lines = cap->take();
  ASSERT_EQ(lines.size(), 3u);
  // The literal is split before b because b is a hex digit and would become part of the escape
  // \xbd.
  EXPECT_EQ(lines[1],
            "[Command] Output: a\xef\xbf\xbd"
            "b\n");
  EXPECT_EQ(lines[2], "[Command] Error: c\xef\xbf\xbd\n");
}

TEST_F(LogCmdTest, KilledChildGivesTheNegatedSignal) {
  // The shell signals itself, so SIGTERM, 15 on Linux, comes back as -15, a value no exit status
  // can have.
  EXPECT_EQ(Global::logCmd({"/bin/sh", "-c", "kill -TERM $$"}), -SIGTERM);
}

TEST_F(LogCmdTest, StartFailureThrowsAndLogsNothing) {
  // Three ways to fail before the program runs: a path that does not exist, a bare name not found
  // on PATH, and a working directory that is missing although the program is there.
  EXPECT_THROW(Global::logCmd({"/nonexistent/program"}), kv::OsError);
  EXPECT_THROW(Global::logCmd({"kv-no-such-program"}), kv::OsError);
  kv::test::TempDir d;
  EXPECT_THROW(Global::logCmd({"/bin/true"}, d.sub("missing")), kv::OsError);
  EXPECT_TRUE(cap->take().empty());
}

TEST_F(LogCmdTest, MultiUserRunsThroughTheUserAgent) {
  auto ua = std::make_shared<kv::test::FakeUserAgent>();
  kv::test::FakeUaServer server(7, "seven");
  // The command run through the prefix prints this directory as its own, so it has to exist
  // beforehand.
  std::filesystem::create_directories(ua->serverDir(server) + "/world");
  const auto serverDir = std::filesystem::canonical(ua->serverDir(server)).string();

  // Single-user mode: neither the server nor the user agent is involved.
  {
    kv::test::UseUserAgent use(ua, false);
    kv::test::TempDir d;
    const auto real = std::filesystem::canonical(d.path()).string();
    EXPECT_EQ(Global::logCmd({"/bin/sh", "-c", "pwd"}, d.path(), &server), 0);
    EXPECT_EQ(cap->take().at(1), "[Command] Output: " + real + "\n\n");
    EXPECT_TRUE(ua->calls().empty());
  }

  kv::test::UseUserAgent use(ua);
  // The command goes behind the user agent's prefix, which is handed the
  // working directory: the daemon does not enter it itself.
  EXPECT_EQ(Global::logCmd({"/bin/sh", "-c", "pwd; echo \"$KV_MARK\""}, "world", &server), 0);
  // The recorded call holds the server's id, its name and the working directory as given, still
  // relative.
  EXPECT_EQ(ua->callLines(), (Args{"runCmd 7 seven world"}));
  auto lines = cap->take();
  ASSERT_EQ(lines.size(), 2u);
  // Just the start of the prefix and the command's own arguments at the end are compared, which
  // leaves the prefix's script text free to change.
  EXPECT_EQ(lines[0].rfind("[Command] ['/bin/sh', '-c', ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("'/bin/sh', '-c', 'pwd; echo \"$KV_MARK\"']"), std::string::npos)
      << lines[0];
  // The directory shows that the prefix entered it, and the second line that the environment came
  // through as well.
  EXPECT_EQ(lines[1], "[Command] Output: " + serverDir + "/world\nfrom env\n\n");

  // Without a working directory the prefix gets the empty text.
  ua->clearCalls();
  EXPECT_EQ(Global::logCmd({"/bin/sh", "-c", "exit 4"}, std::nullopt, &server), 4);
  // The trailing blank is the separator before the empty directory.
  EXPECT_EQ(ua->callLines(), (Args{"runCmd 7 seven "}));

  // Without a server a command runs directly even in multi-user mode.
  ua->clearCalls();
  // Throws away what the previous run logged, so that index 1 below is this run's output line.
  cap->take();
  EXPECT_EQ(Global::logCmd({"/bin/echo", "direct"}), 0);
  EXPECT_EQ(cap->take().at(1), "[Command] Output: direct\n\n");
  EXPECT_TRUE(ua->calls().empty());

  // A user agent that refuses the request: its OsError reaches the caller.
  ua->fail("runCmd", 2, "no such account");
  // Caught by hand because the code and the text are checked too, and both must be those the agent
  // gave.
  try {
    Global::logCmd({"/bin/true"}, std::nullopt, &server);
    ADD_FAILURE() << "no error";
  } catch (const kv::OsError& e) {
    EXPECT_EQ(e.code(), 2);
    EXPECT_EQ(e.strerror(), "no such account");
  }
}

// Failing is required here: running the command directly instead would bypass the user agent.
// Nothing may be logged either.
TEST_F(LogCmdTest, MultiUserWithoutAUserAgentIsAnError) {
  kv::test::UseUserAgent use(nullptr);
  kv::test::FakeUaServer server(7, "seven");
  EXPECT_THROW(Global::logCmd({"/bin/true"}, std::nullopt, &server), kv::OsError);
  EXPECT_TRUE(cap->take().empty());
}

namespace {

// Expansion depends on settings and on the compiled-once pattern: both are
// put back after each test.
class ExpandTest : public kv::test::LoggingTest {
 protected:
  void SetUp() override {
    LoggingTest::SetUp();
    saved_ = Global::current();
    // A null pattern makes the next expand() compile the current varMatch. Without this a pattern
    // left by an earlier test would be used.
    Global::_reExpand.store(nullptr);
  }
  void TearDown() override {
    Global::apply(saved_);
    // Cleared after the settings are back, so the next compile starts from the restored varMatch.
    Global::_reExpand.store(nullptr);
    LoggingTest::TearDown();
  }
  // With this fixed template the result is the value of A between x and y.
  static std::string x(const kv::CmdVars& vars) { return Global::expand("x{A}y", vars); }

 private:
  kv::GlobalSettings saved_;
};

using kv::CmdVar;

}  // namespace

TEST_F(ExpandTest, Passes) {
  // An unknown name leaves its placeholder standing, whereas an empty value removes it. A value
  // marked as configuration is looked at again in the next pass, and one that names itself ends
  // with the passes instead of looping.
  EXPECT_EQ(x({{"A", "1"}}), "x1y");
  EXPECT_EQ(x({}), "x{A}y");
  EXPECT_EQ(x({{"B", "1"}}), "x{A}y");
  EXPECT_EQ(x({{"A", CmdVar::fromConfig("{B}")}, {"B", "2"}}), "x2y");
  EXPECT_EQ(x({{"A", CmdVar::fromConfig("{A}")}}), "x{A}y");
  EXPECT_EQ(Global::expand("x{a}y", {{"a", "1"}}), "x{a}y");
  EXPECT_EQ(x({{"A", ""}}), "xy");
  EXPECT_EQ(x({{"A", CmdVar()}}), "xy");
  EXPECT_EQ(x({{"A", "\xff"}}), "x\xffy");  // bytes as they are
  EXPECT_EQ(Global::expand("{A}{A}-{B}", {{"A", "a"}, {"B", "b"}}), "aa-b");

  // Two levels of nesting need three passes.
  const kv::CmdVars nested{
      {"A", CmdVar::fromConfig("{B}")}, {"B", CmdVar::fromConfig("{C}")}, {"C", "3"}};
  // The default gives two passes: x{A}y becomes x{B}y, then x{C}y, and there it stops. A third
  // pass turns {C} into 3, and with zero passes nothing is replaced.
  EXPECT_EQ(x(nested), "x{C}y");
  Global::advanced.varExpandRecursion = 3;
  Global::publish();
  EXPECT_EQ(x(nested), "x3y");
  Global::advanced.varExpandRecursion = 0;
  Global::publish();
  EXPECT_EQ(x({{"A", "1"}}), "x{A}y");
}

TEST_F(ExpandTest, OutsideValuesAreNeverExpandedAgain) {
  const kv::CmdVars vars{{"KESTROVANE_DIR", CmdVar::fromConfig("/opt/kv")},
                         {"WORLD", "{KESTROVANE_DIR}"},
                         {"NAME", "KESTROVANE_DIR"}};
  // WORLD's value looks like a placeholder with a known name, yet it survives the second pass
  // because it is not marked as configuration.
  EXPECT_EQ(Global::buildCmd(Global::backupCmd, vars),
            (Args{"/usr/bin/zip", "-qr", "{KESTROVANE_DIR}-tmp.zip", "{KESTROVANE_DIR}"}));
  // Nor do they form a placeholder together with the template around them.
  EXPECT_EQ(Global::expand("{{NAME}}", vars), "{KESTROVANE_DIR}");
  // Values from the configuration do.
  EXPECT_EQ(Global::expand("{{X}}", {{"X", CmdVar::fromConfig("A")}, {"A", "1"}}), "1");
  // The same text is replaced where the template wrote it and kept where WORLD brought it in.
  EXPECT_EQ(Global::expand("{KESTROVANE_DIR}/{WORLD}", vars), "/opt/kv/{KESTROVANE_DIR}");
}

TEST_F(ExpandTest, BadPatternsFromConfiguration) {
  auto cap = capture();
  // The group is left open, so compiling fails. Templates then come back unchanged, and the second
  // call adds no second log line.
  Global::advanced.varMatch = "{([A-Z_]+";
  Global::publish();
  EXPECT_EQ(x({{"A", "1"}}), "x{A}y");
  EXPECT_EQ(x({{"A", "1"}}), "x{A}y");
  auto lines = cap->take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("Failed to compile expression varMatch: ", 0), 0u) << lines[0];

  // The failure is remembered like a compiled pattern, so it has to be cleared before another
  // varMatch can take effect.
  Global::_reExpand.store(nullptr);
  // This one compiles but has no group to take the name from. That shows at the first match, so a
  // template without placeholders still passes.
  Global::advanced.varMatch = "{[A-Z_]+}";
  Global::publish();
  EXPECT_EQ(Global::expand("no placeholder", {}), "no placeholder");
  EXPECT_THROW(x({{"A", "1"}}), kv::RegexError);
}

TEST_F(ExpandTest, ThePatternIsCompiledOnce) {
  EXPECT_EQ(x({{"A", "1"}}), "x1y");
  // Changed after the first use, so the old braces still count and <A> stays plain text.
  Global::advanced.varMatch = "<([A-Z_]+)>";
  Global::publish();
  EXPECT_EQ(Global::expand("x{A}<A>y", {{"A", "1"}}), "x1<A>y");
}

TEST_F(ExpandTest, BuildCmdSplitsBeforeExpanding) {
  // The blank in the value comes in after splitting, so it cannot cut the argument in two. The
  // same holds for quotes and semicolons.
  EXPECT_EQ(Global::buildCmd(Global::backupCmd, {{"WORLD", "my world"}}),
            (Args{"/usr/bin/zip", "-qr", "my world-tmp.zip", "my world"}));
  EXPECT_EQ(Global::buildCmd("run {ARG}", {{"ARG", "a\" ; rm -rf / \"b"}}),
            (Args{"run", "a\" ; rm -rf / \"b"}));
  EXPECT_EQ(Global::buildCmd(Global::backupCmd),
            (Args{"/usr/bin/zip", "-qr", "{WORLD}-tmp.zip", "{WORLD}"}));
  // In a template given to buildCmd a line feed separates arguments as a space does.
  EXPECT_EQ(Global::buildCmd("a\nb"), (Args{"a", "b"}));
  EXPECT_EQ(Global::buildCmd(""), Args{});
  EXPECT_EQ(Global::buildCmd("a\xff"), (Args{"a\xff"}));
  EXPECT_THROW(Global::buildCmd("a\rb"), kv::ValueError);
}
