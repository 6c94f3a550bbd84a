#pragma once
// Compile-once slots for patterns taken from settings (Global::_reExpand,
// Global::_reFile), and for settings that a reload may change
// (PatternSlot: compiled once per text).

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

// A pattern compiled once per text: while the setting keeps its text every
// user shares one compiled pattern (a bad one warns once, not per use); a
// new text compiles anew. Any thread.
class PatternSlot {
 public:
  PatternSlot(std::string_view name, unsigned flags) : name_(name), flags_(flags) {}
  // The pattern for `exp`; nullptr for the empty text (no pattern).
  std::shared_ptr<const Regex> get(const std::string& exp) {
    if (exp.empty()) return nullptr;
    std::shared_ptr<const Entry> e = slot_.load();
    if (e && e->text == exp) return {e, &e->re};
    auto fresh = std::make_shared<const Entry>(
        Entry{exp, Global::safeReCompile(exp, name_, nullptr, flags_)});
    slot_.store(fresh);
    return {fresh, &fresh->re};
  }

 private:
  struct Entry {
    std::string text;
    Regex re;
  };
  std::string name_;
  unsigned flags_;
  std::atomic<std::shared_ptr<const Entry>> slot_;
};

}  // namespace kv
