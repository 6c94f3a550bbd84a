// The Java test game server behaves like a real server's console.

#include "support/gameserver.h"
#include "support/process.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace {

using kv::test::ChildProcess;
using kv::test::gameServerCommand;
using kv::test::kGameServerDone;

// Runs the Java test server as a child process in a temporary directory and talks to it as an
// operator would: commands go to its standard input and the answers are awaited as patterns in its
// output. A successful wait consumes the output up to its match, so expectations must stand in the
// order in which the server prints, while output() still returns the whole text. Commands are sent
// once the server has shown that it is up. Flags select special behaviour such as floods, crashes
// or ignored stops, and the exit status tells how the run ended.
TEST(GameServer, StartsAnswersConsoleCommandsAndStops) {
  kv::test::TempDir dir;
  std::ofstream(dir.sub("server.properties")) << "server-port=25601\nmax-players=5\n";
  ChildProcess gs(gameServerCommand(), {.cwd = dir.path()});
  // Port 25601 comes from server.properties, as does the maximum of 5 in the list answer below, so
  // both show that the file was read.
  ASSERT_TRUE(
      gs.waitForLine(R"(^\[\d\d:\d\d:\d\d\] \[Server thread/INFO\]: Starting .* on \*:25601$)"))
      << gs.output();
  ASSERT_TRUE(gs.waitForLine(kGameServerDone)) << gs.output();

  gs.write("list\nsay hello all\nsave-all\n");
  // With nobody online the line ends in a blank after the colon, which the pattern requires.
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
  // There is no server.properties in this directory, so the list answers below show the default
  // maximum of 20.
  ChildProcess gs(gameServerCommand({"--player", "Alice"}), {.cwd = dir.path()});
  ASSERT_TRUE(gs.waitForLine(kGameServerDone)) << gs.output();
  EXPECT_TRUE(gs.waitForLine(R"(\]: Alice joined the game$)")) << gs.output();

  gs.write("test-join Bob 10.1.2.3\ntest-chat Bob hi there\nlist\n");
  // The address is the one given to test-join; the port and the entity id are left open.
  EXPECT_TRUE(gs.waitForLine(R"(\]: Bob\[/10\.1\.2\.3:\d+\] logged in with entity id \d+ at )"))
      << gs.output();
  EXPECT_TRUE(gs.waitForLine(R"(\]: <Bob> hi there$)")) << gs.output();
  // Alice from the flag and Bob from the command, listed in the order in which they joined.
  EXPECT_TRUE(gs.waitForLine(R"(\]: There are 2 of a max of 20 players online: Alice, Bob$)"))
      << gs.output();

  gs.write("test-leave Alice\nlist\n");
  EXPECT_TRUE(gs.waitForLine(R"(\]: Alice left the game$)")) << gs.output();
  EXPECT_TRUE(gs.waitForLine(R"(\]: There are 1 of a max of 20 players online: Bob$)"))
      << gs.output();
  gs.write("stop\n");
  EXPECT_EQ(gs.waitExit(), 0) << gs.output();
}

// The flood: exactly COUNT lines after start-up, the same on every run; one
// visitor joins and leaves per 1,000 lines; a third are online players' chat.
TEST(GameServer, FloodsTheConsoleDeterministically) {
  std::string first;
  // Two runs in fresh directories: the first supplies the text that the second must repeat.
  for (int run = 0; run < 2; ++run) {
    kv::test::TempDir dir;
    ChildProcess gs(gameServerCommand({"--player", "Bob", "--flood", "2000:200000"}),
                    {.cwd = dir.path()});
    // This chat line comes near the end of the 2,000. The extra flood started next supplies a
    // marker behind the remaining lines.
    ASSERT_TRUE(gs.waitForLine(R"(\]: <Bob> \S.* 1998$)")) << gs.output();
    // The command starts another flood: its visitor is the next entity.
    gs.write("test-flood 3 1000\n");
    // The id tells this Visitor0 from the one in the first flood. Once it appears, the whole first
    // flood has been written.
    ASSERT_TRUE(
        gs.waitForLine(R"(\]: Visitor0\[/127\.0\.0\.2:\d+\] logged in with entity id 103 )"))
        << gs.output();
    gs.write("stop\n");
    ASSERT_EQ(gs.waitExit(), 0) << gs.output();
    std::string out = gs.output();
    const std::size_t done = out.find("]: Bob joined the game\n");
    ASSERT_NE(done, std::string::npos);
    // The flood begins on the line after Bob's join. The next two steps cut at the marker and then
    // drop the unfinished line before it, keeping the last newline.
    std::string flood = out.substr(out.find('\n', done) + 1);
    flood = flood.substr(0, flood.find("entity id 103"));
    flood = flood.substr(0, flood.rfind('\n') + 1);
    int lines = 0, chat = 0, joins = 0, leaves = 0;
    std::string text;  // the lines without their time stamps
    std::istringstream in(flood);
    for (std::string l; std::getline(in, l);) {
      if (l.find("]: ") == std::string::npos) continue;
      ++lines;
      // The clock differs between runs, so the text is kept from behind the first "]: ", which is
      // 3 characters long. The visitors' login lines stay in, so their ports have to repeat as
      // well.
      text += l.substr(l.find("]: ") + 3) + "\n";
      if (l.find("]: <") != std::string::npos) ++chat;
      if (l.find("]: Visitor") != std::string::npos && l.find("joined") != std::string::npos)
        ++joins;
      if (l.find("]: Visitor") != std::string::npos && l.find("left") != std::string::npos)
        ++leaves;
    }
    // 2,000 flood lines; a join and a leave write two lines each.
    EXPECT_EQ(lines, 2000 + 2 + 2) << flood.substr(0, 2000);
    // One visitor per 1,000 lines makes 2 in 2,000. Their joins and leaves add one extra line
    // each, hence the 2,004 lines above.
    EXPECT_EQ(joins, 2);
    EXPECT_EQ(leaves, 2);
    // A third of 2,000 is about 666, so this bound leaves some room.
    EXPECT_GT(chat, 600);
    if (run == 0)
      first = text;
    else
      EXPECT_EQ(text, first);
  }
}

TEST(GameServer, RecordsItsConsoleAndKicks) {
  kv::test::TempDir dir;
  ChildProcess gs(gameServerCommand({"--player", "Alice", "--record", "received.txt"}),
                  {.cwd = dir.path()});
  ASSERT_TRUE(gs.waitForLine(kGameServerDone)) << gs.output();
  // The name ends in a two-byte and a four-byte UTF-8 character; both must reach the record
  // unchanged.
  gs.write("say Hi Zo\xc3\xab\xf0\x9f\x98\x80\nkick Alice\nkick Nobody\n");
  EXPECT_TRUE(gs.waitForLine(R"(\]: Alice lost connection: Kicked by an operator$)"))
      << gs.output();
  EXPECT_TRUE(gs.waitForLine(R"(\]: Alice left the game$)")) << gs.output();
  // Kicking an unknown player gets an answer, and the server keeps running.
  EXPECT_TRUE(gs.waitForLine(R"(\]: No player was found$)")) << gs.output();
  gs.write("stop\n");
  EXPECT_EQ(gs.waitExit(), 0) << gs.output();
  // Read after the exit, when the server can no longer add to the file.
  std::ifstream in(dir.sub("received.txt"));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The record holds the commands as received, in order, including the one for the unknown player
  // and the final stop.
  EXPECT_EQ(text, "say Hi Zo\xc3\xab\xf0\x9f\x98\x80\nkick Alice\nkick Nobody\nstop\n");
}

TEST(GameServer, CrashesWithExitCodeOne) {
  for (bool byCommand : {false, true}) {
    SCOPED_TRACE(byCommand ? "test-crash command" : "--crash flag");
    kv::test::TempDir dir;
    ChildProcess gs(gameServerCommand(byCommand ? std::vector<std::string>{}
                                                : std::vector<std::string>{"--crash"}),
                    {.cwd = dir.path()});
    // Start-up completes in both cases: even with --crash the failure comes after the line that
    // reports the server as ready.
    ASSERT_TRUE(gs.waitForLine(kGameServerDone)) << gs.output();
    if (byCommand) gs.write("test-crash\n");
    // Status 1 means that the process ended by itself; death by a signal would show as 128 plus
    // its number.
    EXPECT_EQ(gs.waitExit(), 1) << gs.output();
    EXPECT_NE(gs.output().find("[Server thread/ERROR]: Encountered an unexpected exception"),
              std::string::npos);
  }
}

TEST(GameServer, CanIgnoreStop) {
  kv::test::TempDir dir;
  ChildProcess gs(gameServerCommand({"--ignore-stop"}), {.cwd = dir.path()});
  ASSERT_TRUE(gs.waitForLine(kGameServerDone)) << gs.output();
  // Both commands go out in one write and are handled in order, which makes the list answer proof
  // that stop has been dealt with.
  gs.write("stop\nlist\n");
  // The list answer comes after stop was handled, so the server is still up.
  EXPECT_TRUE(gs.waitForLine(R"(\]: There are 0 of)")) << gs.output();
  EXPECT_TRUE(gs.running());
  EXPECT_EQ(gs.output().find("Stopping"), std::string::npos);
  // SIGKILL cannot be caught or ignored, so it ends a server that refuses to stop; the status is
  // 128 + 9 = 137.
  gs.signal(SIGKILL);
  EXPECT_EQ(gs.waitExit(), 128 + SIGKILL);
}

TEST(GameServer, SigtermEndsItUnlessIgnored) {
  kv::test::TempDir dir;
  {
    // The scope ends the first server before the second one starts in the same directory.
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
  // Ignoring the signal must not disable the console: stop still ends the server with status 0
  // instead of 143.
  gs.write("stop\n");
  EXPECT_EQ(gs.waitExit(), 0) << gs.output();
}

TEST(GameServer, CanPrintLinesWithoutNewline) {
  kv::test::TempDir dir;
  ChildProcess gs(gameServerCommand({"--no-newline"}), {.cwd = dir.path()});
  // waitForText, because without a newline there is no complete line for waitForLine to match.
  ASSERT_TRUE(gs.waitForText(R"(\]: Done \(1\.234s\)! For help, type "help")")) << gs.output();
  gs.write("stop\n");
  EXPECT_EQ(gs.waitExit(), 0) << gs.output();
  EXPECT_EQ(gs.output().find('\n'), std::string::npos) << gs.output();
  EXPECT_FALSE(gs.waitForLine("Done"));  // never a complete line
}

TEST(GameServer, CanWriteItsLogToAFile) {
  kv::test::TempDir dir;
  ChildProcess gs(gameServerCommand({"--log-file"}), {.cwd = dir.path()});
  // The tail may be set up before the file exists; it picks the log up once the server creates it
  // under its working directory.
  kv::test::FileTail log(dir.sub("logs/latest.log"));
  ASSERT_TRUE(log.waitForLine(kGameServerDone)) << log.all();
  gs.write("save-all\n");
  EXPECT_TRUE(log.waitForLine(R"(\]: Saved the game$)")) << log.all();
  gs.write("stop\n");
  EXPECT_EQ(gs.waitExit(), 0);
  // All console text went to the file and nothing to the pipe, which is why the failure messages
  // above print log.all().
  EXPECT_EQ(gs.output(), "");
}

}  // namespace
