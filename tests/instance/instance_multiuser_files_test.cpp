// A server instance in multi-user mode with the real user agent client and
// the real user agent program, installed setuid root in a temporary base
// directory, with real accounts (needs root; skips otherwise). Whatever the
// instance reads, writes or starts in the server's directory goes through
// the program under the server's account: files the account may not touch
// stay untouched even though the tests themselves run as root.

#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "base/errors.h"
#include "base/useragent_id.h"
#include "instance/instance_fixture.h"
#include "serverconf/cfgfile.h"
#include "services/useragentclient.h"
#include "support/process.h"
#include "support/wait.h"
#include "useragent/ua_fixture.h"

namespace kv::test {
namespace {

using namespace std::chrono_literals;

struct AccountCleanup {
  std::string user;
  ~AccountCleanup() {
    runAccountTool({"userdel", user});
    runAccountTool({"groupdel", user});
  }
};

class MultiUser : public InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (real accounts, setuid)";
    ASSERT_TRUE(openDb());
    inst = std::make_unique<UaInstall>();
    Global::Settings s = Global::current();
    s.multiuser = true;
    s.serversDir = inst->servers;
    s.userFormat = inst->serverUser();
    s.groupFormat = "{USER}";
    s.uaId = UaInstall::kId;
    s.env = {{"PATH", "/usr/bin:/bin"}};
    Global::apply(s);
    Global::ua =
        std::make_shared<UserAgentClient>(inst->program, "/bin/cp", "--preserve=mode,timestamps --",
                                          "-r --preserve=mode,timestamps --", "/usr/bin/unzip",
                                          "-qql", "^(?:\\s+[^\\s]+){3}\\s+(.*)$");
    uid = uidOf(inst->serverUser());
    gid = gidOf(inst->serverUser());
  }
  void TearDown() override {
    s_.reset();
    InstanceTest::TearDown();
    inst.reset();
  }

  // Server 1 in s1, the directory the installation made for the account.
  void makeServer(const std::string& jardir = "server_base") {
    row = serverRow("s1");
    row[1] = Value("10.1.2.3");
    row[2] = Value(25570);
    row[8] = Value("kvgameserver.jar");
    row[15] = Value(jardir);
    s_ = make(&row, Value(1));
    ASSERT_TRUE(s_->valid());
  }
  // A file in the server's directory as its account owns it.
  void put(const std::string& rel, const std::string& data) {
    writeFile(inst->svDir + "/" + rel, data);
    ::chown((inst->svDir + "/" + rel).c_str(), uid, gid);
  }
  // A file in the server's directory that only root may read or write.
  void putRoots(const std::string& rel, const std::string& data) {
    ::unlink((inst->svDir + "/" + rel).c_str());
    writeFile(inst->svDir + "/" + rel, data, 0600);
  }
  uid_t ownerOf(const std::string& rel) {
    struct stat st;
    if (::stat((inst->svDir + "/" + rel).c_str(), &st) != 0) return static_cast<uid_t>(-1);
    return st.st_uid;
  }

  std::unique_ptr<UaInstall> inst;
  uid_t uid = 0;
  gid_t gid = 0;
  Row row;
  MinecraftInstance::Ptr s_;
};

// --- the server configuration's own copy ---

TEST_F(MultiUser, OwnConfigurationCopyIsReadAsTheAccount) {
  const struct {
    const char* what;
    bool accountsFile;
    std::string want;
  } cases[] = {
      {"the account's copy is read", true, "tell"},
      {"a copy the account cannot read is left out", false, "say"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = "[commands]\nsay = tell\n";
    if (c.accountsFile)
      put("kvgameserver.jar.conf", text);
    else
      putRoots("kvgameserver.jar.conf", text);
    makeServer();
    ASSERT_TRUE(s_->cfg);
    EXPECT_EQ(s_->cfg->value("commands", "say"), c.want);
    EXPECT_EQ(s_->cfg->name, "Test Game Server");
    s_.reset();
  }
}

// --- configuration files the panel edits ---

TEST_F(MultiUser, CfgFileFindGetSetAsTheAccount) {
  makeServer();
  std::vector<CfgFile> found = CfgFile::find(*s_, *s_->cfg, "config.yml", "plugins/Permissions/w");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].getStatus(),
            (CfgFile::Status{true, false, "config.yml", "plugins/Permissions/w"}));
  // Directory and empty file made by the account.
  EXPECT_EQ(ownerOf("plugins/Permissions/w"), uid);
  EXPECT_EQ(ownerOf("plugins/Permissions/w/config.yml"), uid);

  EXPECT_EQ(found[0].set("properties", "motd=hi ;max-players=5"),
            (CfgFile::Result{true, "Config file updated."}));
  EXPECT_EQ(readFile(inst->svDir + "/plugins/Permissions/w/config.yml"),
            "motd=hi\nmax-players=5\n");
  EXPECT_EQ(ownerOf("plugins/Permissions/w/config.yml"), uid);
  std::vector<std::string> got;
  found[0].get("properties",
               [&](const CfgFile::Record& r) { got.push_back(r[0].second + "=" + r[1].second); });
  EXPECT_EQ(got, (std::vector<std::string>{"motd=hi", "max-players=5"}));

  // A file the account cannot read is listed, but neither read nor written.
  putRoots("secret.properties", "rcon.password=x\n");
  put("server.properties", "a=1\n");
  found = CfgFile::find(*s_, *s_->cfg, ".*\\.properties", "");
  ASSERT_EQ(found.size(), 2u);
  ASSERT_EQ(found[0].file, "secret.properties");
  EXPECT_THROW(found[0].get("properties", [](const CfgFile::Record&) {}), OsError);
  EXPECT_FALSE(found[0].set("properties", "rcon.password=y").ok);
  EXPECT_EQ(readFile(inst->svDir + "/secret.properties"), "rcon.password=x\n");
  got.clear();
  found[1].get("", [&](const CfgFile::Record& r) { got.push_back(r[0].second); });
  EXPECT_EQ(got, std::vector<std::string>{"a=1"});
}

// --- the forced settings of a start ---

TEST_F(MultiUser, FixConfigWritesAsTheAccount) {
  makeServer();
  put("server.properties", "motd=hi\nserver-port=1\n");
  s_->fixConfig();
  EXPECT_EQ(readFile(inst->svDir + "/server.properties"),
            "motd=hi\nserver-port=25570\nserver-ip=10.1.2.3\nmax-players=20\nlevel-name=world");
  EXPECT_EQ(ownerOf("server.properties"), uid);

  // A file the account may not write: the failure reaches the caller and
  // the file keeps its content.
  putRoots("server.properties", "motd=root's\n");
  EXPECT_THROW(s_->fixConfig(), OsError);
  EXPECT_EQ(readFile(inst->svDir + "/server.properties"), "motd=root's\n");
}

// --- a new server's account and directory ---

TEST_F(MultiUser, RefreshMakesAccountAndDirectory) {
  const int id = 40000 + static_cast<int>(::getpid() % 10000);
  const std::string user = "kvmu" + std::to_string(id);
  AccountCleanup cleanup{user};
  Global::Settings s = Global::current();
  s.userFormat = "kvmu{ID}";
  Global::apply(s);
  inst->userFormat = "kvmu{ID}";  // the program knows the names the same way
  inst->writeConf();
  ASSERT_EQ(::getpwnam(user.c_str()), nullptr);
  row = serverRow("new" + std::to_string(id));
  s_ = make(&row, Value(id));
  EXPECT_TRUE(s_->valid());
  const passwd* pw = ::getpwnam(user.c_str());
  ASSERT_NE(pw, nullptr);
  struct stat st;
  ASSERT_EQ(::stat(s_->svDir().c_str(), &st), 0) << s_->svDir();
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, pw->pw_uid);
  EXPECT_EQ(s_->svDir(), inst->servers + "/new" + std::to_string(id));
}

// --- disk quota and CPU affinity through the program ---

class MultiUserResources : public MultiUser {
 protected:
  void SetUp() override {
    MultiUser::SetUp();
    if (IsSkipped()) return;
    makeServer();
    Global::quotaEnabled = true;
    Global::quotaBlockSize = 1024;
    Global::quotaCheckDelay = 20;
    Global::quotaCheckScript = inst->base + "/getquota.sh";
    Global::publish();
    log->take();
  }
  // The quota script (root's, run by the program as the account) prints `out`.
  void answer(const std::string& out) {
    writeFile(inst->base + "/getquota.sh", "#!/bin/sh\nprintf '%b' '" + out + "'\n", 0755);
  }
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (std::string& l : log->texts())
      if (l.find("Database") == std::string::npos) out.push_back(std::move(l));
    log->take();
    return out;
  }
};

TEST_F(MultiUserResources, QuotaThroughTheProgram) {
  const std::pair<std::string, std::int64_t> cases[] = {
      {" 2048\\n", 2}, {"1023", 0}, {"1048576", 1024}, {"", -1}, {"12 blocks", -1},
  };
  for (const auto& [out, want] : cases) {
    answer(out);
    s_->lastQuotaPoll = 0;
    s_->quotaUsage = -1;
    EXPECT_EQ(s_->getQuotaUsage(), want) << out;
  }
  EXPECT_EQ(texts(), std::vector<std::string>{
                         "DEBUG server 1: Failed to get quota usage: invalid literal for int() "
                         "with base 10: '12 blocks'"});
  // Within the delay the last figure stands and the program is not run.
  answer("2048");
  s_->lastQuotaPoll = 0;
  EXPECT_EQ(s_->getQuotaUsage(), 2);
  answer("4096");
  EXPECT_EQ(s_->getQuotaUsage(), 2);
  // The script ran as the account.
  writeFile(inst->base + "/getquota.sh", "#!/bin/sh\nid -u\n", 0755);
  s_->lastQuotaPoll = 0;
  Global::quotaBlockSize = 1048576;
  Global::publish();
  EXPECT_EQ(s_->getQuotaUsage(), static_cast<std::int64_t>(uid));
}

std::set<int> affinityOf(pid_t tid) {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (::sched_getaffinity(tid, sizeof mask, &mask) != 0) return {-1};
  std::set<int> out;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &mask)) out.insert(c);
  return out;
}

TEST_F(MultiUserResources, AffinityThroughTheProgram) {
  // A tree under the server's account, started behind the run prefix.
  std::vector<std::string> argv = Global::ua->runCmd(*s_);
  for (const char* a : {"/bin/sh", "-c", "sleep 100 & echo up; wait"}) argv.push_back(a);
  ChildProcess sh(argv, {.env = {std::string(kUserAgentIdEnv) + "=" + UaInstall::kId}});
  ASSERT_TRUE(sh.waitForLine("up")) << sh.output();
  s_->pid = sh.pid();
  s_->openProcessInfo();
  ASSERT_TRUE(s_->processInfo);
  std::vector<procstats::ProcHandle::Ptr> kids;
  waitUntil([&] {
    kids = s_->processInfo->children(true);
    return !kids.empty();
  });
  ASSERT_EQ(kids.size(), 1u);
  std::set<int> want;  // what the kernel grants for {0} here
  {
    ChildProcess probe({"sleep", "100"});
    cpu_set_t mask;
    CPU_ZERO(&mask);
    CPU_SET(0, &mask);
    ASSERT_EQ(::sched_setaffinity(probe.pid(), sizeof mask, &mask), 0);
    want = affinityOf(probe.pid());
  }
  texts();
  // CPU 32 lies beyond the program's mask: the client leaves it out rather
  // than have the program refuse the whole request.
  const CommandReply r = s_->setAffinity({0, 32});
  EXPECT_TRUE(r.ok);
  for (pid_t p : {sh.pid(), kids[0]->pid()}) EXPECT_EQ(affinityOf(p), want) << p;
  const auto t = texts();
  ASSERT_FALSE(t.empty());
  EXPECT_EQ(t[0], "DEBUG server 1: Setting affinity to [0, 32] for [" +
                      std::to_string(kids[0]->pid()) + ", " + std::to_string(sh.pid()) + "]");
  for (const std::string& l : t) EXPECT_EQ(l.find("WARNING"), std::string::npos) << l;
  ::kill(kids[0]->pid(), SIGKILL);
}

}  // namespace
}  // namespace kv::test
