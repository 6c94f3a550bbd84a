#pragma once
// What the instance tests set or read of a server's private fields to put
// it into a state that no public call reaches alone (a suspended row, a
// set-up marked done or not, the set-up it waits for).

#include <memory>

#include "instance/kvinstance.h"

namespace kv {

struct InstanceAccess {
  static bool& suspended(MinecraftInstance& s) { return s.suspended_; }
  static bool& setupDone(MinecraftInstance& s) { return s.setupDone; }
  static std::shared_ptr<SetupProcess>& setupProcess(MinecraftInstance& s) {
    return s.setupProcess;
  }
};

}  // namespace kv
