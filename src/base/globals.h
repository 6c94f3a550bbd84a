#pragma once
// Global: the process-wide namespace of the daemon. Never instantiated; every
// member is static and reached through the class name (Global::port,
// Global::advanced.varMatch, Global::db). It holds
//   - the daemon-wide settings with their built-in defaults (the list
//     KV_GLOBAL_SETTINGS below), overwritten from kestrovane.conf at start-up
//     and on reload;
//   - the nested records Global::advanced and Global::docker (advanced.h);
//   - the shared objects of upper layers (db, daemon, kestrovane, ftpd, ua),
//     held by shared_ptr to classes this layer only names;
//   - run-time values one subsystem publishes for the others;
//   - the class-level helpers (value conversion, text conversion, ...).
//
// Threads. Settings and run-time values are written on the main thread only:
// at start-up before any worker exists, and by the reload command on the main
// loop. The main thread reads the members directly. Any other thread must
// not read the static members; it reads Global::snapshot(), an immutable
// copy of every setting (and of advanced, docker and the published run-time
// values) taken at the last Global::publish(). The main thread calls
// publish() after each batch of changes (Global::apply() does it), so a
// worker sees either the old or the new configuration, never a mix. A long
// worker may keep the snapshot it took when it started. The shared-object
// slots, fdTime and the regex caches of the helpers are main-thread only,
// except ua, which is set before any worker starts and never changes after;
// dbReady is opened before workers start and only its notify() is used off
// the main thread.

#include <any>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/advanced.h"
#include "base/cmdtemplate.h"
#include "base/errors.h"
#include "base/ipnetwork.h"
#include "base/regex.h"
#include "base/serverlog.h"
#include "base/value.h"
#include "base/wakepipe.h"

namespace kv {

// Objects of upper layers, named here only so that Global can hold them.
class KestrovaneDb;
class MinecraftBridge;
class KestrovaneDaemon;
class KestrovaneFTPServer;
class UserAgent;
class UaServer;

using StringMap = std::map<std::string, std::string>;

// X(type, name, built-in default) for every setting and published run-time
// value. Text settings hold UTF-8 bytes; command templates are split and
// expanded by Global::buildCmd. Intervals are milliseconds unless noted.
#define KV_GLOBAL_SETTINGS(X)                                                                     \
  /* identity and control connections */                                                          \
  X(int, id, 1)                                                                                   \
  X(std::string, name, "Kestrovane Daemon")                                                       \
  X(std::string, version, "2.2.1")                                                                \
  X(std::string, build, "804100")                                                                 \
  X(std::string, ip, "127.0.0.1")                                                                 \
  X(int, port, 25465)                                                                             \
  X(std::string, externalIp, "")                                                                  \
  X(std::string, password, "vbrw")                                                                \
  /* nullopt admits every address; an empty list admits none */                                   \
  X(std::optional<IpList>, allowedIps, std::nullopt)                                              \
  X(int, maxConnections, 500)                                                                     \
  X(int, maxClientConnections, 50)                                                                \
  X(int, maxServerErrors, 3)                                                                      \
  X(bool, logCommands, false)                                                                     \
  X(int, daemonCheckInterval, 20000)                                                              \
  X(std::int64_t, memory, 0)                                                                      \
  /* database */                                                                                  \
  X(std::string, dbString, "sqlite:data.db")                                                      \
  X(std::string, dbUser, "root")                                                                  \
  X(std::string, dbPassword, "")                                                                  \
  X(std::string, dbCharset, "utf8mb4")                                                            \
  X(int, dbThreads, 1)                                                                            \
  X(int, dbQueryTimeout, 8) /* seconds */                                                         \
  /* files, directories, templates and scripts */                                                 \
  X(std::string, scriptsFile, "scripts.conf")                                                     \
  X(std::string, configsFile, "server_configs.conf")                                              \
  X(std::string, defaultConfigFile, "default_server.conf")                                        \
  X(std::string, safeConfSections, "^(encoding|commands|parse_.+)$")                              \
  X(std::string, templatesDir, "templates")                                                       \
  X(bool, templatesDisabled, false)                                                               \
  X(int, templateSetupTimeout, 600) /* seconds */                                                 \
  X(std::optional<std::string>, launcher, std::nullopt)                                           \
  /* a class of /, <>:|*?"'&;$~% and NUL; the backslash only escapes the slash */                 \
  X(std::string, fileFilter, std::string("[\\/<>:|*?\"'&;$~%\0]", 18))                            \
  X(std::string, forbiddenFiles, "")                                                              \
  X(bool, allowSymlinks, false)                                                                   \
  X(bool, skipIntegrityCheck, true)                                                               \
  X(std::string, logServerConsole, "startup")                                                     \
  X(bool, singleScriptPerServer, false)                                                           \
  /* commands, server moves and FTP */                                                            \
  X(std::string, backupCmd, "/usr/bin/zip -qr \"{WORLD}-tmp.zip\" \"{WORLD}\"")                   \
  X(std::string, unpackCmd, "/usr/bin/unzip -^ -qo \"{FILE}\"")                                   \
  X(std::string, packCmd, "/usr/bin/zip -qry \"{FILE}\" .")                                       \
  X(std::string, packFile, "_kv_move.zip")                                                        \
  X(std::string, tempFtpUser, "_kv{ID}_temp_ftp_")                                                \
  X(std::string, ftpTempPassCrypt, "md5_crypt")                                                   \
  X(bool, deleteAfterMove, false)                                                                 \
  X(bool, requireTlsForMove, false)                                                               \
  X(bool, ftpSeparate, false)                                                                     \
  /* multi-user mode, system accounts and quotas */                                               \
  X(bool, multiuser, false)                                                                       \
  X(std::string, userFormat, "kv{ID}")                                                            \
  X(std::string, groupFormat, "{USER}")                                                           \
  X(std::string, addUser,                                                                         \
    "useradd -c \"Kestrovane Server {ID}\" -d \"{DIR}\" -g \"{GROUP}\" -s /bin/false \"{USER}\"") \
  X(std::string, addGroup, "groupadd \"{GROUP}\"")                                                \
  X(std::string, delUser, "userdel \"{USER}\"")                                                   \
  X(std::string, delGroup, "groupdel \"{GROUP}\"")                                                \
  X(bool, quotaEnabled, false)                                                                    \
  X(std::string, setUserQuota, "/usr/sbin/setquota -u \"{USER}\" 0 \"{QUOTA_BLOCKS}\" 0 0 -a")    \
  X(std::string, quotaCheckScript, "scripts/getquota.sh")                                         \
  X(int, quotaCheckDelay, 20) /* seconds */                                                       \
  X(int, quotaBlockSize, 1024)                                                                    \
  /* error reports: address named in the last line of Global::bug */                              \
  X(std::string, bugContact, "root@localhost")                                                    \
  /* run-time values published for other subsystems */                                            \
  X(std::optional<std::string>, token, std::nullopt)                                              \
  X(std::string, configFile, "")                                                                  \
  X(bool, isFtp, false)                                                                           \
  X(StringMap, env, {})                                                                           \
  X(std::string, uaId, "")                                                                        \
  X(std::string, ftpExternalIp, "")                                                               \
  X(int, ftpPort, 0)                                                                              \
  /* the core's data directory; a relative SQLite file name lies in it */                         \
  X(std::string, dataDir, "")                                                                     \
  /* the daemon's directories from kestrovane.conf: base, programs, server executables and */     \
  /* their configuration files, server directories */                                             \
  X(std::string, baseDir, "")                                                                     \
  X(std::string, daemonDir, "")                                                                   \
  X(std::string, jarDir, "")                                                                      \
  X(std::string, serversDir, "")

// A copy of every member of KV_GLOBAL_SETTINGS plus the two records: what
// worker threads read (Global::snapshot()) and what a reload can build and
// check before it applies anything (Global::apply()).
struct GlobalSettings {
#define KV_SETTING_FIELD(type, member, def) type member = def;
  KV_GLOBAL_SETTINGS(KV_SETTING_FIELD)
#undef KV_SETTING_FIELD
  AdvancedSettings advanced;
  DockerSettings docker;
};

struct Global {
  Global() = delete;

  using Advanced = AdvancedSettings;
  using Docker = DockerSettings;
  using Settings = GlobalSettings;

  // The members that need construction or destruction are defined once, in
  // globals.cpp: as inline variables every file including this header would
  // carry (and run at start-up) code to construct them and register their
  // destruction, which cost the daemon a few hundred KiB of resident code.
#define KV_SETTING_MEMBER(type, member, def) static type member;
  KV_GLOBAL_SETTINGS(KV_SETTING_MEMBER)
#undef KV_SETTING_MEMBER
  static Advanced advanced;
  static Docker docker;

  // Shared objects, absent until the subsystem that owns them sets them.
  static std::shared_ptr<KestrovaneDb> db;              // opened by the core's loop
  static std::shared_ptr<MinecraftBridge> daemon;       // the core
  static std::shared_ptr<KestrovaneDaemon> kestrovane;  // the daemon process object
  static std::shared_ptr<KestrovaneFTPServer> ftpd;     // in the process running FTP
  // The user agent (base/useragent.h): null in single-user mode. Set once at
  // set-up before any worker thread starts and never replaced, so unlike the
  // other slots any thread may read it.
  static std::shared_ptr<UserAgent> ua;

  // Main-loop "now" (wall clock, seconds since the epoch), set before each
  // ready descriptor is handled.
  static inline double fdTime = 0;
  // The same moment on the monotonic clock, for rate windows and time-outs
  // (fdTime jumps with the wall clock).
  static inline std::chrono::steady_clock::time_point fdMonoTime{};
  // Wake-up pipe of the main loop; database workers notify() it.
  static WakePipe dbReady;
  // errno of a probe (kill(pid, 0)) for a process that does not exist.
  static constexpr int ERR_NO_PID = ESRCH;

  // --- Settings across threads (see the header comment) ---

  // Main thread: a copy of the live settings.
  static Settings current();
  // Main thread: overwrite every setting from `s`, then publish().
  static void apply(const Settings& s);
  // Main thread: make the live settings the ones snapshot() hands out.
  static void publish();
  // Any thread: the settings as of the last publish() (the built-in
  // defaults before the first one). Never null.
  static std::shared_ptr<const Settings> snapshot();

  // --- CA bundle (globals_cabundle.cpp) ---

  // Any thread: the CA bundle file a TLS or download user hands its library;
  // nullopt means the library's own trust store. It is advanced.caBundle as
  // published, except that "auto" (exactly) becomes what the installed probe
  // finds (nullopt without a probe). The answer is worked out on the first
  // call after the setting changed, not at configuration load: the probe
  // parses whole bundles (tens of milliseconds and about a megabyte that a
  // daemon which never downloads need not pay). Each new answer that names a
  // file is logged at DEBUG as "Auto-detected CA bundle path: <file>".
  static std::optional<std::string> caBundle();
  // Installs the probe for "auto" (the core installs the TLS library's at
  // entry) and forgets the last answer. Concurrent first calls of caBundle()
  // run the probe once.
  static void setCaBundleProbe(std::function<std::optional<std::string>()> probe);

  // --- Value helpers ---

  // The integer conversion behind the helpers: an integer unchanged, a
  // boolean 1/0, a real cut toward zero, a text read as a decimal integer
  // with optional sign and surrounding blanks. Any other text ("", "1.5",
  // "0x10", "abc"), a non-finite or out-of-range real and integers beyond
  // 64 bits throw ValueError; null throws TypeError.
  static std::int64_t toInt(const Value& val);
  // The conversion, or 0 when it fails for any reason. Logs nothing.
  static std::int64_t safeInt(const Value& val);
  // null -> def; a false value (false, 0, 0.0, "") -> 0; else the
  // conversion, or def when it throws ValueError.
  static std::int64_t intVal(const Value& val, std::int64_t def);
  // Like intVal for d[key], with def for a missing key; a stored null is 0.
  template <class Map>
  static std::int64_t dictIntVal(const Map& d, const std::string& key, std::int64_t def) {
    const auto it = d.find(key);
    if (it == d.end()) return def;
    const Value& v = it->second;
    if (!v.truthy()) return 0;
    try {
      return toInt(v);
    } catch (const ValueError&) {
      return def;
    }
  }

  // --- Text conversion ---
  // Text is UTF-8 bytes in std::string. saveEncode hands text over as bytes:
  // the bytes are already UTF-8, so it returns its argument unchanged.
  // saveDecode turns bytes into text: every ill-formed UTF-8 sequence becomes
  // U+FFFD. Neither ever fails; a Value that is not text passes unchanged.
  static std::string saveEncode(const std::string& uc) {
    return uc;
  }
  static std::string saveEncode(std::string_view uc) {
    return std::string(uc);
  }
  static std::string saveEncode(const char* uc) {
    return uc;
  }
  static Value saveEncode(const Value& uc) {
    return uc;
  }
  static std::string saveDecode(const std::string& s) {
    return saveDecode(std::string_view(s));
  }
  static std::string saveDecode(std::string_view s);
  static std::string saveDecode(const char* s) {
    return saveDecode(std::string_view(s));
  }
  static Value saveDecode(const Value& s);

  // Encoding names of standard input and output: the code set of the locale
  // taken from the environment (LC_ALL, LC_CTYPE, LANG), e.g. "UTF-8", read
  // through streamEncoding.
  static std::string encodingIn();
  static std::string encodingOut();
  // The stream encoding for a locale's code set: "UTF-8" for a name of
  // plain ASCII (the C and POSIX locales, "ANSI_X3.4-1968"), any other code
  // set as it is.
  static std::string streamEncoding(std::string_view codeset);

  // --- Paths, accounts, command templates (paths.cpp, accounts.cpp, commands.cpp) ---
  // These may run on any thread: the settings they need come from snapshot().

  // `path` in resolved form (fs::realpath, fs.h) when it lies inside the
  // resolved `base`, comparing whole components; otherwise logs the WARNING
  // "Attempted file access outside of ..." and throws OsError("File not in
  // base directory").
  static std::string jail(const std::string& base, const std::string& path);
  // Copies the directory tree `src` into `dst` (created when missing, merged
  // into when present), following symbolic links, with each file's times and
  // permission bits. Failures of single entries are collected and thrown
  // together at the end as CopyError (paths.h); failing to list `src` or to
  // create `dst` throws that OsError at once.
  // With `within` (a directory at or above `dst`), every target is reached
  // below it without following any symbolic link, the last component of
  // each target included: a link planted in the destination fails that
  // entry (ELOOP) instead of leading the copy elsewhere.
  static void copytree(const std::string& src, const std::string& dst,
                       const std::string& within = {});
  // One harmless file-name component made of `name`: its last "/"-component,
  // every match of fileFilter replaced by "_", "." and ".." made "_" and "__",
  // and "none" for a name that is empty or blank, or for a Value that is no
  // text. Never throws.
  static std::string file(const std::string& name);
  static std::string file(const char* name) {
    return file(std::string(name ? name : ""));
  }
  static std::string file(const Value& name);

  // Replaces the placeholders (advanced.varMatch, group 1 the name) in `var`
  // from `vars`, in at most advanced.varExpandRecursion passes; only values
  // marked CmdVar::fromConfig are scanned again by a later pass. Unknown names
  // stay as written. Template and values keep their bytes, valid UTF-8 or
  // not. A pattern without group 1 throws RegexError once it matches.
  static std::string expand(const std::string& var, const CmdVars& vars);
  // Splits the template `cmdStr` (line feeds count as blanks) with
  // splitCommand, then expands every argument. Throws ValueError for a
  // template that does not split.
  static std::vector<std::string> buildCmd(const std::string& cmdStr, const CmdVars& vars = {});

  // Compiled varMatch and fileFilter, made on first use from the settings of
  // that moment and kept for the life of the process (a reload does not
  // change them). Safe against concurrent first use.
  static std::atomic<std::shared_ptr<const Regex>> _reExpand;
  static std::atomic<std::shared_ptr<const Regex>> _reFile;

  // --- Regular expressions and error reports ---

  // Compiles an expression from configuration or the panel; never throws
  // for a bad one. On failure it warns "Failed to compile expression <name>:
  // <engine's description>" (through `server`'s log when given, else the
  // daemon log) and returns Regex::never(). An absent expression (null
  // Value, non-text Value, null pointer) fails the same way.
  static Regex safeReCompile(std::string_view exp, std::string_view name = {},
                             ServerLog* server = nullptr, unsigned flags = 0);
  static Regex safeReCompile(const std::string& exp, std::string_view name = {},
                             ServerLog* server = nullptr, unsigned flags = 0) {
    return safeReCompile(std::string_view(exp), name, server, flags);
  }
  static Regex safeReCompile(const char* exp, std::string_view name = {},
                             ServerLog* server = nullptr, unsigned flags = 0);
  static Regex safeReCompile(const Value& exp, std::string_view name = {},
                             ServerLog* server = nullptr, unsigned flags = 0);

  // Call inside a catch block: logs three ERROR lines, "An Exception
  // occurred: " with the exception's type, message and (for kv::Error) the
  // stack where it was made; "Full call stack: " with the caller's stack;
  // and "Please report this error to <bugContact>!". Never throws; safe from
  // any thread.
  static void bug() noexcept;

  // A server's system account: names from userFormat/groupFormat, ids from
  // the system's databases (-1 for a name they do not know).
  struct ServerAccount {
    std::string user;
    std::string group;
    long uid = -1;
    long gid = -1;
  };
  // (user, group) of server `svId` (its text form replaces "{ID}"; in the
  // group name "{USER}" then becomes the user name). Plain text work.
  static std::pair<std::string, std::string> getUsrGrp(const Value& svId);
  // The names plus the ids of that user and of the group named by the
  // template (not the user's primary group).
  static ServerAccount getUidGid(const Value& svId);
  // True when both ids exist and are above 0 (root never is a server account).
  static bool serverUserExists(const Value& svId);
  // Despite its name, sets only the permission bits of `path` (following
  // links): 0770 in multi-user mode, 0775 otherwise, special bits cleared.
  // Owner and group stay; `uid` and `gid` are accepted and not used. Throws
  // OsError.
  static void chown(const std::string& path, long uid, long gid);

  // Runs `command` to its end without a shell (cmdtemplate.cpp): stdin from
  // /dev/null, stdout and stderr read together, environment `env`, working
  // directory `myCwd` (the daemon's own when absent). In multi-user mode a
  // given `server` runs it under its own account: the command goes behind
  // Global::ua->runCmd(server, myCwd), and the user agent enters `myCwd`.
  // Logs at DEBUG "[Command] %s" and "[Command] Output: %s" when there was
  // output, WARN "[Command] Error: %s" for anything on stderr. Returns the
  // exit status, or the negated signal number. Throws OsError when the
  // command cannot be started (or, in multi-user mode, when the user agent
  // refuses it). Blocks: not for the main loop. The command is a ChildGroup:
  // it dies with the daemon, and the daemon's shut-down ends it.
  static int logCmd(const std::vector<std::string>& command,
                    const std::optional<std::string>& myCwd = std::nullopt,
                    const UaServer* server = nullptr);
};

}  // namespace kv
