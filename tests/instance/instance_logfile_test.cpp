// The server's own log file: following it into the console (start position,
// bursts, a missing file, a file that shrinks, characters split between
// reads), rotation by size with numbered backups, copy-and-empty for a file
// the server keeps open, confinement to the server directory, and the
// multi-user branches through the user agent; on real files, real children
// (the test game server writing its log file) and the real user agent.

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "instance/instance_fixture.h"
#include "services/useragentclient.h"
#include "support/fake_useragent.h"
#include "support/files.h"
#include "support/gameserver.h"
#include "support/wait.h"
#include "useragent/ua_fixture.h"

namespace kv::test {
namespace {

namespace sfs = std::filesystem;

using kv::test::readFile;
using kv::test::writeFile;

// The temporary stream is closed at the end of the statement, so the text is in the file before
// the next check looks at its size. Appending leaves the earlier bytes alone, as a running server
// would.
void append(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

// Compares whole lines, so the level and the server id in front of a message must match as well.
int count(const std::vector<std::string>& v, const std::string& x) {
  return static_cast<int>(std::count(v.begin(), v.end(), x));
}

bool has(const std::vector<std::string>& v, const std::string& x) {
  return count(v, x) > 0;
}

// Drives the follower by hand. configure() stores settings and runs the start's log file step,
// attach() supplies the process that console parsing needs, and each checkLogFile() call stands
// for one tick of the watcher. What was parsed is then read back from the console buffer through
// buffer() and shown().
class LogFile : public InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    ASSERT_TRUE(openDb());
    row = serverRow();
    s = make(&row);
    ASSERT_TRUE(s->valid());
    s->crashRestartDelay = 0;
    // With 0 there is no line limit, so a burst of 100 lines reaches the console whole. The test
    // of the rate window sets its own limit.
    s->rateLimit_ = 0;
    s->setState("running");
    sv = tmp.sub("sv");
    sfs::create_directories(sv);
    // Points the instance at a temporary directory; relative log file names are resolved against
    // it.
    s->svDir_ = sv;
    file = sv + "/server.log";
    // Discards what the construction logged, and the next line empties the console buffer, so
    // tests can compare complete lists.
    lines();
    s->logLines.clear();
    Global::logServerConsole = "never";
    Global::fdMonoTime = std::chrono::steady_clock::now();
  }
  void TearDown() override {
    // The group is signalled first and then the process itself, in case it leads no group. The
    // test for a positive pid matters: 0 would address the test's own process group and -1 every
    // process it may signal.
    for (pid_t p : started)
      if (p > 0) {
        ::kill(-p, SIGKILL);
        ::kill(p, SIGKILL);
      }
    // The instance goes before the wait, so no further check of its log file can start another
    // job.
    s.reset();
    // Copy-and-empty jobs of this test end before its files go.
    WorkerThread::waitForWorkers(std::chrono::seconds(20));
    InstanceTest::TearDown();
  }

  // A child that keeps the instance's console alive (the follower's lines
  // are parsed while a process is there).
  void attach(const std::vector<std::string>& argv = {"sleep", "60"}, const std::string& cwd = "") {
    kv::SpawnOptions o;
    o.argv = argv;
    o.cwd = cwd;
    MinecraftInstance::prepareProcess(o);
    // The streams are chosen after prepareProcess(), so they hold whatever it put into the
    // options. Standard error joins standard output, leaving a single output pipe.
    o.in = Stdio::Pipe;
    o.out = Stdio::Pipe;
    o.err = Stdio::Stdout;
    Process p = Process::spawn(o);
    // The pid is noted before the process is moved into the instance, because TearDown needs it
    // and the local object is given away.
    started.push_back(p.pid());
    s->attachProcess(std::move(p));
  }

  // The settings of section `settings` the start applies, then its step.
  void configure(const std::map<std::string, std::string>& settings) {
    // Keys are stored in lower case, "logFile" as "logfile". Existing entries stay, so a test that
    // configures twice clears the section first, or settings such as followLog would survive from
    // the first round.
    auto& sec = s->cfg->sections["settings"];
    for (const auto& [k, v] : settings) {
      std::string key = k;
      std::transform(key.begin(), key.end(), key.begin(), ::tolower);
      sec[key] = v;
    }
    s->startLogFile();
  }

  // Console buffer lines without their time stamp.
  std::vector<std::string> buffer() const {
    std::vector<std::string> out;
    // The time stamp takes up the first 15 characters. A shorter line would make substr() throw,
    // so each buffer line must carry one.
    for (const std::string& l : s->logLines) out.push_back(l.substr(15));
    return out;
  }
  // The server lines the console shows, without "[Server] " and, for lines
  // without a log prefix, their "INFO ".
  std::vector<std::string> shown() const {
    std::vector<std::string> out;
    for (const std::string& l : buffer()) {
      // The longer prefix is tried first, because the shorter one matches those lines too.
      // "[Server] INFO one" gives "one", while "[Server] Server thread/INFO new line" keeps its
      // thread and level. Lines of other sources, such as "[Kestrovane]", are left out.
      if (l.rfind("[Server] INFO ", 0) == 0)
        out.push_back(l.substr(14));
      else if (l.rfind("[Server] ", 0) == 0)
        out.push_back(l.substr(9));
    }
    return out;
  }

  bool waitRotation() {
    // True at once when there is no job. It only waits for the worker to end: logInRotate stays
    // set, and the next checkLogFile() deals with the outcome.
    return waitUntil([&] { return !s->logInRotate || !s->logInRotate->worker->isAlive(); });
  }

  // Declared before the instance that is made from its address, so it is destroyed after it.
  Row row;
  MinecraftInstance::Ptr s;
  // Pids of all children started by attach(), killed in TearDown even if the test failed midway.
  std::vector<pid_t> started;
  std::string sv;
  std::string file;
};

// --- set-up by the start ---

TEST_F(LogFile, NoLogFileSettingLeavesTheWatcherStopped) {
  // Values left from an earlier start. Without a logFile setting they must be reset, even though
  // followLog is asked for again.
  s->followLog = true;
  s->logRotateSize = 10;
  configure({{"followLog", "true"}});
  EXPECT_FALSE(s->logFile);
  EXPECT_FALSE(s->followLog);
  EXPECT_EQ(s->logRotateSize, 0);
  EXPECT_FALSE(s->logFileWatcher->started());
}

TEST_F(LogFile, StartSettingsArmTheWatcher) {
  writeFile(file, "old\n");
  configure({{"logFile", "server.log"},
             {"followLog", "true"},
             {"logMaxRead", "100"},
             {"logCheckInterval", "250"}});
  // The relative name was joined to the server directory; the absolute one further down is taken
  // as it is.
  EXPECT_EQ(*s->logFile, file);
  EXPECT_TRUE(s->followLog);
  EXPECT_EQ(s->logMaxRead, 100);
  EXPECT_TRUE(s->logFileWatcher->started());
  EXPECT_EQ(s->logFileWatcher->interval(), 250);
  // The first check ran at once: the position is the file's end.
  EXPECT_EQ(s->logFileOffset, 4);
  const auto l = lines();
  EXPECT_TRUE(has(l, "INFO server 7: Following log file \"server.log\" for console output"));
  EXPECT_TRUE(has(l, "DEBUG server 7: Opened log file \"" + file + "\""));

  // Only rotating: the slower interval, persistence and backups read.
  s->cfg->sections["settings"].clear();
  configure({{"logFile", "/abs/other.log"},
             {"logRotateSize", "1000"},
             {"logPersistent", "yes"},
             {"logBackupCount", "2"}});
  EXPECT_EQ(*s->logFile, "/abs/other.log");
  EXPECT_FALSE(s->followLog);
  EXPECT_TRUE(s->logPersistent);
  EXPECT_EQ(s->logBackupCount, 2);
  // Without following, logCheckInterval is not set here and the slower default applies.
  EXPECT_EQ(s->logFileWatcher->interval(), 20000);
  EXPECT_TRUE(s->logFileWatcher->started());
  EXPECT_EQ(s->logFileOffset, -1) << "closed by the start";
}

// --- following ---

TEST_F(LogFile, ContentBeforeTheStartIsNotParsedNewLinesAre) {
  attach();
  writeFile(file, "[10:00:00] [Server thread/INFO]: old line\n");
  configure({{"logFile", "server.log"}, {"followLog", "true"}});
  EXPECT_TRUE(shown().empty());
  // Only complete lines reach the console. "unfinished" has no line end yet, so it stays in data
  // until the next read completes it to "unfinished now".
  append(file, "[10:00:01] [Server thread/INFO]: new line\nunfinished");
  s->checkLogFile();
  EXPECT_EQ(shown(), (std::vector<std::string>{"Server thread/INFO new line"}));
  EXPECT_EQ(s->data, "unfinished");
  append(file, " now\n");
  s->checkLogFile();
  EXPECT_EQ(shown().back(), "unfinished now");
}

TEST_F(LogFile, ABurstAboveMaxReadIsReadOnWithoutFurtherGrowth) {
  attach();
  writeFile(file, "");
  configure({{"logFile", "server.log"}, {"followLog", "true"}, {"logMaxRead", "100"}});
  append(file, "x\n");
  s->checkLogFile();  // empty at the start: read from its beginning
  std::string burst;
  std::vector<std::string> expect{"x"};
  for (int i = 0; i < 100; ++i) {
    char l[16];
    std::snprintf(l, sizeof l, "line %04d", i);
    burst += std::string(l) + "\n";
    expect.push_back(l);
  }
  ASSERT_EQ(burst.size(), 1000u);
  append(file, burst);
  // The file grows only once, yet each check must take the next 100 bytes. The position starts at
  // 2, after "x" and its line end, and goes 102, 202 and so on to 1002, the end of the file.
  for (int i = 0; i < 10; ++i) {
    s->checkLogFile();
    EXPECT_EQ(s->logFileOffset, 2 + 100 * (i + 1));
  }
  EXPECT_EQ(shown(), expect);
  // At the end of the file a further check must add nothing.
  s->checkLogFile();
  EXPECT_EQ(shown().size(), expect.size());
}

TEST_F(LogFile, AMissingFileIsWaitedForThenReadFromItsBeginning) {
  attach();
  configure({{"logFile", "logs/latest.log"}, {"followLog", "true"}});
  s->checkLogFile();
  auto l = lines();
  // One message comes from the check inside configure(), the other from the explicit check.
  EXPECT_EQ(count(l, "INFO server 7: Waiting for log file..."), 2);
  EXPECT_EQ(buffer().back(), "[Kestrovane] Waiting for log file...");
  // 0 and not the closed value -1: a file that appears after the start is new, so its first lines
  // must not be skipped.
  EXPECT_EQ(s->logFileOffset, 0);
  sfs::create_directories(sv + "/logs");
  writeFile(sv + "/logs/latest.log", "one\ntwo\n");
  s->checkLogFile();
  EXPECT_EQ(shown(), (std::vector<std::string>{"one", "two"}));
  l = lines();
  for (const std::string& x : l) EXPECT_EQ(x.find("Opened log file"), std::string::npos) << x;
}

TEST_F(LogFile, AFileThatShrinksIsReadAgainFromItsBeginning) {
  attach();
  writeFile(file, "");
  configure({{"logFile", "server.log"}, {"followLog", "true"}});
  append(file, "start\n");
  s->checkLogFile();
  append(file, "aaaa\nbbbb\n");
  s->checkLogFile();
  EXPECT_EQ(shown(), (std::vector<std::string>{"start", "aaaa", "bbbb"}));
  // The position was 16, from 6 bytes of "start" and 10 of the two lines after it; the file now
  // has 2.
  writeFile(file, "c\n");  // shorter than the position
  lines();
  s->checkLogFile();
  EXPECT_EQ(shown().size(), 3u) << "the first check after the shrink reads nothing";
  // After the shrink was noticed, reading starts over at 0, so "c" is delivered together with "d"
  // and not lost.
  append(file, "d\n");
  s->checkLogFile();
  EXPECT_EQ(shown(), (std::vector<std::string>{"start", "aaaa", "bbbb", "c", "d"}));
  EXPECT_TRUE(has(lines(), "DEBUG server 7: Opened log file \"" + file + "\""));
}

TEST_F(LogFile, ACharacterSplitBetweenReadsIsWholeAndLineSeparatorsBreak) {
  attach();
  // The second entry is the one varied here, to match the bytes written to the log file.
  s->cfg->encoding = SvConfig::Encodings{"utf-8", "latin-1", "utf-8"};
  writeFile(file, "");
  configure({{"logFile", "server.log"}, {"followLog", "true"}, {"logMaxRead", "3"}});
  append(file, "\n");
  s->checkLogFile();
  // latin-1 bytes: "d\xe9j\xe0", a FF, "b" and an LF; the console gets UTF-8.
  append(file,
         "d\xe9j\xe0\x0c"
         "b\n");
  // Seven bytes at no more than three per read need three checks. The form feed ends a line just
  // as the line feed does, so "b" becomes a line of its own.
  for (int i = 0; i < 3; ++i) s->checkLogFile();
  EXPECT_EQ(shown(), (std::vector<std::string>{"d\xc3\xa9j\xc3\xa0", "b"}));

  // UTF-8: a two-byte character cut by the read size.
  s->cfg->encoding.reset();
  s->cfg->encoding = SvConfig::Encodings{"utf-8", "utf-8", "utf-8"};
  // Gives up the old position before the file is replaced; the next check then opens the file
  // afresh.
  s->closeLog();
  s->logLines.clear();
  writeFile(file, "");
  s->checkLogFile();
  append(file, "\n");
  s->checkLogFile();
  // Counted in threes, the nine bytes fall as "a", "b", C3, then A9, E2, 80, then A8, "z", LF.
  // Both multi-byte characters are cut, and neither may come out as a replacement character.
  // U+2028 ends the line and is not part of it.
  append(file, "ab\xc3\xa9\xe2\x80\xa8z\n");  // "abé", U+2028, "z"
  for (int i = 0; i < 4; ++i) s->checkLogFile();
  EXPECT_EQ(shown(), (std::vector<std::string>{"ab\xc3\xa9", "z"}));
}

TEST_F(LogFile, TheRateWindowMovesOnWhileStandardOutputIsSilent) {
  attach();
  s->rateLimit_ = 5;
  writeFile(file, "");  // empty: followed from its beginning
  configure({{"logFile", "server.log"}, {"followLog", "true"}});
  Global::fdMonoTime = std::chrono::steady_clock::now();  // the last pipe event
  // Five lines use up the limit of 5 for this window exactly.
  for (int i = 0; i < 5; ++i) append(file, "a" + std::to_string(i) + "\n");
  s->checkLogFile();
  // A time check, not a wait for a condition: the one-second rate window
  // must pass with no pipe event.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // time check
  for (int i = 0; i < 3; ++i) append(file, "b" + std::to_string(i) + "\n");
  s->checkLogFile();
  EXPECT_EQ(shown(), (std::vector<std::string>{"a0", "a1", "a2", "a3", "a4", "b0", "b1", "b2"}));
}

TEST_F(LogFile, CloseLogLogsOnlyWithAReaderAndTheStopClosesIt) {
  s->closeLog();
  // With no open file, closing logs nothing but still leaves the position at -1.
  EXPECT_TRUE(lines().empty());
  EXPECT_EQ(s->logFileOffset, -1);
  attach();
  writeFile(file, "x\n");
  configure({{"logFile", "server.log"}, {"followLog", "true"}});
  lines();
  s->closeLog();
  EXPECT_EQ(lines(), (std::vector<std::string>{"DEBUG server 7: Closed server log"}));
  EXPECT_EQ(s->logFileSize, 0);
  EXPECT_EQ(s->logFileOffset, -1);

  // closeLog() alone does not end the following: the next check opens the file again. Only the
  // stop below clears followLog and halts the watcher.
  s->checkLogFile();
  EXPECT_TRUE(s->logFileFd);
  Global::advanced.serverStopRetries = 0;
  s->stop();  // the console stop commands
  ::kill(started.back(), SIGKILL);
  // The killed child has to be noticed by the instance, so stop() is repeated until it has let go
  // of the process.
  ASSERT_TRUE(waitUntil([&] {
    if (s->hasProcess()) s->stop();
    return !s->hasProcess();
  }));
  EXPECT_EQ(s->state(), "stopped");
  EXPECT_FALSE(s->logFileFd);
  EXPECT_FALSE(s->followLog);
  EXPECT_FALSE(s->logFileWatcher->started());
}

// --- the test game server writing its own log file ---

TEST_F(LogFile, GameServerLogFileIsTheConsole) {
  Global::logServerConsole = "always";
  // The file does not exist when the follower is set up, so everything the child writes is read
  // from the beginning, including the lines that take the state from "starting" to "running".
  s->setState("starting");
  configure({{"logFile", "logs/latest.log"}, {"followLog", "true"}, {"logCheckInterval", "50"}});
  attach(gameServerCommand({"--log-file"}), sv);
  ASSERT_TRUE(pump([&] { return s->state() == "running"; })) << testing::PrintToString(buffer());
  EXPECT_TRUE(has(buffer(), "[Server] Server thread/INFO Loading properties"))
      << testing::PrintToString(buffer());
  // The command goes in through the console, and its answer comes back by way of the log file.
  s->command("say hello");
  ASSERT_TRUE(pump([&] {
    for (const auto& l : buffer())
      if (l.find("[Server] hello") != std::string::npos) return true;
    return false;
  })) << testing::PrintToString(buffer());
  EXPECT_TRUE(s->data.empty());
}

TEST_F(LogFile, GameServerWithoutNewlinesPassesItsLastTextAtTheEnd) {
  configure({{"logFile", "logs/latest.log"}, {"followLog", "true"}, {"logCheckInterval", "50"}});
  attach(gameServerCommand({"--log-file", "--no-newline"}), sv);
  // The follower's timer reads the file; the pipe is left alone.
  ASSERT_TRUE(waitUntil([&] {
    // Runs due timers directly instead of pumping events, so the text can have reached data only
    // through the file.
    Timer::check();
    return s->data.find("Done (") != std::string::npos;
  })) << s->data;
  EXPECT_TRUE(shown().empty()) << "no line end, no line";
  s->checkCrash();  // the end of output passes the unfinished text on
  EXPECT_TRUE(s->data.empty());
}

// --- rotation ---

struct RotateCase {
  const char* name;
  int backups;
  // Element i is written as generation i + 1. An empty text means that this generation does not
  // exist, which makes a gap.
  std::vector<std::string> before;  // existing generations 1..n (empty: none)
  // The complete directory by file name, so a file too many fails the comparison just as a missing
  // one does.
  std::map<std::string, std::string> after;
};

TEST_F(LogFile, RotationAtExactlyTheSizeWithBackupCounts) {
  // Generations move up from the highest: with three backups 2 becomes 3, 1 becomes 2 and the file
  // becomes 1, so the old g3 is lost. Across a gap at 2 nothing moves onto 3, and g3 survives.
  // Generations beyond the count are left alone: .2 with one backup, .1 with none.
  const std::vector<RotateCase> cases = {
      {"none kept: emptied in place", 0, {"g1"}, {{"server.log", ""}, {"server.log.1", "g1"}}},
      {"one",
       1,
       {"g1", "g2"},
       {{"server.log", ""}, {"server.log.1", "0123456789"}, {"server.log.2", "g2"}}},
      {"three",
       3,
       {"g1", "g2", "g3"},
       {{"server.log", ""},
        {"server.log.1", "0123456789"},
        {"server.log.2", "g1"},
        {"server.log.3", "g2"}}},
      {"three, a gap",
       3,
       {"g1", "", "g3"},
       {{"server.log", ""},
        {"server.log.1", "0123456789"},
        {"server.log.2", "g1"},
        {"server.log.3", "g3"}}},
  };
  for (const RotateCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Generations left by the previous case would show up in the listing below.
    sfs::remove_all(sv);
    sfs::create_directories(sv);
    for (std::size_t i = 0; i < c.before.size(); ++i)
      if (!c.before[i].empty()) writeFile(file + "." + std::to_string(i + 1), c.before[i]);
    // 9 bytes against a limit of 10. The tenth byte is appended further down, so the limit itself
    // already triggers the rotation.
    writeFile(file, "012345678");
    s->cfg->sections["settings"].clear();
    configure({{"logFile", "server.log"},
               {"logRotateSize", "10"},
               {"logBackupCount", std::to_string(c.backups)}});
    s->checkLogFile();
    EXPECT_EQ(readFile(file), "012345678") << "one byte less does not rotate";
    append(file, "9");
    lines();
    s->checkLogFile();
    std::map<std::string, std::string> got;
    for (const auto& e : sfs::directory_iterator(sv))
      got[e.path().filename().string()] = readFile(e.path().string());
    EXPECT_EQ(got, c.after);
    EXPECT_TRUE(has(lines(), "DEBUG server 7: Rotating server log"));
  }
}

TEST_F(LogFile, FollowedRotationResumesAtTheBeginningOfTheNewFile) {
  attach();
  writeFile(file, "");
  configure({{"logFile", "server.log"},
             {"followLog", "true"},
             {"logRotateSize", "20"},
             {"logBackupCount", "2"}});
  append(file, "\n");
  s->checkLogFile();
  // 23 bytes on top of the first line end make 24, which is past the limit of 20. The same check
  // therefore reads and rotates, and it must read first, or the two lines would leave with the old
  // file.
  append(file, "first line here\nsecond\n");
  s->checkLogFile();  // read, then rotated
  EXPECT_EQ(shown(), (std::vector<std::string>{"first line here", "second"}));
  EXPECT_EQ(readFile(file + ".1"), "\nfirst line here\nsecond\n");
  // The new file starts empty, so the old position of 24 would lie beyond its content.
  EXPECT_EQ(s->logFileOffset, 0);
  append(file, "third\n");
  s->checkLogFile();
  EXPECT_EQ(shown(), (std::vector<std::string>{"first line here", "second", "third"}));
}

TEST_F(LogFile, PersistentRotationParsesNothingTwice) {
  attach();
  writeFile(file, "");
  configure({{"logFile", "server.log"},
             {"followLog", "true"},
             {"logRotateSize", "20"},
             {"logPersistent", "true"},
             {"logBackupCount", "1"}});
  append(file, "\n");
  s->checkLogFile();
  append(file, "first line here\nsecond\n");
  s->checkLogFile();  // read, then the copy-and-empty job
  ASSERT_TRUE(s->logInRotate);
  // Checks while the job may still run, and after it has ended.
  for (int i = 0; i < 5; ++i) s->checkLogFile();
  ASSERT_TRUE(waitRotation());
  // Takes up the finished job. From here the emptied file is followed from its beginning, so the 6
  // bytes of "third" are not taken for something already read.
  s->checkLogFile();
  EXPECT_EQ(readFile(file + ".1"), "\nfirst line here\nsecond\n");
  EXPECT_EQ(readFile(file), "");
  append(file, "third\n");
  s->checkLogFile();
  EXPECT_EQ(shown(), (std::vector<std::string>{"first line here", "second", "third"}));
  struct stat st {};
  ASSERT_EQ(::stat((file + ".1").c_str(), &st), 0);
}

TEST_F(LogFile, ARotationWhileTheJobRunsWaitsForIt) {
  writeFile(file, "0123456789");
  configure({{"logFile", "server.log"}, {"logRotateSize", "5"}, {"logPersistent", "true"}});
  // A job that is still running, as the rotation finds it.
  auto gate = std::make_shared<std::promise<void>>();
  // A shared future can be copied into the lambda, and the worker blocks on it until the gate is
  // opened.
  std::shared_future<void> open = gate->get_future().share();
  // Puts an unfinished job in place by hand, so the overlap does not depend on how fast a real
  // copy runs.
  s->logInRotate =
      MinecraftInstance::LogRotation{RunInThread::start([open](ThreadParams&) { open.wait(); }),
                                     std::make_shared<std::atomic<bool>>(false), 0, false};
  // The file is over its limit, but a second job must not start beside the first: the check only
  // reports it and leaves the file alone.
  s->checkLogFile();
  EXPECT_TRUE(has(lines(), "DEBUG server 7: Log rotate in progress"));
  EXPECT_FALSE(sfs::exists(file + ".1"));
  gate->set_value();
  ASSERT_TRUE(waitRotation());
  s->checkLogFile();
  // The previous check found the old job finished and started the real one, which needs a wait of
  // its own.
  ASSERT_TRUE(waitRotation());
  EXPECT_EQ(readFile(file + ".1"), "0123456789");
  EXPECT_EQ(readFile(file), "");
}

TEST_F(LogFile, CopyAndEmptyKeepsModeAndTimesAndAFailedCopyEmptiesNothing) {
  writeFile(file, "content");
  ::chmod(file.c_str(), 0640);
  // The access time comes first, then the modification time; they differ so that a mix-up would be
  // noticed.
  const struct timespec times[2] = {{1000000000, 0}, {1100000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  ThreadParams p{{"src", Value(file)},
                 {"count", Value(1)},
                 {"id", Value(7)},
                 {"dir", Value("s7")},
                 {"base", Value(sv)}};
  EXPECT_TRUE(MinecraftInstance::detachLog(p));
  struct stat st {};
  // The backup's times are taken before readFile() opens it, because reading can move the access
  // time.
  ASSERT_EQ(::stat((file + ".1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1100000000);
  EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
  EXPECT_EQ(readFile(file + ".1"), "content");
  EXPECT_EQ(readFile(file), "");

  // The destination leads out of the directory: no copy, nothing emptied.
  writeFile(file, "keep me");
  sfs::remove(file + ".1");
  tmp.write("outside", "outside");
  // Generation 1 is now a link to a file outside the base directory. Writing through it would
  // overwrite that file, so both its content and the source are checked afterwards.
  sfs::create_symlink(tmp.sub("outside"), file + ".1");
  log->take();
  EXPECT_FALSE(MinecraftInstance::detachLog(p));
  EXPECT_EQ(readFile(file), "keep me");
  EXPECT_EQ(tmp.read("outside"), "outside");
  EXPECT_TRUE(log->contains("WARNING Failed to rotate log from " + file + " to " + file + ".1"));
}

TEST_F(LogFile, PathsOutsideTheServerDirectoryAreRefused) {
  attach();
  // By name.
  tmp.write("x", "secret\n");
  // The server directory lies directly below the temporary one, so this name leads to a file that
  // exists. It is ignored because of where it lies, not because it is missing. With a limit of 1
  // byte, a permitted file would also be rotated.
  configure({{"logFile", "../x"}, {"followLog", "true"}, {"logRotateSize", "1"}});
  append(tmp.sub("x"), "more secret\n");
  s->checkLogFile();
  EXPECT_TRUE(shown().empty());
  EXPECT_EQ(tmp.read("x"), "secret\nmore secret\n");
  EXPECT_FALSE(sfs::exists(tmp.sub("x.1")));
  EXPECT_TRUE(log->contains("Attempted file access outside of"));
  // A refused path is treated like a missing file, so the follower simply keeps waiting.
  EXPECT_TRUE(has(lines(), "INFO server 7: Waiting for log file..."));
  // By a link.
  sfs::create_symlink(tmp.sub("x"), file);
  s->cfg->sections["settings"].clear();
  configure({{"logFile", "server.log"}, {"followLog", "true"}, {"logRotateSize", "1"}});
  append(tmp.sub("x"), "even more\n");
  s->checkLogFile();
  EXPECT_TRUE(shown().empty());
  // The link itself must stay as well: renaming it would count as a rotation although its target
  // lies outside.
  EXPECT_TRUE(sfs::is_symlink(file));
  EXPECT_EQ(tmp.read("x"), "secret\nmore secret\neven more\n");
  EXPECT_FALSE(sfs::exists(sv + "/server.log.1"));
}

TEST_F(LogFile, ARotationThatFailsIsReportedAndKeepsThePosition) {
  attach();
  writeFile(file, "");
  configure({{"logFile", "server.log"},
             {"followLog", "true"},
             {"logRotateSize", "10"},
             {"logBackupCount", "2"}});
  append(file, "\n");
  s->checkLogFile();
  // Generation 1 leads out of the directory: the rotation stops there.
  tmp.write("gen1", "g1");
  sfs::create_symlink(tmp.sub("gen1"), file + ".1");
  // 12 bytes in all against a limit of 10, so this check reads the line and then tries to rotate.
  append(file, "0123456789\n");
  lines();
  s->checkLogFile();
  EXPECT_TRUE(log->contains("WARNING server 7: Log rotate failed: File not in base directory"));
  const auto l = lines();
  EXPECT_TRUE(has(l, "WARNING server 7: Log rotate failed"));
  EXPECT_TRUE(has(buffer(), "[Kestrovane] Log rotate failed"));
  EXPECT_EQ(tmp.read("gen1"), "g1");
  append(file, "after\n");
  s->checkLogFile();
  // Each line appears once: the failed rotation neither sent the position back to 0 nor skipped
  // what was appended later.
  EXPECT_EQ(shown(), (std::vector<std::string>{"0123456789", "after"}));
}

// --- multi-user ---

class MultiLogFile : public LogFile {
 protected:
  void SetUp() override {
    // The base set-up makes the instance first; then its directory is moved below the agent's
    // root, and file has to follow.
    LogFile::SetUp();
    ua = std::make_shared<FakeUserAgent>();
    // The agent stays in use as long as this object lives, which is why TearDown resets it
    // explicitly.
    use = std::make_unique<UseUserAgent>(ua);
    sv = ua->root() + "/s7";
    sfs::create_directories(sv);
    s->svDir_ = sv;
    file = sv + "/server.log";
  }
  void TearDown() override {
    // Jobs may still be calling the agent, so they have to end before it is withdrawn.
    WorkerThread::waitForWorkers(std::chrono::seconds(20));
    use.reset();
    LogFile::TearDown();
  }
  std::shared_ptr<FakeUserAgent> ua;
  std::unique_ptr<UseUserAgent> use;
};

TEST_F(MultiLogFile, FollowingAndRotationGoThroughTheUserAgent) {
  attach();
  writeFile(file, "");
  configure({{"logFile", "server.log"},
             {"followLog", "true"},
             {"logRotateSize", "20"},
             {"logBackupCount", "2"}});
  append(file, "\n");
  s->checkLogFile();
  // Made after the first check, so that there is a generation to move up.
  writeFile(file + ".1", "g1");
  ua->clearCalls();
  append(file, "first line here\nsecond\n");
  s->checkLogFile();
  EXPECT_EQ(shown(), (std::vector<std::string>{"first line here", "second"}));
  // The order is the point: the log is read before anything moves, generation 2 is deleted before
  // 1 takes its place, and the file itself moves last. Swapping the two moves would overwrite g1.
  EXPECT_EQ(ua->callLines(),
            (std::vector<std::string>{
                "fileStat 7 s7 " + file, "fileOpenRead 7 s7 " + file + "  1",
                "fileExists 7 s7 " + file + ".1", "fileDelete 7 s7 " + file + ".2",
                "fileMove 7 s7 " + file + ".1 " + file + ".2", "fileExists 7 s7 " + file + ".1",
                "fileMove 7 s7 " + file + " " + file + ".1",
                // A file the server made meanwhile is kept.
                "fileExists 7 s7 " + file, "fileOpenWrite 7 s7 " + file + "  0"}));
  EXPECT_EQ(readFile(file + ".2"), "g1");
  EXPECT_EQ(readFile(file + ".1"), "\nfirst line here\nsecond\n");
  append(file, "third\n");
  s->checkLogFile();
  EXPECT_EQ(shown().back(), "third");
}

TEST_F(MultiLogFile, OpenFailureAndStatFailure) {
  attach();
  configure({{"logFile", "server.log"}, {"followLog", "true"}});
  EXPECT_TRUE(has(lines(), "INFO server 7: Waiting for log file..."));
  writeFile(file, "abc\n");
  // Fails a single call. The file is there for the stat but cannot be opened, so the position
  // falls behind the size.
  ua->fail("fileOpenRead", 2, "No such file or directory", 1);
  s->checkLogFile();
  EXPECT_TRUE(has(lines(),
                  "WARNING server 7: Failed to open log file for server 7: [Errno 2] No such "
                  "file or directory"));
  // Behind the size: the next check opens and reads although the size stayed.
  s->checkLogFile();
  EXPECT_EQ(shown(), (std::vector<std::string>{"abc"}));
  append(file, "def\n");
  s->checkLogFile();
  EXPECT_EQ(shown(), (std::vector<std::string>{"abc", "def"}));
}

TEST_F(MultiLogFile, CopyAndEmptyThroughTheUserAgent) {
  writeFile(file, "content");
  ThreadParams p{{"src", Value(file)}, {"count", Value(1)}, {"id", Value(7)}, {"dir", Value("s7")}};
  EXPECT_TRUE(MinecraftInstance::detachLog(p));
  EXPECT_EQ(readFile(file + ".1"), "content");
  EXPECT_EQ(readFile(file), "");
  // The copy goes to a temporary name beside the file, which becomes
  // generation 1 once complete; only then is the file emptied.
  const auto calls = ua->callLines();
  // Exactly four calls: copy, look for generation 1, move, empty. As no generation 1 exists yet,
  // there is nothing to delete.
  ASSERT_EQ(calls.size(), 4u) << testing::PrintToString(calls);
  const std::string copyTo = "fileCopy 7 s7 " + file + " " + sv + "/.kv";
  ASSERT_EQ(calls[0].rfind(copyTo, 0), 0u) << calls[0];
  // Cuts the temporary name out of the logged call. The start steps back over "/.kv" and the
  // directory; the length covers the directory, the slash, ".kv" and 12 more characters. The
  // comparison after it fails if the name is longer or shorter.
  const std::string tmpFile = calls[0].substr(copyTo.size() - 3 - sv.size() - 1, sv.size() + 16);
  EXPECT_EQ(calls[0], "fileCopy 7 s7 " + file + " " + tmpFile + " ");
  EXPECT_EQ(calls[1], "fileExists 7 s7 " + file + ".1");
  EXPECT_EQ(calls[2], "fileMove 7 s7 " + tmpFile + " " + file + ".1");
  EXPECT_EQ(calls[3], "fileOpenWrite 7 s7 " + file + "  0");

  // A failed copy leaves the file full.
  writeFile(file, "still here");
  ua->fail("fileCopy", 1, "cp: no space");
  log->take();
  EXPECT_FALSE(MinecraftInstance::detachLog(p));
  EXPECT_EQ(readFile(file), "still here");
  EXPECT_TRUE(log->contains("WARNING Failed to rotate log from " + file + " to " + file + ".1"));
}

TEST_F(MultiLogFile, AFailedJobLetsFollowingGoOnWhereItStood) {
  attach();
  writeFile(file, "");
  configure({{"logFile", "server.log"},
             {"followLog", "true"},
             {"logRotateSize", "10"},
             {"logPersistent", "true"},
             {"logBackupCount", "1"}});
  append(file, "\n");
  s->checkLogFile();
  ua->fail("fileCopy", 1, "cp: no space", 1);
  // 14 bytes with the first line end, over the limit of 10, so the check reads the line and starts
  // a job whose copy fails.
  append(file, "line one two\n");
  s->checkLogFile();
  ASSERT_TRUE(s->logInRotate);
  ASSERT_TRUE(waitRotation());
  EXPECT_EQ(readFile(file), "\nline one two\n") << "a failed copy empties nothing";
  append(file, "next\n");
  s->checkLogFile();
  // The file was not emptied, so the position has to stay at 14. Starting again from 0 would show
  // "line one two" twice.
  EXPECT_EQ(shown(), (std::vector<std::string>{"line one two", "next"}));
}

TEST_F(MultiLogFile, NoBackupsEmptiesInPlace) {
  writeFile(file, "0123456789");
  configure({{"logFile", "server.log"}, {"logRotateSize", "10"}, {"logBackupCount", "0"}});
  ua->clearCalls();
  s->checkLogFile();
  EXPECT_EQ(readFile(file), "");
  // No backup is looked for or moved: the size is read and the file is emptied where it is.
  EXPECT_EQ(ua->callLines(), (std::vector<std::string>{"fileStat 7 s7 " + file,
                                                       "fileOpenWrite 7 s7 " + file + "  0"}));
}

// The real user agent program under a real server account (root only).
TEST_F(LogFile, RealUserAgentFollowingRotationAndEula) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (real accounts, setuid program)";
  UaInstall inst;
  Global::env = {{"PATH", "/usr/bin:/bin"}};
  Global::uaId = UaInstall::kId;
  Global::userFormat = inst.serverUser();
  Global::groupFormat = "{USER}";
  Global::serversDir = inst.servers;
  // Called once all the settings above are in place, so that it passes on the complete set.
  Global::publish();
  auto client = std::make_shared<UserAgentClient>(
      inst.program, "/bin/cp", "--preserve=mode,timestamps --", "-r --preserve=mode,timestamps --",
      "/usr/bin/unzip", "-qql", "^(?:\\s+[^\\s]+){3}\\s+(.*)$");
  UseUserAgent use(client);
  // Both are set before configure(), which resolves the log file name against the server
  // directory.
  s->dir_ = "s1";
  s->svDir_ = inst.svDir;
  file = inst.svDir + "/server.log";
  attach();
  writeFile(file, "");
  ::chown(file.c_str(), uidOf(inst.serverUser()), gidOf(inst.serverUser()));
  configure({{"logFile", "server.log"},
             {"followLog", "true"},
             {"logRotateSize", "25"},
             {"logBackupCount", "2"},
             {"logPersistent", "true"}});
  append(file, "\n");
  s->checkLogFile();
  // 15 and 10 bytes, the accented letter counting as two, plus the first line end make 26, just
  // over the limit of 25.
  append(file, "the first line\nsecond \xc3\xa9\n");
  s->checkLogFile();  // read, then the copy-and-empty job under the account
  ASSERT_TRUE(s->logInRotate) << testing::PrintToString(log->texts()) << s->logFileSize << " "
                              << s->logFileOffset << " " << testing::PrintToString(shown());
  ASSERT_TRUE(waitRotation());
  // Set by the worker and atomic because another thread reads it; it tells an emptied file from a
  // copy that failed.
  EXPECT_TRUE(s->logInRotate->emptied->load());
  append(file, "third\n");
  s->checkLogFile();
  EXPECT_EQ(shown(), (std::vector<std::string>{"the first line", "second \xc3\xa9", "third"}));
  EXPECT_EQ(readFile(file + ".1"), "\nthe first line\nsecond \xc3\xa9\n");
  struct stat bst {};
  ASSERT_EQ(::stat((file + ".1").c_str(), &bst), 0);
  EXPECT_EQ(bst.st_uid, uidOf(inst.serverUser())) << "written as the server's account";
  s->checkLogFile();
  // Not following: the file is moved away and made again under the account.
  s->cfg->sections["settings"].clear();
  // The section was cleared, so logPersistent is gone and the file is moved instead of copied. The
  // 6 bytes of "third" exceed the limit of 5: generation 1 becomes 2 and the file becomes 1.
  configure({{"logFile", "server.log"}, {"logRotateSize", "5"}, {"logBackupCount", "2"}});
  s->checkLogFile();
  EXPECT_EQ(readFile(file + ".2"), "\nthe first line\nsecond \xc3\xa9\n");
  EXPECT_EQ(readFile(file + ".1"), "third\n");
  EXPECT_EQ(readFile(file), "");
  // The new empty file must belong to the server's account, or the server could not go on writing
  // its log.
  ASSERT_EQ(::stat(file.c_str(), &bst), 0);
  EXPECT_EQ(bst.st_uid, uidOf(inst.serverUser()));

  // The EULA file is written as the server's account too.
  EXPECT_TRUE(s->acceptMinecraftEula());
  EXPECT_EQ(readFile(inst.svDir + "/eula.txt"), "eula=true");
  ASSERT_EQ(::stat((inst.svDir + "/eula.txt").c_str(), &bst), 0);
  EXPECT_EQ(bst.st_uid, uidOf(inst.serverUser()));
}

}  // namespace
}  // namespace kv::test
