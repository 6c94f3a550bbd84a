// The per-address memory of failed logins, on a clock the test moves.

#include "base/login_brake.h"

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

TEST_F(LoginBrakeTest, IPv6PeersCountByTheirSlash64) {
  // One failure from each of two addresses with a limit of two: the second
  // starts a refusal exactly when both count on one record.
  struct Case {
    const char* a;
    const char* b;
    bool shared;
  } cases[] = {
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
      {"2001:db8:1:2::1", "2001:DB8:1:2:0:0:0:2", true},
      {"2001:db8::1", "2001:db8:0:0:1::1", true},
      {"fe80::1%eth0", "fe80::2%eth1", true},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
      {"2001:db8:1:2::1", "2001:db9:1:2::1", false},
      {"::ffff:192.0.2.1", "192.0.2.1", true},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.2", false},
      {"192.0.2.1", "192.0.2.2", false},
      {"192.0.2.1", "192.0.2.1", true},
      {"not an address", "not an address", true},
      {"not an address", "not an address 2", false},
  };
  for (const Case& c : cases) {
    LoginBrake brake(clock(), {.maxFailedLogins = 2});
    EXPECT_FALSE(brake.failed(c.a).refusing) << c.a;
    EXPECT_EQ(brake.failed(c.b).started, c.shared) << c.a << " / " << c.b;
    EXPECT_EQ(brake.refuses(c.a), c.shared) << c.a << " / " << c.b;
    EXPECT_EQ(brake.refuses(c.b), c.shared) << c.a << " / " << c.b;
    EXPECT_EQ(brake.size(), c.shared ? 1u : 2u) << c.a << " / " << c.b;
  }
}

TEST(LoginBrakeKey, AddressesAndPrefixes) {
  const std::pair<const char*, const char*> cases[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"::ffff:192.0.2.1", "192.0.2.1"},
      {"::FFFF:c000:0201", "192.0.2.1"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::/64"},
      {"fe80::1%eth0", "fe80::/64"},
      {"::1", "::/64"},
      {"", ""},
      {"example.org", "example.org"},
  };
  for (const auto& [address, key] : cases) EXPECT_EQ(LoginBrake::key(address), key) << address;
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
