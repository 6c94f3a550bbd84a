// The destination daemon's share of a move: `finishmove` queues the server,
// the finish timer unpacks the queued servers one at a time (the newest
// first) and takes each over (server row, pack removed, server started, the
// old daemon told to forget it); and the recovery at start-up of the moves
// an earlier run of this daemon left unfinished, on either side.
//
// Main loop only, except the notification of the old daemon and the work on
// the servers' files (a pack's digest, an unpack's preparation, a
// placement, a clean-up), each of which runs on a worker thread of its own
// and reports back to the loop (ServerMove::offLoop).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <exception>
#include <map>

#include "archive/ziparchive.h"
#include "base/errors.h"
#include "base/fs.h"
#include "base/globals.h"
#include "base/logging/logging.h"
#include "base/paths.h"
#include "base/serverdir.h"
#include "base/threaded.h"
#include "base/useragent_id.h"
#include "db/kvdb.h"
#include "instance/managedserver.h"
#include "instance/serverviews.h"
#include "workers/servermove.h"

namespace kv {

using servermove::setMoveState;

namespace servermove {

namespace {

// Removes the directory `path` with everything in it, never following a
// link; nothing when there is none.
void removeDirTree(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  const std::string parent = fs::dirname(path);
  UniqueFd p(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!p) throw OsError::fromErrno(errno, parent);
  removeTreeAt(p.get(), fs::basename(path), path);
}

bool isDir(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Multi-user mode: the server's account cannot write the servers directory,
// so the fresh directory of an unpack lives inside the server directory,
// under a dot name of the daemon's own. Once the unpack is complete, the
// previous contents go and the directory is renamed to the second name
// before its entries move up: a placement cut short then goes on moving
// up, and never takes moved entries for old ones.
constexpr const char* kAgentUnpackDir = ".kv_unpack";
constexpr const char* kAgentPlaceDir = ".kv_place";

std::string below(const std::string& dir, const std::string& rel) {
  return dir + "/" + rel;
}

// Removes `rel` in the server directory with everything in it, as the
// server's account, never following a link; nothing when there is none.
void removeAgentTree(const UaServer& server, const std::string& rel) {
  if (!Global::ua->fileExists(server, rel)) {
    // A dangling link is not seen by a status of its target: remove the
    // name itself whatever it is.
    try {
      Global::ua->fileDelete(server, rel);
    } catch (const OsError&) {
    }
    return;
  }
  Global::ua->run(server, {"/usr/bin/rm", "-rf", "--", rel});
}

// The destination's steps on the directory of one arriving server, of the
// user mode decided once when it is made: the host unpacks beside the server
// directory and swaps the trees, the server's account (through the user
// agent) unpacks in a dot directory inside it and moves the entries up.
class Arrival {
 public:
  virtual ~Arrival() = default;
  // A fresh unpack directory with the pack moved into it; fills in how the
  // unpack command starts there (its prefix, environment and working
  // directory) and returns where it unpacks. Throws OsError.
  virtual std::string prepareUnpack(SpawnOptions& o) = 0;
  // Puts a complete unpack in place, or removes the previous tree that a
  // placement cut short left. Throws OsError.
  virtual void place(int svId) = 0;
  // An unpack cut short: its pack back where it arrived, its directory
  // gone. Throws OsError.
  virtual void undoUnpack() = 0;
  // Whether the pack lies in the server directory. Throws OsError.
  virtual bool packThere() = 0;
  // Removes the unpack directories (and what else the arrival made) after
  // a failed or interrupted move: the server directory when nothing is left
  // in it, and with it, when `account`, the server's account (the move's
  // initialize made it). Throws.
  virtual void cleanUp(bool account) = 0;
};

std::unique_ptr<Arrival> arrivalOf(int svId, const std::string& dirName);

}  // namespace

void cleanUpArrival(int svId, const std::string& dirName, bool account) {
  if (dirName.empty() || dirName == "none") return;
  try {
    delPack(DummyServer(svId, dirName));
    arrivalOf(svId, dirName)->cleanUp(account);
  } catch (const std::exception& e) {
    warn("[Servermove %s] Failed to remove what the move left: %s", svId, e.what());
  }
}

std::string removePlacedPack(int svId, const std::string& dirName) {
  try {
    const auto s = Global::snapshot();
    const DummyServer server(svId, dirName);
    serverDirOf(server, fs::join(s->serversDir, Global::file(dirName)),
                HostServerDir::Escapes::Refused)
        ->remove(s->packFile);
  } catch (const OsError& e) {
    // Gone already: a take-over cut short after the removal goes on.
    if (e.code() != ENOENT) return e.what();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

namespace {

// A fresh unpack directory with the pack moved into it (single-user mode);
// the unpack command runs there. Throws OsError.
std::string prepareUnpackDir(const std::string& dirName) {
  const std::string fresh = unpackDirPath(dirName);
  removeDirTree(fresh);
  fs::mkdir(fresh, 0777);
  fs::rename(packPath(dirName), fs::join(fresh, Global::snapshot()->packFile));
  return fresh;
}

// The link members of `zip` that lead outside the server directory, by
// their names without a trailing "/". Throws OsError when the pack cannot
// be read.
std::vector<std::string> outsideLinkMembers(const ZipArchive& zip) {
  const auto trim = [](std::string n) {
    while (!n.empty() && n.back() == '/') n.pop_back();
    return n;
  };
  std::map<std::string, std::string> links;
  for (const ZipArchive::Member& m : zip.members())
    if (m.isLink) links[trim(m.name)] = zip.readMember(m.name, PATH_MAX);
  return leavingLinks(links);
}

void warnRefusedLink(int svId, const std::string& rel) {
  warn("[Servermove %s] Refusing the link %s: it leads outside the server directory", svId,
       quoted(rel));
}

// Takes out of the unpacked tree in `fresh` every link of the pack that
// leads outside the server directory, each with a WARNING: the unpack
// command wrote them as the pack has them. Throws OsError when the pack
// cannot be read.
void dropOutsideLinks(int svId, const std::string& fresh) {
  const ZipArchive zip(fresh, Global::snapshot()->packFile, ZipArchive::Open::CentralDirectory);
  UniqueFd top(::open(fresh.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!top) throw OsError::fromErrno(errno, fresh);
  for (const std::string& rel : outsideLinkMembers(zip)) {
    warnRefusedLink(svId, rel);
    try {
      const std::string parent = fs::dirname(rel);
      UniqueFd dir =
          openNoLinksAt(top.get(), parent.empty() ? "." : parent, O_PATH | O_DIRECTORY, 0, fresh);
      struct stat st {};
      const std::string leaf = fs::basename(rel);
      if (::fstatat(dir.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        ::unlinkat(dir.get(), leaf.c_str(), 0);
    } catch (const OsError&) {
      // Not there (the unpack left it out): nothing to take out.
    }
  }
}

// The same in multi-user mode, the pack read and the links taken out
// through the user agent, in the server directory's `fresh` subdirectory.
void dropOutsideLinksAsAccount(int svId, const UaServer& server, const std::string& fresh) {
  UserAgent& ua = *Global::ua;
  const std::string pack = below(fresh, Global::snapshot()->packFile);
  const FileStat st = ua.fileStat(server, pack);
  // Read in large pieces: each read is a request of its own.
  constexpr std::size_t kPiece = 1 << 20;
  std::uint64_t cachedAt = 0;
  std::string cached;
  const ZipArchive::ReadAt read = [&](std::uint64_t offset, char* buf, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
      const std::uint64_t at = offset + done;
      if (at < cachedAt || at >= cachedAt + cached.size()) {
        if (at >= static_cast<std::uint64_t>(st.size)) break;
        auto f = ua.fileOpenRead(server, pack, {}, static_cast<std::int64_t>(at));
        const std::size_t want = std::max(kPiece, n - done);
        cached = f->read(static_cast<std::int64_t>(want));
        try {
          f->closeChecked();
        } catch (const OsError&) {
          // Closed before the end of the file: the request ends by the
          // broken pipe, which is no failure of the part read.
          if (f->code() != -SIGPIPE || cached.size() != want) throw;
        }
        cachedAt = at;
        if (cached.empty()) break;
      }
      const std::size_t from = static_cast<std::size_t>(at - cachedAt);
      const std::size_t take = std::min(n - done, cached.size() - from);
      std::copy_n(cached.data() + from, take, buf + done);
      done += take;
    }
    return done;
  };
  const ZipArchive zip(pack, static_cast<std::uint64_t>(st.size), read);
  for (const std::string& rel : outsideLinkMembers(zip)) {
    warnRefusedLink(svId, rel);
    const std::string path = below(fresh, rel);
    try {
      if (ua.fileStat(server, path).isLink()) ua.fileDelete(server, path);
    } catch (const OsError&) {
      // Not there (the unpack left it out): nothing to take out.
    }
  }
}

// A fresh unpack directory inside the server directory with the pack moved
// into it (multi-user mode); returns its name there. Throws OsError.
std::string prepareUnpackDirAsAccount(const UaServer& server) {
  UserAgent& ua = *Global::ua;
  removeAgentTree(server, kAgentUnpackDir);
  removeAgentTree(server, kAgentPlaceDir);
  ua.dirCreate(server, kAgentUnpackDir);
  const std::string packFile = Global::snapshot()->packFile;
  ua.fileMove(server, packFile, below(kAgentUnpackDir, packFile));
  return kAgentUnpackDir;
}

// Whether a complete unpack waits to be put in place (multi-user mode): the
// fresh directory holds the pack, or the placement was cut short.
bool agentUnpackWaits(const UaServer& server) {
  UserAgent& ua = *Global::ua;
  return ua.fileExists(server, kAgentPlaceDir) ||
         ua.fileExists(server, below(kAgentUnpackDir, Global::snapshot()->packFile));
}

// Puts the complete unpack in place of the server directory's previous
// contents (multi-user mode), its links checked first; goes on with a
// placement that was cut short. The pack moves up with the new tree; the
// take-over removes it. Throws OsError.
void placeUnpackedAsAccount(int svId, const UaServer& server) {
  UserAgent& ua = *Global::ua;
  if (!ua.fileExists(server, kAgentPlaceDir)) {
    dropOutsideLinksAsAccount(svId, server, kAgentUnpackDir);
    // Entries of the pack by the daemon's own working names would clash
    // with the move up.
    for (const char* own : {kAgentUnpackDir, kAgentPlaceDir}) {
      const std::string path = below(kAgentUnpackDir, own);
      bool there = ua.fileExists(server, path);
      if (!there) {
        try {
          there = ua.fileStat(server, path).isLink();
        } catch (const OsError&) {
        }
      }
      if (!there) continue;
      warn("[Servermove %s] Leaving out %s: the name is the daemon's own", svId, quoted(own));
      ua.run(server, {"/usr/bin/rm", "-rf", "--", path});
    }
    // Everything the directory held before goes, the fresh tree stays.
    ua.run(server, {"/usr/bin/find", ".", "-mindepth", "1", "-maxdepth", "1", "!", "-name",
                    kAgentUnpackDir, "-exec", "/usr/bin/rm", "-rf", "--", "{}", "+"});
    ua.fileMove(server, kAgentUnpackDir, kAgentPlaceDir);
  }
  for (const std::string& name : ua.dirList(server, kAgentPlaceDir))
    ua.fileMove(server, below(kAgentPlaceDir, name), name);
  ua.fileDelete(server, kAgentPlaceDir);
}

// Puts the complete unpack in `fresh` in place of the server directory
// (whatever an earlier stay left there goes), its links checked first. The
// pack moves with the new tree; the take-over removes it. Throws OsError.
void placeUnpacked(int svId, const std::string& dirName) {
  const std::string fresh = unpackDirPath(dirName);
  const std::string svDir = fs::join(Global::snapshot()->serversDir, dirName);
  dropOutsideLinks(svId, fresh);
  if (!isDir(svDir)) {
    fs::rename(fresh, svDir);
    return;
  }
  struct stat st {};
  if (::stat(svDir.c_str(), &st) == 0) ::chmod(fresh.c_str(), st.st_mode & 07777);
  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, svDir.c_str(), RENAME_EXCHANGE) != 0)
    throw OsError::fromErrno(errno, svDir);
  // The old tree now has the fresh name; without a pack in it, start-up
  // takes it for a left-over, should this be cut short.
  removeDirTree(fresh);
}

// Whether the unpack directory holds a pack: a complete or cut unpack
// (after the placement it holds the previous tree, which has none).
bool unpackDirHasPack(const std::string& dirName) {
  struct stat st {};
  return ::lstat(fs::join(unpackDirPath(dirName), Global::snapshot()->packFile).c_str(), &st) == 0;
}

class HostArrival : public Arrival {
 public:
  explicit HostArrival(std::string dirName)
      : dirName_(std::move(dirName)), files_(fs::join(Global::snapshot()->serversDir, dirName_)) {}

  std::string prepareUnpack(SpawnOptions& o) override {
    o.env = Global::snapshot()->env;
    o.cwd = prepareUnpackDir(dirName_);
    return o.cwd;
  }
  void place(int svId) override {
    if (unpackDirHasPack(dirName_)) {
      placeUnpacked(svId, dirName_);
    } else {
      // The previous tree of a placement that was cut short.
      removeDirTree(unpackDirPath(dirName_));
    }
  }
  void undoUnpack() override {
    if (unpackDirHasPack(dirName_))
      fs::rename(fs::join(unpackDirPath(dirName_), Global::snapshot()->packFile),
                 packPath(dirName_));
    removeDirTree(unpackDirPath(dirName_));
  }
  bool packThere() override { return files_.exists(Global::snapshot()->packFile); }
  void cleanUp(bool) override {
    removeDirTree(unpackDirPath(dirName_));
    // Only an empty directory goes: the one the upload's login made.
    ::rmdir(fs::join(Global::snapshot()->serversDir, dirName_).c_str());
  }

 private:
  std::string dirName_;
  // The server directory's own files (the pack); the unpack directory lies
  // beside it, and the placement works on whole trees.
  HostServerDir files_;
};

class AgentArrival : public Arrival {
 public:
  AgentArrival(int svId, std::string dirName)
      : server_(svId, std::move(dirName)), files_(Global::ua, server_) {}

  std::string prepareUnpack(SpawnOptions& o) override {
    const std::string rel = prepareUnpackDirAsAccount(agent());
    o.argv = Global::ua->runCmd(server_, rel);
    o.env = withUserAgentId(Global::snapshot()->env);
    return fs::join(fs::join(Global::snapshot()->serversDir, server_.dir()), rel);
  }
  void place(int svId) override {
    if (agentUnpackWaits(agent())) {
      placeUnpackedAsAccount(svId, server_);
    } else {
      removeAgentTree(server_, kAgentUnpackDir);
    }
  }
  void undoUnpack() override {
    const std::string packFile = Global::snapshot()->packFile;
    const std::string inFresh = below(kAgentUnpackDir, packFile);
    if (files_.exists(inFresh)) files_.rename(inFresh, packFile);
    removeAgentTree(agent(), kAgentUnpackDir);
  }
  bool packThere() override { return files_.exists(Global::snapshot()->packFile); }
  void cleanUp(bool account) override {
    if (!Global::ua) return;
    removeAgentTree(server_, kAgentUnpackDir);
    removeAgentTree(server_, kAgentPlaceDir);
    // Only an empty directory goes (the one the move's initialize made, or
    // one an earlier clean-up emptied), and the account only with it.
    try {
      if (!files_.list(".").empty()) return;
    } catch (const OsError&) {
      return;  // no directory left: nothing to remove
    }
    Global::ua->deleteBase(server_);
    if (account) Global::ua->deleteUser(server_);
  }

 private:
  // The server as the user agent knows it, once there is one.
  const UaServer& agent() const {
    availableUserAgent();
    return server_;
  }

  DummyServer server_;
  AgentServerDir files_;
};

std::unique_ptr<Arrival> arrivalOf(int svId, const std::string& dirName) {
  // Called on the move's workers: the settings through their snapshot.
  if (Global::snapshot()->multiuser) return std::make_unique<AgentArrival>(svId, dirName);
  return std::make_unique<HostArrival>(dirName);
}

}  // namespace

}  // namespace servermove

struct ServerMove::Pending {
  std::function<void(const std::string&)> then;
  std::atomic<bool> done{false};
  std::string failure;  // written by the worker before `done`
};

void ServerMove::offLoop(std::function<void()> work, std::function<void(const std::string&)> then) {
  auto p = std::make_shared<Pending>();
  p->then = std::move(then);
  pending_.push_back(p);
  RunInThread::start([p, work = std::move(work)](ThreadParams&) {
    try {
      work();
    } catch (const std::exception& e) {
      p->failure = e.what();
      if (p->failure.empty()) p->failure = "failed";
    } catch (...) {
      p->failure = "failed";
      Global::bug();
    }
    p->done.store(true, std::memory_order_release);
  });
  if (pendingTimer_) return;
  std::weak_ptr<int> alive = life_;
  pendingTimer_ = std::make_unique<Timer>(
      kPendingIval,
      [this, alive] {
        if (!alive.expired()) checkPending();
      },
      false);
  pendingTimer_->start();
}

void ServerMove::checkPending() {
  std::vector<std::shared_ptr<Pending>> ended;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if ((*it)->done.load(std::memory_order_acquire)) {
      ended.push_back(*it);
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  if (pending_.empty() && pendingTimer_) {
    pendingTimer_->stop();
    // Dropped after this run: the timer is the caller.
    std::shared_ptr<Timer> old(std::move(pendingTimer_));
    Timer::runOnce(0, [old] {});
  }
  // Each `then` may start more work (a new timer then).
  for (const auto& p : ended) {
    try {
      if (p->then) p->then(p->failure);
    } catch (...) {
      Global::bug();
    }
  }
}

namespace {

const char* const kNotSent = "The pack that arrived is not the one the source sent";

const char* const kSetStatus =
    "update `move_status` set `status`=?, `message`=? where `server_id`=?";

std::string noMoveTo(int svId) {
  return "No server move to this daemon for server " + std::to_string(svId);
}

}  // namespace

void ServerMove::refusalThen(int svId, std::function<void(const std::string&)> then) {
  // Only the hand-over of a move to this daemon that is under way: a stray
  // or late finishmove would unpack a stale pack over a running server.
  dbThen("select `dst_dmn`, `status` from `move_status` where `server_id`=?", {Value(svId)},
         [svId, then = std::move(then)](KestrovaneCursor* c) {
           const Row* row = c ? c->fetchone() : nullptr;
           const bool allowed = row && row->size() >= 2 && !(*row)[0].isNull() &&
                                Global::safeInt((*row)[0]) == Global::id &&
                                (*row)[1].text() == "notifying";
           then(allowed ? std::string() : noMoveTo(svId));
         });
}

void ServerMove::answer(int svId, const CommandReply& r) {
  std::vector<Respond> waiting;
  if (auto it = checking_.find(svId); it != checking_.end()) {
    waiting = std::move(it->second);
    checking_.erase(it);
  }
  for (const Respond& respond : waiting) respond.status(r.ok, r.message);
}

CommandResult ServerMove::finishMove(int svId, const Respond& respond) {
  // A repeated finishmove for a server that waits already changes nothing.
  if (std::find(finishServers.begin(), finishServers.end(), svId) != finishServers.end())
    return CommandReply{true, ""};
  if (digesting_.count(svId))
    return CommandReply{false, "The pack of server " + std::to_string(svId) + " is being checked"};
  // One whose row is being read already gets the same answer.
  if (auto it = checking_.find(svId); it != checking_.end()) {
    it->second.push_back(respond);
    return std::nullopt;
  }
  if (!Global::db) return CommandReply{false, noMoveTo(svId)};
  checking_[svId].push_back(respond);
  refusalThen(svId, [this, svId](const std::string& refused) {
    if (!refused.empty()) {
      answer(svId, {false, refused});
      return;
    }
    warn("[Servermove %s] finishmove names no digest of the pack: unpacking it unchecked", svId);
    accept(svId, [this, svId](const CommandReply& r) { answer(svId, r); });
  });
  return std::nullopt;
}

CommandResult ServerMove::finishMove(int svId, const std::string& sha256, const Respond& respond) {
  if (std::find(finishServers.begin(), finishServers.end(), svId) != finishServers.end())
    return CommandReply{true, ""};
  if (auto it = checking_.find(svId); it != checking_.end()) {
    it->second.push_back(respond);
    return std::nullopt;
  }
  if (!Global::db) return CommandReply{false, noMoveTo(svId)};
  checking_[svId].push_back(respond);
  refusalThen(svId, [this, svId, sha256](const std::string& refused) {
    if (!refused.empty()) {
      answer(svId, {false, refused});
      return;
    }
    dbThen("select `dir` from `server` where `id`=?", {Value(svId)},
           [this, svId, sha256](KestrovaneCursor* c) {
             const Value dir = c ? c->fetchscalar() : Value();
             // No directory to look in: the unpack step refuses the move as
             // before.
             if (dir.isNull() || dir.text().empty()) {
               accept(svId, [this, svId](const CommandReply& r) { answer(svId, r); });
               return;
             }
             const std::string dirName = Global::file(dir.text());
             info("[Servermove %s] Checking the digest of the pack", svId);
             digesting_.insert(svId);
             auto got = std::make_shared<std::string>();
             auto cancel = cancel_;
             offLoop([svId, dirName, got,
                      cancel] { *got = servermove::arrivedPackDigest(svId, dirName, *cancel); },
                     [this, svId, sha256, dirName, got](const std::string& failure) {
                       checked(svId, sha256, dirName, failure, *got);
                     });
           });
  });
  return std::nullopt;
}

void ServerMove::checked(int svId, const std::string& want, const std::string& dirName,
                         const std::string& failure, const std::string& got) {
  digesting_.erase(svId);
  if (failure.empty() && got == want) {
    // The row may have moved on meanwhile (the source gave up waiting).
    refusalThen(svId, [this, svId](const std::string& refused) {
      if (!refused.empty()) {
        answer(svId, {false, refused});
        return;
      }
      accept(svId, [this, svId](const CommandReply& r) { answer(svId, r); });
    });
    return;
  }
  const std::string why =
      failure.empty() ? std::string(kNotSent) : "The pack that arrived cannot be read: " + failure;
  warn("[Servermove %s] Refusing the move: %s", svId, why);
  // Over "notifying" only: a source that gave up has written its own end.
  dbThen("update `move_status` set `status`=?, `message`=? where `server_id`=? and `status`=?",
         {Value("error"), Value(why), Value(svId), Value("notifying")},
         [this, svId, dirName, why](KestrovaneCursor*) {
           cleanUpLater(svId, dirName);
           answer(svId, {false, why});
         });
}

void ServerMove::accept(int svId, std::function<void(const CommandReply&)> done) {
  // Taken only while the status still is "notifying": the source, when it
  // gives up on this finishmove, writes "error" over that same status, and
  // only one of the two may win.
  dbThen("update `move_status` set `status`=?, `message`=? where `server_id`=? and `status`=?",
         {Value("transferred"), Value(""), Value(svId), Value("notifying")},
         [this, svId, done = std::move(done)](KestrovaneCursor* c) {
           if (!c || !c->success || c->rowcount <= 0) {
             done({false, noMoveTo(svId)});
             return;
           }
           info("Server move finish request for server %s", svId);
           delFtpUserThen(svId, [this, svId, done] {
             queue(svId);
             done({true, ""});
           });
         });
}

void ServerMove::delFtpUserThen(int svId, std::function<void()> then) {
  dbThen("select `id` from `ftp_user` where `name`=?", {Value(servermove::tempFtpUserName(svId))},
         [this, svId, then = std::move(then)](KestrovaneCursor* c) {
           const Value userId = c ? c->fetchscalar() : Value();
           dbThen("delete from `ftp_user_server` where `user_id`=? and `server_id`=?",
                  {userId, Value(svId)}, {});
           dbThen("delete from `ftp_user` where `id`=?", {userId},
                  [then](KestrovaneCursor*) { then(); });
         });
}

void ServerMove::cleanUpLater(int svId, const std::string& dirName) {
  const bool account = madeAccounts_.erase(svId) > 0;
  offLoop([svId, dirName, account] { servermove::cleanUpArrival(svId, dirName, account); }, {});
}

void ServerMove::accountMade(int svId) {
  madeAccounts_.insert(svId);
}

void ServerMove::queue(int svId) {
  finishServers.push_back(svId);
  checkFinishMove();
}

void ServerMove::failFinish(int svId, const std::string& dirName, const std::string& message) {
  // The entry leaves once the status is written; the queue waits for it.
  busy_ = true;
  dbThen(kSetStatus, {Value("error"), Value(message), Value(svId)},
         [this, svId, dirName](KestrovaneCursor*) {
           busy_ = false;
           auto it = std::find(finishServers.rbegin(), finishServers.rend(), svId);
           if (it != finishServers.rend()) finishServers.erase(std::next(it).base());
           if (!dirName.empty()) cleanUpLater(svId, dirName);
         });
}

void ServerMove::checkFinishMove() {
  if (finishServers.empty() && !busy_) {
    info("All server moves done");
    if (finishTimer) {
      finishTimer->stop();
      // Dropped after this run: the timer may be the caller.
      std::shared_ptr<Timer> old(std::move(finishTimer));
      Timer::runOnce(0, [old] {});
    }
    return;
  }
  if (!finishTimer) {
    info("Server moves to be finished: %s", finishServers.size());
    std::weak_ptr<int> alive = life_;
    finishTimer = std::make_unique<Timer>(
        kFinishIval,
        [this, alive] {
          if (!alive.expired()) checkFinishMove();
        },
        false);
    finishTimer->start();
  }
  // A preparation or a placement under way ends first.
  if (busy_) return;

  if (finishProcess) {
    const auto status = finishProcess->tryWait();
    if (!status) {
      info("[Servermove %s] Unpacking in progress", finishId);
      return;
    }
    const int code = status->returnCode();
    finishProcess.reset();
    const int svId = finishId;
    if (code != 0) {
      info("[Servermove %s] Unpacking failed! Error code %s", svId, code);
      // The previous directory stays as it was; the unpack's goes.
      failFinish(svId, finishDir, "Unpacking failed! Error code " + std::to_string(code));
      return;
    }
    // Its own entry leaves; ids queued meanwhile stay.
    auto it = std::find(finishServers.rbegin(), finishServers.rend(), svId);
    if (it != finishServers.rend()) finishServers.erase(std::next(it).base());
    info("[Servermove %s] Unpacking complete", svId);
    takeOver(svId, finishDir, std::nullopt);
    return;
  }
  if (finishServers.empty()) return;

  // The next unpack: the newest id.
  const int svId = finishServers.back();
  busy_ = true;
  dbThen(
      "select `dir` from `server` where `id`=?", {Value(svId)}, [this, svId](KestrovaneCursor* c) {
        busy_ = false;
        const Value dir = c ? c->fetchscalar() : Value();
        if (dir.isNull() || dir.text().empty()) {
          const std::string shown = dir.isNull() ? "None" : dir.text();
          warn("[Servermove %s] Invalid server directory for server move: %s, None", svId, shown);
          failFinish(svId, "", "Invalid server directory for server move: " + shown + ", None");
          return;
        }
        // Confined to the servers directory whatever the row says.
        prepareUnpack(svId, Global::file(dir.text()));
      });
}

void ServerMove::prepareUnpack(int svId, const std::string& dirName) {
  info("[Servermove %s] Unpacking base directory", svId);
  busy_ = true;
  dbThen(kSetStatus, {Value("unpacking"), Value(""), Value(svId)},
         [this, svId, dirName](KestrovaneCursor*) { prepareUnpackDir(svId, dirName); });
}

void ServerMove::prepareUnpackDir(int svId, const std::string& dirName) {
  auto o = std::make_shared<SpawnOptions>();
  auto workDir = std::make_shared<std::string>();
  offLoop([svId, dirName, o,
           workDir] { *workDir = servermove::arrivalOf(svId, dirName)->prepareUnpack(*o); },
          [this, svId, dirName, o, workDir](const std::string& failure) {
            busy_ = false;
            if (!failure.empty()) {
              warn("[Servermove %s] Failed to start unpack: %s", svId, failure);
              failFinish(svId, dirName, "Failed to start unpack: " + failure);
              return;
            }
            startUnpack(svId, dirName, *workDir, std::move(*o));
          });
}

void ServerMove::startUnpack(int svId, const std::string& dirName, const std::string& workDir,
                             SpawnOptions o) {
  try {
    // {SERVER_DIR} is where the command unpacks, the fresh directory: a
    // configured command that names it never writes into the tree that the
    // fresh one replaces (and then loses with it).
    const std::vector<std::string> cmd = Global::buildCmd(
        Global::snapshot()->unpackCmd, servermove::cmdVars(svId, workDir, dirName));
    std::string shown = "[";
    for (std::size_t i = 0; i < cmd.size(); ++i) shown += (i ? ", " : "") + quoted(cmd[i]);
    info("[Servermove %s] Unpack command: %s in %s", svId, shown + "]", workDir);
    o.argv.insert(o.argv.end(), cmd.begin(), cmd.end());
    o.in = Stdio::Null;
    o.out = Stdio::Inherit;
    o.err = Stdio::Inherit;
    const DummyServer agentServer(svId, dirName);
    finishProcess = ChildGroup::start(o, &agentServer);
    finishId = svId;
    finishDir = dirName;
  } catch (const std::exception& e) {
    warn("[Servermove %s] Failed to start unpack: %s", svId, e.what());
    failFinish(svId, dirName, std::string("Failed to start unpack: ") + e.what());
  }
}

void ServerMove::watchArrival(int svId) {
  if (std::find(arriving.begin(), arriving.end(), svId) == arriving.end()) arriving.push_back(svId);
  if (arrivalTimer) return;
  std::weak_ptr<int> alive = life_;
  arrivalTimer = std::make_unique<Timer>(
      kFinishIval,
      [this, alive] {
        if (!alive.expired()) checkArrivals();
      },
      false);
  arrivalTimer->start();
}

void ServerMove::checkArrivals() {
  // One round of questions at a time.
  if (!Global::db || arrivalChecks_ > 0) return;
  const std::vector<int> ids = arriving;
  for (const int svId : ids) {
    ++arrivalChecks_;
    dbThen(
        "select m.`status`, s.`dir` from `move_status` as m left join `server` as s on "
        "s.`id`=m.`server_id` where m.`server_id`=? and m.`dst_dmn`=?",
        {Value(svId), Value(Global::id)}, [this, svId](KestrovaneCursor* c) {
          --arrivalChecks_;
          const Row* row = c ? c->fetchone() : nullptr;
          const std::string status = row && !row->empty() ? (*row)[0].text() : "";
          // Still on the source's side.
          const bool waiting = c && c->success &&
                               (status == "started" || status == "notifying" ||
                                status == "packing" || status == "uploading");
          if (!waiting) {
            if (status == "error" && row->size() > 1 && !(*row)[1].isNull() &&
                !(*row)[1].text().empty()) {
              info("[Servermove %s] Server move to this daemon failed, removing what it left",
                   svId);
              cleanUpLater(svId, Global::file((*row)[1].text()));
            } else if (c && c->success && status != "transferred" && status != "unpacking" &&
                       status != "unsuspending") {
              // No move of this server to here: its initialize was another's.
              madeAccounts_.erase(svId);
            }
            arriving.erase(std::remove(arriving.begin(), arriving.end(), svId), arriving.end());
          }
          if (arrivalChecks_ == 0 && arriving.empty() && arrivalTimer) {
            arrivalTimer->stop();
            // Dropped after this run: the timer may have queued it.
            std::shared_ptr<Timer> old(std::move(arrivalTimer));
            Timer::runOnce(0, [old] {});
          }
        });
  }
}

void ServerMove::takeOver(int svId, const std::string& dirName,
                          std::optional<std::int64_t> oldDmn) {
  if (!Global::db) return;
  // The queue's next step waits until the take-over has ended.
  busy_ = true;
  dbThen(kSetStatus, {Value("unsuspending"), Value(""), Value(svId)},
         [this, svId, dirName, oldDmn](KestrovaneCursor*) {
           if (dirName.empty()) {
             takeOverPlaced(svId, dirName, oldDmn, "");
             return;
           }
           // An earlier stay's tree may be large, and so is the pack: both
           // go off the loop. The pack moved up with the placed tree; a
           // failure to remove it is only a warning in the server's log.
           auto packFailure = std::make_shared<std::string>();
           offLoop(
               [svId, dirName, packFailure] {
                 servermove::arrivalOf(svId, dirName)->place(svId);
                 *packFailure = servermove::removePlacedPack(svId, dirName);
               },
               [this, svId, dirName, oldDmn, packFailure](const std::string& failure) {
                 if (failure.empty()) {
                   takeOverPlaced(svId, dirName, oldDmn, *packFailure);
                   return;
                 }
                 warn("[Servermove %s] Failed to put the unpacked server directory in place: %s",
                      svId, failure);
                 busy_ = false;
                 dbThen(kSetStatus,
                        {Value("error"),
                         Value("Failed to put the unpacked server directory in place: " + failure),
                         Value(svId)},
                        {});
                 cleanUpLater(svId, dirName);
               });
         });
}

void ServerMove::takeOverPlaced(int svId, const std::string& dirName,
                                std::optional<std::int64_t> oldDmn,
                                const std::string& packFailure) {
  if (oldDmn) {
    takeOverRow(svId, dirName, Value(*oldDmn), packFailure);
    return;
  }
  dbThen("select `daemon_id` from `server` where `id`=?", {Value(svId)},
         [this, svId, dirName, packFailure](KestrovaneCursor* c) {
           std::optional<Value> old;
           if (const Row* row = c ? c->fetchone() : nullptr; row && !row->empty()) old = (*row)[0];
           takeOverRow(svId, dirName, old, packFailure);
         });
}

void ServerMove::takeOverRow(int svId, const std::string& dirName, std::optional<Value> old,
                             const std::string& packFailure) {
  // Before the load: a row of another daemon does not load.
  dbThen(
      "update `server` set `suspended`=0, `daemon_id`=? where `id`=?",
      {Value(Global::id), Value(svId)}, [this, svId, dirName, old, packFailure](KestrovaneCursor*) {
        busy_ = false;
        std::shared_ptr<MovingServer> server;
        if (bridge_) server = std::dynamic_pointer_cast<MovingServer>(bridge_(svId));
        if (!server) {
          warn("[Servermove %s] Server not found on target daemon!", svId);
          dbThen(kSetStatus,
                 {Value("error"), Value("Server not found on target daemon!"), Value(svId)}, {});
          cleanUpLater(svId, dirName);
          return;
        }
        const std::string id = std::to_string(svId);
        if (!packFailure.empty())
          server->log(logging::INFO,
                      "[Servermove " + id +
                          "] Warning: Failed to delete packed server data: " + packFailure);
        server->moveArrived();
        server->log(logging::INFO, "[Servermove " + id + "] Server move done, starting server...");
        std::weak_ptr<MovingServer> weak = server;
        if (!old) {
          finishTakeOver(svId, weak, std::nullopt);
          return;
        }
        // The old daemon's address first: "done" comes after its notice.
        dbThen("select `ip`, `port`, `token` from `daemon` where `id`=?", {*old},
               [this, svId, weak](KestrovaneCursor* c) {
                 const Row* row = c ? c->fetchone() : nullptr;
                 // An empty row: the old daemon is not known.
                 finishTakeOver(svId, weak, row && row->size() >= 3 ? *row : Row{});
               });
      });
}

void ServerMove::finishTakeOver(int svId, std::weak_ptr<MovingServer> weak,
                                std::optional<std::vector<Value>> oldDaemon) {
  // The account is the server's now.
  madeAccounts_.erase(svId);
  auto server = weak.lock();
  if (!server) return;
  server->start();
  if (oldDaemon && oldDaemon->size() >= 3) {
    const std::vector<Value>& row = *oldDaemon;
    const std::string ip = row[0].text();
    const std::int64_t port = Global::safeInt(row[1]);
    const std::string token = row[2].text();
    RunInThread::start([svId, ip, port, token](ThreadParams&) {
      servermove::doNotifyDaemon(svId, ip, port, token);
    });
  } else if (oldDaemon) {
    server->log(logging::INFO, "[Servermove " + std::to_string(svId) +
                                   "] Warning: Failed to get information about old daemon!");
  }
  // Last: whoever sees "done" finds the server started and the old daemon's
  // notice under way.
  dbThen(kSetStatus, {Value("done"), Value(""), Value(svId)}, {});
}

void ServerMove::dbThen(const std::string& sql, std::vector<Value> params,
                        std::function<void(KestrovaneCursor*)> then) {
  std::weak_ptr<int> alive = life_;
  auto done = [alive, then](KestrovaneCursor* c, DbContext&) {
    if (!alive.expired() && then) then(c);
  };
  if (auto db = Global::db) {
    db->execCb(sql, std::move(params), done, done);
    return;
  }
  Timer::runOnce(0, [alive, then] {
    if (!alive.expired() && then) then(nullptr);
  });
}

void ServerMove::recover() {
  auto db = Global::db;
  if (!db) return;
  const Value me(Global::id);
  // As the destination: a move to this daemon that ended "error" (its own
  // or the source's, "Server move interrupted" included) leaves nothing
  // here: neither the pack nor a directory made for it.
  KestrovaneCursor ended = db->execute(
      "select m.`server_id`, s.`dir` from `move_status` as m join `server` as s on "
      "s.`id`=m.`server_id` where m.`dst_dmn`=? and m.`status`=?",
      {me, Value("error")});
  for (const Row& row : ended.fetchall()) {
    if (row.size() < 2 || row[1].isNull() || row[1].text().empty()) continue;
    cleanUpLater(static_cast<int>(Global::safeInt(row[0])), Global::file(row[1].text()));
  }
  // As the source: a move this daemon had under way ends; the server stays
  // suspended here (its row still names this daemon).
  KestrovaneCursor c = db->execute(
      "select m.`server_id`, m.`status`, s.`dir` from `move_status` as m join `server` as s on "
      "s.`id`=m.`server_id` where m.`src_dmn`=? and s.`daemon_id`=? and m.`status` in "
      "('started','notifying','packing','uploading')",
      {me, me});
  for (const Row& row : c.fetchall()) {
    if (row.size() < 3) continue;
    const int svId = static_cast<int>(Global::safeInt(row[0]));
    KestrovaneCursor u = db->execute(
        "update `move_status` set `status`=?, `message`=? where `server_id`=? and `status`=?",
        {Value("error"), Value("Server move interrupted"), Value(svId), row[1]});
    if (!u.success || u.rowcount <= 0) continue;
    warn("[Servermove %s] Server move interrupted", svId);
    servermove::delFtpUser(db.get(), svId);
    servermove::delPack(DummyServer(svId, row[2].text()));
  }
  // As the source: a move the destination has taken on goes on there. The
  // server, still named here until the take-over, must not start here
  // meanwhile; the destination's "delinstance" ends it here.
  c = db->execute(
      "select m.`server_id` from `move_status` as m join `server` as s on s.`id`=m.`server_id` "
      "where m.`src_dmn`=? and s.`daemon_id`=? and m.`status` in "
      "('transferred','unpacking','unsuspending')",
      {me, me});
  for (const Row& row : c.fetchall()) {
    if (row.empty()) continue;
    const int svId = static_cast<int>(Global::safeInt(row[0]));
    std::shared_ptr<MovingServer> server;
    if (bridge_) server = std::dynamic_pointer_cast<MovingServer>(bridge_(svId));
    if (!server) continue;
    server->movedAway();
    info("[Servermove %s] Server move continues on the remote daemon", svId);
  }
  // As the destination: an arrived pack is unpacked again; a take-over that
  // was cut short goes on, its old daemon the move's source.
  c = db->execute(
      "select m.`server_id`, m.`status`, m.`src_dmn`, s.`dir` from `move_status` as m left join "
      "`server` as s on s.`id`=m.`server_id` where m.`dst_dmn`=? and m.`status` in "
      "('transferred','unpacking','unsuspending')",
      {me});
  for (const Row& row : c.fetchall()) {
    if (row.size() < 4) continue;
    const int svId = static_cast<int>(Global::safeInt(row[0]));
    const std::string status = row[1].text();
    // The upload is over: a temporary login that finishmove had no time to
    // remove goes now.
    servermove::delFtpUser(db.get(), svId);
    const std::string dir = row[3].text();
    const std::string dirName = dir.empty() ? std::string() : Global::file(dir);
    if (status == "unsuspending") {
      info("[Servermove %s] Continuing interrupted server move", svId);
      takeOver(
          svId, dirName,
          row[2].isNull() ? std::nullopt : std::optional<std::int64_t>(Global::safeInt(row[2])));
      continue;
    }
    // An unpack that was cut short starts again from the pack.
    const auto arrival = servermove::arrivalOf(svId, dirName);
    if (!dirName.empty()) {
      try {
        arrival->undoUnpack();
      } catch (const std::exception& e) {
        warn("[Servermove %s] Failed to remove what the move left: %s", svId, e.what());
      }
    }
    bool packThere = false;
    try {
      if (!dir.empty()) packThere = arrival->packThere();
    } catch (const std::exception&) {
      packThere = false;
    }
    if (!packThere) {
      warn("[Servermove %s] Server move interrupted", svId);
      setMoveState(db.get(), svId, "error", "Server move interrupted");
      cleanUpLater(svId, dirName);
      continue;
    }
    info("[Servermove %s] Continuing interrupted server move", svId);
    if (std::find(finishServers.begin(), finishServers.end(), svId) == finishServers.end())
      queue(svId);
  }
}

}  // namespace kv
