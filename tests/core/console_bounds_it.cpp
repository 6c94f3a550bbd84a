// The real daemon with an operator console that never pauses: /dev/zero as
// standard input (one endless line of zero bytes). Its memory stays where
// it was, the cut line is reported once, and SIGTERM still ends it in order.
// And a server that never reads its input, sent far more than its queue
// holds: the callers are told, the log is not filled with the commands.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/daemon.h"
#include "support/files.h"
#include "support/gameserver.h"
#include "support/wait.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using kv::test::readFile;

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

// 1,000 commands of 60 KB to a server that does not read its input: each
// one the queue refuses is answered with its error, and the daemon's log
// grows by less than 10 KB (one WARNING, one line with the count, command
// texts cut to 200 characters).
TEST(ConsoleBoundsIt, CommandsToAServerThatDoesNotReadAreRefusedAndLoggedOnce) {
  test::DaemonOptions o;
  o.beforeStart = [](const test::Daemon& d) {
    fs::create_directories(d.at("jar"));
    for (const char* f : {"default_server.conf", "server_configs.conf"})
      fs::copy_file(std::string(KV_FIXTURES_DIR) + "/serverconf/" + f,
                    d.at(std::string("jar/") + f));
    std::ofstream(d.at("jar/deaf.jar.conf"))
        << readFile(std::string(KV_FIXTURES_DIR) + "/serverconf/kvgameserver.jar.conf").text()
        << "\n[start]\ncommand = /bin/sleep 600\n";
  };
  // Its stop cannot reach its console: TERM soon.
  o.extraConfig = "[advanced]\nserverStopWaitTime = 200\n";
  test::Daemon d(o);
  d.sql(
      "insert into `server` (`id`, `name`, `dir`, `daemon_id`, `port`, `players`, `jarfile`, "
      "`world`, `memory`, `autostart`, `suspended`) values (1, 'n', 's1', " +
      std::to_string(d.id()) + ", 25571, 10, 'deaf.jar', 'world', 128, '0', 0)");
  auto c = d.login();
  ASSERT_EQ(c->command("server 1: start").status, ">OK - Server starting");
  ASSERT_TRUE(test::waitUntil([&] { return test::serverStatus(*c, 1, "pid") != "0"; }))
      << d.output();
  const std::string log = d.at("kestrovane.log");
  const auto before = fs::file_size(log);
  const std::string cmd = "server 1: kv:say " + std::string(60 * 1024, 'c') + "\n";
  // Written 50 at a time (3 MB, within what a connection may have queued),
  // not one round trip each.
  int refused = 0;
  for (int batch = 0; batch < 20; ++batch) {
    std::string burst;
    for (int i = 0; i < 50; ++i) burst += cmd;
    ASSERT_TRUE(c->write(burst));
    for (int i = 0; i < 50; ++i) {
      const std::string status = c->readAnswer().status;
      if (status == ">OK") {
        EXPECT_EQ(refused, 0) << "taken after the queue refused";
        continue;
      }
      ++refused;
      EXPECT_EQ(status, ">ERROR - Command queue limit reached (262144 bytes)") << batch << " " << i;
    }
  }
  EXPECT_GT(refused, 990);
  EXPECT_EQ(c->command("server 1: kv:list").status, ">OK");
  ASSERT_TRUE(d.logged("Command queue takes commands again; " + std::to_string(refused) +
                       " refused while it was full"))
      << d.output().substr(0, 4000);
  const auto grown = fs::file_size(log) - before;
  EXPECT_LT(grown, 10u * 1024) << readFile(log).text().substr(before, 4000);
  EXPECT_EQ(countOf(d.output(), "Command queue limit reached"), 1);
}

}  // namespace
}  // namespace kv
