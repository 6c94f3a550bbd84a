// The user agent program (setuid root, see useragent/program.h).
#include "useragent/program.h"

#if defined(__SANITIZE_ADDRESS__)
// A setuid process cannot be traced, so the leak check (which traces the
// process) is off in sanitizer builds.
extern "C" const char* __asan_default_options() {
  return "detect_leaks=0";
}
#endif

int main(int argc, char** argv) {
  return kv::ua::userAgentMain(argc, argv);
}
