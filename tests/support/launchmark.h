#pragma once
// Processes that look launched by a daemon: the environment a launch gives
// a game server (base/launchmark.h), for the test's own stand-ins of a
// server that an earlier daemon run left behind.
//
//   kv::SpawnOptions o;
//   o.argv = {"sleep", "60"};
//   o.env = test::launchedAs(7);
//   kv::Process p = kv::Process::spawn(o);
//   ASSERT_TRUE(test::waitEnvironmentShown(p.pid()));

#include <sys/types.h>

#include <string>

#include "base/process.h"

namespace kv::test {

// The launch part of every mark the test's stand-ins carry.
inline constexpr const char* kTestLaunch = "7e57000000000001";
// The test's own environment with the launch mark of server `server` of
// daemon `daemon` (Global::id when negative), launch kTestLaunch; without
// any mark when `server` is 0, as a process that nobody launched as a
// server.
Environment launchedAs(int server, int daemon = -1);
// Records that mark as the server's last launch, as the daemon does beside
// the pid file: "<serversDir>/<server>.launch" (Global::serversDir when
// empty).
void recordLaunch(int server, int daemon = -1, const std::string& serversDir = {});
// Waits until the system shows the environment of `pid` (a spawn may
// return while the program's execution is still being set up, before it
// does); false when it still shows none after a while.
bool waitEnvironmentShown(pid_t pid);

}  // namespace kv::test
