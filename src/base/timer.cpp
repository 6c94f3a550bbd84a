#include "base/timer.h"

#include <chrono>
#include <climits>
#include <cmath>
#include <vector>

#include "base/eventloop.h"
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
  std::optional<std::pair<double, std::uint64_t>> key;  // set while in the queue
  std::shared_ptr<TimerQueue> queue;                    // the loop's queue it belongs to
};

namespace {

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

double clampInterval(double ms) {
  return ms > 0 ? ms : 0;
}

TimerQueue& mainQueue() {
  return EventLoop::main().timerQueue();
}

}  // namespace

// ---------------------------------------------------------------- TimerQueue

TimerQueue::~TimerQueue() {
  reset();
}

double TimerQueue::now() const {
  return clock_.monotonic ? clock_.monotonic() : realMonotonic();
}

double TimerQueue::wallNow() const {
  return clock_.wall ? clock_.wall() : realWall();
}

void TimerQueue::remove(const StatePtr& s) {
  if (!s->key) return;
  timers_.erase(*s->key);
  s->key.reset();
}

void TimerQueue::arm(const StatePtr& s) {
  remove(s);
  s->fireTs = now() + s->interval / 1000.0;
  s->key = std::make_pair(*s->fireTs, nextSeq_++);
  timers_.emplace(*s->key, s);
  s->started = true;
}

void TimerQueue::disarm(const StatePtr& s) {
  remove(s);
  s->started = false;
}

void TimerQueue::check() {
  const double t = now();

  // The due timers are a prefix of the queue; collect it first, so that a
  // timer re-armed while firing is not met again in this check.
  std::vector<StatePtr> due;
  for (const auto& [key, s] : timers_) {
    if (key.first > t) break;
    due.push_back(s);
  }
  for (const StatePtr& s : due) {
    if (s->singleShot)
      disarm(s);
    else
      arm(s);
  }

  const double offset = wallNow() - t;
  if (lastOffset_ && std::fabs(offset - *lastOffset_) > kJumpSeconds)
    warning("Time changed, refreshing all timers");
  lastOffset_ = offset;

  for (const StatePtr& s : due) {
    if (s->dead || !s->func) continue;
    try {
      s->func();
    } catch (...) {
      Global::bug();
    }
  }
}

double TimerQueue::lowestTimer() const {
  // Read from the queue itself each time: a cached value goes stale when the
  // queue empties and fills again, and every wait would then be 0 ms.
  return timers_.empty() ? 0 : timers_.begin()->first.first;
}

int TimerQueue::pollTimeoutMs(int idleMs) const {
  if (timers_.empty()) return idleMs;
  double ms = std::ceil((lowestTimer() - now()) * 1000.0);
  if (ms <= 0) return 0;
  return ms >= INT_MAX ? INT_MAX : static_cast<int>(ms);
}

void TimerQueue::setClock(Timer::Clock clock) {
  clock_ = std::move(clock);
  lastOffset_.reset();
}

void TimerQueue::reset() {
  // Take the map out first: dropping a state may end the last reference to
  // this queue's owner's timers, never to the queue itself while it runs.
  auto timers = std::move(timers_);
  timers_.clear();
  for (auto& [key, s] : timers) {
    s->key.reset();
    s->started = false;
  }
  lastOffset_.reset();
}

// ---------------------------------------------------------------- Timer

Timer::Timer(double intervalMs, Callback func, bool singleShot)
    : Timer(EventLoop::main(), intervalMs, std::move(func), singleShot) {}

Timer::Timer(EventLoop& loop, double intervalMs, Callback func, bool singleShot)
    : state_(std::make_shared<State>()) {
  state_->interval = clampInterval(intervalMs);
  state_->func = std::move(func);
  state_->singleShot = singleShot;
  state_->queue = loop.timerQueuePtr();
}

Timer::~Timer() {
  state_->dead = true;
  state_->queue->disarm(state_);
}

void Timer::start() {
  state_->queue->arm(state_);
}

void Timer::start(double intervalMs) {
  if (intervalMs != 0) setInterval(intervalMs);
  start();
}

void Timer::startTs(double ts) {
  setInterval((ts - state_->queue->wallNow()) * 1000.0);
  start();
}

void Timer::stop() {
  state_->queue->disarm(state_);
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
  runOnce(EventLoop::main(), intervalMs, std::move(func));
}

void Timer::runOnce(EventLoop& loop, double intervalMs, Callback func) {
  // The queue holds the state until it fires; no handle outlives this call.
  auto s = std::make_shared<State>();
  s->interval = clampInterval(intervalMs);
  s->func = std::move(func);
  s->singleShot = true;
  s->queue = loop.timerQueuePtr();
  s->queue->arm(s);
}

void Timer::check() {
  mainQueue().check();
}
double Timer::lowestTimer() {
  return mainQueue().lowestTimer();
}
int Timer::pollTimeoutMs(int idleMs) {
  return mainQueue().pollTimeoutMs(idleMs);
}
double Timer::now() {
  return mainQueue().now();
}
double Timer::wallNow() {
  return mainQueue().wallNow();
}
std::size_t Timer::registered() {
  return mainQueue().registered();
}
void Timer::setClock(Clock clock) {
  mainQueue().setClock(std::move(clock));
}
void Timer::reset() {
  mainQueue().reset();
}

}  // namespace kv
