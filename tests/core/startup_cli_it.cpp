// Runs the real daemon binary: command line, configuration search and the
// fatal errors of the configuration load, as the process shows them.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/accounts.h"
#include "support/files.h"
#include "support/tempdir.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

// The built binary; tests that depend on where the program lies run Layout's copy instead.
const std::string kBinary = std::string(KV_BINARY_DIR) + "/kestrovane";
const std::string kBanner = "Kestrovane 2.2.1 - Minecraft Server Manager Daemon\n";
// Has no line break at its end, because the texts built from it continue differently:
// kActionMessage adds two, the option errors add two and then the error line.
const std::string kUsage =
    "Usage: kestrovane [options] "
    "start/stop/restart/set_permissions/start_ftp/stop_ftp/restart_ftp";
const std::string kActionMessage =
    "Please specify an action (start, stop, restart, set_permissions, start_ftp, stop_ftp, "
    "restart_ftp).\nFor help run \"./kestrovane --help\"\n\n\n" +
    kUsage + "\n\n";

using kv::test::writeFile;

// A daemon layout in a temp directory: a copy of the binary in root/bin, a
// base directory, and an empty directory to start from.
class Layout {
 public:
  // The binary is copied because the configuration search begins in the program's own directory;
  // in root/bin the tests control that directory and its parent.
  Layout() {
    for (const char* d : {"root", "root/bin", "base", "cwd"}) fs::create_directories(tmp.sub(d));
    fs::copy_file(kBinary, binary());
  }
  std::string binary() const { return tmp.sub("root/bin/kestrovane"); }
  std::string base() const { return tmp.sub("base"); }
  std::string cwd() const { return tmp.sub("cwd"); }
  // A minimal valid configuration, plus `extra` lines in [kestrovane]; the
  // built-in FTP server off unless `extra` has an [ftp] section.
  std::string config(const std::string& extra = "") const {
    // An `extra` with its own [ftp] section must bring all the settings it needs there, as nothing
    // is appended and the section is not repeated.
    const std::string ftp =
        extra.find("[ftp]") == std::string::npos ? "[ftp]\nenabled = false\n" : "";
    return "[kestrovane]\nuser = root\nbaseDir = " + base() + "\n" + extra + "\n" + ftp;
  }
  // Takes the arguments by value, since the program path is inserted in front as argv[0]. The
  // working directory is always cwd(), the last place of the search.
  test::RunResult run(std::vector<std::string> args) const {
    args.insert(args.begin(), binary());
    return test::runProgram(args, cwd());
  }

  // Public so that tests can write files into the layout; every path above is derived from it.
  test::TempDir tmp;
};

TEST(StartupCli, ActionErrorsAndHelpNeedNoConfiguration) {
  test::TempDir empty;
  // Two kinds of failure are told apart: a missing or unknown action gives status 1 with the
  // message on stdout, a bad option gives status 2 with the usage on stderr. "START" shows that
  // actions are case-sensitive, "--" turns the following "-n" into an action word, and "--no" is a
  // prefix of two long options.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{}, 1, kBanner + kActionMessage, ""},
      {{"START"}, 1, kBanner + kActionMessage, ""},
      {{"--", "-n"}, 1, kBanner + kActionMessage, ""},
      {{"--no", "start"},
       2,
       kBanner,
       kUsage + "\n\nkestrovane: error: ambiguous option: --no (--nodaemon, --nostart?)\n"},
      {{"start", "-c"},
       2,
       kBanner,
       kUsage + "\n\nkestrovane: error: -c option requires an argument\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::vector<std::string> argv{kBinary};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = test::runProgram(argv, empty.path());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }

  auto help = test::runProgram({kBinary, "--help"}, empty.path());
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  // rfind with start position 0 can match only at the beginning, so this is a prefix test; the
  // option list after it is left open.
  EXPECT_EQ(help.out.rfind(kBanner + kUsage + "\n\nOptions:\n", 0), 0u) << help.out;
  EXPECT_NE(help.out.find("default: kestrovane.conf"), std::string::npos);
}

TEST(StartupCli, ValidActionRunsAfterTheLoad) {
  Layout l;
  l.tmp.write("root/bin/kestrovane.conf", l.config());
  auto r = l.run({"-nsv", "stop"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kBanner + "Loading configuration from " + l.tmp.sub("root/bin/kestrovane.conf") +
                       "\nDaemon not running.\n");
  EXPECT_EQ(r.err, "");
}

TEST(StartupCli, SearchOrderProgramDirParentThenCurrentDir) {
  Layout l;
  // Directories in the order they are searched, in the quoted list form the error message prints.
  const std::string candidates =
      "['" + l.tmp.sub("root/bin") + "', '" + l.tmp.sub("root") + "', '" + l.cwd() + "']";
  auto missing = l.run({"start"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, kBanner);
  EXPECT_EQ(missing.err,
            "Configuration file not found: kestrovane.conf, tried: " + candidates + "\n");

  // Goes from the lowest to the highest priority and leaves the earlier files in place, so each
  // new file must win over those already there. In the reverse order root/bin would win all three
  // runs.
  for (const char* where : {"cwd", "root", "root/bin"}) {
    l.tmp.write(std::string(where) + "/kestrovane.conf", l.config());
    auto r = l.run({"stop"});
    EXPECT_EQ(r.out, kBanner + "Loading configuration from " +
                         l.tmp.sub(std::string(where) + "/kestrovane.conf") +
                         "\nDaemon not running.\n")
        << where;
  }

  // An absolute -c names the same path for all three candidates.
  auto abs = l.run({"-c", "/nonexistent/k.conf", "start"});
  EXPECT_EQ(abs.err,
            "Configuration file not found: /nonexistent/k.conf, tried: " + candidates + "\n");
  // A relative -c is looked for below each candidate.
  fs::create_directories(l.tmp.sub("root/conf"));
  // The file exists only below root, so the search has to miss at root/bin/conf and go on to the
  // second candidate.
  l.tmp.write("root/conf/k.conf", l.config());
  auto rel = l.run({"--config=conf/k.conf", "stop"});
  EXPECT_EQ(rel.out, kBanner + "Loading configuration from " + l.tmp.sub("root") +
                         "/conf/k.conf\nDaemon not running.\n");
}

TEST(StartupCli, ProgramStartedThroughALinkUsesTheLinkTarget) {
  Layout l;
  l.tmp.write("root/bin/kestrovane.conf", l.config());
  fs::create_directories(l.tmp.sub("elsewhere"));
  // Neither the link's directory nor its parent nor cwd holds a configuration, so the file is
  // found only if the link is resolved to root/bin first.
  fs::create_symlink(l.binary(), l.tmp.sub("elsewhere/kv"));
  auto r = test::runProgram({l.tmp.sub("elsewhere/kv"), "stop"}, l.cwd());
  EXPECT_EQ(r.out, kBanner + "Loading configuration from " + l.tmp.sub("root/bin/kestrovane.conf") +
                       "\nDaemon not running.\n");
}

TEST(StartupCli, MalformedFilesStopTheLoad) {
  Layout l;
  const std::string conf = l.tmp.sub("root/bin/kestrovane.conf");
  writeFile(conf, "user = root\n[kestrovane]\n");
  auto noHeader = l.run({"start"});
  EXPECT_EQ(noHeader.status, 1);
  EXPECT_EQ(noHeader.err, "");
  EXPECT_EQ(noHeader.out.rfind(
                kBanner + "Loading configuration from " + conf +
                    "\nFailed to load main configuration: File contains no section headers.",
                0),
            0u)
      << noHeader.out;
  EXPECT_NE(noHeader.out.find("line: 1"), std::string::npos);

  writeFile(conf, l.config("just a word\n  x = 1\n[ftp]\n  \nbroken\nport = 1\n"));
  auto bad = l.run({"start"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(
      bad.out.find("Failed to load main configuration: File contains parsing errors: " + conf),
      std::string::npos)
      << bad.out;
  // The line number is padded to two characters, hence the two spaces.
  EXPECT_NE(bad.out.find("[line  4]: 'just a word'"), std::string::npos) << bad.out;
  EXPECT_NE(bad.out.find("[line  8]: 'broken'"), std::string::npos) << bad.out;
}

TEST(StartupCli, UnreadableConfigurationStopsAtTheUserKey) {
  Layout l;
  // A directory in place of the file cannot be read even by root, whereas permission bits would
  // not stop a test run as root.
  fs::create_directories(l.tmp.sub("root/bin/kestrovane.conf"));
  auto r = l.run({"start"});
  EXPECT_EQ(r.status, 1);
  const std::string conf = l.tmp.sub("root/bin/kestrovane.conf");
  // Compared byte for byte, so the spelling here has to match the program's message exactly.
  EXPECT_EQ(r.out, kBanner + "Loading configuration from " + conf + "\nFailed to load \"" + conf +
                       "\": No \"user\" setting in the [kestrovane] section\nPease check that you "
                       "are running Kestrovane as root or as a user that has access to the config "
                       "file\n");
  EXPECT_EQ(r.err, "");
}

TEST(StartupCli, FatalKeyErrors) {
  Layout l;
  const std::string conf = l.tmp.sub("root/bin/kestrovane.conf");
  // The first two cases have no baseDir, so the user and group are checked before it. The ids 0
  // and 65536 lie directly outside the range 1 to 65535, and the message repeats the value as
  // written.
  struct Case {
    std::string text;
    std::string err;
  } cases[] = {
      {"[kestrovane]\nuser = kvnosuch_zz\n", "User kvnosuch_zz not found!\n"},
      {"[kestrovane]\nuser = root:kvnosuch_zz\n", "Group kvnosuch_zz not found!\n"},
      {l.config("webUser = kvnosuch_zz\n"), "User kvnosuch_zz not found!\n"},
      {"[kestrovane]\nuser = root\nbaseDir = " + l.tmp.sub("nothere") + "\n",
       "Kestrovane base directory doesn't exist.\nPlease create the following directory and "
       "restart the daemon:\n" +
           l.tmp.sub("nothere") + "\n"},
      {l.config("id = 0\n"),
       "Invalid daemon ID \"0\". Daemon ID needs to be between 1 and 65535.\n"},
      {l.config("id = -5\n"),
       "Invalid daemon ID \"-5\". Daemon ID needs to be between 1 and 65535.\n"},
      {l.config("id = 65536\n"),
       "Invalid daemon ID \"65536\". Daemon ID needs to be between 1 and 65535.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    writeFile(conf, c.text);
    auto r = l.run({"start"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(StartupCli, LoadMessagesAppearAsBareTextEvenWhenQuiet) {
  Layout l;
  // Values that are not numbers are reported and the load goes on to status 0, unlike the
  // out-of-range ids above, which are fatal. The id message comes before the port message although
  // port is written first, and memoryAdd brings no message here.
  l.tmp.write("root/bin/kestrovane.conf",
              l.config("port = x25465\nid = abc\n[docker]\nenabled = true\nmemoryAdd = bad\n"));
  auto r = l.run({"-q", "stop"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err,
            "Invalid value for id (abc)\n"
            "Invalid value for port (x25465)\n"
            "DOCKER: The daemon needs to run in multiuser mode for Docker support to work.\n"
            "DOCKER: See the \"multiuser\" setting in the kestrovane.conf\n");
}

}  // namespace
}  // namespace kv
