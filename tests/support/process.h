#pragma once
// The tests' one child-process helper: a child started without a shell,
// stdin and stdout (with stderr, by default) on pipes, output read with
// time-outs (ChildProcess); or a program run to its end with both outputs
// collected (runProgram).
//
//   kv::test::ChildProcess p({"java", "-jar", jar}, {.cwd = dir.path()});
//   ASSERT_TRUE(p.waitForLine(R"(Done \()")) << p.output();
//   p.write("stop\n");
//   EXPECT_EQ(p.waitExit(), 0);
//
// The destructor kills (SIGKILL) and reaps a child that is still running.
// Test-only: the daemon has its own process facility.

#include "support/lines.h"

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::test {

struct SpawnOptions {
  std::string cwd{};               // working directory; empty: the test's own
  std::vector<std::string> env{};  // "NAME=value" entries added to (or replacing in) ours
  bool mergeStderr = true;         // stderr into the output pipe; false: inherited
  // The child's standard input: a copy of this descriptor (the caller keeps
  // and closes its own) instead of a pipe; write() then has nowhere to go.
  int stdinFd = -1;
  // Standard input, output and error on a new pseudo-terminal with the line
  // discipline of a login terminal (lines edited and echoed, ^D ends input,
  // "\n" shown as "\r\n"), the child in a session of its own with it as its
  // controlling terminal: write() types, the output is the screen.
  bool terminal = false;
};

class ChildProcess {
 public:
  // argv[0] is looked up on PATH. Throws std::system_error when the program
  // cannot be started.
  explicit ChildProcess(const std::vector<std::string>& argv, const SpawnOptions& opts = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Writes to the child's stdin. Returns false when the child closed it.
  bool write(std::string_view data);
  void closeStdin();

  // Waits for a complete output line containing a match of regex (see
  // LineBuffer::takeLine); std::nullopt on timeout or end of output.
  std::optional<std::string> waitForLine(const std::string& regex,
                                         std::chrono::milliseconds timeout = kWaitTimeout);
  // Same for text that need not end in a newline.
  std::optional<std::string> waitForText(const std::string& regex,
                                         std::chrono::milliseconds timeout = kWaitTimeout);
  // All output read so far, after reading what is available now.
  std::string output();

  // Sends a signal to the child (if it still runs).
  void signal(int sig);
  // Waits for the child to end and returns its exit code, or 128 + signal
  // number when a signal ended it; std::nullopt on timeout.
  std::optional<int> waitExit(std::chrono::milliseconds timeout = kWaitTimeout);
  // True until the child has been reaped.
  bool running();

 private:
  // Reads output until some arrives, end of output, or the deadline.
  void pump(std::chrono::steady_clock::time_point deadline);
  bool reap(bool block);

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  bool eof_ = false;
  std::optional<int> status_;
  LineBuffer buf_;
};

// What run() collected: exit status, standard output, standard error.
struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs argv[0] (a path, or a name looked up in PATH) to its end with the
// given working directory ("" keeps ours) and environment (empty: ours),
// standard input the null device, and collects its two outputs apart. A
// program that cannot be started gives status -1 and the reason in `err`.
RunResult runProgram(const std::vector<std::string>& argv, const std::string& cwd = "",
                     const std::vector<std::string>& env = {});

// A TCP port on 127.0.0.1 that was free a moment ago (bound and released).
int freeLoopbackPort();

// Stops process `pid` (SIGSTOP) and waits until every one of its threads
// has stopped. kill() only starts the stop: until each thread reaches it, a
// running one goes on, and may still answer a request sent after the kill.
// False when the signal cannot be sent, or when a thread still runs after
// `timeout`.
bool stopProcess(pid_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Waits until this process runs a single thread (threads that were told to
// end may still be logging their last line), so a test can fork without the
// child inheriting a lock some other thread held. A sanitizer's own thread
// (programThreads(), support/leftovers.h) does not count: the sanitizer
// takes its locks around a fork itself. False after `timeout`.
bool waitSingleThreaded(std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace kv::test
