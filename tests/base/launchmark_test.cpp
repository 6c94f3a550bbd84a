// The launch mark: its text both ways, and its reading from the environment
// a real process was started with.

#include "base/launchmark.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/process.h"
#include "support/files.h"
#include "support/tempdir.h"
#include "support/wait.h"

namespace kv {
namespace {

TEST(LaunchMark, TextBothWays) {
  const std::string l = "0123456789abcdef";
  EXPECT_EQ(launchMarkText({1, 7, l}), "1:7:" + l);
  EXPECT_EQ(launchMarkText({0, 2147483647, l}), "0:2147483647:" + l);
  // One mark has exactly one accepted text. Signs, leading zeros, blanks, capital hex digits and
  // extra parts are refused, and the launch part must have 16 digits. The second number may reach
  // 2147483647, the largest signed 32-bit value; one more is refused rather than wrapped.
  struct Case {
    std::string text;
    std::optional<LaunchMark> mark;
  };
  const std::vector<Case> cases = {
      {"1:7:" + l, LaunchMark{1, 7, l}},
      {"0:0:" + l, LaunchMark{0, 0, l}},
      {"12:2147483647:" + l, LaunchMark{12, 2147483647, l}},
      {"", std::nullopt},
      {"1", std::nullopt},
      {"1:7", std::nullopt},
      {"1:7:", std::nullopt},
      {"1:", std::nullopt},
      {":7:" + l, std::nullopt},
      {"1:7:8", std::nullopt},
      {"1:7:0123456789ABCDEF", std::nullopt},
      {"1:7:0123456789abcde", std::nullopt},
      {"1:7:0123456789abcdef0", std::nullopt},
      {"1:7:" + l + ":1", std::nullopt},
      {"-1:7:" + l, std::nullopt},
      {"+1:7:" + l, std::nullopt},
      {"01:7:" + l, std::nullopt},
      {" 1:7:" + l, std::nullopt},
      {"1:7:" + l + " ", std::nullopt},
      {"1:2147483648:" + l, std::nullopt},
      {"1:99999999999:" + l, std::nullopt},
      {"a:7:" + l, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseLaunchMark(c.text), c.mark) << "'" << c.text << "'";
}

// Each launch draws a launch part of its own.
TEST(LaunchMark, EachLaunchIsMarkedApart) {
  // Both calls get the same numbers, so the launch part alone can tell the two marks apart.
  const LaunchMark a = newLaunchMark(3, 9);
  const LaunchMark b = newLaunchMark(3, 9);
  EXPECT_EQ(a.daemon, 3);
  EXPECT_EQ(a.server, 9);
  EXPECT_NE(a.launch, b.launch);
  EXPECT_EQ(parseLaunchMark(launchMarkText(a)), a);
}

// A process with `env` as its whole environment, held until the end. The
// spawn may return while the program's execution is still being set up,
// before the system shows its arguments and environment.
Process holding(const Environment& env) {
  // Callers kill and wait for the process themselves; the 60 seconds limit how long one left
  // behind by a failed test can live.
  SpawnOptions o;
  o.argv = {"/bin/sleep", "60"};
  o.env = env;
  o.in = Stdio::Null;
  o.out = Stdio::Null;
  Process p = Process::spawn(o);
  const std::string at = "/proc/" + std::to_string(p.pid());
  // A file that cannot be read yet counts as empty, so polling goes on. With an empty env the
  // environ file stays empty for good, so waiting for it would run into the time limit; cmdline
  // alone decides then.
  EXPECT_TRUE(test::waitUntil([&] {
    return !test::readFile(at + "/cmdline").valueOr("").empty() &&
           (env.empty() || !test::readFile(at + "/environ").valueOr("").empty());
  }));
  return p;
}

TEST(LaunchMark, ReadFromTheEnvironmentAProcessWasStartedWith) {
  struct Case {
    const char* name;
    Environment env;
    std::optional<LaunchMark> mark;
  };
  // Puts the mark some 100000 bytes into the environment, so a reader that stops after one small
  // buffer misses it. Linux limits a single string to 128 KiB with the usual 4 KiB pages, so a
  // much larger value would make the start itself fail.
  const std::string big(100000, 'x');
  const std::vector<Case> cases = {
      {"the mark alone",
       {{kLaunchMarkEnv, "3:9:0123456789abcdef"}},
       LaunchMark{3, 9, "0123456789abcdef"}},
      {"among others, after a long one",
       {{"A", big}, {kLaunchMarkEnv, "1:7:0123456789abcdef"}, {"Z", "1"}},
       LaunchMark{1, 7, "0123456789abcdef"}},
      {"none", {{"PATH", "/bin"}}, std::nullopt},
      {"an empty environment", {}, std::nullopt},
      {"an ill-formed mark", {{kLaunchMarkEnv, "1:7:0123456789abcdefx"}}, std::nullopt},
      {"a name that only begins like it",
       {{std::string(kLaunchMarkEnv) + "X", "1:7:0123456789abcdef"}},
       std::nullopt},
      {"a value that only holds it",
       {{"OTHER", std::string(kLaunchMarkEnv) + "=1:7:0123456789abcdef"}},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Process p = holding(c.env);
    EXPECT_EQ(readLaunchMark(p.pid()), c.mark);
    p.kill();
    p.wait();
  }
}

TEST(LaunchMark, AProcessThatIsGoneCannotBeRead) {
  Process p = holding({{kLaunchMarkEnv, "1:7:0123456789abcdef"}});
  const pid_t pid = p.pid();
  p.kill();
  // Until it is waited for, a killed child remains as a zombie and keeps its /proc entry, so the
  // read below has to come after this.
  p.wait();
  EXPECT_THROW(readLaunchMark(pid), OsError);
  // The temporary directory lives until the end of the full expression, so its path stays valid
  // during the call.
  EXPECT_THROW(readLaunchMark(pid, test::TempDir().path()), OsError);
}

}  // namespace
}  // namespace kv
