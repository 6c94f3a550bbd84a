#include "core/startup_limits.h"

#include <cerrno>
#include <cstring>

#include "base/logging/logging.h"
#include "base/sys.h"

namespace kv {

DescriptorLimit raiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) {
    warning("Cannot read the open file limit: %s", sys::errnoText(errno));
    return {0, 0, 0};
  }
  DescriptorLimit out{lim.rlim_cur, lim.rlim_cur, lim.rlim_max};
  if (lim.rlim_cur == lim.rlim_max) return out;
  const rlim_t before = lim.rlim_cur;
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
    warning("Cannot raise the open file limit from %s to %s: %s",
            static_cast<unsigned long long>(before), static_cast<unsigned long long>(lim.rlim_max),
            sys::errnoText(errno));
    return out;
  }
  out.after = lim.rlim_max;
  debug("Open file limit raised from %s to %s", static_cast<unsigned long long>(before),
        static_cast<unsigned long long>(lim.rlim_max));
  return out;
}

}  // namespace kv
