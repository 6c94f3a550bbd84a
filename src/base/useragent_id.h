#pragma once
// The name of the environment variable that carries the user agent id from
// the daemon to the user agent program. The daemon puts it into the
// environment of every run; the program compares it with the `uaid` of its
// own configuration file and removes it before it starts anything else.

#include <map>
#include <string>

namespace kv {

// Names beginning with this prefix are the daemon's own variables: they
// never reach a server inside a container. The identifier carries it.
inline constexpr const char* kReservedEnvPrefix = "KV_";
inline constexpr const char* kUserAgentIdEnv = "KV_UAID";
// Set to "1" for a run that must die with the daemon (a ChildGroup): the
// program's `run`, once it has taken on the account, starts the command as
// its child and kills the command's group (as the account) when its own
// parent, the daemon's guardian, ends; it removes the variable before it
// runs anything.
inline constexpr const char* kDieWithParentEnv = "KV_DIE_WITH_PARENT";

// `env` with the daemon's user agent id (Global::uaId as published) added.
// Only runs of the user agent program get it: the client's own runs and the
// children a caller starts behind a runCmd or dockerCmd prefix. It never goes
// into Global::env, which every other child inherits. Any thread.
std::map<std::string, std::string> withUserAgentId(std::map<std::string, std::string> env);

}  // namespace kv
