#include "base/timer.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <map>
#include <vector>

#include "base/globals.h"
#include "base/logging/logging.h"

namespace kv {

struct Timer::State {
  double interval = 0;
  Callback func;
  bool singleShot = false;
  bool started = false;
  bool dead = false;  // its Timer was destroyed: a queued call is skipped
  std::optional<double> fireTs;
  std::optional<std::pair<double, std::uint64_t>> key;  // set while registered
};

namespace {

using StatePtr = std::shared_ptr<Timer::State>;

double realMonotonic() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

double realWall() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Difference between wall and monotonic clock that counts as a jump.
constexpr double kJumpSeconds = 60.0;

// The process-wide registry. Never destroyed: Timer members of static
// objects may still unregister during exit.
struct Registry {
  // Ordered by due time; the sequence number keeps equal times apart and
  // fires them in the order they were armed.
  std::map<std::pair<double, std::uint64_t>, StatePtr> timers;
  std::vector<StatePtr> toRun;
  double lowest = 0;
  bool reschedule = true;
  std::uint64_t nextSeq = 0;
  Timer::Clock clock;
  std::optional<double> lastOffset;  // wall - monotonic at the last check

  double monoNow() const { return clock.monotonic ? clock.monotonic() : realMonotonic(); }
  double wallNow() const { return clock.wall ? clock.wall() : realWall(); }

  void add(const StatePtr& s) {
    s->key = std::make_pair(*s->fireTs, nextSeq++);
    timers.emplace(*s->key, s);
    if (*s->fireTs <= lowest) reschedule = true;
  }

  void remove(const StatePtr& s) {
    if (!s->key) return;
    timers.erase(*s->key);
    s->key.reset();
    if (*s->fireTs <= lowest) reschedule = true;
  }

  void schedule() {
    if (lowest != 0 && !reschedule) return;
    reschedule = false;
    if (!timers.empty()) lowest = timers.begin()->first.first;
  }

  void arm(const StatePtr& s) {
    remove(s);
    s->fireTs = monoNow() + s->interval / 1000.0;
    add(s);
    s->started = true;
  }

  void disarm(const StatePtr& s) {
    remove(s);
    s->started = false;
  }
};

Registry& registry() {
  static logging::detail::Immortal<Registry> r;
  return r.get();
}

double clampInterval(double ms) {
  return ms > 0 ? ms : 0;
}

}  // namespace

Timer::Timer(double intervalMs, Callback func, bool singleShot)
    : state_(std::make_shared<State>()) {
  state_->interval = clampInterval(intervalMs);
  state_->func = std::move(func);
  state_->singleShot = singleShot;
}

Timer::~Timer() {
  state_->dead = true;
  registry().disarm(state_);
  registry().schedule();
}

void Timer::start() {
  registry().arm(state_);
  registry().schedule();
}

void Timer::start(double intervalMs) {
  if (intervalMs != 0) setInterval(intervalMs);
  start();
}

void Timer::startTs(double ts) {
  setInterval((ts - registry().wallNow()) * 1000.0);
  start();
}

void Timer::stop() {
  registry().disarm(state_);
  registry().schedule();
}

void Timer::setInterval(double intervalMs) {
  state_->interval = clampInterval(intervalMs);
}

double Timer::interval() const {
  return state_->interval;
}
bool Timer::singleShot() const {
  return state_->singleShot;
}
bool Timer::started() const {
  return state_->started;
}
std::optional<double> Timer::fireTs() const {
  return state_->fireTs;
}

void Timer::runOnce(double intervalMs, Callback func) {
  // The registry holds the state until it fires; no handle outlives this call.
  auto s = std::make_shared<State>();
  s->interval = clampInterval(intervalMs);
  s->func = std::move(func);
  s->singleShot = true;
  registry().arm(s);
  registry().schedule();
}

void Timer::check() {
  Registry& r = registry();
  const double now = r.monoNow();

  // The due timers are a prefix of the registry; collect it first, so that a
  // timer re-armed while firing is not met again in this check.
  std::vector<StatePtr> due;
  for (const auto& [key, s] : r.timers) {
    if (key.first > now) break;
    due.push_back(s);
  }
  for (const StatePtr& s : due) {
    r.toRun.push_back(s);
    if (s->singleShot)
      r.disarm(s);
    else
      r.arm(s);
  }
  r.lowest = std::max(r.lowest, now);
  if (!due.empty()) r.schedule();

  const double offset = r.wallNow() - now;
  if (r.lastOffset && std::fabs(offset - *r.lastOffset) > kJumpSeconds)
    warning("Time changed, refreshing all timers");
  r.lastOffset = offset;

  std::vector<StatePtr> run = std::move(r.toRun);
  r.toRun.clear();
  for (const StatePtr& s : run) {
    if (s->dead || !s->func) continue;
    try {
      s->func();
    } catch (...) {
      Global::bug();
    }
  }
}

double Timer::lowestTimer() {
  return registry().lowest;
}

int Timer::pollTimeoutMs(int idleMs) {
  Registry& r = registry();
  if (r.timers.empty() || r.lowest <= 0) return idleMs;
  double ms = std::ceil((r.lowest - r.monoNow()) * 1000.0);
  if (ms <= 0) return 0;
  return ms >= INT_MAX ? INT_MAX : static_cast<int>(ms);
}

double Timer::now() {
  return registry().monoNow();
}

std::size_t Timer::registered() {
  return registry().timers.size();
}

void Timer::setClock(Clock clock) {
  registry().clock = std::move(clock);
  registry().lastOffset.reset();
}

void Timer::reset() {
  Registry& r = registry();
  for (auto& [key, s] : r.timers) {
    s->key.reset();
    s->started = false;
  }
  r.timers.clear();
  r.toRun.clear();
  r.lowest = 0;
  r.reschedule = true;
  r.lastOffset.reset();
}

}  // namespace kv
