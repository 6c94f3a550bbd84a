#pragma once
// CoreSchedulerHost: the scheduler's view of the core (workers/scheduler.h):
// servers are loaded through the core's registry and reached as server
// instances: their log, their online players' record ids, and their chat
// commands by id.
//
// A server handed to a task is the registered instance of its id at the time
// of the hand-over; one that has left the registry by then (deleted, or
// replaced) counts as not found. The handles a task keeps hold the instance
// weakly.

#include <memory>
#include <vector>

#include "workers/scheduler.h"

namespace kv {

class MinecraftBridge;

class CoreSchedulerHost : public SchedulerHost {
 public:
  // The core owns the scheduler, and so outlives every call made here.
  explicit CoreSchedulerHost(MinecraftBridge& core) : core_(core) {}

  void loadServer(std::int64_t id, LoadCallback cb) override;
  std::vector<ServerPtr> loadedServers() override;

 private:
  // The registered server instance of `id` as a task's handle, or nullptr.
  ServerPtr handle(std::int64_t id) const;
  MinecraftBridge& core_;
};

}  // namespace kv
