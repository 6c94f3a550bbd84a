#include "base/value.h"

#include <gtest/gtest.h>

namespace kv {
namespace {

TEST(Value, TextRenderingMatchesThePanelForm) {
  struct Case {
    Value v;
    std::string want;
  } cases[] = {
      {Value(), "None"},       {Value(true), "True"},
      {Value(false), "False"}, {Value(0), "0"},
      {Value(-42), "-42"},     {Value(9007199254740993LL), "9007199254740993"},
      {Value(0.0), "0.0"},     {Value(12.5), "12.5"},
      {Value(100.0), "100.0"}, {Value(1.0 / 3.0), "0.333333333333"},
      {Value(1e20), "1e+20"},  {Value(-2.5e-7), "-2.5e-07"},
      {Value("text"), "text"}, {Value(std::string("a\0b", 3)), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.v.str(), c.want);
}

TEST(Value, TextIsStrWithNullEmpty) {
  struct Case {
    Value v;
    std::string want;
  } cases[] = {
      {Value(), ""},           {Value(""), ""},
      {Value("None"), "None"}, {Value(7), "7"},
      {Value(2.5), "2.5"},     {Value(false), "False"},
      {Value("a b"), "a b"},   {Value(std::string("\xff", 1)), std::string("\xff", 1)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.v.text(), c.want) << c.v.str();
}

TEST(Value, TypesAndTruth) {
  EXPECT_TRUE(Value().isNull());
  EXPECT_FALSE(Value(true).isNumber());
  EXPECT_TRUE(Value(3).isNumber());
  EXPECT_TRUE(Value(3.0).isNumber());
  EXPECT_FALSE(Value("").truthy());
  EXPECT_TRUE(Value("0").truthy());
  EXPECT_FALSE(Value(0.0).truthy());
  EXPECT_NE(Value(1), Value(1.0));
  EXPECT_THROW(Value("x").asInt(), std::bad_variant_access);
}

TEST(Value, ColumnReaders) {
  struct Case {
    Value v;
    std::int64_t fallback;
    std::int64_t wantInt;
    std::string wantText;
  } cases[] = {
      {Value(), 7, 7, ""},
      {Value(42), 0, 42, "42"},
      {Value(true), 0, 1, "True"},
      {Value(false), 5, 0, "False"},
      {Value(-2.9), 0, -2, "-2.9"},
      {Value(1e19), 3, 3, "1e+19"},
      {Value(" \t+12\r\n"), 0, 12, " \t+12\r\n"},
      {Value("-5"), 0, -5, "-5"},
      {Value("1.5"), 9, 9, "1.5"},
      {Value("12abc"), 9, 9, "12abc"},
      {Value(""), 4, 4, ""},
      {Value("+"), 4, 4, "+"},
      {Value("99999999999999999999"), 4, 4, "99999999999999999999"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(columnInt(c.v, c.fallback), c.wantInt) << c.v.str();
    EXPECT_EQ(columnText(c.v), c.wantText) << c.v.str();
  }
  EXPECT_EQ(columnInt(Value("x")), 0);  // the fallback is 0 unless given
}

}  // namespace
}  // namespace kv
