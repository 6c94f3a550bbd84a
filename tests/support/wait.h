#pragma once
// Waiting for a condition that no event reports (a file's content, a
// process's state in /proc, an answer that changes over time): poll it until
// it holds, with a deadline that only ends a test that would otherwise hang.
//
//   ASSERT_TRUE(test::waitUntil([&] { return slurp(file) == "done\n"; })) << slurp(file);
//
// The pause between two polls is pacing, never a wait for the condition.

#include <chrono>
#include <functional>

#include "support/lines.h"

namespace kv::test {

// Polls `done` (first at once) until it holds; false when it still does
// not after `timeout`.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = kWaitTimeout,
               std::chrono::milliseconds every = std::chrono::milliseconds(10));

}  // namespace kv::test
