// Server instances in the real core: the factory the daemon installs, the
// registry that keeps the valid instances a load returns, the poller that
// watches an instance's pipe, and an instance that learns from a refreshed
// row that it belongs to another daemon.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/globals.h"
#include "base/timer.h"
#include "core/core_fixture.h"
#include "core/minebridge.h"
#include "db/dbthread.h"
#include "db/kvdb.h"
#include "instance/kvinstance.h"
#include "instance/kvinstance_factory.h"
#include "support/leftovers.h"
#include "support/log_capture.h"
#include "support/tempdir.h"

namespace kv {
namespace {

class InstanceRegistry : public test::CoreDbTest {
 protected:
  void SetUp() override {
    CoreDbTest::SetUp();
    exec(
        "insert into `server` (`id`,`name`,`dir`,`daemon_id`,`jarfile`,`autostart`,`suspended`)"
        " values (7,'a','s7',1,'game.jar','1',0),(8,'b','s8',2,'game.jar','1',0)");
    makeBridge();
  }
};

TEST_F(InstanceRegistry, LoadsKeepOnlyValidInstances) {
  auto s = bridge->serverById(7, true);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(bridge->kvServers.at(7), s);
  EXPECT_EQ(bridge->serverById(8, true), nullptr);
  EXPECT_FALSE(bridge->kvServers.count(8));
  EXPECT_TRUE(log->contains("INFO server 8: Server does not belong to this daemon (2 != 1)"));

  bool answered = false;
  MinecraftBridge::ServerPtr got = s;
  bridge->loadServer(8, [&](MinecraftBridge::ServerPtr p) {
    answered = true;
    got = p;
  });
  ASSERT_TRUE(pump([&] { return answered; }));
  EXPECT_EQ(got, nullptr);
  EXPECT_FALSE(bridge->kvServers.count(8));

  // A second valid instance of the same id replaces the first.
  bridge->kvServers.erase(7);
  answered = false;
  bridge->loadServer(7, [&](MinecraftBridge::ServerPtr p) {
    answered = true;
    got = p;
  });
  ASSERT_TRUE(pump([&] { return answered; }));
  ASSERT_NE(got, nullptr);
  EXPECT_NE(got, s);
  EXPECT_EQ(bridge->kvServers.at(7), got);
  EXPECT_TRUE(std::filesystem::is_directory(tmp.sub("servers/s7")));
  EXPECT_FALSE(std::filesystem::exists(tmp.sub("servers/s8")));
}

TEST_F(InstanceRegistry, InstancePipeIsWatchedByTheCore) {
  auto s = std::dynamic_pointer_cast<MinecraftInstance>(bridge->serverById(7, true));
  ASSERT_NE(s, nullptr);
  SpawnOptions o;
  o.argv = {"sleep", "30"};
  o.setsid = true;
  o.in = Stdio::Pipe;
  Process p = Process::spawn(o);
  const pid_t pid = p.pid();
  const int out = p.stdoutFd();
  const int in = p.stdinFd();
  s->attachProcess(std::move(p));  // registers the output
  EXPECT_TRUE(bridge->pollWatching(out));
  s->host().pollRegisterOut(in, 7);  // what a stalled input queue asks for
  EXPECT_TRUE(bridge->pollWatching(in));
  s->regOut = true;
  s->unregister();
  EXPECT_FALSE(bridge->pollWatching(out));
  ::kill(pid, SIGKILL);
  s->dropProcess();  // takes the input registration too
  EXPECT_FALSE(bridge->pollWatching(in));
}

TEST_F(InstanceRegistry, RowOfAnotherDaemonOnARegisteredInstanceRemovesIt) {
  auto s = std::dynamic_pointer_cast<MinecraftInstance>(bridge->serverById(7, true));
  ASSERT_NE(s, nullptr);
  exec("update `server` set `daemon_id`=3 where `id`=7");
  bool refreshed = false;
  MinecraftInstance::loadCb(7, [&, s](KestrovaneCursor* c) {
    s->cbLoaded(c, [&](const MinecraftInstance::Ptr&) { refreshed = true; });
  });
  ASSERT_TRUE(pump([&] { return refreshed; }));
  EXPECT_FALSE(s->valid());
  EXPECT_FALSE(bridge->kvServers.count(7));
  EXPECT_TRUE(log->contains("INFO server 7: Server stopped"));
}

}  // namespace
}  // namespace kv
