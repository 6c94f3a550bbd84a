#pragma once
// A server instance test for the plugin code: the game servers' jar
// directory is the test's own (jars/, with the fixture default_server.conf
// and a game.jar.conf whose [plugins] section the test writes), the download
// check and unpack timers tick every 20 ms, and `s` is the instance under
// test, dropped before the database goes.

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "base/globals.h"
#include "base/timer.h"
#include "instance/instance_fixture.h"
#include "instance/kvinstance.h"
#include "serverconf/svconfig.h"

namespace kv::test {

class PluginInstanceTest : public InstanceTest {
 protected:
  explicit PluginInstanceTest(Engine e = Engine::Sqlite) : InstanceTest(e) {}

  void SetUp() override {
    InstanceTest::SetUp();
    jars = tmp.sub("jars");
    std::filesystem::create_directories(jars);
    std::filesystem::copy_file(std::string(KV_FIXTURES_DIR) + "/serverconf/default_server.conf",
                               jars + "/default_server.conf");
    Global::Settings st = Global::current();
    st.jarDir = jars;
    st.defaultConfigFile = jars + "/default_server.conf";
    st.configsFile = jars + "/server_configs.conf";
    Global::apply(st);
    Global::advanced.dlCheckTimerIval = 20;
    Global::advanced.unpackTimerIval = 20;
    writeConf("");
  }

  void TearDown() override {
    s.reset();
    Timer::setClock({});
    InstanceTest::TearDown();
  }

  // Section [plugins] of game.jar's configuration; rebuilds the server's.
  void writeConf(const std::string& plugins) {
    std::ofstream(jars + "/game.jar.conf", std::ios::binary) << "[plugins]\n" << plugins;
    if (s) s->cfg = std::make_unique<SvConfig>(s.get(), "game.jar");
  }

  std::string jars;
  Row row;
  MinecraftInstance::Ptr s;
};

}  // namespace kv::test
