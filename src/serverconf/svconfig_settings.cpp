// SvConfig: console encodings and the settings accessors.

#include <fmt/printf.h>
#include <locale.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "base/errors.h"
#include "base/fs.h"
#include "base/logging/logging.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "serverconf/svconfig.h"

namespace kv {

namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Whether `s` is a plain decimal number: sign, digits with an optional
// fraction (or a fraction alone), optional exponent. No words (inf, nan),
// no hexadecimal, no digit separators.
bool isPlainDecimal(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < s.size() && isDigit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && isDigit(s[i])) ++i, ++digits;
  }
  if (!digits) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t expDigits = 0;
    while (i < s.size() && isDigit(s[i])) ++i, ++expDigits;
    if (!expDigits) return false;
  }
  return i == s.size();
}

// strtod in the "C" locale, whatever the process's locale says.
double parseDecimal(const std::string& s) {
  static const locale_t c = ::newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
  return ::strtod_l(s.c_str(), nullptr, c);
}

}  // namespace

// --- Encodings ---

std::string SvConfig::_encoding(std::string_view key, const std::string& def,
                                std::optional<Codec>* codec) {
  std::string enc = value("encoding", key, def);
  if (enc == "system") enc = Global::encodingOut();
  try {
    Codec c(enc);
    if (codec) codec->emplace(std::move(c));
    return enc;
  } catch (const ValueError&) {
    log(logging::INFO, fmt::sprintf("Invalid encoding \"%s\", setting to \"%s\"", enc, def));
  }
  enc = def == "system" ? Global::encodingOut() : def;
  if (codec) {
    try {
      codec->emplace(enc);
    } catch (const ValueError&) {
      codec->emplace("utf-8");  // a locale whose code set iconv does not know
    }
  }
  return enc;
}

const SvConfig::Encodings& SvConfig::getEncoding() {
  if (encoding) return *encoding;
  const std::string d = "system";
  Encodings list;
  list[0] = _encoding("encode", d, &inCodec_);
  list[1] = _encoding("decode", d, &outCodec_);
  list[2] = _encoding("fileEncoding", "latin-1");
  encoding = std::move(list);
  if (server && server->state() == "starting")
    log(logging::DEBUG, fmt::sprintf("Stream encoding for subprocess: %s in, %s out, %s file",
                                     (*encoding)[0], (*encoding)[1], (*encoding)[2]));
  return *encoding;
}

std::string SvConfig::encode(std::string_view text) {
  const std::string s = Global::saveDecode(text);
  if (!inCodec_) return Global::saveEncode(s);
  return inCodec_->encode(s);
}

std::string SvConfig::decodeLine(std::string&& bytes, bool* checked) {
  const bool valid = (!outCodec_ || outCodec_->isUtf8()) && utf8::isValid(bytes);
  if (checked) *checked = valid;
  if (valid) return std::move(bytes);
  return decode(std::string_view(bytes), true);
}

std::string SvConfig::decode(std::string_view bytes, bool final) {
  if (!outCodec_) return Global::saveDecode(bytes);
  return outCodec_->decode(bytes, final);
}

// --- Accessors ---

std::string SvConfig::get(std::string_view cmd) const {
  return value("commands", cmd, cmd);
}

std::optional<std::string> SvConfig::pattern(std::string_view name_,
                                             const std::optional<std::string>& def) const {
  std::optional<std::string> v = value("parse", name_);
  return v ? v : def;
}

std::optional<std::string> SvConfig::setting(std::string_view name_,
                                             const std::optional<std::string>& def,
                                             std::string_view section) const {
  std::optional<std::string> v = value(section, name_);
  return v ? v : def;
}

std::optional<bool> SvConfig::settingBool(std::string_view name_, std::optional<bool> def,
                                          std::string_view section) const {
  const std::optional<std::string> v = value(section, name_);
  if (!v) return def;
  std::string s = *v;
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s == "1" || s == "true" || s == "yes";
}

std::optional<double> SvConfig::settingInt(std::string_view name_, std::optional<double> def,
                                           std::string_view section) const {
  const std::optional<std::string> v = value(section, name_);
  if (!v) return def;
  std::string_view s = *v;
  s = strings::trim(s);
  if (!isPlainDecimal(s)) return def;
  const double d = parseDecimal(std::string(s));
  // Digits beyond a real's range come back infinite.
  if (!std::isfinite(d)) return def;
  return d;
}

template <class T>
T SvConfig::settingWhole(std::string_view name_, T def, std::string_view section, T least) const {
  const std::optional<double> v = settingInt(name_, std::nullopt, section);
  if (!v) return def;
  // T's range is [-2^digits, 2^digits), both ends exact as reals; a cast
  // from a real outside it has no defined result.
  const double whole = std::trunc(*v);
  constexpr double beyond = static_cast<double>(std::uint64_t{1} << std::numeric_limits<T>::digits);
  if (whole >= static_cast<double>(std::numeric_limits<T>::min()) && whole < beyond &&
      static_cast<T>(whole) >= least)
    return static_cast<T>(whole);
  std::string text = value(section, name_).value_or("");
  text = std::string(strings::trim(text));
  log(logging::WARNING,
      fmt::sprintf("Invalid %s (%s) in the server configuration, using %d", name_, text, def));
  return def;
}

template int SvConfig::settingWhole<int>(std::string_view, int, std::string_view, int) const;
template std::int64_t SvConfig::settingWhole<std::int64_t>(std::string_view, std::int64_t,
                                                           std::string_view, std::int64_t) const;

std::string SvConfig::pluginDir() const {
  return value("plugins", "pluginDir", "plugins");
}

std::string SvConfig::pluginMatch() const {
  return value("plugins", "pluginMatch", "\\.(phar|jar|zip)$");
}

std::string SvConfig::pluginRepoDir() const {
  const std::string repository = value("plugins", "repository", "");
  const std::string& base = repository == "daemon" ? settings_->jarDir : jardir;
  return fs::join(base, fmt::sprintf("%s.plugins", jarfile));
}

std::pair<std::optional<std::string>, std::optional<std::string>> SvConfig::sources(
    const std::string& file) {
  SvConfig cfg(nullptr, file, Global::snapshot()->jarDir);
  return {cfg.source, cfg.cfgSource};
}

}  // namespace kv
