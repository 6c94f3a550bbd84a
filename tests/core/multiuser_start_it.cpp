// Server starts in multi-user mode through the real daemon and the real user
// agent program installed setuid root (needs root; skips otherwise): the
// server runs under its own account, and a container start runs the
// stand-in container client under the container account, with the clean-up
// before it and the stop through it.

#include <pwd.h>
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
#include "support/wait.h"

namespace kv::test {
namespace {

namespace sfs = std::filesystem;

using kv::test::readFile;
using kv::test::writeFile;

// Scans the status file for the line that starts with the key and its colon, so a key that only
// begins a longer field name does not match. For "Uid" the kernel lists the real, effective, saved
// and filesystem ids in that order, so the first word is the real uid. A process that is gone or a
// field that is absent gives an empty string.
std::string procField(pid_t pid, const std::string& key) {
  std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/status").valueOr(""));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + ":", 0) == 0) {
      // With key "Uid" and the line "Uid:\t1234\t1234", the substring starts after the colon at
      // index 4, and the extraction skips the tab and yields "1234".
      std::istringstream v(line.substr(key.size() + 1));
      std::string first;
      v >> first;
      return first;
    }
  return "";
}

// Programs every account may run: beside the base directory, whose parent
// the accounts may pass.
std::string tool(const Daemon& d, const std::string& name) {
  const sfs::path dir = sfs::path(d.conf()).parent_path() / "tools";
  if (!sfs::exists(dir)) {
    sfs::create_directories(dir);
    // Set explicitly because the mode of a newly made directory depends on the umask, and other
    // accounts must be able to enter this one.
    sfs::permissions(dir, sfs::perms(0755));
  }
  return (dir / name).string();
}

// Declare it before the Daemon: locals are destroyed in reverse order, so the daemon goes first
// and the account after it. The user is deleted before the group, since groupdel refuses a group
// that is still some user's primary group.
struct AccountCleanup {
  std::string user;
  ~AccountCleanup() {
    runAccountTool({"userdel", user});
    runAccountTool({"groupdel", user});
  }
};

// A multi-user daemon with the program installed and the stamp server as
// executable "stamp.jar" (copied where every account can run it).
DaemonOptions multiUserDaemon(const std::string& extra, const std::string& commands,
                              std::function<void(const Daemon&)> more = nullptr) {
  DaemonOptions o;
  // The extra text follows the [system] keys, so it has to open its own section unless its keys
  // belong to [system].
  o.extraConfig = "[system]\nmultiuser = true\nuserFormat = kvit{ID}\n" + extra;
  // Both arguments are captured by value, because the hook runs after this function has returned.
  o.beforeStart = [commands, more](const Daemon& d) {
    ::chmod(sfs::path(d.conf()).parent_path().c_str(), 0711);
    sfs::create_directories(d.at("bin"));
    auto r =
        runProgram({"bash", KV_INSTALL_USERAGENT, d.at("bin/useragent"), "root", KV_USERAGENT_BIN});
    ASSERT_EQ(r.status, 0) << r.err;
    sfs::copy_file(KV_STAMPSERVER, tool(d, "stampserver"));
    sfs::permissions(tool(d, "stampserver"), sfs::perms(0755));
    writeFile(d.at("jar/stamp.jar"), "stand-in");
    writeFile(d.at("jar/stamp.jar.conf"),
              "[start]\ncommand = \"" + tool(d, "stampserver") + "\"\n[commands]\n" + commands);
    // Runs last, so a test's own step finds the tools directory and the executable's configuration
    // in place and may still edit the daemon's configuration.
    if (more) more(d);
  };
  return o;
}

// Doubling the pid leaves room for two offsets, so the two tests here get different ids, and so do
// test processes with nearby pids. Pid 30000 gives 11000 for offset 0 and 11001 for offset 1;
// results lie between 1000 and 50999 for these offsets.
int serverId(int offset) {
  return 1000 + static_cast<int>((::getpid() * 2 + offset) % 50000);
}

TEST(MultiUserStartIt, ServerRunsUnderItsAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (real accounts, setuid)";
  const int id = serverId(0);
  const std::string user = "kvit" + std::to_string(id);
  AccountCleanup cleanup{user};
  Daemon d(multiUserDaemon("", "stop = stop\n"));
  d.sql(
      "insert into `server` (`id`,`name`,`dir`,`daemon_id`,`jarfile`,`world`,`memory`,"
      "`autostart`,`suspended`,`port`) values (" +
      std::to_string(id) + ",'n','s" + std::to_string(id) + "'," + std::to_string(d.id()) +
      ",'stamp.jar','world',128,'0',0,25565)");
  auto c = d.login();
  // Must come before the start: it creates the account and the directory the server runs with.
  ASSERT_EQ(c->command("initialize " + std::to_string(id)).status, ">OK - Server initialized");
  const std::string sv = "server " + std::to_string(id) + ": ";
  EXPECT_EQ(c->command(sv + "start").status, ">OK - Server starting");
  // Fatal on failure, because the pid file is read and parsed right after it.
  ASSERT_TRUE(waitServerStatus(*c, id, "running")) << d.output();
  const std::string pidFile = d.at("servers/" + std::to_string(id) + ".pid");
  const pid_t pid = std::stoi(readFile(pidFile));
  const passwd* pw = ::getpwnam(user.c_str());
  ASSERT_NE(pw, nullptr);
  // The pid file's process is the program, which became the server.
  EXPECT_EQ(procField(pid, "Uid"), std::to_string(pw->pw_uid));
  EXPECT_NE(readFile("/proc/" + std::to_string(pid) + "/cmdline").text().find("stampserver"),
            std::string::npos);
  // Entries in environ are separated by NUL bytes, so the whole file is searched as one string.
  const std::string environ = readFile("/proc/" + std::to_string(pid) + "/environ").valueOr("");
  EXPECT_EQ(environ.find("KV_UAID"), std::string::npos);
  EXPECT_NE(environ.find("HOME=" + d.at("servers/s" + std::to_string(id))), std::string::npos);
  EXPECT_EQ(c->command(sv + "stop").status, ">OK - Server stopping");
  EXPECT_TRUE(waitServerStatus(*c, id, "stopped")) << d.output();
}

TEST(MultiUserStartIt, ContainerStartThroughTheClient) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (real accounts, setuid)";
  const int id = serverId(1);
  const std::string user = "kvit" + std::to_string(id);
  AccountCleanup cleanup{user};
  // Also declared ahead of the daemon, so the container account outlasts the processes that run
  // under it.
  TestAccount dockerAccount("kvitk" + std::to_string(::getpid() % 100000));
  const std::string dockerUser = dockerAccount.name();
  // The console's "stop" does not end the stamp server here, so the staged
  // stop goes on to the client's stop command.
  Daemon d(multiUserDaemon(
      "[docker]\nenabled = true\ncleanup = true\nuser = " + dockerUser + "\ngroup = " + dockerUser +
          "\ndocker = DOCKER\n[advanced]\nserverStopRetries = 0\n"
          "serverStopWaitTime = 200\n",
      "stop = halt\n", [](const Daemon& d) {
        writeFile(tool(d, "docker"),
                  readFile(std::string(KV_FIXTURES_DIR) + "/docker/docker").text(), 0755);
        sfs::create_directories(tool(d, "dstate"));
        // The client runs under the container account, not the one running this test, so it needs
        // write access here and to the record file below.
        sfs::permissions(tool(d, "dstate"), sfs::perms::all);
        writeFile(tool(d, "docker.rec"), "", 0666);
        writeFile(tool(d, "docker.conf"), "KV_DOCKER_RECORD=" + tool(d, "docker.rec") +
                                              "\nKV_DOCKER_STATE=" + tool(d, "dstate") + "\n");
        // The client's path is known only now.
        std::string conf = readFile(d.conf());
        // The placeholder text "docker = DOCKER" is exactly 15 characters long, and the whole of
        // it is replaced. It must be present, as replace throws on a position of npos.
        conf.replace(conf.find("docker = DOCKER"), 15, "docker = " + tool(d, "docker"));
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before the daemon starts.
        std::ofstream(d.conf(), std::ios::binary | std::ios::trunc) << conf;
      }));
  d.sql(
      "insert into `server` (`id`,`name`,`dir`,`daemon_id`,`jarfile`,`world`,`memory`,"
      "`autostart`,`suspended`,`port`) values (" +
      std::to_string(id) + ",'n','s" + std::to_string(id) + "'," + std::to_string(d.id()) +
      ",'stamp.jar','world',128,'0',0,25565)");
  auto c = d.login();
  ASSERT_EQ(c->command("initialize " + std::to_string(id)).status, ">OK - Server initialized");
  const std::string sv = "server " + std::to_string(id) + ": ";
  const std::string kvName = "kv" + std::to_string(id);
  EXPECT_EQ(c->command(sv + "start").status, ">OK - Server starting");
  ASSERT_TRUE(waitServerStatus(*c, id, "running")) << d.output();

  const std::string rec = readFile(tool(d, "docker.rec"));
  // The clean-up ran first (nothing to remove: no warning), then the run.
  EXPECT_EQ(rec.rfind("cmd=rm -f " + kvName + "\n", 0), 0u) << rec;
  EXPECT_EQ(d.output().find("Docker cleanup returned"), std::string::npos);
  EXPECT_NE(rec.find("arg=--name=" + kvName + "\n"), std::string::npos) << rec;
  // The directory is mounted at the same path inside the container as outside, hence the repeated
  // path.
  const std::string svDir = d.at("servers/s" + std::to_string(id));
  EXPECT_NE(rec.find("arg=--volume=" + svDir + ":" + svDir + ":rw\n"), std::string::npos) << rec;
  const passwd* pw = ::getpwnam(dockerUser.c_str());
  ASSERT_NE(pw, nullptr);
  // The recorded uid is compared with the container account's, not with that of the server's own
  // account.
  EXPECT_NE(rec.find("uid=" + std::to_string(pw->pw_uid) + "\n"), std::string::npos) << rec;
  const pid_t pid = std::stoi(readFile(d.at("servers/" + std::to_string(id) + ".pid")));
  // The client's state file and the daemon's pid file must name the same process; only the former
  // ends in a newline.
  EXPECT_EQ(readFile(tool(d, "dstate/" + kvName)), std::to_string(pid) + "\n");
  EXPECT_EQ(readFile("/proc/" + std::to_string(pid) + "/environ").text().find("KV_UAID"),
            std::string::npos);

  EXPECT_EQ(c->command(sv + "stop").status, ">OK - Server stopping");
  EXPECT_TRUE(waitServerStatus(*c, id, "stopped")) << d.output();
  // Read again, since the earlier copy was taken before the stop.
  EXPECT_NE(readFile(tool(d, "docker.rec")).text().find("cmd=stop " + kvName + "\n"),
            std::string::npos)
      << readFile(tool(d, "docker.rec"));
}

}  // namespace
}  // namespace kv::test
