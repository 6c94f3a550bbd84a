// What the daemon core does when its descriptors become ready: servers'
// pipes, descriptors nobody owns, the control port during the shut-down, a
// failing handler, the time stamps. Real pipes and sockets on the main event
// loop; servers are doubles. Each step waits for what the test made ready,
// hands it to the handlers and ends the turn, as the main loop does.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/globals.h"
#include "core/fakeserver.h"
#include "core/minebridge.h"
#include "support/log_capture.h"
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

class Dispatch : public test::LoggingTest {
 protected:
  Dispatch() : bridge("/b", "bin", "data", "servers", "jar", UniqueFd(), false, 750, "") {}
  void SetUp() override {
    test::LoggingTest::SetUp();
    log = capture();
  }
  // The control port listening on a free loopback port.
  int listen() {
    Global::ip = "127.0.0.1";
    Global::port = test::freeLoopbackPort();
    EXPECT_TRUE(bridge.controlServer().listen(ControlServer::setupTcpServer()));
    return Global::port;
  }
  // One wait (nothing may block: every test makes its descriptors ready
  // first), the handlers, the end of the turn.
  void step() {
    bridge.poll(1000);
    bridge.pollHandle();
    bridge.loop().beforeSleep();
  }
  std::shared_ptr<FakeServer> server(int id, const std::function<void()>& onParse = {}) {
    auto s = std::make_shared<FakeServer>(id);
    s->onParse = onParse;
    bridge.registerServer(s);
    return s;
  }
  bool logged(const std::string& line) {
    auto lines = log->lines;
    return std::find(lines.begin(), lines.end(), line + "\n") != lines.end();
  }

  MinecraftBridge bridge;
  std::shared_ptr<test::CaptureHandler> log;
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

TEST_F(Dispatch, ServerOutputIsParsedByItsOwnServer) {
  Pipe p;
  auto s7 = server(7, [&] {
    char c;
    (void)::read(p.r, &c, 1);
  });
  auto s9 = server(9, [&] {
    char c;
    (void)::read(p.r, &c, 1);
  });
  bridge.pollRegister(p.r, 7, false);
  bridge.pollRegister(p.r, 9, false);  // registering again replaces the owner
  EXPECT_EQ(bridge.pollEvents(p.r), POLLIN | POLLPRI);
  p.put();
  step();
  EXPECT_EQ(s7->parses, 0);
  EXPECT_EQ(s9->parses, 1);
  EXPECT_TRUE(bridge.pollWatching(p.r));
}

TEST_F(Dispatch, ConsoleInputIsSentWhileTheServerHasAProcessAndNeverRead) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  auto s = server(7, [&] {
    char c;
    (void)::read(sv[0], &c, 1);
  });
  s->process = true;
  bridge.pollRegister(sv[0], 7, false);
  bridge.pollRegisterOut(sv[0], 7, false);  // the output mask replaces the input mask
  EXPECT_EQ(bridge.pollEvents(sv[0]), POLLOUT);
  ASSERT_EQ(::write(sv[1], "d", 1), 1);
  step();
  EXPECT_EQ(s->sends, 1);
  EXPECT_EQ(s->parses, 0) << "input is not watched while output is";
  bridge.pollRegister(sv[0], 7, false);  // input again
  step();
  EXPECT_EQ(s->parses, 1);
  EXPECT_EQ(s->sends, 1);
  bridge.pollRegisterOut(sv[0], 7, false);
  s->process = false;  // the process is gone: its input is no longer watched
  step();
  EXPECT_EQ(s->sends, 1);
  EXPECT_FALSE(bridge.pollWatching(sv[0]));
  ::close(sv[0]);
  ::close(sv[1]);
}

TEST_F(Dispatch, PipeOfAServerThatLeftTheRegistryIsDroppedWithAWarning) {
  Pipe in, out;
  bridge.pollRegister(in.r, 7, false);
  bridge.pollRegisterOut(out.w, 8, false);
  in.put();
  step();
  EXPECT_FALSE(bridge.pollWatching(in.r));
  EXPECT_FALSE(bridge.pollWatching(out.w));
  EXPECT_TRUE(logged("Server 7 not found for registered FD " + std::to_string(in.r)));
  EXPECT_TRUE(logged("Server 8 not found for registered FD " + std::to_string(out.w)));
}

TEST_F(Dispatch, InputWithHangUpIsStillRead) {
  Pipe p;
  auto s = server(7, [&] {
    char c;
    (void)::read(p.r, &c, 1);
  });
  s->fileno = p.r;
  bridge.pollRegister(p.r, 7, false);
  p.put();
  p.closeWrite();  // POLLIN | POLLHUP
  step();
  EXPECT_EQ(s->parses, 1);
  EXPECT_EQ(s->crashChecks, 0);
}

TEST_F(Dispatch, HangUpAloneOnServerOutputEndsTheCommunication) {
  Pipe p;
  auto s = server(7);
  s->fileno = p.r;
  bridge.pollRegister(p.r, 7, false);
  p.closeWrite();  // POLLHUP without data
  step();
  EXPECT_EQ(s->crashChecks, 1);
  EXPECT_EQ(s->parses, 0);
  EXPECT_FALSE(bridge.pollWatching(p.r));
  EXPECT_TRUE(logged("Communication with instance 7/" + std::to_string(p.r) + " completed"));
  EXPECT_FALSE(logged("Discarding unhandled file descriptor " + std::to_string(p.r)));
}

TEST_F(Dispatch, DescriptorNobodyOwnsIsDroppedAndReportedOnlyOnAnError) {
  Pipe in, out, hup;
  bridge.pollRegister(in.r);
  bridge.pollRegisterOut(out.w);
  bridge.pollRegister(hup.r);
  in.put();
  hup.closeWrite();
  step();
  EXPECT_FALSE(bridge.pollWatching(in.r));
  EXPECT_FALSE(bridge.pollWatching(out.w));
  EXPECT_FALSE(bridge.pollWatching(hup.r));
  EXPECT_FALSE(logged("Discarding unhandled file descriptor " + std::to_string(in.r)));
  EXPECT_FALSE(logged("Discarding unhandled file descriptor " + std::to_string(out.w)));
  EXPECT_TRUE(logged("Discarding unhandled file descriptor " + std::to_string(hup.r)));
  bridge.pollUnregister(in.r);  // twice, and never registered: no effect
  bridge.pollUnregister(4242);
  EXPECT_THROW(bridge.pollRegister(-1, 7), std::invalid_argument);
}

TEST_F(Dispatch, WhileQuittingOnlyServerOutputIsStillServed) {
  int port = listen();
  int client = connectTo(port);
  step();  // accept
  ASSERT_EQ(bridge.controlServer().clientCount(), 1u);
  int connFd = bridge.controlServer().clients()[0]->fileno();
  ASSERT_TRUE(bridge.pollWatching(connFd));

  Pipe out;
  auto s = server(7, [&] {
    char c;
    (void)::read(out.r, &c, 1);
  });
  bridge.pollRegister(out.r, 7, false);
  bridge.quitting = true;
  out.put();
  ASSERT_EQ(::write(client, "auth\n", 5), 5);
  int late = connectTo(port);
  step();
  EXPECT_EQ(s->parses, 1);
  EXPECT_TRUE(bridge.pollWatching(out.r));
  EXPECT_FALSE(bridge.pollWatching(connFd)) << "the connection is no longer watched";
  EXPECT_EQ(bridge.controlServer().clientCount(), 1u) << "but it is not read or removed";
  EXPECT_FALSE(bridge.pollWatching(bridge.controlServer().serverFd()));
  EXPECT_EQ(bridge.controlServer().clientCount(), 1u) << "nobody new is accepted";
  ::close(client);
  ::close(late);
}

TEST_F(Dispatch, ConnectionThatFailsIsRemoved) {
  int port = listen();
  int client = connectTo(port);
  step();  // accept
  ASSERT_EQ(bridge.controlServer().clientCount(), 1u);
  int connFd = bridge.controlServer().clients()[0]->fileno();
  linger lg{1, 0};
  ::setsockopt(client, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  ::close(client);  // reset
  step();
  EXPECT_FALSE(bridge.pollWatching(connFd));
  EXPECT_EQ(bridge.controlServer().clientCount(), 0u);
}

TEST_F(Dispatch, FailingHandlerDoesNotStopTheBatch) {
  Pipe a, b;
  auto s = server(7, [] { throw std::runtime_error("parse failed"); });
  auto t = server(8, [&] {
    char c;
    (void)::read(b.r, &c, 1);
  });
  bridge.pollRegister(a.r, 7, false);
  bridge.pollRegister(b.r, 8, false);
  a.put();
  b.put();
  step();
  EXPECT_EQ(s->parses, 1);
  EXPECT_EQ(t->parses, 1);
  EXPECT_TRUE(bridge.pollWatching(a.r)) << "a failing server keeps its registration";
  EXPECT_TRUE(std::any_of(log->lines.begin(), log->lines.end(), [](const std::string& l) {
    return l.find("parse failed") != std::string::npos;
  }));
}

TEST_F(Dispatch, EveryReadyDescriptorStampsBothClocksBeforeItsHandler) {
  Pipe p;
  double seen = -1;
  std::chrono::steady_clock::time_point seenMono{};
  server(7, [&] {
    seen = Global::fdTime;
    seenMono = Global::fdMonoTime;
    char c;
    (void)::read(p.r, &c, 1);
  });
  bridge.pollRegister(p.r, 7, false);
  Global::fdTime = 0;
  Global::fdMonoTime = {};
  p.put();
  step();
  EXPECT_GT(seen, 1e9);
  EXPECT_NE(seenMono, std::chrono::steady_clock::time_point{});
  Global::fdTime = 5;
  auto w = server(8);
  w->process = true;
  bridge.pollRegisterOut(p.w, 8, false);  // a write event is stamped too
  step();
  EXPECT_EQ(w->sends, 1);
  EXPECT_GT(Global::fdTime, 1e9);
}

TEST_F(Dispatch, FirstDispatchBeforeAnyWaitCallsNoHandler) {
  Pipe p;
  auto s = server(7);
  bridge.pollRegister(p.r, 7, false);
  p.put();
  bridge.pollHandle();
  EXPECT_EQ(s->parses, 0);
  EXPECT_TRUE(bridge.pollWatching(p.r));
}

TEST_F(Dispatch, ACoreThatGoesLeavesNoHandlerOnTheLoop) {
  Pipe p;
  {
    MinecraftBridge other("/b", "bin", "data", "servers", "jar", UniqueFd(), false, 750, "");
    other.pollRegister(p.r, 7, false);
    ASSERT_TRUE(EventLoop::main().watching(p.r));
  }
  EXPECT_FALSE(EventLoop::main().watching(p.r));
}

}  // namespace
}  // namespace kv
