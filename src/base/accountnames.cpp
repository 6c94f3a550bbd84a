#include "base/accountnames.h"

namespace kv {

namespace {

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

}  // namespace

std::pair<std::string, std::string> fillAccountFormats(std::string_view userFormat,
                                                       std::string_view groupFormat,
                                                       std::string_view id) {
  std::string user = replaceAll(std::string(userFormat), "{ID}", id);
  std::string group = replaceAll(replaceAll(std::string(groupFormat), "{ID}", id), "{USER}", user);
  return {std::move(user), std::move(group)};
}

}  // namespace kv
