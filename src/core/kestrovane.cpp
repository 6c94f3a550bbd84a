// KestrovaneDaemon: command line, the search and strict read of the main
// configuration file, and the keys read once per process.

#include "core/kestrovane.h"

#include <cstdlib>

#include "base/errors.h"
#include "base/fs.h"
#include "base/kvconfigparser.h"
#include "base/launchmark.h"
#include "base/logging/logging.h"
#include "core/kestrovane_cmdline.h"
#include "core/kestrovane_keys.h"
#include "core/startup_exit.h"
#include "core/startup_paths.h"

namespace kv {
namespace {

// Section passed to each lookup in readAccounts and readDirectories. The text of the missing-user
// message spells the same name out by hand, so the two have to change together.
constexpr const char* kMain = "kestrovane";

// The bare-text console log of the load: until the constructor ends, log
// lines appear on standard error as their message alone. Whatever happens,
// the handlers are removed again when the constructor is left.
class LoadConsoleLog {
 public:
  LoadConsoleLog() {
    logging::BasicConfig bc;
    bc.format = "%(message)s";
    logging::basicConfig(bc);
  }
  // On a normal load this runs after the constructor has already cleared the handlers itself, so a
  // handler installed anywhere inside the constructor would not survive it. On a StartupExit it is
  // the only clearing.
  ~LoadConsoleLog() { logging::logger().clearHandlers(); }
  // A copy would clear the handlers when it died, while the original was still meant to keep the
  // console log alive.
  LoadConsoleLog(const LoadConsoleLog&) = delete;
  LoadConsoleLog& operator=(const LoadConsoleLog&) = delete;
};

}  // namespace

// The steps depend on each other. The command line names the file to search for, readAccounts sets
// baseDir, and the later readers resolve their paths against it. Every fatal case throws
// StartupExit instead of exiting, so locals such as the console log are unwound; the daemon object
// then never exists and its destructor does not run.
KestrovaneDaemon::KestrovaneDaemon(const std::vector<std::string>& argv, std::ostream& out,
                                   std::ostream& err)
    : out_(out), err_(err) {
  // Command line.
  CommandLineResult parsed = parseCommandLine(argv);
  // No command line in the result means the parser has already settled the outcome. Its texts go
  // to the matching streams and its status is passed on unchanged, before logging or configuration
  // is touched.
  if (!parsed.cmdline) {
    out_ << parsed.out << std::flush;
    err_ << parsed.err << std::flush;
    throw StartupExit{parsed.exitStatus};
  }
  const CommandLine& cl = *parsed.cmdline;
  Global::configFile = cl.configFile;
  logLevel = cl.logLevel;
  noDaemon = cl.noDaemon;
  noStart = cl.noStart;
  action = cl.action;
  Global::isFtp = cl.isFtp;

  // Declared only after the command line was accepted, and before the first code that may log
  // about the configuration.
  LoadConsoleLog consoleLog;

  // Search: the program directory, its parent, the current directory.
  ConfigSearch search = findConfigFile(Global::configFile, programDirectory(), fs::getcwd());
  if (!search.found) {
    err_ << "Configuration file not found: " << Global::configFile
         << ", tried: " << quotedList(search.candidates) << "\n"
         << std::flush;
    throw StartupExit{1};
  }
  // From here on the global holds the path that was found, no longer the name asked for. The
  // message above needs the old value, while readStrict and the error in readAccounts use the new
  // one.
  Global::configFile = *search.found;
  out_ << "Loading configuration from " << Global::configFile << "\n" << std::flush;

  // Strict read: a malformed file stops the daemon; a path that exists but
  // cannot be opened leaves the configuration empty (the user check stops it).
  KvConfigParser cfg;
  try {
    cfgkeys::readStrict(cfg, Global::configFile);
  } catch (const ConfigError& e) {
    out_ << "Failed to load main configuration: " << e.what() << "\n" << std::flush;
    throw StartupExit{1};
  } catch (const OsError& e) {
    out_ << "Failed to load main configuration: " << e.what() << "\n" << std::flush;
    throw StartupExit{1};
  }

  // Has to come first: it sets homeDir and from that baseDir, without which the path keys in the
  // calls below have nothing to resolve against.
  readAccounts(cfg);
  readDirectories(cfg);
  readUserAgent(cfg);
  readSystem(cfg);
  loadConfig(cfg);
  readFtp(cfg);

  // End of the load's console output; set-up installs the real handlers.
  logging::logger().clearHandlers();

  // Starts from an empty map, so at this point only the two locale variables saved below are in
  // it, not the daemon's whole environment.
  Global::env = {};
  // A daemon started from inside a game server's session would hand that
  // server's launch mark to every child it starts: only a launch gives it.
  ::unsetenv(kLaunchMarkEnv);
  saveEnv("LANG", "en_US.UTF-8");
  saveEnv("LC_CTYPE", "en_US.UTF-8");
  // Stays last, because values assigned to Global by the readers and by saveEnv must be in place
  // before they are published. A load that throws earlier never reaches it.
  Global::publish();
}

// The default applies only to an unset variable. With LANG unset the map gets "en_US.UTF-8"; with
// LANG set to an empty string it gets that empty string.
void KestrovaneDaemon::saveEnv(const std::string& name, const std::string& def) {
  const char* v = std::getenv(name.c_str());
  Global::env[name] = v ? std::string(v) : def;
}

void KestrovaneDaemon::readAccounts(const KvConfigParser& cfg) {
  std::optional<std::string> userText = cfgkeys::text(cfg, kMain, "user");
  if (!userText || userText->empty()) {
    out_ << "Failed to load \"" << Global::configFile
         << "\": No \"user\" setting in the [kestrovane] section\n"
         << "Pease check that you are running Kestrovane as root or as a user that has access to "
            "the config file\n"
         << std::flush;
    throw StartupExit{1};
  }
  AccountRecord acc = getUidGid(*userText, err_);
  uid = acc.uid;
  gid = acc.gid;
  user = acc.user;
  group = acc.group;

  // The home directory belongs to the configured user's uid, not to whoever started the daemon.
  // With the fallback, a relative baseDir depends on the directory the daemon was started from.
  homeDir = homeDirOf(uid);
  if (homeDir.empty()) {
    homeDir = fs::getcwd();
    out_ << "Failed to detect home directory, using \"" << homeDir << "\"\n" << std::flush;
  }

  std::string web = cfgkeys::text(cfg, kMain, "webUser", *userText);
  // The lookup's default covers a missing key; this covers a key that is present but empty. Either
  // way the daemon's own user is taken, and only the gid of the result is kept.
  if (web.empty()) web = *userText;
  socketGid = getUidGid(web, err_).gid;

  baseDir = cfgDir(homeDir, cfgkeys::text(cfg, kMain, "baseDir", "kestrovane"), out_);
  // The directory is required, not created.
  if (!fs::exists(baseDir)) {
    err_ << "Kestrovane base directory doesn't exist.\nPlease create the following directory and "
            "restart the daemon:\n"
         << baseDir << "\n"
         << std::flush;
    throw StartupExit{1};
  }
}

void KestrovaneDaemon::readDirectories(const KvConfigParser& cfg) {
  // Defaults pass through cfgDir just like configured values, so "bin" is also taken relative to
  // baseDir.
  auto path = [&](const char* key, const std::string& def) {
    return cfgDir(baseDir, cfgkeys::text(cfg, kMain, key, def), out_);
  };
  daemonDir = path("daemonDir", "bin");
  dataDir = path("dataDir", "data");
  jarDir = path("jarDir", "jar");
  serversDir = path("serversDir", "servers");
  // The current global serves as the default, so a missing key keeps that value, though it is
  // still resolved against baseDir.
  Global::templatesDir = path("templatesDir", Global::templatesDir);
  pidFile = path("pidFile", "kestrovane.pid");
  logFile = path("logFile", "kestrovane.log");
  // Published with the rest at the end of the load, for the lower layers.
  Global::baseDir = baseDir;
  Global::daemonDir = daemonDir;
  Global::jarDir = jarDir;
  Global::serversDir = serversDir;

  std::int64_t id = cfgkeys::integer64(cfg, kMain, "id", Global::id);
  // The check is made on the 64-bit value, before the narrowing below. An id of 4294967297 is
  // refused here, whereas cast to a 32-bit int first it would typically become 1 and pass.
  if (id < 1 || id > 65535) {
    err_ << "Invalid daemon ID \"" << id << "\". Daemon ID needs to be between 1 and 65535.\n"
         << std::flush;
    throw StartupExit{1};
  }
  Global::id = static_cast<int>(id);

  logCount = cfgkeys::integer(cfg, kMain, "logCount", 9);
  logSize = cfgkeys::integer64(cfg, kMain, "logSize", 20971520);
  logSyslog = cfgkeys::boolean(cfg, kMain, "logSyslog", false);
  logFacility = cfgkeys::text(cfg, kMain, "logFacility", "daemon");
  logSync = cfgkeys::boolean(cfg, kMain, "logSync", true);
  autostartDelay = cfgkeys::integer(cfg, kMain, "autostartDelay", 750);
  startupServerUpdate = cfgkeys::text(cfg, kMain, "startupServerUpdate", "");

  Global::allowSymlinks = cfgkeys::boolean(cfg, kMain, "allowSymlinks", Global::allowSymlinks);
  Global::skipIntegrityCheck =
      cfgkeys::boolean(cfg, kMain, "skipIntegrityCheck", Global::skipIntegrityCheck);
}

void KestrovaneDaemon::readUserAgent(const KvConfigParser& cfg) {
  constexpr const char* ua = "useragent";
  userAgentDir = cfgDir(baseDir, cfgkeys::text(cfg, ua, "userAgentDir", "bin"), out_);
  userAgentFile = cfgDir(userAgentDir, cfgkeys::text(cfg, ua, "userAgentFile", "useragent"), out_);
  userAgentMinUid = cfgkeys::integer(cfg, ua, "userAgentMinUid", 100);
  userAgentMinGid = cfgkeys::integer(cfg, ua, "userAgentMinGid", 100);
  userAgentSuperuserPrepare = cfgkeys::text(cfg, ua, "userAgentSuperuserPrepare", "");
  userAgentPrepare = cfgkeys::text(cfg, ua, "userAgentPrepare", "");
  // For this key and the five after it the member's existing value is the default, so a missing
  // key changes nothing.
  userAgentCp = cfgkeys::text(cfg, ua, "userAgentCp", userAgentCp);
  userAgentCpOpts = cfgkeys::text(cfg, ua, "userAgentCpOpts", userAgentCpOpts);
  userAgentDirCpOpts = cfgkeys::text(cfg, ua, "userAgentDirCpOpts", userAgentDirCpOpts);
  userAgentUnzip = cfgkeys::text(cfg, ua, "userAgentUnzip", userAgentUnzip);
  userAgentUnzipOpts = cfgkeys::text(cfg, ua, "userAgentUnzipOpts", userAgentUnzipOpts);
  userAgentUnzipRe = cfgkeys::text(cfg, ua, "userAgentUnzipRe", userAgentUnzipRe);

  // The preparation scripts count only when something exists at the plain
  // join (no "~" expansion, no normalisation).
  if (!userAgentSuperuserPrepare.empty()) {
    // This script is looked up in userAgentDir, the other one below in baseDir. Afterwards each
    // setting is either the joined path of something that existed during the load or empty, so
    // later code need only test for empty.
    std::string p = fs::join(userAgentDir, userAgentSuperuserPrepare);
    userAgentSuperuserPrepare = fs::exists(p) ? p : "";
  }
  if (!userAgentPrepare.empty()) {
    std::string p = fs::join(baseDir, userAgentPrepare);
    userAgentPrepare = fs::exists(p) ? p : "";
  }

  try {
    userAgentPath = fs::abspath(fs::join(userAgentDir, userAgentFile), fs::LeadingSlashes::One);
  } catch (const OsError& e) {
    out_ << "Error determining useragent path: " << e.what() << "\n" << std::flush;
    // Not fatal: the load goes on with an empty path. For the launcher below, a failure skips the
    // assignment and leaves Global::launcher as it was.
    userAgentPath.clear();
  }

  constexpr const char* la = "launcher";
  launcherDir = cfgDir(baseDir, cfgkeys::text(cfg, la, "launcherDir", "launcher"), out_);
  launcherFile = cfgDir(launcherDir, cfgkeys::text(cfg, la, "launcherFile", "launcher"), out_);
  try {
    Global::launcher = fs::abspath(fs::join(launcherDir, launcherFile), fs::LeadingSlashes::One);
  } catch (const OsError& e) {
    out_ << "Error determining launcher path: " << e.what() << "\n" << std::flush;
  }
}

// Each key falls back to the value Global already holds. Only quotaCheckScript is treated as a
// path; the user, group and quota commands are kept as plain text.
void KestrovaneDaemon::readSystem(const KvConfigParser& cfg) {
  constexpr const char* sys = "system";
  Global::multiuser = cfgkeys::boolean(cfg, sys, "multiuser", Global::multiuser);
  Global::addUser = cfgkeys::text(cfg, sys, "addUser", Global::addUser);
  Global::addGroup = cfgkeys::text(cfg, sys, "addGroup", Global::addGroup);
  Global::delUser = cfgkeys::text(cfg, sys, "delUser", Global::delUser);
  Global::delGroup = cfgkeys::text(cfg, sys, "delGroup", Global::delGroup);
  Global::quotaEnabled = cfgkeys::boolean(cfg, sys, "enableQuota", Global::quotaEnabled);
  Global::setUserQuota = cfgkeys::text(cfg, sys, "setUserQuota", Global::setUserQuota);
  Global::quotaCheckScript =
      cfgDir(baseDir, cfgkeys::text(cfg, sys, "quotaCheckScript", Global::quotaCheckScript), out_);
}

void KestrovaneDaemon::readFtp(const KvConfigParser& cfg) {
  constexpr const char* ftp = "ftp";
  auto path = [&](const char* key, const std::string& def) {
    return cfgDir(baseDir, cfgkeys::text(cfg, ftp, key, def), out_);
  };
  // Turning FTP off does not shorten the read: the remaining keys are still looked up and stored.
  ftpEnabled = cfgkeys::boolean(cfg, ftp, "enabled", true);
  ftpIp = cfgkeys::text(cfg, ftp, "ftpIp", Global::ip);
  ftpExternalIp =
      cfgkeys::text(cfg, ftp, "ftpExternalIp", ftpIp == "0.0.0.0" ? Global::externalIp : ftpIp);
  ftpPort = cfgkeys::integer(cfg, ftp, "ftpPort", 21);
  ftpNatIp = cfgkeys::text(cfg, ftp, "ftpNatIp", "");
  ftpPasvPorts = cfgkeys::text(cfg, ftp, "ftpPasvPorts", "");
  ftpLogLevel = cfgkeys::text(cfg, ftp, "ftpLogLevel", "full");
  ftpPidFile = path("ftpPidFile", "kestrovane_ftp.pid");
  Global::ftpSeparate = cfgkeys::boolean(cfg, ftp, "ftpSeparate", Global::ftpSeparate);
  // The separate FTP process logs into a file of its own, so that two
  // processes never rotate the same file.
  ftpLogFile = path("ftpLogFile", "kestrovane_ftp.log");
  int in = cfgkeys::integer(cfg, ftp, "ftpThrottleIn", 0);
  int outRate = cfgkeys::integer(cfg, ftp, "ftpThrottleOut", 0);
  // The pair is ordered incoming first, then outgoing.
  ftpThrottle = {in, outRate};
  ftps = cfgkeys::boolean(cfg, ftp, "ftps", false);
  // Resolved whether or not ftps is on; this method does not test that the file exists.
  ftpsCertfile = path("ftpsCertfile", "ssl/ftps.pem");
  ftpsKeyfile = path("ftpsKeyfile", "");
  ftpsForce = cfgkeys::boolean(cfg, ftp, "ftpsForce", false);
  ftpsCompatMode = cfgkeys::boolean(cfg, ftp, "ftpsCompatMode", false);
  ftpsRequireResume = cfgkeys::boolean(cfg, ftp, "ftpsRequireResume", true);
}

}  // namespace kv
