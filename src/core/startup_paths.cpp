#include "core/startup_paths.h"

#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <vector>

#include "core/startup_exit.h"

namespace kv {
namespace {

// Reentrant account database look-ups. `call` runs getpw*_r / getgr*_r with a
// buffer that grows while the library reports ERANGE.
template <typename Rec, typename Call>
std::optional<Rec> lookup(Call call) {
  std::vector<char> buf(1024);
  for (;;) {
    Rec rec{};
    Rec* found = nullptr;
    int rc = call(&rec, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || !found) return std::nullopt;
    return rec;  // only the scalar fields are used after `buf` is gone
  }
}

struct PwInfo {
  uid_t uid;
  gid_t gid;
  std::string dir;
};

std::optional<PwInfo> pwByName(const std::string& name) {
  std::string dir;
  auto rec = lookup<passwd>([&](passwd* p, char* b, std::size_t n, passwd** out) {
    int rc = getpwnam_r(name.c_str(), p, b, n, out);
    if (rc == 0 && *out) dir = (*out)->pw_dir ? (*out)->pw_dir : "";
    return rc;
  });
  if (!rec) return std::nullopt;
  return PwInfo{rec->pw_uid, rec->pw_gid, dir};
}

std::optional<PwInfo> pwByUid(uid_t uid) {
  std::string dir;
  auto rec = lookup<passwd>([&](passwd* p, char* b, std::size_t n, passwd** out) {
    int rc = getpwuid_r(uid, p, b, n, out);
    if (rc == 0 && *out) dir = (*out)->pw_dir ? (*out)->pw_dir : "";
    return rc;
  });
  if (!rec) return std::nullopt;
  return PwInfo{rec->pw_uid, rec->pw_gid, dir};
}

std::optional<gid_t> grByName(const std::string& name) {
  auto rec = lookup<group>([&](group* g, char* b, std::size_t n, group** out) {
    return getgrnam_r(name.c_str(), g, b, n, out);
  });
  if (!rec) return std::nullopt;
  return rec->gr_gid;
}

std::optional<gid_t> grByGid(gid_t gid) {
  auto rec = lookup<group>(
      [&](group* g, char* b, std::size_t n, group** out) { return getgrgid_r(gid, g, b, n, out); });
  if (!rec) return std::nullopt;
  return rec->gr_gid;
}

// A decimal number with optional sign and surrounding blanks, as the account
// text may give an id instead of a name.
std::optional<long long> decimal(const std::string& s) {
  std::size_t b = s.find_first_not_of(" \t\n\r\f\v");
  std::size_t e = s.find_last_not_of(" \t\n\r\f\v");
  if (b == std::string::npos) return std::nullopt;
  std::string t = s.substr(b, e - b + 1);
  std::size_t i = (t[0] == '+' || t[0] == '-') ? 1 : 0;
  if (i == t.size()) return std::nullopt;
  for (std::size_t k = i; k < t.size(); ++k)
    if (t[k] < '0' || t[k] > '9') return std::nullopt;
  errno = 0;
  long long v = std::strtoll(t.c_str(), nullptr, 10);
  if (errno == ERANGE) return std::nullopt;
  return v;
}

int findUid(const std::string& part) {
  if (auto pw = pwByName(part)) return static_cast<int>(pw->uid);
  auto n = decimal(part);
  if (!n || *n < 0 || *n > 0x7fffffffLL) return -1;
  if (auto pw = pwByUid(static_cast<uid_t>(*n))) return static_cast<int>(pw->uid);
  return -1;
}

int findGid(const std::string& part) {
  if (auto g = grByName(part)) return static_cast<int>(*g);
  auto n = decimal(part);
  if (!n || *n < 0 || *n > 0x7fffffffLL) return -1;
  if (auto g = grByGid(static_cast<gid_t>(*n))) return static_cast<int>(*g);
  return -1;
}

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// ^\s*\.?\.(\\|/|$)
bool isCurrentDirRelative(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && isBlank(s[i])) ++i;
  if (i >= s.size() || s[i] != '.') return false;
  ++i;
  if (i < s.size() && s[i] == '.') ++i;
  return i == s.size() || s[i] == '/' || s[i] == '\\';
}

struct HomeError {
  std::string message;
};

// Expands a leading "~". Returns the text unchanged when there is nothing to
// expand or the named account does not exist; throws HomeError when the
// current user's home directory cannot be found.
std::string expandUser(std::string_view dir) {
  if (dir.empty() || dir[0] != '~') return std::string(dir);
  std::size_t slash = dir.find('/');
  std::string_view name =
      dir.substr(1, slash == std::string_view::npos ? dir.size() - 1 : slash - 1);
  std::string_view rest = slash == std::string_view::npos ? std::string_view() : dir.substr(slash);
  std::string home;
  if (name.empty()) {
    if (const char* h = std::getenv("HOME")) {
      home = h;
    } else if (auto pw = pwByUid(getuid())) {
      home = pw->dir;
    } else {
      throw HomeError{"no home directory for user id " + std::to_string(getuid())};
    }
  } else {
    auto pw = pwByName(std::string(name));
    if (!pw) return std::string(dir);
    home = pw->dir;
  }
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  std::string out = home + std::string(rest);
  return out.empty() ? "/" : out;
}

}  // namespace

std::string normPath(std::string_view path) {
  const bool absolute = !path.empty() && path[0] == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view comp = path.substr(i, j - i);
    if (comp.empty() || comp == ".") {
      // skipped
    } else if (comp == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back(comp);
      }
    } else {
      parts.push_back(comp);
    }
    i = j + 1;
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  if (out.empty()) out = ".";
  return out;
}

std::string joinPath(std::string_view base, std::string_view rel) {
  if (!rel.empty() && rel[0] == '/') return std::string(rel);
  std::string out(base);
  if (!out.empty() && out.back() != '/') out += '/';
  out += rel;
  return out;
}

std::string currentDir() {
  std::vector<char> buf(4096);
  for (;;) {
    if (getcwd(buf.data(), buf.size())) return buf.data();
    if (errno != ERANGE) throw std::system_error(errno, std::generic_category(), "getcwd");
    buf.resize(buf.size() * 2);
  }
}

std::string cfgDir(std::string_view base, std::string_view dir, std::ostream& out) {
  std::string d;
  try {
    d = expandUser(dir);
  } catch (const HomeError& e) {
    out << "Failed to expand user directory: " << e.message << "\n";
    d = std::string(dir);
  }
  if (isCurrentDirRelative(d)) d = joinPath(currentDir(), d);
  return normPath(joinPath(base, d));
}

std::string homeDirOf(int uid) {
  if (uid < 0) return {};
  auto pw = pwByUid(static_cast<uid_t>(uid));
  return pw ? pw->dir : std::string();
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
  std::vector<char> buf(PATH_MAX + 1);
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n < 0) throw std::system_error(errno, std::generic_category(), "readlink /proc/self/exe");
  std::string exe(buf.data(), static_cast<std::size_t>(n));
  auto slash = exe.find_last_of('/');
  return slash == 0 ? "/" : exe.substr(0, slash);
}

ConfigSearch findConfigFile(const std::string& name, const std::string& programDir,
                            const std::string& cwd) {
  ConfigSearch s;
  std::string parent = normPath(joinPath(programDir, ".."));
  if (char* real = realpath(parent.c_str(), nullptr)) {
    parent = real;
    free(real);
  }
  s.candidates = {programDir, parent, cwd};
  for (const auto& dir : s.candidates) {
    std::string path = joinPath(dir, name);
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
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
