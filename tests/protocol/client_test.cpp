// SocketClient over a real loopback TCP connection; the daemon core is stood
// in for by a small host that records what the connection asks of it.

#include "protocol/client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/globals.h"
#include "protocol/handshake.h"
#include "support/log_capture.h"

namespace kv {
namespace {

using ::testing::HasSubstr;

// The expected :sign text in the tests is a literal that matches characters 16 to 27 of this
// string, so the two have to be changed together.
constexpr const char* kToken = "1_0123456789abcdef0123456789abcdef";
constexpr const char* kPassword = "test-password";

// Plays the daemon side. A test scripts answers through onCommand; with no script each command is
// acknowledged as "did " plus the line. SocketClient gets it by reference, so it has to outlive
// the client.
struct FakeHost : SocketClient::Host {
  std::function<CommandResult(const std::string&, const Respond&)> onCommand;
  std::vector<std::string> commands;
  // The flag of each outputPending call in order, so a test can check the transitions: one burst
  // that drains leaves {true, false}.
  std::vector<bool> pendingEvents;
  int closedCalls = 0;
  int turnRequests = 0;

  CommandResult handleCommand(const std::string& line, const Respond& respond) override {
    // Recorded before the script runs, so a command whose handler throws is counted too.
    commands.push_back(line);
    if (onCommand) return onCommand(line, respond);
    return CommandReply{true, "did " + line};
  }
  void outputPending(SocketClient&, bool pending) override { pendingEvents.push_back(pending); }
  void needsTurn(SocketClient&) override { ++turnRequests; }
  void clientClosed(SocketClient&) override { ++closedCalls; }
};

// A connected pair on 127.0.0.1: `peer` is the test's end (blocking), the
// other end goes to a SocketClient.
struct Loopback {
  // Kept open by the tests until they want the client to see a close or a reset.
  UniqueFd peer;
  UniqueFd server;

  Loopback() {
    UniqueFd lst(::socket(AF_INET, SOCK_STREAM, 0));
    // The port stays 0 from the braces, so bind picks a free one; getsockname then writes it into
    // `a`, where connect below reads it. Parallel test runs therefore cannot collide on a port.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(lst.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(lst.get(), 1) != 0 ||
        ::getsockname(lst.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("loopback listen");
    }
    peer.reset(::socket(AF_INET, SOCK_STREAM, 0));
    // The kernel completes the handshake into the listen queue, so a blocking connect returns
    // before accept is called and one thread is enough for both ends.
    if (::connect(peer.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      throw std::runtime_error("loopback connect");
    }
    // The listening socket closes when the constructor ends; the accepted connection does not
    // depend on it.
    server.reset(::accept(lst.get(), nullptr, nullptr));
  }
};

// Drives one SocketClient by hand in place of an event loop: write() puts bytes in at the peer,
// pump() gives the client one turn, read() and its variants take the answers out. Everything runs
// on one thread, so a test decides exactly what happens between two steps.
class SocketClientTest : public test::LoggingTest {
 protected:
  void SetUp() override {
    test::LoggingTest::SetUp();
    logging::logger().setLevel(logging::TRACE);
    // Capturing starts before the client exists, so what it logs from its creation on can be
    // searched with logged().
    log = capture();
    Global::token = kToken;
    Global::password = kPassword;
    // Reset for each test, because CommandLoggingAndDelinstance switches it on and the globals
    // outlive the fixture.
    Global::logCommands = false;
    client = SocketClient::create(std::move(pair.server), {"127.0.0.1", 4242}, host);
  }
  void TearDown() override {
    // Drops the client while the host and the logging set up by the base class are still there.
    // After a test that has already reset it, this does nothing.
    client.reset();
    test::LoggingTest::TearDown();
  }

  void write(std::string_view bytes) {
    // MSG_NOSIGNAL turns a write to a closed connection into a failed assertion instead of a
    // SIGPIPE that ends the test program. The assertion leaves only this helper; the test itself
    // goes on.
    ASSERT_EQ(::send(pair.peer.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // One loop turn of the connection: waits until its socket is readable,
  // lets it handle, then ends the turn (its replies go out).
  bool pump() {
    pollfd p{client->fileno(), POLLIN, 0};
    ::poll(&p, 1, 5000);
    // The result is that of handle(): false means the connection has ended. endTurn() runs in that
    // case too, but is skipped if handle() throws.
    bool ok = client->handle();
    client->endTurn();
    return ok;
  }
  // The end of a turn without input (answers given later by a command).
  void endTurn() {
    // A test may have dropped the client already.
    if (client) client->endTurn();
  }
  // Reads exactly n bytes from the peer end (5 s at most), after ending the
  // turn in which they were produced.
  std::string read(std::size_t n) {
    endTurn();
    std::string out;
    // A timeout or a close ends the loop with a short string, so the caller's comparison fails and
    // shows what did arrive. At most the missing bytes are requested, which leaves anything
    // further in the socket for the next read.
    while (out.size() < n) {
      pollfd p{pair.peer.get(), POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) break;
      char buf[65536];
      ssize_t got = ::recv(pair.peer.get(), buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) break;
      out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
  }
  // Reads only as many bytes as expected. Surplus output is not noticed here but shifts the text
  // of the next read.
  std::string readReply(std::string_view expected) { return read(expected.size()); }
  // Whatever one receive gives (5 s at most to wait for it).
  std::string readSome() {
    endTurn();
    pollfd p{pair.peer.get(), POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return {};
    std::string buf(1 << 20, '\0');
    // A single recv on purpose: RepliesOfOneTurnLeaveTogetherInOrder relies on it to show that a
    // turn's replies were sent in one piece. An empty result stands for timeout, close or error.
    ssize_t got = ::recv(pair.peer.get(), buf.data(), buf.size(), 0);
    buf.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return buf;
  }
  // True when the peer has nothing more to read right now.
  bool peerIdle() {
    // Does not end the turn, unlike the reads, so it can show that replies are still held back. A
    // closed connection counts as readable and gives false.
    pollfd p{pair.peer.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }
  bool peerSawClose() {
    pollfd p{pair.peer.get(), POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return false;
    char c;
    // Only an orderly close gives 0 here. An unread reply byte gives 1 and a reset gives -1, so
    // read all expected replies first.
    return ::recv(pair.peer.get(), &c, 1, 0) == 0;
  }

  // The full two-step login: the auth line earns a token, and the codeword made from that token
  // and the password earns the welcome. Both replies are consumed exactly, so a test continues
  // with an empty stream.
  void login() {
    write(handshake::authLine(kToken) + "\n");
    ASSERT_TRUE(pump());
    std::string token = client->token();
    std::string want = " token :" + token + " :sign :ef0123456789\n>OK - token sent\n";
    ASSERT_EQ(readReply(want), want);
    write(handshake::codewordLine(token, kPassword) + "\n");
    ASSERT_TRUE(pump());
    std::string welcome = ">OK - client authorized - welcome\n";
    ASSERT_EQ(readReply(welcome), welcome);
    ASSERT_TRUE(client->authed());
  }
  bool logged(std::string_view text) {
    for (const auto& l : log->lines) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // Members are destroyed in reverse order, so the client goes before the host it refers to. Keep
  // `client` after `host`.
  Loopback pair;
  FakeHost host;
  std::shared_ptr<test::CaptureHandler> log;
  std::shared_ptr<SocketClient> client;
};

TEST_F(SocketClientTest, LoginThenCommandsGoldenBytes) {
  login();
  EXPECT_TRUE(logged("Client (127.0.0.1:4242) succesfully authorized"));
  // After login the token line carries "=".
  write(handshake::authLine(kToken) + "\n");
  ASSERT_TRUE(pump());
  std::string t = " token := :sign :ef0123456789\n>OK - token sent\n";
  EXPECT_EQ(readReply(t), t);

  // Covers the reply forms in one go. The line break in data comes out as a space, ":" and "\" in
  // a dict value get a backslash in front, and an empty acknowledgement is a bare ">OK" without "
  // - ".
  host.onCommand = [](const std::string& line, const Respond& r) -> CommandResult {
    if (line == "fail") return CommandReply{false, "Unknown command \"fail\""};
    r.data("first\nline");
    r.dict({{"id", 5}, {"msg", "a :b\\c"}});
    return CommandReply{true, ""};
  };
  write("status\nfail\n");
  ASSERT_TRUE(pump());
  std::string want =
      " first line\n id :5 :msg :a \\:b\\\\c :\n>OK\n>ERROR - Unknown command \"fail\"\n";
  EXPECT_EQ(readReply(want), want);
  EXPECT_EQ(host.commands, (std::vector<std::string>{"status", "fail"}));
}

TEST_F(SocketClientTest, RefusalsBeforeLoginKeepTheConnection) {
  // Eight lines, six answers: quit and the server command are refused, "auth wrong" is invalid,
  // and so is the right auth line because its CR counts as part of it. The codeword without a
  // value is refused like any unauthorized line, the one with a value is a failed login, and the
  // two empty lines get no answer.
  write("quit\nserver 1: start\nauth wrong\n" + handshake::authLine(kToken) + "\r\n" +
        "codeword: \ncodeword: YQ=\n\n\n");
  ASSERT_TRUE(pump());
  std::string want =
      ">ERROR - client not authorized\n>ERROR - client not authorized\n"
      ">ERROR - invalid auth code\n>ERROR - invalid auth code\n"
      ">ERROR - client not authorized\n>ERROR - incorrect authorization\n";
  EXPECT_EQ(readReply(want), want);
  EXPECT_TRUE(host.commands.empty());
  EXPECT_FALSE(client->closed());
  EXPECT_TRUE(logged("Incorrect authorization from client (127.0.0.1:4242)"));
  login();  // still possible afterwards
}

TEST_F(SocketClientTest, FifthFailedCodewordClosesTheConnection) {
  // Made with the connection's own token but a wrong password, so it is well formed and fails only
  // on the comparison.
  std::string other = handshake::codewordLine(client->token(), "wrong") + "\n";
  for (int i = 1; i <= 4; ++i) {
    write(other);
    ASSERT_TRUE(pump());
    EXPECT_EQ(readReply(">ERROR - incorrect authorization\n"),
              ">ERROR - incorrect authorization\n");
  }
  write(other);
  // The fifth failure ends the connection, yet its error reply still reaches the peer ahead of the
  // close.
  EXPECT_FALSE(pump());
  EXPECT_EQ(readReply(">ERROR - incorrect authorization\n"), ">ERROR - incorrect authorization\n");
  EXPECT_TRUE(peerSawClose());
  EXPECT_TRUE(client->closed());
  EXPECT_EQ(host.closedCalls, 1);
  EXPECT_TRUE(logged("Too many failed logins from client (127.0.0.1:4242)"));
}

TEST_F(SocketClientTest, SplitLineWaitsForItsEnd) {
  login();
  write("sta");
  ASSERT_TRUE(pump());
  EXPECT_TRUE(host.commands.empty());
  // Completes "status\r" and leaves "qu" in the buffer. The next write completes "quit\r" and adds
  // an empty line, which never reaches the host.
  write("tus\r\nqu");
  ASSERT_TRUE(pump());
  write("it\r\n\n");
  ASSERT_TRUE(pump());
  // CR stays part of the line: "quit\r" is a command, not quit.
  EXPECT_EQ(host.commands, (std::vector<std::string>{"status\r", "quit\r"}));
  // The CR echoed by the host's answer goes out as a space, so it cannot disturb the line format.
  std::string want = ">OK - did status \n>OK - did quit \n";
  EXPECT_EQ(readReply(want), want);
}

TEST_F(SocketClientTest, PipelinedLinesWaitForTheDeferredAnswer) {
  login();
  Respond later;
  host.onCommand = [&](const std::string& line, const Respond& r) -> CommandResult {
    if (line == "slow") {
      // Keeps a copy of the responder beyond the handler; returning nullopt tells the connection
      // that the answer comes later.
      later = r;
      return std::nullopt;
    }
    return CommandReply{true, line};
  };
  write("slow\nfast1\n");
  ASSERT_TRUE(pump());
  write("fast2\n");
  ASSERT_TRUE(pump());
  // Both the line received together with "slow" and the one from a later turn are held back, since
  // replies carry no command id and can only be matched by order.
  EXPECT_EQ(host.commands, (std::vector<std::string>{"slow"}));
  EXPECT_TRUE(client->commandPending());
  EXPECT_TRUE(peerIdle());

  later.data("row");
  later.ack("slow done");
  std::string want = " row\n>OK - slow done\n>OK - fast1\n>OK - fast2\n";
  EXPECT_EQ(readReply(want), want);
  EXPECT_EQ(host.commands, (std::vector<std::string>{"slow", "fast1", "fast2"}));

  // The finished command's respond can no longer write anything.
  later.data("late");
  // If either late call wrote something, its text would come ahead of ">OK - fast3" in the read
  // below.
  later.nack("late");
  write("fast3\n");
  ASSERT_TRUE(pump());
  EXPECT_EQ(readReply(">OK - fast3\n"), ">OK - fast3\n");
}

// The replies of one loop turn leave in one send at its end, in the order
// of the commands, a deferred answer included.
TEST_F(SocketClientTest, RepliesOfOneTurnLeaveTogetherInOrder) {
  login();
  Respond later;
  host.onCommand = [&](const std::string& line, const Respond& r) -> CommandResult {
    if (line == "slow") {
      later = r;
      return std::nullopt;
    }
    r.data(line + " row");
    return CommandReply{true, line};
  };
  // For i = 0 this adds the line "c0" and expects " c0 row" followed by ">OK - c0". The 20 lines
  // and "slow" run in a single turn, so kLinesPerTurn has to be at least 21.
  std::string lines, want;
  for (int i = 0; i < 20; ++i) {
    lines += "c" + std::to_string(i) + "\n";
    want += " c" + std::to_string(i) + " row\n>OK - c" + std::to_string(i) + "\n";
  }
  write(lines + "slow\nafter\n");
  pollfd p{client->fileno(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  // The login has already asked for turns, so only the difference counts.
  const int before = host.turnRequests;
  // Called directly instead of through pump(), to look at the state between handling and the end
  // of the turn.
  ASSERT_TRUE(client->handle());
  EXPECT_EQ(host.turnRequests, before + 1) << "one request per turn, however many replies";
  EXPECT_TRUE(peerIdle()) << "nothing is sent before the turn ends";
  ASSERT_TRUE(client->endTurn());
  // One send: a single receive takes everything the turn produced.
  EXPECT_EQ(readSome(), want);
  // The acknowledgement is only queued. Ending the turn inside readSome() sends it together with
  // the answer of "after", which was waiting behind "slow".
  later.ack("slow done");
  EXPECT_TRUE(peerIdle());
  EXPECT_EQ(readSome(), ">OK - slow done\n after row\n>OK - after\n");
}

// A connection runs at most kLinesPerTurn lines per turn; the rest wait (and
// it keeps asking for turns) and run in later turns, in order.
TEST_F(SocketClientTest, AtMostOneShareOfLinesPerTurn) {
  login();
  // Three full shares and a rest of 10. With a share of 100 that is 310 lines, and the totals
  // after the four turns are 100, 200, 300 and 310.
  const int n = 3 * SocketClient::kLinesPerTurn + 10;
  std::string lines, want;
  for (int i = 0; i < n; ++i) {
    lines += "c" + std::to_string(i) + "\n";
    want += ">OK - did c" + std::to_string(i) + "\n";
  }
  write(lines);
  pollfd p{client->fileno(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  ASSERT_TRUE(client->handle());
  const auto share = static_cast<std::size_t>(SocketClient::kLinesPerTurn);
  EXPECT_EQ(host.commands.size(), share);
  EXPECT_TRUE(client->backlogged());
  // Closes the first turn without running more lines; each endTurn() in the loop below then runs
  // one further share.
  ASSERT_TRUE(client->endTurn());  // this turn's share is used up
  EXPECT_EQ(host.commands.size(), share);
  int requests = host.turnRequests;
  ASSERT_TRUE(client->handle());  // waiting lines: nothing more is read or run
  EXPECT_EQ(host.commands.size(), share);
  for (std::size_t turn = 2; turn <= 4; ++turn) {
    ASSERT_TRUE(client->endTurn());
    EXPECT_EQ(host.commands.size(), std::min(turn * share, static_cast<std::size_t>(n)));
  }
  EXPECT_FALSE(client->backlogged());
  // Turns 2 and 3 end with lines left over and ask again; turn 4 runs the last 10 and does not.
  EXPECT_EQ(host.turnRequests, requests + 2) << "asks again while lines wait";
  EXPECT_EQ(read(want.size()), want);
}

// Once a burst of output has drained, the buffer gives its memory back.
TEST_F(SocketClientTest, OutputBufferShrinksAfterABurstDrains) {
  login();
  std::string big(4 * 1024 * 1024, 'z');
  host.onCommand = [&](const std::string&, const Respond& r) -> CommandResult {
    r.data(big);
    return CommandReply{true, "end"};
  };
  // A send buffer far below the burst, so the burst must wait in ours
  // (a loopback socket can otherwise take megabytes at once).
  const int small = 64 * 1024;
  ASSERT_EQ(::setsockopt(client->fileno(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  write("big\n");
  ASSERT_TRUE(pump());
  // The unsent burst is held in memory in full, which is the state the shrinking starts from.
  EXPECT_GE(client->outputCapacity(), big.size());
  std::string want = " " + big + "\n>OK - end\n";
  // The peer reads while the client sends what the socket takes: room for
  // more can come after a read, not only with it.
  std::string got;
  std::string buf(1 << 20, '\0');
  while (got.size() < want.size()) {
    // Writability is polled only while output is pending; otherwise poll would return at once on
    // an idle writable socket and the loop would spin.
    const short out = client->pendingOutput() > 0 ? POLLOUT : 0;
    pollfd p[2] = {{pair.peer.get(), POLLIN, 0}, {client->fileno(), out, 0}};
    ASSERT_GT(::poll(p, 2, 5000), 0) << "stuck after " << got.size() << " bytes";
    if (p[1].revents & POLLOUT) {
      ASSERT_TRUE(client->handleSend());
    }
    if (p[0].revents & POLLIN) {
      const ssize_t n = ::recv(pair.peer.get(), buf.data(), buf.size(), 0);
      ASSERT_GT(n, 0);
      got.append(buf.data(), static_cast<std::size_t>(n));
    }
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(client->pendingOutput(), 0u);
  // A bound rather than an exact size: the buffer may keep up to kKeepCapacity for the next
  // replies.
  EXPECT_LE(client->outputCapacity(), OutputBuffer::kKeepCapacity);
}

TEST_F(SocketClientTest, AnswerGivenBeforeTheHandlerReturnsAndDoubleAnswers) {
  login();
  host.onCommand = [&](const std::string& line, const Respond& r) -> CommandResult {
    if (line == "early") {
      // Answering through the responder and then returning nullopt settles the command at once, so
      // "twice" is not held back behind it.
      r.nack("Server not found (abc)");
      return std::nullopt;
    }
    if (line == "twice") {
      r.ack("first");
      return CommandReply{true, "second"};  // dropped: the command has its answer
    }
    return CommandReply{true, line};
  };
  write("early\ntwice\nnext\n");
  ASSERT_TRUE(pump());
  std::string want = ">ERROR - Server not found (abc)\n>OK - first\n>OK - next\n";
  EXPECT_EQ(readReply(want), want);
  EXPECT_FALSE(client->commandPending());
}

TEST_F(SocketClientTest, QuitAnswersByeAndIgnoresTheRest) {
  login();
  // Both lines arrive together, so "status" is already in the client's hands when quit ends the
  // connection; it must not reach the host.
  write("quit\nstatus\n");
  EXPECT_FALSE(pump());
  EXPECT_EQ(readReply(">OK - bye\n"), ">OK - bye\n");
  EXPECT_TRUE(peerSawClose());
  EXPECT_TRUE(host.commands.empty());
  EXPECT_EQ(host.closedCalls, 1);
  EXPECT_FALSE(client->isValid());
  // Sending on a closed connection reports false instead of failing harder.
  EXPECT_FALSE(client->ack("x"));
}

TEST_F(SocketClientTest, CommandLoggingAndDelinstance) {
  login();
  write("status\ndelinstance 5\n");
  ASSERT_TRUE(pump());
  // Has to be checked before logCommands is switched on, as the captured lines accumulate. With
  // the setting off, delinstance is logged all the same.
  EXPECT_FALSE(logged("Command from (127.0.0.1:4242): status"));
  EXPECT_TRUE(logged("Command from (127.0.0.1:4242): delinstance 5"));
  Global::logCommands = true;
  write("status\n");
  ASSERT_TRUE(pump());
  EXPECT_TRUE(logged("Command from (127.0.0.1:4242): status"));
}

TEST_F(SocketClientTest, OverlongLinesCloseTheConnection) {
  // Before login the limit is small.
  write(std::string(SocketClient::kLimitsBeforeLogin.maxLine + 1, 'a'));
  bool alive = true;
  // One byte over the limit and no line end. The bytes may be taken in over several turns, hence
  // up to ten tries; the loop stops at the first false.
  for (int i = 0; i < 10 && alive; ++i) alive = pump();
  EXPECT_FALSE(alive);
  EXPECT_TRUE(client->closed());
  EXPECT_EQ(host.closedCalls, 1);
  EXPECT_TRUE(logged("too long from client (127.0.0.1:4242), closing"));
}

TEST_F(SocketClientTest, LongLinesAreFineAfterLogin) {
  login();
  std::string cmd(SocketClient::kLimitsBeforeLogin.maxLine * 4, 'x');
  write(cmd + "\n");
  bool alive = true;
  // Stops as soon as the command has arrived, because one more pump() would wait the full 5
  // seconds for input that never comes.
  for (int i = 0; i < 100 && alive && host.commands.empty(); ++i) alive = pump();
  ASSERT_TRUE(alive);
  ASSERT_EQ(host.commands.size(), 1u);
  EXPECT_EQ(host.commands[0], cmd);
}

TEST_F(SocketClientTest, SlowReaderGetsTheRestWhenWritable) {
  login();
  std::string big(8 * 1024 * 1024, 'z');
  host.onCommand = [&](const std::string&, const Respond& r) -> CommandResult {
    r.data(big);
    return CommandReply{true, "end"};
  };
  write("big\n");
  ASSERT_TRUE(pump());
  // The socket could not take it all: the connection asked for writability.
  ASSERT_EQ(host.pendingEvents, std::vector<bool>{true});
  // Precondition for the rest: if the socket had taken all 8 MiB, nothing below would be tested.
  ASSERT_GT(client->pendingOutput(), 0u);
  // Input waits in the socket while output is pending.
  write("after\n");
  // Returns true, since the connection is alive, but leaves "after" unread in the socket.
  EXPECT_TRUE(client->handle());
  EXPECT_EQ(host.commands, (std::vector<std::string>{"big"}));

  std::string want = " " + big + "\n>OK - end\n";
  std::string got;
  while (got.size() < want.size()) {
    std::string part = readSome();
    ASSERT_FALSE(part.empty());
    got += part;
    pollfd p{client->fileno(), POLLOUT, 0};
    // Polls without waiting: if the socket has no room yet, the loop goes back to reading, which
    // is what makes room.
    if (client->pendingOutput() > 0 && ::poll(&p, 1, 0) == 1) {
      ASSERT_TRUE(client->handleSend());
    }
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(client->pendingOutput(), 0u);
  // One call when output began to wait and one when it had drained, none for the partial sends
  // between.
  EXPECT_EQ(host.pendingEvents, (std::vector<bool>{true, false}));
  // Back to the default answer; "after" is read only now that the output is gone.
  host.onCommand = nullptr;
  ASSERT_TRUE(pump());
  EXPECT_EQ(readReply(">OK - did after\n"), ">OK - did after\n");
}

TEST_F(SocketClientTest, PeerResetWhileSendingClosesWithoutSignal) {
  login();
  std::string big(8 * 1024 * 1024, 'z');
  host.onCommand = [&](const std::string&, const Respond& r) -> CommandResult {
    r.data(big);
    return CommandReply{true, "end"};
  };
  write("big\n");
  ASSERT_TRUE(pump());
  ASSERT_GT(client->pendingOutput(), 0u);
  // Reset: close with unread data in the receive queue sends RST.
  linger lg{1, 0};
  ::setsockopt(pair.peer.get(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  // With a linger time of 0 the close resets the connection. Sending on it would raise SIGPIPE and
  // end the test program if the client did not suppress the signal.
  pair.peer.reset();
  bool ok = true;
  for (int i = 0; i < 100 && ok; ++i) {
    pollfd p{client->fileno(), POLLOUT, 0};
    ::poll(&p, 1, 5000);
    ok = client->handleSend();
  }
  EXPECT_FALSE(ok);
  EXPECT_TRUE(client->closed());
  // The rest that could not be sent is dropped along with the connection.
  EXPECT_EQ(client->pendingOutput(), 0u);
  EXPECT_EQ(host.closedCalls, 1);
  EXPECT_TRUE(logged("Exception sending data: "));
  EXPECT_TRUE(logged("Failed to send: \""));
}

TEST_F(SocketClientTest, OutputStaysBoundedWhenThePeerDoesNotRead) {
  // Many refused lines whose answers the peer never reads: the connection
  // stops reading while output is pending, so output stays bounded.
  std::string lines;
  // Each 2-byte line draws the 31-byte refusal ">ERROR - client not authorized", so 2,000 bytes in
  // can cause 31,000 bytes out per round.
  for (int i = 0; i < 1000; ++i) lines += "x\n";
  // The peer sends without blocking, so a round in which the full connection takes no more input
  // simply passes. A client that closes itself also ends the loop.
  for (int round = 0; round < 50 && !client->closed(); ++round) {
    ::send(pair.peer.get(), lines.data(), lines.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    pollfd p{client->fileno(), POLLIN, 0};
    if (::poll(&p, 1, 100) == 1) client->handle();
    client->endTurn();
    ASSERT_LE(client->pendingOutput(), SocketClient::kLimitsBeforeLogin.maxOutput);
  }
}

TEST_F(SocketClientTest, HandlerFailureClosesAndPropagates) {
  login();
  host.onCommand = [](const std::string&, const Respond&) -> CommandResult {
    throw std::runtime_error("boom");
  };
  write("x\ny\n");
  // The exception passes through handle() and pump() to the caller, who can rely on the connection
  // being closed by then.
  EXPECT_THROW(pump(), std::runtime_error);
  EXPECT_TRUE(client->closed());
  EXPECT_EQ(host.closedCalls, 1);
  // "y" was received with "x" but is no longer run.
  EXPECT_EQ(host.commands.size(), 1u);
}

TEST_F(SocketClientTest, PeerCloseEndsTheConnection) {
  login();
  pair.peer.reset();
  EXPECT_FALSE(pump());
  EXPECT_TRUE(client->closed());
  EXPECT_EQ(host.closedCalls, 1);
  // fileno keeps the old number; a second close does nothing.
  EXPECT_GE(client->fileno(), 0);
  client->close();
  // The host hears of the close once, however often close() is called.
  EXPECT_EQ(host.closedCalls, 1);
}

TEST_F(SocketClientTest, LateRespondAfterTheConnectionIsGoneDoesNothing) {
  login();
  Respond later;
  host.onCommand = [&](const std::string&, const Respond& r) -> CommandResult {
    later = r;
    return std::nullopt;
  };
  write("slow\n");
  ASSERT_TRUE(pump());
  // The copied responder outlives the connection here. Its calls must notice that and return, and
  // TearDown meets an empty pointer.
  client.reset();  // the host dropped the connection
  later.ack("nobody listens");
  later.data("nor here");
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

int sockOpt(int fd, int level, int name) {
  // Stays -1 if the option cannot be read, which differs from the 0 and 1 expected of the flags.
  int v = -1;
  socklen_t len = sizeof v;
  ::getsockopt(fd, level, name, &v, &len);
  return v;
}

TEST(SocketClientOptions, NoDelayAndKeepAliveFromTheSettings) {
  struct Case {
    bool keepAlive;
    int idle, interval, count;
  };
  // In turn: switched off, so the numbers are ignored; switched on with zeros, which keep the
  // system's values; all three set; and only the interval set, so idle and count stay as the
  // system has them.
  const Case cases[] = {{false, 30, 5, 4}, {true, 0, 0, 0}, {true, 30, 5, 4}, {true, 0, 7, 0}};
  Global::token = kToken;
  // The settings are global to the process, so they are put back at the end. The checks are
  // EXPECTs, which do not leave the test early and skip that.
  const auto saved = Global::advanced;
  for (const auto& c : cases) {
    Global::advanced.tcpKeepAlive = c.keepAlive;
    Global::advanced.tcpKeepAliveIdle = c.idle;
    Global::advanced.tcpKeepAliveInterval = c.interval;
    Global::advanced.tcpKeepAliveCount = c.count;
    Loopback pair;
    // Noted before the descriptor moves into the client; the number stays valid for the queries
    // below.
    const int fd = pair.server.get();
    // Read before create() changes anything, so the comparison holds whatever the machine's
    // defaults are.
    const int sysIdle = sockOpt(fd, IPPROTO_TCP, TCP_KEEPIDLE);
    const int sysInterval = sockOpt(fd, IPPROTO_TCP, TCP_KEEPINTVL);
    const int sysCount = sockOpt(fd, IPPROTO_TCP, TCP_KEEPCNT);
    FakeHost host;
    auto client = SocketClient::create(std::move(pair.server), {"127.0.0.1", 1}, host);
    EXPECT_EQ(sockOpt(fd, IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(sockOpt(fd, SOL_SOCKET, SO_KEEPALIVE), c.keepAlive ? 1 : 0);
    const bool set = c.keepAlive;
    // For {true, 0, 7, 0} this expects sysIdle, the next check 7 and the last one sysCount.
    EXPECT_EQ(sockOpt(fd, IPPROTO_TCP, TCP_KEEPIDLE), set && c.idle ? c.idle : sysIdle);
    EXPECT_EQ(sockOpt(fd, IPPROTO_TCP, TCP_KEEPINTVL),
              set && c.interval ? c.interval : sysInterval);
    EXPECT_EQ(sockOpt(fd, IPPROTO_TCP, TCP_KEEPCNT), set && c.count ? c.count : sysCount);
    // An accepted socket starts out blocking on Linux, so the flag shows that create() set it.
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  }
  Global::advanced = saved;
}

}  // namespace
}  // namespace kv
