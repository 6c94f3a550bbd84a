// The daemon's shut-down while downloads hang on a peer that drips a byte
// now and then or holds its body back: the orderly shut-down (SIGTERM, the
// same path as `quit`) ends the real daemon binary at once, whatever the
// peer does, for the executable updater and for the plugin installer, and
// the download's temporary file goes with it.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/daemon.h"
#include "support/http_fixture.h"
#include "support/tempdir.h"
#include "support/wait.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

// The names in `dir`; a directory that cannot be read shows as its error
// (a failed test still prints the daemon's output beside it).
std::vector<std::string> entriesOf(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(it->path().filename());
  if (ec) out.push_back("(" + dir + ": " + ec.message() + ")");
  return out;
}

class DownloadQuitIt : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(www.sub("x.jar"), std::ios::binary) << std::string(1 << 20, 'x');
  }
  test::TempDir www;
  test::HttpFixture web{www.path()};
  // Slow enough never to end, fast enough for no time-out in the test's life.
  const std::vector<std::string> paths = {"/drip?ms=50", "/held/x.jar?until=never"};
};

TEST_F(DownloadQuitIt, QuitEndsTheDaemonDuringAnExecutableDownload) {
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    test::Daemon d(
        {.extraConfig = "downloadTimeout = 600\n",
         .beforeStart = [](const test::Daemon& dd) { fs::create_directories(dd.at("jar")); }});
    auto c = d.login();
    ASSERT_EQ(c->command("downloadjar x.jar :" + web.http(path) + " :").status, ">OK")
        << d.output();
    ASSERT_TRUE(test::waitUntil([&] { return fs::exists(d.at("jar/.x.jar.tmp")); })) << d.output();
    // The orderly shut-down, as "quit" on the terminal starts it.
    ::kill(d.pid(), SIGTERM);
    ASSERT_TRUE(d.waitExit().has_value()) << d.output();
    EXPECT_EQ(entriesOf(d.at("jar")), std::vector<std::string>{}) << d.output();
  }
}

TEST_F(DownloadQuitIt, QuitEndsTheDaemonDuringAPluginDownload) {
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    test::Daemon d({.extraConfig = "downloadTimeout = 600\n"});
    d.sql("insert into `server` (`id`, `dir`, `daemon_id`, `jarfile`) values (1, 's1', " +
          std::to_string(d.id()) + ", 'game.jar')");
    fs::create_directories(d.at("servers/s1"));
    auto c = d.login();
    const std::string plugins = d.at("servers/s1/plugins");
    ASSERT_EQ(c->command("server 1: xplugin install:{\"name\":\"P\",\"version\":\"1\","
                         "\"filename\":\"P.jar\",\"download\":\"" +
                         web.http(path) + "\"}")
                  .status,
              ">OK")
        << d.output();
    ASSERT_TRUE(test::waitUntil([&] { return fs::exists(plugins + "/P.jar._kv_tmp"); }))
        << d.output();
    // The orderly shut-down, as "quit" on the terminal starts it.
    ::kill(d.pid(), SIGTERM);
    ASSERT_TRUE(d.waitExit().has_value()) << d.output();
    EXPECT_EQ(entriesOf(plugins), std::vector<std::string>{}) << d.output();
  }
}

}  // namespace
}  // namespace kv
