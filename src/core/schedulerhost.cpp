// The scheduler's host over the core's registry and the server instances.

#include "core/schedulerhost.h"

#include <string>

#include "console/player.h"
#include "core/minebridge.h"
#include "instance/kvinstance.h"

namespace kv {

namespace {

class InstanceHandle : public SchedulerHost::Server {
 public:
  explicit InstanceHandle(const std::shared_ptr<MinecraftInstance>& s) : id_(s->id()), server_(s) {}

  std::int64_t id() const override { return id_; }

  void log(int level, const std::string& msg) override {
    if (auto s = server_.lock()) s->log(level, msg);
  }

  std::vector<std::int64_t> onlinePlayerIds() const override {
    std::vector<std::int64_t> ids;
    if (auto s = server_.lock())
      for (const auto& [name, player] : s->onlinePlayers())
        if (player) ids.push_back(player->id);
    return ids;
  }

  bool runCommand(std::int64_t command, std::optional<std::int64_t> player, bool all,
                  const std::string& args) override {
    auto s = server_.lock();
    if (!s) return false;
    PlayerPtr who;
    if (player) {
      for (const auto& [name, p] : s->onlinePlayers()) {
        if (p && p->id == *player) {
          who = p;
          break;
        }
      }
      if (!who) return false;
    }
    return s->runCommand(s->cmdById(command), who, all, args);
  }

 private:
  std::int64_t id_;
  std::weak_ptr<MinecraftInstance> server_;
};

}  // namespace

SchedulerHost::ServerPtr CoreSchedulerHost::handle(std::int64_t id) const {
  auto it = core_.kvServers.find(static_cast<int>(id));
  if (it == core_.kvServers.end() || !it->second || !it->second->valid()) return nullptr;
  auto instance = std::dynamic_pointer_cast<MinecraftInstance>(it->second);
  if (!instance) return nullptr;
  return std::make_shared<InstanceHandle>(instance);
}

void CoreSchedulerHost::loadServer(std::int64_t id, LoadCallback cb) {
  core_.loadServer(id, [this, id, cb = std::move(cb)](const MinecraftBridge::ServerPtr& s) {
    // What the registry holds now decides: a server that is gone by the
    // time of the answer is not found.
    ServerPtr h = s ? handle(id) : nullptr;
    if (h && core_.kvServers.at(static_cast<int>(id)) != s) h = nullptr;
    cb(h);
  });
}

std::vector<SchedulerHost::ServerPtr> CoreSchedulerHost::loadedServers() {
  std::vector<ServerPtr> out;
  for (const auto& [id, server] : core_.kvServers)  // ascending id
    if (ServerPtr h = handle(id)) out.push_back(std::move(h));
  return out;
}

}  // namespace kv
