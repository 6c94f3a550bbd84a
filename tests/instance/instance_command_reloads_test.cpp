// The command table's rows over chat commands and player records, on a
// real instance over both database engines: "load command", "run command"
// with each kind of player selector, "load player", and the one-off
// commands of "run:" and "run_s:". A child process takes the console
// commands, so each one sent is logged.

#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/process.h"
#include "console/command.h"
#include "console/player.h"
#include "instance/instance_fixture.h"

namespace kv::test {
namespace {

using Lines = std::vector<std::string>;

// Has 25 digits, while the largest signed 64-bit value has 19, so it can only be passed as text.
const std::string k25 = "1234567890123456789012345";

// Tests act through run(), which gives the immediate reply, then drain() to let queued database
// work finish, then lines() or sent() to see what happened. Both of these take from the same log,
// so each call starts where the last one stopped and the order of the checks matters.
class ChatRows : public InstanceTest, public ::testing::WithParamInterface<Engine> {
 protected:
  ChatRows() : InstanceTest(GetParam()) {}
  void SetUp() override {
    InstanceTest::SetUp();
    if (!openDb()) GTEST_SKIP() << "MariaDB is not installed here";
    row = serverRow();
    s = make(&row);
    ASSERT_TRUE(s->valid());
    // Lets the loading begun by make() finish, so rows a test adds later are not picked up by it.
    drain();
    SpawnOptions o;
    // Reading until end of input keeps the pipe from filling up, and discarding what was read
    // keeps commands from coming back as server output.
    o.argv = {"/bin/sh", "-c", "cat >/dev/null"};
    // Its own session makes the child a process group leader, so TearDown can signal the shell and
    // anything it started through the negative pid.
    o.setsid = true;
    o.in = Stdio::Pipe;
    o.out = Stdio::Pipe;
    o.err = Stdio::Stdout;
    Process p = Process::spawn(o);
    // Taken before the handle is moved into the instance on the next line.
    child = p.pid();
    s->attachProcess(std::move(p));
    lines();
  }
  void TearDown() override {
    // After a skipped SetUp child is still -1, and negating that would address process 1, hence
    // the check.
    if (child > 0) ::kill(-child, SIGKILL);
    s.reset();
    InstanceTest::TearDown();
  }

  // Returns the new row's id as the table's highest one, which works alike on both engines. This
  // holds as long as ids ascend and nothing else inserts into the table in between.
  std::int64_t insert(const std::string& sql, const std::vector<Value>& args,
                      const std::string& table) {
    KestrovaneCursor c = Global::db->execute(sql, args);
    EXPECT_TRUE(c.success) << c.errorMessage;
    return columnInt(Global::db->execute("select max(`id`) from `" + table + "`").rows.at(0).at(0));
  }
  // The chat trigger is the name with "!" in front, and a prereq of 0 makes the row a top-level
  // command. The instance does not know the row until a "load command" or loadChatCommands() has
  // been drained.
  std::int64_t addCommand(int serverId, const std::string& name, const std::string& run,
                          int level = 0) {
    return insert(
        "insert into `command` (`server_id`,`name`,`level`,`prereq`,`chat`,`response`,`run`) "
        "values (?,?,?,0,?,'',?)",
        {Value(serverId), Value(name), Value(level), Value("!" + name), Value(run)}, "command");
  }
  std::int64_t addPlayer(const std::string& name, int level) {
    return insert("insert into `player` (`server_id`,`name`,`level`) values (7,?,?)",
                  {Value(name), Value(level)}, "player");
  }
  // Add the player's row first if the test needs a known id or level. One drain may finish work
  // that queues more, so several rounds are run; at() throws if the player still did not get into
  // the list. The log of the connection is thrown away.
  PlayerPtr online(const std::string& name) {
    s->connectPlayer(name, "1.2.3.4");
    for (int i = 0; i < 4; ++i) drain();
    lines();
    return s->players.at(name);
  }

  // The reply as "ok" or "fail <message>".
  std::string run(const std::string& cmd) {
    const CommandResult r = s->handleCommand(cmd, Respond(), false);
    if (!r) return "no answer";
    return r->ok ? (r->message.empty() ? "ok" : "ok " + r->message) : "fail " + r->message;
  }
  // The console commands sent since the last call.
  Lines sent() {
    // Lines without this prefix are dropped, not put back, so a test that also wants other log
    // lines must call lines() instead.
    const std::string send = "DEBUG server 7: Sending command to server: ";
    Lines out;
    for (const std::string& l : lines())
      if (l.rfind(send, 0) == 0) out.push_back(l.substr(send.size()));
    return out;
  }
  std::string loadedName(std::int64_t id) {
    const auto it = s->commands.find(id);
    return it == s->commands.end() ? "(none)" : it->second->name;
  }

  Row row;
  MinecraftInstance::Ptr s;
  pid_t child = -1;
};

TEST_P(ChatRows, LoadCommandAddsChangesAndDeletes) {
  const std::int64_t id = addCommand(7, "hello", "say hello");
  EXPECT_EQ(loadedName(id), "(none)") << "added after the server was loaded";
  const std::string cmd = "load command " + std::to_string(id);
  EXPECT_EQ(run(cmd), "ok");
  EXPECT_EQ(loadedName(id), "(none)") << "the answer does not wait for the row";
  drain();
  EXPECT_EQ(loadedName(id), "hello");
  EXPECT_EQ(lines(), Lines{"DEBUG server 7: Loaded command hello"});

  exec("update `command` set `name`='hi' where `id`=" + std::to_string(id));
  // Text after the id is ignored, so this reloads the same command under its new name.
  EXPECT_EQ(run(cmd + " and more"), "ok");
  drain();
  EXPECT_EQ(loadedName(id), "hi");

  // With the row gone, the same "load command" removes the loaded entry instead of adding one.
  exec("delete from `command` where `id`=" + std::to_string(id));
  EXPECT_EQ(run(cmd), "ok");
  drain();
  EXPECT_EQ(loadedName(id), "(none)");
  // lines() was not called after the rename, so this holds the reload and the deletion together.
  EXPECT_EQ(lines(),
            (Lines{"DEBUG server 7: Loaded command hi", "DEBUG server 7: Deleted command hi"}));

  // Another server's command is not taken; a shared one (server 0) is.
  const std::int64_t other = addCommand(8, "elsewhere", "say elsewhere");
  const std::int64_t shared = addCommand(0, "shared", "say shared");
  EXPECT_EQ(run("load command " + std::to_string(other)), "ok");
  EXPECT_EQ(run("load command " + std::to_string(shared) + "abc"), "ok");
  drain();
  EXPECT_EQ(loadedName(other), "(none)");
  EXPECT_EQ(loadedName(shared), "shared");
  EXPECT_EQ(lines(), (Lines{"DEBUG server 7: Command " + std::to_string(other) +
                                " not found or not toplevel.",
                            "DEBUG server 7: Loaded command shared"}));

  // An id beyond 64 bits names no row.
  EXPECT_EQ(run("load command " + k25), "ok");
  drain();
  EXPECT_EQ(lines(), Lines{"DEBUG server 7: Command " + k25 + " not found or not toplevel."});
  // Just "shared" is left: "hi" was deleted, and the other two ids loaded nothing.
  EXPECT_EQ(s->commands.size(), 1u);
}

TEST_P(ChatRows, RunCommandSelectors) {
  // %n stands for the player's name and becomes empty when the command runs for no player.
  const std::int64_t say = addCommand(7, "say", "say from %n");
  const std::int64_t high = addCommand(7, "high", "say never", 50);
  // Both rows were added after the instance had loaded its commands, so they have to be loaded
  // again.
  s->loadChatCommands();
  drain();
  // The selector follows the colon: 0 runs the command once for no player, -1 once for each player
  // online, and another number for the player with that id.
  const std::string c = "run command " + std::to_string(say) + ":";

  // Nobody online: all of them is nobody, and that is a success.
  EXPECT_EQ(run(c + "-1"), "ok");
  EXPECT_EQ(sent(), Lines{});
  EXPECT_EQ(run(c + "0"), "ok");
  // The blank at the end stays, as only %n was replaced by nothing.
  EXPECT_EQ(sent(), Lines{"say from "});

  // The rows come before the players connect, so connecting finds them and the online player
  // carries the row's id.
  const std::int64_t aliceId = addPlayer("Alice", 5);
  addPlayer("Bob", 5);
  const PlayerPtr alice = online("Alice");
  online("Bob");
  ASSERT_EQ(alice->id, aliceId);
  const std::string alicePick = std::to_string(aliceId);

  EXPECT_EQ(run(c + alicePick), "ok");
  EXPECT_EQ(sent(), Lines{"say from Alice"});
  EXPECT_EQ(run(c + "-1"), "ok");
  EXPECT_EQ(sent(), (Lines{"say from Alice", "say from Bob"}));
  // Compared as text: leading zeros, other negative numbers and ids beyond
  // 64 bits name nobody.
  for (const std::string& pick : {"00" + alicePick, std::string("-2"), k25})
    EXPECT_EQ(run(c + pick), "fail Player not online") << pick;
  // No such command, for nobody and for a player.
  EXPECT_EQ(run("run command 99999:0"), "fail Command not found");
  EXPECT_EQ(run("run command 99999:" + alicePick), "fail Command not found");
  EXPECT_EQ(run("run command " + k25 + ":0"), "fail Command not found");
  // Every run refused (a level above the players').
  EXPECT_EQ(run("run command " + std::to_string(high) + ":" + alicePick),
            "fail Failed to run command, please see the server log");
  // With -1, nobody online counts as success, but players online who are all refused count as
  // failure: level 5 is below the 50 this command asks for.
  EXPECT_EQ(run("run command " + std::to_string(high) + ":-1"),
            "fail Failed to run command, please see the server log");
  // Not this command: the fallback.
  EXPECT_EQ(run(c + " " + alicePick), "fail Unknown command: \"" + c + " " + alicePick + "\"");
  // Covers every attempt since the last sent(): none of the failed runs let a console command
  // through.
  EXPECT_EQ(sent(), Lines{});
}

TEST_P(ChatRows, RunCommandPrefersThePlayersFollowUp) {
  const std::int64_t top = addCommand(7, "top", "say top");
  s->loadChatCommands();
  drain();
  const std::int64_t aliceId = addPlayer("Alice", 5);
  const PlayerPtr alice = online("Alice");
  // A follow-up of Alice's under the top-level command's id.
  Row followRow{Value(top),  Value("follow"), Value(0),           Value(top),
                Value("!f"), Value(""),       Value("say follow")};
  // The key is the top-level command's id, so that id now names one command in Alice's own map and
  // another in the instance's. A run for Alice looks in hers first; a run for nobody finds only
  // the top-level one.
  alice->followupCmds[top] = ChatCommand::load(s, &followRow);
  EXPECT_EQ(run("run command " + std::to_string(top) + ":" + std::to_string(aliceId)), "ok");
  EXPECT_EQ(sent(), Lines{"say follow"});
  EXPECT_EQ(run("run command " + std::to_string(top) + ":0"), "ok");
  EXPECT_EQ(sent(), Lines{"say top"});
}

TEST_P(ChatRows, LoadPlayer) {
  const std::int64_t aliceId = addPlayer("Alice", 5);
  const PlayerPtr alice = online("Alice");
  ASSERT_EQ(alice->id, aliceId);
  exec("update `player` set `level`=9 where `id`=" + std::to_string(aliceId));
  EXPECT_EQ(run("load player " + std::to_string(aliceId)), "ok");
  // The row already says 9, but the online player changes only once the queued query has been
  // drained.
  EXPECT_EQ(alice->level, 5) << "the answer does not wait for the row";
  drain();
  EXPECT_EQ(alice->level, 9);
  EXPECT_EQ(lines(), (Lines{"INFO server 7: Loading player " + std::to_string(aliceId),
                            "DEBUG server 7: Reloaded player Alice"}));

  // No such row and nobody with that id.
  EXPECT_EQ(run("load player 99999x"), "ok");
  drain();
  // The name is empty because no row was found, which leaves two blanks before the bracket; the
  // "x" after the number was cut off.
  EXPECT_EQ(lines(), (Lines{"INFO server 7: Loading player 99999",
                            "DEBUG server 7: Player  (99999) not online."}));
  // Another server's row is never found.
  const std::int64_t foreign = insert(
      "insert into `player` (`server_id`,`name`,`level`) values (8,'Alice',3)", {}, "player");
  EXPECT_EQ(run("load player " + std::to_string(foreign)), "ok");
  drain();
  // The foreign row has the same name, Alice, but level 3; a level still at 9 shows that the row
  // was not applied by name.
  EXPECT_EQ(alice->level, 9);
  EXPECT_EQ(lines(),
            (Lines{"INFO server 7: Loading player " + std::to_string(foreign),
                   "DEBUG server 7: Player  (" + std::to_string(foreign) + ") not online."}));
  // Beyond 64 bits: no row.
  EXPECT_EQ(run("load player " + k25), "ok");
  drain();
  EXPECT_EQ(lines(), (Lines{"INFO server 7: Loading player " + k25,
                            "DEBUG server 7: Player  (" + k25 + ") not online."}));
  // Command words are matched with their case, so a capital letter leads to the fallback answer.
  EXPECT_EQ(run("Load player 1"), "fail Unknown command: \"Load player 1\"");
}

TEST_P(ChatRows, ClearPlayersTellsEachOneFirstLine) {
  addPlayer("Alice", 5);
  online("Alice");
  // Bob has no row in the table; he still counts as online and is cleared like Alice.
  online("Bob");
  // Drops what connecting wrote to both buffers, so the exact comparisons below see only what
  // "clear players" adds.
  s->logLines.clear();
  s->chat.clear();
  const auto answer = [&](const std::string& cmd) {
    Lines rows;
    const CommandResult r = s->handleCommand(
        cmd, Respond([&](const Reply& x) { rows.push_back(dictRowText(x.row)); }), false);
    EXPECT_TRUE(r && r->ok) << cmd;
    return rows;
  };
  EXPECT_EQ(answer("get players").size(), 2u);
  EXPECT_EQ(answer("clear players"), Lines{});
  Lines console;
  // The first 15 characters are the time stamp, which differs from run to run.
  for (const std::string& l : s->logLines) console.push_back(l.substr(15));
  EXPECT_EQ(console,
            (Lines{"[Kestrovane] Cleared all players in online list",
                   "[Disconnect] User Alice has disconnected, reason: Server shutting down",
                   "[Disconnect] User Bob has disconnected, reason: Server shutting down"}));
  EXPECT_EQ(answer("get players"), Lines{});
  const Lines chat = answer("get chat");
  ASSERT_EQ(chat.size(), 2u);
  // The time value varies, so the comparison stops where that field begins.
  EXPECT_EQ(chat[0].substr(0, chat[0].find(" :time :")),
            "text :Player Alice disconnected (Server shutting down) :name :");
  EXPECT_EQ(chat[1].substr(0, chat[1].find(" :time :")),
            "text :Player Bob disconnected (Server shutting down) :name :");
}

TEST_P(ChatRows, OneOffCommands) {
  EXPECT_EQ(run("run:say a;say b"), "ok");
  // The text is split at the semicolon, and each part is sent as a command of its own, in order.
  EXPECT_EQ(sent(), (Lines{"say a", "say b"}));
  EXPECT_EQ(run("run_s:say c"), "ok");
  EXPECT_EQ(sent(), Lines{"say c"});
  // A blank is a valid run text of one item; an empty one is no command.
  EXPECT_EQ(run("run_s: "), "ok");
  EXPECT_EQ(sent(), Lines{" "});
  EXPECT_EQ(run("run:"), "fail Unknown command: \"run:\"");
  EXPECT_EQ(run("run_s:"), "fail Unknown command: \"run_s:\"");
  EXPECT_EQ(run("Run:say x"), "fail Unknown command: \"Run:say x\"");
  // For no player: a numbered argument cannot be filled and the item is
  // skipped; the reply does not change.
  EXPECT_EQ(run("run:say %1;say d"), "ok");
  EXPECT_EQ(sent(), Lines{"say d"});
  // Nothing is kept.
  EXPECT_TRUE(s->commands.empty());
}

// A script of the scripts file for other servers only: refused for a
// one-off command, run for a superuser one.
TEST_P(ChatRows, ScriptLimitedToOtherServers) {
  const std::string mark = tmp.sub("ran");
  const std::string script = tmp.sub("mark.sh");
  // The script appends to the file, so the number of "ran" lines tells how often it was started.
  std::ofstream(script) << "#!/bin/sh\necho ran >> '" << mark << "'\n";
  ::chmod(script.c_str(), 0755);
  // This instance is server 7, which is not in the list.
  std::ofstream(tmp.sub("scripts.conf")) << "[mark]\nservers = 3,8\ncommand = " << script << "\n";
  Global::Settings st = Global::current();
  st.scriptsFile = tmp.sub("scripts.conf");
  st.env = {{"PATH", "/usr/bin:/bin"}};
  Global::apply(st);

  // The reply is still "ok": the refusal shows up only as a console line and in no script having
  // been started.
  EXPECT_EQ(run("run:builtin:script mark"), "ok");
  EXPECT_FALSE(s->scriptRunning());
  EXPECT_EQ(s->logLines.back().substr(15), "[Kestrovane] Server 7 cannot run script \"mark\"");
  EXPECT_EQ(run("run_s:builtin:script mark"), "ok");
  // The script runs in the background; once it is no longer kept it has ended, and the file can be
  // read.
  ASSERT_TRUE(pumpCallbacks([&] { return s->scripts.kept() == 0; }));
  std::ifstream in(mark);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // Exactly one line: the superuser run wrote it, and the refused run before it wrote nothing.
  EXPECT_EQ(text, "ran\n");
}

INSTANTIATE_TEST_SUITE_P(Engines, ChatRows, ::testing::Values(Engine::Sqlite, Engine::MariaDb),
                         engineName);

}  // namespace
}  // namespace kv::test
