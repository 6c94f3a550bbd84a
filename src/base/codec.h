#pragma once
// Codec: conversion between the daemon's text (UTF-8 bytes) and one named
// character encoding, for the places where text meets a program or file that
// uses an encoding of its own: a game server's console input and output, the
// server's own configuration files, its log file.
//
// Names. "system" (exactly that word) stands for the daemon's own output
// encoding (Global::encodingOut()). Any other name is first looked up in a
// short alias table, ignoring letter case, "-", "_" and blanks ("latin-1",
// "LATIN1", "Latin 1" are one name; "utf8", "cp1252", "windows-1252" ...);
// a name the table does not know goes to iconv as written. The empty name,
// and names holding "/" (iconv's option suffixes) or NUL, are refused.
//
// Errors. Neither direction ever fails: in Replace mode a character the
// target encoding cannot represent is encoded as "?" (in that encoding), and
// a byte sequence that is not valid in the source encoding decodes to U+FFFD;
// in Ignore mode both are dropped.
//
// Streams. decode(bytes, false) keeps an incomplete character at the end of
// `bytes` and completes it with the next call, so output read in pieces
// decodes the same as read whole; decode(bytes) (final) ends the stream and
// replaces a character left incomplete.
//
// Speed. UTF-8 is converted without iconv (validated and repaired in place);
// a single-byte encoding (latin-1, cp1252, ...) is decoded through a table
// that iconv fills on first use. The iconv converters are opened once, when
// the codec is made.
//
// A codec keeps conversion state: one thread uses one codec. Movable, not
// copyable.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kv {

class Codec {
 public:
  enum class Errors { Replace, Ignore };

  // The name iconv is given for `name` ("system" resolved, aliases applied),
  // or nullopt for a name that is refused before iconv sees it. Whether
  // iconv knows the name shows only when a codec is made.
  static std::optional<std::string> charsetFor(std::string_view name);

  // Throws ValueError("unknown encoding: <name>") for a name that is refused
  // or that iconv does not know.
  explicit Codec(std::string_view name, Errors errors = Errors::Replace);
  ~Codec();
  Codec(Codec&& other) noexcept;
  Codec& operator=(Codec&& other) noexcept;
  Codec(const Codec&) = delete;
  Codec& operator=(const Codec&) = delete;

  // The name as given.
  const std::string& name() const { return name_; }
  // The name iconv was given.
  const std::string& charset() const { return charset_; }
  bool isUtf8() const { return utf8_; }

  // UTF-8 text (ill-formed sequences count as unrepresentable) to bytes.
  std::string encode(std::string_view text);
  // Bytes to UTF-8 text. With final false an incomplete character at the end
  // is kept for the next call; with final true (the default) it is replaced
  // (Replace) or dropped (Ignore), and the codec starts a fresh stream.
  std::string decode(std::string_view bytes, bool final = true);
  // Forgets a kept incomplete character and any shift state.
  void reset();

 private:
  struct Converters;  // the two iconv descriptors

  std::string decodeUtf8(std::string_view bytes, bool final);
  std::string decodeTable(std::string_view bytes);
  std::string decodeIconv(std::string_view bytes, bool final);
  std::string encodeIconv(std::string_view text);
  void buildTable();

  std::string name_;
  std::string charset_;
  Errors errors_ = Errors::Replace;
  bool utf8_ = false;
  std::unique_ptr<Converters> cv_;
  std::string pending_;      // an incomplete character kept between calls
  std::string replacement_;  // "?" in the target encoding

  // Single-byte decoding table: the UTF-8 form of each byte (len 0: the byte
  // is not valid in the encoding). Checked once; absent for encodings that
  // are not single-byte.
  struct TableEntry {
    char bytes[4];
    std::uint8_t len;
  };
  bool tableChecked_ = false;
  std::unique_ptr<std::array<TableEntry, 256>> table_;
};

}  // namespace kv
