#include "services/ftpd/password_checks.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <exception>
#include <string_view>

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
  // The cores this thread may run on (a daemon pinned to some of them has no
  // use for more workers), else the machine's.
  cpu_set_t set;
  int cores = 0;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) cores = CPU_COUNT(&set);
  if (cores <= 0) cores = static_cast<int>(std::thread::hardware_concurrency());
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
  ++queued_;
  cv_.notify_one();
  return id;
}

void PasswordChecks::cancel(std::uint64_t id) {
  if (done_.erase(id) == 0) return;
  std::lock_guard lk(mu_);
  dropped_ += std::erase_if(jobs_, [id](const Job& j) { return j.id == id; });
}

namespace {

// Whether checking `stored` takes long: a SHA-2 or SHA-1 crypt hash of many
// more rounds than the defaults (5,000; a few milliseconds), which may take
// hundreds of milliseconds.
bool longCheck(std::string_view stored) {
  constexpr unsigned long kShortRounds = 20'000;
  unsigned long rounds = 0;
  std::string_view rest;
  if (stored.starts_with("$5$") || stored.starts_with("$6$")) {
    rest = stored.substr(3);
    if (!rest.starts_with("rounds=")) return false;
    rest.remove_prefix(7);
  } else if (stored.starts_with("$sha1$")) {
    rest = stored.substr(6);
  } else {
    return false;
  }
  std::size_t i = 0;
  for (; i < rest.size() && i < 10 && rest[i] >= '0' && rest[i] <= '9'; ++i)
    rounds = rounds * 10 + static_cast<unsigned long>(rest[i] - '0');
  return i == 10 || rounds > kShortRounds;
}

void setPolicy(int policy) {
  const sched_param param{};
  ::pthread_setschedparam(::pthread_self(), policy, &param);
}

}  // namespace

void PasswordChecks::work() {
  // A long check runs as a batch thread: the scheduler lets the loop's
  // thread, which wakes for short work, go first. The workers wait as
  // ordinary threads: a batch thread's wake-up never preempts what runs, so
  // on a busy machine a short check would wait a time slice to start.
  bool batch = false;
  for (;;) {
    Job job;
    {
      std::unique_lock lk(mu_);
      if (batch && jobs_.empty() && !stop_) {
        lk.unlock();
        setPolicy(SCHED_OTHER);
        batch = false;
        lk.lock();
      }
      cv_.wait(lk, [this] { return stop_ || !jobs_.empty(); });
      if (stop_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    if (longCheck(job.stored) != batch) {
      batch = !batch;
      setPolicy(batch ? SCHED_BATCH : SCHED_OTHER);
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
