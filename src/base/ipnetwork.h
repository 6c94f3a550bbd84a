#pragma once
// IpNetwork: an IPv4 or IPv6 network (address and prefix length), as the
// allowed-address lists of the configuration name them, with the membership
// test the connection admission uses.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

class IpNetwork {
 public:
  // Parses "addr", "addr/prefix" and, for IPv4, "addr/dotted-netmask" or
  // "addr/dotted-hostmask". Strict: host bits set below the prefix are
  // refused ("10.0.0.5/8"), as are leading zeros in IPv4 octets and IPv6
  // zone suffixes. Returns nullopt for anything that is not a network.
  static std::optional<IpNetwork> parse(std::string_view text);

  int version() const { return version_; }
  int prefixLength() const { return prefix_; }
  // Canonical text, e.g. "10.0.0.0/8", "2001:db8::/32".
  std::string str() const;

  // True when `address` (textual IPv4 or IPv6 address) lies inside. An
  // IPv4-mapped IPv6 address ("::ffff:10.1.2.3", as a dual-stack socket
  // reports an IPv4 peer) is the IPv4 address it carries, and a network
  // written inside ::ffff:0:0/96 is the IPv4 network it carries. Otherwise
  // an address of the other version, or one that does not parse, is not
  // inside.
  bool contains(std::string_view address) const;

  friend bool operator==(const IpNetwork&, const IpNetwork&) = default;

 private:
  int version_ = 4;
  std::array<std::uint8_t, 16> addr_{};  // IPv4 uses the first 4 bytes
  int prefix_ = 0;
};

using IpList = std::vector<IpNetwork>;

// The address as admission, counting and log lines should know the peer:
// the dotted IPv4 text for an IPv4-mapped IPv6 address, otherwise the text
// unchanged.
std::string unmapIpv4(std::string_view address);

// Whether an allowed-address list admits `address`: no list admits every
// address, an empty list none, otherwise any network containing it.
bool admits(const std::optional<IpList>& allowed, std::string_view address);

}  // namespace kv
