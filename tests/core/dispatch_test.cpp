// Descriptor registration and dispatch of the core: masks, server maps, the
// fixed order of tests in the handlers, and the control port seam. Real
// pipes and socket pairs; servers and the control port are doubles.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <vector>

#include "base/globals.h"
#include "core/fakeserver.h"
#include "core/minebridge.h"
#include "support/process.h"

namespace kv {
namespace {

using test::FakeServer;

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int p[2];
    if (::pipe(p) != 0) throw std::runtime_error("pipe");
    r = p[0];
    w = p[1];
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
  void put() { ASSERT_EQ(::write(w, "x", 1), 1); }
  void closeWrite() {
    ::close(w);
    w = -1;
  }
};

struct Dispatch : ::testing::Test {
  Dispatch() : bridge("/b", "bin", "data", "servers", "jar", UniqueFd(), false, 750, "") {
    bridge.setupPolling();
  }
  // The control port listening on a free loopback port.
  int listen() {
    Global::ip = "127.0.0.1";
    Global::port = test::freeLoopbackPort();
    EXPECT_TRUE(bridge.controlServer().listen(ControlServer::setupTcpServer()));
    return Global::port;
  }
  // One wait (nothing may block: every test makes its descriptors ready
  // first) followed by the dispatch.
  void turn() {
    bridge.poll(1000);
    bridge.pollHandle();
  }
  MinecraftBridge bridge;
};

// A connected loopback client socket.
int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    throw std::runtime_error("connect");
  return fd;
}

TEST_F(Dispatch, RegisteringTwiceKeepsOneEntryAndTheLaterId) {
  Pipe p;
  bridge.pollRegister(p.r, 7, false);
  bridge.pollRegister(p.r, 9, false);
  EXPECT_EQ(bridge.pollEvents(p.r), POLLIN | POLLPRI);
  EXPECT_EQ(bridge.kvFdInServers.at(p.r), 9);
  bridge.pollRegister(p.r);  // id 0 leaves the map alone
  bridge.pollRegister(p.r, 0);
  EXPECT_EQ(bridge.kvFdInServers.at(p.r), 9);
}

TEST_F(Dispatch, OutputRegistrationReplacesInputMaskAndKeepsMapsApart) {
  Pipe p;
  bridge.pollRegister(p.w, 7, false);
  bridge.pollRegisterOut(p.w, 7, false);
  EXPECT_EQ(bridge.pollEvents(p.w), POLLOUT);
  EXPECT_EQ(bridge.kvFdInServers.at(p.w), 7);  // the input entry stays
  EXPECT_EQ(bridge.kvFdOutServers.at(p.w), 7);
  bridge.pollUnregister(p.w);
  EXPECT_FALSE(bridge.pollWatching(p.w));
  EXPECT_FALSE(bridge.kvFdInServers.count(p.w));
  EXPECT_FALSE(bridge.kvFdOutServers.count(p.w));
  bridge.pollUnregister(p.w);  // twice, and never registered: no effect
  bridge.pollUnregister(4242);
}

TEST_F(Dispatch, NegativeDescriptorFailsTheRegistrationAndTouchesNoMap) {
  EXPECT_THROW(bridge.pollRegister(-1, 7), std::invalid_argument);
  EXPECT_TRUE(bridge.kvFdInServers.empty());
}

TEST_F(Dispatch, DescriptorWatchedForOutputReportsNoInput) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  auto s = std::make_shared<FakeServer>(7);
  s->process = true;
  s->onParse = [&] {
    char c;
    (void)::read(sv[0], &c, 1);
  };
  bridge.registerServer(s);
  bridge.pollRegisterOut(sv[0], 7, false);
  ASSERT_EQ(::write(sv[1], "d", 1), 1);
  turn();
  EXPECT_EQ(s->sends, 1);
  EXPECT_EQ(s->parses, 0) << "input is not watched while output is";
  bridge.pollRegister(sv[0], 7, false);  // input again
  turn();
  EXPECT_EQ(s->parses, 1);
  EXPECT_EQ(s->sends, 1);
  ::close(sv[0]);
  ::close(sv[1]);
}

TEST_F(Dispatch, ServerOutputIsParsed) {
  Pipe p;
  auto s = std::make_shared<FakeServer>(7);
  bool drained = false;
  s->onParse = [&] {
    char c;
    drained = ::read(p.r, &c, 1) == 1;
  };
  bridge.registerServer(s);
  bridge.pollRegister(p.r, 7, false);
  p.put();
  turn();
  EXPECT_EQ(s->parses, 1);
  EXPECT_TRUE(drained);
  EXPECT_TRUE(bridge.pollWatching(p.r));
}

TEST_F(Dispatch, OutputOfServerThatLeftTheRegistryIsUnregistered) {
  Pipe p;
  bridge.pollRegister(p.r, 7, false);
  p.put();
  turn();
  EXPECT_FALSE(bridge.pollWatching(p.r));
  EXPECT_FALSE(bridge.kvFdInServers.count(p.r));
}

TEST_F(Dispatch, ServerInputIsDrainedOnlyWhileItHasAProcess) {
  Pipe a, b;
  auto s = std::make_shared<FakeServer>(7);
  s->process = true;
  bridge.registerServer(s);
  bridge.pollRegisterOut(a.w, 7, false);
  turn();
  EXPECT_EQ(s->sends, 1);
  EXPECT_TRUE(bridge.pollWatching(a.w));
  s->process = false;
  turn();
  EXPECT_EQ(s->sends, 1);
  EXPECT_FALSE(bridge.pollWatching(a.w));
  // And one whose server is gone.
  bridge.pollRegisterOut(b.w, 8, false);
  turn();
  EXPECT_FALSE(bridge.pollWatching(b.w));
  EXPECT_FALSE(bridge.kvFdOutServers.count(b.w));
}

TEST_F(Dispatch, WhileQuittingOnlyServerOutputIsStillServed) {
  int port = listen();
  int client = connectTo(port);
  turn();  // accept
  ASSERT_EQ(bridge.controlServer().clientCount(), 1u);
  int connFd = bridge.controlServer().clients()[0]->fileno();
  ASSERT_TRUE(bridge.pollWatching(connFd));

  Pipe server;
  auto s = std::make_shared<FakeServer>(7);
  s->onParse = [&] {
    char c;
    (void)::read(server.r, &c, 1);
  };
  bridge.registerServer(s);
  bridge.pollRegister(server.r, 7, false);
  bridge.quitting = true;
  server.put();
  ASSERT_EQ(::write(client, "auth\n", 5), 5);
  int late = connectTo(port);
  turn();
  EXPECT_EQ(s->parses, 1);
  EXPECT_TRUE(bridge.pollWatching(server.r));
  EXPECT_FALSE(bridge.pollWatching(connFd)) << "the connection is dropped from the poller";
  EXPECT_EQ(bridge.controlServer().clientCount(), 1u) << "but it is not read or removed";
  EXPECT_FALSE(bridge.pollWatching(bridge.controlServer().serverFd()));
  ::close(client);
  ::close(late);
}

TEST_F(Dispatch, UnclaimedReadableOrWritableDescriptorIsDroppedQuietly) {
  Pipe in, out;
  bridge.pollRegister(in.r);
  bridge.pollRegisterOut(out.w);
  in.put();
  turn();
  EXPECT_FALSE(bridge.pollWatching(in.r));
  EXPECT_FALSE(bridge.pollWatching(out.w));
}

TEST_F(Dispatch, InputWithHangUpGoesToTheReadHandler) {
  Pipe p;
  auto s = std::make_shared<FakeServer>(7);
  s->fileno = p.r;
  s->onParse = [&] {
    char c;
    (void)::read(p.r, &c, 1);
  };
  bridge.registerServer(s);
  bridge.pollRegister(p.r, 7, false);
  p.put();
  p.closeWrite();  // POLLIN | POLLHUP
  turn();
  EXPECT_EQ(s->parses, 1);
  EXPECT_EQ(s->crashChecks, 0);
}

TEST_F(Dispatch, HangUpAloneOnServerOutputRunsItsCrashCheck) {
  Pipe p;
  auto s = std::make_shared<FakeServer>(7);
  s->fileno = p.r;
  bridge.registerServer(s);
  bridge.pollRegister(p.r, 7, false);
  p.closeWrite();  // POLLHUP without data
  turn();
  EXPECT_EQ(s->crashChecks, 1);
  EXPECT_EQ(s->parses, 0);
  EXPECT_FALSE(bridge.pollWatching(p.r));
  EXPECT_FALSE(bridge.kvFdInServers.count(p.r));
}

TEST_F(Dispatch, ErrorOnConnectionOrUnknownDescriptorUnregistersIt) {
  int port = listen();
  int client = connectTo(port);
  turn();  // accept
  ASSERT_EQ(bridge.controlServer().clientCount(), 1u);
  int connFd = bridge.controlServer().clients()[0]->fileno();
  Pipe other;
  bridge.pollRegister(other.r);
  other.closeWrite();
  ::shutdown(client, SHUT_RDWR);
  ::close(client);
  turn();
  turn();
  EXPECT_FALSE(bridge.pollWatching(other.r));
  EXPECT_FALSE(bridge.pollWatching(connFd));
  EXPECT_EQ(bridge.controlServer().clientCount(), 0u);
}

TEST_F(Dispatch, FailingHandlerDoesNotStopTheBatch) {
  Pipe a, b;
  auto s = std::make_shared<FakeServer>(7);
  s->onParse = [] { throw std::runtime_error("parse failed"); };
  auto t = std::make_shared<FakeServer>(8);
  t->onParse = [&] {
    char c;
    (void)::read(b.r, &c, 1);
  };
  bridge.registerServer(s);
  bridge.registerServer(t);
  bridge.pollRegister(a.r, 7, false);
  bridge.pollRegister(b.r, 8, false);
  a.put();
  b.put();
  turn();
  EXPECT_EQ(s->parses, 1);
  EXPECT_EQ(t->parses, 1);
  EXPECT_TRUE(bridge.pollWatching(a.r)) << "a failing server keeps its registration";
}

TEST_F(Dispatch, EveryReadEventStampsBothClocks) {
  Pipe p;
  bridge.pollRegister(p.r);
  Global::fdTime = 0;
  Global::fdMonoTime = {};
  p.put();
  turn();
  EXPECT_GT(Global::fdTime, 1e9);
  EXPECT_NE(Global::fdMonoTime, std::chrono::steady_clock::time_point{});
  Global::fdTime = 5;
  bridge.pollRegisterOut(p.w);  // a write event leaves it alone
  turn();
  EXPECT_EQ(Global::fdTime, 5);
}

TEST_F(Dispatch, FirstDispatchAfterSetUpCallsNoHandler) {
  Pipe p;
  bridge.pollRegister(p.r);
  p.put();
  bridge.pollHandle();
  EXPECT_TRUE(bridge.pollWatching(p.r));
}

}  // namespace
}  // namespace kv
