// The real daemon with an operator console that never pauses: /dev/zero as
// standard input (one endless line of zero bytes). Its memory stays where
// it was, the cut line is reported once, and SIGTERM still ends it in order.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/daemon.h"

namespace kv {
namespace {

using Clock = std::chrono::steady_clock;

// A number field of /proc/<pid>/<file> ("VmRSS" of status in kB, "rchar"
// of io in bytes); -1 when it cannot be read.
long long procField(pid_t pid, const std::string& file, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) != 0) continue;
    std::istringstream words(line.substr(key.size() + 1));
    long long v = -1;
    words >> v;
    return v;
  }
  return -1;
}

int countOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(ConsoleBoundsIt, DevZeroAsStandardInputStaysBoundedAndSigtermEndsTheDaemon) {
  test::Daemon d({.launcher = {"sh", "-c", "exec \"$@\" </dev/zero", "sh"}});
  ASSERT_TRUE(d.running()) << d.output();
  ASSERT_TRUE(d.logged("Console input line longer than 65536 bytes")) << d.output();
  // Reads go on; what they cost in memory is measured over 256 MiB of input.
  const long long read0 = procField(d.pid(), "io", "rchar");
  const long long rss0 = procField(d.pid(), "status", "VmRSS");
  ASSERT_GT(read0, 0);
  ASSERT_GT(rss0, 0);
  const auto end = Clock::now() + std::chrono::seconds(60);
  long long read1 = read0;
  while (read1 < read0 + (256LL << 20) && Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // pacing between polls
    read1 = procField(d.pid(), "io", "rchar");
  }
  ASSERT_GE(read1, read0 + (256LL << 20)) << "standard input is no longer read";
  const long long rss1 = procField(d.pid(), "status", "VmRSS");
  EXPECT_LT(rss1 - rss0, 16 * 1024) << "kB grown while reading: from " << rss0 << " to " << rss1;
  // Connections are still served between the reads.
  auto c = d.login();
  EXPECT_EQ(c->command("server 1: get status").status.rfind(">", 0), 0u) << "no answer";
  ::kill(d.pid(), SIGTERM);
  EXPECT_EQ(d.waitExit(), 0) << d.output();
  EXPECT_EQ(countOf(d.output(), "Console input line longer than 65536 bytes"), 1);
}

}  // namespace
}  // namespace kv
