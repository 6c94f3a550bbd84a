// The daemon command table against the real daemon binary, in the foreground
// on an SQLite database in a temp base directory, over loopback: lines and
// their replies, the template list, server initialisation and configuration
// reloads. (This build has no server instances, so every server id answers
// as a server that cannot be loaded; routing to loaded servers is tested
// in-process.)

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon.h"
#include "support/files.h"
#include "support/process.h"
#include "support/protocol_client.h"
#include "support/schema.h"
#include "support/tempdir.h"
#include "support/wait.h"
#include "support/zipcraft.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPassword = "it-commands-secret";

bool connects(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The support fixture with this file's password.
class Daemon : public test::Daemon {
 public:
  explicit Daemon(std::string extra = "")
      : test::Daemon({.extraConfig = std::move(extra), .password = kPassword}) {}
};

TEST(CommandsIt, LinesAndTheirReplies) {
  Daemon d;
  auto c = d.login();
  struct Case {
    std::string line;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"foo", ">ERROR - Unknown command \"foo\""},
      {"server 5 :stop", ">ERROR - Unknown command \"server 5 :stop\""},
      {"finishmove 5", ">ERROR - No server move to this daemon for server 5"},
      {"finishmove x", ">ERROR - Unknown command \"finishmove x\""},
      {"updatejar minecraft :list", ">OK - No update in progress"},
      {"updatejar list", ">ERROR - Unknown command \"updatejar list\""},
      {"server 99:stop", ">ERROR - Server not found (99)"},
      {"server ALL:stop", ">ERROR - Server not found (ALL)"},
      {"server 007:stop", ">ERROR - Server not found (007)"},
      {"server -3:stop", ">ERROR - Server not found (-3)"},
      {"server all:stop", ">OK - Command sent"},
      {"server running:stop", ">OK - Command sent"},
      {"server loaded:stop", ">OK - Command sent"},
      {"delinstance x5", ">ERROR - Invalid server ID"},
      {"delinstance 5 deleteDir", ">OK - Deleting instance 5"},
      {"autostart", ">OK - Autostarting servers"},
      {"autostop", ">OK - Interrupting autostart"},
  };
  for (const auto& k : cases) {
    auto a = c->command(k.line);
    EXPECT_EQ(a.status, k.status) << k.line;
    EXPECT_TRUE(a.data.empty()) << k.line;
  }
  EXPECT_TRUE(d.logged("Server delete: Server 5 not found\\.")) << d.output();
  EXPECT_TRUE(d.running());
  EXPECT_EQ(d.output().find("An Exception occurred"), std::string::npos) << d.output();
}

TEST(CommandsIt, TemplatesSwitchedOff) {
  Daemon d("templatesDisabled = true");
  auto c = d.login();
  EXPECT_EQ(c->command("listtemplates").status, ">ERROR - Unknown command \"listtemplates\"");
}

using kv::test::writeFile;

void zipDir(const std::string& dir, const std::string& archive) {
  test::ChildProcess z({"zip", "-qr", archive, "."}, {.cwd = dir});
  ASSERT_EQ(z.waitExit(), 0) << z.output();
}

TEST(CommandsIt, TemplateList) {
  test::TempDir src;
  Daemon d;
  const std::string t = d.at("templates");
  writeFile(t + "/survival/template.conf", "[general]\nname = Survival Island\n");
  fs::create_directories(t + "/plain");
  src.write("a/template.conf", "[general]\nname = Sky Block\n");
  zipDir(src.sub("a"), t + "/sky.zip");
  src.write("b/deep/template.conf", "[general]\nname = Deep\n");
  zipDir(src.sub("b"), t + "/nested.zip");
  zipDir(src.sub("a"), t + "/upper.ZIP");
  writeFile(t + "/fake.zip", "not an archive");
  writeFile(t + "/readme.txt", "hello");

  auto c = d.login();
  auto a = c->command("listtemplates");
  EXPECT_EQ(a.status, ">OK - List sent");
  std::sort(a.data.begin(), a.data.end());
  EXPECT_EQ(a.data, (std::vector<std::string>{" name :Sky Block :template :sky :",
                                              " name :Survival Island :template :survival :",
                                              " name :plain :template :plain :"}));
  EXPECT_TRUE(d.logged("Failed to get template information for \"(fake|nested)\\.zip\""));
  EXPECT_TRUE(d.logged("Failed to get template information for \"(fake|nested)\\.zip\""));
}

// Whether process `pid` has `path` open.
bool holdsOpen(pid_t pid, const std::string& path) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code rec;
    if (fs::read_symlink(e.path(), rec) == path) return true;
  }
  return false;
}

// Reading a template archive's description means reading its whole member
// directory, seconds for 300,000 members: meanwhile the daemon still serves
// its other connections, and the listing is answered when it is ready.
TEST(CommandsIt, ALargeTemplateArchiveIsListedWhileOtherConnectionsAreServed) {
  Daemon d;
  const std::string archive = d.at("templates/big.zip");
  fs::create_directories(d.at("templates/plain"));
  test::writeZipOfEmptyFiles(archive, 300000);
  auto lister = d.login();
  auto other = d.login();
  ASSERT_TRUE(lister->write("listtemplates\n"));
  // The archive is being read.
  ASSERT_TRUE(test::waitUntil([&] { return holdsOpen(d.pid(), archive); })) << d.output();
  EXPECT_EQ(other->command("autostop").status, ">OK - Interrupting autostart");
  EXPECT_TRUE(holdsOpen(d.pid(), archive)) << "answered only once the archive was read";
  const auto listed = lister->readAnswer();
  EXPECT_EQ(listed.status, ">OK - List sent") << d.output();
  // The archive has no description: it is left out, once all of it was read.
  EXPECT_EQ(listed.data, (std::vector<std::string>{" name :plain :template :plain :"}));
  EXPECT_TRUE(d.logged("Failed to get template information for \"big\\.zip\""));
}

TEST(CommandsIt, Initialize) {
  Daemon d;
  fs::create_directories(d.at("outside"));
  d.sql("insert into `server` (`id`, `dir`, `daemon_id`) values (5, 's5', " +
        std::to_string(d.id()) + "), (6, '../escape', " + std::to_string(d.id()) + "), (7, '', " +
        std::to_string(d.id()) + ")");
  auto c = d.login();
  EXPECT_EQ(c->command("initialize 5").status, ">OK - Server initialized");
  EXPECT_TRUE(fs::is_directory(d.at("servers/s5")));
  EXPECT_EQ(c->command("initialize 0005").status, ">OK - Server initialized");
  EXPECT_EQ(c->command("initialize 0").status, ">ERROR - Invalid server ID");
  EXPECT_EQ(c->command("initialize 9").status,
            ">ERROR - Server 9 not found or invalid base directory setting");
  EXPECT_EQ(c->command("initialize 7").status,
            ">ERROR - Server 7 not found or invalid base directory setting");
  EXPECT_EQ(c->command("initialize 6").status,
            ">ERROR - Server 6 has an invalid base directory setting (outside the servers "
            "directory)");
  EXPECT_FALSE(fs::exists(d.at("escape")));
}

TEST(CommandsIt, ReloadMovesTheListener) {
  Daemon d;
  auto c = d.login();
  const int oldPort = d.port();
  const int newPort = test::freeLoopbackPort();
  d.writeConfig(newPort, "sqlite:data.db");
  EXPECT_EQ(c->command("reloadconf").status, ">OK - Config reloaded");
  // The connection that asked stays; the new port takes logins, the old
  // one is closed.
  EXPECT_EQ(c->command("autostop").status, ">OK - Interrupting autostart");
  auto n = d.login(newPort);
  EXPECT_EQ(n->command("autostop").status, ">OK - Interrupting autostart");
  EXPECT_FALSE(connects(oldPort));
}

TEST(CommandsIt, ReloadSwitchesTheDatabaseOrKeepsTheOldOne) {
  Daemon d;
  test::loadSqliteSchema(d.at("data/other.db"));
  d.sql("insert into `server` (`id`, `dir`) values (5, 'from-other')", "data/other.db");
  d.sql("insert into `server` (`id`, `dir`) values (5, 'from-first')");
  auto c = d.login();

  d.writeConfig(d.port(), "postgres:nothing");
  EXPECT_EQ(c->command("reloadconf").status,
            ">ERROR - Failed to initialize new database connection: Invalid database "
            "connection string");
  EXPECT_TRUE(d.running());
  EXPECT_EQ(c->command("initialize 5").status, ">OK - Server initialized");
  EXPECT_TRUE(fs::is_directory(d.at("servers/from-first")));

  // A mistyped file name: the reason, the old database kept, no file made.
  d.writeConfig(d.port(), "sqlite:othre.db");
  EXPECT_EQ(c->command("reloadconf").status,
            ">ERROR - Failed to initialize new database connection: SQLite database file " +
                d.at("data/othre.db") + " does not exist");
  EXPECT_FALSE(fs::exists(d.at("data/othre.db")));
  EXPECT_EQ(c->command("initialize 5").status, ">OK - Server initialized");
  EXPECT_TRUE(fs::is_directory(d.at("servers/from-first")));

  d.writeConfig(d.port(), "sqlite:other.db");
  EXPECT_EQ(c->command("reloadconf").status, ">OK - Config reloaded");
  EXPECT_EQ(c->command("initialize 5").status, ">OK - Server initialized");
  EXPECT_TRUE(fs::is_directory(d.at("servers/from-other")));
  EXPECT_EQ(d.output().find("An Exception occurred"), std::string::npos) << d.output();
}

}  // namespace
}  // namespace kv
