#pragma once
// The user agent program's run: start-up checks, the caller check, taking on
// the server's account and the commands. See checks.h for what it is.
//
//   useragent USER GROUP ID DIR COMMAND ARGS...
//
// Exit status 0, or an errno value with a message on standard error: 1
// (EPERM) for a refused caller or account, 22 (EINVAL) for bad arguments,
// otherwise the errno of the call that failed (2 for a missing file).

namespace kv::ua {

int userAgentMain(int argc, char** argv);

}  // namespace kv::ua
