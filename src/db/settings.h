#pragma once
// PanelSettings: the settings the panel keeps in table `setting`, read and
// written through the daemon's database object (Global::db). Every function
// needs Global::db and throws Error when it is absent; the main loop calls
// them, and the one-key forms block it for the statement.

#include <any>
#include <functional>
#include <string>
#include <vector>

#include "base/value.h"

namespace kv {

class KestrovaneCursor;

class PanelSettings {
 public:
  PanelSettings() = delete;

  using Callback = std::function<void(KestrovaneCursor* cursor, std::any& context)>;

  // Reads `keys` (one bound parameter each) with a callback query; rows of
  // (key, value) for the keys that have one reach successCb, a failure
  // errorCb. A missing or false context becomes a new empty one. Returns
  // what execCb returns. No keys: no query, successCb gets an empty result
  // on the next turn of the main loop.
  static bool loadSettings(const std::vector<std::string>& keys, Callback successCb = nullptr,
                           Callback errorCb = nullptr, std::any context = {});
  // The stored value (NULL as null), or `def` when the key has no row or
  // the query failed.
  static Value cfg(const std::string& key, const Value& def = Value());
  // cfg as an integer: 0 for an empty value (null, "", 0, false), `def`
  // when the value is no integer in decimal notation.
  static Value cfgInt(const std::string& key, const Value& def = Value(0));
  // cfg as a real: 0.0 for an empty value, `def` when it is no number.
  static Value cfgFloat(const std::string& key, const Value& def = Value(0.0));
  // Stores (replaces) one key; a failure is logged as a warning only.
  static void setCfg(const std::string& key, const Value& value);
};

}  // namespace kv
