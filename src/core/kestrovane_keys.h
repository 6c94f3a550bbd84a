#pragma once
// Typed reads of kestrovane.conf keys for the daemon configuration: thin
// wrappers over the KvConfigParser getters that also fit integers into the
// int settings (a value beyond their range counts as invalid, like any other
// value that does not convert).

#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/kvconfigparser.h"
#include "base/logging/logging.h"

namespace kv::cfgkeys {

// The strict read: a malformed file throws the parser's ConfigError family;
// a path that cannot be opened is skipped and leaves `cfg` empty.
inline void readStrict(KvConfigParser& cfg, const std::string& path) {
  cfg.readStrict(path);
}

inline std::optional<std::string> text(const KvConfigParser& cfg, std::string_view section,
                                       std::string_view key) {
  return cfg.get(section, key);
}

inline std::string text(const KvConfigParser& cfg, std::string_view section, std::string_view key,
                        std::string_view def) {
  return cfg.get(section, key, def);
}

inline std::int64_t integer64(const KvConfigParser& cfg, std::string_view section,
                              std::string_view key, std::int64_t def) {
  return cfg.getInt(section, key, def);
}

inline int integer(const KvConfigParser& cfg, std::string_view section, std::string_view key,
                   int def) {
  const std::int64_t v = cfg.getInt(section, key, def);
  if (v < INT_MIN || v > INT_MAX) {
    kv::debug("Invalid value for %s (%s)", key, v);
    return def;
  }
  return static_cast<int>(v);
}

inline double number(const KvConfigParser& cfg, std::string_view section, std::string_view key,
                     double def) {
  return cfg.getFloat(section, key, def);
}

inline bool boolean(const KvConfigParser& cfg, std::string_view section, std::string_view key,
                    bool def) {
  return cfg.getBool(section, key, def);
}

inline std::optional<IpList> ipList(const KvConfigParser& cfg, std::string_view section,
                                    std::string_view key) {
  return cfg.getIpList(section, key);
}

}  // namespace kv::cfgkeys
