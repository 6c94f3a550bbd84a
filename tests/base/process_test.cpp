/*
 * Starts real programs through Process::spawn and checks what reaches the child and what comes
 * back. Tests fill a SpawnOptions, spawn, and then either let collect() gather output and exit
 * status or drive the handle themselves with read, write, wait and kill. Files under /proc give a
 * view of the children that does not depend on Process. Environment variables, signal actions and
 * the signal mask are shared by the whole test process, so tests that change them restore them, in
 * places before checking results.
 */
#include "base/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "base/errors.h"
#include "support/tempdir.h"

using namespace std::chrono_literals;
using kv::Collected;
using kv::Process;
using kv::SpawnOptions;
using kv::Stdio;

namespace {

// Sets argv alone, leaving the defaults the tests rely on: stdin from /dev/null, both outputs
// captured, and the parent's environment.
SpawnOptions opts(std::vector<std::string> argv) {
  SpawnOptions o;
  o.argv = std::move(argv);
  return o;
}

// No time limit is passed to collect(), so this suits programs that end by themselves.
Collected run(SpawnOptions o) {
  Process p = Process::spawn(o);
  return kv::collect(p);
}

Collected sh(const std::string& script) {
  return run(opts({"/bin/sh", "-c", script}));
}

// Returns 0 if the program did start; the temporary handle is then dropped at once and its child
// is left to be reaped later.
int spawnErrno(const SpawnOptions& o) {
  try {
    Process::spawn(o);
  } catch (const kv::OsError& e) {
    return e.code();
  }
  return 0;
}

// True once the process no longer exists (reaped, or a zombie of another
// parent).
bool gone(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  if (!f) return true;
  std::string line;
  std::getline(f, line);
  // The state letter follows the command name, which is in parentheses and may itself hold spaces
  // or ')'. Searching from the end copes with that: in "42 (a) b) Z 1" the last ')' is found and
  // two places on stands Z.
  auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

// Polls a condition; a generous bound keeps a broken build from hanging.
template <class F>
bool eventually(F f) {
  // Up to 2000 tries 5 ms apart, so about ten seconds at least, with one last try after the final
  // sleep.
  for (int i = 0; i < 2000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);  // pacing between polls
  }
  return f();
}

// Gives '?' when the stat file cannot be read or is too short, which matches no state a caller
// waits for.
char procState(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(f, line);
  auto close = line.rfind(')');
  return close == std::string::npos || line.size() < close + 3 ? '?' : line[close + 2];
}

// Throws if the process has already gone, because the directory cannot be opened then.
std::set<std::string> openFds(pid_t pid) {
  std::set<std::string> fds;
  for (auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    fds.insert(e.path().filename().string());
  return fds;
}

}  // namespace

TEST(Process, ExitCodesAndSignals) {
  EXPECT_EQ(run(opts({"/bin/true"})).status->returnCode(), 0);
  EXPECT_EQ(run(opts({"false"})).status->returnCode(), 1);
  EXPECT_EQ(sh("exit 7").status->returnCode(), 7);
  // $$ is the shell's own pid, so the shell kills itself. A death by signal shows as the negated
  // number: SIGKILL is 9, so returnCode() is -9.
  auto killed = sh("kill -KILL $$");
  ASSERT_TRUE(killed.status->signaled());
  EXPECT_EQ(killed.status->termSignal(), SIGKILL);
  EXPECT_EQ(killed.status->returnCode(), -SIGKILL);
}

TEST(Process, StartFailuresAreErrorsAndLeaveNoChild) {
  kv::test::TempDir d;
  std::ofstream(d.sub("noexec")) << "#!/bin/sh\n";
  EXPECT_EQ(spawnErrno(opts({d.sub("missing")})), ENOENT);
  EXPECT_EQ(spawnErrno(opts({"kv-no-such-program"})), ENOENT);
  EXPECT_EQ(spawnErrno(opts({d.sub("noexec")})), EACCES);
  auto o = opts({"/bin/true"});
  o.cwd = d.sub("no-such-dir");
  EXPECT_EQ(spawnErrno(o), ENOENT);
  // The error names what is missing: the program or the working directory.
  std::ofstream(d.sub("file")) << "not a directory";
  struct Case {
    std::string program, cwd;
    int err;
    std::string named;
    bool aboutDir;
  } cases[] = {
      {"/bin/true", d.sub("no-such-dir"), ENOENT, d.sub("no-such-dir"), true},
      {"true", d.sub("no-such-dir"), ENOENT, d.sub("no-such-dir"), true},
      {"./relative-prog", d.sub("no-such-dir"), ENOENT, d.sub("no-such-dir"), true},
      {"/bin/true", d.sub("file"), ENOTDIR, d.sub("file"), true},
      {d.sub("missing"), d.path(), ENOENT, d.sub("missing"), false},
      {"kv-no-such-program", d.path(), ENOENT, "kv-no-such-program", false},
  };
  // The code alone cannot tell the cases apart: a missing program and a missing directory both
  // give ENOENT. Hence the checks on filename() and on the words in the message.
  for (const auto& c : cases) {
    auto co = opts({c.program});
    co.cwd = c.cwd;
    try {
      kv::Process::spawn(co);
      ADD_FAILURE() << c.program << " in " << c.cwd << " started";
    } catch (const kv::OsError& e) {
      EXPECT_EQ(e.code(), c.err) << e.what();
      EXPECT_EQ(e.filename(), c.named) << e.what();
      EXPECT_EQ(std::string(e.what()).find("working directory") != std::string::npos, c.aboutDir)
          << e.what();
    }
  }
  // Every failed start above was reaped by the spawn itself: no child of
  // ours waits to be reaped (looked at without reaping anything).
  siginfo_t info{};
  // ECHILD means there are no children at all; 0 with si_pid still zero means that children exist
  // but none has ended. WNOWAIT leaves a finished child in place, so the check itself hides
  // nothing.
  int r = ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT);
  EXPECT_TRUE((r == -1 && errno == ECHILD) || (r == 0 && info.si_pid == 0));
}

TEST(Process, LargeOutputOnBothStreamsDoesNotDeadlock) {
  // Both streams written at the same time, each far beyond a pipe's capacity.
  auto c =
      sh("(head -c 3000000 /dev/zero | tr '\\0' o) & "
         "(head -c 2500000 /dev/zero | tr '\\0' e >&2) & wait");
  // Reading one stream to its end before the other would hang here: the writer of the unread
  // stream blocks on a full pipe, and the shell waits for both writers.
  EXPECT_EQ(c.status->returnCode(), 0);
  EXPECT_EQ(c.out.size(), 3000000u);
  EXPECT_EQ(c.err.size(), 2500000u);
  EXPECT_EQ(c.out.find_first_not_of('o'), std::string::npos);
  EXPECT_EQ(c.err.find_first_not_of('e'), std::string::npos);
}

TEST(Process, EnvironmentIsGivenWhole) {
  kv::test::TempDir d;
  std::ofstream(d.sub("kvprog")) << "#!/bin/sh\necho found \"$FOO\"\n";
  ::chmod(d.sub("kvprog").c_str(), 0755);

  ::setenv("KV_PARENT_ONLY", "leak", 1);
  auto o = opts({"sh", "-c", "echo \"$FOO|$KV_PARENT_ONLY|$PATH\""});
  o.env = kv::Environment{{"FOO", "a b"}, {"PATH", "/usr/bin:/bin"}};
  // The empty middle field shows that the given environment replaces the parent's instead of being
  // added to it.
  EXPECT_EQ(run(o).out, "a b||/usr/bin:/bin\n");

  // Without PATH in the child's environment the system's default path serves
  // for the look-up, and the child gets exactly what was given.
  auto e = opts({"env"});
  e.env = kv::Environment{{"FOO", "x"}, {"BAR", "y=z"}};
  // The variables come out in key order, BAR before FOO, although FOO was given first.
  EXPECT_EQ(run(e).out, "BAR=y=z\nFOO=x\n");

  // The program is looked up along the child's PATH, not the daemon's.
  auto p = opts({"kvprog"});
  // The first directory does not exist, so the search has to go on to the next entry after a
  // failure.
  p.env = kv::Environment{{"FOO", "y"}, {"PATH", "/nonexistent:" + d.path()}};
  EXPECT_EQ(run(p).out, "found y\n");
  EXPECT_EQ(spawnErrno(opts({"kvprog"})), ENOENT);

  // No environment given: the daemon's own.
  EXPECT_EQ(sh("echo $KV_PARENT_ONLY").out, "leak\n");
  ::unsetenv("KV_PARENT_ONLY");
}

TEST(Process, WorkingDirectory) {
  kv::test::TempDir d;
  auto o = opts({"/bin/pwd"});
  o.cwd = d.path();
  // /bin/pwd prints the path with links resolved, so the expected path is resolved too.
  EXPECT_EQ(run(o).out, std::filesystem::canonical(d.path()).string() + "\n");
}

TEST(Process, StandardStreams) {
  // stdin defaults to /dev/null.
  auto c = run(opts({"/bin/cat"}));
  EXPECT_EQ(c.out, "");
  EXPECT_EQ(c.status->returnCode(), 0);

  // stdin as a pipe.
  auto o = opts({"/bin/cat"});
  o.in = Stdio::Pipe;
  Process p = Process::spawn(o);
  EXPECT_EQ(p.write("hello\n"), 6u);
  // cat reads until end of input, which it sees once the write end is closed.
  p.closeStdin();
  EXPECT_EQ(kv::collect(p).out, "hello\n");

  // stderr merged into stdout.
  auto m = opts({"/bin/sh", "-c", "echo out; echo err >&2"});
  m.err = Stdio::Stdout;
  Process q = Process::spawn(m);
  EXPECT_EQ(q.stderrFd(), -1);
  // Both streams share one pipe, so the order in which the shell wrote them is kept.
  EXPECT_EQ(kv::collect(q).out, "out\nerr\n");

  // stdout to /dev/null: nothing arrives and there is no pipe.
  auto n = opts({"/bin/sh", "-c", "echo out; echo err >&2"});
  n.out = Stdio::Null;
  Process r = Process::spawn(n);
  EXPECT_EQ(r.stdoutFd(), -1);
  auto rc = kv::collect(r);
  EXPECT_EQ(rc.out, "");
  EXPECT_EQ(rc.err, "err\n");

  auto bad = opts({"/bin/true"});
  // Stdio::Stdout is meaningful for stderr; for stdout itself it would refer to itself, and spawn
  // refuses it as a bad argument, not as an OsError.
  bad.out = Stdio::Stdout;
  EXPECT_THROW(Process::spawn(bad), std::invalid_argument);
}

TEST(Process, OnlyStandardDescriptorsReachTheChild) {
  // A descriptor the daemon forgot to mark close-on-exec.
  kv::UniqueFd leak(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(leak);
  auto o = opts({"/bin/sleep", "1000"});
  o.err = Stdio::Inherit;
  Process p = Process::spawn(o);
  // Once sleep sleeps, its descriptor table is final.
  ASSERT_TRUE(eventually([&] { return procState(p.pid()) == 'S'; }));
  EXPECT_EQ(openFds(p.pid()), (std::set<std::string>{"0", "1", "2"}));
  std::string pfx = "/proc/" + std::to_string(p.pid()) + "/fd/";
  EXPECT_EQ(std::filesystem::read_symlink(pfx + "0"), "/dev/null");
  EXPECT_EQ(std::filesystem::read_symlink(pfx + "2"),
            std::filesystem::read_symlink("/proc/self/fd/2"));
  EXPECT_TRUE(p.kill());
  EXPECT_EQ(p.wait().returnCode(), -SIGKILL);
}

TEST(Process, SignalDispositionsAndMaskAreReset) {
  struct sigaction ign {
  }, oldTerm{};
  // An ignored signal and a blocked mask both survive exec, so the child would inherit them unless
  // the spawn resets them.
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGTERM, &ign, &oldTerm);
  sigset_t usr1, oldMask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr1, &oldMask);

  // grep reads its own status file, so the masks shown are those of the spawned child.
  auto c = run(opts({"/bin/grep", "-E", "^(SigIgn|SigBlk)", "/proc/self/status"}));

  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGTERM, &oldTerm, nullptr);
  // glibc's posix_spawn leaves its two internal signals (32 and 33, which no
  // program can use) ignored; every other signal must be back at default.
  std::istringstream in(c.out);
  std::string name;
  // Starting from all ones makes empty output fail the checks below, where zeros would let it
  // pass. The kernel lists SigBlk before SigIgn, which fixes the order of reading.
  unsigned long long blk = ~0ull, ignored = ~0ull;
  in >> name >> std::hex >> blk >> name >> ignored;
  // Signal n is bit n-1 of the mask, so 32 and 33 are bits 31 and 32.
  const unsigned long long glibcInternal = (1ull << 31) | (1ull << 32);
  EXPECT_EQ(blk, 0u);
  EXPECT_EQ(ignored & ~glibcInternal, 0u);
}

TEST(Process, WaitWithTimeOutAndKill) {
  Process p = Process::spawn(opts({"/bin/sleep", "1000"}));
  EXPECT_FALSE(p.waitFor(1ms));
  EXPECT_TRUE(p.running());
  EXPECT_TRUE(p.terminate());
  auto st = p.waitFor(60s);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->returnCode(), -SIGTERM);
  EXPECT_FALSE(p.running());
  // Reaped: further signals report that the child is gone.
  EXPECT_FALSE(p.kill());
}

TEST(Process, CollectGivesUpAfterItsTimeOut) {
  // exec puts sleep in the shell's place under the same pid, so the kill below hits sleep itself.
  auto o = opts({"/bin/sh", "-c", "echo started; exec sleep 1000"});
  Process p = Process::spawn(o);
  auto c = kv::collect(p, 50ms);
  // An empty status means the time ran out; the child is still running and the handle can still
  // kill and wait for it.
  EXPECT_FALSE(c.status);
  EXPECT_TRUE(p.kill());
  EXPECT_EQ(p.wait().returnCode(), -SIGKILL);
}

TEST(Process, GroupKillReachesGrandchildren) {
  auto o = opts({"/bin/sh", "-c", "sleep 1000 & echo $!; wait"});
  // The child becomes leader of a new session and process group, which the background sleep
  // inherits; that lets one group signal reach both.
  o.setsid = true;
  Process p = Process::spawn(o);
  ASSERT_TRUE(p.groupLeader());
  EXPECT_EQ(::getsid(p.pid()), p.pid());
  std::string line;
  ASSERT_TRUE(eventually([&] {
    p.read(Process::Stream::Out, line);
    return line.find('\n') != std::string::npos;
  }));
  pid_t grandchild = std::stoi(line);
  EXPECT_TRUE(p.kill(Process::Target::Group));
  EXPECT_EQ(p.wait().returnCode(), -SIGKILL);
  // The grandchild is not ours to wait for, so its end is watched through /proc, where a zombie
  // counts as gone.
  EXPECT_TRUE(eventually([&] { return gone(grandchild); }));

  Process q = Process::spawn(opts({"/bin/true"}));
  // Without setsid the child is not a group leader, and the call throws before q is reaped below.
  EXPECT_THROW(q.kill(Process::Target::Group), std::logic_error);
  q.wait();
}

TEST(Process, WriteToAChildThatStoppedReadingIsAnError) {
  auto o = opts({"/bin/true"});
  o.in = Stdio::Pipe;
  Process p = Process::spawn(o);
  // Waiting first makes sure that the read end is closed; while the child still lived, the write
  // could succeed into the pipe's buffer.
  p.wait();
  // Without the guard the daemon would die of SIGPIPE here.
  try {
    p.write("data");
    FAIL() << "no error";
  } catch (const kv::OsError& e) {
    EXPECT_EQ(e.code(), EPIPE);
  }
}

TEST(Process, NonBlockingReads) {
  auto o = opts({"/bin/cat"});
  o.in = Stdio::Pipe;
  Process p = Process::spawn(o);
  std::string buf;
  // Three results are told apart: -1 for nothing to read yet, a positive count for data, and 0 for
  // end of stream, after which stdoutFd() is -1.
  EXPECT_EQ(p.read(Process::Stream::Out, buf), -1);
  p.write("x");
  ASSERT_TRUE(eventually([&] { return p.read(Process::Stream::Out, buf) > 0; }));
  EXPECT_EQ(buf, "x");
  p.closeStdin();
  ASSERT_TRUE(eventually([&] { return p.read(Process::Stream::Out, buf) == 0; }));
  EXPECT_EQ(p.stdoutFd(), -1);
  EXPECT_EQ(p.wait().returnCode(), 0);
}

TEST(Process, MovedHandlesKeepTheChild) {
  Process a = Process::spawn(opts({"/bin/sh", "-c", "exit 3"}));
  pid_t pid = a.pid();
  Process b(std::move(a));
  EXPECT_FALSE(a.valid());
  EXPECT_EQ(b.pid(), pid);
  Process c;
  c = std::move(b);
  EXPECT_EQ(c.wait().returnCode(), 3);
}

TEST(Process, DroppedHandlesAreReapedLater) {
  pid_t reader, sleeper;
  {
    // Ends once its stdin closes, which dropping the handle does.
    auto o = opts({"/bin/cat"});
    o.in = Stdio::Pipe;
    Process p = Process::spawn(o);
    reader = p.pid();
    auto s = opts({"/bin/sleep", "1000"});
    s.setsid = true;
    Process q = Process::spawn(s);
    sleeper = q.pid();
  }  // neither destructor waits
  // Dropping the handle does not kill the child, so sleeper has to be killed by hand.
  EXPECT_FALSE(gone(sleeper));
  ASSERT_EQ(::kill(sleeper, SIGKILL), 0);
  EXPECT_TRUE(eventually([&] { return kv::pendingOrphans() == 0; }));
  // Signal 0 delivers nothing and just tests the pid. It still succeeds on a zombie, so failure
  // here shows that both children were reaped, which is stricter than gone().
  EXPECT_TRUE(eventually([&] { return ::kill(reader, 0) != 0 && ::kill(sleeper, 0) != 0; }));
}

// If a child inherited the write end of another thread's stdin pipe, that thread's cat would miss
// its end of input and collect() would not return. The text, such as "2:17", is unique to a thread
// and round, so mixed-up output would show as well.
TEST(Process, SpawnsFromSeveralThreadsAtOnce) {
  std::vector<std::thread> threads;
  // One slot per thread, so the counters need no lock; they are read after the joins.
  std::vector<int> bad(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &bad] {
      for (int i = 0; i < 25; ++i) {
        auto o = opts({"/bin/cat"});
        o.in = Stdio::Pipe;
        Process p = Process::spawn(o);
        std::string msg = std::to_string(t) + ":" + std::to_string(i);
        p.write(msg);
        p.closeStdin();
        auto c = kv::collect(p);
        if (c.out != msg || c.status->returnCode() != 0) ++bad[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad, std::vector<int>(4, 0));
}

TEST(ProcStartTime, WallClockSecondsThatStayTheSameForOneProcess) {
  using clock = std::chrono::system_clock;
  const auto epoch = [](clock::time_point t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
  };
  const double before = epoch(clock::now());
  Process p = Process::spawn(opts({"sleep", "30"}));
  const double after = epoch(clock::now());
  const double started = kv::procStartTime(p.pid());
  // Exact comparison of doubles is intended: repeated calls for one process must give the
  // identical value.
  EXPECT_EQ(kv::procStartTime(p.pid()), started);
  // The boot time is kept in whole seconds, so the start may be off by one.
  EXPECT_GT(started, before - 2);
  EXPECT_LT(started, after + 2);
  EXPECT_LE(kv::procStartTime(::getpid()), started) << "this process started earlier";
  p.kill();
  p.wait();
  // Once reaped, the pid has no process behind it, and the look-up reports an error instead of a
  // made-up time.
  EXPECT_THROW(kv::procStartTime(p.pid()), kv::OsError);
  EXPECT_THROW(kv::procStartTime(0), kv::OsError);
}

namespace {
// volatile sig_atomic_t is a type that a signal handler may write portably.
volatile sig_atomic_t gotSigint = 0;
void onSigint(int) {
  gotSigint = 1;
}
}  // namespace

// Exec resets a caught signal to its default but keeps an ignored one, so the child ignores SIGINT
// only if it is ignored when the program starts. The results are stored and checked after the old
// action is back, so a failed check cannot leave the test handler installed.
TEST(Process, IgnoreSigintHoldsOnlyAroundTheSpawn) {
  struct sigaction mine {
  }, old{}, now{};
  mine.sa_handler = onSigint;
  sigemptyset(&mine.sa_mask);
  ::sigaction(SIGINT, &mine, &old);
  auto ignoredIn = [](const std::string& out) {
    std::istringstream in(out);
    std::string name;
    unsigned long long mask = 0;
    in >> name >> std::hex >> mask;
    // SIGINT is 2, so its bit is number 1: a mask of 2 shifted right by one gives 1, meaning
    // ignored.
    return ((mask >> (SIGINT - 1)) & 1) != 0;
  };

  SpawnOptions o = opts({"/bin/grep", "-E", "^SigIgn", "/proc/self/status"});
  o.ignoreSigint = true;
  const Collected with = run(o);
  ::sigaction(SIGINT, nullptr, &now);
  const bool handlerBack = now.sa_handler == onSigint;
  // A failed spawn restores the handler too.
  SpawnOptions missing = opts({"/nonexistent/program"});
  missing.ignoreSigint = true;
  EXPECT_THROW(Process::spawn(missing), kv::OsError);
  ::sigaction(SIGINT, nullptr, &now);
  const bool handlerBackAfterFailure = now.sa_handler == onSigint;
  // A spawn without the option, made after one with it, shows that the ignoring does not carry
  // over.
  const Collected without = run(opts({"/bin/grep", "-E", "^SigIgn", "/proc/self/status"}));
  // The daemon still receives SIGINT afterwards.
  gotSigint = 0;
  ::raise(SIGINT);
  // raise() returns after the handler has run in this thread, so the flag can be read straight
  // away.
  const bool received = gotSigint == 1;
  ::sigaction(SIGINT, &old, nullptr);

  EXPECT_TRUE(ignoredIn(with.out)) << with.out;
  EXPECT_FALSE(ignoredIn(without.out)) << without.out;
  EXPECT_TRUE(handlerBack);
  EXPECT_TRUE(handlerBackAfterFailure);
  EXPECT_TRUE(received);
}
