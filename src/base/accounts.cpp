// Server system accounts: names from the configured templates, ids from the
// system's user and group databases (reentrant look-ups, any thread).

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "base/globals.h"

namespace kv {

namespace {

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// Runs a *_r look-up, growing the buffer while it reports ERANGE. Returns
// false when there is no entry (or the look-up fails for another reason).
template <class Entry, class Lookup>
bool lookUp(Lookup lookup, Entry& entry) {
  std::vector<char> buf(1024);
  for (;;) {
    Entry* result = nullptr;
    int err = lookup(&entry, buf.data(), buf.size(), &result);
    if (err == ERANGE && buf.size() < (1u << 22)) {
      buf.resize(buf.size() * 4);
      continue;
    }
    return err == 0 && result != nullptr;
  }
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
  group gr;
  if (lookUp<group>([&](group* e, char* b, std::size_t n,
                        group** r) { return ::getgrnam_r(a.group.c_str(), e, b, n, r); },
                    gr))
    a.gid = static_cast<long>(gr.gr_gid);
  passwd pw;
  if (lookUp<passwd>([&](passwd* e, char* b, std::size_t n,
                         passwd** r) { return ::getpwnam_r(a.user.c_str(), e, b, n, r); },
                     pw))
    a.uid = static_cast<long>(pw.pw_uid);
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
