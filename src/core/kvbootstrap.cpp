#include <cstdio>

namespace kv {

// The daemon's start-up (command line, configuration, actions) is built on
// top of the settings, logging and database layers; until it exists the
// executable refuses to run rather than pretend to be a daemon.
int bootstrapMain(int /*argc*/, char** /*argv*/) {
  std::fputs("kestrovane: start-up is not available in this build\n", stderr);
  return 1;
}

}  // namespace kv
