// The installed user agent program against a caller that tries what an
// attacker on the same host would: names of accounts that are not the
// server's, start-up files planted in the server directory for the root
// steps, limits and closed standard descriptors that the program inherits,
// and writes that are cut short. Real accounts, setuid install (needs root;
// skips otherwise).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "support/sanitizers.h"
#include "ua_fixture.h"

namespace kv::test {
namespace {

namespace sfs = std::filesystem;

bool accountExists(const std::string& name) {
  return getpwnam(name.c_str()) != nullptr;
}
bool groupExists(const std::string& name) {
  return getgrnam(name.c_str()) != nullptr;
}
// The account's entry of the account database ("" when it has none).
std::string passwdEntry(const std::string& name) {
  const passwd* pw = getpwnam(name.c_str());
  if (!pw) return "";
  return std::string(pw->pw_name) + ":" + std::to_string(pw->pw_uid) + ":" +
         std::to_string(pw->pw_gid) + ":" + pw->pw_gecos + ":" + pw->pw_dir + ":" + pw->pw_shell;
}

// Removes accounts and groups of these names that a test made through the
// program, whatever happened.
struct NameCleanup {
  std::vector<std::string> names;
  ~NameCleanup() {
    for (const auto& n : names) {
      if (accountExists(n)) runAccountTool({"userdel", n});
      if (groupExists(n)) runAccountTool({"groupdel", n});
    }
  }
};

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Entries of `dir` whose name starts with `prefix`.
std::vector<std::string> entriesStarting(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& e : sfs::directory_iterator(dir))
    if (e.path().filename().string().rfind(prefix, 0) == 0)
      out.push_back(e.path().filename().string());
  return out;
}

// --- accounts bound to their server ---

class UaAccountBinding : public ::testing::Test {
 protected:
  void SetUp() override {
    KV_REQUIRE_ROOT();
    ua_ = std::make_unique<UaInstall>();
    tag_ = std::to_string(getpid() % 100000);
    ua_->userFormat = "kvb" + tag_ + "x{ID}";
    ua_->writeConf();
    open_ = ua_->base + "/open";
    ::mkdir(open_.c_str(), 01777);
    ::chmod(open_.c_str(), 01777);
  }
  std::string serverName(int id) const { return "kvb" + tag_ + "x" + std::to_string(id); }
  UaResult run(const std::string& user, const std::string& group, int id,
               const std::vector<std::string>& cmd) const {
    std::vector<std::string> argv{ua_->program, user, group, std::to_string(id), "s7"};
    argv.insert(argv.end(), cmd.begin(), cmd.end());
    return runAs(ua_->daemonUser(), argv, ua_->env());
  }

  std::unique_ptr<UaInstall> ua_;
  std::string tag_;
  std::string open_;
};

TEST_F(UaAccountBinding, OnlyTheServersOwnAccountAndPrimaryGroup) {
  // A system account and a person's account (uid 1000 where it is free),
  // this server's account (7) and another server's (8), a group of nobody's
  // server, for server 9 an account of the right name whose primary group
  // is not its group, and for server 10 a person's login (uid 1500 where it
  // is free, a login shell) whose name and group match the formats.
  TestAccount system("kvbs" + tag_, "", freeAccountId(200));
  TestAccount human("kvbh" + tag_, "", freeAccountId(1000));
  TestGroup foreign("kvbf" + tag_);
  TestAccount right(serverName(7));
  TestAccount other(serverName(8));
  TestGroup ninthGroup(serverName(9));
  TestAccount ninth(serverName(9), foreign.name());
  TestAccount login(serverName(10), "", freeAccountId(1500), "/home/" + serverName(10),
                    "/bin/bash");
  const std::string loginEntry = passwdEntry(login.name());
  const std::string svDir = ua_->servers + "/s7";

  struct Row {
    const char* name;
    std::string user, group;
    int id;
    int status;
  };
  const std::vector<Row> rows = {
      {"system account", system.name(), system.name(), 7, EINVAL},
      {"human account", human.name(), human.name(), 7, EINVAL},
      {"server account with a foreign group", right.name(), foreign.name(), 7, EINVAL},
      {"server account with another server's group", right.name(), other.name(), 7, EINVAL},
      {"another server's account", other.name(), other.name(), 7, EINVAL},
      {"name not of the format", ua_->serverUser(), ua_->serverUser(), 7, EINVAL},
      {"right names, primary group elsewhere", ninth.name(), ninth.name(), 9, EPERM},
      {"right names, a person's login", login.name(), login.name(), 10, EPERM},
  };

  // initialize: nothing made or taken over for a refused pair.
  for (const auto& r : rows) {
    const auto res = run(r.user, r.group, r.id, {"initialize"});
    EXPECT_EQ(res.status, r.status) << "initialize, " << r.name << ": " << res.err;
    EXPECT_NE(::access(svDir.c_str(), F_OK), 0) << "initialize, " << r.name;
  }
  auto res = run(right.name(), right.name(), 7, {"initialize"});
  ASSERT_EQ(res.status, 0) << res.err;
  EXPECT_EQ(sfs::status(svDir).type(), sfs::file_type::directory);
  struct stat st;
  ASSERT_EQ(::stat(svDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, uidOf(right.name()));

  // run: nothing runs under a refused pair.
  for (const auto& r : rows) {
    const std::string marker = open_ + "/" + std::to_string(&r - rows.data());
    const auto got = run(r.user, r.group, r.id, {"run", "", "/usr/bin/touch", marker});
    EXPECT_EQ(got.status, r.status) << "run, " << r.name << ": " << got.err;
    EXPECT_NE(::access(marker.c_str(), F_OK), 0) << "run, " << r.name;
  }
  res = run(right.name(), right.name(), 7, {"run", "", "/usr/bin/id", "-un"});
  EXPECT_EQ(res.status, 0) << res.err;
  EXPECT_EQ(res.out, right.name() + "\n");

  // delete_user: no account or group touched for a refused pair.
  for (const auto& r : rows) {
    const auto got = run(r.user, r.group, r.id, {"delete_user"});
    EXPECT_EQ(got.status, r.status) << "delete_user, " << r.name << ": " << got.err;
    EXPECT_TRUE(accountExists(r.user)) << "delete_user, " << r.name;
    EXPECT_TRUE(groupExists(r.group)) << "delete_user, " << r.name;
  }
  res = run(right.name(), right.name(), 7, {"delete_user"});
  EXPECT_EQ(res.status, 0) << res.err;
  EXPECT_FALSE(accountExists(right.name()));
  EXPECT_FALSE(groupExists(right.name()));
  // The person's login is as it was.
  EXPECT_EQ(passwdEntry(login.name()), loginEntry);
}

TEST_F(UaAccountBinding, InitializeTakesOverOnlyAnAccountWithItsGroupAsPrimary) {
  // Server 9's account exists with a foreign primary group, and its own
  // group is missing: initialize makes neither the group nor the directory.
  TestGroup foreign("kvbf" + tag_);
  TestAccount ninth(serverName(9), foreign.name());
  NameCleanup cleanup{{serverName(9)}};
  const auto res = run(ninth.name(), ninth.name(), 9, {"initialize"});
  EXPECT_EQ(res.status, EPERM) << res.err;
  EXPECT_FALSE(groupExists(ninth.name()));
  EXPECT_NE(::access((ua_->servers + "/s7").c_str(), F_OK), 0);
}

// --- root steps ---

class UaRootSteps : public ::testing::Test {
 protected:
  void SetUp() override {
    KV_REQUIRE_ROOT();
    ua_ = std::make_unique<UaInstall>();
    user = "kvur" + std::to_string(getpid() % 100000);
    cleanup_.names = {user};
    ua_->userFormat = user;
    ua_->writeConf();
    svDir = ua_->servers + "/s7";
  }
  UaResult run(const std::vector<std::string>& cmd, const std::vector<std::string>& extraEnv = {},
               const std::function<void()>& inChild = nullptr) {
    std::vector<std::string> argv{ua_->program, user, user, "7", "s7"};
    argv.insert(argv.end(), cmd.begin(), cmd.end());
    auto env = ua_->env();
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    return runAs(ua_->daemonUser(), argv, env, "", inChild);
  }
  // A root-owned script in the base directory.
  std::string script(const std::string& name, const std::string& body) {
    const std::string path = ua_->base + "/" + name;
    writeFile(path, body, 0500);
    return path;
  }

  std::unique_ptr<UaInstall> ua_;
  NameCleanup cleanup_;
  std::string user;
  std::string svDir;
};

TEST_F(UaRootSteps, PlantedPythonStartupFilesDoNotRunInTheRootHook) {
  // The hook starts python3 as the server's own hooks might; the account
  // plants a user-site usercustomize.py (read from $HOME) and modules in the
  // server directory (read from the working directory).
  const std::string ran = ua_->base + "/hook.ran";
  const std::string marker = ua_->base + "/planted.ran";
  const std::string hook = script("superprepare.sh",
                                  "#!/bin/sh\n{ echo \"cwd=$(readlink /proc/$$/cwd)\"; echo "
                                  "\"home=$HOME\"; echo \"dir=$SERVER_DIR\"; } > " +
                                      ran +
                                      "\npython3 -c 'import json, usercustomize' 2>/dev/null\n"
                                      "exit 0\n");
  ua_->writeConf({{"superuserprepare", hook}});
  ASSERT_EQ(run({"initialize"}).status, 0);

  const auto version =
      runProgram({"python3", "-c", "import sys; print('%d.%d' % sys.version_info[:2], end='')"});
  ASSERT_EQ(version.status, 0);
  const std::string plant = "open('" + marker + "', 'a').write(__name__ + '\\n')\n";
  const std::string site = svDir + "/.local/lib/python" + version.out + "/site-packages";
  sfs::create_directories(site);
  for (const std::string& file :
       {site + "/usercustomize.py", svDir + "/usercustomize.py", svDir + "/json.py"})
    writeFile(file, plant);
  runProgram({"chown", "-R", user + ":" + user, svDir});

  const auto r = run({"prepare", ""});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string got = readFile(ran);
  ASSERT_FALSE(got.empty()) << "the hook did not run";
  EXPECT_NE(got.find("cwd=/\n"), std::string::npos) << got;
  EXPECT_EQ(got.find("home=" + svDir), std::string::npos) << got;
  EXPECT_NE(got.find("dir=" + svDir + "\n"), std::string::npos) << got;
  EXPECT_NE(::access(marker.c_str(), F_OK), 0) << "planted code ran as root: " << readFile(marker);
}

TEST_F(UaRootSteps, EveryRootStepRunsInRootsPlaceWithoutTheCallersLimits) {
  // Each configured root step goes through a recorder that notes where it
  // runs, its home, its limits, and the ids of the program (its parent).
  const std::string log = ua_->base + "/steps.log";
  const std::string rec = script(
      "rec.sh",
      "#!/bin/bash\nstep=$1; shift\n{ echo \"step=$step cwd=$(readlink /proc/$$/cwd) home=$HOME "
      "dir=$SERVER_DIR limits=$(ulimit -f) $(ulimit -t) $(ulimit -c) $(ulimit -u) $(ulimit -s) "
      "parent=$(grep '^Uid:' /proc/$PPID/status | tr -s '\\t ' ' ')\"; } >> " +
          log + "\nexec \"$@\"\n");
  const std::string su = script("su.sh", "#!/bin/sh\nexec " + rec + " superuserprepare true\n");
  ua_->writeConf(
      {{"addgroup", rec + " addgroup groupadd \"{GROUP}\""},
       {"adduser",
        rec + " adduser useradd -M -d \"{DIR}\" -g \"{GROUP}\" -s /bin/false \"{USER}\""},
       {"setuserquota", rec + " setuserquota true"},
       {"superuserprepare", su},
       {"deluser", rec + " deluser userdel \"{USER}\""},
       {"delgroup", rec + " delgroup groupdel \"{GROUP}\""}});

  // The caller's own soft limits, as low as it likes.
  auto limited = [] {
    auto set = [](int r, rlim_t v) {
      rlimit l{};
      ::getrlimit(r, &l);
      l.rlim_cur = v;
      if (::setrlimit(r, &l) != 0) _exit(125);
    };
    set(RLIMIT_FSIZE, 1);
    set(RLIMIT_CPU, 600);
    set(RLIMIT_CORE, 1 << 20);
    set(RLIMIT_NPROC, 4096);
    set(RLIMIT_STACK, 4 << 20);
  };
  auto r = run({"initialize"}, {"QUOTA_BLOCKS=10"}, limited);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(accountExists(user));
  r = run({"prepare", ""}, {}, limited);
  ASSERT_EQ(r.status, 0) << r.err;
  r = run({"delete_user"}, {}, limited);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(accountExists(user));

  // The steps get the hard limits the caller left (the test's own).
  auto hard = [](int r, rlim_t unit = 1) {
    rlimit l{};
    ::getrlimit(r, &l);
    return l.rlim_max == RLIM_INFINITY ? std::string("unlimited")
                                       : std::to_string(l.rlim_max / unit);
  };
  rlimit stack{};
  ::getrlimit(RLIMIT_STACK, &stack);
  const std::string limits = hard(RLIMIT_FSIZE, 1024) + " " + hard(RLIMIT_CPU) + " 0 " +
                             hard(RLIMIT_NPROC) + " " +
                             (stack.rlim_max == RLIM_INFINITY ? "8192" : hard(RLIMIT_STACK, 1024));
  const passwd* rootPw = getpwuid(0);
  const std::string rootHome = rootPw && rootPw->pw_dir[0] == '/' ? rootPw->pw_dir : "/";
  const std::vector<std::string> steps = linesOf(readFile(log));
  std::vector<std::string> want = {"addgroup", "adduser", "setuserquota", "superuserprepare",
                                   "deluser"};
  // The group goes with the user where the account tools remove it.
  if (steps.size() == want.size() + 1) want.push_back("delgroup");
  ASSERT_EQ(steps.size(), want.size()) << readFile(log);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(steps[i], "step=" + want[i] + " cwd=/ home=" + rootHome + " dir=" + svDir +
                            " limits=" + limits + " parent=Uid: 0 0 0 0");
  }
}

// --- standard descriptors ---

TEST(UaDescriptors, ClosedOrMisdirectedStandardDescriptorsAreReplaced) {
  KV_REQUIRE_ROOT();
  UaInstall ua;
  struct Case {
    const char* name;
    std::function<void()> setup;
  };
  auto closeFds = [](std::vector<int> fds) {
    return [fds] {
      for (int fd : fds) ::close(fd);
    };
  };
  const std::vector<Case> cases = {
      {"0 closed", closeFds({0})},
      {"1 closed", closeFds({1})},
      {"2 closed", closeFds({2})},
      {"0 and 1 closed", closeFds({0, 1})},
      {"0, 1 and 2 closed", closeFds({0, 1, 2})},
      {"0 write-only, 1 read-only",
       [] {
         const int w = ::open("/dev/null", O_WRONLY);
         const int r = ::open("/dev/null", O_RDONLY);
         ::dup2(w, 0);
         ::dup2(r, 1);
       }},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const std::string n = std::to_string(i);
    const std::vector<std::string> head{ua.program, ua.serverUser(), ua.serverUser(), "1", "s1"};
    auto run = [&](std::vector<std::string> cmd) {
      std::vector<std::string> argv = head;
      argv.insert(argv.end(), cmd.begin(), cmd.end());
      return runAs(ua.daemonUser(), argv, ua.env(), "", c.setup).status;
    };
    EXPECT_EQ(run({"create_dir", "d" + n}), 0) << c.name;
    EXPECT_TRUE(sfs::is_directory(ua.svDir + "/d" + n)) << c.name;
    EXPECT_EQ(run({"stat_file", "."}), 0) << c.name;
    writeFile(ua.svDir + "/f" + n, "old");
    ::chown((ua.svDir + "/f" + n).c_str(), uidOf(ua.serverUser()), gidOf(ua.serverUser()));
    EXPECT_EQ(run({"set_file", "f" + n, "0"}), 0) << c.name;
    EXPECT_EQ(readFile(ua.svDir + "/f" + n), "") << c.name;  // no input: empty
  }
}

// --- whole-file writes ---

class UaWholeFile : public ::testing::Test {
 protected:
  void SetUp() override {
    KV_REQUIRE_ROOT();
    ua_ = std::make_unique<UaInstall>();
  }
  void own(const std::string& path, mode_t mode) {
    ::lchown(path.c_str(), uidOf(ua_->serverUser()), gidOf(ua_->serverUser()));
    if (mode) ::chmod(path.c_str(), mode);
  }
  std::vector<std::string> temporaries() const { return entriesStarting(ua_->svDir, ".kvset"); }
  std::unique_ptr<UaInstall> ua_;
};

TEST_F(UaWholeFile, AWriteCutByTheFileSizeLimitLeavesTheOldContent) {
  const std::string path = ua_->svDir + "/server.properties";
  writeFile(path, "old content of the file\n");
  own(path, 0640);
  struct Case {
    std::string offset;
    rlim_t limit;
  };
  for (const Case& c : {Case{"0", 4}, Case{"4", 8}, Case{"0", 0}}) {
    // ThreadSanitizer's start-up writes a file of its own (its read-only
    // shadow, in the temporary directory): a limit of 0 ends the program
    // there, before it could ignore the signal.
    if (kThreadSanitizer && c.limit == 0) continue;
    const auto r = runAs(ua_->daemonUser(),
                         {ua_->program, ua_->serverUser(), ua_->serverUser(), "1", "s1", "set_file",
                          "server.properties", c.offset},
                         ua_->env(), std::string(1000, 'n'), [&] {
                           const rlimit l{c.limit, c.limit};
                           if (::setrlimit(RLIMIT_FSIZE, &l) != 0) _exit(125);
                         });
    EXPECT_EQ(r.status, EFBIG) << "offset " << c.offset << ", limit " << c.limit << ": " << r.err;
    EXPECT_EQ(readFile(path), "old content of the file\n") << "offset " << c.offset;
    EXPECT_EQ(temporaries(), std::vector<std::string>{}) << "offset " << c.offset;
  }
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(UaWholeFile, ANewFileTakesTheOldOnesModeOwnerAndPlace) {
  const std::string sv = ua_->svDir;
  writeFile(sv + "/a.txt", "old");
  own(sv + "/a.txt", 0604);
  // A link in the last component: the file it leads to is written, the
  // link stays.
  ::mkdir((sv + "/conf").c_str(), 0755);
  own(sv + "/conf", 0);
  writeFile(sv + "/conf/real.yml", "old");
  own(sv + "/conf/real.yml", 0660);
  ::symlink("conf/real.yml", (sv + "/link.yml").c_str());
  ::lchown((sv + "/link.yml").c_str(), uidOf(ua_->serverUser()), gidOf(ua_->serverUser()));
  // A file the account may not write stays as it is.
  writeFile(sv + "/ro.txt", "old");
  own(sv + "/ro.txt", 0440);

  auto r = ua_->ua({"set_file", "a.txt", "0"}, "new a");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(sv + "/a.txt"), "new a");
  struct stat st;
  ASSERT_EQ(::lstat((sv + "/a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  EXPECT_EQ(st.st_uid, uidOf(ua_->serverUser()));
  EXPECT_EQ(st.st_gid, gidOf(ua_->serverUser()));

  r = ua_->ua({"set_file", "link.yml", "0"}, "new real");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(sv + "/conf/real.yml"), "new real");
  ASSERT_EQ(::lstat((sv + "/link.yml").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(::lstat((sv + "/conf/real.yml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);

  r = ua_->ua({"set_file", "ro.txt", "0"}, "new");
  EXPECT_EQ(r.status, EACCES) << r.err;
  EXPECT_EQ(readFile(sv + "/ro.txt"), "old");
  // A link out of the server directory is not followed.
  ::symlink("../../outside.txt", (sv + "/out.yml").c_str());
  r = ua_->ua({"set_file", "out.yml", "0"}, "x");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(::access((ua_->base + "/outside.txt").c_str(), F_OK), 0);
  EXPECT_EQ(temporaries(), std::vector<std::string>{});
}

}  // namespace
}  // namespace kv::test
