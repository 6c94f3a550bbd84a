#pragma once
// ChildGroup: an external command that the daemon runs on a server's files
// (a backup, an unpack, a move's pack and unpack, a template's stage or a
// script), and everything it starts in turn. The one way such commands are
// started; no subsystem spawns one and forgets it.
//
// The rule
//   - The command leads a process group of its own (a new session), so that
//     ending it reaches whatever it started.
//   - It dies with the daemon: its parent-death signal is set
//     (SpawnOptions::dieWithDaemon). In multi-user mode the user agent
//     program, once it has taken on the server's account, stays between the
//     daemon's guardian and the command and kills the group (as that
//     account) when the guardian ends: a daemon that is not root could not
//     signal the account's processes, not even by a parent-death signal.
//   - Its owner holds the handle. Ending the group, by end() or by dropping
//     the handle while any of the group still runs, sends SIGTERM to the
//     whole group and SIGKILL once the grace time has passed; the facility
//     follows an ended group on a thread of its own until its last process
//     has gone (the leader reaped, no member left).
//   - The daemon's shut-down calls endAll() and exits only once alive() is
//     0. Every group is known here from its start to its end, whoever holds
//     its handle.
//   - A group whose processes run under a server's account (multi-user
//     mode, a daemon that is not root) cannot be signalled by the daemon:
//     the user agent signals the group, as the server's account, for the
//     server it was started for, at SIGTERM and at SIGKILL alike, whether
//     its leader still lives or not (the daemon's own signal reaches only
//     its guardian, and would count as delivered). A process that has left
//     the group (a new session of its own) is out of reach.
//   - Those runs of the user agent are made by sender threads of the
//     facility, never under the registry's lock nor on the thread that asks
//     for the end (the main loop's among them): one stalled run holds up no
//     other group's end. The end is awaited as before: a group counts in
//     alive() until its last process has gone.
//
// Thread-safety: the registry is guarded by one lock; a handle is used by
// one thread at a time (its owner), endAll/alive/endGroup from any thread.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/process.h"

namespace kv {

class UaServer;

class ChildGroup {
 public:
  struct Entry;

  // Starts the command (setsid and dieWithDaemon are set whatever `opts`
  // says); `server`, when given, is the server whose user agent may signal
  // the group. Throws as Process::spawn does, and OsError once the daemon
  // shuts down.
  static ChildGroup start(SpawnOptions opts, const UaServer* server = nullptr);

  ChildGroup() = default;
  ~ChildGroup();
  ChildGroup(ChildGroup&& o) noexcept = default;
  ChildGroup& operator=(ChildGroup&& o) noexcept;
  ChildGroup(const ChildGroup&) = delete;
  ChildGroup& operator=(const ChildGroup&) = delete;

  bool valid() const { return entry_ != nullptr; }
  // The leader's pid, which is the group's id.
  pid_t pid() const;

  // The leader's end, as Process has them.
  std::optional<ExitStatus> tryWait();
  ExitStatus wait();
  std::optional<ExitStatus> waitFor(std::chrono::milliseconds timeout);
  bool running() { return valid() && !tryWait(); }

  // The leader's pipes.
  int stdoutFd() const;
  int stderrFd() const;
  long read(Process::Stream s, std::string& buf, std::size_t max = 64 * 1024);

  // Ends the group (SIGTERM now, SIGKILL after `grace`) and lets go of it.
  void end(std::chrono::milliseconds grace);
  // The same with serverKillWaitTime as the grace.
  void end();

 private:
  explicit ChildGroup(std::shared_ptr<Entry> e) : entry_(std::move(e)) {}
  std::shared_ptr<Entry> entry_;
};

// Gathers the leader's stdout and stderr until both end, then its status
// (as collect() does for a Process).
Collected collect(ChildGroup& g);

namespace childgroups {

// The grace between SIGTERM and SIGKILL: Global::advanced.serverKillWaitTime.
std::chrono::milliseconds defaultGrace();
// The daemon's shut-down: SIGTERM to every group now, SIGKILL to what is
// left of them after `grace`.
void endAll(std::chrono::milliseconds grace);
// The daemon's shut-down: endAll(grace), and from now on no command starts
// (ChildGroup::start throws OsError).
void shutDown(std::chrono::milliseconds grace);
// Ends the group led by `pgid` if it is one of ours (as ChildGroup::end
// does, the handle staying with its owner); false when it is not.
bool endGroup(pid_t pgid, std::chrono::milliseconds grace);
// Groups with a process left (ended ones that still go included).
std::size_t alive();

}  // namespace childgroups

}  // namespace kv
