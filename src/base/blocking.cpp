/*
 * Keeps per-thread marks saying whether the thread runs a loop and which waits it may make, and
 * reports a blocking call that breaks the rule. Scoped guards set the marks and restore them;
 * mayBlock reads them, then either appends a report to the survey file and returns, or prints a
 * stack and aborts. A separate process-wide delay simulates a slow disk in checked builds.
 */
#include "base/blocking.h"

#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

// The sanitizers' symbolised stack, when the program has a sanitizer.
extern "C" void __sanitizer_print_stack_trace() __attribute__((weak));

namespace kv::blocking {

namespace {

// Null on a thread that runs no loop, where mayBlock lets everything pass.
thread_local const char* tLoop = nullptr;
thread_local int tAllowed = 0;
thread_local unsigned tKnown = 0;  // the kinds KnownWait lets pass

// -1: the environment not read yet.
std::atomic<int> gSlowMs{-1};

void writeAll(int fd, const char* text, std::size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, text, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // write may take only part of the text, so the loop goes on with the rest.
    text += n;
    len -= static_cast<std::size_t>(n);
  }
}

void writeText(int fd, const char* text) {
  writeAll(fd, text, std::strlen(text));
}

}  // namespace

// The earlier name is kept for the destructor, so nested guards must end in reverse order.
LoopThread::LoopThread(const char* name) : previous_(tLoop) {
  tLoop = name;
}
LoopThread::~LoopThread() {
  tLoop = previous_;
}

AllowBlocking::AllowBlocking() {
  // A count, not a flag: with two guards nested, the end of the inner one still leaves blocking
  // allowed.
  ++tAllowed;
}
AllowBlocking::~AllowBlocking() {
  --tAllowed;
}

KnownWait::KnownWait(Kind kind, const char*) : previous_(tKnown) {
  // Adds to the kinds already let through by outer guards.
  tKnown |= static_cast<unsigned>(kind);
}
KnownWait::~KnownWait() {
  tKnown = previous_;
}

const char* loopOfThisThread() {
  return tAllowed > 0 ? nullptr : tLoop;
}

void setSlowDiskMs(int ms) {
  // Negative values become 0, since -1 is kept for "not read yet".
  gSlowMs.store(ms < 0 ? 0 : ms, std::memory_order_relaxed);
}

int slowDiskMs() {
  int ms = gSlowMs.load(std::memory_order_relaxed);
  if (ms >= 0) return ms;
  ms = 0;
  if constexpr (kChecked) {
    // secure_getenv: a program started setuid never takes the hook.
    if (const char* v = ::secure_getenv("KV_TEST_SLOW_DISK_MS")) ms = std::atoi(v);
    if (ms < 0) ms = 0;
  }
  int unread = -1;
  // Stores only if the value is still -1, so a setSlowDiskMs call made meanwhile wins over the
  // environment.
  gSlowMs.compare_exchange_strong(unread, ms, std::memory_order_relaxed);
  return gSlowMs.load(std::memory_order_relaxed);
}

void slowDisk() {
  if constexpr (!kChecked) return;
  int ms = slowDiskMs();
  if (ms <= 0) return;
  // 1500 ms becomes 1 s and 500000000 ns.
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  // An interrupted sleep leaves the remaining time in ts, so the total delay stays the same.
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

#ifdef KV_BLOCKING_CHECKS
void closeWithoutCheck(int fd);  // blocking_wrap.cpp

// The survey's file, read at the program's start: the daemon reduces its
// environment before its loop serves.
const char* surveyFile() {
  static char path[512] = "";
  static bool read = false;
  if (!read) {
    read = true;
    // A path of 512 bytes or more is ignored and leaves the name empty, which makes mayBlock abort
    // instead of logging.
    if (const char* v = ::secure_getenv("KV_BLOCKING_RULE_LOG"); v && std::strlen(v) < sizeof path)
      std::strcpy(path, v);
  }
  return path;
}

namespace {
[[gnu::constructor]] void readSurveyFile() {
  (void)surveyFile();
}
}  // namespace

void mayBlock(const char* primitive, Kind kind) {
  const char* loop = loopOfThisThread();
  if (loop == nullptr || (tKnown & static_cast<unsigned>(kind)) != 0) return;
  // Reporting makes system calls of its own; the caller gets its errno back when mayBlock returns.
  int saved = errno;
  if (const char* file = surveyFile(); *file) {
    // One write per report: the processes of a suite append to one file.
    std::string report =
        std::string("== blocking call ") + primitive + " on the " + loop + " loop's thread\n";
    void* frames[48];
    int n = ::backtrace(frames, 48);
    if (char** names = ::backtrace_symbols(frames, n)) {
      for (int i = 0; i < n; ++i) report.append(names[i]).append("\n");
      std::free(names);
    }
    int fd = ::open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0) {
      writeAll(fd, report.data(), report.size());
      closeWithoutCheck(fd);
    }
    errno = saved;
    return;
  }
  writeText(2, "FATAL: blocking call ");
  writeText(2, primitive);
  writeText(2, " on the ");
  writeText(2, loop);
  writeText(2,
            " loop's thread (a loop never waits on the disk, a process or a thread: move the "
            "call to a worker)\n");
  // The symbol is weak, so its address is null in a program without a sanitizer.
  if (__sanitizer_print_stack_trace) {
    __sanitizer_print_stack_trace();
  } else {
    void* frames[48];
    int n = ::backtrace(frames, 48);
    ::backtrace_symbols_fd(frames, n, 2);
  }
  std::abort();
}
#endif

}  // namespace kv::blocking
