// The operator console's bounds: a turn runs at most 64 lines (the rest
// in the next turns, with or without more input), a line longer than
// 64 KiB is cut there with one WARNING, and the end of input still runs
// what waits. Standard input and output of this test process are put on
// pipes for the duration of each test.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "core/minebridge.h"
#include "support/log_capture.h"

namespace kv {
namespace {

// Puts a pipe on descriptor `target` (0 or 1) and gives the test the other
// end; standard input's pipe is made large enough for a long line.
class Piped {
 public:
  explicit Piped(int target) : target_(target) {
    int p[2];
    if (::pipe(p) != 0) throw std::runtime_error("pipe");
    std::fflush(nullptr);
    saved_ = ::dup(target);
    const int mine = target == 0 ? p[0] : p[1];
    other_ = target == 0 ? p[1] : p[0];
    ::dup2(mine, target);
    ::close(mine);
    if (target == 0) {
      ::fcntl(other_, F_SETPIPE_SZ, 1024 * 1024);
    } else {
      ::fcntl(other_, F_SETPIPE_SZ, 1024 * 1024);
      ::fcntl(other_, F_SETFL, O_NONBLOCK);
    }
  }
  ~Piped() {
    std::fflush(nullptr);
    ::dup2(saved_, target_);
    ::close(saved_);
    if (other_ >= 0) ::close(other_);
    if (target_ == 0) ::fcntl(0, F_SETFL, ::fcntl(0, F_GETFL) & ~O_NONBLOCK);
  }
  void type(const std::string& s) {
    ASSERT_EQ(::write(other_, s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }
  void endOfInput() {
    ::close(other_);
    other_ = -1;
  }
  // Standard output: everything written since the last call.
  std::string taken() {
    std::fflush(stdout);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(other_, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

 private:
  int target_;
  int saved_ = -1;
  int other_ = -1;
};

int countOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

struct ConsoleBounds : ::testing::Test {
  ConsoleBounds() : bridge("/b", "bin", "data", "servers", "jar", UniqueFd(), false, 750, "") {}
  // One turn of the main loop as the core runs it, without sleeping: what
  // the wait found, the due timers, the ready descriptors, the hooks.
  void turn() {
    bridge.poll(0);
    bridge.loop().checkTimers();
    bridge.pollHandle();
    bridge.loop().beforeSleep();
  }
  MinecraftBridge bridge;
};

TEST_F(ConsoleBounds, ATurnRunsAtMost64LinesAndTheRestFollowWithoutMoreInput) {
  Piped in(0);
  Piped out(1);
  bridge.setupConsole();
  std::string input;
  for (int i = 0; i < 150; ++i) input += "cmd" + std::to_string(i) + "\n";
  in.type(input);
  std::vector<int> perTurn;
  std::string all;
  for (int i = 0; i < 5; ++i) {
    turn();
    const std::string got = out.taken();
    perTurn.push_back(countOf(got, "Unknown command"));
    all += got;
  }
  EXPECT_EQ(perTurn, (std::vector<int>{64, 64, 22, 0, 0}));
  EXPECT_NE(all.find("Unknown command \"cmd0\"\n"), std::string::npos);
  EXPECT_NE(all.find("Unknown command \"cmd149\"\n"), std::string::npos);
  EXPECT_LT(all.find("\"cmd63\""), all.find("\"cmd64\"")) << "in their order";
}

TEST_F(ConsoleBounds, ALineBeyond64KiBIsCutThereWithOneWarning) {
  auto log = std::make_shared<test::CaptureHandler>();
  logging::logger().addHandler(log);
  Piped in(0);
  Piped out(1);
  bridge.setupConsole();
  in.type(std::string(100 * 1024, 'a') + "\n" + std::string(70 * 1024, 'b') + "\nnext\n");
  std::string got;
  for (int i = 0; i < 10 && got.find("\"next\"") == std::string::npos; ++i) {
    turn();
    got += out.taken();
  }
  logging::logger().clearHandlers();
  EXPECT_EQ(got, "Unknown command \"" + std::string(64 * 1024, 'a') + "\"\nUnknown command \"" +
                     std::string(64 * 1024, 'b') + "\"\nUnknown command \"next\"\n");
  EXPECT_EQ(log->count("Console input line longer than 65536 bytes"), 2);
}

TEST_F(ConsoleBounds, TheEndOfInputRunsEveryWaitingLineThenTheLastPiece) {
  Piped in(0);
  Piped out(1);
  bridge.setupConsole();
  std::string input;
  for (int i = 0; i < 70; ++i) input += "c" + std::to_string(i) + "\n";
  in.type(input + "tail");
  in.endOfInput();
  std::string got;
  for (int i = 0; i < 4; ++i) {
    turn();
    got += out.taken();
  }
  EXPECT_EQ(countOf(got, "Unknown command"), 71);
  EXPECT_TRUE(got.ends_with("Unknown command \"c69\"\nUnknown command \"tail\"\n")) << got;
  EXPECT_FALSE(bridge.stdinOpen());
  EXPECT_FALSE(bridge.pollWatching(0));
}

}  // namespace
}  // namespace kv
