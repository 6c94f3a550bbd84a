// The public process object on real process trees and crafted tables: the
// descendant walk, the reused-pid rule, the CPU percentage and binding every
// thread of a process.

#include "procstats/prochandle.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "support/process.h"
#include "support/tempdir.h"
#include "support/wait.h"

namespace kv::procstats {
namespace {

using namespace std::chrono_literals;

std::set<pid_t> pidsOf(const std::vector<ProcHandle::Ptr>& v) {
  std::set<pid_t> out;
  for (const auto& h : v) out.insert(h->pid());
  return out;
}

// Waits until `h` has `n` descendants (processes take a moment to fork).
std::vector<ProcHandle::Ptr> waitForChildren(ProcHandle& h, std::size_t n, bool recursive = true) {
  std::vector<ProcHandle::Ptr> kids;
  test::waitUntil([&] {
    kids = h.children(recursive);
    return kids.size() >= n;
  });
  return kids;
}

// The CPUs thread `tid` may run on.
std::set<int> affinityOf(pid_t tid) {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (::sched_getaffinity(tid, sizeof mask, &mask) != 0) return {-1};
  std::set<int> out;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &mask)) out.insert(c);
  return out;
}

std::vector<pid_t> threadsOf(pid_t pid) {
  std::vector<pid_t> out;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task"))
    out.push_back(std::stoi(e.path().filename()));
  return out;
}

TEST(ProcHandle, OpenMissingProcess) {
  try {
    ProcHandle::open(999999999, nullptr);
    ADD_FAILURE();
  } catch (const NoSuchProcess& e) {
    EXPECT_STREQ(e.what(), "no process found with pid 999999999");
  }
  // Another start time than the caller knows: a reused pid.
  const auto self = ProcHandle::open(::getpid(), nullptr);
  EXPECT_THROW(ProcHandle::open(::getpid(), nullptr, self->startTicks() + 1), NoSuchProcess);
  EXPECT_EQ(ProcHandle::open(::getpid(), nullptr, self->startTicks())->pid(), ::getpid());
  EXPECT_DOUBLE_EQ(self->createTime(), LinuxProcess(::getpid()).create_time());
}

TEST(ProcHandle, DescendantsOfARealTree) {
  test::ChildProcess sh(
      {"sh", "-c", "sleep 100 & sleep 100 & sh -c 'sleep 100 & wait' & echo up; wait"});
  ASSERT_TRUE(sh.waitForLine("up"));
  auto server = std::make_shared<DummyServer>(7, "s7");
  const auto h = ProcHandle::open(sh.pid(), server);
  const auto all = waitForChildren(*h, 4);
  ASSERT_EQ(all.size(), 4u);
  const auto direct = h->children(false);
  EXPECT_EQ(direct.size(), 3u);
  for (const auto& d : direct) EXPECT_TRUE(pidsOf(all).count(d->pid()));
  // One object per process across listings; the server is handed on.
  const auto again = h->children(true);
  for (const auto& a : again) {
    const auto same =
        std::find_if(all.begin(), all.end(), [&](auto& x) { return x->pid() == a->pid(); });
    ASSERT_NE(same, all.end());
    EXPECT_EQ(same->get(), a.get());
    EXPECT_EQ(a->server(), server);
  }
  // A vanished descendant is simply no longer listed.
  sh.signal(SIGKILL);
  ASSERT_TRUE(sh.waitExit());
  EXPECT_THROW(h->children(true), NoSuchProcess);
  for (const auto& a : all) ::kill(a->pid(), SIGKILL);
}

// A crafted process table: what the walk takes and what it skips.
class Table : public ::testing::Test {
 protected:
  void proc(pid_t pid, pid_t ppid, std::uint64_t start) {
    const std::string dir = root.sub(std::to_string(pid));
    std::filesystem::create_directories(dir);
    std::string s =
        std::to_string(pid) + " (p " + std::to_string(pid) + ") S " + std::to_string(ppid);
    for (int field = 5; field <= 22; ++field) s += field == 22 ? " " + std::to_string(start) : " 0";
    std::ofstream(dir + "/stat") << s << " 0 0\n";
  }
  test::TempDir root;
};

TEST_F(Table, OlderProcessWithMatchingParentIdIsSkipped) {
  proc(100, 1, 5000);
  proc(200, 100, 4000);  // older than 100: a reused pid's child, with its own child
  proc(300, 200, 6000);
  proc(201, 100, 5000);  // same tick as the root: taken
  proc(301, 201, 7000);
  proc(400, 1, 6000);
  std::filesystem::create_directories(root.sub("self"));
  const auto h = ProcHandle::open(100, nullptr, std::nullopt, root.path());
  EXPECT_EQ(pidsOf(h->children(true)), (std::set<pid_t>{201, 301}));
  EXPECT_EQ(pidsOf(h->children(false)), (std::set<pid_t>{201}));
  // The root's pid now belongs to a newer process: no listing.
  proc(100, 1, 9000);
  EXPECT_THROW(h->children(true), NoSuchProcess);
  std::filesystem::remove_all(root.sub("100"));
  EXPECT_THROW(h->children(true), NoSuchProcess);
}

TEST(ProcHandle, CpuPercentOfABusyProcess) {
  test::ChildProcess busy({"sh", "-c", "while :; do :; done"});
  const auto h = ProcHandle::open(busy.pid(), nullptr);
  EXPECT_EQ(h->cpu_percent(), 0.0);
  // Each call measures since the last one: poll until the busy process got
  // the processor for a while (on a loaded machine that may take long).
  double pct = 0.0;
  EXPECT_TRUE(test::waitUntil(
      [&] {
        pct = h->cpu_percent();
        return pct > 0.0;
      },
      test::kWaitTimeout, 50ms));
  EXPECT_EQ(pct, std::round(pct * 10) / 10);
  EXPECT_GT(h->memory_info().rss, 0u);
  EXPECT_GT(h->memory_percent(), 0.0);
  EXPECT_LT(h->memory_percent(), 100.0);
  EXPECT_EQ(ProcHandle::cpu_count(), ::sysconf(_SC_NPROCESSORS_ONLN));
  busy.signal(SIGKILL);
  ASSERT_TRUE(busy.waitExit());
  EXPECT_THROW(h->cpu_percent(), NoSuchProcess);
  EXPECT_THROW(h->memory_info(), NoSuchProcess);
}

TEST(ProcHandle, AffinityBindsEveryThread) {
  test::ChildProcess py({"/usr/bin/python3", "-c",
                         "import threading, time\n"
                         "for _ in range(3): threading.Thread(target=time.sleep, args=(100,), "
                         "daemon=True).start()\n"
                         "print('up', flush=True)\n"
                         "time.sleep(100)\n"});  // the child lives on
  ASSERT_TRUE(py.waitForLine("up"));
  const auto h = ProcHandle::open(py.pid(), nullptr);
  const auto threads = threadsOf(py.pid());
  ASSERT_GE(threads.size(), 4u);
  const std::set<int> before = affinityOf(py.pid());
  h->cpu_affinity({0});
  for (const pid_t t : threads) EXPECT_EQ(affinityOf(t), (std::set<int>{0})) << t;
  // The listed CPUs the system has, in any order, duplicates allowed.
  std::vector<int> all(before.rbegin(), before.rend());
  all.push_back(all.front());
  h->cpu_affinity(all);
  for (const pid_t t : threads) EXPECT_EQ(affinityOf(t), before) << t;
  // Refusals: no CPU at all, a number out of range.
  EXPECT_THROW(h->cpu_affinity({}), OsError);
  EXPECT_THROW(h->cpu_affinity({-1}), ValueError);
  EXPECT_THROW(h->cpu_affinity({CPU_SETSIZE}), ValueError);
  py.signal(SIGKILL);
  ASSERT_TRUE(py.waitExit());
  EXPECT_THROW(h->cpu_affinity({0}), NoSuchProcess);
}

}  // namespace
}  // namespace kv::procstats
