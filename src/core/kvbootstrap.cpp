#include <mysql.h>
#include <openssl/ssl.h>
#include <sqlite3.h>

#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "base/exitpath.h"
#include "base/globals.h"
#include "core/kestrovane.h"
#include "core/startup_exit.h"
#include "core/startup_signal.h"

namespace kv {
namespace {

// The database client libraries and the TLS layer are set up once, first,
// while the process still has its starting account, its working directory
// and a single thread: their set-up is not thread-safe and may read files
// that the daemon account cannot.
void initFacilities() {
  mysql_library_init(0, nullptr, nullptr);
  sqlite3_initialize();
  OPENSSL_init_ssl(0, nullptr);
}

}  // namespace

// The entry of every invocation: the libraries, the start-up interrupt handler, then
// the banner, the daemon object from the command line and the main
// configuration file, and its action. Whatever way the action ends (it
// returns, start-up code throws StartupExit after writing its message, or a
// failure escapes), the process ends through exitProcess, so the registered
// exit handlers (pid file removal, log flushing) always run.
int bootstrapMain(int argc, char** argv) {
  initFacilities();
  installStartupInterrupt();
  int status = 0;
  try {
    std::vector<std::string> args(argv, argv + argc);
    std::cout << "Kestrovane " << Global::version << " - Minecraft Server Manager Daemon"
              << std::endl;
    auto daemon = std::make_shared<KestrovaneDaemon>(args);
    Global::kestrovane = daemon;
    checkStartupInterrupt();
    daemon->runAction();
  } catch (const StartupExit& e) {
    status = e.status;
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "Start-up failed: " << e.what() << std::endl;
    status = 1;
  }
  checkStartupInterrupt();
  exitProcess(status);
}

}  // namespace kv
