#pragma once
// The mark of a game-server launch: an environment variable that the daemon
// gives the server's process (and so whatever that process starts), naming
// the daemon's id, the server's id and the launch itself (a random number
// drawn for each launch, which the daemon also records beside the server's
// pid file). A process found later without a sound record of it (a daemon
// that was killed, a pid file that is gone) is taken for a server only when
// it carries the mark of that server's last launch: a shell, a log viewer or
// another account's program that works in the server's directory carries
// none, and a process of another installation with the same ids carries
// another launch's. The mark alone does not tell the server from what it
// started (which inherits it): that is the adopting side's to check. The
// daemon's own environment never holds the variable, so no other child of
// the daemon inherits it. The name carries the reserved prefix, so it never
// reaches a server inside a container either.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kv {

inline constexpr const char* kLaunchMarkEnv = "KV_LAUNCH_MARK";

struct LaunchMark {
  std::int64_t daemon = 0;
  std::int64_t server = 0;
  // The launch: 16 lowercase hexadecimal digits.
  std::string launch;
  bool operator==(const LaunchMark&) const = default;
};

// The mark of a new launch of `server` by `daemon` (a fresh random launch
// part). Throws OsError when the system gives no random bytes.
LaunchMark newLaunchMark(std::int64_t daemon, std::int64_t server);
// "<daemon>:<server>:<launch>", the ids in decimal.
std::string launchMarkText(const LaunchMark& mark);
// The mark of such a text; nullopt for anything else (signs, blanks,
// leading zeros, numbers below 0 or past 2^31-1, a launch part that is not
// 16 lowercase hexadecimal digits, a mark without one).
std::optional<LaunchMark> parseLaunchMark(std::string_view text);
// The mark in the environment `pid` was started with
// ("<procRoot>/<pid>/environ"); nullopt when it holds none or an ill-formed
// one (also for a process that has ended but is not reaped yet, whose
// environment reads empty). OsError when the environment cannot be read:
// the process is gone (ENOENT, ESRCH), or it is another account's and the
// caller is neither root nor that account (EACCES).
std::optional<LaunchMark> readLaunchMark(pid_t pid, const std::string& procRoot = "/proc");

}  // namespace kv
