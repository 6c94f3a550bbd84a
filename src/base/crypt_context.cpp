#include "base/crypt_context.h"

#include <crypt.h>

#include <algorithm>
#include <memory>

#include "base/sys.h"

namespace kv {

namespace {

constexpr std::string_view kAlphabet =
    "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

bool allOf(std::string_view s, std::string_view chars) {
  return std::all_of(s.begin(), s.end(),
                     [&](char c) { return chars.find(c) != std::string_view::npos; });
}

// "$id$[rounds=N$]salt$checksum" for the SHA-2 schemes: salt 1..16 of the
// alphabet, checksum of `sumLen` characters.
bool sha2Form(std::string_view s, std::size_t prefixLen, std::size_t sumLen) {
  s.remove_prefix(prefixLen);
  if (s.starts_with("rounds=")) {
    auto end = s.find('$');
    if (end == std::string_view::npos) return false;
    std::string_view n = s.substr(7, end - 7);
    if (n.empty() || n.size() > 10 || !allOf(n, "0123456789")) return false;
    s.remove_prefix(end + 1);
  }
  auto dollar = s.find('$');
  if (dollar == std::string_view::npos) return false;
  std::string_view salt = s.substr(0, dollar), sum = s.substr(dollar + 1);
  return salt.size() <= 16 && allOf(salt, kAlphabet) && sum.size() == sumLen &&
         allOf(sum, kAlphabet);
}

// "$sha1$rounds$salt$checksum": rounds in decimal, salt up to 64, checksum 28.
bool sha1Form(std::string_view s) {
  s.remove_prefix(6);
  auto a = s.find('$');
  if (a == std::string_view::npos || a == 0 || a > 10 || !allOf(s.substr(0, a), "0123456789"))
    return false;
  s.remove_prefix(a + 1);
  auto b = s.find('$');
  if (b == std::string_view::npos) return false;
  std::string_view salt = s.substr(0, b), sum = s.substr(b + 1);
  return !salt.empty() && salt.size() <= 64 && allOf(salt, kAlphabet) && sum.size() == 28 &&
         allOf(sum, kAlphabet);
}

// "$1$salt$checksum": salt up to 8 of the alphabet plus "+", checksum 22.
bool md5Form(std::string_view s) {
  s.remove_prefix(3);
  auto d = s.find('$');
  if (d == std::string_view::npos) return false;
  std::string_view salt = s.substr(0, d), sum = s.substr(d + 1);
  std::string saltChars(kAlphabet);
  saltChars += '+';
  return salt.size() <= 8 && allOf(salt, saltChars) && sum.size() == 22 && allOf(sum, kAlphabet);
}

bool wellFormed(CryptContext::Scheme scheme, std::string_view s) {
  switch (scheme) {
    case CryptContext::Scheme::Sha1:
      return sha1Form(s);
    case CryptContext::Scheme::Sha256:
      return sha2Form(s, 3, 43);
    case CryptContext::Scheme::Sha512:
      return sha2Form(s, 3, 86);
    case CryptContext::Scheme::Md5:
      return md5Form(s);
    case CryptContext::Scheme::Des:
      return true;  // identified by its whole form already
  }
  return false;
}

// crypt_r of `password` with `setting`; empty when the library refuses.
std::string cryptWith(std::string_view password, std::string_view setting) {
  auto data = std::make_unique<crypt_data>();
  const std::string pw(password), st(setting);
  // The library reads the password as a C string: a NUL in it would cut it.
  if (pw.find('\0') != std::string::npos) return {};
  const char* out = ::crypt_r(pw.c_str(), st.c_str(), data.get());
  if (!out || out[0] == '*') return {};
  return out;
}

}  // namespace

std::optional<CryptContext::Scheme> CryptContext::identify(std::string_view s) {
  if (s.starts_with("$sha1$")) return Scheme::Sha1;
  if (s.starts_with("$5$")) return Scheme::Sha256;
  if (s.starts_with("$6$")) return Scheme::Sha512;
  if (s.starts_with("$1$")) return Scheme::Md5;
  if (s.size() == 13 && allOf(s, kAlphabet)) return Scheme::Des;
  return std::nullopt;
}

const char* CryptContext::name(Scheme scheme) {
  switch (scheme) {
    case Scheme::Sha1:
      return "sha1_crypt";
    case Scheme::Sha256:
      return "sha256_crypt";
    case Scheme::Sha512:
      return "sha512_crypt";
    case Scheme::Md5:
      return "md5_crypt";
    case Scheme::Des:
      return "des_crypt";
  }
  return "";
}

std::optional<CryptContext::Scheme> CryptContext::byName(std::string_view n) {
  for (Scheme s : {Scheme::Sha1, Scheme::Sha256, Scheme::Sha512, Scheme::Md5, Scheme::Des})
    if (n == name(s)) return s;
  return std::nullopt;
}

bool CryptContext::equalConstantTime(std::string_view a, std::string_view b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  const std::size_t n = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

bool CryptContext::verify(std::string_view password, std::string_view stored) {
  auto scheme = identify(stored);
  if (!scheme) throw UnknownHash("hash could not be identified");
  if (!wellFormed(*scheme, stored))
    throw UnknownHash(std::string("malformed ") + name(*scheme) + " hash");
  const std::string computed = cryptWith(password, stored);
  if (computed.empty()) {
    // A NUL in the password can never match; anything else is the hash's fault.
    if (password.find('\0') != std::string_view::npos) return false;
    throw UnknownHash(std::string("malformed ") + name(*scheme) + " hash");
  }
  return equalConstantTime(computed, stored);
}

std::string CryptContext::hash(std::string_view password, Scheme scheme, unsigned long rounds) {
  unsigned char random[16];
  sys::randomBytes(random, sizeof random);
  std::string setting;
  if (scheme == Scheme::Des) {
    setting += kAlphabet[random[0] % 64];
    setting += kAlphabet[random[1] % 64];
  } else {
    const char* prefix = scheme == Scheme::Sha1     ? "$sha1$"
                         : scheme == Scheme::Sha256 ? "$5$"
                         : scheme == Scheme::Sha512 ? "$6$"
                                                    : "$1$";
    char buf[CRYPT_GENSALT_OUTPUT_SIZE];
    if (!::crypt_gensalt_rn(prefix, rounds, reinterpret_cast<const char*>(random), sizeof random,
                            buf, sizeof buf))
      throw std::runtime_error(std::string("cannot make a salt for ") + name(scheme));
    setting = buf;
  }
  std::string out = cryptWith(password, setting);
  if (out.empty()) throw std::runtime_error(std::string("cannot hash for ") + name(scheme));
  return out;
}

}  // namespace kv
