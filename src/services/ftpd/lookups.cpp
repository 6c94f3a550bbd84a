/*
 * Jobs and their results pass through two queues under one mutex. run() fills jobs_; the single
 * thread in work() takes them in order and puts each returned part on done_. A pipe write then
 * brings onWake() to run the parts on the loop.
 */
#include "services/ftpd/lookups.h"

#include <pthread.h>
#include <signal.h>

#include "base/eventloop.h"
#include "base/globals.h"
#include "base/sys.h"

namespace kv {

Lookups::Lookups(EventLoop& loop) : loop_(loop) {}

Lookups::~Lookups() {
  stop();
}

// Joins without holding mu_, which work() needs to see stop_, and closes the pipe only once no
// thread can write to it.
void Lookups::stop() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
    jobs_.clear();
    done_.clear();
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (wake_.isOpen()) {
    loop_.unwatch(wake_.readFd());
    wake_ = WakePipe();
  }
}

void Lookups::run(Job job) {
  {
    std::lock_guard lk(mu_);
    if (stop_) return;
    jobs_.push_back(std::move(job));
  }
  if (!thread_.joinable()) {
    wake_.open();
    loop_.watch(wake_.readFd(), EventLoop::kIn, [this](int, short) { onWake(); });
    // The thread takes no signal: the loop's thread, or the daemon's main
    // loop, handles them.
    sigset_t all, old;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    try {
      thread_ = sys::startThread([this] { work(); });
    } catch (...) {
      ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
      std::lock_guard lk(mu_);
      jobs_.clear();
      throw;
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  cv_.notify_one();
}

void Lookups::work() {
  for (;;) {
    Job job;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [this] { return stop_ || !jobs_.empty(); });
      if (stop_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    LoopPart part;
    try {
      part = job();
    } catch (...) {
      Global::bug();
    }
    {
      std::lock_guard lk(mu_);
      // stop() may have come while the job ran unlocked; its part is then dropped.
      if (stop_) return;
      if (part) done_.push_back(std::move(part));
    }
    wake_.notify();
  }
}

void Lookups::onWake() {
  // Drained before the swap: in the reverse order, a part queued between the two could lose its
  // wake-up.
  wake_.drain();
  std::vector<LoopPart> batch;
  {
    std::lock_guard lk(mu_);
    batch.swap(done_);
  }
  for (auto& part : batch) {
    try {
      part();
    } catch (...) {
      // One failing part costs its own command only.
      loop_.reportFailure();
    }
  }
}

}  // namespace kv
