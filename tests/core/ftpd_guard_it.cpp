// The FTP service's forbidden-file guard in the real daemon, through links
// a server's account made: in single-user mode, and in multi-user mode with
// the daemon (and so the service) under an account of its own, which cannot
// search the server's directory and reaches it only through the user agent
// program.

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/crypt_context.h"
#include "support/daemon.h"
#include "support/files.h"
#include "support/multiuser_daemon.h"
#include "support/process.h"

namespace kv::test {
namespace {

// Logs in and sends each argument as one command, printing one line per
// command: its final reply, and for a download that went through the bytes
// received after " | ".
const char* kClient = R"(
import ftplib, io, sys
f = ftplib.FTP(); f.connect('127.0.0.1', int(sys.argv[1]))
f.login(sys.argv[2], 'pw')
for cmd in sys.argv[3:]:
    verb, _, arg = cmd.partition(' ')
    try:
        if verb == 'RETR':
            got = io.BytesIO()
            r = f.retrbinary(cmd, got.write) + ' | ' + got.getvalue().decode()
        elif verb in ('STOR', 'APPE'):
            r = f.storbinary(cmd, io.BytesIO(b'replaced'))
        else:
            r = f.sendcmd(cmd)
    except ftplib.Error as e:
        r = str(e)
    print(r)
f.quit()
)";

const std::string kNo = "550 Permission denied (file type access restricted)";

struct GuardRow {
  std::string cmd;
  std::string reply;
  std::string multiReply = {};  // when multi-user mode answers otherwise
};

const std::string kOutside =
    "550 \"/\" points to a path which is outside the user's root directory.";

// A link of an allowed name to a forbidden file or directory is refused for
// every guarded command, as the forbidden name itself is; a link to an
// allowed file still serves it.
const std::vector<GuardRow>& guardTable() {
  static const std::vector<GuardRow> rows{
      {"TYPE I", "200 Type set to: Binary."},
      {"RETR alias2.txt", kNo},
      {"SITE CHMOD 777 alias2.txt", kNo},
      {"RNFR alias2.txt", kNo},
      {"DELE alias2.txt", kNo},
      {"STOR alias2.txt", kNo},
      {"APPE alias2.txt", kNo},
      {"STOR addons/x.txt", kNo},
      {"MKD addons/sub", kNo},
      {"RETR chain.txt", kNo},
      // The user agent follows no absolute link: it leads out, whatever it
      // names, and the resolution's refusal is the answer.
      {"RETR abs.txt", kNo, kOutside},
      {"DELE abs.txt", kNo, kOutside},
      {"RETR ok.txt", "226 Transfer complete. | hello"},
      {"SITE CHMOD 640 ok.txt", "200 SITE CHMOD successful."},
  };
  return rows;
}

class FtpGuardIt : public ::testing::TestWithParam<std::string> {
 protected:
  bool multi() const { return GetParam() == "multiuser"; }
};

TEST_P(FtpGuardIt, LinksToForbiddenFilesAreRefused) {
  if (multi() && ::geteuid() != 0) GTEST_SKIP() << "needs root (real accounts, setuid program)";
  const int ftpPort = freeLoopbackPort();
  const std::string ftp =
      "enabled = true\nftpIp = 127.0.0.1\nftpPort = " + std::to_string(ftpPort) +
      "\nforbiddenFiles = \\.jar$|plugins\n";
  std::optional<MultiUserDaemon> mu;
  DaemonOptions o;
  if (multi()) {
    mu.emplace("kvfg", 3000, /*ownDaemonAccount=*/true);
    o = mu->options();
  }
  o.ftpConfig = ftp;
  Daemon d(o);
  ASSERT_TRUE(d.logged("FTP: Starting FTP server on 127.0.0.1:" + std::to_string(ftpPort)))
      << d.output();
  const std::string sid = mu ? mu->sid : "1";
  const std::string dir = mu ? mu->dir : "s1";
  d.sql("insert into `server` (`id`, `dir`, `daemon_id`) values (" + sid + ", '" + dir + "', " +
        std::to_string(d.id()) + ")");
  d.sql("insert into `ftp_user` values(1,'bob','" +
        CryptContext::hash("pw", CryptContext::Scheme::Sha512) + "')");
  d.sql("insert into `ftp_user_server` values(" + sid + ",1,'elradfmwMT')");
  uid_t uid = ::geteuid();
  gid_t gid = ::getegid();
  if (mu) {
    auto c = d.login();
    const passwd* pw = mu->initialize(*c);
    ASSERT_NE(pw, nullptr);
    uid = pw->pw_uid;
    gid = pw->pw_gid;
  }
  const std::string sv = d.at("servers/" + dir);
  std::filesystem::create_directories(sv + "/plugins");
  writeFile(sv + "/Tool.jar", "MZ");
  writeFile(sv + "/a.txt", "hello");
  ::chmod((sv + "/Tool.jar").c_str(), 0640);
  for (const auto& [target, name] :
       std::vector<std::pair<std::string, std::string>>{{"Tool.jar", "alias2.txt"},
                                                        {"alias2.txt", "chain.txt"},
                                                        {"plugins", "addons"},
                                                        {"a.txt", "ok.txt"},
                                                        {sv + "/Tool.jar", "abs.txt"}})
    ASSERT_EQ(::symlink(target.c_str(), (sv + "/" + name).c_str()), 0) << name;
  for (const auto& e : std::filesystem::recursive_directory_iterator(sv))
    ASSERT_EQ(::lchown(e.path().c_str(), uid, gid), 0) << e.path();
  if (mu) {
    // The service's own account cannot look inside.
    struct stat st {};
    ASSERT_EQ(::stat(sv.c_str(), &st), 0);
    ASSERT_EQ(st.st_mode & 07777, 0750u);
    ASSERT_NE(st.st_gid, getgrnam(mu->daemonUser().c_str())->gr_gid);
  }

  std::vector<std::string> argv{"python3", "-c", kClient, std::to_string(ftpPort), "bob." + sid};
  for (const auto& row : guardTable()) argv.push_back(row.cmd);
  const RunResult r = runProgram(argv);
  ASSERT_EQ(r.status, 0) << r.err << d.output();
  std::vector<std::string> replies;
  for (std::size_t at = 0; at < r.out.size();) {
    const auto nl = r.out.find('\n', at);
    replies.push_back(r.out.substr(at, nl - at));
    at = nl == std::string::npos ? r.out.size() : nl + 1;
  }
  ASSERT_EQ(replies.size(), guardTable().size()) << r.out;
  for (std::size_t i = 0; i < replies.size(); ++i) {
    const GuardRow& row = guardTable()[i];
    EXPECT_EQ(replies[i], multi() && !row.multiReply.empty() ? row.multiReply : row.reply)
        << GetParam() << ": " << row.cmd;
  }

  // Nothing reached the forbidden file or directory.
  EXPECT_EQ(readFile(sv + "/Tool.jar"), "MZ");
  struct stat st {};
  ASSERT_EQ(::stat((sv + "/Tool.jar").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_TRUE(std::filesystem::is_symlink(sv + "/alias2.txt"));
  EXPECT_TRUE(std::filesystem::is_symlink(sv + "/abs.txt"));
  EXPECT_FALSE(std::filesystem::exists(sv + "/plugins/x.txt"));
  EXPECT_FALSE(std::filesystem::exists(sv + "/plugins/sub"));
  ASSERT_EQ(::stat((sv + "/a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

INSTANTIATE_TEST_SUITE_P(Modes, FtpGuardIt, ::testing::Values("singleuser", "multiuser"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace kv::test
