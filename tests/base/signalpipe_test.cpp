/*
 * Raises real signals in the test process and reads them back: a caught signal makes fd()
 * readable, and drain() returns the waiting signal numbers. Only one SignalPipe can exist at a
 * time, so each test has to let go of its own before the next begins. The SIGPIPE test changes a
 * process-wide setting and therefore runs in a forked child.
 */
#include "base/signalpipe.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

namespace kv {
namespace {

TEST(SignalPipe, SignalsArriveAsBytesInOrder) {
  SignalPipe sp;
  sp.catchSignal(SIGUSR1);
  sp.catchSignal(SIGUSR2);
  ::raise(SIGUSR2);
  ::raise(SIGUSR1);
  pollfd p{sp.fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 1000), 1);
  // The order is that of arrival, not the order in which the signals were registered.
  EXPECT_EQ(sp.drain(), (std::vector<int>{SIGUSR2, SIGUSR1}));
  EXPECT_TRUE(sp.drain().empty()) << "the read end is non-blocking";
}

TEST(SignalPipe, SignalOnAnotherThreadWakesTheWatcher) {
  SignalPipe sp;
  sp.catchSignal(SIGUSR1);
  std::thread t([] { ::raise(SIGUSR1); });  // raise() targets the calling thread
  t.join();
  pollfd p{sp.fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 1000), 1);
  EXPECT_EQ(sp.drain(), (std::vector<int>{SIGUSR1}));
}

TEST(SignalPipe, DestructionRestoresThePreviousDisposition) {
  struct sigaction before {};
  ::sigaction(SIGUSR1, nullptr, &before);
  {
    SignalPipe sp;
    sp.catchSignal(SIGUSR1);
    EXPECT_THROW(SignalPipe second, std::logic_error);
  }
  struct sigaction after {};
  ::sigaction(SIGUSR1, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
  SignalPipe again;  // the slot is free once the first one is gone
}

TEST(SignalPipe, IgnoredSigpipeTurnsIntoEpipe) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ignoreSigpipe();
    int p[2];
    if (::pipe(p) != 0) ::_exit(2);
    ::close(p[0]);
    // With the read end closed, this write would kill the child by SIGPIPE; once the signal is
    // ignored, it fails with EPIPE instead.
    ssize_t n = ::write(p[1], "x", 1);
    ::_exit(n < 0 && errno == EPIPE ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the child died of a signal";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace kv
