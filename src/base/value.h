#pragma once
// Value: one dynamic value as it crosses the daemon's boundaries: a database
// column or parameter, a field of a protocol record, a setting read from the
// panel. It is null, a boolean, an integer, a real or text (UTF-8 bytes, which
// may also carry raw binary data such as a BLOB).
//
// str() gives the text form the panel and the messages expect: "None",
// "True"/"False", integers in decimal, reals in the general format with 12
// significant digits and a ".0" when no decimal point would remain.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kv {

class Value {
 public:
  enum class Type { Null, Bool, Int, Real, Text };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(static_cast<std::int64_t>(i)) {}
  Value(unsigned i) : v_(static_cast<std::int64_t>(i)) {}
  Value(long i) : v_(static_cast<std::int64_t>(i)) {}
  Value(long long i) : v_(static_cast<std::int64_t>(i)) {}
  Value(unsigned long i) : v_(static_cast<std::int64_t>(i)) {}
  Value(unsigned long long i) : v_(static_cast<std::int64_t>(i)) {}
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}

  Type type() const { return static_cast<Type>(v_.index()); }
  bool isNull() const { return type() == Type::Null; }
  bool isBool() const { return type() == Type::Bool; }
  bool isInt() const { return type() == Type::Int; }
  bool isReal() const { return type() == Type::Real; }
  bool isText() const { return type() == Type::Text; }
  // Integer or real (a boolean is not counted as a number here).
  bool isNumber() const { return isInt() || isReal(); }

  // Accessors for the held alternative; calling the wrong one throws
  // std::bad_variant_access.
  bool asBool() const { return std::get<bool>(v_); }
  std::int64_t asInt() const { return std::get<std::int64_t>(v_); }
  double asReal() const { return std::get<double>(v_); }
  const std::string& asText() const { return std::get<std::string>(v_); }

  // Text rendering used in messages and protocol records.
  std::string str() const;
  // As str(), but null is the empty text: a column or setting used as text.
  std::string text() const { return isNull() ? std::string() : str(); }

  // Truth in the loose sense the panel's values use: null, false, 0, 0.0 and
  // empty text are false; everything else is true.
  bool truthy() const;

  friend bool operator==(const Value& a, const Value& b) = default;

 private:
  std::variant<std::monostate, bool, std::int64_t, double, std::string> v_;
};

using Row = std::vector<Value>;

// Column readers for rows loaded from the database: an integer from an
// integer, a boolean, a real (cut) or a text holding a whole number (blanks
// around it and a "+" allowed), else `fallback`; text from text, "" from
// null, the text form of anything else.
std::int64_t columnInt(const Value& v, std::int64_t fallback = 0);
std::string columnText(const Value& v);

// The general real format of str(): "%.12g", plus ".0" when the result
// holds no '.', exponent, "inf" or "nan".
std::string formatReal(double d);

}  // namespace kv
