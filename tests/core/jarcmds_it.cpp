// The executable commands against the real daemon binary over the control
// protocol, with the loopback HTTP fixture as the download server:
// downloadjar, updatejar update of a configuration and the executable it
// names, deletejar, the start-up server update, and a main loop that keeps
// answering while a download crawls.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon.h"
#include "support/files.h"
#include "support/http_fixture.h"
#include "support/protocol_client.h"
#include "support/tempdir.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using kv::test::readFile;
using kv::test::writeFile;

std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// A dict row " k1 :v1 :k2 :v2 :" as a map (the values here hold no " :").
std::map<std::string, std::string> row(const std::string& line) {
  std::map<std::string, std::string> out;
  std::vector<std::string> parts;
  std::string rest = line.substr(1);
  for (std::size_t p; (p = rest.find(" :")) != std::string::npos; rest = rest.substr(p + 2))
    parts.push_back(rest.substr(0, p));
  for (std::size_t i = 0; i + 1 < parts.size(); i += 2) out[parts[i]] = parts[i + 1];
  return out;
}

// The statuses of "updatejar status:" by target.
std::map<std::string, std::string> statuses(test::ProtocolClient& c) {
  std::map<std::string, std::string> out;
  const auto a = c.command("updatejar status:");
  for (const std::string& l : a.data) {
    auto r = row(l);
    out[r["target"]] = r["status"];
  }
  return out;
}

// Polls until every target has left "running" and "ready" (these updates
// install each file right after its download); the last statuses.
std::map<std::string, std::string> waitFinished(test::ProtocolClient& c) {
  std::map<std::string, std::string> s;
  const auto end = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < end) {
    s = statuses(c);
    bool running = s.empty();
    for (const auto& [k, v] : s) running = running || v == "running" || v == "ready";
    if (!running) return s;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // pacing between polls
  }
  ADD_FAILURE() << "the update did not finish";
  return s;
}

mode_t modeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class JarCommandsIt : public ::testing::Test {
 protected:
  void SetUp() override {
    served.write("x.jar", randomBytes(2000000, 3));
    served.write("y.jar", randomBytes(40000, 4));
  }
  test::TempDir served;
  test::HttpFixture web{served.path()};
};

TEST_F(JarCommandsIt, DownloadUpdateAndDelete) {
  test::Daemon d(
      {.beforeStart = [](const test::Daemon& dd) { fs::create_directories(dd.at("jar")); }});
  auto c = d.login();
  const std::string jar = d.at("jar");

  auto a = c->command("downloadjar x.jar :" + web.http("/files/x.jar") + " :");
  EXPECT_EQ(a.status, ">OK");
  ASSERT_EQ(a.data.size(), 1u);
  EXPECT_EQ(row(a.data[0])["target"], "x.jar");
  EXPECT_EQ(waitFinished(*c), (std::map<std::string, std::string>{{"x.jar", "done"}}));
  EXPECT_TRUE(readFile(jar + "/x.jar") == served.read("x.jar"));
  EXPECT_EQ(modeOf(jar + "/x.jar"), 0775u);

  // A served configuration that names the executable's new location: the
  // update installs it first and fetches the executable from there.
  writeFile(jar + "/y.jar.conf",
            "[config]\nname = Y\nconfigSource = " + web.http("/files/y.jar.conf") +
                "\nsource = " + web.http("/files/x.jar") + "\n");
  served.write("y.jar.conf", "[config]\nname = Y\nconfigSource = " + web.http("/files/y.jar.conf") +
                                 "\nsource = " + web.http("/files/y.jar") + "\n");
  a = c->command("updatejar update:both:y.jar");
  EXPECT_EQ(a.status, ">OK");
  EXPECT_EQ(waitFinished(*c),
            (std::map<std::string, std::string>{{"y.jar.conf", "done"}, {"y.jar", "done"}}));
  EXPECT_EQ(readFile(jar + "/y.jar.conf"), served.read("y.jar.conf"));
  EXPECT_TRUE(readFile(jar + "/y.jar") == served.read("y.jar"));
  EXPECT_EQ(web.requests().back(), "/files/y.jar");

  EXPECT_EQ(c->command("deletejar y.jar :both").status, ">OK");
  EXPECT_FALSE(fs::exists(jar + "/y.jar"));
  EXPECT_FALSE(fs::exists(jar + "/y.jar.conf"));
  EXPECT_TRUE(fs::exists(jar + "/x.jar"));
}

TEST_F(JarCommandsIt, StartupUpdateRunsWhileThePortAnswers) {
  served.write("s.jar.conf", "[config]\nname = S\nsource = " + web.http("/files/y.jar") + "\n");
  test::Daemon d(
      {.extraConfig = "startupServerUpdate = both\n", .beforeStart = [&](const test::Daemon& dd) {
         fs::create_directories(dd.at("jar"));
         // The configuration stops halfway until the test has seen the
         // port answer.
         writeFile(dd.at("jar/s.jar.conf"),
                   "[config]\nname = S\nconfigSource = " + web.http("/held/s.jar.conf?until=go") +
                       "\nsource = " + web.http("/files/x.jar") + "\n");
       }});
  auto c = d.login();
  const auto first = statuses(*c);
  EXPECT_EQ(first.at("s.jar.conf"), "running");
  served.write("go", "");
  EXPECT_EQ(waitFinished(*c),
            (std::map<std::string, std::string>{{"s.jar.conf", "done"}, {"s.jar", "done"}}));
  EXPECT_EQ(readFile(d.at("jar/s.jar.conf")), served.read("s.jar.conf"));
  EXPECT_TRUE(readFile(d.at("jar/s.jar")) == served.read("y.jar"));
}

// The download runs on its own thread: the main loop answers status
// requests while the body is held halfway (a blocked loop would answer none
// of them before the test lets the download end).
TEST_F(JarCommandsIt, StatusAnswersPromptlyDuringASlowDownload) {
  test::Daemon d(
      {.beforeStart = [](const test::Daemon& dd) { fs::create_directories(dd.at("jar")); }});
  auto c = d.login();
  ASSERT_EQ(c->command("downloadjar y.jar :" + web.http("/held/y.jar?until=go") + " :").status,
            ">OK");
  auto status = [&] {
    const auto a = c->command("updatejar status:");
    EXPECT_EQ(a.data.size(), 1u);
    return a.data.empty() ? std::map<std::string, std::string>{} : row(a.data[0]);
  };
  // Half the body is in (it may come in several reads): the percentage
  // shows it.
  std::map<std::string, std::string> r;
  const auto end = Clock::now() + std::chrono::seconds(30);
  for (;;) {
    r = status();
    if (r["percent"] == "0.5" || Clock::now() > end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // pacing between polls
  }
  EXPECT_EQ(r["status"], "running");
  EXPECT_EQ(r["percent"], "0.5");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(status()["status"], "running");
  served.write("go", "");
  EXPECT_EQ(waitFinished(*c), (std::map<std::string, std::string>{{"y.jar", "done"}}));
  EXPECT_TRUE(readFile(d.at("jar/y.jar")) == served.read("y.jar"));
}

}  // namespace
}  // namespace kv
