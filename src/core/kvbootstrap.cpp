#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "base/globals.h"
#include "core/kestrovane.h"
#include "core/startup_exit.h"

namespace kv {

// Prints the banner, builds the daemon object from the command line and the
// main configuration file, and runs its action. Start-up code that must end
// the process throws StartupExit after writing its message; that status is
// returned here so the process ends along its normal exit path.
int bootstrapMain(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  std::cout << "Kestrovane " << Global::version << " - Minecraft Server Manager Daemon"
            << std::endl;
  try {
    auto daemon = std::make_shared<KestrovaneDaemon>(args);
    Global::kestrovane = daemon;
    // The actions (start, stop, restart, set_permissions and their FTP
    // twins) are not part of this build yet: refuse them plainly.
    std::cerr << "kestrovane: the action \"" << daemon->action
              << "\" is not available in this build" << std::endl;
    return 1;
  } catch (const StartupExit& e) {
    std::cout.flush();
    std::cerr.flush();
    return e.status;
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "Start-up failed: " << e.what() << std::endl;
    return 1;
  }
}

}  // namespace kv
