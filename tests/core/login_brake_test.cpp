// The per-address memory of failed logins, on a clock the test moves.

#include "core/login_brake.h"

#include <gtest/gtest.h>

#include <string>

namespace kv {
namespace {

class LoginBrakeTest : public ::testing::Test {
 protected:
  LoginBrake::Clock clock() {
    return [this] { return now; };
  }
  double now = 500.0;
};

TEST_F(LoginBrakeTest, VerdictsOfOneAddress) {
  LoginBrake brake(
      clock(),
      {.maxFailedLogins = 3, .failureWindowMs = 10'000, .refuseMs = 5'000, .logIntervalMs = 1'000});
  struct Step {
    double at;
    bool log, refusing, started, refusesAfter;
  } steps[] = {
      {500.0, true, false, false, false},
      {500.5, false, false, false, false},  // thinned out: within a second of the last line
      {510.6, true, false, false, false},   // the first two left the window
      {511.0, false, false, false, false},
      {511.2, false, true, true, true},  // three within 10 s
      {512.0, true, true, false, true},  // a guess from a connection made before
      {516.3, true, false, false, false},
  };
  for (const auto& s : steps) {
    now = s.at;
    const auto v = brake.failed("10.0.0.1");
    EXPECT_EQ(v.log, s.log) << s.at;
    EXPECT_EQ(v.refusing, s.refusing) << s.at;
    EXPECT_EQ(v.started, s.started) << s.at;
    EXPECT_EQ(brake.refuses("10.0.0.1"), s.refusesAfter) << s.at;
    EXPECT_FALSE(brake.refuses("10.0.0.2")) << s.at;
  }
}

TEST_F(LoginBrakeTest, OldRecordsAreDropped) {
  LoginBrake brake(clock());
  for (int i = 0; i < 5000; ++i) {
    brake.failed("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256));
    now += 0.1;  // 500 s in all: most records are long out of every window
  }
  EXPECT_LT(brake.size(), 2000u);
  for (int i = 0; i < 4; ++i) brake.failed("192.0.2.1");
  now += 120;
  EXPECT_FALSE(brake.refuses("192.0.2.1"));
  EXPECT_FALSE(brake.failed("192.0.2.1").refusing);  // the four are forgotten
}

}  // namespace
}  // namespace kv
