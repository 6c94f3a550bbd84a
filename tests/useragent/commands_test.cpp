// Directory, process and signal commands of the installed user agent program.
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/wait.h"
#include "ua_fixture.h"

namespace kv::test {
namespace {

// Collects the output's lines as a set, so a comparison does not depend on the order in which a
// directory is read. Duplicates fold into one, the final newline adds no empty element, and empty
// output gives an empty set: "b\na\n" becomes {a, b}.
std::set<std::string> lines(const std::string& out) {
  std::set<std::string> s;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) s.insert(l);
  return s;
}

// Each test gets an install of its own. The tests prepare files in `sv` as root and call own()
// before the program, working as the server's account, has to change them.
class UaCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes before the install is built, since the tests change owners, take on other accounts and
    // signal root's processes.
    KV_REQUIRE_ROOT();
    ua_ = std::make_unique<UaInstall>();
    sv = ua_->svDir;
  }
  // Hands the tree to the server's account; its group has the same name. The -h matters: it
  // changes a link itself, where chown would otherwise change the owner of what the link leads to,
  // such as /etc in the listing test.
  void own() { runProgram({"chown", "-hR", ua_->serverUser() + ":" + ua_->serverUser(), sv}); }
  UaInstall& ua() { return *ua_; }
  std::unique_ptr<UaInstall> ua_;
  std::string sv;
};

TEST_F(UaCommands, ListDirAndGlob) {
  // The last name holds a newline, which output of one name per line cannot show as one entry. The
  // expectations below have it left out.
  for (const char* f : {"a.jar", "b.jar", "c.txt", ".hidden.jar", "new\nline"})
    writeFile(sv + "/" + f, "x");
  mkdir((sv + "/plugins").c_str(), 0755);
  writeFile(sv + "/plugins/x.jar", "x");
  symlink("/etc", (sv + "/etc").c_str());
  own();
  auto r = ua().ua({"list_dir", ".", "f"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Type "f" gives the regular files, hidden ones included. The directory and the link to /etc are
  // absent.
  EXPECT_EQ(lines(r.out), (std::set<std::string>{"a.jar", "b.jar", "c.txt", ".hidden.jar"}));
  EXPECT_EQ(r.out.back(), '\n');
  EXPECT_EQ(lines(ua().ua({"list_dir", ".", "d"}).out), (std::set<std::string>{"plugins"}));
  // No type filter: four files, the directory and the link make 6. Had the name with the newline
  // been printed, its two halves would make it 8.
  EXPECT_EQ(lines(ua().ua({"list_dir", ".", ""}).out).size(), 6u);
  // 22 is EINVAL on Linux; the program gives error numbers as its exit status.
  EXPECT_EQ(ua().ua({"list_dir", ".", "x"}).status, 22);
  // The link lies in the server directory but leads out of it, so it is refused just as ".." is.
  EXPECT_NE(ua().ua({"list_dir", "etc", ""}).status, 0);
  EXPECT_NE(ua().ua({"list_dir", "..", ""}).status, 0);

  // Compared as a whole string, so the sorted order counts here. ".hidden.jar" is missing because
  // a leading dot is not matched by "*", unlike in list_dir.
  EXPECT_EQ(ua().ua({"glob", "*.jar", ""}).out, "a.jar\nb.jar\n");
  EXPECT_EQ(ua().ua({"glob", "plugins/*.jar", "f"}).out, "plugins/x.jar\n");
  // The link "etc" leads to a directory, yet it is not given as one.
  EXPECT_EQ(ua().ua({"glob", "*", "d"}).out, "plugins\n");
  // An absolute pattern gives absolute names back, a relative one relative names.
  EXPECT_EQ(ua().ua({"glob", sv + "/*.txt", "f"}).out, sv + "/c.txt\n");
  // Patterns that lead out, by "..", through a link or as an absolute path, simply match nothing.
  EXPECT_EQ(ua().ua({"glob", "../*", ""}).out, "");
  EXPECT_EQ(ua().ua({"glob", "etc/pass*", ""}).out, "");
  EXPECT_EQ(ua().ua({"glob", "/etc/*", ""}).out, "");
}

TEST_F(UaCommands, CreateMoveDelete) {
  // None of the three levels exists yet, so the missing parents are made too.
  auto r = ua().ua({"create_dir", "a/b/c"});
  EXPECT_EQ(r.status, 0) << r.err;
  struct stat st;
  ASSERT_EQ(stat((sv + "/a/b/c").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, uidOf(ua().serverUser()));
  // Making a directory that is already there succeeds, so a caller may repeat the command.
  EXPECT_EQ(ua().ua({"create_dir", "a/b/c"}).status, 0);
  EXPECT_NE(ua().ua({"create_dir", "../outside"}).status, 0);
  // Looks in the parent directory itself, so that a refusal which still left something behind
  // would show.
  EXPECT_NE(access((ua().servers + "/outside").c_str(), F_OK), 0);

  writeFile(sv + "/f.txt", "data");
  own();
  EXPECT_EQ(ua().ua({"move_file", "f.txt", "a/b/g.txt"}).status, 0);
  EXPECT_EQ(readFile(sv + "/a/b/g.txt"), "data");
  EXPECT_NE(ua().ua({"move_file", "a/b/g.txt", "../stolen"}).status, 0);
  // The server directory itself is no target for a move.
  EXPECT_NE(ua().ua({"move_file", "a/b/g.txt", "."}).status, 0);

  // The link is absolute and leads to a directory with content. Deleting it must neither follow it
  // nor fail as a deletion of "a" would.
  symlink((sv + "/a").c_str(), (sv + "/link").c_str());
  EXPECT_EQ(ua().ua({"delete_file", "link"}).status, 0);
  EXPECT_EQ(access((sv + "/a/b/g.txt").c_str(), F_OK), 0);  // the link only
  // "a/b" still holds "c" and "g.txt" here. The deletions below depend on this order: the file,
  // then the empty directory, then the same directory again, which is now missing.
  EXPECT_EQ(ua().ua({"delete_file", "a/b"}).status, ENOTEMPTY);
  EXPECT_EQ(ua().ua({"delete_file", "a/b/g.txt"}).status, 0);
  EXPECT_EQ(ua().ua({"delete_file", "a/b/c"}).status, 0);
  EXPECT_EQ(ua().ua({"delete_file", "a/b/c"}).status, ENOENT);
  EXPECT_EQ(ua().ua({"delete_file", "."}).status, EINVAL);
}

// Where a path leads, resolved as the server's account beneath its
// directory (closed to the daemon's account): a link's target replaces it,
// a missing part is kept as written, nothing leads out.
TEST_F(UaCommands, ResolvePathFollowsLinksBeneathTheServerDirectory) {
  writeFile(sv + "/Tool.jar", "jar");
  mkdir((sv + "/plugins").c_str(), 0755);
  // With mode 0700, and the owner set by own(), this directory can be searched by the server's
  // account but not by the daemon's. Resolving "viaDir" through it therefore works only under the
  // server's account.
  mkdir((sv + "/d").c_str(), 0700);
  for (const auto& [target, name] :
       std::vector<std::pair<std::string, std::string>>{{"Tool.jar", "alias2.txt"},
                                                        {"plugins", "addons"},
                                                        {"alias2.txt", "chain"},
                                                        {"../Tool.jar", "d/x"},
                                                        {"d/x", "viaDir"},
                                                        {"missing/file", "dangling"},
                                                        {sv + "/Tool.jar", "abs"},
                                                        {"../s2", "out"},
                                                        {"loop2", "loop1"},
                                                        {"loop1", "loop2"}})
    ASSERT_EQ(symlink(target.c_str(), (sv + "/" + name).c_str()), 0) << name;
  own();
  // `out` is the path relative to the server directory, with "." for the directory itself; a
  // refused path prints nothing.
  struct Case {
    std::string path;
    int status;
    std::string out;
  };
  // "viaDir" leads to "d/x", whose target "../Tool.jar" counts from "d" and so gives "Tool.jar".
  // An absolute argument beneath the server directory is accepted, but a link with an absolute
  // target is refused with EXDEV even when that target lies inside, as "abs" shows.
  for (const Case& c : std::vector<Case>{
           {"alias2.txt", 0, "Tool.jar"},
           {sv + "/alias2.txt", 0, "Tool.jar"},
           {"Tool.jar", 0, "Tool.jar"},
           {".", 0, "."},
           {sv, 0, "."},
           {"chain", 0, "Tool.jar"},
           {"viaDir", 0, "Tool.jar"},
           {"addons/new.jar", 0, "plugins/new.jar"},
           {"addons/../alias2.txt", 0, "Tool.jar"},
           {"dangling", 0, "missing/file"},
           {"missing/a/b", 0, "missing/a/b"},
           {"abs", EXDEV, ""},
           {"out", EXDEV, ""},
           {"out/x", EXDEV, ""},
           {"../s1/Tool.jar", EXDEV, ""},
           {"/etc/passwd", EXDEV, ""},
           {"loop1", ELOOP, ""},
       }) {
    const auto r = ua().ua({"resolve_path", c.path});
    EXPECT_EQ(r.status, c.status) << c.path << ": " << r.err;
    // An exact comparison: the path is printed without a newline at its end.
    EXPECT_EQ(r.out, c.out) << c.path;
    if (c.status == EXDEV) {
      EXPECT_NE(r.err.find("Outside the server directory"), std::string::npos) << c.path;
    }
  }
  // Exactly one path is taken; none and two are both refused.
  EXPECT_EQ(ua().ua({"resolve_path"}).status, EINVAL);
  EXPECT_EQ(ua().ua({"resolve_path", "a", "b"}).status, EINVAL);
}

// Several of the commands name entries that do not exist, such as "a". EINVAL rather than ENOENT
// shows that the arguments are judged before any path is looked up.
TEST_F(UaCommands, TheOneOptionOfTheFileCommandsIsNoLinks) {
  writeFile(sv + "/Tool.jar", "jar");
  own();
  // The one option of the streams and the changes is the word "nolinks",
  // last and once.
  for (const std::vector<std::string>& cmd :
       std::vector<std::vector<std::string>>{{"get_file", "Tool.jar", "0", "nolink"},
                                             {"get_file", "Tool.jar", "0", "nolinks", "nolinks"},
                                             {"set_file", "x.txt", "0", "NOLINKS"},
                                             {"create_dir", "d", "-"},
                                             {"move_file", "a", "b", ""},
                                             {"delete_file", "a", "nolinks", "x"},
                                             {"chmod_file", "Tool.jar", "640", "nolink"}})
    EXPECT_EQ(ua().ua(cmd).status, EINVAL) << cmd.back();
}

// chmod_file PATH MODE [nolinks]: the permission bits of the entry, set as
// the server's account beneath its directory; with "nolinks" no link is
// followed on the way, the last component's neither (ELOOP), so the name a
// caller resolved and checked is the one changed. The mode is octal
// permission bits and nothing more.
TEST_F(UaCommands, ChmodFileSetsPermissionBitsOfTheNamedEntry) {
  writeFile(sv + "/a.txt", "a");
  writeFile(sv + "/Tool.jar", "jar");
  mkdir((sv + "/d").c_str(), 0755);
  writeFile(sv + "/d/f.txt", "f");
  for (const auto& [target, name] : std::vector<std::pair<std::string, std::string>>{
           {"Tool.jar", "alias.txt"}, {"d", "dl"}, {sv + "/Tool.jar", "abs"}, {"../s2", "out"}})
    ASSERT_EQ(symlink(target.c_str(), (sv + "/" + name).c_str()), 0) << name;
  own();
  // Must stay after own(), or the file would belong to the account and the EPERM case below would
  // succeed.
  writeFile(sv + "/root.txt", "r");  // not the account's
  // Sets a known starting mode, whatever mode the files were created with.
  for (const char* f : {"a.txt", "Tool.jar", "d/f.txt", "root.txt"})
    ASSERT_EQ(chmod((sv + "/" + f).c_str(), 0644), 0) << f;
  // Reads the entry itself, not what a link leads to. The mask keeps the setuid, setgid and sticky
  // bits, so a change to them shows too. A missing entry gives 01000000, which lies outside the
  // mask and so equals no real mode.
  auto mode = [&](const std::string& f) {
    struct stat st {};
    return lstat((sv + "/" + f).c_str(), &st) == 0 ? st.st_mode & 07777 : 01000000u;
  };
  // An empty `changed` matches none of the entries, so such a case demands that all the watched
  // modes stay as they were.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string changed;  // the entry whose mode is then `bits`
    unsigned bits;
  };
  // The cases run in order on the same files, each starting from the modes the one before left:
  // "a.txt" goes from 0644 to 0600 to 0755. A leading zero is allowed in "0755", but "00644" is
  // one digit too long, "4755" goes beyond the permission bits and "8" is not octal.
  for (const Case& c : std::vector<Case>{
           {{"a.txt", "600", "nolinks"}, 0, "a.txt", 0600},
           {{"a.txt", "0755"}, 0, "a.txt", 0755},
           {{sv + "/d/f.txt", "640", "nolinks"}, 0, "d/f.txt", 0640},
           {{"d", "700", "nolinks"}, 0, "d", 0700},
           {{"d", "755", "nolinks"}, 0, "d", 0755},
           // Without "nolinks" a link is followed beneath the directory.
           {{"alias.txt", "600"}, 0, "Tool.jar", 0600},
           {{"Tool.jar", "644", "nolinks"}, 0, "Tool.jar", 0644},
           {{"alias.txt", "666", "nolinks"}, ELOOP, "", 0},
           {{"dl/f.txt", "666", "nolinks"}, ELOOP, "", 0},
           {{"abs", "666"}, EXDEV, "", 0},
           {{"out", "666"}, EXDEV, "", 0},
           {{"../s2", "666"}, EXDEV, "", 0},
           {{"/etc/passwd", "666"}, EXDEV, "", 0},
           {{"missing", "666", "nolinks"}, ENOENT, "", 0},
           {{"root.txt", "666", "nolinks"}, EPERM, "", 0},
           {{"a.txt", "4755"}, EINVAL, "", 0},
           {{"a.txt", "1777"}, EINVAL, "", 0},
           {{"a.txt", "01000"}, EINVAL, "", 0},
           {{"a.txt", "00644"}, EINVAL, "", 0},
           {{"a.txt", "u+x"}, EINVAL, "", 0},
           {{"a.txt", "-644"}, EINVAL, "", 0},
           {{"a.txt", "8"}, EINVAL, "", 0},
           {{"a.txt", ""}, EINVAL, "", 0},
           {{"a.txt"}, EINVAL, "", 0},
           {{"a.txt", "644", "nolinks", "x"}, EINVAL, "", 0},
       }) {
    std::vector<std::string> cmd{"chmod_file"};
    cmd.insert(cmd.end(), c.args.begin(), c.args.end());
    // Taken anew before each call, because the earlier cases have changed the modes.
    const std::vector<std::pair<std::string, unsigned>> before{{"a.txt", mode("a.txt")},
                                                               {"Tool.jar", mode("Tool.jar")},
                                                               {"d", mode("d")},
                                                               {"d/f.txt", mode("d/f.txt")},
                                                               {"root.txt", mode("root.txt")}};
    const auto r = ua().ua(cmd);
    const std::string shown = c.args.front() + " " + (c.args.size() > 1 ? c.args[1] : "");
    EXPECT_EQ(r.status, c.status) << shown << ": " << r.err;
    // For "alias.txt 600" this wants 0600 on "Tool.jar" and the earlier mode on the other four. A
    // refused command must leave all five alone.
    for (const auto& [f, m] : before)
      EXPECT_EQ(mode(f), f == c.changed ? c.bits : m) << shown << ": " << f;
  }
  // The change made through the link has not put a file in its place.
  EXPECT_TRUE(std::filesystem::is_symlink(sv + "/alias.txt"));
}

TEST_F(UaCommands, RunTakesOnTheAccountInPlace) {
  mkdir((sv + "/work").c_str(), 0755);
  own();
  auto env = ua().env();
  // Two probes of what the run inherits: the loader variable has to be gone, while the ordinary
  // variable has to pass through.
  env.push_back("LD_PRELOAD=/nonexistent/preload.so");
  env.push_back("KV_SEEN=yes");
  // The argument after "run" is the working directory, relative to the server's; the command and
  // its own arguments follow.
  std::vector<std::string> argv{ua().program,
                                ua().serverUser(),
                                ua().serverUser(),
                                "1",
                                "s1",
                                "run",
                                "work",
                                "/bin/sh",
                                "-c",
                                "echo $$; id -u; pwd; env"};
  const auto r = runAs(ua().daemonUser(), argv, env);
  // Asserted, since the lines read below mean nothing if the shell did not run.
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream out(r.out);
  std::string pid, uid, cwd;
  std::getline(out, pid);
  std::getline(out, uid);
  std::getline(out, cwd);
  // The shell's own pid equals that of the started program, so the program became the shell by
  // exec instead of forking a child. Whoever started it can signal and wait for the run by the pid
  // it already has.
  EXPECT_EQ(pid, std::to_string(r.pid));
  EXPECT_EQ(uid, std::to_string(uidOf(ua().serverUser())));
  EXPECT_EQ(cwd, sv + "/work");
  EXPECT_EQ(r.out.find("KV_UAID"), std::string::npos);
  EXPECT_EQ(r.out.find("LD_PRELOAD"), std::string::npos);
  EXPECT_NE(r.out.find("KV_SEEN=yes"), std::string::npos);

  // The run's own exit status; a working directory outside refused.
  argv = {ua().program, ua().serverUser(), ua().serverUser(), "1", "s1", "run", "", "/bin/sh",
          "-c",         "pwd; exit 3"};
  // An empty working directory stands for the server directory, as the printed path confirms.
  const auto r3 = runAs(ua().daemonUser(), argv, ua().env());
  EXPECT_EQ(r3.status, 3);
  EXPECT_EQ(r3.out, sv + "\n");
  EXPECT_NE(ua().ua({"run", "..", "/bin/true"}).status, 0);
  // A program that cannot be started is reported by its error number, in the same exit status that
  // otherwise carries the run's own.
  EXPECT_EQ(ua().ua({"run", "", "/nonexistent/program"}).status, ENOENT);
}

// A process of `user` ("" = root) leading its own group, sleeping.
pid_t sleeper(const std::string& user) {
  // The caller has to end and reap this process, for example with kill() and endSignal().
  const pid_t pid = fork();
  if (pid == 0) {
    setsid();
    if (!user.empty()) {
      const uid_t u = uidOf(user);
      const gid_t g = getpwnam(user.c_str())->pw_gid;
      // The order is needed: once the user id is no longer root's, the process may not change its
      // groups. Setting the real, effective and saved ids together leaves no way back to root.
      // _exit ends the child without running the test program's exit handlers.
      if (setgroups(0, nullptr) || setresgid(g, g, g) || setresuid(u, u, u)) _exit(126);
    }
    execl("/bin/sleep", "sleep", "60", nullptr);
    _exit(127);
  }
  // Running sleep: its account taken on, its group led.
  EXPECT_TRUE(waitUntil([&] {
    // The name becomes "sleep" only with the exec, which comes after the change of account. A
    // signal sent earlier could meet a process that still belongs to root.
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string comm;
    return std::getline(in, comm) && comm == "sleep";
  }));
  return pid;
}

// Waits for a child to end, reaps it and gives the signal that ended it. A child that exited by
// itself, for example with 126 from a failed change of account, gives -1.
int endSignal(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
}

TEST_F(UaCommands, TerminateAndKill) {
  const pid_t mine = sleeper(ua().serverUser());
  const pid_t root = sleeper("");
  const pid_t other = sleeper(ua().daemonUser());
  // The account may not signal these processes, and the refusal is passed on as EPERM.
  EXPECT_EQ(ua().ua({"kill", std::to_string(root)}).status, EPERM);
  EXPECT_EQ(ua().ua({"kill", std::to_string(other)}).status, EPERM);
  // To kill(2), 0 and -1 mean whole sets of processes and 1 is init, so these are refused as
  // arguments instead of being passed on.
  for (const char* bad : {"0", "1", "-1", "x", ""})
    EXPECT_EQ(ua().ua({"kill", bad}).status, EINVAL) << bad;
  EXPECT_EQ(ua().ua({"terminate", std::to_string(mine)}).status, 0);
  EXPECT_EQ(endSignal(mine), SIGTERM);
  const pid_t mine2 = sleeper(ua().serverUser());
  EXPECT_EQ(ua().ua({"kill", std::to_string(mine2)}).status, 0);
  EXPECT_EQ(endSignal(mine2), SIGKILL);
  // The refused ones still run; the test ends them itself as root, then reaps them.
  kill(root, SIGKILL);
  kill(other, SIGKILL);
  endSignal(root);
  endSignal(other);
}

// A group of `user` ("" = root) whose leader has ended: its one member, a
// sleep, goes on in it. The member's pid (the group's id is the leader's,
// given back as `pgid`).
pid_t groupWithoutLeader(const std::string& user, pid_t& pgid) {
  // The member is a grandchild, whose pid the test cannot learn from its own fork; the leader
  // sends it through this pipe.
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  const pid_t leader = fork();
  if (leader == 0) {
    // Makes the leader's pid the group's id; the member forked below inherits that group.
    setsid();
    if (!user.empty()) {
      const uid_t u = uidOf(user);
      const gid_t g = getpwnam(user.c_str())->pw_gid;
      if (setgroups(0, nullptr) || setresgid(g, g, g) || setresuid(u, u, u)) _exit(126);
    }
    const pid_t member = fork();
    if (member == 0) {
      execl("/bin/sleep", "sleep", "60", nullptr);
      _exit(127);
    }
    [[maybe_unused]] auto n = write(fds[1], &member, sizeof member);
    _exit(0);
  }
  // Without this the test would hold a write end itself, and the read below would block forever if
  // the leader ended before sending a pid.
  close(fds[1]);
  pid_t member = 0;
  EXPECT_EQ(read(fds[0], &member, sizeof member), static_cast<ssize_t>(sizeof member));
  close(fds[0]);
  int status = 0;
  // Reaps the leader, so its pid names no process any more. The number stays taken as the group's
  // id while the member lives.
  waitpid(leader, &status, 0);
  pgid = leader;
  EXPECT_TRUE(waitUntil([&] {
    std::ifstream in("/proc/" + std::to_string(member) + "/comm");
    std::string comm;
    return std::getline(in, comm) && comm == "sleep";
  }));
  return member;
}

// Ended, or a zombie that its new parent has not reaped yet.
bool endedProcess(pid_t pid) {
  // The members are not the test's children, so waitpid cannot tell their end. A missing or
  // unreadable entry gives empty text and counts as ended.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The state follows the name in parentheses, as in "123 (sleep) Z 1". The last parenthesis is
  // sought because the name may itself contain one; the state is two characters after it.
  const auto paren = text.rfind(')');
  return paren == std::string::npos || text.compare(paren + 2, 1, "Z") == 0;
}

// The group commands reach a group of the account whose leader has ended
// (which terminate and kill, given the leader's pid, do not), and only the
// account's groups.
TEST_F(UaCommands, GroupCommandsReachAGroupWithoutItsLeader) {
  for (const char* cmd : {"terminate_group", "kill_group"}) {
    SCOPED_TRACE(cmd);
    pid_t mine = 0, root = 0, other = 0;
    const pid_t mineMember = groupWithoutLeader(ua().serverUser(), mine);
    const pid_t rootMember = groupWithoutLeader("", root);
    const pid_t otherMember = groupWithoutLeader(ua().daemonUser(), other);
    EXPECT_EQ(ua().ua({cmd, std::to_string(root)}).status, EPERM);
    EXPECT_EQ(ua().ua({cmd, std::to_string(other)}).status, EPERM);
    for (const char* bad : {"0", "1", "-1", "x", "", "-5"})
      EXPECT_EQ(ua().ua({cmd, bad}).status, EINVAL) << bad;
    EXPECT_EQ(ua().ua({cmd, std::to_string(mine)}).status, 0);
    // The command returns once the signal is sent, not once the member has ended, so this has to
    // wait.
    EXPECT_TRUE(waitUntil([&] { return endedProcess(mineMember); }));
    EXPECT_FALSE(endedProcess(rootMember));
    EXPECT_FALSE(endedProcess(otherMember));
    // These are orphans: their new parent reaps them, so there is no endSignal() here.
    kill(rootMember, SIGKILL);
    kill(otherMember, SIGKILL);
  }
}

// A sleeping process of `user` ("" = root) with the one environment entry
// KV_LAUNCH_MARK=`mark`, once the system shows its environment.
pid_t markedSleeper(const std::string& user, const std::string& mark) {
  const std::string entry = "KV_LAUNCH_MARK=" + mark;
  const pid_t pid = fork();
  if (pid == 0) {
    setsid();
    if (!user.empty()) {
      const uid_t u = uidOf(user);
      const gid_t g = getpwnam(user.c_str())->pw_gid;
      if (setgroups(0, nullptr) || setresgid(g, g, g) || setresuid(u, u, u)) _exit(126);
    }
    // The environment holds this entry and nothing else, which lets the wait below compare the
    // whole of it.
    char* const env[] = {const_cast<char*>(entry.c_str()), nullptr};
    execle("/bin/sleep", "sleep", "60", nullptr, env);
    _exit(127);
  }
  EXPECT_TRUE(waitUntil([&] {
    // /proc ends each entry with a NUL, hence the added character. Until the exec the file shows
    // the environment inherited from the test, which does not match.
    return readFile("/proc/" + std::to_string(pid) + "/environ").valueOr("") == entry + '\0';
  }));
  return pid;
}

// launch_marks reads, as the server's account, the marks of that account's
// processes only, and shows nothing else of an environment.
TEST_F(UaCommands, LaunchMarksOfTheAccountsProcesses) {
  const pid_t marked = markedSleeper(ua().serverUser(), "1:7:0123456789abcdef");
  const pid_t other = markedSleeper(ua().serverUser(), "2:9:0123456789abcdef");
  const pid_t unmarked = sleeper(ua().serverUser());
  // The mark with " x" after it does not have the accepted form, so the process is left out of the
  // output.
  const pid_t illFormed = markedSleeper(ua().serverUser(), "1:7:0123456789abcdef x");
  // Root's and the daemon's processes carry the same mark as the first one, so the account alone
  // can be what keeps them out.
  const pid_t root = markedSleeper("", "1:7:0123456789abcdef");
  const pid_t daemon = markedSleeper(ua().daemonUser(), "1:7:0123456789abcdef");
  const pid_t gone = sleeper(ua().serverUser());
  // Killed and reaped, so the pid given to the command names no process.
  kill(gone, SIGKILL);
  endSignal(gone);
  std::vector<std::string> args{"launch_marks"};
  for (pid_t p : {marked, other, unmarked, illFormed, root, daemon, gone})
    args.push_back(std::to_string(p));
  auto r = ua().ua(args);
  EXPECT_EQ(r.status, 0) << r.err;
  // The marks come in the order of the arguments. Processes without a usable mark are passed over
  // and do not make the command fail.
  EXPECT_EQ(r.out, std::to_string(marked) + " 1:7:0123456789abcdef\n" + std::to_string(other) +
                       " 2:9:0123456789abcdef\n");
  EXPECT_EQ(ua().ua({"launch_marks"}).status, EINVAL);
  // One bad pid refuses the whole command, even after a good one.
  for (const char* bad : {"0", "1", "-1", "x", ""})
    EXPECT_EQ(ua().ua({"launch_marks", std::to_string(marked), bad}).status, EINVAL) << bad;
  // `gone` is left out: it has been reaped, and its number could by now belong to another process.
  for (pid_t p : {marked, other, unmarked, illFormed, root, daemon}) {
    kill(p, SIGKILL);
    endSignal(p);
  }
}

// The distinct processor lists over all threads of a process. A set with a single element
// therefore means that the threads found agree.
std::set<std::string> allowedLists(pid_t pid) {
  std::set<std::string> lists;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& tid : lines(runProgram({"ls", dir}).out)) {
    const auto status = readFile(dir + "/" + tid + "/status");
    if (!status) continue;  // the thread has ended meanwhile
    std::istringstream in(status.text());
    // 18 is the length of "Cpus_allowed_list:"; the text after it and its blanks is kept, so
    // "Cpus_allowed_list:\t0-1" gives "0-1".
    for (std::string l; std::getline(in, l);)
      if (l.rfind("Cpus_allowed_list:", 0) == 0)
        lists.insert(l.substr(l.find_first_not_of(" \t", 18)));
  }
  return lists;
}

TEST_F(UaCommands, SetAffinityOnEveryThread) {
  // The masks below name processors 0 and 1.
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "needs two processors";
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    const uid_t u = uidOf(ua().serverUser());
    const gid_t g = gidOf(ua().serverUser());
    if (setgroups(0, nullptr) || setresgid(g, g, g) || setresuid(u, u, u)) _exit(126);
    // With the main thread this makes three. Each sleeps in pause(), so they are still there when
    // the lists are read.
    std::thread a([] { pause(); });
    std::thread b([] { pause(); });
    (void)!write(ready[1], "x", 1);
    pause();
    _exit(0);
  }
  char c;
  // With the test's write end closed, a child that fails early makes the read return 0 instead of
  // blocking.
  close(ready[1]);
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  // The mask is a decimal number with one bit per processor: 2 is binary 10, processor 1 alone,
  // and 3 is binary 11, processors 0 and 1.
  auto r = ua().ua({"set_affinity", std::to_string(pid), "2"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(allowedLists(pid), (std::set<std::string>{"1"}));
  r = ua().ua({"set_affinity", std::to_string(pid), "3"});
  EXPECT_EQ(allowedLists(pid), (std::set<std::string>{"0-1"}));
  // A mask of 0 names no processor, and 4294967296 is 2 to the power 32, which no longer fits in
  // 32 bits. Both are refused as arguments.
  EXPECT_EQ(ua().ua({"set_affinity", std::to_string(pid), "0"}).status, EINVAL);
  EXPECT_EQ(ua().ua({"set_affinity", std::to_string(pid), "4294967296"}).status, EINVAL);
  EXPECT_EQ(ua().ua({"set_affinity", "1", "1"}).status, EINVAL);
  // The test's own process belongs to root, so the pid is well formed but the account may not
  // change it.
  EXPECT_EQ(ua().ua({"set_affinity", std::to_string(getpid()), "1"}).status, EPERM);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

}  // namespace
}  // namespace kv::test
