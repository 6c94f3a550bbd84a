#pragma once
// Path and account helpers of the daemon's start-up: resolving configured
// paths against a base directory, and turning the account text of the
// configuration ("user" or "user:group", names or numbers) into ids.

#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

// Resolves a configured directory or file name against `base`:
//  1. a leading "~" (or "~/...") becomes the home directory of the current
//     user (HOME, else the account database); "~name" that account's home;
//     an unknown name leaves the text as it is. When the home directory of
//     the current user cannot be found, "Failed to expand user directory: %s"
//     goes to `out` and the text is used unexpanded;
//  2. a text that begins (after optional blanks) with "." or ".." followed by
//     "/", "\" or its end is taken relative to the current working directory;
//  3. the result is joined to `base` (an absolute path replaces it) and
//     normalised, every run of leading slashes folded into one. An empty
//     `dir` gives `base` itself, normalised.
std::string cfgDir(std::string_view base, std::string_view dir, std::ostream& out = std::cout);

// Result of getUidGid: ids and the two parts of the account text as written.
struct AccountRecord {
  int uid = -1;
  int gid = -1;
  std::string user;
  std::string group;
};

// Looks up an account text. Split at ":": the first piece is the account,
// the second (or, without one, the account piece again) the group; further
// pieces are ignored. Each is tried as a name first, then as a decimal id.
// An unknown account writes "User %s not found!", an unknown group
// "Group %s not found!" to `err`, and ends start-up (StartupExit, status 1).
AccountRecord getUidGid(std::string_view account, std::ostream& err = std::cerr);

// Home directory of the account `uid`, empty when the database has none.
std::string homeDirOf(int uid);

// Directory of the running program file (from /proc/self/exe, so links are
// resolved and a program found through PATH is located correctly).
std::string programDirectory();

// The search for the main configuration file: `name` joined to each
// candidate directory in turn (an absolute name stays itself); the first
// path where anything exists (following links) wins.
struct ConfigSearch {
  std::vector<std::string> candidates;  // program dir, its parent, current dir
  std::optional<std::string> found;     // the joined path, not normalised
};
ConfigSearch findConfigFile(const std::string& name, const std::string& programDir,
                            const std::string& cwd);

// ['a', 'b'] with single-quoted items, as the not-found message lists them.
std::string quotedList(const std::vector<std::string>& items);

}  // namespace kv
