#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/globals.h"
#include "base/process.h"
#include "support/tempdir.h"

using kv::Global;

namespace {

// Restores every setting after a test that changes some.
class AccountSettings : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = Global::current(); }
  void TearDown() override { Global::apply(saved_); }
  static void formats(const std::string& user, const std::string& group) {
    Global::userFormat = user;
    Global::groupFormat = group;
    Global::publish();
  }

 private:
  kv::GlobalSettings saved_;
};

// Runs one of the account tools. They refuse to work while another one holds
// the lock on the account files (other tests may run at the same time): that
// failure (status 1 or 10, "cannot update ... file") is retried for a while.
int runTool(std::vector<std::string> argv) {
  kv::SpawnOptions o;
  o.argv = std::move(argv);
  int rc = 1;
  for (int attempt = 0; attempt < 100 && (rc == 1 || rc == 10); ++attempt) {
    if (attempt) std::this_thread::sleep_for(std::chrono::milliseconds(50));  // pacing of retries
    kv::Process p = kv::Process::spawn(o);
    rc = kv::collect(p).status->returnCode();
  }
  return rc;
}

// Real accounts, made with the system's tools and removed afterwards. Names
// carry the test's pid so that parallel runs do not collide.
class AccountsTest : public AccountSettings {
 protected:
  void SetUp() override {
    AccountSettings::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create accounts";
    prefix = "kvt" + std::to_string(::getpid() % 100000) + "x";
  }
  void TearDown() override {
    for (auto it = users.rbegin(); it != users.rend(); ++it) runTool({"userdel", *it});
    for (auto it = groups.rbegin(); it != groups.rend(); ++it) runTool({"groupdel", *it});
    AccountSettings::TearDown();
  }
  void addGroup(const std::string& g) {
    ASSERT_EQ(runTool({"groupadd", g}), 0);
    groups.push_back(g);
  }
  // A user whose primary group is `primary`.
  void addUser(const std::string& u, const std::string& primary) {
    ASSERT_EQ(runTool({"useradd", "-M", "-N", "-g", primary, "-s", "/bin/false", u}), 0);
    users.push_back(u);
  }
  std::string prefix;
  std::vector<std::string> users, groups;
};

long uidOf(const std::string& u) {
  passwd* p = ::getpwnam(u.c_str());
  return p ? static_cast<long>(p->pw_uid) : -1;
}
long gidOf(const std::string& g) {
  group* p = ::getgrnam(g.c_str());
  return p ? static_cast<long>(p->gr_gid) : -1;
}

}  // namespace

TEST_F(AccountSettings, NamesFollowTheTemplates) {
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(Global::getUsrGrp(7), (P{"kv7", "kv7"}));
  formats("srv{ID}", "{USER}-g{ID}");
  EXPECT_EQ(Global::getUsrGrp(12), (P{"srv12", "srv12-g12"}));
  EXPECT_EQ(Global::getUsrGrp("12"), (P{"srv12", "srv12-g12"}));
  formats("shared", "{ID}{ID}-{OTHER}");
  EXPECT_EQ(Global::getUsrGrp(1), (P{"shared", "11-{OTHER}"}));
  EXPECT_EQ(Global::getUsrGrp(2), (P{"shared", "22-{OTHER}"}));
  // "{USER}" is no placeholder of the user template.
  formats("{USER}{ID}", "{USER}");
  EXPECT_EQ(Global::getUsrGrp(3), (P{"{USER}3", "{USER}3"}));
}

TEST_F(AccountSettings, UnknownAccountsAndRootAreNoServerAccounts) {
  formats("kv-no-such-user-{ID}", "{USER}");
  auto a = Global::getUidGid(5);
  EXPECT_EQ(a.user, "kv-no-such-user-5");
  EXPECT_EQ(a.group, "kv-no-such-user-5");
  EXPECT_EQ(a.uid, -1);
  EXPECT_EQ(a.gid, -1);
  EXPECT_FALSE(Global::serverUserExists(5));

  formats("root", "root");
  a = Global::getUidGid(5);
  EXPECT_EQ(a.uid, 0);
  EXPECT_EQ(a.gid, 0);
  EXPECT_FALSE(Global::serverUserExists(5));
}

TEST_F(AccountsTest, IdsComeFromTheSystemDatabases) {
  formats(prefix + "{ID}", "{USER}");
  addGroup(prefix + "7");
  addUser(prefix + "7", prefix + "7");
  auto a = Global::getUidGid(7);
  EXPECT_EQ(a.user, prefix + "7");
  EXPECT_GT(a.uid, 0);
  EXPECT_EQ(a.uid, uidOf(prefix + "7"));
  EXPECT_EQ(a.gid, gidOf(prefix + "7"));
  EXPECT_TRUE(Global::serverUserExists(7));
}

TEST_F(AccountsTest, TheGroupIsTheTemplatesNotThePrimaryOne) {
  addGroup(prefix + "p");
  addGroup(prefix + "8-g");
  addUser(prefix + "8", prefix + "p");
  formats(prefix + "{ID}", "{USER}-g");
  auto a = Global::getUidGid(8);
  EXPECT_EQ(a.gid, gidOf(prefix + "8-g"));
  EXPECT_NE(a.gid, gidOf(prefix + "p"));
  EXPECT_TRUE(Global::serverUserExists(8));

  // The user exists, the template's group does not.
  formats(prefix + "{ID}", "{USER}-missing");
  a = Global::getUidGid(8);
  EXPECT_GT(a.uid, 0);
  EXPECT_EQ(a.gid, -1);
  EXPECT_FALSE(Global::serverUserExists(8));
}

TEST_F(AccountSettings, ChownSetsOnlyTheModeForTheRunMode) {
  kv::test::TempDir d;
  const std::string p = d.sub("dir");
  std::filesystem::create_directory(p);
  struct stat before {};
  ::stat(p.c_str(), &before);
  for (bool multi : {true, false}) {
    ::chmod(p.c_str(), 02775);
    Global::multiuser = multi;
    Global::publish();
    Global::chown(p, 4242, 4242);
    struct stat st {};
    ::stat(p.c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, multi ? 0770u : 0775u);
    EXPECT_EQ(st.st_uid, before.st_uid);
    EXPECT_EQ(st.st_gid, before.st_gid);
  }
  try {
    Global::chown(d.sub("missing"), 0, 0);
    FAIL() << "no error";
  } catch (const kv::OsError& e) {
    EXPECT_EQ(e.code(), ENOENT);
  }
}
