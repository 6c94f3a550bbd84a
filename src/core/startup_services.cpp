#include "core/startup_services.h"

namespace kv {

StartupServices& startupServices() {
  static StartupServices services;
  return services;
}

}  // namespace kv
