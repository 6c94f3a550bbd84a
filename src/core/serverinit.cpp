#include "core/serverinit.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/errors.h"
#include "base/fs.h"
#include "base/globals.h"
#include "base/logging/logging.h"
#include "base/paths.h"
#include "base/unique_fd.h"
#include "base/useragent.h"
#include "db/kvdb.h"

namespace kv {

namespace {

// Creates the last component of `resolved` (a resolved path strictly inside
// the resolved servers directory) in its parent, opened beneath the servers
// directory. An existing entry is left alone.
void makeBaseDir(const std::string& serversReal, const std::string& resolved) {
  const std::string rel = resolved.substr(serversReal == "/" ? 1 : serversReal.size() + 1);
  auto [parentRel, name] = fs::split(rel);
  if (parentRel.empty()) parentRel = ".";
  UniqueFd parent = openBeneath(serversReal, parentRel, O_RDONLY | O_DIRECTORY);
  if (::mkdirat(parent.get(), name.c_str(), 0777) != 0 && errno != EEXIST)
    throw OsError::fromErrno(errno, resolved);
}

}  // namespace

CommandReply initializeServer(std::int64_t id, const std::string& serversDir) {
  if (id == 0) return {false, "Invalid server ID"};
  Value dir;
  if (auto db = Global::db) {
    KestrovaneCursor cur = db->execute("select `dir` from `server` where `id`=?", {Value(id)});
    if (cur.success) dir = cur.fetchscalar();
  }
  return initializeServerDir(id, dir, serversDir);
}

CommandReply initializeServerDir(std::int64_t id, const Value& dir, const std::string& serversDir) {
  if (id == 0) return {false, "Invalid server ID"};
  const std::string notFound =
      "Server " + std::to_string(id) + " not found or invalid base directory setting";
  if (dir.isNull() || !dir.truthy()) return {false, notFound};
  const std::string dirName = dir.isText() ? dir.asText() : dir.str();
  info("Server initialization request for server %d", id);

  const std::string serversReal = fs::realpath(serversDir);
  const std::string baseDir = fs::join(serversDir, dirName);
  const std::string resolved = fs::realpath(baseDir);
  if (resolved == serversReal || !pathWithin(serversReal, resolved)) {
    warning("Server %d: base directory \"%s\" lies outside the servers directory", id, baseDir);
    return {false, "Server " + std::to_string(id) +
                       " has an invalid base directory setting (outside the servers directory)"};
  }
  struct stat st;
  const bool exists = ::stat(resolved.c_str(), &st) == 0;
  try {
    // The settings through their snapshot: this runs on a worker.
    if (Global::snapshot()->multiuser) {
      if (!exists || !Global::serverUserExists(Value(id))) {
        availableUserAgent().initialize(DummyServer(static_cast<int>(id), dirName));
      }
    } else if (!exists) {
      makeBaseDir(serversReal, resolved);
    }
  } catch (const OsError& e) {
    return {false, std::string("Error during server initialization: ") + e.what()};
  }
  return {true, "Server initialized"};
}

}  // namespace kv
