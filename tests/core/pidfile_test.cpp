// Pid files, the running check and the stop of a running process, against
// real processes: copies of this test program (the same executable, as a
// running daemon would be) and unrelated programs.

#include "core/pidfile.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/errors.h"
#include "core/startup_exit.h"
#include "support/process.h"
#include "support/tempdir.h"

namespace kv {
namespace {

// A copy of this process that waits to be signalled; with ignoreTerm it
// shrugs SIGTERM off. Killed and reaped at the end.
class Twin {
 public:
  explicit Twin(bool ignoreTerm) {
    int p[2];
    if (pipe(p) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      close(p[0]);
      signal(SIGTERM, ignoreTerm ? SIG_IGN : SIG_DFL);
      (void)!write(p[1], "r", 1);
      for (;;) pause();
    }
    close(p[1]);
    char c;
    (void)!read(p[0], &c, 1);  // ready: the disposition is in place
    close(p[0]);
  }
  ~Twin() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

class PidFileTest : public ::testing::Test {
 protected:
  std::string write(const std::string& text) {
    std::ofstream(path_) << text;
    return path_;
  }
  test::TempDir dir_;
  std::string path_ = dir_.sub("kestrovane.pid");
};

TEST_F(PidFileTest, ReadTable) {
  struct Case {
    std::string text;
    std::optional<pid_t> pid;
  } cases[] = {
      {"", std::nullopt},    {"abc", std::nullopt},   {"0", std::nullopt},
      {"-5", std::nullopt},  {"12x", std::nullopt},   {"99999999999", std::nullopt},
      {"1.5", std::nullopt}, {"\n123", std::nullopt}, {"123", 123},
      {" 123 \n", 123},      {"\t42\nabc\n", 42},     {"7\r\n", 7},
  };
  for (const auto& c : cases) {
    write(c.text);
    EXPECT_EQ(readPidFile(path_), c.pid) << "'" << c.text << "'";
  }
  EXPECT_EQ(readPidFile(dir_.sub("missing")), std::nullopt);
}

TEST_F(PidFileTest, WriteHoldsTheDigitsAlone) {
  writePidFile(path_, 4321);
  std::ifstream in(path_, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_EQ(s.str(), "4321");
  writePidFile(path_, 7);  // truncates
  EXPECT_EQ(readPidFile(path_), 7);
  removePidFile(path_);
  EXPECT_THROW(removePidFile(path_), OsError);
  EXPECT_THROW(writePidFile(dir_.sub("no/such/dir.pid"), 1), OsError);
}

// The running check for every kind of recorded process.
TEST_F(PidFileTest, RunningCheckTable) {
  Twin twin(false);
  test::ChildProcess other({"sleep", "60"});  // alive, but another program
  pid_t dead = fork();
  if (dead == 0) _exit(0);
  waitpid(dead, nullptr, 0);

  struct Case {
    std::string name;
    std::optional<std::string> text;  // nullopt: no file
    std::optional<pid_t> expect;
  } cases[] = {
      {"missing", std::nullopt, std::nullopt},
      {"empty", "", std::nullopt},
      {"abc", "abc", std::nullopt},
      {"zero", "0", std::nullopt},
      {"own pid", std::to_string(getpid()), std::nullopt},
      {"dead pid", std::to_string(dead), std::nullopt},
      {"unrelated live process", std::to_string(other.pid()), std::nullopt},
      {"live copy of this program", std::to_string(twin.pid()), twin.pid()},
  };
  for (const auto& c : cases) {
    std::remove(path_.c_str());
    if (c.text) write(*c.text);
    std::ostringstream err;
    EXPECT_EQ(checkRunningPid(path_, err), c.expect) << c.name;
    EXPECT_EQ(err.str(), "") << c.name;
    if (c.text) {  // the check never changes the file
      std::ifstream in(path_);
      std::stringstream now;
      now << in.rdbuf();
      EXPECT_EQ(now.str(), *c.text) << c.name;
    }
  }
}

// Another account may not even probe the recorded process: the check ends
// the start. Run in a child that gave up root.
TEST_F(PidFileTest, ProbeRefusedEndsTheCheck) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);  // the other account must read the file
  write(std::to_string(getpid()));
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  pid_t child = fork();
  if (child == 0) {
    close(p[0]);
    int status = 0;
    std::ostringstream err;
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(99);
    try {
      checkRunningPid(path_, err);
    } catch (const StartupExit& e) {
      status = e.status;
    }
    std::string s = err.str();
    (void)!::write(p[1], s.data(), s.size());
    _exit(status);
  }
  close(p[1]);
  std::string got;
  char buf[512];
  for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) got.append(buf, n);
  close(p[0]);
  int st = 0;
  waitpid(child, &st, 0);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 1);
  EXPECT_EQ(got.rfind("Cannot get status of pid " + std::to_string(getpid()) + " in pid file " +
                          path_ + " ",
                      0),
            0u)
      << got;
  EXPECT_NE(got.find("Operation not permitted"), std::string::npos) << got;
}

TEST_F(PidFileTest, StopWithoutProcess) {
  for (const char* name : {"Daemon", "FTP server"}) {
    std::ostringstream out, err;
    write("abc");
    stopRunning(path_, name, out, err);
    EXPECT_EQ(out.str(), std::string(name) + " not running.\n");
    EXPECT_EQ(err.str(), "");
  }
}

// An unrelated program under a recorded pid is never signalled.
TEST_F(PidFileTest, StopLeavesUnrelatedProcessAlone) {
  test::ChildProcess other({"sleep", "60"});
  write(std::to_string(other.pid()));
  std::ostringstream out, err;
  stopRunning(path_, "Daemon", out, err);
  EXPECT_EQ(out.str(), "Daemon not running.\n");
  EXPECT_TRUE(other.running());
}

TEST_F(PidFileTest, StopEndsAProcessThatObeys) {
  Twin twin(false);
  write(std::to_string(twin.pid()));
  std::ostringstream out, err;
  // The copy is this process's child: once ended it stays a zombie until
  // reaped, which the stop must count as ended.
  stopRunning(path_, "Daemon", out, err, StopWait{200, std::chrono::milliseconds(50)});
  EXPECT_EQ(out.str(), "Shutting down running Daemon (pid " + std::to_string(twin.pid()) +
                           ")...\nDaemon shut down.\n");
  EXPECT_EQ(err.str(), "");
}

TEST_F(PidFileTest, StopGivesUpOnAProcessThatIgnoresTerm) {
  Twin twin(true);
  write(std::to_string(twin.pid()));
  std::ostringstream out, err;
  try {
    stopRunning(path_, "FTP server", out, err, StopWait{3, std::chrono::milliseconds(20)});
    ADD_FAILURE() << "returned";
  } catch (const StartupExit& e) {
    EXPECT_EQ(e.status, 1);
  }
  EXPECT_EQ(out.str(),
            "Shutting down running FTP server (pid " + std::to_string(twin.pid()) + ")...\n");
  EXPECT_EQ(err.str(), "The running FTP server with pid " + std::to_string(twin.pid()) +
                           " did not shut down in time, please re-run this command.\n");
  EXPECT_EQ(kill(twin.pid(), 0), 0);
}

}  // namespace
}  // namespace kv
