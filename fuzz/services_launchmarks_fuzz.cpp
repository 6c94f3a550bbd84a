// Fuzzes what the daemon reads from the user agent's launch_marks output
// (one "<pid> <daemon>:<server>" line per process that carries a mark), as
// the adoption of a server acts on it. Checks that only well-formed lines
// count: every pid taken is one a process can have and stands at the start
// of a line of the input, and every mark taken is in range and is the
// canonical text that closes such a line.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/launchmark.h"
#include "services/useragentclient.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

using namespace kv;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto marks = UserAgentClient::parseLaunchMarks(in);
  std::size_t lines = in.empty() ? 0 : 1;
  for (char c : in) lines += c == '\n';
  check(marks.size() <= lines);
  const std::string text = "\n" + std::string(in) + "\n";
  for (const auto& [pid, mark] : marks) {
    check(pid > 1);
    check(mark.daemon >= 0 && mark.daemon <= 0x7fffffff);
    check(mark.server >= 0 && mark.server <= 0x7fffffff);
    const std::string shown = launchMarkText(mark);
    check(parseLaunchMark(shown) == mark);
    // Some line of the input ends with the mark after one blank.
    check(text.find(" " + shown + "\n") != std::string::npos);
    // ...and some line starts with the pid (leading zeros aside).
    bool found = false;
    for (std::size_t at = text.find('\n'); !found && at + 1 < text.size();
         at = text.find('\n', at + 1)) {
      std::size_t p = at + 1;
      while (p < text.size() && text[p] == '0') ++p;
      found = text.compare(p, std::to_string(pid).size() + 1, std::to_string(pid) + " ") == 0;
    }
    check(found);
  }
  return 0;
}
