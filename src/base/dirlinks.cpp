// The links of a directory tree that lead outside it.

#include "base/dirlinks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <deque>
#include <filesystem>

#include "base/blocking.h"
#include "base/errors.h"

namespace kv {

namespace {

std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    if (end > start) out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string joinComponents(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

// Most links resolved for one target, as the kernel's limit.
constexpr int kMaxLinkHops = 40;

}  // namespace

bool linkLeavesDir(const std::string& rel, const std::string& target, const LinkReader& readLink) {
  if (target.empty() || target.front() == '/') return true;
  // The resolved part: real directories below the top, never a link.
  std::vector<std::string> at = components(rel);
  if (!at.empty()) at.pop_back();
  const std::vector<std::string> first = components(target);
  std::deque<std::string> todo(first.begin(), first.end());
  int hops = 0;
  while (!todo.empty()) {
    const std::string c = std::move(todo.front());
    todo.pop_front();
    if (c == ".") continue;
    if (c == "..") {
      if (at.empty()) return true;
      at.pop_back();
      continue;
    }
    at.push_back(c);
    const std::optional<std::string> next = readLink(joinComponents(at));
    if (!next) continue;
    if (++hops > kMaxLinkHops || next->empty() || next->front() == '/') return true;
    at.pop_back();
    const std::vector<std::string> more = components(*next);
    todo.insert(todo.begin(), more.begin(), more.end());
  }
  return false;
}

std::vector<std::string> outsideLinksBelow(const std::string& dir) {
  blocking::mayBlock("a directory tree's walk", blocking::Kind::Tree);
  namespace sfs = std::filesystem;
  const std::string prefix = (sfs::path(dir) / "").string();
  const LinkReader readLink = [&prefix](const std::string& rel) -> std::optional<std::string> {
    const std::string path = prefix + rel;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
    std::string buf(PATH_MAX, '\0');
    const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  };
  std::vector<std::string> out;
  std::error_code ec;
  sfs::recursive_directory_iterator it(dir, ec);
  const auto fail = [&] { throw OsError(ec.value(), ec.message(), dir); };
  if (ec) fail();
  for (; it != sfs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) fail();
    if (!it->is_symlink(ec)) continue;
    const std::string rel = it->path().string().substr(prefix.size());
    const std::optional<std::string> target = readLink(rel);
    if (target && linkLeavesDir(rel, *target, readLink)) out.push_back(rel);
  }
  if (ec) fail();
  return out;
}

std::vector<std::string> leavingLinks(const std::map<std::string, std::string>& links) {
  const LinkReader readLink = [&links](const std::string& rel) -> std::optional<std::string> {
    auto it = links.find(rel);
    if (it == links.end()) return std::nullopt;
    return it->second;
  };
  std::vector<std::string> out;
  for (const auto& [rel, target] : links)
    if (linkLeavesDir(rel, target, readLink)) out.push_back(rel);
  return out;
}

}  // namespace kv
