/*
 * Loads INI-style text into ordered tables and serves typed values from them. Every read goes
 * through readLines, which collects each option as a list of lines and joins the lists into single
 * strings only once the whole text has parsed. The typed getters go through get or _get, which
 * look in the section, then in the defaults, expand references at query time and finally undo
 * quote protection. Because expansion happens on each query, a value stored later by set or
 * another read also changes the options that refer to it. The name folding in optionxform has to
 * be the same while filling and while querying, or stored names are no longer found.
 */
#include "base/kvconfigparser.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <iterator>

#include "base/errors.h"
#include "base/globals.h"
#include "base/logging/logging.h"
#include "base/regex.h"
#include "base/strings.h"

namespace kv {

namespace {

// A chain of references needs one pass per level. A loop such as a = %(a)s never runs out of
// references, so this count is what ends it.
constexpr int kMaxInterpolationDepth = 10;
// References can multiply a value's length with every pass; a file that a
// server's user may edit must not be able to exhaust the daemon's memory.
constexpr std::size_t kMaxInterpolatedSize = 1 << 20;
const std::string kDefaultSection = "DEFAULT";
const std::string kNameOption = "__name__";

const std::string& firstLine(const KvConfigParser::RawValue& v) {
  static const std::string empty;
  if (const auto* text = std::get_if<std::string>(&v)) return *text;
  const auto& lines = std::get<KvConfigParser::Lines>(v);
  return lines.empty() ? empty : lines.front();
}

// Reads a whole file. nullopt when it cannot be opened (or is a directory);
// a failure while reading throws OsError.
std::optional<std::string> slurp(const std::string& path) {
  if (path.empty()) return std::nullopt;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st;
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string text;
  char buf[16384];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // close may change errno, so the read's error is saved first.
      const int err = errno;
      ::close(fd);
      throw OsError::fromErrno(err, path);
    }
  }
  ::close(fd);
  return text;
}

std::optional<double> parseReal(std::string_view s) {
  std::string_view t = strings::trim(s);
  std::string_view body = t;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  if (body.empty()) return std::nullopt;
  const char c0 = strings::lower(body[0]);
  // Words are matched whole here because from_chars also knows forms such as "nan(...)", which are
  // refused.
  if (c0 >= 'a' && c0 <= 'z') {
    std::string word;
    for (char c : body) word += strings::lower(c);
    if (word != "inf" && word != "infinity" && word != "nan") return std::nullopt;
  } else {
    for (char c : body) {
      const bool ok =
          (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
      if (!ok) return std::nullopt;
    }
  }
  // from_chars takes no '+'; the sign was checked above.
  std::string_view num = t[0] == '+' ? t.substr(1) : t;
  double v = 0;
  const auto r = std::from_chars(num.data(), num.data() + num.size(), v);
  // The whole text must be used up: "1-2" passes the character test, but from_chars stops after
  // the 1 and the value is refused. A number outside the range of double, such as "1e400", sets ec
  // and is refused too.
  if (r.ec != std::errc() || r.ptr != num.data() + num.size()) return std::nullopt;
  return v;
}

// Blanks that a value protects with single quotes lose the quotes: "'  'x"
// at its start, "x'  '" at its end (or before a final line feed). Done by
// hand: every configuration read passes here, and the daemon would otherwise
// compile and run two expressions at start-up for it.
std::string unquoteBlanks(std::string s) {
  if (!s.empty() && s[0] == '\'') {
    std::size_t k = 1;
    while (k < s.size() && strings::isBlank(s[k])) ++k;
    // At least one blank must stand between the quotes, so a plain "''" stays. For "'  'x" k is 3;
    // the later quote is erased first, since erasing the front one would shift it, and "  x"
    // remains.
    if (k > 1 && k < s.size() && s[k] == '\'') {
      s.erase(k, 1);
      s.erase(0, 1);
    }
  }
  std::size_t end = s.size();
  if (end > 0 && s[end - 1] == '\n') --end;
  if (end > 0 && s[end - 1] == '\'') {
    std::size_t j = end - 1;  // the blanks are s[j, end - 1)
    while (j > 0 && strings::isBlank(s[j - 1])) --j;
    // The mirror case: in "x'  '" end is 5 and j is 2, so the quotes at 4 and 1 go and "x  "
    // remains. A value that was only "'  '" has already lost both quotes above and does not get
    // here.
    if (j < end - 1 && j > 0 && s[j - 1] == '\'') {
      s.erase(end - 1, 1);
      s.erase(j - 1, 1);
    }
  }
  return s;
}
const Regex& reLeadingBlanks() {
  static const Regex re("^(\\s+)");
  return re;
}
const Regex& reTrailingBlanks() {
  static const Regex re("(\\s+)$");
  return re;
}

}  // namespace

// --- OptionMap ---

KvConfigParser::RawValue* KvConfigParser::OptionMap::find(const std::string& name) {
  // index_ holds positions, not pointers, so a copied map stays valid and growth of entries_ does
  // no harm. The pointer returned here is different: a later set of a new name may move the
  // entries and leave it dangling.
  const auto it = index_.find(name);
  return it == index_.end() ? nullptr : &entries_[it->second].second;
}

const KvConfigParser::RawValue* KvConfigParser::OptionMap::find(const std::string& name) const {
  const auto it = index_.find(name);
  return it == index_.end() ? nullptr : &entries_[it->second].second;
}

void KvConfigParser::OptionMap::set(const std::string& name, RawValue value) {
  if (RawValue* v = find(name)) {
    *v = std::move(value);
    return;
  }
  // The position is taken before the append, when size() is the index the new entry will get.
  // Entries are never removed, so positions stay right.
  index_.emplace(name, entries_.size());
  entries_.emplace_back(name, std::move(value));
}

// --- reading ---

KvConfigParser::KvConfigParser() = default;

std::string KvConfigParser::lowerAscii(std::string_view name) {
  return strings::lower(name);
}

KvConfigParser::OptionMap* KvConfigParser::findSection(const std::string& name) {
  // "DEFAULT" is not found here, because readLines keeps those options in defaults_. Callers
  // therefore test for that name themselves before they report a missing section.
  const auto it = sectionIndex_.find(name);
  return it == sectionIndex_.end() ? nullptr : &sections_[it->second].second;
}

const KvConfigParser::OptionMap* KvConfigParser::findSection(const std::string& name) const {
  const auto it = sectionIndex_.find(name);
  return it == sectionIndex_.end() ? nullptr : &sections_[it->second].second;
}

// Adds one text to the tables already held. Values stay Lines while reading so that indented lines
// can be appended. An exception leaves what was stored so far in that form, and a later read that
// succeeds joins it as well.
void KvConfigParser::readLines(std::string_view text, const std::string& name) {
  // The open section: none, the defaults, or an index into sections_ (the
  // table may grow while reading, so no pointer is kept).
  constexpr long kNone = -1, kDefaults = -2;
  // Each call starts without a section, so a file cannot continue the last section of the file
  // before it.
  long cur = kNone;
  auto current = [&]() -> OptionMap& {
    return cur == kDefaults ? defaults_ : sections_[static_cast<std::size_t>(cur)].second;
  };
  std::string optname;
  bool haveOption = false;
  std::optional<ParsingError> errors;

  int lineno = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    ++lineno;

    if (strings::isBlank(line) || line[0] == '#' || line[0] == ';') continue;
    // The character after the word decides: "remote = x" is an option, and so is "rem=1", but "rem
    // = 1" is skipped as a comment.
    if (line.size() >= 3 && strings::lower(line[0]) == 'r' && strings::lower(line[1]) == 'e' &&
        strings::lower(line[2]) == 'm' && (line.size() == 3 || strings::isBlank(line[3])))
      continue;

    // Only the first column makes a comment, so an indented "# x" or "b = 2" after an option
    // becomes part of that option's value. Directly after a section header haveOption is false,
    // and an indented line ends up among the parse errors.
    if (strings::isBlank(line[0]) && cur != kNone && haveOption) {
      const std::string_view more = strings::trim(line);
      if (!more.empty()) {
        RawValue* v = current().find(optname);
        if (v && std::holds_alternative<Lines>(*v)) {
          std::get<Lines>(*v).emplace_back(more);
        } else if (v) {
          *v = Lines{std::get<std::string>(*v), std::string(more)};
        }
      }
      continue;
    }

    if (line[0] == '[') {
      const std::size_t close = line.find(']', 1);
      // "[]" and a "[" without "]" are not headers and fall through. Inside a section "[a=b" is
      // then read as option "[a" with value "b".
      if (close != std::string_view::npos && close > 1) {
        const std::string section(line.substr(1, close - 1));
        // The comparison is exact, so "[default]" opens an ordinary section.
        if (section == kDefaultSection) {
          cur = kDefaults;
        } else if (const auto it = sectionIndex_.find(section); it != sectionIndex_.end()) {
          cur = static_cast<long>(it->second);
        } else {
          sectionIndex_.emplace(section, sections_.size());
          sections_.emplace_back(section, OptionMap{});
          // Storing the section's own name as an option lets "%(__name__)s" resolve to it; items()
          // leaves it out again.
          sections_.back().second.set(kNameOption, section);
          cur = static_cast<long>(sections_.size() - 1);
        }
        haveOption = false;
        continue;
      }
    }

    if (cur == kNone) throw MissingSectionHeaderError(name, lineno, std::string(line));

    // Whichever separator comes first wins: "a: b=c" gives name "a" and value "b=c". A line that
    // starts with a separator has no name and is an error.
    const std::size_t sep = line.find_first_of(":=");
    if (sep != std::string_view::npos && sep > 0 && !strings::isBlank(line[0])) {
      std::string_view key = line.substr(0, sep);
      while (!key.empty() && strings::isBlank(key.back())) key.remove_suffix(1);
      std::size_t vstart = sep + 1;
      while (vstart < line.size() && strings::isBlank(line[vstart])) ++vstart;
      std::string_view value = line.substr(vstart);
      // Inline comment: the first ';' of the value, when a blank stands
      // directly before it in the line.
      const std::size_t semi = value.find(';');
      // The test looks at the line, not the value, so it also works when ";" is the value's first
      // character: "k = ;c" is empty, while "k =;c" keeps ";c". In "a;b ; c" the first ";" follows
      // no blank and the whole text is kept.
      if (semi != std::string_view::npos && strings::isBlank(line[vstart + semi - 1]))
        value = value.substr(0, semi);
      value = strings::trim(value);
      if (value == "\"\"") value = {};
      optname = optionxform(key);
      // A repeated option starts afresh here: the new lines replace the old value, and the option
      // keeps its first position.
      current().set(optname, Lines{std::string(value)});
      haveOption = true;
      continue;
    }

    // Bad lines are collected rather than thrown at once, so one exception can name them all and
    // the good options after them are still stored.
    if (!errors) errors.emplace(name);
    errors->append(lineno, std::string(line));
  }

  if (errors) throw *errors;

  // Turns the line lists into text: {"1", "2"} becomes "1\n2". Values that are already text, from
  // earlier reads or from set, are left as they are.
  auto join = [](OptionMap& options) {
    for (auto& [key, value] : options.entries()) {
      if (auto* lines = std::get_if<Lines>(&value)) {
        std::string text;
        for (std::size_t i = 0; i < lines->size(); ++i) {
          if (i) text += '\n';
          text += (*lines)[i];
        }
        // The assignment switches the variant to text and destroys the list that lines points to,
        // so it has to come last.
        value = std::move(text);
      }
    }
  };
  join(defaults_);
  for (auto& [section, options] : sections_) join(options);
}

std::vector<std::string> KvConfigParser::readStrict(const std::vector<std::string>& files) {
  std::vector<std::string> done;
  for (const auto& path : files) {
    const std::optional<std::string> text = slurp(path);
    // An unreadable path is left out of the result, which is how a caller can tell which files
    // counted.
    if (!text) continue;
    readLines(*text, path);
    done.push_back(path);
  }
  return done;
}

std::vector<std::string> KvConfigParser::readStrict(const std::string& file) {
  return readStrict(std::vector<std::string>{file});
}

std::vector<std::string> KvConfigParser::read(const std::vector<std::string>& files) {
  std::string names;
  for (const auto& f : files) names += (names.empty() ? "" : ", ") + f;
  // Set before reading, so the name is there even when the read fails.
  filename = names;
  try {
    return readStrict(files);
  } catch (const std::exception& e) {
    debug("Failed to read file %s: %s", names, e.what());
    return {};
  }
}

std::vector<std::string> KvConfigParser::read(const std::string& file) {
  return read(std::vector<std::string>{file});
}

std::vector<std::string> KvConfigParser::readfp(std::istream& fp, const std::string& file) {
  filename = file;
  try {
    const std::string text{std::istreambuf_iterator<char>(fp), std::istreambuf_iterator<char>()};
    if (fp.bad()) throw OsError("error while reading the stream");
    readLines(text, file);
    // An empty stream still returns the name, which sets it apart from a failure.
    return {file};
  } catch (const std::exception& e) {
    debug("Failed to read file %s (%s): %s", file, "<stream>", e.what());
    return {};
  }
}

std::vector<std::string> KvConfigParser::sections() const {
  std::vector<std::string> out;
  out.reserve(sections_.size());
  for (const auto& [name, options] : sections_) out.push_back(name);
  return out;
}

// --- values ---

std::string KvConfigParser::fixSpace(const RawValue& v) {
  return unquoteBlanks(firstLine(v));
}

std::string KvConfigParser::interpolate(
    const std::string& section, const std::string& option, const std::string& rawval,
    const std::function<const RawValue*(const std::string&)>& lookup) const {
  std::string value = rawval;
  for (int depth = 0; depth < kMaxInterpolationDepth; ++depth) {
    // Without "%(" the text is returned untouched, so "50%" and "100%%" stay as written. Once a
    // reference is present, every "%" has to fit the syntax.
    if (value.find("%(") == std::string::npos) break;
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (value[i] != '%') {
        out += value[i];
        continue;
      }
      // A "%" at the very end gets '\0' here and so reaches the syntax error below.
      const char next = i + 1 < value.size() ? value[i + 1] : '\0';
      if (next == '%') {
        out += '%';
        ++i;
        continue;
      }
      const std::size_t close = next == '(' ? value.find(')', i + 2) : std::string::npos;
      if (close == std::string::npos || close + 1 >= value.size() || value[close + 1] != 's')
        throw InterpolationError("'%' must be followed by '%' or '(name)s', found: " +
                                 quoted(value.substr(i)));
      // For "%(ab)s" at i = 0 close is 4, which gives a length of 2. The name is folded like any
      // other option name, or it would miss the stored key.
      const std::string ref = optionxform(std::string_view(value).substr(i + 2, close - i - 2));
      const RawValue* v = lookup(ref);
      if (!v) throw InterpolationMissingOptionError(option, section, rawval, ref);
      // The text goes in unexpanded; references inside it are left to the next pass. The size is
      // checked after each insertion, so out can pass the limit by one value at most before the
      // error.
      out += firstLine(*v);
      if (out.size() > kMaxInterpolatedSize)
        throw InterpolationError("Value interpolation too long:\n\tsection: [" + section +
                                 "]\n\toption : " + option + "\n");
      // This lands on the "s", and the loop's increment steps past it.
      i = close + 1;
    }
    value = std::move(out);
  }
  // References left after the last pass mean a loop or a chain that is too deep.
  if (value.find("%(") != std::string::npos) throw InterpolationDepthError(option, section, rawval);
  return value;
}

std::string KvConfigParser::_get(std::string_view section, std::string_view option,
                                 bool raw) const {
  const std::string sec = Global::saveEncode(section);
  const OptionMap* options = findSection(sec);
  if (!options && sec != kDefaultSection) throw NoSectionError(sec);
  const std::string opt = optionxform(Global::saveEncode(option));
  const RawValue* v = options ? options->find(opt) : nullptr;
  if (!v) v = defaults_.find(opt);
  if (!v) throw NoOptionError(opt, sec);
  // A value still held as Lines comes from a read that failed; its first line is returned without
  // expanding references.
  if (raw || !std::holds_alternative<std::string>(*v)) return fixSpace(*v);
  // References follow the same order as the lookup above, so a section can override an option that
  // a default value refers to.
  const auto lookup = [&](const std::string& name) -> const RawValue* {
    if (options)
      if (const RawValue* own = options->find(name)) return own;
    return defaults_.find(name);
  };
  return fixSpace(interpolate(sec, opt, std::get<std::string>(*v), lookup));
}

bool KvConfigParser::present(std::string_view section, std::string_view option) const {
  // Has to follow the same lookup steps as _get. getIpList relies on this: once present() is true,
  // a raw _get has nothing left to throw for.
  const std::string sec = Global::saveEncode(section);
  const OptionMap* options = findSection(sec);
  if (!options && sec != kDefaultSection) return false;
  const std::string opt = optionxform(Global::saveEncode(option));
  return (options && options->find(opt)) || defaults_.find(opt);
}

std::optional<std::string> KvConfigParser::get(std::string_view section,
                                               std::string_view key) const {
  // Most keys are absent from a configuration file: answer those without the
  // exception (and its stack trace) that _get reports them with.
  if (!present(section, key)) return std::nullopt;
  // The option exists, but its references may still fail to resolve; that also counts as no value.
  try {
    return _get(section, key);
  } catch (const ConfigError&) {
    return std::nullopt;
  }
}

std::string KvConfigParser::get(std::string_view section, std::string_view key,
                                std::string_view def) const {
  std::optional<std::string> v = get(section, key);
  return v ? std::move(*v) : std::string(def);
}

std::int64_t KvConfigParser::getInt(std::string_view section, std::string_view key,
                                    std::int64_t def) const {
  const std::optional<std::string> v = get(section, key);
  // A missing option gives the default without a log line; only text that is not a number is
  // logged.
  if (!v) return def;
  try {
    return Global::toInt(Value(*v));
  } catch (const ValueError&) {
    debug("Invalid value for %s (%s)", key, *v);
    return def;
  }
}

std::optional<std::int64_t> KvConfigParser::getInt(std::string_view section,
                                                   std::string_view key) const {
  const std::optional<std::string> v = get(section, key);
  if (v) {
    try {
      return Global::toInt(Value(*v));
    } catch (const ValueError&) {
    }
  }
  // A value whose references cannot be resolved arrives here as nullopt too, so it is logged as
  // "None" just like a missing one.
  debug("Invalid value for %s (%s)", key, v ? *v : std::string("None"));
  return std::nullopt;
}

double KvConfigParser::getFloat(std::string_view section, std::string_view key, double def) const {
  const std::optional<std::string> v = get(section, key);
  if (!v) return def;
  if (const auto d = parseReal(*v)) return *d;
  debug("Invalid value for %s (%s)", key, *v);
  return def;
}

std::optional<double> KvConfigParser::getFloat(std::string_view section,
                                               std::string_view key) const {
  const std::optional<std::string> v = get(section, key);
  if (v)
    if (const auto d = parseReal(*v)) return d;
  debug("Invalid value for %s (%s)", key, v ? *v : std::string("None"));
  return std::nullopt;
}

bool KvConfigParser::getBool(std::string_view section, std::string_view key, bool def) const {
  const std::string v = get(section, key, def ? "true" : "false");
  // Only the start counts, so "10" is true, while "yes" and "on" are false. An option that is
  // present but empty is false as well, even when def is true.
  if (!v.empty() && v[0] == '1') return true;
  return v.size() >= 4 && lowerAscii(std::string_view(v).substr(0, 4)) == "true";
}

std::optional<IpList> KvConfigParser::getIpList(std::string_view section,
                                                std::string_view key) const {
  // The usual case, no list at all, without an exception.
  if (!present(section, key)) return std::nullopt;
  std::string text;
  try {
    text = _get(section, key);
  } catch (const ConfigError& e) {
    // A value written but unreadable (a broken reference, a stray "%", a
    // reference loop) was still meant as a filter: admit nobody.
    const std::string raw = _get(section, key, true);
    debug("Invalid value for %s (%s): %s", key, raw, e.what());
    warn("No valid network in %s (%s): no address is admitted", key, raw);
    return IpList{};
  }
  if (strings::isBlank(text)) {
    // Blank as written means no filter; blank only after its references were
    // resolved means a filter that names nothing.
    const std::string raw = _get(section, key, true);
    // With nets empty, "%(nets)s" resolves to nothing but is not blank as written, so it gives the
    // empty list instead of nullopt.
    if (strings::isBlank(raw)) return std::nullopt;
    warn("No valid network in %s (%s): no address is admitted", key, raw);
    return IpList{};
  }
  IpList nets;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    const std::string_view piece =
        strings::trim(std::string_view(text).substr(start, comma - start));
    start = comma + 1;
    if (piece.empty()) continue;
    if (auto net = IpNetwork::parse(Global::saveDecode(piece))) {
      nets.push_back(*net);
    } else {
      debug("Invalid value for %s (%s)", key, piece);
    }
  }
  // This also covers a value such as ",", which has no entries at all: the caller gets an empty
  // list, not nullopt.
  if (nets.empty()) warn("No valid network in %s (%s): no address is admitted", key, text);
  return nets;
}

KvConfigParser::Items KvConfigParser::items(std::string_view section, bool raw,
                                            const std::map<std::string, std::string>& vars) const {
  const std::string sec = Global::saveEncode(section);
  const OptionMap* options = findSection(sec);
  if (!options && sec != kDefaultSection) throw NoSectionError(sec);
  // Works on a copy, so neither the section's options nor vars reach the stored defaults. A
  // default that is overridden keeps its place in the order.
  OptionMap merged = defaults_;
  if (options)
    for (const auto& [name, value] : options->entries()) merged.set(name, value);
  // Added last, so vars win over the file's values. They are expanded like the others and can be
  // referred to by them.
  for (const auto& [name, value] : vars) merged.set(optionxform(name), value);

  // Hands out pointers into merged, which must not gain entries from here on. A single reference
  // that fails makes the whole call throw.
  const auto lookup = [&](const std::string& name) { return merged.find(name); };
  Items out;
  for (const auto& [name, value] : merged.entries()) {
    if (name == kNameOption) continue;
    if (raw || !std::holds_alternative<std::string>(value)) {
      out.emplace_back(name, fixSpace(value));
    } else {
      out.emplace_back(name,
                       fixSpace(interpolate(sec, name, std::get<std::string>(value), lookup)));
    }
  }
  return out;
}

void KvConfigParser::set(std::string_view section, std::string_view option,
                         std::string_view value) {
  // "  x" is stored as "'  'x", which fixSpace turns back on reading. A value of blanks alone is
  // wrapped once: after this step it ends in a quote, and the trailing pattern finds nothing.
  std::string v = reLeadingBlanks().sub("'\\1'", value, 1);
  v = reTrailingBlanks().sub("'\\1'", v, 1);
  const std::string sec(section);
  OptionMap* options = nullptr;
  if (sec.empty() || sec == kDefaultSection) {
    options = &defaults_;
  } else {
    options = findSection(sec);
    if (!options) throw NoSectionError(sec);
  }
  // Stored as text, not Lines, so references in the value are expanded when it is read.
  options->set(optionxform(option), std::move(v));
}

}  // namespace kv
