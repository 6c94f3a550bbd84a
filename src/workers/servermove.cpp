// The pieces every stage of a server move shares: status writes, the command
// variables of the pack and unpack commands, the temporary FTP user and its
// password, the pack file; and the coordinator's construction.

#include "workers/servermove.h"

#include <cerrno>

#include "base/errors.h"
#include "base/fs.h"
#include "base/globals.h"
#include "base/sys.h"
#include "db/kvdb.h"
#include "services/ftpd/crypt_context.h"

namespace kv {
namespace servermove {

namespace {

std::string replaceAll(std::string s, const std::string& what, const std::string& with) {
  for (std::size_t pos = 0; (pos = s.find(what, pos)) != std::string::npos; pos += with.size())
    s.replace(pos, what.size(), with);
  return s;
}

}  // namespace

void setMoveState(KestrovaneDb* db, int svId, const std::string& status,
                  const std::string& message) {
  if (!db) return;
  db->execute("update `move_status` set `status`=?, `message`=? where `server_id`=?",
              {Value(status), Value(message), Value(svId)});
}

bool setMoveStateFrom(KestrovaneDb* db, int svId, const std::string& from,
                      const std::string& status, const std::string& message) {
  if (!db) return false;
  KestrovaneCursor c = db->execute(
      "update `move_status` set `status`=?, `message`=? where `server_id`=? and `status`=?",
      {Value(status), Value(message), Value(svId), Value(from)});
  return c.success && c.rowcount > 0;
}

bool destinationHasMove(KestrovaneDb* db, int svId) {
  if (!db) return false;
  KestrovaneCursor c =
      db->execute("select `status` from `move_status` where `server_id`=?", {Value(svId)});
  const std::string s = c.fetchscalar().text();
  return s == "transferred" || s == "unpacking" || s == "unsuspending" || s == "done";
}

CmdVars cmdVars(int svId, const std::string& svDir, const std::string& dir) {
  const auto s = Global::snapshot();
  CmdVars v;
  v["FILE"] = s->packFile;
  v["KESTROVANE_DIR"] = s->baseDir;
  v["BASE_DIR"] = s->baseDir;
  v["DAEMON_DIR"] = s->daemonDir;
  v["DATA_DIR"] = s->dataDir;
  v["TEMPLATES_DIR"] = s->templatesDir;
  v["SERVERS_DIR"] = s->serversDir;
  v["SERVER_ID"] = std::to_string(svId);
  v["SERVER_DIR"] = svDir;
  v["SERVER_DIRNAME"] = dir;
  return v;
}

std::string tempFtpUserName(int svId) {
  return replaceAll(Global::snapshot()->tempFtpUser, "{ID}", std::to_string(svId));
}

std::string tempPassword() {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  constexpr unsigned kSize = sizeof kAlphabet - 1;  // 62
  // Bytes at or above the largest multiple of 62 are drawn again, so every
  // character is equally likely.
  constexpr unsigned kLimit = 256 - 256 % kSize;
  std::string out;
  while (out.size() < kTempPasswordLength) {
    unsigned char buf[64];
    sys::randomBytes(buf, sizeof buf);
    for (unsigned char b : buf) {
      if (b >= kLimit) continue;
      out.push_back(kAlphabet[b % kSize]);
      if (out.size() == kTempPasswordLength) break;
    }
  }
  return out;
}

std::string hashTempPassword(const std::string& password) {
  const auto scheme = CryptContext::byName(Global::snapshot()->ftpTempPassCrypt)
                          .value_or(CryptContext::Scheme::Md5);
  return CryptContext::hash(password, scheme);
}

void delFtpUser(KestrovaneDb* db, int svId) {
  if (!db) return;
  KestrovaneCursor c =
      db->execute("select `id` from `ftp_user` where `name`=?", {Value(tempFtpUserName(svId))});
  const Value userId = c.fetchscalar();
  db->execute("delete from `ftp_user_server` where `user_id`=? and `server_id`=?",
              {userId, Value(svId)});
  db->execute("delete from `ftp_user` where `id`=?", {userId});
}

std::string packPath(const std::string& dir) {
  const auto s = Global::snapshot();
  return fs::join(s->serversDir, Global::file(dir), s->packFile);
}

void delPack(const UaServer& server) {
  try {
    if (Global::multiuser && Global::ua) {
      Global::ua->fileDelete(server, Global::snapshot()->packFile);
    } else {
      fs::unlink(packPath(server.dir()));
    }
  } catch (const OsError&) {
    // Missing already, or not removable: the next move's first step tries
    // again.
  }
}

}  // namespace servermove

ServerMove::ServerMove(ServerLookup bridge) : bridge_(std::move(bridge)) {}

ServerMove::~ServerMove() {
  // An unpack still running ends with its handle (the daemon's shut-down);
  // the next run finds the move "unpacking" and unpacks again.
}

}  // namespace kv
