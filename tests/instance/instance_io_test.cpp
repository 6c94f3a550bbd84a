// The server console: output split into lines, the rate window, the
// interim console line driver, the console buffer's masking, the input
// queue and the end of output, on real child processes.

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>

#include "instance/instance_fixture.h"
#include "support/gameserver.h"

namespace kv::test {
namespace {

class Io : public InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    ASSERT_TRUE(openDb());
    row = serverRow();
    s = make(&row);
    ASSERT_TRUE(s->valid());
    s->crashRestartDelay = 0;
    lines();
    s->logLines.clear();
    Global::fdMonoTime = std::chrono::steady_clock::now();
  }
  void TearDown() override {
    for (pid_t p : started)
      if (p > 0) ::kill(-p, SIGKILL);
    s.reset();
    InstanceTest::TearDown();
  }

  // Starts `argv` as the start sequence does (own session, stdin a pipe,
  // stderr merged) and hands it to the instance.
  void attach(const std::vector<std::string>& argv, const std::string& cwd = "") {
    SpawnOptions o;
    o.argv = argv;
    o.cwd = cwd;
    o.setsid = true;
    o.in = Stdio::Pipe;
    o.out = Stdio::Pipe;
    o.err = Stdio::Stdout;
    Process p = Process::spawn(o);
    started.push_back(p.pid());
    s->attachProcess(std::move(p));
  }

  // Plays the main loop's part for the instance's pipes until done().
  bool pumpIo(const std::function<bool()>& done, int seconds = 20) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::vector<pollfd> fds;
      if (s->fileno() >= 0) fds.push_back({s->fileno(), POLLIN, 0});
      if (s->regOut && s->process) fds.push_back({s->process->stdinFd(), POLLOUT, 0});
      ::poll(fds.data(), fds.size(), 20);
      for (const pollfd& p : fds) {
        if (!p.revents) continue;
        Global::fdMonoTime = std::chrono::steady_clock::now();
        if (p.events == POLLIN) {
          if (p.revents & POLLIN)
            s->parseLines();
          else
            s->checkCrash();
        } else if (s->hasProcess()) {
          s->handleSend();
        }
      }
      Timer::check();
    }
    return true;
  }

  std::vector<std::string> buffer() const {
    std::vector<std::string> out;
    for (const std::string& l : s->logLines) out.push_back(l.substr(15));
    return out;
  }

  Row row;
  MinecraftInstance::Ptr s;
  std::vector<pid_t> started;
};

// --- the split ---

struct SplitCase {
  const char* name;
  std::vector<std::string> chunks;
  std::vector<std::string> lines;
  std::string rest;
  bool text = false;
};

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
  attach({"sleep", "30"});
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.name);
    s->data.clear();
    s->followLog = c.text;
    std::vector<std::string> got;
    for (const std::string& chunk : c.chunks) {
      s->data += chunk;
      for (auto& l : s->getLines()) got.push_back(l);
    }
    EXPECT_EQ(got, c.lines);
    EXPECT_EQ(s->data, c.rest);
  }
  s->followLog = false;
}

TEST_F(Io, AnUnfinishedLineIsBoundedAt64KiB) {
  attach({"sleep", "30"});
  s->data = std::string(70 * 1024, 'x');
  auto got = s->getLines();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].size(), MinecraftInstance::kMaxPendingLine);
  EXPECT_EQ(s->data.size(), 70 * 1024 - MinecraftInstance::kMaxPendingLine);
}

TEST_F(Io, NoProcessNoLines) {
  s->data = "a\nb\n";
  EXPECT_TRUE(s->getLines().empty());
  EXPECT_EQ(s->data, "a\nb\n");
  EXPECT_EQ(s->fileno(), -1);
}

// --- the rate window and the interim driver ---

TEST_F(Io, RateLimitShowsThirtyAndReportsTheSkipped) {
  s->rateLimit_ = 30;
  s->state_ = "running";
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
  Global::fdMonoTime = t0 + std::chrono::seconds(2);
  s->parseLines();
  EXPECT_EQ(buffer().back(), "[Kestrovane] Skipped 15 lines due to rate limit (30/s)");
  EXPECT_EQ(s->lineCount, 0);
}

TEST_F(Io, ManyMegabytesOnBothStreamsEveryLineOneCrashCheck) {
  s->rateLimit_ = 0;
  s->state_ = "running";
  s->maxLogLines = 1000000;
  // 5 MB on each stream, 100-byte lines.
  attach({"sh", "-c",
          "l=$(printf '%099d' 0); i=0; while [ $i -lt 50000 ]; do echo \"$l\"; echo \"$l\" >&2; "
          "i=$((i+1)); done"});
  s->readStdoutBytes = 65536;
  ASSERT_TRUE(pumpIo([&] { return !s->hasProcess(); }, 120));
  int served = 0;
  for (const std::string& l : s->logLines)
    if (l.find("[Server] INFO 0000") != std::string::npos) ++served;
  EXPECT_EQ(served, 100000);
  int shutDown = 0;
  for (const std::string& l : lines())
    if (l.find("Server shut down (running)") != std::string::npos) ++shutDown;
  EXPECT_EQ(shutDown, 1);
  EXPECT_EQ(s->state(), "stopped");
}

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
    s->state_ = c.state;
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
  s->state_ = "starting";
  s->lock = std::make_shared<BaseDirLock>();
  s->lock->lock();
  attach(gameServerCommand(), tmp.path());
  ASSERT_TRUE(pumpIo([&] { return s->state() == "running"; })) << testing::PrintToString(buffer());
  EXPECT_FALSE(s->lock->isLocked());
  bool startup = false, props = false;
  for (const std::string& l : buffer()) {
    if (l.rfind("[Server] Startup Done (", 0) == 0) startup = true;
    if (l == "[Server] Server thread/INFO Loading properties") props = true;
    EXPECT_EQ(l.find("]: Done ("), std::string::npos) << "the start-up line is not shown";
  }
  EXPECT_TRUE(startup);
  EXPECT_TRUE(props);
  s->command("save-all");
  ASSERT_TRUE(pumpIo([&] {
    for (const std::string& l : buffer())
      if (l == "[Server] Server thread/INFO Saved the game") return true;
    return false;
  }));
  lines();
  s->command("test-crash");
  ASSERT_TRUE(pumpIo([&] { return !s->hasProcess(); }));
  const auto l = lines();
  EXPECT_NE(std::find(l.begin(), l.end(), "INFO server 7: Server shut down (running)"), l.end());
  EXPECT_NE(std::find(l.begin(), l.end(), "INFO server 7: Not restarting crashed server."),
            l.end());
  EXPECT_EQ(s->state(), "stopped");
}

TEST_F(Io, NoNewlineOutputIsPassedOnAtTheEnd) {
  s->state_ = "stopping";
  attach({"printf", "last words"});
  ASSERT_TRUE(pumpIo([&] { return !s->hasProcess(); }));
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
  EXPECT_EQ(buffer().back(), "[Kestrovane] /world and /servers/server6/world");
  s->dockerEnabled = true;
  s->dockerIp = "10.1.2.3";
  s->ip = Value("0.0.0.0");
  s->log(logging::INFO, "bound to 0.0.0.0:25565");
  EXPECT_EQ(buffer().back(), "[Kestrovane] bound to 10.1.2.3:25565");
  s->dockerMaskIp = false;
  s->log(logging::INFO, "bound to 0.0.0.0:25565");
  EXPECT_EQ(buffer().back(), "[Kestrovane] bound to 0.0.0.0:25565");
  s->log(logging::INFO, "bad \xff byte");
  EXPECT_EQ(buffer().back(), "[Kestrovane] bad \xEF\xBF\xBD byte");
  lines();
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
  s->state_ = "running";
  attach({"sleep", "30"});
  const std::string big(1000, 'x');
  int sent = 0;
  while (!s->regOut && sent < 1000) {
    s->_send(big);
    ++sent;
  }
  ASSERT_TRUE(s->regOut);
  const int inFd = s->process->stdinFd();
  EXPECT_NE(std::find(host.calls.begin(), host.calls.end(),
                      "pollRegisterOut " + std::to_string(inFd) + " 7"),
            host.calls.end());
  EXPECT_GE(s->sendFailures, 1);
  // The server is stopped after its input stalled.
  ::kill(-s->pid, SIGKILL);
  s->process->wait();
  s->state_ = "stopping";
  s->stop();
  EXPECT_FALSE(s->regOut);
  EXPECT_NE(
      std::find(host.calls.begin(), host.calls.end(), "pollUnregister " + std::to_string(inFd)),
      host.calls.end());
  // Its successor reads: the queue drains and the registration goes.
  host.calls.clear();
  s->state_ = "running";
  attach({"sh", "-c", "exec cat > /dev/null"});
  for (int i = 0; i < 200; ++i) s->_send(big);
  ASSERT_TRUE(pumpIo([&] { return s->dataOut.empty(); }));
  EXPECT_FALSE(s->regOut);
}

TEST_F(Io, QueueLimitWarns) {
  s->cmdQueueLimit = 2;
  attach({"sleep", "30"});
  s->dataOut = {"a\n", "b\n"};
  s->regOut = true;  // pretend a registration is pending
  EXPECT_FALSE(s->_send("third"));
  EXPECT_EQ(lines().back(),
            "WARNING server 7: Command queue limit reached (2), not sending: third");
}

TEST_F(Io, ClosedInputWhileRunningIsACrashWhileStoppingSilent) {
  s->state_ = "running";
  attach({"sh", "-c", "exec 0<&-; exec sleep 30"});
  ::usleep(200 * 1000);
  lines();
  EXPECT_FALSE(s->_send("list"));
  auto l = lines();
  EXPECT_NE(std::find(l.begin(), l.end(), "INFO server 7: Server has closed unexpectedly"),
            l.end());
  // The crash check found the process still there: the staged stop began.
  EXPECT_NE(std::find(l.begin(), l.end(), "INFO server 7: Stopping server!"), l.end());
  EXPECT_EQ(s->state(), "stopping");

  s->state_ = "stopping";
  attach({"sh", "-c", "exec 0<&-; exec sleep 30"});
  ::usleep(200 * 1000);
  lines();
  EXPECT_FALSE(s->_send("list"));
  for (const auto& x : lines()) EXPECT_EQ(x.find("closed unexpectedly"), std::string::npos);
  EXPECT_EQ(s->dataOut.size(), 1u);
}

TEST_F(Io, ConsoleWords) {
  s->state_ = "running";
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
  s->quitting_ = true;
  s->command("list");
  EXPECT_EQ(lines(),
            std::vector<std::string>{"DEBUG server 7: Server shutting down, ignoring command "
                                     "\"list\""});
  s->quitting_ = false;
  lines();
  s->command("   stop now");  // the staged stop, which sends its own two commands
  EXPECT_EQ(s->state(), "stopping");
  EXPECT_EQ(lines(), (std::vector<std::string>{"INFO server 7: Stopping server!",
                                               "DEBUG server 7: Sending command to server: save-all",
                                               "DEBUG server 7: Sending command to server: stop"}));
}

}  // namespace
}  // namespace kv::test
