/*
 * Turns address and network text into bytes and answers whether an address lies inside a network.
 * IpNetwork::parse tries the IPv4 reader first and the IPv6 reader second, and accepts the result
 * only when no bit below the prefix is set. The contains method parses its address anew on each
 * call, reduces an IPv4-mapped one to IPv4 and compares leading bits, and admits repeats that test
 * over a list until one network matches. No state is kept between calls.
 */
#include "base/ipnetwork.h"

#include <arpa/inet.h>

#include <cstring>

namespace kv {

namespace {

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<std::array<std::uint8_t, 4>> parseV4(std::string_view s) {
  std::array<std::uint8_t, 4> out{};
  int part = 0;
  std::size_t i = 0;
  while (true) {
    std::size_t j = i;
    while (j < s.size() && s[j] != '.') ++j;
    const std::string_view octet = s.substr(i, j - i);
    // The three-digit limit keeps v at 999 or less, so the sum below cannot overflow. An empty
    // octet fails allDigits, which refuses "", "1..2.3" and a trailing dot.
    if (!allDigits(octet) || octet.size() > 3) return std::nullopt;
    if (octet.size() > 1 && octet[0] == '0') return std::nullopt;
    int v = 0;
    for (char c : octet) v = v * 10 + (c - '0');
    // part is tested before the store, so a fifth octet never writes past the end of out.
    if (v > 255 || part > 3) return std::nullopt;
    out[part++] = static_cast<std::uint8_t>(v);
    if (j == s.size()) break;
    i = j + 1;
  }
  if (part != 4) return std::nullopt;
  return out;
}

std::optional<std::array<std::uint8_t, 16>> parseV6(std::string_view s) {
  if (s.empty() || s.size() > 45) return std::nullopt;
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string z(s);
  in6_addr a;
  if (::inet_pton(AF_INET6, z.c_str(), &a) != 1) return std::nullopt;
  std::array<std::uint8_t, 16> out{};
  std::memcpy(out.data(), &a, 16);
  return out;
}

std::optional<int> parsePrefix(std::string_view s, int maxBits) {
  if (!allDigits(s) || s.size() > 3) return std::nullopt;
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  if (v > maxBits) return std::nullopt;
  return v;
}

// Number of leading one bits when `m` is a contiguous mask of ones from the
// top, else -1.
int maskPrefix(std::uint32_t m) {
  int n = 0;
  while (n < 32 && (m & (0x80000000u >> n))) ++n;
  const std::uint32_t want = n == 0 ? 0 : ~std::uint32_t{0} << (32 - n);
  return m == want ? n : -1;
}

bool hostBitsZero(const std::uint8_t* a, int bytes, int prefix) {
  // Bits count from the top of byte 0, so bit 10 is mask 0x20 of byte 1. A prefix of the full
  // width leaves nothing to test.
  for (int bit = prefix; bit < bytes * 8; ++bit)
    if (a[bit / 8] & (0x80 >> (bit % 8))) return false;
  return true;
}

bool samePrefix(const std::uint8_t* a, const std::uint8_t* b, int prefix) {
  for (int bit = 0; bit < prefix; ++bit) {
    const std::uint8_t m = 0x80 >> (bit % 8);
    if ((a[bit / 8] & m) != (b[bit / 8] & m)) return false;
  }
  return true;
}

constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool isMapped(const std::array<std::uint8_t, 16>& a) {
  return std::memcmp(a.data(), kMappedPrefix, sizeof kMappedPrefix) == 0;
}

// An address as (version, bytes): IPv4 in the first 4 bytes, an IPv4-mapped
// IPv6 address taken as the IPv4 address it carries.
struct Address {
  int version;
  std::array<std::uint8_t, 16> bytes{};
};

std::optional<Address> parseAddress(std::string_view text) {
  Address a{4};
  if (auto v4 = parseV4(text)) {
    std::memcpy(a.bytes.data(), v4->data(), 4);
    return a;
  }
  auto v6 = parseV6(text);
  if (!v6) return std::nullopt;
  if (isMapped(*v6)) {
    std::memcpy(a.bytes.data(), v6->data() + 12, 4);
    return a;
  }
  a.version = 6;
  a.bytes = *v6;
  return a;
}

}  // namespace

std::string unmapIpv4(std::string_view address) {
  auto v6 = parseV6(address);
  // Dotted IPv4 text fails parseV6 and so comes back as given.
  if (!v6 || !isMapped(*v6)) return std::string(address);
  char buf[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, v6->data() + 12, buf, sizeof buf);
  return buf;
}

bool admits(const std::optional<IpList>& allowed, std::string_view address) {
  if (!allowed) return true;
  for (const IpNetwork& net : *allowed) {
    if (net.contains(address)) return true;
  }
  return false;
}

std::optional<IpNetwork> IpNetwork::parse(std::string_view text) {
  const auto slash = text.find('/');
  const std::string_view addr = text.substr(0, slash);
  const std::optional<std::string_view> rest =
      slash == std::string_view::npos ? std::nullopt
                                      : std::optional<std::string_view>(text.substr(slash + 1));
  IpNetwork n;
  if (auto v4 = parseV4(addr)) {
    n.version_ = 4;
    std::memcpy(n.addr_.data(), v4->data(), 4);
    n.prefix_ = 32;
    if (rest) {
      if (auto p = parsePrefix(*rest, 32)) {
        n.prefix_ = *p;
      } else if (auto mask = parseV4(*rest)) {
        const std::uint32_t m =
            (std::uint32_t{(*mask)[0]} << 24) | ((*mask)[1] << 16) | ((*mask)[2] << 8) | (*mask)[3];
        int p2 = maskPrefix(m);
        if (p2 < 0) p2 = maskPrefix(~m);
        if (p2 < 0) return std::nullopt;
        n.prefix_ = p2;
      } else {
        return std::nullopt;
      }
    }
    if (!hostBitsZero(n.addr_.data(), 4, n.prefix_)) return std::nullopt;
    return n;
  }
  if (auto v6 = parseV6(addr)) {
    n.version_ = 6;
    n.addr_ = *v6;
    n.prefix_ = 128;
    if (rest) {
      auto p = parsePrefix(*rest, 128);
      if (!p) return std::nullopt;
      n.prefix_ = *p;
    }
    if (!hostBitsZero(n.addr_.data(), 16, n.prefix_)) return std::nullopt;
    return n;
  }
  return std::nullopt;
}

std::string IpNetwork::str() const {
  char buf[INET6_ADDRSTRLEN];
  if (version_ == 4) {
    ::inet_ntop(AF_INET, addr_.data(), buf, sizeof buf);
  } else {
    ::inet_ntop(AF_INET6, addr_.data(), buf, sizeof buf);
  }
  return std::string(buf) + "/" + std::to_string(prefix_);
}

bool IpNetwork::contains(std::string_view address) const {
  auto a = parseAddress(address);
  if (!a) return false;
  if (version_ == 6 && prefix_ >= 96 && isMapped(addr_)) {
    // A network of mapped addresses is the IPv4 network they carry.
    return a->version == 4 && samePrefix(a->bytes.data(), addr_.data() + 12, prefix_ - 96);
  }
  return a->version == version_ && samePrefix(a->bytes.data(), addr_.data(), prefix_);
}

}  // namespace kv
