// The tests' server pump against servers whose output and input are real
// pipes: input is read first, also with a hang-up; a hang-up alone takes
// the descriptor out of the poller and checks the server once; writability
// goes to the input writer while there is a process.

#include "support/server_pump.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

namespace kv::test {
namespace {

// A server whose process output is the read end of a pipe the test writes.
class PipeServer : public ManagedServer {
 public:
  PipeServer(int id, ServerHost& host) : id_(id), host_(host) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    out_ = fds[0];
    writer = fds[1];
  }
  ~PipeServer() override {
    if (out_ >= 0) ::close(out_);
    if (writer >= 0) ::close(writer);
  }
  void registerOutput() { host_.pollRegister(out_, id_); }
  void closeWriter() {
    ::close(writer);
    writer = -1;
  }

  int id() const override { return id_; }
  std::string dir() const override { return "s" + std::to_string(id_); }
  bool valid() const override { return true; }
  std::string autostart() const override { return "0"; }
  std::string state() const override { return "running"; }
  bool quitting() const override { return false; }
  void setQuitting(bool) override {}
  bool scriptRunning() const override { return false; }
  void start() override {}
  void stop() override {}
  CommandResult handleCommand(const std::string&, const Respond&, bool) override { return {}; }
  bool hasProcess() const override { return process; }
  int outputFd() const override { return out_; }
  void parseLines() override {
    char buf[256];
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n > 0) read.append(buf, static_cast<std::size_t>(n));
    ++parses;
  }
  void handleSend() override { ++sends; }
  void checkCrash() override { ++crashChecks; }

  int writer = -1;
  bool process = true;
  std::string read;
  int parses = 0, sends = 0, crashChecks = 0;

 private:
  int id_;
  ServerHost& host_;
  int out_ = -1;
};

TEST(ServerPump, InputIsReadFirstAndAHangUpAloneChecksTheServerOnce) {
  ServerPump pump;
  auto s = std::make_shared<PipeServer>(7, pump);
  pump.serve(s);
  s->registerOutput();
  // The last words and the end together: read first.
  ASSERT_EQ(::write(s->writer, "bye\n", 4), 4);
  s->closeWriter();
  ASSERT_TRUE(pump.until([&] { return s->read == "bye\n"; }));
  // Then the hang-up alone: out of the poller, one crash check, and no
  // further report however long the loop runs.
  ASSERT_TRUE(pump.until([&] { return s->crashChecks > 0; }));
  for (int i = 0; i < 20; ++i) pump.turn(1);
  EXPECT_EQ(s->crashChecks, 1);
  EXPECT_TRUE(pump.registrations().empty());
  // The pump's own removal is not the server's call.
  EXPECT_EQ(pump.calls,
            std::vector<std::string>{"pollRegister " + std::to_string(s->outputFd()) + " 7"});
}

TEST(ServerPump, WritabilityGoesToTheInputWriterWhileThereIsAProcess) {
  ServerPump pump;
  auto s = std::make_shared<PipeServer>(7, pump);
  pump.serve(s);
  // The server waits for its input pipe (here the writable end of its own
  // pipe, which has room) to take more.
  pump.pollRegisterOut(s->writer, 7);
  ASSERT_TRUE(pump.until([&] { return s->sends > 0; }));
  EXPECT_EQ(s->parses, 0);
  // Without a process the registration is dropped instead.
  s->process = false;
  const int sends = s->sends;
  ASSERT_TRUE(pump.until([&] { return pump.registrations().empty(); }));
  EXPECT_EQ(s->sends, sends);
}

TEST(ServerPump, EventsGoToTheLatestServerOfTheIdThatStillLives) {
  ServerPump pump;
  auto first = std::make_shared<PipeServer>(7, pump);
  pump.serve(first);
  {
    auto second = std::make_shared<PipeServer>(7, pump);
    pump.serve(second);
    second->registerOutput();
    ASSERT_EQ(::write(second->writer, "a", 1), 1);
    ASSERT_TRUE(pump.until([&] { return second->read == "a"; }));
    pump.pollUnregister(second->outputFd());
  }
  first->registerOutput();
  ASSERT_EQ(::write(first->writer, "b", 1), 1);
  ASSERT_TRUE(pump.until([&] { return first->read == "b"; }));
}

TEST(ServerPump, WaitingServersKeepTheirOutputWhileStepsRun) {
  ServerPump pump;
  auto s = std::make_shared<PipeServer>(7, pump);
  pump.serve(s);
  s->registerOutput();
  ASSERT_EQ(::write(s->writer, "later", 5), 5);
  int steps = 0;
  pump.eachTurn([&] { ++steps; });
  ASSERT_TRUE(pump.until([&] { return steps >= 5; }, kWaitTimeout, ServerPump::Servers::Wait));
  EXPECT_EQ(s->parses, 0);
  ASSERT_TRUE(pump.until([&] { return s->read == "later"; }));
}

TEST(ServerPump, WatchedDescriptorsAndTurnStepsRunWithTheServers) {
  ServerPump pump;
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  int woken = 0, steps = 0;
  pump.watch(fds[0], [&] {
    char c;
    while (::read(fds[0], &c, 1) > 0) ++woken;
  });
  pump.eachTurn([&] { ++steps; });
  ASSERT_EQ(::write(fds[1], "xy", 2), 2);
  ASSERT_TRUE(pump.until([&] { return woken == 2; }));
  EXPECT_GE(steps, 1);
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace kv::test
