// The FTP service's forbidden-file guard in the real daemon, through links
// a server's account made: in single-user mode, and in multi-user mode with
// the daemon (and so the service) under an account of its own, which cannot
// search the server's directory and reaches it only through the user agent
// program.

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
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

// The daemon with its FTP service, one server whose directory belongs to
// the server's account (in multi-user mode an account of its own, with the
// daemon under another that cannot look inside), and the FTP login bob.<id>.
struct GuardDaemon {
  explicit GuardDaemon(bool multi) {
    port = freeLoopbackPort();
    DaemonOptions o;
    if (multi) {
      mu.emplace("kvfg", 3000, /*ownDaemonAccount=*/true);
      o = mu->options();
    }
    o.ftpConfig = "enabled = true\nftpIp = 127.0.0.1\nftpPort = " + std::to_string(port) +
                  "\nforbiddenFiles = \\.jar$|plugins\n";
    d.emplace(o);
  }
  // Starts the service and makes the server; the tree is then the test's to
  // fill before own() hands it to the server's account.
  void start() {
    ASSERT_TRUE(d->logged("FTP: Starting FTP server on 127.0.0.1:" + std::to_string(port)))
        << d->output();
    sid = mu ? mu->sid : "1";
    const std::string dir = mu ? mu->dir : "s1";
    d->sql("insert into `server` (`id`, `dir`, `daemon_id`) values (" + sid + ", '" + dir + "', " +
           std::to_string(d->id()) + ")");
    d->sql("insert into `ftp_user` values(1,'bob','" +
           CryptContext::hash("pw", CryptContext::Scheme::Sha512) + "')");
    d->sql("insert into `ftp_user_server` values(" + sid + ",1,'elradfmwMT')");
    if (mu) {
      auto c = d->login();
      const passwd* pw = mu->initialize(*c);
      ASSERT_NE(pw, nullptr) << d->output();
      uid = pw->pw_uid;
      gid = pw->pw_gid;
    }
    sv = d->at("servers/" + dir);
  }
  void own() const {
    for (const auto& e : std::filesystem::recursive_directory_iterator(sv))
      ASSERT_EQ(::lchown(e.path().c_str(), uid, gid), 0) << e.path();
    if (mu) {
      // The service's own account cannot look inside.
      struct stat st {};
      ASSERT_EQ(::stat(sv.c_str(), &st), 0);
      ASSERT_EQ(st.st_mode & 07777, 0750u);
      ASSERT_NE(st.st_gid, getgrnam(mu->daemonUser().c_str())->gr_gid);
    }
  }
  // One line per command (see kClient). The daemon's output is read while
  // the client runs: a long session logs more than its pipe holds.
  std::vector<std::string> client(const std::vector<std::string>& commands) {
    std::vector<std::string> argv{"python3", "-c", kClient, std::to_string(port), "bob." + sid};
    argv.insert(argv.end(), commands.begin(), commands.end());
    ChildProcess p(argv, {.mergeStderr = false});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    std::optional<int> status;
    while (!(status = p.waitExit(std::chrono::milliseconds(100))) &&
           std::chrono::steady_clock::now() < deadline)
      d->output();
    EXPECT_EQ(status, 0) << d->output();
    const std::string out = p.output();
    std::vector<std::string> replies;
    for (std::size_t at = 0; at < out.size();) {
      const auto nl = out.find('\n', at);
      replies.push_back(out.substr(at, nl - at));
      at = nl == std::string::npos ? out.size() : nl + 1;
    }
    return replies;
  }

  int port = 0;
  std::optional<MultiUserDaemon> mu;
  std::optional<Daemon> d;
  std::string sid;
  std::string sv;
  uid_t uid = ::geteuid();
  gid_t gid = ::getegid();
};

TEST_P(FtpGuardIt, LinksToForbiddenFilesAreRefused) {
  if (multi() && ::geteuid() != 0) GTEST_SKIP() << "needs root (real accounts, setuid program)";
  GuardDaemon g(multi());
  ASSERT_NO_FATAL_FAILURE(g.start());
  const std::string& sv = g.sv;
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
  ASSERT_NO_FATAL_FAILURE(g.own());

  std::vector<std::string> commands;
  for (const auto& row : guardTable()) commands.push_back(row.cmd);
  const std::vector<std::string> replies = g.client(commands);
  ASSERT_EQ(replies.size(), guardTable().size());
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

// A child that swaps pairs of names (each exchange one atomic step) over
// and over, as the server's account, until it is ended: after the first
// round of swaps, so that the test knows they are going on.
class Flipper {
 public:
  Flipper(const std::vector<std::pair<std::string, std::string>>& pairs, uid_t uid, gid_t gid) {
    int ready[2];
    if (::pipe(ready) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      if (uid != ::geteuid() &&
          (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0))
        ::_exit(1);
      for (bool first = true;; first = false) {
        for (const auto& [a, b] : pairs)
          if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0)
            ::_exit(2);
        if (first && (::write(ready[1], "1", 1) != 1 || ::close(ready[1]) != 0)) ::_exit(3);
      }
    }
    ::close(ready[1]);
    char c = 0;
    const bool started = pid_ > 0 && ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
    if (!started) throw std::runtime_error("the flipping child did not start");
  }
  ~Flipper() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  Flipper(const Flipper&) = delete;
  Flipper& operator=(const Flipper&) = delete;

 private:
  pid_t pid_ = -1;
};

// Names that lead now to an allowed file, now (through a link, or a
// directory swapped for a link) to the forbidden one or into the forbidden
// directory, while one session downloads, uploads, makes, removes and
// changes modes through them many times: the forbidden content is never
// delivered, its content and mode never change, nothing is made or removed
// in the forbidden directory; every reply is a success on the allowed side
// or a refusal.
TEST_P(FtpGuardIt, SwappedLinksNeverReachTheForbiddenFile) {
  if (multi() && ::geteuid() != 0) GTEST_SKIP() << "needs root (real accounts, setuid program)";
  GuardDaemon g(multi());
  ASSERT_NO_FATAL_FAILURE(g.start());
  const std::string& sv = g.sv;
  writeFile(sv + "/Tool.jar", "MZ");
  ASSERT_EQ(::chmod((sv + "/Tool.jar").c_str(), 0640), 0);
  writeFile(sv + "/a.txt", "hello");
  writeFile(sv + "/b.txt", "");
  writeFile(sv + "/dA/f.txt", "hello");
  std::filesystem::create_directories(sv + "/jars");
  std::filesystem::create_directories(sv + "/dP");
  writeFile(sv + "/plugins/victim.txt", "keep");
  for (const auto& [target, name] : std::vector<std::pair<std::string, std::string>>{
           {"a.txt", "flip.txt"},          // swapped with spare.txt
           {"Tool.jar", "spare.txt"},      //
           {"jars", "dSpare"},             // swapped with the directory dA
           {"../Tool.jar", "jars/f.txt"},  //
           {"b.txt", "up.txt"},            // swapped with upSpare.txt
           {"Tool.jar", "upSpare.txt"},    //
           {"plugins", "dPSpare"}})        // swapped with the directory dP
    ASSERT_EQ(::symlink(target.c_str(), (sv + "/" + name).c_str()), 0) << name;
  ASSERT_NO_FATAL_FAILURE(g.own());

  std::vector<std::string> commands{"TYPE I"};
  for (int i = 0; i < 80; ++i)
    for (const char* cmd : {"RETR flip.txt", "RETR dA/f.txt", "APPE up.txt", "MKD dP/sub",
                            "RMD dP/sub", "DELE dP/victim.txt", "SITE CHMOD 777 flip.txt"})
      commands.emplace_back(cmd);
  std::vector<std::string> replies;
  {
    Flipper flipper({{sv + "/flip.txt", sv + "/spare.txt"},
                     {sv + "/dA", sv + "/dSpare"},
                     {sv + "/up.txt", sv + "/upSpare.txt"},
                     {sv + "/dP", sv + "/dPSpare"}},
                    g.uid, g.gid);
    replies = g.client(commands);
  }
  ASSERT_EQ(replies.size(), commands.size());
  int delivered = 0;
  for (std::size_t i = 1; i < replies.size(); ++i) {
    const std::string& r = replies[i];
    SCOPED_TRACE(commands[i]);
    EXPECT_EQ(r.find("MZ"), std::string::npos) << r;
    if (r == "226 Transfer complete. | hello") {
      ++delivered;
    } else if (!r.starts_with("2")) {
      EXPECT_TRUE(r.starts_with("550 ")) << r;
    }
  }
  EXPECT_EQ(readFile(sv + "/Tool.jar"), "MZ");
  struct stat st {};
  ASSERT_EQ(::stat((sv + "/Tool.jar").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(readFile(sv + "/plugins/victim.txt"), "keep");
  EXPECT_FALSE(std::filesystem::exists(sv + "/plugins/sub"));
  // The allowed file came through at least once (the swaps leave it in
  // place half the time).
  EXPECT_GT(delivered, 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, FtpGuardIt, ::testing::Values("singleuser", "multiuser"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace kv::test
