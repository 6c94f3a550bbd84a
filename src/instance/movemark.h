#pragma once
// The mark a server carries while it is moved to another daemon
// (workers/servermove.h). The move request makes one, the move's thread
// ends it; the server reads it at every start. While the move is under way,
// and for good once the server was handed over, the server does not start
// and is not moved again. A move that failed, or whose callback was dropped
// before it ran, lets the server start again.
//
// Shared between the main loop and the move's thread: the phase is atomic,
// and it leaves UnderWay once only.

#include <atomic>

namespace kv {

class MoveMark {
 public:
  enum Phase { UnderWay, Failed, HandedOver };

  MoveMark() = default;
  explicit MoveMark(Phase p) : phase_(p) {}
  MoveMark(const MoveMark&) = delete;
  MoveMark& operator=(const MoveMark&) = delete;

  Phase phase() const { return static_cast<Phase>(phase_.load()); }
  // The server may not start (the move is under way or has handed it over).
  bool blocksStart() const { return phase() != Failed; }
  // The move's thread at its end: handed over, or failed.
  void end(bool handedOver) { phase_.store(handedOver ? HandedOver : Failed); }
  // The move never got under way (its callback was dropped before it ran):
  // failed, unless it has ended already.
  void dropped() {
    int expected = UnderWay;
    phase_.compare_exchange_strong(expected, Failed);
  }

 private:
  std::atomic<int> phase_{UnderWay};
};

}  // namespace kv
