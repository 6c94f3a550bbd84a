// The per-server command table through the real daemon binary, over
// loopback with the test protocol client: each command line with its exact
// answer (rows before the status line), near misses included.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "support/daemon.h"
#include "support/files.h"
#include "support/gameserver.h"
#include "support/protocol_client.h"
#include "support/wait.h"

namespace kv::test {
namespace {

namespace sfs = std::filesystem;
using Lines = std::vector<std::string>;

// The Java test game server as executable kvgameserver.jar; it keeps every
// console line it receives in received.txt of its server directory.
DaemonOptions gameDaemon() {
  DaemonOptions o;
  o.beforeStart = [](const Daemon& d) {
    installGameServer(d.at("jar"));
    std::ofstream(d.at("jar/kvgameserver.jar.conf"), std::ios::app)
        << "\n[start]\ncommand = \"{JAVA}\" -Xmx64M -jar \"{JAR}\" nogui --record received.txt\n";
  };
  o.extraConfig = "[minecraft]\njava = " + javaPath() + "\n";
  return o;
}

void addServer(Daemon& d, int id, int memory = 256) {
  d.sql(
      "insert into `server` (`id`,`name`,`dir`,`daemon_id`,`jarfile`,`world`,`memory`,"
      "`players`,`autostart`,`suspended`) values (" +
      std::to_string(id) + ",'n','s" + std::to_string(id) + "'," + std::to_string(d.id()) +
      ",'kvgameserver.jar','world'," + std::to_string(memory) + ",20,'0',0)");
}

using kv::test::readFile;

// The value of `key` in a dict row (" k1 :v1 :k2 :v2 :"), "" when absent.
std::string field(const std::string& row, const std::string& key) {
  // Every key follows the row's leading blank or the colon that ends the
  // value before it.
  const std::string head = key + " :";
  for (std::size_t at = row.find(head); at != std::string::npos; at = row.find(head, at + 1)) {
    if (at == 0 || (row[at - 1] != ' ' && row[at - 1] != ':')) continue;
    if (at > 1 && row[at - 1] == ':' && row[at - 2] != ' ') continue;
    const std::size_t from = at + head.size();
    return row.substr(from, row.find(" :", from) - from);
  }
  return "";
}

// The one row of a command's answer ("" when it sent another number).
std::string oneRow(ProtocolClient& c, int id, const std::string& cmd) {
  const auto a = c.command("server " + std::to_string(id) + ": " + cmd);
  return a.data.size() == 1 && a.status == ">OK" ? a.data[0] : "";
}

// Waits until the server's status is `want`.
bool waitStatus(ProtocolClient& c, int id, const std::string& want) {
  return waitUntil([&] { return field(oneRow(c, id, "get status"), "status") == want; },
                   kWaitTimeout, std::chrono::milliseconds(100));
}

// Waits until `file` holds `text`.
bool waitContains(const std::string& file, const std::string& text) {
  return waitUntil([&] { return readFile(file).valueOr("").find(text) != std::string::npos; });
}

// Waits until the answer to `cmd` has at least one row; the answer.
ProtocolClient::Answer waitRows(ProtocolClient& c, int id, const std::string& cmd) {
  ProtocolClient::Answer a;
  waitUntil(
      [&] {
        a = c.command("server " + std::to_string(id) + ": " + cmd);
        return !a.data.empty();
      },
      kWaitTimeout, std::chrono::milliseconds(50));
  return a;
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

// A wanted row that begins with "~" is a regular expression for the row.
bool rowsMatch(const Lines& got, const Lines& want) {
  if (got.size() != want.size()) return false;
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (want[i].rfind("~", 0) == 0) {
      if (!std::regex_match(got[i], std::regex(want[i].substr(1)))) return false;
    } else if (got[i] != want[i]) {
      return false;
    }
  }
  return true;
}

void runTable(ProtocolClient& c, int id, const std::vector<Case>& cases) {
  for (const Case& k : cases) {
    const auto a = c.command("server " + std::to_string(id) + ": " + k.cmd);
    Lines rows;
    for (const std::string& r : a.data) rows.push_back(unstamped(r));
    EXPECT_TRUE(rowsMatch(rows, k.rows))
        << "line \"" << k.cmd << "\"\n got: " << ::testing::PrintToString(rows)
        << "\nwant: " << ::testing::PrintToString(k.rows);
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

  // The reload answers at once; the row is read afterwards, and its line is
  // waited for on the console itself. The daemon's log cannot tell which
  // load a "Loading server properties" is: besides the load of the first
  // command, the start-up loads (and drops again) a server whose launch mark
  // it finds on a process.
  runTable(*c, 1, {{"clear log", {}, ">OK"}, {"refresh", {}, ">OK"}});
  Lines reloaded;
  for (const std::string& r : waitRows(*c, 1, "get log").data) reloaded.push_back(unstamped(r));
  EXPECT_EQ(reloaded, (Lines{" line :<t> [Kestrovane] Loading server properties :"})) << d.output();
}

// Every row of the table at least once, with the test game server running
// and one player online, and the near misses beside them.
TEST(ServerCommandsIt, TableOnARunningServer) {
  Daemon d(gameDaemon());
  addServer(d, 1);
  auto c = d.login();
  EXPECT_EQ(c->command("server 1: start").status, ">OK - Server starting");
  ASSERT_TRUE(waitStatus(*c, 1, "running")) << d.output();
  EXPECT_EQ(c->command("server 1: kv:test-join Alice 10.1.2.3").status, ">OK");
  // The player counts as online at once; its record id comes later, from
  // the database, and the table below selects the player by it.
  ASSERT_TRUE(waitUntil([&] { return field(oneRow(*c, 1, "get players"), "id") == "1"; },
                        kWaitTimeout, std::chrono::milliseconds(50)))
      << d.output();
  const std::string pid = readFile(d.at("servers/1.pid"));
  const std::string record = d.at("servers/s1/received.txt");
  const std::string num = R"(-?[0-9]+(\.[0-9]+)?)";
  const std::string resources = "~ sys_memory :" + num + " :memory_rss :" + num + " :pid :" + pid +
                                " :quota :-1 :memory :" + num +
                                " :cores :" + std::to_string(::sysconf(_SC_NPROCESSORS_ONLN)) +
                                " :cpu :" + num + " :";
  d.sql(
      "insert into `command` (`id`,`server_id`,`name`,`level`,`prereq`,`chat`,`run`) values "
      "(5,1,'five',0,0,'!five','say five for %n')");
  runTable(*c, 1,
           {
               {"start", {}, ">OK - Server starting"},
               {"start\tx", {}, ">OK - Server starting"},
               {"get status",
                {" status :running :players :1 :pid :" + pid + " :maxPlayers :20 :"},
                ">OK"},
               {"get resources", {resources}, ">OK"},
               {"get players", {" ip :10.1.2.3 :id :1 :name :Alice :"}, ">OK"},
               {"clear log", {}, ">OK"},
               {"print:[x] a :b\\c", {}, ">OK"},
               {"print:", {}, ">OK"},
               {"get log", {" line :<t> [x] a \\:b\\\\c :", " line :<t> [Kestrovane]  :"}, ">OK"},
               {"clear log", {}, ">OK"},
               {"get log", {}, ">OK"},
               {"clear chat", {}, ">OK"},
               {"kv:test-chat Alice hi :x\\y", {}, ">OK"},
               {"refresh", {}, ">OK"},
               {"cfgfile check:nothing\\.cfg::", {}, ">OK"},
               {"load command 12abc", {}, ">OK"},
               {"load command 5", {}, ">OK"},
               {"load player 1", {}, ">OK"},
               {"backup list", {}, ">OK"},
               {"kv:say hello", {}, ">OK"},
               {"kv:x", {}, ">OK"},
               {"run:say a;say b", {}, ">OK"},
               {"run_s: ", {}, ">OK"},
               {"plugin has", {" has :0 :"}, ">OK"},
               {"get_params", {}, ">OK"},
               {"accept_eula", {}, ">OK"},
               {"set_affinity 0", {}, ">OK"},
               {"run command 5:007", {}, ">ERROR - Player not online"},
               {"run command 5:-2", {}, ">ERROR - Player not online"},
               {"run command 6:0", {}, ">ERROR - Command not found"},
               {"run command 1234567890123456789012345:0", {}, ">ERROR - Command not found"},
               {"load command 1234567890123456789012345", {}, ">OK"},
               // Near misses.
               {"startx", {}, unknown("startx")},
               {"Start", {}, unknown("Start")},
               {"stop ", {}, unknown("stop ")},
               {"", {}, unknown("")},
               {"kv:", {}, unknown("kv:")},
               {"KV:x", {}, unknown("KV:x")},
               {"run:", {}, unknown("run:")},
               {"run_s:", {}, unknown("run_s:")},
               {"run command 5: 7", {}, unknown("run command 5: 7")},
               {"get log 5", {}, unknown("get log 5")},
           });
  // The chat line arrives once the game server has printed it, escaped on
  // the wire.
  const auto chat = waitRows(*c, 1, "get chat");
  ASSERT_EQ(chat.data.size(), 1u);
  EXPECT_TRUE(std::regex_match(chat.data[0],
                               std::regex(R"( text :hi \\:x\\\\y :name :Alice :time :[0-9.]+ :)")))
      << chat.data[0];
  // The loaded command, for the player and for all players. "load command"
  // answers before the row has come from the database; until then the
  // command is not found (and nothing runs).
  std::string first;
  EXPECT_TRUE(waitUntil(
      [&] {
        first = c->command("server 1: run command 5:1").status;
        return first != ">ERROR - Command not found";
      },
      kWaitTimeout, std::chrono::milliseconds(50)));
  EXPECT_EQ(first, ">OK");
  EXPECT_EQ(c->command("server 1: run command 5:-1").status, ">OK");
  EXPECT_EQ(c->command("server 1: run command 5:0").status, ">OK");
  ASSERT_TRUE(waitContains(record, "say five for \n")) << readFile(record);
  const std::string got = readFile(record);
  for (const std::string l : {"say hello\n", "\nx\n", "say a\nsay b\n", "\n \n",
                              "say five for Alice\nsay five for Alice\n"})
    EXPECT_NE(got.find(l), std::string::npos) << l << " in\n" << got;

  runTable(*c, 1,
           {
               {"restart", {}, ">OK - Server restarting"},
           });
  ASSERT_TRUE(d.logged("server 1: Server stopped")) << d.output();
  ASSERT_TRUE(waitStatus(*c, 1, "running")) << d.output();
  runTable(*c, 1,
           {
               {"stop", {}, ">OK - Server stopping"},
           });
  ASSERT_TRUE(waitStatus(*c, 1, "stopped")) << d.output();
}

TEST(ServerCommandsIt, StatusAndResourcesOfARunningServer) {
  Daemon d(gameDaemon());
  addServer(d, 1);
  addServer(d, 2, 1);  // 1 MB: any process is over it
  auto c = d.login();
  for (int id : {1, 2})
    EXPECT_EQ(c->command("server " + std::to_string(id) + ": start").status,
              ">OK - Server starting");
  ASSERT_TRUE(waitStatus(*c, 1, "running")) << d.output();
  ASSERT_TRUE(waitStatus(*c, 2, "running")) << d.output();

  const std::string pid = readFile(d.at("servers/1.pid"));
  ASSERT_FALSE(pid.empty());
  EXPECT_EQ(oneRow(*c, 1, "get status"),
            " status :running :players :0 :pid :" + pid + " :maxPlayers :20 :");

  const std::string a = oneRow(*c, 1, "get resources");
  const std::string b = oneRow(*c, 1, "get resources");
  EXPECT_EQ(field(a, "pid"), pid) << a;
  EXPECT_EQ(field(a, "cores"), std::to_string(::sysconf(_SC_NPROCESSORS_ONLN))) << a;
  EXPECT_GT(std::stod(field(a, "memory_rss")), 0.0) << a;
  EXPECT_EQ(field(a, "quota"), "-1") << a;
  EXPECT_EQ(a, b) << "two queries within a second";
  EXPECT_EQ(field(oneRow(*c, 2, "get resources"), "memory"), "100.0");

  EXPECT_EQ(c->command("server 1: stop").status, ">OK - Server stopping");
  ASSERT_TRUE(waitStatus(*c, 1, "stopped")) << d.output();
  EXPECT_EQ(oneRow(*c, 1, "get status"), " status :stopped :players :0 :pid :0 :maxPlayers :20 :");
  // The figures are cached for a second, and the measurement after that
  // finds the process gone: from then on the zero row.
  const std::string zeros =
      " sys_memory :0 :memory_rss :0 :pid :0 :quota :-1 :memory :0 :cores :0 :cpu :0 :";
  std::string last;
  EXPECT_TRUE(waitUntil(
      [&] {
        last = oneRow(*c, 1, "get resources");
        return last == zeros;
      },
      kWaitTimeout, std::chrono::milliseconds(100)))
      << last;
  EXPECT_EQ(c->command("server 2: kill").status, ">OK - Kill signal sent");
  ASSERT_TRUE(waitStatus(*c, 2, "stopped")) << d.output();
}

TEST(ServerCommandsIt, ConsoleInjection) {
  Daemon d(gameDaemon());
  addServer(d, 1);
  auto c = d.login();
  EXPECT_EQ(c->command("server 1: start").status, ">OK - Server starting");
  ASSERT_TRUE(waitStatus(*c, 1, "running")) << d.output();
  const std::string record = d.at("servers/s1/received.txt");

  for (const char* line : {"server 1: kv:say hello", "server 1: kv: say", "server 1: kv:stopall"})
    EXPECT_EQ(c->command(line).status, ">OK") << line;
  ASSERT_TRUE(waitContains(record, "stopall\n")) << readFile(record);
  // The ping's "list" may come in between.
  std::string got;
  for (const std::string& l : Lines{"say hello", " say", "stopall"})
    if (readFile(record).text().find(l + "\n") != std::string::npos) got += l + "|";
  EXPECT_EQ(got, "say hello| say|stopall|") << readFile(record);

  // "stop" is the instance's own stop: the console gets the configured stop
  // command, not the line.
  EXPECT_EQ(c->command("server 1: kv:stop").status, ">OK");
  ASSERT_TRUE(waitStatus(*c, 1, "stopped")) << d.output();
  EXPECT_TRUE(d.logged("server 1: Stopping server!")) << d.output();
  EXPECT_EQ(readFile(record).text().find("kv:"), std::string::npos);
}

}  // namespace
}  // namespace kv::test
