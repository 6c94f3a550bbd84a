#pragma once
// Waiting for output: a buffer that finds lines by regular expression, and a
// tail on a growing file (a log) built on it.
//
//   kv::test::FileTail log(dir.sub("logs/latest.log"));
//   auto line = log.waitForLine(R"(Done \(.*\)!)");   // std::nullopt on timeout
//   ASSERT_TRUE(line) << log.all();
//
// Matching consumes: a line, once matched, and every line before it are not
// searched again, so waiting for A and then for B checks that B follows A.

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <string_view>

namespace kv::test {

// Generous upper bound for waits on real processes; never reached when
// things work, it only ends a test that would otherwise hang.
inline constexpr std::chrono::milliseconds kWaitTimeout{30000};

class LineBuffer {
 public:
  void append(std::string_view data) { data_.append(data); }
  // Everything appended so far.
  const std::string& all() const { return data_; }
  // The first complete line (without "\n" or "\r\n") after the consumed part
  // that contains a match of re; consumes up to the end of that line.
  std::optional<std::string> takeLine(const std::regex& re);
  // The first match of re in the text after the consumed part, complete
  // lines or not (for output without a trailing newline); consumes up to
  // the end of the match and returns the matched text.
  std::optional<std::string> takeText(const std::regex& re);

 private:
  std::string data_;
  size_t consumed_ = 0;
};

// Reads what is appended to a file; the file need not exist yet.
class FileTail {
 public:
  explicit FileTail(std::string path) : path_(std::move(path)) {}
  std::optional<std::string> waitForLine(const std::string& regex,
                                         std::chrono::milliseconds timeout = kWaitTimeout);
  // Everything read from the file so far.
  const std::string& all() const { return buf_.all(); }

 private:
  void poll();
  std::string path_;
  size_t offset_ = 0;
  LineBuffer buf_;
};

}  // namespace kv::test
