// A server command whose handler throws, on a real control connection: the
// core's poll loop, the control port on loopback, a logged-in client, and a
// real server instance whose table holds one extra row that throws. The
// failure is answered like any failure and the connection goes on with the
// line that was sent behind it.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/globals.h"
#include "base/timer.h"
#include "core/control_server.h"
#include "core/core_fixture.h"
#include "core/minebridge.h"
#include "db/dbthread.h"
#include "db/kvdb.h"
#include "instance/kvinstance.h"
#include "instance/kvinstance_factory.h"
#include "support/leftovers.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/protocol_client.h"
#include "support/tempdir.h"

namespace kv {
namespace {

constexpr const char* kToken = "1_0123456789abcdef0123456789abcdef";
constexpr const char* kPassword = "catch-test";

class ServerCommandCatch : public test::CoreDbTest {
 protected:
  void SetUp() override {
    CoreDbTest::SetUp();
    Global::token = kToken;
    Global::password = kPassword;
    Global::ip = "127.0.0.1";
    Global::port = test::freeLoopbackPort();
    Global::allowedIps = std::nullopt;
    exec(
        "insert into `server` (`id`,`name`,`dir`,`daemon_id`,`jarfile`,`players`)"
        " values (7,'a','s7',1,'game.jar',20)");
    makeBridge();
    bridge->watchDbReady();
    ASSERT_TRUE(bridge->controlServer().listen(ControlServer::setupTcpServer()));
  }

  // Plays the main loop until `done` is set (bounded).
  void loopUntil(const std::atomic<bool>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done && std::chrono::steady_clock::now() < end) {
      bridge->poll(20);
      bridge->pollHandle();
      bridge->loop().beforeSleep();
      Timer::check();
    }
  }
};

TEST_F(ServerCommandCatch, TheNextPipelinedLineIsAnswered) {
  auto s = std::dynamic_pointer_cast<MinecraftInstance>(bridge->serverById(7, true));
  ASSERT_NE(s, nullptr);
  CommandTable table = *s->commandRows;
  table.insert(table.begin(),
               CommandRow{CommandTest::whole("boom"), [](MinecraftInstance&, const CommandCall& c) {
                            c.respond.dict(Dict{{"before", Value("the throw")}});
                            throw std::runtime_error("handler failed");
                            return CommandReply{};
                          }});
  s->commandRows = &table;

  std::atomic<bool> done{false};
  bool loggedIn = false, open = false;
  test::ProtocolClient::Answer first, second, third;
  std::thread client([&] {
    test::ProtocolClient c(Global::port);
    loggedIn = c.login(kToken, kPassword);
    if (loggedIn) {
      c.write("server 7: boom\nserver 7: get status\nserver 7: print:after\n");
      first = c.readAnswer();
      second = c.readAnswer();
      third = c.readAnswer();
      open = !c.waitClosed(std::chrono::milliseconds(200));
    }
    done = true;
  });
  loopUntil(done);
  client.join();

  ASSERT_TRUE(loggedIn);
  EXPECT_EQ(first.data, std::vector<std::string>{" before :the throw :"});
  EXPECT_EQ(first.status, ">ERROR - handler failed");
  EXPECT_EQ(second.data,
            std::vector<std::string>{" status :stopped :players :0 :pid :0 :maxPlayers :20 :"});
  EXPECT_EQ(second.status, ">OK");
  EXPECT_EQ(third.status, ">OK");
  EXPECT_TRUE(open) << "the connection stays open";
  EXPECT_TRUE(log->contains("ERROR An Exception occurred: "));
  ASSERT_FALSE(s->logLines.empty());
  EXPECT_EQ(s->logLines.back().substr(15), "[Kestrovane] after");
}

}  // namespace
}  // namespace kv
