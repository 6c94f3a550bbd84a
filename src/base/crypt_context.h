#pragma once
// CryptContext: the password hashes of FTP accounts (the FTP service checks
// them; a server move makes the one of its temporary account).
//
// The panel stores each FTP password as a crypt-style hash in its text form.
// Five schemes are known, identified by the stored form in this order (the
// first that fits decides):
//   sha1_crypt    begins "$sha1$"
//   sha256_crypt  begins "$5$"
//   sha512_crypt  begins "$6$"
//   md5_crypt     begins "$1$"; its salt may hold "+" besides ./0-9A-Za-z
//   des_crypt     exactly 13 characters of ./0-9A-Za-z
// The hash itself is computed by the system's crypt library (crypt_r), which
// would take any text as a DES salt: the form is therefore checked here
// first, and a value of none of the forms is refused instead of being
// compared against a DES hash of whatever it is. Comparison runs in time
// independent of where the texts differ.
//
// Thread-safe: no state.

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kv {

class CryptContext {
 public:
  enum class Scheme { Sha1, Sha256, Sha512, Md5, Des };

  // The stored value cannot be used: it has none of the five forms
  // ("hash could not be identified") or is malformed for its scheme.
  struct UnknownHash : std::runtime_error {
    using std::runtime_error::runtime_error;
  };

  // The scheme whose form `stored` has, or none.
  static std::optional<Scheme> identify(std::string_view stored);
  // The scheme's identifier ("md5_crypt", ...).
  static const char* name(Scheme scheme);
  // The scheme of an identifier; none for an unknown one.
  static std::optional<Scheme> byName(std::string_view name);

  // Whether `password` (bytes) matches `stored`. Throws UnknownHash.
  static bool verify(std::string_view password, std::string_view stored);

  // A new hash of `password` in `scheme`, with a fresh random salt and, for
  // the schemes that have one, `rounds` as its cost (0: the default).
  static std::string hash(std::string_view password, Scheme scheme, unsigned long rounds = 0);

  // Equality of two byte strings in time that depends only on their lengths.
  static bool equalConstantTime(std::string_view a, std::string_view b);
};

}  // namespace kv
