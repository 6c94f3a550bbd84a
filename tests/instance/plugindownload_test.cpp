// PluginDownload: the hand-over between the installer, the download worker
// and the main loop's check.

#include "instance/plugindownload.h"

#include <gtest/gtest.h>

#include <thread>

namespace kv::test {
namespace {

TEST(PluginDownload, StartHandsOverAndFinishHandsBack) {
  PluginDownload d;
  d.cancel();
  d.finish(true);
  ASSERT_TRUE(d.finished());
  ASSERT_TRUE(d.failed());
  // A new start clears the outcome and the cancel request, and keeps no server.
  PluginDownloadParams p{"P", "1", "u", "/sv/plugins/P.jar", "P.jar", 7, nullptr};
  d.start(p);
  EXPECT_FALSE(d.finished());
  EXPECT_FALSE(d.failed());
  EXPECT_FALSE(d.cancelFlag().load());
  EXPECT_EQ(d.params.file, "P.jar");
  EXPECT_EQ(d.params.server, nullptr);

  // What the worker wrote before finish() is there once finished() says so.
  std::thread worker([&d] {
    d.logLine("one");
    d.status("Done");
    d.logLine("two");
    d.finish(false);
  });
  while (!d.finished()) std::this_thread::yield();
  EXPECT_FALSE(d.failed());
  EXPECT_EQ(d.pendingStatus(), std::optional<std::string>("Done"));
  EXPECT_EQ(d.takeLogLines(), (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(d.takeLogLines().empty());
  worker.join();
}

TEST(PluginDownload, StatusTakesAndReplaces) {
  PluginDownload d;
  EXPECT_EQ(d.status(), std::optional<std::string>(""));
  EXPECT_EQ(d.status(), std::nullopt);
  EXPECT_EQ(d.status("a"), std::nullopt);
  EXPECT_EQ(d.status("b"), std::optional<std::string>("a"));
  EXPECT_EQ(d.pendingStatus(), std::optional<std::string>("b"));
  EXPECT_EQ(d.status(), std::optional<std::string>("b"));
}

}  // namespace
}  // namespace kv::test
