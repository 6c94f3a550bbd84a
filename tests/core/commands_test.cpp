// The daemon command table in-process: the order of its entries and their
// patterns, server routing through the registry (servers and their loading
// are doubles), instance deletion with and without its directory, the
// autostart queue, the template list and initialisation through the table.

#include <gtest/gtest.h>
#include <poll.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/globals.h"
#include "base/threaded.h"
#include "base/timer.h"
#include "core/fakeserver.h"
#include "core/minebridge.h"
#include "db/kvdb.h"
#include "support/leftovers.h"
#include "support/log_capture.h"
#include "support/schema.h"
#include "support/tempdir.h"
#include "support/wait.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using test::FakeFactory;
using test::FakeServer;

// What a command answered, in the order it came, as wire-like text:
// "=msg" for an immediate result, ">OK - msg" / ">ERROR - msg" for a final
// status through respond, " text" for data lines, "{k:v,...}" for rows.
struct Transcript {
  std::vector<std::string> lines;
  Respond respond() {
    return Respond([this](const Reply& r) {
      switch (r.kind) {
        case Reply::Kind::Ack:
          lines.push_back(">OK - " + r.text);
          break;
        case Reply::Kind::Nack:
          lines.push_back(">ERROR - " + r.text);
          break;
        case Reply::Kind::Data:
          lines.push_back(" " + r.text);
          break;
        case Reply::Kind::Row: {
          std::string s = "{";
          for (const auto& [k, v] : r.row) s += k + ":" + v.str() + ",";
          lines.push_back(s + "}");
          break;
        }
      }
    });
  }
};

std::string show(const CommandResult& r) {
  if (!r) return "(later)";
  return std::string(r->ok ? "OK: " : "FAIL: ") + r->message;
}

class Commands : public test::LoggingTest {
 protected:
  void SetUp() override {
    test::LoggingTest::SetUp();
    log = capture();
    Timer::reset();
    Timer::setClock({[this] { return now; }, [this] { return 1e9 + now; }});
    servers = tmp.sub("servers");
    fs::create_directories(servers);
    bridge = std::make_shared<MinecraftBridge>(tmp.path(), "bin", "data", servers, "jar",
                                               UniqueFd(), false, 750, "");
    factory = std::make_shared<FakeFactory>();
    bridge->setServerFactory(factory);
    Global::daemon = bridge;
  }
  void TearDown() override {
    WorkerThread::waitForWorkers();
    Global::daemon.reset();
    bridge.reset();
    if (Global::db) Global::db->quit();
    Global::db.reset();
    // The database workers end before the pipe they wake the loop through.
    EXPECT_TRUE(test::waitThreadsEnded()) << test::threadList();
    Global::dbReady.close();
    Global::templatesDisabled = false;
    Timer::reset();
    Timer::setClock({});
    test::LoggingTest::TearDown();
  }

  CommandResult run(const std::string& line) { return bridge->handleCommand(line, t.respond()); }
  std::shared_ptr<FakeServer> add(int id, const std::string& dir = "",
                                  const std::string& state = "stopped") {
    auto s = std::make_shared<FakeServer>(id);
    s->dirValue = dir;
    s->stateValue = state;
    bridge->registerServer(s);
    return s;
  }
  // A server whose stop ends at once and takes it out of the registry, as a
  // server without a running process does when it is being removed.
  std::shared_ptr<FakeServer> addStopped(int id, const std::string& dir) {
    auto s = add(id, dir);
    s->onStop = [this](FakeServer& self) {
      if (self.quitting()) bridge->unregisterServer(self);
    };
    return s;
  }
  bool logged(const std::string& line) {
    for (const auto& l : log->lines)
      if (l == line + "\n") return true;
    return false;
  }
  std::string allLines() {
    std::string s;
    for (const auto& l : log->lines) s += l;
    return s;
  }
  void tick(double seconds) {
    now += seconds;
    Timer::check();
  }

  test::TempDir tmp;
  std::string servers;
  std::shared_ptr<MinecraftBridge> bridge;
  std::shared_ptr<FakeFactory> factory;
  std::shared_ptr<test::CaptureHandler> log;
  Transcript t;
  double now = 1000.0;
};

TEST_F(Commands, LinesThatFitNoEntryAreRefusedWithTheWholeLine) {
  for (const char* line :
       {"foo", "server 5 :stop", "server5:stop", "server 5.1:stop", "server 5", "quit ",
        " autostart", "autostop now", "initialize  5", "initialize x", "finishmove x",
        "finishmove  5", "updatejar x", "downloadjar a :b", "deletejar a b", "Reloadconf", ""}) {
    EXPECT_EQ(show(run(line)), std::string("FAIL: Unknown command \"") + line + "\"") << line;
  }
  EXPECT_TRUE(t.lines.empty());
}

TEST_F(Commands, FinishmoveWithoutAMoveToThisDaemonIsRefused) {
  EXPECT_EQ(show(run("finishmove 5")), "FAIL: No server move to this daemon for server 5");
  EXPECT_EQ(show(run("finishmove 5x")), "FAIL: No server move to this daemon for server 5");
  EXPECT_TRUE(bridge->serverMove->finishServers.empty());
}

// A digest argument of any other form than the one the source sends is
// refused as it stands, never taken for no digest (which would unpack the
// pack unchecked); an id that does not fit is refused as initialize's is,
// never wrapped onto another server's move.
TEST_F(Commands, FinishmoveRefusesAMalformedDigestAndAnIdOutOfRange) {
  const std::string hex(64, 'a');
  const std::string badDigest =
      "FAIL: Invalid pack digest: sha256: and 64 lower-case hexadecimal digits expected";
  const std::string noMove = "FAIL: No server move to this daemon for server 5";
  struct Case {
    std::string line;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"finishmove 5 sha256:" + hex, noMove},
      {"finishmove 5", noMove},
      {"finishmove 5 sha256:" + hex.substr(1), badDigest},
      {"finishmove 5 sha256:" + hex + "a", badDigest},
      {"finishmove 5 sha256:" + std::string(64, 'A'), badDigest},
      {"finishmove 5 sha256:" + hex.substr(1) + "G", badDigest},
      {"finishmove 5 sha256:zz", badDigest},
      {"finishmove 5 sha256:", badDigest},
      {"finishmove 5 sha256:" + hex + "x", badDigest},
      {"finishmove 5 sha256:" + hex + " ", badDigest},
      {"finishmove 5  sha256:" + hex, badDigest},
      {"finishmove 5 SHA256:" + hex, badDigest},
      {"finishmove 5sha256:" + hex, badDigest},
      {"finishmove 4294967298", "FAIL: Invalid server ID"},
      {"finishmove 4294967298 sha256:" + hex, "FAIL: Invalid server ID"},
      {"finishmove 2147483648", "FAIL: Invalid server ID"},
      {"finishmove 99999999999999999999999999", "FAIL: Invalid server ID"},
      {"finishmove 0", "FAIL: Invalid server ID"},
      {"finishmove 2147483647", "FAIL: No server move to this daemon for server 2147483647"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(show(run(c.line)), c.answer) << c.line;
    EXPECT_TRUE(bridge->serverMove->finishServers.empty()) << c.line;
  }
  EXPECT_TRUE(t.lines.empty());
  EXPECT_FALSE(allLines().find("unpacking it unchecked") != std::string::npos) << allLines();
}

TEST_F(Commands, ARegisteredServerAnswersItselfWithTheCommandAfterTheColon) {
  auto s = add(5);
  s->onCommand = [](const std::string&, const Respond&, bool) {
    return CommandResult(CommandReply{true, "Server stopping"});
  };
  EXPECT_EQ(show(run("server 5:stop")), "OK: Server stopping");
  EXPECT_EQ(show(run("server 5:   stop")), "OK: Server stopping");
  EXPECT_EQ(show(run("server 005:")), "OK: Server stopping");
  ASSERT_EQ(s->commands.size(), 3u);
  EXPECT_EQ(s->commands[0].cmd, "stop");
  EXPECT_EQ(s->commands[1].cmd, "stop");
  EXPECT_EQ(s->commands[2].cmd, "");
  EXPECT_FALSE(s->commands[0].broadcast);
  EXPECT_TRUE(t.lines.empty());
}

TEST_F(Commands, UnknownTargetsAreLoadedAndAnsweredLater) {
  // Not an integer: answered inside the call.
  EXPECT_EQ(show(run("server ALL:stop")), "(later)");
  EXPECT_EQ(t.lines, (std::vector<std::string>{">ERROR - Server not found (ALL)"}));
  t.lines.clear();

  // Numbers: one load each, answered when it ends.
  factory->rows[7] = FakeFactory::Row::Valid;
  EXPECT_EQ(show(run("server 007:start")), "(later)");
  EXPECT_EQ(show(run("server -3:start")), "(later)");
  EXPECT_TRUE(t.lines.empty());
  factory->complete();
  factory->complete();
  // The loaded server answers itself (a fake one that answers later says
  // nothing here); the failed load is answered for it.
  EXPECT_EQ(t.lines, (std::vector<std::string>{">ERROR - Server not found (-3)"}));
  ASSERT_FALSE(factory->made.empty());
  EXPECT_EQ(factory->made[0]->commands.size(), 1u);
  ASSERT_EQ(factory->made.size(), 2u);
  ASSERT_EQ(factory->made[0]->commands.size(), 1u);
  EXPECT_EQ(factory->made[0]->commands[0].cmd, "start");
  EXPECT_TRUE(factory->made[0]->commands[0].broadcast);
  // A server loaded this way stays loaded.
  EXPECT_TRUE(bridge->kvServers.count(7));
}

TEST_F(Commands, RunningAndLoadedReachRegisteredServersAndDropTheirStatus) {
  auto stopped = add(1);
  auto running = add(2, "", "running");
  auto starting = add(3, "", "starting");
  for (auto& s : {stopped, running, starting})
    s->onCommand = [](const std::string& cmd, const Respond& respond, bool) {
      respond.data("said " + cmd);
      respond.ack("mine");  // a broadcast keeps only the caller's final line
      return CommandResult(CommandReply{true, "mine too"});
    };
  EXPECT_EQ(show(run("server running:say hi")), "OK: Command sent");
  EXPECT_EQ(stopped->commands.size(), 0u);
  EXPECT_EQ(running->commands.size(), 1u);
  EXPECT_EQ(starting->commands.size(), 1u);
  EXPECT_FALSE(running->commands[0].broadcast);
  EXPECT_EQ(t.lines, (std::vector<std::string>{" said say hi", " said say hi"}));

  t.lines.clear();
  EXPECT_EQ(show(run("server loaded:list")), "OK: Command sent");
  EXPECT_EQ(stopped->commands.size(), 1u);
  EXPECT_EQ(t.lines.size(), 3u);
  EXPECT_TRUE(logged("Sending command to running servers: say hi")) << allLines();
  EXPECT_TRUE(logged("Sending command to loaded servers: list")) << allLines();

  bridge->kvServers.clear();
  EXPECT_EQ(show(run("server running:x")), "OK: Command sent");
  EXPECT_EQ(factory->asyncQueries + factory->blockingQueries, 0);
}

TEST_F(Commands, AllReachesEveryServerOfThisDaemonFromTheDatabase) {
  const std::string db = tmp.sub("panel.db");
  test::loadSqliteSchema(db);
  Global::dbReady.open();
  Global::db = std::make_shared<KestrovaneDb>("sqlite:" + db, "", "", false);
  for (auto [id, daemon] : {std::pair{1, 1}, {2, 1}, {3, 2}, {4, 1}})
    ASSERT_TRUE(Global::db
                    ->execute("insert into `server` (`id`, `daemon_id`) values (?, ?)",
                              {Value(id), Value(daemon)})
                    .success);
  auto registered = add(2);
  factory->rows[1] = factory->rows[4] = FakeFactory::Row::Valid;

  EXPECT_EQ(show(run("server all:save-all")), "OK: Command sent");
  EXPECT_TRUE(registered->commands.empty());
  // The query's callback on the main loop.
  pollfd p{Global::dbReady.readFd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  Global::dbReady.drain();
  Global::db->checkCallbacks();
  ASSERT_EQ(registered->commands.size(), 1u);
  EXPECT_TRUE(registered->commands[0].broadcast);
  ASSERT_EQ(factory->pending.size(), 2u);
  factory->complete();
  factory->complete();
  ASSERT_EQ(factory->made.size(), 2u);
  for (auto& s : factory->made) {
    ASSERT_EQ(s->commands.size(), 1u);
    EXPECT_EQ(s->commands[0].cmd, "save-all");
    EXPECT_TRUE(s->commands[0].broadcast);
  }
  EXPECT_TRUE(t.lines.empty());
  EXPECT_TRUE(logged("Sending command to all servers: save-all"));
}

TEST_F(Commands, DelinstanceStopsAndForgetsAndDeletesOnlyWhenAsked) {
  struct Case {
    std::string line;
    bool deleted;
  };
  const std::vector<Case> cases = {
      {"delinstance 5", false},
      {"delinstance 5 deletedir", false},
      {"delinstance 5 ", false},
      {"delinstance 5 deleteDir", true},
      {"delinstance   5  deleteDir and more", true},
  };
  for (const auto& c : cases) {
    fs::create_directories(servers + "/s5/world");
    auto s = addStopped(5, "s5");
    EXPECT_EQ(show(run(c.line)), "OK: Deleting instance 5") << c.line;
    EXPECT_EQ(s->stops, 1);
    EXPECT_TRUE(s->quitting());
    EXPECT_FALSE(bridge->kvServers.count(5));
    WorkerThread::waitForWorkers();
    EXPECT_EQ(fs::exists(servers + "/s5"), !c.deleted) << c.line;
  }
  EXPECT_TRUE(logged("Deleting server base directory as requested"));
}

TEST_F(Commands, DelinstanceRefusesTokensThatAreNoIntegers) {
  for (const char* line : {"delinstance abc", "delinstance 5-3", "delinstance _5"})
    EXPECT_EQ(show(run(line)), "FAIL: Invalid server ID") << line;
  EXPECT_EQ(factory->asyncQueries, 0);
  // A negative id is an id; it has no server.
  EXPECT_EQ(show(run("delinstance -3")), "OK: Deleting instance -3");
  factory->complete();
  EXPECT_TRUE(logged("Server delete: Server -3 not found.")) << allLines();
}

TEST_F(Commands, ADirectoryStillUsedOrOutsideTheServersDirectoryStays) {
  fs::create_directories(servers + "/shared");
  addStopped(5, "shared");
  add(6, "shared");
  run("delinstance 5 deleteDir");
  EXPECT_TRUE(logged("Server base directory still in use by other servers, cannot delete"));
  EXPECT_TRUE(fs::exists(servers + "/shared"));

  fs::create_directories(tmp.sub("outside/keep"));
  addStopped(7, "../outside");
  run("delinstance 7 deleteDir");
  WorkerThread::waitForWorkers();
  EXPECT_TRUE(fs::exists(tmp.sub("outside/keep")));
  EXPECT_TRUE(logged("Invalid server base dir \"" + servers + "/../outside\", not deleting"))
      << allLines();
}

TEST_F(Commands, ARunningServerLosesItsDirectoryOnceItHasStopped) {
  fs::create_directories(servers + "/s8");
  auto s = add(8, "s8", "running");
  EXPECT_EQ(show(run("delinstance 8 deleteDir")), "OK: Deleting instance 8");
  EXPECT_EQ(s->stops, 1);
  tick(0.6);
  EXPECT_TRUE(fs::exists(servers + "/s8"));
  // Its process ends: the server leaves the registry.
  bridge->unregisterServer(*s);
  tick(0.6);
  WorkerThread::waitForWorkers();
  EXPECT_FALSE(fs::exists(servers + "/s8"));
  tick(0.6);  // the finished watch is dropped quietly
}

TEST_F(Commands, AServerThatNeverStopsKeepsItsDirectory) {
  fs::create_directories(servers + "/s9");
  add(9, "s9", "failkill");
  run("delinstance 9 deleteDir");
  for (int i = 0; i < 1300; ++i) tick(0.6);
  EXPECT_TRUE(logged("Cannot delete server base directory, server still in list"));
  EXPECT_TRUE(fs::exists(servers + "/s9"));
}

TEST_F(Commands, AutostartFillsTheQueueAndAutostopEmptiesIt) {
  factory->autostartIds = {3, 1, 2};
  bridge->autostart.assign({9, 9});
  EXPECT_EQ(show(run("autostart")), "OK: Autostarting servers");
  EXPECT_EQ(std::vector<int>(bridge->autostart.begin(), bridge->autostart.end()),
            (std::vector<int>{3, 1, 2}));
  EXPECT_TRUE(bridge->autostartTimer.started());
  EXPECT_EQ(show(run("autostop")), "OK: Interrupting autostart");
  EXPECT_TRUE(bridge->autostart.empty());
  EXPECT_FALSE(bridge->autostartTimer.started());
  EXPECT_EQ(show(run("autostop")), "OK: Interrupting autostart");
}

TEST_F(Commands, QuitStopsEveryServer) {
  auto s = add(4, "", "running");
  EXPECT_EQ(show(run("quit")), "OK: Stopping daemon");
  EXPECT_TRUE(bridge->quitting);
  EXPECT_EQ(s->stops, 1);
}

// The list is read on a worker and answered on the loop once it is ready;
// a request that comes while one is read gets the same answer.
TEST_F(Commands, TemplatesAreListedAsRowsUnlessSwitchedOff) {
  // The loop's turns until every request has its final status.
  auto answered = [&](Transcript& tr) {
    return test::waitUntil([&] {
      tick(0.01);
      return !tr.lines.empty() && tr.lines.back().starts_with(">");
    });
  };
  Global::templatesDir = tmp.sub("templates");
  fs::create_directories(Global::templatesDir + "/survival");
  std::ofstream(Global::templatesDir + "/survival/template.conf") << "[general]\nname = Survival\n";
  Transcript second;
  EXPECT_EQ(show(run("listtemplates please")), "(later)");
  EXPECT_EQ(show(bridge->handleCommand("listtemplates", second.respond())), "(later)");
  ASSERT_TRUE(answered(t));
  ASSERT_TRUE(answered(second));
  const std::vector<std::string> listed{"{name:Survival,template:survival,}", ">OK - List sent"};
  EXPECT_EQ(t.lines, listed);
  EXPECT_EQ(second.lines, listed);

  t.lines.clear();
  Global::templatesDisabled = true;
  EXPECT_EQ(show(run("listtemplates")), "FAIL: Unknown command \"listtemplates\"");
  Global::templatesDisabled = false;
  Global::templatesDir = tmp.sub("none");
  EXPECT_EQ(show(run("listtemplates")), "(later)");
  ASSERT_TRUE(answered(t));
  EXPECT_EQ(
      t.lines,
      (std::vector<std::string>{">ERROR - Failed to get template list: [Errno 2] No such file or "
                                "directory: '" +
                                tmp.sub("none") + "'"}));
  Global::templatesDir = "templates";
}

TEST_F(Commands, InitializeTakesTheDigitsAtTheStart) {
  const std::string db = tmp.sub("panel.db");
  test::loadSqliteSchema(db);
  Global::dbReady.open();
  Global::db = std::make_shared<KestrovaneDb>("sqlite:" + db, "", "", false);
  ASSERT_TRUE(Global::db->execute("insert into `server` (`id`, `dir`) values (5, 's5')").success);
  EXPECT_EQ(show(run("initialize 0")), "FAIL: Invalid server ID");
  // The row is read through the database's callback and the directory made
  // off the loop: the answer comes later.
  auto answer = [&](const std::string& line) {
    t.lines.clear();
    EXPECT_EQ(show(run(line)), "(later)") << line;
    EXPECT_TRUE(test::waitUntil([&] {
      if (Global::dbReady.readFd() >= 0) {
        pollfd p{Global::dbReady.readFd(), POLLIN, 0};
        if (::poll(&p, 1, 0) == 1) Global::dbReady.drain();
      }
      Global::db->checkCallbacks();
      tick(0.02);
      return !t.lines.empty() && t.lines.back().starts_with(">");
    })) << line;
    return t.lines.empty() ? std::string() : t.lines.back();
  };
  EXPECT_EQ(answer("initialize 005abc"), ">OK - Server initialized");
  EXPECT_TRUE(fs::is_directory(servers + "/s5"));
  EXPECT_EQ(answer("initialize 6"),
            ">ERROR - Server 6 not found or invalid base directory setting");
}

}  // namespace
}  // namespace kv
