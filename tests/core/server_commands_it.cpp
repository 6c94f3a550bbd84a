// The per-server command table through the real daemon binary, over
// loopback with the test protocol client: each command line with its exact
// answer (rows before the status line), near misses included.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/daemon.h"
#include "support/gameserver.h"
#include "support/protocol_client.h"

namespace kv::test {
namespace {

namespace sfs = std::filesystem;
using Lines = std::vector<std::string>;

// The Java test game server as executable kvgameserver.jar.
DaemonOptions gameDaemon() {
  DaemonOptions o;
  o.beforeStart = [](const Daemon& d) {
    sfs::create_directories(d.at("jar"));
    sfs::copy_file(gameServerJar(), d.at("jar/kvgameserver.jar"));
    for (const char* f : {"default_server.conf", "kvgameserver.jar.conf", "server_configs.conf"})
      sfs::copy_file(std::string(KV_FIXTURES_DIR) + "/serverconf/" + f,
                     d.at(std::string("jar/") + f));
  };
  o.extraConfig = "[minecraft]\njava = " + javaPath() + "\n";
  return o;
}

void addServer(Daemon& d, int id) {
  d.sql(
      "insert into `server` (`id`,`name`,`dir`,`daemon_id`,`jarfile`,`world`,`memory`,"
      "`players`,`autostart`,`suspended`) values (" +
      std::to_string(id) + ",'n','s" + std::to_string(id) +
      "',1,'kvgameserver.jar','world',256,20,'0',0)");
}

// A console line row with its time stamp ("dd.mm HH:MM:SS ") as "<t> ".
std::string unstamped(const std::string& row) {
  static const std::string head = " line :";
  if (row.compare(0, head.size(), head) != 0 || row.size() < head.size() + 15) return row;
  return head + "<t> " + row.substr(head.size() + 15);
}

struct Case {
  std::string cmd;
  Lines rows;
  std::string status;
};

void runTable(ProtocolClient& c, int id, const std::vector<Case>& cases) {
  for (const Case& k : cases) {
    const auto a = c.command("server " + std::to_string(id) + ": " + k.cmd);
    Lines rows;
    for (const std::string& r : a.data) rows.push_back(unstamped(r));
    EXPECT_EQ(rows, k.rows) << "line \"" << k.cmd << "\"";
    EXPECT_EQ(a.status, k.status) << "line \"" << k.cmd << "\"";
  }
}

std::string unknown(const std::string& cmd) {
  return ">ERROR - Unknown command: \"" + cmd + "\"";
}

TEST(ServerCommandsIt, TableOnAStoppedServer) {
  Daemon d(gameDaemon());
  addServer(d, 1);
  auto c = d.login();
  const std::string status = " status :stopped :players :0 :pid :0 :maxPlayers :20 :";
  const std::string zeros =
      " sys_memory :0 :memory_rss :0 :pid :0 :quota :-1 :memory :0 :cores :0 :cpu :0 :";
  runTable(*c, 1,
           {
               {"clear log", {}, ">OK"},
               {"get log", {}, ">OK"},
               {"get status", {status}, ">OK"},
               {"get resources", {zeros}, ">OK"},
               {"clear players", {}, ">OK"},
               {"get chat", {}, ">OK"},
               {"clear chat", {}, ">OK"},
               {"get log",
                {" line :<t> [Kestrovane] Cleared all players in online list :",
                 " line :<t> [Kestrovane] Cleared all chat messages :"},
                ">OK"},
               {"clear log", {}, ">OK"},
               {"print:[x] a :b\\c", {}, ">OK"},
               {"print:", {}, ">OK"},
               {"print:stop", {}, ">OK"},
               {"get log",
                {" line :<t> [x] a \\:b\\\\c :", " line :<t> [Kestrovane]  :",
                 " line :<t> [Kestrovane] stop :"},
                ">OK"},
               {"clear log", {}, ">OK"},
               {"stop", {}, ">OK - Server stopping"},
               {"kill", {}, ">OK - Kill signal sent"},
               // Stopped: the console gets nothing, the answer is the same.
               {"kv:say hello", {}, ">OK"},
               {"cfgfile check:nothing\\.cfg::", {}, ">OK"},
               {"set_affinity 0,1", {}, ">ERROR - No process information"},
               {"get_params", {}, ">OK"},
               // Near misses.
               {"startx", {}, unknown("startx")},
               {"Start", {}, unknown("Start")},
               {"stop ", {}, unknown("stop ")},
               {"", {}, unknown("")},
               {"kv:", {}, unknown("kv:")},
               {"KV:x", {}, unknown("KV:x")},
               {"get log 5", {}, unknown("get log 5")},
               {"get status ", {}, unknown("get status ")},
               {"run command 5: 7", {}, unknown("run command 5: 7")},
               {"set_affinity", {}, unknown("set_affinity")},
               {"nosuch", {}, unknown("nosuch")},
               {"get status", {status}, ">OK"},
           });
  // The line of every command above that logs, in order, and nothing of the
  // refused ones.
  const auto log = c->command("server 1: get log");
  Lines got;
  for (const std::string& r : log.data) got.push_back(unstamped(r));
  EXPECT_EQ(got, (Lines{" line :<t> [Kestrovane] Received stop command :",
                        " line :<t> [Kestrovane] Server stopped :",
                        " line :<t> [Kestrovane] Received kill command :",
                        " line :<t> [Kestrovane] Server stopped :"}))
      << d.output();

  // The reload answers at once; the row is read afterwards.
  runTable(*c, 1, {{"clear log", {}, ">OK"}, {"refresh", {}, ">OK"}});
  EXPECT_TRUE(d.logged("server 1: Loading server properties")) << d.output();
  runTable(*c, 1, {{"get log", {" line :<t> [Kestrovane] Loading server properties :"}, ">OK"}});
}

}  // namespace
}  // namespace kv::test
