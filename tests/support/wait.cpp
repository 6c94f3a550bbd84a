/*
 * Polls a condition against a steady-clock deadline, which changes to the wall clock do not move.
 */
#include "support/wait.h"

#include <thread>

namespace kv::test {

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout,
               std::chrono::milliseconds every) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Tested before the deadline, so even a zero timeout polls once.
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(every);  // pacing between polls
  }
}

}  // namespace kv::test
