// The /proc readers over crafted trees: the key-line rules of the status
// file, the statm and stat cuts, the boot time cache and the failure
// mapping, directly and through the user agent.

#include "procstats/linuxprocess.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "support/fake_useragent.h"
#include "support/tempdir.h"

namespace kv::procstats {
namespace {

using test::TempDir;

// A crafted /proc: files of pid 4242 (and /stat) written by the test.
class Crafted : public ::testing::Test {
 protected:
  // Serves as a directory name below the crafted root; no running process with this number is
  // involved.
  static constexpr pid_t kPid = 4242;

  // Boot times are cached per root beyond the life of a LinuxProcess. Clearing them before and
  // after each test makes it read its own stat file and leaves no crafted value behind.
  void SetUp() override { LinuxProcess::forgetBootTimes(); }
  void TearDown() override { LinuxProcess::forgetBootTimes(); }

  // Replaces the whole file, so a second write in the same test leaves nothing of the first. The
  // directory made on the way is what makes the process exist for the reader.
  void write(const std::string& name, const std::string& text, pid_t pid = kPid) {
    const std::string dir = root.path() + "/" + std::to_string(pid);
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/" + name, std::ios::binary) << text;
  }
  // This is the system-wide stat file at the root, which carries the btime line, not the stat file
  // of a process.
  void writeStat(const std::string& text) {
    std::ofstream(root.path() + "/stat", std::ios::binary) << text;
  }
  // Each call makes a new object with no server, so files are read directly and one check passes
  // no state on to the next apart from the boot time cache.
  LinuxProcess proc(pid_t pid = kPid) { return LinuxProcess(pid, nullptr, root.path()); }

  TempDir root;
};

// Turns the outcome into text, so that a call that does not fail shows up as a mismatch with "(no
// failure)". The type of the exception is lost, so tests that care about it check it separately.
template <class F>
std::string failureText(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no failure)";
}

struct IdCase {
  std::string status;
  std::string want;  // "real effective saved", or the failure: "not found", "value"
};

TEST_F(Crafted, UidAndGidLines) {
  // The key must open the line in exactly this spelling, and the first such line counts. Four
  // numbers are required, no more and no fewer, though the fourth, the file system id, is not
  // returned: 1 2 3 4 gives "1 2 3", while 1 2 3 alone is a value error.
  const IdCase cases[] = {
      {"Name:\tjava\nUid:\t1000\t1001\t1002\t1003\nGid:\t5\t6\t7\t8\n", "1000 1001 1002"},
      {"Uid:\t1\t2\t3\t4\nUid:\t9\t9\t9\t9\n", "1 2 3"},
      {"uid:\t1\t2\t3\t4\n", "not found"},
      {" Uid:\t1\t2\t3\t4\n", "not found"},
      {"Uid:\t1\t2\t3\n", "value"},
      {"Uid:\t1\t2\t3\t4\t5\n", "value"},
      {"Uid:\t1\tx\t3\t4\n", "value"},
      {"Name:\tx\n", "not found"},
  };
  for (const auto& c : cases) {
    write("status", c.status);
    std::string got;
    try {
      const puids u = proc().uids();
      got = std::to_string(u.real) + " " + std::to_string(u.effective) + " " +
            std::to_string(u.saved);
    } catch (const NotImplementedError& e) {
      // Any other message is kept as it is, so an unexpected text appears in the failed
      // comparison.
      got = std::string(e.what()) == "line not found" ? "not found" : e.what();
    } catch (const ValueError&) {
      got = "value";
    }
    EXPECT_EQ(got, c.want) << c.status;
  }
  write("status", "Uid:\t1\t2\t3\t4\n");
  EXPECT_EQ(failureText([&] { proc().gids(); }), "line not found");
  write("status", "Gid:\t50\t51\t52\t53\n");
  EXPECT_EQ(proc().gids().saved, 52);
}

TEST_F(Crafted, StateLetters) {
  // The whole first word after the key is looked up, case included: t is "tracing-stop" but T is
  // "stopped", and SS is not cut down to S. An unknown word gives "?", whereas a missing line
  // gives no value at all, shown here as "(none)".
  const std::pair<std::string, std::string> cases[] = {
      {"State:\tS (sleeping)\n", "sleeping"},
      {"State:\tt (tracing stop)\n", "tracing-stop"},
      {"State:\tT (stopped)\n", "stopped"},
      {"State:\tX (dead)\n", "dead"},
      {"State:\tx\n", "dead"},
      {"State:\tR\n", "running"},
      {"State:\tD\n", "disk-sleep"},
      {"State:\tZ\n", "zombie"},
      {"State:\tK\n", "wake-kill"},
      {"State:\tW\n", "waking"},
      {"State:\tI (idle)\n", "?"},
      {"State:\tSS\n", "?"},
      {"State:\tR\nState:\tZ\n", "running"},
      {"Name:\tx\n", "(none)"},
  };
  for (const auto& [text, want] : cases) {
    write("status", text);
    EXPECT_EQ(proc().status().value_or("(none)"), want) << text;
  }
  // A key with nothing behind it counts as a broken line and throws, unlike a line that is
  // missing.
  write("status", "State:\n");
  EXPECT_THROW(proc().status(), ValueError);
}

TEST_F(Crafted, ContextSwitches) {
  write("status", "voluntary_ctxt_switches:\t150\nnonvoluntary_ctxt_switches:\t7\n");
  EXPECT_EQ(proc().num_ctx_switches().voluntary, 150);
  EXPECT_EQ(proc().num_ctx_switches().involuntary, 7);
  // Either order; what follows the later line is never examined.
  write("status",
        "nonvoluntary_ctxt_switches:\t7\nvoluntary_ctxt_switches:\t150\n"
        "voluntary_ctxt_switches:\tgarbage\n");
  // The value comes from the first voluntary line. Reading stops once both counts are found, so
  // the garbage in the third line raises no error.
  EXPECT_EQ(proc().num_ctx_switches().voluntary, 150);
  EXPECT_EQ(proc().num_ctx_switches().involuntary, 7);
  write("status", "voluntary_ctxt_switches:\t150\n");
  // One count without the other is a failure, not a partial result. The message names /proc
  // although the file was read below the crafted root.
  EXPECT_EQ(failureText([&] { proc().num_ctx_switches(); }),
            "'voluntary_ctxt_switches' and 'nonvoluntary_ctxt_switches'fields were not found in "
            "/proc/4242/status; the kernel is probably older than 2.6.23");
  EXPECT_THROW(proc().num_ctx_switches(), NotImplementedError);
}

TEST_F(Crafted, ThreadsAndParentLines) {
  struct Case {
    std::string status;
    std::string threads, ppid;
  };
  // The first word after the key is the value and the rest of the line is ignored, so "12 extra
  // fields" gives 12. Unlike the id lines, surplus fields are no error here.
  const Case cases[] = {
      {"Threads:\t12\nPPid:\t1\n", "12", "1"},
      {"Threads:\t12 extra fields\nPPid:\t7\tx\n", "12", "7"},
      {"Threads:\t3\nThreads:\tx\nPPid:\t2\nPPid:\tx\n", "3", "2"},
      {"Name:\tx\n", "not found", "not found"},
      {"x PPid:\t5\n Threads:\t4\n", "not found", "not found"},
      {"Threads:\tmany\nPPid:\tnone\n", "value", "value"},
      {"Threads:\nPPid:\n", "value", "value"},
  };
  // Brings results and failures into one text form so that a single table can hold both. "gone" is
  // in no row, so a process wrongly reported as missing fails the comparison.
  auto run = [](auto&& f) -> std::string {
    try {
      return std::to_string(f());
    } catch (const NoSuchProcess&) {
      return "gone";
    } catch (const NotImplementedError& e) {
      return std::string(e.what()) == "line not found" ? "not found" : e.what();
    } catch (const ValueError&) {
      return "value";
    }
  };
  for (const auto& c : cases) {
    write("status", c.status);
    EXPECT_EQ(run([&] { return proc().num_threads(); }), c.threads) << c.status;
    EXPECT_EQ(run([&] { return proc().ppid(); }), c.ppid) << c.status;
  }
}

TEST_F(Crafted, StatmCounts) {
  // The statm file counts in pages, so expected byte values are multiples of the page size of the
  // machine.
  const auto page = static_cast<std::uint64_t>(PAGESIZE());
  // The columns are total size, resident, shared, text, lib, data and dirty. The resident size is
  // thus the second number and the total the first, the reverse of the order rss, vms.
  write("statm", "100 50 10 5 0 20 0\n");
  EXPECT_EQ(proc().memory_info().rss, 50 * page);
  EXPECT_EQ(proc().memory_info().vms, 100 * page);
  const pextmem ex = proc().memory_info_ex();
  EXPECT_EQ(ex.rss, 50 * page);
  EXPECT_EQ(ex.vms, 100 * page);
  EXPECT_EQ(ex.shared, 10 * page);
  EXPECT_EQ(ex.text, 5 * page);
  EXPECT_EQ(ex.lib, 0u);
  EXPECT_EQ(ex.data, 20 * page);
  EXPECT_EQ(ex.dirty, 0u);
  // A written-out number, 50 * 4096, checks the result without the page size that the other
  // expectations share with the code under test.
  if (page == 4096) {
    EXPECT_EQ(proc().memory_info().rss, 204800u);
  }

  // Columns after the seventh and lines after the first are ignored.
  write("statm", "100 50 10 5 0 20 0 99 98\n1 1 1 1 1 1 1\n");
  EXPECT_EQ(proc().memory_info_ex().data, 20 * page);
  write("statm", "100\n");
  EXPECT_THROW(proc().memory_info(), ValueError);
  // Six columns are too few for memory_info_ex, which needs seven, but still enough for
  // memory_info, which needs two.
  write("statm", "100 50 10 5 0 20\n");
  EXPECT_THROW(proc().memory_info_ex(), ValueError);
  EXPECT_EQ(proc().memory_info().rss, 50 * page);
  write("statm", "100 fifty 10 5 0 20 0\n");
  EXPECT_THROW(proc().memory_info(), ValueError);
}

// "42 (a) b c) S" + fields up to 22: utime 250, stime 50, starttime 1000.
std::string statLine(pid_t pid, const std::string& name) {
  std::string s = std::to_string(pid) + " (" + name + ") S";
  // Fields are numbered from 1 as in the proc manual. The pid, the name and the state are fields 1
  // to 3 and already written, so the loop begins at 4.
  for (int field = 4; field <= 25; ++field) {
    std::string v = "0";
    if (field == 14) v = "250";
    if (field == 15) v = "50";
    if (field == 16) v = "9999";  // waited-for children: no part
    if (field == 22) v = "1000";
    s += " " + v;
  }
  return s;
}

TEST_F(Crafted, StatCutAfterTheLastParenthesis) {
  writeStat("cpu  1 2 3\nbtime 1700000000\n");
  write("stat", statLine(42, "a) b c") + "\n", 42);
  // The list starts with the state, field 3, so the index is the field number less 3: utime, field
  // 14, is at 11 and starttime, field 22, at 19. Cutting at the first parenthesis would move every
  // index, as this name contains blanks and a parenthesis.
  const auto f = statFields(statLine(42, "a) b c") + "\n");
  EXPECT_EQ(f[0], "S");
  EXPECT_EQ(f[11], "250");
  EXPECT_EQ(f[19], "1000");
  const double tick = static_cast<double>(CLOCK_TICKS());
  const pcputimes t = proc(42).cpu_times();
  EXPECT_DOUBLE_EQ(t.user, 250 / tick);
  EXPECT_DOUBLE_EQ(t.system, 50 / tick);
  // The start time in the file counts ticks since boot. With 100 ticks a second, 1000 ticks are 10
  // seconds, which gives 1700000010.
  EXPECT_DOUBLE_EQ(proc(42).create_time(), 1700000000.0 + 1000 / tick);
  EXPECT_EQ(proc(42).start_ticks(), 1000u);
  if (CLOCK_TICKS() == 100) {
    EXPECT_DOUBLE_EQ(t.user, 2.5);
    EXPECT_DOUBLE_EQ(t.system, 0.5);
    EXPECT_DOUBLE_EQ(proc(42).create_time(), 1700000010.0);
  }
  // After the name come eleven fields, indexes 0 to 10. The user time at index 11 is already
  // missing, and so is the start time at 19.
  write("stat", "42 (x) S 1 2 3 4 5 6 7 8 9 10\n", 42);
  EXPECT_THROW(proc(42).cpu_times(), ValueError);
  EXPECT_THROW(proc(42).create_time(), ValueError);
}

TEST_F(Crafted, BootTimeMissingThenCached) {
  write("stat", statLine(kPid, "java"));
  writeStat("cpu  1 2 3\nintr 5\n");
  EXPECT_EQ(failureText([&] { proc().create_time(); }), "line 'btime' not found");
  // Nothing was cached: the next call reads the file again.
  writeStat("cpu  1 2 3\n btime 1\nbtime   1600000000  \n");
  // The line " btime 1" is passed over because its key does not open the line; the blanks around
  // the value in the next line do no harm.
  const double first = proc().create_time();
  EXPECT_DOUBLE_EQ(first, 1600000000.0 + 1000 / static_cast<double>(CLOCK_TICKS()));
  // Cached for the root: neither a changed nor a removed file is read again.
  writeStat("btime 1\n");
  EXPECT_DOUBLE_EQ(proc().create_time(), first);
  std::filesystem::remove(root.path() + "/stat");
  // The cache belongs to the root path, not to an object, so the static call finds the value even
  // though the file is gone.
  EXPECT_DOUBLE_EQ(LinuxProcess::boot_time(root.path()), 1600000000.0);
}

TEST_F(Crafted, GoneAndOtherFailures) {
  // Nothing was written for pid 777, so its directory is missing and each reader meets a file that
  // cannot be found.
  LinuxProcess p = proc(777);
  EXPECT_EQ(failureText([&] { p.uids(); }), "process no longer exists (pid=777)");
  // Once a name is known, the message includes it. Setting the field directly avoids a read that
  // would itself fail.
  p._name = "java";
  EXPECT_EQ(failureText([&] { p.memory_info(); }),
            "process no longer exists (pid=777, name='java')");
  EXPECT_THROW(p.cpu_times(), NoSuchProcess);
  try {
    p.status();
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.kindName(), "NoSuchProcess");
  }
  // A failure that is neither "gone" nor "refused" passes as it is.
  std::filesystem::create_directories(root.path() + "/4242/status");
  // The path status is a directory here, so reading it gives EISDIR. The Error handler comes first
  // and would take any mapped failure; reaching the second one shows that the OsError came through
  // unchanged.
  try {
    proc().uids();
    ADD_FAILURE();
  } catch (const Error&) {
    ADD_FAILURE() << "mapped";
  } catch (const OsError& e) {
    EXPECT_EQ(e.code(), EISDIR);
  }
}

// With a server and multi-user mode on, the files come through the user
// agent, and its exit statuses map like error numbers.
TEST_F(Crafted, ThroughTheUserAgent) {
  auto ua = std::make_shared<test::FakeUserAgent>();
  ua->procDir = root.path();  // the crafted tree stands in for /proc
  test::UseUserAgent use(ua);
  auto server = std::make_shared<DummyServer>(7, "s7");
  write("status", "Uid:\t1\t2\t3\t4\n");
  LinuxProcess p(kPid, server, root.path());
  EXPECT_EQ(p.uids().effective, 2);
  ASSERT_EQ(ua->callsOf("fileOpenRead").size(), 1u);
  // The recorded call holds the server's id and directory name along with the path, so the read is
  // made on behalf of the right server.
  EXPECT_EQ(ua->callLines().back(), "fileOpenRead 7 s7 " + root.path() + "/4242/status  0");

  // Statuses 2 (ENOENT) and 3 (ESRCH) mean that the process is gone; 1 (EPERM) and 13 (EACCES)
  // mean that access was refused, and that message carries the pid alone.
  const std::pair<int, std::string> cases[] = {
      {2, "process no longer exists (pid=4242)"},
      {3, "process no longer exists (pid=4242)"},
      {1, "(pid=4242)"},
      {13, "(pid=4242)"},
  };
  for (const auto& [code, want] : cases) {
    ua->fail("fileOpenRead", code, "refused");
    EXPECT_EQ(failureText([&] { p.uids(); }), want) << code;
    EXPECT_THROW(p.uids(), Error) << code;
    ua->clearFailures();
  }
  // Status 5 belongs to neither group and must arrive as an OsError with its code kept.
  ua->fail("fileOpenRead", 5, "odd");
  try {
    p.uids();
    ADD_FAILURE();
  } catch (const Error&) {
    ADD_FAILURE() << "mapped";
  } catch (const OsError& e) {
    EXPECT_EQ(e.code(), 5);
  }
  ua->clearFailures();
  // Without multi-user mode the same object reads directly.
  ua->clearCalls();
  // The mode is consulted at each read, not when p is made, so the object that used the agent
  // above now reads the file itself. The calls were cleared first, so an empty list proves that
  // the agent was left out.
  test::UseUserAgent single(ua, false);
  EXPECT_EQ(p.uids().real, 1);
  EXPECT_TRUE(ua->calls().empty());
}

// The process table: each listed process with its parent, group and state,
// names with blanks and parentheses read right; entries that are no
// process, or whose stat file is missing or broken, left out.
TEST_F(Crafted, ProcessTableListsEachProcessOnce) {
  // The name here is "a) b"; the parent and the group are read after the last parenthesis, which
  // gives 1 and 10.
  write("stat", "10 (a) b) S 1 10 10 0\n", 10);
  write("stat", "11 (sh) Z 10 10 10 0\n", 11);
  write("stat", "12 (x) R notanumber 1 1 0\n", 12);
  write("status", "Name: y\n", 13);  // no stat file
  std::filesystem::create_directories(root.path() + "/self");
  std::filesystem::create_directories(root.path() + "/1x");
  std::vector<ProcessEntry> got = processTable(root.path());
  // The table promises no order, so it is sorted by pid before entries are checked by index. Of
  // the six directories only 10 and 11 may remain.
  std::sort(got.begin(), got.end(),
            [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].pid, 10);
  EXPECT_EQ(got[0].ppid, 1);
  EXPECT_EQ(got[0].pgrp, 10);
  EXPECT_EQ(got[0].state, 'S');
  EXPECT_EQ(got[1].pid, 11);
  EXPECT_EQ(got[1].ppid, 10);
  EXPECT_EQ(got[1].state, 'Z');
  // A root that does not exist gives an empty table instead of an exception.
  EXPECT_TRUE(processTable(root.path() + "/none").empty());
  // The real table holds this process, its parent its parent.
  bool self = false;
  // Without an argument the real /proc is read. The flag stays false if this process is not
  // listed, so a missing entry fails just like a wrong parent.
  for (const ProcessEntry& e : processTable())
    if (e.pid == ::getpid()) self = e.ppid == ::getppid();
  EXPECT_TRUE(self);
}

// A process belongs to a tree when a line of parents leads to its root; a
// parent missing from the table or a loop of parents ends the line.
TEST(ProcessTree, TreeOfFollowsParentsInTheTable) {
  const std::vector<ProcessEntry> table = {
      {.pid = 1, .ppid = 0},   {.pid = 50, .ppid = 1},  {.pid = 51, .ppid = 50},
      {.pid = 52, .ppid = 51}, {.pid = 60, .ppid = 1},  {.pid = 61, .ppid = 99},
      {.pid = 70, .ppid = 71}, {.pid = 71, .ppid = 70},
  };
  // From 52 the line of parents runs 51, 50 and reaches the root. For 70 and 71 it goes round in a
  // circle, so the walk has to notice the repetition to end at all.
  EXPECT_EQ(treeOf(table, 50), (std::set<pid_t>{50, 51, 52}));
  EXPECT_EQ(treeOf(table, 52), (std::set<pid_t>{52}));
  // The root itself need not be in the table: 61 names 99 as its parent and belongs to the tree,
  // while 99 is not added to the result.
  EXPECT_EQ(treeOf(table, 99), (std::set<pid_t>{61}));
  // Each of the two reaches the other in one step, so with either as the root both are in the
  // tree.
  EXPECT_EQ(treeOf(table, 70), (std::set<pid_t>{70, 71}));
  EXPECT_TRUE(treeOf(table, 12345).empty());
  EXPECT_TRUE(endedState('Z'));
  EXPECT_FALSE(endedState('S'));
}

}  // namespace
}  // namespace kv::procstats
