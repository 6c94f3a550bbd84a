// The user agent program as installed: setuid root, run by a daemon account
// for a server account, both real.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include <gtest/gtest.h>

#include "base/useragent.h"
#include "ua_fixture.h"

namespace kv::test {
namespace {

class UaProgram : public ::testing::Test {
 protected:
  // Builds a new installation for each test, so changes to modes, files or configuration do not
  // carry over to the next one.
  void SetUp() override {
    KV_REQUIRE_ROOT();
    ua_ = std::make_unique<UaInstall>();
  }
  UaInstall& ua() { return *ua_; }
  std::unique_ptr<UaInstall> ua_;
};

TEST_F(UaProgram, CallerChecks) {
  struct Case {
    const char* name;
    // Applied as root to a fresh installation. Each refused case departs from the accepted ones in
    // a single respect, so its refusal can be put down to that.
    std::function<void(UaInstall&)> change;  // before the run
    std::string user;                        // "" = daemon account, "root"
    std::string id;
    int status;
  };
  const std::string id = UaInstall::kId;
  // Status 1 is EPERM.
  std::vector<Case> cases = {
      {"daemon account with the id", nullptr, "", id, 0},
      {"root with the id", nullptr, "root", id, 0},
      {"missing id", nullptr, "", "", 1},
      {"wrong id", nullptr, "", std::string(id).replace(0, 1, "x"), 1},
      {"id prefix", nullptr, "", id.substr(0, 20), 1},
      {"short configured id",
       [](UaInstall& u) {
         // The configured and the presented identifier are equal here, so only the length can
         // cause the refusal.
         u.writeConf({{"uaid", "0123456789"}});
       },
       "", "0123456789", 1},
      {"wrong real uid", nullptr, "other", id, 1},
      {"conf group-writable", [](UaInstall& u) { chmod((u.program + ".conf").c_str(), 0460); }, "",
       id, 1},
      {"conf a link",
       [](UaInstall& u) {
         // The content stays the same and reachable under the old name; the only difference is
         // that the name is now a link.
         const std::string c = u.program + ".conf";
         rename(c.c_str(), (u.bin + "/real.conf").c_str());
         symlink("real.conf", c.c_str());
       },
       "", id, 1},
      {"program writable by the daemon group",
       [](UaInstall& u) { chmod(u.program.c_str(), 04770); }, "", id, 1},
      {"directory writable by the daemon group", [](UaInstall& u) { chmod(u.bin.c_str(), 0770); },
       "", id, 1},
      {"no setuid bit", [](UaInstall& u) { chmod(u.program.c_str(), 0750); }, "", id, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The old installation is destroyed before the next is built. A plain assignment would
    // construct the new one first, and both would exist at once.
    ua_.reset();
    ua_ = std::make_unique<UaInstall>();
    if (c.change) c.change(ua());
    // Another account of the daemon's group: it may start the program.
    TestAccount other("kvuao" + std::to_string(getpid() % 100000), ua().daemonGroup());
    // An empty user in the table means the daemon account, while runAs is given an empty name for
    // root, so the two have to be translated. Any other word selects the extra account.
    const std::string user = c.user.empty()     ? ua().daemonUser()
                             : c.user == "root" ? std::string()
                                                : other.name();
    const auto r = runAs(
        user, {ua().program, ua().serverUser(), ua().serverUser(), "1", "s1", "stat_file", "."},
        ua().env(c.id));
    EXPECT_EQ(r.status, c.status) << r.err;
  }
}

TEST_F(UaProgram, InputBounds) {
  struct Case {
    std::vector<std::string> head;  // user, group, id, dir
    std::size_t extraArgs;
    std::size_t argLength;
    int status;
  };
  const std::string s = ua().serverUser();
  // Status 22 is EINVAL. The first row is the accepted baseline that the others vary. The id
  // 2147483648 is one more than a signed 32-bit integer holds.
  const std::vector<Case> cases = {
      {{s, s, "1", "s1"}, 0, 1, 0},
      {{"root", "root", "1", "s1"}, 0, 1, 22},      // not the server's account
      {{"daemon", "daemon", "1", "s1"}, 0, 1, 22},  // not the server's account
      {{"-x", s, "1", "s1"}, 0, 1, 22},
      {{std::string(33, 'a'), s, "1", "s1"}, 0, 1, 22},
      {{s, s, "0", "s1"}, 0, 1, 22},
      {{s, s, "2147483648", "s1"}, 0, 1, 22},
      {{s, s, "1", ".."}, 0, 1, 22},
      {{s, s, "1", "a/b"}, 0, 1, 22},
      {{s, s, "1", "s1"}, 250, 1, 22},   // 257 arguments
      {{s, s, "1", "s1"}, 0, 4097, 22},  // one too long
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{ua().program};
    argv.insert(argv.end(), c.head.begin(), c.head.end());
    argv.push_back("stat_file");
    // A length of 1 stands for the valid path "."; other lengths give a run of letters. Program,
    // four head words, command and path make 7 arguments, so 250 extra ones give 257.
    argv.push_back(c.argLength == 1 ? "." : std::string(c.argLength, 'a'));
    for (std::size_t i = 0; i < c.extraArgs; ++i) argv.push_back(".");
    const auto r = runAs(ua().daemonUser(), argv, ua().env());
    EXPECT_EQ(r.status, c.status) << c.head[0] << " " << c.head[3] << " args " << argv.size()
                                  << ": " << r.err;
  }
  auto env = ua().env();
  // Environment entries are bounded as well, even one whose name means nothing to the program.
  env.push_back("BIG=" + std::string(4097, 'x'));
  const auto r = runAs(ua().daemonUser(), {ua().program, s, s, "1", "s1", "stat_file", "."}, env);
  EXPECT_EQ(r.status, 22);
}

TEST_F(UaProgram, PathsStayInsideTheServerDirectory) {
  const std::string sv = ua().svDir;
  writeFile(sv + "/f.txt", "inside");
  symlink("/etc/passwd", (sv + "/pw").c_str());
  mkdir((sv + "/sub").c_str(), 0755);
  writeFile(sv + "/sub/passwd", "mine");
  // The directory swapped for a link to /etc after the fact.
  rename((sv + "/sub").c_str(), (sv + "/sub.old").c_str());
  // From here on sub/passwd leads to the system's own file, while the harmless one has moved to
  // sub.old, so a read that followed the link would return the wrong content.
  symlink("/etc", (sv + "/sub").c_str());
  // With -h the links themselves change owner and not what they point to, so the system files
  // behind pw and sub are left alone.
  runProgram({"chown", "-hR", ua().serverUser() + ":" + ua().serverUser(), sv});
  struct Case {
    std::vector<std::string> cmd;
    bool ok;
  };
  // Reading pw fails but stat_file on it succeeds, since that describes the link without following
  // it. Absolute paths work only inside the server directory or for the /proc/self/status entry,
  // and writing to /proc/self/comm is refused. A path that climbs out and comes back is refused
  // too.
  const std::vector<Case> cases = {
      {{"get_file", "../x", "0"}, false},
      {{"get_file", "/etc/passwd", "0"}, false},
      {{"get_file", "pw", "0"}, false},
      {{"get_file", "sub/passwd", "0"}, false},
      {{"get_file", "f.txt/../../s1/f.txt", "0"}, false},
      {{"set_file", "../escape", "0"}, false},
      {{"set_file", "/proc/self/comm", "0"}, false},
      {{"stat_file", "/etc/passwd"}, false},
      {{"get_file", sv + "/f.txt", "0"}, true},
      {{"get_file", "/proc/self/status", "0"}, true},
      {{"stat_file", "/proc/self/status"}, true},
      {{"stat_file", "pw"}, true},  // the link itself
  };
  for (const auto& c : cases) {
    const auto r = ua().ua(c.cmd);
    EXPECT_EQ(r.status == 0, c.ok)
        << c.cmd[0] << " " << c.cmd[1] << ": " << r.status << " " << r.err;
  }
  // A refused set_file could still have created the file before failing, so its absence is checked
  // separately.
  EXPECT_NE(access((ua().servers + "/escape").c_str(), F_OK), 0);
}

// Many paths on standard input, NUL-ended: one reply line each, in order;
// a request beyond the bound of paths is refused as a whole.
TEST_F(UaProgram, StatFilesTakesNulEndedPathsWithinItsBound) {
  const std::string sv = ua().svDir;
  writeFile(sv + "/a.txt", "hello");
  chown((sv + "/a.txt").c_str(), uidOf(ua().serverUser()), gidOf(ua().serverUser()));
  std::string input;
  for (const char* p : {"a.txt", "missing", "/etc/passwd", "a.txt"}) {
    input += p;
    // Added as a single character, because appending a string literal would stop at the NUL and
    // add nothing.
    input += '\0';
  }
  auto r = ua().ua({"stat_files"}, input);
  // The status belongs to the first path that fails: missing gives ENOENT, and neither the later
  // EXDEV for /etc/passwd nor the final success replaces it.
  EXPECT_EQ(r.status, ENOENT) << r.err;
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < r.out.size();) {
    const auto nl = r.out.find('\n', at);
    lines.push_back(r.out.substr(at, nl - at));
    at = nl + 1;
  }
  ASSERT_EQ(lines.size(), 4u) << r.out;
  // The first and last requests name the same file, so equal lines show that the failures between
  // them did not shift or disturb the replies.
  EXPECT_EQ(lines[0], lines[3]);
  EXPECT_EQ(lines[1], "No such file or directory");
  EXPECT_EQ(lines[2], "Invalid cross-device link");
  EXPECT_GE(std::count(lines[0].begin(), lines[0].end(), ','), 9);
  std::string many;
  // The <= makes one path more than the bound allows. The std::string is needed because adding a
  // character to a literal would move a pointer instead.
  for (std::size_t i = 0; i <= kv::kUaStatPaths; ++i) many += std::string("a.txt") + '\0';
  r = ua().ua({"stat_files"}, many);
  EXPECT_EQ(r.status, EINVAL);
  // All of these paths are valid, so empty output shows that the count is checked before any reply
  // is written.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(ua().ua({"stat_files"}, "a.txt").status, EINVAL) << "not NUL-ended";
  EXPECT_EQ(ua().ua({"stat_files", "a.txt"}).status, EINVAL) << "no arguments";
}

TEST_F(UaProgram, FileContents) {
  const std::string sv = ua().svDir;
  writeFile(sv + "/a.txt", "hello world");
  chown((sv + "/a.txt").c_str(), uidOf(ua().serverUser()), gidOf(ua().serverUser()));
  EXPECT_EQ(ua().ua({"get_file", "a.txt", "0"}).out, "1hello world");
  // The offset counts bytes from 0: skipping the 6 bytes of "hello " leaves "world". An offset
  // past the 11 bytes yields the leading 1 and no content.
  EXPECT_EQ(ua().ua({"get_file", "a.txt", "6"}).out, "1world");
  EXPECT_EQ(ua().ua({"get_file", "a.txt", "99"}).out, "1");
  EXPECT_EQ(ua().ua({"get_file", "a.txt", "-1"}).status, 22);
  const auto missing = ua().ua({"get_file", "nope", "0"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.out, "");

  // Writing at offset 0 also cuts the file: the 3 new bytes replace all 11 old ones, with no
  // remainder of "hello world" behind them.
  auto r = ua().ua({"set_file", "a.txt", "0"}, "new");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "1");
  EXPECT_EQ(readFile(sv + "/a.txt"), "new");
  r = ua().ua({"set_file", "a.txt", "2"}, "XYZ");
  // Writing at offset 2 keeps the first two bytes of "new" and continues from there, giving "ne"
  // followed by "XYZ".
  EXPECT_EQ(readFile(sv + "/a.txt"), "neXYZ");
  r = ua().ua({"set_file", "made.txt", "0"});
  EXPECT_EQ(r.status, 0) << r.err;
  struct stat st;
  ASSERT_EQ(stat((sv + "/made.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  // The file must belong to the server account even though the program starts with root rights.
  EXPECT_EQ(st.st_uid, uidOf(ua().serverUser()));
  // Missing parent directories are not created; the answer is 2, ENOENT.
  EXPECT_EQ(ua().ua({"set_file", "no/dir/x", "0"}).status, 2);
}

TEST_F(UaProgram, StatFile) {
  const std::string sv = ua().svDir;
  writeFile(sv + "/a.txt", "12345");
  const auto r = ua().ua({"stat_file", "a.txt", "missing", "."});
  // The missing path decides the status, yet the paths before and after it still get their lines.
  EXPECT_EQ(r.status, 2);
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < r.out.size();) {
    const auto j = r.out.find('\n', i);
    lines.push_back(r.out.substr(i, j - i));
    i = j + 1;
  }
  ASSERT_EQ(lines.size(), 3u) << r.out;
  std::vector<long long> f;
  // The last field has no comma after it, so the end of the line stands in for one. For "5,7" the
  // start moves from 0 to 2 and then to 4, past the length of 3, which ends the loop.
  for (std::size_t i = 0; i <= lines[0].size();) {
    auto j = lines[0].find(',', i);
    if (j == std::string::npos) j = lines[0].size();
    f.push_back(std::stoll(lines[0].substr(i, j - i)));
    i = j + 1;
  }
  struct stat st;
  ASSERT_EQ(lstat((sv + "/a.txt").c_str(), &st), 0);
  ASSERT_EQ(f.size(), 16u);
  // Callers read these fields by position: mode at 0, inode at 1, size at 6, modification time at
  // 8 and blocks at 14. The size is 5 for the text "12345".
  EXPECT_EQ(f[0], st.st_mode);
  EXPECT_EQ(f[1], static_cast<long long>(st.st_ino));
  EXPECT_EQ(f[6], 5);
  EXPECT_EQ(f[8], st.st_mtim.tv_sec);
  EXPECT_EQ(f[14], st.st_blocks);
  // An error line carries no comma, which is what sets it apart from a line of fields.
  EXPECT_EQ(lines[1].find(','), std::string::npos);
  EXPECT_FALSE(lines[1].empty());
  EXPECT_EQ(std::count(lines[2].begin(), lines[2].end(), ','), 15);
}

}  // namespace
}  // namespace kv::test
