#include "base/exitpath.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

#include "base/blocking.h"
#include "base/globals.h"

namespace kv {

namespace {

struct ExitState {
  std::mutex mutex;
  std::vector<std::function<void()>> handlers;
  std::atomic<bool> exiting{false};
  std::atomic<std::thread::id> owner{};
};

// Never destroyed: it must outlive every static destructor, and exitProcess
// does not run them anyway.
ExitState& state() {
  static ExitState* s = new ExitState;  // NOLINT: intentionally leaked
  return *s;
}

}  // namespace

void addExitHandler(std::function<void()> handler) {
  ExitState& s = state();
  std::lock_guard lock(s.mutex);
  s.handlers.push_back(std::move(handler));
}

void exitProcess(int status) {
  // The process ends: a loop that called this serves no more, and its exit
  // handlers wait for what it started.
  static thread_local blocking::AllowBlocking exiting;
  ExitState& s = state();
  bool expected = false;
  if (!s.exiting.compare_exchange_strong(expected, true)) {
    if (s.owner.load() != std::this_thread::get_id()) {
      // Another thread is ending the process; it will take this one along.
      for (;;) ::pause();
    }
    // A handler asked to exit: fall through and finish the remaining ones.
  } else {
    s.owner.store(std::this_thread::get_id());
  }
  for (;;) {
    std::function<void()> handler;
    {
      std::lock_guard lock(s.mutex);
      if (s.handlers.empty()) break;
      handler = std::move(s.handlers.back());
      s.handlers.pop_back();
    }
    try {
      handler();
    } catch (...) {
      Global::bug();
    }
  }
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace kv
