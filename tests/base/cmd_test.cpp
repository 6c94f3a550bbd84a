#include "base/cmdtemplate.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/globals.h"
#include "logging_capture.h"
#include "support/tempdir.h"

using kv::Global;
using Args = std::vector<std::string>;

TEST(SplitCommand, Table) {
  struct Case {
    std::string tmpl;
    Args args;
  };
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
  for (std::string bad : {std::string("a\rb"), std::string("a\r b"), std::string("\r\rx"),
                          std::string("a\0b", 3), std::string("\"\0\"", 3)}) {
    EXPECT_THROW(kv::splitCommand(bad), kv::ValueError) << bad;
  }
}

namespace {

class LogCmdTest : public kv::test::LoggingTest {
 protected:
  void SetUp() override {
    LoggingTest::SetUp();
    saved_ = Global::current();
    Global::env = {{"PATH", "/usr/bin:/bin"}, {"KV_MARK", "from env"}};
    Global::publish();
    cap = capture();
  }
  void TearDown() override {
    Global::apply(saved_);
    LoggingTest::TearDown();
  }
  std::shared_ptr<kv::test::CaptureHandler> cap;

 private:
  kv::GlobalSettings saved_;
};

// Stands in for the server object: the "user agent program" is a shell that
// reports where it runs and what it was given.
class FakeServer : public kv::UserAgentTarget {
 public:
  Args userAgentRunCmd(const std::string& cwd) const override {
    return {"/bin/sh", "-c", "echo \"pwd=$(pwd)\"; printf '<%s>' \"$@\"", "ua", "kv7", cwd, "run"};
  }
};

}  // namespace

TEST_F(LogCmdTest, QuietSuccessLogsNothing) {
  EXPECT_EQ(Global::logCmd({"/bin/true"}), 0);
  EXPECT_TRUE(cap->take().empty());
}

TEST_F(LogCmdTest, OutputAndErrorLines) {
  EXPECT_EQ(Global::logCmd({"/bin/sh", "-c", "echo only err >&2; exit 3"}), 3);
  EXPECT_EQ(cap->take(), (Args{"[Command] ['/bin/sh', '-c', 'echo only err >&2; exit 3']\n",
                               "[Command] Error: only err\n\n"}));
  EXPECT_EQ(cap->levels, (std::vector<int>{kv::logging::DEBUG, kv::logging::WARN}));

  cap->levels.clear();
  EXPECT_EQ(Global::logCmd({"/bin/sh", "-c", "echo \"$KV_MARK\"; echo e >&2"}), 0);
  EXPECT_EQ(cap->take(), (Args{"[Command] ['/bin/sh', '-c', 'echo \"$KV_MARK\"; echo e >&2']\n",
                               "[Command] Output: from env\n\n", "[Command] Error: e\n\n"}));
  EXPECT_EQ(cap->levels,
            (std::vector<int>{kv::logging::DEBUG, kv::logging::DEBUG, kv::logging::WARN}));
}

TEST_F(LogCmdTest, LargeOutputOnBothStreams) {
  EXPECT_EQ(Global::logCmd({"/bin/sh", "-c",
                            "head -c 2000000 /dev/zero | tr '\\0' o & "
                            "head -c 2000000 /dev/zero | tr '\\0' e >&2; wait"}),
            0);
  auto lines = cap->take();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].size(), std::string("[Command] Output: \n").size() + 2000000);
  EXPECT_EQ(lines[2].size(), std::string("[Command] Error: \n").size() + 2000000);
}

TEST_F(LogCmdTest, StdinIsNullAndCwdIsUsed) {
  kv::test::TempDir d;
  const auto real = std::filesystem::canonical(d.path()).string();
  EXPECT_EQ(Global::logCmd({"/bin/sh", "-c", "cat; pwd"}, d.path()), 0);
  EXPECT_EQ(cap->take().at(1), "[Command] Output: " + real + "\n\n");
}

TEST_F(LogCmdTest, KilledChildGivesTheNegatedSignal) {
  EXPECT_EQ(Global::logCmd({"/bin/sh", "-c", "kill -TERM $$"}), -SIGTERM);
}

TEST_F(LogCmdTest, StartFailureThrowsAndLogsNothing) {
  EXPECT_THROW(Global::logCmd({"/nonexistent/program"}), kv::OsError);
  EXPECT_THROW(Global::logCmd({"kv-no-such-program"}), kv::OsError);
  kv::test::TempDir d;
  EXPECT_THROW(Global::logCmd({"/bin/true"}, d.sub("missing")), kv::OsError);
  EXPECT_TRUE(cap->take().empty());
}

TEST_F(LogCmdTest, MultiUserRunsThroughTheUserAgent) {
  kv::test::TempDir d;
  FakeServer server;
  const auto here = std::filesystem::current_path().string();

  // Single-user mode: the server is not involved.
  EXPECT_EQ(Global::logCmd({"/bin/echo", "hi"}, d.path(), &server), 0);
  EXPECT_EQ(cap->take().at(1), "[Command] Output: hi\n\n");

  Global::multiuser = true;
  Global::publish();
  EXPECT_EQ(Global::logCmd({"/bin/echo", "hi"}, d.path(), &server), 0);
  auto lines = cap->take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "[Command] ['/bin/sh', '-c', 'echo \"pwd=$(pwd)\"; printf \\'<%s>\\' \"$@\"', "
            "'ua', 'kv7', '" +
                d.path() + "', 'run', '/bin/echo', 'hi']\n");
  EXPECT_EQ(lines[1],
            "[Command] Output: pwd=" + here + "\n<kv7><" + d.path() + "><run></bin/echo><hi>\n");

  // Without a server a command runs directly even in multi-user mode.
  EXPECT_EQ(Global::logCmd({"/bin/echo", "direct"}), 0);
  EXPECT_EQ(cap->take().at(1), "[Command] Output: direct\n\n");
}
