/*
 * Waits on a set of descriptors with poll() and calls a handler for those that report. wait()
 * fills ready_ and the next dispatch() consumes it. fds_ and slots_ must keep the same order, with
 * index_ giving the position, so adding and removing change all three together.
 */
#include "base/pollloop.h"

#include "base/globals.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <stdexcept>

namespace kv {

PollLoop::PollLoop() : onFailure_(&Global::bug) {}

void PollLoop::watch(int fd, short events, Handler handler) {
  if (fd < 0) throw std::invalid_argument("cannot watch a negative descriptor");
  auto h = std::make_shared<Handler>(std::move(handler));
  auto it = index_.find(fd);
  if (it != index_.end()) {
    fds_[it->second].events = events;
    slots_[it->second].handler = std::move(h);
    return;
  }
  index_.emplace(fd, fds_.size());
  fds_.push_back(pollfd{fd, events, 0});
  slots_.push_back(Slot{std::move(h), nextGeneration_++});
}

bool PollLoop::setEvents(int fd, short events) {
  auto it = index_.find(fd);
  if (it == index_.end()) return false;
  fds_[it->second].events = events;
  return true;
}

void PollLoop::unwatch(int fd) {
  auto it = index_.find(fd);
  if (it == index_.end()) return;
  std::size_t pos = it->second;
  std::size_t last = fds_.size() - 1;
  // The last entry fills the gap: with 4, 7 and 9 watched, dropping 4 moves 9 to position 0 and
  // index_[9] becomes 0.
  if (pos != last) {
    fds_[pos] = fds_[last];
    slots_[pos] = std::move(slots_[last]);
    index_[fds_[pos].fd] = pos;
  }
  fds_.pop_back();
  slots_.pop_back();
  index_.erase(fd);
}

short PollLoop::events(int fd) const {
  auto it = index_.find(fd);
  return it == index_.end() ? 0 : fds_[it->second].events;
}

int PollLoop::clampTimeout(double ms) {
  if (!(ms > 0)) return 0;  // negative, zero and NaN
  // Converting a double too large for int is undefined, hence the cap comes first; 1500.9 gives
  // 1500.
  if (ms >= static_cast<double>(INT_MAX)) return INT_MAX;
  return static_cast<int>(std::trunc(ms));
}

PollLoop::WaitStatus PollLoop::wait(int timeoutMs) {
  ready_.clear();
  waitErrno_ = 0;
  // poll() takes a negative time-out as waiting without end.
  if (timeoutMs < 0) timeoutMs = 0;
  int n = ::poll(fds_.data(), static_cast<nfds_t>(fds_.size()), timeoutMs);
  if (n < 0) {
    waitErrno_ = errno;
    return waitErrno_ == EINTR ? WaitStatus::Interrupted : WaitStatus::Failed;
  }
  if (n == 0) return WaitStatus::Timeout;
  ready_.reserve(static_cast<std::size_t>(n));
  for (std::size_t i = 0; i < fds_.size(); ++i) {
    if (fds_[i].revents != 0) {
      ready_.push_back(Ready{fds_[i].fd, fds_[i].revents, slots_[i].generation});
      fds_[i].revents = 0;
    }
  }
  return WaitStatus::Ready;
}

void PollLoop::dispatch() {
  // Handlers may watch and unwatch freely, including the descriptor being
  // handled; the batch is taken out first so a nested wait cannot clobber it.
  std::vector<Ready> batch;
  batch.swap(ready_);
  for (const Ready& r : batch) {
    auto it = index_.find(r.fd);
    if (it == index_.end()) continue;
    const Slot& slot = slots_[it->second];
    if (slot.generation != r.generation) continue;
    // The copy keeps the handler alive while it runs; `slot` must not be used after the call, as a
    // watch() inside may reallocate slots_.
    std::shared_ptr<Handler> handler = slot.handler;
    try {
      (*handler)(r.fd, r.revents);
    } catch (...) {
      // With an empty failure handler the exception is dropped.
      if (onFailure_) onFailure_();
    }
  }
}

}  // namespace kv
