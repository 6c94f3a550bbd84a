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

#include "base/process.h"

namespace kv::test {

// The test's own environment with the launch mark of server `server` of
// daemon `daemon` (Global::id when negative); without any mark when
// `server` is 0, as a process that nobody launched as a server.
Environment launchedAs(int server, int daemon = -1);
// Waits until the system shows the environment of `pid` (a spawn may
// return while the program's execution is still being set up, before it
// does); false when it still shows none after a while.
bool waitEnvironmentShown(pid_t pid);

}  // namespace kv::test
