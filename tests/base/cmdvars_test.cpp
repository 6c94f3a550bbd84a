// The command variables every server shares (commonCmdVars), their hand-over
// as environment (cmdVarsEnv), and the set of a server that is not loaded
// (DummyServer::getVars).

#include "base/cmdvars.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "base/globals.h"
#include "base/useragent.h"
#include "support/accounts.h"

namespace kv {
namespace {

// "value" for a literal entry, "config:value" for one that may hold
// placeholders, "absent" for a missing one.
std::string shown(const CmdVars& v, const std::string& name) {
  auto it = v.find(name);
  if (it == v.end()) return "absent";
  // The mark is part of the compared text, so an entry with the right value but the wrong flag
  // fails too.
  return (it->second.expandable ? "config:" : "") + it->second.value;
}

// Applies made-up settings, so the expected paths and names do not depend on the machine, and puts
// the old ones back afterwards.
class CmdVarsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = Global::current();
    Global::Settings s = saved_;
    s.id = 3;
    s.baseDir = "/srv/kv";
    s.daemonDir = "/srv/kv/bin";
    s.dataDir = "/srv/kv/data";
    s.templatesDir = "/srv/kv/templates";
    s.jarDir = "/srv/kv/jar";
    s.serversDir = "/srv/servers";
    s.advanced.defaultJava = "{BASE_DIR}/java/bin/java";
    // Names no system has.
    s.userFormat = "kvnone{ID}q";
    // {USER} stands for the finished user name: id 17 gives kvnone17q, and from that the group
    // kvnone17qg17.
    s.groupFormat = "{USER}g{ID}";
    s.quotaEnabled = false;
    // SERVER_ID is also the name of a command variable, which lets the environment test see which
    // of the two wins.
    s.env = {{"LANG", "en_US.UTF-8"}, {"SERVER_ID", "from the daemon"}};
    Global::apply(s);
  }
  void TearDown() override { Global::apply(saved_); }

  Global::Settings saved_;
};

// Paths from the settings may hold placeholders; the id and the account names made from it are
// literal. An account or group that does not exist gives -1 instead of an error.
TEST_F(CmdVarsTest, CommonEntriesAndWhichMayHoldPlaceholders) {
  const CmdVars v = commonCmdVars(17);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"KESTROVANE_DIR", "config:/srv/kv"},
      {"BASE_DIR", "config:/srv/kv"},
      {"DAEMON_DIR", "config:/srv/kv/bin"},
      {"DATA_DIR", "config:/srv/kv/data"},
      {"TEMPLATES_DIR", "config:/srv/kv/templates"},
      {"DAEMON_JAR_DIR", "config:/srv/kv/jar"},
      {"SERVERS_DIR", "config:/srv/servers"},
      {"JAVA", "config:{BASE_DIR}/java/bin/java"},
      {"SERVER_ID", "17"},
      {"USER", "kvnone17q"},
      {"GROUP", "kvnone17qg17"},
      {"UID", "-1"},
      {"GID", "-1"},
  };
  for (const auto& [name, value] : want) EXPECT_EQ(shown(v, name), value) << name;
  // Together with the loop this rules out an entry the table does not list.
  EXPECT_EQ(v.size(), want.size());
  // A configuration value's own placeholders are expanded.
  EXPECT_EQ(Global::expand("{JAVA}", v), "/srv/kv/java/bin/java");
}

TEST_F(CmdVarsTest, SameEntriesOnAWorkerThread) {
  // The settings were applied on this thread, and the worker has to see the same ones. join()
  // comes before the comparison, so the map is no longer being written.
  const CmdVars here = commonCmdVars(5);
  CmdVars there;
  std::thread t([&] { there = commonCmdVars(5); });
  t.join();
  ASSERT_EQ(there.size(), here.size());
  for (const auto& [name, var] : here) EXPECT_EQ(shown(there, name), shown(here, name)) << name;
}

TEST_F(CmdVarsTest, RealAccountAndGroupGiveTheirIds) {
  if (geteuid() != 0) GTEST_SKIP() << "creating accounts needs root";
  Global::Settings s = Global::current();
  s.userFormat = "kvcv{ID}u";
  s.groupFormat = "kvcv{ID}grp";
  Global::apply(s);
  // The process id goes into the names to keep test programs running side by side apart; the
  // result lies between 4000 and 53999.
  const int id = 4000 + static_cast<int>(getpid() % 50000);
  const std::string user = "kvcv" + std::to_string(id) + "u";
  const std::string group = "kvcv" + std::to_string(id) + "grp";
  // Both must exist before commonCmdVars looks up their ids.
  test::TestGroup g(group);
  test::TestAccount a(user);
  const CmdVars v = commonCmdVars(id);
  const passwd* pw = getpwnam(user.c_str());
  const struct group* gr = getgrnam(group.c_str());
  // Stops here if a lookup failed, since both pointers are followed below.
  ASSERT_TRUE(pw && gr);
  EXPECT_EQ(shown(v, "USER"), user);
  EXPECT_EQ(shown(v, "GROUP"), group);
  EXPECT_EQ(shown(v, "UID"), std::to_string(pw->pw_uid));
  // The group the template names, not the user's own primary group.
  EXPECT_EQ(shown(v, "GID"), std::to_string(gr->gr_gid));
}

TEST_F(CmdVarsTest, EnvironmentIsACopyWithOneVariablePerEntry) {
  CmdVars v = commonCmdVars(9);
  // Assigned from a plain string, as a value from outside would be.
  v["FILE"] = std::string("a\xff b.zip");  // bytes that are no UTF-8 stay
  const StringMap env = cmdVarsEnv(v);
  EXPECT_EQ(env.at("LANG"), "en_US.UTF-8");
  EXPECT_EQ(env.at("SERVER_ID"), "9");  // the entry wins
  EXPECT_EQ(env.at("FILE"), std::string("a\xff b.zip"));
  EXPECT_EQ(env.at("JAVA"), "{BASE_DIR}/java/bin/java");  // the value as it is
  // SERVER_ID is in both sets and counts once, so LANG is the one variable the daemon's
  // environment adds.
  EXPECT_EQ(env.size(), v.size() + 1);
  // Neither the daemon's own environment nor the published snapshot may pick up the entries of one
  // command.
  EXPECT_EQ(Global::env, (StringMap{{"LANG", "en_US.UTF-8"}, {"SERVER_ID", "from the daemon"}}));
  EXPECT_EQ(Global::snapshot()->env, Global::env);
}

TEST_F(CmdVarsTest, ServerThatIsNotLoaded) {
  // Just the id and the directory name are known here. The paths follow from serversDir and the
  // name; other figures are "0" and other texts empty, so that their placeholders still resolve.
  const DummyServer s(7, "survival");
  const CmdVars v = s.getVars();
  const std::vector<std::pair<std::string, std::string>> want = {
      {"SERVER_DIR", "/srv/servers/survival"},
      {"HOME", "/srv/servers/survival"},
      {"SERVER_DIRNAME", "survival"},
      {"SERVER_ID", "7"},
      {"DAEMON_ID", "3"},
      {"KESTROVANE_DIR", "config:/srv/kv"},
      {"UID", "-1"},
      {"GID", "-1"},
      {"USER", "kvnone7q"},
      {"PORT", "0"},
      {"START_MEMORY", "0"},
      {"MAX_MEMORY", "0"},
      {"MAX_PLAYERS", "0"},
      {"PID", "0"},
      {"IP", ""},
      {"TEMPLATE_DIR", ""},
      {"JAR_DIR", ""},
      {"TEMPLATE", ""},
      {"WORLD", ""},
      {"JAR_FILE", ""},
      {"JAR", ""},
      {"PID_FILE", ""},
      {"WORKING_DIR", ""},
      {"QUOTA", "absent"},
      {"QUOTA_BLOCKS", "absent"},
      {"DATE", "absent"},
      {"TIME", "absent"},
      {"DOCKER", "absent"},
      {"DOCKER_IP", "absent"},
  };
  for (const auto& [name, value] : want) EXPECT_EQ(shown(v, name), value) << name;
  // Counts the whole set, including entries the table above does not name.
  EXPECT_EQ(v.size(), 31u);
  // Shows why absent and empty differ: an absent name leaves its placeholder in the command, an
  // empty one disappears.
  EXPECT_EQ(Global::expand("{DATE} {TIME} {DOCKER_IMAGE} [{IP}] [{WORLD}]", v),
            "{DATE} {TIME} {DOCKER_IMAGE} [] []");

  Global::Settings q = Global::current();
  // The two quota entries exist when quotas are on, and are empty for a server that is not loaded.
  q.quotaEnabled = true;
  Global::apply(q);
  const CmdVars withQuota = s.getVars();
  EXPECT_EQ(shown(withQuota, "QUOTA"), "");
  EXPECT_EQ(shown(withQuota, "QUOTA_BLOCKS"), "");
}

}  // namespace
}  // namespace kv
