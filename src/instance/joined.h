// The parts of a command or a list as one text, for logs and stored values.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kv {

// `parts` with `sep` between each two.
inline std::string joined(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace kv
