// A server's supervision in multi-user mode through the real user agent
// program, installed setuid root in a temporary base directory, with real
// accounts (needs root; skips otherwise): the server process runs under the
// server's account, TERM and KILL reach it through the program, a process
// the account may not signal gives the program's failure, the container
// client is run through the program (the stand-in client records what it
// ran), and the EULA file is written as the server's account.

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "base/threaded.h"
#include "base/useragent_id.h"
#include "instance/instance_fixture.h"
#include "services/useragentclient.h"
#include "useragent/ua_fixture.h"

namespace kv::test {
namespace {

class RealUa : public InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    KV_REQUIRE_ROOT();
    ASSERT_TRUE(openDb());
    inst = std::make_unique<UaInstall>();
    // Server 7 in directory s7, the server account's.
    svDir = inst->servers + "/s7";
    ASSERT_EQ(::mkdir(svDir.c_str(), 0750), 0);
    ASSERT_EQ(::chown(svDir.c_str(), uidOf(inst->serverUser()), gidOf(inst->serverUser())), 0);
    Global::Settings st = Global::current();
    st.multiuser = true;
    st.serversDir = inst->servers;
    st.env = {{"PATH", "/usr/bin:/bin"}};
    st.uaId = UaInstall::kId;
    st.userFormat = inst->serverUser();
    st.groupFormat = "{USER}";
    Global::apply(st);
    Global::ua =
        std::make_shared<UserAgentClient>(inst->program, "/bin/cp", "--preserve=mode,timestamps --",
                                          "-r --preserve=mode,timestamps --", "/usr/bin/unzip",
                                          "-qql", "^(?:\\s+[^\\s]+){3}\\s+(.*)$");
    row = serverRow("s7");
    s = make(&row);
    ASSERT_TRUE(s->valid());
    ASSERT_EQ(s->svDir(), svDir);
    lines();
  }
  void TearDown() override {
    for (pid_t p : started)
      if (p > 0) {
        ::kill(-p, SIGKILL);
        ::kill(p, SIGKILL);
      }
    s.reset();
    InstanceTest::TearDown();
    inst.reset();
  }

  // `argv` under the server's account through the program's run, started
  // as the start sequence starts a server, handed to the instance.
  void attachAsServer(const std::vector<std::string>& argv) {
    kv::SpawnOptions o;
    o.argv = Global::ua->runCmd(*s);
    o.argv.insert(o.argv.end(), argv.begin(), argv.end());
    o.env = withUserAgentId(Global::snapshot()->env);
    attach(std::move(o));
  }
  // `argv` as root (the server's account may not signal it).
  void attachAsRoot(const std::vector<std::string>& argv) {
    kv::SpawnOptions o;
    o.argv = argv;
    attach(std::move(o));
  }
  void attach(kv::SpawnOptions o) {
    MinecraftInstance::prepareProcess(o);
    o.in = Stdio::Pipe;
    o.out = Stdio::Pipe;
    o.err = Stdio::Stdout;
    Process p = Process::spawn(o);
    started.push_back(p.pid());
    s->setState("running");
    s->attachProcess(std::move(p));
  }

  // The real user id of process `pid` (-1 when it cannot be read). The
  // program runs the account's process in place: once it has taken the
  // account on, the handle's pid runs as the account.
  static uid_t ownerOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
      if (line.rfind("Uid:", 0) == 0) return static_cast<uid_t>(std::stoul(line.substr(4)));
    return static_cast<uid_t>(-1);
  }

  std::unique_ptr<UaInstall> inst;
  std::string svDir;
  Row row;
  MinecraftInstance::Ptr s;
  std::vector<pid_t> started;
};

bool hasPrefix(const std::vector<std::string>& v, const std::string& prefix) {
  for (const std::string& x : v)
    if (x.rfind(prefix, 0) == 0) return true;
  return false;
}

TEST_F(RealUa, TermThroughTheProgramEndsTheAccountsServer) {
  Global::advanced.serverStopWaitTime = 50;
  Global::advanced.serverStopRetries = 0;
  Global::advanced.serverTermWaitTime = 20000;
  attachAsServer({"sleep", "60"});
  const pid_t pid = s->pid;
  ASSERT_TRUE(pump([&] { return ownerOf(pid) == uidOf(inst->serverUser()); }));
  s->stop();  // the console commands: sleep ignores them
  EXPECT_EQ(s->state(), "stopping");
  ASSERT_TRUE(pump([&] { return s->state() != "stopping"; }));
  EXPECT_EQ(s->state(), "terminating");
  ASSERT_TRUE(pump([&] { return s->state() == "stopped"; }));
  const auto l = lines();
  EXPECT_TRUE(hasPrefix(l, "WARNING server 7: Terminating server via signal"));
  EXPECT_FALSE(hasPrefix(l, "ERROR server 7: TERM signal could not be sent")) << l.size();
  EXPECT_TRUE(hasPrefix(l, "INFO server 7: Server stopped"));
  EXPECT_NE(::kill(pid, 0), 0) << "ended and reaped";
}

TEST_F(RealUa, KillThroughTheProgramWhenTermIsIgnored) {
  Global::advanced.serverKillWaitTime = 20000;
  // Ignored signals stay ignored across exec.
  attachAsServer({"sh", "-c", "trap '' TERM; exec sleep 60"});
  const pid_t pid = s->pid;
  ASSERT_TRUE(pump([&] { return ownerOf(pid) == uidOf(inst->serverUser()); }));
  s->setState("stopping");
  s->stoppingPolls = Global::advanced.serverStopRetries;
  s->stop();  // TERM: ignored
  EXPECT_EQ(s->state(), "terminating");
  // A time check, not a wait for a condition: the TERM has a moment to end
  // the server, which ignores it.
  ::usleep(200 * 1000);  // time check
  EXPECT_TRUE(s->process->running()) << "TERM is ignored";
  s->stopStep(false);  // KILL (the stop timer's next stage)
  EXPECT_EQ(s->state(), "killing");
  ASSERT_TRUE(pump([&] { return s->state() == "stopped"; }));
  const auto l = lines();
  EXPECT_TRUE(hasPrefix(l, "WARNING server 7: Forcefully killing server"));
  EXPECT_FALSE(hasPrefix(l, "ERROR server 7:"));
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST_F(RealUa, AProcessTheAccountMayNotSignalGivesTheProgramsFailure) {
  Global::advanced.serverTermWaitTime = 60000;
  Global::advanced.serverKillWaitTime = 10000;
  attachAsRoot({"sleep", "60"});
  s->setState("stopping");
  s->stoppingPolls = Global::advanced.serverStopRetries;
  s->stop();
  EXPECT_EQ(s->state(), "terminating");
  EXPECT_TRUE(s->stopTimer->started());
  EXPECT_EQ(s->stopTimer->interval(), 60000);
  auto l = lines();
  EXPECT_TRUE(hasPrefix(l, "ERROR server 7: TERM signal could not be sent: [Errno 1] "))
      << l.back();
  s->stopStep(false);  // the stop timer's next stage
  EXPECT_EQ(s->state(), "killing");
  EXPECT_EQ(s->stopTimer->interval(), 10000);
  l = lines();
  EXPECT_TRUE(hasPrefix(l, "ERROR server 7: KILL signal could not be sent: [Errno 1] "))
      << l.back();
  EXPECT_TRUE(s->process->running());
}

TEST_F(RealUa, ContainerStepsRunTheClientThroughTheProgram) {
  const std::string client = inst->bin + "/docker";
  writeFile(client, readFile(std::string(KV_FIXTURES_DIR) + "/docker/docker"), 0755);
  inst->writeConf({{"docker", client},
                   {"dockeruser", inst->daemonUser()},
                   {"dockergroup", inst->daemonGroup()}});
  const std::string record = inst->base + "/docker.record";
  writeFile(record, "", 0666);
  Global::env["KV_DOCKER_RECORD"] = record;
  Global::env["KV_DOCKER_STATUS"] = "1";
  Global::publish();
  Global::advanced.serverTermWaitTime = 10000;
  Global::advanced.serverKillWaitTime = 10000;
  s->dockerEnabled = true;
  s->dockerStopCommand = "stop kv{SERVER_ID}";
  s->dockerKillCommand = "kill kv{SERVER_ID}";
  attachAsRoot({"sleep", "60"});
  s->setState("stopping");
  s->stoppingPolls = Global::advanced.serverStopRetries;
  s->stop();  // TERM: the client's stop
  EXPECT_EQ(s->state(), "terminating");
  // The program ran the client under the container account with the
  // arguments after its own prefix; it refuses runs without the
  // identifier, and the client never sees it.
  ASSERT_TRUE(log->waitFor("WARNING Docker stop returned 1: "));
  std::string rec = readFile(record);
  EXPECT_NE(rec.find("uid=" + std::to_string(uidOf(inst->daemonUser())) + "\n"), std::string::npos)
      << rec;
  EXPECT_NE(rec.find("\narg=stop\narg=kv7\n"), std::string::npos) << rec;
  EXPECT_EQ(rec.find("arg=kv7\narg="), std::string::npos) << rec;
  EXPECT_TRUE(s->process->running()) << "the daemon sent no signal";
  // KILL: the client's kill; a client that succeeds says nothing.
  Global::env["KV_DOCKER_STATUS"] = "0";
  Global::publish();
  writeFile(record, "", 0666);
  log->take();
  s->stopStep(false);  // the stop timer's next stage
  EXPECT_EQ(s->state(), "killing");
  // The client ran and its collecting worker ended: had it failed, the
  // worker would have said so by now.
  ASSERT_TRUE(WorkerThread::waitForWorkers(kWaitTimeout));
  rec = readFile(record);
  EXPECT_NE(rec.find("\narg=kill\narg=kv7\n"), std::string::npos) << rec;
  EXPECT_FALSE(log->contains("Docker kill")) << log->texts().size();
  EXPECT_TRUE(s->process->running());
}

TEST_F(RealUa, EulaIsWrittenAsTheServersAccount) {
  EXPECT_TRUE(s->acceptMinecraftEula());
  EXPECT_EQ(readFile(svDir + "/eula.txt"), "eula=true");
  struct stat st {};
  ASSERT_EQ(::stat((svDir + "/eula.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, uidOf(inst->serverUser()));
  // Over an existing, longer file: exactly the content.
  writeFile(svDir + "/eula.txt", "eula=false\n# more lines\n");
  ASSERT_EQ(
      ::chown((svDir + "/eula.txt").c_str(), uidOf(inst->serverUser()), gidOf(inst->serverUser())),
      0);
  EXPECT_TRUE(s->acceptMinecraftEula());
  EXPECT_EQ(readFile(svDir + "/eula.txt"), "eula=true");
  // A link out of the directory is not followed.
  const std::string outside = inst->base + "/outside";
  writeFile(outside, "keep");
  std::filesystem::remove(svDir + "/eula.txt");
  std::filesystem::create_symlink(outside, svDir + "/eula.txt");
  lines();
  EXPECT_FALSE(s->acceptMinecraftEula());
  EXPECT_TRUE(hasPrefix(lines(), "WARNING server 7: Failed to update eula.txt: [Errno "));
  EXPECT_EQ(readFile(outside), "keep");
}

}  // namespace
}  // namespace kv::test
