#pragma once
// Shared set-up of the plugin installer tests: one server instance (id 7,
// directory s7) on a real database of either engine, its plugin directory,
// a sentinel directory outside the server directory that nothing may touch,
// the loopback HTTP(S) fixture serving www/, and the plugin commands
// answered through BgPlugin as the core installs them.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/serverdir.h"
#include "base/threaded.h"
#include "instance/instance_fixture.h"
#include "support/files.h"
#include "support/http_fixture.h"
#include "support/plugin_instance.h"
#include "workers/bgplugin.h"

namespace kv::test {

namespace sfs = std::filesystem;

inline std::string randomBytes(std::size_t n, unsigned seed = 1) {
  std::string out(n, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (char& c : out) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return out;
}

class BgPluginTest : public PluginInstanceTest {
 protected:
  explicit BgPluginTest(Engine e = Engine::Sqlite) : PluginInstanceTest(e) {}

  void SetUp() override {
    PluginInstanceTest::SetUp();
    Global::advanced.downloadTimeout = 15;
    www = tmp.sub("www");
    sentinel = tmp.sub("sentinel");
    sfs::create_directories(www);
    writeFile(sentinel + "/keep.txt", "sentinel");
    BgPlugin::session.reset();
    BgPlugin::openerTs = 0;
    useInstaller();
    if (!openDb()) GTEST_SKIP() << "MariaDB is not installed here";
    row = serverRow();
    s = make(&row);
    ASSERT_TRUE(s->valid());
    svDir = s->svDir();
    pdir = svDir + "/plugins";
    sfs::create_directories(pdir);
    log->take();
  }

  void TearDown() override {
    s.reset();
    web.reset();
    BgPlugin::session.reset();
    PluginInstanceTest::TearDown();
  }

  // The test's host answers the plugin rows through the installer, as the
  // core does.
  void useInstaller() {
    host.onPluginInstaller = [](MinecraftInstance& sv, const std::string& action,
                                const std::string& data, bool compat) {
      return BgPlugin::create()->handle(sv.shared_from_this(), action, data, compat);
    };
  }

  HttpFixture& http() {
    if (!web) web = std::make_unique<HttpFixture>(www);
    return *web;
  }

  CommandReply cmd(const std::string& line) {
    const CommandResult r = s->handleCommand(line, Respond([](const Reply&) {}), false);
    EXPECT_TRUE(r.has_value()) << line;
    return r.value_or(CommandReply{false, "no reply"});
  }

  // An install command run to its end: the query, the worker and the
  // completion on the main loop (and the row it writes).
  CommandReply install(const std::string& line) {
    s->pluginDownload->start(PluginDownloadParams{});
    const CommandReply r = cmd(line);
    if (!r.ok) return r;
    EXPECT_TRUE(pumpCallbacks([&] {
      return s->pluginDownload->finished() && !s->downloadCheckTimer->started();
    })) << line
        << "\n"
        << joined(log->texts());
    EXPECT_TRUE(waitWorkers());
    drain();
    return r;
  }

  // A remove, enable or disable command and its callback.
  CommandReply act(const std::string& line) {
    const CommandReply r = cmd(line);
    drain();
    drain();
    return r;
  }

  // The worker threads have ended (they end right after their last write).
  bool waitWorkers() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (WorkerThread::runningWorkers() > 0) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // polling
    }
    return true;
  }

  void insertRow(const std::string& name, const Value& files, int disabled = 0) {
    KestrovaneCursor c = Global::db->execute(
        "replace into `bgplugin` (`name`,`version`,`installed_ts`,`installed_files`,`server_id`,"
        "`disabled`) values(?,?,?,?,?,?)",
        {Value(name), Value("1"), Value(1.0), files, Value(7), Value(disabled)});
    ASSERT_TRUE(c.success) << c.errorMessage;
  }

  // "name|installed_files|disabled" of every row, by name.
  std::vector<std::string> rows() {
    std::vector<std::string> out;
    KestrovaneCursor c = Global::db->execute(
        "select `name`,`installed_files`,`disabled` from `bgplugin` order by `name`");
    EXPECT_TRUE(c.success) << c.errorMessage;
    for (const Row& r : c.rows) out.push_back(r[0].str() + "|" + r[1].str() + "|" + r[2].str());
    return out;
  }

  // The captured lines of the plugin installer, taken.
  std::vector<std::string> pluginLines() {
    std::vector<std::string> out;
    std::vector<std::string> all = log->texts();
    log->take();
    for (std::string& l : all)
      if (l.find("[Plugin Installation]") != std::string::npos ||
          l.find("Download failed") != std::string::npos ||
          l.find("Malformed") != std::string::npos)
        out.push_back(std::move(l));
    return out;
  }

  static std::string joined(const std::vector<std::string>& v) {
    std::string out;
    for (const std::string& l : v) out += l + "\n";
    return out;
  }

  bool sentinelUntouched() {
    std::vector<std::string> names;
    for (const auto& e : sfs::directory_iterator(sentinel)) names.push_back(e.path().filename());
    return names == std::vector<std::string>{"keep.txt"} &&
           readFile(sentinel + "/keep.txt") == "sentinel";
  }

  std::string www, sentinel, svDir, pdir;
  std::unique_ptr<HttpFixture> web;
};

}  // namespace kv::test
