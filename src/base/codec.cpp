#include "base/codec.h"

#include <iconv.h>

#include <cerrno>
#include <utility>

#include "base/errors.h"
#include "base/globals.h"
#include "base/utf8.h"

namespace kv {

namespace {

constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";  // U+FFFD
const iconv_t kNoIconv = reinterpret_cast<iconv_t>(-1);

// The alias table's key form: ASCII lower case without "-", "_" and blanks.
std::string aliasKey(std::string_view name) {
  std::string key;
  key.reserve(name.size());
  for (char c : name) {
    if (c == '-' || c == '_' || c == ' ') continue;
    key.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return key;
}

struct Alias {
  std::string_view key;
  std::string_view charset;
};

// Names configuration files use that iconv spells differently (glibc does
// not take "latin-1") or that are worth not handing to iconv's own search.
constexpr Alias kAliases[] = {
    {"utf8", "UTF-8"},
    {"u8", "UTF-8"},
    {"utf", "UTF-8"},
    {"latin1", "ISO-8859-1"},
    {"latin", "ISO-8859-1"},
    {"l1", "ISO-8859-1"},
    {"iso88591", "ISO-8859-1"},
    {"8859", "ISO-8859-1"},
    {"cp819", "ISO-8859-1"},
    {"ascii", "ASCII"},
    {"usascii", "ASCII"},
    {"646", "ASCII"},
    {"cp1252", "CP1252"},
    {"windows1252", "CP1252"},
    {"cp1251", "CP1251"},
    {"windows1251", "CP1251"},
    {"iso885915", "ISO-8859-15"},
    {"latin9", "ISO-8859-15"},
    {"cp437", "CP437"},
    {"cp850", "CP850"},
    {"koi8r", "KOI8-R"},
    {"utf16", "UTF-16"},
    {"utf16le", "UTF-16LE"},
    {"utf16be", "UTF-16BE"},
};

// Expected length of a UTF-8 sequence from its lead byte; 0 for a byte that
// cannot lead one.
std::size_t leadLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Where an incomplete but so far valid UTF-8 sequence at the end of `s`
// starts; s.size() when `s` does not end in one.
std::size_t incompleteTail(std::string_view s) {
  for (std::size_t k = 1; k <= 3 && k <= s.size(); ++k) {
    const std::size_t p = s.size() - k;
    const auto b = static_cast<unsigned char>(s[p]);
    if (b >= 0x80 && b <= 0xBF) continue;  // a continuation byte: look further back
    const std::size_t need = leadLength(b);
    if (need > k && utf8::invalidLength(s, p) == k) return p;
    return s.size();
  }
  return s.size();
}

// `s` with every ill-formed UTF-8 sequence dropped.
std::string dropInvalidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t n = utf8::sequenceLength(s, i);
    if (n) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      i += utf8::invalidLength(s, i);
    }
  }
  return out;
}

void resetIconv(iconv_t cd) {
  if (cd != kNoIconv) ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
}

// Appends what iconv writes while `fn(outp, outleft)` runs into `out`,
// growing it as needed. Returns the call's result and errno.
template <class F>
std::pair<std::size_t, int> convertInto(std::string& out, F&& fn) {
  std::size_t used = out.size();
  if (out.capacity() - used < 64) out.reserve(used * 2 + 64);
  out.resize(out.capacity());
  char* outp = out.data() + used;
  std::size_t outleft = out.size() - used;
  errno = 0;
  const std::size_t r = fn(&outp, &outleft);
  const int err = errno;
  out.resize(static_cast<std::size_t>(outp - out.data()));
  return {r, err};
}

}  // namespace

struct Codec::Converters {
  iconv_t decoder = kNoIconv;  // charset -> UTF-8
  iconv_t encoder = kNoIconv;  // UTF-8 -> charset
  ~Converters() {
    if (decoder != kNoIconv) ::iconv_close(decoder);
    if (encoder != kNoIconv) ::iconv_close(encoder);
  }
};

std::optional<std::string> Codec::charsetFor(std::string_view name) {
  std::string wanted = name == "system" ? Global::encodingOut() : std::string(name);
  if (wanted.empty() || wanted.find('/') != std::string::npos ||
      wanted.find('\0') != std::string::npos)
    return std::nullopt;
  const std::string key = aliasKey(wanted);
  for (const Alias& a : kAliases)
    if (a.key == key) return std::string(a.charset);
  return wanted;
}

Codec::Codec(std::string_view name, Errors errors) : name_(name), errors_(errors) {
  std::optional<std::string> charset = charsetFor(name);
  if (!charset) throw ValueError("unknown encoding: " + name_);
  charset_ = std::move(*charset);
  utf8_ = aliasKey(charset_) == "utf8";
  if (utf8_) {
    replacement_ = "?";
    return;
  }
  cv_ = std::make_unique<Converters>();
  cv_->decoder = ::iconv_open("UTF-8", charset_.c_str());
  if (cv_->decoder != kNoIconv) cv_->encoder = ::iconv_open(charset_.c_str(), "UTF-8");
  if (cv_->decoder == kNoIconv || cv_->encoder == kNoIconv)
    throw ValueError("unknown encoding: " + name_);
  // "?" as the target encoding writes it (nothing when it cannot).
  std::string q = "?";
  char* inp = q.data();
  std::size_t inleft = q.size();
  auto [r, err] = convertInto(replacement_, [&](char** outp, std::size_t* outleft) {
    return ::iconv(cv_->encoder, &inp, &inleft, outp, outleft);
  });
  if (r == static_cast<std::size_t>(-1)) replacement_.clear();
  (void)err;
  resetIconv(cv_->encoder);
}

Codec::~Codec() = default;
Codec::Codec(Codec&& other) noexcept = default;
Codec& Codec::operator=(Codec&& other) noexcept = default;

void Codec::reset() {
  pending_.clear();
  if (cv_) {
    resetIconv(cv_->decoder);
    resetIconv(cv_->encoder);
  }
}

// --- decoding ---

std::string Codec::decode(std::string_view bytes, bool final) {
  if (utf8_) return decodeUtf8(bytes, final);
  if (!tableChecked_) buildTable();
  if (table_) return decodeTable(bytes);  // single bytes: never incomplete
  return decodeIconv(bytes, final);
}

std::string Codec::decodeUtf8(std::string_view bytes, bool final) {
  std::string joined;
  std::string_view text = bytes;
  if (!pending_.empty()) {
    joined = std::move(pending_);
    joined.append(bytes);
    text = joined;
  }
  pending_.clear();
  const std::size_t cut = final ? text.size() : incompleteTail(text);
  const std::string_view whole = text.substr(0, cut);
  std::string out = errors_ == Errors::Replace ? utf8::repair(whole) : dropInvalidUtf8(whole);
  pending_.assign(text.substr(cut));
  return out;
}

void Codec::buildTable() {
  tableChecked_ = true;
  auto table = std::make_unique<std::array<TableEntry, 256>>();
  for (int b = 0; b < 256; ++b) {
    resetIconv(cv_->decoder);
    char in = static_cast<char>(b);
    char* inp = &in;
    std::size_t inleft = 1;
    char out[16];
    char* outp = out;
    std::size_t outleft = sizeof out;
    const std::size_t r = ::iconv(cv_->decoder, &inp, &inleft, &outp, &outleft);
    const std::size_t n = static_cast<std::size_t>(outp - out);
    TableEntry& e = (*table)[static_cast<std::size_t>(b)];
    e.len = 0;
    if (r == static_cast<std::size_t>(-1)) {
      if (errno == EILSEQ) continue;  // a byte the encoding does not define
      resetIconv(cv_->decoder);
      return;  // incomplete: a multi-byte or stateful encoding
    }
    // Exactly one character per byte, or it is no single-byte encoding.
    if (n == 0 || n > 4 || utf8::sequenceLength(std::string_view(out, n), 0) != n) {
      resetIconv(cv_->decoder);
      return;
    }
    for (std::size_t i = 0; i < n; ++i) e.bytes[i] = out[i];
    e.len = static_cast<std::uint8_t>(n);
  }
  resetIconv(cv_->decoder);
  table_ = std::move(table);
}

std::string Codec::decodeTable(std::string_view bytes) {
  const auto& table = *table_;
  std::string out;
  out.resize(bytes.size() * 4);
  char* p = out.data();
  for (char c : bytes) {
    const TableEntry& e = table[static_cast<unsigned char>(c)];
    if (e.len == 1) {
      *p++ = e.bytes[0];
    } else if (e.len) {
      for (std::uint8_t i = 0; i < e.len; ++i) *p++ = e.bytes[i];
    } else if (errors_ == Errors::Replace) {
      for (char r : kReplacementChar) *p++ = r;
    }
  }
  out.resize(static_cast<std::size_t>(p - out.data()));
  return out;
}

std::string Codec::decodeIconv(std::string_view bytes, bool final) {
  std::string input = std::move(pending_);
  pending_.clear();
  input.append(bytes);
  std::string out;
  out.reserve(input.size() * 2 + 16);
  char* inp = input.data();
  std::size_t inleft = input.size();
  while (inleft > 0) {
    auto [r, err] = convertInto(out, [&](char** outp, std::size_t* outleft) {
      return ::iconv(cv_->decoder, &inp, &inleft, outp, outleft);
    });
    if (r != static_cast<std::size_t>(-1)) break;
    if (err == E2BIG) {
      out.reserve(out.size() * 2 + 64);
      continue;
    }
    if (err == EINVAL && !final) {  // incomplete at the end: keep it for the next call
      pending_.assign(inp, inleft);
      break;
    }
    if (errors_ == Errors::Replace) out.append(kReplacementChar);
    if (err == EINVAL) break;  // incomplete at the end of the stream
    ++inp;                     // an invalid sequence: skip one byte and go on
    --inleft;
  }
  if (final) {
    convertInto(out, [&](char** outp, std::size_t* outleft) {
      return ::iconv(cv_->decoder, nullptr, nullptr, outp, outleft);
    });
    resetIconv(cv_->decoder);
  }
  return out;
}

// --- encoding ---

std::string Codec::encode(std::string_view text) {
  if (utf8_) return errors_ == Errors::Replace ? utf8::repair(text) : dropInvalidUtf8(text);
  return encodeIconv(text);
}

std::string Codec::encodeIconv(std::string_view text) {
  std::string input(text);
  std::string out;
  out.reserve(input.size() + 16);
  char* inp = input.data();
  std::size_t inleft = input.size();
  while (inleft > 0) {
    auto [r, err] = convertInto(out, [&](char** outp, std::size_t* outleft) {
      return ::iconv(cv_->encoder, &inp, &inleft, outp, outleft);
    });
    if (r != static_cast<std::size_t>(-1)) break;
    if (err == E2BIG) {
      out.reserve(out.size() * 2 + 64);
      continue;
    }
    // A character the encoding cannot represent, or input that is not UTF-8:
    // one character (or one ill-formed unit) becomes the replacement.
    if (errors_ == Errors::Replace) out.append(replacement_);
    if (err == EINVAL) break;
    const std::string_view rest(inp, inleft);
    std::size_t skip = utf8::sequenceLength(rest, 0);
    if (!skip) skip = utf8::invalidLength(rest, 0);
    inp += skip;
    inleft -= skip;
  }
  convertInto(out, [&](char** outp, std::size_t* outleft) {
    return ::iconv(cv_->encoder, nullptr, nullptr, outp, outleft);
  });
  resetIconv(cv_->encoder);
  return out;
}

}  // namespace kv
