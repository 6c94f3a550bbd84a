#pragma once
// ProcHandle: the public process object of the process-statistics facility,
// what the server instance keeps on its running process (processInfo).
//
// A handle stands for one process: a pid together with the start time the
// process had when the handle was made, so a pid that the system has since
// given to another process is never taken for the old one. Every figure is
// read directly from /proc (LinuxProcess, made without a server): the
// server the handle was made for is kept and handed on to the descendants'
// handles, not used for reading, in single-user and multi-user mode alike.
//
// Descendants. children() walks the process table once per call (every
// "<root>/<pid>/stat", a parent map built from it) and follows it down from
// this process; a process that started before this one is a holder of a
// reused pid and is skipped with its own descendants; processes that vanish
// during the walk are skipped. The handle keeps one handle per descendant
// (pid, start time) across listings, so each keeps its previous CPU sample;
// those no longer listed are forgotten.
//
// Failures are the kinds of linuxprocess.h; a handle whose process is gone
// or whose pid was reused fails children(), cpu_percent(), memory_info() and
// cpu_affinity() with NoSuchProcess.
//
// Main loop only.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/useragent.h"
#include "procstats/linuxprocess.h"

namespace kv::procstats {

class ProcHandle {
  struct Key {
    explicit Key() = default;
  };

 public:
  using Ptr = std::shared_ptr<ProcHandle>;

  // The handle of process `pid`, made for `server`. Reads the process's start
  // time; throws NoSuchProcess "no process found with pid <pid>" when there
  // is no such process, or when `startTicks` is given and the process now
  // behind the pid started at another time (the pid was reused).
  static Ptr open(pid_t pid, std::shared_ptr<const UaServer> server,
                  std::optional<std::uint64_t> startTicks = std::nullopt,
                  const std::string& procRoot = "/proc");

  ProcHandle(Key, pid_t pid, std::shared_ptr<const UaServer> server, std::uint64_t startTicks,
             const std::string& procRoot);

  pid_t pid() const { return proc_.pid; }
  // Start time in clock ticks after boot, as read when the handle was made.
  std::uint64_t startTicks() const { return startTicks_; }
  // The same moment in seconds since the epoch (the boot time added), as
  // the supervision records a process's start; reads nothing but the boot
  // time, once.
  double createTime() const;
  const std::shared_ptr<const UaServer>& server() const { return server_; }
  const LinuxProcess& proc() const { return proc_; }

  // Throws NoSuchProcess unless the process still runs under this pid with
  // the same start time.
  void checkSame() const;

  // The descendants (all levels when `recursive`, else the direct children),
  // parents before their children.
  std::vector<Ptr> children(bool recursive = false);

  // CPU time used since the previous call, over the monotonic time between
  // the two, times 100 (a percentage of one CPU), to one decimal; 0.0 on the
  // first call and when no time has passed.
  double cpu_percent();
  pmem memory_info() const;
  // Resident memory as a percentage of the host's physical memory.
  double memory_percent() const;
  // Binds every thread of the process (its "task" directory) to exactly the
  // CPUs `cpus`. Threads that end meanwhile are skipped. An empty list or a
  // CPU the system refuses fails with the system's OsError; a number outside
  // 0..CPU_SETSIZE-1 with ValueError.
  void cpu_affinity(const std::vector<int>& cpus) const;

  // Logical CPUs online.
  static int cpu_count();
  // Bytes of physical memory.
  static std::uint64_t totalMemory();

 private:
  LinuxProcess proc_;
  std::shared_ptr<const UaServer> server_;
  std::uint64_t startTicks_;
  std::optional<std::pair<double, std::chrono::steady_clock::time_point>> lastCpu_;
  std::map<std::pair<pid_t, std::uint64_t>, Ptr> known_;
};

}  // namespace kv::procstats
