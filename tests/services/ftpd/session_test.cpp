// The control channel over raw sockets: framing, the replies the service
// gives before and after login, golden log lines, socket options, the
// banner, the socket limit and running out of descriptors.

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ftpd_fixture.h"

namespace kv::test {
namespace {

using namespace std::chrono_literals;

// The cases share one logged-in connection and run in order, so a CWD in one case sets the
// directory for the next. "CWD /" has to follow the change into caf, because the later PWD case
// expects the root. The two long CWD cases sit on either side of the line limit: 4 + 2044 = 2048
// bytes pass as a line and fail as a file name, while 4 + 2045 = 2049 bytes are refused by the
// framing, and the CRLF left over then ends an empty line.
TEST_F(FtpdTest, RawFraming) {
  start();
  auto c = login();
  // The directory's name ends in U+FFFD, the replacement character. The client sends the lone byte
  // E9, which is not valid UTF-8, and the reply shows that it is decoded to that character, so the
  // CWD succeeds only if this directory exists.
  std::filesystem::create_directories(servers() + "/srv1/caf\xef\xbf\xbd");
  struct Case {
    std::string sent;
    // One send may hold several lines or cause several replies, so the expected replies form a
    // list, read in order.
    std::vector<std::string> want;
  } cases[] = {
      {"noop\r\n", {"200 NOOP command successful."}},
      {"NOOP x\r\n", {"501 Syntax error: command does not accept arguments."}},
      {"NOOP  \r\n", {"501 Syntax error: command does not accept arguments."}},
      {"\r\n", {"500 Command \"\" not understood."}},
      {"BOGUS x\r\n", {"500 Command \"BOGUS\" not understood."}},
      {"SMNT x\r\n", {"502 Command not implemented."}},
      {"NO\xff\xf4OP\r\n", {"200 NOOP command successful."}},
      {"CWD caf\xe9\r\n", {"250 \"/caf\xef\xbf\xbd\" is the current directory."}},
      {"CWD /\r\n", {"250 \"/\" is the current directory."}},
      {"CWD " + std::string(2044, 'a') + "\r\n", {"550 File name too long."}},
      {"CWD " + std::string(2045, 'a') + "\r\n",
       {"500 Command too long.", "500 Command \"\" not understood."}},
      {std::string("CWD a\0b\r\n", 9),
       {"501 can't decode path (server filesystem encoding is UTF-8)"}},
      {"CWD a\rb\r\n", {"501 can't decode path (server filesystem encoding is UTF-8)"}},
      {"PWD\r\nPWD\r\n",
       {"257 \"/\" is the current directory.", "257 \"/\" is the current directory."}},
  };
  for (const auto& k : cases) {
    // The bytes go out exactly as written, line ends included. The case with a zero byte therefore
    // gives its length, 9, since a plain literal would end at the zero.
    c->send(k.sent);
    for (const auto& w : k.want) EXPECT_EQ(c->reply(), w) << k.sent.substr(0, 40);
  }
  // Lines ended by LF alone are not lines.
  c->send("NOOP\nNOOP\n");
  // Silence is the expected result here: the text stays buffered as an unfinished line, and the
  // CRLF sent next completes it.
  EXPECT_EQ(c->pending(300ms), "");
  c->send("\r\n");  // ends one line of that text; LF is no separator either
  // The line contains no blank, so all of it is the command word. Its line feeds are shown as
  // spaces, which keeps the reply on one line.
  EXPECT_EQ(c->reply(), "500 Command \"NOOP NOOP \" not understood.");
}

// Uses a bare client instead of login(), so the greeting has to be read first or all later replies
// would be off by one.
TEST_F(FtpdTest, RepliesBeforeLogin) {
  start();
  FtpClient c(port());
  EXPECT_EQ(c.reply(), "220 Kestrovane 2.2.1 FTP server");
  EXPECT_EQ(c.ask("FEAT"),
            "211-Features supported:\n AUTH SSL\n AUTH TLS\n EPRT\n EPSV\n MDTM\n MFMT\n"
            " MLST type*;perm*;size*;modify*;unique*;unix.mode;unix.uid;unix.gid;\n"
            " PBSZ\n PROT\n REST STREAM\n SIZE\n TVFS\n UTF8\n211 End FEAT.");
  EXPECT_EQ(c.ask("SYST"), "215 UNIX Type: L8");
  EXPECT_EQ(c.ask("NOOP"), "200 NOOP command successful.");
  EXPECT_EQ(c.ask("ABOR"), "225 No transfer to abort.");
  EXPECT_EQ(c.ask("AUTH TLS"), "500 FTPS not enabled, AUTH not supported.");
  EXPECT_EQ(c.ask("AUTH"), "501 Syntax error: command needs an argument.");
  EXPECT_EQ(c.ask("PBSZ 0"), "500 FTPS not enabled, PBSZ not supported.");
  EXPECT_EQ(c.ask("PROT P"), "500 FTPS not enabled, PROT not supported.");
  // STAT without an argument reports on the server and works before login; with a path it would
  // list files, and is refused.
  EXPECT_EQ(c.ask("STAT"),
            "211-FTP server status:\n Connected to: 127.0.0.1:" + std::to_string(port()) +
                "\n Waiting for username.\n211 End of status.");
  EXPECT_EQ(c.ask("STAT /"), "530 Log in with USER and PASS first.");
  for (const char* cmd : {"PWD", "XPWD", "CWD /", "CDUP", "XCUP", "XCWD /"})
    EXPECT_EQ(c.ask(cmd), "530 Log in with USER and PASS first.") << cmd;
  EXPECT_EQ(c.ask("HELP CWD"), "214 Syntax: CWD [<sp> dir-name] (change working directory)");
  EXPECT_EQ(c.ask("HELP NOPE"), "501 Unrecognized command.");
  EXPECT_EQ(c.ask("HELP").substr(0, 4), "214-");
  EXPECT_EQ(c.ask("USER"), "501 Syntax error: command needs an argument.");
  // Before login the goodbye ends with a full stop; on a logged-in connection it has none. The
  // tests compare the whole text, so the two must stay different.
  EXPECT_EQ(c.ask("QUIT"), "221 Goodbye.");
  EXPECT_TRUE(c.waitClosed());
}

TEST_F(FtpdTest, DirectoryReplies) {
  start();
  std::filesystem::create_directories(servers() + "/srv1/a/q\"uote");
  writeFile(servers() + "/srv1/f.txt", "x");
  auto c = login();
  EXPECT_EQ(c->ask("CWD a"), "250 \"/a\" is the current directory.");
  // A quote inside a quoted path is doubled, so a client can tell it from the closing one: q"uote
  // is shown as q""uote.
  EXPECT_EQ(c->ask("CWD q\"uote"), "250 \"/a/q\"\"uote\" is the current directory.");
  EXPECT_EQ(c->ask("XPWD"), "257 \"/a/q\"\"uote\" is the current directory.");
  EXPECT_EQ(c->ask("CDUP"), "250 \"/a\" is the current directory.");
  EXPECT_EQ(c->ask("XCUP"), "250 \"/\" is the current directory.");
  // Going up from the root is no error: the directory stays "/". The CWD to /../.. below is held
  // at the root in the same way.
  EXPECT_EQ(c->ask("CDUP"), "250 \"/\" is the current directory.");
  EXPECT_EQ(c->ask("CWD nope"), "550 No such file or directory.");
  EXPECT_EQ(c->ask("CWD f.txt"), "550 Not a directory.");
  EXPECT_EQ(c->ask("CWD /../.."), "250 \"/\" is the current directory.");
  // Compares the 19 characters of the heading and its line end, leaving out the listing that
  // follows.
  EXPECT_EQ(c->ask("STAT /").substr(0, 19), "213-Status of \"/\":\n");
  EXPECT_EQ(c->ask("QUIT"), "221 Goodbye");
}

// The log lines of one session, without the connection's port.
std::vector<std::string> sessionLines(CaptureHandler& log, int port) {
  std::vector<std::string> out;
  (void)port;
  // Takes a copy of the line, because the port is overwritten in place below.
  for (std::string l : log.texts()) {
    // Records of other parts of the program are left out, so the golden lists need to hold nothing
    // but FTP lines.
    if (l.find("FTP: ") == std::string::npos) continue;
    const auto colon = l.find("127.0.0.1:");
    if (colon != std::string::npos) {
      const auto dash = l.find('-', colon);
      l.replace(colon + 10, dash - colon - 10, "P");
    }
    out.push_back(l);
  }
  return out;
}

TEST_F(FtpdTest, GoldenLogLinesInDebugMode) {
  start();
  {
    auto c = login();
    c->ask("CWD nope");
    // PASS after login is refused with 503, but its argument must be masked all the same, with the
    // word kept in lower case as it was typed.
    c->ask("pass secret");
    c->ask("QUIT");
    ASSERT_TRUE(c->waitClosed());
  }
  // The client may see the socket close before the server has finished with the connection.
  // Reading the log only once the count is zero keeps the "session closed" line from being missed.
  ASSERT_TRUE(eventually([&] { return server->connectionCount() == 0; }));
  // The order matters as much as the text. The brackets are still empty in the reply to USER and
  // hold the name from the PASS line on, and the 230 reply is logged before the "logged in" line.
  const std::vector<std::string> want = {
      "INFO FTP: 127.0.0.1:P-[] FTP session opened (connect)",
      "DEBUG FTP: 127.0.0.1:P-[] -> 220 Kestrovane 2.2.1 FTP server",
      "DEBUG FTP: 127.0.0.1:P-[] <- USER bob.1",
      "DEBUG FTP: 127.0.0.1:P-[] -> 331 Username ok, send password.",
      "DEBUG FTP: 127.0.0.1:P-[bob.1] <- PASS ******",
      "DEBUG FTP: 127.0.0.1:P-[bob.1] -> 230 Login successful",
      "INFO FTP: 127.0.0.1:P-[bob.1] USER 'bob.1' logged in.",
      "DEBUG FTP: 127.0.0.1:P-[bob.1] <- CWD nope",
      "DEBUG FTP: 127.0.0.1:P-[bob.1] -> 550 No such file or directory.",
      "DEBUG FTP: 127.0.0.1:P-[bob.1] <- pass ******",
      "DEBUG FTP: 127.0.0.1:P-[bob.1] -> 503 User already authenticated.",
      "DEBUG FTP: 127.0.0.1:P-[bob.1] <- QUIT",
      "DEBUG FTP: 127.0.0.1:P-[bob.1] -> 221 Goodbye",
      "INFO FTP: 127.0.0.1:P-[bob.1] FTP session closed (disconnect).",
  };
  std::vector<std::string> got = sessionLines(*log, port());
  // The service's start line comes first.
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front().substr(0, 34), "INFO FTP: Starting FTP server on 1");
  // The start line is checked by its first 34 characters and then removed, so the rest can be
  // compared as a whole: an extra, missing or misplaced line fails the test.
  got.erase(got.begin());
  EXPECT_EQ(got, want);
  // Searches all records, not just the session's. The blank in " pw" makes the search match a
  // password standing as an argument.
  for (const auto& l : log->texts()) {
    EXPECT_EQ(l.find("secret"), std::string::npos) << l;
    EXPECT_EQ(l.find(" pw"), std::string::npos) << l;
  }
}

TEST_F(FtpdTest, GoldenLogLinesInBasicMode) {
  FtpServerArgs a;
  a.logLevel = "basic";
  start(quick(), a);
  {
    auto c = login();
    c->ask("CWD nope");
    c->ask("CWD /");
    // The apostrophe is part of the path, which is logged unquoted; only the reply text after the
    // code is quoted.
    c->send("CWD it's\r\n");
    c->reply();
    c->send(std::string("CWD a\rb\r\n"));
    c->reply();
    c->ask("REIN");
    c->ask("CWD x");
    c->ask("QUIT");
    ASSERT_TRUE(c->waitClosed());
  }
  ASSERT_TRUE(eventually([&] { return server->connectionCount() == 0; }));
  const std::string home = servers() + "/srv1";
  // In basic mode a CWD gives one record with the path on disk and the code, plus the reply text
  // if it failed. That text stands in single quotes, or in double quotes if it contains an
  // apostrophe, as "can't" does. A path that cannot be decoded is logged as sent, with its control
  // bytes escaped. After REIN the brackets are empty again, and QUIT leaves no record of its own.
  const std::vector<std::string> want = {
      "INFO FTP: 127.0.0.1:P-[] FTP session opened (connect)",
      "INFO FTP: 127.0.0.1:P-[bob.1] USER 'bob.1' logged in.",
      "INFO FTP: 127.0.0.1:P-[bob.1] CWD " + home + "/nope 550 'No such file or directory.'",
      "INFO FTP: 127.0.0.1:P-[bob.1] CWD " + home + " 250",
      "INFO FTP: 127.0.0.1:P-[bob.1] CWD " + home + "/it's 550 'No such file or directory.'",
      "INFO FTP: 127.0.0.1:P-[bob.1] CWD a\\rb 501 \"can't decode path (server filesystem "
      "encoding is UTF-8)\"",
      "INFO FTP: 127.0.0.1:P-[] REIN 230",
      "INFO FTP: 127.0.0.1:P-[] CWD x 530 'Log in with USER and PASS first.'",
      "INFO FTP: 127.0.0.1:P-[] FTP session closed (disconnect).",
  };
  std::vector<std::string> got = sessionLines(*log, port());
  ASSERT_FALSE(got.empty());
  got.erase(got.begin());
  EXPECT_EQ(got, want);
}

TEST_F(FtpdTest, NoLogLevelKeepsOnlyErrors) {
  FtpServerArgs a;
  a.logLevel = "none";
  start(quick(), a);
  {
    auto c = login();
    c->ask("CWD nope");
    c->ask("QUIT");
    ASSERT_TRUE(c->waitClosed());
  }
  ASSERT_TRUE(eventually([&] { return server->connectionCount() == 0; }));
  // Even the start line must be absent: sessionLines() would keep it, as it filters by text and
  // not by level.
  EXPECT_EQ(sessionLines(*log, port()), std::vector<std::string>{});
}

// The server's end of the client's connection, found among this process's
// descriptors by its peer address.
int serverSide(const FtpClient& c) {
  // The client's local address is the peer address of the server's end, which is what the search
  // compares. It works because the server runs in this same process, and the connection must
  // already be accepted, so callers read the greeting first.
  sockaddr_storage mine{};
  socklen_t len = sizeof mine;
  ::getsockname(c.fd(), reinterpret_cast<sockaddr*>(&mine), &len);
  for (int fd = 0; fd < 4096; ++fd) {
    // The client's own descriptor is skipped so that the search can return nothing but the other
    // end.
    if (fd == c.fd()) continue;
    // Zeroed for each descriptor, because the comparison is bytewise and covers padding as well.
    // The length is reset too, since getpeername() overwrites it.
    sockaddr_storage peer{};
    socklen_t plen = sizeof peer;
    // Descriptors that are closed or are no connected sockets make the call fail and are passed
    // over.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) == 0 && plen == len &&
        std::memcmp(&peer, &mine, len) == 0)
      return fd;
  }
  return -1;
}

int opt(int fd, int level, int name) {
  // Stays -1 if getsockopt() fails, so a failed query cannot pass for an option that is 0 or 1.
  int v = -1;
  socklen_t l = sizeof v;
  ::getsockopt(fd, level, name, &v, &l);
  return v;
}

TEST_F(FtpdTest, KeepAliveOptions) {
  start();
  int sysIdle = 0;
  {
    FtpClient c(port());
    c.reply();
    const int fd = serverSide(c);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(opt(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(opt(fd, IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(opt(fd, SOL_SOCKET, SO_OOBINLINE), 1);
    // The system's default is remembered for the later blocks, which need to tell a value that was
    // set from one left alone.
    sysIdle = opt(fd, IPPROTO_TCP, TCP_KEEPIDLE);
  }
  // Picks a value that cannot equal the default: with a default of 7200 it is 61, and with a
  // default of 61 it is 62. The server keeps running, so the next connection shows that the new
  // setting is picked up.
  settings(
      [sysIdle](Global::Settings& s) { s.advanced.tcpKeepAliveIdle = sysIdle == 61 ? 62 : 61; });
  {
    FtpClient c(port());
    c.reply();
    const int fd = serverSide(c);
    EXPECT_EQ(opt(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(opt(fd, IPPROTO_TCP, TCP_KEEPIDLE), sysIdle == 61 ? 62 : 61);
  }
  // The kernel refuses a negative idle time. The count of 3 is valid by itself, but must not be
  // applied once the idle time has failed.
  settings([](Global::Settings& s) {
    s.advanced.tcpKeepAliveIdle = -5;
    s.advanced.tcpKeepAliveCount = 3;
  });
  {
    FtpClient c(port());
    // A failed option is logged and does not cost the client its connection.
    EXPECT_EQ(c.reply().substr(0, 4), "220 ");
    const int fd = serverSide(c);
    EXPECT_EQ(opt(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_NE(opt(fd, IPPROTO_TCP, TCP_KEEPCNT), 3) << "the unit ends at the first failure";
    EXPECT_TRUE(log->contains("DEBUG Failed to set one of the keepalive options: "));
  }
  // With keep-alive switched off the idle time of 30 must not reach the socket either, so the
  // default is expected below.
  settings([](Global::Settings& s) {
    s.advanced.ftpTcpKeepAlive = false;
    s.advanced.tcpKeepAliveIdle = 30;
  });
  {
    FtpClient c(port());
    c.reply();
    const int fd = serverSide(c);
    EXPECT_EQ(opt(fd, SOL_SOCKET, SO_KEEPALIVE), 0);
    EXPECT_EQ(opt(fd, IPPROTO_TCP, TCP_KEEPIDLE), sysIdle);
  }
}

TEST_F(FtpdTest, ALongBannerTakesTwoLines) {
  settings([](Global::Settings& s) { s.version = std::string(54, 'v'); });
  start();
  FtpClient c(port());
  const std::string banner = "Kestrovane " + std::string(54, 'v') + " FTP server";
  // Guards the arithmetic of the test: 11 + 54 + 11 = 76 characters are the first length to be
  // split, and 53 in the middle gives 75, which still fits on one line.
  ASSERT_EQ(banner.size(), 76u);
  EXPECT_EQ(c.reply(), "220-" + banner + "\n220 ");
  settings([](Global::Settings& s) { s.version = std::string(53, 'v'); });
  server.reset();
  start();
  FtpClient d(port());
  EXPECT_EQ(d.reply(), "220 Kestrovane " + std::string(53, 'v') + " FTP server");
}

TEST_F(FtpdTest, TheSocketLimitRefusesOneMore) {
  FtpTuning t = quick();
  t.maxSockets = 3;  // the listener and two connections
  start(t);
  FtpClient a(port()), b(port());
  // Reading both greetings proves that the two connections are accepted and counted before the
  // third one arrives.
  EXPECT_EQ(a.reply().substr(0, 4), "220 ");
  EXPECT_EQ(b.reply().substr(0, 4), "220 ");
  FtpClient c(port());
  EXPECT_EQ(c.reply(), "421 Too many connections. Service temporarily unavailable.");
  EXPECT_TRUE(c.waitClosed());
  EXPECT_TRUE(log->contains("WARNING FTP: 127.0.0.1:"));
  a.ask("QUIT");
  ASSERT_TRUE(a.waitClosed());
  // One connection, b, is left. Without this wait the next client could arrive while a still holds
  // its place, and be refused.
  ASSERT_TRUE(eventually([&] { return server->connectionCount() == 1; }));
  FtpClient d(port());
  EXPECT_EQ(d.reply().substr(0, 4), "220 ");
}

TEST_F(FtpdTest, RunningOutOfDescriptorsPausesAccepting) {
  start();
  FtpClient warm(port());  // the loop's first accept done
  warm.reply();
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  // Finds the highest descriptor in use, since the lowered limit has to lie above it.
  int highest = 0;
  for (int fd = 0; fd < 65536 && fd < static_cast<int>(saved.rlim_cur); ++fd)
    if (::fcntl(fd, F_GETFD) >= 0) highest = fd;
  // The client's socket first; then every free descriptor taken.
  int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  rlimit low = saved;
  // The limit is one more than the highest number allowed. If the highest in use is 20, the limit
  // is 28 and numbers up to 27 can still be opened, which leaves few to fill.
  low.rlim_cur = static_cast<rlim_t>(std::max(highest, sock) + 8);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  for (;;) {
    // Copies descriptor 0 until the process has no number left. The server shares this process and
    // its limit, so its next accept fails.
    int f = ::dup(0);
    if (f < 0) break;
    fillers.push_back(f);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Succeeds although the server cannot accept: the kernel completes the handshake and keeps the
  // connection in the listener's queue.
  ASSERT_EQ(::connect(sock, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The result is stored and checked later, so that the descriptors and the limit are given back
  // before anything is reported.
  const bool warned = log->waitFor("Cannot accept FTP connections: Too many open files; pausing");
  for (int f : fillers) ::close(f);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_TRUE(warned);
  // Accepting resumes: the waiting connection is greeted.
  pollfd p{sock, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 15000), 1);
  char buf[64] = "";
  // Leaves the last byte of the zeroed buffer alone, so the text is terminated for the string made
  // from it.
  EXPECT_GT(::recv(sock, buf, sizeof buf - 1, 0), 3);
  EXPECT_EQ(std::string(buf).substr(0, 4), "220 ");
  ::close(sock);
  EXPECT_EQ(log->count("Cannot accept FTP connections"), 1) << "one WARNING per episode";
}

}  // namespace
}  // namespace kv::test

namespace kv::test {
namespace {

TEST_F(FtpdTest, AnExceptionInATurnIsReportedAndServingResumes) {
  FtpServerArgs a;
  a.serverPath = servers();
  a.ip = "127.0.0.1";
  a.port = 0;
  FtpTuning t = quick();
  t.failurePauseMs = 300;
  // The server is built by hand instead of through start(), because the failing handler has to be
  // registered before the loop runs.
  server = std::make_unique<KestrovaneFTPServer>(a, t);
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
  // A handler of the loop that fails once (watched before the loop runs).
  server->loop().watch(p[0], EventLoop::kIn, [](int fd, short) {
    char b;
    // The byte is consumed before the throw. Left in the pipe, it would keep the descriptor
    // readable and the handler would fail again after the loop resumes.
    if (::read(fd, &b, 1) == 1) throw std::runtime_error("boom");
  });
  std::thread serving([&] { server->run(); });
  ASSERT_TRUE(eventually([&] { return server->serving(); }));
  ASSERT_EQ(::write(p[1], "x", 1), 1);
  EXPECT_TRUE(log->waitFor("WARNING FTP Server exception (boom)"));
  EXPECT_TRUE(log->waitFor("ERROR An Exception occurred"));
  FtpClient c(port());
  EXPECT_EQ(c.reply().substr(0, 4), "220 ") << "serving resumed";
  // The loop's thread must have ended before the handler is removed and the pipe closed below, or
  // both threads would work on the loop at once.
  server->stop();
  serving.join();
  EXPECT_TRUE(log->contains("INFO FTP Server shut down"));
  // Removed before the descriptor is closed, so the loop does not keep watching a number that may
  // be reused.
  server->loop().unwatch(p[0]);
  ::close(p[0]);
  ::close(p[1]);
}

}  // namespace
}  // namespace kv::test

namespace kv::test {
namespace {

TEST_F(FtpdTest, AClientThatDoesNotReadIsNotReadEither) {
  FtpServerArgs a;
  a.logLevel = "none";
  FtpTuning t = quick();
  // Ten minutes, because this client never logs in and the sending and reading phases may take up
  // to 60 and 120 seconds.
  t.brake.loginTimeoutMs = 600'000;
  start(t, a);
  FtpClient c(port());
  ASSERT_EQ(c.reply().substr(0, 4), "220 ");
  const int fd = c.fd();
  // Small buffers on this side keep the bytes in flight few.
  const int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  // Commands whose replies are five times their size, never read: once the
  // unsent replies pass their limit the service stops reading, so the sends
  // block long before the commands could fill the service's memory.
  std::string batch;
  // A command is 6 bytes and its reply 30 with the CRLF, so a batch of 6000 bytes asks for 30000
  // bytes of replies.
  for (int i = 0; i < 1000; ++i) batch += "NOOP\r\n";
  long long sent = 0;
  bool blocked = false;
  const auto end = std::chrono::steady_clock::now() + 60s;
  // Gives up after 32 MiB or 60 seconds, so a service that goes on reading fails the test instead
  // of hanging it.
  while (!blocked && sent < (32ll << 20) && std::chrono::steady_clock::now() < end) {
    std::size_t off = 0;
    while (off < batch.size()) {
      const ssize_t n = ::send(fd, batch.data() + off, batch.size() - off, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno != EAGAIN) break;
        // Blocked: is it for good, or only until the service reads on?
        pollfd p{fd, POLLOUT, 0};
        // Half a second without room counts as blocked for good. If room appears sooner, the send
        // is tried again from the same offset.
        if (::poll(&p, 1, 500) == 0) {
          blocked = true;
          break;
        }
        continue;
      }
      // A send may take part of the batch. Going on from the offset keeps the stream a whole
      // sequence of commands.
      off += static_cast<std::size_t>(n);
      sent += n;
    }
  }
  EXPECT_TRUE(blocked) << sent << " bytes sent without blocking";
  // Every command sent is answered once the client reads (with a window
  // that lets the replies come at the pace of the loop, not of the
  // acknowledgements of a few kilobytes).
  const int large = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &large, sizeof large);
  ::setsockopt(fd, IPPROTO_TCP, TCP_WINDOW_CLAMP, &large, sizeof large);
  // Rounded down, because the last command may be cut off: 6004 bytes are 1000 commands and 4
  // bytes of one that never ends and gets no reply.
  const long long commands = sent / 6;
  long long replies = 0;
  std::string tail;
  char buf[65536];
  const auto stop = std::chrono::steady_clock::now() + 120s;
  while (replies < commands && std::chrono::steady_clock::now() < stop) {
    pollfd p{fd, POLLIN, 0};
    // Five seconds of silence end the loop, and the count below then shows how many replies were
    // missing.
    if (::poll(&p, 1, 5000) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    tail.append(buf, static_cast<std::size_t>(n));
    std::size_t at = 0, nl;
    while ((nl = tail.find("\r\n", at)) != std::string::npos) {
      ++replies;
      at = nl + 2;
    }
    // Keeps the unfinished rest for the next read, so a reply whose CR and LF arrive apart is
    // still counted, and counted once.
    tail.erase(0, at);
  }
  // Equality shows that holding back the reads lost no command and answered none twice.
  EXPECT_EQ(replies, commands) << "connections open: " << server->connectionCount();
}

}  // namespace
}  // namespace kv::test
