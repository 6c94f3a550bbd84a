#include "core/kestrovane_cmdline.h"

#include <gtest/gtest.h>

namespace kv {
namespace {

const std::string kUsage =
    "Usage: kestrovane [options] "
    "start/stop/restart/set_permissions/start_ftp/stop_ftp/restart_ftp";

std::vector<std::string> args(std::initializer_list<std::string> rest) {
  std::vector<std::string> v{"/opt/kv/bin/kestrovane"};
  v.insert(v.end(), rest);
  return v;
}

TEST(CommandLine, ValidLinesFillTheValues) {
  struct Case {
    std::vector<std::string> argv;
    int logLevel;
    bool noDaemon, noStart;
    std::string config, action;
    bool isFtp;
  } cases[] = {
      {args({"start"}), 10, false, false, "kestrovane.conf", "start", false},
      {args({"-n", "start"}), 10, true, false, "kestrovane.conf", "start", false},
      {args({"start", "-n"}), 10, true, false, "kestrovane.conf", "start", false},
      {args({"start", "stop"}), 10, false, false, "kestrovane.conf", "start", false},
      {args({"-q", "-v", "start"}), 5, false, false, "kestrovane.conf", "start", false},
      {args({"-v", "-q", "start"}), 30, false, false, "kestrovane.conf", "start", false},
      {args({"-i", "stop"}), 20, false, false, "kestrovane.conf", "stop", false},
      {args({"-nsv", "start"}), 5, true, true, "kestrovane.conf", "start", false},
      {args({"--quiet", "--nodaemon", "--nostart", "start"}), 30, true, true, "kestrovane.conf",
       "start", false},
      {args({"--verb", "--nod", "--nos", "start"}), 5, true, true, "kestrovane.conf", "start",
       false},
      {args({"--conf=/etc/k.conf", "start"}), 10, false, false, "/etc/k.conf", "start", false},
      {args({"--config", "k.conf", "start"}), 10, false, false, "k.conf", "start", false},
      {args({"-c/etc/k.conf", "start"}), 10, false, false, "/etc/k.conf", "start", false},
      {args({"-c", "/etc/k.conf", "start"}), 10, false, false, "/etc/k.conf", "start", false},
      // a value taken from the next argument may begin with a hyphen
      {args({"-c", "-odd.conf", "start"}), 10, false, false, "-odd.conf", "start", false},
      {args({"--config", "--x", "start"}), 10, false, false, "--x", "start", false},
      // value attached inside a group; the rest of the group is the value
      {args({"-nc", "a.conf", "start"}), 10, true, false, "a.conf", "start", false},
      {args({"-ncv", "start"}), 10, true, false, "v", "start", false},
      // given twice: the last value counts
      {args({"-c", "a", "-c", "b", "start"}), 10, false, false, "b", "start", false},
      {args({"-n", "--", "start", "-q"}), 10, true, false, "kestrovane.conf", "start", false},
      {args({"stop_ftp"}), 10, false, false, "kestrovane.conf", "stop_ftp", true},
      {args({"start_ftp"}), 10, false, false, "kestrovane.conf", "start_ftp", true},
      {args({"restart_ftp"}), 10, false, false, "kestrovane.conf", "restart_ftp", true},
      {args({"set_permissions"}), 10, false, false, "kestrovane.conf", "set_permissions", false},
      {args({"restart"}), 10, false, false, "kestrovane.conf", "restart", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.argv));
    auto r = parseCommandLine(c.argv);
    ASSERT_TRUE(r.cmdline.has_value()) << r.out << r.err;
    EXPECT_EQ(r.cmdline->logLevel, c.logLevel);
    EXPECT_EQ(r.cmdline->noDaemon, c.noDaemon);
    EXPECT_EQ(r.cmdline->noStart, c.noStart);
    EXPECT_EQ(r.cmdline->configFile, c.config);
    EXPECT_EQ(r.cmdline->action, c.action);
    EXPECT_EQ(r.cmdline->isFtp, c.isFtp);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
}

TEST(CommandLine, MissingOrUnknownActionPrintsTheActionMessage) {
  const std::string want =
      "Please specify an action (start, stop, restart, set_permissions, start_ftp, stop_ftp, "
      "restart_ftp).\nFor help run \"./kestrovane --help\"\n\n\n" +
      kUsage + "\n\n";
  for (const auto& argv : {args({}), args({"START"}), args({"--", "-n"}), args({"-", "start"}),
                           args({"-n"}), args({"begin", "start"})}) {
    SCOPED_TRACE(testing::PrintToString(argv));
    auto r = parseCommandLine(argv);
    ASSERT_FALSE(r.cmdline.has_value());
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.err, "");
  }
}

TEST(CommandLine, ActionMessageKeepsItsHelpHintWhateverTheProgramName) {
  auto r = parseCommandLine({"/usr/local/sbin/kvd"});
  EXPECT_NE(r.out.find("For help run \"./kestrovane --help\""), std::string::npos);
  EXPECT_NE(r.out.find("Usage: kvd [options] start/"), std::string::npos);
}

TEST(CommandLine, OptionErrorsGoToStandardErrorWithStatus2) {
  struct Case {
    std::vector<std::string> argv;
    std::string message;
  } cases[] = {
      {args({"--no", "start"}), "ambiguous option: --no (--nodaemon, --nostart?)"},
      {args({"--bogus", "start"}), "no such option: --bogus"},
      {args({"-x", "start"}), "no such option: -x"},
      {args({"-nx", "start"}), "no such option: -x"},
      {args({"start", "-c"}), "-c option requires an argument"},
      {args({"start", "--config"}), "--config option requires an argument"},
      {args({"--verbose=1", "start"}), "--verbose option does not take a value"},
      {args({"--verb=1", "start"}), "--verbose option does not take a value"},
      // an error before the help wins
      {args({"--bogus", "--help"}), "no such option: --bogus"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.argv));
    auto r = parseCommandLine(c.argv);
    ASSERT_FALSE(r.cmdline.has_value());
    EXPECT_EQ(r.exitStatus, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kUsage + "\n\nkestrovane: error: " + c.message + "\n");
  }
}

TEST(CommandLine, HelpListsEveryOptionAndTheDefaultConfigFile) {
  for (const auto& argv : {args({"--help"}), args({"-h"}), args({"--he"}), args({"-nh"}),
                           args({"start", "--help", "--bogus"})}) {
    SCOPED_TRACE(testing::PrintToString(argv));
    auto r = parseCommandLine(argv);
    ASSERT_FALSE(r.cmdline.has_value());
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind(kUsage + "\n\nOptions:\n", 0), 0u) << r.out;
    for (const char* piece :
         {"-h, --help", "show this help message and exit", "-q, --quiet",
          "only show warnings and errors", "-i, --info", "only show info/warning/error messages",
          "-v, --verbose", "show all log messages", "-n, --nodaemon",
          "don't detach into background", "-s, --nostart",
          "don't start any servers even if autostart is on", "-c CONFIG, --config=CONFIG",
          "specify an alternate configuration file, default: kestrovane.conf"}) {
      EXPECT_NE(r.out.find(piece), std::string::npos) << piece;
    }
  }
}

TEST(CommandLine, UsageLineFollowsTheActionList) {
  EXPECT_EQ(usageLine("kestrovane"), kUsage);
}

}  // namespace
}  // namespace kv
