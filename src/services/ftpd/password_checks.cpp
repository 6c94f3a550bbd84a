#include "services/ftpd/password_checks.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <exception>

#include "base/eventloop.h"
#include "services/ftpd/authorizer.h"

namespace kv {

PasswordChecks::PasswordChecks(EventLoop& loop) : loop_(loop) {}

PasswordChecks::~PasswordChecks() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
    jobs_.clear();
  }
  cv_.notify_all();
  for (auto& t : workers_) t.join();
  if (wake_.isOpen()) loop_.unwatch(wake_.readFd());
}

int PasswordChecks::threadCount() {
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  return std::max(cores, 2);
}

void PasswordChecks::startWorkers() {
  if (!wake_.isOpen()) {
    wake_.open();
    loop_.watch(wake_.readFd(), EventLoop::kIn, [this](int, short) { onWake(); });
  }
  // The workers take no signal: the loop's thread, or the daemon's main
  // loop, handles them.
  sigset_t all, old;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  try {
    for (int i = threadCount(); i > 0; --i) workers_.emplace_back([this] { work(); });
  } catch (...) {
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    // The threads made so far serve the checks; none at all is an error.
    if (workers_.empty()) throw;
    return;
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

std::uint64_t PasswordChecks::check(std::string password, std::string stored, Done done) {
  if (workers_.empty()) startWorkers();
  const std::uint64_t id = ++nextId_;
  done_.emplace(id, std::move(done));
  {
    std::lock_guard lk(mu_);
    jobs_.push_back(Job{id, std::move(password), std::move(stored)});
  }
  cv_.notify_one();
  return id;
}

void PasswordChecks::cancel(std::uint64_t id) {
  if (done_.erase(id) == 0) return;
  std::lock_guard lk(mu_);
  dropped_ += std::erase_if(jobs_, [id](const Job& j) { return j.id == id; });
}

void PasswordChecks::work() {
  // Hashing is long CPU work: the scheduler lets the loop's thread, which
  // wakes for short work, go first.
  const sched_param batch{};
  ::pthread_setschedparam(::pthread_self(), SCHED_BATCH, &batch);
  for (;;) {
    Job job;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [this] { return stop_ || !jobs_.empty(); });
      if (stop_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    Verdict v;
    try {
      KestrovaneAuthorizer::checkPassword(job.password, job.stored);
      v.kind = Verdict::Match;
    } catch (const LoginRefused& e) {
      v.kind = Verdict::Refused;
      v.message = e.what();
    } catch (const std::exception& e) {
      v.kind = Verdict::Internal;
      v.message = e.what();
    } catch (...) {
      v.kind = Verdict::Internal;
      v.message = "unknown error";
    }
    {
      std::lock_guard lk(mu_);
      if (stop_) return;
      completed_.push_back(Result{job.id, std::move(v)});
    }
    wake_.notify();
  }
}

void PasswordChecks::onWake() {
  wake_.drain();
  std::vector<Result> batch;
  {
    std::lock_guard lk(mu_);
    batch.swap(completed_);
  }
  for (auto& r : batch) {
    auto it = done_.find(r.id);
    if (it == done_.end()) {
      ++delivered_;  // cancelled while it ran
      continue;
    }
    Done done = std::move(it->second);
    done_.erase(it);
    try {
      done(r.verdict);
    } catch (...) {
      // One failing callback costs its own check only.
      loop_.reportFailure();
    }
    ++delivered_;
  }
}

}  // namespace kv
