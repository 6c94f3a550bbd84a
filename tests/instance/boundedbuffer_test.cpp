// The bounded buffer's reuse of the room of dropped entries: what it hands
// out is empty, and the room it keeps stays within the buffer's bounds.

#include "instance/boundedbuffer.h"

#include <gtest/gtest.h>

#include <string>

namespace kv {
namespace {

struct Size {
  std::size_t operator()(const std::string& s) const { return s.size(); }
};

TEST(BoundedBuffer, DroppedEntriesLeaveTheirRoomWithinTheBounds) {
  // 101 bytes with room for no more.
  auto big = [](int i) { return std::string(101, static_cast<char>('a' + i)); };
  BoundedBuffer<std::string, Size> b(1000);
  EXPECT_LT(b.room().capacity(), 100u);  // nothing dropped yet

  // Dropped beyond the entry bound: its room comes back empty, once.
  for (int i = 0; i < 3; ++i) b.push(big(i), 2);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b.front(), big(1));
  std::string r = b.room();
  EXPECT_TRUE(r.empty());
  EXPECT_GE(r.capacity(), 100u);
  EXPECT_LT(b.room().capacity(), 100u);

  // Cleared: the room of as many entries as the bound allows and the one to
  // be built next, no more.
  b.push(big(3), 2);
  b.clear();
  EXPECT_EQ(b.size(), 0u);
  EXPECT_EQ(b.bytes(), 0u);
  for (int i = 0; i < 3; ++i) EXPECT_GE(b.room().capacity(), 100u) << i;
  EXPECT_LT(b.room().capacity(), 100u);

  // The room kept and the entries together stay within the byte bound.
  BoundedBuffer<std::string, Size> small(250);
  for (int i = 0; i < 3; ++i) small.push(big(i), 10);
  ASSERT_EQ(small.size(), 2u);               // 303 bytes would be too many
  EXPECT_LT(small.room().capacity(), 100u);  // 202 + 101 would be too
  small.clear();
  EXPECT_GE(small.room().capacity(), 100u);
  EXPECT_GE(small.room().capacity(), 100u);
  EXPECT_LT(small.room().capacity(), 100u);

  // An entry built in handed-out room holds only what was put in.
  std::string line = b.room();
  line += "new";
  b.push(std::move(line), 2);
  EXPECT_EQ(b.back(), "new");
}

}  // namespace
}  // namespace kv
