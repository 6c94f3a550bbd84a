// A server's database work under load and in an outage, on both engines: a
// flood of join lines with no rate limit keeps one player statement per
// name outstanding, and a crash restart whose loads fail while the database
// is away (MariaDB stopped; SQLite locked by another connection) is tried
// again until the database is back, then starts the server once.

#include <poll.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "console/command.h"
#include "console/player.h"
#include "instance/instance_fixture.h"
#include "support/dboutage.h"

namespace kv::test {
namespace {

std::string joinLine(const std::string& name, int n) {
  return "[10:00:00] [Server thread/INFO]: " + name + "[/10.0.0." + std::to_string(n % 250) +
         ":40100] logged in with entity id " + std::to_string(n) + " at (0.5, 64.0, 0.5)";
}

std::string leaveLine(const std::string& name) {
  return "[10:00:01] [Server thread/INFO]: " + name + " lost connection: Disconnected";
}

class PlayerFlood : public InstanceTest, public ::testing::WithParamInterface<Engine> {
 protected:
  PlayerFlood() : InstanceTest(GetParam()) {}
  void SetUp() override {
    InstanceTest::SetUp();
    if (!openDb()) GTEST_SKIP() << "MariaDB is not installed here";
    row = serverRow();
    s = make(&row);
    ASSERT_TRUE(s->valid());
    drain();
    s->rateLimit_ = 0;
  }
  void TearDown() override {
    s.reset();
    InstanceTest::TearDown();
  }
  void settle() {
    ASSERT_TRUE(pump([&] {
      return Global::db->queuedCallbacks() == 0 && s->playerRows().outstanding() == 0;
    })) << Global::db->queuedCallbacks()
        << " callback statements outstanding";
  }
  std::vector<std::string> rows() {
    std::vector<std::string> out;
    for (const Row& r : Global::db
                            ->execute("select `name`,`status`,`ip` from `player` where "
                                      "`server_id`=7 order by `name`")
                            .rows)
      out.push_back(columnText(r[0]) + " " + columnText(r[1]) + " " + columnText(r[2]));
    return out;
  }

  Row row;
  MinecraftInstance::Ptr s;
};

INSTANTIATE_TEST_SUITE_P(Engines, PlayerFlood, ::testing::Values(Engine::Sqlite, Engine::MariaDb),
                         engineName);

TEST_P(PlayerFlood, JoinLinesKeepOneLoadPerName) {
  struct Case {
    int names;
    int lines;
    bool leaves;  // each join followed by a leave
  };
  const std::vector<Case> cases = {{1, 5000, false}, {5, 5000, false}, {3, 2000, true}};
  for (const Case& c : cases) {
    const std::string what = std::to_string(c.names) + " names, " + std::to_string(c.lines) +
                             " lines" + (c.leaves ? ", with leaves" : "");
    Global::db->execute("delete from `player`");
    const std::size_t before = Global::db->queuedCallbacks();
    for (int i = 0; i < c.lines; ++i) {
      const std::string name = "p" + std::to_string(i % c.names);
      s->parseLine(joinLine(name, i));
      if (c.leaves) s->parseLine(leaveLine(name));
    }
    // Nothing has been answered yet (the loop has not run): exact counts.
    EXPECT_LE(Global::db->queuedCallbacks() - before, static_cast<std::size_t>(c.names)) << what;
    EXPECT_LE(s->playerRows().outstanding(), static_cast<std::size_t>(c.names)) << what;
    settle();
    const std::vector<std::string> got = rows();
    ASSERT_EQ(got.size(), static_cast<std::size_t>(c.names)) << what;
    if (!c.leaves) {
      const int last = (c.lines - 1) / c.names * c.names;
      EXPECT_EQ(got[0], "p0 online 10.0.0." + std::to_string(last % 250)) << what;
    } else {
      EXPECT_EQ(got[0].rfind("p0 offline", 0), 0u) << what << ": " << got[0];
    }
    s->disconnectPlayers();
    settle();
  }
}

// --- a crash restart in an outage ---

class RestartOutage : public InstanceTest, public ::testing::WithParamInterface<Engine> {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    // Short busy waits on SQLite (half the query time-out, at least 1 s).
    Global::dbQueryTimeout = 2;
    Global::publish();
    outage = std::make_unique<DbOutage>(GetParam() == Engine::MariaDb, tmp.path());
    if (!outage->available()) GTEST_SKIP() << "mysqld is not installed";
    Global::db = std::make_shared<KestrovaneDb>(outage->dbString(), outage->user(),
                                                outage->password(), false);
    MinecraftInstance::baseDirLock.clear();
    const std::string jar = tmp.sub("jar");
    std::filesystem::create_directories(jar);
    std::ofstream(jar + "/default_server.conf") << "[commands]\nstop = stop\nsave-all = save-all\n";
    std::ofstream(jar + "/stamp.jar.conf")
        << "[start]\ncommand = \"" << KV_STAMPSERVER << "\"\n[settings]\nrestartOnCrash = true\n";
    std::ofstream(jar + "/stamp.jar") << "not really a jar";
    Global::jarDir = jar;
    Global::configsFile = jar + "/server_configs.conf";
    Global::defaultConfigFile = jar + "/default_server.conf";
    Global::env = {{"LANG", "C.UTF-8"}};
    Global::publish();
    exec(
        "insert into `server` (`id`,`name`,`dir`,`daemon_id`,`jarfile`,`world`,`autostart`,"
        "`suspended`,`memory`) values (7,'n','s7',1,'stamp.jar','world','0',0,256)");
    s = MinecraftInstance::loadBlocking(7, host);
    ASSERT_TRUE(s);
    drain();
    s->crashRestartDelay = 500;
    s->restartDelay = 100;
  }
  void TearDown() override {
    if (s && s->process && s->process->pid() > 0) {
      ::kill(-s->process->pid(), SIGKILL);
      ::kill(s->process->pid(), SIGKILL);
    }
    s.reset();
    MinecraftInstance::baseDirLock.clear();
    if (outage) outage->up();
    InstanceTest::TearDown();
    outage.reset();
  }

  // Plays the loop for the server's pipe, the database and the timers
  // until done().
  bool run(const std::function<bool()>& done, int seconds = 30) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::vector<pollfd> fds;
      const int fd = s->fileno();
      if (fd >= 0) fds.push_back({fd, POLLIN, 0});
      fds.push_back({Global::dbReady.readFd(), POLLIN, 0});
      ::poll(fds.data(), fds.size(), 20);
      Global::fdMonoTime = std::chrono::steady_clock::now();
      if (fd >= 0 && fds[0].revents && s->fileno() == fd) {
        if (fds[0].revents & POLLIN)
          s->parseLines();
        else
          s->checkCrash();
      }
      Global::dbReady.drain();
      Global::db->dbThreads().checkThreads();
      Global::db->checkCallbacks();
      Timer::check();
    }
    return true;
  }
  int count(const std::string& part) {
    int n = 0;
    for (const std::string& l : log->texts()) n += l.find(part) != std::string::npos;
    return n;
  }
  bool runningProcess() { return s->state() == "running" && s->process && s->process->running(); }
  // Starts the server and kills it while the database is away.
  pid_t crashInOutage() {
    s->start();
    EXPECT_TRUE(run([&] { return runningProcess(); }));
    if (!s->process) return -1;
    const pid_t first = s->process->pid();
    outage->down();
    ::kill(-first, SIGKILL);
    // The crash restart's load fails, and is tried again.
    EXPECT_TRUE(run([&] { return count("Error loading server settings.") >= 2; }))
        << ::testing::PrintToString(log->texts());
    EXPECT_EQ(s->state(), "stopped");
    EXPECT_TRUE(s->stopCBTimer->started()) << "the next try is pending";
    return first;
  }

  std::unique_ptr<DbOutage> outage;
  MinecraftInstance::Ptr s;
};

INSTANTIATE_TEST_SUITE_P(Engines, RestartOutage, ::testing::Values(Engine::Sqlite, Engine::MariaDb),
                         engineName);

TEST_P(RestartOutage, ACrashRestartStartsTheServerOnceTheDatabaseIsBack) {
  const pid_t first = crashInOutage();
  ASSERT_GT(first, 0);
  outage->up();
  ASSERT_TRUE(run([&] { return runningProcess(); })) << ::testing::PrintToString(log->texts());
  EXPECT_NE(s->process->pid(), first);
  EXPECT_EQ(count("Starting server!"), 2) << "the first start and the one restart";
  EXPECT_FALSE(s->stopCBTimer->started());
}

TEST_P(RestartOutage, AStopDuringTheOutageEndsTheTries) {
  ASSERT_GT(crashInOutage(), 0);
  // What the panel's stop command does.
  s->setStopCB(nullptr);
  s->stop(true);
  EXPECT_FALSE(s->stopCBTimer->started());
  EXPECT_FALSE(s->stopCallback);
  EXPECT_EQ(s->state(), "stopped");
}

// A start the panel asked for is not a restart: a failed load ends it, as
// before.
TEST_P(RestartOutage, APlainStartIsNotTriedAgain) {
  outage->down();
  s->start();
  ASSERT_TRUE(run([&] { return !s->startPending; }));
  EXPECT_EQ(count("Error loading server settings."), 1);
  EXPECT_FALSE(s->stopCBTimer->started());
  EXPECT_FALSE(s->stopCallback);
}

}  // namespace
}  // namespace kv::test
