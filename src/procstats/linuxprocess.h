#pragma once
// The Linux-level reader of one process's /proc files, and the failure kinds
// of the process-statistics facility.
//
// A LinuxProcess reads "<root>/<pid>/status", "<root>/<pid>/statm" and
// "<root>/<pid>/stat" afresh on every member call and keeps nothing between
// calls (only the boot time, read from "<root>/stat", is cached, once per
// root). The root is "/proc" for the daemon; tests give a crafted tree.
//
// Reading rule. Each member opens its file itself, as raw bytes, unless the
// object carries a server and multi-user mode is on; then the file comes
// through Global::ua->fileOpenRead under the server's account. The public
// layer (prochandle.h) makes every object without a server, so in practice
// every read is a direct one.
//
// Failures, the same for every member:
//   - the process is gone (ENOENT or ESRCH, or the user agent's status 2 or
//     3): NoSuchProcess;
//   - the read is refused (EPERM or EACCES, status 1 or 13): AccessDenied;
//   - any other system error passes as the OsError it is;
//   - a key line missing from the status file: NotImplementedError "line not
//     found" (and the kernel message of num_ctx_switches);
//   - a malformed line or value: ValueError.
// NoSuchProcess and AccessDenied derive from procstats::Error, itself a
// kv::Error; the other two are kv::Errors outside the facility's family.
//
// Objects are used on one thread at a time (the main loop).

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/useragent.h"

namespace kv::procstats {

// The facility's general failure kind.
class Error : public kv::Error {
 public:
  using kv::Error::Error;
  // The kind's name, for messages that name it ("NoSuchProcess").
  virtual const char* kindName() const { return "Error"; }
};

// The process does not exist (any more). The text is "process no longer
// exists (pid=N, name='x')", "(pid=N)" without a known name, or the text the
// thrower gives.
class NoSuchProcess : public Error {
 public:
  NoSuchProcess(pid_t pid, const std::optional<std::string>& name);
  NoSuchProcess(pid_t pid, const std::optional<std::string>& name, const std::string& msg);
  const char* kindName() const override { return "NoSuchProcess"; }
  pid_t pid() const { return pid_; }
  const std::optional<std::string>& name() const { return name_; }

 private:
  pid_t pid_;
  std::optional<std::string> name_;
};

// Reading the process's information was refused: "(pid=N, name='x')" or
// "(pid=N)".
class AccessDenied : public Error {
 public:
  AccessDenied(pid_t pid, const std::optional<std::string>& name);
  const char* kindName() const override { return "AccessDenied"; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

// A file lacks what the kernel is expected to provide.
class NotImplementedError : public kv::Error {
 public:
  using kv::Error::Error;
};

struct puids {
  std::int64_t real = 0, effective = 0, saved = 0;
};
struct pgids {
  std::int64_t real = 0, effective = 0, saved = 0;
};
struct pctxsw {
  std::int64_t voluntary = 0, involuntary = 0;
};
// Bytes; rss first although statm gives the total size first.
struct pmem {
  std::uint64_t rss = 0, vms = 0;
};
struct pextmem {
  std::uint64_t rss = 0, vms = 0, shared = 0, text = 0, lib = 0, data = 0, dirty = 0;
};
// Seconds.
struct pcputimes {
  double user = 0, system = 0;
};

// Status names.
inline constexpr const char* STATUS_RUNNING = "running";
inline constexpr const char* STATUS_SLEEPING = "sleeping";
inline constexpr const char* STATUS_DISK_SLEEP = "disk-sleep";
inline constexpr const char* STATUS_STOPPED = "stopped";
inline constexpr const char* STATUS_TRACING_STOP = "tracing-stop";
inline constexpr const char* STATUS_ZOMBIE = "zombie";
inline constexpr const char* STATUS_DEAD = "dead";
inline constexpr const char* STATUS_WAKE_KILL = "wake-kill";
inline constexpr const char* STATUS_WAKING = "waking";

// State letter of the "State:" line -> status name (exact, case-sensitive).
const std::map<std::string, std::string, std::less<>>& PROC_STATUSES();

// System values taken from sysconf once, at first use.
long PAGESIZE();
long CLOCK_TICKS();

// What the "stat" file says after the process name: the fields from the
// state letter on (index 0), cut after the last ")" and split at single
// blanks.
std::vector<std::string> statFields(std::string text);
// One value of those fields as a number; ValueError when it is none.
double statNumber(std::string_view s);

// One row of the system's process table.
struct ProcessEntry {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgrp = 0;
  // The state letter of the stat file ('Z' a zombie).
  char state = '?';
};
// The processes "<procRoot>" lists now (thread-group leaders), each read
// from its "stat" file; one that ends while the table is read, or whose
// file cannot be read or parsed, is left out. Empty when the root cannot
// be listed.
std::vector<ProcessEntry> processTable(const std::string& procRoot = "/proc");
// Whether the state letter is a process that has ended (a zombie, or one
// being reaped).
bool endedState(char state);
// The processes of `table` that are `root` or descend from it, by their
// parents in the table (a parent missing from it ends that line; a loop
// ends after as many steps as the table has rows).
std::set<pid_t> treeOf(const std::vector<ProcessEntry>& table, pid_t root);

class LinuxProcess {
 public:
  // Checks nothing: the process need not exist.
  explicit LinuxProcess(pid_t pid, std::shared_ptr<const UaServer> server = nullptr,
                        std::string procRoot = "/proc");

  pid_t pid;
  // The server on whose behalf the files are read (see the header comment).
  std::shared_ptr<const UaServer> server;
  // The process name, once the owner has learnt it; failure texts carry it.
  std::optional<std::string> _name;

  const std::string& procRoot() const { return root_; }

  puids uids() const;
  pgids gids() const;
  // The status name of the state letter, "?" for a letter not in the table,
  // nullopt without a "State:" line.
  std::optional<std::string> status() const;
  pctxsw num_ctx_switches() const;
  std::int64_t num_threads() const;
  std::int64_t ppid() const;
  pmem memory_info() const;
  pextmem memory_info_ex() const;
  pcputimes cpu_times() const;
  // Seconds since the epoch.
  double create_time() const;
  // The start time in clock ticks after boot, as the stat file says it.
  std::uint64_t start_ticks() const;

  // The boot time of the system behind `procRoot`, seconds since the epoch:
  // read from the "btime" line of "<root>/stat" once, then cached for that
  // root. Throws kv::Error "line 'btime' not found" (caching nothing).
  static double boot_time(const std::string& procRoot = "/proc");
  // Tests: forget the cached boot times.
  static void forgetBootTimes();

  // The whole file "<root>/<pid>/<name>", read under the reading rule, with
  // the failures mapped.
  std::string readFile(std::string_view name) const;

 private:
  std::string path(std::string_view name) const;
  std::string readRaw(const std::string& path) const;
  [[noreturn]] void rethrowMapped(const OsError& e) const;
  std::vector<std::string> statFieldsOf() const;

  std::string root_;
};

}  // namespace kv::procstats
