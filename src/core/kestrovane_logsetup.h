#pragma once
// The start-up's logging set-up and its "!! " warnings.
//
// Outputs: a console handler on standard error in the foreground ("%(asctime)s
// %(levelname)s %(message)s", dates "%m.%d %H:%M:%S"), and exactly one
// lasting output: the system log ("%(levelname)-8s %(message)s") or the
// size-rotated log file ("%(asctime)-12s %(levelname)-8s %(message)s").
//
// The log file is created when missing and handed to the daemon account
// (owner uid:gid, mode 0660) before the first line is written, so that the
// daemon can still write and rotate it after the privilege drop.
//
// Warnings are written to `out` (unless in the foreground, where the console
// handler shows them) and logged at WARNING.

#include <iostream>
#include <string>

namespace kv {

struct LogSetup {
  int logLevel = 10;
  bool logSync = true;
  bool noDaemon = false;
  bool logSyslog = false;
  std::string logFacility = "daemon";
  std::string logFile;  // the file of this process (daemon or FTP server)
  long long logSize = 20971520;
  int logCount = 9;
  int uid = -1;
  int gid = -1;
};

// Configures the root logger. A failure to set up the lasting output writes
// "Failed to initialize logging: %s" to `err` and throws StartupExit{1}.
// Owner and mode warnings of the log file go to `out`.
void setupLogging(const LogSetup& s, std::ostream& out = std::cout, std::ostream& err = std::cerr);

// INFO "Kestrovane %s%s starting" and DEBUG "Build %s".
void logBanner(bool isFtp);

// The two "running as root" warnings when uid or gid is 0.
void rootWarnings(int uid, int gid, bool noDaemon, std::ostream& out = std::cout);

// The default-password warnings when `password` is the built-in default;
// the "publicly accessible" pair unless `ip` is "127.0.0.1" or "localhost".
void passwordWarnings(const std::string& password, const std::string& ip, bool noDaemon,
                      std::ostream& out = std::cout);

}  // namespace kv
