#pragma once
// The handle of a template set-up that a server waits for. The template
// service (workers) makes one per set-up and stores it in the server's
// setupProcess; the server's start request only needs to know when it began:
// while it is current and younger than Global::templateSetupTimeout a start
// is refused, after that the start gives it up (the set-up's worker is left
// to end on its own, and its completion then finds itself no longer current).

#include <chrono>

namespace kv {

class SetupProcess {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~SetupProcess() = default;

  // When the set-up was requested (monotonic).
  Clock::time_point started = Clock::now();

  // The server was stopped or killed during the set-up: the stage script
  // that runs is ended, no further step runs, the set-up's clean-up does,
  // and the set-up ends as failed (the server's `setup` stays as it was, so
  // the next start runs it again).
  virtual void abort() {}
};

}  // namespace kv
