/*
 * Checks Regex and Match through their public calls: searching, anchored matching, groups,
 * substitution, splitting, joined patterns and use from several threads. Most tests compare
 * literal patterns and subjects with exact results, which pins down a Python-like dialect with
 * (?P<name>), \Z, {,n} and \g<name>. A search that runs into the match limit reports no match
 * instead of throwing, and several tests build on that. Because a pattern gets machine code only
 * after many matches, some tests repeat the same calls for hundreds of rounds to cover both ways
 * of running.
 */
#include "base/regex.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/errors.h"

namespace kv {
namespace {

TEST(Regex, NamedGroupsAndBackReferences) {
  Regex re(R"(^\[(?P<time>\d\d:\d\d:\d\d)\] \[Server thread/INFO\]: <(?P<name>\w+)> (?P<msg>.*)$)");
  auto m = re.search("[12:00:01] [Server thread/INFO]: <Alice> hello there");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->group("name"), "Alice");
  EXPECT_EQ(m->group("msg"), "hello there");
  // Named groups are numbered as well, by their opening parenthesis: time is 1, name is 2, msg is
  // 3.
  EXPECT_EQ(m->group(1), "12:00:01");
  EXPECT_EQ(re.groupindex().at("msg"), 3);
  auto d = m->groupdict();
  EXPECT_EQ(d.at("time"), "12:00:01");

  Regex twice(R"((?P<w>\w+) (?P=w))");
  // Nothing ties the group to whole words, so the end of one word repeated at the start of the
  // next would match too. In "say bye now" the letters around the blanks, y/b and e/n, rule that
  // out.
  EXPECT_TRUE(twice.search("say bye bye"));
  EXPECT_FALSE(twice.search("say bye now"));
}

// searchGroupdict() must give what search() followed by groupdict() gives, including for groups
// that took no part and for subjects that are not valid UTF-8.
TEST(Regex, SearchGroupdictEqualsTheMatchsGroupdict) {
  struct Case {
    const char* pattern;
    const char* subject;
  };
  const Case cases[] = {
      {R"(^(?P<a>\w+)(?: (?P<b>\d+))?)", "word 12"},  // both groups
      {R"(^(?P<a>\w+)(?: (?P<b>\d+))?)", "word x"},   // b takes no part
      {R"((?P<e>x*)y)", "zzy"},                       // an empty group
      {R"((?<=(?P<k>ab))c)", "abc"},                  // a group in a look-behind
      {R"(^(?P<a>\w+))", "   "},                      // no match
      {R"(plain)", "a plain text"},                   // no named groups
      {R"((?P<z>\xff|b))", "a\xff b"},                // invalid UTF-8 subject
  };
  for (const auto& c : cases) {
    Regex re(c.pattern);
    auto m = re.search(c.subject);
    auto d = re.searchGroupdict(c.subject);
    // Presence is compared before content. A pattern without named groups that matches must still
    // give a value, and a failed search must give none; stopping here also keeps *d from being
    // read when it is empty.
    ASSERT_EQ(d.has_value(), m.has_value()) << c.pattern << " / " << c.subject;
    if (m) {
      EXPECT_EQ(*d, m->groupdict()) << c.pattern << " / " << c.subject;
    }
  }
}

TEST(Regex, LookAroundAndLiteralBraces) {
  Regex behind(R"((?<=\[)\w+(?=\]))");
  auto m = behind.search("x [INFO] y");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->group(), "INFO");
  // The look-behind bracket is checked but is not part of the match, so the match starts after the
  // three characters "x [".
  EXPECT_EQ(m->start(), 3u);

  // A brace repeats only when counts stand in it: {2} and {,2} are repeats, while the braces here
  // and in x{a} match themselves.
  Regex var("{([A-Z_]+)}");
  auto v = var.search("run {SERVER_ID} now");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->group(1), "SERVER_ID");
  EXPECT_TRUE(Regex("a{2}").fullmatch("aa"));
  EXPECT_TRUE(Regex("a{,2}").fullmatch("aa"));  // zero to two
  EXPECT_TRUE(Regex("a{,2}").fullmatch(""));
  EXPECT_TRUE(Regex("x{a}").fullmatch("x{a}"));
  // The escape names one character, which the subject holds as the two UTF-8 bytes c3 a9.
  EXPECT_TRUE(Regex(R"(\u00e9\Z)").search("caf\xc3\xa9"));
  EXPECT_FALSE(Regex(R"(end\Z)").search("the end\n"));  // only at the very end
  // Unlike \Z, $ also matches just before a final newline.
  EXPECT_TRUE(Regex(R"(end$)").search("the end\n"));
}

TEST(Regex, AsciiClassesUnlessUnicodeAsked) {
  const std::string word = "\xc3\xa9t\xc3\xa9";  // "été"
  EXPECT_FALSE(Regex(R"(^\w+$)").search(word));
  EXPECT_TRUE(Regex(R"(^\w+$)", Regex::UNICODE).search(word));
  EXPECT_FALSE(Regex(R"(^\d$)").search("\xd9\xa3"));  // Arabic-Indic three
  // Case folding reaches past ASCII even without UNICODE: the pattern's c3 89 (É) matches the
  // subject's c3 a9 (é).
  EXPECT_TRUE(Regex("^\xc3\x89T\xc3\x89$", Regex::IGNORECASE).search(word));
  EXPECT_TRUE(Regex("(?i)^DONE").search("done (3.2s)!"));
}

// match() has to begin at the given position, fullmatch() has to reach the end as well, and
// search() may begin later. The position defaults to the start of the subject.
TEST(Regex, MatchFullmatchAndPositions) {
  Regex re("b+");
  EXPECT_FALSE(re.match("abb"));
  EXPECT_TRUE(re.match("abb", 1));
  EXPECT_FALSE(re.fullmatch("bba"));
  EXPECT_TRUE(re.fullmatch("abb", 1));
  EXPECT_TRUE(re.search("abb"));
  EXPECT_TRUE(re.test("abb"));
  // Position 4 lies past the end of the three-character subject; that is a plain no-match, not an
  // error.
  EXPECT_FALSE(re.search("abb", 4));
  auto m = Regex("(a)|(b)").search("b");
  ASSERT_TRUE(m);
  // Group 1 belongs to the alternative that was not taken. group() gives "" for it, just as for a
  // group that matched nothing, so only matched(), start() or groups() can tell the two apart.
  EXPECT_FALSE(m->matched(1));
  EXPECT_EQ(m->group(1), "");
  EXPECT_EQ(m->start(1), Match::npos);
  EXPECT_EQ(m->groups(), (std::vector<std::optional<std::string>>{std::nullopt, "b"}));
  // A group that the pattern does not have is an error, unlike one that merely took no part.
  EXPECT_THROW(m->group(3), RegexError);
  EXPECT_THROW(m->group("nope"), RegexError);
}

TEST(Regex, MatchOutlivesSubject) {
  std::optional<Match> m;
  {
    std::string line = "player Bob joined";
    // The Regex is a temporary and the subject is overwritten and then destroyed before the match
    // is read, so a Match must depend on neither of them.
    m = Regex(R"(player (\w+))").search(line);
    line.assign(100, 'x');
  }
  ASSERT_TRUE(m);
  EXPECT_EQ(m->group(1), "Bob");
}

// In \g<1>0 the brackets end the group number, so the 0 is plain text. A backslash before a
// punctuation mark such as & stays, while an unknown letter such as \q is an error. A group that
// took no part expands to nothing: [\2] gives [] for the a in "ab" and [b] for the b.
TEST(Regex, SubTemplates) {
  struct Case {
    const char* pattern;
    const char* templ;
    const char* in;
    const char* want;
  } cases[] = {
      {R"((\w+)=(\w+))", R"(\2=\1)", "a=b c=d", "b=a d=c"},
      {R"((?P<k>\w+)=(?P<v>\w+))", R"(\g<v>:\g<k>)", "a=b", "b:a"},
      {R"((\w+))", R"(\g<1>0)", "x", "x0"},
      {R"(x)", R"(\n\t\\)", "axb", "a\n\t\\b"},
      {R"(x)", R"(\&)", "x", "\\&"},
      {R"((a)|(b))", R"([\2])", "ab", "[][b]"},
      {"x*", "-", "abxd", "-a-b--d-"},
      {"{([A-Z_]+)}", "<\\1>", "{A}{B_C}", "<A><B_C>"},
  };
  // Empty matches are replaced too, also directly after a non-empty one. For x* on "abxd" a dash
  // comes before a, before b, for the x, for the empty match after it, and at the end: -a-b--d-.
  for (const auto& c : cases) EXPECT_EQ(Regex(c.pattern).sub(c.templ, c.in), c.want) << c.pattern;
  // The third argument caps the replacements, so the last two letters stay.
  EXPECT_EQ(Regex("a").sub("b", "aaaa", 2), "bbaa");
  EXPECT_EQ(Regex(R"(\d+)").sub([](const Match& m) { return "<" + m.group() + ">"; }, "a1b22"),
            "a<1>b<22>");
  EXPECT_THROW(Regex("(a)").sub(R"(\2)", "a"), RegexError);
  EXPECT_THROW(Regex("(a)").sub(R"(\g<x>)", "a"), RegexError);
  EXPECT_THROW(Regex("(a)").sub(R"(\q)", "a"), RegexError);
  auto m = Regex(R"((?P<a>\w)(\w))").search("xy");
  EXPECT_EQ(m->expand(R"(\2\g<a>)"), "yx");
}

// A sub() callback that itself matches on the same thread: the nested match
// overwrites (fewer groups) or replaces (more groups) the thread's match
// data, which the outer sub must not read afterwards. Each case runs on a
// fresh thread, so "more groups" really grows the block.
TEST(Regex, SubCallbackMayMatchAgainOnTheSameThread) {
  // Three hundred optional groups against the single group of the outer pattern. On "xxy" the
  // first two take an x each and the rest stay out, so end() is 3, the digit in the expected text.
  std::string many;
  for (int i = 0; i < 300; ++i) many += "(x)?";
  const Regex manyGroups(many + "y");
  const Regex word(R"(\w+)");
  struct Case {
    const char* name;
    std::function<std::string(const Match&)> fn;
    std::string want;
  } cases[] = {
      {"fewer groups", [&](const Match& m) { return word.search("zz")->group() + m.group(1); },
       "zza,zzbb;"},
      {"more groups",
       [&](const Match& m) { return std::to_string(manyGroups.search("xxy")->end()) + m.group(1); },
       "3a,3bb;"},
      {"same expression nested",
       [&](const Match& m) {
         // The outer word a becomes "<a>", which the inner sub() turns into "a!". Both callbacks
         // hold a Match of their own at the same time.
         return Regex(R"(<(\w+)>)")
             .sub([](const Match& n) { return n.group(1) + "!"; }, "<" + m.group(1) + ">");
       },
       "a!,bb!;"},
      {"finditer and split",
       [&](const Match& m) {
         // Three words in "p q r" and two parts of "1,2" make the prefix 32.
         return std::to_string(word.finditer("p q r").size()) +
                std::to_string(Regex(",").split("1,2").size()) + m.group(1);
       },
       "32a,32bb;"},
  };
  for (const auto& c : cases) {
    std::string got;
    // The thread writes got and the test reads it only after join(), so no lock is needed.
    std::thread([&] { got = Regex(R"((\w+))").sub(c.fn, "a,bb;"); }).join();
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(Regex, SplitAndFinditer) {
  using V = std::vector<std::string>;
  EXPECT_EQ(Regex(R"(\s*,\s*)").split("a , b,c"), (V{"a", "b", "c"}));
  // Text captured by the separator's groups is kept among the parts.
  EXPECT_EQ(Regex("(,)").split("a,b"), (V{"a", ",", "b"}));
  // The second argument caps the splits, not the parts: one split leaves two parts, the last one
  // uncut.
  EXPECT_EQ(Regex(",").split("a,b,c", 1), (V{"a", "b,c"}));
  // Empty matches split as well. The word boundaries at 0, 1, 2 and 3 cut "a b" into five parts,
  // with an empty one at each end.
  EXPECT_EQ(Regex(R"(\b)").split("a b"), (V{"", "a", " ", "b", ""}));
  EXPECT_EQ(Regex::never().split("whole input"), (V{"whole input"}));
  auto all = Regex(R"(\d+)").finditer("1 22 333");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2].group(), "333");
  EXPECT_EQ(all[1].start(), 2u);
  // An empty pattern matches before each character and once more at the end.
  EXPECT_EQ(Regex("").finditer("ab").size(), 3u);
}

TEST(Regex, NeverMatchingPattern) {
  const Regex& n = Regex::never();
  EXPECT_FALSE(n.search(""));
  EXPECT_FALSE(n.search("anything"));
  EXPECT_EQ(n.sub("x", "abc"), "abc");
  // A default-constructed Regex finds nothing either, not even in an empty subject, where an empty
  // pattern would match.
  EXPECT_FALSE(Regex().test(""));
}

TEST(Regex, CompileErrorsDescribeThePosition) {
  try {
    Regex("(unbalanced");
    // Reached only if the constructor did not throw; FAIL() records the failure and returns, so
    // the handler below does not see it.
    FAIL();
  } catch (const RegexError& e) {
    EXPECT_NE(std::string(e.what()).find("at position"), std::string::npos) << e.what();
  }
  // A repeat of a repeat and a name given twice are refused by the constructor, before any subject
  // is seen.
  EXPECT_THROW(Regex("a**"), RegexError);
  EXPECT_THROW(Regex("(?P<n>a)(?P<n>b)"), RegexError);
}

TEST(Regex, PathologicalPatternIsCutOff) {
  Regex bad("(a+)+$");
  // The final b makes $ fail for each way of dividing the forty a's between the inner and the
  // outer repeat, and the number of ways doubles with each further a.
  const std::string s = std::string(40, 'a') + "b";
  EXPECT_FALSE(bad.search(s));  // would run for ages without a limit
  // When the search is cut off, sub() hands the input back unchanged.
  EXPECT_EQ(bad.sub("x", s), s);
  EXPECT_TRUE(Regex("(a+)+$").search("aaa"));
}

TEST(Regex, InvalidUtf8SubjectsStillMatch) {
  Regex re(R"(joined (\w+))");
  auto m = re.search("\xff\xfe joined Bob \xc3");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->group(1), "Bob");
  // The invalid byte counts as one character: x* matches the empty text before and after it, and
  // the byte itself is copied as it is.
  EXPECT_EQ(Regex("x*").sub("-", "\xff"), "-\xff-");
}

// A pattern gets machine code only after a few hundred matches; the answers
// must not change when it does, for each way of matching.
TEST(Regex, AnswersStayTheSameOnceAPatternKeepsMatching) {
  Regex re(R"((?P<k>\w+)=(?P<v>[^;]*))");
  const std::vector<std::string> subjects = {"a=1;b=2", "key=", "=x", "", "x=y=z", "\xff=\xfe"};
  std::vector<std::string> first;
  // Round 0 makes about thirty calls, five for each of the six subjects, so its answers date from
  // before the machine code. The later rounds go far beyond the few hundred matches needed and are
  // compared with it.
  for (int round = 0; round < 600; ++round) {
    std::vector<std::string> got;
    for (const auto& s : subjects) {
      auto m = re.search(s);
      got.push_back(m ? m->group(0) + "|" + m->group("k") + "|" + m->group("v") : "-");
      auto a = re.match(s);
      got.push_back(a ? a->group(0) : "-");
      auto f = re.fullmatch(s);
      got.push_back(f ? f->group(0) : "-");
      got.push_back(re.sub(R"(<\g<v>:\g<k>>)", s));
      std::string parts;
      for (const auto& p : re.split(s)) parts += p + ",";
      got.push_back(parts);
    }
    if (round == 0) {
      first = got;
    } else {
      ASSERT_EQ(got, first) << "round " << round;
    }
  }
  // The match limit still cuts off a runaway pattern once it runs as
  // machine code.
  Regex bad("(a+)+$");
  // Short subjects that match bring the pattern to its machine code without coming near the limit.
  for (int i = 0; i < 600; ++i) ASSERT_TRUE(bad.search("aaa"));
  EXPECT_FALSE(bad.search(std::string(40, 'a') + "b"));
}

// The joined pattern finds nothing exactly where none of its parts finds
// anything, and only says so when the engine finished looking.
TEST(Regex, AnyOfFindsNothingOnlyWhereNoPartFindsAnything) {
  // Two parts use the group name "name", although a single pattern that gives a name twice is
  // refused, so joining has to cope with that.
  const std::vector<Regex> parts = {Regex(R"(^Done \()"),
                                    Regex(R"((?P<name>\w+) logged in)"),
                                    Regex(R"(^(?P<name>\w+) left\Z)"),
                                    Regex(R"((?<![a-z])stop(?=\s|$))"),
                                    Regex(R"([(]x{,2}[)])"),
                                    Regex("(?#a comment)end")};
  const auto any = Regex::anyOf(parts);
  ASSERT_TRUE(any);
  // Near misses stand beside hits: the newline in "Bob left\n" defeats \Z, the n before stop in
  // "nonstop" defeats the look-behind, and the third x in "(xxx)" exceeds {,2}.
  const std::vector<std::string> subjects = {"Done (1.2s)",
                                             " Done (",
                                             "Bob logged in",
                                             "logged in",
                                             "Bob left",
                                             "Bob left\n",
                                             "stop",
                                             "nonstop",
                                             "stop now",
                                             "(xx)",
                                             "(xxx)",
                                             "the end",
                                             "",
                                             "\xff\xfe logged in \xc3"};
  for (int round = 0; round < 300; ++round) {  // also once the machine code runs
    for (const auto& s : subjects) {
      bool anyPart = false;
      for (const Regex& p : parts) anyPart = anyPart || p.test(s);
      // The equality checks both directions: a missed hit and a needless "not sure" both fail
      // here.
      ASSERT_EQ(any->surelyNoMatch(s), !anyPart) << s;
    }
  }

  // A part that runs into the match limit: nothing found, but not surely.
  const auto withBad = Regex::anyOf({Regex("x"), Regex("(a+)+$")});
  ASSERT_TRUE(withBad);
  const std::string runaway = std::string(40, 'a') + "b";
  EXPECT_FALSE(withBad->test(runaway));
  // Both answers are false for this subject. A false from surelyNoMatch() therefore does not mean
  // that something matches, only that the parts still have to be asked.
  EXPECT_FALSE(withBad->surelyNoMatch(runaway));
  EXPECT_TRUE(withBad->surelyNoMatch("b"));
  EXPECT_FALSE(Regex("(a+)+$").surelyNoMatch(runaway));
}

// Parts whose meaning depends on what surrounds them are not joined.
TEST(Regex, AnyOfRefusesPartsThatWouldChangeMeaning) {
  // Joining puts other groups in front of a part, so a number such as \1 could end up meaning
  // another part's group. A \Q without its \E would quote whatever follows the part, and (*UCP)
  // counts only at the very start of a pattern.
  const std::vector<std::string> refused = {
      R"((\w)\1)",   R"((?P<w>\w)(?P=w))", R"(\Qa)",           R"((?i)a)",
      R"((*UCP)\w)", R"((a)(?1))",         R"((a)?(?(1)b|c))", R"(a\Kb)",
      R"(\Ga)",      R"((?|(a)|(b)))",     R"(\g{1}(a))",      R"((?R)?a)"};
  for (const auto& p : refused) {
    const Regex re(p);
    EXPECT_FALSE(re.combinable()) << p;
    EXPECT_FALSE(Regex::anyOf({Regex("x"), re})) << p;
  }
  // Groups in each spelling of a name, look-arounds and atomic groups keep their meaning when
  // joined. \0 is a character escape, not a back reference, so it does not stand in the way
  // either.
  EXPECT_TRUE(Regex(R"((?P<a>x)(?<b>y)(?'c'z)(?:u)(?=v)(?!w)(?<=x)(?<!y)(?>z)\0)").combinable());
  EXPECT_FALSE(Regex("a b", Regex::VERBOSE).combinable());
  // Parts of different flags, and no parts at all.
  EXPECT_FALSE(Regex::anyOf({Regex("a"), Regex("b", Regex::IGNORECASE)}));
  EXPECT_FALSE(Regex::anyOf({}));
}

TEST(Regex, SharedAcrossThreads) {
  // One Regex is used by four threads without a lock, and their 8000 searches take it past the
  // point where it gets machine code.
  Regex re(R"((?P<n>\d+))");
  std::vector<std::thread> ts;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // The number ranges of the threads do not overlap (0 to 1999, 10000 to 11999 and so on),
        // so a result that leaked from another thread shows up as a wrong group.
        const std::string s = "n=" + std::to_string(t * 10000 + i);
        auto m = re.search(s);
        if (!m || m->group("n") != std::to_string(t * 10000 + i)) bad.fetch_add(1);
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace kv
