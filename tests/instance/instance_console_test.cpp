// The console line driver on a real instance with its real parse blocks:
// what becomes of a line (shown, consumed, pong) case by case, the rate
// limit, the debug lines and their quoting, rebuilding the blocks while one
// is open, the console-command patterns, and chat lines reaching the chat
// buffer.

#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "console/parseblock.h"
#include "instance/instance_fixture.h"
#include "support/gameserver.h"

namespace kv::test {
namespace {

// Two multi-line blocks beside the defaults: "Begin <name>" ... "End" (the
// connect block, echo off) and "Open <name>" ... "Close" (the disconnect
// block, echo on and important), each taking "item" lines.
const char* const kConf = R"(
[parse_connect]
shortStart = ^Begin
start = ^Begin (?P<name>\w+)$
start1 =
data = ^item
end = ^End$
maxLines = 10

[parse_disconnect]
shortStart = ^Open
start = ^Open (?P<name>\w+)$
start1 =
start2 =
data = ^item
end = ^Close$
maxLines = 10
echo = true
important = true
)";

class Console : public InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    ASSERT_TRUE(openDb());
    row = serverRow();
    s = make(&row);
    ASSERT_TRUE(s->valid());
    useConf(kConf);
    now = 1000;
    Timer::reset();
    Timer::setClock({[this] { return now; }, [this] { return 1e9 + now; }});
    Global::fdMonoTime = std::chrono::steady_clock::time_point(std::chrono::seconds(100000));
    Global::logServerConsole = "never";
    reset(0);
  }
  void TearDown() override {
    s.reset();
    Timer::reset();
    Timer::setClock({});
    InstanceTest::TearDown();
  }

  // The instance's configuration becomes `text` (plus the fixture's
  // defaults file), and its blocks are built from it.
  void useConf(const std::string& text) { useConf(*s, text); }
  void useConf(MinecraftInstance& target, const std::string& text) {
    const std::string dir = tmp.sub("jar");
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/game.jar.conf") << text;
    Global::Settings g = Global::current();
    g.jarDir = dir;
    Global::apply(g);
    target.cfg = std::make_unique<SvConfig>(nullptr, "game.jar", dir);
    target.prepareRe();
  }

  // A fresh line state: new blocks, empty buffers, no pong yet.
  void reset(std::int64_t rateLimit) {
    s->prepareRe();
    s->rateLimit_ = rateLimit;
    s->lineCount = 0;
    s->gotPong = false;
    s->logLines.clear();
    s->chat.clear();
    lines();
  }

  std::vector<std::string> buffer() const {
    std::vector<std::string> out;
    for (const std::string& l : s->logLines) out.push_back(l.substr(15));
    return out;
  }
  // The buffer without the players' connect and disconnect notices.
  std::vector<std::string> shown() const {
    std::vector<std::string> out;
    for (const std::string& l : buffer())
      if (!l.starts_with("[Connect] ") && !l.starts_with("[Disconnect] ")) out.push_back(l);
    return out;
  }

  double now = 0;
  Row row;
  MinecraftInstance::Ptr s;
};

// --- the outcome table ---

struct Outcome {
  const char* name;
  std::int64_t rateLimit;
  std::vector<std::string> before;  // lines fed first (their effects ignored)
  std::string line;                 // the line looked at
  bool shown;
  bool pong;
};

TEST_F(Console, OutcomeTable) {
  const std::vector<Outcome> cases = {
      {"emptied by cleaning", 0, {}, "\x1b[0m\r", false, false},
      {"empty rest after the log prefix", 0, {}, "[10:00:00] [Server thread/INFO]: ", false, false},
      {"open block takes it, echo off", 0, {"Begin alice"}, "item 1", false, true},
      {"open block takes it, echo on, above the limit", 1, {"Open bob"}, "item 2", false, true},
      {"open block takes it, echo on", 0, {"Open bob"}, "item 3", true, true},
      {"event block claims it, echo off", 0, {}, "Begin carol", false, true},
      {"event block claims it, echo on", 0, {}, "Open dan", true, true},
      {"important echo block above the limit", 1, {"noise"}, "Open erin", true, true},
      {"not claimed, above the limit", 1, {"noise"}, "more noise", false, false},
      {"not claimed", 0, {}, "plain text", true, false},
      {"not claimed but hidden",
       0,
       {},
       "There are 0 of a max of 20 players online: ",
       false,
       false},
      {"open block rejects, an event block claims", 0, {"Begin frank"}, "Open gina", true, true},
      {"open block rejects, nobody claims", 0, {"Begin hal"}, "other", true, false},
  };
  for (const Outcome& c : cases) {
    SCOPED_TRACE(c.name);
    reset(c.rateLimit);
    for (const std::string& l : c.before) s->parseLine(l);
    s->logLines.clear();
    s->gotPong = false;
    s->parseLine(c.line);
    EXPECT_EQ(!buffer().empty(), c.shown) << testing::PrintToString(buffer());
    if (c.shown) {
      const std::string shownText =
          c.line.rfind("[10:00:00]", 0) == 0 ? "" : "[Server] INFO " + c.line;
      EXPECT_EQ(buffer(), std::vector<std::string>{shownText});
    }
    EXPECT_EQ(s->gotPong, c.pong);
  }
}

TEST_F(Console, ListPongModeLeavesPongToTheBlocks) {
  s->pongMode = MinecraftInstance::ListCommand;
  s->parseLine("Begin ivy");
  EXPECT_FALSE(s->gotPong);
  EXPECT_TRUE(buffer().empty());
}

TEST_F(Console, OpenBlockAndActiveBlockFollowTheLines) {
  s->parseLine("Begin jo");
  ASSERT_NE(s->activeBlock, nullptr);
  EXPECT_EQ(s->activeBlock->name(), "connect");
  s->parseLine("item a");
  EXPECT_EQ(s->activeBlock->name(), "connect");
  s->parseLine("End");
  EXPECT_EQ(s->activeBlock, nullptr);
  // The completed connect block reported its player.
  EXPECT_EQ(lines(), std::vector<std::string>{"INFO server 7: [Connect] User jo, IP "});
  // An open block that rejects a line is dropped, and the same line can
  // open the same block again.
  s->parseLine("Begin kim");
  s->parseLine("Begin lou");
  ASSERT_NE(s->activeBlock, nullptr);
  EXPECT_EQ(s->activeBlock->name(), "connect");
  EXPECT_TRUE(shown().empty()) << testing::PrintToString(buffer());
}

// --- the rate limit ---

TEST_F(Console, RateLimitZeroCountsNothingAndShowsEverything) {
  reset(0);
  for (int i = 0; i < 100; ++i) s->parseLine("line " + std::to_string(i));
  EXPECT_EQ(s->lineCount, 0);
  EXPECT_EQ(buffer().size(), 100u);
  s->parseLine("[10:00:00] [Server thread/INFO]: <alice> hello");
  ASSERT_EQ(s->chat.size(), 1u);
}

TEST_F(Console, AboveThirtyOnlyTheOpenBlockAndImportantBlocksSeeALine) {
  reset(30);
  s->parseLine("Open mia");  // 1: opens the echo block
  for (int i = 2; i <= 30; ++i) s->parseLine("Close" + std::string(i == 2 ? "" : "x"));
  EXPECT_EQ(s->lineCount, 30);
  const std::size_t shownBefore = shown().size();
  // 31: a chat line; the chat block is not important, so no entry (the
  // buffer holds only the notices of the players the blocks saw).
  const std::size_t chatBefore = s->chat.size();
  s->parseLine("[10:00:00] [Server thread/INFO]: <alice> hello");
  EXPECT_EQ(s->chat.size(), chatBefore);
  // 32: an important block with echo still claims and shows it.
  s->parseLine("Open ned");
  // 33: the open block takes its line, not shown above the limit.
  s->gotPong = false;
  s->parseLine("item z");
  EXPECT_TRUE(s->gotPong);
  // 34: an important block without echo claims it: consumed.
  s->parseLine("Unknown console command");
  // 35: a line emptied by cleaning is still counted.
  s->parseLine("\x1b[0m");
  EXPECT_EQ(s->lineCount, 35);
  const std::vector<std::string> all = shown();
  const std::vector<std::string> after(all.begin() + static_cast<long>(shownBefore), all.end());
  EXPECT_EQ(after, std::vector<std::string>{"[Server] INFO Open ned"});
}

// --- labels and debug lines ---

TEST_F(Console, EmptyLevelLabelIsLoggedAtDebugOnly) {
  useConf(std::string(kConf) + "\n[parse_log]\nstart = ^(?P<type>[A-Z]*):(?P<line>.*)$\n");
  for (const char* mode : {"never", "always"}) {
    SCOPED_TRACE(mode);
    Global::logServerConsole = mode;
    reset(0);
    s->parseLine(":quiet line");
    EXPECT_TRUE(buffer().empty());
    EXPECT_EQ(lines(), std::string(mode) == "always"
                           ? std::vector<std::string>{"DEBUG server 7: [Server]  quiet line"}
                           : std::vector<std::string>{});
    s->parseLine("WARN:loud line");
    EXPECT_EQ(buffer(), std::vector<std::string>{"[Server] WARN loud line"});
  }
}

// A line the reader found to be valid UTF-8 is not checked again on its way
// to the buffer, unless the clean or log block may have cut a character in
// two ("\C" matches one byte).
TEST_F(Console, ALineFoundValidIsCheckedAgainOnlyWhereABlockMayCutACharacter) {
  struct Case {
    const char* name;
    std::string conf;
    std::string shown;  // before the repair of what is not UTF-8
  };
  const std::vector<Case> cases = {
      {"default blocks", "", "[Server] INFO \xc3\xa9 ok"},
      {"clean takes one byte", "[parse_clean]\nstart = ^\\C\n", "[Server] INFO \xa9 ok"},
      {"log takes from the second byte", "[parse_log]\nstart = ^\\C(?P<line>\\C+)$\n",
       "[Server] INFO \xa9 ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    useConf(std::string(kConf) + "\n" + c.conf);
    reset(0);
    std::string line = "\xc3\xa9 ok";
    s->parseLineWith(*s->parseSet, line, true);
    EXPECT_EQ(buffer(), std::vector<std::string>{Global::saveDecode(c.shown)});
  }
}

TEST_F(Console, DebugLinesQuoteTheLineAtEachStage) {
  s->dbgRawLine = s->dbgCleanLine = s->dbgParseLine = true;
  s->parseLine(
      "[10:00:00] [Server thread/INFO]: a'b\\c\x01 \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\x1b[0m");
  const auto got = lines();
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[0],
            "DEBUG server 7: Raw Line: '[10:00:00] [Server thread/INFO]: a\\'b\\\\c\\x01 "
            "\\xe9\\u20ac\\U0001f600\\x1b[0m'");
  EXPECT_EQ(got[1],
            "DEBUG server 7: Clean Line: '[10:00:00] [Server thread/INFO]: a\\'b\\\\c "
            "\\xe9\\u20ac\\U0001f600'");
  EXPECT_EQ(got[2], "DEBUG server 7: Parse Line: 'a\\'b\\\\c \\xe9\\u20ac\\U0001f600'");
}

TEST(Literal, EscapesEverythingOutsidePrintableAscii) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"", "''"},
      {"plain", "'plain'"},
      {"it's", "'it\\'s'"},
      {"a\\b", "'a\\\\b'"},
      {"\n\r\t\x7f", "'\\n\\r\\t\\x7f'"},
      {std::string("\0", 1), "'\\x00'"},
      {"\xc2\xa7"
       "a",
       "'\\xa7a'"},
      {"\xe2\x82\xac", "'\\u20ac'"},
      {"\xf0\x9f\x98\x80", "'\\U0001f600'"},
      {"bad\xff", "'bad\\xff'"},
  };
  for (const Case& c : cases) EXPECT_EQ(MinecraftInstance::literal(c.in), c.out) << c.out;
}

// --- rebuilding the blocks ---

TEST_F(Console, PrepareReWhileABlockIsOpenDropsItsDelivery) {
  s->parseLine("Begin olga");
  ASSERT_NE(s->activeBlock, nullptr);
  s->prepareRe();
  EXPECT_EQ(s->activeBlock, nullptr);
  now += 5;  // past the old block's time-out
  Timer::check();
  EXPECT_TRUE(lines().empty()) << "the old block delivered nothing";
  // The new blocks work.
  s->parseLine("Begin pat");
  s->parseLine("End");
  EXPECT_EQ(lines(), std::vector<std::string>{"INFO server 7: [Connect] User pat, IP "});
}

TEST_F(Console, DebugParseIsReadBeforeTheBlocksAreBuilt) {
  useConf(std::string(kConf) + "\n[settings]\ndebugParse = yes\n");
  EXPECT_TRUE(s->dbgParse);
  bool dumped = false;
  for (const std::string& l : lines())
    if (l.find("parse_connect") != std::string::npos || l.find("connect") != std::string::npos)
      dumped = true;
  EXPECT_TRUE(dumped);
}

TEST_F(Console, CommandPatternsAreCaseSensitiveWholeWords) {
  struct Case {
    const char* text;
    bool stop;
  };
  for (const Case& c : std::vector<Case>{{"stop", true},
                                         {"  stop now", true},
                                         {"Stop", false},
                                         {"stopall", false},
                                         {"stop\t", true},
                                         {"nostop", false}})
    EXPECT_EQ(s->_re_stop->search(c.text).has_value(), c.stop) << c.text;
  EXPECT_TRUE(s->_re_start->search(" start").has_value());
  EXPECT_FALSE(s->_re_start->search("started").has_value());
  EXPECT_TRUE(s->_re_restart->search("restart x").has_value());
  EXPECT_FALSE(s->_re_restart->search("Restart").has_value());
  EXPECT_EQ(s->_re_cmd->search("  say hi")->group(1), "say");
}

// --- a block that ends its server ---

// The core's registry: holds the instance until it is unregistered.
class DroppingHost : public ServerPump {
 public:
  void unregisterServer(const ManagedServer& server) override {
    ServerPump::unregisterServer(server);
    held.reset();
  }
  MinecraftInstance::Ptr held;
};

TEST_F(Console, AStopBlockMayRemoveItsServerDuringTheLine) {
  DroppingHost registry;
  registry.held = MinecraftInstance::create(Value(7), &row, registry);
  MinecraftInstance* raw = registry.held.get();
  useConf(*raw, std::string(kConf) + "\n[parse_stop]\nstart = ^Halting\n");
  raw->setQuitting(true);
  const std::weak_ptr<MinecraftInstance> weak = registry.held;
  raw->parseLine("Halting now");
  EXPECT_TRUE(weak.expired());
  ASSERT_FALSE(registry.calls.empty());
  EXPECT_EQ(registry.calls.back(), "unregisterServer 7");
}

// --- chat lines ---

TEST_F(Console, ChatLineThroughTheBlocksLandsInTheChatBuffer) {
  s->parseLine("[10:00:00] [Server thread/INFO]: <alice> hello there");
  ASSERT_EQ(s->chat.size(), 1u);
  EXPECT_EQ(s->chat[0].sender, "alice");
  EXPECT_EQ(s->chat[0].message, "hello there");
  EXPECT_TRUE(s->chat[0].time.isReal());
  // Not echoed: the chat block consumes the line.
  EXPECT_TRUE(buffer().empty());
}

TEST_F(Console, TriggerBlocksSeeEveryCommandSent) {
  ASSERT_EQ(s->parseSet->triggerBlocks.size(), 1u);
  ParseBlock* players = s->parseSet->triggerBlocks[0];
  EXPECT_EQ(players->name(), "players");
  // A player list answer before any list command is not the players'.
  s->parseLine("There are 1/20 players online:");
  EXPECT_EQ(s->activeBlock, nullptr);
  SpawnOptions o;
  o.argv = {"cat"};
  o.in = Stdio::Pipe;
  o.out = Stdio::Pipe;
  o.err = Stdio::Stdout;
  o.setsid = true;
  s->attachProcess(Process::spawn(o));
  s->command("list");
  s->parseLine("There are 1/20 players online:");
  ASSERT_NE(s->activeBlock, nullptr);
  EXPECT_EQ(s->activeBlock, players);
  s->process->kill(Process::Target::Group);
  s->dropProcess();
}

// --- end to end with the test game server ---

class ConsoleGame : public InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    ASSERT_TRUE(openDb());
    row = serverRow();
    // Players without a row get level 1: they have access, and the answers
    // of their loads (which the pump delivers) kick nobody.
    row[10] = Value(1);
    s = make(&row);
    ASSERT_TRUE(s->valid());
    s->crashRestartDelay = 0;
    s->rateLimit_ = 0;
    s->maxChatLines = 1000;
    s->maxLogLines = 100000;
    Global::logServerConsole = "never";
  }
  void TearDown() override {
    if (child > 0) {
      ::kill(-child, SIGKILL);
      ::kill(child, SIGKILL);
    }
    s.reset();
    InstanceTest::TearDown();
  }
  Row row;
  MinecraftInstance::Ptr s;
  pid_t child = 0;
};

TEST_F(ConsoleGame, DoneRunsChatFillsTheBufferAndTheListAnswerStaysHidden) {
  s->setState("starting");
  SpawnOptions o;
  o.argv = gameServerCommand({"--player", "Alice", "--flood", "300:3000"});
  o.cwd = tmp.path();
  o.setsid = true;
  o.in = Stdio::Pipe;
  o.out = Stdio::Pipe;
  o.err = Stdio::Stdout;
  Process p = Process::spawn(o);
  child = p.pid();
  s->attachProcess(std::move(p));
  ASSERT_TRUE(pump([&] { return s->state() == "running"; }));
  s->command("list");
  // 300 flood lines, every third after the visitor's join the chat of Alice
  // or the visitor: 99 entries, beside the players' connect and disconnect
  // notices (no sender).
  std::vector<MinecraftInstance::ChatEntry> said;
  ASSERT_TRUE(pump([&] {
    said.clear();
    for (const auto& e : s->chat)
      if (!e.sender.empty()) said.push_back(e);
    return said.size() >= 99;
  })) << s->chat.size();
  for (const auto& e : s->chat) {
    if (e.sender.empty())
      EXPECT_TRUE(e.message.starts_with("Player ")) << e.message;
    else
      EXPECT_TRUE(e.sender == "Alice" || e.sender == "Visitor0") << e.sender;
    EXPECT_TRUE(e.time.isReal());
  }
  EXPECT_EQ(said.front().sender, "Visitor0");
  EXPECT_EQ(said.front().message, "brb 3");
  EXPECT_EQ(said.back().message, "brb 297");
  bool startup = false;
  for (const std::string& l : s->logLines) {
    EXPECT_EQ(l.find("There are "), std::string::npos) << l;
    EXPECT_EQ(l.find("<Alice>"), std::string::npos) << l;
    if (l.find("[Server] Startup Done (") != std::string::npos) startup = true;
  }
  EXPECT_TRUE(startup);
  const std::size_t noise = static_cast<std::size_t>(std::count_if(
      s->logLines.begin(), s->logLines.end(),
      [](const std::string& l) { return l.find("Preparing spawn area") != std::string::npos; }));
  EXPECT_GT(noise, 20u);
}

}  // namespace
}  // namespace kv::test
