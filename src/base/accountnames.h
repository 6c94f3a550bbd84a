#pragma once
// The names of a server's system account, filled in from the configured
// formats. Plain text work with no look-up, shared by the daemon
// (Global::getUsrGrp) and the user agent program, which must agree on them
// byte for byte: the program refuses any other names for a server.

#include <string>
#include <string_view>
#include <utility>

namespace kv {

// (user, group) of the server with id text `id`: "{ID}" in `userFormat`
// becomes `id`; in `groupFormat` "{ID}" becomes `id`, then "{USER}" the user
// name.
std::pair<std::string, std::string> fillAccountFormats(std::string_view userFormat,
                                                       std::string_view groupFormat,
                                                       std::string_view id);

}  // namespace kv
