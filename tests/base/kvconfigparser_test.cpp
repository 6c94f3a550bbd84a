/*
 * Feeds small configuration texts to KvConfigParser and pins what comes back: how lines become
 * sections, options and joined values, how references resolve, and how typed and network values
 * are read. The fixture's parse() reads a string as a stream named test.conf and hands back the
 * filled parser, while the failure tests call read(), readfp() or readStrict() themselves. get()
 * turns a failed lookup into an empty result or the given default, whereas _get() and items()
 * throw, so the throwing calls are used where the kind of error matters. Tests that check warnings
 * call capture() before the step that logs them.
 */
#include "base/kvconfigparser.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "base/errors.h"
#include "base/regex.h"
#include "support/log_capture.h"
#include "support/tempdir.h"

namespace kv {
namespace {

class KvConfigParserTest : public test::LoggingTest {
 protected:
  // Parses `text` strictly; fails the test on an error.
  KvConfigParser parse(const std::string& text) {
    KvConfigParser p;
    std::istringstream in(text);
    // EXPECT_EQ is needed because the ASSERT forms return without a value, which a function
    // returning a parser cannot do. After a failure the caller still gets the parser with whatever
    // was read.
    EXPECT_EQ(p.readfp(in, "test.conf"), std::vector<std::string>{"test.conf"}) << text;
    return p;
  }
  test::TempDir dir;
};

TEST_F(KvConfigParserTest, LineDialect) {
  // A semicolon starts a comment when a blank stands before it, so "a ;c" gives "a" and "a;c"
  // stays whole. In "a;b ;c" the first semicolon is attached to text, and the later one is then
  // kept too. "rem = 1" counts as a remark, hence nullopt, but "remote = 1" is an option. An
  // indented "# note" continues the value, while one at the start of a line is dropped without
  // ending it.
  struct Case {
    const char* text;
    const char* key;
    std::optional<std::string> want;
  } cases[] = {
      {"[a]\nx = 1\n", "x", "1"},
      {"[a]\nx: 1\n", "x", "1"},
      {"[a]\nx=a=b:c\n", "x", "a=b:c"},
      {"[a]\nx = a ;c\n", "x", "a"},
      {"[a]\nx = a;c\n", "x", "a;c"},
      {"[a]\nx = a;b ;c\n", "x", "a;b ;c"},
      {"[a]\nx = a #c\n", "x", "a #c"},
      {"[a]\nx = \"\"\n", "x", ""},
      {"[a]\nx = \" \"\n", "x", "\" \""},
      {"[a]\nx =;c\n", "x", ";c"},
      {"[a]\nx = ;c\n", "x", ""},
      {"[a]\nx = 1\r\ny = 2\r\n", "x", "1"},
      {"[a]\nKey = Value\n", "key", "Value"},
      {"[a]\nname   =   spaced value   \n", "name", "spaced value"},
      {"[a]\n# x = 1\n; y = 2\nrem z = 3\nREM\nremote = 1\n", "remote", "1"},
      {"[a]\nrem = 1\n", "rem", std::nullopt},
      {"[a]\nx = one\n  two\n\n\tthree\n", "x", "one\ntwo\nthree"},
      {"[a]\nx = one\n# between\n  two\n", "x", "one\ntwo"},
      {"[a]\nx = one\n  # note\n", "x", "one\n# note"},
      {"[a] trailing text\nx = 1\n", "x", "1"},
      {"[a]\nx = '  'text\n", "x", "  text"},
      {"[a]\nx = text'  '\n", "x", "text  "},
      {"[a]\nx = ''\n", "x", "''"},
      {"[a]\nx = 'a'\n", "x", "'a'"},
      {"[a]\nx = 1\n[b]\nx = 2\n[a]\ny = 3\n", "y", "3"},
  };
  for (const auto& c : cases) {
    KvConfigParser p = parse(c.text);
    EXPECT_EQ(p.get("a", c.key), c.want) << c.text;
  }
}

// Quoted blanks at the ends of values, against the expressions that once
// did the work (^'(\s+)' then '(\s+)'$, each replaced by the blanks): every
// value of up to seven characters from quotes, blanks, tabs and letters,
// and values that span lines.
TEST_F(KvConfigParserTest, QuotedBlanksLoseTheirQuotesAsTheExpressionsDid) {
  const Regex begin("^'(\\s+)'");
  const Regex end("'(\\s+)'$");
  // The order of the two substitutions matters where they compete for a quote. For ' ' ' (three
  // quotes, two blanks) the first pass uses up the middle quote and leaves two blanks and a quote,
  // so the second finds no pair. Run the other way round, the result would be a quote followed by
  // two blanks.
  const auto expected = [&](const std::string& v) {
    return end.sub("\\1", begin.sub("\\1", v, 1), 1);
  };
  // (as written, as the reader joins it)
  std::vector<std::pair<std::string, std::string>> values = {
      {"one\n  two'  '", "one\ntwo'  '"},
      {"'  'one\n  two", "'  'one\ntwo"},
      {"'\t'\n  '", "'\t'\n'"},
  };
  // Each code below is read as a number in base 4 whose digits pick characters, lowest digit
  // first. With len 3, code 4 has the digits 0, 1, 0 and spells quote, blank, quote. Length 7
  // alone gives 4^7 = 16384 codes.
  const std::string alphabet = "' \ta";
  for (std::size_t len = 1; len <= 7; ++len) {
    std::size_t n = 1;
    for (std::size_t i = 0; i < len; ++i) n *= alphabet.size();
    for (std::size_t code = 0; code < n; ++code) {
      std::string v;
      for (std::size_t i = 0, c = code; i < len; ++i, c /= alphabet.size())
        v += alphabet[c % alphabet.size()];
      // The reader strips blanks around a value.
      if (v.front() == ' ' || v.front() == '\t' || v.back() == ' ' || v.back() == '\t') continue;
      // A value on one line has nothing to join, so both halves of the pair are the same.
      values.emplace_back(v, v);
    }
  }
  for (const auto& [written, joined] : values)
    EXPECT_EQ(parse("[a]\nx = " + written + "\n").get("a", "x"), expected(joined))
        << quoted(written);
}

TEST_F(KvConfigParserTest, SectionsMergeAndKeepOrder) {
  // The second [a] reopens the first: x is overwritten in place and y is added behind it. The
  // empty [b] still counts as a section, while DEFAULT is not listed and lends its options to the
  // others.
  KvConfigParser p = parse("[a]\nx = 1\n[b]\n[a]\nx = 2\ny = 3\n[DEFAULT]\nd = 4\n");
  EXPECT_EQ(p.sections(), (std::vector<std::string>{"a", "b"}));
  // The defaults come first, then the section's own options in the order they were first written.
  // __name__ is left out here although get() answers it.
  EXPECT_EQ(p.items("a"), (KvConfigParser::Items{{"d", "4"}, {"x", "2"}, {"y", "3"}}));
  EXPECT_EQ(p.get("a", "__name__"), "a");
  EXPECT_EQ(p.get("b", "d"), "4");
  EXPECT_EQ(p.get("DEFAULT", "d"), "4");
  // Lookup runs from a section to DEFAULT and not back, so x from [a] is not found here.
  EXPECT_EQ(p.get("DEFAULT", "x"), std::nullopt);
  EXPECT_EQ(p.get("A", "x"), std::nullopt);  // section names keep their case
  EXPECT_THROW(p.items("missing"), NoSectionError);
  EXPECT_THROW(p._get("a", "nope"), NoOptionError);
  EXPECT_THROW(p._get("missing", "x"), NoSectionError);
}

TEST_F(KvConfigParserTest, CaseSensitiveOptionsWithIdentityTransform) {
  KvConfigParser p;
  // Set before reading, so that the names in the text and the names asked for later go through the
  // same transform. The starting transform folds case, which is why LineDialect finds "Key" under
  // "key".
  p.optionxform = KvConfigParser::keepCase;
  std::istringstream in("[Sec]\nKey = Value\n");
  p.readfp(in, "x");
  EXPECT_EQ(p.get("Sec", "Key"), "Value");
  EXPECT_EQ(p.get("Sec", "key"), std::nullopt);
  EXPECT_EQ(p.get("sec", "Key"), std::nullopt);
}

TEST_F(KvConfigParserTest, References) {
  KvConfigParser p = parse(
      "[DEFAULT]\nroot = /srv\n[a]\nb = /opt\npath = %(b)s/c\nfromdef = %(ROOT)s/d\n"
      "missing = %(nope)s\npct = 100%%\nmixed = %(b)s 100%%\nself = %(__name__)s\n"
      "loop = %(loop)s\nbad = %(b)s 5% off\n");
  EXPECT_EQ(p.get("a", "path"), "/opt/c");
  EXPECT_EQ(p.get("a", "fromdef"), "/srv/d");
  EXPECT_EQ(p.get("a", "missing", "d"), "d");
  // Without a reference the value is returned as written, doubled percent sign included. The next
  // check has a reference beside it, and there "%%" shrinks to "%".
  EXPECT_EQ(p.get("a", "pct"), "100%%");
  EXPECT_EQ(p.get("a", "mixed"), "/opt 100%");
  EXPECT_EQ(p.get("a", "self"), "a");
  EXPECT_EQ(p.get("a", "loop", "d"), "d");
  EXPECT_EQ(p.get("a", "bad", "d"), "d");
  // The third argument asks for the raw value, so the reference stays unresolved.
  EXPECT_EQ(p._get("a", "path", true), "%(b)s/c");
  EXPECT_THROW(p._get("a", "loop"), InterpolationDepthError);
  // A plain EXPECT_THROW could not look at the message, so the exception is caught by hand and
  // FAIL() covers the case where nothing is thrown.
  try {
    p._get("a", "missing");
    FAIL();
  } catch (const InterpolationMissingOptionError& e) {
    EXPECT_STREQ(e.what(),
                 "Bad value substitution:\n\tsection: [a]\n\toption : missing\n\tkey    : nope\n"
                 "\trawval : %(nope)s\n");
  }
}

TEST_F(KvConfigParserTest, ReferenceChainsResolveUpToTenPasses) {
  // Builds v0 = end and n options that each refer to the one before. Each pass replaces one level:
  // v10 starts as %(v9)s, is %(v0)s after nine passes and "end" after the tenth. v11 still holds
  // %(v0)s at that point, so get() falls back to its default.
  auto chain = [](int n) {
    std::string text = "[s]\nv0 = end\n";
    for (int i = 1; i <= n; ++i)
      text += "v" + std::to_string(i) + " = %(v" + std::to_string(i - 1) + ")s\n";
    return text;
  };
  EXPECT_EQ(parse(chain(10)).get("s", "v10"), "end");
  EXPECT_EQ(parse(chain(11)).get("s", "v11", "deep"), "deep");
}

TEST_F(KvConfigParserTest, ReferencesCannotBlowUpMemory) {
  // Every level doubles the text: 2^10 copies of a 4 KiB value would be 4 GiB.
  std::string text = "[s]\nv0 = " + std::string(4096, 'x') + "\n";
  for (int i = 1; i <= 10; ++i)
    text += "v" + std::to_string(i) + " = %(v" + std::to_string(i - 1) + ")s%(v" +
            std::to_string(i - 1) + ")s\n";
  KvConfigParser p = parse(text);
  // Three doublings give 2^3 = 8 copies, which is still accepted.
  EXPECT_EQ(p.get("s", "v3")->size(), 8u * 4096);
  // Ten levels are within the pass limit, as the chain test shows, so it is the length that makes
  // this one fail.
  EXPECT_EQ(p.get("s", "v10", "too long"), "too long");
  // items() resolves the whole section, so one value that is too long fails the entire call.
  EXPECT_THROW(p.items("s"), InterpolationError);
}

TEST_F(KvConfigParserTest, ItemsResolveAgainstTheMergedSet) {
  KvConfigParser p = parse("[DEFAULT]\nbase = /d\n[s]\nx = %(base)s/%(extra)s\ny = '  'z\n");
  // The extra variables are folded like option names (EXTRA becomes extra), take part in resolving
  // x, and appear after the section's own options.
  EXPECT_EQ(p.items("s", false, {{"EXTRA", "e"}}),
            (KvConfigParser::Items{{"base", "/d"}, {"x", "/d/e"}, {"y", "  z"}, {"extra", "e"}}));
  // Index 1 is x, because base from DEFAULT takes index 0.
  EXPECT_EQ(p.items("s", true)[1].second, "%(base)s/%(extra)s");
  EXPECT_THROW(p.items("s"), InterpolationMissingOptionError);
}

TEST_F(KvConfigParserTest, SetProtectsOuterBlanks) {
  KvConfigParser p = parse("[s]\n");
  p.set("s", "O", "  x  ");
  // The blanks survive even a raw read, so callers never see how set() protects them. The name "O"
  // is folded to "o" on the way in.
  EXPECT_EQ(p._get("s", "o", true), "  x  ");
  EXPECT_EQ(p.items("s", true).back(), (std::pair<std::string, std::string>{"o", "  x  "}));
  EXPECT_EQ(p.get("s", "o"), "  x  ");
  p.set("s", "blank", "   ");
  EXPECT_EQ(p.get("s", "blank"), "   ");
  // An empty section name addresses the defaults, which is why the value shows up through [s].
  p.set("", "d", "1");
  EXPECT_EQ(p.get("s", "d"), "1");
  EXPECT_THROW(p.set("missing", "o", "v"), NoSectionError);
}

TEST_F(KvConfigParserTest, TypedGetters) {
  auto cap = capture();
  KvConfigParser p = parse(
      "[s]\np1 = 42\np2 =  42 \np3 = +42\nport = 4.2\nhex = 0x2A\nf = 2.5e3\nfi = -inf\nfx = 1.5x\n"
      "b1 = 1\nb2 = 10\nb3 = TRUE\nb4 = trueish\nb5 = yes\nb6 = on\nb7 = 0\nb8 = \"\"\n");
  for (const char* k : {"p1", "p2", "p3"}) EXPECT_EQ(p.getInt("s", k, 7), 42) << k;
  // A plus sign and outer blanks are accepted without a warning. take() also empties the list, so
  // each later check sees just its own lines.
  EXPECT_TRUE(cap->take().empty());
  EXPECT_EQ(p.getInt("s", "port", 7), 7);
  EXPECT_EQ(p.getInt("s", "hex", 7), 7);
  EXPECT_EQ(cap->take(), (std::vector<std::string>{"Invalid value for port (4.2)\n",
                                                   "Invalid value for hex (0x2A)\n"}));
  // An absent option with a default is silent. Without a default, as below, it is reported with
  // the value None.
  EXPECT_EQ(p.getInt("s", "absent", 7), 7);
  EXPECT_TRUE(cap->take().empty());
  EXPECT_EQ(p.getInt("s", "absent"), std::nullopt);
  EXPECT_EQ(cap->take(), std::vector<std::string>{"Invalid value for absent (None)\n"});

  EXPECT_DOUBLE_EQ(p.getFloat("s", "f", 0), 2500.0);
  EXPECT_DOUBLE_EQ(p.getFloat("s", "p2", 0), 42.0);
  EXPECT_TRUE(std::isinf(p.getFloat("s", "fi", 0)));
  EXPECT_DOUBLE_EQ(p.getFloat("s", "fx", 1.5), 1.5);
  // The C library's strtod would read 0x2A as 42, so getting the default back shows that
  // hexadecimal is refused here as it is in getInt().
  EXPECT_DOUBLE_EQ(p.getFloat("s", "hex", 3), 3.0);
  EXPECT_DOUBLE_EQ(p.getFloat("s", "absent", 3), 3.0);

  for (const char* k : {"b1", "b2", "b3", "b4"}) EXPECT_TRUE(p.getBool("s", k)) << k;
  // The default is true here, so a false result must come from the value itself. That includes b8,
  // which is present but empty.
  for (const char* k : {"b5", "b6", "b7", "b8"}) EXPECT_FALSE(p.getBool("s", k, true)) << k;
  EXPECT_TRUE(p.getBool("s", "absent", true));
  EXPECT_FALSE(p.getBool("s", "absent"));
  EXPECT_FALSE(p.getBool("nosection", "x"));
}

TEST_F(KvConfigParserTest, IpLists) {
  auto cap = capture();
  KvConfigParser p = parse(
      "[s]\nok = 10.0.0.0/8, 192.168.1.5 ,,::1\nhostbits = 10.0.0.5/8\nmixed = bad, 10.1.0.0/16\n"
      "empty =\nmask = 10.0.0.0/255.255.0.0\n");
  auto ok = p.getIpList("s", "ok");
  ASSERT_TRUE(ok);
  // The empty item between the two commas is skipped without a warning, and a bare IPv4 address
  // becomes a /32 network.
  ASSERT_EQ(ok->size(), 3u);
  EXPECT_EQ((*ok)[1].str(), "192.168.1.5/32");
  EXPECT_TRUE(cap->take().empty());

  auto none = p.getIpList("s", "hostbits");
  ASSERT_TRUE(none);  // present but all invalid: nobody is admitted
  EXPECT_TRUE(none->empty());
  auto lines = cap->take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Invalid value for hostbits (10.0.0.5/8)\n");
  EXPECT_EQ(cap->levels.at(1), logging::WARN);

  EXPECT_EQ(p.getIpList("s", "mixed")->size(), 1u);
  // nullopt means that no filter is set, which callers must keep apart from the empty list above,
  // where a filter exists and matches nothing.
  EXPECT_EQ(p.getIpList("s", "empty"), std::nullopt);
  EXPECT_EQ(p.getIpList("s", "absent"), std::nullopt);
  EXPECT_EQ(p.getIpList("s", "mask")->at(0).str(), "10.0.0.0/16");
}

// A value that is written but cannot be read still means "filter": it admits
// nobody and says so, like a list without a valid network.
TEST_F(KvConfigParserTest, IpListsFailClosedOnUnreadableValues) {
  struct Case {
    const char* value;
    std::optional<std::size_t> networks;  // nullopt: no filter
  } cases[] = {
      {"%(net", 0},                // reference without its end
      {"%(net)", 0},               // reference without its "s"
      {"%(net)x", 0},              // reference with another conversion
      {"%(net)s, 10.0.0.1 %", 0},  // a stray "%" beside a reference
      {"%(net)s %d", 0},           // a "%" that is no reference
      {"%(nosuch)s", 0},           // a reference to nothing
      {"%(loopa)s", 0},            // a reference loop
      {"%(key)s", 0},              // a reference to itself
      {"%(blank)s", 0},            // blank only once resolved
      {"%(net)s", 1},              // a good reference resolves
      {"%(net)s, 192.168.0.0/16", 2},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  // The handler is new for each case, so its levels line up with its lines by index. Those of
  // earlier cases stay registered but are no longer looked at.
  for (const auto& c : cases) {
    auto cap = capture();
    const std::string text = std::string(
                                 "[DEFAULT]\nnet = 10.0.0.0/8\nblank = \"\"\n"
                                 "loopa = %(loopb)s\nloopb = %(loopa)s\n[s]\nkey = ") +
                             c.value + "\n";
    KvConfigParser p = parse(text);
    const auto got = p.getIpList("s", "key");
    // Whether a filter exists depends on the written value, not the resolved one: "%(blank)s"
    // resolves to nothing yet yields an empty list, while a blank value yields nullopt.
    ASSERT_EQ(got.has_value(), c.networks.has_value()) << c.value;
    if (!got) {
      EXPECT_TRUE(cap->take().empty()) << c.value;
      continue;
    }
    EXPECT_EQ(got->size(), *c.networks) << c.value;
    const auto lines = cap->take();
    const std::string warning =
        "No valid network in key (" + std::string(c.value) + "): no address is admitted\n";
    // Warnings about single items may come first, so the verdict is looked for in the last line.
    // It quotes the value as written, with its references unresolved.
    const bool warned = !lines.empty() && lines.back() == warning &&
                        cap->levels.at(lines.size() - 1) == logging::WARN;
    EXPECT_EQ(warned, *c.networks == 0) << c.value;
  }
}

TEST_F(KvConfigParserTest, ReadFailures) {
  auto cap = capture();
  KvConfigParser p;
  const std::string noHeader = dir.write("nohdr.conf", "x = 1\n[a]\ny = 2\n");
  EXPECT_TRUE(p.read(noHeader).empty());
  EXPECT_EQ(p.filename, noHeader);
  EXPECT_TRUE(p.sections().empty());
  auto lines = cap->take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Failed to read file " + noHeader +
                          ": File contains no section headers.\nfile: " + noHeader +
                          ", line: 1\n'x = 1'\n");

  EXPECT_TRUE(p.read(dir.sub("does-not-exist.conf")).empty());
  EXPECT_TRUE(p.read(dir.path()).empty());  // a directory cannot be read as a file
  EXPECT_TRUE(p.read("").empty());
  EXPECT_TRUE(cap->take().empty());

  const std::string bad = dir.write("bad.conf", "[a]\nx = one\n  two\nthis is wrong\ny = 2\n");
  EXPECT_TRUE(p.read(bad).empty());
  EXPECT_EQ(p.get("a", "x"), "one");  // unjoined lines read as their first line
  EXPECT_EQ(p.get("a", "y"), "2");
  lines = cap->take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(
      lines[0].find("File contains parsing errors: " + bad + "\n\t[line  4]: 'this is wrong'"),
      std::string::npos)
      << lines[0];
  EXPECT_THROW(p.readStrict(bad), ParsingError);

  // A later good read joins what the bad one left.
  const std::string good = dir.write("good.conf", "[b]\nz = 3\n");
  EXPECT_EQ(p.read(std::vector<std::string>{dir.sub("nope"), good}),
            std::vector<std::string>{good});
  // The good file contains nothing but [b], so joining covers everything the parser holds, not
  // just what was read last.
  EXPECT_EQ(p.get("a", "x"), "one\ntwo");
}

TEST_F(KvConfigParserTest, EveryFileNeedsItsOwnHeader) {
  KvConfigParser p;
  const std::string first = dir.write("1.conf", "[a]\nx = 1\n");
  const std::string second = dir.write("2.conf", "y = 2\n");
  // An empty result does not mean that nothing was loaded: the first file stays stored although
  // the second one failed. Its y must not fall into the [a] left open by the first.
  EXPECT_TRUE(p.read(std::vector<std::string>{first, second}).empty());
  EXPECT_EQ(p.get("a", "x"), "1");
  EXPECT_EQ(p.get("a", "y"), std::nullopt);
}

TEST_F(KvConfigParserTest, StreamFailuresAreLogged) {
  auto cap = capture();
  KvConfigParser p;
  std::istringstream in("[a]\n[b\n");
  EXPECT_TRUE(p.readfp(in, "template.conf").empty());
  EXPECT_EQ(p.filename, "template.conf");
  auto lines = cap->take();
  ASSERT_EQ(lines.size(), 1u);
  // rfind with position 0 can match at the very start or not at all, which makes this a prefix
  // test.
  EXPECT_EQ(lines[0].rfind(
                "Failed to read file template.conf (<stream>): File contains parsing errors", 0),
            0u)
      << lines[0];
}

TEST_F(KvConfigParserTest, BytesAreKeptAsWritten) {
  // The byte 0xff never occurs in UTF-8, so the value survives only if nothing decodes it. A hex
  // escape swallows every hex digit that follows, so keep a character such as "]" or a blank
  // behind each one.
  KvConfigParser p = parse("[s\xc3\xa9]\nname = caf\xc3\xa9 \xff\n");
  EXPECT_EQ(p.sections(), std::vector<std::string>{"s\xc3\xa9"});
  EXPECT_EQ(p.get("s\xc3\xa9", "name"), "caf\xc3\xa9 \xff");
}

}  // namespace
}  // namespace kv
