// What a server's output may cost the daemon, and what it may not lose: a
// followed log file read to its end before it is rotated, a rotation copy
// that fails on a full disk leaving every generation whole, a log file that
// is empty when following begins read from its first line; the console
// buffer, the chat buffer and the input queue bounded in bytes; a flooding
// server read several blocks per readable event, and an output that ends
// within those reads kept line by line. On real files, real children and a
// real (tiny) file system.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "instance/instance_fixture.h"
#include "support/files.h"

namespace kv::test {
namespace {

namespace sfs = std::filesystem;
using Clock = std::chrono::steady_clock;

using kv::test::readFile;
using kv::test::writeFile;

void append(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

// Bytes waiting in a pipe.
int pending(int fd) {
  int n = -1;
  ::ioctl(fd, FIONREAD, &n);
  return n;
}

class Bounds : public InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    ASSERT_TRUE(openDb());
    row = serverRow();
    s = make(&row);
    ASSERT_TRUE(s->valid());
    s->crashRestartDelay = 0;
    s->rateLimit_ = 0;
    s->setState("running");
    useServerDir(tmp.sub("sv"));
    lines();
    s->logLines.clear();
    Global::logServerConsole = "never";
    Global::fdMonoTime = Clock::now();
  }
  void TearDown() override {
    for (pid_t p : started)
      if (p > 0) {
        ::kill(-p, SIGKILL);
        ::kill(p, SIGKILL);
      }
    // Reaped here: a child still running when its handle goes is left to
    // the process-wide reaper, a thread that then stays for good.
    if (s && s->process) s->process->waitFor(std::chrono::seconds(20));
    s.reset();
    // Copy-and-empty jobs end before their files go.
    WorkerThread::waitForWorkers(std::chrono::seconds(20));
    InstanceTest::TearDown();
  }

  void useServerDir(const std::string& dir) {
    sv = dir;
    sfs::create_directories(sv);
    s->svDir_ = sv;
    file = sv + "/server.log";
  }

  // A child as the start sequence makes one (own session, stdin a pipe,
  // stderr merged), handed to the instance.
  void attach(const std::vector<std::string>& argv) {
    kv::SpawnOptions o;
    o.argv = argv;
    MinecraftInstance::prepareProcess(o);
    o.in = Stdio::Pipe;
    o.out = Stdio::Pipe;
    o.err = Stdio::Stdout;
    Process p = Process::spawn(o);
    started.push_back(p.pid());
    s->attachProcess(std::move(p));
  }

  // The start's log-file step with these settings (and no others).
  void configure(const std::map<std::string, std::string>& settings) {
    auto& sec = s->cfg->sections["settings"];
    sec.clear();
    for (const auto& [k, v] : settings) {
      std::string key = k;
      std::transform(key.begin(), key.end(), key.begin(), ::tolower);
      sec[key] = v;
    }
    s->startLogFile();
  }

  // The server lines the console shows, without time stamp, "[Server] "
  // and, for lines without a log prefix, "INFO ".
  std::vector<std::string> shown() const {
    std::vector<std::string> out;
    for (const std::string& l : s->logLines) {
      const std::string t = l.substr(15);
      if (t.rfind("[Server] INFO ", 0) == 0)
        out.push_back(t.substr(14));
      else if (t.rfind("[Server] ", 0) == 0)
        out.push_back(t.substr(9));
    }
    return out;
  }

  bool rotationRuns() const { return s->logInRotate && s->logInRotate->worker->isAlive(); }

  bool waitRotation() {
    const auto end = Clock::now() + std::chrono::seconds(20);
    while (rotationRuns()) {
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // pacing between polls
    }
    return true;
  }

  // Plays the main loop for the instance's output until done().
  bool pumpOutput(const std::function<bool()>& done) {
    const auto end = Clock::now() + std::chrono::seconds(20);
    while (!done()) {
      if (Clock::now() > end || s->fileno() < 0) return false;
      pollfd p{s->fileno(), POLLIN, 0};
      ::poll(&p, 1, 20);
      Global::fdMonoTime = Clock::now();
      if (p.revents & POLLIN)
        s->parseLines();
      else if (p.revents)
        s->checkCrash();
    }
    return true;
  }

  Row row;
  MinecraftInstance::Ptr s;
  std::vector<pid_t> started;
  std::string sv;
  std::string file;
};

// --- the followed log file ---

// A burst far larger than one read, in a file past its rotation size: every
// line reaches the console in order, whichever way the file is rotated, and
// the rotation still happens once the follower has read to the end.
TEST_F(Bounds, AFollowedBurstReachesTheConsoleWholeBeforeTheRotation) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> settings;
    bool backup;  // "<file>.1" holds the burst afterwards
  };
  const std::vector<Case> cases = {
      {"renamed", {{"logBackupCount", "3"}}, true},
      {"copied and emptied", {{"logBackupCount", "3"}, {"logPersistent", "true"}}, true},
      {"emptied in place", {{"logBackupCount", "0"}}, false},
  };
  attach({"sleep", "60"});
  s->maxLogLines = 5000;
  std::string burst;
  std::vector<std::string> expect;
  for (int i = 0; i < 1000; ++i) {
    char l[32];
    std::snprintf(l, sizeof l, "burst line %04d", i);
    burst += std::string(l) + "\n";
    expect.push_back(l);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sfs::remove_all(sv);
    sfs::create_directories(sv);
    s->logLines.clear();
    writeFile(file, "");
    std::map<std::string, std::string> settings = c.settings;
    settings.insert({{"logFile", "server.log"},
                     {"followLog", "true"},
                     {"logMaxRead", "100"},
                     {"logRotateSize", "4096"}});
    configure(settings);
    append(file, burst);
    const auto end = Clock::now() + std::chrono::seconds(20);
    while (shown().size() < expect.size() && Clock::now() < end) {
      s->checkLogFile();
      // pacing between polls
      if (rotationRuns()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(waitRotation());
    EXPECT_EQ(shown(), expect);
    EXPECT_EQ(readFile(file), "") << "rotated once read to its end";
    if (c.backup) {
      EXPECT_EQ(readFile(file + ".1"), burst);
    }
    s->logFileWatcher->stop();
  }
}

// The copy of a rotation on a file system too small for it: the WARNING
// names the error, the generations and the file itself stay as they were,
// and no temporary file is left behind.
TEST_F(Bounds, AFullDiskDuringRotationLeavesEveryGenerationWhole) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  const std::string mnt = tmp.sub("small");
  sfs::create_directories(mnt);
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  struct Unmount {
    std::string dir;
    ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
  } unmount{mnt};
  useServerDir(mnt + "/sv");
  writeFile(file + ".1", "generation one\n");
  writeFile(file + ".2", "generation two\n");
  const std::string content(40 * 1024, 'x');  // 10 of the 16 pages; a copy does not fit
  writeFile(file, content);
  configure({{"logFile", "server.log"},
             {"logRotateSize", "1000"},
             {"logPersistent", "true"},
             {"logBackupCount", "3"}});
  log->take();
  s->checkLogFile();
  ASSERT_TRUE(s->logInRotate);
  ASSERT_TRUE(waitRotation());
  EXPECT_FALSE(s->logInRotate->emptied->load());
  EXPECT_TRUE(log->contains("WARNING Failed to rotate log from " + file + " to " + file + ".1: "));
  EXPECT_TRUE(log->contains("No space left on device")) << testing::PrintToString(log->texts());
  std::map<std::string, std::string> got;
  for (const auto& e : sfs::directory_iterator(sv))
    got[e.path().filename().string()] = readFile(e.path().string());
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"server.log", content},
                                                     {"server.log.1", "generation one\n"},
                                                     {"server.log.2", "generation two\n"}}));
}

// The server has not written yet when following begins: its first lines,
// the start-up line among them, are console lines, and the server becomes
// "running".
TEST_F(Bounds, AnEmptyLogAtTheStartOfFollowingIsReadFromItsFirstLine) {
  attach({"sleep", "60"});
  s->setState("starting");
  writeFile(file, "");
  configure({{"logFile", "server.log"}, {"followLog", "true"}});
  append(file,
         "[10:00:00] [Server thread/INFO]: Starting minecraft server version 1.20.1\n"
         "[10:00:01] [Server thread/INFO]: Done (1.234s)! For help, type \"help\"\n");
  s->checkLogFile();
  EXPECT_EQ(s->state(), "running");
  const auto l = shown();
  ASSERT_FALSE(l.empty());
  EXPECT_EQ(l.front(), "Server thread/INFO Starting minecraft server version 1.20.1");
}

// --- byte bounds ---

// 64 KiB console lines: "get log" answers at most 1 MiB, the newest lines.
TEST_F(Bounds, GetLogOfAServerPrinting64KiBLinesStaysWithinOneMiB) {
  attach({"sh", "-c",
          "l=$(head -c 65535 /dev/zero | tr '\\0' x); i=0; while [ $i -lt 40 ]; do "
          "echo \"$l\"; i=$((i+1)); done; echo last line; exec sleep 60"});
  ASSERT_TRUE(pumpOutput([&] {
    const auto l = shown();
    return !l.empty() && l.back() == "last line";
  })) << s->logLines.size()
      << " lines";
  std::size_t bytes = 0;
  std::vector<std::string> got;
  const CommandResult r = s->handleCommand("get log", Respond([&](const Reply& reply) {
                                             ASSERT_EQ(reply.kind, Reply::Kind::Row);
                                             const std::string line = reply.row[0].second.text();
                                             bytes += line.size();
                                             got.push_back(line);
                                           }),
                                           false);
  ASSERT_TRUE(r && r->ok);
  EXPECT_LE(bytes, MinecraftInstance::kMaxLogBytes);
  EXPECT_GE(got.size(), 10u) << "the newest lines that fit are kept";
  ASSERT_FALSE(got.empty());
  EXPECT_NE(got.back().find("last line"), std::string::npos);
  EXPECT_EQ(s->logLines.bytes(), bytes);
}

// The console buffer, the chat buffer: full in bytes before they are full in
// entries, they drop their oldest entries; an entry larger than the whole
// bound does not stay.
TEST_F(Bounds, ConsoleAndChatBuffersDropTheirOldestBeyondOneMiB) {
  s->maxLogLines = 1000;
  s->maxChatLines = 1000;
  const std::string big(60 * 1024, 'b');
  for (int i = 0; i < 40; ++i) {
    s->log(logging::INFO, big + std::to_string(i), true);
    s->saveChat("Alex", big + std::to_string(i));
  }
  std::size_t logBytes = 0;
  for (const std::string& l : s->logLines) logBytes += l.size();
  EXPECT_LE(logBytes, MinecraftInstance::kMaxLogBytes);
  EXPECT_GE(s->logLines.size(), 16u);
  EXPECT_TRUE(s->logLines.back().ends_with(big + "39"));
  std::size_t chatBytes = 0;
  for (const auto& e : s->chat) chatBytes += e.sender.size() + e.message.size();
  EXPECT_LE(chatBytes, MinecraftInstance::kMaxChatBytes);
  EXPECT_GE(s->chat.size(), 16u);
  EXPECT_EQ(s->chat.back().message, big + "39");
  // Small entries after the big ones: still kept by number.
  for (int i = 0; i < 100; ++i) s->log(logging::INFO, "small " + std::to_string(i), true);
  EXPECT_GE(s->logLines.size(), 100u);
  EXPECT_TRUE(s->logLines.back().ends_with("small 99"));
  // Larger than the bound on its own.
  s->log(logging::INFO, std::string(MinecraftInstance::kMaxLogBytes + 1, 'h'), true);
  EXPECT_LE(s->logLines.bytes(), MinecraftInstance::kMaxLogBytes);
}

// A server that never reads its input: the queue takes commands up to
// 256 KiB, then refuses them as it refuses them when full by number.
TEST_F(Bounds, TheInputQueueOfAServerThatDoesNotReadIsBoundedInBytes) {
  attach({"sleep", "60"});
  const std::string cmd(30 * 1024, 'c');
  int accepted = 0;
  int refused = 0;
  for (int i = 0; i < 40; ++i) (s->_send(cmd) ? accepted : refused)++;
  std::size_t queued = 0;
  for (const std::string& e : s->dataOut) queued += e.size();
  EXPECT_LE(queued, MinecraftInstance::kMaxInputBytes);
  EXPECT_GT(queued, MinecraftInstance::kMaxInputBytes - cmd.size() - 1) << "filled up to the bound";
  EXPECT_GT(accepted, 0);
  EXPECT_GT(refused, 0);
  EXPECT_EQ(log->count("WARNING server 7: Command queue limit reached (262144 bytes), not sending"),
            1)
      << "one warning while it refuses";
  // Smaller commands than the room left still go in.
  EXPECT_TRUE(s->_send("list"));
}

// 1,000 commands of 60 KB from the panel to a server that does not read:
// each one the queue refuses is answered with the queue's error; the log
// has one WARNING when the queue starts refusing, one line with the count
// when it takes commands again, and no command text longer than 200
// characters, so it grows by less than 10 KB.
TEST_F(Bounds, RefusedCommandsAreAnsweredAndLoggedOnce) {
  attach({"sleep", "60"});
  const std::string cmd = "say " + std::string(60 * 1024, 'c');
  const std::string cut = cmd.substr(0, 200) + "[...]";
  lines();
  int accepted = 0;
  int refused = 0;
  for (int i = 0; i < 1000; ++i) {
    const CommandResult r = s->handleCommand("kv:" + cmd, Respond(), false);
    ASSERT_TRUE(r);
    if (r->ok) {
      ++accepted;
      EXPECT_EQ(refused, 0) << "no command taken once the queue refused";
    } else {
      ++refused;
      EXPECT_EQ(r->message, "Command queue limit reached (262144 bytes)");
    }
  }
  EXPECT_GT(accepted, 0);
  EXPECT_EQ(refused, 1000 - accepted);
  // It takes a short one again.
  const CommandResult r = s->handleCommand("kv:list", Respond(), false);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ok) << r->message;
  const std::vector<std::string> got = lines();
  std::size_t bytes = 0;
  for (const std::string& l : got) bytes += l.size() + 1;
  EXPECT_LT(bytes, 10u * 1024) << got.size() << " lines";
  auto count = [&](const std::string& line) { return std::count(got.begin(), got.end(), line); };
  EXPECT_EQ(
      count("WARNING server 7: Command queue limit reached (262144 bytes), not sending: " + cut),
      1);
  EXPECT_EQ(count("DEBUG server 7: Sending command to server: " + cut), accepted);
  EXPECT_EQ(count("INFO server 7: Command queue takes commands again; " + std::to_string(refused) +
                  " refused while it was full"),
            1);
  EXPECT_EQ(count("DEBUG server 7: Sending command to server: list"), 1);
  for (const std::string& l : got) EXPECT_LT(l.size(), 400u) << l.substr(0, 100);
}

// --- reading a flooding server ---

// One readable event reads up to 16 blocks while output waits, and not more:
// a pipe holding 64 KiB is read 16 KiB at a time with 1 KiB blocks.
TEST_F(Bounds, OneReadableEventReadsSixteenBlocks) {
  s->readStdoutBytes = 1024;
  s->maxLogLines = 5000;
  // 1,024 lines of 64 bytes: exactly what the pipe holds.
  attach({"sh", "-c",
          "awk 'BEGIN { for (i = 0; i < 1024; i++) printf \"%063d\\n\", i }'; "
          "exec sleep 60"});
  const auto end = Clock::now() + std::chrono::seconds(20);
  while (pending(s->fileno()) < 65536 && Clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // pacing between polls
  ASSERT_EQ(pending(s->fileno()), 65536);
  s->parseLines();
  EXPECT_EQ(pending(s->fileno()), 65536 - 16 * 1024);
  EXPECT_EQ(shown().size(), 256u);
  s->parseLines();
  EXPECT_EQ(pending(s->fileno()), 65536 - 32 * 1024);
  EXPECT_EQ(shown().size(), 512u);
}

// Output that ended: one event takes all of it that fits its blocks, the
// next one sees the end and passes the unfinished rest on as the last line.
TEST_F(Bounds, EndedOutputIsTakenInOneEventThenItsEndInTheNext) {
  s->readStdoutBytes = 4;
  attach({"printf", "one\\ntwo\\nlast"});
  const auto end = Clock::now() + std::chrono::seconds(20);
  for (;;) {
    pollfd p{s->fileno(), POLLIN, 0};
    ::poll(&p, 1, 20);
    if (p.revents & POLLHUP) break;
    ASSERT_LT(Clock::now(), end) << "the child did not end";
  }
  s->parseLines();
  EXPECT_EQ(shown(), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(s->data, "last");
  s->parseLines();
  EXPECT_EQ(shown(), (std::vector<std::string>{"one", "two", "last"}));
  EXPECT_EQ(s->fileno(), -1) << "the end was seen";
}

}  // namespace
}  // namespace kv::test
