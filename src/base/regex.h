#pragma once
// Regex: a compiled regular expression in the syntax the daemon's
// configuration files use: named groups "(?P<name>...)", "(?P=name)",
// look-ahead and look-behind, a brace that does not form a repetition count
// is a literal brace, "\Z" is the very end of the text. Backed by PCRE2 in
// UTF mode (JIT-compiled where the platform allows); subjects that are not
// valid UTF-8 still match where they are valid. \d, \s, \w and \b are ASCII
// unless the pattern is compiled with UNICODE (or starts with "(*UCP)").
//
// Compile once, match from any thread: a Regex is immutable and cheap to
// copy (the compiled code is shared). Every match is bounded by a match
// limit, so a pathological pattern from configuration cannot hang the
// caller: a match that runs into the limit counts as no match, and the first
// such event of a pattern is logged as a warning.
//
// Results mirror the usual scripting-language API: search (anywhere),
// match (anchored at the start position), fullmatch (the whole text),
// finditer, split and sub with "\1", "\g<1>" and "\g<name>" templates.
// Positions are byte offsets.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

class Regex;

// One successful match. Owns (a shared copy of) the subject, so it stays
// valid after the text it was matched against is gone.
class Match {
 public:
  // Text of group i (0: the whole match), or of the named group; "" when
  // the group did not take part. An unknown group throws RegexError.
  std::string group(int i = 0) const;
  std::string group(std::string_view name) const;
  std::string_view groupView(int i = 0) const;
  // nullopt when the group did not take part in the match.
  std::optional<std::string> groupOpt(int i) const;
  std::optional<std::string> groupOpt(std::string_view name) const;
  bool matched(int i) const;
  bool matched(std::string_view name) const;

  // Byte offsets of group i in the subject; npos when it did not take part.
  std::size_t start(int i = 0) const;
  std::size_t end(int i = 0) const;
  static constexpr std::size_t npos = std::string::npos;

  // Groups 1..n, nullopt for those that did not take part.
  std::vector<std::optional<std::string>> groups() const;
  // Named groups.
  std::map<std::string, std::optional<std::string>> groupdict() const;
  int groupCount() const;
  int groupIndex(std::string_view name) const;  // -1 when there is none

  // A substitution template filled from this match (see Regex::sub).
  std::string expand(std::string_view templ) const;

  const std::string& subject() const { return *subject_; }

 private:
  friend class Regex;

 public:
  struct Impl;  // the compiled pattern, shared by a Regex and its matches

 private:
  std::shared_ptr<const Impl> re_;
  std::shared_ptr<const std::string> subject_;
  std::vector<std::size_t> offsets_;  // start, end per group
  std::size_t checked(int i) const;
};

class Regex {
 public:
  enum Flag : unsigned {
    IGNORECASE = 1u << 0,
    MULTILINE = 1u << 1,  // ^ and $ at line breaks
    DOTALL = 1u << 2,     // . matches a line feed too
    UNICODE = 1u << 3,    // \d \s \w \b by Unicode properties
    VERBOSE = 1u << 4,    // blanks and #-comments in the pattern ignored
  };

  // The pattern "(?!)": matches nowhere.
  Regex();
  // Compiles; throws RegexError with the engine's description and position.
  explicit Regex(std::string_view pattern, unsigned flags = 0);
  static const Regex& never();

  const std::string& pattern() const;
  unsigned flags() const;
  int groups() const;  // number of capture groups
  const std::map<std::string, int>& groupindex() const;

  // First match at or after byte offset pos.
  std::optional<Match> search(std::string_view s, std::size_t pos = 0) const;
  // A match that starts exactly at pos.
  std::optional<Match> match(std::string_view s, std::size_t pos = 0) const;
  // A match that covers s from pos to its end.
  std::optional<Match> fullmatch(std::string_view s, std::size_t pos = 0) const;
  // Whether search() would find something, without building a Match.
  bool test(std::string_view s) const;
  // True only when search() surely finds nothing: false on a match and when
  // the match limit stopped the engine.
  bool surelyNoMatch(std::string_view s) const;

  // A pattern that finds something in a text exactly where one of `parts`
  // does (search), for turning away in one match the text none of them
  // takes; its groups are of no use. nullopt when the parts cannot be
  // joined without changing what one of them means (see combinable) or
  // differ in flags.
  static std::optional<Regex> anyOf(const std::vector<Regex>& parts);
  // Whether the pattern means the same as one alternative of a larger
  // pattern: no references to groups, no quoting, verbs, option settings,
  // recursion or conditions, not VERBOSE.
  bool combinable() const;
  // The named groups of search()'s match (Match::groupdict), without
  // building a Match; nullopt when nothing matches.
  std::optional<std::map<std::string, std::optional<std::string>>> searchGroupdict(
      std::string_view s) const;
  // The offsets of search()'s match, without building anything: true on a
  // match, `offsets` then holds 2 * (groups() + 1) entries, the start and
  // end of group i at 2i and 2i + 1 (Match::npos for a group that took no
  // part). The vector keeps its room from call to call.
  bool searchOffsets(std::string_view s, std::vector<std::size_t>& offsets) const;

  // All non-overlapping matches, left to right; an empty match is allowed
  // anywhere except directly where the previous match (also empty) was.
  std::vector<Match> finditer(std::string_view s) const;

  // Splits s at the matches; the text of every capture group of a match is
  // inserted between the pieces ("" for a group that did not take part).
  // maxsplit > 0 limits the number of splits.
  std::vector<std::string> split(std::string_view s, int maxsplit = 0) const;

  // Replaces matches (at most count when count > 0) by the template, in
  // which "\1".."\99", "\g<1>" and "\g<name>" insert a group, "\n", "\t",
  // "\r", "\f", "\v", "\a", "\b" and "\\" the characters they name, and a
  // backslash before any other character that is not an ASCII letter stays
  // as written. A reference to a missing group or an unknown letter escape
  // throws RegexError.
  std::string sub(std::string_view templ, std::string_view s, int count = 0) const;
  // Replaces matches by what fn returns for each.
  std::string sub(const std::function<std::string(const Match&)>& fn, std::string_view s,
                  int count = 0) const;

 private:
  std::shared_ptr<const Match::Impl> impl_;
  static Match makeMatch(std::shared_ptr<const Match::Impl> re,
                         std::shared_ptr<const std::string> subject, const std::size_t* ov,
                         std::size_t pairs);
  std::optional<Match> runOnce(const void* code, std::string_view s, std::size_t pos) const;
  // Calls onMatch(ovector, pairs) for each successive match (at most
  // maxMatches when non-zero).
  template <class F>
  void scan(std::string_view s, std::size_t maxMatches, F&& onMatch) const;
};

}  // namespace kv
