/*
 * Turns patterns written in the configuration syntax into PCRE2 code and runs them over UTF-8
 * text. A Regex shares one Match::Impl, which holds the compiled forms; the anchored forms and the
 * JIT twins are added to it on first need. Matches run through Impl::runStatus, which writes
 * offsets into a block owned by the thread, so callers copy them out before another match runs
 * there. A Match keeps such a copy together with shared ownership of the Impl and of the subject
 * text. Repeated matching for finditer(), split() and sub() goes through scan(), which hands the
 * offsets to a callback.
 */
#include "base/regex.h"

// Must stand before the include: pcre2.h maps its unsuffixed names (pcre2_compile and so on) to
// the 8-bit library according to this value.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "base/errors.h"
#include "base/logging/logging.h"
#include "base/utf8.h"

namespace kv {

namespace {

// Bound on backtracking work per match: far above what the console and
// configuration patterns need (thousands), far below a hang.
constexpr uint32_t kMatchLimit = 1'000'000;

// Starts at 32 KiB and may grow to 1 MiB; freed when its thread ends. If creation fails the
// pointer stays null, and PCRE2 then falls back to its small built-in area on the machine stack.
struct JitStack {
  pcre2_jit_stack* stack = pcre2_jit_stack_create(32 * 1024, 1024 * 1024, nullptr);
  ~JitStack() {
    if (stack) pcre2_jit_stack_free(stack);
  }
};

// PCRE2 calls this on the matching thread when machine code is about to run. That is what lets all
// threads share one match context: two matches running at once must not use the same JIT stack.
pcre2_jit_stack* threadJitStack(void*) {
  thread_local JitStack s;
  return s.stack;
}

// Built once for the process and kept until it ends. After the initialiser it is only read, so
// concurrent matches can share it.
pcre2_match_context* matchContext() {
  static pcre2_match_context* ctx = [] {
    pcre2_match_context* c = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(c, kMatchLimit);
    pcre2_jit_stack_assign(c, threadJitStack, nullptr);
    return c;
  }();
  return ctx;
}

// One match-data block per thread, grown to the largest group count seen.
// Any match on the thread may replace or overwrite it, so nobody holds on to
// its offsets across code that could match again: a callback of sub() or
// finditer()'s caller may run other expressions on the same thread (scan
// hands out a copy of the offsets for that reason).
pcre2_match_data* threadMatchData(uint32_t pairs) {
  struct Holder {
    pcre2_match_data* md = nullptr;
    uint32_t pairs = 0;
    ~Holder() {
      if (md) pcre2_match_data_free(md);
    }
  };
  thread_local Holder h;
  // The block grows but does not shrink, so it may hold more pairs than were asked for. Callers
  // therefore go by their own pair count, not by the size of the block.
  if (pairs > h.pairs) {
    if (h.md) pcre2_match_data_free(h.md);
    h.md = pcre2_match_data_create(pairs, nullptr);
    h.pairs = pairs;
  }
  return h.md;
}

// A negative result means that PCRE2 has no text for the code or that the buffer was too small;
// the bare number is reported then.
std::string engineMessage(int code) {
  PCRE2_UCHAR buf[256];
  if (pcre2_get_error_message(code, buf, sizeof buf) < 0) return "error " + std::to_string(code);
  return reinterpret_cast<const char*>(buf);
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isOctal(char c) {
  return c >= '0' && c <= '7';
}
bool isHex(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool isAsciiLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The few places where the configuration syntax and PCRE2 read the same
// text differently: "\Z" (end of text only), "\uXXXX" / "\UXXXXXXXX" code
// points, and "{,n}" (zero to n repetitions).
std::string translate(std::string_view p) {
  std::string out;
  out.reserve(p.size() + 8);
  // Inside a character class "{" is an ordinary member and "\Z" is left alone, so both rewrites
  // apply outside classes only. The code point escapes are rewritten in both places.
  bool inClass = false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    if (c == '\\' && i + 1 < p.size()) {
      const char n = p[i + 1];
      if (n == 'Z' && !inClass) {
        out += "\\z";
        ++i;
        continue;
      }
      // Too few characters or a non-hex digit among them leaves the escape as written, for
      // pcre2_compile to judge.
      const std::size_t hexLen = n == 'u' ? 4 : n == 'U' ? 8 : 0;
      if (hexLen && i + 2 + hexLen <= p.size()) {
        bool ok = true;
        for (std::size_t k = 0; k < hexLen; ++k) ok = ok && isHex(p[i + 2 + k]);
        if (ok) {
          out += "\\x{";
          out += p.substr(i + 2, hexLen);
          out += '}';
          i += 1 + hexLen;
          continue;
        }
      }
      // Copying both characters at once keeps an escaped "[" or "]" from opening or closing a
      // class, and the second backslash of "\\" from starting another escape.
      out += c;
      out += n;
      ++i;
      continue;
    }
    if (inClass) {
      if (c == ']') inClass = false;
      out += c;
      continue;
    }
    if (c == '[') {
      inClass = true;
      out += c;
      // A ']' right after '[' or '[^' is a member, not the end.
      if (i + 1 < p.size() && p[i + 1] == '^') out += p[++i];
      if (i + 1 < p.size() && p[i + 1] == ']') out += p[++i];
      continue;
    }
    if (c == '{' && i + 1 < p.size() && p[i + 1] == ',') {
      std::size_t j = i + 2;
      while (j < p.size() && isDigit(p[j])) ++j;
      // Needs at least one digit and the closing brace; "{,}" or "{,x" is copied unchanged. In
      // "a{,3}" i is 1 and j stops at 4, so the digits are the one character at 3 and the result
      // is "a{0,3}".
      if (j > i + 2 && j < p.size() && p[j] == '}') {
        out += "{0,";
        out += p.substr(i + 2, j - i - 2);
        out += '}';
        i = j;
        continue;
      }
    }
    out += c;
  }
  return out;
}

// UTF-8 encoding of one code point below 0x800 (octal escapes reach 0o377).
void appendCodePoint(std::string& out, unsigned cp) {
  // Octal 351 is 0xE9: the two bytes are 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

// Shared by a Regex, its copies and the Match objects made from it. Once the constructor has
// published it, it is const to its users; what still changes is mutable and filled in through once
// flags and atomics. It owns its compiled codes.
struct Match::Impl {
  std::string pattern;
  // The text handed to PCRE2. Kept because the anchored forms are compiled from it later and
  // anyOf() joins it with others.
  std::string translated;
  unsigned flags = 0;
  // The PCRE2 option bits derived from flags, kept so that the anchored forms differ from code in
  // nothing but the anchoring.
  uint32_t options = 0;
  pcre2_code* code = nullptr;
  mutable std::once_flag anchoredOnce, fullOnce;
  mutable pcre2_code* anchored = nullptr;  // for match()
  mutable pcre2_code* full = nullptr;      // for fullmatch()
  // Number of capture groups without group 0, so a match needs captures + 1 offset pairs.
  uint32_t captures = 0;
  std::map<std::string, int> names;
  mutable std::atomic<bool> limitReported{false};

  // Machine code for a compiled form once it has served kJitAfter matches.
  // JIT compilation costs far more than a few interpreted matches (about
  // 0.7 ms of the daemon's start-up for the patterns it uses only a handful
  // of times then), so only the patterns that keep matching get it. The
  // twin is a copy, compiled once and then published: other threads may be
  // matching with the interpreted form meanwhile.
  struct JitTwin {
    std::atomic<uint32_t> uses{0};
    std::once_flag once;
    // Null until the twin is ready, and for good when JIT compilation failed.
    std::atomic<pcre2_code*> code{nullptr};
  };
  static constexpr uint32_t kJitAfter = 256;
  mutable JitTwin jitCode, jitAnchored, jitFull;

  // pcre2_code_free() accepts null, which covers forms that were not needed.
  ~Impl() {
    pcre2_code_free(code);
    pcre2_code_free(anchored);
    pcre2_code_free(full);
    for (JitTwin* t : {&jitCode, &jitAnchored, &jitFull}) pcre2_code_free(t->code.load());
  }

  // The length is passed explicitly, so a NUL byte in the pattern does not end it.
  static pcre2_code* compile(const std::string& t, uint32_t options) {
    int err = 0;
    PCRE2_SIZE off = 0;
    pcre2_code* c = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(t.data()), t.size(), options, &err,
                                  &off, nullptr);
    if (!c) throw RegexError(engineMessage(err) + " at position " + std::to_string(off), off);
    return c;
  }

  // The form to match with for `c` (code, anchored or full): its JIT twin
  // once there is one, else `c` itself (also where JIT cannot compile it).
  const pcre2_code* forMatch(const pcre2_code* c) const {
    // The pointer itself tells which counter and twin belong to the form, so c must be one of this
    // object's three compiled forms.
    JitTwin& t = c == code ? jitCode : c == anchored ? jitAnchored : jitFull;
    if (const pcre2_code* j = t.code.load(std::memory_order_acquire)) return j;
    // Check and increment are separate steps, so threads racing here may push the count slightly
    // past the limit; it is a threshold, not an exact number. On a single thread calls 1 to 256
    // get the interpreted form and call 257 compiles the twin.
    if (t.uses.load(std::memory_order_relaxed) < kJitAfter) {
      t.uses.fetch_add(1, std::memory_order_relaxed);
      return c;
    }
    // Threads that arrive during the compilation wait here. The release store pairs with the
    // acquire loads, so a thread that sees the pointer also sees the finished code.
    std::call_once(t.once, [&t, c] {
      pcre2_code* twin = pcre2_code_copy(c);
      if (twin && pcre2_jit_compile(twin, PCRE2_JIT_COMPLETE) == 0) {
        t.code.store(twin, std::memory_order_release);
      } else {
        pcre2_code_free(twin);
      }
    });
    const pcre2_code* j = t.code.load(std::memory_order_acquire);
    return j ? j : c;
  }

  // Compiled on the first match() call. If compile() throws, the once flag stays unset and the
  // next call tries again.
  const pcre2_code* anchoredCode() const {
    std::call_once(anchoredOnce,
                   [this] { anchored = compile(translated, options | PCRE2_ANCHORED); });
    return anchored;
  }
  // Anchoring the end inside the engine makes it backtrack until an alternative reaches the end:
  // "a|ab" matches the whole of "ab", while checking the end of an ordinary match would see just
  // "a".
  const pcre2_code* fullCode() const {
    std::call_once(fullOnce, [this] {
      full = compile(translated, options | PCRE2_ANCHORED | PCRE2_ENDANCHORED);
    });
    return full;
  }

  // Runs one match. True on a match; false on no match or when the match
  // limit was reached. Other engine errors throw.
  bool run(const pcre2_code* c, std::string_view s, std::size_t pos, uint32_t opts,
           pcre2_match_data* md) const {
    return runStatus(c, s, pos, opts, md) == Found;
  }

  enum Status { Found, NotFound, Limit };
  // As run(), telling a match limit apart from finding nothing.
  Status runStatus(const pcre2_code* c, std::string_view s, std::size_t pos, uint32_t opts,
                   pcre2_match_data* md) const {
    // An empty string_view may carry a null pointer; PCRE2 gets a real address instead.
    static const char empty[1] = {0};
    const char* data = s.data() ? s.data() : empty;
    // pcre2_jit_match() skips the argument checks that pcre2_match() makes, so pos must not exceed
    // s.size(). runOnce() and scan() check this first; the other callers pass 0.
    const pcre2_code* form = forMatch(c);
    // The machine code runs directly when no match-time option asks for
    // the interpreter (pcre2_match would pass it straight on then).
    const int rc = form != c && opts == 0
                       ? pcre2_jit_match(form, reinterpret_cast<PCRE2_SPTR>(data), s.size(), pos,
                                         opts, md, matchContext())
                       : pcre2_match(form, reinterpret_cast<PCRE2_SPTR>(data), s.size(), pos, opts,
                                     md, matchContext());
    // A positive result is the highest group set plus one. Zero would mean too few offset pairs,
    // which callers rule out by asking for captures + 1.
    if (rc > 0) return Found;
    if (rc == PCRE2_ERROR_NOMATCH) return NotFound;
    if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT ||
        rc == PCRE2_ERROR_HEAPLIMIT || rc == PCRE2_ERROR_JIT_STACKLIMIT) {
      reportLimit();
      return Limit;
    }
    throw RegexError(engineMessage(rc));
  }

  void reportLimit() const;
};

void Match::Impl::reportLimit() const {
  // exchange() lets one caller through, so the warning appears once per compiled expression even
  // when several threads hit the limit together.
  if (limitReported.exchange(true)) return;
  warn("Expression %s exceeded the match limit; treated as not matching", quoted(pattern));
}

// --- Match ---

std::size_t Match::checked(int i) const {
  // With two groups offsets_ holds 6 entries: group 2 needs index 5 and passes, group 3 would need
  // index 7 and throws. An empty offsets_ rejects even group 0.
  if (i < 0 || static_cast<std::size_t>(i) * 2 + 1 >= offsets_.size())
    throw RegexError("no such group: " + std::to_string(i));
  return static_cast<std::size_t>(i);
}

int Match::groupCount() const {
  return static_cast<int>(offsets_.size() / 2) - 1;
}

int Match::groupIndex(std::string_view name) const {
  const auto it = re_->names.find(std::string(name));
  return it == re_->names.end() ? -1 : it->second;
}

bool Match::matched(int i) const {
  // A group that took no part in the match has npos as its offsets: in "(a)|(b)" matched against
  // "b", group 1 is unset.
  return offsets_[checked(i) * 2] != npos;
}

bool Match::matched(std::string_view name) const {
  const int i = groupIndex(name);
  if (i < 0) throw RegexError("no such group: " + std::string(name));
  return matched(i);
}

// The view points into the shared subject, so it must not outlive the last Match that holds that
// string. An unset group and one whose end lies before its start both give an empty view;
// matched() or groupOpt() tells unset from empty.
std::string_view Match::groupView(int i) const {
  const std::size_t k = checked(i);
  const std::size_t b = offsets_[2 * k], e = offsets_[2 * k + 1];
  if (b == npos || e < b) return {};
  return std::string_view(*subject_).substr(b, e - b);
}

std::string Match::group(int i) const {
  return std::string(groupView(i));
}

std::string Match::group(std::string_view name) const {
  const int i = groupIndex(name);
  if (i < 0) throw RegexError("no such group: " + std::string(name));
  return group(i);
}

std::optional<std::string> Match::groupOpt(int i) const {
  if (!matched(i)) return std::nullopt;
  return group(i);
}

std::optional<std::string> Match::groupOpt(std::string_view name) const {
  const int i = groupIndex(name);
  if (i < 0) throw RegexError("no such group: " + std::string(name));
  return groupOpt(i);
}

// A byte offset into the subject, or npos for a group that is not set.
std::size_t Match::start(int i) const {
  return offsets_[checked(i) * 2];
}
std::size_t Match::end(int i) const {
  return offsets_[checked(i) * 2 + 1];
}

std::vector<std::optional<std::string>> Match::groups() const {
  std::vector<std::optional<std::string>> out;
  for (int i = 1; i <= groupCount(); ++i) out.push_back(groupOpt(i));
  return out;
}

std::map<std::string, std::optional<std::string>> Match::groupdict() const {
  std::map<std::string, std::optional<std::string>> out;
  for (const auto& [name, i] : re_->names) out[name] = groupOpt(i);
  return out;
}

namespace {

// A parsed substitution template: literal text and group references.
struct TemplatePart {
  // Used when group is negative; otherwise the part stands for that group's text.
  std::string literal;
  int group = -1;
};

// Checks every reference against the pattern's groups while parsing, so a bad template throws even
// when the text has no match, and fillTemplate() meets valid numbers only.
std::vector<TemplatePart> parseTemplate(std::string_view t, int captures,
                                        const std::map<std::string, int>& names) {
  std::vector<TemplatePart> parts;
  std::string lit;
  auto flush = [&] {
    if (!lit.empty()) parts.push_back({std::move(lit), -1});
    // The string may have been moved from, which leaves its content unspecified; clear() makes it
    // usable again.
    lit.clear();
  };
  auto addGroup = [&](int g) {
    if (g < 0 || g > captures) throw RegexError("invalid group reference " + std::to_string(g));
    flush();
    parts.push_back({{}, g});
  };
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (c != '\\') {
      lit += c;
      continue;
    }
    if (i + 1 >= t.size()) throw RegexError("bad escape (end of template)");
    const char n = t[++i];
    if (n == 'g') {
      if (i + 1 >= t.size() || t[i + 1] != '<') throw RegexError("missing <");
      const std::size_t close = t.find('>', i + 2);
      if (close == std::string_view::npos) throw RegexError("missing >, unterminated name");
      const std::string_view name = t.substr(i + 2, close - i - 2);
      if (name.empty()) throw RegexError("missing group name");
      bool numeric = true;
      for (char d : name) numeric = numeric && isDigit(d);
      if (numeric) {
        // More than three digits counts as out of range without conversion, so std::stoi cannot
        // overflow; captures + 1 makes addGroup() throw.
        addGroup(name.size() > 3 ? captures + 1 : std::stoi(std::string(name)));
      } else {
        const auto it = names.find(std::string(name));
        if (it == names.end()) throw RegexError("unknown group name '" + std::string(name) + "'");
        addGroup(it->second);
      }
      i = close;
    } else if (n == '0') {
      // "\0" takes up to two more octal digits: "\012" gives 1 * 8 + 2 = 10, a newline.
      unsigned v = 0;
      std::size_t k = 0;
      while (k < 2 && i + 1 < t.size() && isOctal(t[i + 1])) {
        v = v * 8 + (t[++i] - '0');
        ++k;
      }
      appendCodePoint(lit, v);
    } else if (isDigit(n)) {
      // Three octal digits are a character, tested before group numbers: "\101" is 64 + 0 + 1 =
      // 65, "A". Otherwise two digits form one group number, so "\12" means group 12; group 1
      // followed by a "2" is written "\g<1>2".
      if (i + 2 < t.size() && isOctal(n) && isOctal(t[i + 1]) && isOctal(t[i + 2])) {
        const unsigned v = (n - '0') * 64 + (t[i + 1] - '0') * 8 + (t[i + 2] - '0');
        if (v > 0377) throw RegexError("octal escape value outside of range 0-0o377");
        appendCodePoint(lit, v);
        i += 2;
      } else if (i + 1 < t.size() && isDigit(t[i + 1])) {
        addGroup((n - '0') * 10 + (t[i + 1] - '0'));
        ++i;
      } else {
        addGroup(n - '0');
      }
    } else {
      switch (n) {
        case 'n':
          lit += '\n';
          break;
        case 't':
          lit += '\t';
          break;
        case 'r':
          lit += '\r';
          break;
        case 'f':
          lit += '\f';
          break;
        case 'v':
          lit += '\v';
          break;
        case 'a':
          lit += '\a';
          break;
        case 'b':
          lit += '\b';
          break;
        case '\\':
          lit += '\\';
          break;
        default:
          // An unknown ASCII letter is an error, while any other character keeps its backslash:
          // "\." yields both characters.
          if (isAsciiLetter(n)) throw RegexError(std::string("bad escape \\") + n);
          lit += '\\';
          lit += n;
      }
    }
  }
  flush();
  return parts;
}

// An unset group contributes nothing, since groupView() is empty for it.
std::string fillTemplate(const std::vector<TemplatePart>& parts, const Match& m) {
  std::string out;
  for (const auto& p : parts) {
    if (p.group < 0) {
      out += p.literal;
    } else {
      out += m.groupView(p.group);
    }
  }
  return out;
}

}  // namespace

std::string Match::expand(std::string_view templ) const {
  return fillTemplate(parseTemplate(templ, groupCount(), re_->names), *this);
}

// --- Regex ---

Regex::Regex() : Regex(never()) {}

// An empty negative lookahead fails at every position. Default-constructed expressions are copies
// of this one, so impl_ is set in them too and needs no null check.
const Regex& Regex::never() {
  static const Regex r("(?!)", 0);
  return r;
}

Regex::Regex(std::string_view pattern, unsigned flags) {
  auto impl = std::make_shared<Match::Impl>();
  impl->pattern = std::string(pattern);
  impl->translated = translate(pattern);
  impl->flags = flags;
  // With invalid UTF allowed, malformed bytes in the subject do not make the match fail with an
  // error; they simply match nothing.
  uint32_t opts = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF;
  if (flags & IGNORECASE) opts |= PCRE2_CASELESS;
  if (flags & MULTILINE) opts |= PCRE2_MULTILINE;
  if (flags & DOTALL) opts |= PCRE2_DOTALL;
  if (flags & UNICODE) opts |= PCRE2_UCP;
  if (flags & VERBOSE) opts |= PCRE2_EXTENDED;
  impl->options = opts;
  impl->code = Match::Impl::compile(impl->translated, opts);

  pcre2_pattern_info(impl->code, PCRE2_INFO_CAPTURECOUNT, &impl->captures);
  uint32_t count = 0, entry = 0;
  PCRE2_SPTR table = nullptr;
  pcre2_pattern_info(impl->code, PCRE2_INFO_NAMECOUNT, &count);
  pcre2_pattern_info(impl->code, PCRE2_INFO_NAMEENTRYSIZE, &entry);
  pcre2_pattern_info(impl->code, PCRE2_INFO_NAMETABLE, &table);
  for (uint32_t k = 0; k < count; ++k) {
    // A name table entry is a two-byte group number, high byte first, followed by the
    // NUL-terminated name; entries lie a fixed size apart. Leading bytes 0 and 3 mean group 3.
    const PCRE2_SPTR e = table + k * entry;
    const int index = (e[0] << 8) | e[1];
    impl->names.emplace(reinterpret_cast<const char*>(e + 2), index);
  }
  impl_ = std::move(impl);
}

const std::string& Regex::pattern() const {
  return impl_->pattern;
}
unsigned Regex::flags() const {
  return impl_->flags;
}
int Regex::groups() const {
  return static_cast<int>(impl_->captures);
}
const std::map<std::string, int>& Regex::groupindex() const {
  return impl_->names;
}

Match Regex::makeMatch(std::shared_ptr<const Match::Impl> re,
                       std::shared_ptr<const std::string> subject, const std::size_t* ov,
                       std::size_t pairs) {
  Match m;
  m.re_ = std::move(re);
  m.subject_ = std::move(subject);
  // Copies the offsets, so the Match does not depend on the thread's block they may come from.
  m.offsets_.assign(ov, ov + 2 * pairs);
  return m;
}

std::optional<Match> Regex::runOnce(const void* code, std::string_view s, std::size_t pos) const {
  // pos equal to the size is allowed, since an empty match can still succeed at the end. The
  // subject is passed whole rather than cut at pos: lookbehind sees the text before pos, and "^"
  // does not match at pos merely because the search starts there.
  if (pos > s.size()) return std::nullopt;
  const uint32_t pairs = impl_->captures + 1;
  pcre2_match_data* md = threadMatchData(pairs);
  if (!impl_->run(static_cast<const pcre2_code*>(code), s, pos, 0, md)) return std::nullopt;
  return makeMatch(impl_, std::make_shared<const std::string>(s), pcre2_get_ovector_pointer(md),
                   pairs);
}

std::optional<Match> Regex::search(std::string_view s, std::size_t pos) const {
  return runOnce(impl_->code, s, pos);
}

std::optional<Match> Regex::match(std::string_view s, std::size_t pos) const {
  return runOnce(impl_->anchoredCode(), s, pos);
}

std::optional<Match> Regex::fullmatch(std::string_view s, std::size_t pos) const {
  return runOnce(impl_->fullCode(), s, pos);
}

// Makes no copy of the subject or the offsets, which suits callers that need just a yes or no.
// Reaching the match limit counts as false.
bool Regex::test(std::string_view s) const {
  return impl_->run(impl_->code, s, 0, 0, threadMatchData(impl_->captures + 1));
}

// False both for a match and for a search stopped by the match limit, so !test(s) is not a
// substitute: that would take an undecided search for a definite miss.
bool Regex::surelyNoMatch(std::string_view s) const {
  return impl_->runStatus(impl_->code, s, 0, 0, threadMatchData(impl_->captures + 1)) ==
         Match::Impl::NotFound;
}

// Tells whether the pattern keeps its meaning inside "(?:...)" next to others, where its groups
// get new numbers. The scan does not track character classes, so it may refuse a harmless pattern
// such as "[(*]"; the cost is merely that anyOf() declines.
bool Regex::combinable() const {
  // In verbose mode a trailing "#" comment would swallow the parenthesis that anyOf() appends.
  if (impl_->flags & VERBOSE) return false;
  const std::string& t = impl_->translated;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (c == '\\') {
      if (i + 1 >= t.size()) return false;
      const char n = t[++i];
      // References by number or name, quoting that would run past the
      // pattern's end, a reset of the match start, an anchor at the start
      // offset.
      if ((n >= '1' && n <= '9') || n == 'g' || n == 'k' || n == 'Q' || n == 'E' || n == 'K' ||
          n == 'G')
        return false;
      continue;
    }
    if (c == '(' && i + 1 < t.size() && t[i + 1] == '*') return false;  // verbs
    if (c != '(' || i + 1 >= t.size() || t[i + 1] != '?') continue;
    // Only groups whose meaning does not depend on what surrounds them:
    // no option settings (scoped to the enclosing group or not), no
    // recursion, no conditions.
    const std::string_view rest = std::string_view(t).substr(i + 2);
    // "P<" admits the named group "(?P<name>" but not "(?P=name)" or "(?P>name)", which refer to
    // other groups.
    static constexpr std::string_view kAllowed[] = {":", "=", "!", "<=", "<!", ">", "#", "P<"};
    bool ok = false;
    for (std::string_view a : kAllowed) ok = ok || rest.substr(0, a.size()) == a;
    // A named group "(?<name>" or "(?'name'".
    if (!ok && !rest.empty() && (rest[0] == '<' || rest[0] == '\''))
      ok = rest.size() > 1 && (isAsciiLetter(rest[1]) || rest[1] == '_');
    if (!ok) return false;
  }
  return true;
}

// Joins the parts into one expression that matches where at least one of them does: "a|b" and "c"
// become "(?:a|b)|(?:c)". An empty result means that they cannot be joined, and the caller has to
// try them separately.
std::optional<Regex> Regex::anyOf(const std::vector<Regex>& parts) {
  if (parts.empty()) return std::nullopt;
  std::string joined;
  for (const Regex& r : parts) {
    // One set of options governs the whole joined pattern, so the flags have to be equal.
    if (!r.combinable() || r.flags() != parts.front().flags()) return std::nullopt;
    if (!joined.empty()) joined += '|';
    joined += "(?:";
    joined += r.impl_->translated;
    joined += ')';
  }
  auto impl = std::make_shared<Match::Impl>();
  impl->pattern = joined;
  impl->translated = joined;
  impl->flags = parts.front().flags();
  // The same names may stand in several parts.
  impl->options = parts.front().impl_->options | PCRE2_DUPNAMES;
  try {
    impl->code = Match::Impl::compile(impl->translated, impl->options);
  } catch (const RegexError&) {
    return std::nullopt;
  }
  // The name map is left empty, so groups of the joined expression can be reached by number only.
  pcre2_pattern_info(impl->code, PCRE2_INFO_CAPTURECOUNT, &impl->captures);
  Regex out;
  out.impl_ = std::move(impl);
  return out;
}

// Gives the same content as search() followed by groupdict(), but reads the thread's offsets
// directly and so saves the copy of the subject.
std::optional<std::map<std::string, std::optional<std::string>>> Regex::searchGroupdict(
    std::string_view s) const {
  pcre2_match_data* md = threadMatchData(impl_->captures + 1);
  if (!impl_->run(impl_->code, s, 0, 0, md)) return std::nullopt;
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
  std::map<std::string, std::optional<std::string>> out;
  // names is sorted like the result, so inserting at the end is the right hint.
  for (const auto& [name, i] : impl_->names) {
    const std::size_t b = ov[2 * i], e = ov[2 * i + 1];
    if (b == Match::npos)
      out.emplace_hint(out.end(), name, std::nullopt);
    else
      out.emplace_hint(out.end(), name, std::string(s.substr(b, e < b ? 0 : e - b)));
  }
  return out;
}

// Fills the caller's vector with start and end pairs, group 0 first and npos for unset groups; its
// storage can be reused from call to call. On false the vector is left as it was.
bool Regex::searchOffsets(std::string_view s, std::vector<std::size_t>& offsets) const {
  const uint32_t pairs = impl_->captures + 1;
  pcre2_match_data* md = threadMatchData(pairs);
  if (!impl_->run(impl_->code, s, 0, 0, md)) return false;
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
  offsets.assign(ov, ov + 2 * static_cast<std::size_t>(pairs));
  return true;
}

// Calls onMatch for successive non-overlapping matches from left to right; maxMatches 0 means no
// limit. For "x*" on "axb" it reports (0,0), (1,2), (2,2) and (3,3): after the empty match at 0
// the anchored, non-empty retry fails on "a", so the search resumes at 1.
template <class F>
void Regex::scan(std::string_view s, std::size_t maxMatches, F&& onMatch) const {
  const uint32_t pairs = impl_->captures + 1;
  // The offsets of the current match, copied out of the thread's match data:
  // onMatch may run other expressions on this thread, which reuse (and may
  // free) that block.
  std::vector<std::size_t> offsets(2 * static_cast<std::size_t>(pairs));
  std::size_t pos = 0, found = 0;
  uint32_t opts = 0;
  while (pos <= s.size() && (maxMatches == 0 || found < maxMatches)) {
    pcre2_match_data* md = threadMatchData(pairs);
    if (!impl_->run(impl_->code, s, pos, opts, md)) {
      // After an empty match, retry one character further on.
      if (opts == 0 || pos >= s.size()) break;
      const std::size_t n = utf8::sequenceLength(s, pos);
      // Steps over a whole UTF-8 character so that the next search does not start inside one; a
      // length of 0 counts as one byte, which keeps the loop moving.
      pos += n ? n : 1;
      opts = 0;
      continue;
    }
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    std::copy(ov, ov + offsets.size(), offsets.begin());
    // "\K" inside a lookahead can put the end before the start; such a match is treated as empty
    // at its start.
    const std::size_t b = offsets[0], e = offsets[1] < b ? b : offsets[1];
    onMatch(static_cast<const std::size_t*>(offsets.data()), pairs);
    ++found;
    // An empty match must not repeat at the same place.
    opts = e == b ? (PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED) : 0;
    pos = e;
  }
}

std::vector<Match> Regex::finditer(std::string_view s) const {
  // One copy of the text serves all the matches; each holds a share of it, so they stay usable
  // after s is gone.
  auto subject = std::make_shared<const std::string>(s);
  std::vector<Match> out;
  scan(*subject, 0, [&](const std::size_t* ov, std::size_t pairs) {
    out.push_back(makeMatch(impl_, subject, ov, pairs));
  });
  return out;
}

// The result alternates the text between matches with the groups of each match: "(,)" on "a,b"
// gives "a", "," and "b". An unset group adds an empty string, so each match adds the same number
// of entries. maxsplit of 0 or less means no limit.
std::vector<std::string> Regex::split(std::string_view s, int maxsplit) const {
  std::vector<std::string> out;
  std::size_t last = 0;
  scan(s, maxsplit > 0 ? static_cast<std::size_t>(maxsplit) : 0,
       [&](const std::size_t* ov, std::size_t pairs) {
         out.emplace_back(s.substr(last, ov[0] - last));
         for (std::size_t g = 1; g < pairs; ++g) {
           const std::size_t b = ov[2 * g], e = ov[2 * g + 1];
           out.emplace_back(b == Match::npos || e < b ? std::string_view{} : s.substr(b, e - b));
         }
         last = ov[1] < ov[0] ? ov[0] : ov[1];
       });
  out.emplace_back(s.substr(last));
  return out;
}

// Replaces the first count matches, or all of them when count is 0 or less.
std::string Regex::sub(std::string_view templ, std::string_view s, int count) const {
  const auto parts = parseTemplate(templ, static_cast<int>(impl_->captures), impl_->names);
  // A template without group references needs no Match objects.
  bool literalOnly = true;
  for (const auto& p : parts) literalOnly = literalOnly && p.group < 0;
  if (literalOnly) {
    std::string lit;
    for (const auto& p : parts) lit += p.literal;
    std::string out;
    std::size_t last = 0;
    scan(s, count > 0 ? static_cast<std::size_t>(count) : 0,
         [&](const std::size_t* ov, std::size_t) {
           out.append(s.substr(last, ov[0] - last));
           out += lit;
           // Takes the later of the two offsets, so the next piece does not begin before the start
           // of this match.
           last = ov[1] < ov[0] ? ov[0] : ov[1];
         });
    out.append(s.substr(last));
    return out;
  }
  return sub([&](const Match& m) { return fillTemplate(parts, m); }, s, count);
}

// fn may run other expressions, since scan() works on its own copy of the offsets. It may also
// keep a copy of the Match, which shares ownership of the subject.
std::string Regex::sub(const std::function<std::string(const Match&)>& fn, std::string_view s,
                       int count) const {
  auto subject = std::make_shared<const std::string>(s);
  std::string out;
  std::size_t last = 0;
  scan(*subject, count > 0 ? static_cast<std::size_t>(count) : 0,
       [&](const std::size_t* ov, std::size_t pairs) {
         out.append(*subject, last, ov[0] - last);
         out += fn(makeMatch(impl_, subject, ov, pairs));
         last = ov[1] < ov[0] ? ov[0] : ov[1];
       });
  // The text after the last match, or the whole subject when nothing matched.
  out.append(*subject, last);
  return out;
}

}  // namespace kv
