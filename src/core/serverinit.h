#pragma once
// Preparing a server's base directory before the server is loaded here (the
// panel, or a daemon moving a server to this one, asks for it).
//
// The directory name comes from the server's row in the shared database and
// is confined: servers directory + `dir` must resolve (".." and symbolic
// links followed) to a directory strictly inside the servers directory.

#include <cstdint>
#include <string>

#include "base/value.h"
#include "protocol/reply.h"

namespace kv {

// The answer of the command "initialize <id>" in one call (the daemon reads
// the row through a callback and runs initializeServerDir on a worker):
// reads the server's `dir` through a blocking query on Global::db, then creates the one directory
// (outside multi-user mode) or, when directory or account is missing, has
// the user agent create both (Global::ua->initialize for a DummyServer of
// the id and that name), waiting until it has ended.
CommandReply initializeServer(std::int64_t id, const std::string& serversDir);

// The part after the query: `dir` is the row's `dir` (null when there is no
// row). Waits for the disk and the user agent: off the main loop.
CommandReply initializeServerDir(std::int64_t id, const Value& dir, const std::string& serversDir);

}  // namespace kv
