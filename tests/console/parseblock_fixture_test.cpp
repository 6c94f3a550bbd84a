// The console fixture through a full block set, in the order the server's
// line driver uses: clean, log, the open block, the ordered blocks (first
// match wins), hide.

#include <fstream>

#include "console/parse_fixture.h"

namespace kv::test {
namespace {

TEST_F(ParseTest, FixtureLinesReachTheirBlocks) {
  host.announce = true;
  ParseBlockSet set = makeParseBlocks(host);
  ASSERT_TRUE(host.logs.empty());

  std::ifstream in(std::string(KV_FIXTURES_DIR) + "/console/console.log", std::ios::binary);
  ASSERT_TRUE(in);
  std::map<std::string, int> taken;
  int hidden = 0, split = 0, lines = 0;
  ParseBlock* open = nullptr;
  std::string line;
  while (std::getline(in, line)) {
    ++lines;
    ASSERT_TRUE(set.parseClean->search(line));
    std::string msg = set.parseClean->line;
    if (set.parseLog->search(msg)) {
      msg = set.parseLog->line;
      ++split;
    }
    // The liveness ping's list command goes out before each counted list
    // answer; the "Connected players" answers come unasked and are hidden.
    if (msg.rfind("There are", 0) == 0)
      for (auto* b : set.triggerBlocks) b->checkTrigger("list");
    bool took = false;
    if (open) {
      took = open->cont(msg);
      if (!took || !open->continues()) open = nullptr;
    }
    for (std::size_t i = 0; !took && i < set.blocks.size(); ++i) {
      if (set.blocks[i]->search(msg)) {
        took = true;
        ++taken[set.blocks[i]->name()];
        if (set.blocks[i]->continues()) open = set.blocks[i].get();
      }
    }
    if (!took && set.parseHide->search(msg)) ++hidden;
  }
  EXPECT_EQ(lines, 3902);
  EXPECT_EQ(split, lines) << "every fixture line carries a time and level";
  EXPECT_EQ(taken, (std::map<std::string, int>{{"chat", 688},
                                               {"command", 241},
                                               {"connect", 446},
                                               {"disconnect", 343},
                                               {"players", 97},
                                               {"saveComplete", 104},
                                               {"startup", 4},
                                               {"unknown", 58}}));
  EXPECT_EQ(hidden, 57);
  EXPECT_EQ(std::count_if(host.calls.begin(), host.calls.end(),
                          [](const std::string& c) { return c.rfind("saveChat ", 0) == 0; }),
            688)
      << "no chat command takes a line here";
}

}  // namespace
}  // namespace kv::test
