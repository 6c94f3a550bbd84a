// SvConfig: the start command, the start parameters and the forced
// configuration rules.

#include <fmt/printf.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <utility>

#include "base/globals.h"
#include "base/strings.h"
#include "serverconf/svconfig.h"

namespace kv {

namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

bool isOctal(char c) {
  return c >= '0' && c <= '7';
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The name suffix of parameter section k: "" for 0, else the number.
std::string sectionSuffix(int k) {
  return k == 0 ? std::string() : std::to_string(k);
}

// One part of a parameter id as a decimal integer in canonical form ("+07"
// -> "7", " -0 " -> "0"): blanks around an optional sign and the digits are
// accepted; nullopt for anything else (empty, letters, a point). Kept as
// text so that no number of digits overflows.
std::optional<std::string> decimalPart(std::string_view s) {
  s = strings::trim(s);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || !std::all_of(s.begin(), s.end(), isDigit)) return std::nullopt;
  while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
  if (s == "0") negative = false;
  return (negative ? "-" : "") + std::string(s);
}

// A section index of 0 .. sections - 1 from its canonical decimal text.
std::optional<int> sectionIndex(const std::string& k, int sections) {
  if (k.empty() || k.front() == '-' || k.size() > 9) return std::nullopt;
  const int n = std::stoi(k);
  if (n >= sections) return std::nullopt;
  return n;
}

void appendCodePoint(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else {  // at most 0x1FF (three octal digits)
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Resolves the backslash escapes of a configured text: \n \r \t \a \b \f \v
// \\ \' \" and backslash-line feed (nothing); one to three octal digits and
// \x with exactly two hexadecimal digits give the character of that code.
// A malformed \x is dropped with the x and the hexadecimal digit after it,
// if any. Any other escape, and a backslash at the very end, stay as written:
// one typing error must not make the whole value unusable.
std::string resolveEscapes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out.push_back(s[i]);
      continue;
    }
    const char c = s[++i];
    switch (c) {
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'a':
        out.push_back('\a');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'v':
        out.push_back('\v');
        break;
      case '\\':
      case '\'':
      case '"':
        out.push_back(c);
        break;
      case '\n':
        break;
      case 'x': {
        const int hi = i + 1 < s.size() ? hexDigit(s[i + 1]) : -1;
        const int lo = i + 2 < s.size() ? hexDigit(s[i + 2]) : -1;
        if (hi >= 0 && lo >= 0) {
          appendCodePoint(out, static_cast<unsigned>(hi * 16 + lo));
          i += 2;
        } else if (hi >= 0) {
          i += 1;
        }
        break;
      }
      default:
        if (isOctal(c)) {
          unsigned code = static_cast<unsigned>(c - '0');
          for (int n = 1; n < 3 && i + 1 < s.size() && isOctal(s[i + 1]); ++n)
            code = code * 8 + static_cast<unsigned>(s[++i] - '0');
          appendCodePoint(out, code);
        } else {
          out.push_back('\\');
          out.push_back(c);
        }
    }
  }
  return out;
}

}  // namespace

// --- Start command ---

std::vector<std::string> SvConfig::command(const std::string& def) const {
  if (!server) return command(def, {}, "");
  return command(def, server->getVars(), server->paramString());
}

std::vector<std::string> SvConfig::command(const std::string& def, const CmdVars& vars,
                                           std::string_view paramStr) const {
  const std::string tpl = value("start", "command", def);
  const ParamMap params = buildParams(paramStr);
  std::vector<std::string> args = Global::buildCmd(tpl, vars);

  // Parameter texts go in after variable expansion, so a placeholder in a
  // parameter stays as written; a text is one argument whatever it holds.
  try {
    const int sections = settings_->advanced.cfgMaxParamSections;
    for (int k = 0; k < sections; ++k) {
      const std::string suffix = sectionSuffix(k);
      const std::string ph = fmt::sprintf("{PARAMS%s}", suffix);
      const std::string dq = "\"";
      const std::string quoted = "'" + ph + "'";
      const auto found = params.find(k);
      static const std::vector<std::string> none;
      const std::vector<std::string>& texts = found == params.end() ? none : found->second;
      std::string joined;
      bool joinedMade = false;

      // From the end towards the front: texts inserted in this pass are not
      // visited again by it. Index 0, the program, is never visited.
      for (std::size_t i = args.size(); i-- > 1;) {
        std::string& arg = args[i];
        if (arg == ph || arg == dq + ph || arg == ph + dq || arg == dq + ph + dq) {
          std::vector<std::string> repl;
          repl.reserve(texts.size());
          for (const std::string& t : texts) repl.push_back(Global::saveDecode(t));
          const auto at = args.erase(args.begin() + static_cast<std::ptrdiff_t>(i));
          args.insert(at, repl.begin(), repl.end());
        } else if (arg.find(ph) != std::string::npos) {
          if (!joinedMade) {
            const std::string sep = value(fmt::sprintf("params%s", suffix), "separator", " ");
            for (std::size_t n = 0; n < texts.size(); ++n) {
              if (n) joined += sep;
              joined += texts[n];
            }
            joinedMade = true;
          }
          if (arg == quoted) arg = arg.substr(1, arg.size() - 2);
          arg = strings::replaceAll(std::move(arg), ph, joined);
        }
      }
    }
  } catch (...) {
    // Whatever went wrong, the start goes on with what was substituted.
    Global::bug();
  }
  return args;
}

SvConfig::ParamMap SvConfig::buildParams(std::string_view paramStr) const {
  ParamMap result;
  if (paramStr.empty()) return result;
  const int sections = settings_->advanced.cfgMaxParamSections;
  const std::string anyJar = "jar:";
  const std::string thisJar = fmt::sprintf("jar:%s", jarfile);

  // Section index -> the N of its chosen ids, in selection order.
  std::map<int, std::vector<std::string>> ids;
  bool jarSeen = false;
  std::string_view rest = paramStr;
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string_view entry = rest.substr(0, comma);
    if (!jarSeen) {
      // A selection saved for another executable is ignored whole.
      if (entry != anyJar && entry != thisJar) return result;
      jarSeen = true;
    } else {
      std::vector<std::string_view> parts;
      for (std::string_view e = entry;;) {
        const std::size_t us = e.find('_');
        parts.push_back(e.substr(0, us));
        if (us == std::string_view::npos) break;
        e.remove_prefix(us + 1);
      }
      if (parts.size() == 1) {
        if (auto n = decimalPart(parts[0])) ids[0].push_back(std::move(*n));
      } else if (parts.size() == 2) {
        const auto k = decimalPart(parts[0]);
        auto n = decimalPart(parts[1]);
        if (k && n) {
          if (const auto idx = sectionIndex(*k, sections)) ids[*idx].push_back(std::move(*n));
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }

  for (const auto& [k, ns] : ids) {
    const std::string section = fmt::sprintf("params%s", sectionSuffix(k));
    std::vector<std::string> texts;
    for (const std::string& n : ns) {
      std::optional<std::string> text = value(section, fmt::sprintf("param%s", n));
      if (text && !text->empty()) texts.push_back(std::move(*text));
    }
    if (!texts.empty()) result.emplace(k, std::move(texts));
  }
  return result;
}

std::vector<SvConfig::ParamInfo> SvConfig::getParams(const std::string& confFile) {
  const SvConfig cfg(nullptr, confFile, Global::snapshot()->jarDir);
  const int sections = cfg.settings_->advanced.cfgMaxParamSections;
  const int maxParams = cfg.settings_->advanced.cfgMaxParams;
  std::vector<ParamInfo> out;
  for (int k = 0; k < sections; ++k) {
    const std::string section = fmt::sprintf("params%s", sectionSuffix(k));
    const std::string idPrefix = k == 0 ? std::string() : std::to_string(k) + "_";
    for (int n = 1; n <= maxParams; ++n) {
      std::optional<std::string> param = cfg.value(section, "param" + std::to_string(n));
      if (!param || param->empty()) continue;
      out.push_back({idPrefix + std::to_string(n), std::move(*param),
                     cfg.value(section, "info" + std::to_string(n), "")});
    }
  }
  return out;
}

// --- Forced configuration rules ---

SvConfig::ForceCfgSettings SvConfig::getForceCfgSettings() const {
  static constexpr const char* kSection = "force_config";
  static constexpr std::pair<const char*, const char*> kBuiltIn[] = {
      {"server-ip", "server-ip={IP}"},
      {"server-port", "server-port={PORT}"},
      {"max-players", "max-players={MAX_PLAYERS}"},
      {"level-name", "level-name={WORLD}"},
  };
  constexpr int builtIns = static_cast<int>(std::size(kBuiltIn));
  // The settings keep at least the built-in slots; a smaller number set
  // around them still leaves room for those.
  const int slots = std::max(settings_->advanced.cfgMaxForceSettings, builtIns);

  ForceCfgSettings r;
  r.cfg = value(kSection, "configFile", "server.properties");
  r.newline = resolveEscapes(value(kSection, "newline", "\\n"));
  r.search.assign(static_cast<std::size_t>(slots), std::string());
  r.replace.assign(static_cast<std::size_t>(slots), std::string());
  for (int slot = 1; slot <= slots; ++slot) {
    const bool builtIn = slot <= builtIns;
    const auto i = static_cast<std::size_t>(slot - 1);
    r.search[i] =
        value(kSection, "search" + std::to_string(slot), builtIn ? kBuiltIn[i].first : "");
    r.replace[i] =
        value(kSection, "replace" + std::to_string(slot), builtIn ? kBuiltIn[i].second : "");
  }
  return r;
}

}  // namespace kv
