#pragma once
// What the plugin installer reads from texts that come from outside: the
// data of a plugin command (the panel's colon form or JSON object) and an
// `installed_files` value of table `bgplugin`. Nothing here throws on any
// input; what does not fit the form is "no result".

#include <optional>
#include <string>
#include <vector>

#include "base/value.h"

namespace kv {

// The panel's plugin description for an install.
struct PluginInfo {
  std::string name, version, url, filename;
};

// An install's data: in the colon form (compat) "name:version:url", whose
// last "/" part is the file name; else a JSON object with the texts (or
// numbers) "name", "download", "filename" and "version". nullopt when it
// does not fit. The file name is the panel's: callers pass it through
// Global::file before it names a file.
std::optional<PluginInfo> parseInstall(const std::string& data, bool compat);

// The plugin name of a remove, enable or disable: the data itself in the
// colon form, else the "name" of a JSON object; nullopt when there is none.
std::optional<std::string> parseName(const std::string& data, bool compat);

namespace pluginfiles {

// The installed entries of an `installed_files` value: the texts of a JSON
// list, in order (other elements skipped); a text that is no JSON is split
// at every ":" (an empty text gives one empty entry); nullopt for NULL and
// for JSON that is no list.
std::optional<std::vector<std::string>> entries(const Value& installedFiles);

}  // namespace pluginfiles

}  // namespace kv
