#include <malloc.h>
#include <sqlite3.h>

#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "base/exitpath.h"
#include "base/globals.h"
#include "core/cabundle.h"
#include "core/kestrovane.h"
#include "core/startup_exit.h"
#include "core/startup_signal.h"
#include "instance/kvinstance.h"

namespace kv {
namespace {

// Only SQLite is set up here, first, while the process is single-threaded
// (its set-up is cheap and not thread-safe). The heavier libraries are set up
// by their first user, so that an idle daemon neither touches their pages nor
// keeps their tables:
//   - MariaDB Connector/C: mysql_library_init under std::call_once before the
//     first connection (openMariaDb; the library also guards its own set-up
//     with pthread_once);
//   - OpenSSL 3: initialises itself on first use, once and thread-safely
//     (the CA bundle probe, later FTPS);
//   - libcurl (no user yet): curl_global_init is thread-safe since 7.84 and
//     curl_easy_init calls it when needed; a download user that wants it
//     explicit calls it under std::call_once before its first transfer.
// The MariaDB client library and libzip (and the TLS library through them)
// are not even mapped until then (db/mariadb_loader.cpp,
// workers/libzip_loader.cpp); the CA bundle probe loads the TLS library itself
// (core/cabundle.cpp), and is installed here to run on first use. A module
// that links libssl or libcurl directly maps them (about 1.7 MB) into every
// daemon again: load them the same way.
void initFacilities() {
  // One allocator arena for every thread. By default each thread that
  // allocates gets an arena of its own (a heap of at least 132 KiB, most of
  // it touched and kept), and the daemon's few threads (database workers,
  // background jobs) allocate little and seldom at the same time; the
  // per-thread caches still serve their small allocations without the lock.
  ::mallopt(M_ARENA_MAX, 1);
  sqlite3_initialize();
  installCaBundleProbe();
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
  // Before the command line, for every action: resource figures need /proc.
  MinecraftInstance::probeProcessStats(std::cout);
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
