// Chat command execution on a recording server: the level check, filling
// the items, their dispatch, the response, calls between commands and the
// nesting bound.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chat_fixture.h"

namespace kv::test {
namespace {

using Lines = std::vector<std::string>;

std::string show(const Lines& lines) {
  std::string out;
  for (const std::string& l : lines) out += "<" + l + ">";
  return out;
}

bool hasLine(const Lines& lines, const std::string& line) {
  for (const std::string& l : lines)
    if (l == line) return true;
  return false;
}

struct RunCase {
  std::string what;
  std::string run;
  std::string line;
  bool withPlayer;
  Lines console;  // what reaches the server console, in order
  bool result;
  std::string response = "";
  std::int64_t level = 0;
  std::int64_t playerLevel = 5;
};

TEST(ChatRun, Table) {
  const std::string tenArgs = "!c 1 2 3 4 5 6 7 8 9 ten";
  const std::vector<RunCase> cases = {
      {"two items, two blanks kept by the first only",
       "say %s;tell %s %2",
       "!c a  b",
       true,
       {"say a  b", "tell a b b"},
       true},
      {"too few words for the slots", "give %s %s", "!c a", true, {}, false},
      {"the last slot takes the rest", "say %s", "!c a b c", true, {"say a b c"}, true},
      {"a later item with fewer slots",
       "say %s %s;tell %s",
       "!c a b c",
       true,
       {"say a b c", "tell a"},
       true},
      {"a later item with more slots",
       "say %s;tell %s %s",
       "!c a b",
       true,
       {"say a b", "tell a b %s"},
       true},
      {"numbered beyond the words, with a player",
       "say %3",
       "!c a b",
       true,
       {"tell Steve Not enough arguments"},
       false},
      {"numbered beyond the words, no player", "say %3", "!c a b", false, {}, false},
      {"%0 is never filled", "say %0", "!c a", true, {"tell Steve Not enough arguments"}, false},
      {"%10 is the tenth word", "say %10 %1", tenArgs, false, {"say ten 1"}, true},
      {"an argument reading %2", "say %1", "!c %2 x", false, {"say x"}, true},
      {"an argument reading %7",
       "say %1",
       "!c %7 x",
       true,
       {"tell Steve Not enough arguments"},
       false},
      {"an argument reading %n", "say %1", "!c %n", true, {"say Steve"}, true},
      {"escaped placeholders stay",
       "say \\\\%s \\\\%1 %1 \\\\%n",
       "!c a",
       true,
       {"say \\%s \\%1 a \\%n"},
       true},
      {"a backslash in an argument", "say %1", "!c a\\b", true, {"say a\\b"}, true},
      {"player details", "say %n %l [%o]", "!c", true, {"say Steve 5 []"}, true},
      {"no player", "say %n %l [%o]", "!c", false, {"say  0 []"}, true},
      {"the response is sent",
       "say x",
       "!c",
       true,
       {"say x", "tell Steve hi Steve 5 %1"},
       true,
       "hi %n %l %1"},
      {"no response without a player", "say x", "!c", false, {"say x"}, true, "hi"},
      {"no response when nothing ran", "say %s", "!c", true, {}, false, "hi"},
      {"no items succeeds", "", "!c", true, {"tell Steve ok"}, true, "ok"},
      {"level too low", "say x", "!c", true, {}, false, "", 6},
      {"level enough", "say x", "!c", true, {"say x"}, true, "", 5},
      {"level 0 refused a negative level", "say x", "!c", true, {}, false, "", -1, 0},
      {"level 0 may run level 0", "say x", "!c", true, {"say x"}, true, "", 0, 0},
      {"no level check without a player", "say x", "!c", false, {"say x"}, true, "", 50},
      {"a leading blank is a console item",
       "say a; builtin:x; kestrovane:!y",
       "!c",
       true,
       {"say a", " builtin:x", " kestrovane:!y"},
       true},
      {"typed words never change an item's form",
       "%s;say %1",
       "!c builtin:stop",
       true,
       {"builtin:stop", "say builtin:stop"},
       true},
      {"typed braces go to the console", "%s", "!c {Other}", true, {"{Other}"}, true},
      {"a typed chat line goes to the console",
       "%s",
       "!c kestrovane:!x",
       true,
       {"kestrovane:!x"},
       true},
  };
  for (const RunCase& c : cases) {
    auto s = makeServer();
    ChatCommandPtr cmd = s->add(9, "c", c.level, "!c", c.run, c.response);
    PlayerPtr player = c.withPlayer ? makePlayer(s, "Steve", c.playerLevel) : nullptr;
    EXPECT_EQ(cmd->run(*s, player, c.line), c.result) << c.what;
    EXPECT_EQ(show(s->console), show(c.console)) << c.what;
    if (c.result) {
      EXPECT_TRUE(
          hasLine(s->logs, std::string("INFO ") + (player ? "Steve" : "Server") + " ran command c"))
          << c.what << ": " << show(s->logs);
      if (player) {
        EXPECT_EQ(player->lastCmd, cmd) << c.what;
      }
    } else {
      EXPECT_FALSE(hasLine(s->logs, "INFO Steve ran command c")) << c.what;
      if (player) {
        EXPECT_EQ(player->lastCmd, nullptr) << c.what;
      }
    }
  }
}

TEST(ChatRun, RefusalAndFailureMessages) {
  auto s = makeServer();
  ChatCommandPtr cmd = s->add(9, "heal", 30, "!heal", "give %s %s");
  PlayerPtr weak = makePlayer(s, "Steve", 20);
  EXPECT_FALSE(cmd->run(*s, weak, "!heal a b"));
  EXPECT_EQ(show(s->logs), show({"INFO Command heal not run for Steve (20), required level 30"}));
  s->logs.clear();

  PlayerPtr strong = makePlayer(s, "Alex", 40);
  EXPECT_FALSE(cmd->run(*s, strong, "!heal a"));
  EXPECT_EQ(show(s->logs), show({"DEBUG Failed to run command heal"}));

  // Ad hoc commands (id 0) log no "ran command" line.
  s->logs.clear();
  ChatCommand adHoc(s->weak(), nullptr, "say a");
  EXPECT_TRUE(adHoc.run(*s, nullptr));
  EXPECT_TRUE(s->logs.empty()) << show(s->logs);
}

// Records what reaches the built-in seam.
class BuiltinProbe : public ChatCommand {
 public:
  using ChatCommand::ChatCommand;
  bool _runBuiltin(const std::string& cmd, ChatServer&, const PlayerPtr&,
                   const std::vector<std::string>& args) override {
    calls.push_back(cmd + " " + show(args));
    return false;
  }
  std::vector<std::string> calls;
};

TEST(ChatRun, BuiltinItems) {
  auto s = makeServer();
  const Row row{Value(3),
                Value("b"),
                Value(0),
                Value(0),
                Value("!b"),
                Value("r"),
                Value("builtin:tp_other %1 x;builtin:;builtin:list")};
  auto probe = std::make_shared<BuiltinProbe>(s->weak(), &row);
  PlayerPtr p = makePlayer(s, "Steve");
  // The item's result does not count: the command ran and answers.
  EXPECT_TRUE(probe->run(*s, p, "!b Alex  y"));
  EXPECT_EQ(show(probe->calls),
            show({"builtin:tp_other <builtin:tp_other><Alex><x><Alex><y>",
                  "builtin: <builtin:><Alex><y>", "builtin:list <builtin:list><Alex><y>"}));
  EXPECT_EQ(show(s->console), show({"tell Steve r"}));

  // A name no built-in has is logged; the item still counts as run.
  s->console.clear();
  ChatCommandPtr plain = s->add(4, "p", 0, "!p", "builtin:nosuch");
  EXPECT_TRUE(plain->run(*s, p, "!p"));
  EXPECT_TRUE(hasLine(s->logs, "INFO Unknown builtin command: nosuch")) << show(s->logs);
  EXPECT_EQ(ChatCommand::builtinName("builtin: save \t"), "save");
  EXPECT_EQ(ChatCommand::builtinName("builtin:"), "");

  // A built-in row runs its built-in with the parsed line and never answers;
  // an unknown one fails the command.
  s->logs.clear();
  s->console.clear();
  ChatCommandPtr row2 = s->add(5, "builtin:nosuch", 0, "!nosuch", "say x", "saved");
  EXPECT_FALSE(row2->run(*s, p, "!nosuch now"));
  EXPECT_TRUE(s->console.empty()) << show(s->console);
  EXPECT_TRUE(hasLine(s->logs, "INFO Unknown builtin command: nosuch")) << show(s->logs);
  EXPECT_TRUE(hasLine(s->logs, "DEBUG Failed to run command builtin:nosuch")) << show(s->logs);
}

TEST(ChatRun, CallsBetweenCommands) {
  auto s = makeServer();
  ChatCommandPtr a = s->add(1, "A", 0, "!a", "{B} x  y;{A};{Nobody};say done");
  ChatCommandPtr b = s->add(2, "B", 10, "", "say B %1 %2 %s", "from B");
  PlayerPtr p = makePlayer(s, "Steve", 20);
  EXPECT_TRUE(a->run(*s, p, "!a"));
  // B ran with the whole item as its line, under its own level check.
  EXPECT_EQ(show(s->console), show({"say B x y x  y", "tell Steve from B", "say done"}));
  EXPECT_TRUE(hasLine(s->logs, "INFO Command cannot call itself")) << show(s->logs);
  EXPECT_EQ(p->lastCmd, a);

  // The callee's level check applies.
  s->console.clear();
  PlayerPtr low = makePlayer(s, "Alex", 5);
  EXPECT_TRUE(a->run(*s, low, "!a"));
  EXPECT_EQ(show(s->console), show({"say done"}));

  // A braced name after leading white space is still a call; a filled
  // placeholder names the callee.
  s->console.clear();
  ChatCommandPtr c = s->add(3, "C", 0, "!c", "{%s} 1 2;  {B} 3 4");
  EXPECT_TRUE(c->run(*s, nullptr, "!c B"));
  EXPECT_EQ(show(s->console), show({"say B 1 2 1 2", "say B 3 4  {B} 3 4"}));
}

TEST(ChatRun, ChatLineItems) {
  auto s = makeServer();
  ChatCommandPtr a = s->add(1, "A", 0, "!a", "kestrovane:!b %1;kestrovane:!a again");
  ChatCommandPtr b = s->add(2, "B", 0, "!b", "say got %1");
  PlayerPtr p = makePlayer(s, "Steve");
  EXPECT_TRUE(a->run(*s, p, "!a x"));
  EXPECT_EQ(show(s->chatCalls), show({"!b x (silent)"}));
  EXPECT_EQ(show(s->console), show({"say got x"}));
  EXPECT_TRUE(hasLine(s->logs, "INFO Command cannot call itself")) << show(s->logs);
}

TEST(ChatRun, CyclesEndAtTheNestingBound) {
  auto s = makeServer();
  ChatCommandPtr a = s->add(1, "A", 0, "!a", "say a;{B}");
  ChatCommandPtr b = s->add(2, "B", 0, "!b", "say b;kestrovane:!a");
  EXPECT_TRUE(a->run(*s, nullptr, "!a"));
  int warnings = 0;
  for (const std::string& l : s->logs)
    warnings += l.rfind("WARNING Command ", 0) == 0 &&
                l.find(" not run: commands nested more than 10 deep") != std::string::npos;
  EXPECT_EQ(warnings, 1) << show(s->logs);
  // The outer call and ten nested ones ran.
  EXPECT_EQ(s->console.size(), 11u) << show(s->console);

  // The bound is over; the next line runs from the top again.
  s->console.clear();
  EXPECT_TRUE(b->run(*s, nullptr, "!b"));
  EXPECT_EQ(s->console.size(), 11u);
}

TEST(ChatRun, SkippedCommandKeepsTheLastCommand) {
  auto s = makeServer();
  ChatCommandPtr first = s->add(1, "first", 0, "!f", "say f");
  ChatCommandPtr second = s->add(2, "second", 0, "!s", "say %s");
  PlayerPtr p = makePlayer(s, "Steve");
  ASSERT_TRUE(first->run(*s, p, "!f"));
  EXPECT_FALSE(second->run(*s, p, "!s"));
  EXPECT_EQ(p->lastCmd, first);
}

}  // namespace
}  // namespace kv::test

namespace kv::test {
namespace {

// A built-in row whose built-in replaces the server's commands, as a reload
// during a run would, and fails.
class Reloader : public BuiltinCommand {
 public:
  Reloader(std::shared_ptr<RecordingChatServer> s, const Row* row)
      : BuiltinCommand(s->weak(), row), s_(std::move(s)) {}
  bool _runBuiltin(const std::string&, ChatServer&, const PlayerPtr&,
                   const std::vector<std::string>&) override {
    s_->cmds = ChatCommandMap{};
    s_->add(1, "old again", 0, "!x", "say never");
    s_->add(5, "new", 0, "!x", "say new");
    return false;
  }
  std::shared_ptr<RecordingChatServer> s_;
};

TEST(ChatRoute, WalkSurvivesAMapReplacedByARun) {
  auto s = makeServer();
  const Row row{Value(2), Value("builtin:reload"), Value(0), Value(0), Value("!x"), Value(""),
                Value("")};
  s->add(1, "refused", 50, "!x", "say refused");
  s->cmds[2] = std::make_shared<Reloader>(s, &row);
  s->add(3, "gone", 0, "!x", "say gone");
  PlayerPtr p = makePlayer(s, "Steve", 5);
  EXPECT_TRUE(s->handleChat(p, "!x", false));
  // Offered in id order: 1 refused, 2 replaced the map and failed, then the
  // walk went on after id 2 in the new map.
  EXPECT_EQ(show(s->console), show({"say new"}));
  EXPECT_EQ(p->lastCmd->name, "new");

  // Follow-ups first, then top-level commands.
  s->console.clear();
  s->cmds = ChatCommandMap{};
  ChatCommandPtr top = s->add(1, "top", 0, "!y", "say top");
  const Row f{Value(7),    Value("follow"), Value(0),           Value(1),
              Value("!y"), Value(""),       Value("say follow")};
  p->followupCmds[7] = ChatCommand::load(s->weak(), &f);
  EXPECT_TRUE(s->handleChat(p, "!y", false));
  EXPECT_EQ(show(s->console), show({"say follow"}));
}

}  // namespace
}  // namespace kv::test
