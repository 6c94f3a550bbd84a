#pragma once
// ServerMove: moving one managed server, with its whole server directory, from
// this daemon (the source) to another daemon of the same panel (the
// destination). Both daemons share the panel database; they talk only
// through daemon notifications (a login on the peer's control port as a
// client, one daemon command, one status line back) and the destination's
// FTP service.
//
// A move, in order (table `move_status` carries the status words):
//   source, main loop  `migrate`: checks, temporary FTP user, "started",
//                      server suspended and stopped with the move callback
//   source, move thread "notifying" (initialize), "packing" (pack command),
//                      "uploading" (FTP, FTPS when offered), "notifying"
//                      (finishmove)
//   destination, main  "transferred" (finishmove), "unpacking" (unpack
//                      command, watched every 2 s), "unsuspending" (the
//                      server row taken over), "done" (server started; the
//                      old daemon told "delinstance" from a worker thread)
// A failing step writes "error" with its message. One move per server at a
// time: the server carries the move's mark (instance/movemark.h, set through
// the server's MovingServer view, instance/serverviews.h), which refuses a
// second `migrate` and every start until the move failed or its callback
// was dropped, and for good once the server was handed over. The move sees
// a server only through that view.
//
// Split over files by concern:
//   servermove.cpp          status writes, command variables, the temporary
//                           FTP user and password, the pack file
//   servermove_notify.cpp   daemon notifications (the control protocol as a
//                           client)
//   servermove_source.cpp   the move request, the move callback and thread,
//                           pack and upload
//   servermove_ftp.cpp      the upload's FTP client (libcurl)
//   servermove_finish.cpp   finishmove, the unpack queue and the take-over,
//                           the recovery of interrupted moves at start-up
//
// Threads: the ServerMove object's fields are used on the main loop only.
// The move thread owns a blocking-only database object of its own; the
// notification of the old daemon runs on a worker thread without one. On
// the destination the work on the files (digest, unpack preparation,
// placement, clean-ups) runs on worker threads (offLoop) and the statements
// of the unpack and the take-over through the database thread (dbThen),
// each reporting back to the main loop.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/childgroup.h"
#include "base/cmdvars.h"
#include "base/dirlinks.h"
#include "base/process.h"
#include "base/serverdir.h"
#include "base/timer.h"
#include "base/useragent.h"
#include "base/value.h"
#include "protocol/reply.h"

namespace kv {

class AbortWake;
class KestrovaneCursor;
class KestrovaneDb;
class ManagedServer;
class MovingServer;

// What one move carries from the request to the move thread. The only place
// the temporary FTP password lives in the clear; never logged.
struct MoveParams {
  int svId = 0;
  std::string dir;    // the server's `dir`, its name below the servers directory
  std::string svDir;  // the server's absolute directory on the source
  std::string dmnIp;  // the destination's control address, port and token
  std::int64_t dmnPort = 0;
  std::string dmnToken;
  std::string ftpUser;  // the temporary user's name, without ".<id>"
  std::string ftpPass;
  std::string ftpIp;  // as the destination's row has them (may be empty)
  std::string ftpPort;
};

namespace servermove {

// Most bytes readLine takes for one line: the exchange's lines are short
// (the token line is the longest), a peer that sends no line feed is cut.
constexpr std::size_t kMaxLine = 4096;
// The length of a temporary FTP password, of [A-Za-z0-9].
constexpr std::size_t kTempPasswordLength = 24;

// "update `move_status` set `status`=?, `message`=? where `server_id`=?",
// blocking on `db`; nothing without a database object. Errors pass.
void setMoveState(KestrovaneDb* db, int svId, const std::string& status,
                  const std::string& message = "");
// The same write only while the row's status is `from`: where source and
// destination may both move a status on, exactly one of them does. True
// when the row was written.
bool setMoveStateFrom(KestrovaneDb* db, int svId, const std::string& from,
                      const std::string& status, const std::string& message = "");
// Whether the destination has taken the move of svId on (its status is one
// the destination writes after finishmove).
bool destinationHasMove(KestrovaneDb* db, int svId);
// The ten variables of the pack and unpack commands.
CmdVars cmdVars(int svId, const std::string& svDir, const std::string& dir);
// Global::tempFtpUser with every "{ID}" replaced by the id.
std::string tempFtpUserName(int svId);
// A new temporary password: kTempPasswordLength characters of [A-Za-z0-9]
// from the system's cryptographic source.
std::string tempPassword();
// The hash stored for the temporary password: the scheme ftpTempPassCrypt
// names, MD5-crypt for a name of no known scheme.
std::string hashTempPassword(const std::string& password);
// Removes the temporary FTP user of server svId (its rights row, then the
// user row), blocking on `db`.
void delFtpUser(KestrovaneDb* db, int svId);
// Removes the pack file from the server's directory (through the user agent
// in multi-user mode); a missing file or a failed removal is ignored.
void delPack(const UaServer& server);
// The pack file of a server directory named `dir` (Global::file applied).
std::string packPath(const std::string& dir);

// The SHA-256 of a pack, fed block by block: the source takes it of the
// bytes it uploads and sends it with finishmove, the destination takes it
// of the file that arrived and unpacks only a pack of the same digest (a
// neighbour on either host may reach the destination's passive port first
// and store bytes of its own under the pack's name).
class PackDigest {
 public:
  PackDigest();
  ~PackDigest();
  PackDigest(const PackDigest&) = delete;
  PackDigest& operator=(const PackDigest&) = delete;
  void update(const char* data, std::size_t n);
  // 64 lower-case hexadecimal digits; the digest ends with it.
  std::string hex();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};
// A PackDigest taken on a thread of its own beside the transfer: what
// update() hands over is gathered into large pieces, which that thread
// hashes while the next bytes go out, so the digest costs the upload a copy
// rather than its hashing time. One caller thread.
class DigestBeside {
 public:
  DigestBeside();  // throws OsError as PackDigest does
  ~DigestBeside();
  DigestBeside(const DigestBeside&) = delete;
  DigestBeside& operator=(const DigestBeside&) = delete;
  void update(const char* data, std::size_t n);
  // Waits for the pieces still queued; the digest ends with it. Throws
  // OsError when hashing failed.
  std::string hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};
// Whether `s` has the form of PackDigest::hex().
bool isPackDigest(const std::string& s);

// What a `finishmove <id> [sha256:<digest>]` line asks for.
struct FinishMoveLine {
  int svId = 0;                       // 1 to INT_MAX once taken
  std::optional<std::string> sha256;  // in the form of PackDigest::hex()
  // Set when the line is refused as it stands (an id out of range, a
  // digest argument not of the one form): nothing may be done for it.
  std::string refusal;
};
// The line read as the command table takes it: nullopt when it is no
// finishmove line ("finishmove ", then a digit). The id is the digits at
// the start, as `initialize` takes them; what follows them names no digest,
// or is exactly " sha256:" and 64 lower-case hexadecimal digits: any other
// text with "sha256:" in it is refused, never taken for no digest (which
// would unpack unchecked).
std::optional<FinishMoveLine> parseFinishMove(std::string_view line);
// The digest of the pack that arrived in the server directory named
// `dirName` (server svId): read from the host, or in multi-user mode
// through the user agent as the server's account. Stops with OsError
// ECANCELED once `cancel` is set. Throws OsError. Blocks: a worker thread.
std::string arrivedPackDigest(int svId, const std::string& dirName,
                              const std::atomic<bool>& cancel);

// Symbolic links move as links, their target text unchanged; a link that
// leads outside the server directory is neither packed nor unpacked
// (base/dirlinks.h decides which do; ServerDir::linksLeadingOut finds them
// in the server's directory).
// The pack command of a move: Global::packCmd expanded with `vars`. The
// built-in command also leaves out the links in `excluded` (names taken
// literally); a configured command is used as written.
std::vector<std::string> packCommand(const CmdVars& vars, const std::vector<std::string>& excluded);

// The destination unpacks a move into a fresh directory beside the server
// directory (a dot name of its own, shown in no listing of the server) and
// puts it in place once the unpack has succeeded. In multi-user mode, where
// the server's account cannot write the servers directory, the fresh
// directory is a dot directory inside the server directory instead.
std::string unpackDirPath(const std::string& dirName);
// Removes the pack that the placement of an arrived tree moved into the
// server directory named `dirName` (in multi-user mode as the server's
// account). Returns why it failed ("" when it went or was gone already).
// Blocks: a worker thread.
std::string removePlacedPack(int svId, const std::string& dirName);
// Removes (blocking: a worker thread) what a failed or interrupted move to
// this daemon left for the server directory named `dirName`: the pack and the unpack directory (in
// multi-user mode the one inside the server directory, through the user
// agent), and the server directory itself when nothing else is in it (the
// FTP login or the move's initialize made it); in multi-user mode with
// `account` the server's account with it (the move's initialize made it).
// Never throws.
void cleanUpArrival(int svId, const std::string& dirName, bool account = false);

// One line from a notification socket, read byte by byte (nothing behind
// the line feed is taken): up to and including the first LF, what came
// before the end of the stream, or kMaxLine bytes. Throws OsError on a
// socket error (a time-out included).
std::string readLine(int fd);
// One daemon notification: logs in on the peer's control port with the
// token handshake and sends `cmd` (one line with its LF); true when the
// login was accepted and the answer is a success status line. Every failure
// is logged and, with `db`, written to `move_status` as "error" over the
// "notifying" this call wrote (a destination that took the move on
// meanwhile keeps its status). Each connect, send and receive is bounded by
// Global::advanced.tcpTimeout; the answer to `cmd` by `answerWait` seconds
// when that is longer (the destination answers finishmove only once it has
// read the whole pack for its digest). With `wake`, every wait also ends
// once the daemon shuts down (httpAbortAll): then false, and nothing is
// written to `move_status` (the move is left as a crash leaves it, for the
// next start's recovery).
bool notifyDaemon(KestrovaneDb* db, int svId, const std::string& dmnIp, std::int64_t dmnPort,
                  const std::string& dmnToken, const std::string& cmd, double answerWait = 0,
                  const AbortWake* wake = nullptr);
// How long the source waits for the answer to finishmove after an upload
// of `bytes`: the control time-out, and the time the destination may take
// to read and digest the pack at a slow disk's pace (8 MiB/s) on top.
double finishAnswerWait(std::uint64_t bytes);
// Tells the old daemon of a moved server to forget it ("delinstance <id>",
// with " deleteDir" when deleteAfterMove is set). No status is written.
void doNotifyDaemon(int svId, const std::string& ip, std::int64_t port, const std::string& token);

// The move thread's body: its own database object, the source's share of
// the move, the temporary user removed when it failed. Returns whether the
// destination took the move over.
bool doServerMove(const MoveParams& args);
// How the source's steps ended.
enum class MoveEnd {
  Failed,      // "error" written; the temporary user goes
  HandedOver,  // the destination has the move
  // The daemon's shut-down ended a wait for the destination: nothing more
  // written or removed, the move left for the next start's recovery.
  Abandoned,
};
// initialize, pack, upload, finishmove on `db` (the move thread's).
MoveEnd doServerMoveSteps(KestrovaneDb* db, const MoveParams& args);
// How an upload ended.
struct UploadResult {
  std::string failure;  // empty on success, else why it failed
  // The failure is TLS's own (refused, or the certificate not verified):
  // its text is the whole message, and no login was sent.
  bool tlsFailure = false;
  bool plain = false;  // it went without TLS (the service did not offer it)
  // The digest of the bytes sent (PackDigest::hex), set when it succeeded.
  std::string sha256;
  std::uint64_t bytes = 0;  // how many bytes went, when it succeeded
};
// Uploads the file `name` of the server's directory `files` (in multi-user
// mode read as the server's account) as `name` to the FTP service at host:port as
// user/password: passive, binary, TLS when the service offers it; with
// requireTlsForMove TLS only, the service's certificate verified against
// Global::caBundle(). A refusal's failure text is the service's reply line,
// a send error's the reply the service had sent before it (plain control
// connections). A failed transfer's file is deleted on the service (DELE,
// then QUIT) while the login still works.
// The upload keeps the pace of the downloads: less than 1 KiB/s over
// Global::advanced.downloadTimeout ends it with a time-out; and it ends
// within milliseconds once httpAbortAll() has been called after it took
// the count `abortCount` (httpAbortCount(), taken by the caller before the
// move's steps began), without the DELE.
UploadResult ftpUpload(const std::string& host, long port, const std::string& user,
                       const std::string& password, const std::string& name, ServerDir& files,
                       std::uint64_t abortCount);
// Loads the upload's FTP client library (once per process; a no-op after).
// Throws OsError as the upload would when it cannot be loaded.
void loadFtpClient();

}  // namespace servermove

class ServerMove {
 public:
  // The registered server of that id, or one loaded blocking; null when
  // there is none usable.
  using ServerLookup = std::function<std::shared_ptr<ManagedServer>(int id)>;

  explicit ServerMove(ServerLookup bridge);
  ~ServerMove();
  ServerMove(const ServerMove&) = delete;
  ServerMove& operator=(const ServerMove&) = delete;

  // `migrate <daemon id>` on the source (class-level: needs no coordinator).
  static CommandReply moveServer(MovingServer& server, std::int64_t targetDmn);
  // `finishmove <id>` on the destination: taken only for a move to this
  // daemon whose status is "notifying"; an id already queued answers
  // success and is not queued again. Without a digest the pack is unpacked
  // unchecked, with a WARNING (a source of an older make sends none). The
  // row is read and written on the database thread: the answer comes
  // through `respond` then (nullopt), at once only for a repeat or while
  // the pack's digest is being checked.
  CommandResult finishMove(int svId, const Respond& respond);
  // `finishmove <id> sha256:<digest>`: the same once the pack that arrived
  // has the digest `sha256` (PackDigest::hex), checked on a worker; the
  // answer comes through `respond` (nullopt), at once only for a repeat of
  // a queued id. A pack of another digest is refused: the move ends
  // "error" ("The pack that arrived is not the one the source sent"), the
  // pack goes, and the server stays on the source.
  CommandResult finishMove(int svId, const std::string& sha256, const Respond& respond);
  // The finish queue's worker (finishTimer, every 2000 ms).
  void checkFinishMove();
  // `initialize <id>` on the destination: a move of svId to this daemon may
  // be under way. Its row is watched (every 2000 ms) until the move has come
  // here (finishmove) or has ended otherwise; one that ended "error" leaves
  // nothing here (cleanUpArrival).
  void watchArrival(int svId);
  void checkArrivals();
  // The `initialize` of svId made the server's account (multi-user mode):
  // should a move to this daemon fail, the account goes with what the move
  // left; once the server has arrived, or no move turns out to be under
  // way, it is the server's.
  void accountMade(int svId);
  // At start-up: ends the moves an earlier run of this daemon left behind
  // (as source: "error" "Server move interrupted", or, when the destination
  // has taken the move on, the server kept from starting here; as
  // destination: queued again, or the take-over continued).
  void recover();

  // The finish queue (main loop only).
  std::vector<int> finishServers;
  // The unpack command; dropping it ends its group.
  std::optional<ChildGroup> finishProcess;
  int finishId = 0;       // the server finishProcess unpacks
  std::string finishDir;  // and its directory name
  std::unique_ptr<Timer> finishTimer;
  static constexpr int kFinishIval = 2000;
  // The moves to this daemon being watched, and their timer.
  std::vector<int> arriving;
  std::unique_ptr<Timer> arrivalTimer;
  // Questions about them on the database thread not yet answered.
  int arrivalChecks_ = 0;

 private:
  // D from step 4 on: the take-over of svId (its directory named dirName)
  // whose old daemon is oldDmn (none: read from the server row before it is
  // taken over). The unpacked tree is put in place first.
  void takeOver(int svId, const std::string& dirName, std::optional<std::int64_t> oldDmn);
  // The take-over once the tree is in place: the old daemon read (unless
  // known), then the server row taken over, the server started, the old
  // daemon told.
  // `packFailure`: why the pack, removed with the placement, could not be.
  void takeOverPlaced(int svId, const std::string& dirName, std::optional<std::int64_t> oldDmn,
                      const std::string& packFailure);
  void takeOverRow(int svId, const std::string& dirName, std::optional<Value> old,
                   const std::string& packFailure);
  // The server started, the old daemon (its ip, port and token; empty: not
  // found) told to forget it, then "done".
  void finishTakeOver(int svId, std::weak_ptr<MovingServer> server,
                      std::optional<std::vector<Value>> oldDaemon);
  // "unpacking", then the unpack directory prepared off the loop.
  void prepareUnpack(int svId, const std::string& dirName);
  void prepareUnpackDir(int svId, const std::string& dirName);
  // The statements of the finish run on the database thread, each after
  // the one before: `then` follows on the main loop with the cursor (null
  // without a database or when the statement was dropped). Nothing follows
  // once this object has gone.
  void dbThen(const std::string& sql, std::vector<Value> params,
              std::function<void(KestrovaneCursor*)> then);
  void queue(int svId);
  // `then` with the refusal of a finishmove of svId, or "" when its row
  // allows it (read on the database thread).
  void refusalThen(int svId, std::function<void(const std::string&)> then);
  // finishmove once its row has been checked: "transferred", the temporary
  // user removed, the server queued; then `done` with the reply.
  void accept(int svId, std::function<void(const CommandReply&)> done);
  // The temporary FTP user of svId removed on the database thread, then
  // `then`.
  void delFtpUserThen(int svId, std::function<void()> then);
  // Every finishmove of svId that waits is answered with `r`.
  void answer(int svId, const CommandReply& r);
  // The end of a digest check of svId (on the main loop).
  void checked(int svId, const std::string& want, const std::string& dirName,
               const std::string& failure, const std::string& got);
  // The unpack of svId, once its directory has been prepared off the loop.
  void startUnpack(int svId, const std::string& dirName, const std::string& workDir,
                   SpawnOptions o);
  // Ends svId's place in the finish queue with "error" `message`, and what
  // the move left here goes (off the loop).
  void failFinish(int svId, const std::string& dirName, const std::string& message);
  // servermove::cleanUpArrival off the loop.
  void cleanUpLater(int svId, const std::string& dirName);

  // Blocking work on the servers' files (a digest, an unpack's preparation,
  // a placement, a clean-up) runs on a thread of its own, so that no loop
  // that serves others waits for it; `then` follows on the main loop with
  // the work's failure ("" when it succeeded), polled every kPendingIval.
  struct Pending;
  void offLoop(std::function<void()> work, std::function<void(const std::string&)> then);
  void checkPending();
  static constexpr int kPendingIval = 20;
  std::vector<std::shared_ptr<Pending>> pending_;
  std::unique_ptr<Timer> pendingTimer_;
  // Set when this object goes: a digest under way stops.
  std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);
  // An unpack being prepared or a tree being placed: the queue's next step
  // waits for it.
  bool busy_ = false;
  // The finishmove answers that wait for their row or a digest check, by
  // server id; `digesting_` holds the ids whose pack is being checked.
  std::map<int, std::vector<Respond>> checking_;
  std::set<int> digesting_;
  // Servers whose account the initialize of their move here made.
  std::set<int> madeAccounts_;

  ServerLookup bridge_;
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace kv
