#pragma once
// Pid files of the two long-running roles (the daemon and the separate FTP
// server process), the running check, and the stop of a running process.
//
// A pid file holds the process id in decimal and nothing else. Reading takes
// the first line only; after trimming blanks it must be a whole number above
// zero that fits a process id, otherwise the file records no process.
//
// A recorded process counts as running only when it is alive and runs the
// same executable as the caller (/proc/<pid>/exe): a pid that the system has
// since handed to an unrelated program is a stale pid file, never a reason to
// refuse a start or to send a signal.

#include <sys/types.h>

#include <chrono>
#include <iostream>
#include <optional>
#include <string>

#include "base/pidfile.h"

namespace kv {

// What a probe of a recorded process found.
enum class ProcessState {
  Gone,     // no such process, a process that has ended, or another program
  Running,  // alive and running this program's executable
  Unknown,  // the system refused to tell (the error number is returned)
};

// Probes `pid` with signal 0 and compares its executable with ours. `errnum`
// receives the error number for ProcessState::Unknown.
ProcessState probeProcess(pid_t pid, int* errnum = nullptr);

// The running check: the process id recorded in `path` when that process is
// running this program and is not the caller itself; otherwise nothing. The
// file is never changed. When the system refuses the probe, writes "Cannot
// get status of pid %d in pid file %s %s" to `err` and throws StartupExit{1}.
std::optional<pid_t> checkRunningPid(const std::string& path, std::ostream& err = std::cerr);

// How long a stop waits: `probes` probes, `interval` apart.
struct StopWait {
  int probes = 20;
  std::chrono::milliseconds interval{500};
};

// Stops the process recorded in `path` (`name` is "Daemon" or "FTP server"):
// "%s not running." when there is none; else "Shutting down running %s (pid
// %d)...", SIGTERM, and a wait for its end ("%s shut down."). Progress goes to
// `out`. Failures write their exit text to `err` and throw StartupExit{1}:
// the signal cannot be sent, a probe fails, or the process is still there
// after the wait ("The running %s with pid %d did not shut down in time,
// please re-run this command.").
void stopRunning(const std::string& path, const std::string& name, std::ostream& out = std::cout,
                 std::ostream& err = std::cerr, StopWait wait = {});

}  // namespace kv
