// Server system accounts: names from the configured templates, ids from the
// system's user and group databases (reentrant look-ups, any thread).

#include <sys/stat.h>

#include <cerrno>

#include "base/globals.h"
#include "base/sys.h"

namespace kv {

namespace {

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

}  // namespace

std::pair<std::string, std::string> Global::getUsrGrp(const Value& svId) {
  const auto s = snapshot();
  const std::string id = svId.str();
  std::string user = replaceAll(s->userFormat, "{ID}", id);
  std::string group = replaceAll(replaceAll(s->groupFormat, "{ID}", id), "{USER}", user);
  return {std::move(user), std::move(group)};
}

Global::ServerAccount Global::getUidGid(const Value& svId) {
  ServerAccount a;
  std::tie(a.user, a.group) = getUsrGrp(svId);
  if (auto gr = sys::groupByName(a.group)) a.gid = static_cast<long>(gr->gid);
  if (auto pw = sys::userByName(a.user)) a.uid = static_cast<long>(pw->uid);
  return a;
}

bool Global::serverUserExists(const Value& svId) {
  const ServerAccount a = getUidGid(svId);
  return a.uid > 0 && a.gid > 0;
}

void Global::chown(const std::string& path, long uid, long gid) {
  (void)uid;
  (void)gid;
  const mode_t mode = snapshot()->multiuser ? 0770 : 0775;
  if (::chmod(path.c_str(), mode) != 0) throw OsError::fromErrno(errno, path);
}

}  // namespace kv
