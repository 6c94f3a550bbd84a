// Server starts through the real daemon binary over the control protocol:
// start, start-up recognised, running, stop, stopped; the Java test game
// server; and the daemon's own shut-down leaving no server process behind.

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/daemon.h"
#include "support/files.h"
#include "support/gameserver.h"
#include "support/wait.h"

namespace kv::test {
namespace {

namespace sfs = std::filesystem;

using kv::test::readFile;
using kv::test::writeFile;

// The stamp server as executable "stamp.jar" of the daemon's JAR directory.
DaemonOptions stampDaemon() {
  // The stamp.jar content is plain text, not an archive; the .conf beside it names the
  // KV_STAMPSERVER program as the start command and "stop" as the stop command. Both files are
  // written in the hook because the JAR directory's path comes from the Daemon object.
  DaemonOptions o;
  o.beforeStart = [](const Daemon& d) {
    writeFile(d.at("jar/stamp.jar"), "stand-in");
    writeFile(d.at("jar/stamp.jar.conf"), std::string("[start]\ncommand = \"") + KV_STAMPSERVER +
                                              "\"\n[commands]\nstop = stop\n");
  };
  return o;
}

// Inserts the row directly into the database. With id 3 the directory is "s3", and autostart '0'
// leaves the start to the test's own command. The row carries d.id(), which ties the server to
// this daemon.
void addServer(Daemon& d, int id, const std::string& jarfile = "stamp.jar") {
  d.sql(
      "insert into `server` (`id`,`name`,`dir`,`daemon_id`,`jarfile`,`world`,`memory`,"
      "`autostart`,`suspended`) values (" +
      std::to_string(id) + ",'n','s" + std::to_string(id) + "'," + std::to_string(d.id()) + ",'" +
      jarfile + "','world',128,'0',0)");
}

// The processes whose session is `sid`.
std::vector<pid_t> inSession(pid_t sid) {
  // Scans all of /proc instead of asking about one pid, so a child that outlives the session's
  // leader is found too.
  std::vector<pid_t> found;
  for (const auto& e : sfs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    // Only all-digit names are processes; entries such as "self" or "meminfo" are skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process can end between the directory listing and this read. The empty text then has no
    // ')' and the entry is skipped below.
    const std::string stat = readFile(e.path().string() + "/stat").valueOr("");
    // The command name stands in parentheses and may itself contain spaces or ')', so fields are
    // counted from the last ')'.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // Skips ") " to reach the state field: "42 (a b) S 1 42 42 ..." yields state S, parent 1,
    // group 42, session 42.
    std::istringstream rest(stat.substr(close + 2));
    std::string state, ppid, pgrp, session;
    rest >> state >> ppid >> pgrp >> session;
    if (session == std::to_string(sid)) found.push_back(std::stoi(name));
  }
  return found;
}

TEST(StartIt, StartRunningStopStopped) {
  Daemon d(stampDaemon());
  addServer(d, 1);
  auto c = d.login();
  EXPECT_EQ(c->command("server 1: start").status, ">OK - Server starting");
  ASSERT_TRUE(d.logged(R"(server 1: \[Server\] Startup Done \()")) << d.output();
  ASSERT_TRUE(waitServerStatus(*c, 1, "running")) << d.output();
  // Written off the loop; the start's answer does not wait for it.
  ASSERT_TRUE(waitUntil([&] { return !readFile(d.at("servers/1.pid")).valueOr("").empty(); }));
  // Read again after the wait, since the wait only showed that the file has content.
  const std::string pidText = readFile(d.at("servers/1.pid"));
  ASSERT_FALSE(pidText.empty());
  EXPECT_EQ(pidText.find('\n'), std::string::npos);
  const pid_t pid = std::stoi(pidText);
  // Equality with a list of one proves two things: the recorded pid leads its own session, and no
  // second process runs in it.
  EXPECT_EQ(inSession(pid), std::vector<pid_t>{pid});
  EXPECT_EQ(c->command("server 1: stop").status, ">OK - Server stopping");
  ASSERT_TRUE(d.logged("server 1: Server stopped")) << d.output();
  EXPECT_TRUE(waitServerStatus(*c, 1, "stopped"));
  // The file is removed off the loop, after the stop.
  EXPECT_TRUE(waitUntil([&] { return !sfs::exists(d.at("servers/1.pid")); }));
  EXPECT_TRUE(inSession(pid).empty());
}

TEST(StartIt, JavaGameServer) {
  DaemonOptions o;
  o.beforeStart = [](const Daemon& d) { installGameServer(d.at("jar")); };
  // This server has no .conf with a command, so the Java program to run it comes from the
  // [minecraft] section.
  o.extraConfig = "[minecraft]\njava = " + javaPath() + "\n";
  Daemon d(o);
  addServer(d, 3, "kvgameserver.jar");
  auto c = d.login();
  EXPECT_EQ(c->command("server 3: start").status, ">OK - Server starting");
  ASSERT_TRUE(d.logged(R"(server 3: \[Server\] Startup Done \()")) << d.output();
  ASSERT_TRUE(waitServerStatus(*c, 3, "running")) << d.output();
  EXPECT_EQ(c->command("server 3: stop").status, ">OK - Server stopping");
  ASSERT_TRUE(d.logged("server 3: Server stopped")) << d.output();
  // The answer comes once the clean-up that logged the line is complete.
  EXPECT_TRUE(waitServerStatus(*c, 3, "stopped"));
  EXPECT_TRUE(waitUntil([&] { return !sfs::exists(d.at("servers/3.pid")); }));
}

TEST(StartIt, TermLeavesNoServerProcess) {
  // Held by pointer so that the test can destroy the daemon object and then still look at the
  // processes.
  auto d = std::make_unique<Daemon>(stampDaemon());
  for (int id = 1; id <= 5; ++id) addServer(*d, id);
  auto c = d->login();
  for (int id = 1; id <= 5; ++id)
    EXPECT_EQ(c->command("server " + std::to_string(id) + ": start").status,
              ">OK - Server starting");
  // The pids are collected while the servers run, because the check after d.reset() can no longer
  // ask d for its file paths.
  std::vector<pid_t> pids;
  for (int id = 1; id <= 5; ++id) {
    ASSERT_TRUE(waitServerStatus(*c, id, "running")) << d->output();
    pids.push_back(std::stoi(readFile(d->at("servers/" + std::to_string(id) + ".pid"))));
  }
  c.reset();
  ::kill(d->pid(), SIGTERM);
  // Must come before d.reset(), since the log is read through the object.
  ASSERT_TRUE(d->logged("Shutting down")) << d->output();
  d.reset();  // waits for the daemon to end
  for (pid_t p : pids) EXPECT_TRUE(inSession(p).empty()) << "session " << p;
}

// The signal is sent only after a server was launched, so a launch that left SIGINT ignored or
// blocked in the daemon would show up as a missing "Shutting down".
TEST(StartIt, SigintStillEndsTheDaemonAfterALaunch) {
  auto d = std::make_unique<Daemon>(stampDaemon());
  addServer(*d, 1);
  auto c = d->login();
  EXPECT_EQ(c->command("server 1: start").status, ">OK - Server starting");
  ASSERT_TRUE(waitServerStatus(*c, 1, "running")) << d->output();
  const pid_t server = std::stoi(readFile(d->at("servers/1.pid")));
  c.reset();
  ::kill(d->pid(), SIGINT);
  ASSERT_TRUE(d->logged("Shutting down")) << d->output();
  d.reset();
  EXPECT_TRUE(inSession(server).empty());
}

}  // namespace
}  // namespace kv::test
