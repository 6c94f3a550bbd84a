#include "workers/serverfiles.h"

#include <vector>

#include "base/errors.h"
#include "base/fs.h"
#include "base/globals.h"
#include "base/logging/logging.h"
#include "base/paths.h"
#include "base/serverdir.h"
#include "base/useragent.h"

namespace kv {

namespace {

std::string render(const ThreadParams& params) {
  std::string s = "{";
  const char* sep = "";
  for (const auto& [k, v] : params) {
    s += sep;
    s += quoted(k) + ": " + (v.isText() ? quoted(v.asText()) : v.str());
    sep = ", ";
  }
  return s + "}";
}

// The directory that a deletion of `dir` acts on: its parent resolved, its
// last component as written (never followed). A last component of "." or
// ".." names a directory through its parent, so the whole name is resolved.
std::string deletionTarget(const std::string& dir) {
  std::string trimmed = dir;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const std::string last = fs::basename(trimmed);
  if (last.empty() || last == "." || last == "..") return fs::realpath(trimmed);
  return fs::join(fs::realpath(fs::dirname(trimmed)), last);
}

}  // namespace

void deleteBaseDir(const ThreadParams& request, const BaseDirEnv& env) {
  try {
    auto dirIt = request.find("dir");
    if (dirIt == request.end()) {
      warning("deleteBaseDir received wrong arguments: %s", render(request));
      return;
    }
    const std::string dir = dirIt->second.isText() ? dirIt->second.asText() : dirIt->second.str();
    const std::string& servers = env.serversDir;
    const std::string serversReal = fs::realpath(servers);
    const std::string target = deletionTarget(dir);
    if (servers.empty() || !dir.starts_with(servers) || !pathWithin(serversReal, target)) {
      warning("Invalid server base dir \"%s\", not deleting", dir);
      return;
    }
    if (target == serversReal) {
      warning("Not deleting servers dir \"%s\"", dir);
      return;
    }
    auto idIt = request.find("id");
    const Value id = idIt == request.end() ? Value() : idIt->second;
    info("Deleting base dir \"%s\" for server %s", dir, id);

    const std::string name = fs::basename(target);
    try {
      const DummyServer server(static_cast<int>(Global::safeInt(id)), name);
      // The host reaches the directory from the resolved servers directory.
      const std::string rel = target.substr(serversReal == "/" ? 1 : serversReal.size() + 1);
      auto host = std::make_unique<HostServerDir>(dir, HostServerDir::Placement{serversReal, rel});
      serverDirOf(server, env.multiuser, std::move(host))->removeWhole();
      // The server's account goes with it.
      if (env.multiuser) {
        info("Deleting user and group for server %s", id);
        availableUserAgent().deleteUser(server);
        info("Base directory \"%s\" successfully deleted", name);
      } else {
        info("Base directory \"%s\" successfully deleted", dir);
      }
    } catch (const std::exception& e) {
      warning("Failed to delete server base directory: %s", e.what());
    }
  } catch (const std::exception& e) {
    // Nothing may escape a worker body; this is a fault of the daemon.
    warning("Failed to delete server base directory: %s", e.what());
  }
}

}  // namespace kv
