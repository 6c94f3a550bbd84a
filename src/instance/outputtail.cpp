/*
 * Holds the newest output bytes, trimmed on every add, and looks for lines only when a reason is
 * asked for.
 */
#include "instance/outputtail.h"

#include <vector>

#include "base/strings.h"

namespace kv {

void OutputTail::add(std::string_view bytes) {
  if (bytes.size() >= kKeepBytes) {
    tail_.assign(bytes.substr(bytes.size() - kKeepBytes));
    return;
  }
  tail_.append(bytes);
  // The cut ignores line ends, so the oldest kept line may lack its beginning.
  if (tail_.size() > kKeepBytes) tail_.erase(0, tail_.size() - kKeepBytes);
}

std::string OutputTail::reason() const {
  std::vector<std::string_view> lines;
  const std::string_view all = tail_;
  std::size_t end = all.size();
  while (end > 0 && lines.size() < 2) {
    std::size_t start = all.find_last_of("\r\n", end - 1);
    start = start == std::string_view::npos ? 0 : start + 1;
    const std::string_view line = strings::trim(all.substr(start, end - start));
    if (!line.empty()) lines.insert(lines.begin(), line);
    // For "a\r\nb", `end` goes from 4 to 2; the empty piece between CR and LF is then skipped.
    end = start == 0 ? 0 : start - 1;
  }
  std::string joined;
  for (const std::string_view line : lines) {
    if (!joined.empty()) joined += "; ";
    joined += line;
  }
  return strings::escapeControls(joined, kMaxReasonBytes);
}

}  // namespace kv
