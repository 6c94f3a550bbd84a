#pragma once
// The user agent program: the setuid-root helper that the daemon starts once
// per request in multi-user mode to act inside one server's account.
//
// Everything it receives comes from a less trusted caller, so every input is
// checked against fixed bounds before anything on the system is touched, and
// every refusal ends the run with an errno value as exit status and a message
// on standard error. These are the checks that need nothing but their input.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/useragent.h"

namespace kv::ua {

inline constexpr std::size_t kMaxArgs = kUaMaxArgs;  // argument vector, program path included
inline constexpr std::size_t kMaxArgBytes = kUaMaxArgBytes;  // one argument
inline constexpr std::size_t kMaxEnvValue = 4096;            // one environment value
inline constexpr std::size_t kMaxEnvEntries = 1024;          // environment entries
inline constexpr std::size_t kMaxNameLength = 32;            // account and group names
inline constexpr std::size_t kMaxConfBytes = 64 * 1024;
inline constexpr std::size_t kMinIdLength = 20;

// A refusal or failure: `code` becomes the exit status (an errno value).
struct Failure {
  int code;
  std::string message;
};

// An account or group name: ^[a-z_][a-z0-9_.-]*$, at most 32 bytes.
bool validAccountName(std::string_view name);

// A whole decimal number without sign, blanks or leading zeros (a lone "0"
// is allowed) within [min, max]; nullopt otherwise.
std::optional<std::uint64_t> parseDecimal(std::string_view text, std::uint64_t min,
                                          std::uint64_t max);

// A server directory name: one plain path component (no "/", not empty,
// not "." or "..", no NUL).
bool validDirName(std::string_view name);

// A login shell that lets nobody log in: what the daemon's own account step
// gives a server account ("-s /bin/false" in the default `adduser`), and the
// usual nologin programs. An empty shell field means /bin/sh: a login.
// Accounts without one are people's or the system's, never a server's.
bool noLoginShell(std::string_view shell);

// Compares two secrets in time that depends only on their lengths.
bool constantTimeEquals(std::string_view a, std::string_view b);

// The parsed command line after the program path.
struct Request {
  std::string user;
  std::string group;
  std::uint64_t id = 0;
  std::string dir;
  std::string command;
  std::vector<std::string> args;
  bool parseOnly = false;  // the `parse` command: the four entries are empty
};

// Checks the argument vector (argv[0] included) against the bounds and
// splits it; throws Failure (EINVAL) on anything out of bounds.
Request parseRequest(const std::vector<std::string>& argv);

// Checks the environment entries ("NAME=value") against the bounds; throws
// Failure (EINVAL).
void checkEnvironment(const std::vector<std::string>& env);

// The value of `name` in `env`, if present.
std::optional<std::string> envValue(const std::vector<std::string>& env, std::string_view name);

// `env` without `name` and without the variables that make the dynamic
// loader or the C library load or read files chosen by the caller.
std::vector<std::string> envForProgram(const std::vector<std::string>& env,
                                       std::string_view idName);

// The user agent's own configuration, as the daemon writes it.
struct Conf {
  std::string user;
  std::string group;
  std::int64_t minuid = 100;
  std::int64_t mingid = 100;
  // The formats of a server's account names (the daemon's userFormat and
  // groupFormat): a request names exactly what they give for its id.
  std::string userformat;
  std::string groupformat;
  std::string serversdir;
  std::string conf;
  std::string adduser;
  std::string addgroup;
  std::string deluser;
  std::string delgroup;
  bool allowsymlinks = false;
  bool skipintegritycheck = true;
  std::string superuserprepare;
  std::string prepare;
  std::string setuserquota;
  std::string docker;
  std::string dockeruser;
  std::string dockergroup;
  std::string uaid;
};

// Parses the configuration text (section [useragent], values exactly as
// written); throws Failure (EPERM) when a required key is missing or a value
// is malformed.
Conf parseConf(const std::string& text);

// Refuses (EINVAL) a request whose user or group is not what the configured
// formats give for its server id: the daemon's account can name only the
// accounts of its own servers, never a system or a person's account, nor
// another server's group.
void checkAccountNames(const Request& req, const Conf& conf);

// Fills {ID}, {USER}, {GROUP}, {DIR} and {QUOTA_BLOCKS} in every argument of
// a split command template; other braces are left as they are.
std::vector<std::string> fillTemplate(const std::vector<std::string>& args,
                                      const std::vector<std::pair<std::string, std::string>>& vars);

}  // namespace kv::ua
