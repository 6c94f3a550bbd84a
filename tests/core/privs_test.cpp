// Privilege drop and detaching, each run in a forked copy of this test
// process that reports what it sees in /proc back through a pipe.

#include "core/kestrovane_privs.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include "base/logging/logging.h"
#include "core/startup_exit.h"
#include "support/files.h"
#include "support/tempdir.h"
#include "support/wait.h"

extern char** environ;

namespace kv {
namespace {

struct ChildResult {
  int status = -1;
  std::string report;
};

using kv::test::readFile;

// Runs `body` in a forked child; what it appends to its string comes back.
// A StartupExit in the child becomes its exit status.
ChildResult inChild(const std::function<void(std::string&)>& body) {
  int p[2];
  if (pipe(p) != 0) throw std::runtime_error("pipe");
  pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    std::string report;
    int status = 0;
    try {
      body(report);
    } catch (const StartupExit& e) {
      status = e.status;
    }
    (void)!write(p[1], report.data(), report.size());
    _exit(status);
  }
  close(p[1]);
  ChildResult r;
  char buf[4096];
  for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) r.report.append(buf, n);
  close(p[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

std::string statusLine(const std::string& status, const std::string& key) {
  std::istringstream in(status);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) {
      std::string v = line.substr(key.size() + 1);
      std::string out;
      std::istringstream words(v);
      for (std::string w; words >> w;) out += (out.empty() ? "" : " ") + w;
      return out;
    }
  }
  return "?";
}

std::map<std::string, std::string> environOf(const std::string& raw) {
  std::map<std::string, std::string> env;
  std::size_t i = 0;
  while (i < raw.size()) {
    std::size_t end = raw.find('\0', i);
    if (end == std::string::npos) end = raw.size();
    std::string e = raw.substr(i, end - i);
    std::size_t eq = e.find('=');
    env[e.substr(0, eq)] = eq == std::string::npos ? "" : e.substr(eq + 1);
    i = end + 1;
  }
  return env;
}

TEST(PrivsTest, DropsToTheDaemonAccountAndCutsTheEnvironment) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  auto r = inChild([](std::string& report) {
    setenv("HOME", "/root", 1);
    setenv("TERM", "xterm", 1);
    setenv("SHELL", "/bin/bash", 1);
    setenv("PATH", "/usr/bin:/bin", 1);
    setenv("LANG", "de_DE.UTF-8", 1);
    setenv("TMPDIR", "/var/tmp/kv", 1);
    const gid_t extra[] = {0, 4, 27};
    setgroups(3, extra);
    changeUser(54321, 54322,
               {{"LANG", "C"}, {"LC_CTYPE", "en_US.UTF-8"}, {"EMPTY", ""}, {"EXTRA", "x"}});
    // /proc/self/environ keeps the block the process was started with; the
    // environment that children inherit is the library's list.
    report = readFile("/proc/self/status").text() + '\1';
    for (char** e = environ; *e; ++e) report += std::string(*e) + '\0';
  });
  ASSERT_EQ(r.status, 0) << r.report;
  std::string status = r.report.substr(0, r.report.find('\1'));
  auto env = environOf(r.report.substr(r.report.find('\1') + 1));
  EXPECT_EQ(statusLine(status, "Uid"), "54321 54321 54321 54321");
  EXPECT_EQ(statusLine(status, "Gid"), "54322 54322 54322 54322");
  EXPECT_EQ(statusLine(status, "Groups"), "54322");
  std::map<std::string, std::string> expected{
      {"SHELL", "/bin/bash"}, {"PATH", "/usr/bin:/bin"},   {"TMPDIR", "/var/tmp/kv"},
      {"LANG", "C"},          {"LC_CTYPE", "en_US.UTF-8"}, {"EXTRA", "x"}};
  EXPECT_EQ(env, expected);
}

TEST(PrivsTest, ForeignAccountCannotChangeUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  auto r = inChild([](std::string& report) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(99);
    int e[2];
    if (pipe(e) != 0) _exit(98);
    dup2(e[1], 2);
    try {
      changeUser(54321, 54322, {});
    } catch (const StartupExit&) {
      std::cerr.flush();
      close(2);
      close(e[1]);
      char buf[512];
      ssize_t n = read(e[0], buf, sizeof buf);
      if (n > 0) report.assign(buf, n);
      throw;
    }
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.report.rfind("Cannot change user to 54321:54322: ", 0), 0u) << r.report;
  EXPECT_NE(r.report.find("Operation not permitted"), std::string::npos);
}

// Started by the daemon account itself: the group list cannot be set (an
// INFO line), the ids can, and the start goes on.
TEST(PrivsTest, DaemonAccountItselfOnlyLogsTheGroupFailure) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  auto r = inChild([](std::string& report) {
    if (setgid(54322) != 0 || setuid(54321) != 0) _exit(99);
    int p[2];
    if (pipe(p) != 0) _exit(98);
    logging::BasicConfig bc;
    bc.stream = fdopen(p[1], "w");
    bc.format = "%(levelname)s %(message)s";
    logging::basicConfig(bc);
    changeUser(54321, 54322, {});
    logging::shutdown();
    fclose(bc.stream);
    char buf[512];
    ssize_t n = read(p[0], buf, sizeof buf);
    if (n > 0) report.assign(buf, n);
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.report.rfind("INFO Cannot remove additional groups: ", 0), 0u) << r.report;
}

// The starting process ends with 0 right after the first fork; the survivor
// is neither it nor the session leader, has no terminal, and its standard
// streams are the null device.
TEST(PrivsTest, DetachesIntoANewSessionOnTheNullDevice) {
  test::TempDir dir;
  const std::string report = dir.sub("report");
  pid_t starter = fork();
  if (starter == 0) {
    try {
      detachContext();
      closeStdStreams();
    } catch (...) {
      _exit(3);
    }
    struct stat null, s0, s1, s2;
    stat("/dev/null", &null);
    fstat(0, &s0);
    fstat(1, &s1);
    fstat(2, &s2);
    bool onNull = true;
    for (auto* s : {&s0, &s1, &s2}) onNull = onNull && s->st_rdev == null.st_rdev;
    int tty = open("/dev/tty", O_RDWR);
    char c;
    std::ofstream out(report + ".tmp");
    out << getpid() << " " << getppid() << " " << getsid(0) << " " << getpgrp() << " "
        << (onNull ? 1 : 0) << " " << (tty < 0 ? 1 : 0) << " " << read(0, &c, 1) << "\n";
    out.close();
    rename((report + ".tmp").c_str(), report.c_str());
    _exit(0);
  }
  int st = 0;
  waitpid(starter, &st, 0);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  std::string text;
  test::waitUntil([&] { return !(text = readFile(report).valueOr("")).empty(); });
  ASSERT_FALSE(text.empty()) << "the detached process wrote no report";
  std::istringstream in(text);
  long pid, ppid, sid, pgrp, onNull, noTty, readResult;
  in >> pid >> ppid >> sid >> pgrp >> onNull >> noTty >> readResult;
  EXPECT_NE(pid, starter);
  EXPECT_NE(sid, getsid(0));  // a new session ...
  EXPECT_NE(sid, pid);        // ... whose leader is gone: no terminal can ever be gained
  EXPECT_NE(sid, starter);
  EXPECT_EQ(pgrp, sid);
  EXPECT_EQ(onNull, 1);
  EXPECT_EQ(noTty, 1);
  EXPECT_EQ(readResult, 0);  // end of file
}

TEST(PrivsTest, CountsThreads) {
  int before = threadCount();
  EXPECT_GE(before, 1);
  std::promise<void> counted;
  std::thread t([done = counted.get_future()]() mutable { done.wait(); });
  EXPECT_EQ(threadCount(), before + 1);
  counted.set_value();
  t.join();
}

}  // namespace
}  // namespace kv
