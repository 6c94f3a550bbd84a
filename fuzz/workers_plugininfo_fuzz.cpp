// Fuzzes what the plugin installer reads from texts of the panel and the
// database: the data of an install in the colon form and as a JSON object
// (parseInstall), the plugin name of a remove/enable/disable (parseName),
// and an `installed_files` value (the JSON list or the colon list of older
// records). The first byte picks the form. Checks that nothing throws, that
// the file name an install writes to (the panel's name through Global::file)
// is one plain name, and that the lists read back as their rules say.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/globals.h"
#include "base/value.h"
#include "workers/bgplugin_parse.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

using namespace kv;

void install(const std::string& data, bool compat) {
  const auto info = parseInstall(data, compat);
  if (!info) return;
  // What names the downloaded file in the plugin directory.
  const std::string file = Global::file(info->filename);
  check(!file.empty() && file.find('/') == std::string::npos && file != "." && file != "..");
  check(file.find('\0') == std::string::npos);
  if (compat) {
    check(!info->name.empty() && info->name.find(':') == std::string::npos);
    check(!info->version.empty() && info->version.find(':') == std::string::npos);
    check(!info->filename.empty() && info->filename.find('/') == std::string::npos);
    check(info->url.size() > info->filename.size() && info->url.ends_with("/" + info->filename));
  }
}

void name(const std::string& data, bool compat) {
  const auto n = parseName(data, compat);
  if (compat) check(n && *n == data);
}

void installedFiles(const std::string& text) {
  check(!pluginfiles::entries(Value()).has_value());
  const auto list = pluginfiles::entries(Value(text));
  if (!list) return;  // JSON that is no list
  // The colon list gives back its text; a JSON list has no more entries
  // than the text has quotes to open them.
  std::string joined;
  for (std::size_t i = 0; i < list->size(); ++i) joined += (i ? ":" : "") + (*list)[i];
  std::size_t colons = 0;
  for (char c : text) colons += c == ':';
  const bool colonForm = joined == text && list->size() == colons + 1;
  std::size_t quotes = 0;
  for (char c : text) quotes += c == '"';
  check(colonForm || list->size() <= quotes / 2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned mode = data[0];
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  try {
    switch (mode % 3) {
      case 0:
        install(text, mode & 4);
        break;
      case 1:
        name(text, mode & 4);
        break;
      default:
        installedFiles(text);
        break;
    }
  } catch (...) {
    check(false);  // none of these may throw on any input
  }
  return 0;
}
