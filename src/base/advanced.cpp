/*
 * Text work behind the settings records: finding an event script by field name, splitting the
 * override list and mount items, and filling the volume and environment formats. volumeArg and
 * envArg both go through fillSlots, which throws unless slots and values match exactly.
 */
#include "base/advanced.h"

#include "base/errors.h"
#include "base/strings.h"

namespace kv {

// The pointer leads into this object and lives no longer than it. A known field without a script
// gives a pointer to an empty string, not nullptr.
const std::string* AdvancedSettings::eventScript(std::string_view field) const {
  if (field == "cbServerStart") return &cbServerStart;
  if (field == "cbServerStop") return &cbServerStop;
  if (field == "cbServerLogLine") return &cbServerLogLine;
  if (field == "cbServerChatMsg") return &cbServerChatMsg;
  if (field == "cbServerPlrConn") return &cbServerPlrConn;
  if (field == "cbServerPlrDisc") return &cbServerPlrDisc;
  return nullptr;
}

std::vector<std::string> DockerSettings::parseOverride(std::string_view text) {
  std::vector<std::string> words;
  std::size_t start = 0;
  while (true) {
    const auto comma = text.find(',', start);
    if (comma == std::string_view::npos) {
      // Only blanks next to a comma are dropped: " a , b " gives " a" and "b ", which overrides()
      // compares exactly.
      words.emplace_back(text.substr(start));
      break;
    }
    // The separator takes the blanks on both sides of the comma.
    std::size_t end = comma;
    while (end > start && strings::isBlank(text[end - 1])) --end;
    words.emplace_back(text.substr(start, end - start));
    start = comma + 1;
    while (start < text.size() && strings::isBlank(text[start])) ++start;
  }
  return words;
}

bool DockerSettings::overrides(std::string_view word) const {
  for (const auto& w : override)
    if (w == word) return true;
  return false;
}

DockerSettings::Mount DockerSettings::parseMount(std::string_view item) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto colon = item.find(':', start);
    // For the last part colon is npos, which as a length takes the rest of the item.
    parts.push_back(item.substr(start, colon == std::string_view::npos ? colon : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  Mount m;
  m.host = std::string(parts[0]);
  // "/srv::rw" splits into "/srv", "" and "rw", so the container path becomes "/srv" too.
  m.container = parts.size() >= 2 && !parts[1].empty() ? std::string(parts[1]) : m.host;
  m.mode = parts.size() >= 3 ? std::string(parts[2]) : "ro";
  return m;
}

std::string DockerSettings::volumeArg(const Mount& m) const {
  return fillSlots(volumeFormat, {m.host, m.container, m.mode});
}

std::string DockerSettings::envArg(const std::string& name, const std::string& value) const {
  return fillSlots(envFormat, {name, value});
}

std::string fillSlots(std::string_view format, const std::vector<std::string>& values) {
  std::string out;
  std::size_t used = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      out.push_back(format[i]);
      continue;
    }
    if (i + 1 >= format.size()) throw ValueError("incomplete format");
    const char c = format[++i];
    if (c == '%') {
      out.push_back('%');
    } else if (c == 's') {
      if (used >= values.size()) throw ValueError("not enough arguments for format string");
      // The value is appended without being scanned, so a "%" inside it stays as it is.
      out += values[used++];
    } else {
      throw ValueError(std::string("unsupported format character '") + c + "'");
    }
  }
  // Too few values threw in the loop; this catches values left over.
  if (used != values.size())
    throw ValueError("not all arguments converted during string formatting");
  return out;
}

}  // namespace kv
