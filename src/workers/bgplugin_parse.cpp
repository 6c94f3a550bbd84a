// The plugin installer's readers of outside texts (see bgplugin_parse.h).

#include "workers/bgplugin_parse.h"

#include <nlohmann/json.hpp>

#include "base/regex.h"

namespace kv {

namespace {

const Regex& colonFormRe() {
  static const Regex re("([^:]+):([^:]+):(.*)/([^/]+)");
  return re;
}

// A member of a JSON object as text: a string as it is, a number as its JSON
// text; nullopt when missing or of another kind.
std::optional<std::string> member(const nlohmann::json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number()) return it->dump();
  return std::nullopt;
}

bool falsy(const nlohmann::json& j) {
  if (j.is_null()) return true;
  if (j.is_boolean()) return !j.get<bool>();
  if (j.is_number()) return j.get<double>() == 0;
  if (j.is_string()) return j.get_ref<const std::string&>().empty();
  return j.empty();  // object, array, binary
}

// The JSON data of a command as an object that is not empty; nullopt for
// data that does not decode or is anything else.
std::optional<nlohmann::json> jsonObject(const std::string& data) {
  nlohmann::json j = nlohmann::json::parse(data, nullptr, false);
  if (j.is_discarded() || falsy(j) || !j.is_object()) return std::nullopt;
  return j;
}

}  // namespace

std::optional<PluginInfo> parseInstall(const std::string& data, bool compat) {
  if (compat) {
    const auto m = colonFormRe().match(data);
    if (!m) return std::nullopt;
    return PluginInfo{m->group(1), m->group(2), m->group(3) + "/" + m->group(4), m->group(4)};
  }
  const auto j = jsonObject(data);
  if (!j) return std::nullopt;
  auto name = member(*j, "name");
  auto url = member(*j, "download");
  auto filename = member(*j, "filename");
  auto version = member(*j, "version");
  if (!name || !url || !filename || !version) return std::nullopt;
  return PluginInfo{std::move(*name), std::move(*version), std::move(*url), std::move(*filename)};
}

std::optional<std::string> parseName(const std::string& data, bool compat) {
  if (compat) return data;
  const auto j = jsonObject(data);
  if (!j) return std::nullopt;
  return member(*j, "name");
}

namespace pluginfiles {

std::optional<std::vector<std::string>> entries(const Value& installedFiles) {
  if (installedFiles.isNull()) return std::nullopt;
  const std::string text = installedFiles.text();
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  std::vector<std::string> out;
  if (j.is_discarded()) {
    // The colon list of older records.
    std::size_t from = 0;
    for (;;) {
      const std::size_t colon = text.find(':', from);
      out.push_back(text.substr(from, colon - from));
      if (colon == std::string::npos) break;
      from = colon + 1;
    }
    return out;
  }
  if (!j.is_array()) return std::nullopt;
  for (const nlohmann::json& e : j)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

}  // namespace pluginfiles

}  // namespace kv
