// CfgFile: construction, the access check, the status record and the line
// format.

#include "serverconf/cfgfile.h"

#include <cstdint>

#include "base/fs.h"
#include "base/utf8.h"

namespace kv {

namespace {

// White space as the panel's side of these files counts it: the ASCII
// controls \t..\r and \x1c..\x1f, the blank, and the Unicode spaces.
bool isSpace(char32_t c) {
  if ((c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x20)) return true;
  switch (c) {
    case 0x85:
    case 0xa0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202f:
    case 0x205f:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200a;
  }
}

// The code point of the well-formed sequence at s[pos] and its length, or
// length 0 when none starts there (such bytes are no white space).
std::pair<char32_t, std::size_t> codePoint(std::string_view s, std::size_t pos) {
  const std::size_t len = utf8::sequenceLength(s, pos);
  if (len == 0) return {0, 0};
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  char32_t c = len == 1 ? b(0) : b(0) & (0x7f >> len);
  for (std::size_t i = 1; i < len; ++i) c = (c << 6) | (b(i) & 0x3f);
  return {c, len};
}

// Length of the white space at the start of `s`.
std::size_t leadingSpace(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    const auto [c, len] = codePoint(s, pos);
    if (len == 0 || !isSpace(c)) break;
    pos += len;
  }
  return pos;
}

}  // namespace

CfgFile::CfgFile(ConfigServer& server_, SvConfig& cfg, std::string file_, std::string dir_)
    : server(&server_), encoding(cfg.getEncoding()[2]), file(std::move(file_)) {
  const std::string svDir = server->svDir();
  if (!svDir.empty()) {
    std::string cut;
    for (std::size_t at = 0;;) {
      const std::size_t hit = dir_.find(svDir, at);
      cut.append(dir_, at, hit == std::string::npos ? std::string::npos : hit - at);
      if (hit == std::string::npos) break;
      at = hit + svDir.size();
    }
    dir_ = std::move(cut);
  }
  if (!dir_.empty() && dir_.front() == '/') dir_.erase(0, 1);
  dir = std::move(dir_);
  filePath = fs::join(dir, file);
  readonly = true;
  valid = checkFile();
}

CfgFile::Status CfgFile::getStatus() const {
  return Status{valid, readonly, file, dir};
}

bool CfgFile::checkFile() {
  // A name that climbs out or starts at the root is no name in this
  // directory.
  std::size_t at = leadingSpace(file);
  while (at < file.size() && file[at] == '.') ++at;
  if (at < file.size() && (file[at] == '/' || file[at] == '\\')) return false;

  // A link that leads out reads as nothing here (get and set refuse it).
  // The user agent works under the server's account: what it may do shows
  // when the file is read or written.
  const ServerDir::Access may = server->files()->access(filePath);
  if (!may.read) return false;
  if (may.write) readonly = false;
  return true;
}

std::optional<std::pair<std::string, std::string>> CfgFile::parseLine(std::string_view line) {
  const std::size_t lead = leadingSpace(line);
  if (lead < line.size() && line[lead] == '#') return std::nullopt;
  const std::size_t eq = line.find('=');
  if (eq == 0 || eq == std::string_view::npos) return std::nullopt;
  std::string_view value = line.substr(eq + 1);
  value = value.substr(0, value.find('#'));
  return std::make_pair(std::string(line.substr(0, eq)), std::string(value));
}

std::string CfgFile::strip(std::string_view s) {
  s.remove_prefix(leadingSpace(s));
  while (!s.empty()) {
    // The start of the last character: at most three continuation bytes back.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80)
      --start;
    const auto [c, len] = codePoint(s, start);
    if (len != s.size() - start || !isSpace(c)) break;
    s.remove_suffix(len);
  }
  return std::string(s);
}

}  // namespace kv
