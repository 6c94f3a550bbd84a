// PanelSettings: the settings the panel keeps in table `setting`.

#include <locale.h>
#include <stdlib.h>

#include <cmath>

#include "base/globals.h"
#include "base/logging/logging.h"
#include "base/strings.h"
#include "base/timer.h"
#include "db/kvdb.h"
#include "db/settings.h"

namespace kv {

namespace {

KestrovaneDb& database() {
  if (!Global::db) throw Error("Settings need the database, which is not open");
  return *Global::db;
}

// A context that counts as none: empty, or a false value.
bool emptyContext(const std::any& c) {
  if (!c.has_value()) return true;
  if (const auto* v = std::any_cast<Value>(&c)) return !v->truthy();
  if (const auto* b = std::any_cast<bool>(&c)) return !*b;
  if (const auto* i = std::any_cast<int>(&c)) return *i == 0;
  if (const auto* l = std::any_cast<long>(&c)) return *l == 0;
  if (const auto* s = std::any_cast<std::string>(&c)) return s->empty();
  return false;
}

// Decimal notation of a real with optional sign, fraction and exponent (and
// the words inf, infinity and nan), surrounded by optional white space.
std::optional<double> parseReal(std::string_view text) {
  std::string_view s = strings::trim(text);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  // strtod would also take hexadecimal forms: only digits, a point and an
  // exponent go to it.
  bool letters = false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-'))
      letters = true;
  if (letters) {
    std::string w;
    for (char c : s) w += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (w == "inf" || w == "infinity") return negative ? -HUGE_VAL : HUGE_VAL;
    if (w == "nan") return std::nan("");
    return std::nullopt;
  }
  // strtod in the C locale (the point is the decimal separator whatever the
  // process locale says); overflow gives infinity, underflow zero.
  static const locale_t cLocale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  const std::string digits(s);
  char* endp = nullptr;
  double d = ::strtod_l(digits.c_str(), &endp, cLocale);
  if (endp != digits.c_str() + digits.size()) return std::nullopt;
  return negative ? -d : d;
}

}  // namespace

bool PanelSettings::loadSettings(const std::vector<std::string>& keys, Callback successCb,
                                 Callback errorCb, std::any context) {
  KestrovaneDb& db = database();
  if (emptyContext(context)) context.reset();
  if (keys.empty()) {
    // An empty IN list is no valid SQL everywhere; the answer is known.
    if (successCb) {
      auto ctx = std::make_shared<std::any>(std::move(context));
      Timer::runOnce(0, [cb = std::move(successCb), ctx] {
        KestrovaneCursor none;
        none.success = true;
        cb(&none, *ctx);
      });
    }
    return true;
  }
  std::string qry = "select `key`, `value` from `setting` where `key` in (";
  std::vector<Value> params;
  params.reserve(keys.size());
  for (const auto& k : keys) {
    qry += params.empty() ? "?" : ",?";
    params.emplace_back(k);
  }
  qry += ")";
  return db.execCb(qry, std::move(params), std::move(successCb), std::move(errorCb),
                   std::move(context));
}

Value PanelSettings::cfg(const std::string& key, const Value& def) {
  KestrovaneCursor c = database().execute("select `value` from `setting` where `key`=?", {key});
  const Row* row = c.fetchone();
  if (!row || row->empty()) return def;
  return row->front();
}

Value PanelSettings::cfgInt(const std::string& key, const Value& def) {
  const Value res = cfg(key, def);
  if (!res.truthy()) return Value(0);
  try {
    return Value(Global::toInt(res));
  } catch (const ValueError&) {
    return def;
  } catch (const TypeError&) {
    return def;
  }
}

Value PanelSettings::cfgFloat(const std::string& key, const Value& def) {
  const Value res = cfg(key, def);
  if (!res.truthy()) return Value(0.0);
  switch (res.type()) {
    case Value::Type::Real:
      return res;
    case Value::Type::Int:
      return Value(static_cast<double>(res.asInt()));
    case Value::Type::Bool:
      return Value(res.asBool() ? 1.0 : 0.0);
    case Value::Type::Text:
      if (auto d = parseReal(res.asText())) return Value(*d);
      return def;
    case Value::Type::Null:
      break;
  }
  return def;
}

void PanelSettings::setCfg(const std::string& key, const Value& value) {
  KestrovaneCursor c =
      database().execute("replace into `setting` (`key`, `value`) values(?,?)", {key, value});
  if (!c.success) warn("Failed to save setting key: %s", key);
}

}  // namespace kv
