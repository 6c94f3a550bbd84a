/*
 * Checks how startup settings turn into paths and ids: a configured directory into an absolute
 * path, a "user:group" text into numeric ids, and a config file name into the first existing
 * match. Directory results depend on the process-wide working directory and HOME, so those tests
 * set both through a scoped guard. Account tests work on real accounts and need root; a failed
 * lookup reaches them as an exception carrying the exit status, with the message on a stream.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstdlib>
#include <sstream>

#include "base/fs.h"
#include "core/startup_exit.h"
#include "core/startup_paths.h"
#include "support/accounts.h"
#include "support/tempdir.h"

namespace kv {
namespace {

// Runs the test body with the given working directory and HOME, restoring both.
class CwdAndHome {
 public:
  CwdAndHome(const std::string& cwd, const char* home) : oldCwd_(fs::getcwd()) {
    // The value is copied at once, since the setenv or unsetenv below may invalidate the pointer
    // getenv returned.
    if (const char* h = std::getenv("HOME")) oldHome_ = h, hadHome_ = true;
    if (home) {
      setenv("HOME", home, 1);
    } else {
      unsetenv("HOME");
    }
    if (chdir(cwd.c_str()) != 0) throw std::runtime_error("chdir");
  }
  ~CwdAndHome() {
    (void)!chdir(oldCwd_.c_str());
    if (hadHome_) {
      setenv("HOME", oldHome_.c_str(), 1);
    } else {
      unsetenv("HOME");
    }
  }

 private:
  std::string oldCwd_, oldHome_;
  // Tells an unset HOME from an empty one; oldHome_ is empty in both cases, but only the unset one
  // is restored with unsetenv.
  bool hadHome_ = false;
};

TEST(CfgDir, ResolvesAgainstTheBaseDirectory) {
  test::TempDir tmp;
  ::mkdir(tmp.sub("a").c_str(), 0755);
  ::mkdir(tmp.sub("a/b").c_str(), 0755);
  // Declared after tmp, so it is destroyed first and the process leaves the directory before tmp
  // goes away.
  CwdAndHome env(tmp.sub("a/b"), "/root");
  const std::string cwd = tmp.sub("a/b");
  // Plain relative names go below the base, while a leading "." or ".." component selects the
  // working directory; ".hidden" and "..hidden" are ordinary names. In "  ./x" the blanks are
  // skipped for that choice but kept in the path, so "  ." is a name of its own and is not folded
  // away. A "~name" without a matching account stays literal.
  struct Case {
    std::string dir, want;
  } cases[] = {
      {"servers", "/srv/game/servers"},
      {"/var/data/", "/var/data"},
      {"a/../b", "/srv/game/b"},
      {".hidden", "/srv/game/.hidden"},
      {"..hidden", "/srv/game/..hidden"},
      {"", "/srv/game"},
      {"x//y/./z/", "/srv/game/x/y/z"},
      {"/../../etc", "/etc"},
      {"~/files", "/root/files"},
      {"~", "/root"},
      {"~root/x", "/root/x"},
      {"~kvnosuchuser_zz/x", "/srv/game/~kvnosuchuser_zz/x"},
      {"a/~/b", "/srv/game/a/~/b"},
      {"./servers", cwd + "/servers"},
      {".", cwd},
      {"..", tmp.sub("a")},
      {"../x", tmp.sub("a/x")},
      {".\\x", cwd + "/.\\x"},
      {"  ./x", cwd + "/  ./x"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    EXPECT_EQ(cfgDir("/srv/game", c.dir, out), c.want) << c.dir;
    // Nothing may be reported for any row, not even for the unknown account after "~".
    EXPECT_EQ(out.str(), "") << c.dir;
  }
  EXPECT_EQ(cfgDir("/srv/game/", "", std::cout), "/srv/game");
}

TEST(CfgDir, DotDotAtTheRootStaysAtTheRoot) {
  CwdAndHome env("/", "/root");
  EXPECT_EQ(cfgDir("/srv", "..", std::cout), "/");
}

TEST(CfgDir, TildeUsesTheAccountDatabaseWithoutHome) {
  CwdAndHome env("/", nullptr);
  std::ostringstream out;
  EXPECT_EQ(cfgDir("/srv", "~/x", out), homeDirOf(static_cast<int>(getuid())) + "/x");
  EXPECT_EQ(out.str(), "");
}

// Configured directories never keep POSIX's special "//": the name shown
// and stored is the plain absolute one.
TEST(CfgDir, LeadingDoubleSlashesFoldIntoOne) {
  {
    CwdAndHome env("/", "/root");
    EXPECT_EQ(cfgDir("/srv", "//var//data/", std::cout), "/var/data");
    EXPECT_EQ(cfgDir("//srv", "game", std::cout), "/srv/game");
    // With an empty directory the base itself is normalised: "//srv/.." loses "srv" and ends as
    // "/".
    EXPECT_EQ(cfgDir("//srv/..", "", std::cout), "/");
  }
  {
    CwdAndHome env("/", "/");  // a home of "/" followed by "/x"
    EXPECT_EQ(cfgDir("/srv", "~/x", std::cout), "/x");
    EXPECT_EQ(cfgDir("/srv", "~", std::cout), "/");
  }
}

// The modulo keeps at most five digits of the pid, so names stay short: pid 1234567 with tag "a"
// gives "kvt34567a".
std::string uniqueName(const std::string& tag) {
  return "kvt" + std::to_string(getpid() % 100000) + tag;
}

class Accounts : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to create accounts";
  }

  // Runs getUidGid and returns the exit status it requested (or -1) and its
  // error output.
  static std::pair<int, std::string> failure(const std::string& text) {
    std::ostringstream err;
    try {
      getUidGid(text, err);
    } catch (const StartupExit& e) {
      return {e.status, err.str()};
    }
    // No exit was requested; -1 differs from the status 1 the callers expect, so an unexpected
    // success fails their check.
    return {-1, err.str()};
  }
};

TEST_F(Accounts, AccountWithItsOwnGroup) {
  test::TestAccount acc(uniqueName("a"));
  auto r = getUidGid(acc.name());
  EXPECT_GT(r.uid, 0);
  EXPECT_GT(r.gid, 0);
  EXPECT_EQ(r.user, acc.name());
  EXPECT_EQ(r.group, acc.name());
}

TEST_F(Accounts, AccountWithoutAGroupOfItsNameFails) {
  // The account is put in "users", so no group bears its name. Without a ":group" part the lookup
  // goes by the user's name and does not fall back to the account's own group.
  test::TestAccount acc(uniqueName("b"), "users");
  auto [status, err] = failure(acc.name());
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err, "Group " + acc.name() + " not found!\n");
}

TEST_F(Accounts, ExplicitGroupAndExtraPieces) {
  test::TestAccount acc(uniqueName("c"), "users");
  // A third piece after the second colon is ignored.
  for (const std::string& text : {acc.name() + ":users", acc.name() + ":users:extra"}) {
    auto r = getUidGid(text);
    // Relies on the host's "users" group having gid 100.
    EXPECT_EQ(r.gid, 100);
    EXPECT_EQ(r.user, acc.name());
    EXPECT_EQ(r.group, "users");
  }
}

TEST_F(Accounts, NumbersAreIdsWhenNoNameMatches) {
  const int id = test::freeAccountId();
  const std::string text = std::to_string(id);
  // The group comes first because the account below is created with it. Neither name equals the
  // number, so only the id can match.
  test::TestGroup grp(uniqueName("g"), id);
  test::TestAccount acc(uniqueName("d"), grp.name(), id);
  auto r = getUidGid(text);
  EXPECT_EQ(r.uid, id);
  EXPECT_EQ(r.gid, id);
  // The user and group fields hold the text as given, not the names found for the ids.
  EXPECT_EQ(r.user, text);
  EXPECT_EQ(r.group, text);
  auto root = getUidGid("0:0");
  EXPECT_EQ(root.uid, 0);
  EXPECT_EQ(root.gid, 0);
}

TEST_F(Accounts, UnknownAccountsAndGroups) {
  // An empty user name leaves two spaces in the message. A number without an account fails like an
  // unknown name, and "root:kvnosuch_zz" passes the user lookup and fails on the group.
  struct Case {
    std::string text, err;
  } cases[] = {
      {":users", "User  not found!\n"},
      {"kvnosuch_zz", "User kvnosuch_zz not found!\n"},
      {"root:kvnosuch_zz", "Group kvnosuch_zz not found!\n"},
      {"4242777", "User 4242777 not found!\n"},
      {"abc12x", "User abc12x not found!\n"},
  };
  for (const auto& c : cases) {
    auto [status, err] = failure(c.text);
    EXPECT_EQ(status, 1) << c.text;
    EXPECT_EQ(err, c.err) << c.text;
  }
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

TEST(ConfigSearch, CandidatesInOrderAndFirstExistingWins) {
  test::TempDir tmp;
  for (const char* d : {"root", "root/bin", "cwd"}) ::mkdir(tmp.sub(d).c_str(), 0755);
  auto s = findConfigFile("k.conf", tmp.sub("root/bin"), tmp.sub("cwd"));
  EXPECT_EQ(s.candidates,
            (std::vector<std::string>{tmp.sub("root/bin"), tmp.sub("root"), tmp.sub("cwd")}));
  EXPECT_FALSE(s.found.has_value());
  // Files are created from the last candidate to the first, so each new one must win over those
  // already there.
  for (const char* f : {"cwd/k.conf", "root/k.conf", "root/bin/k.conf"}) {
    ::close(::creat(tmp.sub(f).c_str(), 0600));
    EXPECT_EQ(findConfigFile("k.conf", tmp.sub("root/bin"), tmp.sub("cwd")).found, tmp.sub(f));
  }
  // a directory counts as well; relative names are joined below each candidate
  ::mkdir(tmp.sub("cwd/conf").c_str(), 0755);
  ::mkdir(tmp.sub("cwd/conf/k.conf").c_str(), 0755);
  EXPECT_EQ(findConfigFile("conf/k.conf", tmp.sub("root/bin"), tmp.sub("cwd")).found,
            tmp.sub("cwd") + "/conf/k.conf");
  // an absolute name is the same path for all three candidates
  EXPECT_EQ(findConfigFile(tmp.sub("root/k.conf"), "/nonexistent/a", "/nonexistent/b").found,
            tmp.sub("root/k.conf"));
}

TEST(ConfigSearch, QuotedListRendersLikeTheMessageExpects) {
  // Blanks stay as they are; an inner single quote gets one backslash, doubled here only by the
  // C++ literal.
  EXPECT_EQ(quotedList({"/a", "/b c", "it's"}), "['/a', '/b c', 'it\\'s']");
}

}  // namespace
}  // namespace kv
