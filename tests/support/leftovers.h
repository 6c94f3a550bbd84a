#pragma once
// What a test leaves behind: threads, descriptors and child processes of the
// test process that were not there when the test began. Every test
// executable runs the check after each test (support/test_main.cpp): a test
// whose threads, descriptors or children outlive it fails, so that the next
// test starts from the same process state (a test that forks needs a single
// thread, a test that counts descriptors needs the earlier ones closed).
//
// A fixture that must know its own threads have ended before it goes on
// (e.g. before it closes a pipe they write to) waits for them here:
//
//   Global::db->quit();
//   Global::db.reset();
//   ASSERT_TRUE(test::waitThreadsEnded()) << test::threadList();
//   Global::dbReady.close();

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace kv::test {

// Generous bound for threads and processes that were told to end.
inline constexpr std::chrono::milliseconds kEndTimeout{30000};

// Threads of this process, open descriptors, and children (running or not
// yet reaped) right now.
int threadCount();
std::vector<int> openDescriptors();
std::vector<pid_t> childProcesses();

// The state the running test began with (recorded by the check before each
// test; the current state when no test runs).
struct ProcessState {
  int threads = 0;
  std::vector<int> fds;
  std::vector<pid_t> children;
};
const ProcessState& stateAtTestStart();
void recordTestStart();

// The threads the program runs of its own, before any test: the main thread,
// and under ThreadSanitizer the sanitizer's background thread (recorded by
// main() before the first test; 1 until then).
int programThreads();
void recordProgramStart();

// Waits until the process runs no more threads than at the start of the
// test; false after `timeout`.
bool waitThreadsEnded(std::chrono::milliseconds timeout = kEndTimeout);
// The process's threads with their names ("tid name"), for messages.
std::string threadList();

// What the running test left compared with its start, waiting up to
// `timeout` for threads and children that are ending; empty when nothing.
std::string leftovers(std::chrono::milliseconds timeout = kEndTimeout);

}  // namespace kv::test
