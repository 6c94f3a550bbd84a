#include "core/startup_paths.h"

#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "base/errors.h"
#include "base/fs.h"
#include "base/strings.h"
#include "base/sys.h"
#include "core/startup_exit.h"

namespace kv {
namespace {

// An account or group piece of the account text: a name first, then a
// decimal id (blanks and sign allowed) that the database knows.
int findUid(const std::string& part) {
  if (auto pw = sys::userByName(part)) return static_cast<int>(pw->uid);
  auto n = sys::parseDecimal(part, true);
  if (!n || *n < 0 || *n > 0x7fffffffLL) return -1;
  if (auto pw = sys::userById(static_cast<uid_t>(*n))) return static_cast<int>(pw->uid);
  return -1;
}

int findGid(const std::string& part) {
  if (auto g = sys::groupByName(part)) return static_cast<int>(g->gid);
  auto n = sys::parseDecimal(part, true);
  if (!n || *n < 0 || *n > 0x7fffffffLL) return -1;
  if (auto g = sys::groupById(static_cast<gid_t>(*n))) return static_cast<int>(g->gid);
  return -1;
}

// ^\s*\.?\.(\\|/|$)
bool isCurrentDirRelative(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && strings::isBlank(s[i])) ++i;
  if (i >= s.size() || s[i] != '.') return false;
  ++i;
  if (i < s.size() && s[i] == '.') ++i;
  return i == s.size() || s[i] == '/' || s[i] == '\\';
}

// Expands a leading "~" (fs::expanduser). When the current user's own home
// directory cannot be found, says so on `out` and keeps the text as it is.
std::string expandUser(std::string_view dir, std::ostream& out) {
  std::string d = fs::expanduser(dir);
  const bool own = dir == "~" || dir.starts_with("~/");
  if (own && d == dir && !std::getenv("HOME"))
    out << "Failed to expand user directory: no home directory for user id " << getuid() << "\n";
  return d;
}

}  // namespace

std::string cfgDir(std::string_view base, std::string_view dir, std::ostream& out) {
  std::string d = expandUser(dir, out);
  if (isCurrentDirRelative(d)) d = fs::join(fs::getcwd(), d);
  return fs::normpath(fs::join(base, d), fs::LeadingSlashes::One);
}

std::string homeDirOf(int uid) {
  if (uid < 0) return {};
  auto pw = sys::userById(static_cast<uid_t>(uid));
  return pw ? pw->home : std::string();
}

AccountRecord getUidGid(std::string_view account, std::ostream& err) {
  std::string text(account);
  AccountRecord r;
  std::size_t c1 = text.find(':');
  if (c1 == std::string::npos) {
    r.user = r.group = text;
  } else {
    r.user = text.substr(0, c1);
    std::size_t c2 = text.find(':', c1 + 1);
    r.group = text.substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1);
  }
  r.uid = findUid(r.user);
  if (r.uid < 0) {
    err << "User " << r.user << " not found!\n";
    err.flush();
    throw StartupExit{1};
  }
  r.gid = findGid(r.group);
  if (r.gid < 0) {
    err << "Group " << r.group << " not found!\n";
    err.flush();
    throw StartupExit{1};
  }
  return r;
}

std::string programDirectory() {
  return fs::dirname(fs::readlink("/proc/self/exe"));
}

ConfigSearch findConfigFile(const std::string& name, const std::string& programDir,
                            const std::string& cwd) {
  ConfigSearch s;
  std::string parent = fs::normpath(fs::join(programDir, ".."), fs::LeadingSlashes::One);
  // The real parent directory when it exists (the program directory may be
  // reached through a link).
  if (fs::exists(parent)) parent = fs::realpath(parent);
  s.candidates = {programDir, parent, cwd};
  for (const auto& dir : s.candidates) {
    std::string path = fs::join(dir, name);
    if (fs::exists(path)) {
      s.found = path;
      break;
    }
  }
  return s;
}

std::string quotedList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += '\'';
    for (char c : items[i]) {
      if (c == '\\' || c == '\'') out += '\\';
      out += c;
    }
    out += '\'';
  }
  return out + "]";
}

}  // namespace kv
