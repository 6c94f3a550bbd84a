#include "base/value.h"

#include <cmath>
#include <cstdio>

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

}  // namespace kv
