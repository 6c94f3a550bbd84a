// Server system accounts: names from the configured templates, ids from the
// system's user and group databases (reentrant look-ups, any thread).

#include <sys/stat.h>

#include <cerrno>

#include "base/accountnames.h"
#include "base/globals.h"
#include "base/sys.h"

namespace kv {

std::pair<std::string, std::string> Global::getUsrGrp(const Value& svId) {
  const auto s = snapshot();
  return fillAccountFormats(s->userFormat, s->groupFormat, svId.str());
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
