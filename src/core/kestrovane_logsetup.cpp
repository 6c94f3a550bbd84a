#include "core/kestrovane_logsetup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <vector>

#include "base/errors.h"
#include "base/globals.h"
#include "base/logging/handlers.h"
#include "base/logging/logging.h"
#include "base/unique_fd.h"
#include "core/kestrovane_perms.h"
#include "core/startup_exit.h"

namespace kv {
namespace {

constexpr const char* kConsoleFormat = "%(asctime)s %(levelname)s %(message)s";
constexpr const char* kConsoleDates = "%m.%d %H:%M:%S";
constexpr const char* kFileFormat = "%(asctime)-12s %(levelname)-8s %(message)s";
constexpr const char* kSyslogFormat = "%(levelname)-8s %(message)s";

// Makes sure the log file exists and belongs to the daemon account before
// anything is written to it: a file first created by the logging handler
// would belong to the starting account (root), and the daemon could neither
// reopen nor rotate it after the privilege drop.
void prepareLogFile(const LogSetup& s, std::ostream& out, std::ostream& err) {
  struct stat st;
  if (::stat(s.logFile.c_str(), &st) != 0) {
    if (errno != ENOENT) throw OsError::fromErrno(errno, s.logFile);
    // O_EXCL: a dangling symbolic link at that name is not followed.
    UniqueFd fd(::open(s.logFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0660));
    if (!fd) throw OsError::fromErrno(errno, s.logFile);
  }
  chownChmod(s.logFile, s.uid, s.gid, 0660, out, err);
}

void emit(const std::vector<std::string>& texts, bool noDaemon, std::ostream& out) {
  for (const auto& t : texts) {
    if (!noDaemon) out << t << std::endl;
    warn("%s", t);
  }
}

}  // namespace

void setupLogging(const LogSetup& s, std::ostream& out, std::ostream& err) {
  logging::Logger& root = logging::getLogger();
  root.setLevel(s.logLevel);
  root.setSync(s.logSync);
  if (s.noDaemon) {
    logging::BasicConfig bc;
    bc.format = kConsoleFormat;
    bc.datefmt = kConsoleDates;
    logging::basicConfig(bc);
  }
  try {
    std::shared_ptr<logging::Handler> h;
    if (s.logSyslog) {
      debug("Logging to syslog facility %s", s.logFacility);
      h = std::make_shared<logging::SyslogHandler>(s.logFacility);
      h->setFormatter(std::make_shared<logging::Formatter>(kSyslogFormat));
    } else {
      prepareLogFile(s, out, err);
      debug("Logging to file %s", s.logFile);
      h = std::make_shared<logging::RotatingFileHandler>(
          s.logFile, logging::FileOptions{.maxBytes = s.logSize,
                                          .backupCount = s.logCount,
                                          .followSymlinks = Global::allowSymlinks});
      h->setFormatter(std::make_shared<logging::Formatter>(kFileFormat));
    }
    root.addHandler(std::move(h));
  } catch (const OsError& e) {
    err << "Failed to initialize logging: " << e.what() << std::endl;
    throw StartupExit{1};
  }
}

void logBanner(bool isFtp) {
  info("Kestrovane %s%s starting", isFtp ? "FTP server " : "", Global::version);
  debug("Build %s", Global::build);
}

void rootWarnings(int uid, int gid, bool noDaemon, std::ostream& out) {
  if (uid != 0 && gid != 0) return;
  emit({"!! With your current settings the daemon will be running as root",
        "!! Please change the user setting in your kestrovane.conf to a non-privileged user to "
        "improve security."},
       noDaemon, out);
}

void passwordWarnings(const std::string& password, const std::string& ip, bool noDaemon,
                      std::ostream& out) {
  if (password != GlobalSettings{}.password) return;
  std::vector<std::string> texts;
  if (ip != "127.0.0.1" && ip != "localhost") {
    texts = {"!! You are using the default daemon password with a non-localhost IP address.",
             "!! The daemon is potentially publicly accessible!"};
  } else {
    texts = {"!! You are using the default daemon password."};
  }
  texts.push_back(
      "!! Please change the \"password\" setting in the \"kestrovane.conf\" as well as the "
      "\"daemon_password\" setting in the \"protected/config/config.php\" of the panel");
  emit(texts, noDaemon, out);
}

}  // namespace kv
