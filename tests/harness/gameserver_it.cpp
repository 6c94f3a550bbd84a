// The Java test game server behaves like a real server's console.

#include "support/gameserver.h"
#include "support/process.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <string>

namespace {

using kv::test::ChildProcess;
using kv::test::gameServerCommand;
using kv::test::kGameServerDone;

TEST(GameServer, StartsAnswersConsoleCommandsAndStops) {
  kv::test::TempDir dir;
  std::ofstream(dir.sub("server.properties")) << "server-port=25601\nmax-players=5\n";
  ChildProcess gs(gameServerCommand(), {.cwd = dir.path()});
  ASSERT_TRUE(
      gs.waitForLine(R"(^\[\d\d:\d\d:\d\d\] \[Server thread/INFO\]: Starting .* on \*:25601$)"))
      << gs.output();
  ASSERT_TRUE(gs.waitForLine(kGameServerDone)) << gs.output();

  gs.write("list\nsay hello all\nsave-all\n");
  EXPECT_TRUE(gs.waitForLine(R"(\]: There are 0 of a max of 5 players online: $)")) << gs.output();
  EXPECT_TRUE(gs.waitForLine(R"(\]: \[Server\] hello all$)")) << gs.output();
  EXPECT_TRUE(gs.waitForLine(R"(\]: Saving\.\.\.$)")) << gs.output();
  EXPECT_TRUE(gs.waitForLine(R"(\]: Saved the game$)")) << gs.output();

  gs.write("stop\n");
  EXPECT_TRUE(gs.waitForLine(R"(\]: Stopping the server$)")) << gs.output();
  EXPECT_EQ(gs.waitExit(), 0) << gs.output();
}

TEST(GameServer, SimulatesPlayers) {
  kv::test::TempDir dir;
  ChildProcess gs(gameServerCommand({"--player", "Alice"}), {.cwd = dir.path()});
  ASSERT_TRUE(gs.waitForLine(kGameServerDone)) << gs.output();
  EXPECT_TRUE(gs.waitForLine(R"(\]: Alice joined the game$)")) << gs.output();

  gs.write("test-join Bob 10.1.2.3\ntest-chat Bob hi there\nlist\n");
  EXPECT_TRUE(gs.waitForLine(R"(\]: Bob\[/10\.1\.2\.3:\d+\] logged in with entity id \d+ at )"))
      << gs.output();
  EXPECT_TRUE(gs.waitForLine(R"(\]: <Bob> hi there$)")) << gs.output();
  EXPECT_TRUE(gs.waitForLine(R"(\]: There are 2 of a max of 20 players online: Alice, Bob$)"))
      << gs.output();

  gs.write("test-leave Alice\nlist\n");
  EXPECT_TRUE(gs.waitForLine(R"(\]: Alice left the game$)")) << gs.output();
  EXPECT_TRUE(gs.waitForLine(R"(\]: There are 1 of a max of 20 players online: Bob$)"))
      << gs.output();
  gs.write("stop\n");
  EXPECT_EQ(gs.waitExit(), 0) << gs.output();
}

TEST(GameServer, RecordsItsConsoleAndKicks) {
  kv::test::TempDir dir;
  ChildProcess gs(gameServerCommand({"--player", "Alice", "--record", "received.txt"}),
                  {.cwd = dir.path()});
  ASSERT_TRUE(gs.waitForLine(kGameServerDone)) << gs.output();
  gs.write("say Hi Zo\xc3\xab\xf0\x9f\x98\x80\nkick Alice\nkick Nobody\n");
  EXPECT_TRUE(gs.waitForLine(R"(\]: Alice lost connection: Kicked by an operator$)"))
      << gs.output();
  EXPECT_TRUE(gs.waitForLine(R"(\]: Alice left the game$)")) << gs.output();
  EXPECT_TRUE(gs.waitForLine(R"(\]: No player was found$)")) << gs.output();
  gs.write("stop\n");
  EXPECT_EQ(gs.waitExit(), 0) << gs.output();
  std::ifstream in(dir.sub("received.txt"));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "say Hi Zo\xc3\xab\xf0\x9f\x98\x80\nkick Alice\nkick Nobody\nstop\n");
}

TEST(GameServer, CrashesWithExitCodeOne) {
  for (bool byCommand : {false, true}) {
    SCOPED_TRACE(byCommand ? "test-crash command" : "--crash flag");
    kv::test::TempDir dir;
    ChildProcess gs(gameServerCommand(byCommand ? std::vector<std::string>{}
                                                : std::vector<std::string>{"--crash"}),
                    {.cwd = dir.path()});
    ASSERT_TRUE(gs.waitForLine(kGameServerDone)) << gs.output();
    if (byCommand) gs.write("test-crash\n");
    EXPECT_EQ(gs.waitExit(), 1) << gs.output();
    EXPECT_NE(gs.output().find("[Server thread/ERROR]: Encountered an unexpected exception"),
              std::string::npos);
  }
}

TEST(GameServer, CanIgnoreStop) {
  kv::test::TempDir dir;
  ChildProcess gs(gameServerCommand({"--ignore-stop"}), {.cwd = dir.path()});
  ASSERT_TRUE(gs.waitForLine(kGameServerDone)) << gs.output();
  gs.write("stop\nlist\n");
  // The list answer comes after stop was handled, so the server is still up.
  EXPECT_TRUE(gs.waitForLine(R"(\]: There are 0 of)")) << gs.output();
  EXPECT_TRUE(gs.running());
  EXPECT_EQ(gs.output().find("Stopping"), std::string::npos);
  gs.signal(SIGKILL);
  EXPECT_EQ(gs.waitExit(), 128 + SIGKILL);
}

TEST(GameServer, SigtermEndsItUnlessIgnored) {
  kv::test::TempDir dir;
  {
    ChildProcess gs(gameServerCommand(), {.cwd = dir.path()});
    ASSERT_TRUE(gs.waitForLine(kGameServerDone)) << gs.output();
    gs.signal(SIGTERM);
    // The JVM exits with 128 + SIGTERM after its shutdown hooks.
    EXPECT_EQ(gs.waitExit(), 128 + SIGTERM) << gs.output();
  }
  ChildProcess gs(gameServerCommand({"--ignore-sigterm"}), {.cwd = dir.path()});
  ASSERT_TRUE(gs.waitForLine(kGameServerDone)) << gs.output();
  gs.signal(SIGTERM);
  EXPECT_TRUE(gs.waitForLine(R"(\]: Ignoring SIGTERM$)")) << gs.output();
  gs.write("stop\n");
  EXPECT_EQ(gs.waitExit(), 0) << gs.output();
}

TEST(GameServer, CanPrintLinesWithoutNewline) {
  kv::test::TempDir dir;
  ChildProcess gs(gameServerCommand({"--no-newline"}), {.cwd = dir.path()});
  ASSERT_TRUE(gs.waitForText(R"(\]: Done \(1\.234s\)! For help, type "help")")) << gs.output();
  gs.write("stop\n");
  EXPECT_EQ(gs.waitExit(), 0) << gs.output();
  EXPECT_EQ(gs.output().find('\n'), std::string::npos) << gs.output();
  EXPECT_FALSE(gs.waitForLine("Done"));  // never a complete line
}

TEST(GameServer, CanWriteItsLogToAFile) {
  kv::test::TempDir dir;
  ChildProcess gs(gameServerCommand({"--log-file"}), {.cwd = dir.path()});
  kv::test::FileTail log(dir.sub("logs/latest.log"));
  ASSERT_TRUE(log.waitForLine(kGameServerDone)) << log.all();
  gs.write("save-all\n");
  EXPECT_TRUE(log.waitForLine(R"(\]: Saved the game$)")) << log.all();
  gs.write("stop\n");
  EXPECT_EQ(gs.waitExit(), 0);
  EXPECT_EQ(gs.output(), "");
}

}  // namespace
