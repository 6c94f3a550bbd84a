#pragma once
// The start patterns of a parse block set in the order the console line
// driver tries them (clean, log prefix, the ordered blocks, hide), for the
// benchmarks that give pcre2grep the same work (one pattern a line, -f).

#include <string>
#include <vector>

#include "console/parseblock.h"

namespace kvbench {

inline std::vector<std::string> chainPatterns(const kv::ParseBlockSet& set) {
  std::vector<std::string> out;
  auto add = [&](const kv::ParseBlock& b) {
    for (const auto& p : b.conf().startRe) out.push_back(p);
  };
  add(*set.parseClean);
  add(*set.parseLog);
  for (const auto& b : set.blocks) add(*b);
  add(*set.parseHide);
  return out;
}

}  // namespace kvbench
