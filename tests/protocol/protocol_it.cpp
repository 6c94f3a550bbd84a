// The control protocol against the real daemon binary, in the foreground on
// an SQLite database in a temp base directory, over loopback.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "protocol/handshake.h"
#include "support/daemon.h"
#include "support/process.h"
#include "support/protocol_client.h"
#include "support/schema.h"
#include "support/tempdir.h"
#include "support/wait.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPassword = "it-protocol-secret";

// The support fixture with this file's password; servers are not started.
class Daemon : public test::Daemon {
 public:
  // `launcher` comes before the binary in the command line (e.g. prlimit
  // and its options, which then runs the daemon in its own place).
  explicit Daemon(const std::string& extraConfig = "", std::vector<std::string> launcher = {})
      : test::Daemon({.extraConfig = extraConfig,
                      .launcher = std::move(launcher),
                      .args = {"-s"},
                      .password = kPassword}) {}
};

std::string who(const test::ProtocolClient& c, const std::string& host = "127.0.0.1") {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(c.fd(), reinterpret_cast<sockaddr*>(&a), &len);
  return "\\(" + host + ":" + std::to_string(ntohs(a.sin_port)) + "\\)";
}

TEST(ProtocolIt, Handshake) {
  Daemon d;
  ASSERT_TRUE(std::regex_match(d.token(), std::regex(std::to_string(d.id()) + "_[0-9a-f]{32}")));
  const std::string auth = handshake::authLine(d.token()) + "\n";
  const std::string sign = handshake::tokenSign(d.token());

  // The auth line twice: the same connection token both times.
  auto a = d.connect();
  ASSERT_TRUE(a->write(auth + auth));
  auto t1 = a->readLine(), s1 = a->readLine(), t2 = a->readLine(), s2 = a->readLine();
  ASSERT_TRUE(t1 && t2);
  EXPECT_EQ(*t1, *t2);
  auto parsed = handshake::parseTokenLine(*t1);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->sign, sign);
  EXPECT_EQ(*s1, ">OK - token sent");
  EXPECT_EQ(*s2, ">OK - token sent");

  // Refusals: wrong password, another connection's token, bad padding, an
  // empty codeword, a trailing CR on the auth line, a command.
  auto b = d.connect();
  ASSERT_TRUE(b->write(auth));
  auto bt = handshake::parseTokenLine(*b->readLine());
  b->readLine();
  ASSERT_TRUE(bt);
  struct Case {
    std::string line, reply;
  };
  const Case cases[] = {
      {handshake::codewordLine(parsed->connToken, "wrong"), ">ERROR - incorrect authorization"},
      {handshake::codewordLine(bt->connToken == "1" ? "2" : "1", kPassword),
       ">ERROR - incorrect authorization"},
      {"codeword: YWJj=", ">ERROR - incorrect authorization"},
      {"codeword: ", ">ERROR - client not authorized"},
      {handshake::authLine(d.token()) + "\r", ">ERROR - invalid auth code"},
      {"quit", ">ERROR - client not authorized"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(a->command(c.line).status, c.reply) << c.line;
  }
  EXPECT_TRUE(d.logged("Incorrect authorization from client " + who(*a)));
  // b's codeword does not work on a either, but on b it does.
  EXPECT_EQ(a->command(handshake::codewordLine(bt->connToken, kPassword)).status,
            ">ERROR - incorrect authorization");
  EXPECT_EQ(b->command(handshake::codewordLine(bt->connToken, kPassword)).status,
            ">OK - client authorized - welcome");
  // After login: the token line carries "=".
  ASSERT_TRUE(b->write(auth));
  EXPECT_EQ(*b->readLine(), " token := :sign :" + sign);
  EXPECT_EQ(*b->readLine(), ">OK - token sent");
  // The fifth failed codeword on a closes it.
  EXPECT_EQ(a->command("codeword: ====").status, ">ERROR - incorrect authorization");
  EXPECT_TRUE(a->waitClosed());
  EXPECT_TRUE(d.running());
}

TEST(ProtocolIt, RepliesFramingAndPipelining) {
  Daemon d("logCommands = true\n");
  auto c = d.login();
  // Golden bytes: an unknown command quoted back, CR and LF cannot forge a line.
  ASSERT_TRUE(c->write("nosuch\nx\r\nsp"));
  ASSERT_TRUE(c->write("lit\n"));
  EXPECT_EQ(*c->readLine(), ">ERROR - Unknown command \"nosuch\"");
  EXPECT_EQ(*c->readLine(), ">ERROR - Unknown command \"x \"");
  EXPECT_EQ(*c->readLine(), ">ERROR - Unknown command \"split\"");
  // Pipelined commands are answered in order, one status line each.
  std::string batch;
  for (int i = 0; i < 200; ++i) batch += "cmd" + std::to_string(i) + "\n";
  ASSERT_TRUE(c->write(batch));
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(*c->readLine(), ">ERROR - Unknown command \"cmd" + std::to_string(i) + "\"");
  }
  EXPECT_TRUE(d.logged("Command from " + who(*c) + ": cmd199"));
  EXPECT_EQ(c->command("quit").status, ">OK - bye");
  EXPECT_TRUE(c->waitClosed());
}

TEST(ProtocolIt, SlowReaderAndResetWhileSending) {
  Daemon d;
  // Long unknown commands whose answers quote them: megabytes of output that
  // the client does not read at first.
  const std::string cmd(60000, 'q');
  std::string batch;
  for (int i = 0; i < 50; ++i) batch += cmd + "\n";
  auto slow = d.login();
  std::thread writer([&] { slow->write(batch); });
  auto other = d.login();  // the loop is not held up by the slow reader
  EXPECT_EQ(other->command("nosuch").status, ">ERROR - Unknown command \"nosuch\"");
  for (int i = 0; i < 50; ++i) {
    auto line = slow->readLine();
    ASSERT_TRUE(line) << i;
    ASSERT_EQ(*line, ">ERROR - Unknown command \"" + cmd + "\"") << i;
  }
  writer.join();

  // Ten answers are pending (about 600 kB, within the socket buffers) when
  // the client resets the connection.
  auto reset = d.login();
  ASSERT_TRUE(reset->write(batch.substr(0, 10 * (cmd.size() + 1))));
  linger lg{1, 0};
  ::setsockopt(reset->fd(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  reset.reset();
  EXPECT_EQ(other->command("still").status, ">ERROR - Unknown command \"still\"");
  EXPECT_TRUE(d.running());
}

TEST(ProtocolIt, OversizeLineClosesOnlyThatConnection) {
  Daemon d;
  auto big = d.login();
  auto other = d.login();
  big->write(std::string(70 * 1024, 'a'));
  EXPECT_TRUE(big->waitClosed());
  EXPECT_EQ(other->command("nosuch").status, ">ERROR - Unknown command \"nosuch\"");
}

TEST(ProtocolIt, AdmissionLimits) {
  Daemon d("maxConnections = 3\nmaxClientConnections = 2\n");
  auto a1 = d.login("127.0.0.2");
  auto a2 = d.login("127.0.0.2");
  auto a3 = d.connect("127.0.0.2");
  EXPECT_TRUE(a3->waitClosed());
  EXPECT_TRUE(d.logged("Maximum number of client connections \\(2\\) reached for this client " +
                       who(*a3, "127.0.0.2") + ", refusing"));
  auto b1 = d.login("127.0.0.3");
  auto b2 = d.connect("127.0.0.3");
  EXPECT_TRUE(b2->waitClosed());
  EXPECT_TRUE(d.logged("Maximum number of connections \\(3\\) reached, refusing client " +
                       who(*b2, "127.0.0.3")));
  EXPECT_EQ(a1->command("quit").status, ">OK - bye");
  ASSERT_TRUE(a1->waitClosed());
  auto a4 = d.login("127.0.0.2");
  EXPECT_EQ(a4->command("nosuch").status, ">ERROR - Unknown command \"nosuch\"");
}

TEST(ProtocolIt, AllowedNetworks) {
  struct Case {
    std::string list;
    bool admitted;
  };
  const Case cases[] = {
      {"127.0.0.2, 10.0.0.0/8", true},
      {"10.0.0.0/8, 192.168.0.0/16, 127.0.0.0/29", true},
      {"127.0.0.3", false},
      {"::1, ::/0", false},
      {"::ffff:127.0.0.2", true},        // a mapped address names the IPv4 peer
      {"127.0.0.2, %(nosuch)s", false},  // unreadable: fails closed
      {"127.0.0.2 %(ip)s %", false},     // a stray "%"
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    Daemon d("allowedIps = " + c.list + "\n");
    auto client = d.connect("127.0.0.2");
    if (c.admitted) {
      EXPECT_TRUE(client->login(d.token(), kPassword));
    } else {
      EXPECT_TRUE(client->waitClosed());
      EXPECT_TRUE(d.logged("Denied daemon access for client " + who(*client, "127.0.0.2")));
    }
  }
}

// CPU time (user and system) the process has used, in seconds.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string f;
  long long utime = 0, stime = 0;
  // Fields after the name start at the state (field 3); utime is field 14.
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stoll(f);
    if (i == 15) stime = std::stoll(f);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

int openDescriptors(pid_t pid) {
  int n = 0;
  for ([[maybe_unused]] const auto& e :
       fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    ++n;
  }
  return n;
}

int countOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The last few kilobytes of an output, for failure messages.
std::string tail(const std::string& text) {
  return text.substr(text.size() > 4000 ? text.size() - 4000 : 0);
}

TEST(ProtocolIt, RunningOutOfDescriptorsPausesAcceptingQuietly) {
  // Soft and hard limit alike, so the daemon cannot raise it.
  constexpr int kLimit = 48;
  Daemon d("maxClientConnections = 0\n",
           {"prlimit", "--nofile=" + std::to_string(kLimit) + ":" + std::to_string(kLimit)});
  ASSERT_TRUE(d.running());
  const int used = openDescriptors(d.pid());
  ASSERT_LT(used + 10, kLimit) << "the daemon needs more descriptors than the test expects";

  // A sanitizer build checks the type behind a virtual call the first time
  // it meets it, through a pipe, which cannot be made while the daemon is
  // starved: let the daemon make every call it will need then (a connection
  // that comes and leaves) beforehand.
  {
    auto warm = d.login();
    EXPECT_EQ(warm->command("quit").status, ">OK - bye");
    EXPECT_TRUE(warm->waitClosed());
  }

  // More idle connections than descriptors are left: the rest wait in the
  // listen queue, and the listening socket stays readable.
  std::vector<std::unique_ptr<test::ProtocolClient>> idle;
  for (int i = 0; i < 100; ++i) idle.push_back(d.connect());
  ASSERT_TRUE(d.logged("WARNING.*Cannot accept control connections: Too many open files"))
      << tail(d.output());
  const std::string before = d.output();
  const double cpuBefore = cpuSeconds(d.pid());
  // A time check, not a wait for a condition: a daemon that spins on the
  // readable listening socket burns these three seconds.
  std::this_thread::sleep_for(std::chrono::seconds(3));  // time check
  const double cpu = cpuSeconds(d.pid()) - cpuBefore;
  const std::string during = d.output().substr(before.size());
  EXPECT_LT(cpu, 1.0) << "the daemon spins";
  EXPECT_LE(countOf(during, "\n"), 5) << tail(during);
  EXPECT_TRUE(d.running());

  // Descriptors free up: the queued connections are taken and the daemon
  // serves again.
  idle.clear();
  auto c = d.login();
  EXPECT_EQ(c->command("nosuch").status, ">ERROR - Unknown command \"nosuch\"");
  EXPECT_TRUE(d.logged("Accepting control connections again"));
  // One WARNING and one INFO per episode. Freeing the idle connections can
  // start a second episode: the daemon may take the queued connections, which
  // their clients have closed, before it has read the ends of those it holds.
  // The login was accepted after all of them, so every episode has ended.
  std::string all = d.output();
  const auto episodesEnded = [&] {
    all = d.output();
    return countOf(all, "Accepting control connections again") ==
           countOf(all, "Cannot accept control connections");
  };
  const auto acceptLines = [&] {
    std::istringstream in(all);
    std::string line, lines;
    while (std::getline(in, line)) {
      if (line.find("ccept") != std::string::npos && line.find("TRACE") == std::string::npos)
        lines += line + "\n";
    }
    return lines;
  };
  EXPECT_TRUE(test::waitUntil(episodesEnded)) << acceptLines();
  EXPECT_GE(countOf(all, "Cannot accept control connections"), 1) << acceptLines();
  EXPECT_EQ(countOf(all, "An Exception occurred"), 0);
}

TEST(ProtocolIt, StartRaisesTheSoftDescriptorLimitToTheHardOne) {
  Daemon d("", {"prlimit", "--nofile=64:2048"});
  ASSERT_TRUE(d.running());
  std::ifstream in("/proc/" + std::to_string(d.pid()) + "/limits");
  std::string line;
  std::string found;
  while (std::getline(in, line)) {
    if (line.starts_with("Max open files")) found = line;
  }
  EXPECT_TRUE(std::regex_search(found, std::regex("Max open files +2048 +2048 ")))
      << "limits: " << found;
}

}  // namespace
}  // namespace kv
