#include "base/exitpath.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace kv {
namespace {

// Runs body in a child process whose stdout is a pipe; returns the exit
// status (or -signal) and what the child wrote.
std::pair<int, std::string> inChild(const std::function<void()>& body) {
  int p[2];
  EXPECT_EQ(::pipe(p), 0);
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    ::dup2(p[1], 1);
    ::close(p[1]);
    body();
    ::_exit(99);  // body must not return
  }
  ::close(p[1]);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  return {code, out};
}

struct PrintsOnDestruction {
  ~PrintsOnDestruction() { std::printf("static-destructor\n"); }
};

TEST(ExitPath, HandlersRunNewestFirstThenStatusAndNoStaticDestructors) {
  auto [code, out] = inChild([] {
    static PrintsOnDestruction s;
    (void)s;
    addExitHandler([] { std::printf("first-registered\n"); });
    addExitHandler([] { throw std::runtime_error("broken handler"); });
    addExitHandler([] { std::printf("last-registered\n"); });
    std::printf("buffered-before-exit\n");  // stdout is a pipe: fully buffered
    exitProcess(7);
  });
  EXPECT_EQ(code, 7);
  EXPECT_EQ(out, "buffered-before-exit\nlast-registered\nfirst-registered\n");
}

TEST(ExitPath, HandlerThatExitsAgainFinishesTheRestWithItsStatus) {
  auto [code, out] = inChild([] {
    addExitHandler([] { std::printf("a\n"); });
    addExitHandler([] {
      std::printf("b\n");
      exitProcess(3);
    });
    addExitHandler([] { std::printf("c\n"); });
    exitProcess(0);
  });
  EXPECT_EQ(code, 3);
  EXPECT_EQ(out, "c\nb\na\n");
}

TEST(ExitPath, EndsWhileWorkerThreadsAreStillRunning) {
  auto [code, out] = inChild([] {
    // A joinable std::thread whose destructor would call std::terminate if
    // static destructors ran, and a worker busy with a shared object.
    static std::mutex m;
    static std::condition_variable cv;
    static std::thread worker([] {
      std::unique_lock lock(m);
      cv.wait(lock, [] { return false; });
    });
    addExitHandler([] { std::printf("handler\n"); });
    exitProcess(0);
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out, "handler\n");
}

TEST(ExitPath, SecondThreadCallingExitWaitsForTheFirst) {
  auto [code, out] = inChild([] {
    static std::mutex m;
    static std::condition_variable cv;
    static bool inHandler = false;
    addExitHandler([] {
      {
        std::lock_guard l(m);
        inHandler = true;
      }
      cv.notify_all();
      // A time window, not a wait for a condition: the other thread gets
      // the chance to call exitProcess concurrently.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // time window
      std::printf("only-once\n");
    });
    std::thread([] {
      std::unique_lock l(m);
      cv.wait(l, [] { return inHandler; });
      exitProcess(9);  // must not run the handlers again or change the status
    }).detach();
    exitProcess(4);
  });
  EXPECT_EQ(code, 4);
  EXPECT_EQ(out, "only-once\n");
}

}  // namespace
}  // namespace kv
