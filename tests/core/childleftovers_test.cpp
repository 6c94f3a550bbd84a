// The start-up removal of set-up scripts an earlier run left: only a crashed
// daemon's scripts go, never those of another live daemon sharing the
// directory (tests and hosts run several daemons of one account). A name
// without a daemon's pid goes only when it is older than this run.

#include "core/childleftovers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/tempdir.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

// A pid that belonged to a process which has ended (and has been reaped).
pid_t endedPid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

void makeScript(const std::string& path, time_t mtime) {
  std::ofstream(path) << "#!/bin/sh\n";
  const timeval times[2] = {{mtime, 0}, {mtime, 0}};
  ASSERT_EQ(::utimes(path.c_str(), times), 0) << path;
}

TEST(SetupScriptLeftovers, OnlyScriptsOfDaemonsThatHaveEndedGo) {
  test::TempDir dir;
  const time_t start = ::time(nullptr);
  const std::string live = std::to_string(::getppid());  // alive as long as this test
  const std::string ended = std::to_string(endedPid());
  struct Case {
    std::string name;
    time_t mtime;
    bool removed;
  } cases[] = {
      {"kv-setup-" + ended + "-a1b2c3", start - 60, true},  // a crashed daemon's
      {"kv-setup-" + live + "-a1b2c3", start - 60, false},  // another live daemon's
      {"kv-setup-" + std::to_string(::getpid()) + "-d4e5f6", start - 60, false},  // its own
      // A crashed daemon's, whatever its time: the start time of this run is
      // known in whole seconds only, so a script of the run before it may
      // carry the same second, or a later one.
      {"kv-setup-" + ended + "-g7h8i9", start, true},
      {"kv-setup-" + ended + "-j1k2l3", start + 60, true},
      {"kv-setup-Ab3dE9", start - 60, true},   // a name without a daemon
      {"kv-setup-Mn4oP5", start, false},       // without a daemon, not older than the start
      {"kv-setup-Qr6sT7", start + 60, false},  // without a daemon, made after the start
      {"other-" + ended + "-a1b2c3", start - 60, false},  // not a set-up script
  };
  for (const Case& c : cases) makeScript(dir.sub(c.name), c.mtime);

  removeSetupScriptLeftovers(static_cast<double>(start), dir.path());

  for (const Case& c : cases) EXPECT_EQ(!fs::exists(dir.sub(c.name)), c.removed) << c.name;
}

}  // namespace
}  // namespace kv
