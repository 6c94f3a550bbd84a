#include "support/launchmark.h"

#include <string>

#include "base/globals.h"
#include "base/launchmark.h"
#include "support/files.h"
#include "support/wait.h"

extern char** environ;

namespace kv::test {

Environment launchedAs(int server, int daemon) {
  Environment env;
  for (char** e = environ; e && *e; ++e) {
    const std::string entry = *e;
    const std::size_t eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  env.erase(kLaunchMarkEnv);
  if (server != 0)
    env[kLaunchMarkEnv] = launchMarkText({daemon < 0 ? Global::id : daemon, server, kTestLaunch});
  return env;
}

void recordLaunch(int server, int daemon, const std::string& serversDir) {
  const std::string dir = serversDir.empty() ? Global::serversDir : serversDir;
  writeFile(dir + "/" + std::to_string(server) + ".launch",
            launchMarkText({daemon < 0 ? Global::id : daemon, server, kTestLaunch}) + "\n");
}

bool waitEnvironmentShown(pid_t pid) {
  const std::string file = "/proc/" + std::to_string(pid) + "/environ";
  return waitUntil([&] { return !readFile(file).valueOr("").empty(); });
}

}  // namespace kv::test
