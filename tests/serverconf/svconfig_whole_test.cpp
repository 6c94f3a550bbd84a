// SvConfig::settingWhole: integer settings read into int and 64-bit fields,
// values beyond the field's range invalid like text that is no number.

#include <cstdint>
#include <limits>
#include <vector>

#include "serverconf/svconfig_fixture.h"

namespace kv::test {
namespace {

class Whole : public SvConfigTest {
 protected:
  SvConfig make(const std::string& line) {
    writeFile(jar("game.jar.conf"), "[settings]\n" + line + "\n");
    SvConfig cfg(&server, "game.jar");
    server.clear();
    return cfg;
  }
  TestServer server{7, svDir(7), ""};
};

// want: the value read; warned: whether the server's log got the WARNING.
template <class T>
struct Case {
  const char* line;
  T least;
  T want;
  bool warned;
};

constexpr std::int64_t kMin64 = std::numeric_limits<std::int64_t>::min();

TEST_F(Whole, IntTable) {
  constexpr int least = std::numeric_limits<int>::min();
  const std::vector<Case<int>> cases = {
      {"n = 100", least, 100, false},
      {"n = 100.9", least, 100, false},
      {"n = -100.9", least, -100, false},
      {"n = 2147483647", least, 2147483647, false},
      {"n = 2147483647.9", least, 2147483647, false},
      {"n = -2147483648", least, std::numeric_limits<int>::min(), false},
      {"n = 2147483648", least, 4096, true},
      {"n = 4294967296", least, 4096, true},
      {"n = -2147483649", least, 4096, true},
      {"n = 1e19", least, 4096, true},
      {"n = 1e400", least, 4096, false},  // no number: silently the default
      {"n = abc", least, 4096, false},
      {"", least, 4096, false},
      {"n = 0", 1, 4096, true},
      {"n = 0.5", 1, 4096, true},
      {"n = 1", 1, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    SvConfig cfg = make(c.line);
    EXPECT_EQ(cfg.settingWhole<int>("n", 4096, "settings", c.least), c.want);
    EXPECT_EQ(server.lines().size(), c.warned ? 1u : 0u);
  }
}

TEST_F(Whole, Int64Table) {
  const std::vector<Case<std::int64_t>> cases = {
      {"n = 2147483648", kMin64, 2147483648, false},
      {"n = 9007199254740992", kMin64, 9007199254740992, false},
      // The largest real below 2^63 still fits.
      {"n = 9223372036854774784", kMin64, 9223372036854774784, false},
      {"n = -9223372036854775808", kMin64, kMin64, false},
      {"n = 9223372036854775808", kMin64, 30000, true},
      {"n = 1e19", kMin64, 30000, true},
      {"n = -1e19", kMin64, 30000, true},
      {"n = 1e300", kMin64, 30000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    SvConfig cfg = make(c.line);
    EXPECT_EQ(cfg.settingWhole<std::int64_t>("n", 30000, "settings", c.least), c.want);
    EXPECT_EQ(server.lines().size(), c.warned ? 1u : 0u);
  }
  SvConfig cfg = make("n = 1e19");
  (void)cfg.settingWhole<std::int64_t>("n", 30000);
  EXPECT_EQ(server.lines(),
            std::vector<std::string>{
                "WARNING Invalid n (1e19) in the server configuration, using 30000"});
}

// A number too large for a real is no number.
TEST_F(Whole, SettingIntRefusesNumbersBeyondReals) {
  SvConfig cfg = make("n = 1e400");
  EXPECT_EQ(cfg.settingInt("n", 5.0), 5.0);
  SvConfig neg = make("n = -1e400");
  EXPECT_EQ(neg.settingInt("n", 5.0), 5.0);
}

}  // namespace
}  // namespace kv::test
