#include "core/useragentconf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "base/errors.h"
#include "base/fs.h"
#include "base/strings.h"
#include "base/sys.h"
#include "base/unique_fd.h"
#include "base/useragent_id.h"

namespace kv {
namespace {

std::string hex(const unsigned char* p, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

}  // namespace

std::string userAgentConfText(const UserAgentConfValues& v) {
  std::string out = "[useragent]\n";
  auto key = [&](const char* k, const std::string& value) {
    out += k;
    out += " = ";
    for (char c : value) {
      out += c;
      if (c == '\n') out += '\t';
    }
    out += '\n';
  };
  key("user", v.user);
  key("group", v.group);
  key("minuid", std::to_string(v.minUid));
  key("mingid", std::to_string(v.minGid));
  key("userformat", v.userFormat);
  key("groupformat", v.groupFormat);
  key("serversdir", v.serversDir);
  key("conf", v.conf);
  key("adduser", v.addUser);
  key("addgroup", v.addGroup);
  key("deluser", v.delUser);
  key("delgroup", v.delGroup);
  key("allowsymlinks", v.allowSymlinks ? "1" : "0");
  key("skipintegritycheck", v.skipIntegrityCheck ? "1" : "0");
  if (!v.superuserPrepare.empty()) key("superuserprepare", v.superuserPrepare);
  if (!v.prepare.empty()) key("prepare", v.prepare);
  if (v.quotaEnabled) key("setuserquota", v.setUserQuota);
  if (v.dockerEnabled) {
    key("docker", v.docker);
    key("dockeruser", v.dockerUser);
    key("dockergroup", v.dockerGroup);
  }
  key("uaid", v.uaid);
  out += '\n';
  return out;
}

std::string readUserAgentId(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string line, section, id;
  bool inUaid = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
      // Continuation of the previous value.
      std::string more(strings::trim(line));
      if (inUaid && !more.empty()) id += "\n" + more;
      continue;
    }
    inUaid = false;
    std::string t(strings::trim(line));
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    if (t[0] == '[') {
      std::size_t close = t.find(']');
      section = close == std::string::npos ? std::string() : t.substr(1, close - 1);
      continue;
    }
    if (section != "useragent") continue;
    std::size_t sep = t.find_first_of("=:");
    if (sep == std::string::npos) continue;
    if (strings::lower(strings::trim(std::string_view(t).substr(0, sep))) == "uaid") {
      id = strings::trim(std::string_view(t).substr(sep + 1));
      inUaid = true;
    }
  }
  return std::string(strings::trim(id));
}

std::string newUserAgentId() {
  unsigned char bytes[10];
  sys::randomBytes(bytes, sizeof bytes);
  return hex(bytes, sizeof bytes);
}

void writeUserAgentConf(const std::string& path, const std::string& text) {
  std::string dir = fs::split(path).first;
  if (dir.empty()) dir = ".";
  const std::string tmp = fs::join(dir, sys::tempName());

  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0400));
  if (!fd) throw OsError::fromErrno(errno, path);
  try {
    fs::writeAll(fd.get(), text, path);
    if (::fchown(fd.get(), 0, 0) != 0) throw OsError::fromErrno(errno, path);
    if (::fchmod(fd.get(), 0400) != 0) throw OsError::fromErrno(errno, path);
    if (::fsync(fd.get()) != 0) throw OsError::fromErrno(errno, path);
    if (::close(fd.release()) != 0) throw OsError::fromErrno(errno, path);
    if (::rename(tmp.c_str(), path.c_str()) != 0) throw OsError::fromErrno(errno, path);
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
}

std::pair<std::string, std::string> userAgentIdEnv(const std::string& uaid) {
  return {kUserAgentIdEnv, uaid};
}

}  // namespace kv
