// The instance's console buffer, poller registration and removal, the stop,
// start and command behaviour of a server without a process, the base
// directory lock and the process-statistics probe.

#include <signal.h>
#include <unistd.h>

#include <sstream>

#include "instance/instance_fixture.h"

namespace kv::test {
namespace {

// Fixture with server 7 built straight from a row, without a process, a configuration file or a
// start. The host double records the registry and poller calls in order, so the tests can compare
// whole sequences.
class Core : public InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    ASSERT_TRUE(openDb());
    row = serverRow();
    s = make(&row);
    ASSERT_TRUE(s->valid());
    // Creating the instance logs messages of its own. Both the daemon log and the console buffer
    // are emptied so that the tests can compare exact contents.
    lines();
    s->logLines.clear();
  }
  Row row;
  MinecraftInstance::Ptr s;
};

TEST_F(Core, LogWritesTheDaemonLogAndTheConsoleBuffer) {
  // Four messages meet a limit of three, so "hello" is the oldest one left. The last argument of
  // the fourth call keeps it out of the daemon log but not out of the console. Text that already
  // begins with [Server] gets no [Kestrovane] tag.
  s->maxLogLines = 3;
  s->log(logging::DEBUG, "dbg");
  s->log(logging::INFO, "hello");
  s->log(logging::WARN, "[Server] INFO line");
  s->log(logging::INFO, "console only", true);
  EXPECT_EQ(lines(), (std::vector<std::string>{"DEBUG server 7: dbg", "INFO server 7: hello",
                                               "WARNING server 7: [Server] INFO line"}));
  ASSERT_EQ(s->logLines.size(), 3u);
  // "dd.mm HH:MM:SS " then the text.
  const Regex stamp(R"(^\d\d\.\d\d \d\d:\d\d:\d\d )");
  for (const std::string& l : s->logLines) EXPECT_TRUE(stamp.test(l)) << l;
  // The stamp takes 15 characters: 5 for the date, a blank, 8 for the time and a blank.
  EXPECT_EQ(s->logLines[0].substr(15), "[Kestrovane] hello");
  EXPECT_EQ(s->logLines[1].substr(15), "[Server] INFO line");
  EXPECT_EQ(s->logLines[2].substr(15), "[Kestrovane] console only");
  s->log(logging::INFO, "fourth");
  ASSERT_EQ(s->logLines.size(), 3u);  // the oldest went
  EXPECT_EQ(s->logLines[0].substr(15), "[Server] INFO line");
  // A lower limit takes effect with the next message, which here drops the three lines already
  // held along with itself.
  s->maxLogLines = 0;
  s->log(logging::ERROR, "none kept");
  EXPECT_TRUE(s->logLines.empty());
}

TEST_F(Core, RegisterAndUnregisterThroughTheHost) {
  s->unregister();  // right after construction: -1, which the host ignores
  s->register_();   // no process: registered, nothing watched
  EXPECT_TRUE(s->registered);
  EXPECT_EQ(s->fd, -1);
  // The descriptor watched is the output of the process the instance holds.
  SpawnOptions o;
  o.argv = {"sleep", "30"};
  o.setsid = true;
  o.in = Stdio::Pipe;
  Process p = Process::spawn(o);
  const pid_t pid = p.pid();
  // The number is taken while `p` still owns the process; after the move it can no longer be
  // asked.
  const std::string fd = std::to_string(p.stdoutFd());
  s->attachProcess(std::move(p));
  s->unregister();
  EXPECT_FALSE(s->registered);
  // Unregistering keeps the number in `fd`. Only `registered` tells whether the descriptor is
  // being watched.
  EXPECT_EQ(std::to_string(s->fd), fd);
  EXPECT_EQ(host.calls, (std::vector<std::string>{"pollUnregister -1", "pollRegister " + fd + " 7",
                                                  "pollUnregister " + fd}));
  ::kill(pid, SIGKILL);
  s->dropProcess();
  EXPECT_EQ(s->fileno(), -1);
}

TEST_F(Core, DeleteOnlyWhenQuitting) {
  // Without the quitting mark the call does nothing at all. With it, each call tells the host
  // again, even when the instance is already invalid, so the host must accept a repeated removal.
  s->delete_();
  EXPECT_TRUE(s->valid());
  EXPECT_TRUE(host.calls.empty());
  s->setQuitting(true);
  s->delete_();
  s->delete_();
  EXPECT_FALSE(s->valid());
  EXPECT_EQ(host.calls, (std::vector<std::string>{"unregisterServer 7", "unregisterServer 7"}));
}

TEST_F(Core, StopWithoutProcessCompletesAtOnce) {
  // Both timers are set far ahead, so finding them stopped can only be the work of stop().
  s->pingTimer->start(60000);
  s->stopTimer->start(60000);
  s->stop();
  EXPECT_TRUE(log->contains("INFO server 7: Server stopped"));
  EXPECT_EQ(s->state(), "stopped");
  EXPECT_FALSE(s->pingTimer->started());
  EXPECT_FALSE(s->stopTimer->started());
  EXPECT_EQ(host.calls, (std::vector<std::string>{"pollUnregister -1"}));

  // Quitting: leaves the registry, unless the core itself shuts down.
  host.calls.clear();
  s->setQuitting(true);
  // While the core shuts down, stop() still leaves the poller but keeps the instance registered
  // and valid. The removal happens only on the next stop(), once the core's mark is gone.
  host.coreQuitting = true;
  s->stop();
  EXPECT_TRUE(s->valid());
  host.coreQuitting = false;
  s->stop();
  EXPECT_FALSE(s->valid());
  EXPECT_EQ(host.calls, (std::vector<std::string>{"pollUnregister -1", "pollUnregister -1",
                                                  "unregisterServer 7"}));
}

TEST_F(Core, ForeignRowOnALoadedInstanceStopsAndRemovesIt) {
  Row foreign = serverRow();
  // This column alone marks the row as belonging elsewhere. refresh() then sets the quitting mark
  // before it stops, which is why the stop also removes the instance.
  foreign[11] = Value(3);
  s->refresh(&foreign, true);
  EXPECT_FALSE(s->valid());
  EXPECT_TRUE(s->quitting());
  EXPECT_TRUE(log->contains("INFO server 7: Server stopped"));
  EXPECT_EQ(host.calls, (std::vector<std::string>{"pollUnregister -1", "unregisterServer 7"}));
}

TEST_F(Core, QuittingInstanceDoesNotStart) {
  s->setQuitting(true);
  s->start();
  // The start is turned down before it locks the settings, so there is no lock to undo.
  EXPECT_FALSE(s->settingsLocked);
  EXPECT_TRUE(log->contains("INFO server 7: Not starting, instance is quitting"));
}

TEST_F(Core, CommandsGetTheFallback) {
  // Commands are compared as they come, with no trimming or folding of case, so "Start", " start"
  // and "stop " are all unknown. The reply quotes the input unchanged, blanks included.
  for (const std::string cmd : {"status", "Start", "startx", " start", "stop ", "", "kv:"}) {
    CommandResult r = s->handleCommand(cmd, Respond(), false);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->ok);
    EXPECT_EQ(r->message, "Unknown command: \"" + cmd + "\"");
  }
}

TEST_F(Core, ConsoleCommandPatterns) {
  // Unlike handleCommand, the console patterns accept leading blanks and further text after the
  // word. The word itself must end there, so "stopped" is not a stop.
  EXPECT_TRUE(s->_re_stop->match("  stop now").has_value());
  EXPECT_FALSE(s->_re_stop->match("stopped").has_value());
  EXPECT_TRUE(s->_re_start->match("start").has_value());
  EXPECT_TRUE(s->_re_restart->match("\trestart x").has_value());
  auto m = s->_re_cmd->match("  say hi");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->group(1), "say");
}

TEST_F(Core, StopCallbackRunsOnce) {
  int calls = 0;
  // The callback is used up by the first call, so code paths that both report the end of a stop
  // cannot run it twice.
  s->stopCallback = [&] { ++calls; };
  s->callStopCB();
  s->callStopCB();
  EXPECT_EQ(calls, 1);
}

TEST(BaseDirLockTest, Edges) {
  BaseDirLock l;
  EXPECT_FALSE(l.isLocked());
  EXPECT_FALSE(l.isWorldLocked("world"));
  // The lock is a flag and not a counter: two calls to lock() are undone by one unlock(), and the
  // same goes for a world. World names are case-sensitive, and unlocking one that was never locked
  // leaves no entry behind.
  l.lock();
  l.lock();
  l.unlock();
  EXPECT_FALSE(l.isLocked());
  l.lockWorld("world");
  l.lockWorld("world");
  EXPECT_TRUE(l.isWorldLocked("world"));
  EXPECT_FALSE(l.isWorldLocked("World"));
  l.unlockWorld("world");
  EXPECT_FALSE(l.isWorldLocked("world"));
  l.unlockWorld("never");
  EXPECT_TRUE(l.lockedWorlds.empty());
}

TEST(ProcessStatsProbe, MissingFacilityIsReportedOnceOnStandardOutput) {
  // The flag is static, so it is set to a known value here and put back at the end for the tests
  // that follow.
  MinecraftInstance::processStatsAvailable = true;
  std::ostringstream out;
  MinecraftInstance::probeProcessStats(out);
  EXPECT_EQ(out.str(), "");
  EXPECT_TRUE(MinecraftInstance::processStatsAvailable);

  // A path that does not exist stands for a system without the facility. The probe does not throw:
  // it writes one line with the reason in brackets and clears the flag.
  MinecraftInstance::probeProcessStats(out, "/nonexistent/proc/self/stat");
  const std::string text = out.str();
  EXPECT_EQ(text.rfind("Failed to load resource reporting module, functionality disabled. (", 0),
            0u);
  EXPECT_NE(text.find("No such file or directory"), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 2), ")\n");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  EXPECT_FALSE(MinecraftInstance::processStatsAvailable);
  MinecraftInstance::processStatsAvailable = true;
}

}  // namespace
}  // namespace kv::test
