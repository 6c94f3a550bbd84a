#pragma once
// KestrovaneDaemon: the daemon process object, one per process (kept in
// Global::kestrovane). Its constructor turns the command line and the main
// configuration file kestrovane.conf into the values the start-up needs:
//
//   command line            action, logLevel, noDaemon, noStart,
//                           Global::configFile, Global::isFtp
//   [kestrovane] accounts   uid, gid, user, group, homeDir, socketGid, baseDir
//   [kestrovane] dirs/logs  daemonDir ... logFile, Global::id, log settings
//   [useragent] [launcher]  the user agent program and the launcher
//   [system] (start-only)   Global::multiuser, account and quota commands
//   loadConfig              everything a reload may change (Global, advanced,
//                           docker)
//   [ftp] (start-only)      the FTP server values; then Global::env
//
// Keys read by the constructor keep their values for the life of the process;
// loadConfig runs again on every reload and, for each key, uses the setting's
// current value as the default, so a key removed from the file keeps its last
// value (allowedIps and externalIp excepted).
//
// Fatal start-up errors write their message and throw StartupExit with the
// exit status (1, or 2 for an option error, 0 after the help); the entry
// point returns that status from main.

#include <sys/types.h>

#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/globals.h"
#include "base/unique_fd.h"

namespace kv {

class KvConfigParser;

class KestrovaneDaemon {
 public:
  // Parses `argv` (argv[0] names the program), finds and reads the main
  // configuration file and fills the members and Global. Messages go to `out`
  // and `err` (standard output and error of the process).
  explicit KestrovaneDaemon(const std::vector<std::string>& argv, std::ostream& out = std::cout,
                            std::ostream& err = std::cerr);

  KestrovaneDaemon(const KestrovaneDaemon&) = delete;
  KestrovaneDaemon& operator=(const KestrovaneDaemon&) = delete;

  // Reads every key that a reload may change from `cfg` into Global,
  // Global::advanced and Global::docker. All values are read and checked
  // first and then applied together, so an error leaves the settings as they
  // were. Main thread only.
  void loadConfig(const KvConfigParser& cfg);

  // Stores environment variable `name` in Global::env: its value when it is
  // set (also when empty), else `def`.
  void saveEnv(const std::string& name, const std::string& def);

  // --- command line ---
  std::string action;
  int logLevel = 10;
  bool noDaemon = false;
  bool noStart = false;

  // --- accounts and base directory ---
  int uid = -1;
  int gid = -1;
  std::string user;
  std::string group;
  std::string homeDir;
  int socketGid = -1;
  std::string baseDir;

  // --- directories, identity and logging ---
  std::string daemonDir;
  std::string dataDir;
  std::string jarDir;
  std::string serversDir;
  std::string pidFile;
  std::string logFile;
  int logCount = 9;
  std::int64_t logSize = 20971520;
  bool logSyslog = false;
  std::string logFacility = "daemon";
  bool logSync = true;
  int autostartDelay = 750;
  std::string startupServerUpdate;

  // --- user agent and launcher ---
  std::string userAgentDir;
  std::string userAgentFile;
  int userAgentMinUid = 100;
  int userAgentMinGid = 100;
  std::string userAgentSuperuserPrepare;
  std::string userAgentPrepare;
  std::string userAgentCp = "/bin/cp";
  std::string userAgentCpOpts = "--preserve=mode,timestamps --";
  std::string userAgentDirCpOpts = "-r --preserve=mode,timestamps --";
  std::string userAgentUnzip = "/usr/bin/unzip";
  std::string userAgentUnzipOpts = "-qql";
  std::string userAgentUnzipRe = "^(?:\\s+[^\\s]+){3}\\s+(.*)$";
  std::string userAgentPath;  // the program the user agent client runs
  std::string launcherDir;
  std::string launcherFile;

  // --- FTP server ---
  bool ftpEnabled = true;
  std::string ftpIp;
  std::string ftpExternalIp;
  int ftpPort = 21;
  std::string ftpNatIp;
  std::string ftpPasvPorts;
  std::string ftpLogLevel = "full";
  std::string ftpPidFile;
  std::string ftpLogFile;
  std::pair<int, int> ftpThrottle{0, 0};  // KiB/s received, sent; 0: no limit
  bool ftps = false;
  std::string ftpsCertfile;
  std::string ftpsKeyfile;
  bool ftpsForce = false;
  bool ftpsCompatMode = false;
  bool ftpsRequireResume = true;

  // ------------------------------------------------------------------------
  // Actions and the start sequence (kestrovane_actions.cpp,
  // kestrovane_setup.cpp). Every action ends the process through
  // StartupExit where it refuses or fails, after writing its message.

  // Runs the operation named by `action`.
  void runAction();

  // start: running check, setup, privilege drop and detaching, pid file,
  // core. With doStart false (set_permissions) it ends after setup.
  void start(bool doStart = true);
  void set_permissions();
  void start_ftp();
  void stop();
  void stop_ftp();
  void restart();
  void restart_ftp();
  // Stops the daemon (ftp false) or the FTP server process named by its
  // pid file and waits for its end.
  void shutdown(bool ftp);

  // Umask, working directory, the directory tree with owners and modes,
  // the user agent files, logging and warnings, the control socket, the FTP
  // server and the user agent client.
  void setup();
  void changeUser();
  void detachContext();
  void closeStdStreams();
  void checkDaemonize();
  // Writes the pid file and registers its removal at exit.
  void updatePidFile(bool ftp = false);
  void delPidFile(bool ftp = false);
  // The pid recorded in the pid file when that process is this program and
  // alive.
  std::optional<pid_t> checkRunning(bool ftp = false);
  // Creates the core (Global::daemon).
  void initDaemon();

  std::string userAgentConf;  // the user agent's configuration file (multi-user)
  UniqueFd server;            // the bound control socket (daemon process)

 private:
  void writeUserAgentFiles();
  // Multi-user mode: the user agent client from userAgentPath and the copy
  // and unzip settings, into Global::ua (daemon and FTP processes alike).
  void makeUserAgent();
  void makeFtpServer();
  // The first steps of both starts: refuses to start beside a running daemon
  // (ftp: FTP server) of the same pid file, then sets the files up.
  void beginStart(bool ftp);

  void readAccounts(const KvConfigParser& cfg);
  void readDirectories(const KvConfigParser& cfg);
  void readUserAgent(const KvConfigParser& cfg);
  void readSystem(const KvConfigParser& cfg);
  void readFtp(const KvConfigParser& cfg);

  std::ostream& out_;
  std::ostream& err_;
};

}  // namespace kv
