// A server's life cycle through the installed user agent program: accounts
// and the server directory made, prepared and removed again.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include <gtest/gtest.h>

#include "ua_fixture.h"

namespace kv::test {
namespace {

// Removes the accounts a test asked the program to make, whatever happened.
struct AccountCleanup {
  std::string name;
  // Runs while the fixture object is destroyed, so it also covers tests that stopped at a failed
  // assertion. The group is removed separately because userdel does not remove a same-named group
  // in every setup.
  ~AccountCleanup() {
    runAccountTool({"userdel", name});
    runAccountTool({"groupdel", name});
  }
};

// getpwnam asks the system's account database afresh, so an account made or removed by the
// program's child tools shows up here without restarting the test.
bool accountExists(const std::string& name) {
  return getpwnam(name.c_str()) != nullptr;
}
bool groupExists(const std::string& name) {
  return getgrnam(name.c_str()) != nullptr;
}

// Each test gets its own installation and one server account that does not exist yet. Members are
// destroyed in reverse order of declaration, so cleanup_ removes the accounts while the
// installation in ua_ still stands.
class UaLifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    KV_REQUIRE_ROOT();
    ua_ = std::make_unique<UaInstall>();
    // The remainder keeps the name short and makes clashes between parallel runs unlikely: process
    // 1234567 gives kvuan34567, ten characters.
    user = "kvuan" + std::to_string(getpid() % 100000);
    cleanup_.name = user;
    // The configured format has to yield the name that run() passes as user and group, since the
    // program answers EINVAL to names that are not the server's.
    ua_->userFormat = user;
    ua_->writeConf();
    svDir = ua_->servers + "/s7";
  }
  void TearDown() override {
    // Runs before the members are destroyed, so no bind mount is left in the tree when the
    // installation goes. MNT_DETACH takes the mount out of the tree even while something still
    // uses it.
    if (!mounted_.empty()) umount2(mounted_.c_str(), MNT_DETACH);
  }
  UaResult run(const std::vector<std::string>& cmd, const std::vector<std::string>& extraEnv = {},
               const std::string& dir = "s7") {
    // The program expects user, group, server id and directory in this order, then the command
    // with its own arguments. The account name serves as the group name too.
    std::vector<std::string> argv{ua_->program, user, user, "7", dir};
    argv.insert(argv.end(), cmd.begin(), cmd.end());
    auto env = ua_->env();
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    // Started as the daemon account although the test itself is root, so any root right the
    // program has comes from its setuid bit.
    return runAs(ua_->daemonUser(), argv, env);
  }
  // A root-owned script that writes its identity and environment to `out`.
  std::string script(const std::string& name, const std::string& out, mode_t mode) {
    const std::string path = ua_->base + "/" + name;  // reachable by the server account
    // The braces send everything through one redirection. The script's own shell opens the output
    // file, so the account the script runs as must be able to write it.
    writeFile(path, "#!/bin/sh\n{ echo uid=$(id -u); echo cwd=$(pwd); env; } > " + out + "\n",
              mode);
    return path;
  }

  std::unique_ptr<UaInstall> ua_;
  AccountCleanup cleanup_;
  std::string user;
  std::string svDir;
  std::string mounted_;
};

TEST_F(UaLifecycle, InitializeRunDelete) {
  auto r = run({"initialize"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(accountExists(user));
  ASSERT_TRUE(groupExists(user));
  struct stat st;
  ASSERT_EQ(lstat(svDir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, uidOf(user));
  EXPECT_EQ(st.st_gid, gidOf(user));
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so the comparison
  // also shows that none of those is set.
  EXPECT_EQ(st.st_mode & 07777, 0750u);

  // A repeat changes nothing.
  const auto before = st;
  r = run({"initialize"});
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(lstat(svDir.c_str(), &st), 0);
  // A chown or chmod moves the change time even when it sets the same values, so equal seconds and
  // nanoseconds show that the repeat left the inode alone.
  EXPECT_EQ(st.st_ctim.tv_sec, before.st_ctim.tv_sec);
  EXPECT_EQ(st.st_ctim.tv_nsec, before.st_ctim.tv_nsec);

  r = run({"run", "", "/usr/bin/id", "-un"});
  EXPECT_EQ(r.out, user + "\n");

  // An outside directory linked in survives the deletion.
  const std::string outside = ua_->base + "/outside";
  mkdir(outside.c_str(), 0755);
  writeFile(outside + "/keep", "keep");
  // Deletion has to remove this link itself and not descend through it, or the file keep would be
  // lost. The entries made here belong to root, and deep is not empty, so the removal must also
  // recurse and cope with foreign owners.
  symlink(outside.c_str(), (svDir + "/link").c_str());
  mkdir((svDir + "/deep").c_str(), 0755);
  writeFile(svDir + "/deep/file", "x");

  r = run({"delete_base", "no"});
  EXPECT_EQ(r.status, EINVAL);
  r = run({"delete_base", "yes"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(access(svDir.c_str(), F_OK), 0);
  EXPECT_EQ(readFile(outside + "/keep"), "keep");
  EXPECT_EQ(run({"delete_base", "yes"}).status, 0);  // missing is done

  r = run({"delete_user"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(accountExists(user));
  EXPECT_FALSE(groupExists(user));
  // Without the account nothing more runs.
  EXPECT_EQ(run({"stat_file", "."}).status, EPERM);
}

TEST_F(UaLifecycle, DirectoriesOfOthersAreNotTakenOver) {
  // A directory of another account is refused, one of the daemon taken over.
  mkdir(svDir.c_str(), 0755);
  // The fixture's own server account is a real account other than the one this test uses, which
  // makes it the foreign owner.
  chown(svDir.c_str(), uidOf(ua_->serverUser()), gidOf(ua_->serverUser()));
  auto r = run({"initialize"});
  EXPECT_EQ(r.status, EPERM) << r.err;
  struct stat st;
  ASSERT_EQ(lstat(svDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, uidOf(ua_->serverUser()));

  chown(svDir.c_str(), uidOf(ua_->daemonUser()), gidOf(ua_->daemonGroup()));
  r = run({"initialize"});
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(lstat(svDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, uidOf(user));

  // A link in the servers directory is not followed without allowsymlinks.
  const std::string other = ua_->base + "/elsewhere";
  mkdir(other.c_str(), 0755);
  symlink(other.c_str(), (ua_->servers + "/s9").c_str());
  EXPECT_EQ(run({"initialize"}, {}, "s9").status, ELOOP);
  // The directory was made by root, so an owner still equal to 0 shows that initialize did not
  // change ownership through the link.
  ASSERT_EQ(lstat(other.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(run({"delete_base", "yes"}, {}, "s9").status, EPERM);  // root's link
  EXPECT_EQ(access(other.c_str(), F_OK), 0);

  // Names other than the server's are refused as they are; accounts below
  // the minimum or root's are never used or made, even when the formats
  // name them.
  std::vector<std::string> argv{ua_->program, "root", "root", "7", "s7", "initialize"};
  // The formats still yield this test's account, so root fails as a wrong name with EINVAL. Once
  // the next configuration makes root the expected name, the refusal comes from the account check
  // instead, as EPERM.
  EXPECT_EQ(runAs(ua_->daemonUser(), argv, ua_->env()).status, EINVAL);
  ua_->writeConf({{"userformat", "root"}, {"groupformat", "root"}});
  EXPECT_EQ(runAs(ua_->daemonUser(), argv, ua_->env()).status, EPERM);
  const std::string fresh = "kvnewuser" + std::to_string(getpid() % 100000);
  ua_->writeConf({{"userformat", fresh}, {"groupformat", "daemon"}});
  argv = {ua_->program, fresh, "daemon", "7", "s7", "initialize"};
  EXPECT_EQ(runAs(ua_->daemonUser(), argv, ua_->env()).status, EPERM);
  // Here the user name is acceptable and only the group is refused, so the group has to be checked
  // before the account is made.
  EXPECT_FALSE(accountExists(argv[1]));
}

TEST_F(UaLifecycle, BindMountSurvivesDeleteBase) {
  ASSERT_EQ(run({"initialize"}).status, 0);
  const std::string outside = ua_->base + "/mounted";
  mkdir(outside.c_str(), 0755);
  writeFile(outside + "/keep", "keep");
  const std::string point = svDir + "/mnt";
  mkdir(point.c_str(), 0755);
  // A bind mount shows the same files under both paths, so a recursive delete that entered the
  // mount point would remove the originals. Mounting can be forbidden even to root, as in many
  // containers, hence the skip.
  if (mount(outside.c_str(), point.c_str(), nullptr, MS_BIND, nullptr) != 0)
    GTEST_SKIP() << "cannot bind mount here: " << strerror(errno);
  // Recorded only once the mount exists, so that TearDown detaches it if a later assertion ends
  // the test early.
  mounted_ = point;
  const auto r = run({"delete_base", "yes"});
  EXPECT_EQ(r.status, EXDEV) << r.err;
  EXPECT_EQ(readFile(outside + "/keep"), "keep");
  umount2(point.c_str(), MNT_DETACH);
  mounted_.clear();
  // With the mount gone the same command succeeds, so the refused attempt left the tree in a state
  // that can still be deleted.
  EXPECT_EQ(run({"delete_base", "yes"}).status, 0);
  EXPECT_EQ(readFile(outside + "/keep"), "keep");
}

TEST_F(UaLifecycle, PrepareRunsScriptsWithoutTheIdentifier) {
  const std::string suOut = ua_->base + "/su.out";
  const std::string prepOut = ua_->base + "/prep.out";
  // Outputs the account may write.
  writeFile(prepOut, "", 0666);
  // Mode 0500 is enough for the script that runs as root. The other one needs 0505, because the
  // server account falls under "others" and the shell must read a script to run it.
  const std::string su = script("superprepare.sh", suOut, 0500);
  const std::string prep = script("prepare.sh", prepOut, 0505);
  ua_->writeConf({{"superuserprepare", su}, {"prepare", prep}});
  ASSERT_EQ(run({"initialize"}).status, 0);
  // JAVA and LANG are expected to reach the scripts, while LD_PRELOAD and OTHER must be dropped.
  const auto r = run({"prepare", "work/dir"}, {"JAVA=/usr/bin/java", "LD_PRELOAD=/nonexistent.so",
                                               "OTHER=1", "LANG=C.UTF-8"});
  ASSERT_EQ(r.status, 0) << r.err;
  struct stat st;
  ASSERT_EQ(stat((svDir + "/work/dir").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, uidOf(user));

  const std::string suEnv = readFile(suOut);
  EXPECT_NE(suEnv.find("uid=0\n"), std::string::npos) << suEnv;
  // The newline in the pattern matters: without it, cwd=/ would match any absolute directory.
  EXPECT_NE(suEnv.find("cwd=/\n"), std::string::npos) << suEnv;
  EXPECT_NE(suEnv.find("PATH=/usr/sbin:/usr/bin:/sbin:/bin\n"), std::string::npos);
  EXPECT_NE(suEnv.find("JAVA=/usr/bin/java\n"), std::string::npos);
  EXPECT_NE(suEnv.find("SERVER_DIR=" + svDir + "\n"), std::string::npos);
  EXPECT_NE(suEnv.find("USER=" + user + "\n"), std::string::npos);
  EXPECT_NE(suEnv.find("LANG=C.UTF-8\n"), std::string::npos);
  for (const char* absent : {"KV_UAID", "LD_PRELOAD", "OTHER="})
    EXPECT_EQ(suEnv.find(absent), std::string::npos) << absent;

  const std::string prepEnv = readFile(prepOut);
  EXPECT_NE(prepEnv.find("uid=" + std::to_string(uidOf(user)) + "\n"), std::string::npos)
      << prepEnv;
  // The second script starts inside the directory that prepare has just made, whereas the root
  // script starts in the file system root.
  EXPECT_NE(prepEnv.find("cwd=" + svDir + "/work/dir\n"), std::string::npos) << prepEnv;
  EXPECT_EQ(prepEnv.find("KV_UAID"), std::string::npos);

  EXPECT_NE(run({"prepare", "../escape"}).status, 0);
  // From s7 the path ../escape would land beside the server directory, so a nonzero status alone
  // is not enough: nothing may have been created there.
  EXPECT_NE(access((ua_->servers + "/escape").c_str(), F_OK), 0);
}

TEST_F(UaLifecycle, DockerOnlyWithTheConfiguredClientAndCommands) {
  ASSERT_EQ(run({"initialize"}).status, 0);
  const std::string docker = ua_->bin + "/docker";
  writeFile(docker, readFile(std::string(KV_FIXTURES_DIR) + "/docker/docker"), 0755);
  const std::string record = ua_->base + "/docker.record";
  // Made writable for everyone beforehand, because the client runs as the daemon account and not
  // as root.
  writeFile(record, "", 0666);
  const std::vector<std::string> env{"KV_DOCKER_RECORD=" + record};

  EXPECT_EQ(run({"docker", "", "run", "img"}, env).status, EPERM);  // no client configured
  ua_->writeConf(
      {{"docker", docker}, {"dockeruser", ua_->daemonUser()}, {"dockergroup", ua_->daemonGroup()}});
  auto r = run({"docker", "", "run", "--name", "kv7", "img"}, env);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string rec = readFile(record);
  EXPECT_NE(rec.find("uid=" + std::to_string(uidOf(ua_->daemonUser())) + "\n"), std::string::npos)
      << rec;
  // One unbroken match proves that the arguments arrive in order with nothing inserted between
  // them.
  EXPECT_NE(rec.find("arg=run\narg=--name\narg=kv7\narg=img\n"), std::string::npos) << rec;
  EXPECT_EQ(rec.find("KV_UAID"), std::string::npos);
  for (const char* sub : {"stop", "kill", "inspect", "rm"})
    EXPECT_EQ(run({"docker", "", sub, "kv7"}, env).status, 0) << sub;
  // The entry -H stands where a subcommand belongs: an option of the client itself is refused
  // there like an unlisted command.
  for (const char* sub : {"exec", "cp", "-H", "volume"})
    EXPECT_EQ(run({"docker", "", sub, "kv7"}, env).status, EPERM) << sub;
  EXPECT_EQ(run({"docker", "dir", "run", "img"}, env).status, EINVAL);
}

}  // namespace
}  // namespace kv::test

namespace kv::test {
namespace {

TEST_F(UaLifecycle, QuotaIsSetOnlyForAWholeNumberOfBlocks) {
  const std::string out = ua_->base + "/quota.out";
  const std::string quota = ua_->bin + "/setquota.sh";
  // Appending means a second run would add a second line, which the exact comparison at the end
  // would catch.
  writeFile(quota, "#!/bin/sh\necho \"$@\" >> " + out + "\n", 0500);
  // The quotes belong to the template and must not reach the script, whose recorded line shows the
  // bare values.
  ua_->writeConf({{"setuserquota", quota + " -u \"{USER}\" 0 \"{QUOTA_BLOCKS}\""}});
  ASSERT_EQ(run({"initialize"}, {"QUOTA_BLOCKS=abc"}).status, 0);
  // The script creates this file on its first run, so a missing file means it never ran. A bad
  // value skips the quota step without failing initialize.
  EXPECT_FALSE(readFile(out)) << "the quota step ran: " << readFile(out);
  // The account exists by now, so this also shows that the quota is applied on a repeated
  // initialize.
  ASSERT_EQ(run({"initialize"}, {"QUOTA_BLOCKS=2048"}).status, 0);
  EXPECT_EQ(readFile(out), "-u " + user + " 0 2048\n");
}

TEST_F(UaLifecycle, CallerSignalSettingsDoNotReachTheRootSteps) {
  // A caller that ignores SIGCHLD would make the wait for the account tools
  // fail; the program starts from default dispositions.
  // bash passes an ignored SIGCHLD on to what it executes (dash does not).
  const std::string shell = "trap '' CHLD; exec \"$0\" \"$@\"";
  std::vector<std::string> argv{"/bin/bash", "-c", shell, ua_->program, user, user, "7", "s7"};
  argv.push_back("initialize");
  const auto r = runAs(ua_->daemonUser(), argv, ua_->env());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(accountExists(user));
}

TEST_F(UaLifecycle, ParseHandsBackTheMainConfigurationAsTheDaemon) {
  // The four empty words stand for user, group, id and directory, as parse concerns no server.
  // Filling in the user is answered with EINVAL below.
  std::vector<std::string> argv{ua_->program, "", "", "", "", "parse"};
  auto r = runAs(ua_->daemonUser(), argv, ua_->env());
  EXPECT_EQ(r.status, 0) << r.err;
  // A successful reply starts with the character 1, followed by the file's text, so an empty file
  // can be told from a failure.
  EXPECT_EQ(r.out, "1" + readFile(ua_->mainConf).text());
  argv[1] = user;
  EXPECT_EQ(runAs(ua_->daemonUser(), argv, ua_->env()).status, EINVAL);
  argv[1] = "";
  EXPECT_EQ(runAs(ua_->daemonUser(), argv, ua_->env("")).status, EPERM);
  // Only what the daemon account may read itself.
  chmod(ua_->mainConf.c_str(), 0600);
  r = runAs(ua_->daemonUser(), argv, ua_->env());
  EXPECT_EQ(r.status, EACCES);
  // Not even the leading 1 may be sent on failure, so the file has to be opened before any output.
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace kv::test
