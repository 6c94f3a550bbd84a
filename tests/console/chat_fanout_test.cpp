// The run bound of one chat line: however the commands it reaches call
// each other, at most kMaxRuns command runs, and one WARNING when the chain
// is cut.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chat_fixture.h"

namespace kv::test {
namespace {

int warnings(const std::vector<std::string>& logs) {
  int n = 0;
  for (const std::string& l : logs) n += l.rfind("WARNING ", 0) == 0;
  return n;
}

std::string repeat(const std::string& item, int n) {
  std::string out = "say run";
  for (int i = 0; i < n; ++i) out += ";" + item;
  return out;
}

TEST(ChatFanOut, RunsOfOneLineAreBounded) {
  struct Case {
    const char* what;
    // Commands 1.. named A, B, C, ...: chat prefix "!<lower name>", run text.
    std::vector<std::string> runs;
    std::size_t consoleLines;  // one "say run" per command run
    int warnings;
  };
  const std::vector<Case> cases = {
      {"two commands calling each other four times",
       {repeat("{B}", 4), repeat("{A}", 4)},
       ChatCommand::kMaxRuns,
       1},
      {"the same through chat lines",
       {repeat("kestrovane:!b", 4), repeat("kestrovane:!a", 4)},
       ChatCommand::kMaxRuns,
       1},
      {"a shallow tree of 421 runs",
       {repeat("{B}", 20), repeat("{C}", 20), "say run"},
       ChatCommand::kMaxRuns,
       1},
      {"a tree of 21 runs is not cut", {repeat("{B}", 20), "say run"}, 21, 0},
  };
  for (const Case& c : cases) {
    auto s = makeServer();
    std::vector<ChatCommandPtr> cmds;
    for (std::size_t i = 0; i < c.runs.size(); ++i) {
      const std::string name(1, static_cast<char>('A' + i));
      const std::string chat = "!" + std::string(1, static_cast<char>('a' + i));
      cmds.push_back(s->add(static_cast<std::int64_t>(i + 1), name, 0, chat, c.runs[i]));
    }
    PlayerPtr p = makePlayer(s, "Steve");
    EXPECT_TRUE(cmds[0]->run(*s, p, "!a")) << c.what;
    EXPECT_EQ(s->console.size(), c.consoleLines) << c.what;
    EXPECT_EQ(warnings(s->logs), c.warnings) << c.what;

    // The next line has the whole bound again.
    s->console.clear();
    s->logs.clear();
    EXPECT_TRUE(cmds[0]->run(*s, p, "!a")) << c.what;
    EXPECT_EQ(s->console.size(), c.consoleLines) << c.what;
    EXPECT_EQ(warnings(s->logs), c.warnings) << c.what;
  }
}

TEST(ChatFanOut, TheCutIsNamedOnce) {
  auto s = makeServer();
  ChatCommandPtr a = s->add(1, "A", 0, "!a", repeat("{B}", 20));
  s->add(2, "B", 0, "!b", repeat("{C}", 20));
  s->add(3, "C", 0, "!c", "say run");
  EXPECT_TRUE(a->run(*s, nullptr, "!a"));
  std::vector<std::string> cut;
  for (const std::string& l : s->logs)
    if (l.rfind("WARNING ", 0) == 0) cut.push_back(l);
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0], "WARNING Command C not run: more than 100 command runs for one line");
}

}  // namespace
}  // namespace kv::test
