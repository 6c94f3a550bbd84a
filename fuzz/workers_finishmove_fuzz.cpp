// Fuzzes the reading of a `finishmove` line, as the command table takes it
// from a peer daemon (servermove::parseFinishMove). Checks that a taken line
// names a server id in range and either no digest or one of the only form
// the destination compares, that a refused line carries nothing that could
// be acted on, and that a line with "sha256:" in it is never taken for one
// without a digest (which would unpack unchecked).

#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "workers/servermove.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

bool hasDigestWord(std::string_view s) {
  std::string lower(s);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower.find("sha256:") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace sm = kv::servermove;
  const std::string line(reinterpret_cast<const char*>(data), size);
  const auto f = sm::parseFinishMove(line);
  if (!f) {
    // Only a line that does not begin with the word and a digit is none.
    check(!(line.starts_with("finishmove ") && line.size() > 11 && line[11] >= '0' &&
            line[11] <= '9'));
    return 0;
  }
  check(line.starts_with("finishmove "));
  if (!f->refusal.empty()) {
    check(f->svId == 0 && !f->sha256);
    return 0;
  }
  check(f->svId >= 1 && f->svId <= INT_MAX);
  // The digits at the start are the id (leading zeros allowed).
  std::size_t end = 11;
  while (end < line.size() && line[end] >= '0' && line[end] <= '9') ++end;
  const std::string digits = line.substr(11, end - 11);
  check(std::stoll(digits) == f->svId);
  const std::string_view rest = std::string_view(line).substr(end);
  if (f->sha256) {
    check(sm::isPackDigest(*f->sha256));
    check(rest == " sha256:" + *f->sha256);
    // The canonical line reads back the same.
    const auto again =
        sm::parseFinishMove("finishmove " + std::to_string(f->svId) + " sha256:" + *f->sha256);
    check(again && again->refusal.empty() && again->svId == f->svId && again->sha256 == f->sha256);
  } else {
    check(!hasDigestWord(rest));
  }
  return 0;
}
