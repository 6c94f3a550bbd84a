// The display and control blocks: clean, log, hide, unknown, restart, stop.

#include <cstdint>
#include <cstring>

#include "base/logging/logging.h"
#include "console/parseblock.h"

namespace kv {

ParseHide::ParseHide(ParseHost& server) : ParseBlock(server) {
  name_ = "hide";
  conf_.startRe = {R"(^(There are |\d+ players are|Connected players|\*+ PLAYERS \*+|NONE))"};
  prepare();
}

void ParseHide::handleData(const Lines&, const Data&) {
  if (server_.pongPending()) server_.pong();
}

ParseUnknown::ParseUnknown(ParseHost& server) : ParseBlock(server) {
  name_ = "unknown";
  conf_.important = true;
  conf_.startRe = {R"(^Unknown console command)"};
  prepare();
}

void ParseUnknown::handleData(const Lines&, const Data&) {
  if (server_.pongPending()) server_.pong();
}

bool ParseBlock::takesLinesAlone() const {
  if (trigger_ || shortStartRe_ || endRe_ || !dataRe_.empty() || !skipRe_.empty() || conf_.isList)
    return false;
  for (const Regex& re : startRe_)
    for (const auto& entry : re.groupindex())
      if (entry.first.rfind("v_", 0) == 0) return false;
  return true;
}

ParseLog::ParseLog(ParseHost& server) : ParseBlock(server) {
  name_ = "log";
  conf_.startRe = {
      R"(^(?P<time>(:?[-\d]+ )?\[?[:\d]+\]?)\s+\[?(?P<type>[^]<>]+)[\]>]\:?\s+(:?\[[\w\.-]+inecraft[\w\.-]+\]\:?\s+)?(?P<line>.*)$)"};
  prepare();
  if (!takesLinesAlone()) return;
  for (const Regex& re : startPatterns()) {
    std::array<int, 3> numbers{-1, -1, -1};
    const char* const names[] = {"time", "type", "line"};
    for (std::size_t i = 0; i < numbers.size(); ++i) {
      const auto it = re.groupindex().find(names[i]);
      if (it != re.groupindex().end()) numbers[i] = it->second;
    }
    groups_.push_back(numbers);
  }
}

bool ParseLog::search(std::string_view text) {
  if (groups_.empty()) return ParseBlock::search(text);
  const std::vector<Regex>& patterns = startPatterns();
  for (std::size_t k = 0; k < patterns.size(); ++k) {
    if (!patterns[k].searchOffsets(text, offsets_)) continue;
    // A group that took no part leaves its field as it was, as handleData
    // does with a group without value.
    auto group = [&](int number) -> std::optional<std::string_view> {
      if (number < 0) return std::nullopt;
      const std::size_t b = offsets_[2 * static_cast<std::size_t>(number)];
      const std::size_t e = offsets_[2 * static_cast<std::size_t>(number) + 1];
      if (b == Match::npos) return std::nullopt;
      return text.substr(b, e < b ? 0 : e - b);
    };
    // Lines of the same second keep the time they already hold.
    if (const auto t = group(groups_[k][0]); t && !(ts.isText() && ts.asText() == *t))
      ts = Value(std::string(*t));
    if (const auto t = group(groups_[k][1])) logType.assign(*t);
    if (const auto t = group(groups_[k][2])) line.assign(*t);
    return true;
  }
  return false;
}

void ParseLog::handleData(const Lines&, const Data& data) {
  if (data.empty()) return;
  const GroupMap& first = data.front();
  auto it = first.find("time");
  if (it != first.end() && it->second) ts = Value(*it->second);
  // Assigned in place: the strings keep their room from line to line.
  it = first.find("type");
  if (it != first.end() && it->second) logType = *it->second;
  it = first.find("line");
  if (it != first.end() && it->second) line = *it->second;
}

namespace {

constexpr std::string_view kCleanDefault = R"((^[>\r\s]+|\x1b(\[|\])[0-9;]*m?|[\x00-\x1f]))";

// Whether the default clean pattern may find something in `text`: where it
// does, the text starts with '>' or a blank, or holds a control character
// (an escape sequence starts with one; \s is ASCII). Exact, so that a text
// without any needs no match.
bool defaultCleanMayFind(std::string_view text) {
  if (text.empty()) return false;
  if (text.front() == '>' || text.front() == ' ') return true;
  // Eight bytes at a time: a word is flagged exactly when one of its bytes
  // is below 0x20 (a borrow reaches a higher byte only from such a byte).
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    if ((w - kOnes * 0x20) & ~w & kHigh) return true;
  }
  for (; i < text.size(); ++i)
    if (static_cast<unsigned char>(text[i]) <= 0x1f) return true;
  return false;
}

}  // namespace

ParseClean::ParseClean(ParseHost& server) : ParseBlock(server) {
  name_ = "clean";
  conf_.startRe = {std::string(kCleanDefault)};
  prepare();
  defaultPattern_ = !conf_.startRe.empty() && conf_.startRe.front() == kCleanDefault;
}

bool ParseClean::mayFind(const Regex& re, std::string_view text) const {
  if (defaultPattern_ && !defaultCleanMayFind(text)) return false;
  return re.test(text);
}

bool ParseClean::search(std::string_view text) {
  if (startPatterns().empty()) return false;
  const Regex& re = startPatterns().front();
  // Most lines hold nothing to strip: one test, then a copy into the room
  // `line` already has.
  if (mayFind(re, text))
    line = re.sub("", text);
  else
    line.assign(text);
  return true;
}

bool ParseClean::cleanInPlace(std::string& text) {
  if (startPatterns().empty()) return false;
  const Regex& re = startPatterns().front();
  if (!mayFind(re, text)) return true;
  line = re.sub("", text);
  text.swap(line);
  return true;
}

ParseRestart::ParseRestart(ParseHost& server) : ParseBlock(server) {
  name_ = "restart";
  prepare();
}

void ParseRestart::handleData(const Lines& lines, const Data&) {
  if (lines.empty()) return;
  server_.log(logging::INFO, "[Server] Detected restart event: " + lines.front());
  server_.restart();
}

ParseStop::ParseStop(ParseHost& server) : ParseBlock(server) {
  name_ = "stop";
  prepare();
}

void ParseStop::handleData(const Lines& lines, const Data&) {
  if (lines.empty()) return;
  server_.log(logging::INFO, "[Server] Detected stop event: " + lines.front());
  server_.stop();
}

}  // namespace kv
