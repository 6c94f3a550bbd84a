#pragma once
// The start-up interrupt: from the first moment of the program until the
// core's loop installs its own handlers, SIGINT ends the invocation with
// "Startup interrupted, shutting down..." on standard output and exit status 1
// along the normal exit path (the exit handlers run, so a pid file already
// written is removed).
//
// The handler itself only records the signal; the message and the exit happen
// on the main thread at the next check point: between the steps of an action
// and after every wait (waits end early, as the handler is installed without
// SA_RESTART).

#include <chrono>

namespace kv {

// Installs the handler for SIGINT. Called once, first thing in the entry.
void installStartupInterrupt();

// True once SIGINT arrived while the handler was in force.
bool startupInterrupted();

// When SIGINT arrived: the message, then exitProcess(1). Otherwise nothing.
void checkStartupInterrupt();

// Sleeps `d`, ending early when SIGINT arrives, then checkStartupInterrupt().
void startupSleep(std::chrono::milliseconds d);

}  // namespace kv
