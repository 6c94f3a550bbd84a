#include "base/globals.h"

#include <cmath>
#include <mutex>

#include "base/strings.h"

namespace kv {

#define KV_SETTING_DEFINE(type, member, def) type Global::member = def;
KV_GLOBAL_SETTINGS(KV_SETTING_DEFINE)
#undef KV_SETTING_DEFINE
Global::Advanced Global::advanced;
Global::Docker Global::docker;
std::shared_ptr<KestrovaneDb> Global::db;
std::shared_ptr<MinecraftBridge> Global::daemon;
std::shared_ptr<KestrovaneDaemon> Global::kestrovane;
std::shared_ptr<KestrovaneFTPServer> Global::ftpd;
std::shared_ptr<UserAgent> Global::ua;
WakePipe Global::dbReady;
std::atomic<std::shared_ptr<const Regex>> Global::_reExpand;
std::atomic<std::shared_ptr<const Regex>> Global::_reFile;

namespace {

struct Published {
  std::mutex mu;
  std::shared_ptr<const GlobalSettings> settings = std::make_shared<const GlobalSettings>();
};

Published& published() {
  static Published p;
  return p;
}

std::int64_t parseDecimal(std::string_view s) {
  std::string_view t = strings::trim(s);
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty())
    throw ValueError("invalid literal for int() with base 10: " + quoted(std::string(s)));
  // Accumulate negatively so that INT64_MIN is representable.
  std::int64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9')
      throw ValueError("invalid literal for int() with base 10: " + quoted(std::string(s)));
    const int d = c - '0';
    if (v < (INT64_MIN + d) / 10)
      throw ValueError("integer out of range: " + quoted(std::string(s)));
    v = v * 10 - d;
  }
  if (!negative) {
    if (v == INT64_MIN) throw ValueError("integer out of range: " + quoted(std::string(s)));
    v = -v;
  }
  return v;
}

}  // namespace

GlobalSettings Global::current() {
  GlobalSettings s;
#define KV_COPY_OUT(type, member, def) s.member = member;
  KV_GLOBAL_SETTINGS(KV_COPY_OUT)
#undef KV_COPY_OUT
  s.advanced = advanced;
  s.docker = docker;
  return s;
}

void Global::apply(const Settings& s) {
#define KV_COPY_IN(type, member, def) member = s.member;
  KV_GLOBAL_SETTINGS(KV_COPY_IN)
#undef KV_COPY_IN
  advanced = s.advanced;
  docker = s.docker;
  publish();
}

void Global::publish() {
  auto next = std::make_shared<const GlobalSettings>(current());
  Published& p = published();
  std::lock_guard<std::mutex> lock(p.mu);
  p.settings = std::move(next);
}

std::shared_ptr<const GlobalSettings> Global::snapshot() {
  Published& p = published();
  std::lock_guard<std::mutex> lock(p.mu);
  return p.settings;
}

std::int64_t Global::toInt(const Value& val) {
  switch (val.type()) {
    case Value::Type::Int:
      return val.asInt();
    case Value::Type::Bool:
      return val.asBool() ? 1 : 0;
    case Value::Type::Real: {
      const double d = std::trunc(val.asReal());
      if (std::isnan(d)) throw ValueError("cannot convert float NaN to integer");
      // 2^63 is exactly representable; anything at or beyond it does not fit.
      if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0))
        throw ValueError("cannot convert float " + formatReal(val.asReal()) + " to integer");
      return static_cast<std::int64_t>(d);
    }
    case Value::Type::Text:
      return parseDecimal(val.asText());
    case Value::Type::Null:
      break;
  }
  throw TypeError("int() argument must be a string or a number, not 'NoneType'");
}

std::int64_t Global::safeInt(const Value& val) {
  try {
    return toInt(val);
  } catch (const Error&) {
    return 0;
  }
}

std::int64_t Global::intVal(const Value& val, std::int64_t def) {
  if (val.isNull()) return def;
  if (!val.truthy()) return 0;
  try {
    return toInt(val);
  } catch (const ValueError&) {
    return def;
  }
}

}  // namespace kv
