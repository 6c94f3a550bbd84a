#pragma once
// InstanceFactory: the core's ServerFactory made of MinecraftInstance. The
// daemon makes one after the core and installs it there; every instance it
// builds gets the core as its ServerHost.

#include <functional>
#include <vector>

#include "instance/managedserver.h"

namespace kv {

class InstanceFactory : public ServerFactory {
 public:
  // `host` must outlive the factory and every instance it makes.
  explicit InstanceFactory(ServerHost& host) : host_(host) {}

  Ptr loadBlocking(int id) override;
  void loadAsync(int id, std::function<void(Make)> onRow, std::function<void()> onError) override;
  std::vector<int> loadAllBlocking() override;

 private:
  ServerHost& host_;
};

}  // namespace kv
