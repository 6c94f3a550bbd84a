// The wake-up pipe while its owner closes it: a worker thread that notifies
// at that moment must not write into a pipe whose read end is already gone
// (which raises SIGPIPE, the end of a process that does not ignore it).

#include "base/wakepipe.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <atomic>
#include <thread>

namespace kv {
namespace {

TEST(WakePipe, NotifyWhileTheOwnerClosesNeverWritesIntoAClosedPipe) {
  WakePipe pipe;
  pipe.open();
  std::atomic<bool> stop{false};
  std::atomic<int> brokenPipes{0};
  std::atomic<long> notifies{0};
  std::thread worker([&] {
    // Blocked here, a SIGPIPE from this thread's write stays pending where
    // the thread can see it (a blocked signal is kept even when ignored).
    sigset_t pipeSet;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, nullptr);
    const timespec zero{};
    while (!stop.load()) {
      pipe.notify();
      ++notifies;
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE)) {
        ++brokenPipes;
        sigtimedwait(&pipeSet, nullptr, &zero);
      }
    }
  });
  for (int i = 0; i < 20000; ++i) {
    pipe.close();
    pipe.open();
  }
  stop = true;
  worker.join();
  EXPECT_GT(notifies.load(), 0);
  EXPECT_EQ(brokenPipes.load(), 0) << "writes into a pipe whose read end was closed";
  // The pipe still wakes its reader.
  pipe.drain();
  pipe.notify();
  pollfd p{pipe.readFd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 1);
}

}  // namespace
}  // namespace kv
