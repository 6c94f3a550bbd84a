#include "support/gameserver.h"

namespace kv::test {

std::string gameServerJar() {
  return KV_GAMESERVER_JAR;
}
std::string javaPath() {
  return KV_JAVA;
}

std::vector<std::string> gameServerCommand(const std::vector<std::string>& flags) {
  std::vector<std::string> cmd{javaPath(), "-Xmx64M", "-jar", gameServerJar(), "nogui"};
  cmd.insert(cmd.end(), flags.begin(), flags.end());
  return cmd;
}

}  // namespace kv::test
