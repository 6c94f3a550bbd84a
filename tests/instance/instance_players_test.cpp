// Chat commands and players on a real instance over both database engines:
// the commands loaded at creation, routing and look-ups with follow-ups,
// players tracked from the console, reloading one command or one player,
// running a command for none, one or all players, disconnecting everyone,
// and the player event scripts (real shell scripts).

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "base/process.h"
#include "console/command.h"
#include "console/player.h"
#include "instance/instance_fixture.h"

namespace kv::test {
namespace {

// Drives a live instance of server 7 through connects, chat lines, console lines, reloads and
// disconnects, and checks the outcome in three places: the console commands sent, the log lines
// and the `player` table. Database answers arrive by callback, so a test acts, calls settle() to
// let loads and saves finish, and then reads sent(), saidLine() or rows(). sent() and saidLine()
// share the log through split(), which sorts new lines into two buffers. SetUp inserts the
// commands before it builds the instance, since the instance loads them at creation.
class Players : public InstanceTest, public ::testing::WithParamInterface<Engine> {
 protected:
  Players() : InstanceTest(GetParam()) {}
  void SetUp() override {
    InstanceTest::SetUp();
    // GTEST_SKIP returns from SetUp at once, but TearDown still runs. The members it touches must
    // therefore be valid without the rest of the set-up: `child` is still -1 and `s` is still
    // empty.
    if (!openDb()) GTEST_SKIP() << "MariaDB is not installed here";
    greet = addCommand(7, "greet", 1, 0, "motd", "say Hi %n");
    a = addCommand(7, "a", 1, 0, "!a", "say a %1");
    addCommand(0, "shared", 1, 0, "!shared", "say shared");
    // Has the same chat text as `a` but belongs to server 8, so a load that ignored the server id
    // would show up as an extra name in the command map.
    addCommand(8, "elsewhere", 1, 0, "!a", "say elsewhere");
    yesTop = addCommand(7, "yes", 1, 0, "!yes", "say top yes");
    // The prereq is the id of `a`, which makes this a follow-up: it is offered to a player only
    // after that player ran `a`. It shares name and chat text with the top-level command above, so
    // the tests can tell which of the two was picked.
    yesFollow = addCommand(7, "yes", 1, a, "!yes", "say follow yes");
    row = serverRow();
    row[10] = Value(10);   // default_level
    row[13] = Value(200);  // kick_delay
    s = make(&row);
    ASSERT_TRUE(s->valid());
    // Lets the loads queued by the construction answer before the test changes or reads anything.
    drain();
    // A process that takes the console commands, so that each one sent is
    // logged ("Sending command to server: ...").
    SpawnOptions o;
    // cat reads its input until the end and discards it, so writes to the console pipe do not
    // block on a full pipe and nothing comes back as console output.
    o.argv = {"/bin/sh", "-c", "cat >/dev/null"};
    // A new session makes the child the leader of its own process group, which TearDown relies on
    // when it signals the group by negative pid.
    o.setsid = true;
    o.in = Stdio::Pipe;
    o.out = Stdio::Pipe;
    o.err = Stdio::Stdout;
    Process p = Process::spawn(o);
    // The pid must be read here, because the Process is moved into the instance two lines below.
    child = p.pid();
    s->attachProcess(std::move(p));
    // Throws away the lines logged during set-up, so that the first sent() or saidLine() of a test
    // sees its own lines.
    lines();
  }
  void TearDown() override {
    // The negative pid signals the whole group, so the cat started by the shell ends with it. The
    // guard matters: with `child` at -1 the call would become kill(1), which addresses process 1.
    if (child > 0) ::kill(-child, SIGKILL);
    // The instance goes before the fixture beneath it is torn down, since it uses the database and
    // loop which that fixture sets up.
    s.reset();
    InstanceTest::TearDown();
  }

  std::int64_t addCommand(int serverId, const std::string& name, int level, std::int64_t prereq,
                          const std::string& chat, const std::string& run) {
    KestrovaneCursor c = Global::db->execute(
        "insert into `command` (`server_id`,`name`,`level`,`prereq`,`chat`,`response`,`run`) "
        "values (?,?,?,?,?,?,?)",
        {Value(serverId), Value(name), Value(level), Value(prereq), Value(chat), Value(""),
         Value(run)});
    EXPECT_TRUE(c.success) << c.errorMessage;
    // Reads back the id of the row just inserted in a way that works on both engines. It counts on
    // ids that grow and on nobody else inserting in between.
    return columnInt(Global::db->execute("select max(`id`) from `command`").rows.at(0).at(0));
  }
  std::int64_t addPlayer(int serverId, const std::string& name, int level) {
    KestrovaneCursor c =
        Global::db->execute("insert into `player` (`server_id`,`name`,`level`) values (?,?,?)",
                            {Value(serverId), Value(name), Value(level)});
    EXPECT_TRUE(c.success) << c.errorMessage;
    return columnInt(Global::db->execute("select max(`id`) from `player`").rows.at(0).at(0));
  }
  // Lets every queued load and save answer (each answer may queue one more).
  void settle() {
    // Four rounds cover chains such as load, then save, then reload. The count is fixed, so a
    // chain that keeps queuing work cannot hang the test.
    for (int i = 0; i < 4; ++i) drain();
  }
  // The console commands sent since the last call, and the DEBUG and INFO
  // lines of this server kept apart.
  std::vector<std::string> sent() {
    split();
    // Hands out the collected commands and leaves the buffer empty, so two calls in a row give the
    // commands once and then nothing.
    return std::exchange(sent_, {});
  }
  std::vector<std::string> said() {
    split();
    return std::exchange(said_, {});
  }
  // Takes the new log lines and files each under sent_ or said_. Both readers go through here, so
  // asking for commands does not lose the other lines, and the reverse.
  void split() {
    const std::string send = "DEBUG server 7: Sending command to server: ";
    for (const std::string& l : lines()) {
      // rfind with position 0 can match only at the start, so this is a prefix test. The rest of
      // the line after the prefix is the bare command, for example "say Hi Steve".
      if (l.rfind(send, 0) == 0)
        sent_.push_back(l.substr(send.size()));
      else
        said_.push_back(l);
    }
  }
  // Looks for a whole line, first among those already kept and then among new ones. A match is not
  // removed, so a line logged earlier in the same test, and not taken by said(), still counts.
  bool saidLine(const std::string& line) {
    for (const std::string& l : said_)
      if (l == line) return true;
    split();
    for (const std::string& l : said_)
      if (l == line) return true;
    return false;
  }
  std::vector<std::string> rows() {
    std::vector<std::string> out;
    for (const Row& r : Global::db
                            ->execute("select `name`,`status`,`quitreason` from `player` where "
                                      "`server_id`=7 order by `name`")
                            .rows)
      out.push_back(columnText(r[0]) + " " + columnText(r[1]) + " " + columnText(r[2]));
    // Each entry is "name status quitreason", as in "Steve offline Disconnected". The order by
    // name makes the result comparable whatever order the saves were written in.
    return out;
  }
  PlayerPtr online(const std::string& name, const std::string& ip = "1.2.3.4") {
    // Connecting only starts the player's load. The first settle() lets that answer, the wait
    // covers a connect script if one is set, and the second settle() handles the loads and saves
    // that the finished connect queued.
    s->connectPlayer(name, ip);
    settle();
    // A connect script answers on the loop; the rest of the connect follows.
    EXPECT_TRUE(pump([&] { return !s->eventPending(); }));
    settle();
    // at() throws when the connect did not add the player, which fails the test here. The key is
    // the name used to connect, even if a connect script gave the player another one.
    return s->players.at(name);
  }
  std::string script(const std::string& name, const std::string& answer) {
    const std::string path = tmp.sub(name);
    // The script appends its first argument as one line to args.txt, then prints the answer. The
    // answer stands between single quotes in the shell text, so it must not contain one itself.
    std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " << tmp.sub("args.txt")
                        << "\necho '" << answer << "'\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }

  Row row;
  MinecraftInstance::Ptr s;
  pid_t child = -1;
  std::int64_t greet = 0, a = 0, yesTop = 0, yesFollow = 0;
  std::vector<std::string> sent_, said_;
};

// Reduces a command map to its names. Duplicates collapse in the set, so a check on names alone
// cannot tell one "yes" from two.
std::set<std::string> names(const ChatCommandMap& m) {
  std::set<std::string> out;
  for (const auto& [id, cmd] : m) out.insert(cmd->name);
  return out;
}

TEST_P(Players, CommandsLoadAtCreation) {
  // The row of server 0 is loaded along with those of server 7, and the row of server 8 is not.
  EXPECT_EQ(names(s->commands), (std::set<std::string>{"greet", "a", "shared", "yes"}));
  EXPECT_EQ(s->cmdById(yesTop)->chat, "!yes");
  // A follow-up is kept out of the top-level map, so a look-up without a player does not find it.
  EXPECT_EQ(s->cmdById(yesFollow), nullptr);
}

TEST_P(Players, ConnectRunsMotdAndRoutesWithFollowUpsFirst) {
  PlayerPtr steve = online("Steve");
  // Steve has no row in `player`, so his level comes from default_level in the server row.
  EXPECT_EQ(steve->level, 10);
  // The command whose chat is "motd" runs on connect without being typed, and %n becomes the
  // player's name.
  EXPECT_EQ(sent(), std::vector<std::string>{"say Hi Steve"});
  EXPECT_TRUE(saidLine("INFO server 7: [Connect] User Steve, IP 1.2.3.4"));

  ASSERT_TRUE(s->handleChat("Steve", "!a x", false));
  settle();
  // Running `a` loads the commands that have it as prereq, and the load is asynchronous, hence the
  // settle() before this check.
  EXPECT_EQ(names(steve->followupCmds), (std::set<std::string>{"yes"}));
  // The follow-up takes the line before the top-level command of that chat.
  ASSERT_TRUE(s->handleChat("Steve", "!yes", false));
  // sent() was last called before "!a x", so both commands arrive together. In the first one %1
  // was replaced by the word after the chat text, "x".
  EXPECT_EQ(sent(), (std::vector<std::string>{"say a x", "say follow yes"}));
  settle();
  EXPECT_TRUE(steve->followupCmds.empty());
  // The follow-up that just ran has no follow-ups of its own, so the player's set is empty and the
  // same text now reaches the top-level command.
  ASSERT_TRUE(s->handleChat("Steve", "!yes", false));
  EXPECT_EQ(sent(), std::vector<std::string>{"say top yes"});

  // A line nobody takes clears the last command and the follow-ups.
  ASSERT_TRUE(s->handleChat("Steve", "!a y", false));
  settle();
  ASSERT_FALSE(steve->followupCmds.empty());
  EXPECT_FALSE(s->handleChat("Steve", "hello", false));
  EXPECT_EQ(steve->lastCmd, nullptr);
  EXPECT_TRUE(steve->followupCmds.empty());

  // A sender that is not online routes with no player.
  EXPECT_TRUE(s->handleChat("Nobody", "!a z", false));
  // Without a player the log names "Server" as the one who ran the command.
  EXPECT_TRUE(saidLine("INFO server 7: Server ran command a"));
}

TEST_P(Players, LookUpsByNameAndId) {
  PlayerPtr steve = online("Steve");
  ASSERT_TRUE(s->handleChat("Steve", "!a x", false));
  settle();
  // With a player the follow-ups are searched before the top-level commands, so the same name
  // gives two different ids on this line and the next.
  EXPECT_EQ(s->cmdByName("yes", steve)->id, yesFollow);
  EXPECT_EQ(s->cmdByName("yes", nullptr)->id, yesTop);
  // Names are compared with letter case, unlike a look-up that would fold "Yes" to "yes".
  EXPECT_EQ(s->cmdByName("Yes", steve), nullptr);
  EXPECT_EQ(s->cmdByName("shared", steve)->name, "shared");
  EXPECT_EQ(s->cmdById(yesFollow, steve)->id, yesFollow);
  EXPECT_EQ(s->cmdById(yesFollow, nullptr), nullptr);
  // A player's look-up falls back to the top-level map when the id is not among the follow-ups.
  EXPECT_EQ(s->cmdById(a, steve)->id, a);
  EXPECT_EQ(s->cmdById(999, steve), nullptr);
}

TEST_P(Players, ReloadingOneCommand) {
  auto reload = [&](std::int64_t id) {
    bool done = false;
    // Runs the query and hands its result to the callback under test. `done` is captured by
    // reference, so the lambda must wait below until the callback has run.
    Global::db->execCb(
        "select `id`,`name`,`level`,`prereq`,`chat`,`response`,`run` from `command` where `id`=?",
        {Value(id)}, [&, id](KestrovaneCursor* res, DbContext&) {
          // The id is passed beside the result because a deleted row gives an empty result, and
          // the callback still has to know which entry to drop.
          s->cbCmdLoaded(res, id);
          done = true;
        });
    EXPECT_TRUE(pumpCallbacks([&] { return done; }));
  };
  const std::int64_t fresh = addCommand(7, "fresh", 1, 0, "!fresh", "say fresh");
  reload(fresh);
  EXPECT_TRUE(saidLine("DEBUG server 7: Loaded command fresh"));
  EXPECT_EQ(s->cmdById(fresh)->name, "fresh");

  Global::db->execute("update `command` set `name`='renamed' where `id`=?", {Value(fresh)});
  reload(fresh);
  EXPECT_EQ(s->cmdById(fresh)->name, "renamed");

  // Becoming a follow-up takes it out; a follow-up never in the map is
  // not found.
  Global::db->execute("update `command` set `prereq`=? where `id`=?", {Value(a), Value(fresh)});
  reload(fresh);
  // The line carries the name held in the map before the entry was erased.
  EXPECT_TRUE(saidLine("DEBUG server 7: Deleted command renamed"));
  EXPECT_EQ(s->cmdById(fresh), nullptr);
  reload(yesFollow);
  EXPECT_TRUE(saidLine("DEBUG server 7: Command " + std::to_string(yesFollow) +
                       " not found or not toplevel."));

  // A deleted row takes the entry out.
  Global::db->execute("delete from `command` where `id`=?", {Value(greet)});
  reload(greet);
  EXPECT_TRUE(saidLine("DEBUG server 7: Deleted command greet"));
  EXPECT_EQ(s->cmdById(greet), nullptr);
}

TEST_P(Players, ReloadingOnePlayer) {
  auto reload = [&](std::int64_t id) {
    bool done = false;
    Player::load(s->id(), id, "", [&, id](KestrovaneCursor* res) {
      s->cbPlayerLoaded(res, id);
      done = true;
    });
    EXPECT_TRUE(pumpCallbacks([&] { return done; }));
  };
  const std::int64_t steveId = addPlayer(7, "Steve", 5);
  // The row was added before the connect, so the player is bound to it by name and takes its id
  // and level.
  PlayerPtr steve = online("Steve");
  ASSERT_EQ(steve->id, steveId);
  Global::db->execute("update `player` set `level`=30 where `id`=?", {Value(steveId)});
  reload(steveId);
  EXPECT_TRUE(saidLine("DEBUG server 7: Reloaded player Steve"));
  // The test's own pointer sees the new level, so the reload changes the online player in place
  // and does not swap in another object.
  EXPECT_EQ(steve->level, 30);

  Global::db->execute("delete from `player` where `id`=?", {Value(steveId)});
  reload(steveId);
  EXPECT_TRUE(saidLine("DEBUG server 7: Deleted player Steve"));
  // Deleting the row of an online player does not disconnect him: he goes back to id 0 and the
  // default level 10, as if he had never had a row.
  EXPECT_EQ(steve->id, 0);
  EXPECT_EQ(steve->level, 10);
  EXPECT_EQ(steve->banned, "");

  // A row the panel made for an online player without one is attached by
  // name.
  s->savePlayerInfo = 1;
  PlayerPtr bob = online("Bob");
  // In this mode the connect creates no row, so Bob is online with id 0 until one turns up.
  ASSERT_EQ(bob->id, 0);
  const std::int64_t bobId = addPlayer(7, "Bob", 40);
  reload(bobId);
  EXPECT_TRUE(saidLine("DEBUG server 7: Loaded new player Bob (" + std::to_string(bobId) + ")"));
  EXPECT_EQ(bob->id, bobId);
  EXPECT_EQ(bob->level, 40);

  const std::int64_t carlId = addPlayer(7, "Carl", 5);
  reload(carlId);
  EXPECT_TRUE(saidLine("DEBUG server 7: Player Carl (" + std::to_string(carlId) + ") not online."));

  // Another server's row id binds nothing, not even to a same-named player.
  const std::int64_t theirs = addPlayer(8, "Steve", 50);
  reload(theirs);
  // The name in the line is empty, which leaves two spaces before the bracket: the row of server 8
  // gives no name here.
  EXPECT_TRUE(saidLine("DEBUG server 7: Player  (" + std::to_string(theirs) + ") not online."));
  EXPECT_EQ(steve->id, 0);
  EXPECT_EQ(steve->level, 10);
}

TEST_P(Players, RunCommandForNoOneOneOrAll) {
  // Level 20 lies between the default level 10 and the 30 given to "Hi" below, so exactly one of
  // the three players may run it.
  const std::int64_t say = addCommand(7, "say2", 20, 0, "!say2", "say %1 %2 by %n");
  // Inserting a row does not tell the instance about it, so the commands are loaded again before
  // the look-up.
  s->loadChatCommands();
  settle();
  const ChatCommandPtr cmd = s->cmdById(say);
  ASSERT_TRUE(cmd);
  EXPECT_FALSE(s->runCommand(nullptr, nullptr, false, "a b"));
  EXPECT_TRUE(s->runCommand(cmd, nullptr, false, "a b"));
  // With no player %n becomes empty, which leaves the trailing space.
  EXPECT_EQ(sent(), std::vector<std::string>{"say a b by "});
  // With nobody online, all: true, nothing runs.
  EXPECT_TRUE(s->runCommand(cmd, nullptr, true, "a b"));
  EXPECT_TRUE(sent().empty());

  addPlayer(7, "Hi", 30);
  for (const char* n : {"Hi", "Lo1", "Lo2"}) online(n);
  // Drops the greetings caused by the three connects, so the next sent() holds only what the
  // command produced.
  sent();
  EXPECT_TRUE(s->runCommand(cmd, nullptr, true, "a b"));
  EXPECT_EQ(sent(), std::vector<std::string>{"say a b by Hi"});
  // Lowers the level in memory only. Now players are online but none may run the command, and the
  // result is false, while with nobody online it was true.
  s->players.at("Hi")->level = 10;
  EXPECT_FALSE(s->runCommand(cmd, nullptr, true, "a b"));
  EXPECT_TRUE(sent().empty());
  EXPECT_FALSE(s->runCommand(cmd, s->players.at("Lo1"), false, "a b"));
}

// A console command that cannot reach the server is not reported as run:
// the log says it was not sent and why, and the run fails.
TEST_P(Players, ACommandTheServerCannotTakeIsNotSentAndTheLogSaysWhy) {
  // Server 9 has no process of ours: first stopped, then running as a
  // server taken over from an earlier run of the daemon (no console here).
  auto other = make(&row, Value(9));
  addCommand(9, "say9", 1, 0, "!say9", "say nine");
  // Server 9 was built before its command was inserted, so it has to load again to find it.
  other->loadChatCommands();
  settle();
  const ChatCommandPtr say9 = other->cmdByName("say9", nullptr);
  ASSERT_TRUE(say9);
  struct Case {
    std::string state, why;
  } cases[] = {
      {"stopped", "the server is not running"},
      {"running",
       "the server's process was taken over from an earlier run of the daemon and has no "
       "console here"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    other->setState(c.state);
    // Clears the log after the state change, so `got` holds only what the attempt itself logged.
    lines();
    EXPECT_FALSE(other->runCommand(say9, nullptr, false, ""));
    const std::vector<std::string> got = lines();
    const std::string want = "WARNING server 9: Command \"say nine\" not sent: " + c.why;
    EXPECT_NE(std::find(got.begin(), got.end(), want), got.end()) << ::testing::PrintToString(got);
    // A failed attempt must also leave out the usual "ran command" line, or the log would
    // contradict the warning.
    for (const std::string& l : got) EXPECT_EQ(l.find("ran command"), std::string::npos) << l;
  }
  other->setState("stopped");
  // A server with its console takes the same command.
  const std::int64_t say = addCommand(7, "say7", 1, 0, "!say7", "say seven");
  s->loadChatCommands();
  settle();
  sent();
  EXPECT_TRUE(s->runCommand(s->cmdById(say), nullptr, false, ""));
  EXPECT_EQ(sent(), std::vector<std::string>{"say seven"});
}

TEST_P(Players, DisconnectPlayersSavesEachAsOffline) {
  for (int mode : {0, 2}) {
    // Mode 0 must leave no rows and mode 2 must leave two, so each pass starts from an empty
    // table.
    Global::db->execute("delete from `player`");
    s->savePlayerInfo = mode;
    online("Alice");
    online("Bob");
    s->disconnectPlayers();
    settle();
    EXPECT_TRUE(s->players.empty());
    // In mode 0 the players are tracked but not stored. In mode 2 the disconnect writes the status
    // and the reason given by disconnectPlayers().
    const std::vector<std::string> want =
        mode == 0 ? std::vector<std::string>{}
                  : std::vector<std::string>{"Alice offline Server shutting down",
                                             "Bob offline Server shutting down"};
    EXPECT_EQ(rows(), want);
    EXPECT_TRUE(saidLine(
        "INFO server 7: [Disconnect] User Bob has disconnected, reason: Server shutting down"));
  }
  EXPECT_EQ(s->chat.back().message, "Player Bob disconnected (Server shutting down)");
}

TEST_P(Players, ConsoleLinesTrackPlayers) {
  // The whole path from console text is used here: the address before the colon becomes the
  // player's ip, and the port 40100 is dropped.
  s->parseLine(
      "[10:00:00] [Server thread/INFO]: Steve[/10.0.0.9:40100] logged in with entity id 100 at "
      "(0.5, 64.0, 0.5)");
  settle();
  ASSERT_TRUE(s->hasPlayer("Steve"));
  EXPECT_EQ(s->players.at("Steve")->ip, "10.0.0.9");
  s->parseLine("[10:00:01] [Server thread/INFO]: <Steve> !a hello");
  EXPECT_EQ(sent(), (std::vector<std::string>{"say Hi Steve", "say a hello"}));
  s->parseLine("[10:00:02] [Server thread/INFO]: Steve lost connection: Disconnected");
  settle();
  EXPECT_FALSE(s->hasPlayer("Steve"));
  // The text after "lost connection: " is stored as the quit reason.
  EXPECT_EQ(rows(), std::vector<std::string>{"Steve offline Disconnected"});
}

TEST_P(Players, AdHocSuperuserCommands) {
  // The semicolon separates two commands. The second is unknown, which is logged and does not stop
  // the first from being sent.
  s->runSuperuser("say a;builtin:nosuch");
  EXPECT_EQ(sent(), std::vector<std::string>{"say a"});
  EXPECT_TRUE(saidLine("INFO server 7: Unknown builtin command: nosuch"));
  s->runSuperuser("");
  EXPECT_TRUE(sent().empty());
}

TEST_P(Players, ConnectScriptsChangeTheAccessDecision) {
  addPlayer(7, "Steve", 20);
  struct Case {
    std::string answer;
    std::vector<std::string> now;
    bool delayedKick;
  };
  const std::vector<Case> cases = {
      {R"({"player_level": 0})",
       {"tell Steve \xc2\xa7"
        "cYou don't have access to this server."},
       true},
      {R"({"player_banned": "1"})", {"kick Steve"}, false},
      {R"({"player_name": "Renamed", "player_id": 99})", {"say Hi Renamed"}, false},
      {"not json", {"say Hi Steve"}, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    // Each case gets its own script file, conn0 to conn3, while all of them append to the same
    // args.txt.
    Global::advanced.cbServerPlrConn = script("conn" + std::to_string(n++), c.answer);
    PlayerPtr p = online("Steve");
    // A level of 0 gives the refusal text in place of the greeting, and a ban kicks at once. An
    // answer that is not JSON leaves the connect as it would be without a script.
    EXPECT_EQ(sent(), c.now);
    if (c.delayedKick) {
      // The kick comes after the delay, also once the player has left.
      s->disconnectPlayer("Steve", "left");
      // The condition calls split() itself, since new log lines reach sent_ only that way. It
      // looks without taking, so sent() below still finds the kick.
      ASSERT_TRUE(pumpCallbacks([&] {
        split();
        return !sent_.empty();
      }));
      EXPECT_EQ(sent(), std::vector<std::string>{"kick Steve"});
    } else {
      // A renamed player is still kept under the name he connected with, so he must be
      // disconnected as "Steve".
      s->disconnectPlayer(p->name == "Renamed" ? "Steve" : p->name, "left");
    }
    settle();
    EXPECT_GT(p->id, 0);
  }
  std::ifstream in(tmp.sub("args.txt"));
  std::string first;
  // The first line belongs to the first case, so it shows the values before a script had answered:
  // the level is the stored 20, not the 0 of that answer.
  std::getline(in, first);
  EXPECT_NE(first.find("\"player_name\":\"Steve\""), std::string::npos) << first;
  EXPECT_NE(first.find("\"player_level\":20"), std::string::npos) << first;
  EXPECT_NE(first.find("\"player_ip\":\"1.2.3.4\""), std::string::npos) << first;
  // The stored level stays what the panel set.
  const std::vector<Row> r =
      Global::db->execute("select `level` from `player` where `server_id`=7").rows;
  // One row for four connects shows that neither the changed name nor the changed id led to a
  // second player row.
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(columnInt(r[0][0]), 20);
}

// Runs every test above once per engine; where MariaDB is absent, those runs are skipped in SetUp.
INSTANTIATE_TEST_SUITE_P(Engines, Players, ::testing::Values(Engine::Sqlite, Engine::MariaDb),
                         engineName);

}  // namespace
}  // namespace kv::test
