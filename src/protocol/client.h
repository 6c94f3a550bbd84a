#pragma once
// SocketClient: one accepted control connection.
//
// Input is framed on LF (framing.h); each complete line is handled in order:
// the handshake lines first (handshake.h), then, once logged in, "quit" and
// every other line as a daemon command passed to the host's handleCommand.
// A command that answers later (result nullopt) holds the queue: lines that
// arrive meanwhile wait, and run only after that command's final status line
// has gone out, so replies never interleave under pipelining.
//
// Output is collected per loop turn: replies are appended to a buffer, and
// the host calls endTurn() once before its loop sleeps, which sends what the
// turn produced in one send. What the socket does not take waits until the
// host reports the descriptor writable. While output is pending the
// connection asks the host to watch it for writability only, and it reads
// nothing: a peer that does not read its replies is not read either.
//
// Fairness: one connection runs at most kLinesPerTurn queued lines per loop
// turn. Lines beyond that wait in the connection (it reads no more from its
// socket meanwhile) and run in the following turns' endTurn(); while such
// lines wait, the connection keeps asking for turns, so the host's loop must
// not sleep.
//
// Memory is bounded: an unfinished line longer than the line limit, too much
// input queued behind a pending command, or unsent output above the output
// limit closes the connection with a log line. The limits are small until
// the peer has logged in.
//
// The protocol layer knows no server: the host (the daemon core) supplies
// command handling and poller registration through the Host interface.
// Everything runs on the main loop thread.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/unique_fd.h"
#include "protocol/framing.h"
#include "protocol/handshake.h"
#include "protocol/outbuf.h"
#include "protocol/reply.h"

namespace kv {

class SocketClient : public std::enable_shared_from_this<SocketClient> {
 public:
  // The peer as accept reported it: numeric address text and port.
  struct Address {
    std::string host;
    int port = 0;
  };

  // What a connection needs from the daemon core.
  class Host {
   public:
    virtual ~Host() = default;
    // Runs one daemon command line; see reply.h for the result convention.
    virtual CommandResult handleCommand(const std::string& line, const Respond& respond) = 0;
    // Output became pending (watch the descriptor for writability only) or
    // drained (watch it for readability again).
    virtual void outputPending(SocketClient& client, bool pending) = 0;
    // The connection has replies to send or lines left to run: call its
    // endTurn() before the loop sleeps (once per request; a connection asks
    // again when it needs another turn).
    virtual void needsTurn(SocketClient& client) = 0;
    // The connection closed itself (peer gone, failed send, "quit", a limit,
    // too many failed logins). The host forgets it now: stops watching the
    // descriptor before its number can be reused, and uncounts it. Also
    // called when the host's own removal closes it; the host ignores a
    // connection it has already forgotten.
    virtual void clientClosed(SocketClient& client) = 0;

    // A codeword line failed on the connection; its refusal is sent after
    // this returns. The host counts the failure for the peer's address and
    // answers whether to log it (it may thin out a flood of guesses) and
    // whether to close the connection once the refusal is out, quietly (the
    // host has said why). Default: log it, keep the connection.
    struct LoginFailure {
      bool log = true;
      bool close = false;
    };
    virtual LoginFailure loginFailed(SocketClient& client) {
      (void)client;
      return {};
    }
  };

  // Limits of one connection, before and after login.
  struct Limits {
    std::size_t maxLine;
    std::size_t maxQueuedInput;
    std::size_t maxOutput;
  };
  static constexpr Limits kLimitsBeforeLogin{4 * 1024, 16 * 1024, 256 * 1024};
  static constexpr Limits kLimitsAfterLogin{64 * 1024, 4 * 1024 * 1024, 64 * 1024 * 1024};
  // Upper bound of one receive, whatever the setting says.
  static constexpr int kMaxReadBytes = 1024 * 1024;
  // Failed codeword lines after which the connection is closed.
  static constexpr int kMaxFailedLogins = 5;
  // Queued lines one connection runs per loop turn.
  static constexpr int kLinesPerTurn = 64;

  // Takes over the accepted socket: makes it non-blocking, sets TCP_NODELAY
  // and the keep-alive options, draws the connection token and hashes the
  // password, all from Global settings as they are now. Global::token must
  // be set. The host must outlive the connection.
  static std::shared_ptr<SocketClient> create(UniqueFd socket, Address address, Host& host);

  SocketClient(const SocketClient&) = delete;
  SocketClient& operator=(const SocketClient&) = delete;
  ~SocketClient();

  // The descriptor is readable: receive once and handle the complete lines.
  // False when the connection has ended (peer closed, receive failed,
  // "quit", a limit); the host then removes it. A failure raised by a
  // command handler closes the connection and propagates.
  bool handle();

  // One non-blocking send of pending output (the descriptor is writable).
  // False when the connection was closed by a failure or was closed already.
  bool handleSend();

  // The end of the host's loop turn: runs waiting lines within this turn's
  // budget (unless output is blocked), sends the turn's output in one send
  // and renews the budget. False when the connection is closed. A failure
  // raised by a command handler closes the connection and propagates.
  bool endTurn();
  // True while complete lines wait for a turn (no command pending, output
  // not blocked).
  bool backlogged() const;

  // Reply forms; false when the connection is closed (the bytes are dropped).
  bool ack(std::string_view msg = {});
  bool nack(std::string_view msg = {});
  bool send(std::string_view line);  // one data line

  // Closes the socket (once) and tells the host. Output of the current turn
  // (the answer to "quit", the last refusal) gets one last non-blocking
  // send; whatever the socket does not take is dropped.
  void close();
  // False once closed or when the socket no longer answers.
  bool isValid() const;
  // The descriptor number taken at creation; kept after close.
  int fileno() const { return fd_; }

  bool closed() const { return closed_; }
  bool authed() const { return login_.authed(); }
  const Address& address() const { return address_; }
  const std::string& token() const { return login_.connToken(); }
  std::size_t pendingOutput() const { return out_.size(); }
  // Memory held by the output buffer.
  std::size_t outputCapacity() const { return out_.capacity(); }
  std::size_t queuedLines() const { return framer_.queuedLines(); }
  // True while a command's final status line is awaited.
  bool commandPending() const { return inFlight_ != 0; }

 private:
  SocketClient(UniqueFd socket, Address address, Host& host);
  void setSocketOptions();
  // One receive into the framer. False on end of stream, a failed receive
  // or an overlong line (the connection is then closed).
  bool readLines();
  // Handles queued lines until the queue is empty or a command is pending.
  bool handleLines(bool success);
  void handleLine(const std::string& raw);
  void runCommand(const std::string& line);
  // The respond callable for command `seq`.
  Respond respondFor(std::uint64_t seq);
  void response(std::uint64_t seq, const Reply& reply);
  bool sockSend(std::string_view bytes);
  void requestTurn();

  UniqueFd socket_;
  Address address_;
  int fd_;
  Host& host_;
  handshake::LoginState login_;
  LineFramer framer_;
  std::size_t readBytes_;
  std::string recvBuf_;
  std::size_t maxOutput_;
  OutputBuffer out_;
  bool reg_ = false;
  bool closed_ = false;
  bool running_ = false;     // handleLines is on the stack
  bool turnQueued_ = false;  // the host will call endTurn
  int linesThisTurn_ = 0;
  std::uint64_t seq_ = 0;       // commands started so far
  std::uint64_t inFlight_ = 0;  // command awaiting its final status line, 0 for none
};

}  // namespace kv
