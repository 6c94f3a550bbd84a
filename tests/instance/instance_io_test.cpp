// The server console and its supervision: output split into lines, the
// rate window, the console line driver, the console buffer's
// masking, the input queue, the end of output, the staged stop, pid files,
// pings, crash restarts and auto-save, on real child processes.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "base/pidfile.h"

#include "instance/instance_fixture.h"
#include "support/fake_useragent.h"
#include "support/gameserver.h"
#include "support/instance_access.h"
#include "support/launchmark.h"
#include "support/wait.h"

namespace kv::test {
namespace {

// Each test works on one instance built from a database row. Tests reach into the instance's own
// members, either calling its steps directly or letting pump() drive them until a condition holds.
// What the daemon logged is compared through lines(), which hands out the lines since its last
// call. That is why a bare lines() stands before many steps: it drops earlier output so that an
// exact comparison sees just the step under test.
class Io : public InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    ASSERT_TRUE(openDb());
    row = serverRow();
    // The instance is made from the address of the fixture's row, so the row has to be read from
    // the opened database first.
    s = make(&row);
    ASSERT_TRUE(s->valid());
    // A process that ends in state "running" counts as crashed. A delay of 0 turns the automatic
    // restart off, so a test whose child ends does not get an unexpected start afterwards.
    s->crashRestartDelay = 0;
    lines();
    s->logLines.clear();
    // The rate window takes its time from this value, not from the clock, so tests can hold it
    // still or move it on.
    Global::fdMonoTime = std::chrono::steady_clock::now();
  }
  void TearDown() override {
    // The group and the single pid are both signalled, because a child attached without its own
    // session leads no group and -p would miss it. The p > 0 test matters: kill() with 0 signals
    // the test program's own group, and with -1 every process it may signal.
    for (pid_t p : started)
      if (p > 0) {
        ::kill(-p, SIGKILL);
        ::kill(p, SIGKILL);
      }
    s.reset();
    InstanceTest::TearDown();
  }

  // Starts `argv` as the start sequence does (own session, stdin a pipe,
  // stderr merged) and hands it to the instance.
  void attach(const std::vector<std::string>& argv, const std::string& cwd = "",
              bool ownSession = true) {
    SpawnOptions o;
    o.argv = argv;
    o.cwd = cwd;
    // With a session of its own the child's pid is also its process group id, so a signal to -pid
    // reaches it and its children. Passing false leaves it in the test's group; a signal to -pid
    // then finds no group and fails, which some stop tests rely on.
    o.setsid = ownSession;
    o.in = Stdio::Pipe;
    o.out = Stdio::Pipe;
    o.err = Stdio::Stdout;
    Process p = Process::spawn(o);
    // The pid is noted before the move, since the Process object belongs to the instance
    // afterwards.
    started.push_back(p.pid());
    s->attachProcess(std::move(p));
  }

  // Returns the console buffer without the first 15 characters of each entry, so that tests
  // compare just the source tag and the text. An entry shorter than that would make substr throw.
  std::vector<std::string> buffer() const {
    std::vector<std::string> out;
    for (const std::string& l : s->logLines) out.push_back(l.substr(15));
    return out;
  }

  Row row;
  MinecraftInstance::Ptr s;
  // Children to kill in TearDown. attach() adds its own; a test that spawns a process directly has
  // to add the pid itself.
  std::vector<pid_t> started;
};

// Whether process `pid` runs program `comm` (its name as /proc shows it),
// waiting until it does (a shell that execs it becomes it).
bool runs(pid_t pid, const std::string& comm) {
  // The file is opened anew on each try, because the name changes when the process execs. A
  // missing entry makes getline fail and counts as "not yet". The kernel cuts these names to 15
  // characters, so a longer comm would never match.
  return waitUntil([&] {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    return std::getline(in, name) && name == comm;
  });
}

// --- the split ---

struct SplitCase {
  const char* name;
  // The pieces in which the text arrives, one per read. The instance is asked for lines after each
  // piece, so a line may be completed by a later one.
  std::vector<std::string> chunks;
  std::vector<std::string> lines;
  // What has to remain in the pending data after the last piece: the start of a line whose end has
  // not arrived.
  std::string rest;
  // The value for followLog. When set, further characters end a line as well, such as NEL, U+2028
  // and the vertical tab; on a pipe they stay part of the text.
  bool text = false;
};

// Text is handed out up to its last LF, and a CR before that point splits too. For "cr lf across
// reads", the first read gives "a" and keeps "b" CR; the second makes that "b" CR LF "c" LF, which
// gives "b" and "c" with no empty line between them. Had the CR ended the line at once, the LF at
// the start of the next read would have produced an extra empty line.
TEST_F(Io, SplitTable) {
  const std::vector<SplitCase> cases = {
      {"no line end", {"abc"}, {}, "abc"},
      {"two reads", {"abc", "def\n"}, {"abcdef"}, ""},
      {"crlf", {"a\r\nb\n"}, {"a", "b"}, ""},
      {"cr inside", {"a\rb\nc"}, {"a", "b"}, "c"},
      {"empty line", {"a\n\nb\n"}, {"a", "", "b"}, ""},
      {"cr held until lf", {"x\ry", "\n"}, {"x", "y"}, ""},
      // A CR ending a read stays: "b" CR | "c" LF gives b and c.
      {"cr ending a read", {"a\nb\r", "c\n"}, {"a", "b", "c"}, ""},
      {"cr lf across reads", {"a\nb\r", "\nc\n"}, {"a", "b", "c"}, ""},
      {"follower nel",
       {"a\xC2\x85"
        "b\xE2\x80\xA8"
        "c\x0B"
        "d\n"},
       {"a", "b", "c", "d"},
       "",
       true},
      {"pipe keeps nel",
       {"a\xC2\x85"
        "b\n"},
       {"a\xC2\x85"
        "b"},
       ""},
  };
  // getLines() returns nothing without a process, so a silent one is attached while the test fills
  // the pending data itself.
  attach({"sleep", "30"});
  // Each case into fresh strings, and into the strings of the batch before
  // (as the line driver reuses them), which hold longer text than any line.
  for (const bool reuse : {false, true}) {
    for (const SplitCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (reuse ? " (reused strings)" : ""));
      s->data.clear();
      s->followLog = c.text;
      std::vector<std::string> got;
      // Three strings of 40 characters stand for an earlier batch. Leftover '#' would show if a
      // line were written over a string without shortening it. The "follower nel" case yields four
      // lines from one piece, so the vector must also be able to grow.
      std::vector<std::string> room(3, std::string(40, '#'));
      for (const std::string& chunk : c.chunks) {
        s->data += chunk;
        if (reuse) {
          // The return value says how many entries at the front are valid. Entries behind them may
          // still hold older text, so the vector's size must not be used.
          const std::size_t n = s->getLines(room);
          got.insert(got.end(), room.begin(), room.begin() + static_cast<long>(n));
        } else {
          for (auto& l : s->getLines()) got.push_back(l);
        }
      }
      EXPECT_EQ(got, c.lines);
      EXPECT_EQ(s->data, c.rest);
    }
  }
  s->followLog = false;
}

TEST_F(Io, AnUnfinishedLineIsBoundedAt64KiB) {
  attach({"sleep", "30"});
  // 70 KiB are 71680 bytes without a line end. One line of kMaxPendingLine bytes is cut off the
  // front and the remainder stays pending: with 65536, that is 6144 bytes.
  s->data = std::string(70 * 1024, 'x');
  auto got = s->getLines();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].size(), MinecraftInstance::kMaxPendingLine);
  EXPECT_EQ(s->data.size(), 70 * 1024 - MinecraftInstance::kMaxPendingLine);
}

// Without a process the pending text is neither split nor dropped, and the descriptor reads as -1.
TEST_F(Io, NoProcessNoLines) {
  s->data = "a\nb\n";
  EXPECT_TRUE(s->getLines().empty());
  EXPECT_EQ(s->data, "a\nb\n");
  EXPECT_EQ(s->fileno(), -1);
}

// --- the rate window and the interim driver ---

TEST_F(Io, RateLimitShowsThirtyAndReportsTheSkipped) {
  // lineCount counts all lines of the window, shown or not, so it reaches 45 while the buffer
  // stops at 30. The clock is held at t0 in the loop; otherwise a slow child could reach a second
  // window and the count would start again. The shell ends in a sleep, so its output stays open
  // and no end-of-output handling mixes in.
  s->rateLimit_ = 30;
  s->setState("running");
  attach({"sh", "-c", "for i in $(seq 1 45); do echo \"line$i\"; done; exec sleep 30"});
  const auto t0 = std::chrono::steady_clock::now();
  int got = 0;
  const auto end = t0 + std::chrono::seconds(20);
  while (s->lineCount < 45 && std::chrono::steady_clock::now() < end) {
    pollfd p{s->fileno(), POLLIN, 0};
    ::poll(&p, 1, 50);
    Global::fdMonoTime = t0;  // one window
    s->parseLines();
    ++got;
  }
  ASSERT_EQ(s->lineCount, 45);
  auto shown = buffer();
  ASSERT_EQ(shown.size(), 30u);
  EXPECT_EQ(shown.front(), "[Server] INFO line1");
  EXPECT_EQ(shown.back(), "[Server] INFO line30");
  // The skipped lines are reported when a later parseLines() finds the window over, even with no
  // new output: 45 - 30 = 15. The count then returns to 0.
  Global::fdMonoTime = t0 + std::chrono::seconds(2);
  s->parseLines();
  EXPECT_EQ(buffer().back(), "[Kestrovane] Skipped 15 lines due to rate limit (30/s)");
  EXPECT_EQ(s->lineCount, 0);
}

TEST_F(Io, ManyMegabytesOnBothStreamsEveryLineOneCrashCheck) {
  // With a limit of 0 no line is skipped, which the exact count at the end depends on.
  s->rateLimit_ = 0;
  s->setState("running");
  // The console buffer keeps 1 MiB: every line is counted in the daemon log.
  Global::logServerConsole = "always";
  // 5 MB on each stream, 100-byte lines.
  attach({"sh", "-c",
          "l=$(printf '%099d' 0); i=0; while [ $i -lt 50000 ]; do echo \"$l\"; echo \"$l\" >&2; "
          "i=$((i+1)); done"});
  s->readStdoutBytes = 65536;
  // The loop writes 50000 lines to each stream and both share one pipe, so 100000 lines have to
  // arrive. Waiting for the process to be gone, not just for its output to end, means the crash
  // check has run before the log is counted.
  ASSERT_TRUE(pump([&] { return !s->hasProcess(); }, std::chrono::seconds(120)));
  int served = 0;
  int shutDown = 0;
  for (const std::string& l : lines()) {
    if (l.find("[Server] INFO 0000") != std::string::npos) ++served;
    if (l.find("Server shut down (running)") != std::string::npos) ++shutDown;
  }
  EXPECT_EQ(served, 100000);
  EXPECT_EQ(shutDown, 1);
  EXPECT_EQ(s->state(), "stopped");
}

// The console buffer receives the line in all cases; the mode decides just about the copy in the
// daemon log. "startup" copies in state "starting", "running" in state "running", "always" in
// both. The line also shows the rewriting: the server's own time is cut and "[Server
// thread/INFO]:" becomes "Server thread/INFO".
TEST_F(Io, LogServerConsoleByModeAndState) {
  attach({"sleep", "30"});
  struct Case {
    const char* mode;
    const char* state;
    bool copied;
  };
  const std::vector<Case> cases = {
      {"always", "running", true},  {"startup", "starting", true},  {"startup", "running", false},
      {"running", "running", true}, {"running", "starting", false}, {"never", "running", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + "/" + c.state);
    Global::logServerConsole = c.mode;
    s->setState(c.state);
    s->logLines.clear();
    s->parseLine("[10:00:00] [Server thread/INFO]: Loading properties");
    EXPECT_EQ(buffer(),
              (std::vector<std::string>{"[Server] Server thread/INFO Loading properties"}));
    EXPECT_EQ(lines(), c.copied
                           ? std::vector<std::string>{"INFO server 7: [Server] Server thread/INFO "
                                                      "Loading properties"}
                           : std::vector<std::string>{});
  }
}

TEST_F(Io, GameServerStartsIsRecognisedTakesCommandsAndCrashes) {
  Global::logServerConsole = "always";
  s->setState("starting");
  s->lock = std::make_shared<BaseDirLock>();
  s->lock->lock();
  s->holdsBaseDirLock = true;  // only the holder releases it
  attach(gameServerCommand(), tmp.path());
  // The state changes from "starting" to "running" when the game server's "Done" line is
  // recognised in its output. The base directory lock is given up on the same occasion, so other
  // servers do not wait for this one's whole run.
  ASSERT_TRUE(pump([&] { return s->state() == "running"; })) << testing::PrintToString(buffer());
  EXPECT_FALSE(s->lock->isLocked());
  bool startup = false, props = false;
  for (const std::string& l : buffer()) {
    // The console gets a "Startup Done (" line in place of the raw one, and the loop checks that
    // the raw form appears nowhere.
    if (l.rfind("[Server] Startup Done (", 0) == 0) startup = true;
    if (l == "[Server] Server thread/INFO Loading properties") props = true;
    EXPECT_EQ(l.find("]: Done ("), std::string::npos) << "the start-up line is not shown";
  }
  EXPECT_TRUE(startup);
  EXPECT_TRUE(props);
  // The save-complete block takes the answer and announces the save.
  s->command("save-all");
  ASSERT_TRUE(pump([&] {
    for (const std::string& l : buffer())
      if (l == "[Server] Server thread/INFO [Server] World saved.") return true;
    return false;
  }));
  lines();
  // The process now ends while the state is still "running", which makes it a crash. With the
  // fixture's delay of 0 it is logged as such and not restarted.
  s->command("test-crash");
  ASSERT_TRUE(pump([&] { return !s->hasProcess(); }));
  const auto l = lines();
  EXPECT_NE(std::find(l.begin(), l.end(), "INFO server 7: Server shut down (running)"), l.end());
  EXPECT_NE(std::find(l.begin(), l.end(), "INFO server 7: Not restarting crashed server."),
            l.end());
  EXPECT_EQ(s->state(), "stopped");
}

TEST_F(Io, NoNewlineOutputIsPassedOnAtTheEnd) {
  s->setState("stopping");
  attach({"printf", "last words"});
  // Read before the output ends, because fileno() is -1 afterwards and the closed number could not
  // be looked up among the calls.
  const int out = s->fileno();
  ASSERT_TRUE(pump([&] { return s->fileno() < 0; }));
  // At the end of the output its closed descriptor leaves the poller at once.
  EXPECT_EQ(
      std::count(host.calls.begin(), host.calls.end(), "pollUnregister " + std::to_string(out)), 1);
  ASSERT_TRUE(pump([&] { return !s->hasProcess(); }));
  // The text has no line end, so splitting alone would leave it pending for good. The end of the
  // output passes it on as a last line and empties the pending data.
  EXPECT_EQ(buffer().front(), "[Server] INFO last words");
  EXPECT_TRUE(s->data.empty());
}

// --- the console buffer ---

TEST_F(Io, LogMasksPathsAndTheContainerAddress) {
  Global::Settings st = Global::current();
  st.baseDir = "/opt/panel";
  Global::apply(st);
  s->svDir_ = "/opt/panel/servers/server5";
  s->log(logging::INFO, "/opt/panel/servers/server5/world and /opt/panel/servers/server6/world");
  // The server's own directory has to be cut before the base directory. The other way round, the
  // first path would come out as "/servers/server5/world". The second path belongs to another
  // server and loses just the base directory.
  EXPECT_EQ(buffer().back(), "[Kestrovane] /world and /servers/server6/world");
  s->dockerEnabled = true;
  s->dockerIp = "10.1.2.3";
  s->ip = Value("0.0.0.0");
  s->log(logging::INFO, "bound to 0.0.0.0:25565");
  // With a container in use, the wildcard address the server binds to is shown as the container's
  // address. Turning dockerMaskIp off leaves the text as it is.
  EXPECT_EQ(buffer().back(), "[Kestrovane] bound to 10.1.2.3:25565");
  s->dockerMaskIp = false;
  s->log(logging::INFO, "bound to 0.0.0.0:25565");
  EXPECT_EQ(buffer().back(), "[Kestrovane] bound to 0.0.0.0:25565");
  s->log(logging::INFO, "bad \xff byte");
  // 0xFF cannot occur in UTF-8, so it is replaced by U+FFFD, whose encoding is EF BF BD. The
  // buffer thus holds valid text whatever bytes a message carries.
  EXPECT_EQ(buffer().back(), "[Kestrovane] bad \xEF\xBF\xBD byte");
  lines();
  // The third argument keeps the message out of the daemon log; the console buffer still receives
  // it, masked as usual.
  s->log(logging::INFO, "/opt/panel/x", true);
  EXPECT_TRUE(lines().empty());
  EXPECT_EQ(buffer().back(), "[Kestrovane] /x");
}

TEST_F(Io, WithoutServerDirectoryTheServersDirectoryIsCut) {
  s->svDir_.clear();
  s->log(logging::INFO, serversDir() + "/a");
  EXPECT_EQ(buffer().back(), "[Kestrovane] /a");
}

// --- input ---

TEST_F(Io, AStalledChildIsRegisteredAndTheNextProcessStillGetsInput) {
  s->setState("running");
  attach({"sleep", "30"});
  const std::string big(1000, 'x');
  int sent = 0;
  // The child never reads its input, so the pipe fills up and a write is refused. The instance
  // then asks the poller to report when the descriptor is writable. The bound of 1000 sends, about
  // 1 MB, keeps the loop from running on if that never happens.
  while (!s->regOut && sent < 1000) {
    s->_send(big);
    ++sent;
  }
  ASSERT_TRUE(s->regOut);
  // Kept for the later check: once the process is let go, its descriptor number can no longer be
  // asked for.
  const int inFd = s->process->stdinFd();
  EXPECT_NE(std::find(host.calls.begin(), host.calls.end(),
                      "pollRegisterOut " + std::to_string(inFd) + " 7"),
            host.calls.end());
  EXPECT_GE(s->sendFailures, 1);
  // The server is stopped after its input stalled.
  ::kill(-s->pid, SIGKILL);
  // The child is reaped here, so stop() meets a process that has already ended. It still has to
  // remove the writability registration, or the poller would keep a closed descriptor, whose
  // number the next process may be given.
  s->process->wait();
  s->setState("stopping");
  s->stop();
  EXPECT_FALSE(s->regOut);
  EXPECT_NE(
      std::find(host.calls.begin(), host.calls.end(), "pollUnregister " + std::to_string(inFd)),
      host.calls.end());
  // Its successor reads: the queue drains and the registration goes.
  host.calls.clear();
  s->setState("running");
  attach({"sh", "-c", "exec cat > /dev/null"});
  // 200 commands of 1001 bytes with their line ends are far more than a usual pipe holds, so some
  // may have to wait in the queue. Whether or not that happens, both queue and registration must
  // be gone at the end.
  for (int i = 0; i < 200; ++i) s->_send(big);
  ASSERT_TRUE(pump([&] { return s->dataOut.empty(); }));
  EXPECT_FALSE(s->regOut);
}

TEST_F(Io, QueueLimitWarns) {
  s->cmdQueueLimit = 2;
  attach({"sleep", "30"});
  s->dataOut = {"a\n", "b\n"};
  // With a registration pending, _send() leaves the two queued commands where they are. The queue
  // therefore stays at its limit of 2 and the third command is refused with false.
  s->regOut = true;  // pretend a registration is pending
  EXPECT_FALSE(s->_send("third"));
  EXPECT_EQ(lines().back(),
            "WARNING server 7: Command queue limit reached (2), not sending: third");
}

TEST_F(Io, NoSpaceOnTheInputHalvesTheWriteThenWaitsForWritability) {
  s->setState("running");
  attach({"sleep", "30"});
  // The input descriptor now refuses every write with ENOSPC.
  UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full);
  const int inFd = s->process->stdinFd();
  // dup2 puts /dev/full under the number the process object already holds, so the instance writes
  // to it without noticing the exchange.
  ASSERT_EQ(::dup2(full.get(), inFd), inFd);
  lines();
  const std::string cmd(3000, 'x');
  // Accepted means queued, not written, so the result is true although no byte went out. However
  // many smaller writes were tried, they count as one failure, and the whole command of 3001 bytes
  // with its line end stays at the front of the queue.
  EXPECT_TRUE(s->_send(cmd));
  EXPECT_TRUE(s->regOut);
  EXPECT_EQ(s->sendFailures, 1);
  ASSERT_EQ(s->dataOut.size(), 1u);
  EXPECT_EQ(s->dataOut.front(), cmd + "\n") << "nothing lost";
  EXPECT_EQ(host.calls.back(), "pollRegisterOut " + std::to_string(inFd) + " 7");
  // A full input is treated as a passing state, so no write error may be logged.
  for (const std::string& l : lines()) EXPECT_EQ(l.find("Error writing"), std::string::npos) << l;
}

TEST_F(Io, ClosedInputWhileRunningIsACrashWhileStoppingSilent) {
  s->setState("running");
  attach({"sh", "-c", "exec 0<&-; exec sleep 30"});
  // The shell has to be past closing its input. Before that the pipe still has a reader, so the
  // write would succeed and the test would see no failure.
  ASSERT_TRUE(runs(s->pid, "sleep")) << "the shell closed its input and became sleep";
  lines();
  EXPECT_FALSE(s->_send("list"));
  auto l = lines();
  EXPECT_NE(std::find(l.begin(), l.end(), "INFO server 7: Server has closed unexpectedly"),
            l.end());
  // The crash check found the process still there: the staged stop began.
  EXPECT_NE(std::find(l.begin(), l.end(), "INFO server 7: Stopping server!"), l.end());
  EXPECT_EQ(s->state(), "stopping");

  // The same failed write during a stop is expected, so it causes no crash report. The first child
  // is still alive at this point; TearDown ends it.
  s->setState("stopping");
  attach({"sh", "-c", "exec 0<&-; exec sleep 30"});
  ASSERT_TRUE(runs(s->pid, "sleep")) << "the shell closed its input and became sleep";
  lines();
  EXPECT_FALSE(s->_send("list"));
  for (const auto& x : lines()) EXPECT_EQ(x.find("closed unexpectedly"), std::string::npos);
  // The command stays queued although sending failed. It is alone there: nothing meant for the
  // first process was carried over to the second.
  EXPECT_EQ(s->dataOut.size(), 1u);
}

// command() treats "stop" itself as a request for the staged stop, with leading blanks and further
// words allowed, but not "STOP" or the longer word "stopping". Each CR and LF inside a command
// becomes a blank, since a line end reaching the server would split it into several commands.
TEST_F(Io, ConsoleWords) {
  s->setState("running");
  attach({"sh", "-c", "exec cat > /dev/null"});
  struct Case {
    const char* cmd;
    const char* sent;  // nullptr: intercepted
  };
  const std::vector<Case> cases = {
      // Not intercepted (case matters), but its word is mapped: the keys of
      // section `commands` compare in lower case and the fixture maps stop.
      {"STOP", "stop"},
      {"stopping", "stopping"},
      {"two\rlines\nhere", "two lines here"},
      {"say hi", "say hi"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd);
    lines();
    s->command(c.cmd);
    EXPECT_EQ(lines(), std::vector<std::string>{std::string("DEBUG server 7: Sending command to "
                                                            "server: ") +
                                                c.sent});
  }
  // While the instance is quitting, a command is dropped with a debug line that quotes it.
  s->quitting_ = true;
  s->command("list");
  EXPECT_EQ(lines(),
            std::vector<std::string>{"DEBUG server 7: Server shutting down, ignoring command "
                                     "\"list\""});
  s->quitting_ = false;
  lines();
  s->command("   stop now");  // the staged stop, which sends its own two commands
  EXPECT_EQ(s->state(), "stopping");
  EXPECT_EQ(lines(),
            (std::vector<std::string>{"INFO server 7: Stopping server!",
                                      "DEBUG server 7: Sending command to server: save-all",
                                      "DEBUG server 7: Sending command to server: stop"}));
}

// --- supervision ---

bool contains(const std::vector<std::string>& v, const std::string& x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

struct Escalation {
  const char* name;
  // Options for the fake game server that make it ignore one or both of the gentler stages.
  std::vector<std::string> flags;
  std::vector<std::string> expected;  // in order, among the log lines
};

// The stop waits are short, so a server that ignores the stop command soon gets the TERM signal.
// The longer wait after TERM leaves a server that obeys it time to end before KILL would follow.
TEST_F(Io, EscalationTable) {
  Global::advanced.serverStopWaitTime = 100;
  Global::advanced.serverStopRetries = 2;
  Global::advanced.serverTermWaitTime = 3000;
  Global::advanced.serverKillWaitTime = 1000;
  const std::vector<Escalation> cases = {
      {"plain", {}, {"INFO server 7: Stopping server!", "INFO server 7: Server stopped"}},
      {"ignores stop",
       {"--ignore-stop"},
       {"INFO server 7: Stopping server!", "WARNING server 7: Terminating server via signal",
        "INFO server 7: Server stopped"}},
      {"ignores stop and TERM",
       {"--ignore-stop", "--ignore-sigterm"},
       {"INFO server 7: Stopping server!", "WARNING server 7: Terminating server via signal",
        "WARNING server 7: Forcefully killing server", "INFO server 7: Server stopped"}},
  };
  for (const Escalation& c : cases) {
    SCOPED_TRACE(c.name);
    s->setState("starting");
    attach(gameServerCommand(c.flags), tmp.path());
    ASSERT_TRUE(pump([&] { return s->state() == "running"; }));
    // Kept because the instance's pid is back at 0 once the server has stopped, and the group is
    // still to be checked.
    const pid_t pgid = s->pid;
    // attach() writes no pid file, so the test does, to see that the stop removes it.
    writePidFile(s->pidFile, pgid);
    lines();
    s->stop(true);
    EXPECT_EQ(s->state(), "stopping");
    ASSERT_TRUE(pump([&] { return s->state() == "stopped"; }, std::chrono::seconds(30)));
    std::vector<std::string> got;
    // Besides the expected lines, every escalation line is collected. A TERM sent to the "plain"
    // server would therefore appear in the list and fail the comparison, not be filtered out.
    for (const std::string& l : lines())
      if (contains(c.expected, l) || l.find("Terminating") != std::string::npos ||
          l.find("Forcefully") != std::string::npos)
        got.push_back(l);
    EXPECT_EQ(got, c.expected);
    EXPECT_FALSE(s->hasProcess());
    EXPECT_EQ(s->pid, 0);
    EXPECT_FALSE(std::filesystem::exists(s->pidFile));
    // Signal 0 delivers nothing and just asks whether the group still has members.
    EXPECT_NE(::kill(-pgid, 0), 0) << "nothing is left in the server's group";
  }
}

// The end of the server's output during a later stop stage leaves the stage
// where it is: no stage passed runs again (no second TERM, no TERM after
// KILL); the process's own end ends the stop. The child ignores TERM, closes
// its output once the stage is reached (the test's trigger file) and lives
// on; without a session of its own no group signal reaches it, so the KILL
// stage is reached with it still running.
struct OutputEndsFirst {
  const char* name;
  bool ownSession;
  const char* stage;
  std::vector<std::string> expected;  // the stop's stage lines, in order
};

TEST_F(Io, OutputEndingBeforeTheProcessKeepsTheStopStage) {
  Global::advanced.serverStopWaitTime = 50;
  Global::advanced.serverStopRetries = 1;
  Global::advanced.serverTermWaitTime = 60000;
  Global::advanced.serverKillWaitTime = 60000;
  const std::vector<OutputEndsFirst> cases = {
      {"while terminating",
       true,
       "terminating",
       {"INFO server 7: Stopping server!", "WARNING server 7: Terminating server via signal",
        "INFO server 7: Server stopped"}},
      {"while killing",
       false,
       "killing",
       {"INFO server 7: Stopping server!", "WARNING server 7: Terminating server via signal",
        "WARNING server 7: Forcefully killing server", "INFO server 7: Server stopped"}},
  };
  for (const OutputEndsFirst& c : cases) {
    SCOPED_TRACE(c.name);
    // Without its own session the child gets no TERM, and the short wait moves the stop on to
    // "killing" by itself. The first case needs the long wait so that it stays in "terminating".
    // The change is not undone, so a case that needs the long wait must come before this one.
    if (!c.ownSession) Global::advanced.serverTermWaitTime = 50;
    const std::string trigger = tmp.sub(std::string("close-") + c.stage);
    s->setState("running");
    // An ignored signal stays ignored across exec, so the final sleep ignores TERM like the shell
    // did. Both output descriptors have to be closed, because they lead to the same pipe and
    // either would keep it open.
    attach({"sh", "-c",
            "trap '' TERM; echo up; while [ ! -e '" + trigger +
                "' ]; do sleep 0.02; done; exec >&- 2>&-; exec sleep 60"},
           "", c.ownSession);
    const pid_t child = s->pid;
    lines();
    s->stop(true);
    std::vector<std::string> seen;
    // lines() hands out each line once, so everything read while waiting is gathered in seen.
    // Otherwise the comparison at the end would lack the lines that the waiting had used up.
    const auto logged = [&](const std::string& line) {
      for (std::string& l : lines()) seen.push_back(std::move(l));
      return contains(seen, line);
    };
    ASSERT_TRUE(pump([&] { return s->state() == c.stage; })) << s->state();
    // The file is created once the stage has been reached, which fixes the order: first the stage,
    // then the end of the output, then the end of the process.
    std::ofstream(trigger) << "";
    ASSERT_TRUE(pump([&] {
      return logged("INFO server 7: Server shut down (" + std::string(c.stage) + ")");
    })) << "the output ended";
    EXPECT_EQ(s->state(), c.stage) << "the stage stays where it was";
    EXPECT_TRUE(s->hasProcess());
    ::kill(child, SIGKILL);
    // The current stage would wait 60000 before moving on, so reaching "stopped" here is due to
    // the process's end and not to the timer.
    ASSERT_TRUE(pump([&] { return s->state() == "stopped"; }));
    // Called just to gather the last lines; its result does not matter.
    logged("");
    std::vector<std::string> got;
    for (const std::string& l : seen)
      if (contains(c.expected, l) || l.find("Terminating") != std::string::npos ||
          l.find("Forcefully") != std::string::npos)
        got.push_back(l);
    EXPECT_EQ(got, c.expected);
  }
}

TEST_F(Io, KillGoesStraightToKill) {
  Global::advanced.serverKillWaitTime = 1000;
  s->setState("running");
  attach({"sleep", "30"});
  // A stop() that arrives while TERM is already being waited for skips the rest of that wait and
  // goes on to KILL.
  s->setState("terminating");
  lines();
  s->stop();
  EXPECT_EQ(s->state(), "killing");
  ASSERT_TRUE(pump([&] { return s->state() == "stopped"; }));
  const auto l = lines();
  EXPECT_EQ(l.front(), "WARNING server 7: Forcefully killing server");
  EXPECT_TRUE(contains(l, "INFO server 7: Server stopped"));
}

TEST_F(Io, GiveUpWhenGroupSignalsFail) {
  Global::advanced.serverStopWaitTime = 50;
  // With no retries, the stop timer's first step already leads to TERM. Each later wait is 50, so
  // the whole sequence down to giving up passes quickly.
  Global::advanced.serverStopRetries = 0;
  Global::advanced.serverTermWaitTime = 50;
  Global::advanced.serverKillWaitTime = 50;
  Global::advanced.serverFailWaitTime = 50;
  s->setState("running");
  // Both signals go to the group -pid, which does not exist here, so both fail while the child
  // lives on. The stop must still come to an end: it warns with the pid and sets the state to
  // "stopped".
  attach({"sleep", "30"}, "", false);  // no session of its own: no group to signal
  const pid_t child = s->pid;
  lines();
  s->stop();
  ASSERT_TRUE(pump([&] { return s->state() == "stopped"; }));
  const auto l = lines();
  bool term = false, kill = false;
  for (const auto& x : l) {
    if (x.rfind("ERROR server 7: TERM signal could not be sent: ", 0) == 0) term = true;
    if (x.rfind("ERROR server 7: KILL signal could not be sent: ", 0) == 0) kill = true;
  }
  EXPECT_TRUE(term);
  EXPECT_TRUE(kill);
  EXPECT_TRUE(
      contains(l, "WARNING server 7: Failed to kill server! (PID: " + std::to_string(child) +
                      ") It might have been shut down in the mean time, otherwise please "
                      "try to end it manually."));
  EXPECT_TRUE(contains(l, "INFO server 7: Server stopped"));
  // The child is handed to the reaper, which reaps it once it ends.
  ::kill(child, SIGKILL);
  EXPECT_TRUE(waitUntil([] { return pendingOrphans() == 0; })) << pendingOrphans();
  // Signal 0 still succeeds for a zombie, so a failure shows that the child was really reaped.
  EXPECT_NE(::kill(child, 0), 0) << "reaped, no zombie left";
}

TEST_F(Io, WrongStateIsWarned) {
  attach({"sleep", "30"});
  // A state that stop() does not know leads to a warning and no stop. The state is put back to
  // "running".
  s->setState("odd");
  lines();
  s->stop();
  EXPECT_EQ(lines(), std::vector<std::string>{"WARNING server 7: Server in wrong state! (odd)"});
  EXPECT_EQ(s->state(), "running");
}

TEST_F(Io, PidFileTable) {
  // "0", "-1" and "1" are numbers but no usable pids: kill() takes 0 and -1 as whole sets of
  // processes, and 1 is the init process. Such a file is removed, so it is not met again at the
  // next check.
  const std::vector<std::string> invalid = {"", "abc", "12.5", "0", "-1", "1"};
  for (const std::string& text : invalid) {
    SCOPED_TRACE(text);
    std::ofstream(s->pidFile) << text;
    s->pid = 0;
    s->setState("stopped");
    lines();
    EXPECT_FALSE(s->_pidRunning());
    EXPECT_EQ(lines(),
              std::vector<std::string>{"INFO server 7: pid file does not contain a valid pid"});
    EXPECT_FALSE(std::filesystem::exists(s->pidFile));
    EXPECT_EQ(s->pid, 0);
  }
  // Missing.
  EXPECT_FALSE(s->_pidRunning());
  // A live process launched as the server that started before its file was
  // written.
  SpawnOptions o;
  o.argv = {"sleep", "30"};
  o.setsid = true;
  // The process carries the mark of server 7 in its environment, and recordLaunch() notes the
  // launch. Together with the directory and the file's age these make it recognisable as this
  // server's process; a matching pid alone is not enough.
  o.env = launchedAs(7);
  std::filesystem::create_directories(s->svDir());
  o.cwd = s->svDir();
  recordLaunch(7);
  Process live = Process::spawn(o);
  started.push_back(live.pid());
  // The mark has to be readable from outside before the check, or the process would look like a
  // stranger's.
  ASSERT_TRUE(waitEnvironmentShown(live.pid()));
  std::ofstream(s->pidFile) << live.pid() << "\n";
  EXPECT_TRUE(s->_pidRunning());
  EXPECT_EQ(s->pid, live.pid());
  // The process was found through its file and not started by this instance. It is taken over as a
  // server still to be stopped, so the state changes from "stopped" to "stopping".
  EXPECT_EQ(s->state(), "stopping");
  // The second call probes the adopted pid and reads nothing.
  std::filesystem::remove(s->pidFile);
  EXPECT_TRUE(s->_pidRunning());
  // Gone: the file goes, pid back to 0.
  std::ofstream(s->pidFile) << live.pid();
  live.kill();
  // Reaping matters: until then the pid still exists as a zombie and would answer a probe.
  live.wait();
  EXPECT_FALSE(s->_pidRunning());
  EXPECT_EQ(s->pid, 0);
  EXPECT_FALSE(std::filesystem::exists(s->pidFile));
  // A pid given out again to a process that is not the recorded launch's
  // (here without a mark, and newer than its file): stale, never signalled.
  o.env = launchedAs(0);
  Process newer = Process::spawn(o);
  started.push_back(newer.pid());
  std::ofstream(s->pidFile) << newer.pid();
  // Dating the file one hour back makes it older than the process it names. That process cannot be
  // the one the file was written for, so the file is stale, while process and state are left
  // alone.
  const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
  std::filesystem::last_write_time(s->pidFile, old);
  s->setState("running");
  EXPECT_FALSE(s->_pidRunning());
  EXPECT_FALSE(std::filesystem::exists(s->pidFile));
  EXPECT_TRUE(newer.running());
  EXPECT_EQ(s->state(), "running");
  // failkill: not running, the file left alone.
  std::ofstream(s->pidFile) << newer.pid();
  s->setState("failkill");
  EXPECT_FALSE(s->_pidRunning());
  EXPECT_TRUE(std::filesystem::exists(s->pidFile));
}

TEST_F(Io, DelPidInAnUnwritableDirectoryIsLogged) {
  if (::geteuid() == 0) {
    // Root may remove anything; make the path a directory instead.
    std::filesystem::create_directories(s->pidFile + "/x");
  } else {
    std::ofstream(s->pidFile) << 5;
    // Deleting a file needs write permission on its directory, not on the file, so that is what is
    // taken away.
    std::filesystem::permissions(
        serversDir(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  }
  lines();
  s->_delPid();
  const auto l = lines();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].rfind("ERROR server 7: Failed to delete PID file! Please delete it manually and "
                       "make sure the process is not running anymore. Message: ",
                       0),
            0u);
  // Permission is given back at once, or the cleanup of the test's files would fail as well.
  std::filesystem::permissions(serversDir(), std::filesystem::perms::owner_all);
  std::filesystem::remove_all(s->pidFile);
}

TEST_F(Io, CrashRestartDelays) {
  struct Case {
    std::int64_t delay;
    const char* message;
    double armed;  // the stop callback timer's interval; 0: no callback
  };
  // The message shows whole seconds, rounded down: 2500 gives 2 and 300 gives 0. The timer itself
  // is never set below 500, so 300 becomes 500. A delay of 0 means no restart, hence no callback
  // and no timer.
  const std::vector<Case> cases = {
      {2500, "INFO server 7: Restarting crashed server in 2 seconds", 2500},
      {300, "INFO server 7: Restarting crashed server in 0 seconds", 500},
      {0, "INFO server 7: Not restarting crashed server.", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.delay);
    s->crashRestartDelay = c.delay;
    s->setStopCB(nullptr);
    s->setState("running");
    attach({"true"});
    lines();
    ASSERT_TRUE(pump([&] { return !s->hasProcess(); }));
    const auto l = lines();
    EXPECT_TRUE(contains(l, "INFO server 7: Server shut down (running)"));
    EXPECT_TRUE(contains(l, c.message));
    EXPECT_EQ(s->state(), "stopped");
    EXPECT_EQ(s->stopCallback != nullptr, c.armed != 0);
    if (c.armed != 0) {
      EXPECT_TRUE(s->stopCBTimer->started());
      EXPECT_EQ(s->stopCBTimer->interval(), c.armed);
      // Stopped before the next case, whose pump() might otherwise run the restart armed here.
      s->stopCBTimer->stop();
    }
  }
}

// The crash check during a stop, the process still running: a stop that
// polls polls once more; a later stage stays, its signal not sent again.
TEST_F(Io, CrashCheckDuringAStopLetsItGoOn) {
  Global::advanced.serverStopRetries = 30;
  for (const char* stage : {"stopping", "terminating", "killing"}) {
    SCOPED_TRACE(stage);
    attach({"sleep", "30"});
    s->setState(stage);
    // The count stands at the limit of 30. The check lowers it to 29 and the stop's own poll
    // raises it to 30 again, so the stop asks once more before it moves on to TERM. In the later
    // stages the count is not touched.
    s->stoppingPolls = 30;
    lines();
    EXPECT_FALSE(s->checkCrashed());
    EXPECT_EQ(s->state(), stage);
    // Polling: one below the limit, then counted up again by the stop's poll.
    EXPECT_EQ(s->stoppingPolls, 30);
    for (const std::string& l : lines()) {
      EXPECT_EQ(l.find("Terminating"), std::string::npos) << l;
      EXPECT_EQ(l.find("Forcefully"), std::string::npos) << l;
    }
  }
}

TEST_F(Io, PingCycle) {
  s->setState("running");
  s->pingInterval = 1000;
  s->pingTimeout = 200;
  s->allowTimeouts = 1;
  attach({"sh", "-c", "exec cat > /dev/null"});
  lines();
  // A ping sends "list" and waits for an answer, with the timer set to the timeout but at least
  // 500: 200 becomes 500. A ping() that finds this wait still open counts a timeout and sends
  // nothing; the following one sends again.
  s->ping();
  EXPECT_TRUE(s->waitPong);
  EXPECT_EQ(lines(), (std::vector<std::string>{"DEBUG server 7: Sending ping to server",
                                               "DEBUG server 7: Sending command to server: list"}));
  EXPECT_EQ(s->pingTimer->interval(), 500);  // at least 500
  s->ping();                                 // no answer
  EXPECT_EQ(lines(),
            std::vector<std::string>{"WARNING server 7: Ping timeout! Allowing timeout 1 of 1"});
  s->ping();
  s->pong();
  s->checkPong();  // answered: the cycle ends with the interval
  EXPECT_FALSE(s->waitPong);
  EXPECT_EQ(s->timeoutCount, 0);
  EXPECT_EQ(s->pingTimer->interval(), 1000);
  s->ping();
  s->ping();
  // One timeout is allowed and one is now counted. The next pair of calls sends a ping and finds
  // it unanswered, which exceeds the allowance: the server is stopped with a callback in place to
  // start it again.
  s->timeoutCount = 1;
  lines();
  s->ping();
  s->ping();
  const auto l = lines();
  EXPECT_TRUE(contains(l, "WARNING server 7: Ping timeout! Restarting server..."));
  EXPECT_EQ(s->state(), "stopping");
  EXPECT_NE(s->stopCallback, nullptr);
  // pingTimeout 0: no wait for an answer, the next ping after the interval.
  s->setState("running");
  s->waitPong = false;
  s->pingTimeout = 0;
  s->ping();
  EXPECT_FALSE(s->waitPong);
  EXPECT_EQ(s->pingTimer->interval(), 1000);
}

TEST_F(Io, AutoSaveTable) {
  struct Case {
    Value autosave;
    std::int64_t interval;
    bool armed;
  };
  // The text "true" is compared exactly, so "True" does not switch saving on, and an interval of 0
  // switches it off whatever the setting says. An interval of 5000 is raised to 10000, while 20000
  // is kept.
  const std::vector<Case> cases = {
      {Value(1), 5000, true},       {Value("1"), 5000, true}, {Value("true"), 5000, true},
      {Value("True"), 5000, false}, {Value(0), 5000, false},  {Value(1), 0, false},
      {Value(1), 20000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.autosave.str() + "/" + std::to_string(c.interval));
    s->saveTimer->stop();
    s->autosave = c.autosave;
    s->saveInterval = c.interval;
    // With no random part the timer's interval can be compared exactly.
    s->randomDelay = 0;
    s->startSaveTimer();
    EXPECT_EQ(s->saveTimer->started(), c.armed);
    if (c.armed) {
      EXPECT_EQ(s->saveTimer->interval(), std::max<std::int64_t>(10000, c.interval));
    }
  }
  attach({"sh", "-c", "exec cat > /dev/null"});
  lines();
  // Saving sends save-on before save-all, so that it is switched on in the server when the save is
  // asked for.
  s->saveWorld();
  EXPECT_EQ(lines(),
            (std::vector<std::string>{"INFO server 7: Auto-saving world...",
                                      "DEBUG server 7: Sending command to server: save-on",
                                      "DEBUG server 7: Sending command to server: save-all"}));
}

TEST_F(Io, StartChecks) {
  s->setState("stopping");
  s->start();
  EXPECT_EQ(lines(), std::vector<std::string>{
                         "INFO server 7: Server currently stopping, ignoring start command"});
  s->setState("stopped");
  // start() returns before the start is done and leaves startPending set; the rest follows through
  // callbacks. A second start in between is refused, so one server is not started twice.
  s->start();
  EXPECT_TRUE(s->startPending);
  s->start();
  EXPECT_TRUE(
      contains(lines(), "INFO server 7: Server currently starting, ignoring start command"));
  ASSERT_TRUE(pumpCallbacks([&] { return !s->startPending; }));
  // Running without a process: gone away, restarted.
  s->setState("running");
  lines();
  s->start();
  const auto l = lines();
  EXPECT_TRUE(contains(l,
                       "INFO server 7: Server currently running but process has gone away, "
                       "restarting"));
  EXPECT_TRUE(contains(l, "INFO server 7: Server stopped"));
  EXPECT_TRUE(s->stopCBTimer->started());
  // The restart itself is not wanted here, and it would get in the way of the live process
  // attached next.
  s->stopCBTimer->stop();
  // A live process: already running.
  attach({"sleep", "30"});
  s->start();
  EXPECT_EQ(lines(), std::vector<std::string>{"INFO server 7: Server already running"});
}

TEST_F(Io, StopCallbackRunsACopyOnce) {
  int runs = 0;
  // The callback is given up when it is called, so a second call does nothing and a restart cannot
  // run twice.
  s->setStopCB([&] { ++runs; }, 10);
  s->callStopCB();
  s->callStopCB();
  EXPECT_EQ(runs, 1);
  s->setupApplied();
  // Setting the callback after setupApplied(), even to nullptr, leaves the setup counted as not
  // done.
  s->setStopCB(nullptr);
  EXPECT_FALSE(s->setupIsDone());
}

// --- the command table's first rows ---

TEST_F(Io, StartStopRestartKillAndStatusReplies) {
  std::vector<Dict> rows;
  Respond respond([&](const Reply& r) { rows.push_back(r.row); });
  // Runs one command and returns success and message as a pair. Rows sent through respond add up
  // in rows, so a test that indexes them clears it first. A command without any result fails the
  // check and yields "none".
  auto run = [&](const std::string& cmd, bool broadcast = false) {
    CommandResult r = s->handleCommand(cmd, respond, broadcast);
    EXPECT_TRUE(r.has_value());
    return r ? std::make_pair(r->ok, r->message) : std::make_pair(false, std::string("none"));
  };
  // Status of a stopped server.
  EXPECT_EQ(run("get status"), std::make_pair(true, std::string()));
  ASSERT_EQ(rows.size(), 1u);
  // The order of the fields is part of the comparison, and later checks rely on it: index 0 is the
  // status and index 2 the pid.
  EXPECT_EQ(rows[0], (Dict{{"status", Value("stopped")},
                           {"players", Value(0)},
                           {"pid", Value(0)},
                           {"maxPlayers", Value(20)}}));
  // Suspended servers ignore broadcast starts and restarts only.
  InstanceAccess::suspended(*s) = true;
  EXPECT_EQ(run("start", true), std::make_pair(false, std::string("Server suspended")));
  EXPECT_EQ(run("restart", true), std::make_pair(false, std::string("Server suspended")));
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "INFO server 7: Ignoring broadcast start for suspended server",
                         "INFO server 7: Ignoring broadcast restart for suspended server"}));
  // The server is still suspended, yet a start addressed to it alone goes through. A tab separates
  // the executable as well as a blank does, blanks inside the name are kept, and the directory
  // part is dropped, so the command can only name a file and not a place.
  EXPECT_EQ(run("start\t../x/my server.jar"), std::make_pair(true, std::string("Server starting")));
  ASSERT_TRUE(s->startPending);
  ASSERT_TRUE(pumpCallbacks([&] { return !s->startPending; }));
  ASSERT_TRUE(s->startContext.has_value());
  EXPECT_EQ(s->startContext->jarfile, Global::file(std::string("my server.jar")));
  EXPECT_EQ(lines().front(), "INFO server 7: Received start command");
  EXPECT_EQ(run("start   "), std::make_pair(true, std::string("Server starting")));
  ASSERT_TRUE(pumpCallbacks([&] { return !s->startPending; }));
  EXPECT_FALSE(s->startContext->jarfile.has_value()) << "blanks only: no executable";
  InstanceAccess::suspended(*s) = false;
  // restart on a stopped server: stops at once, the start follows the delay;
  // meanwhile the status says stopping.
  s->restartDelay = 60000;
  EXPECT_EQ(run("restart"), std::make_pair(true, std::string("Server restarting")));
  rows.clear();
  run("get status");
  EXPECT_EQ(rows[0][0].second, Value("stopping"));
  // stop cancels it.
  lines();
  EXPECT_EQ(run("stop"), std::make_pair(true, std::string("Server stopping")));
  auto l = lines();
  // Only the first two lines are compared. resize() would add empty strings if there were fewer,
  // and the comparison would then fail.
  l.resize(2);  // then the configuration is read again (DEBUG)
  EXPECT_EQ(l, (std::vector<std::string>{"INFO server 7: Received stop command",
                                         "INFO server 7: Server stopped"}));
  EXPECT_EQ(s->stopCallback, nullptr);
  EXPECT_FALSE(s->stopCBTimer->started());
  // kill: straight to KILL.
  Global::advanced.serverKillWaitTime = 1000;
  s->setState("running");
  attach({"sleep", "30"});
  rows.clear();
  run("get status");
  EXPECT_EQ(rows[0][2].second, Value(static_cast<std::int64_t>(s->process->pid())));
  lines();
  EXPECT_EQ(run("kill"), std::make_pair(true, std::string("Kill signal sent")));
  EXPECT_EQ(s->state(), "killing");
  EXPECT_EQ(lines(), (std::vector<std::string>{"INFO server 7: Received kill command",
                                               "WARNING server 7: Forcefully killing server"}));
  ASSERT_TRUE(pump([&] { return s->state() == "stopped"; }));
  // A trailing blank makes "stop " an unknown command: it takes no argument and has to match
  // exactly, unlike "start", which accepts blanks behind it.
  EXPECT_EQ(run("stop "), std::make_pair(false, std::string("Unknown command: \"stop \"")));
}

// --- process preparation, executable check, EULA ---

TEST_F(Io, PreparedChildLeadsItsSessionAndGroup) {
  SpawnOptions o;
  o.argv = {"sleep", "30"};
  MinecraftInstance::prepareProcess(o);
  Process p = Process::spawn(o);
  started.push_back(p.pid());
  // The stop stages signal the group -pid. That reaches the server and its children only if the
  // server's pid is also the group's id, which the preparation has to bring about.
  EXPECT_EQ(::getpgid(p.pid()), p.pid());
  EXPECT_EQ(::getsid(p.pid()), p.pid());
}

TEST_F(Io, JarExistsTable) {
  const std::string dir = tmp.sub("jars");
  std::filesystem::create_directories(dir + "/adir");
  std::ofstream(dir + "/a.jar") << "x";
  std::filesystem::create_symlink(dir + "/missing", dir + "/dangling.jar");
  s->cfg->jardir = dir;
  // A directory counts as present, since just existence is asked for. Links are followed, so one
  // whose target is missing counts as absent.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"a.jar", true}, {"adir", true}, {"none.jar", false}, {"dangling.jar", false}};
  for (const auto& [name, exists] : cases) {
    s->cfg->jarfile = name;
    EXPECT_EQ(s->jarExists(), exists) << name;
  }
}

// The daemon reads its own JAR directory itself in both modes; any other
// executable is looked for as the mode's process finds it: multi-user, one
// question to the user agent, which counts a link whatever it points at, and
// none is there without a user agent.
TEST_F(Io, JarExistsInBothModes) {
  auto ua = std::make_shared<FakeUserAgent>();
  // The two directories hold the same files, so different answers come from who looks: "store" is
  // the daemon's own JAR directory, "own" lies in the server's directory.
  const std::string store = tmp.sub("store");
  const std::string own = ua->root() + "/s7/jar";
  for (const std::string& dir : {store, own}) {
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/a.jar") << "x";
    std::filesystem::create_symlink(dir + "/missing", dir + "/dangling.jar");
  }
  s->svDir_ = ua->root() + "/s7";
  Global::jarDir = store;
  Global::publish();
  const struct {
    bool multiuser;
    bool agent;
    std::string dir, jar;
    bool there;
    // How many questions the user agent may receive. The dangling link shows the difference: the
    // daemon follows it and finds nothing, the user agent sees the link itself and says it is
    // there.
    std::size_t asked;
  } cases[] = {
      {false, false, own, "a.jar", true, 0},
      {false, false, own, "dangling.jar", false, 0},
      {false, false, store, "dangling.jar", false, 0},
      {true, true, own, "a.jar", true, 1},
      {true, true, own, "dangling.jar", true, 1},
      {true, true, own, "none.jar", false, 1},
      {true, true, store, "a.jar", true, 0},
      {true, true, store, "dangling.jar", false, 0},
      {true, false, own, "a.jar", false, 0},
      {true, false, store, "a.jar", true, 0},
  };
  for (const auto& c : cases) {
    const std::string what = (c.multiuser ? "multi-user " : "single-user ") +
                             std::string(c.agent ? "" : "without an agent ") + c.dir + "/" + c.jar;
    UseUserAgent use(c.agent ? ua : nullptr, c.multiuser);
    // The same agent serves all cases, so its record is emptied to count each case on its own.
    ua->clearCalls();
    s->cfg->jardir = c.dir;
    s->cfg->jarfile = c.jar;
    EXPECT_EQ(s->jarExists(), c.there) << what;
    const auto asked = ua->callsOf("fileExists");
    // All calls are counted, not just "fileExists", so a question of another kind would be
    // noticed. The ASSERT below guards the access to the first entry.
    EXPECT_EQ(ua->calls().size(), c.asked) << what;
    ASSERT_EQ(asked.size(), c.asked) << what;
    if (c.asked) {
      EXPECT_EQ(asked[0].args, std::vector<std::string>{c.dir + "/" + c.jar}) << what;
    }
  }
}

TEST_F(Io, EulaTable) {
  const std::string sv = tmp.sub("sv");
  std::filesystem::create_directories(sv);
  s->svDir_ = sv;
  auto content = [](const std::string& f) {
    std::ifstream in(f);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // New, then over an existing file: exactly the content, no line end.
  EXPECT_TRUE(s->acceptMinecraftEula());
  EXPECT_EQ(content(sv + "/eula.txt"), "eula=true");
  // The old content is longer than the new, so any part of it left behind would show in the
  // comparison.
  std::ofstream(sv + "/eula.txt") << "eula=false\nmore\n";
  EXPECT_TRUE(s->acceptMinecraftEula());
  EXPECT_EQ(content(sv + "/eula.txt"), "eula=true");
  EXPECT_EQ(buffer().back(), "[Kestrovane] Updating eula.txt file");
  // Out of the server directory: by name, and by a link.
  Global::advanced.minecraftEulaFile = "../eula.txt";
  lines();
  EXPECT_FALSE(s->acceptMinecraftEula());
  EXPECT_TRUE(contains(lines(),
                       "WARNING server 7: Failed to update ../eula.txt: File not in base "
                       "directory"));
  EXPECT_FALSE(std::filesystem::exists(tmp.sub("eula.txt")));
  Global::advanced.minecraftEulaFile = "eula.txt";
  std::filesystem::remove(sv + "/eula.txt");
  std::ofstream(tmp.sub("outside")) << "keep";
  // Here the name is harmless but the link leads outside. Following it would overwrite a file
  // elsewhere, so the content of the target is checked, not just the result.
  std::filesystem::create_symlink(tmp.sub("outside"), sv + "/eula.txt");
  EXPECT_FALSE(s->acceptMinecraftEula());
  EXPECT_EQ(content(tmp.sub("outside")), "keep");
  // No server directory.
  s->svDir_ = tmp.sub("nodir");
  lines();
  EXPECT_FALSE(s->acceptMinecraftEula());
  const auto l = lines();
  EXPECT_EQ(l.back().rfind("WARNING server 7: Failed to update eula.txt: ", 0), 0u) << l.back();
}

TEST_F(Io, MultiUserEulaAndSignals) {
  auto ua = std::make_shared<FakeUserAgent>();
  UseUserAgent use(ua);
  const std::string sv = ua->root() + "/s7";
  std::filesystem::create_directories(sv);
  s->svDir_ = sv;
  EXPECT_TRUE(s->acceptMinecraftEula());
  EXPECT_EQ(ua->callsOf("fileOpenWrite").size(), 1u);
  // The failure is set for the close, after opening and writing went well. A write can turn out to
  // have failed as late as that, so the result of the close has to count too.
  ua->failClose("fileOpenWrite", 13, "Permission denied");
  lines();
  EXPECT_FALSE(s->acceptMinecraftEula());
  EXPECT_TRUE(contains(lines(),
                       "WARNING server 7: Failed to update eula.txt: [Errno 13] "
                       "Permission denied"));
  // TERM through the user agent; a failure leaves state and timer standing.
  Global::advanced.serverStopRetries = 0;
  Global::advanced.serverTermWaitTime = 60000;
  s->setState("running");
  attach({"sleep", "30"});
  s->stop();
  ua->fail("terminate", 5, "Input/output error");
  lines();
  s->stopStep(false);  // the stop timer's next stage
  // The stage is entered although the signal could not be sent, and its timer runs. The stop can
  // thus go on to KILL and does not stay stuck at a failed TERM.
  EXPECT_EQ(s->state(), "terminating");
  EXPECT_TRUE(s->stopTimer->started());
  EXPECT_EQ(s->stopTimer->interval(), 60000);
  const auto l = lines();
  EXPECT_EQ(l.back().rfind("ERROR server 7: TERM signal could not be sent: ", 0), 0u) << l.back();
  ASSERT_EQ(ua->callsOf("terminate").size(), 1u);
  ua->clearFailures();
  s->stopStep(false);
  EXPECT_EQ(ua->callsOf("kill").size(), 1u);
  EXPECT_EQ(s->state(), "killing");
}

TEST_F(Io, ContainerStopGoesThroughTheClient) {
  auto ua = std::make_shared<FakeUserAgent>();
  UseUserAgent use(ua);
  const std::string record = tmp.sub("argv");
  const std::string client = tmp.sub("docker");
  std::ofstream(client) << "#!/bin/sh\necho \"$@\" > " << record
                        << "\necho nope\ncase \"$1\" in kill) exec sleep 30;; esac\nexit 1\n";
  std::filesystem::permissions(client, std::filesystem::perms::owner_all);
  ua->dockerClient = {client};
  std::filesystem::create_directories(ua->root() + "/s7");
  Global::advanced.serverStopRetries = 0;
  Global::advanced.serverTermWaitTime = 2000;
  // Far shorter than the client's sleep of 30 seconds, so the wait for it runs out and the client
  // is killed.
  Global::advanced.serverKillWaitTime = 300;
  s->dockerEnabled = true;
  s->dockerStopCommand = "stop kv7";
  s->dockerKillCommand = "kill kv7";
  s->setState("running");
  attach({"sleep", "30"});
  s->stop();
  log->take();
  s->stopStep(false);  // TERM (the stop timer's next stage): the client, no signal of ours
  EXPECT_EQ(s->state(), "terminating");
  auto waitLog = [&](const std::string& text) { return log->waitFor(text); };
  // The warning carries both the client's exit status and what it printed.
  EXPECT_TRUE(waitLog("WARNING Docker stop returned 1: nope"));
  {
    std::ifstream in(record);
    std::string argv;
    std::getline(in, argv);
    EXPECT_EQ(argv, "stop kv7");
  }
  // The child is an ordinary process that TERM would end, so its being alive shows that the client
  // was used in place of a signal.
  EXPECT_TRUE(s->process->running()) << "no signal was sent";
  s->stopStep(false);  // KILL: a client that hangs is killed after the step's wait
  // What the client printed before it was killed is still reported.
  EXPECT_TRUE(waitLog("WARNING Docker kill did not end in time, killed: nope"));
}

}  // namespace
}  // namespace kv::test
