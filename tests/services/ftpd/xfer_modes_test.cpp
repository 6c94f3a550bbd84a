// Transfers in every file-system mode with real clients (curl, lftp,
// ftplib), cut and aborted transfers, QUIT during a transfer, a full disk,
// throttling, and a stalled multi-user upload beside a full-speed download.

#include <dirent.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "ftp_modes.h"
#include "services/ftpd/datachannel.h"
#include "support/process.h"
#include "transfer_support.h"

namespace kv::test {
namespace {

using namespace std::chrono_literals;
using FtpXfer = FtpModeTest;

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  std::uint32_t x = 12345;
  for (std::size_t i = 0; i < n; ++i) {
    x = x * 1103515245 + 12345;
    s[i] = static_cast<char>(x >> 16);
  }
  return s;
}

bool sameFiles(const std::string& a, const std::string& b) {
  return runProgram({"cmp", "-s", a, b}).status == 0;
}

TEST_P(FtpXfer, CurlRoundTripsOfAHundredMebibytes) {
  startIn();
  TempDir t;
  t.write("big", pattern(100 << 20));
  const std::string url = "ftp://bob.1:pw@127.0.0.1:" + std::to_string(port());
  auto up = runProgram({"curl", "-sS", "-T", t.sub("big"), url + "/big.bin"});
  ASSERT_EQ(up.status, 0) << up.err;
  EXPECT_TRUE(sameFiles(t.sub("big"), home() + "/big.bin"));
  auto down = runProgram({"curl", "-sS", url + "/big.bin", "-o", t.sub("b1")});
  ASSERT_EQ(down.status, 0) << down.err;
  EXPECT_TRUE(sameFiles(t.sub("big"), t.sub("b1")));
  auto active = runProgram({"curl", "-sS", "-P", "127.0.0.1", url + "/big.bin", "-o", t.sub("b2")});
  ASSERT_EQ(active.status, 0) << active.err;
  EXPECT_TRUE(sameFiles(t.sub("big"), t.sub("b2")));
  auto activeUp =
      runProgram({"curl", "-sS", "-P", "127.0.0.1", "-T", t.sub("big"), url + "/up2.bin"});
  ASSERT_EQ(activeUp.status, 0) << activeUp.err;
  EXPECT_TRUE(sameFiles(t.sub("big"), home() + "/up2.bin"));
  // A download resumed where the local copy ends (REST and RETR).
  t.write("part", pattern(100 << 20).substr(0, 3 << 20));
  auto resumed = runProgram({"curl", "-sS", "-C", "-", url + "/big.bin", "-o", t.sub("part")});
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_TRUE(sameFiles(t.sub("big"), t.sub("part")));
  // --append and a directory made on the way.
  t.write("tail", "tail");
  auto app = runProgram({"curl", "-sS", "--append", "-T", t.sub("tail"), url + "/up2.bin"});
  ASSERT_EQ(app.status, 0) << app.err;
  EXPECT_EQ(std::filesystem::file_size(home() + "/up2.bin"), (100u << 20) + 4);
  auto dirs =
      runProgram({"curl", "-sS", "--ftp-create-dirs", "-T", t.sub("tail"), url + "/new/dir/t.txt"});
  ASSERT_EQ(dirs.status, 0) << dirs.err;
  EXPECT_EQ(readFile(home() + "/new/dir/t.txt"), "tail");
  if (real()) {
    struct stat st {};
    ASSERT_EQ(::stat((home() + "/big.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, uidOf(serverUser())) << "uploads belong to the server's account";
  }
  EXPECT_TRUE(eventually(
      [&] { return logMatches(*log, R"(STOR .*big\.bin completed=1 bytes=104857600 )"); }));
}

TEST_P(FtpXfer, LftpAndFtplib) {
  startIn();
  TempDir t;
  t.write("l.txt", "lftp data");
  const std::string p = std::to_string(port());
  auto l =
      runProgram({"lftp", "-u", "bob.1,pw", "-p", p, "-e",
                  "set cmd:fail-exit yes; set net:max-retries 1; mkdir sub; put " + t.sub("l.txt") +
                      " -o sub/l.txt; mv sub/l.txt sub/m.txt; get sub/m.txt "
                      "-o " +
                      t.sub("back.txt") + "; rm sub/m.txt; quit",
                  "127.0.0.1"});
  EXPECT_EQ(l.status, 0) << l.out << l.err;
  EXPECT_EQ(t.read("back.txt"), "lftp data");
  EXPECT_TRUE(std::filesystem::is_directory(home() + "/sub"));
  EXPECT_FALSE(std::filesystem::exists(home() + "/sub/m.txt"));
  const std::string script = R"(
import ftplib, io, sys
f = ftplib.FTP()
f.connect('127.0.0.1', )" + p +
                             R"()
f.login('bob.1', 'pw')
f.set_pasv(False)
f.storbinary('STOR py.bin', io.BytesIO(b'0123456789' * 1000))
out = io.BytesIO()
f.retrbinary('RETR py.bin', out.write, rest=9990)
assert out.getvalue() == b'0123456789', out.getvalue()
assert f.size('py.bin') == 10000
try:
    f.sendcmd('SITE CHMOD 4755 py.bin')
    sys.exit('no refusal')
except ftplib.error_perm as e:
    assert str(e) == '501 Invalid SITE CHMOD format.', str(e)
f.quit()
)";
  auto py = runProgram({"python3", "-c", script});
  EXPECT_EQ(py.status, 0) << py.out << py.err;
}

TEST_P(FtpXfer, AborAndQuitDuringATransfer) {
  startIn();
  put("big.bin", std::string(64 << 20, 'b'));
  put("small.txt", "small");
  auto c = login();
  EXPECT_EQ(c->ask("ABOR"), "225 No transfer to abort.");
  EXPECT_EQ(c->ask("TYPE I"), "200 Type set to: Binary.");
  c->ask("PASV");
  EXPECT_EQ(c->ask("ABOR"), "225 ABOR command successful; data channel closed.");
  // A pending transfer is dropped: the next data connection sends nothing.
  EXPECT_EQ(c->ask("RETR small.txt"), "150 File status okay. About to open data connection.");
  EXPECT_EQ(c->ask("ABOR"), "225 No transfer to abort.");
  {
    DataConn d(pasvPort(c->ask("PASV")));
    EXPECT_EQ(c->ask("NOOP"), "200 NOOP command successful.");
    EXPECT_EQ(c->ask("ABOR"), "225 ABOR command successful; data channel closed.");
    EXPECT_EQ(d.readAll(), "");
  }
  // A running download is cut.
  {
    DataConn d(pasvPort(c->ask("PASV")));
    EXPECT_EQ(c->ask("NOOP"), "200 NOOP command successful.");
    EXPECT_EQ(c->ask("RETR big.bin"), "125 Data connection already open. Transfer starting.");
    EXPECT_EQ(d.readSome(4096).size(), 4096u);
    EXPECT_EQ(c->ask("ABOR"), "426 Transfer aborted via ABOR.");
    EXPECT_EQ(c->reply(), "226 ABOR command successful.");
    EXPECT_TRUE(eventually([&] { return logMatches(*log, R"(RETR .*big\.bin completed=0)"); }));
  }
  // A new data connection asked for during a download cuts it, and the
  // download still gets its end reply and transfer line.
  {
    DataConn d(pasvPort(c->ask("PASV")));
    EXPECT_EQ(c->ask("NOOP"), "200 NOOP command successful.");
    EXPECT_EQ(c->ask("RETR big.bin"), "125 Data connection already open. Transfer starting.");
    EXPECT_EQ(d.readSome(4096).size(), 4096u);
    const std::string cut = c->ask("PASV");
    EXPECT_TRUE(
        std::regex_match(cut, std::regex(R"(426 Transfer aborted; \d+ bytes transmitted\.)")))
        << cut;
    const std::string pasv = c->reply();
    EXPECT_EQ(pasv.rfind("227 ", 0), 0u) << pasv;
    EXPECT_TRUE(eventually([&] { return logCount(*log, R"(RETR .*big\.bin completed=0)") == 2; }));
    EXPECT_EQ(c->ask("ABOR"), "225 ABOR command successful; data channel closed.");
  }
  // QUIT during a download: the end reply first, then 221 and the close.
  DataConn d(pasvPort(c->ask("PASV")));
  EXPECT_EQ(c->ask("NOOP"), "200 NOOP command successful.");
  EXPECT_EQ(c->ask("RETR big.bin"), "125 Data connection already open. Transfer starting.");
  c->cmd("QUIT");
  EXPECT_EQ(c->pending(200ms), "");
  EXPECT_EQ(d.readAll().size(), 64u << 20);
  EXPECT_EQ(c->reply(), "226 Transfer complete.");
  EXPECT_EQ(c->reply(), "221 Goodbye");
  EXPECT_TRUE(c->waitClosed());
  // QUIT, then ABOR of the download it waits for: the abort's two replies,
  // then the QUIT's, then the close.
  auto q = login();
  EXPECT_EQ(q->ask("TYPE I"), "200 Type set to: Binary.");
  DataConn e(pasvPort(q->ask("PASV")));
  EXPECT_EQ(q->ask("NOOP"), "200 NOOP command successful.");
  EXPECT_EQ(q->ask("RETR big.bin"), "125 Data connection already open. Transfer starting.");
  EXPECT_EQ(e.readSome(4096).size(), 4096u);
  q->cmd("QUIT");
  EXPECT_EQ(q->ask("ABOR"), "426 Transfer aborted via ABOR.");
  EXPECT_EQ(q->reply(), "226 ABOR command successful.");
  EXPECT_EQ(q->reply(), "221 Goodbye");
  EXPECT_TRUE(q->waitClosed());
}

// A small tmpfs mounted over the server's directory for one test.
class SmallDisk {
 public:
  SmallDisk(const std::string& dir, uid_t uid, gid_t gid) : dir_(dir) {
    ok_ = ::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k,mode=0755") == 0;
    if (ok_) ::chown(dir.c_str(), uid, gid);
  }
  ~SmallDisk() {
    if (ok_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool ok() const { return ok_; }

 private:
  std::string dir_;
  bool ok_ = false;
};

TEST_P(FtpXfer, FullDiskEndsTheUploadWithItsReason) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  startIn();
  struct stat st {};
  ASSERT_EQ(::stat(home().c_str(), &st), 0);
  SmallDisk disk(home(), st.st_uid, st.st_gid);
  ASSERT_TRUE(disk.ok());
  auto c = login();
  EXPECT_EQ(c->ask("TYPE I"), "200 Type set to: Binary.");
  EXPECT_EQ(c->ask("STOR full.bin"), "150 File status okay. About to open data connection.");
  {
    DataConn d(pasvPort(c->ask("PASV")));
    d.sendAll(std::string(2 << 20, 'f'));
  }
  EXPECT_EQ(c->reply(), "426 No space left on device; transfer aborted.");
  EXPECT_TRUE(eventually([&] { return logMatches(*log, R"(STOR .*full\.bin completed=0 )"); }));
  EXPECT_EQ(c->ask("NOOP"), "200 NOOP command successful.");
}

TEST_P(FtpXfer, ThrottledTransfersKeepTheirRate) {
  FtpServerArgs a;
  a.throttle = {100, 100};
  startIn(quick(), a);
  put("f.bin", std::string(400 << 10, 'x'));
  auto c = login();
  EXPECT_EQ(c->ask("TYPE I"), "200 Type set to: Binary.");
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(c->ask("RETR f.bin"), "150 File status okay. About to open data connection.");
  {
    DataConn d(pasvPort(c->ask("PASV")));
    EXPECT_EQ(d.readAll().size(), 400u << 10);
  }
  EXPECT_EQ(c->reply(), "226 Transfer complete.");
  const auto down = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(down, 2800ms) << "400 KiB at 100 KiB/s";
  const auto t1 = std::chrono::steady_clock::now();
  EXPECT_EQ(c->ask("STOR g.bin"), "150 File status okay. About to open data connection.");
  {
    DataConn d(pasvPort(c->ask("PASV")));
    d.sendAll(std::string(400 << 10, 'y'));
  }
  EXPECT_EQ(c->reply(), "226 Transfer complete.");
  EXPECT_GE(std::chrono::steady_clock::now() - t1, 2800ms);
  EXPECT_EQ(std::filesystem::file_size(home() + "/g.bin"), 400u << 10);
}

// The user agent children of this process running `word`.
std::vector<pid_t> agentChildren(const std::string& word) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid != ::getpid()) continue;
    std::ifstream cmd("/proc/" + std::string(e->d_name) + "/cmdline");
    std::string args((std::istreambuf_iterator<char>(cmd)), {});
    if (args.find(word) != std::string::npos) out.push_back(pid);
  }
  ::closedir(d);
  return out;
}

TEST_P(FtpXfer, AStalledUploadDoesNotHoldUpOthers) {
  if (!real()) GTEST_SKIP() << "the user agent program's pipe";
  startIn();
  put("down.bin", pattern(32 << 20));
  auto a = login();
  EXPECT_EQ(a->ask("TYPE I"), "200 Type set to: Binary.");
  DataConn up(pasvPort(a->ask("PASV")));
  EXPECT_EQ(a->ask("NOOP"), "200 NOOP command successful.");
  EXPECT_EQ(a->ask("STOR up.bin"), "125 Data connection already open. Transfer starting.");
  std::vector<pid_t> agents;
  ASSERT_TRUE(eventually([&] { return (agents = agentChildren("set_file")).size() == 1; }));
  // The program stops taking bytes: its pipe fills, and so does the socket.
  ASSERT_TRUE(stopProcess(agents[0]));
  const std::string block(1 << 20, 'u');
  std::uint64_t sent = 0;
  bool held = false;
  while (sent < (256u << 20)) {
    pollfd p{up.fd(), POLLOUT, 0};
    if (::poll(&p, 1, 1000) <= 0) {
      held = true;  // the upload is held up
      break;
    }
    const ssize_t n = ::send(up.fd(), block.data(), block.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) sent += static_cast<std::uint64_t>(n);
  }
  EXPECT_TRUE(held) << "the data socket kept being read";
  // Another client downloads meanwhile.
  auto b = login();
  EXPECT_EQ(b->ask("TYPE I"), "200 Type set to: Binary.");
  EXPECT_EQ(b->ask("RETR down.bin"), "150 File status okay. About to open data connection.");
  {
    DataConn d(pasvPort(b->ask("PASV")));
    EXPECT_EQ(d.readAll(60s).size(), 32u << 20);
  }
  EXPECT_EQ(b->reply(), "226 Transfer complete.");
  ::kill(agents[0], SIGCONT);
  // The stalled upload then ends whole.
  std::thread rest([&] {
    up.sendAll("end");
    up.close();
  });
  EXPECT_EQ(a->reply(60s), "226 Transfer complete.");
  rest.join();
  EXPECT_TRUE(eventually([&] {
    return std::filesystem::exists(home() + "/up.bin") &&
           std::filesystem::file_size(home() + "/up.bin") == sent + 3;
  }));
}

// Two uploads of one file at once never interleave: on the host the second
// writer is refused before it changes a byte; through the user agent each
// write replaces the file whole at its end, so one of them stands whole.
TEST_P(FtpXfer, TwoUploadsOfOneFileNeverInterleave) {
  startIn();
  const std::string one = pattern(30 << 20);
  const std::string two(30 << 20, '2');
  auto a = login();
  auto b = login();
  EXPECT_EQ(a->ask("TYPE I"), "200 Type set to: Binary.");
  EXPECT_EQ(b->ask("TYPE I"), "200 Type set to: Binary.");
  DataConn da(pasvPort(a->ask("PASV")));
  EXPECT_EQ(a->ask("NOOP"), "200 NOOP command successful.");
  ASSERT_EQ(a->ask("STOR same.bin"), "125 Data connection already open. Transfer starting.");
  da.sendAll(std::string_view(one).substr(0, one.size() / 2));
  DataConn db(pasvPort(b->ask("PASV")));
  EXPECT_EQ(b->ask("NOOP"), "200 NOOP command successful.");
  const std::string second = b->ask("STOR same.bin");
  std::thread other;
  if (multi()) {
    ASSERT_EQ(second, "125 Data connection already open. Transfer starting.");
    other = std::thread([&] {
      db.sendAll(two);
      db.close();
    });
  } else {
    EXPECT_EQ(second, "450 File busy.");
  }
  da.sendAll(std::string_view(one).substr(one.size() / 2));
  da.close();
  EXPECT_EQ(a->reply(60s), "226 Transfer complete.");
  if (other.joinable()) {
    other.join();
    EXPECT_EQ(b->reply(60s), "226 Transfer complete.");
  }
  const std::string result = readFile(home() + "/same.bin");
  EXPECT_TRUE(result == one || result == two)
      << "neither upload whole: " << result.size() << " bytes";
  if (!multi()) {
    EXPECT_EQ(result.size(), one.size());
    EXPECT_TRUE(result == one);
    // Once the first writer is done, the file is free again.
    DataConn again(pasvPort(b->ask("PASV")));
    EXPECT_EQ(b->ask("NOOP"), "200 NOOP command successful.");
    EXPECT_EQ(b->ask("STOR same.bin"), "125 Data connection already open. Transfer starting.");
    again.sendAll("short");
    again.close();
    EXPECT_EQ(b->reply(60s), "226 Transfer complete.");
    EXPECT_EQ(readFile(home() + "/same.bin"), "short");
  }
}

// A download whose user agent program is killed part-way is no complete
// transfer: the early end of its pipe is not the file's end.
TEST_P(FtpXfer, ADownloadWhoseProgramIsKilledIsAborted) {
  if (!real()) GTEST_SKIP() << "the program's own process";
  startIn();
  put("big.bin", pattern(64 << 20));
  auto c = login();
  EXPECT_EQ(c->ask("TYPE I"), "200 Type set to: Binary.");
  DataConn d(pasvPort(c->ask("PASV")));
  EXPECT_EQ(c->ask("NOOP"), "200 NOOP command successful.");
  EXPECT_EQ(c->ask("RETR big.bin"), "125 Data connection already open. Transfer starting.");
  std::string got = d.readSome(1 << 20);
  ASSERT_EQ(got.size(), 1u << 20);
  std::vector<pid_t> agents;
  ASSERT_TRUE(eventually([&] { return (agents = agentChildren("get_file")).size() == 1; }));
  ASSERT_EQ(::kill(agents[0], SIGKILL), 0);
  got += d.readAll(60s);
  EXPECT_LT(got.size(), 64u << 20);
  EXPECT_EQ(c->reply(60s), "426 Killed; transfer aborted.");
  EXPECT_TRUE(eventually([&] { return logMatches(*log, R"(RETR .*big\.bin completed=0 )"); }))
      << logText(*log);
  EXPECT_FALSE(logMatches(*log, R"(RETR .*big\.bin completed=1)"));
  EXPECT_EQ(c->ask("NOOP"), "200 NOOP command successful.");
}

// A cut upload's transfer line counts the bytes its file holds once the
// cut's close has returned: none of those the service read but had not yet
// written (an ASCII upload's, or a throttled one's, held while the user
// agent program's pipe is full), and in ASCII type the bytes of the file
// (LF where the client sent CR LF). In real mode the program stops taking
// bytes before the cut, so that the service holds some.
TEST_P(FtpXfer, ACutUploadCountsWhatItsFileHolds) {
  enum class Cut { Abor, Reset, ShutDown };
  struct Row {
    const char* name;
    bool ascii;
    int throttleKiB;
    Cut cut;
  };
  const Row rows[] = {
      {"ascii, ABOR", true, 0, Cut::Abor},
      {"ascii, the client's reset", true, 0, Cut::Reset},
      {"image throttled, ABOR", false, 8192, Cut::Abor},
      {"image throttled, the service's shut-down", false, 8192, Cut::ShutDown},
      {"image, ABOR", false, 0, Cut::Abor},
  };
  std::string line;
  for (int i = 0; line.size() < 64; ++i) line += static_cast<char>('a' + i % 26);
  line += "\r\n";
  std::string block;
  while (block.size() < (1u << 20)) block += line;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    log->take();
    FtpServerArgs a;
    a.throttle = {row.throttleKiB, 0};
    startIn(quick(), a);
    auto c = login();
    EXPECT_EQ(c->ask(row.ascii ? "TYPE A" : "TYPE I"),
              row.ascii ? "200 Type set to: ASCII." : "200 Type set to: Binary.");
    DataConn up(pasvPort(c->ask("PASV")));
    EXPECT_EQ(c->ask("NOOP"), "200 NOOP command successful.");
    EXPECT_EQ(c->ask("STOR cut.bin"), "125 Data connection already open. Transfer starting.");
    std::vector<pid_t> agents;
    if (real()) {
      ASSERT_TRUE(eventually([&] { return (agents = agentChildren("set_file")).size() == 1; }));
      ASSERT_TRUE(stopProcess(agents[0]));
      // Until the pipe and the socket are full: the service holds what it
      // read last.
      std::size_t at = 0;
      for (;;) {
        pollfd p{up.fd(), POLLOUT, 0};
        if (::poll(&p, 1, 1000) <= 0) break;
        const ssize_t n =
            ::send(up.fd(), block.data() + at, block.size() - at, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) at = (at + static_cast<std::size_t>(n)) % block.size();
      }
    } else {
      up.sendAll(block);
      up.sendAll(block);
      // Some of it is in a file (the double's temporary one in fake mode).
      ASSERT_TRUE(eventually([&] {
        for (const auto& e : std::filesystem::directory_iterator(home()))
          if (e.is_regular_file() && e.file_size() > 0) return true;
        return false;
      }));
    }
    switch (row.cut) {
      case Cut::Abor:
        EXPECT_EQ(c->ask("ABOR"), "426 Transfer aborted via ABOR.");
        EXPECT_EQ(c->reply(), "226 ABOR command successful.");
        break;
      case Cut::Reset:
        up.reset();
        break;
      case Cut::ShutDown:
        server->stop();
        break;
    }
    for (pid_t pid : agents) ::kill(pid, SIGCONT);
    if (row.cut == Cut::Reset) {
      EXPECT_EQ(c->reply(60s).substr(0, 4), "426 ");
    }
    if (row.cut == Cut::ShutDown) {
      EXPECT_TRUE(eventually([&] { return server->ended(); }, 60s));
    }
    std::smatch m;
    const std::regex re(R"(STOR \S*cut\.bin completed=0 bytes=(\d+) )");
    std::string text;
    ASSERT_TRUE(eventually([&] { return std::regex_search(text = logText(*log), m, re); }, 60s))
        << logText(*log);
    const std::uint64_t counted = std::stoull(m[1].str());
    // The file is what it is once its close has returned (the program's
    // rename in real mode).
    ASSERT_TRUE(eventually(
        [&] { return DataChannel::closesRunning() == 0 && agentChildren("set_file").empty(); },
        60s));
    const std::string path = home() + "/cut.bin";
    const std::uint64_t size = std::filesystem::exists(path) ? std::filesystem::file_size(path) : 0;
    EXPECT_GT(counted, 0u);
    EXPECT_EQ(counted, size);
    server.reset();
    std::filesystem::remove(path);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, FtpXfer, ::testing::Values("standard", "fake", "real"), modeName);

}  // namespace
}  // namespace kv::test
