#pragma once
// The one way the daemon process ends on purpose.
//
// exitProcess runs the registered exit handlers, newest first (the order of
// atexit: what was set up last is torn down first; the logging registers
// itself first, so it is flushed and closed last), flushes the standard
// streams and then ends the process with _exit. It never returns to the
// caller and never runs static destructors: worker threads (database
// workers, downloads, the FTP thread) may still be running, and tearing
// down the logging, the settings or the database objects under them would
// turn an orderly exit into a crash. The exit handlers are where everything
// that must happen at the end (stopping servers, closing sockets, removing
// the pid file, flushing logs) is done explicitly.
//
// A handler that throws is reported and the next handler still runs. A
// handler may itself call exitProcess: the remaining handlers then run once,
// and the process ends with the status of that inner call. When a second
// thread calls exitProcess while one exit is under way, it waits for the
// process to end.

#include <functional>

namespace kv {

void addExitHandler(std::function<void()> handler);

[[noreturn]] void exitProcess(int status);

}  // namespace kv
