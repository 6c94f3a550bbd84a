#include "base/value.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/strings.h"

namespace kv {

std::string formatReal(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.12g", d);
  std::string s(buf);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

std::string Value::str() const {
  switch (type()) {
    case Type::Null:
      return "None";
    case Type::Bool:
      return asBool() ? "True" : "False";
    case Type::Int:
      return std::to_string(asInt());
    case Type::Real:
      return formatReal(asReal());
    case Type::Text:
      return asText();
  }
  return {};
}

bool Value::truthy() const {
  switch (type()) {
    case Type::Null:
      return false;
    case Type::Bool:
      return asBool();
    case Type::Int:
      return asInt() != 0;
    case Type::Real:
      return asReal() != 0.0;
    case Type::Text:
      return !asText().empty();
  }
  return false;
}

std::int64_t columnInt(const Value& v, std::int64_t fallback) {
  switch (v.type()) {
    case Value::Type::Int:
      return v.asInt();
    case Value::Type::Bool:
      return v.asBool() ? 1 : 0;
    case Value::Type::Real: {
      const double d = v.asReal();
      if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) return fallback;
      return static_cast<std::int64_t>(d);
    }
    case Value::Type::Text: {
      std::string_view s = strings::trim(v.asText());
      if (!s.empty() && s.front() == '+') s.remove_prefix(1);
      std::int64_t out = 0;
      const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
      if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return fallback;
      return out;
    }
    case Value::Type::Null:
      break;
  }
  return fallback;
}

std::string columnText(const Value& v) {
  return v.text();
}

}  // namespace kv
