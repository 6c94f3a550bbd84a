// Global::caBundle: the CA bundle setting as its TLS and download users see
// it, with "auto" worked out by the installed probe on first use.

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/globals.h"
#include "support/log_capture.h"

namespace kv {
namespace {

class CaBundle : public test::LoggingTest {
 protected:
  void SetUp() override {
    LoggingTest::SetUp();
    Global::apply(Global::Settings{});
  }
  void TearDown() override {
    Global::setCaBundleProbe(nullptr);
    Global::apply(Global::Settings{});
    LoggingTest::TearDown();
  }

  // Installs a probe that answers `answer` and counts its runs.
  void installCountingProbe(std::optional<std::string> answer) {
    Global::setCaBundleProbe([this, answer] {
      ++probes;
      return answer;
    });
  }

  static void setSetting(std::optional<std::string> value) {
    Global::Settings s = Global::current();
    s.advanced.caBundle = std::move(value);
    Global::apply(s);
  }

  std::atomic<int> probes{0};
};

TEST_F(CaBundle, AutoIsProbedOnFirstUseOnlyAndLoggedOnce) {
  installCountingProbe("/etc/ssl/found.pem");
  auto cap = capture();
  EXPECT_EQ(probes, 0);  // installing runs nothing
  EXPECT_EQ(Global::advanced.caBundle, "auto");
  EXPECT_EQ(Global::caBundle(), "/etc/ssl/found.pem");
  EXPECT_EQ(Global::caBundle(), "/etc/ssl/found.pem");
  EXPECT_EQ(probes, 1);
  EXPECT_EQ(cap->take(),
            std::vector<std::string>{"Auto-detected CA bundle path: /etc/ssl/found.pem\n"});
  // A reload that keeps "auto" keeps the answer.
  Global::apply(Global::current());
  EXPECT_EQ(Global::caBundle(), "/etc/ssl/found.pem");
  EXPECT_EQ(probes, 1);
}

TEST_F(CaBundle, SettingsOtherThanExactlyAutoAreTakenAsWritten) {
  installCountingProbe("/etc/ssl/found.pem");
  struct Case {
    std::optional<std::string> setting;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"/opt/ca.pem", "/opt/ca.pem"},
      {"AUTO", "AUTO"},
      {"", ""},
      {std::nullopt, std::nullopt},
      {"auto", "/etc/ssl/found.pem"},
      {"/opt/other.pem", "/opt/other.pem"},
  };
  for (const auto& c : cases) {
    setSetting(c.setting);
    EXPECT_EQ(Global::caBundle(), c.want) << c.setting.value_or("(none)");
  }
  EXPECT_EQ(probes, 1);
  // Back to "auto" after another value: probed anew, as a load used to.
  setSetting("auto");
  EXPECT_EQ(Global::caBundle(), "/etc/ssl/found.pem");
  EXPECT_EQ(probes, 2);
}

TEST_F(CaBundle, NothingFoundOrNoProbeMeansTheLibrarysOwnStore) {
  auto cap = capture();
  Global::setCaBundleProbe(nullptr);
  EXPECT_EQ(Global::caBundle(), std::nullopt);
  installCountingProbe(std::nullopt);
  EXPECT_EQ(Global::caBundle(), std::nullopt);
  EXPECT_EQ(Global::caBundle(), std::nullopt);
  EXPECT_EQ(probes, 1);
  EXPECT_TRUE(cap->take().empty());
}

TEST_F(CaBundle, ConcurrentFirstUsersShareOneProbe) {
  Global::setCaBundleProbe([this] {
    ++probes;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a time window: widen the race
    return std::optional<std::string>("/etc/ssl/found.pem");
  });
  std::vector<std::thread> users;
  std::atomic<int> right{0};
  for (int i = 0; i < 8; ++i)
    users.emplace_back([&right] {
      if (Global::caBundle() == "/etc/ssl/found.pem") ++right;
    });
  for (auto& t : users) t.join();
  EXPECT_EQ(right, 8);
  EXPECT_EQ(probes, 1);
}

}  // namespace
}  // namespace kv
