#include "base/value.h"

#include <gtest/gtest.h>

namespace kv {
namespace {

TEST(Value, TextRenderingMatchesThePanelForm) {
  struct Case {
    Value v;
    std::string want;
  } cases[] = {
      {Value(), "None"},
      {Value(true), "True"},
      {Value(false), "False"},
      {Value(0), "0"},
      {Value(-42), "-42"},
      {Value(9007199254740993LL), "9007199254740993"},
      {Value(0.0), "0.0"},
      {Value(12.5), "12.5"},
      {Value(100.0), "100.0"},
      {Value(1.0 / 3.0), "0.333333333333"},
      {Value(1e20), "1e+20"},
      {Value(-2.5e-7), "-2.5e-07"},
      {Value("text"), "text"},
      {Value(std::string("a\0b", 3)), std::string("a\0b", 3)},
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

}  // namespace
}  // namespace kv
