// ChildGroup: a command's whole group ends with its handle and with the
// daemon's shut-down, and its processes die with the process that started
// them, even when the thread that asked for them has ended.

#include "base/childgroup.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/globals.h"
#include "base/unique_fd.h"
#include "base/useragent.h"
#include "support/fake_useragent.h"
#include "support/files.h"
#include "support/tempdir.h"
#include "support/wait.h"

namespace kv {
namespace {

using namespace std::chrono_literals;

SpawnOptions shell(const std::string& script) {
  SpawnOptions o;
  o.argv = {"/bin/sh", "-c", script};
  o.in = Stdio::Null;
  o.out = Stdio::Null;
  o.err = Stdio::Null;
  return o;
}

using kv::test::readFile;

pid_t pidIn(const std::string& file) {
  pid_t pid = 0;
  EXPECT_TRUE(test::waitUntil([&] {
    const std::string s = readFile(file).valueOr("");
    if (s.empty() || s.back() != '\n') return false;
    pid = std::stoi(s);
    return true;
  }));
  return pid;
}

// Gone, or a zombie nobody of ours reaps (a process of another parent).
bool gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  const auto paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
}

TEST(ChildGroup, DroppingTheHandleEndsTheWholeGroup) {
  test::TempDir tmp;
  const std::string mark = tmp.sub("pid");
  pid_t grandchild = 0;
  {
    ChildGroup g = ChildGroup::start(shell("sleep 300 & echo $! > " + mark + "; wait"));
    grandchild = pidIn(mark);
    ASSERT_GT(grandchild, 1);
  }
  EXPECT_TRUE(test::waitUntil([&] { return gone(grandchild); }));
  EXPECT_TRUE(test::waitUntil([] { return childgroups::alive() == 0; }));
}

TEST(ChildGroup, ShutDownKillsWhatIgnoresTerm) {
  test::TempDir tmp;
  const std::string mark = tmp.sub("ready");
  ChildGroup g = ChildGroup::start(shell("trap '' TERM; echo $$ > " + mark + "; sleep 300"));
  pidIn(mark);
  EXPECT_EQ(childgroups::alive(), 1u);
  childgroups::endAll(200ms);
  EXPECT_TRUE(test::waitUntil([] { return childgroups::alive() == 0; }));
  // The owner sees the leader's end: by SIGKILL, the TERM ignored.
  const auto st = g.tryWait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->returnCode(), -SIGKILL);
}

TEST(ChildGroup, OutlivesTheThreadThatStartedIt) {
  std::optional<ChildGroup> g;
  std::thread([&] { g.emplace(ChildGroup::start(shell("exec sleep 300"))); }).join();
  ASSERT_TRUE(g && g->valid());
  // A parent-death signal tied to the ended thread would have killed it.
  EXPECT_FALSE(g->waitFor(300ms));
  g.reset();
  EXPECT_TRUE(test::waitUntil([] { return childgroups::alive() == 0 && keptChildren() == 0; }));
}

TEST(ChildGroup, DiesWithTheProcessThatStartedIt) {
  test::TempDir tmp;
  const std::string mark = tmp.sub("pid");
  // A stand-in daemon: starts a command and is killed with SIGKILL.
  const pid_t daemon = ::fork();
  ASSERT_GE(daemon, 0);
  if (daemon == 0) {
    try {
      // The script and what it started.
      ChildGroup g = ChildGroup::start(shell("sleep 300 & echo $$ $! > " + mark + "; wait"));
      ::pause();
    } catch (...) {
    }
    ::_exit(1);
  }
  const pid_t command = pidIn(mark);
  ASSERT_GT(command, 1);
  const std::string text = readFile(mark);
  const pid_t started = std::stoi(text.substr(text.find(' ') + 1));
  ASSERT_GT(started, 1);
  ::kill(daemon, SIGKILL);
  int st = 0;
  ::waitpid(daemon, &st, 0);
  EXPECT_TRUE(test::waitUntil([&] { return gone(command) && gone(started); }));
}

// Where a fork handler of this process writes a byte in each child that a
// fork() makes; -1: nowhere.
std::atomic<int> gForkHandlerOut{-1};

// The guardian and its command are made without the fork handlers of the
// process: in the child of a threaded program only async-signal-safe code
// may run, and a handler may wait for a lock that another thread held at
// the fork.
TEST(ChildGroup, NoForkHandlerRunsInItsProcesses) {
  static std::once_flag once;
  std::call_once(once, [] {
    ::pthread_atfork(nullptr, nullptr, [] {
      const int fd = gForkHandlerOut.load();
      if (fd >= 0) [[maybe_unused]]
        auto n = ::write(fd, "x", 1);
    });
  });
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  UniqueFd in(fds[0]), out(fds[1]);
  gForkHandlerOut = out.get();
  ChildGroup g = ChildGroup::start(shell("exit 0"));
  EXPECT_EQ(g.wait().returnCode(), 0);
  gForkHandlerOut = -1;
  char buf[16];
  EXPECT_EQ(::read(in.get(), buf, sizeof buf), -1) << "a fork handler ran in a child";
}

TEST(ChildGroup, TheOwnerSeesHowTheCommandEnded) {
  for (const auto& [script, code] : std::vector<std::pair<std::string, int>>{
           {"exit 3", 3}, {"kill -TERM $$", -SIGTERM}, {"exit 0", 0}}) {
    ChildGroup g = ChildGroup::start(shell(script));
    EXPECT_EQ(g.wait().returnCode(), code) << script;
  }
  SpawnOptions o = shell("echo out; echo err >&2");
  o.out = Stdio::Pipe;
  o.err = Stdio::Pipe;
  ChildGroup g = ChildGroup::start(o);
  const Collected c = collect(g);
  EXPECT_EQ(c.out, "out\n");
  EXPECT_EQ(c.err, "err\n");
  EXPECT_EQ(c.status->returnCode(), 0);
}

TEST(ChildGroup, AStartThatFailsLeavesNothing) {
  SpawnOptions o = shell("true");
  o.cwd = "/nonexistent/dir";
  EXPECT_THROW(ChildGroup::start(o), OsError);
  o.cwd.clear();
  o.argv = {"/nonexistent/program"};
  EXPECT_THROW(ChildGroup::start(o), OsError);
  EXPECT_EQ(childgroups::alive(), 0u);
  EXPECT_TRUE(test::waitUntil([] { return keptChildren() == 0; }));
}

// The test's process as a daemon that is not root (its effective id
// nobody's while it lives, when the test runs as root).
struct NotRoot {
  const bool wasRoot = ::geteuid() == 0;
  NotRoot() {
    if (wasRoot) {
      EXPECT_EQ(::seteuid(65534), 0);
    }
  }
  ~NotRoot() {
    if (wasRoot) {
      EXPECT_EQ(::seteuid(0), 0);
    }
  }
};

// A daemon that is not root ends a server's command group through the user
// agent. A run of the agent that stalls holds up neither the end that asked
// for it nor the end of another group: no run is made under the registry's
// lock or on the caller's thread.
TEST(ChildGroup, AStalledRunOfTheUserAgentHoldsUpNoOtherEnd) {
  const NotRoot notRoot;
  auto fake = std::make_shared<test::FakeUserAgent>();
  const DummyServer server(7, "s7");
  ChildGroup a = ChildGroup::start(shell("exec sleep 300"), &server);
  ChildGroup b = ChildGroup::start(shell("exec sleep 300"), &server);
  const std::string pa = std::to_string(a.pid()), pb = std::to_string(b.pid());
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  // Every request for group a waits until the test lets it go.
  fake->onEnter = [&](const test::FakeUserAgent::Call& c) {
    if (c.args.empty() || c.args[0] != pa) return;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
  };
  auto signalled = [&](const std::string& pgid) {
    for (const auto& c : fake->calls())
      if (!c.args.empty() && c.args[0] == pgid) return true;
    return false;
  };
  Global::ua = fake;
  std::atomic<bool> aEnded{false};
  std::thread ta([&] {
    a.end(10s);
    aEnded = true;
  });
  EXPECT_TRUE(test::waitUntil([&] { return signalled(pa); }));
  // The end of a returns while the agent's run for it stalls...
  EXPECT_TRUE(test::waitUntil([&] { return aEnded.load(); }));
  std::thread tb([&] { b.end(10s); });
  // ... and b's request is made meanwhile.
  EXPECT_TRUE(test::waitUntil([&] { return signalled(pb); }));
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ta.join();
  tb.join();
  EXPECT_TRUE(test::waitUntil([] { return childgroups::alive() == 0; }));
  // Asked for as a group, SIGTERM first.
  const auto calls = fake->callsOf("terminateGroup");
  EXPECT_EQ(calls.size(), 2u) << testing::PrintToString(fake->callLines());
  Global::ua.reset();
}

}  // namespace
}  // namespace kv
