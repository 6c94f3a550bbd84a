// Integer settings of the server configuration beyond the range of the
// field that holds them: invalid, so the field keeps its default with a
// WARNING, instead of a wrapped value (a log never read, pings without
// pause).

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "instance/instance_fixture.h"

namespace kv::test {
namespace {

namespace sfs = std::filesystem;

// Writes a configuration for game.jar, has a new SvConfig read it, and then calls the method that
// takes over the integers: startLogFile() for the log settings, startSupervision() for the ping
// settings. One server serves all rounds of a test, so the fields are put back to their defaults
// before a round that relies on them.
class SettingRange : public InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    sfs::create_directories(tmp.sub("jar"));
    Global::Settings st = Global::current();
    st.jarDir = tmp.sub("jar");
    // The jar directory must be in force before conf() is used, since the file is written there
    // for SvConfig to find.
    Global::apply(st);
    ASSERT_TRUE(openDb());
    row = serverRow();
    s = make(&row);
    ASSERT_TRUE(s->valid());
    sfs::create_directories(s->svDir());
  }
  void TearDown() override {
    // startLogFile() starts the watcher, so it is stopped before the server is released; both
    // checks cover a SetUp that ended early.
    if (s && s->logFileWatcher) s->logFileWatcher->stop();
    s.reset();
    InstanceTest::TearDown();
  }
  // [settings] of the server's configuration, read anew.
  void conf(const std::string& settings) {
    // The stream is a temporary that closes at the end of this statement, so the whole text is in
    // the file before SvConfig reads it.
    std::ofstream(tmp.sub("jar/game.jar.conf"))
        << "[config]\nname = Game\nservers = *\ndaemons = *\n[settings]\n"
        << settings << "\n";
    s->cfg = std::make_unique<SvConfig>(s.get(), "game.jar");
  }

  Row row;
  MinecraftInstance::Ptr s;
};

TEST_F(SettingRange, LogSettings) {
  struct Case {
    std::string value;
    int maxRead;
    bool warned;
  };
  // 2147483647 is the largest 32-bit int and is taken; one more is refused. 4294967296 would wrap
  // to 0 if it were merely cut to 32 bits. A plain 0 fits the field but is refused too.
  const std::vector<Case> cases = {
      {"2147483647", 2147483647, false},
      {"2147483648", 4096, true},
      {"4294967296", 4096, true},
      {"1e19", 4096, true},
      {"0", 4096, true},
      {"512", 512, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    conf("logFile = l.log\nfollowLog = true\nlogMaxRead = " + c.value +
         "\nlogRotateSize = 1e19\nlogBackupCount = 3000000000");
    // Without this, the 2147483647 accepted in the first round would still stand when the second
    // expects 4096.
    s->logMaxRead = 4096;
    log->take();
    s->startLogFile();
    s->logFileWatcher->stop();
    EXPECT_EQ(s->logMaxRead, c.maxRead);
    // Comparing with the flag also checks that accepted values log no warning.
    EXPECT_EQ(log->contains("WARNING server 7: Invalid logMaxRead (" + c.value +
                            ") in the server configuration, using 4096"),
              c.warned);
    EXPECT_EQ(s->logRotateSize, 0);
    EXPECT_TRUE(log->contains(
        "WARNING server 7: Invalid logRotateSize (1e19) in the server configuration, using 0"));
  }
  // Settings are judged one by one: the size 100 is taken although the count beside it is too
  // large and stays at 5.
  conf("logFile = l.log\nlogRotateSize = 100\nlogBackupCount = 3000000000");
  s->startLogFile();
  EXPECT_EQ(s->logRotateSize, 100);
  EXPECT_EQ(s->logBackupCount, 5);
}

TEST_F(SettingRange, SupervisionSettings) {
  struct Case {
    std::string settings;
    std::int64_t pingInterval;
    std::int64_t pingTimeout;
    std::vector<std::string> warnings;
  };
  // These fields have 64 bits: 9223372036854775808 is one above their maximum, while 9e18 fits and
  // is accepted in exponent form as 9000000000000000000.
  const std::vector<Case> cases = {
      {"pingInterval = 1e19",
       30000,
       60,
       {"Invalid pingInterval (1e19) in the server configuration, using 30000"}},
      {"pingInterval = -1e19",
       30000,
       60,
       {"Invalid pingInterval (-1e19) in the server configuration, using 30000"}},
      {"pingInterval = 9223372036854775808",
       30000,
       60,
       {"Invalid pingInterval (9223372036854775808) in the server configuration, using 30000"}},
      {"pingInterval = 9e18", 9000000000000000000, 60, {}},
      {"pingTimeout = 1e30",
       30000,
       60,
       {"Invalid pingTimeout (1e30) in the server configuration, using 60"}},
  };
  s->randomDelay = 0;
  s->crash_check = Value("");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    conf(c.settings);
    // The last case sets only pingTimeout and expects 30000 here, so the 9e18 taken in the round
    // before must be cleared.
    s->pingInterval = 30000;
    s->pingTimeout = 60;
    s->setState("stopped");
    log->take();
    s->startSupervision();
    EXPECT_EQ(s->pingInterval, c.pingInterval);
    EXPECT_EQ(s->pingTimeout, c.pingTimeout);
    for (const std::string& w : c.warnings)
      EXPECT_TRUE(log->contains("WARNING server 7: " + w)) << w;
  }
}

}  // namespace
}  // namespace kv::test
