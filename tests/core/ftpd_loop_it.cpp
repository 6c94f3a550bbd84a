// The FTP service's loop in the real daemon, multi-user mode, the daemon
// (and so the service) under an account of its own: with the disk made
// 300 ms slow for the daemon and the user agent program, another session's
// NOOP gets its reply within 150 ms (half the slowed call) at the end of an
// upload (the program's sync and rename of the whole file) and during an
// APPE (the program copies the old bytes before it is ready).

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "base/crypt_context.h"
#include "support/daemon.h"
#include "support/files.h"
#include "support/multiuser_daemon.h"
#include "support/process.h"
#include "support/tempdir.h"

namespace kv::test {
namespace {

// Session B sends NOOP after NOOP on a thread while session A runs each
// step; one line per step: its name, A's final reply and B's longest round
// trip in milliseconds.
//
// The daemon reports each blocking call on a loop to a file instead of
// ending (the survey mode of the rule), so that the main loop's own calls
// (the initialisation of the server's account) do not end the test: none
// may be on the FTP service's loop.
const char* kClient = R"(
import ftplib, io, sys, threading, time
port, user, size = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
a = ftplib.FTP(); a.connect('127.0.0.1', port); a.login(user, 'pw')
b = ftplib.FTP(); b.connect('127.0.0.1', port); b.login(user, 'pw')
def step(name, fn):
    longest = [0.0]; stop = [False]
    def watch():
        while not stop[0]:
            t0 = time.monotonic(); b.voidcmd('NOOP')
            longest[0] = max(longest[0], (time.monotonic() - t0) * 1000)
            time.sleep(0.002)  # pacing of the NOOPs
    t = threading.Thread(target=watch); t.start()
    try:
        r = fn()
    except ftplib.Error as e:
        r = str(e)
    stop[0] = True; t.join()
    print('%s|%s|%.1f' % (name, r, longest[0]), flush=True)
step('STOR', lambda: a.storbinary('STOR big.bin', io.BytesIO(b'x' * size)))
step('APPE', lambda: a.storbinary('APPE big.bin', io.BytesIO(b'y' * 65536)))
a.quit(); b.quit()
)";

TEST(FtpLoopMultiUserIt, AnotherSessionIsServedAtAnUploadsEndAndDuringAppe) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (real accounts, setuid program)";
  const int ftpPort = freeLoopbackPort();
  MultiUserDaemon mu("kvfl", 3500, /*ownDaemonAccount=*/true);
  DaemonOptions o = mu.options();
  o.ftpConfig = "enabled = true\nftpIp = 127.0.0.1\nftpLogLevel = basic\nftpPort = " +
                std::to_string(ftpPort) + "\n";
  // Every file-system primitive of the daemon and of the program it runs
  // (which inherits the setting) takes 300 ms longer.
  TempDir reports;
  ::chmod(reports.path().c_str(), 0777);
  const std::string ruleLog = reports.sub("rule.log");
  o.launcher = {"env", "KV_TEST_SLOW_DISK_MS=300", "KV_BLOCKING_RULE_LOG=" + ruleLog};
  Daemon d(o);
  ASSERT_TRUE(d.logged("FTP: Starting FTP server on 127.0.0.1:" + std::to_string(ftpPort)))
      << d.output();
  d.sql("insert into `server` (`id`, `dir`, `daemon_id`) values (" + mu.sid + ", '" + mu.dir +
        "', " + std::to_string(d.id()) + ")");
  d.sql("insert into `ftp_user` values(1,'bob','" +
        CryptContext::hash("pw", CryptContext::Scheme::Sha512) + "')");
  d.sql("insert into `ftp_user_server` values(" + mu.sid + ",1,'elradfmwMT')");
  {
    auto c = d.login();
    ASSERT_NE(mu.initialize(*c), nullptr);
  }
  const std::size_t size = 8u << 20;
  const RunResult r = runProgram(
      {"python3", "-c", kClient, std::to_string(ftpPort), "bob." + mu.sid, std::to_string(size)});
  ASSERT_EQ(r.status, 0) << r.err << d.output();
  std::map<std::string, std::pair<std::string, double>> steps;
  std::istringstream lines(r.out);
  for (std::string l; std::getline(lines, l);) {
    const auto a = l.find('|'), b = l.rfind('|');
    if (a == std::string::npos || a == b) continue;
    steps[l.substr(0, a)] = {l.substr(a + 1, b - a - 1), std::stod(l.substr(b + 1))};
  }
  for (const char* name : {"STOR", "APPE"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(steps.count(name)) << r.out;
    EXPECT_EQ(steps[name].first, "226 Transfer complete.");
    // Below half the slowed call (see the loop tests of the service).
    EXPECT_LE(steps[name].second, 150.0) << "another session's NOOP waited (ms)";
  }
  EXPECT_EQ(std::filesystem::file_size(d.at("servers/" + mu.dir + "/big.bin")), size + 65536);
  const std::string reported = readFile(ruleLog).valueOr("");
  EXPECT_EQ(reported.find("FTP loop"), std::string::npos) << reported;
}

}  // namespace
}  // namespace kv::test
