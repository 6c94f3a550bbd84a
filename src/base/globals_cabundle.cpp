// Global::caBundle: the CA bundle setting, with "auto" resolved on first use.

#include <mutex>

#include "base/globals.h"
#include "base/logging/logging.h"

namespace kv {

namespace {

struct CaBundleState {
  std::mutex mu;  // held while the probe runs, so that it runs once
  std::function<std::optional<std::string>()> probe;
  // The setting the answer was worked out for; nullopt: none yet.
  std::optional<std::optional<std::string>> setting;
  std::optional<std::string> answer;
};

CaBundleState& caBundleState() {
  static CaBundleState s;
  return s;
}

}  // namespace

void Global::setCaBundleProbe(std::function<std::optional<std::string>()> probe) {
  CaBundleState& s = caBundleState();
  std::lock_guard<std::mutex> lock(s.mu);
  s.probe = std::move(probe);
  s.setting.reset();
  s.answer.reset();
}

std::optional<std::string> Global::caBundle() {
  std::optional<std::string> setting = snapshot()->advanced.caBundle;
  CaBundleState& s = caBundleState();
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.setting && *s.setting == setting) return s.answer;
  if (setting == "auto") {
    s.answer = s.probe ? s.probe() : std::nullopt;
  } else {
    s.answer = setting;
  }
  s.setting = std::move(setting);
  if (s.answer) debug("Auto-detected CA bundle path: %s", *s.answer);
  return s.answer;
}

}  // namespace kv
