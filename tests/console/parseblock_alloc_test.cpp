// The hot path: a console line that no block takes allocates nothing in the
// blocks. Counts the allocations of this thread through the global operator
// new, replaced for this test program.

#include <cstdlib>
#include <new>

#include "console/parse_fixture.h"

namespace {
thread_local long allocations = 0;
thread_local bool counting = false;
}  // namespace

void* operator new(std::size_t n) {
  if (counting) ++allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace kv::test {
namespace {

TEST_F(ParseTest, ALineNoBlockTakesAllocatesNothing) {
  host.announce = true;
  conf("[parse_stop]\nstart = ^Unknown or incomplete command\n[parse_restart]\nskip = ^zz\n");
  ParseBlockSet set = makeParseBlocks(host);
  for (auto* b : set.triggerBlocks) b->checkTrigger("list");
  const std::string lines[] = {
      "Villager died, message: 'Villager was slain by Zombie'",
      "Steve joined the game",
      "Can't keep up! Is the server overloaded? Running 2034ms behind",
  };
  for (const auto& line : lines) {
    for (const auto& b : set.blocks) ASSERT_FALSE(b->search(line)) << b->name() << ": " << line;
    ASSERT_FALSE(set.parseHide->search(line));
  }
  for (auto* b : set.triggerBlocks) b->checkTrigger("list");
  allocations = 0;
  counting = true;
  for (const auto& line : lines) {
    for (const auto& b : set.blocks) b->search(line);
    set.parseHide->search(line);
  }
  counting = false;
  EXPECT_EQ(allocations, 0);

  // A line a block takes builds its map: allocations happen then.
  allocations = 0;
  counting = true;
  set.blocks[1]->search("<Steve> hi");
  counting = false;
  EXPECT_GT(allocations, 0);
}

// Every console line passes the log block: once its fields have room, it
// splits a line without allocating, with the fields the general path gives.
TEST_F(ParseTest, TheLogBlockSplitsALineWithoutAllocating) {
  ParseBlockSet set = makeParseBlocks(host);
  const std::string lines[] = {
      "[10:00:00] [Server thread/INFO]: Player1 moved to xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx",
      "[10:00:01] [Server thread/WARN]: Can't keep up! Is the server overloaded?",
  };
  for (const auto& line : lines) ASSERT_TRUE(set.parseLog->search(line)) << line;
  allocations = 0;
  counting = true;
  for (const auto& line : lines) set.parseLog->search(line);
  counting = false;
  EXPECT_EQ(allocations, 0);
  EXPECT_EQ(set.parseLog->ts, Value("[10:00:01]"));
  EXPECT_EQ(set.parseLog->logType, "Server thread/WARN");
  EXPECT_EQ(set.parseLog->line, "Can't keep up! Is the server overloaded?");
}

}  // namespace
}  // namespace kv::test
