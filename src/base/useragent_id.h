#pragma once
// The name of the environment variable that carries the user agent id from
// the daemon to the user agent program. The daemon puts it into the
// environment of every run; the program compares it with the `uaid` of its
// own configuration file and removes it before it starts anything else.

namespace kv {

inline constexpr const char* kUserAgentIdEnv = "KV_UAID";

}  // namespace kv
