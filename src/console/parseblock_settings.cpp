// ParseBlock: base defaults, reading the block's section, the debug dump and
// compiling the patterns.

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "base/globals.h"
#include "base/logging/logging.h"
#include "base/strings.h"
#include "console/parseblock.h"
#include "serverconf/svconfig.h"

namespace kv {

namespace {

bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (strings::lower(a[i]) != strings::lower(b[i])) return false;
  return true;
}

std::string boolText(bool b) {
  return b ? "True" : "False";
}

// A list of pattern texts as the dump shows it.
std::string listText(const std::vector<std::string>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    out += "'" + list[i] + "'";
  }
  return out + "]";
}

}  // namespace

// The members start in a neutral state: the variable pattern matches nothing and the timer has
// interval 0. compile() puts the real pattern and interval in place once the derived constructor
// has called prepare().
ParseBlock::ParseBlock(ParseHost& server)
    : server_(server),
      parseVarRe_(Regex::never()),
      timer_(
          0, [this] { expire(); }, true) {}

std::string ParseBlock::section() const {
  return "parse_" + strings::lower(name_);
}

// The default applies only when the key is absent. A key that is present with an empty value wins,
// which is how a configuration can blank out a built-in pattern.
std::optional<std::string> ParseBlock::loadSetting(std::string_view setting,
                                                   const std::optional<std::string>& def) const {
  auto v = server_.svConfig().value(section(), setting);
  return v ? v : def;
}

// Reads a numbered list: the bare key first, then the key with 1, 2 and so on, up to the first
// position that is missing or empty. Defaults fill in position by position. With defaults {A, B},
// setting "start" to X gives {X, B}, an empty "start1" gives {A}, and an empty "start" gives an
// empty list.
std::vector<std::string> ParseBlock::loadSetting(std::string_view setting,
                                                 const std::vector<std::string>& def) const {
  std::vector<std::string> out;
  for (std::size_t i = 0;; ++i) {
    std::string key(setting);
    if (i > 0) key += std::to_string(i);
    std::optional<std::string> v = server_.svConfig().value(section(), key);
    if (!v && i < def.size()) v = def[i];
    if (!v || v->empty()) return out;
    out.push_back(std::move(*v));
  }
}

// Once the key is present the default no longer counts: any text other than "1", "true" or "yes"
// means false, including an empty one.
bool ParseBlock::loadSettingBool(std::string_view setting, bool def) const {
  auto v = loadSetting(setting, std::nullopt);
  if (!v) return def;
  return *v == "1" || equalsNoCase(*v, "true") || equalsNoCase(*v, "yes");
}

// Text that is not a number keeps the default instead of becoming 0.
Value ParseBlock::loadSettingInt(std::string_view setting, const Value& def) const {
  auto v = loadSetting(setting, std::nullopt);
  if (!v) return def;
  auto d = parseNumber(*v);
  return d ? Value(*d) : def;
}

// Accepts the text only if all of it, apart from outer blanks, is one number: " -1.5e3 " gives
// -1500, while "5s", "." and "1e" give nothing.
std::optional<double> ParseBlock::parseNumber(std::string_view s) {
  s = strings::trim(s);
  bool negative = false;
  // The sign is taken off here and applied at the end because std::from_chars does not accept a
  // leading plus. A second sign, as in "+-5", then fails for want of a digit.
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  double value = 0;
  if (equalsNoCase(s, "inf") || equalsNoCase(s, "infinity")) {
    value = HUGE_VAL;
  } else if (equalsNoCase(s, "nan")) {
    value = std::nan("");
  } else {
    // Digits with an optional point and fraction, or a point and digits;
    // then an optional exponent. Checked here so that hexadecimal forms,
    // digit separators and the like never reach the conversion.
    std::size_t i = 0, digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    }
    // At least one digit must stand before or after the point, which rules out "." and "e5".
    if (digits == 0) return std::nullopt;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
      ++i;
      if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
      std::size_t expDigits = 0;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++expDigits;
      if (expDigits == 0) return std::nullopt;
    }
    // Anything left over after the number makes the whole text invalid.
    if (i != s.size()) return std::nullopt;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec == std::errc::result_out_of_range) {
      // Beyond the range of a double: infinity or zero, as strtod gives.
      value = std::strtod(std::string(s).c_str(), nullptr);
    } else if (ec != std::errc() || ptr != s.data() + s.size()) {
      return std::nullopt;
    }
  }
  return negative ? -value : value;
}

// Called at the end of each block's constructor, when conf_ holds the built-in values. Each value
// is read from the section with the built-in one as its default, so the section can override them
// one at a time.
void ParseBlock::prepare() {
  conf_.echo = loadSettingBool("echo", conf_.echo);
  conf_.important = loadSettingBool("important", conf_.important);
  conf_.maxLines = loadSettingInt("maxLines", conf_.maxLines);
  conf_.maxDataLines = loadSettingInt("maxDataLines", conf_.maxDataLines);
  conf_.maxTime = loadSettingInt("maxTime", conf_.maxTime);
  conf_.isList = loadSettingBool("isList", conf_.isList);
  // The dereference relies on the default being a string: loadSetting() then has a value to return
  // even when the key is absent.
  conf_.listSplitRe = *loadSetting("listSplit", conf_.listSplitRe);
  conf_.listLineRe = *loadSetting("listLine", conf_.listLineRe);
  conf_.shortStartRe = *loadSetting("shortStart", conf_.shortStartRe);
  conf_.startRe = loadSetting("start", conf_.startRe);
  conf_.dataRe = loadSetting("data", conf_.dataRe);
  conf_.skipRe = loadSetting("skip", conf_.skipRe);
  conf_.endRe = *loadSetting("end", conf_.endRe);
  conf_.trigger = *loadSetting("trigger", conf_.trigger);
  conf_.triggerLines = loadSettingInt("triggerLines", conf_.triggerLines);
  conf_.triggerTime = loadSettingInt("triggerTime", conf_.triggerTime);
  // These copies are taken after the section has been read, so they hold the configured limits and
  // not the built-in ones.
  configuredMaxLines_ = conf_.maxLines;
  configuredMaxDataLines_ = conf_.maxDataLines;

  triggerCount_ = 0;
  lastTrigger_ = {};

  // The dump comes before compile(), so the log shows the pattern texts ahead of any warning about
  // one that does not compile.
  if (server_.debugParse()) {
    auto dump = [this](const std::string& msg) { server_.log(logging::DEBUG, msg); };
    dump("----------- " + name_ + " ----------------");
    dump("echo = " + boolText(conf_.echo));
    dump("important = " + boolText(conf_.important) + " ");
    dump("maxLines = " + conf_.maxLines.str());
    dump("maxDataLines = " + conf_.maxDataLines.str());
    dump("maxTime = " + conf_.maxTime.str());
    dump("isList = " + boolText(conf_.isList));
    dump("listSplitRe = " + conf_.listSplitRe);
    dump("listLineRe = " + conf_.listLineRe);
    dump("shortStartRe = " + conf_.shortStartRe);
    dump("startRe = " + listText(conf_.startRe));
    dump("dataRe = " + listText(conf_.dataRe));
    dump("skipRe = " + listText(conf_.skipRe));
    dump("endRe = " + conf_.endRe);
    dump("trigger = " + conf_.trigger);
    dump("triggerLines = " + conf_.triggerLines.str());
    dump("triggerTime = " + conf_.triggerTime.str());
    dump("-------------------------------------------");
  }
  compile();
}

// Turns the texts in conf_ into patterns. The start, data and skip lists are appended to, so this
// counts on running once per block; a second run would add the same patterns again.
void ParseBlock::compile() {
  ServerLog* log = &server_;
  // Any "\C" counts, escaped backslash or not.
  cutsCharacters_ = false;
  // The flag is only ever raised from here on, so one pattern containing the sequence is enough,
  // whichever list or single setting it comes from.
  auto note = [this](const std::string& p) {
    cutsCharacters_ = cutsCharacters_ || p.find("\\C") != std::string::npos;
  };
  for (const std::string* p :
       {&conf_.listSplitRe, &conf_.listLineRe, &conf_.shortStartRe, &conf_.endRe, &conf_.trigger})
    note(*p);
  for (const auto* list : {&conf_.startRe, &conf_.dataRe, &conf_.skipRe})
    for (const std::string& p : *list) note(p);
  // Tells variable groups from ordinary ones by name: "v_maxDataLines" matches, "name" does not.
  parseVarRe_ = Global::safeReCompile(R"(^v_[\w\_]+$)", "parseVarRe", log);
  // A list block whose split pattern was configured as empty still splits at commas. The other
  // single patterns have no such fallback and are not compiled when their text is empty.
  if (!conf_.listSplitRe.empty())
    listSplitRe_ = Global::safeReCompile(conf_.listSplitRe, "listSplitRe", log);
  else if (conf_.isList)
    listSplitRe_ = Regex(R"(\s*,\s*)");
  if (!conf_.listLineRe.empty())
    listLineRe_ = Global::safeReCompile(conf_.listLineRe, "listLineRe", log);
  if (!conf_.shortStartRe.empty())
    shortStartRe_ = Global::safeReCompile(conf_.shortStartRe, "shortStartRe", log);
  for (const auto& p : conf_.startRe) startRe_.push_back(Global::safeReCompile(p, "startRe", log));
  for (const auto& p : conf_.dataRe) dataRe_.push_back(Global::safeReCompile(p, "dataRe", log));
  for (const auto& p : conf_.skipRe) skipRe_.push_back(Global::safeReCompile(p, "skipRe", log));
  if (!conf_.endRe.empty()) endRe_ = Global::safeReCompile(conf_.endRe, "endRe", log);
  // A block with a trigger starts out inactive. The player list block, whose trigger is "list", is
  // one of these.
  if (!conf_.trigger.empty()) {
    trigger_ = Global::safeReCompile(conf_.trigger, "trigger", log);
    active_ = false;
  }

  // NaN, infinity and anything beyond the timer's range wait the longest;
  // below 0 is due at once.
  double ms = num(conf_.maxTime);
  // NaN needs its own test because it compares false with everything and would otherwise pass both
  // limits.
  if (std::isnan(ms) || ms > kMaxTimeMs) ms = kMaxTimeMs;
  timer_.setInterval(ms < 0 ? 0 : ms);
}

// A value that is neither an integer nor a real counts as 0, so a maxTime of that kind makes the
// timer due at once.
double ParseBlock::num(const Value& v) {
  if (v.isInt()) return static_cast<double>(v.asInt());
  if (v.isReal()) return v.asReal();
  return 0;
}

}  // namespace kv
