#include "core/startup_signal.h"

#include <signal.h>
#include <time.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>

#include "base/exitpath.h"

namespace kv {
namespace {

volatile std::sig_atomic_t gInterrupted = 0;

extern "C" void onStartupInterrupt(int) {
  gInterrupted = 1;
}

}  // namespace

void installStartupInterrupt() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = onStartupInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a wait in progress ends at once
  ::sigaction(SIGINT, &sa, nullptr);
}

bool startupInterrupted() {
  return gInterrupted != 0;
}

void checkStartupInterrupt() {
  if (!gInterrupted) return;
  std::cout << "Startup interrupted, shutting down..." << std::endl;
  exitProcess(1);
}

void startupSleep(std::chrono::milliseconds d) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  timespec req{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  timespec rem{};
  while (!gInterrupted && ::nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
  checkStartupInterrupt();
}

}  // namespace kv
