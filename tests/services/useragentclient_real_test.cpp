// UserAgentClient with the real user agent program installed setuid root in
// a temporary base directory, real accounts (needs root; skips otherwise);
// and one table of interface cases run against the client and against
// FakeUserAgent, so that lower layers' tests stand on a double that answers
// as the client does.

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "base/errors.h"
#include "base/fs.h"
#include "base/globals.h"
#include "base/logging/logging.h"
#include "base/process.h"
#include "base/threaded.h"
#include "base/timer.h"
#include "base/useragent_id.h"
#include "services/ua_sides.h"
#include "services/useragentclient.h"
#include "support/fake_useragent.h"
#include "support/gameserver.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/wait.h"
#include "useragent/ua_fixture.h"

namespace kv::test {
namespace {

using Strings = std::vector<std::string>;

// The string parameter names the side. A new side is built for each test, so a case may create,
// move and delete names without leaving anything to the next one.
class Contract : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "real") {
      // Only the real side needs root, so the check sits in this branch and the fake cases run
      // under any account.
      KV_REQUIRE_ROOT();
      side = std::make_unique<RealSide>();
    } else {
      side = std::make_unique<FakeSide>();
    }
  }
  std::unique_ptr<Side> side;
};

// Gives the code of the OsError that f throws, and 0 when f returns. Any other exception goes
// through and fails the test. An OsError whose own code is 0 would look like success here, so the
// callers compare against a specific code.
int errorCode(const std::function<void()>& f) {
  try {
    f();
  } catch (const OsError& e) {
    return e.code();
  }
  return 0;
}

// Works on its own copy. The listings are compared sorted because their order is no part of what
// both sides must agree on.
Strings sorted(Strings v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The same missing name gives three kinds of answer: the single open, stat and delete throw
// ENOENT, fileExists answers false, and the list form of fileStat returns an entry that is empty.
TEST_P(Contract, MissingFile) {
  auto& ua = side->ua();
  const auto& sv = side->server();
  EXPECT_EQ(errorCode([&] { ua.fileOpenRead(sv, "missing.txt"); }), ENOENT);
  EXPECT_EQ(errorCode([&] { ua.fileStat(sv, "missing.txt"); }), ENOENT);
  EXPECT_FALSE(ua.fileExists(sv, "missing.txt"));
  EXPECT_EQ(errorCode([&] { ua.fileDelete(sv, "missing.txt"); }), ENOENT);
  const auto list = ua.fileStat(sv, Strings{"missing.txt"});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_FALSE(list[0]);
}

TEST_P(Contract, ListingsByKind) {
  side->put("a.txt", "a");
  side->put("b.yml", "b");
  side->mkdirIn("plugins");
  auto& ua = side->ua();
  const auto& sv = side->server();
  const struct {
    EntryKind kind;
    Strings dir, glob;
  } cases[] = {
      {EntryKind::Any, {"a.txt", "b.yml", "plugins"}, {"a.txt", "b.yml", "plugins"}},
      {EntryKind::File, {"a.txt", "b.yml"}, {"a.txt", "b.yml"}},
      {EntryKind::Dir, {"plugins"}, {"plugins"}},
  };
  // The expected names are written in sorted order, as the results are sorted before the
  // comparison. Any must also list the directory, which File leaves out.
  for (const auto& c : cases) {
    EXPECT_EQ(sorted(ua.dirList(sv, ".", c.kind)), c.dir) << entryKindLetter(c.kind);
    EXPECT_EQ(sorted(ua.glob(sv, "*", c.kind)), c.glob) << entryKindLetter(c.kind);
  }
  EXPECT_TRUE(ua.fileExists(sv, "plugins"));
  EXPECT_TRUE(ua.fileStat(sv, "plugins").isDir());
  EXPECT_TRUE(ua.fileStat(sv, "a.txt", ".").isFile());
  EXPECT_EQ(ua.fileStat(sv, "b.yml").size, 1);
}

// The old content has 26 bytes and the new one 4. A write that only overwrote the start would
// leave 22 old bytes behind "new\n", which the first read would show.
TEST_P(Contract, WriteAtZeroLeavesExactlyTheBytes) {
  side->put("server.properties", "a much longer old content\n");
  auto& ua = side->ua();
  const auto& sv = side->server();
  auto w = ua.fileOpenWrite(sv, "server.properties");
  w->write("new\n");
  // The close comes before the reads, since it is the step that ends the write and reports whether
  // it failed.
  w->closeChecked();
  EXPECT_EQ(ua.fileOpenRead(sv, "server.properties")->read(), "new\n");
  // Offsets count from 0: in "new\n" the byte at offset 2 is the w, so the read gives "w\n".
  EXPECT_EQ(ua.fileOpenRead(sv, "server.properties", "", 2)->read(), "w\n");
  // A missing file is created; opened and closed at once it is empty.
  ua.fileOpenWrite(sv, "empty.log")->closeChecked();
  EXPECT_EQ(ua.fileStat(sv, "empty.log").size, 0);
}

// The opens and changes of names the caller resolved follow no link on the
// way: a link there (one swapped in after the resolution) is ELOOP, and
// nothing is read, written, made, moved or removed; the plain forms still
// follow links beneath the directory.
TEST_P(Contract, ResolvedNamesFollowNoLink) {
  side->put("a.txt", "hello");
  side->mkdirIn("d");
  side->put("d/f.txt", "in d");
  for (const auto& [target, name] :
       std::vector<std::pair<std::string, std::string>>{{"a.txt", "alias.txt"}, {"d", "ld"}}) {
    // The targets are relative and so are resolved from the directory holding the link: alias.txt
    // leads to a.txt beside it, and ld/f.txt to d/f.txt.
    ASSERT_EQ(::symlink(target.c_str(), (side->root() + "/" + name).c_str()), 0);
    side->own(side->root() + "/" + name);
  }
  auto& ua = side->ua();
  const auto& sv = side->server();
  // The whole write sequence counts as one operation, so a refusal at the open, the write or the
  // close reaches errorCode alike.
  auto write = [&](const std::string& path) {
    auto w = ua.fileOpenWriteResolved(sv, path, 0);
    w->write("new");
    w->closeChecked();
  };
  // The cases run in this order on one tree. The write through alias.txt has to come before the
  // case that deletes that link, and the last read finds ld/f.txt only if the refused move and
  // delete left the file in place. A code of 0 means that the operation must not throw.
  const struct {
    const char* name;
    std::function<void()> op;
    int code;
  } cases[] = {
      {"read a file", [&] { EXPECT_EQ(ua.fileOpenReadResolved(sv, "d/f.txt", 1)->read(), "n d"); },
       0},
      {"read through a linked file", [&] { ua.fileOpenReadResolved(sv, "alias.txt", 0); }, ELOOP},
      {"read through a linked directory", [&] { ua.fileOpenReadResolved(sv, "ld/f.txt", 0); },
       ELOOP},
      {"write a new file", [&] { write("d/new.txt"); }, 0},
      {"write through a linked file", [&] { write("alias.txt"); }, ELOOP},
      {"write through a linked directory", [&] { write("ld/other.txt"); }, ELOOP},
      {"make a directory", [&] { ua.dirCreateResolved(sv, "d/sub"); }, 0},
      {"make one through a linked directory", [&] { ua.dirCreateResolved(sv, "ld/sub2"); }, ELOOP},
      {"move through a linked directory", [&] { ua.fileMoveResolved(sv, "ld/f.txt", "g.txt"); },
       ELOOP},
      {"delete through a linked directory", [&] { ua.fileDeleteResolved(sv, "ld/f.txt"); }, ELOOP},
      {"delete a link itself", [&] { ua.fileDeleteResolved(sv, "alias.txt"); }, 0},
      {"plain read through a linked directory",
       [&] { EXPECT_EQ(ua.fileOpenRead(sv, "ld/f.txt")->read(), "in d"); }, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(errorCode(c.op), c.code) << c.name;
  // The results are looked up in the file system itself and not through the agent under test. That
  // a.txt still holds "hello" shows both that the write through its link changed nothing and that
  // deleting the link spared its target.
  EXPECT_EQ(readFile(side->root() + "/a.txt"), "hello");
  EXPECT_EQ(readFile(side->root() + "/d/f.txt"), "in d");
  EXPECT_EQ(readFile(side->root() + "/d/new.txt"), "new");
  EXPECT_TRUE(std::filesystem::is_directory(side->root() + "/d/sub"));
  EXPECT_FALSE(std::filesystem::exists(side->root() + "/d/sub2"));
  EXPECT_FALSE(std::filesystem::exists(side->root() + "/d/other.txt"));
  EXPECT_FALSE(std::filesystem::exists(side->root() + "/g.txt"));
  // is_symlink looks at the name itself and does not follow it, so this is about the link and not
  // about a.txt.
  EXPECT_FALSE(std::filesystem::is_symlink(side->root() + "/alias.txt"));
}

// The parameter doubles as the last part of the test's name. GoogleTest accepts only letters,
// digits and underscores there, and each value has to be different.
INSTANTIATE_TEST_SUITE_P(UserAgents, Contract, ::testing::Values("fake", "real"),
                         [](const auto& info) { return info.param; });

// Each test gets an installation, the global settings that fit it and a client for its program.
// The settings are made from the installation, so it has to exist first.
class RealClient : public ::testing::Test {
 protected:
  void SetUp() override {
    KV_REQUIRE_ROOT();
    inst = std::make_unique<UaInstall>();
    settings = std::make_unique<ClientSettings>(*inst);
    client = clientFor(inst->program);
  }
  void TearDown() override {
    // Taken down in the reverse order: the global settings go back before the installation they
    // describe is removed. After a skip in SetUp both pointers are null and the resets do nothing.
    settings.reset();
    inst.reset();
  }
  std::unique_ptr<UaInstall> inst;
  std::unique_ptr<ClientSettings> settings;
  std::shared_ptr<UserAgentClient> client;
  DummyServer server{1, "s1"};
};

TEST_F(RealClient, StreamRoundTripAsTheAccount) {
  auto w = client->fileOpenWrite(server, "sub.txt");
  // Larger than the 65536 bytes a Linux pipe holds by default, so the data cannot pass in one
  // piece: both ends have to carry on after partial reads and writes.
  std::string big(300000, 'x');
  w->write(big);
  w->closeChecked();
  struct stat st;
  ASSERT_EQ(::stat((inst->svDir + "/sub.txt").c_str(), &st), 0);
  // The test itself runs as root, so the server account as owner shows that the program, not the
  // daemon's side, created the file.
  EXPECT_EQ(st.st_uid, uidOf(inst->serverUser()));
  auto r = client->fileOpenRead(server, "sub.txt");
  EXPECT_EQ(r->read(), big);
  r->closeChecked();
}

TEST_F(RealClient, ConfOpenReadGivesTheMainConfiguration) {
  auto f = client->confOpenRead();
  EXPECT_EQ(f->name(), "kestrovane.conf");
  EXPECT_EQ(f->read(), readFile(inst->mainConf));
  f->closeChecked();
}

TEST_F(RealClient, RunAndLogCmdThroughThePrefixRunAsTheAccount) {
  EXPECT_EQ(client->run(server, {"id", "-un"}, "", "", true), inst->serverUser() + "\n");
  UseUserAgent use(client);
  ScopedCapture log("%(message)s");
  logging::logger().setLevel(logging::DEBUG);
  EXPECT_EQ(Global::logCmd({"id", "-un"}, std::nullopt, &server), 0);
  // Either form will do: the captured output with its line end or without it.
  EXPECT_TRUE(log.has("[Command] Output: " + inst->serverUser() + "\n") ||
              log.has("[Command] Output: " + inst->serverUser()))
      << ::testing::PrintToString(log.lines());
}

TEST_F(RealClient, KillEndsAProcessStartedThroughThePrefix) {
  kv::SpawnOptions opts;
  opts.argv = client->runCmd(server);
  // The sleep far outlasts the steps below. Ending by itself it would return 0, so the -9 at the
  // end, the negated number of SIGKILL, can only come from a kill.
  opts.argv.insert(opts.argv.end(), {"sleep", "60"});
  opts.env = withUserAgentId(Global::snapshot()->env);
  opts.out = Stdio::Null;
  opts.err = Stdio::Null;
  Process p = Process::spawn(opts);
  // The program hands over to the command under the same pid.
  ASSERT_TRUE(waitUntil(
      [&] { return readFile("/proc/" + std::to_string(p.pid()) + "/comm") == "sleep\n"; }));
  // Sent only after the pid is seen running sleep, so the signal meets the command and not the
  // program on its way to it.
  client->kill(server, p.pid());
  EXPECT_EQ(p.wait().returnCode(), -9);
}

// The server of a script runner's console.
class Console : public ScriptConsole {
 public:
  // The id and the directory name are those of the fixture's server, so runCmd(*console) leads to
  // the same account and the same directory.
  int id() const override { return 1; }
  std::string dir() const override { return "s1"; }
  CmdVars getVars() const override { return {}; }
  int rateLimit() const override { return 0; }
  void log(int, const std::string& msg) const override { lines.push_back(msg); }
  // Mutable because log is const in the interface, yet has to record what it is given.
  mutable std::vector<std::string> lines;
};

TEST_F(RealClient, ScriptRunnerPastItsTimeOutIsKilledThroughTheProgram) {
  double now = 100.0;
  Timer::reset();
  // Both clock functions read the variable now, the second 1e9 ahead of it. Adding 5.0 to now
  // therefore lets the time-out pass without waiting for it.
  Timer::setClock({[&] { return now; }, [&] { return 1e9 + now; }});
  struct ClockBack {
    // The clock functions hold a reference to now. This object is declared after now and so
    // destroyed before it, which puts the clock back in time even when an ASSERT leaves the test
    // early.
    ~ClockBack() {
      Timer::reset();
      Timer::setClock({});
    }
  } clockBack;
  UseUserAgent use(client);
  auto console = std::make_shared<Console>();
  std::promise<pid_t> started;
  auto r = LogThreadRun::create(
      [&](LogThreadRun& self, ThreadParams&) {
        // A process group of the account's: the script and its child.
        kv::SpawnOptions o;
        o.argv = client->runCmd(*console);
        // The shell starts its child before it prints "up", then waits for it. Output on the pipe
        // thus means that both processes exist.
        o.argv.insert(o.argv.end(), {"/bin/sh", "-c", "sleep 60 & echo up; wait"});
        o.env = withUserAgentId(Global::snapshot()->env);
        // A new session makes the child the leader of its own process group, so its pid is also
        // the group's id, and the background sleep belongs to that group.
        o.setsid = true;
        o.out = Stdio::Pipe;
        o.err = Stdio::Null;
        Process p = Process::spawn(o);
        // Set before the promise is fulfilled: the main thread moves the clock as soon as it has
        // the pid, and by then the runner must know what to kill.
        self.setPid(p.pid());
        pollfd up{p.stdoutFd(), POLLIN, 0};
        ::poll(&up, 1, 20000);
        started.set_value(p.pid());
        self.setRet(p.wait().returnCode());
      },
      {}, console, 5);
  r->start();
  const pid_t pid = started.get_future().get();
  const std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
  const std::string u = std::to_string(uidOf(inst->serverUser()));
  // The first number on this line is the real user id. The tabs around it keep an id such as 100
  // from matching 1001.
  EXPECT_NE(status.find("\nUid:\t" + u + "\t"), std::string::npos) << status;
  now += 5.0;  // the kill time-out has passed
  Timer::check();
  // The end of the thread hangs on a real process dying, not on the test's clock, so this wait
  // runs in real time.
  ASSERT_TRUE(waitUntil([&] { return !r->isAlive(); }, kWaitTimeout, std::chrono::milliseconds(1)));
  now += 1.0;
  Timer::check();
  // The -9 is the return code that the runner's function passed to setRet, after SIGKILL ended the
  // script.
  EXPECT_EQ(console->lines, std::vector<std::string>{"Done, returned -9"});
}

TEST_F(RealClient, GameServerStartedThroughThePrefixRunsAsTheAccount) {
  // The JAR goes into the server's directory: the account may not be able
  // to enter the build tree.
  const std::string jar = inst->svDir + "/game.jar";
  // Written by root, so it has to be handed to the account: the loop at the end expects every
  // entry of the directory to belong to it.
  writeFile(jar, readFile(gameServerJar()));
  ::chown(jar.c_str(), uidOf(inst->serverUser()), gidOf(inst->serverUser()));
  // The prefix names no directory and the JAR is given without a path, so Java finds it only if
  // the program has entered the server's directory.
  std::vector<std::string> argv = client->runCmd(server);
  for (const std::string& a : {javaPath(), std::string("-Xmx64M"), std::string("-jar"),
                               std::string("game.jar"), std::string("nogui")})
    argv.push_back(a);
  std::vector<std::string> env;
  for (const auto& [k, v] : withUserAgentId(Global::snapshot()->env)) env.push_back(k + "=" + v);
  ChildProcess gs(argv, {.env = env});
  ASSERT_TRUE(gs.waitForLine(kGameServerDone, std::chrono::seconds(60))) << gs.output();
  // The program handed over to the server under its own pid, as the account.
  const std::string status = readFile("/proc/" + std::to_string(gs.pid()) + "/status");
  const std::string u = std::to_string(uidOf(inst->serverUser()));
  // The four numbers are the real, effective, saved and file system user ids. All of them have to
  // be the account's: with only the effective one changed, the server could take the old id back.
  EXPECT_NE(status.find("\nUid:\t" + u + "\t" + u + "\t" + u + "\t" + u + "\n"), std::string::npos)
      << status;
  // It writes its files into the server's directory as the account.
  gs.write("save-all\n");
  gs.write("stop\n");
  EXPECT_EQ(gs.waitExit(std::chrono::seconds(30)), 0) << gs.output();
  for (const auto& e : std::filesystem::directory_iterator(inst->svDir)) {
    struct stat st;
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, uidOf(inst->serverUser())) << e.path();
  }
}

TEST_F(RealClient, AccountLifeCycle) {
  // A server of its own: initialize makes account and directory,
  // deleteBase and deleteUser remove them again.
  const int id = 40000 + static_cast<int>(getpid() % 10000);
  // The name format is set for the client and in the installation's configuration, before the
  // first call uses it. With process id 12345 the server id is 42345 and the account kvuc42345.
  Global::userFormat = "kvuc{ID}";
  Global::publish();
  inst->userFormat = "kvuc{ID}";
  inst->writeConf();
  const std::string user = "kvuc" + std::to_string(id);
  struct Cleanup {
    std::string user;
    // Runs also when an ASSERT ends the test early, so that no account stays behind on the
    // machine. After a full run there is nothing left for the two tools to remove.
    ~Cleanup() {
      runAccountTool({"userdel", user});
      runAccountTool({"groupdel", user});
    }
  } cleanup{user};
  DummyServer sv(id, "life");
  client->initialize(sv);
  ASSERT_NE(getpwnam(user.c_str()), nullptr);
  struct stat st;
  ASSERT_EQ(::stat((inst->servers + "/life").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, uidOf(user));
  client->prepare(sv, "world");
  EXPECT_TRUE(client->fileExists(sv, "world"));
  client->deleteBase(sv);
  EXPECT_NE(::stat((inst->servers + "/life").c_str(), &st), 0);
  client->deleteUser(sv);
  // getpwnam returns null for a name that has no account.
  EXPECT_EQ(getpwnam(user.c_str()), nullptr);
}

TEST_F(RealClient, FailuresCarryStatusAndText) {
  try {
    // The path leads out of the server's directory. Only a code other than 0 and some text are
    // asked for, not a particular error.
    client->dirCreate(server, "../escape");
    ADD_FAILURE();
  } catch (const OsError& e) {
    EXPECT_NE(e.code(), 0);
    EXPECT_FALSE(e.strerror().empty());
  }
  // Without the id the program refuses every run.
  Global::uaId = "wrong-id-0123456789abcdef";
  // The wrong id needs no undoing here, as the fixture's settings object restores the saved
  // globals in TearDown.
  Global::publish();
  try {
    client->dirList(server, ".");
    ADD_FAILURE();
  } catch (const OsError& e) {
    EXPECT_EQ(e.code(), EPERM);
  }
}

}  // namespace
}  // namespace kv::test
