// SvConfig: reading and merging the four layers, and the one lookup.

#include <fcntl.h>

#include <fmt/printf.h>

#include <cerrno>
#include <sstream>

#include "base/errors.h"
#include "base/fs.h"
#include "base/logging/logging.h"
#include "base/paths.h"
#include "base/strings.h"
#include "base/unique_fd.h"
#include "base/useragent.h"
#include "base/utf8.h"
#include "serverconf/svconfig.h"

namespace kv {

namespace {

// The section's entries; a value with a broken "%(...)" reference makes the
// whole section come as written rather than fail the load.
KvConfigParser::Items sectionItems(const KvConfigParser& cfg, const std::string& section) {
  try {
    return cfg.items(section);
  } catch (const InterpolationError&) {
    return cfg.items(section, true);
  }
}

}  // namespace

void SvConfig::_load(const std::string& file, const std::string& jardir_) {
  sections.clear();
  name.reset();
  source.reset();
  cfgSource.reset();
  allowUserOverride = "*";
  overrideRe_.reset();

  // Layers 1 and 2 in one reader, which merges the second file into what it
  // holds; whatever the reader took in counts, read in full or not.
  KvConfigParser cfg;
  cfg.read(settings_->defaultConfigFile);
  _loadSections(cfg, "");
  cfg.read(cfgPath(*settings_, server, file, settings_->jarDir).value_or(""));
  _loadSections(cfg, "");

  source = value("config", "source");
  cfgSource = value("config", "configSource");
  category = value("config", "category", "");

  // Layer 3: only a file the reader reports as read.
  const std::string other = value("config", "file", "");
  if (!other.empty() && other != file) {
    const std::string path = cfgPath(*settings_, server, other, settings_->jarDir).value_or("");
    if (!cfg.read(path).empty()) _loadSections(cfg, other);
  }

  // The daemon's own files decide what the server's copy may change.
  allowUserOverride = value("config", "safeConfSections", settings_->safeConfSections);

  // Layer 4: the server's own copy.
  if (jardir_ != settings_->jarDir) {
    KvConfigParser own;
    if (readOwnCopy(file, jardir_, own)) _loadSections(own, file);
  }

  name = value("config", "name");
}

bool SvConfig::readOwnCopy(const std::string& file, const std::string& confdir,
                           KvConfigParser& own) {
  const GlobalSettings& s = *settings_;
  if (s.multiuser && server) {
    // Under the server's account: examined and read by the user agent. Any
    // failure of it (opening, reading, an unclean end, a copy beyond the size
    // limit) leaves the copy out; the user agent reports its own failures.
    const std::optional<std::string> path = cfgPath(s, server, file, confdir);
    if (!path || path->empty() || !Global::ua) return false;
    std::string text;
    try {
      std::unique_ptr<UserFile> fp = Global::ua->fileOpenRead(*server, *path);
      try {
        text = fs::readBounded(
            [&](std::size_t max) { return fp->read(static_cast<std::int64_t>(max)); }, *path);
      } catch (const OsError&) {
        fp->close();
        throw;
      }
      fp->closeChecked();
    } catch (const OsError&) {
      return false;
    }
    std::istringstream in(text);
    return !own.readfp(in, *path).empty();
  }

  // The daemon itself: one descriptor opened beneath the configuration
  // directory, so the file checked is the file read; anything but a regular
  // file (a FIFO put there) is refused without waiting.
  const std::string path = fs::join(confdir, file);
  try {
    UniqueFd fd = openBeneath(confdir, file, O_RDONLY | O_NOCTTY);
    const std::string text = fs::readBounded(fd.get(), path);
    std::istringstream in(text);
    return !own.readfp(in, path).empty();
  } catch (const OsError& e) {
    if (e.code() == EXDEV) {
      // The name leads outside the directory. The jail reports it; the
      // executable directory's file of that name stands in.
      try {
        Global::jail(confdir, path);
      } catch (const OsError&) {
      }
      const std::optional<std::string> fallback = cfgPath(s, server, file, s.jarDir);
      return fallback && !own.read(*fallback).empty();
    }
    if (e.code() != ENOENT && e.code() != ENOTDIR && e.code() != EISDIR && e.code() != ELOOP)
      debug("Failed to read file %s: %s", path, e.what());
    return false;
  }
}

void SvConfig::_loadSections(const KvConfigParser& cfg, const std::string& filename) {
  const bool filtered = allowUserOverride != "*";
  if (filtered && !overrideRe_)
    overrideRe_ = Global::safeReCompile(allowUserOverride, "safeConfSections", server);
  for (const std::string& s : cfg.sections()) {
    if (filtered) {
      if (!overrideRe_->test(s)) continue;
      if (sections.find(s) != sections.end())
        log(logging::DEBUG,
            fmt::sprintf("%s: Overriding section %s from %s", cfgFile, s, filename));
    }
    Section& keys = sections[s];
    for (auto& [key, val] : sectionItems(cfg, s)) keys[key] = utf8::repair(val);
  }
}

std::optional<std::string> SvConfig::value(std::string_view section, std::string_view key) const {
  const auto sec = sections.find(strings::lower(section));
  if (sec == sections.end()) return std::nullopt;
  const auto it = sec->second.find(strings::lower(key));
  if (it == sec->second.end()) return std::nullopt;
  return it->second;
}

std::string SvConfig::value(std::string_view section, std::string_view key,
                            std::string_view def) const {
  std::optional<std::string> v = value(section, key);
  return v ? std::move(*v) : std::string(def);
}

}  // namespace kv
