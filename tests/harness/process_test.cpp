// The test-only child process and line helpers.

#include "support/process.h"
#include "support/lines.h"
#include "support/tempdir.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/wait.h"

namespace {

using kv::test::ChildProcess;
using kv::test::LineBuffer;

TEST(LineBuffer, MatchingConsumesUpToTheMatchedLine) {
  LineBuffer b;
  b.append("alpha\r\nbeta\ngamma\ndel");
  EXPECT_EQ(b.takeLine(std::regex("^b")), "beta");
  EXPECT_FALSE(b.takeLine(std::regex("alpha")));  // before the match: consumed
  EXPECT_FALSE(b.takeLine(std::regex("del")));    // not a complete line yet
  EXPECT_EQ(b.takeText(std::regex("d.l")), "del");
  b.append("ta\n");
  EXPECT_EQ(b.takeLine(std::regex("^ta$")), "ta");
  EXPECT_EQ(b.all(), "alpha\r\nbeta\ngamma\ndelta\n");
}

TEST(ChildProcess, PipesStdinToStdoutAndReportsTheExitCode) {
  ChildProcess cat({"cat"});
  ASSERT_TRUE(cat.write("one\ntwo\n"));
  EXPECT_EQ(cat.waitForLine("^tw"), "two");
  cat.closeStdin();
  EXPECT_EQ(cat.waitExit(), 0);

  ChildProcess f({"false"});
  EXPECT_EQ(f.waitExit(), 1);
}

TEST(ChildProcess, RunsInTheGivenDirectoryWithTheGivenEnvironment) {
  kv::test::TempDir dir;
  ChildProcess p({"sh", "-c", "pwd; echo \"$KV_PROBE\"; echo err >&2"},
                 {.cwd = dir.path(), .env = {"KV_PROBE=42"}});
  EXPECT_EQ(p.waitExit(), 0);
  EXPECT_EQ(p.output(), dir.path() + "\n42\nerr\n");
}

TEST(ChildProcess, SignalsEndTheChildAndWritesToAGoneChildFail) {
  ChildProcess p({"sleep", "60"});
  p.signal(SIGTERM);
  EXPECT_EQ(p.waitExit(), 128 + SIGTERM);
  EXPECT_FALSE(p.running());
  EXPECT_FALSE(p.write("x\n"));
}

TEST(ChildProcess, MissingProgramThrows) {
  EXPECT_THROW(ChildProcess({"kv-no-such-program-here"}), std::system_error);
}

TEST(FileTail, FollowsAFileThatAppearsAndGrows) {
  kv::test::TempDir dir;
  kv::test::FileTail tail(dir.sub("log.txt"));
  EXPECT_FALSE(tail.waitForLine("x", std::chrono::milliseconds(0)));
  std::ofstream out(dir.sub("log.txt"));
  out << "first\nsecond" << std::flush;
  EXPECT_EQ(tail.waitForLine("^f"), "first");
  out << " half\n" << std::flush;
  EXPECT_EQ(tail.waitForLine("half"), "second half");
}

TEST(FreeLoopbackPort, CanBeBound) {
  int port = kv::test::freeLoopbackPort();
  ASSERT_GT(port, 0);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  close(fd);
}

// Parallel tests make thousands of connections, and the kernel gives each
// outgoing one a port of its ephemeral range: a port chosen from there can
// be taken before the daemon binds it. The ports handed out lie below that
// range, and a test process never gets one that a living process claimed,
// itself included.
TEST(FreeLoopbackPort, LiesBelowTheEphemeralRangeAndIsClaimedOnce) {
  int low = 32768, high = 60999;
  const kv::test::FileContents range = kv::test::readFile("/proc/sys/net/ipv4/ip_local_port_range");
  ASSERT_TRUE(range);
  ASSERT_EQ(std::sscanf(range.text().c_str(), "%d %d", &low, &high), 2);
  if (low < 11000) GTEST_SKIP() << "no room below the ephemeral range " << range.text();
  std::set<int> seen;
  for (int i = 0; i < 200; ++i) {
    const int port = kv::test::freeLoopbackPort();
    EXPECT_LT(port, low);
    EXPECT_TRUE(seen.insert(port).second) << "port " << port << " handed out twice";
    EXPECT_EQ(kv::test::readFile("/tmp/kv-test-ports/" + std::to_string(port)),
              std::to_string(::getpid()));
  }
}

// A program of four busy threads, each counting in a file the test maps
// too: once stopProcess returns, no count moves any more, however busy the
// machine; after SIGCONT they move again. (Right after a bare
// kill(SIGSTOP) they mostly still do: the threads stop one by one, later.)
TEST(StopProcess, NoThreadRunsOnceItReturns) {
  constexpr int kThreads = 4;
  kv::test::TempDir dir;
  const std::string file = dir.sub("counts");
  const std::size_t size = sizeof(std::atomic<long>) * kThreads;
  { std::ofstream(file, std::ios::binary) << std::string(size, '\0'); }
  const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  void* mem = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  ASSERT_NE(mem, MAP_FAILED);
  const auto* counts = static_cast<const std::atomic<long>*>(mem);
  ChildProcess busy({KV_BUSYTHREADS, file, std::to_string(kThreads)});
  const pid_t pid = busy.pid();
  const auto snapshot = [&] {
    std::vector<long> v;
    for (int i = 0; i < kThreads; ++i) v.push_back(counts[i].load());
    return v;
  };
  const auto allMoving = [&](const std::vector<long>& from) {
    const std::vector<long> now = snapshot();
    for (int i = 0; i < kThreads; ++i)
      if (now[i] == from[i]) return false;
    return true;
  };
  // Every thread counts.
  const std::vector<long> start = snapshot();
  EXPECT_TRUE(kv::test::waitUntil([&] { return allMoving(start); }));

  for (int round = 0; round < 20; ++round) {
    ASSERT_TRUE(kv::test::stopProcess(pid)) << "round " << round;
    const std::vector<long> stopped = snapshot();
    // Watched a while (polls, not a condition to wait for): nothing moves.
    for (int i = 0; i < 200; ++i) {
      ASSERT_EQ(snapshot(), stopped) << "round " << round << ": a thread still ran";
      std::this_thread::yield();
    }
    ASSERT_EQ(::kill(pid, SIGCONT), 0);
    EXPECT_TRUE(kv::test::waitUntil([&] { return allMoving(stopped); })) << "round " << round;
  }
  busy.signal(SIGKILL);
  busy.waitExit();
  ::munmap(mem, size);
  EXPECT_FALSE(kv::test::stopProcess(pid)) << "an ended program cannot be stopped";
}

}  // namespace
