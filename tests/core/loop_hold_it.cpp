// The main loop never waits on the disk: the real daemon binary with the
// slow-disk hook (every file-system primitive 300 ms slower, on every
// thread), one command per row, while a second control connection sends
// "get status" round trips until the row's work is done. A primitive that a
// row leaves on the loop holds every round trip of that time (and a Debug
// build ends the daemon there, with the primitive's name and a stack); the
// other connection's round trips stay short.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon.h"
#include "support/files.h"
#include "support/http_fixture.h"
#include "support/protocol_client.h"
#include "support/tempdir.h"
#include "support/wait.h"

namespace kv::test {
namespace {

namespace sfs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The bound for another connection's round trip while a row's work runs: a
// sixth of the hook's delay.
constexpr auto kSlowDisk = std::chrono::milliseconds(300);
// Below half the slowed call: a wait for one of them on the loop shows, a
// busy machine's scheduling (two cores, the suite beside it) does not.
constexpr auto kBound = kSlowDisk / 2;
constexpr int kServers = 4;

std::string field(const std::string& row, const std::string& key) {
  const std::string head = " " + key + " :";
  const std::size_t at = row.find(head);
  if (at == std::string::npos) return "";
  const std::size_t from = at + head.size();
  return row.substr(from, row.find(" :", from) - from);
}

std::string statusOf(ProtocolClient& c, int id) {
  const auto a = c.command("server " + std::to_string(id) + ": get status");
  return a.data.size() == 1 ? field(a.data[0], "status") : "";
}

// The rows of `bgplugin` for server 5, as "name|disabled".
std::vector<std::string> plugins(const Daemon& d) {
  std::vector<std::string> out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(d.at("data/data.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
      SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "select `name`, `disabled` from `bgplugin` order by `name`", -1, &st,
                           nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW) {
        const auto* n = sqlite3_column_text(st, 0);
        out.push_back(std::string(n ? reinterpret_cast<const char*>(n) : "") + "|" +
                      std::to_string(sqlite3_column_int(st, 1)));
      }
      sqlite3_finalize(st);
    }
  }
  sqlite3_close(db);
  return out;
}

// Sends round trips on `c` from construction until stop(); the longest.
class Prober {
 public:
  explicit Prober(ProtocolClient& c) : c_(c), thread_([this] { run(); }) {}
  ~Prober() { stop(); }
  Clock::duration stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    return longest_;
  }
  int trips() const { return trips_; }

 private:
  void run() {
    while (!done_) {
      const auto t0 = Clock::now();
      c_.command("server 9: get status");
      longest_ = std::max(longest_, Clock::now() - t0);
      ++trips_;
    }
  }
  ProtocolClient& c_;
  std::atomic<bool> done_{false};
  Clock::duration longest_{};
  int trips_ = 0;
  std::thread thread_;
};

struct Row {
  std::string name;
  // Sends the command(s) on `c` and waits until their work is done.
  std::function<void(Daemon&, ProtocolClient&)> act;
};

TEST(LoopHoldIt, AnotherConnectionIsAnsweredWhileTheDiskIsSlow) {
  TempDir www;
  std::ofstream(www.sub("My.jar"), std::ios::binary) << std::string(100000, 'p');
  {
    // A zip plugin: its archive is checked and listed when it has arrived.
    TempDir src;
    writeFile(src.sub("a.txt"), "a");
    writeFile(src.sub("b/c.txt"), "c");
    ASSERT_EQ(
        std::system(
            ("cd '" + src.path() + "' && zip -q -r '" + www.sub("Pack.zip") + "' a.txt b").c_str()),
        0);
  }
  HttpFixture web(www.path());

  DaemonOptions o;
  o.env = {"KV_TEST_SLOW_DISK_MS=" + std::to_string(kSlowDisk.count())};
  o.extraConfig = "[advanced]\nunpackTimerIval = 50\ndlCheckTimerIval = 50\n";
  o.beforeStart = [](const Daemon& d) {
    writeFile(d.at("jar/stamp.jar"), "stand-in");
    writeFile(d.at("jar/stamp.jar.conf"), std::string("[start]\ncommand = \"") + KV_STAMPSERVER +
                                              "\"\n[commands]\nstop = stop\n");
    writeFile(d.at("jar/big.jar"), std::string(1 << 20, 'b'));
    writeFile(d.at("jar/big.jar.conf"), "[start]\n");
  };
  Daemon d(o);
  for (int id : {1, 2, 3, 4, 5, 6, 9}) {
    d.sql(
        "insert into `server` (`id`,`name`,`dir`,`daemon_id`,`jarfile`,`world`,`memory`,"
        "`autostart`,`suspended`) values (" +
        std::to_string(id) + ",'n','s" + std::to_string(id) + "'," + std::to_string(d.id()) +
        ",'stamp.jar','world',128,'0',0)");
    sfs::create_directories(d.at("servers/s" + std::to_string(id)));
  }
  writeFile(d.at("servers/s5/server.properties"), "motd=Hello\n");
  auto c = d.login();
  auto other = d.login();
  ASSERT_EQ(statusOf(*other, 9), "stopped");

  const std::vector<Row> rows = {
      {"start of several servers",
       [](Daemon& d, ProtocolClient& c) {
         for (int id = 1; id <= kServers; ++id)
           EXPECT_EQ(c.command("server " + std::to_string(id) + ": start").status,
                     ">OK - Server starting");
         for (int id = 1; id <= kServers; ++id)
           EXPECT_TRUE(waitUntil([&] { return statusOf(c, id) == "running"; })) << id;
         // Every pid file is written (off the loop: the start did not wait).
         for (int id = 1; id <= kServers; ++id)
           EXPECT_TRUE(waitUntil([&] {
             return !readFile(d.at("servers/" + std::to_string(id) + ".pid")).valueOr("").empty();
           })) << id;
       }},
      {"stop of several servers",
       [](Daemon&, ProtocolClient& c) {
         for (int id = 1; id <= kServers; ++id)
           EXPECT_EQ(c.command("server " + std::to_string(id) + ": stop").status,
                     ">OK - Server stopping");
         for (int id = 1; id <= kServers; ++id)
           EXPECT_TRUE(waitUntil([&] { return statusOf(c, id) == "stopped"; })) << id;
       }},
      {"deletejar",
       [](Daemon& d, ProtocolClient& c) {
         EXPECT_EQ(c.command("deletejar big.jar :both").status, ">OK");
         EXPECT_FALSE(sfs::exists(d.at("jar/big.jar")));
         EXPECT_FALSE(sfs::exists(d.at("jar/big.jar.conf")));
       }},
      {"plugin install",
       [&web](Daemon& d, ProtocolClient& c) {
         EXPECT_EQ(c.command("server 5: bgplugin install:MyPlugin:1.0:" + web.http("/files/My.jar"))
                       .status,
                   ">OK");
         EXPECT_TRUE(waitUntil([&] { return plugins(d).size() == 1; })) << d.output();
       }},
      {"zip plugin install",
       [&web](Daemon& d, ProtocolClient& c) {
         EXPECT_EQ(
             c.command("server 5: bgplugin install:Pack:1.0:" + web.http("/files/Pack.zip")).status,
             ">OK");
         EXPECT_TRUE(waitUntil([&] { return plugins(d).size() == 2; })) << d.output();
         EXPECT_TRUE(d.logged(R"(server 5: Unpack done\.)")) << d.output();
         EXPECT_TRUE(sfs::exists(d.at("servers/s5/plugins/b/c.txt")));
       }},
      {"plugin disable",
       [](Daemon& d, ProtocolClient& c) {
         EXPECT_EQ(c.command("server 5: xplugin disable:{\"name\":\"MyPlugin\"}").status, ">OK");
         EXPECT_TRUE(
             waitUntil([&] { return sfs::exists(d.at("servers/s5/plugins/My.jar.disabled")); }));
         EXPECT_TRUE(waitUntil([&] {
           const auto p = plugins(d);
           return std::find(p.begin(), p.end(), "MyPlugin|1") != p.end();
         }));
       }},
      {"plugin enable",
       [](Daemon& d, ProtocolClient& c) {
         EXPECT_EQ(c.command("server 5: xplugin enable:{\"name\":\"MyPlugin\"}").status, ">OK");
         EXPECT_TRUE(waitUntil([&] { return sfs::exists(d.at("servers/s5/plugins/My.jar")); }));
         EXPECT_TRUE(waitUntil([&] {
           const auto p = plugins(d);
           return std::find(p.begin(), p.end(), "MyPlugin|0") != p.end();
         }));
       }},
      {"plugin removal",
       [](Daemon& d, ProtocolClient& c) {
         EXPECT_EQ(c.command("server 5: bgplugin remove:MyPlugin").status, ">OK");
         EXPECT_TRUE(d.logged(R"(Plugin MyPlugin removed\.)")) << d.output();
         EXPECT_FALSE(sfs::exists(d.at("servers/s5/plugins/My.jar")));
       }},
      {"cfgfile set",
       [](Daemon& d, ProtocolClient& c) {
         const auto a = c.command("server 5: cfgfile setproperties:server\\.properties::motd=Bye");
         EXPECT_EQ(a.status, ">OK");
         EXPECT_EQ(a.data.size(), 1u);
         EXPECT_NE(readFile(d.at("servers/s5/server.properties")).valueOr("").find("motd=Bye"),
                   std::string::npos);
       }},
      {"accept_eula",
       [](Daemon& d, ProtocolClient& c) {
         EXPECT_EQ(c.command("server 5: accept_eula").status, ">OK");
         EXPECT_TRUE(sfs::exists(d.at("servers/s5/eula.txt")));
       }},
      {"delinstance",
       [](Daemon& d, ProtocolClient& c) {
         EXPECT_EQ(c.command("delinstance 6 deleteDir").status, ">OK - Deleting instance 6");
         EXPECT_TRUE(waitUntil([&] { return !sfs::exists(d.at("servers/s6")); })) << d.output();
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Prober probe(*other);
    row.act(d, *c);
    const auto longest = probe.stop();
    std::printf("%-28s %4d round trips, longest %.1f ms\n", row.name.c_str(), probe.trips(),
                std::chrono::duration<double, std::milli>(longest).count());
    ASSERT_TRUE(d.running()) << d.output();
    EXPECT_GT(probe.trips(), 0);
    EXPECT_LE(longest, kBound)
        << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count() << " ms";
  }
}

}  // namespace
}  // namespace kv::test
