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
//
// A name checked and then opened by name again may lead elsewhere by then
// (the server's account can swap a link in between). The transfers (RETR,
// STOR, APPE) therefore leave the resolved name to their open, which asks
// the guard about the name it resolved and opens that name with no link
// followed: a link swapped in after the check fails the open.

#include <ctime>
#include <optional>

#include "base/errors.h"
#include "base/fs.h"
#include "base/globals.h"
#include "base/pattern_cache.h"
#include "base/regex.h"
#include "services/ftpd/connection.h"
#include "services/ftpd/offloop.h"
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

bool FtpConnection::forbidden(const std::string& text) const {
  return match_ && match_->test(text);
}

bool FtpConnection::checkFile(const std::string& target) {
  if (match_ && match_->test(target)) {
    respond(kForbiddenReply);
    return false;
  }
  return true;
}

std::string FtpConnection::outsideRoot(const std::string& path) const {
  return "550 \"" + ftptext::doubleQuotes(fs_->fs2ftp(path)) +
         "\" points to a path which is outside the user's root directory.";
}

// The questions and changes of the file system below run off the loop: in
// multi-user mode each is a run of the user agent program, the guard's
// question of where a path leads (guardTarget) too.

void FtpConnection::ftp_MKD(const std::string&, const std::string& path) {
  if (!checkFile(path)) return;
  offLoop(
      [fs = fs_, path] {
        fs->guardTarget(path);
        fs->mkdir(path);
      },
      [this, path](std::exception_ptr error) {
        if (error) std::rethrow_exception(error);
        respond("257 \"" + ftptext::doubleQuotes(fs_->fs2ftp(path)) + "\" directory created.");
      });
}

void FtpConnection::ftp_RMD(const std::string&, const std::string& path) {
  if (!checkFile(path)) return;
  if (fs_->fs2ftp(path) == "/") return respond("550 Can't remove root directory.");
  // A removal may free a whole file's blocks (a rename onto a file too):
  // off the loop.
  offLoop(
      [fs = fs_, path] {
        fs->guardTarget(path);
        fs->rmdir(path);
      },
      [this](std::exception_ptr error) {
        if (error) std::rethrow_exception(error);
        respond("250 Directory removed.");
      });
}

void FtpConnection::ftp_DELE(const std::string&, const std::string& path) {
  if (!checkFile(path)) return;
  offLoop(
      [fs = fs_, path] {
        fs->guardTarget(path);
        fs->remove(path);
      },
      [this](std::exception_ptr error) {
        if (error) std::rethrow_exception(error);
        respond("250 File removed.");
      });
}

void FtpConnection::ftp_RNFR(const std::string&, const std::string& path) {
  if (!checkFile(path)) return;
  if (fs_->fs2ftp(path) == "/") return respond("550 Can't rename home directory.");
  auto there = std::make_shared<bool>(false);
  offLoop(
      [fs = fs_, path, there] {
        fs->guardTarget(path);
        *there = fs->lexists(path);
      },
      [this, path, there](std::exception_ptr error) {
        if (error) std::rethrow_exception(error);
        if (!*there) return respond("550 No such file or directory.");
        renameFrom_ = path;
        respond("350 Ready for destination name.");
      });
}

void FtpConnection::ftp_RNTO(const std::string&, const std::string& path) {
  if (!checkFile(path)) return;
  if (renameFrom_.empty()) return respond("503 Bad sequence of commands: use RNFR first.");
  const std::string from = std::exchange(renameFrom_, {});
  offLoop(
      [fs = fs_, from, path] {
        fs->guardTarget(path);
        fs->rename(from, path);
      },
      [this](std::exception_ptr error) {
        if (error) std::rethrow_exception(error);
        respond("250 Renaming ok.");
      });
}

void FtpConnection::replyOffLoop(std::function<std::string(FtpFileSystem&)> reply) {
  auto box = std::make_shared<std::string>();
  offLoop([fs = fs_, reply = std::move(reply), box] { *box = reply(*fs); },
          [this, box](std::exception_ptr error) {
            if (error) std::rethrow_exception(error);
            respond(*box);
          });
}

namespace {

std::string notRetrievable(FtpFileSystem& fs, const std::string& path) {
  return "550 \"" + ftptext::doubleQuotes(fs.fs2ftp(path)) + "\" is not retrievable.";
}

}  // namespace

void FtpConnection::ftp_SIZE(const std::string&, const std::string& path) {
  replyOffLoop([path](FtpFileSystem& fs) {
    if (!fs.isfile(path)) return notRetrievable(fs, path);
    return "213 " + std::to_string(fs.getsize(path));
  });
}

void FtpConnection::ftp_MDTM(const std::string&, const std::string& path) {
  replyOffLoop([path](FtpFileSystem& fs) {
    if (!fs.isfile(path)) return notRetrievable(fs, path);
    return "213 " + utcStamp(fs.getmtime(path));
  });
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
  replyOffLoop([path, t = *t](FtpFileSystem& fs) {
    if (!fs.isfile(path)) return notRetrievable(fs, path);
    fs.utime(path, t);
    return "213 Modify=" + utcStamp(fs.getmtime(path)) + "; " + fs.fs2ftp(path);
  });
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
  if (letters_.find('M') == std::string::npos) return respond("550 Not enough privileges.");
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
  // chmod resolves the path once and asks the guard about that name.
  replyOffLoop([path, bits = *bits](FtpFileSystem& fs) {
    fs.chmod(path, bits);
    return std::string("200 SITE CHMOD successful.");
  });
}

}  // namespace kv
