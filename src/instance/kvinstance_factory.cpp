// InstanceFactory: loads MinecraftInstance objects for the core's registry.

#include "instance/kvinstance_factory.h"

#include <memory>
#include <optional>

#include "base/value.h"
#include "db/kvdb.h"
#include "instance/kvinstance.h"

namespace kv {

ServerFactory::Ptr InstanceFactory::loadBlocking(int id) {
  return MinecraftInstance::loadBlocking(id, host_);
}

void InstanceFactory::loadAsync(int id, std::function<void(Make)> onRow,
                                std::function<void()> onError) {
  ServerHost* host = &host_;
  MinecraftInstance::loadCb(
      id,
      [id, host, onRow](KestrovaneCursor* c) {
        // The row is copied out of the cursor: the instance is made later,
        // when the core calls the Make.
        std::optional<Row> row;
        if (c)
          if (const Row* r = c->fetchone()) row = *r;
        if (onRow)
          onRow([id, host, row]() -> Ptr {
            return MinecraftInstance::create(Value(id), row ? &*row : nullptr, *host);
          });
      },
      [onError](KestrovaneCursor*) {
        if (onError) onError();
      });
}

std::vector<int> InstanceFactory::loadAllBlocking() {
  return MinecraftInstance::loadAllBlocking();
}

}  // namespace kv
