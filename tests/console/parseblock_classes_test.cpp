// The thirteen block classes with their default patterns, driven through a
// fresh block set the way the server's line driver offers lines.

#include "console/parse_fixture.h"

namespace kv::test {
namespace {

class Blocks : public ParseTest {
 protected:
  void build(const std::string& section = "") {
    conf(section);
    set = makeParseBlocks(host);
  }
  // The first block of the ordered list whose search takes the line, or "".
  std::string offer(const std::string& line) {
    for (const auto& b : set.blocks)
      if (b->search(line)) return b->name();
    return "";
  }
  ParseBlock& block(const std::string& name) {
    for (const auto& b : set.blocks)
      if (b->name() == name) return *b;
    throw std::runtime_error("no block " + name);
  }
  ParseBlockSet set;
};

TEST_F(Blocks, CatalogueOrderNamesAndDefaultsCompile) {
  build();
  std::vector<std::string> names;
  for (const auto& b : set.blocks) names.push_back(b->name());
  EXPECT_EQ(names,
            (std::vector<std::string>{"players", "chat", "command", "connect", "disconnect",
                                      "saveComplete", "startup", "unknown", "restart", "stop"}));
  ASSERT_EQ(set.triggerBlocks.size(), 1u);
  EXPECT_EQ(set.triggerBlocks[0]->name(), "players");
  EXPECT_EQ(set.parseLog->name(), "log");
  EXPECT_EQ(set.parseClean->name(), "clean");
  EXPECT_EQ(set.parseHide->name(), "hide");
  EXPECT_TRUE(host.logs.empty()) << "every default pattern compiles: " << host.logs[0];
  // important and echo as the catalogue gives them.
  std::vector<std::string> important, echo;
  for (const auto& b : set.blocks) {
    if (b->important()) important.push_back(b->name());
    if (b->echo()) echo.push_back(b->name());
  }
  EXPECT_EQ(important, (std::vector<std::string>{"players", "command", "startup", "unknown"}));
  EXPECT_EQ(echo, (std::vector<std::string>{"command"}));
}

TEST_F(Blocks, CleanTable) {
  build();
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {">\r> \x1b[32mHello\x1b[0m world\a", "Hello world"},
      {"\x1b[0m> text", "> text"},
      {"a\tb", "ab"},
      {"\x1b[2K\rDone", "KDone"},
      {"\x1b]0;title\arest", "titlerest"},
      {"keep\x7f", "keep\x7f"},
      {"nothing to remove", "nothing to remove"},
      {std::string("nul\0byte", 8), "nulbyte"},
      {"   indented", "indented"},
      {"caf\xc3\xa9 \xff ok", "caf\xc3\xa9 \xff ok"},
      {"", ""},
      {">", ""},
      {"a > b ", "a > b "},
      {"\x0bvt\x0c", "vt"},
      {"\x1f end", " end"},
      {"\xc2\x85 nel \xc2\xa0", "\xc2\x85 nel \xc2\xa0"},
      {"\xe2\x80\x81x", "\xe2\x80\x81x"},
      // Control characters in the second word, at a word's end, in the tail.
      {"0123456789ab\x01"
       "def",
       "0123456789abdef"},
      {"0123456789abcde\x1b[0m", "0123456789abcde"},
      {"0123456789abcdef\x7f\x1f", "0123456789abcdef\x7f"},
      {"x       \xff\xfe\x80 \xc2\xa0 \x20\x21\x7f end",
       "x       \xff\xfe\x80 \xc2\xa0  !\x7f end"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(set.parseClean->search(c.in));
    EXPECT_EQ(set.parseClean->line, c.out) << c.in;
    // In place, the same.
    std::string text = c.in;
    EXPECT_TRUE(set.parseClean->cleanInPlace(text));
    EXPECT_EQ(text, c.out) << c.in;
  }
}

TEST_F(Blocks, CleanUsesOnlyTheFirstStartPatternAndNeedsOne) {
  build("[parse_clean]\nstart1 = x\n");
  EXPECT_TRUE(set.parseClean->search("xx\t"));
  EXPECT_EQ(set.parseClean->line, "xx");
  build("[parse_clean]\nstart =\n");
  set.parseClean->line = "before";
  EXPECT_FALSE(set.parseClean->search("a\tb"));
  EXPECT_EQ(set.parseClean->line, "before");
}

TEST_F(Blocks, LogTable) {
  build();
  struct Case {
    const char* in;
    bool match;
    const char *ts, *type, *line;
  };
  const Case cases[] = {
      {"2012-03-04 12:34:56 [INFO] Done (3.2s)!", true, "2012-03-04 12:34:56", "INFO",
       "Done (3.2s)!"},
      {"[12:34:56] [Server thread/INFO]: Done (3.2s)!", true, "[12:34:56]", "Server thread/INFO",
       "Done (3.2s)!"},
      {"[12:34:56 INFO]: Player1 joined the game", true, "[12:34:56", "INFO",
       "Player1 joined the game"},
      {"12:34:56 [INFO] [net.minecraft.server.MinecraftServer]: Stopping server", true, "12:34:56",
       "INFO", "Stopping server"},
      {"12:34:56 INFO> x", true, "12:34:56", "INFO", "x"},
      {"12:34:56 [WARNING] Can't keep up!", true, "12:34:56", "WARNING", "Can't keep up!"},
      {"12:34:56 [INFO] ", true, "12:34:56", "INFO", ""},
      {"Hello world", false, "", "", ""},
      {"[12:34:56] <Steve> hi", false, "", "", ""},
      {"12:34:56 [INFO]", false, "", "", ""},
  };
  for (const auto& c : cases) {
    set.parseLog->ts = Value("-");
    set.parseLog->logType = "-";
    set.parseLog->line = "-";
    EXPECT_EQ(set.parseLog->search(c.in), c.match) << c.in;
    if (c.match) {
      EXPECT_EQ(set.parseLog->ts, Value(c.ts)) << c.in;
      EXPECT_EQ(set.parseLog->logType, c.type) << c.in;
      EXPECT_EQ(set.parseLog->line, c.line) << c.in;
    } else {
      EXPECT_EQ(set.parseLog->line, "-") << c.in;
    }
  }
}

TEST_F(Blocks, LogInitialFieldsAndPatternWithoutType) {
  build("[parse_log]\nstart = ^(?P<time>\\d+) (?P<line>.*)$\n");
  EXPECT_EQ(set.parseLog->ts, Value(0));
  EXPECT_EQ(set.parseLog->logType, "INFO");
  EXPECT_EQ(set.parseLog->line, "");
  EXPECT_TRUE(set.parseLog->search("12 hello"));
  EXPECT_EQ(set.parseLog->ts, Value("12"));
  EXPECT_EQ(set.parseLog->logType, "INFO");
  EXPECT_EQ(set.parseLog->line, "hello");
}

TEST_F(Blocks, HideAndUnknownAnswerAWaitingPing) {
  build();
  for (const char* line : {"There are 2/20 players online:", "Connected players: a, b",
                           "3 players are online", "*** PLAYERS ***", "NONE at all"}) {
    host.waiting = false;
    EXPECT_TRUE(set.parseHide->search(line)) << line;
    host.waiting = true;
    EXPECT_TRUE(set.parseHide->search(line)) << line;
    EXPECT_EQ(host.take(), (std::vector<std::string>{"pong"})) << line;
  }
  EXPECT_FALSE(set.parseHide->search("There are"));
  host.waiting = false;
  EXPECT_EQ(offer("Unknown console command. Type \"help\" for help."), "unknown");
  EXPECT_TRUE(host.take().empty());
  host.waiting = true;
  EXPECT_EQ(offer("Unknown console command. Type \"help\" for help."), "unknown");
  EXPECT_EQ(host.take(), (std::vector<std::string>{"pong"}));
}

TEST_F(Blocks, ListAnswers) {
  build();
  struct Case {
    const char* what;
    std::map<std::string, std::string> before;
    std::vector<std::string> lines;
    std::vector<std::string> calls;
    std::string debug;
  };
  const Case cases[] = {
      {"zero players",
       {{"a", ""}, {"b", ""}},
       {"There are 0/20 players online:"},
       {"pong", "disconnected a unknown", "disconnected b unknown"},
       "DEBUG Players: []"},
      {"no names",
       {{"a", ""}},
       {"Connected players: "},
       {"pong", "disconnected a unknown"},
       "DEBUG Players: []"},
      {"a name twice",
       {},
       {"Connected players: x, x"},
       {"pong", "connected x unknown"},
       "DEBUG Players: ['x']"},
      {"present and missing",
       {{"a", "1.2.3.4"}, {"c", ""}},
       {"There are 2/20 players online:", "a, b"},
       {"pong", "connected b unknown", "disconnected c unknown"},
       "DEBUG Players: ['a', 'b']"},
      {"older answer form",
       {},
       {"Online (2/20): p,q"},
       {"pong", "connected p unknown", "connected q unknown"},
       "DEBUG Players: ['p', 'q']"},
  };
  for (const auto& c : cases) {
    // A fresh set each time: an announced count stays in force for the
    // next answer of the same block.
    build();
    host.players = c.before;
    host.take();
    host.logs.clear();
    set.blocks[0]->checkTrigger("list");
    EXPECT_EQ(offer(c.lines[0]), "players") << c.what;
    for (std::size_t i = 1; i < c.lines.size(); ++i)
      EXPECT_TRUE(set.blocks[0]->cont(c.lines[i])) << c.what;
    EXPECT_FALSE(set.blocks[0]->continues()) << c.what;
    EXPECT_EQ(host.take(), c.calls) << c.what;
    EXPECT_EQ(host.logs, (std::vector<std::string>{c.debug})) << c.what;
  }
  EXPECT_EQ(offer("There are 0/20 players online:"), "") << "no answer without a list command";
}

TEST_F(Blocks, LoginForms) {
  build();
  struct Case {
    const char* line;
    const char* call;
  };
  const Case cases[] = {
      {"Steve[/127.0.0.1:51234] logged in with entity id 42 at (1.5, 64.0, 2.5)",
       "connected Steve 127.0.0.1"},
      {"Steve [/10.0.0.9:5] logged in with entity id 7 at ([world] 1, 2, 3)",
       "connected Steve 10.0.0.9"},
      {"Alex logged in with entity id 3 at (0, 0, 0)", "connected Alex "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(offer(c.line), "connect") << c.line;
    EXPECT_EQ(host.take(), (std::vector<std::string>{c.call})) << c.line;
  }
  EXPECT_EQ(host.players.at("Steve"), "10.0.0.9") << "an online player is told connected again";
  EXPECT_EQ(offer("Steve joined the game"), "");
}

TEST_F(Blocks, Disconnects) {
  build();
  struct Case {
    const char* line;
    const char* call;
  };
  const Case cases[] = {
      {"Steve lost connection: Disconnected", "disconnected Steve Disconnected"},
      {"Steve lost connection: TextComponent{text='Timed out', siblings=[]}",
       "disconnected Steve Timed out"},
      {"Steve lost connection: :ChatMessage{key='disconnect.quitting'}",
       "disconnected Steve disconnect.quitting"},
      {"CONSOLE: Kicking Steve", "disconnected Steve Kicked"},
      {"Kicked Steve from the game", "disconnected Steve Kicked"},
      {"Kicked Steve from the game: 'Be nice'", ""},
  };
  for (const auto& c : cases) {
    host.players = {{"Steve", ""}, {"Alex", ""}};
    const bool taken = *c.call != 0;
    EXPECT_EQ(offer(c.line), taken ? "disconnect" : "") << c.line;
    EXPECT_EQ(host.take(), taken ? std::vector<std::string>{c.call} : std::vector<std::string>{})
        << c.line;
    EXPECT_EQ(host.players.size(), taken ? 1u : 2u) << c.line;
  }
  host.players = {{"Alex", ""}};
  EXPECT_EQ(offer("Bob lost connection: gone"), "disconnect");
  EXPECT_EQ(host.take(), (std::vector<std::string>{"disconnected Bob gone"}));
  EXPECT_EQ(host.players.size(), 1u);
}

TEST_F(Blocks, Chat) {
  build();
  host.players = {{"Steve", ""}};
  host.chatTaken = true;
  EXPECT_EQ(offer("<Steve> !home"), "chat");
  EXPECT_EQ(host.take(), (std::vector<std::string>{"handleChat Steve !home"}));
  host.chatTaken = false;
  EXPECT_EQ(offer("[Server] <\u00a7aSteve\u00a7r> hello there"), "chat");
  EXPECT_EQ(host.take(), (std::vector<std::string>{"handleChat Steve hello there",
                                                   "saveChat Steve hello there"}));
  EXPECT_EQ(offer("<Bob> hi"), "chat");
  EXPECT_EQ(host.take(), (std::vector<std::string>{"saveChat Bob hi"}));
  EXPECT_EQ(host.logs.back(), "DEBUG Chat from \"Bob\": hi");
}

TEST_F(Blocks, FirstMatchWinsAChatLineThatLooksLikeALogin) {
  build();
  EXPECT_EQ(offer("<Bob> Alex logged in with entity id 5 at (0, 0, 0)"), "chat");
  EXPECT_EQ(
      host.take(),
      (std::vector<std::string>{"saveChat Bob Alex logged in with entity id 5 at (0, 0, 0)"}));
}

TEST_F(Blocks, PlayerCommands) {
  build();
  host.players = {{"Steve", ""}};
  host.chatTaken = true;
  EXPECT_EQ(offer("Steve issued server command: /spawn now"), "command");
  EXPECT_EQ(host.take(), (std::vector<std::string>{"handleChat Steve /spawn now silent"}));
  EXPECT_EQ(host.logs.back(), "DEBUG Command from \"Steve\": /spawn now");
  EXPECT_EQ(offer("Bob tried command: op"), "command");
  EXPECT_TRUE(host.take().empty());
  EXPECT_EQ(host.logs.back(), "DEBUG Command from \"Bob\": op");
}

TEST_F(Blocks, SaveCompleteFollowsAnnounceSave) {
  host.announce = false;
  build();
  EXPECT_EQ(offer("Saved the world"), "");
  host.announce = true;
  build();
  EXPECT_EQ(offer("Saved the world"), "saveComplete");
  EXPECT_EQ(offer("CONSOLE: Save complete."), "saveComplete");
  EXPECT_EQ(host.take(), (std::vector<std::string>{"command say \u00a78World saved.",
                                                   "command say \u00a78World saved."}));
  host.announce = false;
  build("[settings]\nworldSavedCommand = say done\n[parse_savecomplete]\nstart = ^Saved\n");
  EXPECT_EQ(offer("Saved the world"), "saveComplete");
  EXPECT_EQ(host.take(), (std::vector<std::string>{"command say done"}));
}

TEST_F(Blocks, StartupPerStateAndLock) {
  build();
  struct Case {
    const char* state;
    bool locked;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"starting",
       true,
       {"state running", "unlock", "waitPong true", "pong", "run builtin:script _started"}},
      {"running", false, {"waitPong true", "pong", "run builtin:script _started"}},
      {"stopping", true, {"unlock", "waitPong true", "pong", "run builtin:script _started"}},
  };
  for (const auto& c : cases) {
    host.state_ = c.state;
    host.locked = c.locked;
    host.logs.clear();
    EXPECT_EQ(offer("Done (3.2s)! For help, type \"help\""), "startup") << c.state;
    EXPECT_EQ(host.take(), c.calls) << c.state;
    EXPECT_EQ(
        host.logs,
        (std::vector<std::string>{"INFO [Server] Startup Done (3.2s)! For help, type \"help\""}));
  }
  EXPECT_EQ(offer("  Listening on /0.0.0.0:25565"), "startup");
}

TEST_F(Blocks, RestartAndStopOnlyWhenConfigured) {
  build();
  EXPECT_EQ(offer("Server crashed"), "");
  build("[parse_stop]\nstart = ^Unknown or incomplete command\n[parse_restart]\nstart = crashed\n");
  EXPECT_EQ(offer("Unknown or incomplete command, see below for error"), "stop");
  EXPECT_EQ(offer("Server crashed"), "restart");
  EXPECT_EQ(host.take(), (std::vector<std::string>{"stop", "restart"}));
  EXPECT_EQ(host.logs, (std::vector<std::string>{
                           "INFO [Server] Detected stop event: Unknown or incomplete command, see "
                           "below for error",
                           "INFO [Server] Detected restart event: Server crashed"}));
  EXPECT_FALSE(set.blocks.back()->echo());
}

TEST_F(Blocks, TriggerOnlySectionsNeedNoFirstMapOrLine) {
  // A trigger and no start pattern: the block opens on any line and its
  // time-out may end it before a line was gathered.
  build(
      "[parse_stop]\ntrigger = halt\nmaxTime = 10\n"
      "[parse_connect]\ntrigger = c\nshortStart =\nstart =\n"
      "[parse_chat]\ntrigger = c\nstart =\n"
      "[parse_startup]\ntrigger = c\nstart =\n");
  for (auto* b : set.triggerBlocks) b->checkTrigger("halt c");
  EXPECT_FALSE(block("stop").search("x"));
  EXPECT_TRUE(block("stop").continues());
  advance(10);
  EXPECT_FALSE(block("stop").continues());
  for (const char* name : {"connect", "chat", "startup"}) {
    EXPECT_FALSE(block(name).search("x")) << name;
    EXPECT_TRUE(block(name).complete()) << name;
  }
  EXPECT_TRUE(host.take().empty());
}

}  // namespace
}  // namespace kv::test
