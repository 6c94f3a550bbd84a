// The multi-user and container branches of the start: the container
// settings a server may override, the volume and environment options, the
// extra ports on both engines, the token splicing of the container command,
// the clean-up of a left-over container, and a multi-user start through the
// user agent double (provisioning, the run prefix, the launch).

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/errors.h"
#include "base/useragent_id.h"
#include "instance/instance_fixture.h"
#include "support/fake_useragent.h"
#include "support/files.h"
#include "support/wait.h"

namespace kv::test {
namespace {

namespace sfs = std::filesystem;

using kv::test::readFile;
using kv::test::writeFile;

// Fixture for the container and multi-user branches of the start. SetUp gives each test a
// database, its own JAR directory and default daemon settings. A test then either calls single
// steps of the start on a loaded instance (startContainerSettings, startContainerLists, startWrap,
// containerCleanup) or runs start() as a whole. Much of what it touches is static state of Global
// and MinecraftInstance, so TearDown has to put back whatever a test changed.
class ContainerStart : public InstanceTest {
 protected:
  explicit ContainerStart(Engine engine = Engine::Sqlite) : InstanceTest(engine) {}

  void SetUp() override {
    InstanceTest::SetUp();
    // GTEST_SKIP returns from SetUp here, but TearDown still runs. It must therefore cope with an
    // empty `servers` and a null `use`.
    if (!openDb()) GTEST_SKIP() << "no MariaDB server on this machine";
    // The lock is static and outlives the instances. A directory or world left locked by one test
    // would still be locked in the next.
    MinecraftInstance::baseDirLock.clear();
    jar = tmp.sub("jar");
    sfs::create_directories(jar);
    writeFile(jar + "/default_server.conf",
              "[commands]\nstop = stop\n[settings]\nrestartOnCrash = false\n");
    Global::jarDir = jar;
    Global::configsFile = jar + "/server_configs.conf";
    Global::defaultConfigFile = jar + "/default_server.conf";
    Global::env = {{"LANG", "C.UTF-8"}, {"EMPTY", ""}, {"HOME", "/root"}};
    Global::docker = DockerSettings{};
    Global::publish();
    writeFile(jar + "/stamp.jar", "not really a jar");
    conf("stamp.jar", "");
  }

  void TearDown() override {
    // The pid check matters: kill() with 0 signals the test's own process group and with -1 every
    // process it may reach. The kill also has to come before the clear, which gives up the
    // pointers to the processes.
    for (auto& s : servers)
      if (s && s->process && s->process->pid() > 0) ::kill(s->process->pid(), SIGKILL);
    servers.clear();
    // Takes the double out of use while the fixture's directories and database are still there.
    use.reset();
    MinecraftInstance::baseDirLock.clear();
    // CleanupOutcomes shortens this static timeout to 500 ms. Without the reset, later tests in
    // the same process would inherit it.
    MinecraftInstance::containerCleanupTimeout = std::chrono::milliseconds(30000);
    Global::docker = DockerSettings{};
    InstanceTest::TearDown();
  }

  // The configuration of executable `name`: the stamp server as the start
  // command, then `settings` lines (sections of their own may follow).
  void conf(const std::string& name, const std::string& settings) {
    // `settings` lands directly under [settings], so plain keys belong to that section, while text
    // that opens with its own header, such as "\n[docker]\n", leaves [settings] empty. The file is
    // rewritten on each call, so nothing from an earlier case carries over.
    writeFile(jar + "/" + name + ".conf", std::string("[start]\ncommand = \"") + KV_STAMPSERVER +
                                              "\"\n[settings]\n" + settings + "\n");
  }

  void addServer(int id, const std::string& dir, int port = 25565,
                 const std::string& ip = "0.0.0.0", int daemon = 1) {
    // The arguments go into the statement unescaped, so none may hold a quote. The fixed memory of
    // 256 is the base of the container memory expected further down: 256 + 128 = 384.
    exec(
        "insert into `server` (`id`,`name`,`dir`,`daemon_id`,`jarfile`,`world`,`autostart`,"
        "`suspended`,`memory`,`port`,`ip`) values (" +
        std::to_string(id) + ",'n','" + dir + "'," + std::to_string(daemon) +
        ",'stamp.jar','world','0',0,256," + std::to_string(port) + ",'" + ip + "')");
  }

  MinecraftInstance::Ptr load(int id) {
    auto s = MinecraftInstance::loadBlocking(id, host);
    EXPECT_TRUE(s);
    if (!s) return s;
    drain();
    // Keeps the instance until TearDown, which finds any process it started through this list.
    servers.push_back(s);
    return s;
  }

  // Server 7 with the [docker] section `docker` in its configuration, its
  // container settings resolved with the daemon's `override` words.
  MinecraftInstance::Ptr settled(const std::string& override, const std::string& docker,
                                 const std::string& ip = "0.0.0.0") {
    // The row is replaced so that a test can call this several times with the same id. Instances
    // from earlier calls live on in `servers`.
    exec("delete from `server` where `id`=7");
    addServer(7, "s7", 25565, ip);
    conf("stamp.jar", "\n[docker]\n" + docker);
    Global::docker.enabled = true;
    Global::docker.override = DockerSettings::parseOverride(override);
    auto s = load(7);
    // The step is called outside start(), so the configuration has to be attached by hand. It is
    // read after conf() has written the file, and the daemon's switches are set before the step
    // looks at them.
    s->cfg = std::make_unique<SvConfig>(s.get(), "stamp.jar");
    s->startContainerSettings();
    return s;
  }

  // Switches to multi-user mode until `use` is reset. `ua` stays at hand for scripting answers and
  // for reading the recorded calls. The tests call this before they load an instance.
  void multiUser() {
    ua = std::make_shared<FakeUserAgent>(serversDir());
    use = std::make_unique<UseUserAgent>(ua);
  }

  // An executable script in the test directory.
  std::string script(const std::string& name, const std::string& body) {
    const std::string p = tmp.sub(name);
    writeFile(p, "#!/bin/sh\n" + body + "\n");
    // The file is run directly as a program, so it needs the execute bit as well as the #! line.
    sfs::permissions(p, sfs::perms::owner_all);
    return p;
  }

  std::string jar;
  // Every instance handed out by load(), held so that TearDown can kill its process.
  std::vector<MinecraftInstance::Ptr> servers;
  std::shared_ptr<FakeUserAgent> ua;
  // Multi-user mode lasts as long as this object; resetting it in the middle of a test returns to
  // single user.
  std::unique_ptr<UseUserAgent> use;
};

// --- container settings ---

TEST_F(ContainerStart, OverrideWordsAreExact) {
  // A word counts only when it is spelled exactly: "Image" and "images" permit nothing, so the
  // default java:jre stays. Blanks around the comma are dropped, so "image , settings" permits the
  // image just as "image,settings" does. "command" is a valid word but covers a different group of
  // keys.
  const std::pair<std::string, std::string> cases[] = {
      {"Image", "java:jre"},
      {"images", "java:jre"},
      {"image , settings", "openjdk:8-jre"},
      {"image,settings", "openjdk:8-jre"},
      {"command", "java:jre"},
  };
  for (const auto& [words, image] : cases) {
    auto s = settled(words, "image = openjdk:8-jre\n");
    EXPECT_TRUE(s->dockerEnabled) << words;
    EXPECT_EQ(s->dockerImage, image) << words;
  }
}

// The daemon's switch is the upper limit. With the daemon off, "enabled = 1" does not turn
// containers on, and with the daemon on, "enabled = 0" counts only if the override list holds
// "disable".
TEST_F(ContainerStart, AServerMaySwitchContainersOffOnly) {
  struct Case {
    bool daemon;
    std::string override;
    std::string key;  // the [docker] section's lines
    bool want;
  };
  // With "disable" permitted, 0, no, off and an empty value switch off, while TRUE and Yes show
  // that case does not matter. A missing key is not the same as an empty one: it leaves containers
  // on.
  const Case cases[] = {
      {false, "disable", "enabled = 1\n", false},
      {true, "image", "enabled = 0\n", true},
      {true, "disable", "enabled = 0\n", false},
      {true, "disable", "enabled = no\n", false},
      {true, "disable", "enabled = off\n", false},
      {true, "disable", "enabled =\n", false},
      {true, "disable", "enabled = TRUE\n", true},
      {true, "disable", "enabled = Yes\n", true},
      {true, "disable", "", true},
  };
  for (const Case& c : cases) {
    // settled() is no use here: it forces the daemon's switch on and leaves no room to plant a
    // value in dockerIp before the settings are resolved.
    exec("delete from `server` where `id`=7");
    addServer(7, "s7", 25565, "127.0.0.1");
    conf("stamp.jar", "\n[docker]\n" + c.key);
    Global::docker.enabled = c.daemon;
    Global::docker.override = DockerSettings::parseOverride(c.override);
    auto s = load(7);
    s->cfg = std::make_unique<SvConfig>(s.get(), "stamp.jar");
    // A value no resolution would produce, so that "left alone" can be told from "set to the same
    // address".
    s->dockerIp = "untouched";
    s->startContainerSettings();
    EXPECT_EQ(s->dockerEnabled, c.want) << c.daemon << " " << c.override << " " << c.key;
    // Off: neither the address nor the other attributes change.
    EXPECT_EQ(s->dockerIp, c.want ? "127.0.0.1" : "untouched") << c.key;
    EXPECT_EQ(s->ip, Value(c.want ? "0.0.0.0" : "127.0.0.1")) << c.key;
  }
}

TEST_F(ContainerStart, PublishingAddress) {
  // The address is later put in front of ":port:port", which is why the IPv6 address gains
  // brackets. A name is resolved to an address, and one that cannot be resolved is passed on as it
  // is; the .invalid domain is reserved, so that lookup fails everywhere.
  const std::pair<std::string, std::string> cases[] = {
      {"0.0.0.0", "0.0.0.0"},
      {"127.0.0.1", "127.0.0.1"},
      {"localhost", "127.0.0.1"},
      {"::1", "[::1]"},
      {"no-such-host.invalid", "no-such-host.invalid"},
  };
  for (const auto& [ip, want] : cases) {
    auto s = settled("image", "", ip);
    EXPECT_EQ(s->dockerIp, want) << ip;
    EXPECT_EQ(s->ip, Value("0.0.0.0")) << ip;
    EXPECT_EQ(s->getVars().at("DOCKER_IP").value, want) << ip;
    EXPECT_EQ(s->getVars().at("IP").value, "0.0.0.0") << ip;
  }
}

TEST_F(ContainerStart, ConsoleShowsThePublishingAddressWhenMasking) {
  auto s = settled("settings", "", "127.0.0.1");
  s->log(logging::INFO, "Listening on 0.0.0.0:25565");
  ASSERT_FALSE(s->logLines.empty());
  EXPECT_NE(s->logLines.back().find("Listening on 127.0.0.1:25565"), std::string::npos)
      << s->logLines.back();
  s = settled("settings", "maskIp = no\n", "127.0.0.1");
  s->log(logging::INFO, "Listening on 0.0.0.0:25565");
  EXPECT_NE(s->logLines.back().find("Listening on 0.0.0.0:25565"), std::string::npos)
      << s->logLines.back();
}

TEST_F(ContainerStart, ImageOverrides) {
  // A refused image never stops the start: the default java:jre is kept and one DEBUG line names
  // the rejected text. The slash, the blank and the empty value are each refused.
  const std::pair<std::string, bool> cases[] = {
      {"openjdk:8-jre", true}, {"library/openjdk", false}, {"a b", false}, {"", false}};
  for (const auto& [image, taken] : cases) {
    // Discards what earlier cases logged, so that the count below covers this case alone.
    lines();
    auto s = settled("image", "image = " + image + "\n");
    EXPECT_EQ(s->dockerImage, taken ? image : "java:jre") << image;
    const auto got = lines();
    const std::string msg = "DEBUG server 7: Ignoring invalid image override \"" + image + "\"";
    EXPECT_EQ(std::count(got.begin(), got.end(), msg), taken ? 0 : 1) << image;
  }
}

TEST_F(ContainerStart, SettingsGroup) {
  // A value that does not parse falls back to the default instead of failing: "memoryAdd = x"
  // gives 128, hence 256 + 128 = 384 for DOCKER_MEMORY. The CPU shares are the factor times 1024,
  // so 0.5 gives 512.
  auto s = settled("settings", "cpuFactor = 0.5\nmemoryAdd = x\nmaskIp = no\n");
  EXPECT_EQ(s->dockerCpuFactor, 0.5);
  EXPECT_EQ(s->dockerMemoryAdd, 128);
  EXPECT_FALSE(s->dockerMaskIp);
  EXPECT_EQ(s->getVars().at("DOCKER_CPUSHARES").value, "512");
  EXPECT_EQ(s->getVars().at("DOCKER_MEMORY").value, "384");
  // Without the word the server's values have no effect.
  s = settled("image", "cpuFactor = 0.5\nmemoryAdd = 256\nmaskIp = no\n");
  EXPECT_EQ(s->dockerCpuFactor, 1.0);
  EXPECT_EQ(s->dockerMemoryAdd, 128);
  EXPECT_TRUE(s->dockerMaskIp);
  s = settled("settings", "memoryAdd = 256\n");
  EXPECT_EQ(s->dockerMemoryAdd, 256);
}

TEST_F(ContainerStart, CommandGroupTakesPresentKeysEvenEmpty) {
  // What counts is whether the key is present, not whether it has a value: "mounts =" removes the
  // default mounts, while leaving the key out keeps them. The last case has the keys but not the
  // "command" word, so neither takes effect.
  auto s = settled("command", "mounts =\ncleanupCommand = rm kv\n");
  EXPECT_EQ(s->dockerMounts, "");
  EXPECT_EQ(s->dockerCleanupCommand, "rm kv");
  EXPECT_EQ(s->dockerCommand, DockerSettings{}.command);
  s = settled("command", "");
  EXPECT_EQ(s->dockerMounts, DockerSettings{}.mounts);
  s = settled("image", "mounts =\ncommand = run x\n");
  EXPECT_EQ(s->dockerMounts, DockerSettings{}.mounts);
  EXPECT_EQ(s->dockerCommand, DockerSettings{}.command);
}

// --- volumes and environment ---

TEST_F(ContainerStart, VolumeAndEnvironmentOptions) {
  // Entries are separated by blanks and read as source, target and mode. A missing or empty target
  // takes the source and a missing mode means ro, so "/data" becomes /data:/data:ro and
  // "/data::rw" becomes /data:/data:rw. Anything after the mode, here ":z", is dropped.
  auto s = settled("command", "mounts = /data /data:/srv /data::rw /data:/srv:rw:z\n");
  MinecraftInstance::StartRun run;
  // HOME and names that begin with KV_ must not reach the container. MY_KV_X does, because the
  // reserved text is matched at the start of the name only.
  run.env = {{"HOME", "/x"},
             {"KV_UAID", "secret"},
             {"KV_OTHER", "1"},
             {"MY_KV_X", "2"},
             {"LANG", "C.UTF-8"}};
  s->startContainerLists(run);
  EXPECT_EQ(run.volumes,
            (std::vector<std::string>{"--volume=/data:/data:ro", "--volume=/data:/srv:ro",
                                      "--volume=/data:/data:rw", "--volume=/data:/srv:rw"}));
  std::vector<std::string> envs = run.envs;
  // The order of the environment options is not part of what is tested, so they are sorted before
  // comparing.
  std::sort(envs.begin(), envs.end());
  EXPECT_EQ(envs, (std::vector<std::string>{"--env=LANG=C.UTF-8", "--env=MY_KV_X=2"}));
  // Once the options are built, the run's environment is replaced by the daemon's. The server's
  // variables travel in `envs` from then on, and its HOME of /x is gone.
  EXPECT_EQ(run.env, Global::env);
  EXPECT_EQ(run.vars.at("SERVER_ID").value, "7");
  EXPECT_EQ(std::string(kReservedEnvPrefix), "KV_");
}

TEST_F(ContainerStart, FormatsFromTheConfigurationFillSlotsOnly) {
  auto s = settled("command", "mounts = /data\n");
  MinecraftInstance::StartRun run;
  run.env = {{"A", "1"}};
  // Each %s takes the next value and %% yields a single percent sign, so /data gives "-v
  // /data:/data:ro%". The result stays one argument even though the format contains a blank.
  Global::docker.volumeFormat = "-v %s:%s:%s%%";
  Global::docker.envFormat = "-e %s=%s";
  s->startContainerLists(run);
  EXPECT_EQ(run.volumes, std::vector<std::string>{"-v /data:/data:ro%"});
  EXPECT_EQ(run.envs, std::vector<std::string>{"-e A=1"});
  // Both formats are rejected when they are used: %d is not an accepted slot, and four slots are
  // one more than the three values.
  for (const char* bad : {"%d:%s:%s", "%s:%s:%s:%s"}) {
    Global::docker.volumeFormat = bad;
    // A completed call leaves the daemon's environment in run.env, so it is filled again for each
    // attempt.
    run.env = {{"A", "1"}};
    EXPECT_THROW(s->startContainerLists(run), ValueError) << bad;
  }
}

// --- extra ports ---

class Ports : public ContainerStart, public ::testing::WithParamInterface<Engine> {
 protected:
  // Takes the engine from the parameter, so each test below runs once on SQLite and once on
  // MariaDB, the latter being skipped where no server is available.
  Ports() : ContainerStart(GetParam()) {}
};

INSTANTIATE_TEST_SUITE_P(Engines, Ports, ::testing::Values(Engine::Sqlite, Engine::MariaDb),
                         engineName);

TEST_P(Ports, ExtraRangeEndsBelowAnotherServer) {
  // The extra range starts one above the server's own port, 25565 + 1 = 25566, and stops below the
  // next higher port held by a server of the same daemon. With 25568 taken and 5 wanted, only
  // 25566-25567 remain, so 2 are left. A server of daemon 2 on 25567 does not count, nor does one
  // on 25565, which is not above. A single port is written without a dash, and a count of zero or
  // less adds no option.
  struct Case {
    std::vector<std::pair<int, int>> others;  // port, daemon
    int additional;
    std::vector<std::string> want;
    int left;
  };
  const Case cases[] = {
      {{}, 0, {}, 0},
      {{}, -2, {}, -2},
      {{}, 1, {"-p", "10.0.0.5:25566:25566"}, 1},
      {{{25568, 1}}, 5, {"-p", "10.0.0.5:25566-25567:25566-25567"}, 2},
      {{{25566, 1}}, 5, {}, 0},
      {{{25567, 2}, {25565, 1}}, 5, {"-p", "10.0.0.5:25566-25570:25566-25570"}, 5},
      {{{25570, 1}}, 5, {"-p", "10.0.0.5:25566-25569:25566-25569"}, 4},
      {{{25571, 1}}, 5, {"-p", "10.0.0.5:25566-25570:25566-25570"}, 5},
  };
  for (const Case& c : cases) {
    // Clears the neighbours of the previous case too; any that stayed would cut the next range
    // short.
    exec("delete from `server`");
    addServer(7, "s7");
    int id = 20;
    for (const auto& [port, daemon] : c.others) addServer(id++, "o", port, "0.0.0.0", daemon);
    auto s = load(7);
    s->dockerIp = "10.0.0.5";
    s->additionalPorts = c.additional;
    EXPECT_EQ(s->containerPortArgs(), c.want) << c.additional << " " << c.others.size();
    // The wanted count is lowered to the number of ports actually granted. A negative count is
    // left as it was.
    EXPECT_EQ(s->additionalPorts, c.left);
  }
}

TEST_P(Ports, AFailedQueryCountsAsNone) {
  addServer(7, "s7");
  addServer(8, "o", 25566);
  auto s = load(7);
  s->dockerIp = "10.0.0.5";
  s->additionalPorts = 2;
  // Dropping the table after the load makes only the neighbour query fail. Server 8 on 25566 would
  // have left no room at all, so getting both ports shows that a failed query is treated as
  // finding no neighbour.
  exec("drop table `server`");
  EXPECT_EQ(s->containerPortArgs(),
            (std::vector<std::string>{"-p", "10.0.0.5:25566-25567:25566-25567"}));
  EXPECT_EQ(s->additionalPorts, 2);
}

// --- splicing ---

TEST(Splice, TokensAreReplacedOnceAsWholeArguments) {
  using L = std::vector<std::pair<std::string, std::vector<std::string>>>;
  using V = std::vector<std::string>;
  // The first list carries the text of another token on purpose. In the first case {DOCKER_ARGS}
  // expands to "-a" and a literal "{DOCKER_ENVS}", which must stay, while the {DOCKER_ENVS} of the
  // original command is replaced. An empty list removes its token altogether. A token inside a
  // longer argument, or a second occurrence, is left alone.
  const L lists = {{"{DOCKER_ARGS}", {"-a", "{DOCKER_ENVS}"}},
                   {"{DOCKER_VOLUMES}", {}},
                   {"{DOCKER_ENVS}", {"--env=A=1"}}};
  struct Case {
    V in, want;
  };
  const Case cases[] = {
      {{"run", "{DOCKER_ARGS}", "{DOCKER_VOLUMES}", "{DOCKER_ENVS}", "img"},
       {"run", "-a", "{DOCKER_ENVS}", "--env=A=1", "img"}},
      {{"run", "img"}, {"run", "img"}},
      {{"run", "x{DOCKER_ENVS}", "{DOCKER_ENVS}", "{DOCKER_ENVS}"},
       {"run", "x{DOCKER_ENVS}", "--env=A=1", "{DOCKER_ENVS}"}},
      {{"{DOCKER_VOLUMES}"}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(MinecraftInstance::spliceTokens(c.in, lists), c.want);
}

TEST_F(ContainerStart, DefaultTemplateGivesTheFullVector) {
  multiUser();
  ua->dockerClient = {"docker"};
  auto s = settled("image", "", "127.0.0.1");
  s->additionalPorts = 1;
  s->kvCmd = {"java", "-jar", "x.jar"};
  MinecraftInstance::StartRun run;
  run.env = {{"LANG", "C.UTF-8"}, {"HOME", "/h"}};
  // Has to run before startWrap, which splices the volume and environment options collected here
  // into the command.
  s->startContainerLists(run);
  lines();
  s->startWrap(run);
  const CmdVars v = s->getVars();
  const std::string sv = v.at("SERVER_DIR").value;
  // The leading shell takes the argument after its script as $0, here the server's directory,
  // changes into it and then becomes the remaining arguments. The numbers follow from the
  // defaults: 256 + 128 gives 384M, a factor of 1.0 gives 1024 shares, and one extra port gives
  // 25566 ahead of the server's own 25565. HOME is absent from the options, and the original
  // command comes last, behind the image.
  const std::vector<std::string> want = {
      "/bin/sh",
      "-c",
      "cd \"$0\" && exec \"$@\"",
      ua->root() + "/s7",
      "docker",
      "run",
      "--rm",
      "-i",
      "-a",
      "stdin",
      "-a",
      "stdout",
      "-a",
      "stderr",
      "--read-only",
      "--tmpfs",
      "/tmp",
      "--security-opt=no-new-privileges",
      "--cap-drop=ALL",
      "-p",
      "127.0.0.1:25566:25566",
      "-p",
      "127.0.0.1:25565:25565",
      "-w",
      v.at("WORKING_DIR").value,
      "-u",
      v.at("UID").value + ":" + v.at("GID").value,
      "-m",
      "384M",
      "--cpu-shares=1024",
      "--name=kv7",
      "--volume=" + v.at("TEMPLATES_DIR").value + ":" + v.at("TEMPLATES_DIR").value + ":ro",
      "--volume=" + v.at("KESTROVANE_DIR").value + "/scripts:" + v.at("KESTROVANE_DIR").value +
          "/scripts:ro",
      "--volume=" + v.at("DAEMON_JAR_DIR").value + ":" + v.at("DAEMON_JAR_DIR").value + ":ro",
      "--volume=" + sv + ":" + sv + ":rw",
      "--env=LANG=C.UTF-8",
      "java:jre",
      "java",
      "-jar",
      "x.jar"};
  EXPECT_EQ(s->kvCmd, want);
  // The logged command names /usr/bin/docker, whereas the command to be run begins with the client
  // that the user agent supplied.
  const auto got = lines();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(
      got.back().rfind("DEBUG server 7: Running in Docker: '/usr/bin/docker' 'run' '--rm'", 0), 0u)
      << got.back();
  // With a container the client itself is the way to the other user, so the run prefix must not be
  // added as well.
  EXPECT_TRUE(ua->callsOf("runCmd").empty());
}

TEST_F(ContainerStart, MultiUserWithoutContainerGetsTheRunPrefix) {
  multiUser();
  addServer(7, "s7");
  auto s = load(7);
  s->dockerEnabled = false;
  s->kvCmd = {"prog", "arg"};
  // An empty working directory is passed to the user agent as it is; the double turns it into the
  // server's own directory, s7.
  s->workingDir = "";
  MinecraftInstance::StartRun run;
  s->startWrap(run);
  ASSERT_EQ(ua->callsOf("runCmd").size(), 1u);
  // The server is to start with SIGINT ignored.
  EXPECT_EQ(ua->callsOf("runCmd")[0].args, (std::vector<std::string>{"", "ignoreSigint"}));
  // An ignored signal stays ignored across exec, so the trap set in the shell still holds once the
  // shell has become the program.
  EXPECT_EQ(s->kvCmd,
            (std::vector<std::string>{"/bin/sh", "-c", "trap '' INT; cd \"$0\" && exec \"$@\"",
                                      ua->root() + "/s7", "prog", "arg"}));
  // Single user: unchanged.
  use.reset();
  s->kvCmd = {"prog"};
  s->startWrap(run);
  EXPECT_EQ(s->kvCmd, std::vector<std::string>{"prog"});
}

// --- clean-up ---

TEST_F(ContainerStart, CleanupOutcomes) {
  multiUser();
  sfs::create_directories(ua->root() + "/s7");
  const std::string rec = tmp.sub("cleanup.rec");
  // The last case sleeps for 30 seconds. The short timeout makes it end after half a second, by
  // the kill and not by itself.
  MinecraftInstance::containerCleanupTimeout = std::chrono::milliseconds(500);
  struct Case {
    std::string body;
    std::string warning;  // empty: none
  };
  // Silence is right in two cases: success, and a failure that only says the container does not
  // exist, since then there was nothing to remove. Other failures give one warning with the exit
  // code and the output. After the timeout the code is -9, for SIGKILL; `exec` makes the shell
  // itself become the sleep, so the kill hits the process that holds the output open.
  const Case cases[] = {
      {"exit 0", ""},
      {"echo 'Error: No such container: kv7' >&2; exit 1", ""},
      {"echo busy; exit 1", "WARNING Docker cleanup returned 1: busy"},
      {"echo stuck; exec sleep 30", "WARNING Docker cleanup returned -9: stuck"},
  };
  for (const Case& c : cases) {
    // The arguments and KV_UAID are written down before the case's own body runs, so the record
    // exists even when the script is killed.
    ua->dockerClient = {script("docker", "echo \"$@ $KV_UAID\" > '" + rec + "'\n" + c.body)};
    auto s = settled("image", "");
    // Drops what loading the instance logged, leaving only the clean-up's messages to be searched.
    log->take();
    s->containerCleanup();
    std::vector<std::string> warnings;
    for (const std::string& l : log->texts())
      if (l.rfind("WARNING", 0) == 0) warnings.push_back(l);
    if (c.warning.empty()) {
      EXPECT_TRUE(warnings.empty()) << c.body << ": " << warnings.front();
    } else {
      ASSERT_EQ(warnings.size(), 1u) << c.body;
      EXPECT_EQ(warnings[0].substr(0, c.warning.size()), c.warning) << c.body;
    }
    // The client needs KV_UAID in its own environment, although variables with that prefix are
    // kept out of the container's options.
    EXPECT_EQ(readFile(rec), "rm -f kv7 " + Global::snapshot()->uaId + "\n") << c.body;
  }
}

// --- a multi-user start through the double ---

TEST_F(ContainerStart, MultiUserStartPreparesCopiesAndLaunchesThroughTheProgram) {
  multiUser();
  addServer(7, "s7");
  // Makes the working directory differ from the server's directory, so the check on /proc below
  // can tell the two apart.
  conf("stamp.jar", "workingDirectory = work\n");
  // The server runs its executable from its own JAR directory.
  exec("update `server` set `jardir`='server' where `id`=7");
  auto s = load(7);
  lines();
  s->start();
  // start() returns before the work is done; the remaining steps arrive as callbacks, and
  // startPending drops when the last one has run, whether the start succeeded or not.
  ASSERT_TRUE(pumpCallbacks([&] { return !s->startPending; }));
  const auto got = lines();
  EXPECT_TRUE(std::find(got.begin(), got.end(),
                        "INFO server 7: JAR file not found, copying from global JAR directory") !=
              got.end());
  std::vector<std::string> ops;
  // The double records further operations as well. Only those whose order matters here are kept.
  for (const auto& c : ua->calls())
    if (c.op == "prepare" || c.op == "fileExists" || c.op == "dirCreate" || c.op == "fileCopy" ||
        c.op == "runCmd")
      ops.push_back(c.op);
  // Provisioning's six runs in order, then the launch's prefix.
  EXPECT_EQ(ops, (std::vector<std::string>{"prepare", "fileExists", "fileExists", "dirCreate",
                                           "fileCopy", "fileExists", "runCmd"}))
      << ::testing::PrintToString(ua->callLines());
  EXPECT_EQ(ua->callsOf("prepare")[0].args, std::vector<std::string>{s->workingDir});
  EXPECT_EQ(ua->callsOf("fileCopy").size(), 1u);
  ASSERT_TRUE(s->process) << ::testing::PrintToString(got);
  // The prefix's shell entered the working directory (the daemon gave none)
  // and became the server program, which runs there with the environment
  // the daemon gave the shell. Until the shell has become the program, its
  // directory and environment are in flux: wait for the program. The kernel
  // names the new executable before it has laid out the new environment, so
  // the wait is for both.
  const std::string proc = "/proc/" + std::to_string(s->process->pid());
  // The kernel's exe link shows the path with symbolic links resolved, so the expected path must
  // be resolved the same way to match.
  const std::string server = sfs::canonical(KV_STAMPSERVER).string();
  ASSERT_TRUE(waitUntil([&] {
    // Reading /proc can fail while the process changes over. An error then simply counts as "not
    // yet" and the wait goes on.
    std::error_code ec;
    return sfs::read_symlink(proc + "/exe", ec).string() == server &&
           !readFile(proc + "/environ").valueOr("").empty();
  })) << "the prefix did not become "
      << server;
  std::error_code ec;
  EXPECT_EQ(sfs::read_symlink(proc + "/cwd", ec).string(), ua->root() + "/s7/work");
  const std::string environ = readFile(proc + "/environ").valueOr("");
  // HOME is the server's directory, not the /root found in the daemon's own environment.
  EXPECT_NE(environ.find("HOME=" + s->svDir()), std::string::npos);
}

TEST_F(ContainerStart, PrepareFailureEndsTheStart) {
  multiUser();
  addServer(7, "s7");
  // Makes the first provisioning step fail. The code and text given here come back as "[Errno 5]
  // refused" in the DEBUG line, while the WARNING carries no detail. The start must still finish,
  // clearing startPending, and must leave no process behind.
  ua->fail("prepare", 5, "refused");
  auto s = load(7);
  lines();
  s->start();
  ASSERT_TRUE(pumpCallbacks([&] { return !s->startPending; }));
  const auto got = lines();
  EXPECT_TRUE(std::find(got.begin(), got.end(),
                        "DEBUG server 7: Failed to initialize server: [Errno 5] refused") !=
              got.end())
      << ::testing::PrintToString(got);
  EXPECT_TRUE(std::find(got.begin(), got.end(), "WARNING server 7: Failed to initialize server") !=
              got.end());
  EXPECT_FALSE(s->process);
}

}  // namespace
}  // namespace kv::test
