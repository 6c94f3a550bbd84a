// The daemon object's configuration: the keys read once by the constructor
// and loadConfig, run in-process against real files in temp directories.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <tuple>

#include "base/fs.h"
#include "base/globals.h"
#include "base/kvconfigparser.h"
#include "base/logging/logging.h"
#include "core/cabundle.h"
#include "core/kestrovane.h"
#include "core/kestrovane_keys.h"
#include "core/startup_exit.h"
#include "core/startup_paths.h"
#include "support/accounts.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/tempdir.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

using kv::test::writeFile;

// Restores the working directory and the environment variables it touches.
class EnvGuard {
 public:
  // Runs while the fixture is being constructed, before SetUp changes directory, so the recorded
  // directory is the one the test program was started in.
  EnvGuard() : cwd_(kv::fs::getcwd()) {
    for (const char* v : {"HOME", "LANG", "LC_CTYPE"}) {
      const char* x = std::getenv(v);
      // nullopt records a variable that was not set, which differs from one set to an empty
      // string. The value is copied because a later setenv or unsetenv may invalidate the pointer
      // getenv returned.
      saved_.emplace_back(v, x ? std::optional<std::string>(x) : std::nullopt);
    }
  }
  // Puts back the directory first and then each variable. The chdir result is discarded on
  // purpose, since a destructor has no way to report the failure to the test.
  ~EnvGuard() {
    (void)!chdir(cwd_.c_str());
    for (const auto& [k, v] : saved_) {
      if (v) {
        setenv(k.c_str(), v->c_str(), 1);
      } else {
        // A variable that did not exist before the test is removed again. Setting it to "" would
        // leave later tests with an empty value where there had been none.
        unsetenv(k.c_str());
      }
    }
  }

 private:
  std::string cwd_;
  // Name and former value of each variable, in the order they were read; no value means the
  // variable was unset.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Fixture with its own temp tree, two output streams and helpers that take configuration text.
// googletest builds a new object for each test, but Global is static and outlives it, which is why
// the settings are reset at both ends of a test.
class Config : public testing::Test {
 protected:
  void SetUp() override {
    // A load leaves a setting alone when its key is missing, so a value left over from an earlier
    // test would pass for a default. This reset must come before the first construct().
    Global::apply(Global::Settings{});
    fs::create_directories(tmp.sub("base"));
    // The working directory is kept apart from the base directory so that a test can tell which of
    // the two a relative path was resolved against.
    fs::create_directories(tmp.sub("cwd"));
    // A fatal failure in SetUp makes googletest skip the test body, so no test runs from an
    // unexpected directory.
    ASSERT_EQ(chdir(tmp.sub("cwd").c_str()), 0);
  }
  // Leaves the built-in settings behind for whatever test runs next in this process, including
  // tests that do not use this fixture.
  void TearDown() override { Global::apply(Global::Settings{}); }

  std::string base() const { return tmp.sub("base"); }
  std::string cwd() const { return tmp.sub("cwd"); }
  std::string conf() const { return tmp.sub("kestrovane.conf"); }

  // Main section with the required keys, then `rest` (which may open more
  // sections).
  std::string withBase(const std::string& rest = "") const {
    // The text has no section header after baseDir, so keys at the start of `rest` still belong to
    // [kestrovane]. With rest = "id = 7\n" the file ends in "baseDir = <base>\nid = 7\n".
    return "[kestrovane]\nuser = root\nbaseDir = " + base() + "\n" + rest;
  }

  // Builds the daemon object from a configuration text; fails the test on a
  // start-up exit.
  std::unique_ptr<KestrovaneDaemon> construct(const std::string& text,
                                              std::vector<std::string> extraArgs = {}) {
    // Every call overwrites the same file, so one test can build several daemon objects in turn,
    // each from its own text.
    writeFile(conf(), text);
    // The extra arguments go between the options and the action: {"-nsq"} yields "kestrovane -c
    // <conf> -nsq start".
    std::vector<std::string> argv{"/opt/kv/bin/kestrovane", "-c", conf()};
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    argv.push_back("start");
    // A refused start arrives here as an exception and not as a process exit, which is what allows
    // these tests to run in-process. Exceptions of other types pass through and are reported by
    // googletest.
    try {
      return std::make_unique<KestrovaneDaemon>(argv, out, err);
    } catch (const StartupExit& e) {
      // ADD_FAILURE marks the test as failed but does not leave it, so callers check the returned
      // pointer with ASSERT_TRUE before they dereference it.
      ADD_FAILURE() << "start-up exit " << e.status << "\nout: " << out.str()
                    << "\nerr: " << err.str();
      return nullptr;
    }
  }

  // Runs the constructor and returns the exit status it asked for (-1 when
  // it finished).
  int exitStatusOf(const std::string& text) {
    // Counterpart of construct() for texts that should be refused. The daemon object lives only
    // inside the try block, so nothing of it is left but the settings and the text in `out` and
    // `err`.
    writeFile(conf(), text);
    try {
      KestrovaneDaemon d({"/opt/kv/bin/kestrovane", "-c", conf(), "start"}, out, err);
    } catch (const StartupExit& e) {
      return e.status;
    }
    // -1 stands apart from the status 1 that the refusal tests expect, so a start that wrongly
    // succeeds cannot be taken for a refusal.
    return -1;
  }

  // A filled parser for a reload-style loadConfig call.
  std::unique_ptr<KvConfigParser> parser(const std::string& text) {
    // A second file is used so that the one named by conf(), which the constructor read, keeps its
    // content.
    const std::string path = tmp.sub("reload.conf");
    writeFile(path, text);
    auto cfg = std::make_unique<KvConfigParser>();
    // The text needs neither user nor baseDir, because loadConfig is called on a daemon object
    // that has already resolved both. Calls of the form loadConfig(*parser(...)) work because the
    // temporary pointer lives until the end of the full expression.
    cfgkeys::readStrict(*cfg, path);
    return cfg;
  }

  // Declared before envGuard, and members are destroyed in reverse order: the process has left the
  // temp tree by the time this destructor runs.
  test::TempDir tmp;
  EnvGuard envGuard;
  // Both streams collect text over all constructions in a test. A test that searches for a message
  // in a loop must clear them or look for text that differs in each round.
  std::ostringstream out, err;
};

// ------------------------------------------------------------ constructor keys

TEST_F(Config, DefaultsOfTheStartOnlyKeys) {
  // Only user and baseDir are given, so every value checked below is either a built-in default or
  // derived from those two.
  auto d = construct(withBase());
  ASSERT_TRUE(d);
  const std::string b = base();
  EXPECT_EQ(d->action, "start");
  EXPECT_EQ(Global::configFile, conf());
  EXPECT_EQ(d->uid, 0);
  EXPECT_EQ(d->gid, 0);
  EXPECT_EQ(d->user, "root");
  EXPECT_EQ(d->group, "root");
  // No webUser is configured, so the socket group is the daemon's own group.
  EXPECT_EQ(d->socketGid, 0);
  // Asked from the account database and not written as a literal, since root's home directory can
  // differ between systems.
  EXPECT_EQ(d->homeDir, homeDirOf(0));
  EXPECT_EQ(d->baseDir, b);
  EXPECT_EQ(d->daemonDir, b + "/bin");
  EXPECT_EQ(d->dataDir, b + "/data");
  EXPECT_EQ(d->jarDir, b + "/jar");
  EXPECT_EQ(d->serversDir, b + "/servers");
  // The directories are published for the lower layers and other threads.
  const auto published = Global::snapshot();
  EXPECT_EQ(published->baseDir, b);
  EXPECT_EQ(published->daemonDir, b + "/bin");
  EXPECT_EQ(published->jarDir, b + "/jar");
  EXPECT_EQ(published->serversDir, b + "/servers");
  EXPECT_EQ(Global::templatesDir, b + "/templates");
  EXPECT_EQ(d->pidFile, b + "/kestrovane.pid");
  EXPECT_EQ(d->logFile, b + "/kestrovane.log");
  EXPECT_EQ(Global::id, 1);
  EXPECT_EQ(d->logCount, 9);
  // 20 * 1024 * 1024 bytes, that is 20 MiB.
  EXPECT_EQ(d->logSize, 20971520);
  EXPECT_FALSE(d->logSyslog);
  EXPECT_EQ(d->logFacility, "daemon");
  EXPECT_TRUE(d->logSync);
  EXPECT_EQ(d->autostartDelay, 750);
  EXPECT_EQ(d->startupServerUpdate, "");
  EXPECT_FALSE(Global::allowSymlinks);
  EXPECT_TRUE(Global::skipIntegrityCheck);
  // user agent and launcher
  EXPECT_EQ(d->userAgentDir, b + "/bin");
  EXPECT_EQ(d->userAgentFile, b + "/bin/useragent");
  EXPECT_EQ(d->userAgentPath, b + "/bin/useragent");
  EXPECT_EQ(d->userAgentMinUid, 100);
  EXPECT_EQ(d->userAgentMinGid, 100);
  EXPECT_EQ(d->userAgentSuperuserPrepare, "");
  EXPECT_EQ(d->userAgentPrepare, "");
  EXPECT_EQ(d->userAgentCp, "/bin/cp");
  EXPECT_EQ(d->userAgentCpOpts, "--preserve=mode,timestamps --");
  EXPECT_EQ(d->userAgentDirCpOpts, "-r --preserve=mode,timestamps --");
  EXPECT_EQ(d->userAgentUnzip, "/usr/bin/unzip");
  EXPECT_EQ(d->userAgentUnzipOpts, "-qql");
  // Without the C++ escapes this is ^(?:\s+[^\s]+){3}\s+(.*)$. It skips three columns and captures
  // the rest of the line: from "  120  2024-01-02 10:00   my file.txt", as unzip lists an entry,
  // it takes "my file.txt" with its space.
  EXPECT_EQ(d->userAgentUnzipRe, "^(?:\\s+[^\\s]+){3}\\s+(.*)$");
  EXPECT_EQ(d->launcherDir, b + "/launcher");
  EXPECT_EQ(Global::launcher, b + "/launcher/launcher");
  // system
  EXPECT_FALSE(Global::multiuser);
  EXPECT_FALSE(Global::quotaEnabled);
  EXPECT_EQ(Global::quotaCheckScript, b + "/scripts/getquota.sh");
  // FTP
  EXPECT_TRUE(d->ftpEnabled);
  // Neither section names an address here, so the FTP address is the daemon's own default address,
  // and the announced address follows it.
  EXPECT_EQ(d->ftpIp, "127.0.0.1");
  EXPECT_EQ(d->ftpExternalIp, "127.0.0.1");
  EXPECT_EQ(d->ftpPort, 21);
  EXPECT_EQ(d->ftpNatIp, "");
  EXPECT_EQ(d->ftpPasvPorts, "");
  EXPECT_EQ(d->ftpLogLevel, "full");
  EXPECT_EQ(d->ftpPidFile, b + "/kestrovane_ftp.pid");
  EXPECT_EQ(d->ftpLogFile, b + "/kestrovane_ftp.log");
  EXPECT_FALSE(Global::ftpSeparate);
  EXPECT_EQ(d->ftpThrottle, std::make_pair(0, 0));
  EXPECT_FALSE(d->ftps);
  EXPECT_EQ(d->ftpsCertfile, b + "/ssl/ftps.pem");
  // With no key file configured the value is the base directory itself and not an empty string.
  EXPECT_EQ(d->ftpsKeyfile, b);
  EXPECT_FALSE(d->ftpsForce);
  EXPECT_FALSE(d->ftpsCompatMode);
  EXPECT_TRUE(d->ftpsRequireResume);
  // the load's console output ends with the constructor
  EXPECT_TRUE(logging::logger().handlers()->empty());
  // The whole text is compared, not searched, so any additional message printed during a default
  // load makes this test fail.
  EXPECT_EQ(out.str(), "Loading configuration from " + conf() + "\n");
  EXPECT_EQ(err.str(), "");
}

TEST_F(Config, CommandLineValuesReachTheDaemonObject) {
  // One clustered argument has to deliver all three values checked below: the two flags and log
  // level 30.
  auto d = construct(withBase(), {"-nsq"});
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->noDaemon);
  EXPECT_TRUE(d->noStart);
  EXPECT_EQ(d->logLevel, 30);
  EXPECT_FALSE(Global::isFtp);
}

TEST_F(Config, ExplicitStartOnlyKeys) {
  fs::create_directories(base() + "/bin");
  fs::create_directories(base() + "/scripts");
  // The scripts must be on disk before the constructor runs, because a preparation script that
  // does not exist is replaced by an empty string.
  writeFile(base() + "/bin/root-prepare.sh", "");
  writeFile(base() + "/scripts/prepare.sh", "");
  auto d = construct(withBase(
      "dataDir = /var/lib/kvdata/\njarDir = a/../b\npidFile = ./run/k.pid\nid = 65535\n"
      "logSize = 0\nlogCount = 3\nlogSyslog = TRUE\nlogSync = no\nautostartDelay = 5\n"
      "startupServerUpdate = both\nallowSymlinks = 1\nskipIntegrityCheck = yes\n"
      "[useragent]\nuserAgentFile = /opt/ua/agent\nuserAgentSuperuserPrepare = root-prepare.sh\n"
      "userAgentPrepare = scripts/prepare.sh\nuserAgentMinUid = abc\nuserAgentCpOpts = -p\n"
      "[launcher]\nlauncherDir = /opt/launch\nlauncherFile = run.sh\n"
      "[system]\nmultiuser = True\nquotaEnabled = true\nquotaCheckScript = /opt/kv/quota.sh\n"
      "addGroup = addgroup {GROUP}\n"));
  ASSERT_TRUE(d);
  const std::string b = base();
  // The trailing slash of the configured value is gone: directories are normalised before they are
  // stored.
  EXPECT_EQ(d->dataDir, "/var/lib/kvdata");
  // "a/../b" is joined to the base directory and reduced by its text alone; no directory "a"
  // exists below base for it to pass through.
  EXPECT_EQ(d->jarDir, b + "/b");
  EXPECT_EQ(Global::jarDir, b + "/b");
  EXPECT_EQ(Global::snapshot()->jarDir, b + "/b");
  // A leading "./" selects the working directory. A plain relative name such as "run/ftp.pid" in
  // the FtpKeys test goes below the base directory instead.
  EXPECT_EQ(d->pidFile, cwd() + "/run/k.pid");
  // 65535 is the highest ID accepted; DaemonIdRangeAndInvalidText shows 65536 being refused.
  EXPECT_EQ(Global::id, 65535);
  EXPECT_EQ(d->logSize, 0);
  EXPECT_EQ(d->logCount, 3);
  // Booleans ignore letter case: TRUE here, True for multiuser and true elsewhere all switch a
  // setting on.
  EXPECT_TRUE(d->logSyslog);
  EXPECT_FALSE(d->logSync);
  EXPECT_EQ(d->autostartDelay, 5);
  EXPECT_EQ(d->startupServerUpdate, "both");
  EXPECT_TRUE(Global::allowSymlinks);
  // "yes" is not a true value. It does not count as invalid text either, which would have kept the
  // built-in true; it reads as false and switches the check off.
  EXPECT_FALSE(Global::skipIntegrityCheck);
  EXPECT_EQ(d->userAgentFile, "/opt/ua/agent");
  EXPECT_EQ(d->userAgentPath, "/opt/ua/agent");
  // The bare name is found in the bin directory below base, while "scripts/prepare.sh", which has
  // a directory part, is found below base itself.
  EXPECT_EQ(d->userAgentSuperuserPrepare, b + "/bin/root-prepare.sh");
  EXPECT_EQ(d->userAgentPrepare, b + "/scripts/prepare.sh");
  // "abc" is not a number, so the built-in 100 remains.
  EXPECT_EQ(d->userAgentMinUid, 100);
  EXPECT_EQ(d->userAgentCpOpts, "-p");
  // The launcher is launcherDir joined with launcherFile, and an absolute launcherDir replaces the
  // one below base.
  EXPECT_EQ(Global::launcher, "/opt/launch/run.sh");
  EXPECT_TRUE(Global::multiuser);
  EXPECT_FALSE(Global::quotaEnabled);  // only the key enableQuota counts
  EXPECT_EQ(Global::quotaCheckScript, "/opt/kv/quota.sh");
  EXPECT_EQ(Global::addGroup, "addgroup {GROUP}");
}

TEST_F(Config, MissingPreparationScriptsBecomeEmpty) {
  // One script is given by bare name and one by absolute path; neither exists. Both must come out
  // empty, and the start must still go ahead.
  auto d = construct(withBase(
      "[useragent]\nuserAgentSuperuserPrepare = root-prepare.sh\n"
      "userAgentPrepare = /nonexistent/prepare.sh\n[system]\nmultiuser = on\nenableQuota = 1\n"));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->userAgentSuperuserPrepare, "");
  EXPECT_EQ(d->userAgentPrepare, "");
  // "on" reads as false, just as "yes" does.
  EXPECT_FALSE(Global::multiuser);
  EXPECT_TRUE(Global::quotaEnabled);
}

TEST_F(Config, DaemonIdRangeAndInvalidText) {
  // The texts cover zero, a negative number, the first value above the range and a number that
  // does not fit in 32 bits. The last one must be refused like the others and not be cut down to
  // some valid ID.
  for (const char* id : {"0", "-5", "65536", "99999999999"}) {
    EXPECT_EQ(exitStatusOf(withBase(std::string("id = ") + id + "\n")), 1) << id;
    // `err` is not cleared between rounds, but the message quotes the ID as it was written, so a
    // message from an earlier round cannot satisfy the search.
    EXPECT_NE(err.str().find(std::string("Invalid daemon ID \"") + id + "\""), std::string::npos);
  }
  // Text that is not a number is treated differently from a number out of range: the start goes on
  // with the built-in ID 1.
  auto d = construct(withBase("id = abc\n"));
  ASSERT_TRUE(d);
  EXPECT_EQ(Global::id, 1);
}

TEST_F(Config, BaseDirectoryResolution) {
  // The directory has to exist first, since the constructor tests baseDir for existence.
  fs::create_directories(cwd() + "/kv");
  auto rel = construct("[kestrovane]\nuser = root\nbaseDir = ./kv\n");
  ASSERT_TRUE(rel);
  EXPECT_EQ(rel->baseDir, cwd() + "/kv");

  // "~" is expanded from HOME, so pointing HOME at the temp tree turns "~/base" into base().
  // EnvGuard restores the variable afterwards.
  setenv("HOME", tmp.path().c_str(), 1);
  auto tilde = construct("[kestrovane]\nuser = root\nbaseDir = ~/base\n");
  ASSERT_TRUE(tilde);
  EXPECT_EQ(tilde->baseDir, base());

  // An empty baseDir means the home directory of the daemon's account, not $HOME: HOME still
  // points at the temp tree here, yet the expected value comes from homeDirOf(0).
  auto empty = construct("[kestrovane]\nuser = root\nbaseDir =\n");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->baseDir, kv::fs::normpath(homeDirOf(0), kv::fs::LeadingSlashes::One));

  // a regular file passes the existence test
  tmp.write("plainfile", "");
  auto file = construct("[kestrovane]\nuser = root\nbaseDir = " + tmp.sub("plainfile") + "\n");
  ASSERT_TRUE(file);
}

TEST_F(Config, MissingUserKey) {
  // Three ways to lack the key: absent, present only in another section, and present but empty.
  // All of them must end the start with status 1.
  for (const std::string& text :
       {std::string("[kestrovane]\nbaseDir = /\n"), std::string("[other]\nuser = root\n"),
        std::string("[kestrovane]\nuser =\n")}) {
    // Without clearing the stream, the message of the first round would satisfy the search in the
    // later ones.
    out.str("");
    EXPECT_EQ(exitStatusOf(text), 1) << text;
    EXPECT_NE(out.str().find("No \"user\" setting in the [kestrovane] section"), std::string::npos)
        << out.str();
  }
}

TEST_F(Config, FtpAddressesFollowTheDaemonAddresses) {
  // The announced address is picked in steps. An explicit ftpExternalIp wins; otherwise the
  // daemon's externalIp is used, but only when FTP listens on the wildcard address; otherwise the
  // listening address is announced. The third row shows a specific ftpIp being announced although
  // externalIp is set, and the last row shows `ip` serving as both when [ftp] is empty.
  struct Case {
    std::string kestrovane, ftp, listen, announced;
  } cases[] = {
      {"", "", "127.0.0.1", "127.0.0.1"},
      {"externalIp = 203.0.113.7\n", "ftpIp = 0.0.0.0\n", "0.0.0.0", "203.0.113.7"},
      {"externalIp = 203.0.113.7\n", "ftpIp = 192.0.2.10\n", "192.0.2.10", "192.0.2.10"},
      {"externalIp = 203.0.113.7\n", "ftpIp = 0.0.0.0\nftpExternalIp = 198.51.100.1\n", "0.0.0.0",
       "198.51.100.1"},
      {"ip = 10.1.1.1\n", "", "10.1.1.1", "10.1.1.1"},
  };
  for (const auto& c : cases) {
    // Each case must start from the built-in settings, because a load keeps values whose keys the
    // new text does not mention.
    Global::apply(Global::Settings{});
    // The first column lands in the main section and the second one behind the [ftp] header, so
    // the same row can set keys in both.
    auto d = construct(withBase(c.kestrovane + "[ftp]\n" + c.ftp));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->ftpIp, c.listen) << c.ftp;
    EXPECT_EQ(d->ftpExternalIp, c.announced) << c.ftp;
  }
}

TEST_F(Config, FtpKeys) {
  auto d = construct(withBase(
      "[ftp]\nenabled = false\nftpPort = 2121\nftpNatIp = 192.0.2.1\nftpPasvPorts = 50000-50100\n"
      "ftpLogLevel = basic\nftpPidFile = run/ftp.pid\nftpSeparate = true\nftpLogFile = "
      "/var/log/kvftp.log\nftpThrottleIn = 100\nftpThrottleOut = x\nftps = 1\nftpsCertfile = "
      "cert.pem\nftpsKeyfile = key.pem\nftpsForce = true\nftpsCompatMode = true\n"
      "ftpsRequireResume = false\n"));
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->ftpEnabled);
  EXPECT_EQ(d->ftpPort, 2121);
  EXPECT_EQ(d->ftpNatIp, "192.0.2.1");
  EXPECT_EQ(d->ftpPasvPorts, "50000-50100");
  EXPECT_EQ(d->ftpLogLevel, "basic");
  // A relative name without "./" is resolved below the base directory; the absolute log file two
  // lines on is taken as written.
  EXPECT_EQ(d->ftpPidFile, base() + "/run/ftp.pid");
  EXPECT_TRUE(Global::ftpSeparate);
  EXPECT_EQ(d->ftpLogFile, "/var/log/kvftp.log");
  // The pair holds the inbound limit first and the outbound limit second. "x" is not a number, so
  // the outbound one stays at its default 0.
  EXPECT_EQ(d->ftpThrottle, std::make_pair(100, 0));
  EXPECT_TRUE(d->ftps);
  EXPECT_EQ(d->ftpsCertfile, base() + "/cert.pem");
  EXPECT_EQ(d->ftpsKeyfile, base() + "/key.pem");
  EXPECT_TRUE(d->ftpsForce);
  EXPECT_TRUE(d->ftpsCompatMode);
  EXPECT_FALSE(d->ftpsRequireResume);
}

TEST_F(Config, SavedEnvironment) {
  // LANG is unset while LC_CTYPE is set but empty, because the start has to treat the two cases
  // differently.
  unsetenv("LANG");
  setenv("LC_CTYPE", "", 1);
  // A stale entry that must disappear: the constructor replaces the saved map and does not merge
  // into it.
  Global::env = {{"OLD", "x"}};
  auto d = construct(withBase());
  ASSERT_TRUE(d);
  // The missing LANG gets a default, whereas the empty LC_CTYPE is kept as empty. Because the
  // whole map is compared, "OLD" would show up here if it had survived.
  EXPECT_EQ(Global::env, (StringMap{{"LANG", "en_US.UTF-8"}, {"LC_CTYPE", ""}}));
  // The environment is read again for each daemon object, so a new value of LANG reaches the
  // second one.
  setenv("LANG", "de_DE.UTF-8", 1);
  auto d2 = construct(withBase());
  EXPECT_EQ(Global::env.at("LANG"), "de_DE.UTF-8");
}

TEST_F(Config, DaemonAccountAndItsHomeDirectory) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to create accounts";
  // The configuration below gives no baseDir. The default is "kestrovane" below the account's home
  // directory, and it has to exist before the daemon object is built.
  fs::create_directories(tmp.sub("home/kestrovane"));
  // The process ID keeps names of parallel runs apart and the modulus keeps them short: process
  // 1234567 gets "kvt34567h". The object is declared before the daemon object and is therefore
  // destroyed after it.
  test::TestAccount acc("kvt" + std::to_string(getpid() % 100000) + "h", "", -1, tmp.sub("home"));
  auto d = construct("[kestrovane]\nuser = " + acc.name() + "\nwebUser = root:users\n");
  ASSERT_TRUE(d);
  EXPECT_GT(d->uid, 0);
  EXPECT_GT(d->gid, 0);
  EXPECT_EQ(d->user, acc.name());
  EXPECT_EQ(d->group, acc.name());
  EXPECT_EQ(d->homeDir, tmp.sub("home"));
  EXPECT_EQ(d->baseDir, tmp.sub("home/kestrovane"));
  // The group part of webUser decides the socket group. The number relies on a system where the
  // group "users" has the ID 100.
  EXPECT_EQ(d->socketGid, 100);
}

TEST_F(Config, AccountsWithAWebUser) {
  auto d = construct(withBase("webUser = root:users\n"));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->socketGid, 100);
  // webUser changes the socket group only; the daemon's own group still comes from its user.
  EXPECT_EQ(d->gid, 0);
  // An empty webUser counts as no webUser, so the socket group falls back to the daemon's group.
  auto e = construct(withBase("webUser =\n"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->socketGid, e->gid);
}

// ------------------------------------------------------------ loadConfig

// Without any key every setting of the one settings list keeps its built-in
// default, except the names the load resolves: the defaults come from the
// list itself, so a setting added later is checked too.
TEST_F(Config, LoadConfigDefaultsWithoutAnyKey) {
  auto d = construct(withBase());
  ASSERT_TRUE(d);
  const Global::Settings want;
  // A copy of the settings in force, so the comparison below works on one consistent state.
  const Global::Settings got = Global::current();
  std::set<std::string> changed;
// Expanded once for each entry of the settings list, collecting the names of members that no
// longer equal their default; type and default are not needed. When a setting is added whose value
// the load derives, its name has to be added to the expected set below.
#define KV_CHANGED(type, member, def) \
  if (!(got.member == want.member)) changed.insert(#member);
  KV_GLOBAL_SETTINGS(KV_CHANGED)
#undef KV_CHANGED
  EXPECT_EQ(changed, (std::set<std::string>{"baseDir", "configFile", "configsFile", "daemonDir",
                                            "defaultConfigFile", "env", "externalIp", "jarDir",
                                            "launcher", "quotaCheckScript", "scriptsFile",
                                            "serversDir", "templatesDir"}));
  // The directories published for the lower layers.
  EXPECT_EQ(got.baseDir, base());
  EXPECT_EQ(got.daemonDir, base() + "/bin");
  EXPECT_EQ(got.jarDir, base() + "/jar");
  EXPECT_EQ(got.serversDir, base() + "/servers");
  // What the load resolved: file names below the base directory, the
  // external address following the address, the file read, the launcher
  // below the base directory, the environment of the start.
  for (auto [name, value, def] :
       {std::tuple{"defaultConfigFile", got.defaultConfigFile, want.defaultConfigFile},
        std::tuple{"scriptsFile", got.scriptsFile, want.scriptsFile},
        std::tuple{"configsFile", got.configsFile, want.configsFile},
        std::tuple{"templatesDir", got.templatesDir, want.templatesDir},
        std::tuple{"quotaCheckScript", got.quotaCheckScript, want.quotaCheckScript}})
    EXPECT_EQ(value, base() + "/" + def) << name;
  // With no externalIp key the external address is a copy of the address, here the default one.
  EXPECT_EQ(got.externalIp, want.ip);
  EXPECT_EQ(got.configFile, conf());
  EXPECT_EQ(got.launcher, std::optional<std::string>(base() + "/launcher/launcher"));
  // Only checked for not being empty, as its content depends on the environment the tests are run
  // in.
  EXPECT_FALSE(got.env.empty());
  EXPECT_TRUE(got.advanced == want.advanced);
  EXPECT_TRUE(got.docker == want.docker);
}

TEST_F(Config, DaemonWideKeyTable) {
  // Mixes valid values with ones that need trimming, conversion or correction, so that each
  // conversion rule shows up in at least one setting.
  auto d = construct(withBase(
      "ip = 10.1.1.1\nport = x25465\nmaxConnections = 0\ndatabase = mysql:host=db\n"
      "dbUser = kv\ndbPassword = s3cret\ndbCharset = latin1\ndbThreads = 4\ndbQueryTimeout = "
      "1500\n"
      "password = hunter2\nallowedIps = 10.0.0.0/8 , 192.168.1.7,,\ndaemonCheckInterval = 500\n"
      "logCommands = 10\nlogServerConsole = always\ndeleteAfterMove = yes\n"
      "requireTlsForMove = true\n"
      "singleScriptPerServer = TRUE\ntotalMemory = 16384\nname = Node 7\ntemplateSetupTimeout = "
      "30\n"
      "templatesDisabled = 1\ndefaultConfigFile = ./custom.conf\nscriptsFile = a/../s.conf\n"
      "configsFile = /etc/kv//c.conf\n[ftp]\nforbiddenFiles = \\.exe$\nftpTempPassCrypt = "
      "sha512_crypt\n"));
  ASSERT_TRUE(d);
  EXPECT_EQ(Global::ip, "10.1.1.1");
  EXPECT_EQ(Global::externalIp, "10.1.1.1");
  EXPECT_EQ(Global::port, 25465);
  // Zero is accepted for this limit and stored as it is, unlike the settings in
  // UnworkableValuesKeepTheCurrentValueWithAWarning.
  EXPECT_EQ(Global::maxConnections, 0);
  EXPECT_EQ(Global::dbString, "mysql:host=db");
  EXPECT_EQ(Global::dbUser, "kv");
  EXPECT_EQ(Global::dbPassword, "s3cret");
  EXPECT_EQ(Global::dbCharset, "latin1");
  EXPECT_EQ(Global::dbThreads, 4);
  // The key is in milliseconds and the setting in whole seconds: 1500 / 1000 gives 1, with the
  // fraction dropped.
  EXPECT_EQ(Global::dbQueryTimeout, 1);
  EXPECT_EQ(Global::password, "hunter2");
  ASSERT_TRUE(Global::allowedIps.has_value());
  // The text splits into four pieces at its commas. Spaces around a piece are trimmed and the two
  // empty pieces at the end are dropped, which leaves the network and the single address.
  ASSERT_EQ(Global::allowedIps->size(), 2u);
  EXPECT_TRUE((*Global::allowedIps)[0].contains("10.1.2.3"));
  EXPECT_TRUE((*Global::allowedIps)[1].contains("192.168.1.7"));
  // Neither entry may match an address outside it, so a single address is not widened to a larger
  // network.
  for (const auto& n : *Global::allowedIps) EXPECT_FALSE(n.contains("172.16.0.1"));
  // 500 is below the lower bound and is raised to 2000.
  EXPECT_EQ(Global::daemonCheckInterval, 2000);
  // 10 switches the setting on just as 1 does, while the "yes" given for deleteAfterMove reads as
  // false.
  EXPECT_TRUE(Global::logCommands);
  EXPECT_EQ(Global::logServerConsole, "always");
  EXPECT_FALSE(Global::deleteAfterMove);
  EXPECT_TRUE(Global::requireTlsForMove);
  EXPECT_TRUE(Global::singleScriptPerServer);
  // The key is called totalMemory, but the setting is called memory; [minecraft] has a separate
  // key named memory that sets advanced.defaultRam.
  EXPECT_EQ(Global::memory, 16384);
  EXPECT_EQ(Global::name, "Node 7");
  EXPECT_EQ(Global::templateSetupTimeout, 30);
  EXPECT_TRUE(Global::templatesDisabled);
  // The three file names show the three rules: "./" goes below the working directory, a plain
  // relative name below base, and an absolute path stays in place with its double slash reduced to
  // one.
  EXPECT_EQ(Global::defaultConfigFile, cwd() + "/custom.conf");
  EXPECT_EQ(Global::scriptsFile, base() + "/s.conf");
  EXPECT_EQ(Global::configsFile, "/etc/kv/c.conf");
  EXPECT_EQ(Global::forbiddenFiles, "\\.exe$");
  EXPECT_EQ(Global::ftpTempPassCrypt, "sha512_crypt");
  // The password is never written anywhere during the load.
  EXPECT_EQ(out.str().find("hunter2"), std::string::npos);
  EXPECT_EQ(err.str().find("hunter2"), std::string::npos);
}

TEST_F(Config, ReloadKeepsRemovedKeysExceptAllowedIpsAndExternalIp) {
  auto d =
      construct(withBase("ip = 10.1.1.1\nport = 4000\nallowedIps = 10.0.0.0/8\nname = A\n"
                         "scriptsFile = s.conf\n[minecraft]\nmemory = 2048\n"));
  ASSERT_TRUE(d);
  EXPECT_TRUE(Global::allowedIps.has_value());
  // The new text holds a single key. All settings checked below were set by the first load and are
  // now missing from the file.
  d->loadConfig(*parser("[kestrovane]\nip = 10.1.1.2\n"));
  EXPECT_EQ(Global::ip, "10.1.1.2");
  // externalIp is worked out again on each load: with its key missing it follows the new address
  // and does not keep the old one.
  EXPECT_EQ(Global::externalIp, "10.1.1.2");
  EXPECT_EQ(Global::port, 4000);
  EXPECT_EQ(Global::name, "A");
  EXPECT_EQ(Global::scriptsFile, base() + "/s.conf");
  EXPECT_EQ(Global::advanced.defaultRam, 2048);
  // A removed allowedIps key clears the list to "no value", so the earlier restriction does not
  // linger after the operator deletes it.
  EXPECT_FALSE(Global::allowedIps.has_value());
  // A key that is present but empty is a value of its own: externalIp becomes empty although `ip`
  // still has one to follow.
  d->loadConfig(*parser("[kestrovane]\nexternalIp =\n"));
  EXPECT_EQ(Global::externalIp, "");
  // the workers' snapshot follows the reload
  EXPECT_EQ(Global::snapshot()->port, 4000);
  EXPECT_EQ(Global::snapshot()->externalIp, "");
}

TEST_F(Config, AllowedIpsWithoutAValidNetworkAdmitsNobody) {
  auto d = construct(withBase());
  ASSERT_TRUE(d);
  // Capturing starts after construction so that only messages of the reload are seen.
  test::ScopedCapture log;
  // The first entry has host bits set beyond its /8 prefix and is rejected for that; the second is
  // not an address at all.
  d->loadConfig(*parser("[kestrovane]\nallowedIps = 10.0.0.1/8, nonsense\n"));
  // The list is present but empty, which is not the same as no list. If rejecting each entry led
  // to "no value", a typing error would lift the restriction altogether.
  ASSERT_TRUE(Global::allowedIps.has_value());
  EXPECT_TRUE(Global::allowedIps->empty());
  EXPECT_TRUE(log.has("DEBUG Invalid value for allowedIps (10.0.0.1/8)"));
  EXPECT_TRUE(
      log.has("WARNING Configuration value allowedIps holds no valid network: no control "
              "connection will be admitted"));
  // Here the value itself is empty, and that counts as no list, the same as a missing key.
  d->loadConfig(*parser("[kestrovane]\nallowedIps =\n"));
  EXPECT_FALSE(Global::allowedIps.has_value());
}

TEST_F(Config, QueryTimeoutIsWholeSecondsFromOneToAnHour) {
  auto d = construct(withBase());
  ASSERT_TRUE(d);
  // The bounds are checked on the milliseconds, before the division. 2500 becomes 2 silently, 999
  // is raised to 1 with a warning, and 3600999 warns although 3600999 / 1000 is already 3600.
  // "abc" expects 1, the value in force from the row before it. 2147484000 exceeds the largest
  // signed 32-bit number by 353, so a narrower type would turn it negative and pick the wrong
  // bound.
  struct Case {
    std::string value;
    int want;
    bool warned;
  } cases[] = {
      {"2500", 2, false},
      {"1000", 1, false},
      {"999", 1, true},
      {"-1", 1, true},
      {"abc", 1, false},
      {"3600000", 3600, false},
      {"3600999", 3600, true},
      {"3601000", 3600, true},
      {"2147484000", 3600, true},
      {"5000000000", 3600, true},
      {"9223372036854775807", 3600, true},
      {"60000", 60, false},
  };
  for (const auto& c : cases) {
    // A new capture for each row, so a warning raised by an earlier row is not counted again.
    test::ScopedCapture log;
    d->loadConfig(*parser("[kestrovane]\ndbQueryTimeout = " + c.value + "\n"));
    EXPECT_EQ(Global::dbQueryTimeout, c.want) << c.value;
    bool warned = false;
    for (const auto& l : log.lines())
      if (l.rfind("WARNING ", 0) == 0 && l.find("dbQueryTimeout") != std::string::npos)
        warned = true;
    EXPECT_EQ(warned, c.warned) << c.value;
  }
  // With the key missing, the 60 seconds from the last row stay in force.
  d->loadConfig(*parser("[kestrovane]\n"));
  EXPECT_EQ(Global::dbQueryTimeout, 60);
}

TEST_F(Config, CheckIntervalAndQuotaDelayLowerBounds) {
  auto d = construct(withBase("daemonCheckInterval = 30000\n[system]\nquotaCheckDelay = 45\n"));
  ASSERT_TRUE(d);
  EXPECT_EQ(Global::daemonCheckInterval, 30000);
  EXPECT_EQ(Global::quotaCheckDelay, 45);
  // Text that is not a number keeps the current values. Both were set away from the bounds first,
  // so a fallback to the lower bound would be noticed.
  d->loadConfig(*parser("[kestrovane]\ndaemonCheckInterval = x\n[system]\nquotaCheckDelay = x\n"));
  EXPECT_EQ(Global::daemonCheckInterval, 30000);
  EXPECT_EQ(Global::quotaCheckDelay, 45);
  // 2000 is the lowest check interval and passes unchanged; a quota delay of 0 is raised to 1.
  d->loadConfig(
      *parser("[kestrovane]\ndaemonCheckInterval = 2000\n[system]\nquotaCheckDelay = 0\n"));
  EXPECT_EQ(Global::daemonCheckInterval, 2000);
  EXPECT_EQ(Global::quotaCheckDelay, 1);
  d->loadConfig(
      *parser("[kestrovane]\ndaemonCheckInterval = 1\n[system]\nquotaCheckDelay = -10\n"));
  EXPECT_EQ(Global::daemonCheckInterval, 2000);
  EXPECT_EQ(Global::quotaCheckDelay, 1);
}

TEST_F(Config, UnworkableValuesKeepTheCurrentValueWithAWarning) {
  auto d = construct(withBase());
  ASSERT_TRUE(d);
  // `setting` is a function because the value has to be read after the reload, not when the table
  // is built. `kept` is the built-in default, and it can be repeated for several rows of the same
  // key because a rejected value never replaces it.
  struct Case {
    std::string section, key, value;
    std::function<int()> setting;
    int kept;
  } cases[] = {
      {"system", "quotaBlockSize", "0", [] { return Global::quotaBlockSize; }, 1024},
      {"system", "quotaBlockSize", "-512", [] { return Global::quotaBlockSize; }, 1024},
      {"kestrovane", "dbThreads", "0", [] { return Global::dbThreads; }, 1},
      {"advanced", "readStdoutBytes", "0", [] { return Global::advanced.readStdoutBytes; }, 2048},
      {"advanced", "writeStdinBytes", "-1", [] { return Global::advanced.writeStdinBytes; }, 2048},
      {"advanced", "readClientBytes", "0", [] { return Global::advanced.readClientBytes; }, 2048},
      {"advanced", "serverCmdQueueLimit", "0", [] { return Global::advanced.serverCmdQueueLimit; },
       1000},
      {"advanced", "serverStopWaitTime", "0", [] { return Global::advanced.serverStopWaitTime; },
       2000},
      {"advanced", "backupTimerIval", "0", [] { return Global::advanced.backupTimerIval; }, 1000},
      {"advanced", "downloadCheckTimerIval", "-5", [] { return Global::advanced.dlCheckTimerIval; },
       2000},
      {"advanced", "serverTermWaitTime", "-1", [] { return Global::advanced.serverTermWaitTime; },
       60000},
      {"advanced", "serverStopRetries", "-1", [] { return Global::advanced.serverStopRetries; },
       30},
      {"advanced", "cfgMaxForceSettings", "3", [] { return Global::advanced.cfgMaxForceSettings; },
       20},
      {"kestrovane", "varExpandRecursion", "0", [] { return Global::advanced.varExpandRecursion; },
       2},
      // A port outside 1..65535 must not wrap round to another port.
      {"kestrovane", "port", "0", [] { return Global::port; }, 25465},
      {"kestrovane", "port", "-1", [] { return Global::port; }, 25465},
      {"kestrovane", "port", "65536", [] { return Global::port; }, 25465},
      {"kestrovane", "port", "70000", [] { return Global::port; }, 25465},
      {"kestrovane", "port", "4294967297", [] { return Global::port; }, 25465},
  };
  // Unlike the bounds in the previous test, these values are dropped and not raised to the nearest
  // valid one. The port rows would otherwise wrap: in 16 bits 70000 becomes 4464, and in 32 bits
  // 4294967297 becomes 1, both valid ports.
  for (const auto& c : cases) {
    test::ScopedCapture log;
    d->loadConfig(*parser("[" + c.section + "]\n" + c.key + " = " + c.value + "\n"));
    EXPECT_EQ(c.setting(), c.kept) << c.key << " = " << c.value;
    // Searches for the key name in a warning and not for the full wording, so the message may be
    // rephrased as long as it tells the operator which key was ignored.
    bool named = false;
    for (const auto& l : log.lines())
      if (l.rfind("WARNING ", 0) == 0 && l.find(c.key) != std::string::npos) named = true;
    EXPECT_TRUE(named) << c.key;
  }
  // The least workable values themselves are accepted without a word.
  test::ScopedCapture log;
  // Each value sits on the edge of its range: 4 is accepted for cfgMaxForceSettings where 3 was
  // refused above, and zero is allowed for the retries and the termination wait.
  d->loadConfig(
      *parser("[advanced]\nserverStopRetries = 0\nreadStdoutBytes = 1\n"
              "serverTermWaitTime = 0\ncfgMaxForceSettings = 4\n[system]\nquotaBlockSize = 1\n"));
  EXPECT_EQ(Global::advanced.serverStopRetries, 0);
  EXPECT_EQ(Global::advanced.readStdoutBytes, 1);
  EXPECT_EQ(Global::advanced.cfgMaxForceSettings, 4);
  EXPECT_EQ(Global::quotaBlockSize, 1);
  d->loadConfig(*parser("[kestrovane]\nport = 65535\n"));
  EXPECT_EQ(Global::port, 65535);
  d->loadConfig(*parser("[kestrovane]\nport = 1\n"));
  EXPECT_EQ(Global::port, 1);
  // One capture spans the three loads above. The call to front() sits in the failure message,
  // which googletest evaluates only if the check fails, so it never runs on an empty list.
  EXPECT_TRUE(log.lines().empty()) << log.lines().front();
}

TEST_F(Config, NetworkAndDownloadKeys) {
  // These keys stand in the main section although their settings live in the `advanced` record.
  auto d = construct(withBase(
      "tcpKeepAlive = false\ntcpKeepAliveIdle = 30\ntcpTimeout = 0.5\nvarMatch = <([A-Z]+)>\n"
      "varExpandRecursion = 3\ndownloadTimeout = 60\ndownloadUserAgent = UA\n"
      "downloadAddVersionInfo = 0\nsecureDownloads = false\ncaBundle = AUTO\n"
      "downloadCookieTimeout = 10\n"));
  ASSERT_TRUE(d);
  const auto& a = Global::advanced;
  EXPECT_FALSE(a.tcpKeepAlive);
  // Turning keep-alive off for control connections leaves the separate FTP setting untouched.
  EXPECT_TRUE(a.ftpTcpKeepAlive);
  EXPECT_EQ(a.tcpKeepAliveIdle, 30);
  EXPECT_DOUBLE_EQ(a.tcpTimeout, 0.5);
  EXPECT_EQ(a.varMatch, "<([A-Z]+)>");
  EXPECT_EQ(a.varExpandRecursion, 3);
  EXPECT_EQ(a.downloadTimeout, 60);
  EXPECT_EQ(a.downloadUserAgent, "UA");
  EXPECT_FALSE(a.downloadAddVersionInfo);
  EXPECT_FALSE(a.secureDownloads);
  EXPECT_EQ(a.caBundle, "AUTO");  // only "auto" exactly is resolved
  EXPECT_EQ(a.downloadCookieTimeout, 10);

  d->loadConfig(*parser("[kestrovane]\ntcpTimeout = abc\ncaBundle = /nonexistent/ca.pem\n"));
  // A value that is not a number keeps the 0.5 from the first load.
  EXPECT_DOUBLE_EQ(Global::advanced.tcpTimeout, 0.5);
  EXPECT_EQ(Global::advanced.caBundle, "/nonexistent/ca.pem");
  d->loadConfig(*parser("[kestrovane]\ntcpTimeout = -1\n"));
  // A negative timeout is stored as given, with no lower bound applied.
  EXPECT_DOUBLE_EQ(Global::advanced.tcpTimeout, -1);
  EXPECT_EQ(Global::advanced.caBundle, "/nonexistent/ca.pem");
}

TEST_F(Config, CaBundleIsNotProbedAtLoadButOnFirstUse) {
  int probes = 0;
  // Installed before the daemon object is built, so a probe during the load would be counted. The
  // function holds a reference to a local variable and must be taken out again before the test
  // returns.
  Global::setCaBundleProbe([&probes] {
    ++probes;
    return std::optional<std::string>("/etc/ssl/probed.pem");
  });
  auto d = construct(withBase());
  ASSERT_TRUE(d);
  EXPECT_EQ(probes, 0);
  EXPECT_EQ(Global::advanced.caBundle, "auto");  // the setting as written
  test::ScopedCapture log;
  // Asking for the bundle is what triggers the probe; the setting itself keeps the word "auto".
  EXPECT_EQ(Global::caBundle(), "/etc/ssl/probed.pem");
  EXPECT_TRUE(log.has("DEBUG Auto-detected CA bundle path: /etc/ssl/probed.pem"));
  d->loadConfig(*parser("[kestrovane]\n"));
  EXPECT_EQ(Global::caBundle(), "/etc/ssl/probed.pem");
  EXPECT_EQ(probes, 1);  // kept across a reload that keeps "auto"
  d->loadConfig(*parser("[kestrovane]\ncaBundle =\n"));
  // An empty value is answered as it stands, without looking for a bundle.
  EXPECT_EQ(Global::caBundle(), "");
  d->loadConfig(*parser("[kestrovane]\ncaBundle = auto\n"));
  // Going back to "auto" must give the probed path again and not the empty value in between. The
  // number of probes is left open here.
  EXPECT_EQ(Global::caBundle(), "/etc/ssl/probed.pem");
  Global::setCaBundleProbe(nullptr);
}

TEST_F(Config, CaBundleAutoFindsTheSystemBundle) {
  // Uses the real probe in place of a counting one, so the outcome depends on the machine running
  // the test.
  installCaBundleProbe();
  auto d = construct(withBase());
  ASSERT_TRUE(d);
  // The exact path is only expected where this bundle is readable and the other well-known
  // location does not exist; elsewhere another file could rightly be found first.
  const bool systemBundle = access("/etc/ssl/certs/ca-certificates.crt", R_OK) == 0 &&
                            access("/etc/pki/tls/certs/ca-bundle.crt", F_OK) != 0;
  if (systemBundle) {
    EXPECT_EQ(Global::caBundle(), "/etc/ssl/certs/ca-certificates.crt");
  }
  // Holds on every machine: even where no bundle is found, the word "auto" must not reach a caller
  // as if it were a path.
  EXPECT_NE(Global::caBundle(), "auto");
  d->loadConfig(*parser("[kestrovane]\ncaBundle = /nonexistent/ca.pem\n"));
  EXPECT_EQ(Global::caBundle(), "/nonexistent/ca.pem");  // the operator's, untested
  Global::setCaBundleProbe(nullptr);
}

TEST_F(Config, ServerDefaultsBackupAndSystemCommands) {
  // Placeholders such as {WORLD}, {ID} and {FILE} must come through the load unexpanded, since the
  // values checked below are the texts as written.
  auto d = construct(withBase(
      "[minecraft]\nmemory = 2048\njava = /opt/java/bin/java\njar = server.jar\neulaFile = e.txt\n"
      "eulaContent = eula=TRUE\n[backup]\ncommand = /bin/tar cf {WORLD}.tar {WORLD}\n"
      "commandWin = ignored\npackFile = p.zip\ntempFtpUser = tmp{ID}\n[system]\nuserFormat = "
      "srv{ID}\n"
      "groupFormat = {USER}-g{ID}\nquotaBlockSize = 4096\npackCmd = pack {FILE}\nunpackCmd = "
      "unpack "
      "{FILE}\nfileFilter = [/]\n"));
  ASSERT_TRUE(d);
  const auto& a = Global::advanced;
  EXPECT_EQ(a.defaultRam, 2048);
  EXPECT_EQ(a.defaultJava, "/opt/java/bin/java");
  EXPECT_EQ(a.defaultJar, "server.jar");
  EXPECT_EQ(a.minecraftEulaFile, "e.txt");
  // The value contains an equals sign itself: the line is split at the first one, and the
  // remainder is kept whole.
  EXPECT_EQ(a.minecraftEulaContent, "eula=TRUE");
  EXPECT_EQ(Global::backupCmd, "/bin/tar cf {WORLD}.tar {WORLD}");
  EXPECT_EQ(Global::packFile, "p.zip");
  EXPECT_EQ(Global::tempFtpUser, "tmp{ID}");
  EXPECT_EQ(Global::userFormat, "srv{ID}");
  EXPECT_EQ(Global::groupFormat, "{USER}-g{ID}");
  EXPECT_EQ(Global::quotaBlockSize, 4096);
  EXPECT_EQ(Global::packCmd, "pack {FILE}");
  EXPECT_EQ(Global::unpackCmd, "unpack {FILE}");
  EXPECT_EQ(Global::fileFilter, "[/]");
  // The section is present but holds only commandWin, which must not replace the backup command
  // set before.
  d->loadConfig(*parser("[backup]\ncommandWin = ignored\n"));
  EXPECT_EQ(Global::backupCmd, "/bin/tar cf {WORLD}.tar {WORLD}");
  EXPECT_EQ(Global::advanced.defaultRam, 2048);
}

TEST_F(Config, AdvancedKeysAndTheirRenames) {
  // Several keys have longer names than the settings they fill, for example downloadCheckTimerIval
  // for dlCheckTimerIval and callbackServerPlayerConnected for cbServerPlrConn.
  auto d = construct(withBase(
      "[advanced]\nrandomDelayAdd = 0\ndownloadCheckTimerIval = 500\ndefaultServerDaemonId = 2\n"
      "serverStopRetries = 0\nserverConsoleDateFormat = %H:%M\ndefaultServerWorld = w\n"
      "defaultServerIp = 10.0.0.1\ncfgMaxParamSections = 1\ncfgMaxParams = 5\n"
      "callbackServerStart = /opt/cb/start\ncallbackServerLogLine =\n"
      "callbackServerChatMessage = /c\ncallbackServerPlayerConnected = /p\n"
      "callbackServerPlayerDisconnected = /q\ncallbackServerStop = /s\n"));
  ASSERT_TRUE(d);
  const auto& a = Global::advanced;
  EXPECT_EQ(a.randomDelayAdd, 0);
  EXPECT_EQ(a.dlCheckTimerIval, 500);
  EXPECT_EQ(a.defaultServerDmnId, 2);
  EXPECT_EQ(a.serverStopRetries, 0);
  // Percent signs are plain text to the parser and are not treated as references to other keys.
  EXPECT_EQ(a.serverConsoleDateFmt, "%H:%M");
  EXPECT_EQ(a.defaultServerWorld, "w");
  EXPECT_EQ(a.defaultServerIp, "10.0.0.1");
  EXPECT_EQ(a.cfgMaxParamSections, 1);
  EXPECT_EQ(a.cfgMaxParams, 5);
  EXPECT_EQ(a.cbServerStart, "/opt/cb/start");
  EXPECT_EQ(a.cbServerLogLine, "");
  EXPECT_EQ(a.cbServerChatMsg, "/c");
  EXPECT_EQ(a.cbServerPlrConn, "/p");
  EXPECT_EQ(a.cbServerPlrDisc, "/q");
  EXPECT_EQ(a.cbServerStop, "/s");
  // keys spelt like their settings are not read
  d->loadConfig(
      *parser("[advanced]\ndlCheckTimerIval = 9\ncbServerStart = /x\nserverStopRetries = abc\n"));
  // The 500 from the first load stays, because "dlCheckTimerIval" is not a key name.
  EXPECT_EQ(Global::advanced.dlCheckTimerIval, 500);
  EXPECT_EQ(Global::advanced.cbServerStart, "/opt/cb/start");
  // "abc" keeps the current 0 and does not bring back the built-in 30.
  EXPECT_EQ(Global::advanced.serverStopRetries, 0);
}

TEST_F(Config, ContainersNeedMultiUserMode) {
  // Set up before construction, because the expected warnings are raised while the constructor
  // loads the file.
  test::ScopedCapture log;
  auto d = construct(withBase("[docker]\nenabled = true\nimage = other\nmemoryAdd = bad\n"));
  ASSERT_TRUE(d);
  EXPECT_FALSE(Global::docker.enabled);
  // Without multi-user mode the rest of the section is not read: the image stays at its default,
  // and the bad memoryAdd is not complained about in the exact list of messages below.
  EXPECT_EQ(Global::docker.image, "java:jre");
  EXPECT_EQ(Global::docker.memoryAdd, 128);
  EXPECT_EQ(
      log.lines(),
      (std::vector<std::string>{
          "WARNING DOCKER: The daemon needs to run in multiuser mode for Docker support to work.",
          "WARNING DOCKER: See the \"multiuser\" setting in the kestrovane.conf"}));
}

TEST_F(Config, ContainerKeysInMultiUserMode) {
  // multiuser is switched on in the same file, which is enough for the container section to be
  // read.
  auto d = construct(withBase(
      "[system]\nmultiuser = 1\n[docker]\nenabled = true\nuser = du\ngroup = dg\ndocker = /bin/d\n"
      "image = img:1\nmemoryAdd = 256\ncpuFactor = 0.5\nmaskIp = no\nvolumeFormat = -v %s:%s:%s\n"
      "envFormat = -e %s=%s\nmounts = /a:/b\narguments = --x\ncommand = run {DOCKER_IMAGE}\n"
      "stopCommand = s\nkillCommand = k\npidCommand = p\noverride = image,command\ncleanup = true\n"
      "cleanupCommand = c\n"));
  ASSERT_TRUE(d);
  const auto& k = Global::docker;
  EXPECT_TRUE(k.enabled);
  EXPECT_EQ(k.user, "du");
  EXPECT_EQ(k.group, "dg");
  EXPECT_EQ(k.docker, "/bin/d");
  EXPECT_EQ(k.image, "img:1");
  EXPECT_EQ(k.memoryAdd, 256);
  EXPECT_DOUBLE_EQ(k.cpuFactor, 0.5);
  EXPECT_FALSE(k.maskIp);
  EXPECT_EQ(k.volumeFormat, "-v %s:%s:%s");
  // The value has an equals sign of its own, and the %s markers are stored without being filled
  // in.
  EXPECT_EQ(k.envFormat, "-e %s=%s");
  EXPECT_EQ(k.mounts, "/a:/b");
  EXPECT_EQ(k.arguments, "--x");
  EXPECT_EQ(k.command, "run {DOCKER_IMAGE}");
  EXPECT_EQ(k.stopCommand, "s");
  EXPECT_EQ(k.killCommand, "k");
  EXPECT_EQ(k.pidCommand, "p");
  EXPECT_EQ(k.override, (std::vector<std::string>{"image", "command"}));
  EXPECT_TRUE(k.cleanup);
  EXPECT_EQ(k.cleanupCommand, "c");

  // This text has no [system] section. Multi-user mode stays on from the first load, so the
  // container section is still accepted.
  d->loadConfig(*parser("[docker]\nenabled = true\noverride =\n"));
  // Splitting an empty text at commas gives one empty name, so the list holds one element and is
  // not empty.
  EXPECT_EQ(Global::docker.override, (std::vector<std::string>{""}));
  EXPECT_EQ(Global::docker.image, "img:1");
  // switched off: the other values stay from the previous load
  d->loadConfig(*parser("[docker]\nenabled = false\nimage = new\n"));
  EXPECT_FALSE(Global::docker.enabled);
  EXPECT_EQ(Global::docker.image, "img:1");
  // unusable sizes keep their values
  test::ScopedCapture log;
  // A negative memory addition and a CPU factor of zero are each refused with one message, hence
  // the two log lines expected below.
  d->loadConfig(*parser("[docker]\nenabled = 1\nmemoryAdd = -1\ncpuFactor = 0\n"));
  EXPECT_EQ(Global::docker.memoryAdd, 256);
  EXPECT_DOUBLE_EQ(Global::docker.cpuFactor, 0.5);
  EXPECT_EQ(log.lines().size(), 2u);
}

TEST_F(Config, AnErrorWhileReadingAppliesNothing) {
  auto d = construct(withBase("port = 4000\n"));
  ASSERT_TRUE(d);
  // The text pairs a valid new port with a path that will fail, so a load that applied keys one by
  // one would leave port 5000 behind.
  auto cfg = parser("[kestrovane]\nport = 5000\nscriptsFile = ./s.conf\n");
  // With the working directory gone, "./s.conf" cannot be resolved.
  fs::create_directories(tmp.sub("gone"));
  ASSERT_EQ(chdir(tmp.sub("gone").c_str()), 0);
  // On Linux a process may remove its own working directory; after that, asking for the current
  // directory fails. EnvGuard returns to the original directory by its stored path.
  fs::remove(tmp.sub("gone"));
  EXPECT_THROW(d->loadConfig(*cfg), std::exception);
  // Both the settings and the snapshot still show the old port, so new values take effect only
  // once the whole file has been read.
  EXPECT_EQ(Global::port, 4000);
  EXPECT_EQ(Global::snapshot()->port, 4000);
}

// ------------------------------------------------------------ the sample file

// The sample documents every key with its built-in default: un-commenting
// all of its "#key = value" lines must change nothing.
TEST_F(Config, SampleFileShowsTheBuiltInDefaults) {
  std::ifstream in(std::string(KV_SOURCE_DIR) + "/kestrovane.conf");
  ASSERT_TRUE(in) << "sample kestrovane.conf missing";
  std::string text, line;
  // Matches a "#" directly followed by a key name: "#port = 25465" becomes "port = 25465", while
  // prose written as "# text" is left as a comment.
  const std::regex keyLine("^#([A-Za-z]+ *=.*)$");
  std::smatch m;
  int keys = 0;
  while (std::getline(in, line)) {
    if (std::regex_match(line, m, keyLine)) {
      // The match results point into `line`, so they must not be used again after this assignment.
      line = m[1];
      ++keys;
    }
    // The accounts named in the sample need not exist on the test machine, so both keys are set to
    // root, as in withBase(): "user = kestrovane" turns into "user = root". This comes after the
    // un-commenting so that it also catches lines that were commented out.
    if (line.rfind("user = kestrovane", 0) == 0 || line.rfind("webUser =", 0) == 0) {
      line = line.substr(0, line.find('=')) + "= root";
    } else if (line.rfind("baseDir =", 0) == 0) {
      // The base directory must exist, and must be the same as in the plain load, or every path
      // derived from it would differ.
      line = "baseDir = " + base();
    }
    text += line + "\n";
  }
  // Guards against an expression that matches next to nothing, in which case the comparison would
  // pass without testing the sample.
  EXPECT_GT(keys, 150);
  // Read the docker section as well: it is only read while enabled.
  text = std::regex_replace(text, std::regex("\n#?enabled = false\n#?user = docker"),
                            "\nenabled = true\nuser = docker");
  // The container section also needs multi-user mode. The plain configuration below turns on the
  // same two switches, so they do not count as differences.
  text = std::regex_replace(text, std::regex("\nmultiuser = false\n"), "\nmultiuser = true\n");

  auto plain = construct(withBase("[system]\nmultiuser = true\n[docker]\nenabled = true\n"));
  ASSERT_TRUE(plain);
  const Global::Settings want = Global::current();
  KestrovaneDaemon& p = *plain;
  // The second load must start from the built-in settings, so that what it yields comes from the
  // sample and not from the load before. `want` is a copy and is not affected.
  Global::apply(Global::Settings{});
  auto sample = construct(text);
  ASSERT_TRUE(sample);
  const Global::Settings got = Global::current();
  KestrovaneDaemon& s = *sample;

// Checks each entry of the settings list and prints the member's name on a mismatch. fileFilter is
// left out because the sample has to write it in another form, which is compared separately below.
#define KV_SAME_SETTING(type, member, def)             \
  if (std::string(#member) != "fileFilter") {          \
    EXPECT_TRUE(got.member == want.member) << #member; \
  }
  KV_GLOBAL_SETTINGS(KV_SAME_SETTING)
#undef KV_SAME_SETTING
  // The sample writes the NUL of the file-name filter as \x00.
  EXPECT_EQ(std::regex_replace(got.fileFilter, std::regex("\\\\x00"), std::string(1, '\0')),
            want.fileFilter);

  // The two records compare as wholes; a field that differs is named by
  // the test of the key that sets it.
  EXPECT_TRUE(got.advanced == want.advanced);
  EXPECT_TRUE(got.docker == want.docker);
  // If the text substitution had missed, the container section would have been skipped and its
  // keys would not have been tested.
  EXPECT_TRUE(got.docker.enabled);

// Compares one field of the two daemon objects and prints its name on a mismatch. These fields are
// not part of the settings list, so a new start-only field is covered only after a line for it is
// added here.
#define KV_SAME(field) EXPECT_TRUE(s.field == p.field) << #field
  KV_SAME(daemonDir);
  KV_SAME(dataDir);
  KV_SAME(jarDir);
  KV_SAME(serversDir);
  KV_SAME(pidFile);
  KV_SAME(logFile);
  KV_SAME(logCount);
  KV_SAME(logSize);
  KV_SAME(logSyslog);
  KV_SAME(logFacility);
  KV_SAME(logSync);
  KV_SAME(autostartDelay);
  KV_SAME(startupServerUpdate);
  KV_SAME(userAgentDir);
  KV_SAME(userAgentFile);
  KV_SAME(userAgentMinUid);
  KV_SAME(userAgentMinGid);
  KV_SAME(userAgentSuperuserPrepare);
  KV_SAME(userAgentPrepare);
  KV_SAME(userAgentCp);
  KV_SAME(userAgentCpOpts);
  KV_SAME(userAgentDirCpOpts);
  KV_SAME(userAgentUnzip);
  KV_SAME(userAgentUnzipOpts);
  KV_SAME(userAgentUnzipRe);
  KV_SAME(userAgentPath);
  KV_SAME(launcherDir);
  KV_SAME(launcherFile);
  KV_SAME(ftpEnabled);
  KV_SAME(ftpIp);
  KV_SAME(ftpExternalIp);
  KV_SAME(ftpPort);
  KV_SAME(ftpNatIp);
  KV_SAME(ftpPasvPorts);
  KV_SAME(ftpLogLevel);
  KV_SAME(ftpPidFile);
  KV_SAME(ftpLogFile);
  KV_SAME(ftpThrottle);
  KV_SAME(ftps);
  KV_SAME(ftpsCertfile);
  KV_SAME(ftpsKeyfile);
  KV_SAME(ftpsForce);
  KV_SAME(ftpsCompatMode);
  KV_SAME(ftpsRequireResume);
#undef KV_SAME
}

}  // namespace
}  // namespace kv
