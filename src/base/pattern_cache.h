#pragma once
// Compile-once slots for patterns taken from settings (Global::_reExpand,
// Global::_reFile).

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "base/globals.h"

namespace kv {

// The pattern held in `slot`, compiled from `exp` through safeReCompile on
// first use. Two threads racing here both compile the same pattern; the
// first one stored wins and both get it.
inline std::shared_ptr<const Regex> cachedPattern(std::atomic<std::shared_ptr<const Regex>>& slot,
                                                  const std::string& exp, std::string_view name) {
  std::shared_ptr<const Regex> re = slot.load();
  if (re) return re;
  auto fresh = std::make_shared<const Regex>(Global::safeReCompile(exp, name));
  if (slot.compare_exchange_strong(re, fresh)) return fresh;
  return re;
}

}  // namespace kv
