#include "base/strings.h"

namespace kv::strings {

bool isBlank(char c) {
  return kBlanks.find(c) != std::string_view::npos;
}

bool isBlank(std::string_view s) {
  return s.find_first_not_of(kBlanks) == std::string_view::npos;
}

std::string_view trim(std::string_view s, std::string_view blanks) {
  const std::size_t b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return s.substr(s.size());
  return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

void replaceIn(std::string& s, std::string_view from, std::string_view to, std::size_t start) {
  if (from.empty()) return;
  for (std::size_t at = s.find(from, start); at != std::string::npos;
       at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

std::string replaceAll(std::string s, std::string_view from, std::string_view to,
                       std::size_t start) {
  replaceIn(s, from, to, start);
  return s;
}

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

}  // namespace kv::strings
