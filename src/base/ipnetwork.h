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

  // True when `address` (textual IPv4 or IPv6 address of the same version as
  // the network) lies inside. An unparsable address or another version is
  // not inside; an IPv4-mapped IPv6 address is not an IPv4 address here.
  bool contains(std::string_view address) const;

  friend bool operator==(const IpNetwork&, const IpNetwork&) = default;

 private:
  int version_ = 4;
  std::array<std::uint8_t, 16> addr_{};  // IPv4 uses the first 4 bytes
  int prefix_ = 0;
};

using IpList = std::vector<IpNetwork>;

}  // namespace kv
