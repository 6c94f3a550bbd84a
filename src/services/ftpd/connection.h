#pragma once
// FtpConnection: one FTP control connection (the command handler).
//
// It reads command lines (text.h framing: CR LF ends a line, 2048 bytes at
// most, Telnet IAC dropped, UTF-8 decoded with bad bytes replaced), checks
// and dispatches each through the command table (commands.h), and queues its
// replies, which the service sends once per loop turn. It owns everything
// of the connection: the socket, the buffers, the idle, login and pause
// timers and, once logged in, the file system; all of it goes when the
// connection closes, also in the middle of a pause.
//
// Login: USER then PASS, checked by the authorizer. The password hash is
// checked on a worker thread (PasswordChecks): until its verdict comes the
// connection reads no command, so the commands sent meanwhile are handled
// after the PASS, in order. A refused PASS is
// answered only after the failed-login pause, during which nothing is read;
// the third failure on a connection ends it; the failures also count in the
// service's LoginBrake per address. A connection not logged in within the
// login time-out gets "421 Login timeout." and is closed.
//
// Log lines: every line is the prefix "ip:port-[username]", a blank and the
// message, on the "FTP" logger. In debug mode (the logger at DEBUG when the
// connection was made) commands ("<- ", PASS masked) and replies ("-> ")
// are logged; otherwise replies at INFO or above without their code, and
// command records for the commands that change something.
//
// TLS (FTPS on): after "234 AUTH ... successful." has gone out in the clear,
// the connection becomes a TlsStream (tls.h); bytes that came after the AUTH
// line are the start of the handshake. No command is read until the
// handshake is done; one that fails closes the connection. REIN keeps TLS
// and resets PBSZ, PROT and the login. Under the force setting USER and
// PASS are refused until TLS is up.
//
// Listings on the control connection: STAT with a path sends the long lines
// of its listing between "213-Status of ..." and "213 End of status.",
// pulled 20 at a time as the reply drains; no command is read meanwhile.
// MLST sends one fact line. OPTS MLST chooses the facts, for the life of the
// connection.
//
// Commands whose work may wait (a file's removal or rename, a transfer's
// open) hand it to a thread of their own (offloop.h) and reply when it has
// returned; until then the connection reads no command, so the replies keep
// their order, while the loop serves every other connection.
//
// FTP thread only.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/timer.h"
#include "base/unique_fd.h"
#include "services/ftpd/authorizer.h"
#include "services/ftpd/filesystem.h"
#include "services/ftpd/password_checks.h"
#include "services/ftpd/producer.h"
#include "services/ftpd/text.h"

namespace kv {

class KestrovaneFTPServer;
class LineSource;
class ListingProducer;
class TlsStream;
class Regex;
struct FtpCommand;
class DataChannel;
class DataSocket;
class PassiveListener;
class ActiveConnector;
class TlsDataTrial;
struct TransferEnd;

class FtpConnection : public std::enable_shared_from_this<FtpConnection> {
 public:
  // Output above this many unsent bytes stops the reading.
  static constexpr std::size_t kMaxUnsent = 64 * 1024;

  FtpConnection(KestrovaneFTPServer& server, UniqueFd sock, std::string ip, int port);
  ~FtpConnection();
  FtpConnection(const FtpConnection&) = delete;
  FtpConnection& operator=(const FtpConnection&) = delete;

  // After construction: socket options, timers, the greeting. `refusal`, when
  // not empty, is sent instead and the connection closes after it.
  void start(const std::string& refusal = {});

  int fd() const { return sock_.get(); }
  const std::string& ip() const { return ip_; }
  bool authenticated() const { return authenticated_; }
  bool closed() const { return closed_; }

  // Loop events of the socket.
  void onEvent(short revents);
  // Sends queued output (once per turn); false when the connection closed.
  void flush();
  // Closes at once: timers, socket, file system; the service forgets it.
  void close();
  // Closes once the queued replies are sent.
  void closeAfterSend();
  // Sends `reply` (not logged as a warning) and closes after it.
  void refuse(const std::string& reply);

  // --- the command handlers (the table's rows) ---
  // The session, the login, TLS and the commands without files (connection.cpp).
  void ftp_USER(const std::string& arg, const std::string& path);
  void ftp_PASS(const std::string& arg, const std::string& path);
  void ftp_QUIT(const std::string& arg, const std::string& path);
  void ftp_REIN(const std::string& arg, const std::string& path);
  void ftp_NOOP(const std::string& arg, const std::string& path);
  void ftp_SYST(const std::string& arg, const std::string& path);
  void ftp_FEAT(const std::string& arg, const std::string& path);
  void ftp_HELP(const std::string& arg, const std::string& path);
  void ftp_AUTH(const std::string& arg, const std::string& path);
  void ftp_PBSZ(const std::string& arg, const std::string& path);
  void ftp_PROT(const std::string& arg, const std::string& path);
  void ftp_PWD(const std::string& arg, const std::string& path);
  void ftp_CWD(const std::string& arg, const std::string& path);
  void ftp_CDUP(const std::string& arg, const std::string& path);
  void ftp_MODE(const std::string& arg, const std::string& path);
  void ftp_STRU(const std::string& arg, const std::string& path);
  void ftp_ALLO(const std::string& arg, const std::string& path);
  // Listings (listing_commands.cpp).
  void ftp_STAT(const std::string& arg, const std::string& path);
  void ftp_OPTS(const std::string& arg, const std::string& path);
  void ftp_MLST(const std::string& arg, const std::string& path);
  void ftp_MLSD(const std::string& arg, const std::string& path);
  void ftp_LIST(const std::string& arg, const std::string& path);
  void ftp_NLST(const std::string& arg, const std::string& path);

  // Whether the control connection speaks TLS (the handshake done).
  bool secure() const;
  // PROT P given: data connections use TLS.
  bool protectedData() const { return prot_; }
  // Data connections and transfers (transfer.cpp).
  void ftp_PASV(const std::string& arg, const std::string& path);
  void ftp_EPSV(const std::string& arg, const std::string& path);
  void ftp_PORT(const std::string& arg, const std::string& path);
  void ftp_EPRT(const std::string& arg, const std::string& path);
  void ftp_TYPE(const std::string& arg, const std::string& path);
  void ftp_ABOR(const std::string& arg, const std::string& path);
  void ftp_REST(const std::string& arg, const std::string& path);
  void ftp_RETR(const std::string& arg, const std::string& path);
  void ftp_STOR(const std::string& arg, const std::string& path);
  void ftp_APPE(const std::string& arg, const std::string& path);
  void ftp_STOU(const std::string& arg, const std::string& path);
  // File commands (handler_files.cpp).
  void ftp_MKD(const std::string& arg, const std::string& path);
  void ftp_RMD(const std::string& arg, const std::string& path);
  void ftp_DELE(const std::string& arg, const std::string& path);
  void ftp_RNFR(const std::string& arg, const std::string& path);
  void ftp_RNTO(const std::string& arg, const std::string& path);
  void ftp_SIZE(const std::string& arg, const std::string& path);
  void ftp_MDTM(const std::string& arg, const std::string& path);
  void ftp_MFMT(const std::string& arg, const std::string& path);
  void ftp_SITE(const std::string& arg, const std::string& path);

  // Hands output for the data connection over: a whole block or a producer,
  // with the open file being sent (or none) and the command name. With the
  // data connection open: "125 Data connection already open. Transfer
  // starting." and the sending starts; otherwise "150 File status okay.
  // About to open data connection." and it waits, replacing an earlier one,
  // until a data connection is made.
  void push_dtp_data(std::string data, std::unique_ptr<FtpFile> file = {}, std::string cmd = {});
  void push_dtp_data(std::unique_ptr<FtpProducer> producer, std::unique_ptr<FtpFile> file = {},
                     std::string cmd = {});
  // The byte layer of a new data connection: plain TCP (TLS wraps it).
  std::unique_ptr<DataSocket> wrapDataSocket(UniqueFd fd);
  bool asciiType() const { return ascii_; }

 private:
  enum class Level { Debug, Info, Warning };
  // Queues one reply line (CR LF added) and logs it.
  void respond(const std::string& line, Level level = Level::Debug);
  void push(std::string_view bytes);
  void log(const std::string& msg, int level = 20);
  std::string prefix() const;

  void readSome();
  void readTls();
  void startTls();
  void processLines();
  void handleLine(const std::string& raw);
  void dispatch(const std::string& name, const std::string& arg);
  // The command after its checks, once the login's letters are known.
  void serve(const FtpCommand& cmd, const std::string& arg, const std::string& path,
             const std::string& recorded, std::string renameFrom);
  void record(const FtpCommand& cmd, const std::string& arg);
  void updateEvents();
  void resetLogin();
  void armLoginTimer();
  void loginFailed(const std::string& message);
  // The verdict of the password check of a PASS for the login `name`.
  void passwordChecked(const std::string& name, const PasswordChecks::Verdict& verdict);
  // The stored hash of the login is known: the hash check starts.
  void checkPassword(const std::string& name, const std::string& arg, const std::string& stored);
  // The login's home is known: the session is logged in.
  void loggedIn(const std::string& name, const KestrovaneAuthorizer::Home& home);
  std::shared_ptr<FtpConnection> self() { return shared_from_this(); }
  // Runs `work` off the loop; no command is read until it has returned.
  // Then, unless the connection closed meanwhile, `done` runs with what
  // `work` threw (null when nothing): an OsError it does not take in itself
  // (it rethrows it) becomes "550 <reason>.", as in dispatch (Forbidden the
  // guard's refusal).
  void offLoop(std::function<void()> work, std::function<void(std::exception_ptr)> done);
  // Replies what `reply` makes of the file system, asked off the loop.
  void replyOffLoop(std::function<std::string(FtpFileSystem&)> reply);
  // The command being served off the loop has replied: its record, then
  // the next commands.
  void resumeCommands();

  // --- listings (listing_commands.cpp) ---
  // The long lines of `path`: its entries, sorted, or the path alone.
  std::unique_ptr<LineSource> listLines(const std::string& path);
  void statPath(const std::string& arg);
  // Moves the lines of a STAT listing into the output as it drains.
  void pumpStat();

  // --- the forbidden-file guard (handler_files.cpp) ---
  // The forbidden-file guard on the loop: false (after its 550 reply) when
  // `target` as written matches the pattern. Where a path leads is asked
  // off the loop, by the command's own work (FtpFileSystem::setGuard,
  // guardTarget): in multi-user mode that is a run of the user agent.
  bool checkFile(const std::string& target);
  // The guard's test of one text.
  bool forbidden(const std::string& text) const;
  // The guard's pattern of this connection (read once, at its start).
  void loadGuard();
  // The refusal of a path outside the home directory.
  std::string outsideRoot(const std::string& path) const;

  // --- data connections (transfer.cpp) ---
  // Drops a data connection being opened or open (a running transfer ends
  // without its reply).
  void dropData();
  // Drops the pending transfers and closes their files.
  void dropPending();
  bool dataRefused(std::string_view cmd);
  void openPassive(bool extended);
  void openActive(const std::string& ip, int port);
  void dataConnected(UniqueFd fd);
  void dataConnected(std::unique_ptr<DataSocket> sock);
  // A connection from the peer's address on the passive port: taken at
  // once, or (PROT P) once its TLS session shows it is the client's.
  void passiveConnected(UniqueFd fd, const std::string& ip, int port);
  // A passive connection refused: logged; its reply is kept for the
  // transfer that still waits when the listener's window ends.
  void passiveRefused(const std::string& reply, const std::string& logLine);
  // The refusals end (a data connection was taken, or the session closes):
  // their count, when there were any.
  void endRefusals();
  void startPending();
  void pushData(std::string data, std::unique_ptr<FtpProducer> producer,
                std::unique_ptr<FtpFile> file, std::string cmd);
  void transferEnded(const TransferEnd& end);
  void upload(const std::string& path, bool append);
  // Replies 125 or 150 (with "FILE: <name>" for STOU) and receives into
  // `file` now or when the data connection is made.
  void uploadOpened(std::unique_ptr<FtpFile> file, const std::string& cmd,
                    const std::string& uniqueName);

  KestrovaneFTPServer& server_;
  UniqueFd sock_;
  std::string ip_;
  int port_;
  bool debug_ = false;

  ftptext::LineFramer in_;
  std::string out_;
  bool sendBlocked_ = false;   // the last send did not take everything
  bool paused_ = false;        // the failed-login pause
  bool checking_ = false;      // a PASS waits for its password check
  std::uint64_t checkId_ = 0;  // that check, for its cancel when the session closes
  bool closing_ = false;       // closes once out_ is sent
  bool closed_ = false;
  bool peerGone_ = false;
  bool working_ = false;  // a command's work runs off the loop, or ABOR waits for the transfer
  // The command record that waits for that work's reply.
  const FtpCommand* recordCmd_ = nullptr;
  std::string recordArg_;

  std::string username_;
  bool authenticated_ = false;
  int attemptedLogins_ = 0;
  std::string user_;
  int svId_ = 0;
  std::string dir_;
  std::shared_ptr<FtpFileSystem> fs_;
  std::string letters_;  // the login's letters, read for the command being served
  std::string lastResponse_;

  std::shared_ptr<const Regex> match_;  // the forbidden-file pattern, or none

  // Transfers.
  bool ascii_ = true;         // TYPE A (the initial type) or I
  std::int64_t restart_ = 0;  // REST offset, spent by the next RETR or STOR
  bool epsvAll_ = false;      // EPSV ALL received
  bool quitPending_ = false;  // QUIT came during a transfer
  bool aborHeld_ = false;     // ABOR came while the upload's close ran: replied after it
  std::string renameFrom_;    // the source RNFR left pending
  std::shared_ptr<DataChannel> data_;
  std::unique_ptr<PassiveListener> passive_;
  std::unique_ptr<ActiveConnector> active_;
  // Protected connections to the passive port whose handshake runs, and the
  // reply of the last connection the listener refused.
  std::vector<std::unique_ptr<TlsDataTrial>> trials_;
  std::string refusal_;
  int refusals_ = 0;  // data connections refused since the last one taken
  struct OutPending {
    std::string data;
    std::unique_ptr<FtpProducer> producer;
    std::unique_ptr<FtpFile> file;
    std::string cmd;
  };
  std::optional<OutPending> outQueue_;
  struct InPending {
    std::unique_ptr<FtpFile> file;
    std::string cmd;
  };
  std::optional<InPending> inQueue_;

  Timer idle_;
  Timer loginTimer_;
  Timer pause_;
  std::string pendingFailure_;  // the refusal text during the pause
  std::string failedName_;      // the login name of that refusal
  bool logFailure_ = true;

  std::unique_ptr<TlsStream> tls_;
  bool tlsPending_ = false;  // "234" queued: TLS starts once it is out
  bool pbsz_ = false;
  bool prot_ = false;
  std::vector<std::string> facts_;         // the MLST facts chosen
  std::unique_ptr<ListingProducer> stat_;  // a STAT listing being sent
};

}  // namespace kv
