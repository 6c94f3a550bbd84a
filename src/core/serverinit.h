#pragma once
// Preparing a server's base directory before the server is loaded here (the
// panel, or a daemon moving a server to this one, asks for it).
//
// The directory name comes from the server's row in the shared database and
// is confined: servers directory + `dir` must resolve (".." and symbolic
// links followed) to a directory strictly inside the servers directory.

#include <cstdint>
#include <functional>
#include <string>

#include "protocol/reply.h"

namespace kv {

// Multi-user mode: has the user agent program create server `id`'s system
// account and base directory `dir` (the name from its row), waiting until
// the program has ended. Throws OsError when it fails. The user agent client
// installs it.
using InitializeAgent = std::function<void(int id, const std::string& dir)>;
void setInitializeAgent(InitializeAgent agent);

// The answer of the command "initialize <id>": reads the server's `dir`
// through a blocking query on Global::db, then creates the one directory
// (outside multi-user mode) or has the user agent create directory and
// account when either is missing.
CommandReply initializeServer(std::int64_t id, const std::string& serversDir);

}  // namespace kv
