// A multi-user server started by the real daemon through the real user agent
// program installed setuid root (needs root; skips otherwise) starts as a
// single-user one does: with SIGINT ignored, and with no warning about an
// executable that lies in the daemon's own JAR directory.

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/accounts.h"
#include "support/daemon.h"
#include "support/files.h"
#include "support/process.h"

namespace kv::test {
namespace {

namespace sfs = std::filesystem;

using kv::test::readFile;
using kv::test::writeFile;

// The first word of field `key` of /proc/<pid>/status.
std::string procField(pid_t pid, const std::string& key) {
  std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/status").valueOr(""));
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + ":", 0) == 0) {
      std::istringstream v(line.substr(key.size() + 1));
      std::string first;
      v >> first;
      return first;
    }
  return "";
}

struct AccountCleanup {
  std::string user;
  ~AccountCleanup() {
    runAccountTool({"userdel", user});
    runAccountTool({"groupdel", user});
  }
};

TEST(MultiUserServerIt, StartsWithSigintIgnoredAndFindsTheDaemonsJar) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (real accounts, setuid)";
  const int id = 1000 + static_cast<int>((::getpid() * 2 + 1) % 50000);
  const std::string user = "kvis" + std::to_string(id);
  AccountCleanup cleanup{user};
  DaemonOptions o;
  o.extraConfig = "[system]\nmultiuser = true\nuserFormat = kvis{ID}\n";
  o.beforeStart = [](const Daemon& d) {
    ::chmod(sfs::path(d.conf()).parent_path().c_str(), 0711);
    sfs::create_directories(d.at("bin"));
    auto r =
        runProgram({"bash", KV_INSTALL_USERAGENT, d.at("bin/useragent"), "root", KV_USERAGENT_BIN});
    ASSERT_EQ(r.status, 0) << r.err;
    // The server's executable where every account may run it; the JAR the
    // start looks for lies in the daemon's own JAR directory.
    const sfs::path tools = sfs::path(d.conf()).parent_path() / "tools";
    sfs::create_directories(tools);
    sfs::permissions(tools, sfs::perms(0755));
    sfs::copy_file(KV_STAMPSERVER, tools / "stampserver");
    sfs::permissions(tools / "stampserver", sfs::perms(0755));
    writeFile(d.at("jar/stamp.jar"), "stand-in");
    writeFile(d.at("jar/stamp.jar.conf"), "[start]\ncommand = \"" +
                                              (tools / "stampserver").string() +
                                              "\"\n[commands]\nstop = stop\n");
  };
  Daemon d(o);
  d.sql(
      "insert into `server` (`id`,`name`,`dir`,`daemon_id`,`jarfile`,`world`,`memory`,"
      "`autostart`,`suspended`,`port`) values (" +
      std::to_string(id) + ",'n','s" + std::to_string(id) + "'," + std::to_string(d.id()) +
      ",'stamp.jar','world',128,'0',0,25565)");
  auto c = d.login();
  ASSERT_EQ(c->command("initialize " + std::to_string(id)).status, ">OK - Server initialized");
  const std::string sv = "server " + std::to_string(id) + ": ";
  EXPECT_EQ(c->command(sv + "start").status, ">OK - Server starting");
  ASSERT_TRUE(waitServerStatus(*c, id, "running")) << d.output();
  const pid_t pid = std::stoi(readFile(d.at("servers/" + std::to_string(id) + ".pid")));
  const passwd* pw = ::getpwnam(user.c_str());
  ASSERT_NE(pw, nullptr);
  // The pid file's process is the program, which became the server.
  ASSERT_EQ(procField(pid, "Uid"), std::to_string(pw->pw_uid));
  const unsigned long ignored = std::stoul(procField(pid, "SigIgn"), nullptr, 16);
  EXPECT_EQ((ignored >> (SIGINT - 1)) & 1, 1u) << "SigIgn " << procField(pid, "SigIgn");
  EXPECT_EQ(d.output().find("JAR file not found"), std::string::npos) << d.output();
  EXPECT_EQ(c->command(sv + "stop").status, ">OK - Server stopping");
  EXPECT_TRUE(waitServerStatus(*c, id, "stopped")) << d.output();
}

}  // namespace
}  // namespace kv::test
