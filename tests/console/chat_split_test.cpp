// Chat commands: the record splitter in both dialects, chat-prefix matching
// and what construction makes of rows and run texts.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chat_fixture.h"

namespace kv::test {
namespace {

using Items = std::vector<std::string>;

std::string show(const Items& items) {
  std::string out = "[";
  for (const std::string& i : items) out += "<" + i + ">";
  return out + "]";
}

struct SplitCase {
  std::string text;
  Items want;
};

TEST(ChatSplit, RunTexts) {
  const std::string q = "\"";
  const std::vector<SplitCase> cases = {
      {"say a;say b", {"say a", "say b"}},
      {"say a; say b", {"say a", " say b"}},
      {"say a;", {"say a", ""}},
      {";say a", {"", "say a"}},
      {"", {}},
      {"say 1\\;2", {"say 1;2"}},
      {"say \\\\o/", {"say \\o/"}},
      {q + "tell %s a;b" + q + ";say c", {"tell %s a;b", "say c"}},
      {"say " + q + "a;b" + q, {"say " + q + "a", "b" + q}},
      {q + "say a" + q + "bc;d", {"say abc", "d"}},
      {q + "a" + q + q + "b" + q, {"a" + q + "b"}},
      {q + "a\\" + q + "b" + q, {"a" + q + "b"}},
      {q + "open;rest", {"open;rest"}},
      {"give \\\\%s", {"give \\%s"}},
      {"give \\%s", {"give %s"}},
      {"say a\\", {"say a\n"}},
      {q + "a\nb" + q + ";c", {"a\nb", "c"}},
      {"say a\r\n", {"say a"}},
      {"say a;\n", {"say a", ""}},
      {"\n", {}},
      {"say a\\\nb", {"say a\nb"}},
      // A line break that more text follows: split plainly at ";".
      {"say a\nsay " + q + "b;c" + q, {"say a\nsay " + q + "b", "c" + q}},
      {"a\\;b\nc", {"a\\", "b\nc"}},
      // A NUL byte: split plainly.
      {std::string("a\0;b\\;c", 7), {std::string("a\0", 2), "b\\", "c"}},
      // Ill-formed UTF-8 replaced, four-byte sequences kept.
      {"say a\xff;b", {"say a\xef\xbf\xbd", "b"}},
      {"say \xf0\x9f\x98\x80;b", {"say \xf0\x9f\x98\x80", "b"}},
  };
  for (const SplitCase& c : cases)
    EXPECT_EQ(show(ChatCommand::splitRun(c.text)), show(c.want)) << "text: " << c.text;
}

TEST(ChatSplit, ChatLines) {
  const std::string q = "\"";
  const std::vector<SplitCase> cases = {
      {"!give Steve diamond 2", {"!give", "Steve", "diamond", "2"}},
      {"!msg  hi", {"!msg", "", "hi"}},
      {"!msg hi ", {"!msg", "hi", ""}},
      {" !msg", {"", "!msg"}},
      {"!say " + q + "two words" + q, {"!say", "two words"}},
      {"!say " + q + "never closed rest", {"!say", "never closed rest"}},
      {"!say a" + q + "b", {"!say", "a" + q + "b"}},
      {"!say " + q + "a" + q + "b c", {"!say", "ab", "c"}},
      {"!say " + q + "a" + q + q + "b" + q, {"!say", "a" + q + "b"}},
      {"!say a\\b", {"!say", "a\\b"}},
      {"!say a\\", {"!say", "a\\"}},
      {"", {}},
      {"!x\r\n", {"!x"}},
      {"!say " + q + "a\nb" + q, {"!say", "a\nb"}},
      {"!say a\nb c", {"!say", "a\nb", "c"}},
      {std::string("!say a\0 b", 9), {"!say", std::string("a\0", 2), "b"}},
      {"!say Zo\xc3\xab\xf0\x9f\x98\x80", {"!say", "Zo\xc3\xab\xf0\x9f\x98\x80"}},
      {"!say \xc3", {"!say", "\xef\xbf\xbd"}},
  };
  for (const SplitCase& c : cases)
    EXPECT_EQ(show(ChatCommand::parse(c.text)), show(c.want)) << "line: " << c.text;
}

TEST(ChatMatch, Prefix) {
  auto s = makeServer();
  ChatCommandPtr tp = s->add(1, "tp", 0, "!tp", "tp %n %1");
  ChatCommandPtr none = s->add(2, "none", 0, "", "say x");
  ChatCommandPtr two = s->add(3, "two", 0, "!a b", "say x");
  struct Case {
    ChatCommandPtr cmd;
    std::string line;
    bool want;
  };
  const std::vector<Case> cases = {
      {tp, "!tp", true},        {tp, "!tp Steve", true},   {tp, "!tpx", false},
      {tp, "!TP Steve", false}, {tp, " !tp Steve", false}, {tp, "!tp\tSteve", false},
      {tp, "", false},          {none, "", false},         {none, "say", false},
      {two, "!a b c", true},    {two, "!a bc", false},     {two, "!a", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.cmd->doesMatch(c.line), c.want) << c.cmd->chat << " / " << c.line;

  // A line that does not match runs nothing.
  EXPECT_FALSE(tp->handleChat(*s, nullptr, "!tpx a"));
  EXPECT_TRUE(s->console.empty());
}

TEST(ChatCommandModel, SlotsCountInTheFirstItemOnly) {
  auto s = makeServer();
  struct Case {
    std::string run;
    Items items;
    int args;
  };
  const std::vector<Case> cases = {
      {"give %s %s 1", {"give %s %s 1"}, 2},
      {"give \\\\%s", {"give \\%s"}, 0},
      {"give \\%s", {"give %s"}, 1},
      {"say hi;tell %s x", {"say hi", "tell %s x"}, 0},
      {"", {}, 0},
  };
  for (const Case& c : cases) {
    ChatCommandPtr cmd = s->add(5, "c", 0, "!c", c.run);
    EXPECT_TRUE(cmd->valid) << c.run;
    EXPECT_EQ(show(cmd->kvCmds), show(c.items)) << c.run;
    EXPECT_EQ(cmd->args, c.args) << c.run;
  }
}

TEST(ChatCommandModel, RowsAndAdHocTexts) {
  auto s = makeServer();
  const Row builtin{Value(4),       Value("builtin:save"), Value(0),       Value(0),
                    Value("!save"), Value("done"),         Value("say %s")};
  ChatCommandPtr b = ChatCommand::load(s->weak(), &builtin);
  ASSERT_TRUE(b);
  EXPECT_TRUE(dynamic_cast<BuiltinCommand*>(b.get()));
  EXPECT_TRUE(b->valid);
  EXPECT_TRUE(b->kvCmds.empty());
  EXPECT_EQ(b->args, 0);
  EXPECT_FALSE(b->superuser);
  EXPECT_EQ(b->runStr, "say %s");

  const Row plain{Value(5),  Value("Builtin:save"), Value(0), Value(0), Value("!save"),
                  Value(""), Value("save-all")};
  ChatCommandPtr p = ChatCommand::load(s->weak(), &plain);
  ASSERT_TRUE(p);
  EXPECT_FALSE(dynamic_cast<BuiltinCommand*>(p.get()));
  EXPECT_EQ(show(p->kvCmds), show({"save-all"}));

  // Null columns read as empty text or 0; a null run gives no items.
  const Row nulls{Value(6), Value(), Value(), Value(), Value(), Value(), Value()};
  ChatCommandPtr n = ChatCommand::load(s->weak(), &nulls);
  ASSERT_TRUE(n && n->valid);
  EXPECT_EQ(n->name, "");
  EXPECT_EQ(n->level, 0);
  EXPECT_EQ(n->chat, "");
  EXPECT_TRUE(n->kvCmds.empty());

  // A row without an id is no command.
  for (const Value& id : {Value(0), Value(), Value(""), Value("0")}) {
    const Row noId{id, Value("x"), Value(0), Value(0), Value("!x"), Value(""), Value("say x")};
    ChatCommandPtr c = ChatCommand::load(s->weak(), &noId);
    ASSERT_TRUE(c);
    EXPECT_FALSE(c->valid) << id.str();
  }
  EXPECT_EQ(ChatCommand::load(s->weak(), nullptr), nullptr);
  const Row empty;
  EXPECT_EQ(ChatCommand::load(s->weak(), &empty), nullptr);

  ChatCommand adHoc(s->weak(), nullptr, "say a;builtin:script _started", true);
  EXPECT_TRUE(adHoc.valid);
  EXPECT_TRUE(adHoc.superuser);
  EXPECT_EQ(adHoc.id, 0);
  EXPECT_EQ(show(adHoc.kvCmds), show({"say a", "builtin:script _started"}));
  ChatCommand none(s->weak(), nullptr, "");
  EXPECT_FALSE(none.valid);
}

TEST(ChatCommandModel, StrArgsJoinTheRest) {
  const Items words{"!c", "a", "", "b", "c"};
  EXPECT_EQ(show(ChatCommand::_getStrArgs(words, 1)), show({"!c", "a  b c"}));
  EXPECT_EQ(show(ChatCommand::_getStrArgs(words, 2)), show({"!c", "a", " b c"}));
  EXPECT_EQ(show(ChatCommand::_getStrArgs(words, 0)), show({"!c a  b c"}));
  EXPECT_EQ(show(ChatCommand::_getStrArgs(words, 4)), show(words));
  EXPECT_EQ(show(ChatCommand::_getStrArgs(words, 9)), show(words));
  EXPECT_EQ(show(ChatCommand::_getStrArgs({}, 1)), show({}));
}

}  // namespace
}  // namespace kv::test
