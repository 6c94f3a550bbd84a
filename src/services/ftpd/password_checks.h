#pragma once
// PasswordChecks: the FTP service's password hash checks, off its loop.
//
// A hash check costs real CPU (SHA-512 crypt at a few hundred thousand
// rounds takes hundreds of milliseconds), and the service serves every
// connection on one loop: a check there would stop them all. check() queues
// the password and the stored hash for a small pool of worker threads (one
// per core, at least 2, started at the first check: many logins at once
// cost no more wall time than where each session checks in a process of
// its own); a worker puts the verdict on the completed list and writes to
// the wake-up pipe, which the service's loop watches; the loop then runs
// the check's callback. So callbacks run on the loop's thread only, and
// workers touch nothing but the two texts they were handed. A callback's owner that is gone when
// its verdict comes (a connection closed meanwhile) must be held weakly by the callback, which then
// does nothing. A long check (a SHA-2 or SHA-1 crypt hash of more than 20,000 rounds) runs as a
// batch thread, so that the scheduler lets the loop's thread, which wakes for short work, go
// first; the workers wait and run short checks as ordinary threads, whose wake-up is not held
// back behind what runs on a busy machine. The pool has a worker per core of the affinity mask
// of the thread that makes the first check (at least 2).
//
// The destructor stops the workers (a check in progress runs to its end),
// drops what waits, and runs no callback. Loop thread only, except the
// workers themselves.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/wakepipe.h"

namespace kv {

class EventLoop;

class PasswordChecks {
 public:
  struct Verdict {
    enum Kind { Match, Refused, Internal } kind = Internal;
    // Refused: the message of the 530 reply; Internal: what went wrong.
    std::string message;
  };
  using Done = std::function<void(const Verdict&)>;

  explicit PasswordChecks(EventLoop& loop);
  ~PasswordChecks();
  PasswordChecks(const PasswordChecks&) = delete;
  PasswordChecks& operator=(const PasswordChecks&) = delete;

  // Checks `password` against `stored` (both bytes) on a worker; `done`
  // runs on the loop with the verdict. Returns the check's id for cancel.
  std::uint64_t check(std::string password, std::string stored, Done done);
  // Loop thread: the check's owner is gone. A check still queued is dropped
  // unrun (closed connections never keep the workers busy); one already
  // running ends unheard.
  void cancel(std::uint64_t id);
  // Checks queued or running.
  std::size_t pending() const { return done_.size(); }
  // Any thread: the verdicts the loop has taken back so far, those whose
  // callback found its owner gone included.
  std::uint64_t delivered() const { return delivered_.load(); }
  // Any thread: the checks queued so far.
  std::uint64_t queued() const { return queued_.load(); }
  // Any thread: the checks cancel() took out of the queue before a worker
  // started them.
  std::uint64_t dropped() const { return dropped_.load(); }
  // The size of the pool: the cores this thread may run on, at least 2.
  static int threadCount();

 private:
  struct Job {
    std::uint64_t id;
    std::string password, stored;
  };
  struct Result {
    std::uint64_t id;
    Verdict verdict;
  };
  void startWorkers();
  void work();
  void onWake();

  EventLoop& loop_;
  WakePipe wake_;
  std::vector<std::thread> workers_;
  std::unordered_map<std::uint64_t, Done> done_;  // loop thread
  std::uint64_t nextId_ = 0;
  std::atomic<std::uint64_t> delivered_{0};
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint64_t> queued_{0};

  std::mutex mu_;  // guards jobs_, completed_, stop_
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  std::vector<Result> completed_;
  bool stop_ = false;
};

}  // namespace kv
