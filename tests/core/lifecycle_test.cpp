// Autostart queue, shut-down and signal handling of the core, driven by
// calling the timer callbacks directly (no timed waits).

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/exitpath.h"
#include "core/fakeserver.h"
#include "core/minebridge.h"

namespace kv {
namespace {

using test::FakeFactory;
using test::FakeServer;

// Steps a MinecraftBridge through autostart and shut-down by hand, so that the effect of one tick
// or one loop turn can be checked on its own. Servers reach the bridge in two ways: as rows in the
// fake factory, which builds them when the autostart queue asks for their id, or as FakeServer
// objects handed to registerServer(). A shut-down runs from the request flag doQuit, through
// turn() and quit(), which set quitting and ask the servers to stop, to _checkQuit(), which drops
// stopped servers and ends the process when none is left.
struct Lifecycle : ::testing::Test {
  Lifecycle()
      : bridge("/b", "bin", "data", "servers", "jar", UniqueFd(), false, 750, ""),
        factory(std::make_shared<FakeFactory>()) {
    // Must come before a test queues an id: the servers checked through made() come from this
    // factory.
    bridge.setServerFactory(factory);
  }
  // Gives the first server the factory built for this id, or null when it built none, so check the
  // result before using it.
  std::shared_ptr<FakeServer> made(int id) {
    for (auto& s : factory->made)
      if (s->id() == id) return s;
    return nullptr;
  }
  MinecraftBridge bridge;
  std::shared_ptr<FakeFactory> factory;
};

TEST_F(Lifecycle, FreshCoreIsIdle) {
  EXPECT_TRUE(bridge.kvServers.empty());
  EXPECT_TRUE(bridge.loadingServers.empty());
  EXPECT_TRUE(bridge.autostart.empty());
  EXPECT_FALSE(bridge.doQuit);
  EXPECT_FALSE(bridge.quitting);
  EXPECT_FALSE(bridge.autostartTimer.started());
  EXPECT_EQ(bridge.autostartTimer.interval(), 750);
}

TEST_F(Lifecycle, AutostartStartsOneServerPerTickInQueueOrder) {
  for (int id : {3, 5, 9}) factory->rows[id] = FakeFactory::Row::Valid;
  bridge.autostart = {3, 5, 9};
  bridge.autostartTimer.start();
  std::vector<int> started;
  for (int tick = 0; tick < 3; ++tick) {
    bridge.checkAutostart();
    // The factory's list keeps servers from earlier ticks, so those already noted are skipped.
    // Tick 0 adds 3, tick 1 adds 5 and tick 2 adds 9, which makes the order of starts visible.
    for (auto& s : factory->made)
      if (s->starts == 1 && std::find(started.begin(), started.end(), s->id()) == started.end())
        started.push_back(s->id());
    EXPECT_EQ(started.size(), static_cast<std::size_t>(tick + 1));
  }
  EXPECT_EQ(started, (std::vector<int>{3, 5, 9}));
  // The third tick took the last id, yet the timer still runs: it stops at a tick that finds
  // nothing to take.
  EXPECT_TRUE(bridge.autostartTimer.started());
  bridge.checkAutostart();  // the fourth tick finds the queue empty
  EXPECT_FALSE(bridge.autostartTimer.started());
}

TEST_F(Lifecycle, AutostartSkipsWhatCannotStartAndKeepsItsPace) {
  factory->rows[2] = FakeFactory::Row::OtherDaemon;  // 3 has no row
  factory->rows[4] = FakeFactory::Row::Valid;
  // An id that cannot start still uses up its tick: {2, 3, 4} becomes {3, 4}, then {4}, and 4
  // starts on the third call, not the first.
  bridge.autostart = {2, 3, 4};
  bridge.checkAutostart();  // 2: not usable
  EXPECT_EQ(bridge.autostart, (std::deque<int>{3, 4}));
  bridge.checkAutostart();  // 3: gone from the database
  EXPECT_EQ(bridge.autostart, std::deque<int>{4});
  bridge.checkAutostart();  // 4 follows one tick later
  ASSERT_NE(made(4), nullptr);
  EXPECT_EQ(made(4)->starts, 1);
  EXPECT_EQ(bridge.kvServers.count(2), 0u);
  EXPECT_EQ(bridge.kvServers.count(4), 1u);
}

TEST_F(Lifecycle, OnlyAutostartValuesOneAndTrueStart) {
  for (const char* v : {"1", "true"}) {
    auto s = std::make_shared<FakeServer>(6);
    s->autostartValue = v;
    // The factory has no row for 6, so the registered object is what gets started. Registering 6
    // again replaces the server of the round before.
    bridge.registerServer(s);
    bridge.autostart = {6};
    bridge.checkAutostart();
    EXPECT_EQ(s->starts, 1) << v;
  }
  // A flag that became "0" before its turn, and other texts: loaded, not started.
  for (const char* v : {"0", "", "yes", "True", "2"}) {
    auto s = std::make_shared<FakeServer>(6);
    s->autostartValue = v;
    bridge.registerServer(s);
    bridge.autostart = {6};
    bridge.checkAutostart();
    EXPECT_EQ(s->starts, 0) << v;
  }
}

TEST_F(Lifecycle, QuittingEmptiesTheAutostartQueueAtTheNextTick) {
  factory->rows[1] = FakeFactory::Row::Valid;
  bridge.autostart = {1, 2};
  bridge.autostartTimer.start();
  // Set directly instead of through quit(), so that checkAutostart() alone is responsible for
  // emptying the queue.
  bridge.quitting = true;
  bridge.checkAutostart();
  EXPECT_TRUE(bridge.autostart.empty());
  EXPECT_FALSE(bridge.autostartTimer.started());
  // The queued ids are dropped without a database lookup, even for 1, which has a valid row.
  EXPECT_EQ(factory->blockingQueries, 0);
}

TEST_F(Lifecycle, QuitAsksEveryServerToStopEvenWhenOneFails) {
  auto a = std::make_shared<FakeServer>(1);
  auto b = std::make_shared<FakeServer>(2);
  auto c = std::make_shared<FakeServer>(3);
  // The exception must stay inside quit(). If it escaped, servers not yet asked would keep running
  // and this test would fail at the call.
  b->onStop = [](FakeServer&) { throw std::runtime_error("stop failed"); };
  for (auto& s : {a, b, c}) bridge.registerServer(s);
  bridge.quit();
  EXPECT_TRUE(bridge.quitting);
  for (auto& s : {a, b, c}) {
    EXPECT_TRUE(s->quitting()) << s->id();
    EXPECT_EQ(s->stops, 1) << s->id();
  }
}

TEST_F(Lifecycle, QuitCheckRemovesOnlyStoppedServersWithoutRunningScripts) {
  auto stopped = std::make_shared<FakeServer>(1);
  auto stopping = std::make_shared<FakeServer>(2);
  stopping->stateValue = "stopping";
  auto scripting = std::make_shared<FakeServer>(3);
  // Server 3 keeps the same default state as server 1, so the live script is the one thing that
  // holds it back.
  scripting->scriptAlive = true;
  for (auto& s : {stopped, stopping, scripting}) bridge.registerServer(s);
  bridge.quitting = true;
  bridge._checkQuit();  // does not exit: two servers are left
  EXPECT_EQ(bridge.kvServers.count(1), 0u);
  EXPECT_EQ(bridge.kvServers.count(2), 1u);
  EXPECT_EQ(bridge.kvServers.count(3), 1u);
}

// Runs body in a child; returns its exit status and what it printed.
std::pair<int, std::string> inChild(const std::function<void()>& body) {
  int p[2];
  EXPECT_EQ(::pipe(p), 0);
  // Output still buffered at the fork would be copied into the child and could be printed a second
  // time, into the pipe.
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    ::dup2(p[1], 1);
    // The body is expected to end the process itself; status 99 tells the caller that it returned
    // instead.
    body();
    ::_exit(99);
  }
  ::close(p[1]);
  // The pipe is read to its end before the wait, since a child that fills it would otherwise block
  // while the parent waits for its exit.
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Death by a signal comes back as a negative number, such as -9 for SIGKILL, so it cannot pass
  // for an exit status.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status), out};
}

TEST_F(Lifecycle, QuitCheckEndsTheProcessWithZeroOnceNoServerIsLeft) {
  auto [code, out] = inChild([this] {
    // Added inside the child, so the handler is not left behind in the test process.
    addExitHandler([] { std::printf("exit handlers ran\n"); });
    auto s = std::make_shared<FakeServer>(1);
    s->stateValue = "running";
    bridge.registerServer(s);
    bridge.quit();
    bridge._checkQuit();  // still running: stays
    std::printf("still alive\n");
    // The fake does not stop by itself after quit(); the test picks the moment at which the last
    // server counts as stopped.
    s->stateValue = "stopped";
    bridge._checkQuit();
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out, "still alive\nexit handlers ran\n");
}

TEST_F(Lifecycle, SignalOnlyRequestsTheShutDownWhichTheLoopStartsOnce) {
  auto s = std::make_shared<FakeServer>(1);
  s->stateValue = "running";
  bridge.registerServer(s);
  std::fflush(stdout);
  bridge.sighandler(SIGTERM);
  EXPECT_TRUE(bridge.doQuit);
  EXPECT_FALSE(bridge.quitting);
  EXPECT_EQ(s->stops, 0) << "the handler stops nothing itself";
  bridge.turn();
  EXPECT_TRUE(bridge.quitting);
  // turn() takes the request back once it has acted on it, and from then on quitting carries the
  // shut-down.
  EXPECT_FALSE(bridge.doQuit);
  EXPECT_EQ(s->stops, 1);
  bridge.sighandler(SIGINT);  // a second request during the shut-down
  bridge.turn();
  EXPECT_TRUE(bridge.doQuit) << "stays set; the loop does not act on it again";
  EXPECT_EQ(s->stops, 1);
}

}  // namespace
}  // namespace kv
