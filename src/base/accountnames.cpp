/*
 * Fills the account name formats by plain text replacement, the user name first because the group
 * name may contain it.
 */
#include "base/accountnames.h"

#include "base/strings.h"

namespace kv {

std::pair<std::string, std::string> fillAccountFormats(std::string_view userFormat,
                                                       std::string_view groupFormat,
                                                       std::string_view id) {
  std::string user = strings::replaceAll(std::string(userFormat), "{ID}", id);
  // With id 7, "mc{ID}" and "{USER}g" give "mc7" and "mc7g".
  std::string group = strings::replaceAll(strings::replaceAll(std::string(groupFormat), "{ID}", id),
                                          "{USER}", user);
  return {std::move(user), std::move(group)};
}

}  // namespace kv
