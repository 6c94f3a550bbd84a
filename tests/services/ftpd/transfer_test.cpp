// Data connections and transfers over raw sockets and real clients: when
// the data connection is made (before or after the command), who may make
// it, its time-outs and limits, the end replies, and whole files up and
// down in both types.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "ftpd_fixture.h"
#include "support/process.h"
#include "transfer_support.h"

namespace kv::test {
namespace {

using namespace std::chrono_literals;

// A command round trip after a data connection was made: by its reply the
// service has accepted the connection (both were ready in the same turn).
void synced(FtpClient& c) {
  EXPECT_EQ(c.ask("NOOP"), "200 NOOP command successful.");
}

class FtpTransferTest : public FtpdTest {
 protected:
  void SetUp() override {
    FtpdTest::SetUp();
    sql("update `ftp_user_server` set `perms`='elradfmwMT'");
    home = servers() + "/srv1";
    std::filesystem::create_directories(home);
  }
  std::string home;
};

TEST_F(FtpTransferTest, RetrBeforeThePassiveConnectionIsSentWhenItComes) {
  start();
  writeFile(home + "/a.txt", "first");
  writeFile(home + "/b.txt", "second");
  auto c = login();
  EXPECT_EQ(c->ask("TYPE I"), "200 Type set to: Binary.");
  // Two commands before the data connection: both 150, only the second is
  // sent.
  EXPECT_EQ(c->ask("RETR a.txt"), "150 File status okay. About to open data connection.");
  EXPECT_EQ(c->ask("RETR b.txt"), "150 File status okay. About to open data connection.");
  DataConn d(pasvPort(c->ask("PASV")));
  EXPECT_EQ(d.readAll(), "second");
  EXPECT_EQ(c->reply(), "226 Transfer complete.");
  // Connected first: 125 and sent at once.
  DataConn e(epsvPort(c->ask("EPSV")));
  ASSERT_TRUE(e.connected());
  synced(*c);
  EXPECT_EQ(c->ask("RETR a.txt"), "125 Data connection already open. Transfer starting.");
  EXPECT_EQ(e.readAll(), "first");
  EXPECT_EQ(c->reply(), "226 Transfer complete.");
  EXPECT_EQ(c->ask("NOOP"), "200 NOOP command successful.");
}

// Passive ports come from the configured range; when every one of them is
// taken, from the system, with a warning. The masquerade address stands in
// the PASV reply.
TEST_F(FtpTransferTest, PassivePortsComeFromTheRangeAndTheReplyNamesTheMasqueradeAddress) {
  // Two neighbouring ports that are free now.
  int first = 0;
  for (int tries = 0; tries < 50 && first == 0; ++tries) {
    Listener a;
    if (a.port() < 65535 && Listener(a.port() + 1).ok()) first = a.port();
  }
  ASSERT_NE(first, 0);
  FtpServerArgs args;
  args.pasvPorts = std::to_string(first) + "-" + std::to_string(first + 1);
  args.natIp = "10.1.2.3";
  start(quick(), args);
  auto c = login();
  for (int i = 0; i < 6; ++i) {
    const std::string r = c->ask("PASV");
    EXPECT_EQ(r.rfind("227 Entering passive mode (10,1,2,3,", 0), 0u) << r;
    const int port = pasvPort(r);
    EXPECT_TRUE(port == first || port == first + 1) << r;
    const int e = epsvPort(c->ask("EPSV"));
    EXPECT_TRUE(e == first || e == first + 1) << e;
  }
  EXPECT_EQ(c->ask("ABOR"), "225 ABOR command successful; data channel closed.");
  EXPECT_FALSE(log->has(
      "WARNING Can't find a valid passive port in the configured range. A random kernel-assigned "
      "port will be used."));
  // Both taken: a port of the system's, and the warning.
  Listener held1(first), held2(first + 1);
  ASSERT_TRUE(held1.ok());
  ASSERT_TRUE(held2.ok());
  const int e = epsvPort(c->ask("EPSV"));
  EXPECT_GT(e, 0);
  EXPECT_NE(e, first);
  EXPECT_NE(e, first + 1);
  EXPECT_TRUE(eventually([&] {
    for (const std::string& l : log->texts())
      if (l.find("Can't find a valid passive port in the configured range. A random "
                 "kernel-assigned port will be used.") != std::string::npos)
        return true;
    return false;
  }));
}

// A connection from another address is closed and logged; no reply goes out
// unasked (a client takes one for the answer to its next command). A
// transfer that still waits when the window ends hears the refusal.
TEST_F(FtpTransferTest, ForeignPassiveConnectionIsRefusedAndTheClientsOwnStillWorks) {
  FtpTuning t = quick();
  t.dataTimeoutMs = 1500;
  start(t);
  writeFile(home + "/a.txt", "mine");
  auto c = login();
  const std::regex warning(
      R"(WARNING FTP: 127\.0\.0\.1:\d+-\[bob\.1\] Rejected data connection from foreign address )"
      R"(127\.0\.0\.2:\d+\.)");
  auto warnings = [&] {
    int n = 0;
    for (const std::string& l : log->texts()) n += std::regex_match(l, warning);
    return n;
  };
  int port = pasvPort(c->ask("PASV"));
  {
    DataConn foreign(port, "127.0.0.2");
    ASSERT_TRUE(foreign.connected());
    EXPECT_EQ(foreign.readAll(), "");  // closed at once
    EXPECT_TRUE(eventually([&] { return warnings() == 1; }));
  }
  EXPECT_EQ(c->ask("NOOP"), "200 NOOP command successful.") << "no unasked reply";
  DataConn own(port);
  synced(*c);
  EXPECT_EQ(c->ask("RETR a.txt"), "125 Data connection already open. Transfer starting.");
  EXPECT_EQ(own.readAll(), "mine");
  EXPECT_EQ(c->reply(), "226 Transfer complete.");
  // A RETR that waits, a foreign connection, and nothing else in the window.
  port = pasvPort(c->ask("PASV"));
  EXPECT_EQ(c->ask("RETR a.txt"), "150 File status okay. About to open data connection.");
  DataConn foreign(port, "127.0.0.2");
  EXPECT_EQ(foreign.readAll(), "");
  EXPECT_TRUE(eventually([&] { return warnings() == 2; }));
  const std::string r = c->reply();
  EXPECT_TRUE(std::regex_match(
      r, std::regex(R"(425 Rejected data connection from foreign address 127\.0\.0\.2:\d+\.)")))
      << r;
  // The RETR was answered: a later data connection sends nothing.
  DataConn later(pasvPort(c->ask("PASV")));
  synced(*c);
  EXPECT_EQ(c->ask("NOOP"), "200 NOOP command successful.");
  EXPECT_EQ(c->ask("ABOR"), "225 ABOR command successful; data channel closed.");
}

// A neighbour that connects to the passive port again and again gets one
// WARNING when the refusals begin and one INFO with their count when they
// end: at the client's own data connection, or when the session closes.
TEST_F(FtpTransferTest, RepeatedRefusalsLogOneWarningAndTheirCount) {
  FtpTuning t = quick();
  t.dataTimeoutMs = 20'000;
  start(t);
  writeFile(home + "/a.txt", "mine");
  const std::regex warning(
      R"(WARNING FTP: 127\.0\.0\.1:\d+-\[bob\.1\] Rejected data connection from foreign address )"
      R"(127\.0\.0\.2:\d+\.)");
  const std::regex counted(
      R"(INFO FTP: 127\.0\.0\.1:\d+-\[bob\.1\] Refused 7 data connections in all\.)");
  auto matching = [&](const std::regex& re) {
    int n = 0;
    for (const std::string& l : log->texts()) n += std::regex_match(l, re);
    return n;
  };
  auto refusals = [&] {
    int n = 0;
    for (const std::string& l : log->texts())
      n += l.find("data connection") != std::string::npos &&
           (l.starts_with("WARNING") || l.starts_with("INFO"));
    return n;
  };
  auto dump = [&] {
    std::string all;
    for (const std::string& l : log->texts()) all += l + "\n";
    return all;
  };
  constexpr int kTries = 7;
  for (const bool ownConnection : {true, false}) {
    SCOPED_TRACE(ownConnection ? "ended by the client's own connection" : "ended by the close");
    log->take();
    auto c = login();
    const int port = pasvPort(c->ask("PASV"));
    for (int i = 0; i < kTries; ++i) {
      DataConn foreign(port, "127.0.0.2");
      ASSERT_TRUE(foreign.connected());
      EXPECT_EQ(foreign.readAll(), "");  // closed at once
    }
    // Every refusal has been handled once the listener takes the client's
    // own connection, or the session's close has been logged.
    if (ownConnection) {
      DataConn own(port);
      synced(*c);
      EXPECT_EQ(c->ask("RETR a.txt"), "125 Data connection already open. Transfer starting.");
      EXPECT_EQ(own.readAll(), "mine");
      EXPECT_EQ(c->reply(), "226 Transfer complete.");
    } else {
      EXPECT_EQ(c->ask("NOOP"), "200 NOOP command successful.");
      EXPECT_EQ(c->ask("QUIT"), "221 Goodbye");
      ASSERT_TRUE(c->waitClosed());
      ASSERT_TRUE(eventually([&] { return log->contains("FTP session closed (disconnect)."); }));
    }
    ASSERT_TRUE(eventually([&] { return matching(counted) == 1; })) << dump();
    EXPECT_EQ(matching(warning), 1) << dump();
    EXPECT_EQ(refusals(), 2) << dump();
  }
}

// A passive port whose last data connections wait in TIME-WAIT is free for
// the next listener: transfers in quick succession keep to the range.
TEST_F(FtpTransferTest, QuickTransfersKeepToTheRangeOfTwoPorts) {
  int first = 0;
  for (int tries = 0; tries < 50 && first == 0; ++tries) {
    Listener a;
    if (a.port() < 65535 && Listener(a.port() + 1).ok()) first = a.port();
  }
  ASSERT_NE(first, 0);
  FtpServerArgs args;
  args.pasvPorts = std::to_string(first) + "-" + std::to_string(first + 1);
  start(quick(), args);
  writeFile(home + "/a.txt", "quick");
  auto c = login();
  for (int i = 0; i < 6; ++i) {
    const int port = epsvPort(c->ask("EPSV"));
    EXPECT_TRUE(port == first || port == first + 1) << "transfer " << i << ": port " << port;
    DataConn d(port);
    EXPECT_EQ(c->ask("RETR a.txt").substr(0, 1), "1");  // 125 or 150
    EXPECT_EQ(d.readAll(), "quick");
    EXPECT_EQ(c->reply(), "226 Transfer complete.");
  }
  for (const std::string& l : log->texts())
    EXPECT_EQ(l.find("Can't find a valid passive port"), std::string::npos) << l;
}

TEST_F(FtpTransferTest, ActiveConnectionChecks) {
  start();
  writeFile(home + "/a.txt", "active");
  auto c = login();
  EXPECT_EQ(c->ask("PORT 127,0,0,1,3,255"),
            "501 PORT against the privileged port \"1023\" refused.");
  EXPECT_EQ(c->ask("EPRT |1|127.0.0.1|1023|"),
            "501 PORT against the privileged port \"1023\" refused.");
  EXPECT_EQ(c->ask("PORT 127,0,0,2,100,0"),
            "501 Rejected data connection to foreign address 127.0.0.2:25600.");
  // Port 1024 passes the checks (nothing listens there, most likely).
  EXPECT_NE(c->ask("PORT 127,0,0,1,4,0").substr(0, 4), "501 ");
  Listener l;
  EXPECT_EQ(c->ask("PORT 127,0,0,1," + std::to_string(l.port() / 256) + "," +
                   std::to_string(l.port() % 256)),
            "200 Active data connection established.");
  DataConn d(l.accept());
  EXPECT_EQ(c->ask("RETR a.txt"), "125 Data connection already open. Transfer starting.");
  EXPECT_EQ(d.readAll(), "active");
  EXPECT_EQ(c->reply(), "226 Transfer complete.");
  Listener l2;
  EXPECT_EQ(c->ask("EPRT |1|127.0.0.1|" + std::to_string(l2.port()) + "|"),
            "200 Active data connection established.");
  DataConn d2(l2.accept());
  EXPECT_EQ(c->ask("RETR a.txt"), "125 Data connection already open. Transfer starting.");
  EXPECT_EQ(d2.readAll(), "active");
  EXPECT_EQ(c->reply(), "226 Transfer complete.");
}

TEST_F(FtpTransferTest, ExtendedArgumentsAndEpsvAll) {
  start();
  auto c = login();
  struct Case {
    std::string cmd;
    std::string want;  // a prefix of the reply
  } cases[] = {
      {"EPSV 2", "522 Network protocol not supported, use (1)"},
      {"EPSV 7", "522 Network protocol not supported, use (1)"},
      {"EPSV x", "501 Invalid EPSV argument."},
      {"EPSV 1", "229 Entering extended passive mode (|||"},
      {"EPSV", "229 Entering extended passive mode (|||"},
      {"EPRT |3|127.0.0.1|5000|", "522 Network protocol not supported, use (1)"},
      {"EPRT |1|127.0.0.1|5000", "501 Invalid EPRT format."},
      {"EPRT |1|300.0.0.1|5000|", "501 Invalid EPRT format."},
      {"EPRT |1|127.0.0.1|70000|", "501 Invalid EPRT format."},
      {"EPRT |1|127.0.0.1|x|", "501 Invalid EPRT format."},
      {"EPRT 1", "501 Invalid EPRT format."},
      {"EPRT |2|::1|5000|", "501 Rejected data connection to foreign address ::1:5000."},
      {"PORT 127,0,0,1,4", "501 Invalid PORT format."},
      {"PORT 127,0,0,256,4,0", "501 Invalid PORT format."},
      {"PORT 127,0,0,1,256,0", "501 Invalid PORT format."},
      {"PORT a,b,c,d,e,f", "501 Invalid PORT format."},
      {"TYPE l 8", "200 Type set to: Binary."},
      {"TYPE a", "200 Type set to: ASCII."},
      {"TYPE E", "504 Unsupported type \"E\"."},
      {"EPSV ALL", "220 Other commands other than EPSV are now disabled."},
      {"PASV", "501 PASV not allowed after EPSV ALL."},
      {"PORT 127,0,0,1,4,0", "501 PORT not allowed after EPSV ALL."},
      {"EPRT |1|127.0.0.1|5000|", "501 EPRT not allowed after EPSV ALL."},
      {"EPSV", "229 Entering extended passive mode (|||"},
  };
  for (const auto& k : cases) {
    const std::string r = c->ask(k.cmd);
    EXPECT_EQ(r.substr(0, k.want.size()), k.want) << k.cmd << " -> " << r;
  }
}

TEST_F(FtpTransferTest, PassiveWindowTimesOutAndThePendingTransferWaits) {
  FtpTuning t = quick();
  t.dataTimeoutMs = 200;
  start(t);
  writeFile(home + "/a.txt", "late");
  auto c = login();
  EXPECT_EQ(c->ask("RETR a.txt"), "150 File status okay. About to open data connection.");
  c->ask("PASV");
  EXPECT_EQ(c->reply(), "421 Passive data channel timed out.");
  // The pending transfer goes on the next data connection.
  t.dataTimeoutMs = 30'000;
  DataConn d(pasvPort(c->ask("PASV")));
  EXPECT_EQ(d.readAll(), "late");
  EXPECT_EQ(c->reply(), "226 Transfer complete.");
}

// An active connection that the client's port refuses; a data connection
// that moves no byte for the stall interval ends the session.
TEST_F(FtpTransferTest, RefusedActiveConnectAndAStalledDataConnection) {
  FtpTuning t = quick();
  t.dataStallMs = 300;
  start(t);
  auto c = login();
  // A port nothing listens on.
  const int free = freeLoopbackPort();
  EXPECT_EQ(
      c->ask("PORT 127,0,0,1," + std::to_string(free / 256) + "," + std::to_string(free % 256)),
      "425 Can't connect to specified address.");
  DataConn d(pasvPort(c->ask("PASV")));
  ASSERT_TRUE(d.connected());
  EXPECT_EQ(c->reply(), "421 Data connection timed out.");
  EXPECT_TRUE(c->waitClosed());
  EXPECT_TRUE(eventually([&] { return log->contains("421 Data connection timed out."); }));
}

TEST_F(FtpTransferTest, SocketLimitRefusesTheDataConnection) {
  FtpTuning t = quick();
  t.maxSockets = 2;  // the listener and one control connection
  start(t);
  auto c = login();
  EXPECT_EQ(c->ask("PASV"), "425 Too many connections. Can't open data channel.");
  EXPECT_EQ(c->ask("PORT 127,0,0,1,4,0"), "425 Too many connections. Can't open data channel.");
  EXPECT_TRUE(eventually([&] {
    return log->contains("WARNING FTP: 127.0.0.1:") &&
           log->contains("425 Too many connections. Can't open data channel.");
  }));
}

// The descriptors this process holds now.
long openDescriptors() {
  long n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n - 1;  // the iterator's own
}

// Descriptors, not only sockets: a new session or data connection that would
// leave fewer than the reserve to the daemon is refused, with one WARNING
// for the episode and one INFO at its end.
TEST_F(FtpTransferTest, TheDescriptorReserveRefusesSessionsAndDataConnections) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct Restore {
    rlimit r;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &r); }
  } restore{saved};
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(openDescriptors() + 300);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  start();
  writeFile(home + "/a.txt", "a");
  auto c = login();
  EXPECT_EQ(pasvPort(c->ask("PASV")) > 0, true);
  // Hold descriptors until fewer than the reserve and a data connection's
  // worth are left.
  std::vector<UniqueFd> held;
  const long limit = static_cast<long>(low.rlim_cur);
  while (limit - openDescriptors() >= KestrovaneFTPServer::kDescriptorReserve)
    held.emplace_back(::dup(0));
  const std::string warning = "descriptors in use, 128 kept for the daemon: refusing new FTP";
  auto count = [&](const std::string& part) {
    int n = 0;
    for (const std::string& l : log->texts()) n += l.find(part) != std::string::npos;
    return n;
  };
  EXPECT_EQ(c->ask("PASV"), "425 Too many open files. Can't open data channel.");
  EXPECT_EQ(c->ask("EPSV"), "425 Too many open files. Can't open data channel.");
  FtpClient other(port());
  EXPECT_EQ(other.reply(), "421 Too many open files. Service temporarily unavailable.");
  EXPECT_EQ(count(warning), 1);
  held.clear();
  EXPECT_GT(pasvPort(c->ask("PASV")), 0);
  EXPECT_EQ(count(warning), 1);
  EXPECT_EQ(count("enough descriptors free again"), 1);
  EXPECT_EQ(c->ask("ABOR"), "225 ABOR command successful; data channel closed.");
}

TEST_F(FtpTransferTest, StoreAndRetrieveBothTypes) {
  start();
  auto c = login();
  // Binary up and down, byte for byte.
  std::string bytes;
  for (int i = 0; i < 300'000; ++i) bytes += static_cast<char>(i * 7 % 256);
  EXPECT_EQ(c->ask("TYPE I"), "200 Type set to: Binary.");
  {
    DataConn d(pasvPort(c->ask("PASV")));
    synced(*c);
    EXPECT_EQ(c->ask("STOR bin.dat"), "125 Data connection already open. Transfer starting.");
    d.sendAll(bytes);
    d.close();
    EXPECT_EQ(c->reply(), "226 Transfer complete.");
  }
  EXPECT_EQ(readFile(home + "/bin.dat"), bytes);
  {
    EXPECT_EQ(c->ask("RETR bin.dat"), "150 File status okay. About to open data connection.");
    DataConn d(pasvPort(c->ask("PASV")));
    EXPECT_EQ(d.readAll(), bytes);
    EXPECT_EQ(c->reply(), "226 Transfer complete.");
  }
  // ASCII: CR LF stored as LF, a CR at a block's end held for the next
  // block; LF sent as CR LF.
  EXPECT_EQ(c->ask("TYPE A"), "200 Type set to: ASCII.");
  {
    DataConn d(pasvPort(c->ask("PASV")));
    synced(*c);
    EXPECT_EQ(c->ask("STOR text.txt"), "125 Data connection already open. Transfer starting.");
    d.sendAll("one\r\ntwo\r");
    // "one\n" and "two" are written; the CR waits for what follows.
    ASSERT_TRUE(eventually([&] { return readFile(home + "/text.txt") == "one\ntwo"; }))
        << readFile(home + "/text.txt");
    d.sendAll("\nlone\rcr\r");
    d.close();
    EXPECT_EQ(c->reply(), "226 Transfer complete.");
  }
  EXPECT_EQ(readFile(home + "/text.txt"), "one\ntwo\nlone\rcr\r");
  writeFile(home + "/lf.txt", "a\nb\n\nc");
  {
    DataConn d(pasvPort(c->ask("PASV")));
    synced(*c);
    EXPECT_EQ(c->ask("RETR lf.txt"), "125 Data connection already open. Transfer starting.");
    EXPECT_EQ(d.readAll(), "a\r\nb\r\n\r\nc");
    EXPECT_EQ(c->reply(), "226 Transfer complete.");
  }
  // The transfer lines: command, file, completed, bytes, seconds.
  EXPECT_TRUE(eventually([&] {
    return logMatches(*log, R"(INFO FTP: 127\.0\.0\.1:\d+-\[bob\.1\] STOR )" + home +
                                R"(/bin\.dat completed=1 bytes=300000 seconds=\d+\.\d{3})") &&
           logMatches(*log, R"(INFO FTP: 127\.0\.0\.1:\d+-\[bob\.1\] RETR )" + home +
                                R"(/lf\.txt completed=1 bytes=9 seconds=\d+\.\d{3})");
  })) << logText(*log);
}

TEST_F(FtpTransferTest, ClientClosingMidDownloadGetsTheBytesCount) {
  start();
  writeFile(home + "/big.bin", std::string(64 << 20, 'x'));
  auto c = login();
  EXPECT_EQ(c->ask("TYPE I"), "200 Type set to: Binary.");
  DataConn d(pasvPort(c->ask("PASV")));
  synced(*c);
  EXPECT_EQ(c->ask("RETR big.bin"), "125 Data connection already open. Transfer starting.");
  EXPECT_EQ(d.readSome(1000).size(), 1000u);
  d.reset();
  const std::string r = c->reply();
  EXPECT_TRUE(std::regex_match(r, std::regex(R"(426 Transfer aborted; \d+ bytes transmitted\.)")))
      << r;
  EXPECT_TRUE(
      eventually([&] { return logMatches(*log, R"(RETR .*big\.bin completed=0 bytes=\d+)"); }));
}

// The service's own shut-down cuts what is running: an upload in the middle
// of its bytes and a download the client does not read each get their
// transfer line, as not completed.
TEST_F(FtpTransferTest, TransfersCutByTheShutDownGetTheirLine) {
  start();
  writeFile(home + "/big.bin", std::string(32 << 20, 'x'));
  auto up = login();
  EXPECT_EQ(up->ask("TYPE I"), "200 Type set to: Binary.");
  DataConn u(pasvPort(up->ask("PASV")));
  synced(*up);
  EXPECT_EQ(up->ask("STOR part.bin"), "125 Data connection already open. Transfer starting.");
  u.sendAll(std::string(1 << 20, 'u'));
  auto down = login();
  EXPECT_EQ(down->ask("TYPE I"), "200 Type set to: Binary.");
  DataConn d(pasvPort(down->ask("PASV")));
  synced(*down);
  EXPECT_EQ(down->ask("RETR big.bin"), "125 Data connection already open. Transfer starting.");
  EXPECT_EQ(d.readSome(1000).size(), 1000u);
  ASSERT_TRUE(eventually([&] { return std::filesystem::file_size(home + "/part.bin") > 0; }));
  server->stop();
  ASSERT_TRUE(eventually([&] { return server->ended(); }));
  EXPECT_TRUE(logMatches(*log, R"(STOR .*/part\.bin completed=0 bytes=\d+ seconds=\d+\.\d{3})"));
  EXPECT_TRUE(logMatches(*log, R"(RETR .*/big\.bin completed=0 bytes=\d+ seconds=\d+\.\d{3})"));
}

TEST_F(FtpTransferTest, CurlRoundTripPassiveAndActive) {
  start();
  TempDir t;
  std::string big(20 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>(i / 4096);
  t.write("big", big);
  const std::string url = "ftp://bob.1:pw@127.0.0.1:" + std::to_string(port());
  auto up = runProgram({"curl", "-sS", "-T", t.sub("big"), url + "/big.bin"});
  ASSERT_EQ(up.status, 0) << up.err;
  EXPECT_EQ(readFile(home + "/big.bin"), big);
  auto down = runProgram({"curl", "-sS", url + "/big.bin", "-o", t.sub("b1")});
  ASSERT_EQ(down.status, 0) << down.err;
  EXPECT_EQ(t.read("b1"), big);
  auto active = runProgram({"curl", "-sS", "-P", "127.0.0.1", url + "/big.bin", "-o", t.sub("b2")});
  ASSERT_EQ(active.status, 0) << active.err;
  EXPECT_EQ(t.read("b2"), big);
  // An upload with the passive command of old clients.
  auto pasv = runProgram({"curl", "-sS", "--disable-epsv", "-T", t.sub("big"), url + "/pasv.bin"});
  ASSERT_EQ(pasv.status, 0) << pasv.err;
  EXPECT_EQ(readFile(home + "/pasv.bin"), big);
}

}  // namespace
}  // namespace kv::test
