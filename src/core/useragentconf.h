#pragma once
// The user agent configuration file: what the privileged user agent program
// is told about the daemon (its account, the formats of the server account
// names, the servers directory, the main configuration file, the account and
// quota command templates, the two file-system policies, the container
// client) plus the user agent id.
//
// The file is written anew at every start in multi-user mode, as root, next
// to the program (its path + ".conf"). Only the id carries over from the
// previous file. The file is the program's trusted input, so it is created
// root-only (0400) under a temporary name in the same directory and renamed
// into place: no moment exists at which the daemon account could open it,
// and a name planted at the final path is replaced, never followed.

#include <string>
#include <utility>

namespace kv {

// Everything the file holds, in the order of its keys.
struct UserAgentConfValues {
  std::string user;
  std::string group;
  int minUid = 100;
  int minGid = 100;
  // Global::userFormat and Global::groupFormat: the program accepts for a
  // server only the names these give for its id.
  std::string userFormat = "kv{ID}";
  std::string groupFormat = "{USER}";
  std::string serversDir;
  std::string conf;  // main configuration file
  std::string addUser;
  std::string addGroup;
  std::string delUser;
  std::string delGroup;
  bool allowSymlinks = false;
  bool skipIntegrityCheck = true;
  std::string superuserPrepare;  // written only when not empty
  std::string prepare;           // written only when not empty
  bool quotaEnabled = false;
  std::string setUserQuota;  // written only with quotaEnabled
  bool dockerEnabled = false;
  std::string docker;  // the three docker keys only with dockerEnabled
  std::string dockerUser;
  std::string dockerGroup;
  std::string uaid;
};

// The file's text: "[useragent]", then "key = value" lines in fixed order,
// then an empty line. A line break inside a value continues on a new line
// that begins with a tab.
std::string userAgentConfText(const UserAgentConfValues& v);

// The `uaid` of section `useragent` in the file at `path` (the key name
// without regard to case, blanks around the value removed), or empty text
// when the file is missing, unreadable, or has no such section or key.
std::string readUserAgentId(const std::string& path);

// A new id: 20 lower-case hexadecimal digits from the system's random source
// (sys::randomBytes). Throws OsError when the system has no random bytes to give.
std::string newUserAgentId();

// Writes `text` to `path` as a root-owned 0400 file (temporary file in the
// same directory, then rename). Throws OsError; the temporary file is removed
// on failure.
void writeUserAgentConf(const std::string& path, const std::string& text);

// The environment entry (name, value) that carries the id to every run of
// the user agent program, and to no other process.
std::pair<std::string, std::string> userAgentIdEnv(const std::string& uaid);

}  // namespace kv
