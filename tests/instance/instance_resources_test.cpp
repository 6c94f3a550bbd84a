// The resource report, the disk quota and CPU affinity of a server, on real
// processes; the container client and the quota script are scripts of the
// test's own behind the user agent double.

#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "base/process.h"
#include "instance/instance_fixture.h"
#include "protocol/reply.h"
#include "support/fake_useragent.h"
#include "support/process.h"
#include "support/wait.h"

namespace kv::test {
namespace {

using namespace std::chrono_literals;
using Figures = MinecraftInstance::ResourceFigures;

// Flattens the figures into one string, so that two samples compare in one step and a mismatch
// prints whole. The keys stand in another order than in the rows the command sends, so this text
// can't be compared with a reply's wire form.
std::string render(const Figures& f) {
  return dictRowText(Dict{{"pid", f.pid},
                          {"cpu", f.cpu},
                          {"memory", f.memory},
                          {"sys_memory", f.sysMemory},
                          {"memory_rss", f.memoryRss},
                          {"cores", f.cores}});
}

const std::string kZeros = "pid :0 :cpu :0 :memory :0 :sys_memory :0 :memory_rss :0 :cores :0 :";

// Works on one thread id. If the call fails the result is {-1}, which no real mask can yield, so a
// thread that has vanished can't pass for one with an empty or an expected mask.
std::set<int> affinityOf(pid_t tid) {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (::sched_getaffinity(tid, sizeof mask, &mask) != 0) return {-1};
  std::set<int> out;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &mask)) out.insert(c);
  return out;
}

// Linux keeps CPU affinity per thread, so checking a whole process means visiting each entry under
// its task directory, whose names are the thread ids. With the error code passed in, a process
// that is already gone gives an empty list instead of an exception.
std::vector<pid_t> threadsOf(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
    out.push_back(std::stoi(e.path().filename()));
  return out;
}

// Signal 0 delivers nothing and just probes the pid. A killed process that nobody has reaped still
// accepts it, so ESRCH proves both the kill and the reaping. The wait allows for the time between
// the two.
bool gone(pid_t pid) {
  return waitUntil([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; });
}

class Resources : public OneServerTest {
 protected:
  // Points the server at `pid` and opens its handle, as a start does.
  void attach(pid_t pid) {
    // The pid has to be set before the handle is opened, because openProcessInfo looks the process
    // up by it; with pid 0 it finds none and leaves the handle empty.
    s->pid = pid;
    s->openProcessInfo();
    ASSERT_TRUE(s->processInfo);
  }
  // Writes an executable shell script into the test's temporary directory and returns its path.
  // The unnamed stream is closed at the end of its statement, so the file is complete and no
  // longer open for writing when it is run. A second call with the same name replaces the script,
  // which Quota::answer relies on.
  std::string script(const std::string& name, const std::string& body) {
    const std::string p = tmp.sub(name);
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
    return p;
  }
  // The daemon log lines so far ("LEVEL message"; the database layer's
  // own lines left out), and the list emptied.
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    // The filter looks for the word anywhere in the line, so an expected message that contains
    // "Database" would be dropped as well.
    for (std::string& l : log->texts())
      if (l.find("Database") == std::string::npos) out.push_back(std::move(l));
    log->take();
    return out;
  }
};

TEST_F(Resources, NoHandleGivesIntegerZeros) {
  EXPECT_EQ(render(s->getProcessInfo()), kZeros);
  // Nothing to open a handle on.
  s->openProcessInfo();
  EXPECT_FALSE(s->processInfo);
  EXPECT_EQ(lines(), std::vector<std::string>{
                         "INFO server 7: Failed to obtain process information: NoSuchProcess no "
                         "process found with pid 0"});
  std::vector<Reply> got;
  // The figures travel through the responder as one row, while the returned reply carries just
  // success and an empty message. Quota is -1, not 0, when there is no figure for it.
  const auto r = s->getResourcesCommand(Respond([&](const Reply& x) { got.push_back(x); }));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].wire(),
            " sys_memory :0 :memory_rss :0 :pid :0 :quota :-1 :memory :0 :cores :0 :cpu :0 :\n");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ok);
  EXPECT_EQ(r->message, "");
}

TEST_F(Resources, RowsOfTheCommandTable) {
  std::vector<Reply> got;
  CommandResult r =
      s->handleCommand("get resources", Respond([&](const Reply& x) { got.push_back(x); }), false);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].wire(),
            " sys_memory :0 :memory_rss :0 :pid :0 :quota :-1 :memory :0 :cores :0 :cpu :0 :\n");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ok);
  // The first two lines reach the affinity command, which fails for want of a process; text after
  // the CPU list doesn't matter. The last two are not recognised at all: "x" is no CPU list, and
  // "get resources" tolerates no trailing space.
  const std::pair<std::string, std::string> cases[] = {
      {"set_affinity 0,,2", "No process information"},
      {"set_affinity 1 and more", "No process information"},
      {"set_affinity x", "Unknown command: \"set_affinity x\""},
      {"get resources ", "Unknown command: \"get resources \""},
  };
  for (const auto& [line, message] : cases) {
    r = s->handleCommand(line, Respond(), false);
    ASSERT_TRUE(r) << line;
    EXPECT_FALSE(r->ok) << line;
    EXPECT_EQ(r->message, message) << line;
  }
}

TEST_F(Resources, UnavailableStatisticsOrContainerMakeNoHandle) {
  ChildProcess p({"sleep", "100"});
  MinecraftInstance::processStatsAvailable = false;
  s->pid = p.pid();
  s->openProcessInfo();
  // The flag is static and outlives this test, so it is put back before any expectation is
  // checked.
  MinecraftInstance::processStatsAvailable = true;
  EXPECT_FALSE(s->processInfo);
  s->dockerEnabled = true;
  s->openProcessInfo();
  EXPECT_FALSE(s->processInfo);
  s->dockerEnabled = false;
  s->openProcessInfo();
  // The same pid now yields a handle, which shows that the two refusals above came from the flag
  // and from the container setting, not from the process.
  EXPECT_TRUE(s->processInfo);
}

TEST_F(Resources, CachedWithinTheDelayThenMeasured) {
  // An endless shell loop keeps a CPU busy, so that a later measurement must show a figure above
  // 0.
  ChildProcess busy({"sh", "-c", "while :; do :; done"});
  attach(busy.pid());
  const std::string cores = std::to_string(procstats::ProcHandle::cpu_count());
  Figures f = s->getProcessInfo();
  EXPECT_EQ(f.pid, Value(busy.pid()));
  EXPECT_EQ(f.cpu, Value(0.0));  // a new handle's first sample
  EXPECT_EQ(f.cores.str(), cores);
  EXPECT_TRUE(f.memoryRss.isNumber());
  EXPECT_GT(f.memoryRss.asReal(), 0.0);

  // Within the delay the figures of the last measurement come back.
  s->cpuUsage = 12.5;
  // The planted 12.5 can come back only if nothing was measured, since a measurement would
  // overwrite it.
  const Figures cached = s->getProcessInfo();
  EXPECT_EQ(cached.cpu, Value(12.5));
  EXPECT_EQ(cached.pid, Value(busy.pid()));

  // A delay of 0 measures every time: once the busy process has run a
  // while, the figure is its own.
  s->resourceCheckDelay = 0;
  // Each poll is a measurement of its own. The figure may still be 0 when two samples lie close
  // together, hence the wait; excluding 12.5 makes sure that the planted value isn't taken for a
  // measured one.
  EXPECT_TRUE(waitUntil([&] {
    f = s->getProcessInfo();
    return f.cpu.asReal() > 0.0 && f.cpu != Value(12.5);
  })) << f.cpu.str();
}

// A cached answer reads nothing of the process: a handle over a crafted
// table whose files are removed after the measurement keeps answering.
TEST_F(Resources, CachedCallReadsNothing) {
  const std::string root = tmp.sub("proc");
  std::filesystem::create_directories(root + "/321");
  std::ofstream(root + "/321/stat")
      << "321 (java) S 1 0 0 0 0 0 0 0 0 0 200 100 0 0 0 0 0 0 0 500 0\n";
  // The second number of statm is the resident size in pages: with pages of 4096 bytes, 256 pages
  // are 1048576 bytes, so memory_rss is expected to be 1.0.
  std::ofstream(root + "/321/statm") << "1000 256 0 0 0 0 0\n";
  s->processInfo = procstats::ProcHandle::open(321, nullptr, std::nullopt, root);
  s->memory = 1024;
  const Figures first = s->getProcessInfo();
  EXPECT_EQ(first.pid, Value(321));
  EXPECT_EQ(first.memoryRss, Value(256.0 * procstats::PAGESIZE() / 1048576.0));
  std::filesystem::remove_all(root);
  // A long delay keeps the next call within the cache period however long removing the files took.
  s->resourceCheckDelay = 1000;
  EXPECT_EQ(render(s->getProcessInfo()), render(first));
  EXPECT_TRUE(s->processInfo);
  // Measured again, the process is found gone.
  s->resourceCheckDelay = 0;
  // The failed measurement still answers with the last figures, but drops the handle, so an equal
  // row alone doesn't tell a cached answer from a failed one; the check of the handle does.
  EXPECT_EQ(render(s->getProcessInfo()), render(first));
  EXPECT_FALSE(s->processInfo);
}

TEST_F(Resources, EndedProcessGivesLastFiguresOnceThenZeros) {
  ChildProcess p({"sleep", "100"});
  attach(p.pid());
  s->resourceCheckDelay = 0;
  const Figures before = s->getProcessInfo();
  p.signal(SIGKILL);
  // The process must have ended before the next sample, or that sample would be an ordinary
  // measurement and the handle would stay.
  ASSERT_TRUE(p.waitExit());
  const Figures last = s->getProcessInfo();
  EXPECT_EQ(render(last), render(before));
  EXPECT_FALSE(s->processInfo);
  // With the handle dropped by the call before, there is nothing left to report, and the old
  // figures are not repeated a second time.
  EXPECT_EQ(render(s->getProcessInfo()), kZeros);
  EXPECT_TRUE(lines().empty());  // a vanished process is not logged
}

TEST_F(Resources, ShortLivedChildrenKeepTheHandle) {
  // The shell starts one brief child after another, so a refresh can meet a child that ends while
  // it is being looked at. That must not be mistaken for the end of the server's own process.
  ChildProcess p({"sh", "-c", "while :; do /bin/true; done"});
  attach(p.pid());
  s->resourceCheckDelay = 0;
  // Whether a refresh meets an ending child is a matter of timing, so many rounds are run; the
  // assertion stops at the first one that loses the handle.
  for (int i = 0; i < 300; ++i) {
    s->getProcessInfo();
    ASSERT_TRUE(s->processInfo) << "after " << i << " refreshes";
  }
  EXPECT_TRUE(lines().empty());
}

TEST_F(Resources, MemoryAboveTheLimitIsCapped) {
  ChildProcess p({"sleep", "100"});
  attach(p.pid());
  s->resourceCheckDelay = 0;
  s->memory = 1;  // MB; any process holds more than a few hundred KiB
  s->memoryRss = 0;
  Figures f = s->getProcessInfo();
  // The cap shows only if the process really holds more than the 1 MB limit: 2 MB would be 200
  // percent and is reported as 100.0. Below the limit a smaller percentage is correct, so nothing
  // is checked.
  if (s->memoryRss > 1.0) {
    EXPECT_EQ(f.memory, Value(100.0));
  }
  EXPECT_GT(f.sysMemory.asReal(), 0.0);
  EXPECT_LT(f.sysMemory.asReal(), 100.0);
  // A limit of 0 must give a real 0.0 instead of a division by zero.
  s->memory = 0;  // divides nothing
  f = s->getProcessInfo();
  EXPECT_EQ(f.memory, Value(0.0));
}

TEST_F(Resources, GoldenRowWithFigures) {
  ChildProcess p({"sleep", "100"});
  attach(p.pid());
  // This measurement has to come first: it starts the delay, within which the figures planted
  // below are returned untouched. Planted earlier, they would be overwritten by it.
  s->getProcessInfo();
  s->resourceCheckDelay = 1000;
  s->cpuUsage = 112.5;
  s->memoryUsage = 100.0;
  s->sysMemoryUsage = 0.25;
  s->memoryRss = 1024.0;
  std::vector<Reply> got;
  s->getResourcesCommand(Respond([&](const Reply& x) { got.push_back(x); }));
  ASSERT_EQ(got.size(), 1u);
  // Key order and number format are both part of the expected text: whole reals keep their ".0",
  // while pid, quota and cores are printed as integers.
  EXPECT_EQ(got[0].wire(),
            " sys_memory :0.25 :memory_rss :1024.0 :pid :" + std::to_string(p.pid()) +
                " :quota :-1 :memory :100.0 :cores :" +
                std::to_string(procstats::ProcHandle::cpu_count()) + " :cpu :112.5 :\n");
}

// The container client behind the user agent's prefix prints the pid.
class Container : public Resources {
 protected:
  void SetUp() override {
    Resources::SetUp();
    ua = std::make_shared<FakeUserAgent>();
    use = std::make_unique<UseUserAgent>(ua);
    ua->initialize(*s);
    s->dockerEnabled = true;
    s->pid = ::getpid();  // the server has a process (the container client's)
  }
  // The double is released before the base fixture is taken down, the reverse of the order in
  // SetUp.
  void TearDown() override {
    use.reset();
    Resources::TearDown();
  }
  std::shared_ptr<FakeUserAgent> ua;
  std::unique_ptr<UseUserAgent> use;
};

TEST_F(Container, PidZeroOrGarbage) {
  ChildProcess p({"sleep", "100"});
  // The second field is either the word "zeros", for an answer that gives no process, or the pid
  // expected in the figures. The last case prints a space before the pid, which must not spoil the
  // parsing.
  const std::pair<std::string, std::string> cases[] = {
      {"echo 0", "zeros"},
      {"echo 'Error: No such object: kv7' >&2", "zeros"},
      {"echo garbage; exit 1", "zeros"},
      {"echo ' " + std::to_string(p.pid()) + "'", std::to_string(p.pid())},
  };
  for (const auto& [body, want] : cases) {
    ua->dockerClient = {script("docker", body)};
    // Without a handle, getProcessInfo has to ask the container client again, so each case runs
    // its own script.
    s->processInfo.reset();
    const Figures f = s->getProcessInfo();
    EXPECT_EQ(want == "zeros" ? render(f) : f.pid.str(), want == "zeros" ? kZeros : want) << body;
    EXPECT_EQ(static_cast<bool>(s->processInfo), want != "zeros") << body;
  }
  // None of the failures is logged, not even the client's error message or its exit status of 1.
  EXPECT_TRUE(texts().empty());
  // The client ran behind the prefix with the pid command's arguments.
  EXPECT_EQ(ua->callsOf("dockerCmd").size(), 4u);
}

// The command runs without a shell, its error output joined to its output,
// reading /dev/null, with the daemon's child environment plus the
// identifier the user agent program asks for.
TEST_F(Container, CommandEnvironmentAndStreams) {
  const std::string rec = tmp.sub("docker.rec");
  // The script records three things in order: the environment line, whatever standard input holds,
  // and its arguments. With an empty input the arguments land on the second line; any input would
  // push them down, and a terminal or an open pipe would keep cat waiting.
  ua->dockerClient = {script("docker", "{ echo \"$KV_UAID|$LANG|$HOME\"; cat; echo \"$@\"; } > '" +
                                           rec + "'\necho ' " + std::to_string(::getpid()) +
                                           "' >&2")};
  Global::uaId = "0123456789abcdefghijklmn";
  // HOME is left out on purpose of the check below: the recorded line must end in an empty field,
  // which shows that the child gets this environment and not the test's own.
  Global::env = {{"LANG", "C.UTF-8"}, {"PATH", "/usr/bin:/bin"}};
  Global::publish();
  // The pid arrives on the error output, which is joined to the output.
  EXPECT_EQ(s->getProcessInfo().pid, Value(::getpid()));
  std::ifstream in(rec);
  std::string env, args;
  std::getline(in, env);
  std::getline(in, args);
  EXPECT_EQ(env, "0123456789abcdefghijklmn|C.UTF-8|");
  // A search from position 0 that returns 0 is a prefix test, so whatever follows "kv" in the
  // container's name is left open.
  EXPECT_EQ(args.rfind("inspect -f {{ .State.Pid }} kv", 0), 0u) << args;
  // The identifier goes to the child alone; the daemon's shared environment must stay without it.
  EXPECT_EQ(Global::env.count("KV_UAID"), 0u);
}

TEST_F(Container, TimedOutCommandIsKilledAndReaped) {
  const std::string pidFile = tmp.sub("docker.pid");
  // The shell writes its own pid and then turns into sleep through exec, which keeps that pid. The
  // recorded number is therefore the process that must be killed, and its sleep outlasts the
  // command's time limit.
  ua->dockerClient = {script("docker", "echo $$ > '" + pidFile + "'\nexec sleep 3")};
  EXPECT_EQ(render(s->getProcessInfo()), kZeros);
  EXPECT_FALSE(s->processInfo);
  EXPECT_EQ(texts(), std::vector<std::string>{"WARNING Docker PID command timed out"});
  pid_t child = 0;
  std::ifstream(pidFile) >> child;
  // A pid of 0 would make the probe address the test's own process group, so a missing or empty
  // file has to stop the test here.
  ASSERT_GT(child, 0);
  EXPECT_TRUE(gone(child)) << "the timed-out command was neither killed nor reaped";
  EXPECT_TRUE(waitUntil([] { return pendingOrphans() == 0; })) << pendingOrphans();
}

// The quota check script under the server's account (the double runs it in
// the server's directory).
class Quota : public Resources {
 protected:
  void SetUp() override {
    Resources::SetUp();
    ua = std::make_shared<FakeUserAgent>();
    use = std::make_unique<UseUserAgent>(ua);
    ua->initialize(*s);
    Global::quotaEnabled = true;
    // The script's answer counts blocks of this many bytes: 2048 blocks of 1024 bytes are 2097152
    // bytes, or 2 MiB.
    Global::quotaBlockSize = 1024;
    Global::quotaCheckDelay = 20;
    Global::publish();
  }
  void TearDown() override {
    use.reset();
    Resources::TearDown();
  }
  // Sets what the quota script will print. The '%b' format turns a backslash and n in the text
  // into a newline; the text stands in single quotes in the script and so can't contain one
  // itself.
  void answer(const std::string& out) {
    Global::quotaCheckScript = script("getquota.sh", "printf '%b' '" + out + "'");
    Global::publish();
  }
  std::shared_ptr<FakeUserAgent> ua;
  std::unique_ptr<UseUserAgent> use;
};

TEST_F(Quota, BlocksToWholeMiB) {
  // Partial MiB are cut off, so 1023 blocks give 0. Empty or non-numeric output gives -1, whereas
  // a negative number is converted like any other: -2048 gives -2.
  const std::pair<std::string, std::int64_t> cases[] = {
      {" 2048\\n", 2}, {"1023", 0}, {"1048576", 1024}, {"", -1}, {"12 blocks", -1}, {"-2048", -2},
  };
  for (const auto& [out, want] : cases) {
    answer(out);
    // Clearing the time of the last poll forces a fresh check, and resetting the figure keeps one
    // case's result from showing up in the next.
    s->lastQuotaPoll = 0;
    s->quotaUsage = -1;
    EXPECT_EQ(s->getQuotaUsage(), want) << out;
  }
  const auto l = lines();
  // Only "12 blocks" leaves a log line; empty output fails silently.
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0],
            "DEBUG server 7: Failed to get quota usage: invalid literal for int() with base "
            "10: '12 blocks'");
}

TEST_F(Quota, CachedWithinTheDelay) {
  answer("2048");
  EXPECT_EQ(s->getQuotaUsage(), 2);
  answer("4096");
  // The script would now lead to 4, so the 2 shows that it wasn't run again; the call count
  // confirms it.
  EXPECT_EQ(s->getQuotaUsage(), 2);
  EXPECT_EQ(ua->callsOf("checkQuota").size(), 1u);
  // A failed check keeps the last figure for the delay, and answers -1 itself.
  s->lastQuotaPoll = 0;
  answer("");
  EXPECT_EQ(s->getQuotaUsage(), -1);
  // The failed check counts as a poll too, so this call falls within the delay and gets the kept
  // figure of 2 without running the script.
  EXPECT_EQ(s->getQuotaUsage(), 2);
  EXPECT_EQ(ua->callsOf("checkQuota").size(), 2u);
}

TEST_F(Quota, NotInUse) {
  answer("2048");
  Global::quotaEnabled = false;
  EXPECT_EQ(s->getQuotaUsage(), -1);
  Global::quotaEnabled = true;
  Global::multiuser = false;
  EXPECT_EQ(s->getQuotaUsage(), -1);
  EXPECT_TRUE(ua->callsOf("checkQuota").empty());
  // Calls made while quotas are off, or without multiuser, leave the poll time alone, so they
  // start no delay.
  EXPECT_EQ(s->lastQuotaPoll, 0);
}

TEST(AffinityList, CommandLines) {
  // The order of the list is kept and empty items are skipped. Numbers that don't fit an int are
  // dropped and the rest still count: 2147483648 is one above the largest 32-bit int, so just the
  // 4 remains.
  const std::pair<std::string, std::string> cases[] = {
      {"set_affinity 0,,2", "[0,2]"},       {"set_affinity 3,1 extra", "[3,1]"},
      {"set_affinity 1,,3,", "[1,3]"},      {"set_affinity 0-3", "[0]"},
      {"set_affinity ,,,", "[]"},           {"set_affinity 99999999999999999999,1", "[1]"},
      {"set_affinity 2147483648,4", "[4]"},
  };
  for (const auto& [line, want] : cases) {
    // 13 is the length of "set_affinity " with its space. What follows is cut at the first
    // character that is neither digit nor comma, so "0-3" becomes "0" and is no range.
    const std::string text = line.substr(13);
    std::string got = "[";
    for (int c : MinecraftInstance::cpuList(text.substr(0, text.find_first_not_of("0123456789,"))))
      got += (got.size() > 1 ? "," : "") + std::to_string(c);
    EXPECT_EQ(got + "]", want) << line;
  }
}

TEST_F(Resources, AffinityLinesThatAreNotTheCommand) {
  // The lines fail for a missing list, a second space, a letter, a capital and a leading space. A
  // false result means that the line isn't this command, which differs from a command that was
  // recognised and failed.
  for (const std::string line :
       {"set_affinity", "set_affinity  1", "set_affinity x", "Set_affinity 1", " set_affinity 1"})
    EXPECT_FALSE(s->setAffinityCommand(line)) << line;
  // Never started: no process information.
  const auto r = s->setAffinityCommand("set_affinity 1");
  // Two layers are checked: the outer one says that the line was the command, the inner one that
  // it holds a reply.
  ASSERT_TRUE(r && *r);
  EXPECT_FALSE((*r)->ok);
  EXPECT_EQ((*r)->message, "No process information");
  EXPECT_EQ(texts(),
            std::vector<std::string>{"WARNING CPU affinity: No process information for server 7"});
}

TEST_F(Resources, AffinityOnEveryProcessOfATree) {
  // The shell stays alive in wait as the parent of two sleeps, giving a tree of three processes to
  // bind.
  ChildProcess sh({"sh", "-c", "sleep 100 & sleep 100 & echo up; wait"});
  ASSERT_TRUE(sh.waitForLine("up"));
  attach(sh.pid());
  std::vector<procstats::ProcHandle::Ptr> kids;
  // The line "up" tells that the shell has got past starting its children; the poll waits until
  // both are also seen through the handle.
  waitUntil([&] {
    kids = s->processInfo->children(true);
    return kids.size() >= 2;
  });
  ASSERT_EQ(kids.size(), 2u);
  const std::set<int> allowed = affinityOf(sh.pid());
  // What the kernel grants for {0, 2} on this machine: CPUs outside its
  // cpuset are dropped, CPUs merely outside the test's own affinity (a run
  // under taskset) are not. A probe process tells.
  std::set<int> want;
  {
    ChildProcess probe({"sleep", "100"});
    cpu_set_t mask;
    CPU_ZERO(&mask);
    CPU_SET(0, &mask);
    CPU_SET(2, &mask);
    // On a machine without CPU 2, for example, the kernel grants {0}, and that is then what the
    // server's processes must have too.
    if (::sched_setaffinity(probe.pid(), sizeof mask, &mask) == 0) want = affinityOf(probe.pid());
  }

  const auto r = s->setAffinityCommand("set_affinity 0,,2");
  ASSERT_TRUE(r && *r);
  EXPECT_TRUE((*r)->ok);
  EXPECT_EQ((*r)->message, "");
  // Every thread of the shell and of both children is compared, since binding just the main thread
  // or the parent would not be enough.
  for (pid_t p : {sh.pid(), kids[0]->pid(), kids[1]->pid()})
    for (pid_t t : threadsOf(p)) EXPECT_EQ(affinityOf(t), want) << p << "/" << t;
  // The log names the children before the parent, and the empty item of "0,,2" is gone.
  EXPECT_EQ(lines(), std::vector<std::string>{"DEBUG server 7: Setting affinity to [0, 2] for [" +
                                              std::to_string(kids[0]->pid()) + ", " +
                                              std::to_string(kids[1]->pid()) + ", " +
                                              std::to_string(sh.pid()) + "]"});

  // The server's process ended: nothing is bound, not even its orphans.
  s->setAffinity(std::vector<int>(allowed.begin(), allowed.end()));
  sh.signal(SIGKILL);
  ASSERT_TRUE(sh.waitExit());
  // Discards the lines logged so far, so that the check below sees those of the last call alone.
  texts();
  const CommandReply after = s->setAffinity({0});
  EXPECT_FALSE(after.ok);
  EXPECT_EQ(after.message, "No process information");
  EXPECT_EQ(texts(),
            std::vector<std::string>{"WARNING CPU affinity: No process information for server 7"});
  // The sleeps outlive their shell. They must still have the affinity restored before it was
  // killed, not {0}, and have to be ended by hand.
  for (const auto& k : kids) {
    EXPECT_EQ(affinityOf(k->pid()), allowed);
    ::kill(k->pid(), SIGKILL);
  }
}

TEST_F(Resources, AffinityFailuresPerProcess) {
  ChildProcess p({"sleep", "100"});
  attach(p.pid());
  // An empty list is refused by the system for the one process; the
  // command still succeeds.
  const CommandReply r = s->setAffinity({});
  EXPECT_TRUE(r.ok);
  const auto t = texts();
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0], "DEBUG server 7: Setting affinity to [] for [" + std::to_string(p.pid()) + "]");
  // Error 22 is EINVAL, the system's answer to a mask without any CPU. Only the start of the line
  // is compared, which leaves the wording of the system's message open.
  EXPECT_EQ(t[1].rfind("WARNING Failed to set CPU affinity for server 7: [Errno 22] ", 0), 0u)
      << t[1];
}

TEST_F(Resources, AffinityThroughTheUserAgent) {
  ChildProcess sh({"sh", "-c", "sleep 100 & echo up; wait"});
  ASSERT_TRUE(sh.waitForLine("up"));
  attach(sh.pid());
  std::vector<procstats::ProcHandle::Ptr> kids;
  waitUntil([&] {
    kids = s->processInfo->children(true);
    return !kids.empty();
  });
  ASSERT_EQ(kids.size(), 1u);
  auto ua = std::make_shared<FakeUserAgent>();
  UseUserAgent use(ua);
  ua->fail("setAffinity", 1, "Operation not permitted", 1);
  // The double takes the calls and binds nothing, so CPU 32 need not exist on the machine.
  const CommandReply r = s->setAffinity({0, 32});
  EXPECT_TRUE(r.ok);
  // One call is made per process, the child first, with the CPUs as separate numbers. Both calls
  // appear although one was set to fail, so a failure neither ends the round nor fails the
  // command.
  EXPECT_EQ(ua->callLines(), (std::vector<std::string>{
                                 "setAffinity 7 s7 " + std::to_string(kids[0]->pid()) + " 0 32",
                                 "setAffinity 7 s7 " + std::to_string(sh.pid()) + " 0 32"}));
  const auto t = texts();
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[1],
            "WARNING Failed to set CPU affinity for server 7: [Errno 1] Operation not permitted");
  ::kill(kids[0]->pid(), SIGKILL);
}

}  // namespace
}  // namespace kv::test
