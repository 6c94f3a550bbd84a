// A real daemon started and stopped as root: the privilege drop as /proc
// shows it, detaching (new session, no terminal, standard streams on
// /dev/null), the pid file of the process that stays, and the stop action.
//
// The daemon account is nobody:nogroup, which exists on every Debian system.
// /proc/<pid>/environ keeps the block a process was started with, so the
// environment cut is checked where it is made (privs_test.cpp), not here.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/accounts.h"
#include "support/daemon.h"
#include "support/files.h"
#include "support/http_fixture.h"
#include "support/process.h"
#include "support/schema.h"
#include "support/tempdir.h"
#include "support/wait.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

const std::string kBinary = std::string(KV_BINARY_DIR) + "/kestrovane";
constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

using kv::test::readFile;

std::string statusField(pid_t pid, const std::string& key) {
  std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/status").valueOr(""));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) != 0) continue;
    std::istringstream words(line.substr(key.size() + 1));
    std::string out;
    for (std::string w; words >> w;) out += (out.empty() ? "" : " ") + w;
    return out;
  }
  return "?";
}

// Fields of /proc/<pid>/stat after the command name: state is [0], the
// parent [1], process group [2], session [3], terminal [4].
std::vector<std::string> statFields(pid_t pid) {
  std::string s = readFile("/proc/" + std::to_string(pid) + "/stat").valueOr("");
  std::istringstream in(s.substr(s.rfind(')') + 2));
  std::vector<std::string> f;
  for (std::string w; in >> w;) f.push_back(w);
  return f;
}

// A base directory the daemon account can work in (pid file, database made
// by the panel).
class LiveInstall {
 public:
  LiveInstall() {
    ::chmod(tmp.path().c_str(), 0711);  // the daemon account passes through
    fs::create_directories(tmp.sub("base/data"));
    test::loadSqliteSchema(tmp.sub("base/data/data.db"));
    for (const char* d : {"base", "base/data", "base/data/data.db"}) {
      if (::chown(tmp.sub(d).c_str(), kNobody, kNogroup) != 0) throw std::runtime_error("chown");
    }
    std::ofstream(conf()) << "[kestrovane]\nuser = nobody:nogroup\nbaseDir = " << tmp.sub("base")
                          << "\nport = " << port << "\npassword = other\n[ftp]\nenabled = false\n";
  }
  std::string conf() const { return tmp.sub("kestrovane.conf"); }
  std::string pidFile() const { return tmp.sub("base/kestrovane.pid"); }
  std::vector<std::string> argv(const std::string& action, bool foreground = false) const {
    std::vector<std::string> a{kBinary, "-c", conf()};
    if (foreground) a.push_back("-n");
    a.push_back(action);
    return a;
  }
  // The pid in the pid file once it is there.
  pid_t waitPid() const {
    long pid = 0;
    test::waitUntil([&] {
      std::ifstream in(pidFile());
      return in >> pid && pid > 0;
    });
    return pid > 0 ? static_cast<pid_t>(pid) : -1;
  }
  bool waitGone(pid_t pid) const {
    return test::waitUntil([&] { return ::kill(pid, 0) != 0 && !fs::exists(pidFile()); });
  }

  test::TempDir tmp;
  int port = test::freeLoopbackPort();
};

TEST(DaemonLive, DetachedDaemonRunsAsTheDaemonAccountWithoutTerminal) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  LiveInstall in;
  auto r = test::runProgram(in.argv("start"), in.tmp.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  pid_t pid = in.waitPid();
  ASSERT_GT(pid, 0) << in.tmp.read("base/kestrovane.log");

  EXPECT_EQ(statusField(pid, "Uid"), "65534 65534 65534 65534");
  EXPECT_EQ(statusField(pid, "Gid"), "65534 65534 65534 65534");
  EXPECT_EQ(statusField(pid, "Groups"), "65534");
  auto f = statFields(pid);
  ASSERT_GE(f.size(), 5u);
  EXPECT_NE(f[3], std::to_string(pid));        // not the session leader ...
  EXPECT_NE(f[3], std::to_string(getsid(0)));  // ... of a new session
  EXPECT_EQ(f[4], "0");                        // no controlling terminal
  for (int fd = 0; fd <= 2; ++fd) {
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd)),
              "/dev/null");
  }
  struct stat st;
  ASSERT_EQ(stat(in.pidFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody);  // written after the drop
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  const std::string log = in.tmp.read("base/kestrovane.log");
  EXPECT_NE(log.find("INFO     Daemon ID 1\n"), std::string::npos) << log;

  auto stop = test::runProgram(in.argv("stop"), in.tmp.path());
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_NE(stop.out.find("Shutting down running Daemon (pid " + std::to_string(pid) +
                          ")...\nDaemon shut down.\n"),
            std::string::npos)
      << stop.out;
  EXPECT_TRUE(in.waitGone(pid));
}

TEST(DaemonLive, ForegroundDaemonKeepsItsPidButDropsPrivileges) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  LiveInstall in;
  test::ChildProcess daemon(in.argv("start", true),
                            {.cwd = in.tmp.path(), .env = {"HOME=/root", "TERM=xterm"}});
  pid_t pid = in.waitPid();
  ASSERT_EQ(pid, daemon.pid()) << daemon.output();
  EXPECT_EQ(statusField(pid, "Uid"), "65534 65534 65534 65534");
  EXPECT_EQ(statusField(pid, "Groups"), "65534");
  EXPECT_EQ(statFields(pid)[3], std::to_string(getsid(0)));  // same session

  // A second start is refused while this one runs.
  auto again = test::runProgram(in.argv("start"), in.tmp.path());
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "The daemon seems to be running (pid " + std::to_string(pid) +
                           " from pid file " + in.pidFile() + "\n");

  auto stop = test::runProgram(in.argv("stop"), in.tmp.path());
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_EQ(daemon.waitExit(), 0) << daemon.output();
  EXPECT_FALSE(fs::exists(in.pidFile()));
}

// restart: the stop half finds nothing the first time and ends the running
// daemon the second time; the start half runs in the same invocation.
TEST(DaemonLive, RestartStopsThenStarts) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  LiveInstall in;
  auto first = test::runProgram(in.argv("restart"), in.tmp.path());
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_NE(first.out.find("Daemon not running.\nStarting daemon\n"), std::string::npos)
      << first.out;
  pid_t pid = in.waitPid();
  ASSERT_GT(pid, 0);

  auto second = test::runProgram(in.argv("restart"), in.tmp.path());
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_NE(second.out.find("Shutting down running Daemon (pid " + std::to_string(pid) +
                            ")...\nDaemon shut down.\nStarting daemon\n"),
            std::string::npos)
      << second.out;
  pid_t next = -1;
  test::waitUntil([&] { return (next = in.waitPid()) != pid; });
  ASSERT_GT(next, 0);
  EXPECT_NE(next, pid);
  EXPECT_EQ(test::runProgram(in.argv("stop"), in.tmp.path()).status, 0);
  EXPECT_TRUE(in.waitGone(next));
}

// The libraries an idle daemon on SQLite never needs are not even mapped:
// the MariaDB client, libzip and the TLS library they pull in are loaded by
// their first user (together about 2 MB of resident pages and a millisecond
// of start-up).
TEST(DaemonLive, IdleDaemonOnSqliteMapsNoDatabaseClientZipOrTlsLibrary) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  LiveInstall in;
  test::ChildProcess daemon(in.argv("start", true), {.cwd = in.tmp.path()});
  pid_t pid = in.waitPid();
  ASSERT_EQ(pid, daemon.pid()) << daemon.output();
  // Past start-up: the daemon row is written through the database thread.
  const std::string log = in.tmp.sub("base/kestrovane.log");
  ASSERT_TRUE(test::waitUntil([&] {
    return readFile(log).valueOr("").find("Started new Database Thread") != std::string::npos;
  })) << readFile(log);
  const std::string maps = readFile("/proc/" + std::to_string(pid) + "/maps").valueOr("");
  ASSERT_NE(maps.find("libsqlite3"), std::string::npos) << maps;
  for (const char* lib : {"libmariadb", "libzip", "libssl", "libcrypto", "libcurl"})
    EXPECT_EQ(maps.find(lib), std::string::npos) << lib << " is mapped:\n" << maps;

  EXPECT_EQ(test::runProgram(in.argv("stop"), in.tmp.path()).status, 0);
  EXPECT_EQ(daemon.waitExit(), 0) << daemon.output();
}

// The executable updater loads libcurl, and with it the TLS library, for its
// first download: a daemon that only answered a status request maps neither.
TEST(DaemonLive, UpdaterMapsTheHttpLibraryOnlyOnceItDownloads) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  test::TempDir served;
  std::ofstream(served.sub("x.jar"), std::ios::binary) << std::string(100000, 'x');
  test::HttpFixture web(served.path());
  test::Daemon d(
      {.beforeStart = [](const test::Daemon& dd) { fs::create_directories(dd.at("jar")); }});
  auto c = d.login();
  EXPECT_EQ(c->command("updatejar status:").status, ">OK - No update in progress");
  const std::string mapsFile = "/proc/" + std::to_string(d.pid()) + "/maps";
  std::string maps = readFile(mapsFile).valueOr("");
  ASSERT_NE(maps.find("libsqlite3"), std::string::npos) << maps;
  for (const char* lib : {"libcurl", "libssl", "libcrypto"})
    EXPECT_EQ(maps.find(lib), std::string::npos) << lib << " is mapped:\n" << maps;

  ASSERT_EQ(c->command("downloadjar x.jar :" + web.http("/files/x.jar") + " :").status, ">OK");
  bool done = false;
  for (int i = 0; i < 600 && !done; ++i) {
    const auto a = c->command("updatejar status:");
    done = a.data.size() == 1 && a.data[0].find(" :done :") != std::string::npos;
    if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(50));  // pacing between polls
  }
  EXPECT_TRUE(done) << d.output();
  maps = readFile(mapsFile).valueOr("");
  EXPECT_NE(maps.find("libcurl"), std::string::npos) << maps;
}

}  // namespace
}  // namespace kv
