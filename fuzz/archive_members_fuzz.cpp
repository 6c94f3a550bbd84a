// Fuzzes the zip reader's member listing with arbitrary archive bytes, and
// the escape test of the unpack check and the placing rule of templates with
// every name it yields: the reader
// either lists or throws OsError, every listed name is checked, and the
// check agrees with a plain reading of its rule. The same bytes read
// through a function give the same listing, count and unpacked size. Every
// listed member is read once by name, as template.conf and the unpack checks
// read one: its bytes, bounded, or an OsError, the same through both
// openings.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/ziparchive.h"
#include "base/errors.h"
#include "base/fs.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

bool slash(char c) {
  return c == '/' || c == '\\';
}

// The rule spelled out: "../" or a slash in front, or "/../" inside.
bool escapes(std::string_view n) {
  if (!n.empty() && slash(n[0])) return true;
  if (n.size() >= 3 && n[0] == '.' && n[1] == '.' && slash(n[2])) return true;
  for (std::size_t i = 0; i + 3 < n.size(); ++i)
    if (slash(n[i]) && n[i + 1] == '.' && n[i + 2] == '.' && slash(n[i + 3])) return true;
  return false;
}

// The placing rule spelled out: a leading "/", a "." or ".." component, or
// an escape as above. The rule's end of text also matches before a final
// line feed, so a last component "." or ".." followed by one is refused too
// (a stricter reading, never a looser one).
bool refused(std::string_view n) {
  if (!n.empty() && n[0] == '/') return true;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = n.find('/', start);
    const std::string_view part = n.substr(start, slash - start);
    if (part == "." || part == "..") return true;
    if (slash == std::string_view::npos && (part == ".\n" || part == "..\n")) return true;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return escapes(n);
}

// A name the rule lets through stays below the directory it is placed in.
void checkPlaced(std::string_view n) {
  check(kv::ZipArchive::refusedName(n) == refused(n));
  if (refused(n) || n.find('\0') != std::string_view::npos) return;
  const std::string placed = kv::fs::normpath("/base/" + std::string(n));
  check(placed == "/base" || placed.starts_with("/base/"));
}

// A member read by name as template.conf is: its bytes (never more than
// the bound), or none when the reader refuses it with an OsError.
constexpr std::size_t kMemberBound = 256 * 1024;
std::optional<std::string> readBounded(const kv::ZipArchive& z, const std::string& name) {
  try {
    std::string bytes = z.readMember(name, kMemberBound);
    check(bytes.size() <= kMemberBound);
    return bytes;
  } catch (const kv::OsError&) {
    return std::nullopt;
  }
}

const std::string& scratch() {
  static const std::string path = [] {
    char name[] = "/tmp/kv-archive-fuzz-XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0) std::abort();
    ::close(fd);
    return std::string(name);
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check(kv::ZipArchive::escapingName(bytes) == escapes(bytes));
  checkPlaced(bytes);

  const std::string& path = scratch();
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) std::abort();
  const bool written = ::write(fd, data, size) == static_cast<ssize_t>(size);
  ::close(fd);
  if (!written) std::abort();
  std::vector<kv::ZipArchive::Member> fromFile;
  std::vector<std::optional<std::string>> contents;
  bool fileOk = false;
  try {
    kv::ZipArchive z(path, kv::ZipArchive::Open::CentralDirectory);
    fromFile = z.members();
    check(z.memberCount() == fromFile.size());
    for (const kv::ZipArchive::Member& m : fromFile) {
      check(kv::ZipArchive::escapingName(m.name) == escapes(m.name));
      checkPlaced(m.name);
      if (!m.name.empty() && m.name.back() == '/') check(m.isDir);
      contents.push_back(readBounded(z, m.name));
    }
    fileOk = true;
  } catch (const kv::OsError&) {
    // Not an archive, or a damaged one: the unpack check refuses it.
  }
  try {
    const kv::ZipArchive z("fuzz", size, [&](std::uint64_t offset, char* buf, std::size_t n) {
      check(offset <= size);
      const std::size_t k = std::min<std::size_t>(n, size - offset);
      if (k) std::memcpy(buf, data + offset, k);
      return k;
    });
    const auto members = z.members();
    check(fileOk && members.size() == fromFile.size());
    for (std::size_t i = 0; i < members.size(); ++i) {
      check(members[i].name == fromFile[i].name && members[i].size == fromFile[i].size);
      check(readBounded(z, members[i].name) == contents[i]);
    }
    check(kv::ZipArchive::unpackedSize(members) == kv::ZipArchive::unpackedSize(fromFile));
  } catch (const kv::OsError&) {
    check(!fileOk);
  }
  return 0;
}
