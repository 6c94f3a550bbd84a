// Parse block settings: the section over the class defaults, list merges,
// booleans, numbers, the debug dump and compiling.

#include <cmath>

#include "console/parse_fixture.h"

namespace kv::test {
namespace {

using Conf = ParseBlock::Conf;

// Checks how a block builds its settings from class defaults and a configuration section, and how
// it then dumps and compiles them. The tests write a section with conf, construct a TestBlock and
// read the outcome from its conf() or from the host's log. The order is fixed: section and debug
// flag first, block second, because reading, dumping and compiling all happen during construction.
// Tests that need a start pattern as a class default get it from the helper below.
Conf withStart(std::vector<std::string> start) {
  Conf c;
  c.startRe = std::move(start);
  return c;
}

TEST_F(ParseTest, ListMergesOverTheDefaults) {
  struct Case {
    const char* section;
    std::vector<std::string> defaults;
    std::vector<std::string> want;
  };
  // The plain key is index 0 and "start0" is not read. An index inside the list replaces that
  // entry, the index just past its end appends, and a larger one is ignored: "start2" over {A}
  // changes nothing. An empty value cuts the list there, so "start1 =" over {A, B, C} leaves {A}.
  const Case cases[] = {
      {"start1 = X\n", {"A", "B"}, {"A", "X"}},
      {"start2 = Y\n", {"A", "B"}, {"A", "B", "Y"}},
      {"start2 = Y\n", {"A"}, {"A"}},
      {"start1 =\n", {"A", "B", "C"}, {"A"}},
      {"start =\nstart1 = Q\n", {"A", "B"}, {}},
      {"start = S\nstart1 = T\nstart0 = Z\n", {}, {"S", "T"}},
      {"START1 = U\n", {"A"}, {"A", "U"}},
      {"", {"A", "B"}, {"A", "B"}},
  };
  for (const auto& c : cases) {
    conf(std::string("[parse_t]\n") + c.section);
    TestBlock b(host, "t", withStart(c.defaults));
    EXPECT_EQ(b.conf().startRe, c.want) << c.section;
    EXPECT_EQ(b.startPatterns().size(), c.want.size()) << c.section;
  }
}

TEST_F(ParseTest, DataAndSkipListsReadTheirOwnKeys) {
  conf("[parse_t]\ndata = ^d0\ndata1 = ^d1\nskip = ^s\n");
  TestBlock b(host, "t", {});
  // The outer parentheses are needed because the preprocessor would take the comma inside the
  // braces as a separator of macro arguments.
  EXPECT_EQ(b.conf().dataRe, (std::vector<std::string>{"^d0", "^d1"}));
  EXPECT_EQ(b.conf().skipRe, (std::vector<std::string>{"^s"}));
}

TEST_F(ParseTest, Booleans) {
  struct Case {
    const char* line;
    bool want;
  };
  const Case cases[] = {{"echo = Yes", true}, {"echo = TRUE", true}, {"echo = 1", true},
                        {"echo = on", false}, {"echo = 0", false},   {"echo =", false},
                        {"", false}};
  for (const auto& c : cases) {
    conf(std::string("[parse_t]\n") + c.line + "\n");
    TestBlock b(host, "t", {});
    EXPECT_EQ(b.conf().echo, c.want) << c.line;
  }
  conf("[parse_t]\n");
  Conf on;
  // The default has to be true here; with false, an absent key would look the same as one that was
  // read as false.
  on.echo = true;
  EXPECT_TRUE(TestBlock(host, "t", on).conf().echo) << "absent key keeps the default";
}

TEST_F(ParseTest, Numbers) {
  struct Case {
    const char* value;
    Value want;  // the default 1 when the value does not convert
  };
  // The whole value must be a decimal number once outer white space is gone, so "3 x" and "0x10"
  // fall back to the default. Overflow is no failure: "1e999" becomes infinity.
  const Case cases[] = {
      {"3", 3.0},  {"2.5", 2.5},   {"1e3", 1000.0}, {" -4 ", -4.0},   {".5", 0.5},
      {"5.", 5.0}, {"+7E-1", 0.7}, {"3 x", 1},      {"0x10", 1},      {"1_0", 1},
      {"abc", 1},  {"", 1},        {"e3", 1},       {"1e", 1},        {"nan(1)", 1},
      {"--1", 1},  {"1 0", 1},     {".", 1},        {"\t12\t", 12.0}, {"1e999", HUGE_VAL},
  };
  for (const auto& c : cases) {
    conf(std::string("[parse_t]\nmaxLines = ") + c.value + "\n");
    TestBlock b(host, "t", {});
    EXPECT_EQ(b.conf().maxLines, c.want) << '"' << c.value << '"';
  }
  for (const char* v : {" inf ", "Infinity", "-INF"}) {
    conf(std::string("[parse_t]\nmaxLines = ") + v + "\n");
    TestBlock b(host, "t", {});
    ASSERT_TRUE(b.conf().maxLines.isReal()) << v;
    EXPECT_TRUE(std::isinf(b.conf().maxLines.asReal())) << v;
  }
  // Tested apart from the table because NaN is not equal to itself, so an equality check could not
  // pass.
  conf("[parse_t]\nmaxLines = NaN\n");
  EXPECT_TRUE(std::isnan(TestBlock(host, "t", {}).conf().maxLines.asReal()));
}

TEST_F(ParseTest, SectionNameInLowerCaseKeysInAnyCase) {
  // The block name is lowered for the lookup but the section names are not, so only the first
  // section is read and maxTime stays at its default.
  conf("[parse_savecomplete]\nMAXLINES = 3\n[parse_saveComplete]\nmaxTime = 5\n");
  TestBlock b(host, "saveComplete", {});
  EXPECT_EQ(b.conf().maxLines, Value(3.0));
  EXPECT_EQ(b.conf().maxTime, Value(1000)) << "a section written in capitals is never found";
}

TEST_F(ParseTest, BadStartEntryWarnsAndNeverMatches) {
  // Index 1 replaces the default "^b" with a pattern that does not compile, while "^a" at index 0
  // must go on working.
  conf("[parse_t]\nstart1 = (\n");
  TestBlock b(host, "t", withStart({"^a", "^b"}));
  ASSERT_EQ(host.logs.size(), 1u);
  EXPECT_EQ(host.logs[0].rfind("WARNING Failed to compile expression startRe: ", 0), 0u)
      << host.logs[0];
  EXPECT_FALSE(b.search("("));
  EXPECT_TRUE(b.search("a"));
  EXPECT_EQ(b.completions, (std::vector<std::string>{"[a] | {}"}));
}

TEST_F(ParseTest, TriggerAndEmptyTrigger) {
  Conf withTrigger;
  withTrigger.trigger = "list";
  conf("[parse_t]\n");
  TestBlock armed(host, "t", withTrigger);
  EXPECT_TRUE(armed.hasTrigger());
  EXPECT_FALSE(armed.active());

  // An empty value removes the class default, whereas the absent key above keeps it. Without a
  // trigger the block is active from the start.
  conf("[parse_t]\ntrigger =\n");
  TestBlock none(host, "t", withTrigger);
  EXPECT_FALSE(none.hasTrigger());
  EXPECT_TRUE(none.active());

  conf("[parse_t]\ntrigger = (\n");
  TestBlock bad(host, "t", withStart({"^x"}));
  EXPECT_TRUE(bad.hasTrigger());
  EXPECT_FALSE(bad.checkTrigger("("));
  EXPECT_FALSE(bad.search("x")) << "a trigger that never matches keeps the block off";
}

TEST_F(ParseTest, ListBlockWithoutSplitSplitsAtCommas) {
  conf("[parse_t]\n");
  // The pattern takes one space after the colon, leaving "a ,b,  c" to be split; the items come
  // out without the spaces around the commas.
  Conf c = withStart({"^L: (?P<v_listStr>.*)$"});
  c.isList = true;
  TestBlock b(host, "t", c);
  EXPECT_TRUE(b.search("L: a ,b,  c"));
  EXPECT_EQ(b.completions,
            (std::vector<std::string>{"[L: a ,b,  c] | {data=a} {data=b} {data=c}"}));
}

TEST_F(ParseTest, DebugDumpOnAndOff) {
  conf("[parse_t]\nmaxLines = 2\nstart1 = ^b\n");
  Conf c = withStart({"^a"});
  c.trigger = "go";
  host.debug = true;
  TestBlock b(host, "t", c);
  // A number read from the section is stored as a real, hence "2.0", while untouched defaults
  // print as integers. The trailing space after "important = False" is part of the expected text.
  const std::vector<std::string> want = {
      "DEBUG ----------- t ----------------",
      "DEBUG echo = False",
      "DEBUG important = False ",
      "DEBUG maxLines = 2.0",
      "DEBUG maxDataLines = -1",
      "DEBUG maxTime = 1000",
      "DEBUG isList = False",
      "DEBUG listSplitRe = ",
      "DEBUG listLineRe = ",
      "DEBUG shortStartRe = ",
      "DEBUG startRe = ['^a', '^b']",
      "DEBUG dataRe = []",
      "DEBUG skipRe = []",
      "DEBUG endRe = ",
      "DEBUG trigger = go",
      "DEBUG triggerLines = 5",
      "DEBUG triggerTime = 1000",
      "DEBUG -------------------------------------------",
  };
  EXPECT_EQ(host.logs, want);

  host.logs.clear();
  host.debug = false;
  TestBlock quiet(host, "t", c);
  EXPECT_TRUE(host.logs.empty());
}

TEST_F(ParseTest, DumpComesBeforeTheCompileWarning) {
  conf("[parse_t]\nend = (\n");
  host.debug = true;
  TestBlock b(host, "t", {});
  ASSERT_EQ(host.logs.size(), 19u);
  EXPECT_EQ(host.logs[13], "DEBUG endRe = (");
  EXPECT_EQ(host.logs[18].rfind("WARNING Failed to compile expression endRe: ", 0), 0u);
}

}  // namespace
}  // namespace kv::test
