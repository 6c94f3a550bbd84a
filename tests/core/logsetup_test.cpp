// Logging set-up of a start and its "!! " warnings.

#include "core/kestrovane_logsetup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/globals.h"
#include "base/logging/handlers.h"
#include "base/logging/logging.h"
#include "core/startup_exit.h"
#include "support/log_capture.h"
#include "support/tempdir.h"

namespace kv {
namespace {

// Checks what a start logs and where: the password and root warnings, and the handlers that
// setupLogging() installs for a file, the console or syslog. The logger is shared by the whole
// process, so reset() runs before and after each test, and again between table rows. The warning
// tests attach a capture handler with keep() and compare its lines with the text printed to a
// stream they pass in. The file tests call setupLogging() first, then logBanner(), and look at the
// file on disk.
class LogSetupTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    logging::coreLogger().clearHandlers();
    // At DEBUG no warning is filtered out before it reaches the capture handler; setupLogging()
    // later sets the level it is given.
    logging::logger().setLevel(logging::DEBUG);
    // The tests read captured lines and the log file straight after the logging call, so no line
    // may still be on its way.
    logging::setSync(true);
  }
  // Call it after reset(), which would remove the handler again. The format has no time in it, so
  // lines can be compared as whole texts.
  std::shared_ptr<test::CaptureHandler> keep() {
    auto h = std::make_shared<test::CaptureHandler>("%(levelname)s %(message)s");
    logging::logger().addHandler(h);
    return h;
  }
};

const char* const kClosing =
    "!! Please change the \"password\" setting in the \"kestrovane.conf\" as well as the "
    "\"daemon_password\" setting in the \"protected/config/config.php\" of the panel";

TEST_F(LogSetupTest, PasswordWarningTable) {
  // Taken from the settings themselves, so the table still holds when the default changes.
  const std::string def = GlobalSettings{}.password;
  const std::vector<std::string> local = {"!! You are using the default daemon password.",
                                          kClosing};
  const std::vector<std::string> pub = {
      "!! You are using the default daemon password with a non-localhost IP address.",
      "!! The daemon is potentially publicly accessible!", kClosing};
  struct Case {
    std::string ip;
    std::string password;
    std::vector<std::string> texts;
  } cases[] = {
      {"127.0.0.1", def, local}, {"localhost", def, local},
      {"0.0.0.0", def, pub},     {"", def, pub},
      {"::1", def, pub},         {"127.0.0.2", def, pub},
      {"0.0.0.0", "secret", {}}, {"127.0.0.1", "VBRW", {}},
  };
  for (bool noDaemon : {false, true}) {
    for (const auto& c : cases) {
      reset();
      auto lines = keep();
      std::ostringstream out;
      passwordWarnings(c.password, c.ip, noDaemon, out);
      std::string printed, logged;
      for (const auto& t : c.texts) {
        printed += t + "\n";
        logged += "WARNING " + t + "\n";
      }
      std::string got;
      for (const auto& l : lines->lines) got += l;
      // With noDaemon set the stream stays empty, while the logger receives the same warnings in
      // both modes.
      EXPECT_EQ(out.str(), noDaemon ? "" : printed) << c.ip << " " << c.password;
      EXPECT_EQ(got, logged) << c.ip << " " << c.password;
    }
  }
}

TEST_F(LogSetupTest, RootWarnings) {
  struct Case {
    int uid, gid;
    // One zero is enough: uid 1000 with gid 0 warns just as uid 0 with gid 1000 does.
    bool warn;
  } cases[] = {{0, 0, true}, {1000, 0, true}, {0, 1000, true}, {1000, 1000, false}};
  for (const auto& c : cases) {
    reset();
    auto lines = keep();
    std::ostringstream out;
    rootWarnings(c.uid, c.gid, false, out);
    EXPECT_EQ(out.str(), c.warn ? "!! With your current settings the daemon will be running as "
                                  "root\n!! Please change the user setting in your "
                                  "kestrovane.conf to a non-privileged user to improve security.\n"
                                : "");
    // The two printed lines are two separate log records.
    EXPECT_EQ(lines->lines.size(), c.warn ? 2u : 0u);
  }
}

TEST_F(LogSetupTest, CreatesAndHandsOverTheLogFileBeforeTheFirstLine) {
  // Giving a file to a foreign uid and gid takes root.
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  test::TempDir dir;
  LogSetup s;
  s.logFile = dir.sub("kestrovane.log");
  // Uid and gid differ from each other and from root's 0, so a swapped pair or a skipped hand-over
  // shows up below.
  s.uid = 54321;
  s.gid = 54322;
  s.logLevel = logging::INFO;
  std::ostringstream out, err;
  setupLogging(s, out, err);
  EXPECT_EQ(out.str() + err.str(), "");
  struct stat st;
  ASSERT_EQ(stat(s.logFile.c_str(), &st), 0);
  // Still empty: the file had its owner and mode before anything was logged to it.
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_uid, 54321u);
  EXPECT_EQ(st.st_gid, 54322u);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  auto handlers = logging::logger().handlers();
  ASSERT_EQ(handlers->size(), 1u);
  auto* file = dynamic_cast<logging::RotatingFileHandler*>(handlers->at(0).get());
  ASSERT_NE(file, nullptr);
  // 20 * 1024 * 1024 bytes, so the file rotates at 20 MiB.
  EXPECT_EQ(file->maxBytes(), 20971520);
  EXPECT_EQ(file->backupCount(), 9);
  EXPECT_EQ(logging::logger().level(), logging::INFO);
  logBanner(false);
  std::ifstream in(s.logFile);
  std::string line;
  std::getline(in, line);
  // The level is padded to eight characters and a space follows, hence the five spaces after INFO.
  EXPECT_NE(line.find(" INFO     Kestrovane " + Global::version + " starting"), std::string::npos)
      << line;
  EXPECT_FALSE(std::getline(in, line));  // DEBUG "Build" is below INFO
}

// With allowSymlinks on, a link planted at the log file's name still does not
// make root write (or hand over) what it points at.
TEST_F(LogSetupTest, RootNeverWritesThroughALinkAtTheLogName) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  test::TempDir dir;
  const std::string victim = dir.sub("victim");
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // link is made.
  std::ofstream(victim) << "root's file\n";
  ::chmod(victim.c_str(), 0600);
  ASSERT_EQ(::symlink(victim.c_str(), dir.sub("kestrovane.log").c_str()), 0);
  const bool saved = Global::allowSymlinks;
  Global::allowSymlinks = true;
  LogSetup s;
  s.logFile = dir.sub("kestrovane.log");
  s.uid = 54321;
  s.gid = 54322;
  std::ostringstream out, err;
  setupLogging(s, out, err);
  logBanner(false);
  // Put back before the checks, because a failing ASSERT leaves the test at once and later tests
  // would inherit the changed setting.
  Global::allowSymlinks = saved;
  std::ifstream in(victim);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "root's file\n");
  struct stat st;
  ASSERT_EQ(stat(victim.c_str(), &st), 0);
  // Owner and mode are checked besides the text, since a chown or chmod that followed the link
  // would alter the target without writing to it.
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(LogSetupTest, ForegroundAddsTheConsoleFirst) {
  test::TempDir dir;
  LogSetup s;
  s.noDaemon = true;
  s.logFile = dir.sub("x.log");
  // The process's own ids make the hand-over possible without root, so this test needs no skip.
  s.uid = static_cast<int>(geteuid());
  s.gid = static_cast<int>(getegid());
  setupLogging(s);
  auto handlers = logging::logger().handlers();
  // The order matters here: console at 0, file at 1, each with its own format.
  ASSERT_EQ(handlers->size(), 2u);
  ASSERT_NE(dynamic_cast<logging::StreamHandler*>(handlers->at(0).get()), nullptr);
  EXPECT_EQ(handlers->at(0)->formatter()->fmt(), "%(asctime)s %(levelname)s %(message)s\n");
  EXPECT_EQ(handlers->at(0)->formatter()->dateFmt(), "%m.%d %H:%M:%S");
  EXPECT_EQ(handlers->at(1)->formatter()->fmt(), "%(asctime)-12s %(levelname)-8s %(message)s\n");
}

TEST_F(LogSetupTest, SyslogLeavesTheFileAlone) {
  test::TempDir dir;
  LogSetup s;
  s.logSyslog = true;
  s.logFile = dir.sub("kestrovane.log");
  setupLogging(s);
  // A non-zero result means that the file does not exist: with syslog on, the given path is not
  // even created.
  EXPECT_NE(access(s.logFile.c_str(), F_OK), 0);
  auto handlers = logging::logger().handlers();
  ASSERT_EQ(handlers->size(), 1u);
  EXPECT_NE(dynamic_cast<logging::SyslogHandler*>(handlers->at(0).get()), nullptr);
  EXPECT_EQ(handlers->at(0)->formatter()->fmt(), "%(levelname)-8s %(message)s\n");
}

TEST_F(LogSetupTest, UnusableLogFileEndsTheStart) {
  test::TempDir dir;
  LogSetup s;
  s.logFile = dir.sub("no/such/dir/kestrovane.log");
  std::ostringstream out, err;
  try {
    setupLogging(s, out, err);
    // Reached only if setupLogging() returns normally, which would let the daemon run on without
    // its log.
    ADD_FAILURE() << "no failure";
  } catch (const StartupExit& e) {
    EXPECT_EQ(e.status, 1);
  }
  // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
  // system's reason after it open.
  EXPECT_EQ(err.str().rfind("Failed to initialize logging: ", 0), 0u) << err.str();
}

}  // namespace
}  // namespace kv
