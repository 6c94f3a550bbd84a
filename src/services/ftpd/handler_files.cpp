// FtpConnection: the file commands (MKD, RMD, DELE, RNFR and RNTO, SIZE,
// MDTM, MFMT, SITE) and the forbidden-file guard.
//
// The guard searches the operator's pattern (forbiddenFiles, case-blind,
// anywhere in the text) in the target of the commands that read, write,
// create, remove, rename or change the mode of a file: the resolved host
// path, or for REST and STOU the argument as typed. A host path is searched
// both as named and with its links resolved, so that a link to a forbidden
// file is refused too. The links are resolved by the file system of the
// login: on the host in single-user mode, by the user agent as the server's
// account in multi-user mode (the service's own account may not be able to
// search the server's directory); a resolution that fails is answered as a
// failed command ("550 <reason>."). A match gets "550 Permission denied (file
// type access restricted)" and nothing else happens. The pattern is the one of
// the connection's start, compiled once per text for all connections.

#include <ctime>
#include <optional>

#include "base/errors.h"
#include "base/fs.h"
#include "base/globals.h"
#include "base/paths.h"
#include "base/pattern_cache.h"
#include "base/regex.h"
#include "services/ftpd/connection.h"
#include "services/ftpd/server.h"

namespace kv {

namespace {

PatternSlot& forbiddenPattern() {
  static PatternSlot slot("forbiddenFiles", Regex::IGNORECASE);
  return slot;
}

std::string upperWord(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// YYYYMMDDHHMMSS of a UTC time.
std::string utcStamp(std::int64_t t) {
  std::string s = ftptext::formatTimestamp(t);
  if (s.empty()) throw OsError("Can't determine file's last modification time");
  return s;
}

}  // namespace

void FtpConnection::loadGuard() {
  match_ = forbiddenPattern().get(Global::snapshot()->forbiddenFiles);
}

bool FtpConnection::checkFile(const std::string& target) {
  const auto forbidden = [&] {
    if (match_->test(target)) return true;
    // A path of the home (not REST's or STOU's argument): where it leads,
    // shown below the root as named (the root's own links resolved away).
    if (!fs_) return false;
    const std::string root = fs::normpath(fs_->root(), fs::LeadingSlashes::One);
    if (!pathWithin(root, target)) return false;
    const std::string resolved = fs_->resolved(target);
    return resolved != target && match_->test(resolved);
  };
  if (match_ && forbidden()) {
    respond("550 Permission denied (file type access restricted)");
    return false;
  }
  return true;
}

std::string FtpConnection::outsideRoot(const std::string& path) const {
  return "550 \"" + ftptext::doubleQuotes(fs_->fs2ftp(path)) +
         "\" points to a path which is outside the user's root directory.";
}

void FtpConnection::ftp_MKD(const std::string&, const std::string& path) {
  if (!checkFile(path)) return;
  fs_->mkdir(path);
  respond("257 \"" + ftptext::doubleQuotes(fs_->fs2ftp(path)) + "\" directory created.");
}

void FtpConnection::ftp_RMD(const std::string&, const std::string& path) {
  if (!checkFile(path)) return;
  if (fs_->fs2ftp(path) == "/") return respond("550 Can't remove root directory.");
  fs_->rmdir(path);
  respond("250 Directory removed.");
}

void FtpConnection::ftp_DELE(const std::string&, const std::string& path) {
  if (!checkFile(path)) return;
  fs_->remove(path);
  respond("250 File removed.");
}

void FtpConnection::ftp_RNFR(const std::string&, const std::string& path) {
  if (!checkFile(path)) return;
  if (fs_->fs2ftp(path) == "/") return respond("550 Can't rename home directory.");
  if (!fs_->lexists(path)) return respond("550 No such file or directory.");
  renameFrom_ = path;
  respond("350 Ready for destination name.");
}

void FtpConnection::ftp_RNTO(const std::string&, const std::string& path) {
  if (!checkFile(path)) return;
  if (renameFrom_.empty()) return respond("503 Bad sequence of commands: use RNFR first.");
  const std::string from = std::exchange(renameFrom_, {});
  fs_->rename(from, path);
  respond("250 Renaming ok.");
}

void FtpConnection::ftp_SIZE(const std::string&, const std::string& path) {
  if (!fs_->isfile(path))
    return respond("550 \"" + ftptext::doubleQuotes(fs_->fs2ftp(path)) + "\" is not retrievable.");
  respond("213 " + std::to_string(fs_->getsize(path)));
}

void FtpConnection::ftp_MDTM(const std::string&, const std::string& path) {
  if (!fs_->isfile(path))
    return respond("550 \"" + ftptext::doubleQuotes(fs_->fs2ftp(path)) + "\" is not retrievable.");
  respond("213 " + utcStamp(fs_->getmtime(path)));
}

void FtpConnection::ftp_MFMT(const std::string& arg, const std::string&) {
  const auto blank = arg.find(' ');
  const std::string stamp = arg.substr(0, blank);
  const std::string name = blank == std::string::npos ? std::string() : arg.substr(blank + 1);
  const auto t = ftptext::parseTimestamp(stamp);
  if (!t || name.empty()) return respond("501 Invalid time format.");
  if (ftptext::badPathBytes(name))
    return respond("501 can't decode path (server filesystem encoding is " +
                   fs::kv_getfilesystemencoding() + ")");
  const std::string path = fs_->ftp2fs(name);
  if (!fs_->validpath(path)) return respond(outsideRoot(path));
  if (!fs_->isfile(path))
    return respond("550 \"" + ftptext::doubleQuotes(fs_->fs2ftp(path)) + "\" is not retrievable.");
  fs_->utime(path, *t);
  respond("213 Modify=" + utcStamp(fs_->getmtime(path)) + "; " + fs_->fs2ftp(path));
}

void FtpConnection::ftp_SITE(const std::string& arg, const std::string&) {
  const auto blank = arg.find(' ');
  const std::string word = upperWord(arg.substr(0, blank));
  const std::string rest = blank == std::string::npos ? std::string() : arg.substr(blank + 1);
  if (word == "HELP") {
    push("214-The following SITE commands are recognized:\r\n");
    push(" CHMOD <sp> mode <sp> path (change file mode)\r\n");
    push(" HELP (show this help)\r\n");
    return respond("214 Help SITE command successful.");
  }
  if (word != "CHMOD") return respond("500 Command \"SITE " + word + "\" not understood.");
  if (!hasPerm('M')) return respond("550 Not enough privileges.");
  // Permission bits only: no set-id or sticky bit on a file of the server.
  const auto sep = rest.find(' ');
  const std::string mode = rest.substr(0, sep);
  const std::string name = sep == std::string::npos ? std::string() : rest.substr(sep + 1);
  const auto bits = ftptext::parseChmodBits(mode);
  if (!bits || name.empty()) return respond("501 Invalid SITE CHMOD format.");
  if (ftptext::badPathBytes(name))
    return respond("501 can't decode path (server filesystem encoding is " +
                   fs::kv_getfilesystemencoding() + ")");
  const std::string path = fs_->ftp2fs(name);
  if (!fs_->validpath(path)) return respond(outsideRoot(path));
  if (!checkFile(path)) return;
  fs_->chmod(path, *bits);
  respond("200 SITE CHMOD successful.");
}

}  // namespace kv
