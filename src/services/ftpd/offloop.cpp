#include "services/ftpd/offloop.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <system_error>
#include <thread>

#include "base/errors.h"
#include "base/eventloop.h"
#include "base/wakepipe.h"

namespace kv {

namespace {

std::atomic<int> g_running{0};

// What the thread and the loop share. The thread drops `work` once it has
// returned; the loop takes `done` when the pipe wakes it.
struct Job {
  std::function<void()> work;
  std::function<void(std::exception_ptr)> done;
  std::exception_ptr error;
  WakePipe wake;
};

void runWork(Job& job) {
  try {
    job.work();
  } catch (...) {
    job.error = std::current_exception();
  }
  job.work = nullptr;
}

}  // namespace

void runOffLoop(EventLoop& loop, std::function<void()> work,
                std::function<void(std::exception_ptr)> done) {
  auto job = std::make_shared<Job>();
  job->work = std::move(work);
  job->done = std::move(done);
  bool threaded = false;
  try {
    job->wake.open();
    // The thread takes no signal: they belong to the loop's thread or the
    // daemon's main loop.
    sigset_t all, old;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    ++g_running;
    try {
      std::thread([job] {
        runWork(*job);
        // The wake-up is written before the count drops: a count of 0
        // means every job's wake-up waits in its pipe.
        job->wake.notify();
        --g_running;
      }).detach();
      threaded = true;
    } catch (const std::system_error&) {
      --g_running;
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  } catch (const OsError&) {
  }
  if (!threaded) {
    // No thread: the work is done here, late rather than never.
    runWork(*job);
    auto d = std::move(job->done);
    if (d) d(job->error);
    return;
  }
  const int fd = job->wake.readFd();
  loop.watch(fd, EventLoop::kIn, [&loop, job, fd](int, short) {
    loop.unwatch(fd);
    auto d = std::move(job->done);
    if (d) d(job->error);
  });
}

int offLoopJobsRunning() {
  return g_running.load();
}

}  // namespace kv
