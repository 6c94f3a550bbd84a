// The command variables of a loaded server (MinecraftInstance::getVars).

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/cmdvars.h"
#include "instance/instance_fixture.h"

namespace kv::test {
namespace {

// "value" for a literal entry, "config:value" for one that may hold
// placeholders, "absent" for a missing one.
std::string shown(const CmdVars& v, const std::string& name) {
  auto it = v.find(name);
  // An entry that is present but empty yields "" or "config:", so it never passes for a missing
  // one.
  if (it == v.end()) return "absent";
  return (it->second.expandable ? "config:" : "") + it->second.value;
}

// Each test starts with a loaded server 7 whose settings are pinned to fixed paths, so expected
// values can be written out as literals. The settings are applied before the row is turned into an
// instance, and a row that does not load stops the test here.
class Vars : public InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    Global::Settings s = Global::current();
    s.baseDir = "/srv/kv";
    s.daemonDir = "/srv/kv/bin";
    s.dataDir = "/srv/kv/data";
    s.templatesDir = "/srv/kv/templates";
    s.advanced.defaultJava = "/usr/bin/java";
    // For server 7 this gives "kvnone7q", and the group format below repeats the user name. The
    // first test expects -1 for both UID and GID with this name, so it must not match an account
    // on the machine running the tests.
    s.userFormat = "kvnone{ID}q";
    s.groupFormat = "{USER}";
    // Keeps the quota entries out of the basic set, which the size check in the first test counts
    // on. The block size still matters to the cases that switch quotas on without setting their
    // own.
    s.quotaEnabled = false;
    s.quotaBlockSize = 1024;
    s.docker.docker = "/usr/bin/docker";
    Global::apply(s);
    ASSERT_TRUE(openDb());
    row = serverRow();
    // Column 1 comes back as IP and column 17 as TEMPLATE; a change in the row's column order has
    // to be followed here.
    row[1] = Value("10.1.2.3");
    row[17] = Value("vanilla");
    s_ = make(&row);
    ASSERT_TRUE(s_->valid());
  }

  Row row;
  MinecraftInstance::Ptr s_;
};

TEST_F(Vars, EveryEntryOfALoadedServer) {
  const std::string svDir = serversDir() + "/s7";
  const std::string jarDir = std::string(KV_FIXTURES_DIR) + "/serverconf";
  const CmdVars v = s_->getVars();
  // The prefix marks which values may be expanded again: the daemon's settings carry it, while
  // values tied to the server do not. The same directory therefore appears both ways, as
  // DAEMON_JAR_DIR with the prefix and as JAR_DIR without. TEMPLATE_DIR is literal too, since it
  // ends in the server's template name.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"KESTROVANE_DIR", "config:/srv/kv"},
      {"BASE_DIR", "config:/srv/kv"},
      {"DAEMON_DIR", "config:/srv/kv/bin"},
      {"DATA_DIR", "config:/srv/kv/data"},
      {"TEMPLATES_DIR", "config:/srv/kv/templates"},
      {"TEMPLATE_DIR", "/srv/kv/templates/vanilla"},
      {"DAEMON_JAR_DIR", "config:" + jarDir},
      {"JAR_DIR", jarDir},
      {"SERVERS_DIR", "config:" + serversDir()},
      {"SERVER_ID", "7"},
      {"SERVER_DIR", svDir},
      {"SERVER_DIRNAME", "s7"},
      {"HOME", svDir},
      {"TEMPLATE", "vanilla"},
      {"WORLD", "world"},
      {"JAVA", "config:/usr/bin/java"},
      {"START_MEMORY", "512"},
      {"MAX_MEMORY", "2048"},
      {"JAR_FILE", "game.jar"},
      {"JAR", jarDir + "/game.jar"},
      {"IP", "10.1.2.3"},
      {"PORT", "25565"},
      {"MAX_PLAYERS", "20"},
      {"DAEMON_ID", "1"},
      {"PID", "0"},
      {"PID_FILE", serversDir() + "/7.pid"},
      {"USER", "kvnone7q"},
      {"GROUP", "kvnone7q"},
      {"UID", "-1"},
      {"GID", "-1"},
      {"WORKING_DIR", svDir},
  };
  for (const auto& [name, value] : want) EXPECT_EQ(shown(v, name), value) << name;
  // The loop only finds missing or wrong entries; comparing the sizes also catches an additional
  // one.
  EXPECT_EQ(v.size(), want.size()) << "no conditional entry without its condition";
}

// One field or setting changed, one entry looked at.
struct VarCase {
  std::string what;
  // Gets the instance and a copy of the settings; changes to the copy count only once the loop
  // applies it.
  std::function<void(MinecraftInstance&, Global::Settings&)> change;
  std::string name;
  std::string want;  // as shown()
  bool additional = false;
};

TEST_F(Vars, ConditionalAndComputedEntries) {
  // The blocks are the quota in bytes divided by the block size, rounded down: 1 MB in blocks of
  // 3000 is 1048576 / 3000 = 349.5, so 349. Captures are by value because the returned lambda
  // outlives this call's parameters.
  auto quota = [](std::int64_t mb, int blockSize) {
    return [=](MinecraftInstance& s, Global::Settings& g) {
      g.quotaEnabled = true;
      g.quotaBlockSize = blockSize;
      s.quota = Value(mb);
    };
  };
  // Switches containers on first, then lets the case set its own field.
  auto docker = [](std::function<void(MinecraftInstance&)> more) {
    return [=](MinecraftInstance& s, Global::Settings&) {
      s.dockerEnabled = true;
      more(s);
    };
  };
  const std::vector<VarCase> cases = {
      {"quota 100 MB, blocks of 1024", quota(100, 1024), "QUOTA_BLOCKS", "102400"},
      {"quota 1 MB, blocks of 3000", quota(1, 3000), "QUOTA_BLOCKS", "349"},
      {"quota in MB", quota(100, 1024), "QUOTA", "100"},
      {"quota as text from the row",
       [](MinecraftInstance& s, Global::Settings& g) {
         // The block size stays at the fixture's 1024, so the text "250" must count as a number:
         // 250 * 1048576 / 1024 = 256000.
         g.quotaEnabled = true;
         s.quota = Value("250");
       },
       "QUOTA_BLOCKS", "256000"},
      {"quotas off", [](MinecraftInstance& s, Global::Settings&) { s.quota = Value(100); }, "QUOTA",
       "absent"},
      {"quotas off, no blocks", [](MinecraftInstance&, Global::Settings&) {}, "QUOTA_BLOCKS",
       "absent"},
      {"memory 1024 + 128", docker([](MinecraftInstance& s) {
         // The two amounts are added, 1024 + 128 = 1152. The shares below are the factor times
         // 1024, cut to a whole number: 0.3 gives 307.2, so 307.
         s.memory = 1024;
         s.dockerMemoryAdd = 128;
       }),
       "DOCKER_MEMORY", "1152"},
      {"cpu factor 1.5", docker([](MinecraftInstance& s) { s.dockerCpuFactor = 1.5; }),
       "DOCKER_CPUSHARES", "1536"},
      {"cpu factor 0.3", docker([](MinecraftInstance& s) { s.dockerCpuFactor = 0.3; }),
       "DOCKER_CPUSHARES", "307"},
      {"empty dockerIp", docker([](MinecraftInstance& s) { s.dockerIp = ""; }), "DOCKER_IP",
       "10.1.2.3"},
      {"resolved dockerIp", docker([](MinecraftInstance& s) { s.dockerIp = "172.17.0.9"; }),
       "DOCKER_IP", "172.17.0.9"},
      {"docker client, from the configuration",
       docker([](MinecraftInstance& s) { s.dockerImage = "java:jre"; }), "DOCKER",
       "config:/usr/bin/docker"},
      {"docker image", docker([](MinecraftInstance& s) { s.dockerImage = "java:jre"; }),
       "DOCKER_IMAGE", "java:jre"},
      {"containers off", [](MinecraftInstance& s, Global::Settings&) { s.dockerEnabled = false; },
       "DOCKER", "absent"},
      {"containers off, no image",
       [](MinecraftInstance& s, Global::Settings&) { s.dockerEnabled = false; }, "DOCKER_IMAGE",
       "absent"},
      {"containers off, no memory",
       [](MinecraftInstance& s, Global::Settings&) { s.dockerEnabled = false; }, "DOCKER_MEMORY",
       "absent"},
      {"containers off, no shares",
       [](MinecraftInstance& s, Global::Settings&) { s.dockerEnabled = false; }, "DOCKER_CPUSHARES",
       "absent"},
      {"containers off, no address",
       [](MinecraftInstance& s, Global::Settings&) { s.dockerEnabled = false; }, "DOCKER_IP",
       "absent"},
      {"working directory set",
       [](MinecraftInstance& s, Global::Settings&) { s.workingDir = "/srv/x/s7/run"; },
       "WORKING_DIR", "/srv/x/s7/run"},
      {"empty template", [](MinecraftInstance& s, Global::Settings&) { s.template_ = Value(""); },
       "TEMPLATE_DIR", "/srv/kv/templates/"},
      {"null template", [](MinecraftInstance& s, Global::Settings&) { s.template_ = Value(); },
       "TEMPLATE_DIR", "/srv/kv/templates/"},
      {"absolute template",
       [](MinecraftInstance& s, Global::Settings&) { s.template_ = Value("/opt/tpl"); },
       "TEMPLATE_DIR", "/opt/tpl"},
      {"pid from the pid file", [](MinecraftInstance& s, Global::Settings&) { s.pid = 4321; },
       "PID", "4321"},
      {"no date without additional", [](MinecraftInstance&, Global::Settings&) {}, "DATE",
       "absent"},
      {"no time without additional", [](MinecraftInstance&, Global::Settings&) {}, "TIME",
       "absent"},
  };
  const Global::Settings base = Global::current();
  for (const VarCase& c : cases) {
    // A new instance from the same row for each case, so a field changed by one case cannot reach
    // the next.
    MinecraftInstance::Ptr s = make(&row);
    Global::Settings g = base;
    c.change(*s, g);
    // Must come before getVars, which takes the quota switch and block size from the applied
    // settings. The base settings are put back after each case.
    Global::apply(g);
    EXPECT_EQ(shown(s->getVars(c.additional), c.name), c.want) << c.what;
    Global::apply(base);
  }
}

TEST_F(Vars, AdditionalAddsTheLocalDateAndTime) {
  const CmdVars v = s_->getVars(true);
  const Regex date(R"(^\d{4}-\d\d-\d\d$)");
  const Regex time(R"(^\d\d:\d\d$)");
  // Stops the test before at() would throw on a missing entry. The patterns check only the form,
  // so the result does not depend on the clock or time zone.
  ASSERT_TRUE(v.count("DATE") && v.count("TIME"));
  EXPECT_TRUE(date.test(v.at("DATE").value)) << v.at("DATE").value;
  EXPECT_TRUE(time.test(v.at("TIME").value)) << v.at("TIME").value;
  EXPECT_FALSE(v.at("DATE").expandable);
  // Without them a template keeps the placeholder as written.
  EXPECT_EQ(Global::expand("backup-{DATE}", s_->getVars()), "backup-{DATE}");
}

TEST_F(Vars, OutsideValuesStayLiteralInAnExpandedTemplate) {
  // Both values look like placeholders with known names. A second round of expansion would turn
  // the archive name into "/srv/kv-tmp.zip" instead of leaving the braces in place.
  s_->world = "{KESTROVANE_DIR}";
  s_->template_ = Value("{DATA_DIR}");
  const std::vector<std::string> argv =
      Global::buildCmd(Global::snapshot()->backupCmd, s_->getVars(true));
  EXPECT_EQ(argv, (std::vector<std::string>{"/usr/bin/zip", "-qr", "{KESTROVANE_DIR}-tmp.zip",
                                            "{KESTROVANE_DIR}"}));
  // The template name is not an absolute path as written, so it is appended to the templates
  // directory, and its braces stay.
  EXPECT_EQ(Global::expand("{TEMPLATE_DIR}", s_->getVars()), "/srv/kv/templates/{DATA_DIR}");
}

TEST_F(Vars, CommonEntriesAgreeWithTheLoadedServerAndAWorkerThread) {
  const CmdVars mine = s_->getVars();
  CmdVars common;
  std::thread t([&] { common = commonCmdVars(7); });
  // The worker writes to a local of this thread, so it has to finish before the map is read.
  t.join();
  // Without a fixed size an empty map would pass the loop unnoticed. The loop goes one way:
  // entries only the loaded server has are not compared, but a differing "config:" mark fails as
  // well as a differing value.
  ASSERT_EQ(common.size(), 13u);
  for (const auto& [name, var] : common) EXPECT_EQ(shown(mine, name), shown(common, name)) << name;
}

}  // namespace
}  // namespace kv::test
