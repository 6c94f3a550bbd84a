// The line limits an opening line announces (v_maxLines, v_maxDataLines)
// hold for that opening only: the next opening starts from the block's
// configured limits again.

#include "console/parse_fixture.h"

namespace kv::test {
namespace {

class Limits : public ParseTest {
 protected:
  void build(const std::string& section = "") {
    conf(section);
    set = makeParseBlocks(host);
    open = nullptr;
  }
  // One line as the server's line driver hands it on: to the open block
  // first, then to the ordered blocks. The name of the block that took it
  // ("" for none).
  std::string feed(const std::string& line) {
    if (ParseBlock* b = open) {
      const bool took = b->cont(line);
      if (!took || !b->continues()) open = nullptr;
      if (took) return b->name();
    }
    for (const auto& b : set.blocks) {
      if (!b->search(line)) continue;
      if (b->continues()) open = b.get();
      return b->name();
    }
    return "";
  }
  ParseBlockSet set;
  ParseBlock* open = nullptr;
};

TEST_F(Limits, AnAnnouncedCountHoldsForItsOwnAnswerOnly) {
  struct Step {
    std::string line;
    std::string takenBy;
    bool list = false;  // a list command was sent just before the line
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    // What the last list answer and the line after it did.
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"a counted answer, then a one-line answer",
       {{"There are 1/20 players online:", "players", true},
        {"Alice", "players"},
        {"Connected players: Alice", "players", true},
        {"<Bob> hello all", "chat"}},
       {"pong", "saveChat Bob hello all"}},
      {"two counted answers of different sizes",
       {{"There are 2/20 players online:", "players", true},
        {"Alice, Bob", "players"},
        {"There are 0/20 players online:", "players", true},
        {"<Bob> hi", "chat"}},
       {"pong", "disconnected Alice unknown", "disconnected Bob unknown", "saveChat Bob hi"}},
  };
  for (const Case& c : cases) {
    build();
    host.players.clear();
    host.take();
    for (const Step& s : c.steps) {
      if (s.list) {
        for (ParseBlock* b : set.triggerBlocks) b->checkTrigger("list");
        host.take();
      }
      EXPECT_EQ(feed(s.line), s.takenBy) << c.what << ": " << s.line;
    }
    EXPECT_EQ(open, nullptr) << c.what;
    std::vector<std::string> calls;
    for (const std::string& call : host.take())
      if (call.rfind("connected", 0) == 0 || call.rfind("disconnected", 0) == 0 ||
          call.rfind("saveChat", 0) == 0 || call == "pong")
        calls.push_back(call);
    EXPECT_EQ(calls, c.calls) << c.what;
  }
}

// The same for a block of the configuration's own: a limit a line sets
// lasts until the block opens again.
TEST_F(Limits, VariablesOfAnOpeningResetAtTheNextOpening) {
  ParseBlock::Conf defaults;
  defaults.maxLines = 1;
  defaults.maxDataLines = -1;
  defaults.startRe = {R"(^open(?: (?P<v_maxLines>\d+))?(?: data (?P<v_maxDataLines>\d+))?$)"};
  defaults.dataRe = {R"(^(?P<d>item.*)$)"};
  conf("");
  TestBlock block(host, "t", defaults);
  struct Case {
    std::vector<std::string> lines;
    std::vector<bool> taken;
    std::string completion;  // "" : still open after the lines
  };
  const std::vector<Case> cases = {
      {{"open 3", "item a", "item b"},
       {true, true, true},
       "[open 3, item a, item b] | {} {d=item a} {d=item b}"},
      // The three lines of the last opening no longer apply.
      {{"open"}, {true}, "[open] | {}"},
      {{"open 5 data 1", "item c"}, {true, true}, "[open 5 data 1, item c] | {} {d=item c}"},
      {{"open 4", "item d", "item e", "item f"},
       {true, true, true, true},
       "[open 4, item d, item e, item f] | {} {d=item d} {d=item e} {d=item f}"},
      {{"open"}, {true}, "[open] | {}"},
  };
  for (const Case& c : cases) {
    block.completions.clear();
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      const bool took = i == 0 ? block.search(c.lines[i]) : block.cont(c.lines[i]);
      EXPECT_EQ(took, c.taken[i]) << c.lines[0] << " / " << c.lines[i];
    }
    EXPECT_FALSE(block.continues()) << c.lines[0];
    ASSERT_EQ(block.completions.size(), 1u) << c.lines[0];
    EXPECT_EQ(block.completions[0], c.completion) << c.lines[0];
  }
}

}  // namespace
}  // namespace kv::test
