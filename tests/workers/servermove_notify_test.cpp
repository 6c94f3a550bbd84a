// Daemon notifications against a scripted peer: every way the peer can
// refuse or fail, the bytes on the wire, and the line reader.

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

// Scripts name only the fields they change.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "support/process.h"
#include "workers/servermove.h"
#include "workers/servermove_support.h"

namespace kv::test {
namespace {

using servermove::notifyDaemon;
using servermove::readLine;

class MoveNotify : public MoveTest {
 protected:
  void SetUp() override {
    MoveTest::SetUp();
    exec(
        "insert into `move_status` (`server_id`,`src_dmn`,`dst_dmn`,`status`,`message`) values "
        "(7,1,2,'started','')");
  }
};

struct NotifyCase {
  const char* name;
  PeerScript script;
  std::string peerPassword;  // empty: the daemon's
  bool ok;
  std::string message;  // the move row's message afterwards
};

TEST_F(MoveNotify, EachAnswerOfThePeerGivesItsOutcome) {
  const std::string bad = "fedcba9876543210fedcba9876543210";
  const std::vector<NotifyCase> cases = {
      {"closes at once",
       {.closeAtOnce = true},
       "",
       false,
       "Failed to receive authentication token from remote daemon! ()"},
      {"invalid auth code",
       {.authReply = std::string(">ERROR - invalid auth code\n")},
       "",
       false,
       "Failed to receive authentication token from remote daemon! (>ERROR - invalid auth "
       "code\n)"},
      {"wrong sign",
       {.sign = bad.substr(0, 12)},
       "",
       false,
       "Remote daemon failed to authenticate itself!"},
      {"other password",
       {},
       "another-secret",
       false,
       "Failed to authenticate with remote daemon! (>ERROR - incorrect authorization\n)"},
      {"unknown command",
       {.answer = ">ERROR - Unknown command \"initialize 7\"\n"},
       "",
       false,
       "Failed to notify remote daemon about server move! (>ERROR - Unknown command "
       "\"initialize 7\"\n)"},
      {"data line",
       {.answer = " key :value :\n>OK\n"},
       "",
       false,
       "Failed to notify remote daemon about server move! ( key :value :\n)"},
      {"ok with text", {.answer = ">OK - x\n"}, "", true, ""},
      {"ok without text", {.answer = ">OK\n"}, "", true, ""},
  };
  for (const NotifyCase& c : cases) {
    SCOPED_TRACE(c.name);
    exec("update `move_status` set `status`='started', `message`=''");
    ScriptedPeer peer(peerToken(), c.peerPassword.empty() ? "move-secret" : c.peerPassword,
                      c.script);
    const bool ok =
        notifyDaemon(Global::db.get(), 7, "127.0.0.1", peer.port(), peerToken(), "initialize 7\n");
    peer.finish();
    EXPECT_EQ(ok, c.ok);
    const auto [status, message] = moveRow(7);
    EXPECT_EQ(status, c.ok ? "notifying" : "error");
    EXPECT_EQ(message, c.message);
    if (!c.ok) {
      EXPECT_TRUE(log->contains("[Servermove 7] " + c.message)) << c.message;
    }
    // No part of the peer's token in any message.
    EXPECT_EQ(message.find(handshake::tokenSign(peerToken())), std::string::npos);
    EXPECT_EQ(message.find(bad.substr(0, 12)), std::string::npos);
  }
}

TEST_F(MoveNotify, TheWireCarriesAuthCodewordAndCommandLine) {
  ScriptedPeer peer(peerToken(), "move-secret", PeerScript{.answer = ">OK - Server initialized\n"});
  ASSERT_TRUE(
      notifyDaemon(Global::db.get(), 7, "127.0.0.1", peer.port(), peerToken(), "initialize 7\n"));
  peer.finish();
  EXPECT_EQ(peer.authLine, handshake::authLine(peerToken()) + "\n");
  // "codeword: ", 56 base64 characters, LF, and the empty line.
  EXPECT_EQ(peer.codewordBytes.size(), 68u) << peer.codewordBytes;
  EXPECT_EQ(peer.codewordBytes.substr(66), "\n\n");
  EXPECT_TRUE(peer.codewordAccepted);
  EXPECT_EQ(peer.commands, std::vector<std::string>{"initialize 7\n"});
  EXPECT_TRUE(log->contains("[Servermove 7] Connecting to remote daemon for notification"));
  EXPECT_TRUE(log->contains("[Servermove 7] Authentication complete."));
}

TEST_F(MoveNotify, APortNobodyListensOnFailsToConnect) {
  const int port = freeLoopbackPort();
  EXPECT_FALSE(notifyDaemon(Global::db.get(), 7, "127.0.0.1", port, peerToken(), "x\n"));
  const auto [status, message] = moveRow(7);
  EXPECT_EQ(status, "error");
  EXPECT_EQ(message, "Failed to connect to remote daemon! (Connection refused)");
}

TEST_F(MoveNotify, WithoutADatabaseNothingIsWritten) {
  ScriptedPeer peer(peerToken(), "move-secret", PeerScript{.closeAtOnce = true});
  EXPECT_FALSE(notifyDaemon(nullptr, 7, "127.0.0.1", peer.port(), peerToken(), "x\n"));
  peer.finish();
  EXPECT_EQ(moveRow(7), std::make_pair(std::string("started"), std::string("")));
  EXPECT_TRUE(log->contains("[Servermove 7] Failed to receive authentication token"));
}

TEST_F(MoveNotify, NoMoveRowNoWriteNoError) {
  exec("delete from `move_status`");
  ScriptedPeer peer(peerToken(), "move-secret", PeerScript{.closeAtOnce = true});
  EXPECT_FALSE(notifyDaemon(Global::db.get(), 7, "127.0.0.1", peer.port(), peerToken(), "x\n"));
  peer.finish();
  EXPECT_EQ(count("select count(*) from `move_status`"), 0);
}

// The line reader on one end of a socket pair.
struct Pair {
  int a = -1, b = -1;
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    a = fds[0];
    b = fds[1];
  }
  ~Pair() {
    if (a >= 0) ::close(a);
    if (b >= 0) ::close(b);
  }
  void put(const std::string& s) { ASSERT_EQ(::write(b, s.data(), s.size()), (ssize_t)s.size()); }
  void closeWriter() {
    ::close(b);
    b = -1;
  }
};

TEST(MoveReadLine, StopsAtTheLineFeedTheEndOrTheBound) {
  {
    Pair p;
    p.put("abc");
    p.closeWriter();
    EXPECT_EQ(readLine(p.a), "abc");
    EXPECT_EQ(readLine(p.a), "");
  }
  {
    Pair p;
    p.put("line\nmore");
    EXPECT_EQ(readLine(p.a), "line\n");
    char buf[16];
    EXPECT_EQ(::recv(p.a, buf, sizeof buf, 0), 4);  // nothing behind the LF was taken
  }
  {
    Pair p;
    p.put(std::string(5000, 'x'));
    EXPECT_EQ(readLine(p.a), std::string(servermove::kMaxLine, 'x'));
  }
}

}  // namespace
}  // namespace kv::test
