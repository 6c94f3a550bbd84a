#pragma once
// The Java test game server (tests/fixtures/gameserver/GameServer.java),
// built into a JAR by CMake. Its flags and test commands are listed at the
// top of GameServer.java.
//
//   kv::test::TempDir dir;
//   kv::test::ChildProcess gs(kv::test::gameServerCommand({"--player", "Alice"}),
//                             {.cwd = dir.path()});
//   ASSERT_TRUE(gs.waitForLine(kv::test::kGameServerDone));

#include <string>
#include <vector>

namespace kv::test {

// Path of the built JAR and of the Java runtime found at configure time.
std::string gameServerJar();
std::string javaPath();

// Puts the JAR, as kvgameserver.jar, and the server configuration files of
// tests/fixtures/serverconf into a daemon's JAR directory (made if missing).
void installGameServer(const std::string& jarDir);

// {java, "-Xmx64M", "-jar", jar, "nogui", flags...}
std::vector<std::string> gameServerCommand(const std::vector<std::string>& flags = {});

// Matches the line that ends the server's start-up.
inline constexpr const char* kGameServerDone = R"(\]: Done \([0-9.]+s\)! For help, type "help")";

}  // namespace kv::test
