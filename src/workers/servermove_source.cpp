// The source daemon's share of a move: the request (`migrate`), the move
// callback that runs once the server has stopped, and the move thread
// (initialize, pack, upload, finishmove).
//
// The request writes nothing until its checks have passed and the
// temporary FTP user exists; then "started", the suspension, and the stop
// with the move callback. The callback is watched: when it is dropped before
// it ran (a stop or kill command, a restart, the server removed), the move
// ends as "error" "Server move interrupted", its temporary user and pack go,
// and the server may start again (it stays suspended).

#include <exception>
#include <future>
#include <memory>
#include <system_error>

#include "base/errors.h"
#include "base/fs.h"
#include "base/globals.h"
#include "base/logging/logging.h"
#include "base/serverdir.h"
#include "base/threaded.h"
#include "db/kvdb.h"
#include "instance/backuprecord.h"
#include "instance/serverviews.h"
#include "workers/httpget.h"
#include "workers/servermove.h"

namespace kv {

namespace {

const char* const kInterrupted = "Server move interrupted";

// The argument list as a bracketed list of quoted arguments.
std::string renderList(const std::vector<std::string>& args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out += ", ";
    out += quoted(args[i]);
  }
  return out + "]";
}

// Ends a move whose callback never ran: "started" becomes "error" (only
// when it still is "started" and this daemon is the source), then the
// temporary user and the pack go. Main loop; never throws.
void moveDropped(int svId, const std::string& dir) noexcept {
  try {
    warn("[Servermove %s] %s", svId, kInterrupted);
    auto db = Global::db;
    if (!db) return;
    db->execCb(
        "update `move_status` set `status`=?, `message`=? where `server_id`=? and `src_dmn`=? "
        "and `status`=?",
        {Value("error"), Value(kInterrupted), Value(svId), Value(Global::id), Value("started")},
        [svId, dir](KestrovaneCursor* c, DbContext&) {
          auto db = Global::db;
          if (!c || c->rowcount <= 0 || !db) return;
          servermove::delFtpUser(db.get(), svId);
          servermove::delPack(DummyServer(svId, dir));
        });
  } catch (...) {
    Global::bug();
  }
}

// Held by the move callback (and its copies): the move's state, and whether
// the callback ran. The last copy gone without a run means it was dropped.
struct MoveCallbackState {
  MoveParams params;
  std::shared_ptr<MoveMark> mark;
  bool ran = false;

  MoveCallbackState(MoveParams p, std::shared_ptr<MoveMark> m)
      : params(std::move(p)), mark(std::move(m)) {}
  MoveCallbackState(const MoveCallbackState&) = delete;
  MoveCallbackState& operator=(const MoveCallbackState&) = delete;
  ~MoveCallbackState() {
    if (ran) return;
    mark->dropped();
    moveDropped(params.svId, params.dir);
  }

  // The stop has completed: the move thread takes over.
  void run() {
    auto params = std::make_shared<const MoveParams>(this->params);
    auto markRef = mark;
    RunInThread::start([params, markRef](ThreadParams&) {
      bool handedOver = false;
      try {
        handedOver = servermove::doServerMove(*params);
      } catch (...) {
        Global::bug();
      }
      markRef->end(handedOver);
    });
    ran = true;
  }
};

}  // namespace

CommandReply ServerMove::moveServer(MovingServer& server, std::int64_t targetDmn) {
  const int svId = server.id();
  const std::string id = std::to_string(svId);
  if (server.moveBlocksStart()) return {false, "Server " + id + " is already being moved"};
  if (targetDmn == 0) return {false, "Invalid destination daemon \"0\""};
  auto db = Global::db;
  if (!db) return {false, "No database"};

  KestrovaneCursor c = db->execute("select `daemon_id` from `server` where `id`=?", {Value(svId)});
  const Row* row = c.fetchone();
  const Value svDmn = row && !row->empty() ? (*row)[0] : Value();
  if (svDmn.isNull() || Global::safeInt(svDmn) != Global::id)
    return {false, "Server " + id +
                       " is not running on this daemon anymore (new daemon: " + svDmn.str() + ")"};
  if (targetDmn == Global::id)
    return {false, "Server " + id + " is already running on this daemon (" +
                       std::to_string(targetDmn) + ")"};
  c = db->execute("select `ip`, `port`, `token`, `ftp_ip`, `ftp_port` from `daemon` where `id`=?",
                  {Value(targetDmn)});
  row = c.fetchone();
  if (!row || row->size() < 5)
    return {false, "Daemon not found \"" + std::to_string(targetDmn) + "\""};

  MoveParams p;
  p.svId = svId;
  p.dir = server.dir();
  p.svDir = server.svDir();
  p.dmnIp = (*row)[0].text();
  p.dmnPort = Global::safeInt((*row)[1]);
  p.dmnToken = (*row)[2].text();
  p.ftpIp = (*row)[3].text();
  p.ftpPort = (*row)[4].text();

  // The temporary FTP user first: without it the move could not upload, and
  // nothing else is written.
  p.ftpUser = servermove::tempFtpUserName(svId);
  p.ftpPass = servermove::tempPassword();
  const std::string hash = servermove::hashTempPassword(p.ftpPass);
  c = db->execute("select `id` from `ftp_user` where `name`=?", {Value(p.ftpUser)});
  std::int64_t ftpId = Global::safeInt(c.fetchscalar());
  if (ftpId == 0) {
    c = db->execute("insert into `ftp_user` (`name`, `password`) values(?,?)",
                    {Value(p.ftpUser), Value(hash)});
    ftpId = c.success && c.lastrowid ? *c.lastrowid : 0;
  } else {
    db->execute("update `ftp_user` set `password`=? where `id`=?", {Value(hash), Value(ftpId)});
  }
  if (ftpId == 0) return {false, "Failed to create temporary FTP user"};
  db->execute("replace into `ftp_user_server` (`server_id`, `user_id`, `perms`) values(?,?,?)",
              {Value(svId), Value(ftpId), Value("elradfmw")});

  db->execute(
      "replace into `move_status` (`server_id`, `src_dmn`, `dst_dmn`, `status`, `message`) "
      "values (?,?,?,?,?)",
      {Value(svId), Value(Global::id), Value(targetDmn), Value("started"), Value("")});
  db->execute("update `server` set `suspended`=1 where `id`=?", {Value(svId)});
  auto state = std::make_shared<MoveCallbackState>(std::move(p), server.beginMove());
  server.setStopCB([state] { state->run(); });
  server.stop(false);
  return {true, ""};
}

namespace servermove {

bool doServerMove(const MoveParams& args) {
  info("Starting server move for server %s", args.svId);
  const auto s = Global::snapshot();
  std::unique_ptr<KestrovaneDb> db;
  try {
    db = std::make_unique<KestrovaneDb>(s->dbString, s->dbUser, s->dbPassword, true);
  } catch (const std::exception& e) {
    error("[Servermove] Failed to connect to database: %s", e.what());
    return false;
  }
  bool ok = false;
  try {
    const MoveEnd end = doServerMoveSteps(db.get(), args);
    ok = end == MoveEnd::HandedOver;
    if (end == MoveEnd::Failed) delFtpUser(db.get(), args.svId);
    // Abandoned at the shut-down: the server must not start here should
    // the destination have taken the move meanwhile.
    if (end == MoveEnd::Abandoned) ok = destinationHasMove(db.get(), args.svId);
  } catch (...) {
    // A step that failed in a way no step handles still ends the move, and
    // the temporary login with it.
    Global::bug();
    try {
      setMoveState(db.get(), args.svId, "error", kInterrupted);
      delFtpUser(db.get(), args.svId);
    } catch (...) {
      Global::bug();
    }
  }
  db->quit();
  return ok;
}

MoveEnd doServerMoveSteps(KestrovaneDb* db, const MoveParams& args) {
  const auto s = Global::snapshot();
  const int svId = args.svId;
  const DummyServer server(svId, args.dir);
  // A shut-down from here on ends the upload and the waits for the
  // destination.
  const std::uint64_t aborts = httpAbortCount();
  const AbortWake wake(aborts);
  delPack(server);

  // The FTP client library loads (tens of milliseconds) while the pack is
  // made rather than at the start of the upload; a failure to load is the
  // upload's to report. Joined when this function returns.
  std::future<void> clientLoaded;
  try {
    clientLoaded = std::async(std::launch::async, [] {
      try {
        loadFtpClient();
      } catch (const std::exception&) {
      }
    });
  } catch (const std::system_error&) {
  }

  const std::string id = std::to_string(svId);
  if (!notifyDaemon(db, svId, args.dmnIp, args.dmnPort, args.dmnToken, "initialize " + id + "\n", 0,
                    &wake)) {
    if (wake.aborted()) return MoveEnd::Abandoned;
    warn("[Servermove %s] Failed to send initialize command to remote daemon", id);
  }

  setMoveState(db, svId, "packing");
  info("[Servermove %s] Packing base directory %s to %s", id, args.svDir, s->packFile);
  // The built-in pack command keeps links as links; those that lead outside
  // the server directory stay out of the pack (what they point to is never
  // read). A configured command is the operator's, used as written.
  std::vector<std::string> outside;
  if (s->packCmd == GlobalSettings{}.packCmd) {
    try {
      outside = serverDirOf(server, args.svDir, HostServerDir::Escapes::Refused)->linksLeadingOut();
    } catch (const OsError& e) {
      warn("[Servermove %s] Cannot look for links leading outside the server directory: %s", id,
           e.what());
    }
  }
  for (const std::string& rel : outside)
    warn("[Servermove %s] Leaving out the link %s: it leads outside the server directory", id,
         quoted(rel));
  const std::vector<std::string> cmd = packCommand(cmdVars(svId, args.svDir, args.dir), outside);
  info("[Servermove %s] Pack command: %s", id, renderList(cmd));
  int rc;
  try {
    const std::optional<std::string> cwd =
        s->multiuser ? std::nullopt : std::optional<std::string>(args.svDir);
    rc = Global::logCmd(cmd, cwd, &server);
  } catch (const std::exception& e) {
    warn("[Servermove %s] Pack command exception: %s", id, e.what());
    rc = -1;
  }
  if (rc != 0) {
    warn("[Servermove %s] Server move failed, pack command returned %s", id, rc);
    setMoveState(db, svId, "error", "Pack command returned " + std::to_string(rc));
    return MoveEnd::Failed;
  }
  info("[Servermove %s] Packing complete", id);

  info("[Servermove %s] Uploading package %s to %s", id, s->packFile, args.dmnIp);
  setMoveState(db, svId, "uploading");
  // An empty FTP address is the destination's own address, not this host.
  const std::string host = args.ftpIp.empty() ? args.dmnIp : args.ftpIp;
  UploadResult upload;
  try {
    const auto files = serverDirOf(server, args.svDir, HostServerDir::Escapes::Refused);
    upload = ftpUpload(host, static_cast<long>(Global::safeInt(Value(args.ftpPort))),
                       args.ftpUser + "." + id, args.ftpPass, s->packFile, *files, aborts);
  } catch (const std::exception& e) {
    upload.failure = e.what();
  }
  const std::string& failure = upload.failure;
  if (upload.plain)
    warn("[Servermove %s] The destination's FTP service does not offer TLS: uploaded without TLS",
         id);
  // Removing a large pack takes tens of milliseconds (its cached pages go
  // with it): after an upload it runs beside the notification, joined when
  // this function returns.
  std::future<void> packRemoved;
  if (failure.empty()) {
    try {
      packRemoved = std::async(std::launch::async, [&server] { delPack(server); });
    } catch (const std::system_error&) {
    }
  }
  if (!packRemoved.valid()) delPack(server);
  if (upload.tlsFailure) {
    warn("[Servermove %s] %s", id, failure);
    setMoveState(db, svId, "error", failure);
    return MoveEnd::Failed;
  }
  if (!failure.empty()) {
    warn("[Servermove %s] Failed to upload packed server data! (%s)", id, failure);
    setMoveState(db, svId, "error", "Failed to upload packed server data! (" + failure + ")");
    return MoveEnd::Failed;
  }
  info("[Servermove %s] Upload complete", id);

  // The digest of what was sent: the destination unpacks only that pack.
  const std::string finish = "finishmove " + id + " sha256:" + upload.sha256 + "\n";
  if (!notifyDaemon(db, svId, args.dmnIp, args.dmnPort, args.dmnToken, finish,
                    finishAnswerWait(upload.bytes), &wake)) {
    if (wake.aborted()) {
      warn(
          "[Servermove %s] The daemon is shutting down before the remote daemon answered "
          "finishmove: the move is left to the next start",
          id);
      return MoveEnd::Abandoned;
    }
    // The answer can be lost after the destination took the move on; then
    // its status says so, and the server is the destination's: this side
    // must not start it again.
    if (!destinationHasMove(db, svId)) return MoveEnd::Failed;
    warn("[Servermove %s] No answer to finishmove, but the remote daemon took the move over", id);
    // The destination may have gone before it removed the temporary login;
    // the upload is over, so it goes here.
    delFtpUser(db, svId);
  }
  forgetBackupRecord(Global::snapshot()->serversDir, svId);
  info("[Servermove %s] Move on local daemon complete, continuing on remote daemon...", id);
  return MoveEnd::HandedOver;
}

}  // namespace servermove
}  // namespace kv
