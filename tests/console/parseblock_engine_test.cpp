// The matching engine: one table of (settings, steps) -> (results of each
// step, completions), over the paths the engine distinguishes.
//
// Steps: "s <line>" search, "c <line>" cont, "t <command>" checkTrigger,
// "w <ms>" move the timer clock and fire what is due, "l <s>" move the loop
// time stamp, "x" make the next completion's hook throw. Results: T or F per
// search/cont/checkTrigger, "!" when the step threw.

#include <sstream>

#include "console/parse_fixture.h"

namespace kv::test {
namespace {

using Conf = ParseBlock::Conf;

// Drives a TestBlock through scripted steps and compares two things: one mark per matching call,
// and the text of each completion its hook recorded. Each row of the table gets its own
// configuration section and a new block, while the host and the timer clock belong to the fixture,
// so the timers are reset between rows. The order of the steps matters, because a step can depend
// on what an earlier one left: an open block, a trigger window or a pending time-out. The tests
// after the table cover what a row cannot express, such as destroying a block or reading a limit
// back.
struct Case {
  const char* what;
  const char* section;  // lines of [parse_t]
  // A step with a NUL byte needs the constructor with a length, as in ("s a\0b", 5); from the bare
  // literal the string would end at the NUL. A hex escape also takes every hex digit after it, so
  // a literal is split where the next letter is one of a to f.
  std::vector<std::string> steps;
  // The steps w, l and x leave no mark, so there can be fewer marks than steps: "s s", "c z", "w
  // 999", "c d", "w 1" gives "T F T".
  std::string results;
  // One text per completion: the lines in brackets, then one pair of braces per map or list item.
  // A group without a value shows as "-", an empty one as nothing.
  std::vector<std::string> completions;
};

class EngineTable : public ParseTest {
 protected:
  // Runs the steps in order on one block and goes on after a throw, so a row can show what the
  // block kept.
  std::string run(TestBlock& b, const std::vector<std::string>& steps) {
    std::string out;
    for (const auto& step : steps) {
      // An empty step reads as a NUL character here and ends in the default branch as a bad step.
      const char op = step[0];
      // The argument starts after the letter and one space, and further spaces belong to it. A
      // step of one or two characters has an empty argument.
      const std::string arg = step.size() > 2 ? step.substr(2) : "";
      try {
        bool r = false;
        switch (op) {
          case 's':
            r = b.search(arg);
            break;
          case 'c':
            r = b.cont(arg);
            break;
          case 't':
            r = b.checkTrigger(arg);
            break;
          case 'w':
            // stod reports a bad number with a logic_error, which the catch below does not take,
            // so a mistyped step ends the test instead of showing as "!".
            advance(std::stod(arg));
            // Goes straight to the next step of the loop; a break here would add an "F" for a step
            // that has no result.
            continue;
          case 'l':
            advanceLoop(std::stod(arg));
            continue;
          case 'x':
            b.throwNext = true;
            continue;
          default:
            ADD_FAILURE() << "bad step " << step;
            continue;
        }
        out += out.empty() ? "" : " ";
        out += r ? "T" : "F";
      } catch (const std::runtime_error&) {
        // The mark stands in place of T or F, so the later marks keep their positions: "x", "s a",
        // "s b" gives "! T".
        out += out.empty() ? "!" : " !";
      }
    }
    return out;
  }
};

// Time-outs in the rows count from the opening, not from the last line. With the default of 1000
// ms, "w 999" leaves the block open, the "c d" after it does not extend the time, and "w 1"
// completes. A block dropped and opened again keeps the first deadline: 600 + 399 + 1 = 1000.
TEST_F(EngineTable, Paths) {
  // The trigger rows count every searched line, matching or not. After the trigger, four "y" lines
  // and then "x" match on the fifth line; five "y" lines use up the window and "x" fails. In the
  // joined list, the pieces "a, b", "c,d" and "e" become "a, bc,de" before the split, hence the
  // items a, bc and de.
  const Case cases[] = {
      {"start only completes on its line",
       "start = ^a(?P<rest>.*)\n",
       {"s xa", "s ab"},
       "F T",
       {"[ab] | {rest=b}"}},
      {"start matching end opens; end tried from the next line",
       "start = ^a\nend = a$\nmaxLines = 3\n",
       {"s aa", "c ba"},
       "T T",
       {"[aa, ba] | {} {}"}},
      {"v_maxDataLines 0 completes on the start line; the next opening has the configured limit",
       "start = ^n (?P<v_maxDataLines>\\S+)\ndata = ^d\nmaxLines = 5\n",
       {"s n 0", "s n x"},
       "T T",
       {"[n 0] | {}"}},
      {"v_maxDataLines x leaves the limit open",
       "start = ^n (?P<v_maxDataLines>\\S+)\ndata = ^(?P<d>d)\nmaxLines = 5\n",
       {"s n x", "c d", "c d", "c d", "c d"},
       "T T T T T",
       {"[n x, d, d, d, d] | {} {d=d} {d=d} {d=d} {d=d}"}},
      {"data at curPos only; the last pattern repeats",
       "start = ^s\ndata = ^d1\ndata1 = ^d2\nmaxLines = 5\n",
       {"s s", "c d2", "c d1", "c d2", "c d2", "c d2"},
       "T F T T T T",
       {"[s, d1, d2, d2, d2] | {} {} {} {} {}"}},
      {"skip lines keep the block open; an unknown line completes it, not taken",
       "start = ^s\ndata = ^d\nskip = ^k(?P<k>.)\nmaxLines = 9\n",
       {"s s", "c k1", "c d", "c z"},
       "T T T F",
       {"[s, d] | {} {k=1} {}"}},
      {"without skip an unknown line is not taken; the time-out completes",
       "start = ^s\ndata = ^d\nmaxLines = 9\n",
       {"s s", "c z", "w 999", "c d", "w 1"},
       "T F T",
       {"[s, d] | {} {}"}},
      {"maxTime 0 completes at the next timer check",
       "start = ^s\ndata = ^d\nmaxLines = 3\nmaxTime = 0\n",
       {"s s", "w 0"},
       "T",
       {"[s] | {}"}},
      {"negative maxLines without skip takes no further line",
       "start = ^s\ndata = ^d\nmaxLines = -1\n",
       {"s s", "c d"},
       "T F",
       {"[s] | {}"}},
      {"negative maxLines with skip sets no line limit",
       "start = ^s\ndata = ^d\nskip = ^k\nmaxLines = -1\n",
       {"s s", "c d", "c d", "c d", "w 1000"},
       "T T T T",
       {"[s, d, d, d] | {} {} {} {}"}},
      {"maxDataLines counts lines with data",
       "start = ^s\ndata = ^(?P<d>.+)$\nmaxLines = 9\nmaxDataLines = 2\n",
       {"s s", "c a", "c b"},
       "T T T",
       {"[s, a, b] | {} {d=a} {d=b}"}},
      {"trigger window by lines",
       "start = ^x\ntrigger = list\n",
       {"s x", "t say list", "s y", "s y", "s y", "s y", "s y", "s x"},
       "F T F F F F F F",
       {}},
      {"trigger window admits five lines; one completion closes it",
       "start = ^x\ntrigger = list\ntriggerLines = 5\n",
       {"t list", "s y", "s y", "s y", "s y", "s x", "s x"},
       "T F F F F T F",
       {"[x] | {}"}},
      {"trigger window by loop time",
       "start = ^x\ntrigger = list\ntriggerTime = 2\n",
       {"t list", "l 1.5", "s x", "t list", "l 2", "s x"},
       "T T T F",
       {"[x] | {}"}},
      {"trigger-only block opens without a start line",
       "trigger = go\ndata = ^(?P<x>.*)$\nmaxLines = 2\n",
       {"s a", "t go", "s a", "c b", "s c"},
       "F T T T F",
       {"[a, b] | {x=a} {x=b}"}},
      {"list pieces join without a separator",
       "isList = 1\nstart = ^L:(?P<v_listStr_append>.*)$\ndata = ^(?P<v_listStr_append>.+)$\n"
       "maxLines = 3\nlistLine = (?P<n>.+)\n",
       {"s L:a, b", "c c,d", "c e"},
       "T T T",
       {"[L:a, b, c,d, e] | {n=a} {n=bc} {n=de}"}},
      {"empty list without item pattern: one empty item",
       "isList = 1\nstart = ^L:(?P<v_listStr_append>.*)$\n",
       {"s L:"},
       "T",
       {"[L:] | {data=}"}},
      {"empty list with an item pattern: no items",
       "isList = 1\nstart = ^L:(?P<v_listStr_append>.*)$\nlistLine = (?P<n>.+)\n",
       {"s L:"},
       "T",
       {"[L:] |"}},
      {"zero-length separator matches do not split",
       "isList = 1\nlistSplit = ,?\nstart = ^L:(?P<v_listStr>.*)$\n",
       {"s L:ab,c"},
       "T",
       {"[L:ab,c] | {data=ab} {data=c}"}},
      {"separator groups become items; a group without part has no value",
       "isList = 1\nlistSplit = (;)|,\nstart = ^L:(?P<v_listStr>.*)$\n",
       {"s L:a;b,c"},
       "T",
       {"[L:a;b,c] | {data=a} {data=;} {data=b} {data=-} {data=c}"}},
      {"separator group without value matches no item pattern",
       "isList = 1\nlistSplit = (;)|,\nlistLine = (?P<n>.*)\nstart = ^L:(?P<v_listStr>.*)$\n",
       {"s L:a,b"},
       "T",
       {"[L:a,b] | {n=a} {n=b}"}},
      {"v_listStr replaces, v_listStr_append adds; other v_ groups vanish",
       "isList = 1\nstart = ^S (?P<v_listStr>\\w+)\ndata = ^A "
       "(?P<v_listStr_append>,\\w+)(?P<v_other>.*)\n"
       "maxLines = 2\n",
       {"s S a", "c A ,b!"},
       "T T",
       {"[S a, A ,b!] | {data=a} {data=b}"}},
      {"a re-opened dropped block keeps its first time-out",
       "start = ^s\ndata = ^d\nmaxLines = 9\n",
       {"s s1", "c z", "w 600", "s s2", "w 399", "w 1", "w 5000"},
       "T F T",
       {"[s1, s2] | {} {}"}},
      {"a throwing hook keeps the lines for the next completion",
       "start = ^.\n",
       {"x", "s a", "s b"},
       "! T",
       {"[a] | {}", "[a, b] | {} {}"}},
      {"a throwing list hook does not deliver the items twice",
       "isList = 1\nstart = ^L:(?P<v_listStr_append>.*)$\n",
       {"x", "s L:a", "s L:b"},
       "! T",
       {"[L:a] | {data=a}", "[L:a, L:b] | {data=ab}"}},
      {"an idle skip line is taken, its map and list text are not kept",
       "start = ^s\nskip = ^k(?P<k>.)(?P<v_listStr_append>.)\n",
       {"s k12", "s s", "c z"},
       "T T F",
       {"[s] | {}"}},
      {"a skip line of a dropped open block keeps its map for the pending completion",
       "start = ^s\ndata = ^d\nskip = ^k(?P<k>.)\nmaxLines = 9\n",
       {"s s", "s k1", "w 1000"},
       "T T",
       {"[s] | {} {k=1}"}},
      {"short start gates start and skip patterns",
       "shortStart = ^[sk]\nstart = s\nskip = k\n",
       {"s as", "s ak", "s sa", "w 1000"},
       "F F T",
       {"[sa] | {}"}},
      {"a variable's limit holds for its own opening only",
       "start = ^n(?P<v_maxLines>\\d*)\ndata = ^d\nmaxLines = 5\n",
       {"s n2", "c d", "s n", "c d", "c d", "c d", "c d"},
       "T T T T T T T",
       {"[n2, d] | {} {}", "[n, d, d, d, d] | {} {} {} {} {}"}},
      {"a line with only variable groups adds an empty map, no data count",
       "start = ^s(?P<v_x>.)\ndata = ^d\nmaxLines = 3\nmaxDataLines = 1\n",
       {"s sx", "c d", "w 1000"},
       "T T",
       {"[sx, d] | {} {}"}},
      {"NUL bytes and bad UTF-8 in lines",
       "start = ^a(?P<r>.)b\n",
       {std::string("s a\0b", 5),
        "s \xff"
        "axb\xfe"},
       "T F",
       {std::string("[a\0b] | {r=\0}", 13)}},
  };
  for (const auto& c : cases) {
    // Must come before the block is built, because the block takes its settings from the section
    // at construction. The name "t" below selects [parse_t].
    conf(std::string("[parse_t]\n") + c.section);
    TestBlock b(host, "t", {});
    const std::string got = run(b, c.steps);
    EXPECT_EQ(got, c.results) << c.what;
    EXPECT_EQ(b.completions, c.completions) << c.what;
    // A row may end with its block still open and a time-out pending, as after "s n x". Without
    // the reset that timer could fire during a later row.
    Timer::reset();
  }
}

TEST_F(ParseTest, DestroyingABlockCancelsItsTimeOut) {
  // The limit of 9 keeps the block open after one line; with the default of 1 it would complete at
  // once and leave no time-out to cancel.
  conf("[parse_t]\nstart = ^s\ndata = ^d\nmaxLines = 9\n");
  auto b = std::make_unique<TestBlock>(host, "t", Conf{});
  ASSERT_TRUE(b->search("s"));
  EXPECT_TRUE(b->timerPending());
  EXPECT_EQ(Timer::registered(), 1u);
  b.reset();
  EXPECT_EQ(Timer::registered(), 0u);
  advance(2000);  // nothing to run; a dead block's hook would crash here
}

TEST_F(ParseTest, HugeOrUndefinedMaxTimeWaitsTheLongest) {
  for (const char* v : {"nan", "inf", "1e300", "-5"}) {
    conf(std::string("[parse_t]\nstart = ^s\ndata = ^d\nmaxLines = 9\nmaxTime = ") + v + "\n");
    TestBlock b(host, "t", {});
    ASSERT_TRUE(b.search("s")) << v;
    // Fires what is due without moving the clock. The negative time counts as due now, while the
    // other values must still be waiting.
    advance(0);
    // Converted to a string because == on two char pointers would compare addresses, not text.
    if (std::string(v) == "-5") {
      EXPECT_EQ(b.completions.size(), 1u) << v;
    } else {
      EXPECT_TRUE(b.timerPending()) << v;
      advance(ParseBlock::kMaxTimeMs);
      EXPECT_EQ(b.completions.size(), 1u) << v;
    }
    Timer::reset();
  }
}

TEST_F(ParseTest, VariableIntegersSaturate) {
  conf("[parse_t]\nstart = ^n(?P<v_maxLines>.*)\n");
  TestBlock b(host, "t", {});
  b.search("n 99999999999999999999999 ");
  EXPECT_EQ(b.conf().maxLines, Value(static_cast<long long>(9223372036854775807LL)));
  b.search("n-99999999999999999999999");
  // Written as a subtraction because 9223372036854775808 does not fit a long long, so the minimum
  // has no direct literal.
  EXPECT_EQ(b.conf().maxLines, Value(static_cast<long long>(-9223372036854775807LL - 1)));
  b.search("n+12");
  EXPECT_EQ(b.conf().maxLines, Value(12));
  // Not a number: the opening keeps the configured limit.
  b.search("n 1_0");
  // The section sets no maxLines, so 1 is the class default. A 12 here would mean that the
  // previous opening's limit had carried over.
  EXPECT_EQ(b.conf().maxLines, Value(1));
}

TEST_F(ParseTest, GetTellsNoValueFromEmpty) {
  // A group that matched empty text keeps its "", whereas a group without a value is treated like
  // an absent key and gets the default.
  ParseBlock::GroupMap m{{"a", ""}, {"b", std::nullopt}};
  EXPECT_EQ(ParseBlock::get(m, "a", "d"), "");
  EXPECT_EQ(ParseBlock::get(m, "b", "d"), "d");
  EXPECT_EQ(ParseBlock::get(m, "c", "d"), "d");
}

}  // namespace
}  // namespace kv::test
