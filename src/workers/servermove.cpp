// The pieces every stage of a server move shares: status writes, the command
// variables of the pack and unpack commands, the temporary FTP user and its
// password, the pack file; and the coordinator's construction.

#include "workers/servermove.h"

#include <fcntl.h>
#include <sha2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>
#include <filesystem>

#include "base/crypt_context.h"
#include "base/errors.h"
#include "base/fs.h"
#include "base/globals.h"
#include "base/serverdir.h"
#include "base/strings.h"
#include "base/sys.h"
#include "base/unique_fd.h"
#include "db/kvdb.h"

namespace kv {
namespace servermove {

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
  return strings::replaceAll(Global::snapshot()->tempFtpUser, "{ID}", std::to_string(svId));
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

struct PackDigest::Ctx {
  SHA2_CTX sha;
};

PackDigest::PackDigest() : ctx_(std::make_unique<Ctx>()) {
  SHA256Init(&ctx_->sha);
}

PackDigest::~PackDigest() = default;

void PackDigest::update(const char* data, std::size_t n) {
  SHA256Update(&ctx_->sha, reinterpret_cast<const std::uint8_t*>(data), n);
}

std::string PackDigest::hex() {
  std::uint8_t md[SHA256_DIGEST_LENGTH];
  SHA256Final(md, &ctx_->sha);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * SHA256_DIGEST_LENGTH);
  for (std::uint8_t b : md) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

bool isPackDigest(const std::string& s) {
  return s.size() == 2 * SHA256_DIGEST_LENGTH &&
         s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

std::string arrivedPackDigest(int svId, const std::string& dirName,
                              const std::atomic<bool>& cancel) {
  constexpr std::size_t kPiece = 1 << 20;
  const auto cancelled = [&] {
    if (cancel.load(std::memory_order_relaxed)) throw OsError(ECANCELED, "The check was cancelled");
  };
  PackDigest digest;
  // In multi-user mode the pack is read as the server's account, which made
  // it; on the host beneath the server directory.
  const auto s = Global::snapshot();
  const DummyServer server(svId, dirName);
  const auto files = serverDirOf(server, fs::join(s->serversDir, Global::file(dirName)),
                                 HostServerDir::Escapes::Refused);
  const auto f = files->openRead(s->packFile);
  for (;;) {
    cancelled();
    const std::string block = f->read(static_cast<std::int64_t>(kPiece));
    if (block.empty()) break;
    digest.update(block.data(), block.size());
  }
  f->closeChecked();
  return digest.hex();
}

namespace {

std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    if (end > start) out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string joinComponents(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

// Most links resolved for one target, as the kernel's limit.
constexpr int kMaxLinkHops = 40;

}  // namespace

bool linkLeavesDir(const std::string& rel, const std::string& target, const LinkReader& readLink) {
  if (target.empty() || target.front() == '/') return true;
  // The resolved part: real directories below the top, never a link.
  std::vector<std::string> at = components(rel);
  if (!at.empty()) at.pop_back();
  const std::vector<std::string> first = components(target);
  std::deque<std::string> todo(first.begin(), first.end());
  int hops = 0;
  while (!todo.empty()) {
    const std::string c = std::move(todo.front());
    todo.pop_front();
    if (c == ".") continue;
    if (c == "..") {
      if (at.empty()) return true;
      at.pop_back();
      continue;
    }
    at.push_back(c);
    const std::optional<std::string> next = readLink(joinComponents(at));
    if (!next) continue;
    if (++hops > kMaxLinkHops || next->empty() || next->front() == '/') return true;
    at.pop_back();
    const std::vector<std::string> more = components(*next);
    todo.insert(todo.begin(), more.begin(), more.end());
  }
  return false;
}

std::vector<std::string> outsideLinks(const std::string& dir) {
  namespace sfs = std::filesystem;
  const std::string prefix = (sfs::path(dir) / "").string();
  const LinkReader readLink = [&prefix](const std::string& rel) -> std::optional<std::string> {
    const std::string path = prefix + rel;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
    std::string buf(PATH_MAX, '\0');
    const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  };
  std::vector<std::string> out;
  std::error_code ec;
  sfs::recursive_directory_iterator it(dir, ec);
  const auto fail = [&] { throw OsError(ec.value(), ec.message(), dir); };
  if (ec) fail();
  for (; it != sfs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) fail();
    if (!it->is_symlink(ec)) continue;
    const std::string rel = it->path().string().substr(prefix.size());
    const std::optional<std::string> target = readLink(rel);
    if (target && linkLeavesDir(rel, *target, readLink)) out.push_back(rel);
  }
  if (ec) fail();
  return out;
}

std::vector<std::string> leavingLinks(const std::map<std::string, std::string>& links) {
  const LinkReader readLink = [&links](const std::string& rel) -> std::optional<std::string> {
    auto it = links.find(rel);
    if (it == links.end()) return std::nullopt;
    return it->second;
  };
  std::vector<std::string> out;
  for (const auto& [rel, target] : links)
    if (linkLeavesDir(rel, target, readLink)) out.push_back(rel);
  return out;
}

std::vector<std::string> outsideLinksAsAccount(const UaServer& server) {
  UserAgent& ua = availableUserAgent();
  // Each link as its path and its target, each ended by a NUL (names may
  // hold any other byte); find follows no link on its way.
  const std::string out = ua.run(
      server, {"/usr/bin/find", ".", "-mindepth", "1", "-type", "l", "-printf", "%P\\0%l\\0"}, {},
      {}, true);
  std::map<std::string, std::string> links;
  std::size_t at = 0;
  while (at < out.size()) {
    const std::size_t end = out.find('\0', at);
    if (end == std::string::npos) break;
    const std::size_t end2 = out.find('\0', end + 1);
    if (end2 == std::string::npos) break;
    links[out.substr(at, end - at)] = out.substr(end + 1, end2 - end - 1);
    at = end2 + 1;
  }
  return leavingLinks(links);
}

std::vector<std::string> packCommand(const CmdVars& vars,
                                     const std::vector<std::string>& excluded) {
  const auto s = Global::snapshot();
  std::vector<std::string> cmd = Global::buildCmd(s->packCmd, vars);
  if (excluded.empty() || s->packCmd != GlobalSettings{}.packCmd) return cmd;
  // zip takes the names after -x as patterns; -nw makes them literal, and
  // "./" keeps a name that begins with "-" from being read as an option.
  cmd.push_back("-nw");
  cmd.push_back("-x");
  for (const std::string& rel : excluded) cmd.push_back("./" + rel);
  return cmd;
}

std::string unpackDirPath(const std::string& dirName) {
  return fs::join(Global::snapshot()->serversDir, "." + dirName + ".kv_unpack");
}

void delPack(const UaServer& server) {
  try {
    const auto s = Global::snapshot();
    serverDirOf(server, fs::join(s->serversDir, Global::file(server.dir())),
                HostServerDir::Escapes::Refused)
        ->remove(s->packFile);
  } catch (const OsError&) {
    // Missing already, or not removable: the next move's first step tries
    // again.
  }
}

}  // namespace servermove

ServerMove::ServerMove(ServerLookup bridge) : bridge_(std::move(bridge)) {}

ServerMove::~ServerMove() {
  // An unpack still running ends with its handle (the daemon's shut-down);
  // the next run finds the move "unpacking" and unpacks again. A digest
  // under way stops; other work off the loop runs to its end, its report
  // dropped.
  cancel_->store(true);
}

}  // namespace kv
