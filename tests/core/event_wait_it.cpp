// A start event script that takes its time, through the real daemon: while
// it runs, the control port answers, the other server's console lines are
// parsed, and the server it runs for is "starting"; released, that server
// starts as without a script.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/daemon.h"
#include "support/files.h"

namespace kv::test {
namespace {

namespace sfs = std::filesystem;

using kv::test::writeFile;

// The value of `key` in the dict row the answer carries (" key :value
// :key :value ..."), "" when none.
std::string field(const ProtocolClient::Answer& a, const std::string& key) {
  for (const std::string& row : a.data) {
    const std::string l = ":" + row.substr(1);
    const std::size_t at = l.find(":" + key + " :");
    if (at == std::string::npos) continue;
    const std::size_t from = at + key.size() + 3;
    return l.substr(from, l.find(" :", from) - from);
  }
  return "";
}

bool waitFor(const std::function<bool()>& done, int seconds = 30) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // pacing between polls
  }
  return true;
}

class EventWaitIt : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkfifo(gate().c_str(), 0600), 0);
    const std::string script = tmp.sub("on-start.sh");
    // Server 1's start waits at the gate; every other start goes on.
    writeFile(script, "#!/bin/sh\ncase \"$1\" in *'\"id\":1,'*) : > " + waiting() + "; read x < " +
                          gate() + ";; esac\nexit 0\n");
    ::chmod(script.c_str(), 0755);
    DaemonOptions o;
    o.extraConfig = "[advanced]\ncallbackServerStart = " + script + "\n";
    o.beforeStart = [](const Daemon& d) {
      writeFile(d.at("jar/stamp.jar"), "stand-in");
      writeFile(d.at("jar/stamp.jar.conf"), std::string("[start]\ncommand = \"") + KV_STAMPSERVER +
                                                "\"\n[commands]\nstop = stop\n");
    };
    d = std::make_unique<Daemon>(o);
    for (int id : {1, 2})
      d->sql(
          "insert into `server` (`id`,`name`,`dir`,`daemon_id`,`jarfile`,`world`,`memory`,"
          "`autostart`,`suspended`) values (" +
          std::to_string(id) + ",'n','s" + std::to_string(id) + "'," + std::to_string(d->id()) +
          ",'stamp.jar','world',128,'0',0)");
    c = d->login();
  }
  void TearDown() override {
    release();
    c.reset();
    d.reset();
  }

  std::string gate() const { return tmp.sub("gate"); }
  std::string waiting() const { return tmp.sub("waiting"); }
  void release() {
    if (!sfs::exists(waiting())) return;
    sfs::remove(waiting());
    // The script announces itself before it opens the gate.
    EXPECT_TRUE(writeToFifoReader(gate(), "go\n")) << "no script at the gate";
  }
  std::string status(int id) {
    return field(c->command("server " + std::to_string(id) + ": get status"), "status");
  }

  TempDir tmp;
  std::unique_ptr<Daemon> d;
  std::unique_ptr<ProtocolClient> c;
};

TEST_F(EventWaitIt, AWaitingStartScriptStallsOnlyItsOwnServer) {
  EXPECT_EQ(c->command("server 2: start").status, ">OK - Server starting");
  ASSERT_TRUE(waitFor([&] { return status(2) == "running"; })) << d->output();

  EXPECT_EQ(c->command("server 1: start").status, ">OK - Server starting");
  ASSERT_TRUE(waitFor([&] { return sfs::exists(waiting()); })) << d->output();

  // While the script waits: the control port answers, for both servers.
  EXPECT_EQ(status(1), "starting");
  EXPECT_EQ(status(2), "running");
  // Server 2's console is parsed: the stand-in server echoes the line.
  EXPECT_EQ(
      c->command("server 2: kv:Steve[/127.0.0.1:5] logged in with entity id 1 at (0, 0, 0)").status,
      ">OK");
  ASSERT_TRUE(d->logged(R"(server 2: \[Connect\] User Steve, IP 127\.0\.0\.1)")) << d->output();
  EXPECT_EQ(field(c->command("server 2: get status"), "players"), "1");
  EXPECT_EQ(status(1), "starting");

  // Answered: server 1 starts.
  release();
  ASSERT_TRUE(waitFor([&] { return status(1) == "running"; })) << d->output();
  for (int id : {1, 2}) {
    EXPECT_EQ(c->command("server " + std::to_string(id) + ": stop").status,
              ">OK - Server stopping");
    EXPECT_TRUE(waitFor([&] { return status(id) == "stopped"; })) << d->output();
  }
}

}  // namespace
}  // namespace kv::test
