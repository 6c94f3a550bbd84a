#include "services/ftpd/authorizer.h"

#include <fcntl.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <mutex>

#include "base/crypt_context.h"
#include "base/errors.h"
#include "base/fs.h"
#include "base/globals.h"
#include "base/logging/logging.h"
#include "base/paths.h"
#include "base/strings.h"
#include "base/useragent.h"
#include "db/kvdb.h"
#include "serverconf/svconfig.h"

namespace kv {

namespace {

const char* const kFailed = "Authentication failed.";

// A user base directory must stay inside the server directory: relative,
// without a ".." component.
bool safeBaseDir(const std::string& base) {
  if (base.starts_with('/')) return false;
  std::size_t start = 0;
  while (start <= base.size()) {
    const std::size_t end = std::min(base.find('/', start), base.size());
    if (base.compare(start, end - start, "..") == 0) return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

std::optional<std::pair<std::string, int>> KestrovaneAuthorizer::decodeUsername(
    const std::string& name) {
  // The last point that a digit follows; the name before it must not be empty.
  std::size_t at = std::string::npos;
  for (std::size_t i = name.size(); i-- > 1;) {
    if (name[i] == '.' && i + 1 < name.size() &&
        std::isdigit(static_cast<unsigned char>(name[i + 1]))) {
      at = i;
      break;
    }
  }
  if (at == std::string::npos) return std::nullopt;
  long long id = 0;
  for (std::size_t i = at + 1; i < name.size() && std::isdigit(static_cast<unsigned char>(name[i]));
       ++i) {
    id = id * 10 + (name[i] - '0');
    if (id > INT_MAX) return std::nullopt;
  }
  if (id < 1) return std::nullopt;
  return std::make_pair(name.substr(0, at), static_cast<int>(id));
}

namespace {

// The service's database object serves one caller at a time.
std::mutex& dbLock() {
  static std::mutex m;
  return m;
}

}  // namespace

std::optional<KestrovaneAuthorizer::Account> KestrovaneAuthorizer::getPwPerms(
    const std::string& name) const {
  auto split = decodeUsername(name);
  if (!split || !db_) return std::nullopt;
  const auto& [user, svId] = *split;
  const auto settings = Global::snapshot();
  const std::string temp = strings::replaceAll(settings->tempFtpUser, "{ID}", std::to_string(svId));
  // The temporary user of a move logs in on the move's destination only:
  // the server's row still names the source until the take-over.
  std::unique_lock lock(dbLock());
  KestrovaneCursor cur =
      user == temp ? db_->execute(
                         "select a.`password`, b.`perms` from `ftp_user` as a join "
                         "`ftp_user_server` as b on a.`id`=b.`user_id` where a.`name`=? and "
                         "b.`server_id`=(select `server_id` from `move_status` where "
                         "`server_id`=? and `dst_dmn`=?)",
                         {Value(user), Value(svId), Value(settings->id)})
                   : db_->execute(
                         "select a.`password`, b.`perms` from `ftp_user` as a join "
                         "`ftp_user_server` as b on a.`id`=b.`user_id` where a.`name`=? and "
                         "b.`server_id`=(select `id` from `server` where `id`=? and "
                         "`suspended`=0 and `daemon_id`=?)",
                         {Value(user), Value(svId), Value(settings->id)});
  const Row* row = cur.fetchone();
  if (!row || row->size() < 2) return std::nullopt;
  return Account{(*row)[0].text(), (*row)[1].text()};
}

std::string KestrovaneAuthorizer::get_perms(const std::string& name) const {
  auto acc = getPwPerms(name);
  return acc ? acc->perms : std::string();
}

void KestrovaneAuthorizer::validate_authentication(const std::string& name,
                                                   const std::string& password) const {
  checkPassword(Global::saveEncode(password), Global::saveEncode(passwordHash(name)));
}

std::string KestrovaneAuthorizer::passwordHash(const std::string& name) const {
  auto acc = getPwPerms(name);
  if (!acc || acc->password.empty() || acc->perms.empty()) throw LoginRefused(kFailed);
  return acc->password;
}

void KestrovaneAuthorizer::checkPassword(const std::string& password, const std::string& stored) {
  bool ok = false;
  try {
    ok = CryptContext::verify(password, stored);
  } catch (const CryptContext::UnknownHash& e) {
    throw LoginRefused(std::string("Unknown password hash format: ") + e.what());
  }
  if (!ok) throw LoginRefused(kFailed);
}

KestrovaneAuthorizer::Home KestrovaneAuthorizer::get_home_dir(const std::string& name) const {
  auto split = decodeUsername(name);
  if (!split) throw LoginRefused(kFailed);
  if (!db_) throw std::runtime_error("the FTP database is not open");
  const auto& [user, svId] = *split;
  std::unique_lock lock(dbLock());
  KestrovaneCursor cur =
      db_->execute("select `dir`,`jarfile` from `server` where `id`=?", {Value(svId)});
  lock.unlock();
  const Row* row = cur.fetchone();
  if (!row || row->size() < 2)
    throw std::runtime_error("no server row for server " + std::to_string(svId));
  const std::string dir = Global::file((*row)[0]);
  if (dir.empty() || dir == "none") throw LoginRefused("Invalid base dir \"" + dir + "\"");
  const std::string serverDir = fs::join(serversPath_, dir);
  const auto settings = Global::snapshot();
  if (settings->multiuser) {
    if (!fs::exists(serverDir) || !Global::serverUserExists(Value(svId))) {
      try {
        availableUserAgent().initialize(DummyServer(svId, dir));
      } catch (const OsError& e) {
        throw LoginRefused(
            std::string("Server has not yet been initialized, please start it at least once "
                        "(Error: ") +
            e.what() + ")");
      }
    }
  } else if (!fs::exists(serverDir)) {
    fs::mkdir(serverDir, 0777);
  }
  SvConfig cfg(nullptr, (*row)[1].text(), settings->jarDir);
  const std::string base = cfg.value("config", "userBaseDir", "");
  if (!safeBaseDir(base)) {
    warning(
        "Invalid base dir \"%s\" for server %s: a user base directory lies inside the server "
        "directory",
        base, svId);
    throw LoginRefused("Invalid base dir \"" + base + "\"");
  }
  if (!settings->allowSymlinks) {
    // Opened beneath the servers directory: a server directory or a user
    // base directory that is a link leading out is no home inside it. (A
    // base directory not made yet is no escape.)
    auto leadsOut = [&](const std::string& rel) {
      try {
        openBeneath(serversPath_, rel, O_PATH | O_DIRECTORY);
      } catch (const OsError& e) {
        return e.code() == EXDEV;
      }
      return false;
    };
    const std::string shown = leadsOut(dir)                                 ? dir
                              : !base.empty() && leadsOut(dir + "/" + base) ? base
                                                                            : std::string();
    if (!shown.empty()) {
      warning("Invalid base dir \"%s\" for server %s: it leads out of the servers directory", shown,
              svId);
      throw LoginRefused("Invalid base dir \"" + shown + "\"");
    }
  }
  std::string home = fs::join(serverDir, base);
  if (settings->allowSymlinks) home = fs::realpath(home);
  return Home{user, svId, dir, Global::saveDecode(home)};
}

}  // namespace kv
