// Operator scripts in multi-user mode with the real user agent program and
// a real server account (root only): a script runs under the server's
// account unless the scripts file makes it a superuser script, and the
// time-out kill goes through the program.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/globals.h"
#include "base/timer.h"
#include "console/chat_fixture.h"
#include "console/command.h"
#include "services/useragentclient.h"
#include "support/fake_useragent.h"
#include "support/log_capture.h"
#include "support/wait.h"
#include "useragent/ua_fixture.h"

namespace kv::test {
namespace {

using namespace std::chrono_literals;

// Runs the due timers between two looks at the condition. No main loop runs in this test, so work
// that hangs on a timer, such as the time-out of a script, moves on only through this call. The
// condition is tested first, so no timer runs once it holds.
bool pumpUntil(const std::function<bool()>& done) {
  return waitUntil([&] {
    if (done()) return true;
    Timer::check();
    return false;
  });
}

// Settings and timers are global to the process. They are saved or reset first and put back at the
// end, after the inner block has destroyed the client, the server and the installation that depend
// on them.
TEST(ScriptMultiUser, ServerAccountSuperuserAndTimeOutThroughTheProgram) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (real accounts, setuid program)";
  const Global::Settings saved = Global::current();
  Timer::reset();
  {
    UaInstall inst;
    const std::string script = inst.base + "/who.sh";
    writeFile(script, "#!/bin/sh\nid -un\n", 0755);
    // The slow script runs under the server's account, so its pid file goes into the server
    // directory, where that account may write.
    const std::string pidFile = inst.svDir + "/child.pid";
    const std::string slow = inst.base + "/slow.sh";
    // The shell starts a child and waits for it. A kill that reached the shell alone would leave
    // the sleep running, which the last check would notice.
    writeFile(slow, "#!/bin/sh\nsleep 60 &\necho $! > " + pidFile + "\nwait\n", 0755);
    const std::string conf = inst.base + "/scripts.conf";
    // The same script runs under three names. "TRUE" makes a superuser script, while "yes" does
    // not and leaves it under the server's account.
    writeFile(conf, "[who]\ncommand = " + script + "\n[yes]\nsuperuser = yes\ncommand = " + script +
                        "\n[root]\nsuperuser = TRUE\ncommand = " + script +
                        "\n[slow]\ntimeout = 1\ncommand = " + slow + "\n");

    Global::Settings s = saved;
    s.env = {{"PATH", "/usr/bin:/bin"}};
    s.uaId = UaInstall::kId;
    s.userFormat = inst.serverUser();
    s.groupFormat = "{USER}";
    s.serversDir = inst.servers;
    s.scriptsFile = conf;
    Global::apply(s);
    auto client =
        std::make_shared<UserAgentClient>(inst.program, "/bin/cp", "--preserve=mode,timestamps --",
                                          "-r --preserve=mode,timestamps --", "/usr/bin/unzip",
                                          "-qql", "^(?:\\s+[^\\s]+){3}\\s+(.*)$");
    UseUserAgent use(client);

    auto server = makeServer(1);
    server->dirName = "s1";
    const auto run = [&](const std::string& name) {
      auto cmd = std::make_shared<ChatCommand>(server->weak(), nullptr, "x");
      EXPECT_TRUE(cmd->_runBuiltin("builtin:script", *server, nullptr, {"builtin:script", name}))
          << name;
      // Once no script is kept, its output and result are in server->logs, so the checks can
      // follow without waiting.
      EXPECT_TRUE(pumpUntil([&] { return server->scripts.kept() == 0; })) << name;
    };
    const auto has = [&](const std::string& line) {
      return std::find(server->logs.begin(), server->logs.end(), line) != server->logs.end();
    };
    run("who");
    EXPECT_TRUE(has("INFO [Script who] [who] " + inst.serverUser()))
        << testing::PrintToString(server->logs);
    run("yes");
    EXPECT_TRUE(has("INFO [Script yes] [yes] " + inst.serverUser()));
    run("root");
    EXPECT_TRUE(has("INFO [Script root] [root] root"));

    run("slow");
    // A negative result names the signal: -9 is SIGKILL, sent after the one-second time-out.
    EXPECT_TRUE(has("INFO [Script slow] Done, returned -9"))
        << testing::PrintToString(server->logs);
    // If the pid file is missing or empty the value is 0, and the assertion stops the test before
    // a wrong /proc path is read.
    int child = 0;
    std::ifstream(pidFile) >> child;
    ASSERT_GT(child, 0);
    // The child counts as ended when its stat file can no longer be read or when its state is Z,
    // since a zombie may wait a while for its new parent to collect it.
    EXPECT_TRUE(pumpUntil([&] {
      std::ifstream st("/proc/" + std::to_string(child) + "/stat");
      std::string pid, comm, state;
      return !(st >> pid >> comm >> state) || state == "Z";
    }));
  }
  Timer::reset();
  Global::apply(saved);
}

}  // namespace
}  // namespace kv::test
