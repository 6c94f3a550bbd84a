// The FTP service in the real daemon binary: the in-process server thread
// with a real FTP client, the separate FTP process ended by a signal, and
// the start-up failures (a port taken, a database that cannot be opened).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "base/crypt_context.h"
#include "support/daemon.h"
#include "support/files.h"
#include "support/gameserver.h"
#include "support/process.h"
#include "support/schema.h"
#include "support/selfsigned.h"
#include "support/tempdir.h"
#include "support/wait.h"

namespace kv::test {
namespace {

// KV_BINARY_DIR is pasted in at build time, so the path is fixed when the test is compiled. The
// tests that expect the start to fail, or that run start_ftp, launch this path themselves through
// ChildProcess; the others go through Daemon.
const std::string kBinary = std::string(KV_BINARY_DIR) + "/kestrovane";

// Connects to a loopback port: true when something accepts.
bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The kernel completes the handshake from the listen queue, so true means that a listener
  // exists, not that the service has picked up the connection.
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A listening socket on a free loopback port, held while it lives.
struct TakenPort {
  TakenPort() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    // The port stays zero from the initialiser, so bind lets the kernel choose a free one;
    // getsockname below reads back which one it was.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 1);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  // Closing the socket frees the port, so the object has to outlive the daemon that is meant to
  // find the port taken.
  ~TakenPort() { ::close(fd); }
  int fd;
  int port;
};

// The wrong password comes first and must fail with this exact text after more than 2.9 seconds.
// The right one then works on the same connection, so a failed attempt does not end the session.
// If the bad login were accepted, sys.exit(1) would raise SystemExit, which the except clause does
// not catch, and the exit status would show it. Climbing above the root must leave the client at
// '/'.
const char* kClient = R"(
import ftplib, sys, time
f = ftplib.FTP(); f.connect('127.0.0.1', int(sys.argv[1])); t = time.time()
try:
    f.login('bob.1', 'no'); sys.exit(1)
except ftplib.error_perm as e:
    assert str(e) == '530 Authentication failed.', str(e)
    assert time.time() - t > 2.9
f.login('bob.1', 'pw'); f.cwd('/../..'); assert f.pwd() == '/', f.pwd()
f.quit(); print('ok')
)";

TEST(FtpDaemon, TheInProcessServerServesPanelAccounts) {
  const int ftpPort = freeLoopbackPort();
  Daemon d({.ftpConfig =
                "enabled = true\nftpIp = 127.0.0.1\nftpPort = " + std::to_string(ftpPort) + "\n"});
  // Waiting for this line keeps the client from connecting before the service has come up.
  ASSERT_TRUE(d.logged("FTP: Starting FTP server on 127.0.0.1:" + std::to_string(ftpPort)))
      << d.output();
  // The rows go in while the daemon is already running, so the accounts are found only if the
  // service looks them up in the database at login.
  d.sql(
      "insert into `server` (`id`,`name`,`dir`,`jarfile`,`daemon_id`,`suspended`) values "
      "(1,'s','el','game.jar'," +
      std::to_string(d.id()) + ",0)");
  // The table holds a SHA-512 crypt hash, while the client sends the plain word "pw".
  d.sql("insert into `ftp_user` values(1,'bob','" +
        CryptContext::hash("pw", CryptContext::Scheme::Sha512) + "')");
  d.sql("insert into `ftp_user_server` values(1,1,'el')");
  auto r = runProgram({"python3", "-c", kClient, std::to_string(ftpPort)});
  EXPECT_EQ(r.status, 0) << r.out << r.err << d.output();
  EXPECT_EQ(r.out, "ok\n");
  EXPECT_TRUE(d.logged("USER 'bob.1' logged in."));
  // The control port still answers while FTP runs on its own thread.
  auto c = d.login();
  EXPECT_EQ(c->command("listtemplates").status.substr(0, 1), ">");
}

// Password lines with a byte before PASS, or a word that ends with PASS,
// sent to the daemon's own FTP service: neither its log file nor its
// output (the console and error stream) nor any reply holds a password.
const char* kPasswordLines = R"(
import socket, sys
s = socket.create_connection(('127.0.0.1', int(sys.argv[1])))
f = s.makefile('rb')
def reply():
    r = f.readline()
    while r[3:4] == b'-':
        r = f.readline()
    return r
reply()
s.sendall(b'USER bob.1\r\n'); reply()
leads = [b'\v', b'\0', b'\f', b'\r', b'\x7f', b'\x1b', b'\xc2\xa0', b'\xef\xbb\xbf', b'X', b'\x01 ']
for i, lead in enumerate(leads):
    for j, sep in enumerate([b' ', b'\v', b'\0']):
        secret = b'sekrit%d%d' % (i, j)
        s.sendall(lead + b'PASS' + sep + secret + b'\r\n')
        sys.stdout.write(reply().decode('latin-1'))
s.sendall(b'XPASS sekritxp\r\n'); sys.stdout.write(reply().decode('latin-1'))
s.sendall(b'QUIT\r\n'); sys.stdout.write(reply().decode('latin-1'))
)";

// Ten leads times three separators make 30 password lines. Each secret carries its two indexes, so
// a leaked "sekrit32" points to lead 3 (a carriage return) with separator 2 (a zero byte). The
// script reads one reply after each line and prints it, which puts the replies into r.out for the
// search at the end.
TEST(FtpDaemon, NoPasswordReachesTheLogOrAReplyWhateverComesBeforePass) {
  const int ftpPort = freeLoopbackPort();
  Daemon d({.ftpConfig =
                "enabled = true\nftpIp = 127.0.0.1\nftpPort = " + std::to_string(ftpPort) + "\n"});
  ASSERT_TRUE(d.logged("FTP: Starting FTP server on 127.0.0.1:" + std::to_string(ftpPort)))
      << d.output();
  auto r = runProgram({"python3", "-c", kPasswordLines, std::to_string(ftpPort)});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // 221 is the answer to QUIT; it shows that the session survived all the odd lines and the script
  // got to its end.
  EXPECT_NE(r.out.find("221 "), std::string::npos) << r.out;
  // The log file is read only after the session has closed, so that it holds the lines of the
  // whole session.
  ASSERT_TRUE(d.logged("FTP session closed"));
  // A log that cannot be read becomes an empty string, which the next check rejects; otherwise the
  // search for secrets would pass on nothing.
  const std::string log = readFile(d.at("kestrovane.log")).valueOr("");
  EXPECT_NE(log.find("<- PASS ******"), std::string::npos) << log;
  const std::string out = d.output();
  // r.out is not const but the other two strings are; as_const gives all three pointers one type,
  // which the braced list needs.
  for (const std::string* text : {&std::as_const(r.out), &log, &out}) {
    // The copy is put into lower case so that a secret echoed in capitals, such as "SEKRIT32", is
    // found as well.
    std::string lower = *text;
    for (char& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    EXPECT_EQ(lower.find("sekrit"), std::string::npos) << *text;
  }
}

TEST(FtpDaemon, APortTakenEndsTheStart) {
  // Declared first and therefore destroyed last: the port stays taken for the whole life of the
  // child process.
  TakenPort taken;
  TempDir tmp;
  std::filesystem::create_directories(tmp.sub("base/data"));
  loadSqliteSchema(tmp.sub("base/data/data.db"));
  // The stream is a temporary that closes at the end of the statement, so the file is complete
  // before the daemon starts. The [ftp] section has no "enabled" key: the test also relies on FTP
  // being on by default.
  std::ofstream(tmp.sub("k.conf")) << "[kestrovane]\nuser = root\nbaseDir = " << tmp.sub("base")
                                   << "\nip = 127.0.0.1\nport = " << freeLoopbackPort()
                                   << "\npassword = x\ndatabase = sqlite:data.db\n[ftp]\n"
                                      "ftpIp = 127.0.0.1\nftpPort = "
                                   << taken.port << "\n";
  ChildProcess p({kBinary, "-c", tmp.sub("k.conf"), "-n", "-v", "start"});
  EXPECT_EQ(p.waitExit(), 1) << p.output();
  // The output is fetched after the exit, when the process can add nothing more.
  const std::string out = p.output();
  EXPECT_NE(out.find("CRITICAL"), std::string::npos) << out;
  EXPECT_NE(out.find("Failed to bind FTP server to address 127.0.0.1:" +
                     std::to_string(taken.port) + ": Address already in use"),
            std::string::npos)
      << out;
  // Besides the bind error, the user has to see which setting the port came from, again with its
  // number.
  EXPECT_NE(out.find("assigned to the FTP server (" + std::to_string(taken.port) + ")"),
            std::string::npos)
      << out;
}

// Common ground for the separate FTP process. SetUp creates the database and picks the port, then
// a test calls writeConf and after it startFtp, because the command line names the file that
// writeConf creates. Each test gets a new fixture object, hence its own directory and port.
class FtpProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(tmp.sub("base/data"));
    loadSqliteSchema(tmp.sub("base/data/data.db"));
    ftpPort = freeLoopbackPort();
  }
  // The database value goes into the file unchanged; this is how a test chooses between the
  // prepared data.db and one that cannot be opened.
  void writeConf(const std::string& database) {
    std::ofstream(tmp.sub("k.conf")) << "[kestrovane]\nuser = root\nbaseDir = " << tmp.sub("base")
                                     << "\nip = 127.0.0.1\nport = " << freeLoopbackPort()
                                     << "\npassword = x\ndatabase = " << database
                                     << "\n[ftp]\nftpSeparate = true\nftpIp = 127.0.0.1\n"
                                        "ftpPort = "
                                     << ftpPort << "\n";
  }
  std::unique_ptr<ChildProcess> startFtp() {
    // make_unique cannot deduce a type from a bare braced list, so the vector is spelled out.
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{kBinary, "-c", tmp.sub("k.conf"), "-n", "-v", "start_ftp"});
  }
  TempDir tmp;
  int ftpPort = 0;
};

TEST_F(FtpProcess, SigtermEndsItInOrder) {
  writeConf("sqlite:data.db");
  auto p = startFtp();
  ASSERT_TRUE(p->waitForLine("Starting FTP server on 127.0.0.1:" + std::to_string(ftpPort)))
      << p->output();
  // This makes the last check of the test meaningful: the port did accept connections before the
  // signal.
  ASSERT_TRUE(accepts(ftpPort));
  const std::string pidFile = tmp.sub("base/kestrovane_ftp.pid");
  EXPECT_TRUE(std::filesystem::exists(pidFile));
  p->signal(SIGTERM);
  // Status 0 means that the process handled the signal and left by itself instead of being killed
  // by it.
  EXPECT_EQ(p->waitExit(), 0) << p->output();
  EXPECT_NE(p->output().find("INFO FTP Server shut down"), std::string::npos) << p->output();
  EXPECT_FALSE(std::filesystem::exists(pidFile));
  EXPECT_FALSE(accepts(ftpPort));
}

TEST_F(FtpProcess, AnUnopenableDatabaseEndsIt) {
  // The directory "missing" is never created, and SQLite does not create directories, so opening
  // the database fails.
  writeConf("sqlite:missing/none.db");
  auto p = startFtp();
  EXPECT_EQ(p->waitExit(), 1) << p->output();
  EXPECT_NE(p->output().find("ERROR Failed to initialize database for FTP server, shutting down. "
                             "Error: "),
            std::string::npos)
      << p->output();
  EXPECT_FALSE(accepts(ftpPort));
}

// Returns the kernel's list of the files mapped into a process. It is empty when the list cannot
// be opened, so call it while the process is still running.
std::string mapsOf(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/maps");
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// A second argument of any value switches to FTPS. auth() comes before the login, so the password
// travels encrypted, and prot_p() then protects the data connections too. STAT returns its listing
// on the control connection, while NLST and RETR each open a data connection, so both ways are
// used.
const char* kListingClient = R"(
import ftplib, sys
f = ftplib.FTP(); f.connect('127.0.0.1', int(sys.argv[1]))
if len(sys.argv) > 2:
    f = ftplib.FTP_TLS(); f.connect('127.0.0.1', int(sys.argv[1])); f.auth()
f.login('bob.1', 'pw')
if len(sys.argv) > 2:
    f.prot_p()
r = f.sendcmd('STAT /')
assert r.startswith('213-Status of "/":') and ' x.txt' in r, r
assert f.nlst() == ['x.txt'], f.nlst()
got = []; f.retrbinary('RETR x.txt', got.append)
assert b''.join(got) == b'x', got
f.quit(); print('ok')
)";

// The TLS library is loaded by FTPS alone: plain FTP after a login, listings
// and a download maps neither it nor the HTTP library; with FTPS on it is
// mapped.
TEST(DaemonLive, FtpMapsTheTlsLibraryOnlyWithFtps) {
  SelfSigned certs;
  // Each pass starts a daemon of its own, since a library once loaded may stay mapped for the life
  // of the process.
  for (const bool ftps : {false, true}) {
    SCOPED_TRACE(ftps ? "FTPS" : "FTP");
    const int ftpPort = freeLoopbackPort();
    std::string conf =
        "enabled = true\nftpIp = 127.0.0.1\nftpPort = " + std::to_string(ftpPort) + "\n";
    if (ftps)
      // (ftplib does not resume the TLS session on data connections.)
      conf += "ftps = true\nftpsCertfile = " + certs.cert() + "\nftpsKeyfile = " + certs.key() +
              "\nftpsForce = true\nftpsRequireResume = false\n";
    Daemon d({.ftpConfig = conf});
    ASSERT_TRUE(d.logged(std::string("FTP: Starting ") + (ftps ? "FTPS" : "FTP") +
                         " server on 127.0.0.1:" + std::to_string(ftpPort)))
        << d.output();
    d.sql(
        "insert into `server` (`id`,`name`,`dir`,`jarfile`,`daemon_id`,`suspended`) values "
        "(1,'s','s1','game.jar'," +
        std::to_string(d.id()) + ",0)");
    d.sql("insert into `ftp_user` values(1,'bob','" +
          CryptContext::hash("pw", CryptContext::Scheme::Sha512) + "')");
    d.sql("insert into `ftp_user_server` values(1,1,'elr')");
    // The directory name matches the "dir" column of the server row above. x.txt is its only file,
    // and the client checks for exactly that.
    std::filesystem::create_directories(d.at("servers/s1"));
    std::ofstream(d.at("servers/s1/x.txt")) << "x";
    std::vector<std::string> argv{"python3", "-c", kListingClient, std::to_string(ftpPort)};
    if (ftps) argv.push_back("tls");
    const RunResult r = runProgram(argv);
    EXPECT_EQ(r.out, "ok\n") << r.err << d.output();
    // Read after the client has finished but with the daemon still up, so a library loaded on
    // first use would already be listed.
    const std::string maps = mapsOf(d.pid());
    // The comparison works both ways: the library must be there with FTPS and must be absent
    // without it.
    for (const char* lib : {"libssl", "libcrypto"})
      EXPECT_EQ(maps.find(lib) != std::string::npos, ftps) << lib << ":\n" << maps;
    EXPECT_EQ(maps.find("libcurl"), std::string::npos) << maps;
  }
}

TEST(FtpDaemon, AnFtpsContextThatCannotBeBuiltEndsTheStartBeforeTheBind) {
  TempDir tmp;
  std::filesystem::create_directories(tmp.sub("base/data"));
  loadSqliteSchema(tmp.sub("base/data/data.db"));
  const int ftpPort = freeLoopbackPort();
  // FTPS is switched on but no certificate or key is named, so both are reported as None.
  std::ofstream(tmp.sub("k.conf")) << "[kestrovane]\nuser = root\nbaseDir = " << tmp.sub("base")
                                   << "\nip = 127.0.0.1\nport = " << freeLoopbackPort()
                                   << "\npassword = x\ndatabase = sqlite:data.db\n[ftp]\n"
                                      "ftpIp = 127.0.0.1\nftps = true\nftpPort = "
                                   << ftpPort << "\n";
  ChildProcess p({kBinary, "-c", tmp.sub("k.conf"), "-n", "-v", "start"});
  EXPECT_EQ(p.waitExit(), 1) << p.output();
  const std::string out = p.output();
  for (const char* line :
       {"CRITICAL FTPS Certfile: None", "CRITICAL FTPS Keyfile:  None",
        "CRITICAL Failed to initialize FTPS: at least certfile must be specified"})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  // The start line is missing as well, so the service gave up before announcing itself.
  EXPECT_EQ(out.find("Starting FTP"), std::string::npos) << out;
}

// A raw FTP connection for the descriptor test: lines with a deadline.
class RawFtp {
 public:
  explicit RawFtp(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect leaves fd_ at -1, the one mark for "no connection" that ok(), send(),
    // line() and the destructor all test.
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawFtp() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time; the tests keep connections in unique_ptr
  // when they have to move them.
  RawFtp(const RawFtp&) = delete;
  RawFtp& operator=(const RawFtp&) = delete;
  bool ok() const { return fd_ >= 0; }
  // With MSG_NOSIGNAL, writing to a connection the service has closed returns an error instead of
  // ending the test process with SIGPIPE. The result is dropped; the caller notices a lost
  // connection when line() comes back empty.
  void send(const std::string& bytes) {
    if (fd_ >= 0) [[maybe_unused]]
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  // One line (the last of a multi-line reply is enough here); empty after
  // the deadline or the end.
  std::string line(int waitMs = 10000) {
    // Bytes after the first line end stay in buf_, so two replies that arrive together are handed
    // out by two calls. With "220 a\r\n331 b\r\n", the first call finds the line end at 5, returns
    // "220 a" and erases 7 bytes. waitMs limits each wait for more bytes, not the call as a whole.
    for (;;) {
      const auto at = buf_.find("\r\n");
      if (at != std::string::npos) {
        std::string l = buf_.substr(0, at);
        buf_.erase(0, at + 2);
        return l;
      }
      pollfd p{fd_, POLLIN, 0};
      // Anything but 1 from poll means a timeout or an error; both end in an empty string.
      if (fd_ < 0 || ::poll(&p, 1, waitMs) != 1) return {};
      char b[4096];
      const ssize_t n = ::recv(fd_, b, sizeof b, 0);
      if (n <= 0) return {};
      buf_.append(b, static_cast<std::size_t>(n));
    }
  }
  // Takes a single line as the answer. Use it only for commands with one-line replies, or the rest
  // would be taken for the answer to the next command.
  std::string ask(const std::string& cmd) {
    send(cmd + "\r\n");
    return line();
  }

 private:
  int fd_;
  std::string buf_;
};

// The service counts descriptors, not sockets: under a limit of 1,024 FTP
// clients open uploads that stall until the service refuses them, and the
// daemon still has descriptors for its own work: a server start reaches
// "running" and a control login works.
TEST(FtpDaemon, StalledUploadsLeaveTheDaemonDescriptorsOfItsOwn) {
  // This process holds two descriptors per client.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit raised = saved;
  // The soft limit may go no higher than the hard one. 400 rounds with two sockets each need up to
  // 800 descriptors, on top of those this process already has.
  raised.rlim_cur = std::min<rlim_t>(saved.rlim_max, 8192);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
  // Restores the limit even when an ASSERT leaves the test early. Declared before the connections,
  // it runs after they are closed.
  struct Restore {
    rlimit r;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &r); }
  } restore{saved};

  const int ftpPort = freeLoopbackPort();
  DaemonOptions o;
  // The daemon gets its own limit from prlimit, so it does not inherit the raised one of this
  // process.
  o.launcher = {"prlimit", "--nofile=1024:1024"};
  o.beforeStart = [](const Daemon& d) { installGameServer(d.at("jar")); };
  o.extraConfig = "[minecraft]\njava = " + javaPath() + "\n";
  o.ftpConfig = "enabled = true\nftpIp = 127.0.0.1\nftpPort = " + std::to_string(ftpPort) + "\n";
  Daemon d(o);
  ASSERT_TRUE(d.logged("FTP: Starting FTP server on 127.0.0.1:" + std::to_string(ftpPort)))
      << d.output();
  d.sql(
      "insert into `server` (`id`,`name`,`dir`,`daemon_id`,`jarfile`,`world`,`memory`,"
      "`autostart`,`suspended`) values (1,'n','s1'," +
      std::to_string(d.id()) + ",'kvgameserver.jar','world',128,'0',0)");
  d.sql("insert into `ftp_user` values(1,'bob','" +
        CryptContext::hash("pw", CryptContext::Scheme::Sha512) + "')");
  d.sql("insert into `ftp_user_server` values(1,1,'elradfmw')");
  std::filesystem::create_directories(d.at("servers/s1"));

  // Keeps every control and data connection open; letting one go would give the daemon its
  // descriptors back.
  std::vector<std::unique_ptr<RawFtp>> held;
  std::string refusal;
  const std::string block(64 * 1024, 'u');
  // An upload costs the daemon its control socket, its data socket and the open file. With 128 of
  // 1024 kept back, 896 remain, enough for about 298 uploads at three each, so the refusal should
  // come well before round 400. An empty refusal afterwards means that none came.
  for (int i = 0; i < 400 && refusal.empty(); ++i) {
    auto c = std::make_unique<RawFtp>(ftpPort);
    ASSERT_TRUE(c->ok());
    const std::string hello = c->line();
    // The service can refuse at the greeting or at PASV, depending on where the count runs out. A
    // silent connection gets a text of its own, because an empty string would mean "not refused".
    if (!hello.starts_with("220 ")) {
      refusal = hello.empty() ? "no greeting" : hello;
      break;
    }
    ASSERT_EQ(c->ask("USER bob.1"), "331 Username ok, send password.");
    const std::string pass = c->ask("PASS pw");
    if (pass != "230 Login successful") {
      const std::string out = d.output();
      FAIL() << i << ": " << pass << "\n" << out.substr(out.size() > 6000 ? out.size() - 6000 : 0);
    }
    ASSERT_EQ(c->ask("TYPE I"), "200 Type set to: Binary.");
    const std::string pasv = c->ask("PASV");
    std::smatch m;
    if (!std::regex_search(pasv, m, std::regex(R"(,(\d+),(\d+)\)\.?$)"))) {
      refusal = pasv.empty() ? "no PASV reply" : pasv;
      break;
    }
    // The last two numbers of the PASV reply are the high and low byte of the port:
    // "(127,0,0,1,195,80)." gives 195 * 256 + 80 = 50000.
    auto data = std::make_unique<RawFtp>(std::stoi(m[1]) * 256 + std::stoi(m[2]));
    ASSERT_TRUE(data->ok());
    const std::string stor = c->ask("STOR up" + std::to_string(i));
    // A reply starting with 1 says that the transfer has begun and its final reply is still to
    // come.
    ASSERT_EQ(stor.substr(0, 1), "1") << stor;
    // One block is sent and the connection is then left open, so the service keeps waiting for
    // more and the upload never finishes.
    data->send(block);
    // Reading the daemon's log keeps it from waiting on a full pipe.
    ASSERT_TRUE(d.logged("STOR up" + std::to_string(i) + "$"));
    held.push_back(std::move(c));
    held.push_back(std::move(data));
  }
  EXPECT_TRUE(refusal == "421 Too many open files. Service temporarily unavailable." ||
              refusal == "425 Too many open files. Can't open data channel.")
      << refusal << " after " << held.size() / 2 << " uploads";
  EXPECT_TRUE(
      d.logged("WARNING FTP server: \\d+ of 1024 descriptors in use, 128 kept for the "
               "daemon: refusing new FTP sessions and data connections"))
      << d.output();

  // The daemon's own work goes on.
  auto c = d.login();
  EXPECT_EQ(c->command("server 1: start").status, ">OK - Server starting");
  EXPECT_TRUE(waitServerStatus(*c, 1, "running")) << d.output();
  // A second login while the first is still open needs yet another descriptor, now with the game
  // server running too.
  auto again = d.login();
  EXPECT_EQ(again->command("listtemplates").status.substr(0, 1), ">");
  EXPECT_EQ(c->command("server 1: stop").status, ">OK - Server stopping");
  EXPECT_TRUE(d.logged("server 1: Server stopped")) << d.output();
  // The uploads are released only after the server has stopped, so the start, the second login and
  // the stop all ran with the descriptors still tied up.
  held.clear();
}

// The daemon's shut-down cuts the transfers under way: each gets its
// transfer line before the log closes, an upload half received and a
// download whose client does not read alike.
TEST(FtpDaemon, TransfersCutByTheShutDownGetTheirTransferLines) {
  const int ftpPort = freeLoopbackPort();
  Daemon d({.ftpConfig =
                "enabled = true\nftpIp = 127.0.0.1\nftpPort = " + std::to_string(ftpPort) + "\n"});
  ASSERT_TRUE(d.logged("FTP: Starting FTP server on 127.0.0.1:" + std::to_string(ftpPort)))
      << d.output();
  d.sql(
      "insert into `server` (`id`,`name`,`dir`,`jarfile`,`daemon_id`,`suspended`) values "
      "(1,'s','s1','game.jar'," +
      std::to_string(d.id()) + ",0)");
  d.sql("insert into `ftp_user` values(1,'bob','" +
        CryptContext::hash("pw", CryptContext::Scheme::Sha512) + "')");
  d.sql("insert into `ftp_user_server` values(1,1,'elradfmw')");
  std::filesystem::create_directories(d.at("servers/s1"));
  // Larger than any socket buffer takes.
  { std::ofstream(d.at("servers/s1/big.bin")); }
  // resize_file needs an existing file, which the block above creates and closes. 256 << 20 is
  // 268,435,456 bytes, reached without writing any data.
  std::filesystem::resize_file(d.at("servers/s1/big.bin"), 256 << 20);

  // Logs in on the given control connection and returns the data connection, or null when the PASV
  // reply has no port. It uses EXPECT because ASSERT works only in functions that return void.
  auto session = [&](RawFtp& c) -> std::unique_ptr<RawFtp> {
    EXPECT_EQ(c.line().substr(0, 4), "220 ");
    EXPECT_EQ(c.ask("USER bob.1"), "331 Username ok, send password.");
    EXPECT_EQ(c.ask("PASS pw"), "230 Login successful");
    EXPECT_EQ(c.ask("TYPE I"), "200 Type set to: Binary.");
    const std::string pasv = c.ask("PASV");
    std::smatch m;
    if (!std::regex_search(pasv, m, std::regex(R"(,(\d+),(\d+)\)\.?$)"))) return nullptr;
    return std::make_unique<RawFtp>(std::stoi(m[1]) * 256 + std::stoi(m[2]));
  };
  RawFtp up(ftpPort);
  auto upData = session(up);
  ASSERT_TRUE(upData && upData->ok());
  ASSERT_EQ(up.ask("STOR half.bin").substr(0, 1), "1");
  upData->send(std::string(64 * 1024, 'h'));
  const std::string half = d.at("servers/s1/half.bin");
  // The signal must not come before all 65,536 bytes are in the file, since the transfer line is
  // checked for that exact count. Until the file exists, file_size reports an error through ec and
  // returns a value that does not match, so the wait goes on.
  ASSERT_TRUE(waitUntil([&] {
    std::error_code ec;
    return std::filesystem::file_size(half, ec) == 64 * 1024;
  })) << d.output();
  RawFtp down(ftpPort);
  // Nothing ever reads from downData, so the socket buffers fill up and the download stalls
  // partway.
  auto downData = session(down);
  ASSERT_TRUE(downData && downData->ok());
  // Waiting for this reply makes sure that the download is under way when the signal is sent.
  ASSERT_EQ(down.ask("RETR big.bin").substr(0, 1), "1");

  ::kill(d.pid(), SIGTERM);
  ASSERT_EQ(d.waitExit(), 0) << d.output();
  const std::string out = d.output();
  EXPECT_TRUE(std::regex_search(
      out, std::regex(R"(STOR \S*/servers/s1/half\.bin completed=0 bytes=65536 seconds=)")))
      << out;
  // How much of the file went out depends on the socket buffers, so any byte count is accepted
  // here; only completed=0 is fixed.
  EXPECT_TRUE(std::regex_search(
      out, std::regex(R"(RETR \S*/servers/s1/big\.bin completed=0 bytes=\d+ seconds=)")))
      << out;
}

}  // namespace
}  // namespace kv::test
