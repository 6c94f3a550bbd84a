// Event scripts on a real instance: real shell and python3 scripts as the
// start, stop, console-line and chat events run them; what they are sent,
// what their exit status and answer change, and what is logged.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "instance/instance_fixture.h"

namespace kv::test {
namespace {

// Whether a process of group `pgid` still runs (zombies waiting for a
// reaper do not count).
bool groupRuns(int pgid) {
  // A directory under /proc without a readable stat file is no process, or one that ended during
  // the scan, so a failed read moves on to the next entry.
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(e.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    // The command name in stat stands in parentheses and may itself hold spaces or parentheses, so
    // the fields are counted from the last ')'. After "12 (a) b) S 1 12" is cut there, the rest
    // reads state S, parent 1, group 12.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    int ppid = 0, group = 0;
    rest >> state >> ppid >> group;
    if (group == pgid && state != 'Z') return true;
  }
  return false;
}

// Fixture with one valid instance, server id 7, on an open database. A test points a
// Global::advanced setting at a script, asks for the event and compares the log. Scripts answer
// through the loop, so results may be checked only after event() or settled() has pumped it.
class Events : public InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    ASSERT_TRUE(openDb());
    row = serverRow();
    s = make(&row);
    ASSERT_TRUE(s->valid());
    // The time-out is a static member shared by all instances; two tests shorten or change it, and
    // TearDown puts this value back.
    savedTimeout = MinecraftInstance::callbackTimeout;
    // Throws away what set-up logged, so that a test's first debug() holds its own lines only.
    lines();
  }
  void TearDown() override {
    MinecraftInstance::callbackTimeout = savedTimeout;
    // These settings are global and would outlast the test: a script path left here would name a
    // file of this test in the next one.
    Global::advanced.cbServerStart.clear();
    Global::advanced.cbServerStop.clear();
    Global::advanced.cbServerLogLine.clear();
    Global::advanced.cbServerChatMsg.clear();
    s.reset();
    InstanceTest::TearDown();
  }

  // An executable script `name` in the temporary directory with `body`.
  std::string script(const std::string& name, const std::string& body, mode_t mode = 0755) {
    const std::string path = tmp.sub(name);
    // The stream is a temporary and closes at the end of this statement. The script is therefore
    // completely written, and no longer open for writing, before anything tries to run it; Linux
    // refuses to execute a file that is open for writing.
    std::ofstream(path) << body;
    ::chmod(path.c_str(), mode);
    return path;
  }

  // Asks for the event and plays the loop until it has answered.
  bool event(const std::string& name, const MinecraftInstance::EventVars& vars) {
    // Empty means not answered yet, which a plain bool could not tell from an answer of false.
    std::optional<bool> got;
    s->callback(name, vars, [&](bool goesOn) { got = goesOn; });
    EXPECT_TRUE(pump([&] { return got.has_value(); })) << name;
    // Without an answer the pump check above has already failed the test; false is then just a
    // value to return.
    return got.value_or(false);
  }
  // Plays the loop until the instance has no event pending.
  bool settled() {
    // For events the instance raises itself, through stop(), log() or saveChat(), where the test
    // has no answer callback to wait on.
    return pump([&] { return !s->eventPending(); });
  }

  // The runner's DEBUG lines ("server 7: " left out), the list emptied.
  std::vector<std::string> debug() {
    // Lines of other levels are lost here too, since lines() empties the whole list. A test that
    // also checks warnings has to call lines() itself and sort them.
    std::vector<std::string> out;
    for (const std::string& l : lines()) {
      const std::string prefix = "DEBUG server 7: ";
      if (l.rfind(prefix, 0) == 0) out.push_back(l.substr(prefix.size()));
    }
    return out;
  }

  Row row;
  MinecraftInstance::Ptr s;
  std::chrono::milliseconds savedTimeout{};
};

// --- one table of scripts over the start event ---

struct ScriptCase {
  const char* name;
  std::string body;  // "" : the setting names a missing file
  // The event's answer: true lets the caller go on, false is a veto.
  bool result;
  std::vector<std::string> log;  // expected DEBUG lines; "...": prefix match of the last
  std::string port = "25565";    // the port afterwards (its text form)
  std::string world = "world";
  mode_t mode = 0755;
};

// Runs each script as the start event and checks the answer, the log and the resulting port and
// world. In this table only a non-zero exit status or a death by signal vetoes; an answer that
// can't be used is logged and the start goes on. A death by signal is logged as the negative
// signal number, so SIGTERM (15) gives -15.
TEST_F(Events, StartScriptTable) {
  const std::vector<ScriptCase> cases = {
      {"silent exit 0", "#!/bin/sh\nexit 0\n", true, {}},
      {"exit 1", "#!/bin/sh\nexit 1\n", false, {"[cbServerStart] Returned: 1"}},
      {"killed by a signal",
       "#!/bin/sh\nkill -TERM $$\n",
       false,
       {"[cbServerStart] Returned: -15"}},
      {"new port as text",
       "#!/bin/sh\necho '{\"port\":\"25570\"}'\n",
       true,
       {"Overriding property \"port\" from callback: 25565 -> 25570"},
       "25570"},
      {"bad port, the world still applied",
       "#!/bin/sh\necho '{\"port\":\"abc\",\"world\":\"w2\"}'\n",
       true,
       {"Value error when updating property \"port\": \"invalid literal for an integer: 'abc'\"",
        "Overriding property \"world\" from callback: 'world' -> 'w2'"},
       "25565",
       "w2"},
      {"not JSON", "#!/bin/sh\necho 'port=1'\n", true, {"Error in callback: ..."}},
      {"JSON but no object",
       "#!/bin/sh\necho '[1]'\n",
       true,
       {"Error in callback: the answer is no JSON object: [1]"}},
      {"static id and unknown keys ignored",
       "#!/bin/sh\necho '{\"id\":99,\"nope\":1}'\n",
       true,
       {}},
      {"unchanged value", "#!/bin/sh\necho '{\"port\":25565,\"world\":\"world\"}'\n", true, {}},
      {"fraction cut toward zero",
       "#!/bin/sh\necho '{\"port\":25571.9}'\n",
       true,
       {"Overriding property \"port\" from callback: 25565 -> 25571"},
       "25571"},
      {"null for an integer",
       "#!/bin/sh\necho '{\"port\":null}'\n",
       true,
       {"Value error when updating property \"port\": \"not a number: null\""}},
      {"object for an integer",
       "#!/bin/sh\necho '{\"port\":{\"a\":1}}'\n",
       true,
       {"Value error when updating property \"port\": \"not a number: {\"a\":1}\""}},
      {"integer out of range",
       "#!/bin/sh\necho '{\"port\":1e300}'\n",
       true,
       {"Value error when updating property \"port\": \"integer out of range: 1e+300\""}},
      {"true for a string",
       "#!/bin/sh\necho '{\"world\":true}'\n",
       true,
       {"Overriding property \"world\" from callback: 'world' -> 'True'"},
       "25565",
       "True"},
      {"array for a string",
       "#!/bin/sh\necho '{\"world\":[1,\"a\"]}'\n",
       true,
       {"Overriding property \"world\" from callback: 'world' -> '[1,\"a\"]'"},
       "25565",
       "[1,\"a\"]"},
      {"a character above U+FFFF",
       "#!/bin/sh\necho '{\"world\":\"w\\ud83d\\ude00\"}'\n",
       true,
       {"Overriding property \"world\" from callback: 'world' -> 'w\\U0001f600'"},
       "25565",
       "w\xf0\x9f\x98\x80"},
      {"stderr with CR and CRLF",
       "#!/bin/sh\nprintf 'a\\rb\\r\\nc\\n\\nd' >&2\n",
       true,
       {"[cbServerStart] Output: a", "[cbServerStart] Output: b", "[cbServerStart] Output: c",
        "[cbServerStart] Output: ", "[cbServerStart] Output: d"}},
      {"not executable",
       "#!/bin/sh\nexit 1\n",
       true,
       {"Callback \"cbServerStart\": Cannot run ..."},
       "25565",
       "world",
       0644},
  };
  for (const ScriptCase& c : cases) {
    SCOPED_TRACE(c.name);
    // An accepted override stays in the instance, so both properties are set back before each
    // case; the expected "25565 -> ..." lines depend on it.
    s->port = Value(25565);
    s->world = "world";
    Global::advanced.cbServerStart = script("start.sh", c.body, c.mode);
    EXPECT_EQ(event("cbServerStart", MinecraftInstance::startEventVars()), c.result);
    const std::vector<std::string> got = debug();
    ASSERT_EQ(got.size(), c.log.size()) << testing::PrintToString(got);
    for (std::size_t i = 0; i < got.size(); ++i) {
      const std::string& want = c.log[i];
      // A wanted line ending in "..." is compared without those three characters: "Error in
      // callback: ..." requires just the 19 characters up to and including the blank. This suits
      // messages whose end comes from the system or a parser. The size check keeps the subtraction
      // from wrapping around on short texts.
      if (want.size() > 3 && want.compare(want.size() - 3, 3, "...") == 0)
        EXPECT_EQ(got[i].substr(0, want.size() - 3), want.substr(0, want.size() - 3));
      else
        EXPECT_EQ(got[i], want);
    }
    EXPECT_EQ(s->port.str(), c.port);
    // The text form alone can't show the type: an answer of "25570" in quotes must end up as an
    // integer, and a rejected answer must leave the integer in place.
    EXPECT_TRUE(s->port.isInt());
    EXPECT_EQ(s->world, c.world);
    std::filesystem::remove(tmp.sub("start.sh"));
  }
}

TEST_F(Events, NoScriptRunsNothing) {
  EXPECT_TRUE(event("cbServerStart", MinecraftInstance::startEventVars()));
  // A name that matches no setting is treated like an empty setting: the event answers true and
  // logs nothing.
  EXPECT_TRUE(event("noSuchSetting", MinecraftInstance::startEventVars()));
  EXPECT_TRUE(debug().empty());
}

TEST_F(Events, MissingDirectoryAndBareNames) {
  Global::advanced.cbServerStart = tmp.sub("missing.sh");
  EXPECT_TRUE(event("cbServerStart", MinecraftInstance::startEventVars()));
  EXPECT_EQ(debug(), std::vector<std::string>{"Callback \"cbServerStart\": Command not found: \"" +
                                              tmp.sub("missing.sh") + "\""});
  // A directory exists, so it is reported as something that can't be run and not as missing.
  // Either way the event goes on.
  Global::advanced.cbServerStart = tmp.path();
  EXPECT_TRUE(event("cbServerStart", MinecraftInstance::startEventVars()));
  const auto dirLines = debug();
  ASSERT_EQ(dirLines.size(), 1u);
  EXPECT_EQ(dirLines[0].rfind("Callback \"cbServerStart\": Cannot run", 0), 0u);
  // A bare name is the file in the working directory, never one along PATH.
  Global::advanced.cbServerStart = "true";
  // A program named true found along PATH would exit 0 and give the same answer, so it is the
  // logged line below that shows nothing was run.
  EXPECT_TRUE(event("cbServerStart", MinecraftInstance::startEventVars()));
  EXPECT_EQ(debug(),
            std::vector<std::string>{"Callback \"cbServerStart\": Command not found: \"true\""});
  // The working directory belongs to the whole process. It is changed for this one event and put
  // back before the result is checked, so later tests don't inherit it.
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(tmp.path());
  // The unusual status 3 shows in the log that this very file was run.
  script("veto", "#!/bin/sh\nexit 3\n");
  Global::advanced.cbServerStart = "veto";
  const bool vetoed = !event("cbServerStart", MinecraftInstance::startEventVars());
  std::filesystem::current_path(cwd);
  EXPECT_TRUE(vetoed);
  EXPECT_EQ(debug(), std::vector<std::string>{"[cbServerStart] Returned: 3"});
}

// There, but no program to start: the event goes on as without a script.
TEST_F(Events, UnknownFormatAndAnOverlongArgumentAreNoScript) {
  // The file has the execute bit but neither a #! line nor a known binary format, so the kernel
  // refuses it. A shell would fall back to reading it as a script; the event must not.
  Global::advanced.cbServerStart = script("text.bin", "\x01\x02 not a program\n");
  EXPECT_TRUE(event("cbServerStart", MinecraftInstance::startEventVars()));
  auto got = debug();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(
      got[0].rfind("Callback \"cbServerStart\": Cannot run \"" + tmp.sub("text.bin") + "\": ", 0),
      0u)
      << got[0];
  // One argument beyond what the kernel takes (128 KiB).
  Global::advanced.cbServerStart = script("veto.sh", "#!/bin/sh\nexit 1\n");
  // The setup text is part of the JSON argument, which at 200000 characters exceeds the limit of
  // 131072. The script would exit 1 if it ran, so an answer of true proves that it did not.
  s->setup = Value(std::string(200000, 'x'));
  EXPECT_TRUE(event("cbServerStart", MinecraftInstance::startEventVars()));
  got = debug();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].rfind("Callback \"cbServerStart\": Cannot run", 0), 0u) << got[0];
}

// The script writes four lines to a file: its argument count, the JSON, the number of environment
// entries and the target of its standard input. PWD is left out of the count because the shell
// sets it by itself.
TEST_F(Events, ScriptGetsCompactAsciiJsonTwoArgumentsNoEnvironmentAndNoInput) {
  const std::string out = tmp.sub("seen");
  Global::advanced.cbServerStart =
      script("seen.sh",
             "#!/bin/sh\n{ echo \"$#\"; printf '%s\\n' \"$1\"; env | grep -vc '^PWD='; "
             "readlink /proc/self/fd/0; } > " +
                 out + "\n");
  s->world = "w\xc3\xb6rld\xf0\x9f\x98\x80";
  s->ip = Value("10.0.0.1\xff");  // not UTF-8: replaced
  // Appears in the JSON under the key "jarfile".
  s->_tmpJarfile = "game.jar";
  ASSERT_TRUE(event("cbServerStart", MinecraftInstance::startEventVars()));
  std::ifstream in(out);
  std::string argc, json, env, input;
  std::getline(in, argc);
  std::getline(in, json);
  std::getline(in, env);
  std::getline(in, input);
  EXPECT_EQ(argc, "1");  // $# counts the arguments after the program
  // The whole text is compared, so an added key, another key order or a blank after a separator
  // fails the test. A change to the start event's variables has to be repeated here.
  EXPECT_EQ(json,
            "{\"id\":7,\"ip\":\"10.0.0.1\\ufffd\",\"jarfile\":\"game.jar\",\"memory\":2048,"
            "\"players\":20,"
            "\"port\":25565,\"setup\":\"\",\"start_memory\":512,\"template\":\"\","
            "\"working_directory\":\"\",\"world\":\"w\\u00f6rld\\ud83d\\ude00\"}");
  EXPECT_EQ(env, "0");
  EXPECT_EQ(input, "/dev/null");
}

// Each stream keeps its first mebibyte; the rest is read (the script
// never blocks on a full pipe) and dropped, with one WARNING per stream.
TEST_F(Events, OutputBeyondAMebibytePerStreamIsDropped) {
  struct Case {
    const char* what;
    int answerBytes;  // the length of the "setup" text answered
    bool applied;     // the answer changed "setup"
    std::vector<std::string> warnings;
  };
  // The bound is 1048576 bytes for each stream, counted separately: standard error overflows in
  // both cases, yet the shorter answer on standard output is still used.
  const std::string err = "[cbServerStart] Output beyond 1048576 bytes dropped (";
  // Standard error gets 40000 lines of 100 bytes, 4000000 in all, so 4000000 - 1048576 = 2951424
  // are dropped. The answer has 12 bytes of JSON around its text: 1000012 bytes fit, while 4000012
  // bytes lose 2951436.
  const std::vector<Case> cases = {
      {"a long answer within the bound",
       1000000,
       true,
       {"WARNING server 7: " + err + "2951424 bytes of standard error)"}},
      {"an answer beyond the bound",
       4000000,
       false,
       {"WARNING server 7: " + err + "2951436 bytes of standard output)",
        "WARNING server 7: " + err + "2951424 bytes of standard error)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The first case fills setup with a long text; it is emptied so that the second can show that
    // nothing was applied.
    s->setup = Value("");
    Global::advanced.cbServerStart =
        script("big.py",
               "#!/usr/bin/env python3\nimport sys\n"
               "for i in range(40000):\n    sys.stderr.write('e' * 99 + '\\n')\n"
               "sys.stdout.write('{\"setup\":\"' + 'x' * " +
                   std::to_string(c.answerBytes) + " + '\"}')\n");
    // python3 is found through the PATH of the script's own #! line; the
    // environment is empty, so /usr/bin/env looks along the default path.
    ASSERT_TRUE(event("cbServerStart", MinecraftInstance::startEventVars()));
    // Sorted by kind, so that anything unexpected lands in other. The lines come straight from
    // lines(), as debug() would discard the warnings.
    std::vector<std::string> output, warnings, other;
    for (const std::string& l : lines()) {
      if (l.rfind("DEBUG server 7: [cbServerStart] Output: ", 0) == 0)
        output.push_back(l);
      else if (l.rfind("WARNING ", 0) == 0)
        warnings.push_back(l);
      else
        other.push_back(l);
    }
    // 10485 whole lines and the start of the next one.
    ASSERT_EQ(output.size(), 10486u);
    EXPECT_EQ(output[0], "DEBUG server 7: [cbServerStart] Output: " + std::string(99, 'e'));
    // 10485 lines of 100 bytes take 1048500 bytes, which leaves 76 for the cut line. It has no
    // newline but is logged all the same.
    EXPECT_EQ(output.back(), "DEBUG server 7: [cbServerStart] Output: " + std::string(76, 'e'));
    EXPECT_EQ(warnings, c.warnings);
    ASSERT_TRUE(s->setup.isText());
    if (c.applied) {
      EXPECT_EQ(s->setup.asText(), std::string(c.answerBytes, 'x'));
    } else {
      EXPECT_EQ(s->setup.asText(), "");
      // A cut answer is reported by its length and is not parsed, so the log has this one error
      // and no JSON error.
      EXPECT_EQ(other, std::vector<std::string>{"DEBUG server 7: Error in callback: the answer is "
                                                "longer than 1048576 bytes"});
    }
  }
}

// The script starts a sleep in the background and waits for it, so killing the script alone would
// leave the sleep running. The answer is a veto, logged as -9 for SIGKILL.
TEST_F(Events, HungScriptIsKilledAtTheBound) {
  MinecraftInstance::callbackTimeout = std::chrono::milliseconds(300);
  const std::string pidFile = tmp.sub("hung.pid");
  // $$ is the script's own process id. The test uses it as a group id below, which works because
  // the runner starts the script as the leader of its own group.
  Global::advanced.cbServerStart =
      script("hung.sh", "#!/bin/sh\necho $$ > " + pidFile + "\nsleep 30 &\nwait\n");
  EXPECT_FALSE(event("cbServerStart", MinecraftInstance::startEventVars()));
  EXPECT_EQ(debug(), std::vector<std::string>{"[cbServerStart] Returned: -9"});
  // The script and what it started are gone.
  int pid = 0;
  std::ifstream(pidFile) >> pid;
  // A missing or empty file leaves 0 in pid, and the group check would then look for the wrong
  // processes.
  ASSERT_GT(pid, 1);
  // Killed processes need a moment to disappear, so the group is polled and not checked just once.
  EXPECT_TRUE(pump([&] { return !groupRuns(pid); }));
}

// The script's own exit ends the wait, though something it started in the
// background still holds its output open: its status counts, and what it
// printed before is its answer.
TEST_F(Events, TheScriptsExitEndsTheWait) {
  // Long enough for the script's quick exit, yet well below the 30 seconds of the sleep. A runner
  // that waited for the output to close would reach this bound and kill the script, and the
  // expected results would not come out.
  MinecraftInstance::callbackTimeout = std::chrono::milliseconds(8000);
  struct Case {
    const char* what;
    // The end of the script, after it has printed its answer and started the sleep that keeps the
    // output open.
    std::string tail;
    bool result;
    std::vector<std::string> log;
    std::string port;
  };
  // In the last case the background loop adds "more" lines behind the JSON object. The output as a
  // whole is then no longer valid JSON, so the port stays at 25565 although the script exits 0.
  const std::vector<Case> cases = {
      {"exit 0",
       "exit 0",
       true,
       {"Overriding property \"port\" from callback: 25565 -> 25570"},
       "25570"},
      {"exit 3", "exit 3", false, {"[cbServerStart] Returned: 3"}, "25565"},
      {"a background writer",
       "(while :; do echo more; sleep 0.1; done) &\nexit 0",
       true,
       {"Error in callback: ..."},
       "25565"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    s->port = Value(25565);
    const std::string pidFile = tmp.sub("bg.pid");
    // The sleep inherits the script's output streams and holds them open after the script has
    // exited.
    Global::advanced.cbServerStart =
        script("bg.sh", "#!/bin/sh\necho $$ > " + pidFile +
                            "\necho '{\"port\":25570}'\nsleep 30 &\n" + c.tail + "\n");
    EXPECT_EQ(event("cbServerStart", MinecraftInstance::startEventVars()), c.result);
    const std::vector<std::string> got = debug();
    ASSERT_EQ(got.size(), c.log.size()) << testing::PrintToString(got);
    for (std::size_t i = 0; i < got.size(); ++i) {
      const std::string& want = c.log[i];
      if (want.size() > 3 && want.compare(want.size() - 3, 3, "...") == 0)
        EXPECT_EQ(got[i].substr(0, want.size() - 3), want.substr(0, want.size() - 3));
      else
        EXPECT_EQ(got[i], want);
    }
    EXPECT_EQ(s->port.str(), c.port);
    // What the script left behind is the test's to end.
    int pid = 0;
    std::ifstream(pidFile) >> pid;
    // This guard matters for the kill that follows: with 0 it would signal the test's own process
    // group, and with 1 every process the test may signal.
    ASSERT_GT(pid, 1);
    ::kill(-pid, SIGKILL);
    EXPECT_TRUE(pump([&] { return !groupRuns(pid); }));
  }
}

// --- the callers ---

TEST_F(Events, StopScriptVetoesOnlyACancelableStop) {
  SpawnOptions o;
  o.argv = {"sleep", "30"};
  o.in = Stdio::Pipe;
  o.setsid = true;
  s->attachProcess(Process::spawn(o));
  s->setState("running");
  const std::string seen = tmp.sub("stop.json");
  Global::advanced.cbServerStop =
      script("stop.sh", "#!/bin/sh\nprintf '%s' \"$1\" > " + seen + "\nexit 1\n");
  s->stop(true);
  ASSERT_TRUE(settled());
  EXPECT_EQ(s->state(), "running");
  auto got = debug();
  // Searched for and not compared as a whole, because other DEBUG lines such as the script's
  // returned status may stand beside it.
  EXPECT_NE(std::find(got.begin(), got.end(), "Server stop cancelled by callback"), got.end());
  std::string json;
  std::getline(std::ifstream(seen), json);
  // The script is asked before the state changes, so it still sees "running".
  EXPECT_NE(json.find("\"state\":\"running\""), std::string::npos) << json;
  // A stop of the daemon's own (shut-down, crash, ...) goes on.
  s->stop(false);
  ASSERT_TRUE(settled());
  // The setting still names the script that exits 1, so going on to "stopping" shows that its
  // status does not hold back this kind of stop.
  EXPECT_EQ(s->state(), "stopping");
  // The sleep would run on for up to 30 seconds. It has to be killed before the wait, which would
  // otherwise last that long, and it is reaped before the instance lets go of it.
  s->process->kill(Process::Target::Group);
  s->process->wait();
  s->dropProcess();
}

TEST_F(Events, ConsoleLineScriptDropsOrRewritesLines) {
  // Lines logged during set-up would shift the indexes checked below.
  s->logLines.clear();
  Global::advanced.cbServerLogLine = script("line.sh",
                                            "#!/bin/sh\ncase \"$1\" in\n*drop*) exit 1;;\n*swap*) "
                                            "echo '{\"line\":\"swapped\"}';;\nesac\n");
  s->log(logging::INFO, "keep me", false);
  s->log(logging::INFO, "drop me", false);
  s->log(logging::INFO, "swap me", false);
  s->log(logging::DEBUG, "debug never reaches the script", false);
  // The script is asked once for a line, and the answers arrive through the loop; before that the
  // kept lines are not complete.
  ASSERT_TRUE(settled());
  ASSERT_EQ(s->logLines.size(), 2u);
  // The first 15 characters, put in front of the message, are left out of the comparison. The
  // rewritten line has no such start, because the script's text replaces the whole line.
  EXPECT_EQ(s->logLines[0].substr(15), "[Kestrovane] keep me");
  EXPECT_EQ(s->logLines[1], "swapped");
  EXPECT_EQ(s->_lastLogLine, "swapped");
}

// --- the chat event ---

TEST_F(Events, ChatScriptVetoesRewritesKeepsIdAndMayTurnTimeIntoText) {
  s->maxChatLines = 10;
  // The patterns match anywhere in the JSON argument, so each keyword must not turn up in a
  // sender's name or in another field.
  Global::advanced.cbServerChatMsg =
      script("chat.sh",
             "#!/bin/sh\ncase \"$1\" in\n"
             "*veto*) exit 1;;\n"
             "*rewrite*) echo '{\"message\":\"clean words\",\"sender\":\"mod\"}';;\n"
             "*ident*) echo '{\"id\":99}';;\n"
             "*clock*) echo '{\"time\":\"noon\"}';;\n"
             "esac\n");
  s->saveChat("alice", "veto this");
  ASSERT_TRUE(settled());
  EXPECT_TRUE(s->chat.empty());
  // Three entries are saved without waiting in between; the checks by index below also show that
  // they are kept in the order they were saved.
  s->saveChat("alice", "rewrite this");
  s->saveChat("bob", "ident");
  s->saveChat("carl", "clock");
  ASSERT_TRUE(settled());
  ASSERT_EQ(s->chat.size(), 3u);
  EXPECT_EQ(s->chat[0].sender, "mod");
  EXPECT_EQ(s->chat[0].message, "clean words");
  // The script changed only message and sender, so the time is still the number set by the
  // instance. In the third entry the script's answer turns it into text.
  EXPECT_TRUE(s->chat[0].time.isReal());
  EXPECT_EQ(s->chat[1].message, "ident");
  // The answered id 99 is ignored and is no error: the entry is kept and the server remains 7.
  EXPECT_EQ(s->id(), 7);
  EXPECT_EQ(s->chat[2].time, Value("noon"));
}

TEST_F(Events, ChatBufferKeepsAtMostMaxChatLines) {
  s->maxChatLines = 2;
  s->saveChat("a", "1");
  s->saveChat("b", "2");
  s->saveChat("c", "3");
  // No script is set yet, so the entries are in the buffer as soon as saveChat returns and the
  // loop need not run. Of three entries with room for two, the oldest is dropped.
  ASSERT_EQ(s->chat.size(), 2u);
  EXPECT_EQ(s->chat[0].message, "2");
  EXPECT_EQ(s->chat[1].message, "3");
  // With 0 nothing stays, while the script still sees every entry.
  const std::string count = tmp.sub("count");
  // Appends one line for each run, so the number of lines in the file is the number of entries the
  // script has seen.
  Global::advanced.cbServerChatMsg = script("count.sh", "#!/bin/sh\necho x >> " + count + "\n");
  s->maxChatLines = 0;
  s->saveChat("d", "4");
  s->saveChat("e", "5");
  ASSERT_TRUE(settled());
  EXPECT_TRUE(s->chat.empty());
  std::ifstream in(count);
  int n = 0;
  for (std::string l; std::getline(in, l);) ++n;
  EXPECT_EQ(n, 2);
}

}  // namespace
}  // namespace kv::test
