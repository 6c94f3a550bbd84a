/*
 * Sorts accept errors and runs the pause that follows exhaustion. pause() unwatches the listener
 * and schedules a run that watches it again; cancel_ is set while that run is pending, and
 * paused() reports it. exhausted_ outlives single pauses and ends in accepted(), so a row of
 * failures logs one warning.
 */
#include "base/accept_pause.h"

#include <cerrno>
#include <utility>

#include "base/logging/logging.h"
#include "base/sys.h"

namespace kv {

AcceptError classifyAcceptError(int err) {
  switch (err) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return AcceptError::Exhausted;
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINTR:
    case ECONNABORTED:
    case ECONNRESET:
    case EPROTO:
    case EPERM:
    case ETIMEDOUT:
    // Network errors already pending on the new connection, which Linux
    // reports from accept itself.
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET:
    case ENOPROTOOPT:
    case EOPNOTSUPP:
      return AcceptError::Peer;
    default:
      return AcceptError::Listener;
  }
}

std::string secondsText(int ms) {
  if (ms % 1000 == 0) return std::to_string(ms / 1000);
  // 250 gives "0.250000", cut to "0.25". Whole seconds have returned above, so a nonzero digit
  // always follows the point.
  std::string s = std::to_string(ms / 1000.0);
  s.erase(s.find_last_not_of('0') + 1);
  return s;
}

AcceptPause::AcceptPause(std::string what, int pauseMs, Scheduler schedule,
                         std::function<void()> stopWatching, std::function<void()> watchAgain)
    : what_(std::move(what)),
      pauseMs_(pauseMs),
      schedule_(std::move(schedule)),
      stopWatching_(std::move(stopWatching)),
      watchAgain_(std::move(watchAgain)) {}

AcceptPause::~AcceptPause() {
  cancel();
}

void AcceptPause::pause(int err) {
  if (!exhausted_) {
    exhausted_ = true;
    warning("Cannot accept %s: %s; pausing for %s s at a time until one succeeds", what_,
            sys::errnoText(err), secondsText(pauseMs_));
  }
  // Drops a run still pending, so that two never overlap and cancel_ belongs to the newest.
  cancel();
  stopWatching_();
  cancel_ = schedule_(pauseMs_, [this] {
    // Cleared before watching resumes: a pause started from within watchAgain_ keeps its own
    // cancel function.
    cancel_ = nullptr;
    watchAgain_();
  });
}

void AcceptPause::accepted() {
  if (!exhausted_) return;
  exhausted_ = false;
  info("Accepting %s again", what_);
}

void AcceptPause::cancel() {
  if (auto c = std::exchange(cancel_, nullptr)) c();
}

}  // namespace kv
