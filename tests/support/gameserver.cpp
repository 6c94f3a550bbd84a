#include "support/gameserver.h"

#include <filesystem>

namespace kv::test {

std::string gameServerJar() {
  return KV_GAMESERVER_JAR;
}
std::string javaPath() {
  return KV_JAVA;
}

void installGameServer(const std::string& jarDir) {
  namespace sfs = std::filesystem;
  sfs::create_directories(jarDir);
  sfs::copy_file(gameServerJar(), jarDir + "/kvgameserver.jar");
  for (const char* f : {"default_server.conf", "kvgameserver.jar.conf", "server_configs.conf"})
    sfs::copy_file(std::string(KV_FIXTURES_DIR) + "/serverconf/" + f, jarDir + "/" + f);
}

std::vector<std::string> gameServerCommand(const std::vector<std::string>& flags) {
  std::vector<std::string> cmd{javaPath(), "-Xmx64M", "-jar", gameServerJar(), "nogui"};
  cmd.insert(cmd.end(), flags.begin(), flags.end());
  return cmd;
}

}  // namespace kv::test
