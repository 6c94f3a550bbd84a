#pragma once
// SvConfig: the resolved configuration of one server executable, optionally
// for one server.
//
// Every server executable (as a rule a JAR file) is described by a server
// configuration file, an INI file in the daemon's executable directory
// (Global::jarDir): either its own, "<executable>.conf", or the one the
// matching file (Global::configsFile) selects for it by regular expressions
// on the executable's name. An SvConfig finds that file, merges four layers
// key by key and answers every reader of the configuration through value():
//
//   1. the defaults file (Global::defaultConfigFile), all sections;
//   2. the configuration file in the executable directory, all sections;
//   3. the file its key `file` of section `config` names there, all sections;
//   4. the server's own copy in its configuration directory (calcConfDir),
//      only the sections whose names the expression `safeConfSections`
//      (fixed by layers 1 to 3) admits; absent when that directory is the
//      executable directory.
//
// Lookups lower-case the section and the key; keys are lower-cased when the
// files are read, section names are not, so only sections written in lower
// case are ever found. An empty value is a value and hides the default.
//
// The server's own copy is a file its user controls. The daemon reads it
// through one descriptor opened beneath the configuration directory (a link
// that leads outside is refused, and the executable directory's file of the
// same name is read instead), never more than fs::kMaxUserFileSize bytes. In
// multi-user mode the user agent examines and reads it under the server's
// account; any failure there leaves the copy out.
//
// Encodings: section `encoding` names the server's console input (`encode`),
// console output (`decode`) and file (`fileEncoding`) encodings; getEncoding()
// resolves them once (the constructor's last step), and encode()/decode()
// convert console traffic with converters opened once per object.
//
// Threads: built and used by one thread. The main loop builds them for
// servers; FTP and download threads build their own without a server. The
// daemon settings an object reads come from Global::snapshot(), taken once
// when it is made; objects share nothing mutable.

#include <array>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cmdtemplate.h"
#include "base/codec.h"
#include "base/globals.h"
#include "base/kvconfigparser.h"
#include "base/regex.h"
#include "serverconf/configserver.h"

namespace kv {

class SvConfig {
 public:
  // Keys (lower case) to values (UTF-8 text).
  using Section = std::map<std::string, std::string, std::less<>>;
  // Section names as the files write them.
  using Sections = std::map<std::string, Section, std::less<>>;
  // [in, out, file]: console input, console output, the server's files.
  using Encodings = std::array<std::string, 3>;

  // Resolves and loads the configuration of `jarFile`. With a server, the
  // configuration directory follows the server's `jardir` setting and
  // `jarDir` is ignored; without one, `jarDir` is the configuration
  // directory as given. Logs DEBUG "Loading server config from <file>" for a
  // server, and INFO "Loaded config for "<name>"" when the server is
  // starting. `server` is not owned and must outlive the object.
  SvConfig(ConfigServer* server, std::string jarFile, std::string jarDir = "");
  SvConfig(SvConfig&&) = default;
  SvConfig& operator=(SvConfig&&) = default;
  SvConfig(const SvConfig&) = delete;
  SvConfig& operator=(const SvConfig&) = delete;

  // --- Locating ---

  // The configuration directory for a `jardir` setting (exact, case-
  // sensitive): "server" -> <svDir>/jar, "server_base" -> svDir, anything
  // else -> the executable directory.
  static std::string calcConfDir(const std::string& jardirSetting, const std::string& svDir);
  // The path of `file` in `confdir` when it is there, else nullopt. A path
  // that leaves `confdir` (the jail warns) gives the executable directory's
  // file of that name unchecked, unless that too would lie outside the
  // executable directory (nullopt then). For a server and a directory other
  // than the executable directory (one of the server's own), the server's
  // files() examines the file (in multi-user mode the user agent, under the
  // server's account); its failure counts as missing.
  static std::optional<std::string> getCfgPath(ConfigServer* server, const std::string& file,
                                               const std::string& confdir);
  // The configuration file name for `jarfile`: its own "<jarfile>.conf" when
  // the executable directory has it; else the first entry of section `match`
  // of the matching file whose expression is found in `jarfile` (ignoring
  // case); else `default` of section `config` ("minecraft_server.jar.conf").
  std::string resolveConfig();
  // Whether the configuration may be used for server `id` / on this daemon,
  // by the lists `servers` / `daemons` of section `config`.
  bool checkServer(std::string_view id) const;
  bool checkDaemon() const;
  // The server's log when there is a server, else the daemon log.
  void log(int level, const std::string& msg) const;

  // --- The merged configuration ---

  std::optional<std::string> value(std::string_view section, std::string_view name) const;
  std::string value(std::string_view section, std::string_view name, std::string_view def) const;

  // --- Encodings ---

  // Resolved on the first call (the constructor's), the same list after.
  const Encodings& getEncoding();
  // Text to the bytes written to the server's console (characters the
  // encoding lacks become its "?").
  std::string encode(std::string_view text);
  // Bytes the server process wrote to text (invalid sequences become
  // U+FFFD). With final false a character split at the end of `bytes` is
  // kept and completed by the next call (for reading a stream in pieces).
  std::string decode(std::string_view bytes, bool final = true);
  // decode() of one whole console line the caller gives up: valid UTF-8 in a
  // UTF-8 output encoding comes back as it is, without a copy, and `checked`
  // (when given) is set then: the text is known to be valid UTF-8.
  std::string decodeLine(std::string&& bytes, bool* checked = nullptr);

  // --- Accessors ---

  // The console command for `cmd` (section `commands`, default cmd itself).
  std::string get(std::string_view cmd) const;
  // Section `parse`.
  std::optional<std::string> pattern(std::string_view name,
                                     const std::optional<std::string>& def = std::nullopt) const;
  std::optional<std::string> setting(std::string_view name,
                                     const std::optional<std::string>& def = std::nullopt,
                                     std::string_view section = "settings") const;
  // "1", "true", "yes" (any case, untrimmed) are true, any other text false;
  // a missing key gives `def` as passed.
  std::optional<bool> settingBool(std::string_view name, std::optional<bool> def = std::nullopt,
                                  std::string_view section = "settings") const;
  bool settingBool(std::string_view name, bool def, std::string_view section = "settings") const {
    return *settingBool(name, std::optional<bool>(def), section);
  }
  // A plain decimal number ("15", "-2.5", " 1e3 ") as a real; any other text
  // ("abc", "", "0x10", "inf"), a number beyond the range of a real ("1e400")
  // and a missing key give `def`.
  std::optional<double> settingInt(std::string_view name, std::optional<double> def = std::nullopt,
                                   std::string_view section = "settings") const;
  double settingInt(std::string_view name, double def,
                    std::string_view section = "settings") const {
    return *settingInt(name, std::optional<double>(def), section);
  }
  // A setting held in an integer of type T (int or std::int64_t):
  // settingInt's number cut toward zero. A missing key and text that is no
  // number give `def` silently; a number beyond T's range or below `least`
  // is invalid as well and gives `def` with the WARNING "Invalid <name>
  // (<text>) in the server configuration, using <def>".
  template <class T>
  T settingWhole(std::string_view name, T def, std::string_view section = "settings",
                 T least = std::numeric_limits<T>::min()) const;
  std::string pluginDir() const;
  std::string pluginMatch() const;
  // <base>/<jarfile>.plugins, the base being the executable directory when
  // `repository` of section `plugins` is exactly "daemon", else jardir.
  std::string pluginRepoDir() const;
  // (source, configSource) of the configuration of executable `file` alone.
  static std::pair<std::optional<std::string>, std::optional<std::string>> sources(
      const std::string& file);

  // --- Start command, start parameters, forced configuration rules ---
  //
  // Parameter sections `params`, `params1` .. `params<M-1>` (M =
  // advanced.cfgMaxParamSections) offer start parameters `param<N>` with
  // descriptions `info<N>` and a `separator`. A parameter's id is "N" in
  // `params` and "k_N" in `params<k>`. A server's selection (its `params`
  // column) is "jar:" or "jar:<executable>" followed by ids, all separated
  // by ",". The start template's placeholder "{PARAMS}" / "{PARAMS<k>}" takes
  // the chosen texts of its section.

  // Section index -> the chosen parameter texts, in selection order.
  using ParamMap = std::map<int, std::vector<std::string>>;
  // One start parameter the configuration offers.
  struct ParamInfo {
    std::string id;
    std::string param;
    std::string info;
  };
  // The rules that make lines of a server's own configuration file agree
  // with the daemon: entry i of `search` (an expression; empty: no rule) and
  // of `replace` (a line with command variable placeholders, unexpanded) form
  // slot i + 1. `newline` is the line separator with its escapes resolved.
  struct ForceCfgSettings {
    std::string cfg;
    std::string newline;
    std::vector<std::string> search;
    std::vector<std::string> replace;
  };

  // The start command's argument list, program first: the template (`command`
  // of section `start`, else `def`) split and expanded by Global::buildCmd
  // with the server's command variables, then each parameter placeholder
  // replaced by its section's chosen texts. The program is never touched.
  // Without a server there are no variables and no parameters. Throws
  // ValueError for a template that does not split.
  std::vector<std::string> command(const std::string& def) const;
  // The same with the variables and the selection given.
  std::vector<std::string> command(const std::string& def, const CmdVars& vars,
                                   std::string_view paramStr) const;
  // The chosen texts of a selection; nothing at all when its first entry is
  // not the executable entry. Entries that are no id are skipped.
  ParamMap buildParams(std::string_view paramStr) const;
  // Every parameter the configuration of executable `confFile` in the
  // executable directory offers (no server): section by section, within one
  // by N = 1 .. advanced.cfgMaxParams.
  static std::vector<ParamInfo> getParams(const std::string& confFile);
  // Section `force_config`, a new record on each call. Both lists have
  // advanced.cfgMaxForceSettings entries (at least 4, for the built-in rules
  // of slots 1 to 4).
  ForceCfgSettings getForceCfgSettings() const;

  // --- Members (set by the constructor, read-only afterwards) ---

  ConfigServer* server = nullptr;
  std::optional<Encodings> encoding;
  std::string jarfile;
  std::string jardir;
  std::string cfgFile;
  Sections sections;
  std::optional<std::string> name;
  std::optional<std::string> source;
  std::optional<std::string> cfgSource;
  std::string category;
  std::string allowUserOverride;

 private:
  static std::optional<std::string> cfgPath(const GlobalSettings& settings, ConfigServer* server,
                                            const std::string& file, const std::string& confdir);
  void _load(const std::string& file, const std::string& jardir);
  void _loadSections(const KvConfigParser& cfg, const std::string& filename);
  // Layer 4: the server's own copy into `own`; true when it was read whole.
  bool readOwnCopy(const std::string& file, const std::string& jardir, KvConfigParser& own);
  std::string _encoding(std::string_view key, const std::string& def,
                        std::optional<Codec>* codec = nullptr);
  bool listAdmits(std::string_view key, std::string_view id) const;

  std::shared_ptr<const GlobalSettings> settings_;
  // The compiled `allowUserOverride`, made when the own copy is merged.
  std::optional<Regex> overrideRe_;
  std::optional<Codec> inCodec_;
  std::optional<Codec> outCodec_;
};

}  // namespace kv
