// The control port over real loopback sockets: an EventLoop on its own
// thread plays the daemon's main loop (every ControlServer call runs there),
// and the test talks to it with blocking protocol clients.

#include "core/control_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "base/eventloop.h"
#include "base/globals.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/protocol_client.h"
#include "support/wait.h"

namespace kv {
namespace {

constexpr const char* kToken = "1_0123456789abcdef0123456789abcdef";
constexpr const char* kPassword = "net-test";

class ControlServerTest : public test::LoggingTest {
 protected:
  void SetUp() override {
    test::LoggingTest::SetUp();
    logging::logger().setLevel(logging::TRACE);
    log = capture();
    Global::token = kToken;
    Global::password = kPassword;
    Global::ip = "127.0.0.1";
    Global::port = test::freeLoopbackPort();
    Global::allowedIps = std::nullopt;
    Global::maxConnections = 500;
    Global::maxClientConnections = 50;
    Global::maxServerErrors = 3;
    ASSERT_EQ(::pipe(wake_), 0);
    loop.watch(wake_[0], EventLoop::kIn, [this](int fd, short) {
      char buf[64];
      (void)!::read(fd, buf, sizeof buf);
      // The loop dispatches before it sleeps: a job whose wake-up byte this
      // read took must run now, not after the next wait.
      runPosted();
    });
    ControlServer::Env env;
    env.handleCommand = [this](const std::string& line, const Respond& r) -> CommandResult {
      commands.push_back(line);
      if (line == "later") {
        later.push_back(r);
        return std::nullopt;
      }
      if (line == "boom") throw std::runtime_error("handler failure");
      if (line == "big") r.data(std::string(8 << 20, 'b'));
      if (onCommand) onCommand(line);
      return CommandReply{true, "ran " + line};
    };
    env.loop = &loop;
    env.inputPaused = [this] { return paused; };
    env.runLater = [this](int ms, std::function<void()> fn) {
      auto cancelled = std::make_shared<bool>(false);
      scheduled.push_back({ms, std::move(fn), cancelled});
      return std::function<void()>([cancelled] { *cancelled = true; });
    };
    loop.setFailureHandler([this] { ++failures; });
    port = std::make_unique<ControlServer>(std::move(env));
    UniqueFd sock = ControlServer::setupTcpServer();
    ASSERT_TRUE(sock);
    ASSERT_TRUE(port->listen(std::move(sock)));
    thread = std::thread([this] {
      while (!stop) {
        loop.runOnce(1000);
        runPosted();
      }
    });
  }

  void TearDown() override {
    call([this] {
      port->closeConnections();
      port.reset();
      stop = true;  // the loop thread ends after this turn
    });
    (void)!::write(wake_[1], "x", 1);  // end the turn's wait
    thread.join();
    ::close(wake_[0]);
    ::close(wake_[1]);
    test::LoggingTest::TearDown();
  }

  // Runs the queued jobs (loop thread).
  void runPosted() {
    std::deque<std::function<void()>> jobs;
    {
      std::lock_guard g(mu);
      jobs.swap(posted);
    }
    for (auto& job : jobs) job();
  }

  // Queues f to run on the loop thread, without waiting for it.
  void post(std::function<void()> f) {
    {
      std::lock_guard g(mu);
      posted.push_back(std::move(f));
    }
    (void)!::write(wake_[1], "x", 1);
  }

  // Runs f on the loop thread and returns its result.
  template <class F>
  auto call(F f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    {
      std::lock_guard g(mu);
      posted.emplace_back([&task] { task(); });
    }
    (void)!::write(wake_[1], "x", 1);
    return result.get();
  }

  bool logged(const std::string& text) { return loggedTimes(text) > 0; }
  int loggedTimes(const std::string& text) {
    std::lock_guard g(log->mu);
    int n = 0;
    for (const auto& l : log->lines) {
      if (l.find(text) != std::string::npos) ++n;
    }
    return n;
  }
  // Runs the scheduled functions of `ms` that are not cancelled (on the
  // loop thread); returns how many ran.
  std::size_t fireScheduled(int ms) {
    return call([this, ms] {
      std::vector<std::function<void()>> due;
      for (const auto& s : scheduled) {
        if (s.ms == ms && !*s.cancelled) due.push_back(s.fn);
      }
      for (auto& s : scheduled) {
        if (s.ms == ms) *s.cancelled = true;
      }
      for (auto& fn : due) fn();
      return due.size();
    });
  }
  // The monotonic clock of the login brake, moved by the test.
  void freezeClock() {
    call([this] { loop.timerQueue().setClock({[this] { return clockNow.load(); }, {}}); });
  }
  std::atomic<double> clockNow{1000.0};
  std::unique_ptr<test::ProtocolClient> connect(const std::string& source = {}) {
    return std::make_unique<test::ProtocolClient>(Global::port, source);
  }
  std::string peer(const std::string& host, const test::ProtocolClient& c) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(c.fd(), reinterpret_cast<sockaddr*>(&a), &len);
    return "(" + host + ":" + std::to_string(ntohs(a.sin_port)) + ")";
  }
  std::map<std::string, int> counter() {
    return call([this] { return port->clientCounter(); });
  }
  std::size_t clientCount() {
    return call([this] { return port->clientCount(); });
  }

  struct Scheduled {
    int ms;
    std::function<void()> fn;
    std::shared_ptr<bool> cancelled;
  };

  EventLoop loop;
  std::unique_ptr<ControlServer> port;
  std::vector<std::string> commands;
  std::function<void(const std::string&)> onCommand;  // runs on the loop thread
  bool paused = false;
  std::vector<Respond> later;
  std::vector<Scheduled> scheduled;
  int failures = 0;
  std::shared_ptr<test::CaptureHandler> log;

 private:
  int wake_[2] = {-1, -1};
  std::thread thread;
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::deque<std::function<void()>> posted;
};

TEST_F(ControlServerTest, AdmittedClientLogsInAndRunsCommands) {
  auto c = connect();
  ASSERT_TRUE(c->login(kToken, kPassword));
  EXPECT_TRUE(logged("New client connected " + peer("127.0.0.1", *c)));
  auto a = c->command("status");
  EXPECT_EQ(a.status, ">OK - ran status");
  EXPECT_EQ(counter(), (std::map<std::string, int>{{"127.0.0.1", 1}}));
  a = c->command("quit");
  EXPECT_EQ(a.status, ">OK - bye");
  EXPECT_TRUE(c->waitClosed());
  EXPECT_EQ(clientCount(), 0u);
  EXPECT_TRUE(counter().empty());
}

TEST_F(ControlServerTest, AllowedNetworks) {
  struct Case {
    std::optional<std::vector<std::string>> nets;
    bool admitted;
  };
  const Case cases[] = {
      {std::nullopt, true},
      {std::vector<std::string>{}, false},  // a list without valid entries admits nobody
      {std::vector<std::string>{"127.0.0.2"}, true},
      {std::vector<std::string>{"127.0.0.3/32"}, false},
      {std::vector<std::string>{"10.0.0.0/8", "192.168.0.0/16", "127.0.0.0/30"}, true},
      {std::vector<std::string>{"::1", "::/0"}, false},  // IPv6 only: an IPv4 peer is outside
      {std::vector<std::string>{"::/0", "127.0.0.0/8"}, true},
  };
  std::vector<std::unique_ptr<test::ProtocolClient>> open;
  for (const auto& c : cases) {
    std::optional<IpList> list;
    if (c.nets) {
      list.emplace();
      for (const auto& n : *c.nets) list->push_back(*IpNetwork::parse(n));
    }
    call([&] { Global::allowedIps = list; });
    auto client = connect("127.0.0.2");
    std::string who = peer("127.0.0.2", *client);
    if (c.admitted) {
      EXPECT_TRUE(client->login(kToken, kPassword)) << who;
      EXPECT_FALSE(logged("Denied daemon access for client " + who));
      open.push_back(std::move(client));
    } else {
      EXPECT_TRUE(client->waitClosed()) << who;
      EXPECT_EQ(client->pending(), "");  // no reply on the wire
      EXPECT_TRUE(logged("Denied daemon access for client " + who));
    }
  }
  EXPECT_EQ(counter(), (std::map<std::string, int>{{"127.0.0.2", 4}}));
}

TEST_F(ControlServerTest, TotalLimitAndCheckOrder) {
  call([] { Global::maxConnections = 2; });
  auto a = connect("127.0.0.2");
  auto b = connect("127.0.0.3");
  ASSERT_TRUE(a->login(kToken, kPassword));
  ASSERT_TRUE(b->login(kToken, kPassword));
  auto c = connect("127.0.0.4");
  EXPECT_TRUE(c->waitClosed());
  EXPECT_TRUE(logged("Maximum number of connections (2) reached, refusing client " +
                     peer("127.0.0.4", *c)));
  // A peer outside the allowed networks gets only the network warning.
  call([] { Global::allowedIps = IpList{*IpNetwork::parse("127.0.0.2")}; });
  auto d = connect("127.0.0.5");
  EXPECT_TRUE(d->waitClosed());
  EXPECT_TRUE(logged("Denied daemon access for client " + peer("127.0.0.5", *d)));
  EXPECT_FALSE(logged("refusing client " + peer("127.0.0.5", *d)));
  call([] { Global::allowedIps = std::nullopt; });
  // After one leaves, a new one gets in.
  a.reset();
  while (clientCount() != 1) std::this_thread::yield();
  auto e = connect("127.0.0.4");
  EXPECT_TRUE(e->login(kToken, kPassword));
}

TEST_F(ControlServerTest, PerAddressLimitAndCounting) {
  call([] { Global::maxClientConnections = 2; });
  auto a1 = connect("127.0.0.2");
  auto a2 = connect("127.0.0.2");
  ASSERT_TRUE(a1->login(kToken, kPassword));
  ASSERT_TRUE(a2->login(kToken, kPassword));
  auto a3 = connect("127.0.0.2");
  EXPECT_TRUE(a3->waitClosed());
  EXPECT_TRUE(logged("Maximum number of client connections (2) reached for this client " +
                     peer("127.0.0.2", *a3) + ", refusing"));
  auto b = connect("127.0.0.3");
  ASSERT_TRUE(b->login(kToken, kPassword));
  EXPECT_EQ(counter(), (std::map<std::string, int>{{"127.0.0.2", 2}, {"127.0.0.3", 1}}));

  a1->command("quit");
  ASSERT_TRUE(a1->waitClosed());
  EXPECT_EQ(counter(), (std::map<std::string, int>{{"127.0.0.2", 1}, {"127.0.0.3", 1}}));
  auto a4 = connect("127.0.0.2");
  EXPECT_TRUE(a4->login(kToken, kPassword));
  b->command("quit");
  ASSERT_TRUE(b->waitClosed());
  EXPECT_EQ(counter(), (std::map<std::string, int>{{"127.0.0.2", 2}}));

  // Without a per-address limit nothing is counted.
  call([] { Global::maxClientConnections = 0; });
  auto c = connect("127.0.0.3");
  ASSERT_TRUE(c->login(kToken, kPassword));
  EXPECT_EQ(counter(), (std::map<std::string, int>{{"127.0.0.2", 2}}));
}

TEST_F(ControlServerTest, RemoveClientTwiceIsRefused) {
  auto c = connect();
  ASSERT_TRUE(c->login(kToken, kPassword));
  call([this] {
    auto client = port->clients().at(0);
    port->removeClient(client);
    EXPECT_THROW(port->removeClient(client), std::logic_error);
    EXPECT_FALSE(loop.watching(client->fileno()));
  });
  EXPECT_TRUE(c->waitClosed());
  EXPECT_TRUE(counter().empty());
}

TEST_F(ControlServerTest, ClientClosedBySendFailureIsForgottenAtOnce) {
  auto c = connect();
  ASSERT_TRUE(c->login(kToken, kPassword));
  ASSERT_TRUE(c->write("later\n"));
  while (call([this] { return later.size(); }) == 0) std::this_thread::yield();
  int fd = call([this] { return port->clients().at(0)->fileno(); });
  // The peer resets; the late answer's send (at the end of the loop turn)
  // fails outside any descriptor report, and the connection is gone from
  // the set and the poller at once.
  linger lg{1, 0};
  ::setsockopt(c->fd(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  c.reset();
  call([&] {
    // Within one job: the loop cannot report the reset in between.
    for (int i = 0; i < 100 && port->clientCount() > 0; ++i) {
      later.at(0).data(std::string(1 << 16, 'x'));
      loop.beforeSleep();  // the end of the turn sends
      ::usleep(1000);      // pacing between two sends
    }
    EXPECT_EQ(port->clientCount(), 0u);
    EXPECT_FALSE(loop.watching(fd));
  });
  // A new connection that may reuse the number works normally.
  auto d = connect();
  EXPECT_TRUE(d->login(kToken, kPassword));
  EXPECT_EQ(d->command("status").status, ">OK - ran status");
}

TEST_F(ControlServerTest, SlowReaderAndPeerResetLeaveTheLoopRunning) {
  auto slow = connect();
  ASSERT_TRUE(slow->login(kToken, kPassword));
  ASSERT_TRUE(slow->write("big\nstatus\n"));
  auto other = connect();
  ASSERT_TRUE(other->login(kToken, kPassword));
  EXPECT_EQ(other->command("ping").status, ">OK - ran ping");  // loop not blocked
  auto big = slow->readAnswer();
  ASSERT_EQ(big.data.size(), 1u);
  EXPECT_EQ(big.data[0].size(), (8u << 20) + 1);
  EXPECT_EQ(big.status, ">OK - ran big");
  EXPECT_EQ(slow->readAnswer().status, ">OK - ran status");

  auto reset = connect();
  ASSERT_TRUE(reset->login(kToken, kPassword));
  ASSERT_TRUE(reset->write("big\n"));
  linger lg{1, 0};
  ::setsockopt(reset->fd(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  reset.reset();
  while (clientCount() != 2) std::this_thread::yield();
  EXPECT_EQ(other->command("ping").status, ">OK - ran ping");
}

TEST_F(ControlServerTest, HandlerFailureDropsOnlyThatConnection) {
  auto c = connect();
  auto d = connect();
  ASSERT_TRUE(c->login(kToken, kPassword));
  ASSERT_TRUE(d->login(kToken, kPassword));
  ASSERT_TRUE(c->write("boom\n"));
  EXPECT_TRUE(c->waitClosed());
  EXPECT_EQ(call([this] { return failures; }), 1);
  EXPECT_EQ(d->command("status").status, ">OK - ran status");
}

TEST_F(ControlServerTest, OversizeLineClosesOnlyThatConnection) {
  auto c = connect();
  auto d = connect();
  ASSERT_TRUE(d->login(kToken, kPassword));
  c->write(std::string(SocketClient::kLimitsBeforeLogin.maxLine + 100, 'a'));
  EXPECT_TRUE(c->waitClosed());
  EXPECT_TRUE(logged("too long from client " + peer("127.0.0.1", *c) + ", closing"));
  EXPECT_EQ(d->command("status").status, ">OK - ran status");
}

TEST_F(ControlServerTest, ServerSocketErrorsReplaceTheSocketAtTheLimit) {
  int oldFd = call([this] { return port->serverFd(); });
  for (int i = 1; i <= 2; ++i) {
    call([&] { EXPECT_TRUE(port->handleListenerError(oldFd)); });
    EXPECT_TRUE(logged("Error in server socket (" + std::to_string(oldFd) + "): 0, " +
                       std::to_string(i) + "/3"));
    EXPECT_EQ(call([this] { return port->serverErrors(); }), i);
  }
  call([&] { EXPECT_TRUE(port->handleListenerError(oldFd)); });
  EXPECT_TRUE(logged("0, 3/3"));
  EXPECT_EQ(call([this] { return port->serverErrors(); }), 0);
  EXPECT_TRUE(call([this] { return port->hasServer(); }));
  EXPECT_EQ(call([this] { return scheduled.size(); }), 0u);
  auto c = connect();
  EXPECT_TRUE(c->login(kToken, kPassword));
}

TEST_F(ControlServerTest, RetryEveryThreeSecondsWhileThePortIsTaken) {
  call([this] {
    port->stopServer();
    EXPECT_FALSE(port->hasServer());
  });
  // Someone else holds the port now.
  UniqueFd squatter(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(Global::port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(squatter.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(squatter.get(), 1), 0);

  call([this] { port->retryTcpServer(); });
  const std::string bindError =
      "Failed to bind to address 127.0.0.1:" + std::to_string(Global::port) +
      ": Address already in use";
  EXPECT_TRUE(logged(bindError));
  call([this] {
    EXPECT_FALSE(port->hasServer());
    ASSERT_EQ(scheduled.size(), 1u);
    EXPECT_EQ(scheduled[0].ms, 3000);
    // The timer fires while the port is still taken: one more try, one more error.
    auto fn = scheduled[0].fn;
    fn();
    ASSERT_EQ(scheduled.size(), 2u);
  });
  squatter.reset();
  call([this] {
    scheduled[1].fn();
    EXPECT_TRUE(port->hasServer());
    EXPECT_EQ(port->serverErrors(), 0);
    EXPECT_FALSE(port->retryPending());
  });
  auto c = connect();
  EXPECT_TRUE(c->login(kToken, kPassword));
}

TEST_F(ControlServerTest, ReplacingTheListenerCancelsAPendingRetry) {
  UniqueFd squatter(::socket(AF_INET, SOCK_STREAM, 0));
  int one = 1;
  ::setsockopt(squatter.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  call([this] { port->stopServer(); });
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(Global::port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(squatter.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(squatter.get(), 1), 0);
  call([this] { port->retryTcpServer(); });
  ASSERT_TRUE(call([this] { return port->retryPending(); }));

  // A reload moves the listener to another port.
  squatter.reset();
  const int newPort = test::freeLoopbackPort();
  call([&] {
    Global::port = newPort;
    ASSERT_TRUE(port->listen(ControlServer::setupTcpServer()));
    EXPECT_FALSE(port->retryPending());
    EXPECT_TRUE(*scheduled.at(0).cancelled);
  });
  auto c = connect();
  EXPECT_TRUE(c->login(kToken, kPassword));
}

TEST_F(ControlServerTest, ClientSocketErrorReportRemovesTheConnection) {
  auto c = connect();
  ASSERT_TRUE(c->login(kToken, kPassword));
  call([this] {
    auto client = port->clients().at(0);
    int fd = client->fileno();
    EXPECT_FALSE(port->handleListenerError(fd));
    EXPECT_TRUE(port->handleConnectionError(fd));
    EXPECT_EQ(port->clientCount(), 0u);
    EXPECT_FALSE(loop.watching(fd));
    EXPECT_FALSE(port->handleConnectionError(fd));  // nothing claims it any more
  });
  EXPECT_TRUE(logged("Error in client socket ("));
  EXPECT_TRUE(c->waitClosed());
}

// A connection with thousands of pipelined lines runs them a share per loop
// turn; another connection's single command is served in between, not after
// all of them.
TEST_F(ControlServerTest, PipelinedFloodDoesNotStarveAnotherConnection) {
  auto flood = connect();
  auto other = connect();
  ASSERT_TRUE(flood->login(kToken, kPassword));
  ASSERT_TRUE(other->login(kToken, kPassword));
  const int n = 5000;
  int aSeen = 0;
  // Once the flood has run 100 of its lines, the other client sends its
  // command (from the loop thread, so the moment is exact).
  call([&] {
    onCommand = [&, fd = other->fd()](const std::string& line) {
      if (line == "a" && ++aSeen == 100) (void)!::send(fd, "b\n", 2, MSG_NOSIGNAL);
    };
  });
  std::string lines;
  for (int i = 0; i < n; ++i) lines += "a\n";
  ASSERT_TRUE(flood->write(lines));
  EXPECT_EQ(other->readAnswer().status, ">OK - ran b");
  for (int i = 0; i < n; ++i) ASSERT_EQ(flood->readAnswer().status, ">OK - ran a") << i;
  auto seen = call([this] {
    onCommand = nullptr;
    return commands;
  });
  auto b = std::find(seen.begin(), seen.end(), "b");
  ASSERT_NE(b, seen.end());
  const auto at = b - seen.begin();
  // The flood's share of a turn is 64 lines: "b" comes within a few shares
  // of the moment it was sent, thousands of lines before the flood ends.
  EXPECT_LE(at, 100 + 3 * SocketClient::kLinesPerTurn);
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(n + 1));
}

// While the daemon shuts down, a readable listening socket or connection is
// only unwatched: no new connection, no new command.
TEST_F(ControlServerTest, PausedInputIsUnwatchedWithoutBeingServed) {
  auto c = connect();
  ASSERT_TRUE(c->login(kToken, kPassword));
  int listenFd = call([this] {
    paused = true;
    return port->serverFd();
  });
  ASSERT_TRUE(c->write("status\n"));
  auto late = connect();
  int connFd = -1;
  test::waitUntil(
      [&] {
        return call([&] {
          connFd = port->clients().at(0)->fileno();
          return !loop.watching(connFd) && !loop.watching(listenFd);
        });
      },
      test::kWaitTimeout, std::chrono::milliseconds(2));
  call([&] {
    EXPECT_FALSE(loop.watching(connFd));
    EXPECT_FALSE(loop.watching(listenFd));
    EXPECT_EQ(port->clientCount(), 1u) << "the connection stays, unread";
    EXPECT_TRUE(std::find(commands.begin(), commands.end(), "status") == commands.end());
    paused = false;
  });
}

TEST_F(ControlServerTest, SetupFailsWhenThePortIsTaken) {
  // Our own listener holds the port.
  EXPECT_FALSE(ControlServer::setupTcpServer());
  EXPECT_TRUE(logged("Failed to bind to address 127.0.0.1:" + std::to_string(Global::port) +
                     ": Address already in use"));
}

TEST_F(ControlServerTest, ConnectionsThatDoNotLogInInTimeAreClosed) {
  auto silent = connect("127.0.0.2");
  auto member = connect("127.0.0.3");
  ASSERT_TRUE(member->login(kToken, kPassword));
  // Admitted: it gets refusals, not a closed connection.
  ASSERT_EQ(silent->command("status").status, ">ERROR - client not authorized");
  auto leaver = connect("127.0.0.4");
  ASSERT_EQ(leaver->command("status").status, ">ERROR - client not authorized");
  leaver.reset();
  while (clientCount() != 2) std::this_thread::yield();
  // The connection that left took its deadline with it.
  EXPECT_EQ(call([this] {
              int live = 0;
              for (const auto& s : scheduled) live += s.ms == 30000 && !*s.cancelled;
              return live;
            }),
            2);

  EXPECT_EQ(fireScheduled(30000), 2u);
  EXPECT_TRUE(silent->waitClosed());
  EXPECT_TRUE(logged("Client " + peer("127.0.0.2", *silent) + " did not log in within 30 s"));
  EXPECT_EQ(member->command("status").status, ">OK - ran status");
  EXPECT_EQ(counter(), (std::map<std::string, int>{{"127.0.0.3", 1}}));

  // A shorter time-out applies to the connections admitted afterwards.
  call([this] { port->setLoginPolicy({.loginTimeoutMs = 250}); });
  auto late = connect("127.0.0.2");
  ASSERT_EQ(late->command("status").status, ">ERROR - client not authorized");
  EXPECT_EQ(fireScheduled(250), 1u);
  EXPECT_TRUE(late->waitClosed());
  EXPECT_TRUE(logged("Client " + peer("127.0.0.2", *late) + " did not log in within 0.25 s"));
}

TEST_F(ControlServerTest, FailedLoginsFromOneAddressRefuseItForAWhile) {
  freezeClock();
  const std::string incorrect2 = "Incorrect authorization from client (127.0.0.2:";
  const std::string brake2 = "5 failed logins from 127.0.0.2 within 60 s: refusing";
  auto member = connect("127.0.0.2");
  ASSERT_TRUE(member->login(kToken, kPassword));
  auto waiting = connect("127.0.0.2");
  ASSERT_EQ(waiting->command("status").status, ">ERROR - client not authorized");
  auto guesser = connect("127.0.0.2");
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(guesser->login(kToken, "wrong"));
  // At most one line per address and second.
  EXPECT_EQ(loggedTimes(incorrect2), 1);
  clockNow = clockNow + 1.5;
  EXPECT_FALSE(waiting->login(kToken, "wrong"));  // the fifth within the window
  EXPECT_EQ(loggedTimes(incorrect2), 2);
  EXPECT_EQ(loggedTimes(brake2), 1);
  EXPECT_TRUE(logged("refusing its connections for 60 s"));
  EXPECT_FALSE(logged("Too many failed logins"));
  // Its connections still logging in are closed; the logged-in one stays.
  EXPECT_TRUE(waiting->waitClosed());
  EXPECT_TRUE(guesser->waitClosed());
  EXPECT_EQ(member->command("status").status, ">OK - ran status");

  // New connections from it are refused without a word, for 60 s.
  const std::size_t lines = call([this] { return log->lines.size(); });
  for (double t : {0.0, 30.0, 59.0}) {
    clockNow = 1001.5 + t;
    auto refused = connect("127.0.0.2");
    EXPECT_TRUE(refused->waitClosed()) << t;
    EXPECT_EQ(refused->pending(), "") << t;
  }
  EXPECT_EQ(call([this] { return log->lines.size(); }), lines);
  // Other addresses are not concerned.
  auto other = connect("127.0.0.3");
  EXPECT_TRUE(other->login(kToken, kPassword));
  clockNow = 1001.5 + 60.5;
  auto again = connect("127.0.0.2");
  EXPECT_TRUE(again->login(kToken, kPassword));
  EXPECT_EQ(loggedTimes(brake2), 1);

  // A second episode gets its own warning.
  auto failOnce = [&](const std::string& source) {
    auto c = connect(source);
    EXPECT_FALSE(c->login(kToken, "wrong")) << source;
  };
  for (int i = 0; i < 5; ++i) failOnce("127.0.0.2");
  EXPECT_EQ(loggedTimes(brake2), 2);

  // Failures spread wider than the window do not add up.
  for (int i = 0; i < 4; ++i) {
    failOnce("127.0.0.3");
    clockNow = clockNow + 61;
  }
  for (int i = 0; i < 4; ++i) failOnce("127.0.0.3");
  EXPECT_FALSE(logged("failed logins from 127.0.0.3"));
  auto fresh = connect("127.0.0.3");
  EXPECT_TRUE(fresh->login(kToken, kPassword));
  auto fifth = connect("127.0.0.3");
  EXPECT_FALSE(fifth->login(kToken, "wrong"));
  EXPECT_TRUE(fifth->waitClosed());
  EXPECT_EQ(loggedTimes("5 failed logins from 127.0.0.3 within 60 s"), 1);
  EXPECT_EQ(fresh->command("status").status, ">OK - ran status");
}

TEST_F(ControlServerTest, ABurstOfConnectsWaitsInTheListenQueue) {
  call([] { Global::maxClientConnections = 0; });
  // Hold the loop: nothing is accepted while the burst arrives.
  std::promise<void> holding;
  std::promise<void> release;
  post([&] {
    holding.set_value();
    release.get_future().wait();
  });
  holding.get_future().wait();
  constexpr int kBurst = 300;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(Global::port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<UniqueFd> socks;
  std::vector<pollfd> fds;
  for (int i = 0; i < kBurst; ++i) {
    UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    ASSERT_TRUE(s);
    int rc = ::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    ASSERT_TRUE(rc == 0 || errno == EINPROGRESS) << std::strerror(errno);
    fds.push_back({s.get(), POLLOUT, 0});
    socks.push_back(std::move(s));
  }
  // Every handshake completes in the kernel's queue; a short queue would
  // drop the SYNs beyond it, and those peers would retry only seconds later.
  int connected = 0;
  const auto deadline = std::chrono::steady_clock::now() + test::kWaitTimeout;
  while (connected < kBurst && std::chrono::steady_clock::now() < deadline) {
    connected = 0;
    ::poll(fds.data(), fds.size(), 100);
    for (auto& p : fds) {
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if ((p.revents & POLLOUT) && err == 0) ++connected;
    }
  }
  release.set_value();
  EXPECT_EQ(connected, kBurst);
  test::waitUntil([&] { return clientCount() == static_cast<std::size_t>(kBurst); });
  EXPECT_EQ(clientCount(), static_cast<std::size_t>(kBurst));
}

}  // namespace
}  // namespace kv
