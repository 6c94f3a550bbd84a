// KestrovaneDaemon::setup: everything a start prepares while it still has the
// starting account's rights (normally root), in this order:
//   mask 007 and the base directory as working directory; the required
//   directories; owners and modes of the tree, the main configuration file,
//   the scripts file and a local database file; in multi-user mode the user
//   agent's directory and files; logging and the start-up warnings; the
//   control socket, the FTP server and the user agent client.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/errors.h"
#include "base/fs.h"
#include "base/globals.h"
#include "base/logging/logging.h"
#include "core/control_server.h"
#include "core/kestrovane.h"
#include "core/kestrovane_logsetup.h"
#include "core/kestrovane_perms.h"
#include "core/startup_exit.h"
#include "core/startup_paths.h"
#include "core/useragentconf.h"
#include "services/ftpd/server.h"
#include "services/useragentclient.h"

namespace kv {

void KestrovaneDaemon::setup() {
  // Nothing the daemon creates from now on is open to others.
  ::umask(007);
  if (::chdir(baseDir.c_str()) != 0) {
    err_ << "Cannot change working directory: " << OsError::fromErrno(errno, baseDir).what()
         << std::endl;
    throw StartupExit{1};
  }
  chmod(baseDir, 0751, out_, err_);

  for (const std::string* dir : {&daemonDir, &dataDir, &serversDir}) {
    if (fs::exists(*dir)) continue;
    try {
      fs::makedirs(*dir, 0777, true);
    } catch (const OsError& e) {
      err_ << "Unable to create required directory: " << e.what() << std::endl;
      throw StartupExit{1};
    }
  }

  chownChmod(daemonDir, uid, gid, 0500, out_, err_);

  if (Global::multiuser) {
    // The user agent program runs as root: its directory, configuration and
    // superuser script belong to root, and the daemon's group may only read
    // and run what is there.
    chownChmod(userAgentDir, 0, gid, 0750, out_, err_);
    writeUserAgentFiles();
  }

  // The data directory is the daemon's: after the privilege drop it writes
  // the database there (SQLite adds its journal beside the file). In
  // multi-user mode the group is the one of the servers' sockets.
  const int dataGid = Global::multiuser ? socketGid : gid;
  chownChmod(dataDir, uid, dataGid, 0770, out_, err_);

  chownChmod(serversDir, uid, gid, 0711, out_, err_);
  chownChmod(jarDir, uid, gid, 0755, out_, err_);
  chownChmod(Global::templatesDir, uid, gid, 0751, out_, err_);
  if (fs::exists(launcherDir)) {
    chownChmod(launcherDir, uid, gid, 0555, out_, err_);
  }

  // Root's file, but readable by the daemon's group: a reload re-reads it
  // after the privilege drop. Only a root start protects it so; started by
  // another account the file stays as its owner keeps it.
  if (::geteuid() == 0) {
    chownChmod(Global::configFile, 0, gid, 0440, out_, err_);
  }

  if (fs::exists(Global::scriptsFile)) {
    chownChmod(Global::scriptsFile, uid, gid, 0400, out_, err_);
  }

  if (Global::dbString.rfind("sqlite", 0) == 0) {
    // The database file belongs to the daemon account as well: it is
    // written after the privilege drop. A missing file is not made here:
    // the panel owns the schema, and an empty file would only turn the
    // start's clear "does not exist" into a missing table.
    const std::string db = fs::join(dataDir, Global::dbString.substr(7));
    if (fs::exists(db)) {
      chownChmod(db, uid, dataGid, 0660, out_, err_);
    }
  }

  LogSetup ls;
  ls.logLevel = logLevel;
  ls.logSync = logSync;
  ls.noDaemon = noDaemon;
  ls.logSyslog = logSyslog;
  ls.logFacility = logFacility;
  ls.logFile = Global::isFtp ? ftpLogFile : logFile;
  ls.logSize = logSize;
  ls.logCount = logCount;
  ls.uid = uid;
  ls.gid = gid;
  setupLogging(ls, out_, err_);
  logBanner(Global::isFtp);
  rootWarnings(uid, gid, noDaemon, out_);

  if (!Global::isFtp) {
    server = ControlServer::setupTcpServer();
    if (!server) {
      err_ << "Failed to start TCP server" << std::endl;
      throw StartupExit{1};
    }
  } else {
    server.reset();
  }

  passwordWarnings(Global::password, Global::ip, noDaemon, out_);

  Global::ftpExternalIp = ftpExternalIp;
  Global::ftpPort = ftpPort;
  if (ftpEnabled && (!Global::ftpSeparate || Global::isFtp)) makeFtpServer();

  if (Global::multiuser) {
    struct stat st;
    if (::stat(userAgentPath.c_str(), &st) != 0) {
      error("Unable to locate useragent %s", OsError::fromErrno(errno, userAgentPath).what());
      err_ << "Useragent program not found, this is required to run in multiuser mode" << std::endl;
      throw StartupExit{1};
    }
    makeUserAgent();
  }
  Global::publish();
}

// Before any worker thread starts: Global::ua is never replaced afterwards.
void KestrovaneDaemon::makeUserAgent() {
  Global::ua = std::make_shared<UserAgentClient>(userAgentPath, userAgentCp, userAgentCpOpts,
                                                 userAgentDirCpOpts, userAgentUnzip,
                                                 userAgentUnzipOpts, userAgentUnzipRe);
}

void KestrovaneDaemon::writeUserAgentFiles() {
  userAgentConf = userAgentPath + ".conf";
  Global::uaId = readUserAgentId(userAgentConf);
  if (Global::uaId.size() < 20) Global::uaId = newUserAgentId();

  UserAgentConfValues v;
  v.user = user;
  v.group = group;
  v.minUid = userAgentMinUid;
  v.minGid = userAgentMinGid;
  v.userFormat = Global::userFormat;
  v.groupFormat = Global::groupFormat;
  v.serversDir = serversDir;
  v.conf = Global::configFile;
  v.addUser = Global::addUser;
  v.addGroup = Global::addGroup;
  v.delUser = Global::delUser;
  v.delGroup = Global::delGroup;
  v.allowSymlinks = Global::allowSymlinks;
  v.skipIntegrityCheck = Global::skipIntegrityCheck;
  v.superuserPrepare = userAgentSuperuserPrepare;
  v.prepare = userAgentPrepare;
  v.quotaEnabled = Global::quotaEnabled;
  v.setUserQuota = Global::setUserQuota;
  v.dockerEnabled = Global::docker.enabled;
  v.docker = Global::docker.docker;
  v.dockerUser = Global::docker.user;
  v.dockerGroup = Global::docker.group;
  v.uaid = Global::uaId;
  try {
    writeUserAgentConf(userAgentConf, userAgentConfText(v));
  } catch (const OsError&) {
    out_ << "Failed to open \"" << userAgentConf
         << "\" for writing, please make sure the daemon is started by the root user" << std::endl;
    throw StartupExit{1};
  }
  chownChmod(userAgentConf, 0, 0, 0400, out_, err_);
  if (!userAgentSuperuserPrepare.empty()) {
    chownChmod(userAgentSuperuserPrepare, 0, 0, 0500, out_, err_);
  }
  if (!userAgentPrepare.empty()) {
    chownChmod(userAgentPrepare, uid, gid, 0505, out_, err_);
  }
}

void KestrovaneDaemon::makeFtpServer() {
  FtpServerArgs a;
  a.serverPath = serversDir;
  a.ip = ftpIp;
  a.externalIp = ftpExternalIp;
  a.port = ftpPort;
  a.natIp = ftpNatIp;
  a.pasvPorts = ftpPasvPorts;
  a.logLevel = ftpLogLevel;
  a.throttle = ftpThrottle;
  a.ftps = ftps;
  a.certfile = ftpsCertfile;
  a.keyfile = ftpsKeyfile;
  a.force = ftpsForce;
  a.compat = ftpsCompatMode;
  a.requireResume = ftpsRequireResume;
  try {
    Global::ftpd = std::make_shared<KestrovaneFTPServer>(a);
  } catch (const FtpStartFailed& f) {
    // The lines are logged: the start-up ends here.
    throw StartupExit{f.status};
  }
}

}  // namespace kv
