// The start sequence on real instances, a real database and real children:
// admission and its refusals, the base directory and world locks, the
// working directory, provisioning of directories and the executable,
// configuration fixes and forced templates, the log source and supervision
// settings, and the launch as /proc shows it.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "base/pidfile.h"
#include "console/command.h"
#include "instance/instance_fixture.h"
#include "support/files.h"
#include "support/instance_access.h"
#include "support/launchmark.h"

namespace kv::test {
namespace {

namespace sfs = std::filesystem;

using kv::test::readFile;
using kv::test::writeFile;

// The value of "<key>:" in /proc/<pid>/status.
std::string statusField(pid_t pid, const std::string& key) {
  // A file that can't be read becomes empty text, so a process that is gone yields "" instead of
  // an error.
  std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/status").valueOr(""));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + ":", 0) == 0) {
      // For key "SigIgn" and the line "SigIgn:\t0000000000000002", the cut after the colon leaves
      // a tab and the digits, and the next line strips the tab. Searching for the key with its
      // colon keeps a longer name with the same beginning from matching.
      std::string v = line.substr(key.size() + 1);
      v.erase(0, v.find_first_not_of(" \t"));
      return v;
    }
  return "";
}

// The mask is hexadecimal with signal n at bit n-1, so SIGINT (2) is bit 1 and a mask of 0x2 gives
// true. The process must still exist: an empty field makes std::stoull throw, which fails the test
// rather than reading as "not ignored".
bool sigintIgnored(pid_t pid) {
  const unsigned long long mask = std::stoull(statusField(pid, "SigIgn"), nullptr, 16);
  return (mask >> (SIGINT - 1)) & 1;
}

// Tests either play a whole start with start(), or call single start steps on a loaded instance to
// check a table of settings. In both cases the instance comes from load(), which also registers it
// for the cleanup in TearDown.
class Start : public InstanceTest {
 protected:
  // The default engine serves the TEST_F tests, which therefore run on SQLite; StartOn passes its
  // parameter instead.
  explicit Start(Engine engine = Engine::Sqlite) : InstanceTest(engine) {}

  // The skip leaves SetUp before anything below it is prepared. GoogleTest still calls TearDown
  // then, which copes because servers is empty.
  void SetUp() override {
    InstanceTest::SetUp();
    if (!openDb()) GTEST_SKIP() << "no MariaDB server on this machine";
    // The lock table is static and outlives a test, so a lock left by an earlier one would refuse
    // or delay a start here.
    MinecraftInstance::baseDirLock.clear();
    jar = tmp.sub("jar");
    sfs::create_directories(jar);
    // Crash restarts are off in the defaults, so an unexpected exit doesn't bring up another
    // process. The launch failure test turns them on in the executable's own file.
    writeFile(jar + "/default_server.conf",
              "[commands]\nstop = stop\nsave-all = save-all\n[settings]\nrestartOnCrash = false\n");
    Global::jarDir = jar;
    Global::configsFile = jar + "/server_configs.conf";
    Global::defaultConfigFile = jar + "/default_server.conf";
    // Three variables for three outcomes in the launched process: LANG is passed on, EMPTY is
    // dropped for having no value, and HOME is replaced by the server directory.
    // TheLaunchAsProcShowsIt checks the result.
    Global::env = {{"LANG", "C.UTF-8"}, {"EMPTY", ""}, {"HOME", "/root"}};
    Global::publish();
    conf("stamp.jar", "");
    // This file is never executed, as conf() makes the stamp server the start command. It is the
    // source for the copy into a server's jar directory, and ExecutableCopyTable compares its
    // text.
    writeFile(jar + "/stamp.jar", "not really a jar");
  }

  void TearDown() override {
    // The check for a positive pid matters because kill() gives 0 and negative numbers a wider
    // meaning: a pid of 0 would signal the test's own group. The group is killed first to catch
    // children of the server, then the process itself in case it doesn't lead a group.
    for (auto& s : servers)
      if (s && s->process && s->process->pid() > 0) {
        ::kill(-s->process->pid(), SIGKILL);
        ::kill(s->process->pid(), SIGKILL);
      }
    // The instances are let go before the base class tears down the things they were loaded with.
    servers.clear();
    MinecraftInstance::baseDirLock.clear();
    InstanceTest::TearDown();
  }

  // The configuration file of executable `name`: the stamp server as the
  // start command, then `settings` lines.
  void conf(const std::string& name, const std::string& settings,
            const std::string& command = std::string("\"") + KV_STAMPSERVER + "\"") {
    // The file is rewritten whole, so settings from an earlier call are gone. The default command
    // is quoted so that a path with spaces stays one argument. The command text may also carry
    // lines of its own: AnUnwritableForcedFileStopsTheServer appends a [force_config] section this
    // way, and [settings] then follows it.
    writeFile(jar + "/" + name + ".conf",
              "[start]\ncommand = " + command + "\n[settings]\n" + settings + "\n");
  }

  // addServer(7, "s7") makes a row for server 7 on daemon 1 with directory "s7", world "world",
  // 256 of memory, no autostart and not suspended. Two servers given the same dir share a base
  // directory lock, and with the same world also a world lock.
  void addServer(int id, const std::string& dir, const std::string& world = "world",
                 const std::string& jarfile = "stamp.jar", const std::string& extra = "") {
    exec(
        "insert into `server` (`id`,`name`,`dir`,`daemon_id`,`jarfile`,`world`,`autostart`,"
        "`suspended`,`memory`" +
        std::string(extra.empty() ? "" : ",`crash_check`") + ") values (" + std::to_string(id) +
        ",'n','" + dir + "',1,'" + jarfile + "','" + world + "','0',0,256" +
        (extra.empty() ? "" : ",'" + extra + "'") + ")");
  }

  // The row must already be in the database. A failed load is reported with EXPECT and returned as
  // null, since the ASSERT macros can't be used in a function that returns a value. The delays set
  // here replace the loaded ones, so tests that depend on a delay set it after this call.
  MinecraftInstance::Ptr load(int id) {
    auto s = MinecraftInstance::loadBlocking(id, host);
    EXPECT_TRUE(s);
    if (!s) return s;
    drain();
    host.serve(s);
    s->restartDelay = 100;
    s->crashRestartDelay = 0;
    servers.push_back(s);
    return s;
  }

  // One start request, played until cbStart has run and the start event
  // has answered.
  void start(const MinecraftInstance::Ptr& s, std::optional<std::string> jarfile = std::nullopt) {
    // Returning from here says that the request was answered, not that a server was launched: a
    // refusal, a cancelled start and a delayed one end the wait too. Tests look at s->process and
    // the state to tell them apart. The ASSERT leaves just this helper, and the test body goes on
    // after it.
    s->start(std::move(jarfile));
    ASSERT_TRUE(
        pumpCallbacks([&] { return !s->startPending && !s->eventPending() && !s->startWaits(); }));
  }

  // The start's directories and executable copy (off the loop), played
  // until they are done; nothing of the start follows (the server is not
  // starting).
  void provision(const MinecraftInstance::Ptr& s) {
    // The configuration step is not part of this, so callers set s->cfg beforehand.
    s->startProvision(std::make_shared<MinecraftInstance::StartRun>());
    ASSERT_TRUE(pumpCallbacks([&] { return !s->startWaits(); }));
  }

  // Plays the loop for the servers' pipes, timers and database callbacks
  // until done().
  bool run(const std::function<bool()>& done, int seconds = 30) {
    return pump(done, std::chrono::seconds(seconds));
  }

  // The whole line has to match, level and server prefix included, such as "INFO server 7: Server
  // stopped". Where part of a line is enough, the tests use log->contains instead.
  bool has(const std::vector<std::string>& got, const std::string& line) {
    return std::find(got.begin(), got.end(), line) != got.end();
  }

  // The daemon's store of executables, which also holds the configuration files that conf()
  // writes.
  std::string jar;
  // Holds the loaded instances until TearDown, so a process that a failed test left running is
  // still killed.
  std::vector<MinecraftInstance::Ptr> servers;
};

// --- end to end, on both engines ---

class StartOn : public Start, public ::testing::WithParamInterface<Engine> {
 protected:
  StartOn() : Start(GetParam()) {}
};

// Each TEST_P of StartOn runs once per engine. The MariaDB run is skipped by SetUp where no server
// can be opened.
INSTANTIATE_TEST_SUITE_P(Engines, StartOn, ::testing::Values(Engine::Sqlite, Engine::MariaDb),
                         engineName);

TEST_P(StartOn, StartRunningStopStopped) {
  addServer(7, "s7");
  auto s = load(7);
  lines();
  start(s);
  ASSERT_TRUE(s->process);
  // The process exists already, but the state moves to "running" only when the server's start-up
  // is recognised, hence the separate wait below.
  EXPECT_EQ(s->state(), "starting");
  ASSERT_TRUE(run([&] { return s->state() == "running"; }));
  EXPECT_TRUE(log->contains("server 7: [Server] Startup Done ("));
  s->stop();
  ASSERT_TRUE(run([&] { return s->state() == "stopped"; }));
  EXPECT_FALSE(s->process);
  EXPECT_FALSE(sfs::exists(s->pidFile));
  // Database work of the start and stop is played out before the row is read back.
  drain();
  KestrovaneCursor c = Global::db->execute("select `prev_jarfile` from `server` where `id`=7");
  const Row* r = c.fetchone();
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0], Value("stamp.jar"));
}

// The command row is inserted after load(), and the instance's list is empty at that point.
// Finding "greet" afterwards therefore shows that the start itself read the table.
TEST_P(StartOn, EachStartLoadsTheChatCommandsAnew) {
  addServer(7, "s7");
  auto s = load(7);
  EXPECT_TRUE(s->commands.empty());
  exec(
      "insert into `command` (`server_id`,`name`,`level`,`prereq`,`chat`,`run`) values "
      "(7,'greet',1,0,'motd','say Hi %n')");
  start(s);
  ASSERT_TRUE(s->process);
  drain();
  ASSERT_EQ(s->commands.size(), 1u);
  EXPECT_EQ(s->commands.begin()->second->name, "greet");
  s->stop();
  ASSERT_TRUE(run([&] { return s->state() == "stopped"; }));
}

// --- admission ---

TEST_F(Start, AMissingRowIsRefusedAndStopped) {
  addServer(7, "s7");
  auto s = load(7);
  // The instance is already in memory when its row disappears, so the refusal has to come from the
  // start reading the row again.
  exec("delete from `server` where `id`=7");
  lines();
  start(s);
  const auto got = lines();
  EXPECT_TRUE(has(got, "INFO server 7: Server not valid, ignoring start command"));
  EXPECT_FALSE(log->contains("Starting server!"));
  EXPECT_EQ(s->state(), "stopped");
  EXPECT_FALSE(s->process);
}

TEST_F(Start, DirectoryNames) {
  struct Case {
    std::string dir;
    bool ok;
  };
  // Letters, digits, spaces and the marks _ - . ( ) ! pass. The characters # , + are refused, and
  // so is a name with bytes outside ASCII, here a two-byte UTF-8 letter.
  const std::vector<Case> cases = {
      {"Server 1", true}, {"my_world-2.0", true}, {"(old) copy!", true}, {"a#b", false},
      {"a,b", false},     {"a+b", false},         {"caf\xC3\xA9", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    EXPECT_EQ(MinecraftInstance::validDirName(c.dir), c.ok);
  }
  // One refused name then goes through a real start, which shows that the start applies the check.
  // Loading such a server still works.
  addServer(7, "a#b");
  auto s = load(7);
  lines();
  start(s);
  EXPECT_TRUE(has(lines(), "INFO server 7: Invalid server directory, not starting. (a#b)"));
  EXPECT_EQ(s->state(), "stopped");
  EXPECT_FALSE(log->contains("Starting server!"));
}

TEST_F(Start, ALivePidFileRestartsInsteadOfStarting) {
  addServer(7, "s7");
  auto s = load(7);
  // The sleep stands in for a server left from an earlier launch. It gets what ties a process to
  // server 7: its own session, the launch mark in its environment, the server directory as working
  // directory and a recorded launch.
  SpawnOptions o;
  o.argv = {"sleep", "60"};
  o.setsid = true;
  o.env = launchedAs(7);
  o.cwd = s->svDir();
  recordLaunch(7);
  Process old = Process::spawn(o);
  // Until the child has executed its program, /proc may still show the parent's environment
  // without the mark. Writing the pid file and starting before that could make the process look
  // like a stranger's.
  ASSERT_TRUE(waitEnvironmentShown(old.pid()));
  writePidFile(s->pidFile, old.pid());
  lines();
  start(s);
  const auto got = lines();
  EXPECT_TRUE(has(got, "INFO server 7: Starting server!"));
  EXPECT_TRUE(has(got, "INFO server 7: Server seems to be running, stopping first"));
  // The sleep doesn't answer a stop command, so the stop is still under way here and may already
  // have moved on to terminating.
  EXPECT_TRUE(s->state() == "stopping" || s->state() == "terminating") << s->state();
  EXPECT_FALSE(s->process) << "nothing launched while the old process lives";
  // This process belongs to the test and not to s->process, so TearDown would not end it. The
  // group can be addressed because the process was spawned with setsid, and wait() reaps it.
  old.kill(Process::Target::Group);
  old.wait();
}

// --- locks ---

TEST_F(Start, SameWorldIsRefusedAndTheHolderKeepsItsLocks) {
  addServer(1, "shared", "world");
  addServer(2, "shared", "world");
  addServer(3, "shared", "world");
  auto a = load(1);
  auto b = load(2);
  auto c = load(3);
  start(a);
  ASSERT_TRUE(a->process);
  // Waiting for "running" matters: until then the base directory itself is locked, and a second
  // start would be delayed instead of refused. Afterwards just the world lock stands, which is the
  // one under test.
  ASSERT_TRUE(run([&] { return a->state() == "running"; }));
  lines();
  start(b);
  auto got = lines();
  EXPECT_TRUE(has(got, "INFO server 2: World in shared base directory locked, not starting"));
  EXPECT_TRUE(has(got, "INFO server 2: Server stopped"));
  EXPECT_EQ(b->state(), "stopped");
  // The refused start's stop freed nothing of the first server's.
  EXPECT_TRUE(MinecraftInstance::baseDirLock["shared"]->isWorldLocked("world"));
  // A third request shows the same from the outside: had the second server's cleanup released the
  // world, this one would launch into it.
  start(c);
  EXPECT_TRUE(has(lines(), "INFO server 3: World in shared base directory locked, not starting"));
  EXPECT_FALSE(c->process);
  // The holder's stop frees the world.
  a->stop();
  ASSERT_TRUE(run([&] { return a->state() == "stopped"; }));
  EXPECT_FALSE(MinecraftInstance::baseDirLock["shared"]->isWorldLocked("world"));
}

TEST_F(Start, DifferentWorldsWaitForTheFirstStartUp) {
  addServer(1, "shared", "north");
  addServer(2, "shared", "south");
  auto a = load(1);
  auto b = load(2);
  start(a);
  ASSERT_TRUE(a->process);
  // Between the first's launch and its recognised start-up.
  start(b);
  EXPECT_TRUE(has(lines(), "INFO server 2: Base directory locked, delaying startup"));
  // A delayed start is parked, not refused: the state stays "starting" with no process, unlike the
  // "stopped" of a locked world.
  EXPECT_EQ(b->state(), "starting");
  EXPECT_FALSE(b->process);
  ASSERT_TRUE(run([&] { return a->state() == "running"; }));
  // The next request takes the waiting start up again and it launches.
  b->start();
  ASSERT_TRUE(run([&] { return b->state() == "running"; }));
  EXPECT_TRUE(b->process);
  EXPECT_TRUE(MinecraftInstance::baseDirLock["shared"]->isWorldLocked("north"));
  EXPECT_TRUE(MinecraftInstance::baseDirLock["shared"]->isWorldLocked("south"));
}

// --- working directory ---

TEST_F(Start, WorkingDirectoryTable) {
  addServer(7, "s7");
  auto s = load(7);
  const std::string S = s->svDir();
  sfs::create_directories(S + "/inside");
  // Two links inside the server directory: one leads to a directory within it and must be
  // accepted, the other leads out to the temporary directory and must be refused.
  sfs::create_symlink(S + "/inside", S + "/linkin");
  sfs::create_symlink(tmp.path(), S + "/linkout");
  // A sibling whose name begins with the server directory's name.
  sfs::create_directories(S + "ab");
  struct Case {
    std::string w;
    std::string want;  // empty: the server directory
    bool message;
  };
  // A value is judged by where it leads. "a/../b" shrinks to b inside the server directory and is
  // accepted though b doesn't exist; "x/.." ends at the server directory itself and is refused
  // like ".". "x/../../s7ab" leads to the sibling s7ab, whose path begins with the text of s7's
  // path, so a comparison of bare prefixes would let it in. An accepted link keeps its own name,
  // S/linkin, and isn't replaced by its target.
  const std::vector<Case> cases = {
      {"", "", false},
      {"logs", S + "/logs", false},
      {"logs/", S + "/logs", false},
      {"x/..", "", true},
      {"/srv/x", "", true},
      {".", "", true},
      {"..", "", true},
      {"./logs", "", true},
      {"../other", "", true},
      {"a/../b", S + "/b", false},
      {"a/../../x", "", true},
      {"linkout", "", true},
      {"linkin", S + "/linkin", false},
      {"x/../../s7ab", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("workingDirectory = '" + c.w + "'");
    conf("stamp.jar", "workingDirectory = " + c.w);
    MinecraftInstance::StartRun r;
    // The configuration is resolved anew for each row, because the file has just been rewritten.
    // Nothing is launched here.
    s->startResolveConfig(r);
    lines();
    s->startWorkingDirectory();
    EXPECT_EQ(s->workingDir, c.want);
    const bool said = log->contains("Ignoring invalid workingDirectory directive (" + c.w + ")");
    // Compared in both directions, so an accepted value that still logs the message fails as well.
    EXPECT_EQ(said, c.message);
    // The log is emptied so that a message from this row can't satisfy the next one.
    log->take();
  }
}

TEST_F(Start, StartAnswersAreChecked) {
  addServer(7, "s7");
  auto s = load(7);
  const std::string S = s->svDir();
  // These assignments play the part of an event script's answers, and the arguments of
  // checkStartAnswers are the values from before the event. World and executable are cut down to a
  // bare file name ("../../x.jar" becomes "x.jar"), while a bad working directory is dropped with
  // a message.
  s->world = "../w";
  s->_tmpJarfile = "../../x.jar";
  s->workingDir = "../elsewhere";
  s->checkStartAnswers("world", "stamp.jar", "");
  EXPECT_EQ(s->world, Global::file(std::string("../w")));
  EXPECT_EQ(s->_tmpJarfile, "x.jar");
  EXPECT_EQ(s->workingDir, "");
  EXPECT_TRUE(log->contains("Ignoring invalid workingDirectory directive (../elsewhere)"));
  // A relative answer is turned into an absolute path below the server directory, and it isn't
  // required to exist.
  s->workingDir = "sub";
  s->checkStartAnswers("world", "stamp.jar", "");
  EXPECT_EQ(s->workingDir, S + "/sub");
}

TEST_F(Start, TheStartEventScript) {
  const std::string script = tmp.sub("on-start.sh");
  // Replaces the script's body between starts; the path given to cbServerStart stays the same, so
  // the next start picks up the new answer without another publish.
  auto answer = [&](const std::string& body) {
    writeFile(script, "#!/bin/sh\n" + body + "\n");
    ::chmod(script.c_str(), 0755);
  };
  Global::advanced.cbServerStart = script;
  Global::publish();
  addServer(7, "s7");
  // The second server shares the directory s7 but has a world of its own, so nothing but the
  // script's answer can bring the two into conflict.
  addServer(8, "s7", "south");
  auto s = load(7);
  // A non-zero status cancels the start: nothing launched, no lock, stopped.
  answer("exit 1");
  lines();
  start(s);
  EXPECT_TRUE(has(lines(), "DEBUG server 7: Server start cancelled by callback"));
  EXPECT_EQ(s->state(), "stopped");
  EXPECT_FALSE(s->process);
  // Asking with count() avoids operator[], which would create the entry being looked for. No entry
  // at all means that the event ran before any lock was taken.
  EXPECT_FALSE(MinecraftInstance::baseDirLock.count("s7"));
  // Answers: the port is taken, the id is not, the world passes the file
  // name check, a working directory outside the server is dropped.
  answer(R"(echo '{"port": 25570, "id": 9, "world": "../north", "working_directory": "/etc"}')");
  start(s);
  EXPECT_EQ(s->port, Value(25570));
  EXPECT_EQ(s->id(), 7);
  EXPECT_EQ(s->world, "north");
  EXPECT_EQ(s->workingDir, "");
  EXPECT_TRUE(log->contains("Ignoring invalid workingDirectory directive (/etc)"));
  ASSERT_TRUE(s->process);
  EXPECT_TRUE(MinecraftInstance::baseDirLock["s7"]->isWorldLocked("north"));
  // A world the script names that another server of the directory runs
  // ends the start like a locked world.
  auto b = load(8);
  // The first server must be past its start-up, or the second would meet the base directory lock
  // and be delayed instead of refused over the world.
  ASSERT_TRUE(run([&] { return s->state() == "running"; }));
  answer(R"(echo '{"world": "north"}')");
  lines();
  start(b);
  EXPECT_TRUE(has(lines(), "INFO server 8: World in shared base directory locked, not starting"));
  EXPECT_EQ(b->state(), "stopped");
  EXPECT_FALSE(b->process);
  EXPECT_TRUE(MinecraftInstance::baseDirLock["s7"]->isWorldLocked("north"));
  // The refused start doesn't leave a lock on "south", the world of its own row, either.
  EXPECT_FALSE(MinecraftInstance::baseDirLock["s7"]->isWorldLocked("south"));
}

// --- provisioning ---

TEST_F(Start, AMissingParentEndsTheStartStopped) {
  addServer(7, "s7");
  auto s = load(7);
  // Not just the base directory but also its parent "missing" is absent, and the start doesn't
  // create that.
  s->baseDir = tmp.sub("missing/servers");
  lines();
  start(s);
  const auto got = lines();
  ASSERT_GE(got.size(), 2u);
  // The detail after this prefix is the error's own text, so only the beginning is compared. The
  // warning without detail is checked separately.
  EXPECT_TRUE(std::any_of(got.begin(), got.end(), [](const std::string& l) {
    return l.rfind("DEBUG server 7: Failed to initialize server: ", 0) == 0;
  }));
  EXPECT_TRUE(has(got, "WARNING server 7: Failed to initialize server"));
  EXPECT_EQ(s->state(), "stopped");
  EXPECT_FALSE(MinecraftInstance::baseDirLock.count("s7")) << "no lock taken";
}

TEST_F(Start, ExecutableCopyTable) {
  // One row is one provisioning of a fresh server; before() plants files in its directory after
  // the load and before the copy.
  struct Case {
    std::string name;
    std::string jarfile;
    std::string settings;
    std::function<void(const std::string& svDir)> before;
    bool copied;
    std::vector<std::string> want;  // lines that must be logged
    bool warning;                   // "JAR file not found..." logged
  };
  const std::string copyFail = "INFO server 7: Failed to copy jarfile from global JAR directory";
  const std::string copying =
      "INFO server 7: JAR file not found, copying from global JAR directory";
  // The last two flags are independent. With copyJar off there is a warning but no attempt, and
  // GONE.JAR fails to copy without a warning, since the capital extension also silences the "not
  // found, copying" line.
  const std::vector<Case> cases = {
      {"copied with mode and times", "stamp.jar", "", nullptr, true, {copying}, false},
      {"copyJar off", "stamp.jar", "copyJar = false", nullptr, false, {}, true},
      {"missing source", "gone.jar", "", nullptr, false, {copying, copyFail}, true},
      {"capital extension: no warning", "GONE.JAR", "", nullptr, false, {copyFail}, false},
      {"planted dangling link is replaced, not followed",
       "stamp.jar",
       "",
       [this](const std::string& sv) {
         sfs::create_directories(sv + "/jar");
         // The link's target doesn't exist, so a copy that followed the link would create it. The
         // check on planted-target below would notice.
         sfs::create_symlink(tmp.sub("planted-target"), sv + "/jar/stamp.jar");
       },
       true,
       {copying},
       false},
      {"jar directory linked outside is refused",
       "stamp.jar",
       "",
       [this](const std::string& sv) {
         sfs::create_directories(tmp.sub("outside"));
         sfs::create_symlink(tmp.sub("outside"), sv + "/jar");
       },
       false,
       {copying, copyFail},
       true},
  };
  ::chmod((jar + "/stamp.jar").c_str(), 0751);
  // Access and modification time lie far in the past, and mode 0751 is an unusual one, so a
  // destination with these values can only have taken them from the source.
  struct timespec times[2] = {{1000000000, 0}, {1200000000, 0}};
  ::utimensat(AT_FDCWD, (jar + "/stamp.jar").c_str(), times, 0);
  int id = 7;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    conf(c.jarfile, c.settings);
    // Each row gets a new id and with it a new directory (c7, c8 and so on), so an executable
    // copied for one row can't satisfy a later one.
    exec("delete from `server`");
    addServer(id, "c" + std::to_string(id), "world", c.jarfile);
    // The value 'server' places the executable in the server's own jar directory, the destination
    // that the checks below look at.
    exec("update `server` set `jardir`='server' where `id`=" + std::to_string(id));
    auto s = load(id);
    const std::string sv = s->svDir();
    if (c.before) c.before(sv);
    log->take();
    // Built after conf() has written the file, because the start step that normally does this
    // isn't played here.
    s->cfg = std::make_unique<SvConfig>(s.get(), c.jarfile);
    provision(s);
    std::vector<std::string> got;
    // The ids rise from row to row, while the expected lines are written for server 7; a line of
    // "server 9:" is rewritten to "server 7:" before the comparison.
    for (auto& l : lines())
      got.push_back(std::regex_replace(l, std::regex("server \\d+:"), "server 7:"));
    for (const std::string& w : c.want) EXPECT_TRUE(has(got, w)) << w;
    const std::string dst = sv + "/jar/" + c.jarfile;
    struct stat st {};
    if (c.copied) {
      // lstat doesn't follow links, so a planted link that was still in place would show up as a
      // link and fail the regular file check.
      ASSERT_EQ(::lstat(dst.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, 0751u);
      EXPECT_EQ(st.st_mtim.tv_sec, 1200000000);
      EXPECT_EQ(readFile(dst), "not really a jar");
      EXPECT_FALSE(sfs::exists(tmp.sub("planted-target")));
    } else {
      EXPECT_NE(::stat(dst.c_str(), &st), 0);
      EXPECT_FALSE(sfs::exists(tmp.sub("outside/stamp.jar")));
    }
    EXPECT_EQ(has(got,
                  "WARNING server 7: JAR file not found. Go to \"Settings\"-\"Update "
                  "Minecraft\" to download the JAR file."),
              c.warning);
    ++id;
  }
}

TEST_F(Start, AJarDirectoryWrittenDifferentlyStillTriesTheCopy) {
  // The daemon's store named with a trailing slash is another text: the
  // copy is tried, refused (not inside the server directory) and logged.
  Global::jarDir = jar;
  addServer(7, "s7", "world", "gone.jar");
  conf("gone.jar", "");
  auto s = load(7);
  s->cfg = std::make_unique<SvConfig>(s.get(), "gone.jar");
  // Set after SvConfig was built, so this text replaces the directory that came with the
  // configuration.
  s->cfg->jardir = jar + "/";
  lines();
  provision(s);
  const auto got = lines();
  EXPECT_TRUE(has(got, "INFO server 7: JAR file not found, copying from global JAR directory"));
  EXPECT_TRUE(has(got, "INFO server 7: Failed to copy jarfile from global JAR directory"));
}

// --- configuration fixes and templates ---

TEST_F(Start, ForceTemplateForms) {
  struct Case {
    std::string value;
    std::string prev;  // prev_jarfile; "-" for none
    std::string wantTemplate;
    std::string wantSetup;
    std::vector<std::string> want;
  };
  const std::string same = "stamp.jar";
  // The text splits at the first "|": "tpl|a|b" is template tpl with options "a|b". It takes
  // effect if the previous executable is unknown or another one, or if an option is exactly
  // "always"; " always" with a space doesn't count. An empty template keeps the row's. ",install"
  // is appended without looking at what is there, hence "install,install", and ",install" for no
  // options.
  const std::vector<Case> cases = {
      {"", "-", "row", "rowsetup", {}},
      {"tpl|delete",
       "-",
       "tpl",
       "delete,install",
       {"Setting template to \"tpl\" from config file",
        "Setting template options to \"delete\" from config file"}},
      {"tpl|delete", same, "row", "rowsetup", {}},
      {"tpl|delete,always", same, "tpl", "delete,always,install", {}},
      {"tpl| always", same, "row", "rowsetup", {}},
      {"|always",
       same,
       "row",
       "always,install",
       {"Setting template options to \"always\" from config file"}},
      {"tpl", "-", "tpl", ",install", {"Setting template options to \"\" from config file"}},
      {"tpl|install", "old.jar", "tpl", "install,install", {}},
      {"tpl|a|b", "-", "tpl", "a|b,install", {}},
  };
  addServer(7, "s7");
  auto s = load(7);
  for (const Case& c : cases) {
    SCOPED_TRACE("forceTemplate = '" + c.value + "', prev " + c.prev);
    conf("stamp.jar", c.value.empty() ? "" : "forceTemplate = " + c.value);
    s->cfg = std::make_unique<SvConfig>(s.get(), "stamp.jar");
    // The row's values are restored for each case, as startTemplates overwrites them on the
    // instance.
    s->template_ = Value("row");
    s->setup = Value("rowsetup");
    s->prev_jarfile = c.prev == "-" ? Value() : Value(c.prev);
    // The flag influences startTemplates and survives between calls, so it is cleared to keep the
    // cases independent.
    InstanceAccess::setupDone(*s) = false;
    log->take();
    MinecraftInstance::StartRun r;
    // True means that the start may go on, with no template setup having taken it over.
    EXPECT_TRUE(s->startTemplates(r));
    EXPECT_EQ(s->template_, Value(c.wantTemplate));
    EXPECT_EQ(s->setup, Value(c.wantSetup));
    for (const std::string& w : c.want) EXPECT_TRUE(log->contains(w)) << w;
  }
}

TEST_F(Start, SetupDoneAndTheTemplateCheck) {
  addServer(7, "s7");
  auto s = load(7);
  int checks = 0;
  // Returning true tells the start that a setup has taken over. The counter shows whether the host
  // was asked at all.
  host.onTemplateSetup = [&](const std::shared_ptr<TemplateServer>&) {
    ++checks;
    return true;
  };
  // A setup that takes over ends the start before any lock.
  lines();
  start(s);
  EXPECT_EQ(checks, 1);
  // The state stays "starting", because the setup is now in charge and nothing was refused.
  EXPECT_EQ(s->state(), "starting");
  EXPECT_FALSE(s->process);
  EXPECT_FALSE(MinecraftInstance::baseDirLock.count("s7"));
  // setupDone: no check; a start naming its executable keeps the flag.
  s->setState("stopped");
  s->setupApplied();
  MinecraftInstance::StartRun named;
  named.requested = "stamp.jar";
  s->cfg = std::make_unique<SvConfig>(s.get(), "stamp.jar");
  EXPECT_TRUE(s->startTemplates(named));
  EXPECT_EQ(checks, 1);
  EXPECT_TRUE(s->setupIsDone());
  MinecraftInstance::StartRun plain;
  // A plain start uses the flag up: it passes without asking the host, and the flag is cleared
  // afterwards. The named start above passed as well but left it set.
  EXPECT_TRUE(s->startTemplates(plain));
  EXPECT_FALSE(s->setupIsDone());
  // Templates disabled: never consulted.
  Global::templatesDisabled = true;
  // The flag is already used up here, so a start with templates enabled would ask the host; the
  // unchanged count is due to the global switch.
  EXPECT_TRUE(s->startTemplates(plain));
  EXPECT_EQ(checks, 1);
  // SetUp doesn't reset this switch, so it would stay on for the tests that follow.
  Global::templatesDisabled = false;
}

TEST_F(Start, AnUnwritableForcedFileStopsTheServer) {
  // Root writes read-only files: the forced file is a directory instead,
  // which no one can rewrite as a file.
  conf("stamp.jar", "",
       std::string("\"") + KV_STAMPSERVER +
           "\"\n[force_config]\nconfigFile = server.properties\n"
           "search1 = ^server-port=\nreplace1 = server-port={PORT}");
  addServer(7, "s7");
  auto s = load(7);
  // The child x keeps the directory from being empty, so it can't be removed with a simple rmdir
  // or replaced by renaming a file over it.
  sfs::create_directories(s->svDir() + "/server.properties/x");
  lines();
  start(s);
  const auto got = lines();
  EXPECT_TRUE(has(got, "WARNING server 7: Failed to adapt server configuration"));
  EXPECT_TRUE(std::any_of(got.begin(), got.end(), [](const std::string& l) {
    return l.rfind("DEBUG server 7: Failed to adapt server configuration: ", 0) == 0;
  })) << ::testing::PrintToString(got);
  EXPECT_TRUE(has(got, "INFO server 7: Server stopped"));
  EXPECT_EQ(s->state(), "stopped");
  EXPECT_FALSE(s->process);
}

// --- log source and supervision settings ---

TEST_F(Start, LogSourceTable) {
  struct Case {
    std::string settings;
    std::optional<std::string> file;  // relative to the server directory
    bool follow;
    bool watcher;
    double interval;
    int maxRead;
    std::string warning;
  };
  // Following uses logCheckInterval (500 by default), while rotation alone uses
  // logRotateCheckInterval (20000 by default). Fractions are cut off, so 100.9 reads 100. Text
  // that isn't a number falls back silently, but a number out of range (-5, or 0 for logMaxRead)
  // falls back with a warning.
  const std::vector<Case> cases = {
      {"", std::nullopt, false, false, 500, 4096, ""},
      {"logFile = logs/latest.log", "logs/latest.log", false, false, 500, 4096, ""},
      {"logFile = l.log\nlogRotateSize = 100", "l.log", false, true, 20000, 4096, ""},
      {"logFile = l.log\nlogRotateSize = 100\nlogRotateCheckInterval = 750", "l.log", false, true,
       750, 4096, ""},
      {"logFile = l.log\nfollowLog = true", "l.log", true, true, 500, 4096, ""},
      {"logFile = l.log\nfollowLog = true\nlogCheckInterval = 250\nlogMaxRead = 100.9", "l.log",
       true, true, 250, 100, ""},
      {"logFile = l.log\nfollowLog = true\nlogCheckInterval = abc\nlogMaxRead = x", "l.log", true,
       true, 500, 4096, ""},
      {"logFile = l.log\nfollowLog = true\nlogCheckInterval = -5", "l.log", true, true, 500, 4096,
       "Invalid logCheckInterval (-5) in the server configuration, using 500"},
      {"logFile = l.log\nfollowLog = true\nlogMaxRead = 0", "l.log", true, true, 500, 4096,
       "Invalid logMaxRead (0) in the server configuration, using 4096"},
  };
  addServer(7, "s7");
  auto s = load(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    conf("stamp.jar", c.settings);
    s->cfg = std::make_unique<SvConfig>(s.get(), "stamp.jar");
    // The watcher and the instance are shared by all rows, so the defaults are put back first. The
    // offset 77 is a marker: seeing -1 afterwards proves that the reader was reset rather than
    // never used.
    s->logFileWatcher->setInterval(500);
    s->logMaxRead = 4096;
    s->logFileOffset = 77;
    log->take();
    s->startLogFile();
    EXPECT_EQ(s->logFile,
              c.file ? std::optional<std::string>(s->svDir() + "/" + *c.file) : std::nullopt);
    EXPECT_EQ(s->followLog, c.follow);
    EXPECT_EQ(s->logMaxRead, c.maxRead);
    if (c.follow) {
      // The immediate check found no file yet.
      EXPECT_TRUE(log->contains("Waiting for log file..."));
    } else {
      EXPECT_EQ(s->logFileOffset, -1) << "the reader was reset";
    }
    EXPECT_DOUBLE_EQ(s->logFileWatcher->interval(), c.interval);
    if (c.follow) {
      EXPECT_TRUE(log->contains("Following log file \"l.log\" for console output"));
    }
    if (!c.warning.empty()) {
      EXPECT_TRUE(log->contains("WARNING server 7: " + c.warning));
    }
    // With the rotation only, the watcher runs; following starts it too (the
    // first check is made at once).
    if (!c.follow) {
      EXPECT_EQ(s->logFileWatcher->started(), c.watcher);
    }
    // A watcher left running would make started() true for the next row, whatever its settings.
    s->logFileWatcher->stop();
  }
}

TEST_F(Start, SupervisionOverridesTable) {
  struct Case {
    std::string settings;
    std::string crashCheck;
    std::int64_t pongMode;
    std::int64_t pingInterval;  // before the random delay; -1: plus nothing (0)
    std::vector<std::string> want;
  };
  // pongMode takes 0, 1 and 2; the other values leave it at 0. A pingInterval of 0 is kept, while
  // other values below 2000 are raised, even -10. "strict" sets pongMode to 1 and "basic" to 2,
  // without a message if the value is already right. "disable" sets pingInterval to 0. The names
  // are case-sensitive, so "Strict" changes nothing.
  const std::vector<Case> cases = {
      {"", "", 0, 30000, {}},
      {"pingInterval = 1500",
       "",
       0,
       2000,
       {"INFO server 7: Ping interval too low (1500), setting to 2000"}},
      {"pingInterval = 0", "", 0, 0, {}},
      {"pingInterval = -10",
       "",
       0,
       2000,
       {"INFO server 7: Ping interval too low (-10), setting to 2000"}},
      {"pongMode = 3", "", 0, 30000, {}},
      {"pongMode = 7", "", 0, 30000, {}},
      {"pongMode = -1", "", 0, 30000, {}},
      {"pongMode = abc", "", 0, 30000, {}},
      {"pongMode = 2", "", 2, 30000, {}},
      {"pingInterval = 0",
       "strict",
       1,
       0,
       {"DEBUG server 7: Overriding pongMode to 1 due to crash detection setting strict",
        "INFO server 7: Crash detection has been disabled globally, user crash detection settings "
        "have no effect"}},
      {"pongMode = 1\npingInterval = 0", "strict", 1, 0, {}},
      {"",
       "basic",
       2,
       30000,
       {"DEBUG server 7: Overriding pongMode to 2 due to crash detection setting basic"}},
      {"",
       "disable",
       0,
       0,
       {"DEBUG server 7: Overriding pingInterval to 0 due to crash check setting disable"}},
      {"", "Strict", 0, 30000, {}},
  };
  addServer(7, "s7");
  auto s = load(7);
  // With the random part gone, the ping interval can be compared exactly.
  s->randomDelay = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings + " / " + c.crashCheck);
    // The three added settings are the same in all rows and show that the crash check override
    // leaves them alone.
    conf("stamp.jar", c.settings + "\nrestartDelay = 1234\nrateLimit = 9\nminecraftEula = auto");
    s->cfg = std::make_unique<SvConfig>(s.get(), "stamp.jar");
    // startSupervision changes these fields on the instance, so each row begins from the defaults
    // again.
    s->pongMode = 0;
    s->pingInterval = 30000;
    s->crash_check = Value(c.crashCheck);
    s->setState("stopped");
    log->take();
    s->startSupervision();  // no process: ends in the crash check
    EXPECT_EQ(s->pongMode, c.pongMode);
    EXPECT_EQ(s->pingInterval, c.pingInterval);
    EXPECT_EQ(s->restartDelay, 1234);
    EXPECT_EQ(s->rateLimit(), 9);
    EXPECT_EQ(s->minecraftEula, "auto");
    for (const std::string& w : c.want) EXPECT_TRUE(log->contains(w)) << w;
    if (c.want.empty()) {
      EXPECT_FALSE(log->contains("Overriding"));
    }
  }
}

TEST_F(Start, SettingsDumpIsEightLines) {
  addServer(7, "s7");
  auto s = load(7);
  conf("stamp.jar", "debugSettings = true");
  s->cfg = std::make_unique<SvConfig>(s.get(), "stamp.jar");
  s->setState("stopped");
  log->take();
  s->startSupervision();
  std::vector<std::string> dump;
  for (auto& l : log->texts())
    if (l.find("server 7: Settings: ") != std::string::npos) dump.push_back(l);
  // Fatal on purpose, because the lines below index into the list.
  ASSERT_EQ(dump.size(), 8u);
  EXPECT_EQ(dump[0], "DEBUG server 7: Settings: JAR file stamp.jar, JAR dir " + jar);
  // No EULA setting is configured, so the line ends in the space after its label.
  EXPECT_EQ(dump[7], "DEBUG server 7: Settings: Minecraft EULA ");
}

// --- launch ---

TEST_F(Start, TheLaunchAsProcShowsIt) {
  conf("stamp.jar", "workingDirectory = run\nminecraftEula = auto");
  addServer(7, "s7");
  auto s = load(7);
  start(s);
  ASSERT_TRUE(s->process);
  const pid_t pid = s->process->pid();
  // By now the child has surely executed its program, so /proc shows the server's own environment,
  // signals and descriptors, not those of the forked copy of the daemon.
  ASSERT_TRUE(run([&] { return s->state() == "running"; }));
  // Its own session and group.
  std::istringstream stat(readFile("/proc/" + std::to_string(pid) + "/stat").valueOr(""));
  std::string field;
  std::vector<std::string> fields;
  std::string all = stat.str();
  // The program name in /proc/<pid>/stat stands in parentheses and may itself hold spaces or a
  // ")", so the split begins after the last one, skipping ") ". From there, index 0 is the state,
  // 1 the parent, 2 the process group and 3 the session.
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  while (rest >> field) fields.push_back(field);
  EXPECT_EQ(fields[2], std::to_string(pid)) << "process group";
  EXPECT_EQ(fields[3], std::to_string(pid)) << "session";
  // SIGINT ignored in the server, not in the daemon.
  EXPECT_TRUE(sigintIgnored(pid));
  // The test process plays the daemon, so this shows that the setting was made in the child alone.
  EXPECT_FALSE(sigintIgnored(::getpid()));
  // Descriptors 0 to 2 only.
  std::vector<std::string> fds;
  // The listing is of another process, so the descriptor that the iterator opens for itself
  // doesn't appear. Sorting is needed because the order of directory entries isn't fixed.
  for (const auto& e : sfs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    fds.push_back(e.path().filename().string());
  std::sort(fds.begin(), fds.end());
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
  // The environment: non-empty saved variables, HOME and the launch mark.
  std::string env = readFile("/proc/" + std::to_string(pid) + "/environ").valueOr("");
  std::vector<std::string> vars;
  // Entries end in a NUL byte, the last one too, so after it the position equals the size and the
  // loop stops.
  for (std::size_t at = 0; at < env.size();) {
    const std::size_t end = env.find('\0', at);
    vars.push_back(env.substr(at, end - at));
    at = end + 1;
  }
  std::sort(vars.begin(), vars.end());
  // The mark names this launch, as its record beside the pid file does.
  const std::string mark = readFile(s->launchFile).valueOr("");
  // The expected length is 21: "1:7:" is 4, the varying part 16 and the line end 1. The digits in
  // the sample string serve only for their count.
  ASSERT_EQ(mark.size(), std::string("1:7:0123456789abcdef\n").size()) << mark;
  EXPECT_EQ(mark.substr(0, 4), "1:7:");
  // The whole list is compared, so a variable too many fails as well. The record's final line end
  // isn't part of the variable, hence the size minus one.
  EXPECT_EQ(vars, (std::vector<std::string>{"HOME=" + s->svDir(),
                                            "KV_LAUNCH_MARK=" + mark.substr(0, mark.size() - 1),
                                            "LANG=C.UTF-8"}));
  // The working directory, the EULA, the pid file.
  EXPECT_EQ(sfs::read_symlink("/proc/" + std::to_string(pid) + "/cwd").string(),
            s->svDir() + "/run");
  EXPECT_EQ(readFile(s->svDir() + "/eula.txt"), "eula=true");
  EXPECT_EQ(readFile(s->pidFile), std::to_string(pid));
  EXPECT_EQ(s->prev_jarfile, Value("stamp.jar"));
  EXPECT_TRUE(s->processInfo);
  // The parsed command has lost its quotes, while the logged one keeps the text of the
  // configuration.
  EXPECT_EQ(s->kvCmd, (std::vector<std::string>{KV_STAMPSERVER}));
  EXPECT_TRUE(
      log->contains("server 7: Server start command: \"" + std::string(KV_STAMPSERVER) + "\""));
  // The row records the executable.
  drain();
  KestrovaneCursor c = Global::db->execute("select `prev_jarfile` from `server` where `id`=7");
  const Row* r = c.fetchone();
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0], Value("stamp.jar"));
  // Stop: "stopped", the pid file gone, the locks free.
  s->stop();
  ASSERT_TRUE(run([&] { return s->state() == "stopped"; }));
  EXPECT_FALSE(sfs::exists(s->pidFile));
  // The directory's entry stays in the table after a stop; it is merely unlocked.
  EXPECT_FALSE(MinecraftInstance::baseDirLock["s7"]->isLocked());
  EXPECT_FALSE(MinecraftInstance::baseDirLock["s7"]->isWorldLocked("world"));
}

TEST_F(Start, LaunchFailuresAreReportedAndCrashRestarted) {
  struct Case {
    std::string name;
    std::string command;
    std::string settings;
  };
  const std::vector<Case> cases = {
      {"missing program", "/nonexistent/server-binary", "restartOnCrash = true"},
      {"bare name not on the server's PATH", "kv-no-such-program", "restartOnCrash = true"},
  };
  addServer(7, "s7");
  auto s = load(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    conf("stamp.jar", c.settings, c.command);
    // This is in milliseconds, as the "60 seconds" in the log shows. It replaces the 0 from
    // load(), so the restart is still pending when the checks run.
    s->crashRestartDelay = 60000;
    lines();
    start(s);
    const auto got = lines();
    std::vector<std::string> errors;
    for (const auto& l : got)
      if (l.rfind("ERROR", 0) == 0) errors.push_back(l);
    // Counted exactly, so that one failed launch is reported once, with its reason and its hint,
    // and not again by the crash handling.
    ASSERT_EQ(errors.size(), 2u) << ::testing::PrintToString(got);
    EXPECT_EQ(errors[0].rfind("ERROR server 7: Failed to start server: ", 0), 0u);
    EXPECT_EQ(errors[1], "ERROR server 7: Is Java installed and in the PATH environment variable?");
    EXPECT_TRUE(has(got, "INFO server 7: Restarting crashed server in 60 seconds"));
    EXPECT_TRUE(has(got, "INFO server 7: Server stopped"));
    EXPECT_FALSE(sfs::exists(s->pidFile));
    EXPECT_EQ(s->state(), "stopped");
    EXPECT_FALSE(s->processInfo) << "no process: no statistics handle";
    EXPECT_FALSE(MinecraftInstance::baseDirLock["s7"]->isLocked());
    EXPECT_TRUE(s->stopCBTimer->started()) << "the crash restart is pending";
    // The pending restart is called off together with its callback, so it can't start the server
    // during the next case or after the test.
    s->stopCBTimer->stop();
    s->setStopCB(nullptr);
  }
}

TEST_F(Start, AMissingWorkingDirectoryFailsTheLaunch) {
  addServer(7, "s7");
  auto s = load(7);
  conf("stamp.jar", "workingDirectory = gone");
  // The steps are called one by one to leave out provisioning. A complete start creates the
  // working directory, as TheLaunchAsProcShowsIt relies on, and the launch then couldn't fail for
  // this reason.
  MinecraftInstance::StartRun r;
  s->startResolveConfig(r);
  s->startWorkingDirectory();
  s->startCommand(r);
  lines();
  s->startLaunch(r);
  const auto got = lines();
  EXPECT_TRUE(std::any_of(got.begin(), got.end(), [](const std::string& l) {
    return l.rfind("ERROR server 7: Failed to start server: ", 0) == 0;
  }));
  EXPECT_FALSE(s->process);
  EXPECT_FALSE(sfs::exists(s->pidFile));
  // The executable is recorded as the previous one even though the launch failed.
  EXPECT_EQ(s->prev_jarfile, Value("stamp.jar"));
}

TEST_F(Start, AnErrorAfterTheLocksReleasesThemAndASiblingStillStarts) {
  // A line end inside an unquoted argument: the start command cannot be
  // split.
  conf("broken.jar", "", "/bin/true\rx");
  addServer(1, "shared", "north", "broken.jar");
  addServer(2, "shared", "south");
  auto a = load(1);
  auto b = load(2);
  start(a);
  EXPECT_TRUE(log->contains("An Exception occurred"));
  EXPECT_EQ(a->state(), "stopped");
  EXPECT_FALSE(a->process);
  EXPECT_FALSE(MinecraftInstance::baseDirLock["shared"]->isLocked());
  EXPECT_FALSE(MinecraftInstance::baseDirLock["shared"]->isWorldLocked("north"));
  // The sibling has another world, so a base directory lock left behind would hold it in
  // "starting" without a process.
  start(b);
  EXPECT_TRUE(b->process);
  ASSERT_TRUE(run([&] { return b->state() == "running"; }));
}

}  // namespace
}  // namespace kv::test
