/*
 * Finds text by regular expression in an append-only buffer and feeds that buffer from a growing
 * file. FileTail::waitForLine() alternates poll(), which appends the new bytes, with takeLine(),
 * which searches them, until a match or the deadline.
 */
#include "support/lines.h"

#include <fstream>
#include <thread>

namespace kv::test {

std::optional<std::string> LineBuffer::takeLine(const std::regex& re) {
  size_t pos = consumed_;
  for (;;) {
    size_t nl = data_.find('\n', pos);
    // An unfinished last line is not searched. Without a match consumed_ stays put, so the same
    // lines can still match another pattern.
    if (nl == std::string::npos) return std::nullopt;
    std::string line = data_.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (std::regex_search(line, re)) {
      consumed_ = nl + 1;
      return line;
    }
    pos = nl + 1;
  }
}

std::optional<std::string> LineBuffer::takeText(const std::regex& re) {
  std::smatch m;
  auto begin = data_.cbegin() + static_cast<std::ptrdiff_t>(consumed_);
  if (!std::regex_search(begin, data_.cend(), m, re)) return std::nullopt;
  // The match position counts from `begin`, not from the start of data_, hence the addition.
  consumed_ += static_cast<size_t>(m.position(0) + m.length(0));
  return m.str(0);
}

void FileTail::poll() {
  std::ifstream in(path_, std::ios::binary);
  if (!in) return;
  in.seekg(0, std::ios::end);
  auto size = static_cast<size_t>(in.tellg());
  if (size < offset_) offset_ = 0;  // truncated or replaced: read from the start
  if (size == offset_) return;
  in.seekg(static_cast<std::streamoff>(offset_));
  std::string chunk(size - offset_, '\0');
  in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  // The file may have shrunk since its size was taken; only bytes really read count.
  chunk.resize(static_cast<size_t>(in.gcount()));
  offset_ += chunk.size();
  buf_.append(chunk);
}

std::optional<std::string> FileTail::waitForLine(const std::string& regex,
                                                 std::chrono::milliseconds timeout) {
  std::regex re(regex);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Reading comes before the deadline check, so even a zero timeout looks at the file once.
    poll();
    if (auto line = buf_.takeLine(re)) return line;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // pacing between polls
  }
}

}  // namespace kv::test
