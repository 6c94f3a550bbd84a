#pragma once
// OutputTail: the end of what a child command printed, kept so that its
// failure can say why. A command may print any amount (a verbose archiver
// names every file): only the last kKeepBytes stay, and the reason is the
// last two lines that hold anything (zip, for one, says "zip I/O error: No
// space left on device" and then "zip error: Output file write failure"),
// one escaped line of at most kMaxReasonBytes.

#include <cstddef>
#include <string>
#include <string_view>

namespace kv {

class OutputTail {
 public:
  static constexpr std::size_t kKeepBytes = 4096;
  static constexpr std::size_t kMaxReasonBytes = 1024;

  void add(std::string_view bytes);
  void clear() { tail_.clear(); }
  // The last lines that hold anything, joined by "; " and escaped; empty
  // when the command printed none.
  std::string reason() const;

 private:
  std::string tail_;
};

}  // namespace kv
