// The script built-in and the script runner: the scripts file's rules, the
// argument vector and environment a real script sees, where its output
// goes, the time-out kill of its whole group, the busy refusal, and the
// runner's handling of real children's output and ends. Runners relay on
// the main loop's timers with the real clock.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/globals.h"
#include "base/logging/logging.h"
#include "base/timer.h"
#include "chat_fixture.h"
#include "console/command.h"
#include "console/command_script.h"
#include "support/log_capture.h"
#include "support/tempdir.h"
#include "support/wait.h"

namespace kv {
namespace {

using namespace std::chrono_literals;
using test::makeServer;
using test::RecordingChatServer;
using V = std::vector<std::string>;

// Splits output by where it goes: lines for a server collect in that server's `logs`, lines for
// the daemon in `log`. The runners hand their lines over on timers, so nothing a script prints
// shows up until a test plays the loop with pumpUntil.
class ScriptTest : public test::LoggingTest {
 protected:
  void SetUp() override {
    test::LoggingTest::SetUp();
    // Settings are changed on a copy and applied as a whole; TearDown puts this one back, also
    // after a test that applied further changes.
    saved_ = Global::current();
    Global::Settings s = saved_;
    s.scriptsFile = tmp.sub("scripts.conf");
    s.singleScriptPerServer = false;
    s.multiuser = false;
    // SHARED is set here and again among a server's variables in one test, to show which of the
    // two a script sees. PATH lets the test scripts find `sleep`.
    s.env = {{"FROMENV", "global"}, {"SHARED", "global"}, {"PATH", "/usr/bin:/bin"}};
    Global::apply(s);
    // The level comes first, so expected daemon lines start with "INFO ", as those in a server's
    // `logs` do.
    log = std::make_shared<test::CaptureHandler>("%(levelname)s %(message)s");
    logging::logger().addHandler(log);
    Timer::reset();
  }
  void TearDown() override {
    // Lets each script report its end while its timers, the settings and the temporary directory
    // still exist. The result is not checked: a script that hangs costs the time limit, then the
    // clean-up goes on.
    for (auto& s : servers) pumpUntil([&] { return s->scripts.kept() == 0; });
    Timer::reset();
    Global::apply(saved_);
    test::LoggingTest::TearDown();
  }

  // Replaces the whole file, so a second call in a test drops the earlier sections. The stream is
  // a temporary: the text is on disk when conf() returns.
  void conf(const std::string& text) { std::ofstream(tmp.sub("scripts.conf")) << text; }
  std::string script(const std::string& name, const std::string& body) {
    const std::string path = tmp.sub(name);
    // The stream closes at the end of this statement, before anything starts the script: Linux
    // refuses to execute a file that is still open for writing (ETXTBSY).
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }
  std::shared_ptr<RecordingChatServer> server(int id) {
    auto s = makeServer(id);
    // Held for TearDown, which waits for the scripts of each server made here.
    servers.push_back(s);
    return s;
  }
  // Runs "builtin:script <args>" as a command of `s` (superuser or not).
  bool run(const std::shared_ptr<RecordingChatServer>& s, const V& args, bool superuser = false) {
    auto cmd = std::make_shared<ChatCommand>(s->weak(), nullptr, "x", superuser);
    // The first element is the built-in's own name and the script's name comes after it, so run(s,
    // {}) passes no script name at all.
    V all = {"builtin:script"};
    all.insert(all.end(), args.begin(), args.end());
    return cmd->_runBuiltin("builtin:script", *s, nullptr, all);
  }
  // Plays the main loop until `done` holds; false after a generous limit.
  bool pumpUntil(const std::function<bool()>& done,
                 std::chrono::milliseconds limit = test::kWaitTimeout) {
    return test::waitUntil(
        [&] {
          // Asked before the timers are played: a condition that already holds plays none, and
          // what a timer changes is seen on the next round.
          if (done()) return true;
          Timer::check();
          return false;
        },
        limit);
  }
  bool hasLog(const RecordingChatServer& s, const std::string& line) {
    return std::find(s.logs.begin(), s.logs.end(), line) != s.logs.end();
  }

  // Declared before `servers`, so destroyed after them: the directory outlasts the servers whose
  // scripts were started from it.
  test::TempDir tmp;
  std::shared_ptr<test::CaptureHandler> log;
  std::vector<std::shared_ptr<RecordingChatServer>> servers;

 private:
  Global::Settings saved_;
};

TEST_F(ScriptTest, ScriptsFileRules) {
  conf(
      "[s37]\ncommand = /bin/true\nservers = 3,7\n"
      "[s3blank7]\ncommand = /bin/true\nservers = 3, 7\n"
      "[none]\ncommand = /bin/true\nservers =\n"
      "[any]\ncommand = /bin/true\n"
      "[upper]\ncommand = /bin/true\nservers = ALL\n"
      "[all]\ncommand = /bin/true\nservers = all\n"
      "[quiet]\nsilent = 1\n"
      "[loud]\nsilent = yes\n"
      "[quiet37]\nsilent = true\ncommand = /bin/true\nservers = 3,7\n"
      "[_stopped]\ncommand = /bin/true\nservers = 3\n"
      "[badtimeout]\ncommand = /bin/true\ntimeout = abc\n"
      "[nocmd]\ncommand =\n");
  // `result` is what the built-in returns, true only when a script was started. `logs` is the
  // server's complete log straight after the call; as the loop is not played in between, no line
  // about the script's end can be in it.
  struct Case {
    std::string name;
    int server;
    bool superuser;
    bool result;
    V logs;
  };
  // No `servers` key admits every server and an empty one admits none. Entries are split at commas
  // alone: "3, 7" admits 3 but not 7. "all" counts in lower case only. A superuser passes the
  // server list, as with "none" on 3. `silent` takes "1" and "true" but not "yes". An undefined
  // "_started" or "setup" is refused without a log line, and an unreadable time-out does not stop
  // the start.
  const std::vector<Case> cases = {
      {"nosuch", 3, false, false, {"INFO No \"nosuch\" script defined"}},
      {"_started", 3, true, false, {}},
      {"setup", 3, false, false, {}},
      {"quiet", 3, false, false, {}},
      {"loud", 3, false, false, {"INFO No commandline for script \"loud\""}},
      {"nocmd", 3, false, false, {"INFO No commandline for script \"nocmd\""}},
      {"s37", 3, false, true, {"INFO Running script s37"}},
      {"s37", 7, false, true, {"INFO Running script s37"}},
      {"s37", 5, false, false, {"INFO Server 5 cannot run script \"s37\""}},
      {"s3blank7", 7, false, false, {"INFO Server 7 cannot run script \"s3blank7\""}},
      {"s3blank7", 3, false, true, {"INFO Running script s3blank7"}},
      {"none", 3, false, false, {"INFO Server 3 cannot run script \"none\""}},
      {"none", 3, true, true, {"INFO Running script none"}},
      {"any", 5, false, true, {"INFO Running script any"}},
      {"all", 5, false, true, {"INFO Running script all"}},
      {"upper", 5, false, false, {"INFO Server 5 cannot run script \"upper\""}},
      // Silent, but the refusal of a server is logged all the same.
      {"quiet37", 5, false, false, {"INFO Server 5 cannot run script \"quiet37\""}},
      {"quiet37", 3, false, true, {}},
      {"_stopped", 5, true, true, {}},
      {"_stopped", 5, false, false, {"INFO Server 5 cannot run script \"_stopped\""}},
      {"badtimeout", 3, false, true, {"INFO Running script badtimeout"}},
  };
  for (const Case& c : cases) {
    // A fresh server for each case, so that the log can be compared whole and last() tells about
    // this case only.
    auto s = server(c.server);
    EXPECT_EQ(run(s, {c.name}, c.superuser), c.result) << c.name << " on " << c.server;
    EXPECT_EQ(s->logs, c.logs) << c.name << " on " << c.server;
    EXPECT_EQ(s->scripts.last() != nullptr, c.result) << c.name;
  }
  // Every started script reports its end.
  for (const auto& s : servers) ASSERT_TRUE(pumpUntil([&] { return s->scripts.kept() == 0; }));
  // These are quiet37 on server 3 and _stopped on server 5 as superuser. The other started scripts
  // report their end to their server.
  EXPECT_EQ(log->count("Done, returned Ok"), 2);  // the silent ones, on the daemon log
}

TEST_F(ScriptTest, MissingScriptsFileDefinesNothing) {
  // conf() was not called, so scripts.conf does not exist; the answer is the same as for a name
  // the file lacks.
  auto s = server(3);
  EXPECT_FALSE(run(s, {"x"}));
  EXPECT_EQ(s->logs, V{"INFO No \"x\" script defined"});
  EXPECT_FALSE(run(s, {}));
  EXPECT_EQ(s->logs.back(), "INFO Not enough arguments for builtin command \"script\"");
}

TEST_F(ScriptTest, ArgumentVectorAndEnvironmentAsTheScriptSeesThem) {
  const std::string dir = tmp.sub("srv");
  ::mkdir(dir.c_str(), 0755);
  std::ofstream(dir + "/backup.sh")
      << "#!/bin/sh\n"
         "echo \"argv0=$0\"\n"
         "for a in \"$@\"; do echo \"arg=[$a]\"; done\n"
         "echo \"env=$FROMENV $SHARED $SERVER_DIR $DATE $TIME\"\n"
         "if read x; then echo \"stdin=$x\"; else echo stdin-end; fi\n"
         "exit 0\n";
  ::chmod((dir + "/backup.sh").c_str(), 0755);
  conf("[backup]\ncommand = {SERVER_DIR}/backup.sh\n");
  auto s = server(3);
  // Both sources reach the script, and the server's variable wins: SHARED arrives as "var" and not
  // "global", while FROMENV comes from the settings. SERVER_DIR also fills the placeholder in the
  // command.
  s->vars = {{"SERVER_DIR", dir}, {"SHARED", "var"}};
  ASSERT_TRUE(run(s, {"backup", "full", "two words"}));
  ASSERT_TRUE(pumpUntil([&] { return s->scripts.kept() == 0; }));
  // The first tag comes from the built-in's runner, the second from waitForScript, which puts it
  // before each line of output. The script's own name is its first argument, ahead of "full" and
  // "two words".
  const std::string p = "INFO [Script backup] [backup] ";
  EXPECT_TRUE(hasLog(*s, p + "argv0=" + dir + "/backup.sh"));
  EXPECT_TRUE(hasLog(*s, p + "arg=[backup]"));
  EXPECT_TRUE(hasLog(*s, p + "arg=[full]"));
  EXPECT_TRUE(hasLog(*s, p + "arg=[two words]"));
  EXPECT_TRUE(hasLog(*s, p + "env=global var " + dir + " 2026-12-17 20:15:00"));
  // The script's input is at its end from the start, so a script that reads gets an end of file
  // and does not hang.
  EXPECT_TRUE(hasLog(*s, p + "stdin-end"));
  EXPECT_EQ(s->logs.back(), "INFO [Script backup] Done, returned Ok");
  EXPECT_TRUE(log->contains("INFO Started script backup for server 3, pid "));

  // The whole expanded text is the program: blanks do not split it, and
  // the runner reports the failed start.
  conf("[spaced]\ncommand = /bin/echo hello\n");
  s->logs.clear();
  // Still true: the built-in has handed the script to its runner, and only the runner finds out,
  // later, that the program cannot be started.
  ASSERT_TRUE(run(s, {"spaced"}));
  ASSERT_TRUE(pumpUntil([&] { return s->scripts.kept() == 0; }));
  EXPECT_EQ(s->logs, (V{"INFO Running script spaced",
                        "INFO [Script spaced] Failed to run script "
                        "\"spaced\"!",
                        "INFO [Script spaced] Aborted"}));
  EXPECT_TRUE(log->contains("Failed to run script \"spaced\" (['/bin/echo hello', 'spaced']): "));
}

TEST_F(ScriptTest, SilentOutputGoesToTheDaemonLogOnly) {
  // "_started" has no `silent` key and is silent all the same; "shown" runs a script with the same
  // output, for comparison.
  conf("[_started]\ncommand = " + script("hi.sh", "echo hi") +
       "\n[shown]\ncommand = " + script("hi2.sh", "echo hi") + "\n");
  auto s = server(3);
  ASSERT_TRUE(run(s, {"_started"}, true));
  ASSERT_TRUE(pumpUntil([&] { return s->scripts.kept() == 0; }));
  EXPECT_TRUE(s->logs.empty());
  EXPECT_TRUE(log->has("INFO Running script \"_started\" for server 3"));
  // The daemon's log serves all servers, so the tag names the server here, which the tag in a
  // server's own log does not.
  EXPECT_TRUE(log->has("INFO [Script _started (Server 3)] [_started] hi"));
  EXPECT_TRUE(log->has("INFO [Script _started (Server 3)] Done, returned Ok"));

  ASSERT_TRUE(run(s, {"shown"}));
  ASSERT_TRUE(pumpUntil([&] { return s->scripts.kept() == 0; }));
  EXPECT_EQ(s->logs, (V{"INFO Running script shown", "INFO [Script shown] [shown] hi",
                        "INFO [Script shown] Done, returned Ok"}));
  EXPECT_FALSE(log->contains("[Script shown]"));
}

TEST_F(ScriptTest, TimeOutKillsTheScriptAndItsChild) {
  const std::string pidFile = tmp.sub("child.pid");
  // The script leaves a `sleep 60` in the background and waits for it. Killing the shell alone
  // would leave that child running with the output pipe open, and the runner waits for the pipe's
  // end.
  conf("[slow]\ntimeout = 1\ncommand = " +
       script("slow.sh", "sleep 60 &\necho $! > " + pidFile + "\necho waiting\nwait") + "\n");
  auto s = server(3);
  ASSERT_TRUE(run(s, {"slow"}));
  ASSERT_TRUE(pumpUntil([&] { return s->scripts.kept() == 0; }));
  // An end by a signal is reported as the negative signal number: -9 is SIGKILL.
  EXPECT_EQ(s->logs.back(), "INFO [Script slow] Done, returned -9");
  // Stays 0 when the file is missing or empty, which the assertion below catches before the number
  // is used as a pid.
  int child = 0;
  std::ifstream(pidFile) >> child;
  ASSERT_GT(child, 0);
  // The child was killed with its group (it may linger as a zombie until
  // its new parent reaps it).
  ASSERT_TRUE(pumpUntil(
      [&] {
        // A process that is gone has no such file, so the read fails and counts as ended. Reading
        // by words works because the command name holds no blank.
        std::ifstream st("/proc/" + std::to_string(child) + "/stat");
        std::string pid, comm, state;
        return !(st >> pid >> comm >> state) || state == "Z";
      },
      5s));
}

TEST_F(ScriptTest, OneScriptPerServerRefusesWhileTheLastRuns) {
  Global::Settings st = Global::current();
  st.singleScriptPerServer = true;
  Global::apply(st);
  conf("[slow]\ncommand = " + script("slow.sh", "sleep 1") + "\n[_started]\ncommand = /bin/true\n");
  auto s = server(3);
  ASSERT_TRUE(run(s, {"slow"}));
  // The refusal goes by server, not by script: another name, a superuser and a silent script are
  // turned down too, and the refusal is logged even for the silent one.
  EXPECT_FALSE(run(s, {"_started"}, true));
  EXPECT_FALSE(run(s, {"slow"}));
  EXPECT_EQ(std::count(s->logs.begin(), s->logs.end(),
                       "INFO Another script is still running, please wait for it to complete"),
            2);
  // Waits for lastAlive() and not for kept() to reach 0, as the next start depends on the last
  // script's having ended.
  ASSERT_TRUE(pumpUntil([&] { return !s->scripts.lastAlive(); }));
  EXPECT_TRUE(run(s, {"_started"}, true));
}

TEST_F(ScriptTest, OverlappingScriptsBothReportTheirEnd) {
  // The older script ends last: its output must still arrive after last() has moved on to the
  // newer one.
  conf("[a]\ncommand = " + script("a.sh", "sleep 1; echo first") +
       "\n[b]\ncommand = " + script("b.sh", "echo second") + "\n");
  auto s = server(3);
  ASSERT_TRUE(run(s, {"a"}));
  const auto first = s->scripts.last();
  ASSERT_TRUE(run(s, {"b"}));
  EXPECT_NE(s->scripts.last(), first);  // the newest, though the older still runs
  // Exact even if "b" has already ended, because a script is kept until its end is reported and
  // the loop has not been played since.
  EXPECT_EQ(s->scripts.kept(), 2u);
  ASSERT_TRUE(pumpUntil([&] { return s->scripts.kept() == 0; }));
  EXPECT_TRUE(hasLog(*s, "INFO [Script a] [a] first"));
  EXPECT_TRUE(hasLog(*s, "INFO [Script a] Done, returned Ok"));
  EXPECT_TRUE(hasLog(*s, "INFO [Script b] [b] second"));
  EXPECT_TRUE(hasLog(*s, "INFO [Script b] Done, returned Ok"));
}

// waitForScript on its own runner, with the child's output as given.
class WaitForScriptTest : public ScriptTest {
 protected:
  V runSh(const std::string& body) { return runArgv({"/bin/sh", "-c", body}); }
  V runArgv(const V& argv) {
    auto s = server(3);
    ScriptArgs a;
    a.script = "t";
    a.svId = 3;
    a.cmd = argv;
    a.env = {{"PATH", "/usr/bin:/bin"}};
    // The runner gets its own copy of `a`: if the wait below runs out, this function returns while
    // the script may still be running.
    auto runner = LogThreadRun::create(
        [a](LogThreadRun& self, ThreadParams&) { waitForScript(self, a); }, {}, s);
    runner->start();
    EXPECT_TRUE(pumpUntil([&] { return runner->reported(); }));
    return s->logs;
  }
};

TEST_F(WaitForScriptTest, OutputLinesAndEnds) {
  struct Case {
    std::string body;
    V lines;
  };
  // Blanks at the end of a line are cut, those at its start stay: ' a \t\r\n' arrives as " a". An
  // empty line is still a line, and a last line without a newline is not lost. A byte that is not
  // valid UTF-8 becomes U+FFFD. Error output joins the normal output in order, and `cat` ends at
  // once on the empty input.
  const std::vector<Case> cases = {
      {"true", {"INFO Done, returned Ok"}},
      {"echo", {"INFO [t] ", "INFO Done, returned Ok"}},
      {"printf ' a \\t\\r\\n  b\\r\\n'", {"INFO [t]  a", "INFO [t]   b", "INFO Done, returned Ok"}},
      {"printf 'x\\377y\\n'", {"INFO [t] x\xEF\xBF\xBDy", "INFO Done, returned Ok"}},
      {"printf 'no newline'", {"INFO [t] no newline", "INFO Done, returned Ok"}},
      {"echo out; echo err >&2", {"INFO [t] out", "INFO [t] err", "INFO Done, returned Ok"}},
      {"exit 3", {"INFO Done, returned 3"}},
      {"cat; echo after", {"INFO [t] after", "INFO Done, returned Ok"}},
      {"kill -TERM $$", {"INFO Done, returned -15"}},
      // A background child holding the pipe: the end waits for it.
      {"(sleep 1; echo late) & echo early",
       {"INFO [t] early", "INFO [t] late", "INFO Done, returned Ok"}},
  };
  for (const Case& c : cases) EXPECT_EQ(runSh(c.body), c.lines) << c.body;
  EXPECT_TRUE(log->contains("INFO Started script t for server 3, pid "));
}

TEST_F(WaitForScriptTest, MissingProgram) {
  // The server's log gets only the short notice; the daemon's log also has the argument vector,
  // with "a b" as one element, and the system's reason.
  EXPECT_EQ(runArgv({"/nonexistent/prog", "a b"}),
            (V{"INFO Failed to run script \"t\"!", "INFO Aborted"}));
  EXPECT_TRUE(log->contains(
      "INFO Failed to run script \"t\" (['/nonexistent/prog', 'a b']): [Errno 2] No such file or "
      "directory"));
}

TEST_F(WaitForScriptTest, VeryLongLinesArriveInPieces) {
  const V lines = runSh("head -c 150000 /dev/zero | tr '\\0' a; echo");
  // Three pieces and the end line. This holds while kMaxScriptLine is at least 50000 and below
  // 75000: two full pieces, then the remainder of the 150000 characters. Another limit needs other
  // counts here.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].size(), std::string("INFO [t] ").size() + kMaxScriptLine);
  EXPECT_EQ(lines[2].size(), std::string("INFO [t] ").size() + 150000 - 2 * kMaxScriptLine);
}

}  // namespace
}  // namespace kv
