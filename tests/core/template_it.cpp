// A server set up from a template by the real daemon binary on its SQLite
// database, with the Java test game server: the start runs the set-up
// (stage script, deletion, placing), writes the template's values into the
// server row, and starts the server once the set-up is done.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/daemon.h"
#include "support/files.h"
#include "support/gameserver.h"
#include "support/protocol_client.h"
#include "support/wait.h"

namespace kv::test {
namespace {

namespace sfs = std::filesystem;

using kv::test::readFile;

DaemonOptions gameServerDaemon() {
  DaemonOptions o;
  o.beforeStart = [](const Daemon& d) {
    installGameServer(d.at("jar"));
    const std::string t = d.at("templates/t1");
    sfs::create_directories(t + "/files/world");
    std::ofstream(t + "/files/world/level.dat") << "lvl\n";
    std::ofstream(t + "/template.conf") << "[general]\nsetWorld = world\nsetParams = -Xmx1G\n";
    std::ofstream(t + "/beforeSetup.sh") << "#!/bin/sh\nenv > \"$SERVERS_DIR/env1\"\n";
    ::chmod((t + "/beforeSetup.sh").c_str(), 0755);
  };
  o.extraConfig = "[minecraft]\njava = " + javaPath() + "\n";
  return o;
}

TEST(TemplateIt, AStartSetsTheServerUpFromItsTemplateAndThenRunsIt) {
  Daemon d(gameServerDaemon());
  // A file of an earlier life of the server, which the deletion removes.
  sfs::create_directories(d.at("servers/demo"));
  std::ofstream(d.at("servers/demo/old.txt")) << "old\n";
  d.sql(
      "insert into `server` (`id`,`name`,`dir`,`daemon_id`,`jarfile`,`world`,`memory`,"
      "`autostart`,`suspended`,`template`,`setup`) values (1,'n','demo'," +
      std::to_string(d.id()) + ",'kvgameserver.jar','',128,'0',0,'t1','install,delete')");
  auto c = d.login();
  EXPECT_EQ(c->command("server 1: start").status, ">OK - Server starting");
  ASSERT_TRUE(d.logged("server 1: Setup done, restarting")) << d.output();
  ASSERT_TRUE(waitServerStatus(*c, 1, "running")) << d.output();

  EXPECT_EQ(readFile(d.at("servers/demo/world/level.dat")), "lvl\n");
  EXPECT_FALSE(sfs::exists(d.at("servers/demo/old.txt")));
  // The stage script saw the set-up's environment.
  const std::string env = readFile(d.at("servers/env1"));
  EXPECT_NE(env.find("\nDO_DELETE=true\n"), std::string::npos) << env;
  EXPECT_EQ(d.scalar("select `world` || '|' || `params` || '|' || `setup` from `server` "
                     "where `id`=1"),
            "world|jar:kvgameserver.jar,-Xmx1G|done");

  EXPECT_EQ(c->command("server 1: stop").status, ">OK - Server stopping");
  EXPECT_TRUE(waitServerStatus(*c, 1, "stopped")) << d.output();
  // A later start sets nothing up again.
  EXPECT_EQ(c->command("server 1: start").status, ">OK - Server starting");
  ASSERT_TRUE(waitServerStatus(*c, 1, "running")) << d.output();
  EXPECT_EQ(c->command("server 1: stop").status, ">OK - Server stopping");
  EXPECT_TRUE(waitServerStatus(*c, 1, "stopped")) << d.output();
  EXPECT_EQ(d.output().find("Setup done, restarting"), d.output().rfind("Setup done, restarting"));
}

}  // namespace
}  // namespace kv::test
