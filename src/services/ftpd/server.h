#pragma once
// The FTP service, file by file:
//   server.h/.cpp           KestrovaneFTPServer: the settings, the listener, the loop and its
//                           turn, the socket and descriptor limits, the thread or process it
//                           runs on (below).
//   connection.h/.cpp       FtpConnection, one control connection: reading and framing lines,
//                           the dispatch through the table, replies and log lines, the login,
//                           TLS on the control connection (AUTH, PBSZ, PROT) and the commands
//                           without files (NOOP, FEAT, HELP, PWD, CWD, MODE ...).
//   commands.h/.cpp         the command table (a row per command: argument rule, login, path,
//                           permission letter, record, help line, handler) and the checks
//                           made before a handler runs.
//   transfer.cpp            FtpConnection's data connections and transfers (PASV, EPSV, PORT,
//                           EPRT, TYPE, REST, RETR, STOR, APPE, STOU, ABOR).
//   handler_files.cpp       FtpConnection's file commands (MKD, RMD, DELE, RNFR, RNTO, SIZE,
//                           MDTM, MFMT, SITE) and the forbidden-file guard.
//   listing_commands.cpp    FtpConnection's listing commands (LIST, NLST, MLSD, MLST, STAT,
//                           OPTS).
//   listing.h/.cpp          the listing formats (long lines, fact lines) and ListingProducer.
//   datachannel.h/.cpp      the data connections: PassiveListener, ActiveConnector,
//                           DataChannel (one transfer's bytes), FileProducer, TokenBucket.
//   producer.h              FtpProducer: the bytes of a data connection, pulled as it drains.
//   filesystem.h/.cpp       FtpFileSystem and FtpFile: StandardFileSystem (on the host,
//                           through a HostServerDir over the home), KestrovaneFS (multi-user
//                           mode, through the user agent).
//   authorizer.h/.cpp       KestrovaneAuthorizer: login names, stored hashes, homes and
//                           permission letters, from the service's database.
//   password_checks.h/.cpp  PasswordChecks: the hash checks, on worker threads.
//   lookups.h/.cpp          Lookups: the database statements and a login's home, on
//                           one thread of their own.
//   (base/crypt_context.h)  CryptContext: the schemes of the stored hashes and their check,
//                           shared with the server move's temporary login.
//   tls.h/.cpp              TLS: the context (TlsContext), the stream of a control connection
//                           (TlsStream), protected data connections (TlsDataSocket,
//                           TlsDataTrial).
//   tls_loader.cpp          the TLS library, loaded at its first use.
//   text.h/.cpp             ftptext: line framing, the command split, reply and log text, the
//                           parsers of command arguments.
//
// KestrovaneFTPServer: the daemon's FTP service.
//
// One object per process. The constructor turns the [ftp] settings into the
// service's configuration, sets the level of the "FTP" logger and binds the
// listening socket at once (while the process still has the rights it was
// started with): a port that cannot be bound ends the start-up. run() opens
// the service's own blocking database and serves every connection on an
// EventLoop of its own until it is told to stop: on a daemon thread of the
// daemon process (startFtpd(false), all signals blocked there) or on the
// main thread of the separate FTP process (startFtpd(true)), where SIGINT,
// SIGTERM and SIGHUP end it in order.
//
// The loop: each socket's owner registers its handler; the replies of a
// turn leave in one send per connection (a before-sleep hook); a connection
// whose client does not read stops being read at 64 KiB unsent. It admits
// at most `maxSockets` sockets (listener and connections; never more than
// the descriptor limit less 64): one more is told "421 Too many
// connections. Service temporarily unavailable." and closed. Descriptors
// are counted too (an upload holds six: two sockets, two pipes, two
// files): a new session or data connection that would leave fewer than
// kDescriptorReserve of the process's descriptors for the daemon's own work
// is refused (421, 425), with one WARNING per episode (the descriptor
// table's slots answer first; the open ones are counted only when the slots
// come near the reserve). Running out of
// descriptors pauses accepting for a second at a time (AcceptPause). Logins
// go through a LoginBrake: an address with too many failed logins is
// refused for a while. An exception escaping a turn is logged (WARNING "FTP
// Server exception (...)" and Global::bug) and serving resumes after 1 s.
//
// Settings are read from Global::snapshot(); nothing here touches the
// daemon's database or main loop. With `ftps` the TLS context is built before
// the port is bound; one that cannot be built (no certificate, a key that
// cannot be read or does not match) ends the start-up with three CRITICAL
// lines ("FTPS Certfile: ...", "FTPS Keyfile:  ...", "Failed to initialize
// FTPS: <reason>") before anything is bound.

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/accept_pause.h"
#include "base/eventloop.h"
#include "base/login_brake.h"
#include "base/unique_fd.h"
#include "services/ftpd/authorizer.h"
#include "services/ftpd/lookups.h"
#include "services/ftpd/password_checks.h"

namespace kv {

class FtpConnection;
class SignalPipe;
class TlsContext;

// The service's construction values, in the order of the [ftp] settings.
struct FtpServerArgs {
  std::string serverPath;  // the servers directory
  std::string ip;
  std::string externalIp;
  int port = 21;
  std::string natIp;
  std::string pasvPorts;
  std::string logLevel = "full";
  std::pair<int, int> throttle{0, 0};  // KiB/s received, sent
  bool ftps = false;
  std::string certfile;
  std::string keyfile;
  bool force = false;
  bool compat = false;
  // Under PROT P a data connection must resume the control connection's
  // TLS session (off: for clients that cannot resume).
  bool requireResume = true;
};

// The waits and limits of the service; tests shorten them.
struct FtpTuning {
  int idleTimeoutMs = 300'000;     // a control connection without a command line
  int failedLoginDelayMs = 3'000;  // the pause before a 530
  int maxLoginAttempts = 3;        // failed PASS commands per connection
  LoginPolicy brake{};             // login time-out and the per-address brake
  int maxSockets = 4096;
  int acceptPauseMs = 1000;
  // The wall clock of listings (seconds since the epoch); empty: the system's.
  std::function<std::int64_t()> wallClock;
  int failurePauseMs = 1000;   // serving pauses after an escaped exception
  int dataTimeoutMs = 30'000;  // a data connection to be opened (passive and active)
  int dataStallMs = 300'000;   // a data connection that moves no byte for this long
};

// The start-up cannot go on: the lines are logged; the process ends with
// `status`. Not a std::exception, so that no ordinary handler swallows it.
struct FtpStartFailed {
  int status;
};

class KestrovaneFTPServer {
 public:
  // Descriptors of the process that the service leaves to the daemon.
  static constexpr int kDescriptorReserve = 128;
  // The descriptors a data connection may come to hold.
  static constexpr int kDataDescriptors = 6;

  // Builds the TLS context when FTPS is on, then binds (ip, port); throws
  // FtpStartFailed{1} after the CRITICAL lines when either fails.
  explicit KestrovaneFTPServer(const FtpServerArgs& args, FtpTuning tuning = {});
  // Stops a serving thread and waits for it; closes everything.
  ~KestrovaneFTPServer();
  KestrovaneFTPServer(const KestrovaneFTPServer&) = delete;
  KestrovaneFTPServer& operator=(const KestrovaneFTPServer&) = delete;

  // true: run() on this thread, ended by SIGINT, SIGTERM or SIGHUP, and its
  // status returned; false: run() on a new thread, 0 at once.
  int startFtpd(bool foreground);
  // Does nothing: the service lives as long as the process. On its own
  // thread it is ended in order by the process's exit path (endAtExit).
  void stopFtpd() {}
  // The serve loop; 1 when the database cannot be opened (the listening
  // socket is closed then), else 0 once stop() was called.
  int run();
  // Any thread: ends run() in order (connections closed, "FTP Server shut
  // down").
  void stop();

  // The bound address.
  const std::string& boundHost() const { return boundHost_; }
  int port() const { return boundPort_; }
  const std::string& banner() const { return banner_; }
  const std::vector<int>& passivePorts() const { return passivePorts_; }
  // Any thread: connections now open; whether run() serves.
  std::size_t connectionCount() const { return connCount_.load(); }
  bool serving() const { return serving_.load(); }
  // Any thread: true once run() has given up (database) or returned.
  bool ended() const { return ended_.load(); }

  // --- for the connections (FTP thread) ---
  EventLoop& loop() { return loop_; }
  const KestrovaneAuthorizer& authorizer() const { return authorizer_; }
  // The password hash checks, on worker threads.
  PasswordChecks& passwordChecks() { return checks_; }
  Lookups& lookups() { return lookups_; }
  LoginBrake& brake() { return brake_; }
  const FtpTuning& tuning() const { return tuning_; }
  bool multiuser() const { return multiuser_; }
  bool ftps() const { return args_.ftps; }
  // TLS required on the control connection before login (FTPS on only).
  bool forceTls() const { return args_.ftps && args_.force; }
  // Protected data connections must resume the control connection's session.
  bool requireResume() const { return args_.requireResume; }
  // The shared TLS context; nullptr with FTPS off.
  const TlsContext* tls() const { return tls_.get(); }
  // The masquerade address of passive replies (empty: none).
  const std::string& natIp() const { return args_.natIp; }
  // The per-connection limits in bytes per second (0: none).
  std::int64_t recvLimit() const { return std::int64_t{args_.throttle.first} * 1024; }
  std::int64_t sendLimit() const { return std::int64_t{args_.throttle.second} * 1024; }
  // Whether the loop holds as many sockets as it may: no data connection
  // is opened then.
  bool socketsFull() const { return loop_.size() > socketLimit_; }
  // Whether `need` more descriptors leave the reserve whole; the first
  // refusal of an episode logs a WARNING, the first grant after it an INFO.
  bool descriptorsLeft(int need);
  // A listening socket for a passive data connection on the local address
  // `local` of the control connection: a port drawn at random from the
  // passive ports, else one the kernel chooses. `warn` logs a line.
  UniqueFd openPassive(const struct sockaddr* local, unsigned len,
                       const std::function<void(const std::string&)>& warn);
  // Queues a connection for the end of the turn (its output is sent then).
  void wantFlush(const std::shared_ptr<FtpConnection>& c);
  // Forgets a closed connection; it is destroyed at the end of the turn.
  void forget(FtpConnection& c);
  // A connection or transfer ended and freed its buffers: after a burst of
  // them the freed memory goes back to the system (the allocator keeps it
  // otherwise), a second after the burst began.
  void released();
  // The brake began an episode for `key`: its other connections that have
  // not logged in are refused.
  void refuseAddress(const std::string& key, const FtpConnection& except);

 private:
  void buildTlsContext();
  void bindListener();
  void watchListener();
  void onListener(int fd, short revents);
  // False when nothing more can be accepted now.
  bool acceptOne();
  void endTurn();
  void onTurnFailure();
  void closeAll();
  std::function<void()> later(int ms, std::function<void()> fn);
  // The process's exit: stops a serving thread and waits a bounded time for
  // it to close every session.
  void endAtExit();

  FtpServerArgs args_;
  FtpTuning tuning_;
  std::string banner_;
  std::vector<int> passivePorts_;
  bool multiuser_ = false;
  std::size_t socketLimit_ = 0;
  long fileLimit_ = 0;  // RLIMIT_NOFILE when run() began; 0: none
  bool reserveShort_ = false;
  int released_ = 0;  // ends since the last trim
  std::function<void()> cancelTrim_;

  std::unique_ptr<TlsContext> tls_;
  std::string certfile_, keyfile_;

  EventLoop loop_;
  PasswordChecks checks_{loop_};
  Lookups lookups_{loop_};
  KestrovaneAuthorizer authorizer_;
  LoginBrake brake_;
  AcceptPause pause_;
  UniqueFd listener_;
  std::string boundHost_;
  int boundPort_ = 0;
  UniqueFd stopRead_, stopWrite_;
  std::unique_ptr<SignalPipe> signals_;
  EventLoop::HookId hook_ = 0;

  std::unordered_map<int, std::shared_ptr<FtpConnection>> conns_;
  std::vector<std::weak_ptr<FtpConnection>> flush_;
  std::vector<std::shared_ptr<FtpConnection>> dead_;
  std::unordered_map<std::uint64_t, std::unique_ptr<class Timer>> later_;
  std::uint64_t nextLater_ = 0;

  std::atomic<bool> stopping_{false};
  std::atomic<bool> serving_{false};
  std::atomic<bool> ended_{false};
  std::atomic<std::size_t> connCount_{0};
  bool turnFailed_ = false;
  std::thread thread_;
  // What the exit handler reaches this service through (none once it is
  // destroyed).
  struct ExitLink {
    std::mutex mu;
    KestrovaneFTPServer* server = nullptr;
  };
  std::shared_ptr<ExitLink> exitLink_;
};

}  // namespace kv
