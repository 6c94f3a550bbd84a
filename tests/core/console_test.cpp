// The operator console: standard input and output of this test process are
// put on pipes for the duration of each test.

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

// Puts a pipe on descriptor `target` and gives the test the other end.
class Redirect {
 public:
  explicit Redirect(int target) : target_(target) {
    int p[2];
    if (::pipe(p) != 0) throw std::runtime_error("pipe");
    std::fflush(nullptr);
    saved_ = ::dup(target);
    if (target == 0) {
      ::dup2(p[0], 0);
      ::close(p[0]);
      other_ = p[1];
    } else {
      ::dup2(p[1], target);
      ::close(p[1]);
      other_ = p[0];
      ::fcntl(other_, F_SETFL, O_NONBLOCK);
    }
  }
  ~Redirect() { restore(); }
  void restore() {
    if (saved_ < 0) return;
    std::fflush(nullptr);
    ::dup2(saved_, target_);
    ::close(saved_);
    saved_ = -1;
    if (other_ >= 0) ::close(other_);
    other_ = -1;
    if (target_ == 0) ::fcntl(0, F_SETFL, ::fcntl(0, F_GETFL) & ~O_NONBLOCK);
  }
  // Standard input side.
  void type(const std::string& s) {
    ASSERT_EQ(::write(other_, s.data(), s.size()), (ssize_t)s.size());
  }
  void endOfInput() {
    ::close(other_);
    other_ = -1;
  }
  // Standard output side: everything written so far.
  std::string taken() {
    std::fflush(stdout);
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = ::read(other_, buf, sizeof buf)) > 0) out.append(buf, (size_t)n);
    return out;
  }

 private:
  int target_;
  int saved_ = -1;
  int other_ = -1;
};

struct Console : ::testing::Test {
  Console() : bridge("/b", "bin", "data", "servers", "jar", UniqueFd(), false, 750, "") {}
  void turn() {
    bridge.poll(0);
    bridge.pollHandle();
  }
  MinecraftBridge bridge;
};

TEST_F(Console, ReplyFormsOnStandardOutput) {
  Redirect out(1);
  Respond r = bridge.consoleRespond();
  r.ack("Server starting");
  r.nack("Server not found (7)");  // looks the same as ack
  r.data("a data line");
  r.dict({{"id", Value(5)}, {"name", Value("it's")}, {"running", Value(true)}});
  std::string got = out.taken();
  out.restore();
  EXPECT_EQ(got,
            "Server starting\n"
            "Server not found (7)\n"
            ">\ta data line\n"
            ">\t{'id': 5, 'name': 'it\\'s', 'running': True}\n");
}

TEST_F(Console, LineArrivingInPiecesRunsOnceItsNewlineCame) {
  Redirect in(0);
  Redirect out(1);
  bridge.setupConsole();
  ASSERT_TRUE(bridge.stdinOpen());
  in.type("frob");
  turn();
  EXPECT_EQ(out.taken(), "");
  in.type("nicate\r\n\n");  // the CR stays part of the command; the blank line is ignored
  turn();
  turn();
  std::string got = out.taken();
  out.restore();
  EXPECT_EQ(got, "Unknown command \"frobnicate\r\"\n");
}

TEST_F(Console, EndOfInputRunsTheLastLineAndStopsWatching) {
  Redirect in(0);
  Redirect out(1);
  bridge.setupConsole();
  in.type("one\nlast");
  in.endOfInput();
  turn();  // "one"
  turn();  // "last", then end of input
  turn();  // nothing more: no busy loop on a descriptor at its end
  std::string got = out.taken();
  bool watching = bridge.pollWatching(0);
  bool open = bridge.stdinOpen();
  out.restore();
  EXPECT_EQ(got, "Unknown command \"one\"\nUnknown command \"last\"\n");
  EXPECT_FALSE(watching);
  EXPECT_FALSE(open);
}

TEST_F(Console, StandardInputAlreadyAtItsEndIsNotWatched) {
  Redirect in(0);
  in.endOfInput();
  bridge.setupConsole();
  EXPECT_FALSE(bridge.stdinOpen());
  EXPECT_FALSE(bridge.pollWatching(0));
}

TEST_F(Console, NullDeviceAsStandardInputIsNotWatched) {
  int saved = ::dup(0);
  int null = ::open("/dev/null", O_RDONLY);
  ::dup2(null, 0);
  ::close(null);
  bridge.setupConsole();
  bool open = bridge.stdinOpen();
  ::dup2(saved, 0);
  ::close(saved);
  EXPECT_FALSE(open);
}

// Standard input that cannot be read (write-only, as `0>/dev/null` leaves
// it) is not watched: it would report ready on every turn.
TEST_F(Console, WriteOnlyStandardInputIsNotWatched) {
  int saved = ::dup(0);
  int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, 0);
  ::close(null);
  bridge.setupConsole();
  bool open = bridge.stdinOpen();
  bool watching = bridge.pollWatching(0);
  ::dup2(saved, 0);
  ::close(saved);
  EXPECT_FALSE(open);
  EXPECT_FALSE(watching);
}

// Standard input that fails to read after it was watched is unwatched at
// the first read error.
TEST_F(Console, StandardInputIsUnwatchedAfterTheFirstReadError) {
  Redirect in(0);
  Redirect out(1);
  bridge.setupConsole();
  ASSERT_TRUE(bridge.pollWatching(0));
  int null = ::open("/dev/null", O_WRONLY);  // now every read fails (EBADF)
  ::dup2(null, 0);
  ::close(null);
  turn();
  bool watching = bridge.pollWatching(0);
  bool open = bridge.stdinOpen();
  std::string got = out.taken();
  out.restore();
  in.restore();
  EXPECT_FALSE(watching);
  EXPECT_FALSE(open);
  EXPECT_EQ(got, "");
}

// A pipe whose writer is gone reports a hang-up without input: that is the
// end of input too, not a descriptor without an owner.
TEST_F(Console, HangUpOfAPipedStandardInputEndsItQuietly) {
  auto log = std::make_shared<test::CaptureHandler>();
  logging::logger().addHandler(log);
  Redirect in(0);
  Redirect out(1);
  bridge.setupConsole();
  in.type("one\n");
  turn();
  in.endOfInput();
  turn();
  turn();
  std::string got = out.taken();
  bool watching = bridge.pollWatching(0);
  out.restore();
  in.restore();
  logging::logger().clearHandlers();
  EXPECT_EQ(got, "Unknown command \"one\"\n");
  EXPECT_FALSE(watching);
  for (const auto& l : log->lines) EXPECT_EQ(l.find("Discarding"), std::string::npos) << l;
}

// After "quit" the console takes no more commands and leaves quietly.
TEST_F(Console, QuitThenEndOfInputLeavesQuietly) {
  auto log = std::make_shared<test::CaptureHandler>();
  logging::logger().addHandler(log);
  Redirect in(0);
  Redirect out(1);
  bridge.setupConsole();
  in.type("quit\n");  // as `echo quit | kestrovane ...` gives it
  in.endOfInput();
  turn();
  turn();
  turn();
  std::string got = out.taken();
  bool watching = bridge.pollWatching(0);
  out.restore();
  in.restore();
  logging::logger().clearHandlers();
  EXPECT_TRUE(bridge.quitting);
  EXPECT_FALSE(watching);
  for (const auto& l : log->lines) EXPECT_EQ(l.find("Discarding"), std::string::npos) << l;
}

TEST_F(Console, LineWaitingBeforeStartUpIsNotLost) {
  Redirect in(0);
  Redirect out(1);
  in.type("early\n");
  bridge.setupConsole();
  EXPECT_TRUE(bridge.stdinOpen());
  turn();
  std::string got = out.taken();
  out.restore();
  EXPECT_EQ(got, "Unknown command \"early\"\n");
}

}  // namespace
}  // namespace kv
