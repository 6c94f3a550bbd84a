#pragma once
// Command variables: the named values a server hands to its command
// templates (Global::buildCmd, Global::expand), to the forced lines of its
// own configuration file and, as environment variables, to scripts and to
// user agent runs.
//
// Two builders share the names: a loaded server (MinecraftInstance::getVars)
// and a server that is not loaded (DummyServer::getVars). What neither needs
// a loaded server for comes from commonCmdVars, so the two sets cannot drift
// apart:
//
//   KESTROVANE_DIR, BASE_DIR  the daemon's base directory
//   DAEMON_DIR, DATA_DIR, TEMPLATES_DIR, DAEMON_JAR_DIR, SERVERS_DIR
//                             the daemon's directories
//   JAVA                      the Java runtime of server commands
//   SERVER_ID                 the id in decimal
//   USER, GROUP               the server's account and group names
//   UID, GID                  their numeric ids, -1 when the system lacks them
//
// The directories and JAVA come from the daemon's own configuration and may
// themselves hold placeholders (CmdVar::fromConfig); every other entry is an
// outside value that expansion substitutes literally.
//
// Any thread may call these: they read Global::snapshot() and the system's
// account databases only.

#include "base/cmdtemplate.h"
#include "base/globals.h"

namespace kv {

// The entries above for server `serverId`, a new map on every call.
CmdVars commonCmdVars(int serverId);

// The environment that hands `vars` to a child: a copy of the daemon's child
// environment (Global::env as published) with one variable per entry, of the
// same name, its value's bytes unchanged; an entry replaces a variable of the
// same name. Global::env itself never changes.
StringMap cmdVarsEnv(const CmdVars& vars);

}  // namespace kv
