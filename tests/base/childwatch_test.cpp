// ChildWatch with real children on a loop of the test's own: how a run
// ends (exit with its pipes closed, exit with a left-behind process holding
// them, the time-out), what is kept of a flood, and a watch dropped early.

#include "base/childwatch.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "base/eventloop.h"
#include "support/tempdir.h"

namespace kv {
namespace {

using namespace std::chrono_literals;

// Whether a process of group `pgid` still runs (zombies do not count).
bool groupRuns(int pgid) {
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(e.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    int ppid = 0, group = 0;
    rest >> state >> ppid >> group;
    if (group == pgid && state != 'Z') return true;
  }
  return false;
}

class ChildWatchTest : public ::testing::Test {
 protected:
  Process sh(const std::string& body) {
    SpawnOptions o;
    o.argv = {"/bin/sh", "-c", body};
    o.env = Environment{{"PATH", "/usr/bin:/bin"}};
    o.setsid = true;
    return Process::spawn(o);
  }
  // Watches the child and plays the loop until the run has ended.
  std::optional<ChildWatch::Result> run(Process p, ChildWatch::Options o) {
    std::optional<ChildWatch::Result> got;
    watch = ChildWatch::start(loop, std::move(p), o, [&](ChildWatch::Result& r) { got = r; });
    if (!play([&] { return got.has_value(); })) ADD_FAILURE() << "the run did not end";
    return got;
  }
  bool play(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      loop.runOnce(20);
    }
    return true;
  }
  int pidIn(const std::string& file) {
    int pid = 0;
    std::ifstream(file) >> pid;
    return pid;
  }

  EventLoop loop;
  std::shared_ptr<ChildWatch> watch;
  test::TempDir tmp;
};

TEST_F(ChildWatchTest, HowARunEnds) {
  struct Case {
    const char* what;
    std::string body;
    std::optional<int> status;  // none: killed at the time-out
    std::string out;
    std::string err;
  };
  const std::string bg = tmp.sub("bg.pid");
  const std::vector<Case> cases = {
      {"exit 0", "echo out; echo err >&2", 0, "out\n", "err\n"},
      {"a status", "printf x; exit 7", 7, "x", ""},
      {"a signal", "kill -TERM $$", -15, "", ""},
      {"pipes closed early, then the exit", "exec >&- 2>&-; sleep 0.3; exit 4", 4, "", ""},
      // The left-behind process would hold the pipes for 30 s.
      {"a process left behind", "echo $$ > " + bg + "; echo early; sleep 30 & exit 0", 0, "early\n",
       ""},
      {"the time-out", "echo $$ > " + bg + "; echo started; sleep 30", std::nullopt, "started\n",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(bg);
    ChildWatch::Options o;
    o.timeout = 3000ms;
    o.exitGrace = 300ms;
    const auto got = run(sh(c.body), o);
    ASSERT_TRUE(got);
    if (c.status) {
      ASSERT_TRUE(got->status);
      EXPECT_EQ(got->status->returnCode(), *c.status);
    } else {
      EXPECT_FALSE(got->status);
    }
    EXPECT_EQ(got->out, c.out);
    EXPECT_EQ(got->err, c.err);
    if (const int pid = pidIn(bg); pid > 1) {
      if (!c.status) {
        EXPECT_TRUE(play([&] { return !groupRuns(pid); }, 5s)) << "killed with its group";
      }
      ::kill(-pid, SIGKILL);
    }
  }
}

TEST_F(ChildWatchTest, EachStreamKeepsItsBoundAndTheRestIsRead) {
  ChildWatch::Options o;
  o.maxKeep = 100000;
  // 3 MB on each stream: a child blocked on a full pipe would never end.
  const auto got = run(sh("head -c 3000000 /dev/zero; head -c 3000000 /dev/zero >&2; exit 5"), o);
  ASSERT_TRUE(got && got->status);
  EXPECT_EQ(got->status->returnCode(), 5);
  EXPECT_EQ(got->out, std::string(100000, '\0'));
  EXPECT_EQ(got->err, std::string(100000, '\0'));
  EXPECT_EQ(got->outDropped, 2900000u);
  EXPECT_EQ(got->errDropped, 2900000u);
}

TEST_F(ChildWatchTest, DroppedBeforeTheEndKillsTheChildAndCallsNothing) {
  const std::string pidFile = tmp.sub("pid");
  bool called = false;
  watch = ChildWatch::start(loop, sh("echo $$ > " + pidFile + "; sleep 30"), {},
                            [&](ChildWatch::Result&) { called = true; });
  ASSERT_TRUE(play([&] { return pidIn(pidFile) > 1; }));
  const int pid = pidIn(pidFile);
  watch.reset();
  EXPECT_EQ(loop.size(), 0u);
  EXPECT_TRUE(play([&] { return !groupRuns(pid); }, 5s));
  EXPECT_FALSE(called);
}

TEST_F(ChildWatchTest, TheOwnerMayLetGoInsideDone) {
  bool called = false;
  watch = ChildWatch::start(loop, sh("echo hi"), {}, [&](ChildWatch::Result& r) {
    watch.reset();
    called = r.out == "hi\n";
  });
  ASSERT_TRUE(play([&] { return called; }));
  EXPECT_EQ(loop.size(), 0u);
}

}  // namespace
}  // namespace kv
