// The pieces every stage of a server move shares: status writes, the command
// variables of the pack and unpack commands, the temporary FTP user and its
// password, the pack file; and the coordinator's construction.

#include "workers/servermove.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/crypt_context.h"
#include "base/errors.h"
#include "base/fs.h"
#include "base/globals.h"
#include "base/serverdir.h"
#include "base/strings.h"
#include "base/sys.h"
#include "db/kvdb.h"
#include "services/ftpd/tls.h"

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

// libcrypto's SHA-256, through the TLS library's loader: the daemon maps it
// only once a move (or FTPS) needs it. It runs at several times the speed
// of a portable implementation where the processor has SHA instructions,
// and the digest is taken of every byte a move uploads and reads back.
struct PackDigest::Ctx {
  EVP_MD_CTX* md = nullptr;
  ~Ctx() {
    if (md) EVP_MD_CTX_free(md);
  }
};

namespace {

constexpr std::size_t kDigestBytes = 32;

[[noreturn]] void digestFailed(const char* what) {
  throw OsError(EIO, std::string("The SHA-256 digest failed: ") + what);
}

}  // namespace

PackDigest::PackDigest() : ctx_(std::make_unique<Ctx>()) {
  try {
    ctx_->md = EVP_MD_CTX_new();
    if (!ctx_->md) digestFailed("no context");
    if (EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr) != 1) digestFailed("no SHA-256");
  } catch (const TlsUnavailable& e) {
    throw OsError(ENOSYS, e.what());
  }
}

PackDigest::~PackDigest() = default;

void PackDigest::update(const char* data, std::size_t n) {
  if (n > 0 && EVP_DigestUpdate(ctx_->md, data, n) != 1) digestFailed("update");
}

std::string PackDigest::hex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_->md, md, &len) != 1 || len != kDigestBytes) digestFailed("final");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * kDigestBytes);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

struct DigestBeside::State {
  // Pieces of this size go to the hashing thread, at most kQueued waiting:
  // a few hand-overs per hundred megabytes, a few megabytes held.
  static constexpr std::size_t kPiece = 1 << 20;
  static constexpr std::size_t kQueued = 8;
  PackDigest digest;
  std::string gathering;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> queue;
  bool ending = false;
  std::string failure;  // written by the thread under the mutex
  std::thread thread;

  void run() {
    for (;;) {
      std::string piece;
      {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return !queue.empty() || ending; });
        if (queue.empty()) return;
        piece = std::move(queue.front());
        queue.pop_front();
      }
      changed.notify_all();
      try {
        digest.update(piece.data(), piece.size());
      } catch (const std::exception& e) {
        std::lock_guard<std::mutex> lock(mutex);
        failure = e.what();
        queue.clear();
        return;
      }
    }
  }
  void hand(std::string piece) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return queue.size() < kQueued || !failure.empty(); });
    if (!failure.empty()) return;
    queue.push_back(std::move(piece));
    lock.unlock();
    changed.notify_all();
  }
  void end() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      ending = true;
    }
    changed.notify_all();
    if (thread.joinable()) thread.join();
  }
};

DigestBeside::DigestBeside() : state_(std::make_unique<State>()) {
  state_->gathering.reserve(State::kPiece);
  State* st = state_.get();
  state_->thread = sys::startThread([st] { st->run(); });
}

DigestBeside::~DigestBeside() {
  state_->end();
}

void DigestBeside::update(const char* data, std::size_t n) {
  State& st = *state_;
  st.gathering.append(data, n);
  if (st.gathering.size() < State::kPiece) return;
  std::string piece;
  piece.reserve(State::kPiece + n);
  piece.swap(st.gathering);
  st.hand(std::move(piece));
}

std::string DigestBeside::hex() {
  State& st = *state_;
  if (!st.gathering.empty()) st.hand(std::move(st.gathering));
  st.gathering.clear();
  st.end();
  if (!st.failure.empty()) throw OsError(EIO, st.failure);
  return st.digest.hex();
}

bool isPackDigest(const std::string& s) {
  return s.size() == 2 * kDigestBytes &&
         s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

std::optional<FinishMoveLine> parseFinishMove(std::string_view line) {
  constexpr std::string_view kWord = "finishmove ";
  if (line.substr(0, kWord.size()) != kWord) return std::nullopt;
  std::size_t at = kWord.size();
  const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  if (at >= line.size() || !isDigit(line[at])) return std::nullopt;
  FinishMoveLine out;
  // Saturates: any id above INT_MAX is out of range, however long.
  std::int64_t id = 0;
  for (; at < line.size() && isDigit(line[at]); ++at)
    id = std::min<std::int64_t>(id * 10 + (line[at] - '0'), std::int64_t{INT_MAX} + 1);
  if (id <= 0 || id > INT_MAX) {
    out.refusal = "Invalid server ID";
    return out;
  }
  const std::string_view rest = line.substr(at);
  constexpr std::string_view kDigest = " sha256:";
  if (rest.size() == kDigest.size() + 64 && rest.substr(0, kDigest.size()) == kDigest &&
      isPackDigest(std::string(rest.substr(kDigest.size())))) {
    out.svId = static_cast<int>(id);
    out.sha256 = std::string(rest.substr(kDigest.size()));
    return out;
  }
  std::string lower(rest);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower.find("sha256:") != std::string::npos) {
    out.refusal = "Invalid pack digest: sha256: and 64 lower-case hexadecimal digits expected";
    return out;
  }
  out.svId = static_cast<int>(id);
  return out;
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
