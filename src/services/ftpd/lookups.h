#pragma once
// Lookups: the FTP service's one thread for what must wait, so that its loop
// never does: the statements on the panel's database (a login's account and
// home, the permission letters each command is checked against) and what a
// login's home needs (its directory made, the server's account set up).
//
// run() queues a job; the job runs on the thread and returns the part that
// runs on the loop afterwards (a result captured by value), which the loop
// runs when the thread's wake-up reaches it, in the order the jobs were
// queued. One thread: the service's database connection is used by one
// thread at a time, as it was when the loop ran the statements. A job that
// throws is reported through Global::bug and has no loop part. A loop part
// whose owner is gone (a connection closed meanwhile) must hold it weakly.
//
// The destructor stops the thread (a job in progress runs to its end),
// drops what waits, and runs no loop part. Loop thread only, except the
// jobs themselves.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/wakepipe.h"

namespace kv {

class EventLoop;

class Lookups {
 public:
  using LoopPart = std::function<void()>;
  using Job = std::function<LoopPart()>;

  explicit Lookups(EventLoop& loop);
  ~Lookups();
  Lookups(const Lookups&) = delete;
  Lookups& operator=(const Lookups&) = delete;

  // Queues `job`; starts the thread at the first call. Throws OsError when
  // no thread can be made.
  void run(Job job);
  // Ends the thread after the job it runs (the service's shut-down, before
  // its database closes); what waits is dropped. Not on a marked loop.
  void stop();

 private:
  void work();
  void onWake();

  EventLoop& loop_;
  WakePipe wake_;
  std::thread thread_;

  std::mutex mu_;  // guards jobs_, done_, stop_
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  std::vector<LoopPart> done_;
  bool stop_ = false;
};

}  // namespace kv
