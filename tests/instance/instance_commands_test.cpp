// The per-server command table on an instance without a process: which
// row takes a line (near misses included), the rows and replies of process
// control, status and the buffers, the reload of the server's row, console
// injection, and a handler that throws.

#include <stdexcept>

#include "console/player.h"
#include "instance/instance_fixture.h"
#include "support/instance_access.h"

namespace kv::test {
namespace {

using Lines = std::vector<std::string>;

// The rows a command sent (as their wire text) and its reply.
struct Answer {
  Lines rows;
  bool ok = false;
  std::string message;
  bool operator==(const Answer&) const = default;
};

std::ostream& operator<<(std::ostream& o, const Answer& a) {
  o << (a.ok ? "ok" : "fail") << " \"" << a.message << "\" rows:";
  for (const std::string& r : a.rows) o << " [" << r << "]";
  return o;
}

Answer fallback(const std::string& cmd) {
  return {{}, false, "Unknown command: \"" + cmd + "\""};
}

class Commands : public InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    ASSERT_TRUE(openDb());
    exec(
        "insert into `server` (`id`,`name`,`dir`,`daemon_id`,`jarfile`,`players`) values "
        "(7,'a','s7',1,'game.jar',20)");
    row = serverRow();
    s = make(&row);
    ASSERT_TRUE(s->valid());
    lines();
    s->logLines.clear();
  }
  void TearDown() override {
    s.reset();
    InstanceTest::TearDown();
  }

  Answer run(const std::string& cmd, bool broadcast = false) {
    Answer a;
    const CommandReply r = answer(
        *s, cmd,
        [&](const Reply& reply) {
          EXPECT_EQ(reply.kind, Reply::Kind::Row) << cmd;
          a.rows.push_back(dictRowText(reply.row));
        },
        broadcast);
    a.ok = r.ok;
    a.message = r.message;
    return a;
  }

  // The console buffer without the time stamps.
  Lines console() const {
    Lines out;
    for (const std::string& l : s->logLines) out.push_back(l.substr(15));
    return out;
  }

  Row row;
  MinecraftInstance::Ptr s;
};

TEST_F(Commands, WhichRowTakesALine) {
  const std::string status = "status :stopped :players :0 :pid :0 :maxPlayers :20 :";
  const std::string zeros =
      "sys_memory :0 :memory_rss :0 :pid :0 :quota :-1 :memory :0 :cores :0 :cpu :0 :";
  const struct {
    std::string cmd;
    Answer want;
  } cases[] = {
      {"get log", {{}, true, ""}},
      {"get chat", {{}, true, ""}},
      {"get status", {{status}, true, ""}},
      {"get resources", {{zeros}, true, ""}},
      {"stop", {{}, true, "Server stopping"}},
      {"kill", {{}, true, "Kill signal sent"}},
      {"clear chat", {{}, true, ""}},
      {"print:", {{}, true, ""}},
      {"print:get status", {{}, true, ""}},
      {"kv:say x", {{}, true, ""}},
      {"set_affinity 1", {{}, false, "No process information"}},
      // Near misses: case, blanks, more or less than the command.
      {"", fallback("")},
      {"startx", fallback("startx")},
      {"Start", fallback("Start")},
      {" start", fallback(" start")},
      {"stop ", fallback("stop ")},
      {" stop", fallback(" stop")},
      {"Kill", fallback("Kill")},
      {"get status ", fallback("get status ")},
      {"get log 5", fallback("get log 5")},
      {"get  log", fallback("get  log")},
      {"Print:x", fallback("Print:x")},
      {"kv:", fallback("kv:")},
      {"KV:x", fallback("KV:x")},
      {"Kv:say hello", fallback("Kv:say hello")},
      {"run command 5: 7", fallback("run command 5: 7")},
      {"load command", fallback("load command")},
      {"Load command 5", fallback("Load command 5")},
      {"load command  5", fallback("load command  5")},
      {"cfgfile", fallback("cfgfile")},
      {"set_affinity", fallback("set_affinity")},
      {"set_affinity x", fallback("set_affinity x")},
      {"migrate x", fallback("migrate x")},
      {"status", fallback("status")},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.cmd), c.want) << "line \"" << c.cmd << "\"";
}

// The server move and the plugin installer are the host's: the rows hand
// their words to the host the server was made with, and a host without them
// gets the replies of a daemon that has none. One host's work never reaches
// a server of another host.
TEST_F(Commands, TheMoveAndThePluginInstallerAreTheHostsWork) {
  EXPECT_EQ(run("migrate 2").message, "Server move not available");
  EXPECT_FALSE(run("migrate 2").ok);
  EXPECT_EQ(run("xplugin remove:{}").message, "Unknown command: \"xplugin remove:{}\"");

  std::vector<std::string> asked;
  host.onMove = [&](MovingServer& sv, std::int64_t target) {
    asked.push_back("move " + std::to_string(sv.id()) + " " + std::to_string(target));
    return CommandReply{true, "moving"};
  };
  host.onPluginInstaller = [&](MinecraftInstance& sv, const std::string& action,
                               const std::string& data, bool compat) {
    asked.push_back("plugin " + std::to_string(sv.id()) + " " + action + " " + data +
                    (compat ? " colon" : " json"));
    return CommandReply{false, "busy"};
  };
  EXPECT_EQ(run("migrate 2").message, "moving");
  EXPECT_EQ(run("bgplugin install:a:1:c/d").message, "busy");
  EXPECT_EQ(run("xplugin remove:{}").message, "busy");
  EXPECT_EQ(asked,
            (Lines{"move 7 2", "plugin 7 install a:1:c/d colon", "plugin 7 remove {} json"}));

  ServerPump other;
  auto t = MinecraftInstance::create(Value(8), &row, other);
  ASSERT_TRUE(t->valid());
  const CommandResult r = t->handleCommand("migrate 2", Respond(), false);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->message, "Server move not available");
  EXPECT_EQ(asked.size(), 3u);
}

TEST_F(Commands, StartArgumentsAndTheBroadcastFlag) {
  // A start of a server that is being removed is refused by the start
  // itself, after the reply: the reply never depends on what follows.
  s->setQuitting(true);
  for (const std::string cmd : {"start", "start server2.jar", "start\tx", "start   "})
    EXPECT_EQ(run(cmd), (Answer{{}, true, "Server starting"})) << cmd;
  Lines want;
  for (int i = 0; i < 4; ++i) {
    want.push_back("[Kestrovane] Received start command");
    want.push_back("[Kestrovane] Not starting, instance is quitting");
  }
  EXPECT_EQ(console(), want);
  s->setQuitting(false);
  s->logLines.clear();

  // Suspended: only a command for every server (or one that waited for the
  // server's load) is refused.
  InstanceAccess::suspended(*s) = true;
  EXPECT_EQ(run("start", true), (Answer{{}, false, "Server suspended"}));
  EXPECT_EQ(run("restart", true), (Answer{{}, false, "Server suspended"}));
  EXPECT_EQ(run("start", false), (Answer{{}, true, "Server starting"}));
  EXPECT_EQ(console(), (Lines{"[Kestrovane] Ignoring broadcast start for suspended server",
                              "[Kestrovane] Ignoring broadcast restart for suspended server",
                              "[Kestrovane] Received start command"}));
  EXPECT_TRUE(s->settingsLocked) << "the start is under way";
}

TEST_F(Commands, StatusSaysStoppingWhileARestartWaits) {
  s->restartDelay = 60000;
  EXPECT_EQ(run("restart"), (Answer{{}, true, "Server restarting"}));
  EXPECT_EQ(s->state(), "stopped");
  EXPECT_EQ(run("get status"),
            (Answer{{"status :stopping :players :0 :pid :0 :maxPlayers :20 :"}, true, ""}));
  // A stop cancels the pending start.
  EXPECT_EQ(run("stop"), (Answer{{}, true, "Server stopping"}));
  EXPECT_FALSE(s->stopCallback);
}

TEST_F(Commands, PrintAndTheConsoleBuffer) {
  EXPECT_EQ(run("print:[x] a :b\\c"), (Answer{{}, true, ""}));
  EXPECT_EQ(run("print:"), (Answer{{}, true, ""}));
  EXPECT_EQ(run("print:kv:stop"), (Answer{{}, true, ""}));
  EXPECT_EQ(lines(),
            (Lines{"INFO server 7: [x] a :b\\c", "INFO server 7: ", "INFO server 7: kv:stop"}));
  // Rows oldest first, the line as stored, escaped on the wire.
  const Answer log = run("get log");
  ASSERT_EQ(log.rows.size(), 3u);
  EXPECT_EQ(log.rows[0].substr(0, 6), "line :");
  EXPECT_EQ(log.rows[0].substr(6 + 15), "[x] a \\:b\\\\c :");
  EXPECT_EQ(log.rows[1].substr(6 + 15), "[Kestrovane]  :");
  EXPECT_EQ(log.rows[2].substr(6 + 15), "[Kestrovane] kv:stop :");
  EXPECT_EQ(s->state(), "stopped");

  EXPECT_EQ(run("clear log"), (Answer{{}, true, ""}));
  EXPECT_EQ(lines(), (Lines{"INFO server 7: Cleared all console output"}));
  EXPECT_EQ(run("get log"), (Answer{{}, true, ""}));
}

TEST_F(Commands, ChatBufferRowsAndClear) {
  s->saveChat("Alice", "a :b\\c");
  s->saveChat("", "Player Bob disconnected (x)");
  s->chat[0].time = Value(1700000000.5);
  s->chat[1].time = Value(1700000001.0);
  EXPECT_EQ(run("get chat"),
            (Answer{{"text :a \\:b\\\\c :name :Alice :time :1700000000.5 :",
                     "text :Player Bob disconnected (x) :name : :time :1700000001.0 :"},
                    true,
                    ""}));
  EXPECT_EQ(run("clear chat"), (Answer{{}, true, ""}));
  EXPECT_EQ(run("get chat"), (Answer{{}, true, ""}));
  EXPECT_EQ(console(), (Lines{"[Kestrovane] Cleared all chat messages"}));
}

TEST_F(Commands, PlayerRows) {
  EXPECT_EQ(run("get players"), (Answer{{}, true, ""}));
  auto alice = std::make_shared<Player>(std::weak_ptr<ChatServer>(), "Alice");
  alice->ip = "10.0.0.7";
  alice->id = 12;
  auto bob = std::make_shared<Player>(std::weak_ptr<ChatServer>(), "Bob :\\");
  s->players["Alice"] = alice;
  s->players["Bob :\\"] = bob;
  const Answer a = run("get players");
  EXPECT_EQ(a, (Answer{{"ip :10.0.0.7 :id :12 :name :Alice :", "ip : :id :0 :name :Bob \\:\\\\ :"},
                       true,
                       ""}));
  EXPECT_EQ(run("get status"),
            (Answer{{"status :stopped :players :2 :pid :0 :maxPlayers :20 :"}, true, ""}));
}

TEST_F(Commands, ClearPlayersWithNobodyOnline) {
  EXPECT_EQ(run("clear players"), (Answer{{}, true, ""}));
  EXPECT_EQ(console(), (Lines{"[Kestrovane] Cleared all players in online list"}));
}

TEST_F(Commands, RefreshReadsTheRowAgainLater) {
  exec("update `server` set `players`=12 where `id`=7");
  EXPECT_EQ(run("refresh"), (Answer{{}, true, ""}));
  EXPECT_EQ(s->maxPlayers, Value(20)) << "the answer does not wait for the row";
  drain();
  EXPECT_EQ(s->maxPlayers, Value(12));
  EXPECT_TRUE(s->valid());

  // A deleted row: success at once, then the instance is no longer valid.
  exec("delete from `server` where `id`=7");
  lines();
  EXPECT_EQ(run("refresh"), (Answer{{}, true, ""}));
  drain();
  EXPECT_FALSE(s->valid());
  EXPECT_EQ(lines(), (Lines{"INFO server 7: Loading server properties",
                            "ERROR server 7: Failed to load server information from the "
                            "database. Please make sure the database is up to date."}));
}

TEST_F(Commands, RefreshOfARowThatMovedToAnotherDaemonStopsTheServer) {
  exec("update `server` set `daemon_id`=2 where `id`=7");
  EXPECT_EQ(run("refresh"), (Answer{{}, true, ""}));
  drain();
  EXPECT_FALSE(s->valid());
  EXPECT_TRUE(s->quitting());
  const Lines got = lines();
  EXPECT_NE(std::find(got.begin(), got.end(),
                      "INFO server 7: Server does not belong to this daemon (2 != 1)"),
            got.end());
  EXPECT_NE(std::find(got.begin(), got.end(), "INFO server 7: Server stopped"), got.end());
}

TEST_F(Commands, RefreshAnswerForAnInstanceThatIsGoneDoesNothing) {
  EXPECT_EQ(run("refresh"), (Answer{{}, true, ""}));
  s.reset();
  drain();
  EXPECT_EQ(lines(), Lines{});
}

// A handler that throws: the rows it sent stay sent, the reply carries the
// error's text, the error is reported as a program error, and the next
// line is answered as usual.
TEST_F(Commands, AThrowingHandlerIsCaught) {
  CommandTable table = *s->commandRows;
  table.insert(
      table.begin() + 1,
      CommandRow{CommandTest::prefix("boom"), [](MinecraftInstance&, const CommandCall& c) {
                   c.respond.dict(Dict{{"sent", Value(1)}});
                   throw std::runtime_error("it broke: " + std::string(c.rest));
                   return CommandReply{};
                 }});
  table.insert(table.begin(),
               CommandRow{CommandTest::whole("odd"), [](MinecraftInstance&, const CommandCall&) {
                            throw 42;
                            return CommandReply{};
                          }});
  s->commandRows = &table;
  EXPECT_EQ(run("boom now"), (Answer{{"sent :1 :"}, false, "it broke:  now"}));
  EXPECT_TRUE(log->contains("ERROR An Exception occurred: "));
  EXPECT_EQ(run("odd"), (Answer{{}, false, "Unknown error"}));
  EXPECT_EQ(run("get status"),
            (Answer{{"status :stopped :players :0 :pid :0 :maxPlayers :20 :"}, true, ""}));
  EXPECT_EQ(run("nosuch"), fallback("nosuch"));
}

// The three forms of test on their own. (The rest of a prefix line is a
// view into the line tested.)
TEST(CommandTestForms, WholePrefixPattern) {
  std::optional<Match> m;
  std::string_view rest;
  const auto passes = [&](const CommandTest& t, const std::string& line) {
    return t.test(line, m, rest);
  };
  const CommandTest whole = CommandTest::whole("get log");
  EXPECT_TRUE(passes(whole, "get log"));
  for (const std::string no : {"get log ", "get lo", "Get log", ""})
    EXPECT_FALSE(passes(whole, no)) << no;

  const CommandTest any = CommandTest::prefix("print:");
  const std::string bare = "print:", text = "print: a:b";
  EXPECT_TRUE(any.test(bare, m, rest));
  EXPECT_EQ(rest, "");
  EXPECT_TRUE(any.test(text, m, rest));
  EXPECT_EQ(rest, " a:b");
  EXPECT_FALSE(passes(any, "print"));

  const CommandTest longer = CommandTest::prefix("run_s:", true);
  const std::string blank = "run_s: ";
  EXPECT_FALSE(passes(longer, "run_s:"));
  EXPECT_TRUE(longer.test(blank, m, rest));
  EXPECT_EQ(rest, " ");
  EXPECT_FALSE(passes(longer, "run_"));

  // At the first character; the end only where the pattern says so; ASCII
  // classes; case matters.
  const CommandTest pattern = CommandTest::pattern(R"(load command ([\d]+))");
  ASSERT_TRUE(passes(pattern, "load command 12abc"));
  EXPECT_EQ(m->group(1), "12");
  EXPECT_FALSE(passes(pattern, " load command 12"));
  EXPECT_FALSE(passes(pattern, "Load command 12"));
  EXPECT_FALSE(passes(pattern, "load command \xd9\xa3"));  // an Arabic-Indic digit
  const CommandTest start = CommandTest::pattern(R"(^start(\s.*)?$)");
  EXPECT_TRUE(passes(start, "start\tx"));
  EXPECT_TRUE(passes(start, "start\n"));
  EXPECT_FALSE(passes(start, "start\xc2\xa0x"));  // a no-break space is no blank
}

}  // namespace
}  // namespace kv::test
