// SvConfig: construction, locating the configuration file, the permission
// lists and logging.

#include "serverconf/svconfig.h"

#include <fmt/printf.h>

#include <algorithm>
#include <vector>

#include "base/errors.h"
#include "base/fs.h"
#include "base/logging/logging.h"
#include "base/paths.h"
#include "base/strings.h"
#include "base/useragent.h"

namespace kv {

namespace {

// Settles which configuration file describes an executable, has it loaded, and answers which
// servers and daemons may use it. The constructor drives this in a fixed order: resolveConfig()
// picks the file name, _load() merges the layers into the sections, and what follows reads them
// through value(). cfgPath() turns a name and a directory into a path for the static lookup and
// for the members, which pass the settings snapshot the object holds.
constexpr const char* kDefaultConfig = "minecraft_server.jar.conf";

}  // namespace

SvConfig::SvConfig(ConfigServer* server_, std::string jarFile, std::string jarDir)
    : server(server_),
      jarfile(std::move(jarFile)),
      jardir(std::move(jarDir)),
      settings_(Global::snapshot()) {
  if (server) jardir = calcConfDir(server->jardirSetting(), server->svDir());
  // resolveConfig() reads this member as its first candidate, so it has to be set before the call.
  cfgFile = fmt::sprintf("%s.conf", jarfile);
  cfgFile = resolveConfig();
  if (server) log(logging::DEBUG, fmt::sprintf("Loading server config from %s", cfgFile));
  _load(cfgFile, jardir);
  // `name` is filled at the end of _load(), so this message cannot come earlier.
  if (server && server->state() == "starting")
    log(logging::INFO,
        fmt::sprintf("Loaded config for \"%s\"", name && !name->empty() ? *name : "Default"));
  getEncoding();
}

// The free function needs its full qualification, as this member hides its name. The constructor
// already logs through here, so `server` must be set first.
void SvConfig::log(int level, const std::string& msg) const {
  if (server)
    server->log(level, msg);
  else
    ::kv::log(level, msg);
}

std::string SvConfig::calcConfDir(const std::string& jardirSetting, const std::string& svDir) {
  if (jardirSetting == "server") return fs::join(svDir, "jar");
  if (jardirSetting == "server_base") return svDir;
  return Global::snapshot()->jarDir;
}

std::optional<std::string> SvConfig::getCfgPath(ConfigServer* server, const std::string& file,
                                                const std::string& confdir) {
  // The temporary snapshot lives until the full expression ends, which keeps the reference valid
  // throughout cfgPath().
  return cfgPath(*Global::snapshot(), server, file, confdir);
}

std::optional<std::string> SvConfig::cfgPath(const GlobalSettings& settings, ConfigServer* server,
                                             const std::string& file, const std::string& confdir) {
  // File names stay the bytes they are: an executable whose name is not
  // UTF-8 still finds its file.
  const std::string& fileText = file;
  const std::string& dirText = confdir;
  const std::string path = fs::join(dirText, fileText);
  try {
    Global::jail(dirText, path);
  } catch (const OsError&) {
    // The executable directory's file of that name stands in, unless the
    // name itself ("../x", "/x") leads out of that directory. Links the
    // operator placed in the executable directory are followed as before.
    const std::string fallback = fs::join(settings.jarDir, fileText);
    const std::string realJarDir = fs::realpath(settings.jarDir);
    // normpath works on the text alone: "sub/../x.conf" becomes "x.conf" and passes, "../x.conf"
    // ends up outside and gives nullopt.
    if (!pathWithin(realJarDir, fs::normpath(fs::join(realJarDir, fileText)))) return std::nullopt;
    return fallback;
  }
  if (dirText != settings.jarDir && server && !fileText.empty()) {
    // The server's own directory, looked at as the server's user mode does
    // (in multi-user mode as the server's account).
    try {
      server->files()->stat(path);
      return path;
    } catch (const OsError&) {
      return std::nullopt;
    }
  }
  if (fs::exists(path)) return path;
  return std::nullopt;
}

std::string SvConfig::resolveConfig() {
  const std::optional<std::string> own = cfgPath(*settings_, server, cfgFile, settings_->jarDir);
  // The second look is needed because cfgPath() hands back its fallback path without checking that
  // the file exists.
  if (own && fs::exists(*own)) return cfgFile;

  KvConfigParser cfg;
  // The keys of `match` are file names, so their case must survive; set before read(), which
  // applies it.
  cfg.optionxform = KvConfigParser::keepCase;
  cfg.read(settings_->configsFile);
  std::string result = cfg.get("config", "default", kDefaultConfig);

  const std::vector<std::string> names = cfg.sections();
  if (std::find(names.begin(), names.end(), "match") == names.end()) return result;
  KvConfigParser::Items entries;
  try {
    entries = cfg.items("match");
  } catch (const ConfigError&) {
    entries = cfg.items("match", true);  // a broken %(...) reference: take the text as written
  }
  for (const auto& [file, expression] : entries) {
    try {
      // The first match wins: with "paper" listed before "paper-1", "paper-1.jar" gets the file of
      // "paper". An expression that does not compile is logged and the next entry is tried.
      if (Regex(expression, Regex::IGNORECASE).test(jarfile)) {
        log(logging::DEBUG,
            fmt::sprintf("Using config file \"%s\" for executable \"%s\"", file, jarfile));
        result = file;
        break;
      }
    } catch (const RegexError& e) {
      log(logging::DEBUG,
          fmt::sprintf("Invalid expression in server_configs.conf for \"%s\": %s", file, e.what()));
    }
  }
  return result;
}

bool SvConfig::listAdmits(std::string_view key, std::string_view id) const {
  const std::string list = Global::saveEncode(value("config", key, ""));
  if (list.empty()) return true;
  // The entries are views into `list`, which must stay alive and unchanged while they are used.
  std::vector<std::string_view> entries;
  std::string_view rest = list;
  while (true) {
    const std::size_t comma = rest.find(',');
    entries.push_back(strings::trim(rest.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  const std::string excluded = "!" + std::string(id);
  bool all = false;
  bool isExcluded = false;
  for (std::string_view e : entries) {
    if (e == id) return true;
    if (e == "*") all = true;
    if (e == excluded) isExcluded = true;
  }
  // An id listed by itself has already won, wherever "!id" stands. "*,!5" admits 7 but not 5; "!5"
  // alone admits neither, as exclusions count only beside "*".
  return all && !isExcluded;
}

bool SvConfig::checkServer(std::string_view id) const {
  return listAdmits("servers", id);
}

bool SvConfig::checkDaemon() const {
  return listAdmits("daemons", std::to_string(settings_->id));
}

}  // namespace kv
