/*
 * Drives one control connection from accept to close on the main loop. Received bytes pass through
 * the framer as whole lines, which handleLines gives to the login state first and then to the host
 * as commands; replies collect in one buffer until endTurn or a writable report sends them. Three
 * members steer the flow: inFlight_ holds the queue behind an unanswered command, reg_ marks
 * blocked output, and linesThisTurn_ caps the work of a turn. Handlers can re-enter through
 * respond or close the connection, so the line loop tests its state again before every line.
 */
#include "protocol/client.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/globals.h"
#include "base/logging/logging.h"
#include "base/sys.h"
#include "base/utf8.h"

namespace kv {

// The constructor is private, which std::make_shared cannot reach, hence the plain new. Shared
// ownership is required: weak_from_this() backs both the respond callables and the guards against
// being dropped mid-call.
std::shared_ptr<SocketClient> SocketClient::create(UniqueFd socket, Address address, Host& host) {
  return std::shared_ptr<SocketClient>(
      new SocketClient(std::move(socket), std::move(address), host));
}

// fd_ is read from socket_, not from the moved-from parameter, and relies on socket_ being
// declared first. A receive size of 0 or less becomes 2048, and a setting of 5000000 is cut to
// kMaxReadBytes (1048576).
SocketClient::SocketClient(UniqueFd socket, Address address, Host& host)
    : socket_(std::move(socket)),
      address_(std::move(address)),
      fd_(socket_.get()),
      host_(host),
      login_(Global::token.value_or(std::string()), Global::password),
      framer_(kLimitsBeforeLogin.maxLine, kLimitsBeforeLogin.maxQueuedInput),
      readBytes_(static_cast<std::size_t>(
          std::clamp(Global::advanced.readClientBytes > 0 ? Global::advanced.readClientBytes : 2048,
                     1, kMaxReadBytes))),
      maxOutput_(kLimitsBeforeLogin.maxOutput) {
  // readLines passes no flags to recv, so without this a spurious readiness report would block the
  // whole main loop.
  sys::setNonBlocking(fd_);
  setSocketOptions();
}

SocketClient::~SocketClient() = default;

void SocketClient::setSocketOptions() {
  int one = 1;
  // Failure is only logged: the option affects latency, and the connection works without it.
  if (::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
    debug("Failed to set nodelay option: %s", sys::errnoText(errno));
  }
  if (!Global::advanced.tcpKeepAlive) return;
  // One block: the first failure ends it; options set before it stay set.
  struct Opt {
    int level, name, value;
  };
  std::vector<Opt> opts{{SOL_SOCKET, SO_KEEPALIVE, 1}};
  // Zero in any of these three settings leaves the system's own value in force.
  if (Global::advanced.tcpKeepAliveIdle != 0) {
    opts.push_back({IPPROTO_TCP, TCP_KEEPIDLE, Global::advanced.tcpKeepAliveIdle});
  }
  if (Global::advanced.tcpKeepAliveInterval != 0) {
    opts.push_back({IPPROTO_TCP, TCP_KEEPINTVL, Global::advanced.tcpKeepAliveInterval});
  }
  if (Global::advanced.tcpKeepAliveCount != 0) {
    opts.push_back({IPPROTO_TCP, TCP_KEEPCNT, Global::advanced.tcpKeepAliveCount});
  }
  for (const Opt& o : opts) {
    if (::setsockopt(fd_, o.level, o.name, &o.value, sizeof o.value) != 0) {
      debug("Failed to set one of the keepalive options: %s", sys::errnoText(errno));
      return;
    }
  }
}

// Receives once per call; whatever exceeds readBytes_ stays in the socket for the next readiness
// report.
bool SocketClient::readLines() {
  recvBuf_.resize(readBytes_);
  ssize_t n = ::recv(fd_, recvBuf_.data(), recvBuf_.size(), 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    return true;  // a spurious readiness report: nothing to read now
  }
  if (n < 0) info("Failed to receive data: %s", sys::errnoText(errno));
  // Zero is the peer's orderly end of stream and closes without the log line that an error gets.
  if (n <= 0) {
    close();
    return false;
  }
  if (!framer_.feed(std::string_view(recvBuf_.data(), static_cast<std::size_t>(n)))) {
    warning("Line or input queue too long from client (%s:%s), closing", address_.host,
            address_.port);
    // The framer's contents are undefined after an overflow. Closing also keeps handleLines from
    // running lines that were completed in the same receive.
    close();
    return false;
  }
  return true;
}

bool SocketClient::handle() {
  if (closed_) return false;
  // While output is blocked, or lines still wait for their turn, input waits
  // in the socket's receive buffer.
  if (reg_ || backlogged()) return true;
  // A pending command does not stop reading, since backlogged() is false then: input gathers in
  // the framer up to its queue limit, and a peer that hangs up is still noticed.
  bool ok = readLines();
  return handleLines(ok);
}

bool SocketClient::handleLines(bool success) {
  // A final status line sent from inside a command handler lands here while
  // the outer run is still on the stack; the outer run goes on by itself.
  if (running_) return success && !closed_;
  running_ = true;
  struct Reset {
    bool& flag;
    ~Reset() { flag = false; }
  } reset{running_};
  auto self = weak_from_this().lock();  // a handler may make the host drop us
  // With 100 lines queued and each answered at once, 64 run now. The endTurn that follows finds
  // the budget spent, sends and renews it, and the next turn runs the other 36.
  while (!closed_ && inFlight_ == 0 && framer_.hasLine() && linesThisTurn_ < kLinesPerTurn) {
    ++linesThisTurn_;
    handleLine(framer_.pop());
  }
  if (backlogged()) requestTurn();
  return success && !closed_;
}

// Blocked output and a pending command do not count as backlog, otherwise the connection would ask
// for turns it could not use and keep the loop spinning. handleSend and response restart the queue
// in those cases.
bool SocketClient::backlogged() const {
  return !closed_ && inFlight_ == 0 && !reg_ && framer_.hasLine();
}

// Many replies in one turn lead to a single needsTurn call; turnQueued_ stays set until endTurn
// runs.
void SocketClient::requestTurn() {
  if (turnQueued_ || closed_) return;
  turnQueued_ = true;
  host_.needsTurn(*this);
}

bool SocketClient::endTurn() {
  if (closed_) {
    turnQueued_ = false;
    return false;
  }
  auto self = weak_from_this().lock();  // a handler may make the host drop us
  {
    // What this turn still adds is sent below; no new request meanwhile.
    turnQueued_ = true;
    struct Reset {
      bool& flag;
      ~Reset() { flag = false; }
    } reset{turnQueued_};
    if (!reg_) handleLines(true);
    // Renewed after the lines have run, so lines already handled by handle() in this turn count
    // against the same budget.
    linesThisTurn_ = 0;
    if (!out_.empty() && !reg_) handleSend();
  }
  // Asked for only after turnQueued_ is cleared; before that, requestTurn would ignore it.
  if (backlogged()) requestTurn();
  return !closed_;
}

void SocketClient::handleLine(const std::string& raw) {
  if (raw.empty()) return;
  std::string line = Global::saveDecode(raw);
  using O = handshake::LoginState::Outcome;
  switch (login_.onLine(line)) {
    case O::TokenSent:
      // The token is read from Global at this moment, while the expected auth line was fixed when
      // the connection was made. The data line must precede the status line that ends the answer.
      send(login_.tokenLine(Global::token.value_or(std::string())));
      ack(handshake::LoginState::kTokenSent);
      return;
    case O::InvalidAuthCode:
      nack(handshake::LoginState::kInvalidAuthCode);
      return;
    case O::NotAuthorized:
      nack(handshake::LoginState::kNotAuthorized);
      return;
    case O::Incorrect: {
      // The host is asked before the refusal goes out, but its wish to close is carried out
      // afterwards, so that close() can still send the refusal.
      const Host::LoginFailure verdict = host_.loginFailed(*this);
      if (verdict.log) {
        info("Incorrect authorization from client (%s:%s)", address_.host, address_.port);
      }
      nack(handshake::LoginState::kIncorrect);
      // The refusal itself may have hit the output limit and closed the connection.
      if (closed_) return;
      if (verdict.close) {
        close();
      } else if (login_.failedCodewords() >= kMaxFailedLogins) {
        warning("Too many failed logins from client (%s:%s), closing", address_.host,
                address_.port);
        close();
      }
      return;
    }
    case O::Welcome:
      trace("Client (%s:%s) succesfully authorized", address_.host, address_.port);
      // Lines still queued behind the codeword line already run under the larger limits.
      framer_.setLimits(kLimitsAfterLogin.maxLine, kLimitsAfterLogin.maxQueuedInput);
      maxOutput_ = kLimitsAfterLogin.maxOutput;
      ack(handshake::LoginState::kWelcome);
      return;
    case O::NotHandshake:
      break;
  }
  // Reached only when logged in, because onLine returns NotHandshake in no other state.
  if (line == "quit") {
    ack("bye");
    close();
    return;
  }
  runCommand(line);
}

void SocketClient::runCommand(const std::string& line) {
  // "delinstance" commands are logged even when command logging is off.
  if (Global::logCommands || line.starts_with("delinstance")) {
    debug("Command from (%s:%s): %s", address_.host, address_.port, utf8::clip(line));
  }
  // Numbers start at 1, so 0 can mean that no command is pending. inFlight_ is set before the
  // handler runs, as the handler may call respond before it returns.
  const std::uint64_t seq = ++seq_;
  inFlight_ = seq;
  CommandResult result;
  try {
    result = host_.handleCommand(line, respondFor(seq));
  } catch (...) {
    // The caller reports the failure; the connection does not survive it.
    inFlight_ = 0;
    close();
    throw;
  }
  // Either response() saw a final reply or close() ran inside the handler; both set inFlight_ to
  // 0, and a returned result is then not sent.
  if (inFlight_ != seq) {
    // The handler already sent its final status line through respond.
    if (result)
      debug("Dropping second answer to a command of client (%s:%s)", address_.host, address_.port);
    return;
  }
  if (result) {
    inFlight_ = 0;
    if (result->ok) {
      ack(result->message);
    } else {
      nack(result->message);
    }
  }
  // nullopt: the answer comes later through respond; the queue waits.
}

// Holds a weak reference, so a handler that keeps the callable for long does not keep the
// connection alive; a reply after its destruction does nothing.
Respond SocketClient::respondFor(std::uint64_t seq) {
  std::weak_ptr<SocketClient> weak = weak_from_this();
  return Respond([weak, seq](const Reply& reply) {
    if (auto self = weak.lock()) self->response(seq, reply);
  });
}

void SocketClient::response(std::uint64_t seq, const Reply& reply) {
  if (seq != inFlight_) {
    // The command has had its final status line; anything more would be
    // read as part of the next answer.
    debug("Dropping late reply to a finished command of client (%s:%s)", address_.host,
          address_.port);
    return;
  }
  sockSend(reply.wire());
  // Replies that are not final leave inFlight_ set, so one command can send several before the
  // queue moves on.
  if (!reply.isFinal()) return;
  inFlight_ = 0;
  handleLines(true);
}

bool SocketClient::ack(std::string_view msg) {
  return sockSend(statusLine(true, msg));
}

bool SocketClient::nack(std::string_view msg) {
  return sockSend(statusLine(false, msg));
}

bool SocketClient::send(std::string_view line) {
  return sockSend(dataLine(line));
}

bool SocketClient::sockSend(std::string_view bytes) {
  if (closed_) return false;
  // Filling the buffer exactly to the limit is allowed; one byte more closes. The buffer is
  // released first, so close() has nothing left to send.
  if (out_.size() + bytes.size() > maxOutput_) {
    warning("Output limit of %s bytes reached for client (%s:%s), closing", maxOutput_,
            address_.host, address_.port);
    out_.release();
    close();
    return false;
  }
  out_.append(bytes);
  requestTurn();
  return true;
}

bool SocketClient::handleSend() {
  if (closed_) return false;
  std::string failure;
  if (!out_.empty()) {
    std::string_view pending = out_.pending();
    ssize_t n = ::send(fd_, pending.data(), pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      out_.consume(static_cast<std::size_t>(n));
    } else if (n == 0) {
      failure = "No data could be transmitted";
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      failure = sys::errnoText(errno);
    }
  }
  // A partial send and a full socket buffer (EAGAIN) both end here with bytes left and no failure.
  // The host is told only when this state changes, not on every send.
  const bool pending = failure.empty() && !out_.empty();
  if (pending && !reg_) {
    reg_ = true;
    host_.outputPending(*this, true);
  } else if (!pending && reg_) {
    reg_ = false;
    host_.outputPending(*this, false);
    // Lines that waited behind the blocked output get their turn.
    if (backlogged()) requestTurn();
  }
  if (!failure.empty()) {
    info("Exception sending data: %s", failure);
    warn("Failed to send: \"%s\"", out_.size());
    out_.release();
    close();
    return false;
  }
  return !closed_;
}

void SocketClient::close() {
  if (closed_) return;
  trace("Closing client connection (%s:%s)", address_.host, address_.port);
  // Set before any call out, so a host that calls close() again from clientClosed returns at the
  // top.
  closed_ = true;
  inFlight_ = 0;
  if (!out_.empty()) {
    std::string_view pending = out_.pending();
    (void)!::send(fd_, pending.data(), pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  out_.release();
  // Tell the host first, so it stops watching the descriptor while the
  // number still belongs to this connection.
  auto self = weak_from_this().lock();  // the host may drop its reference
  host_.clientClosed(*this);
  // fd_ keeps the number for fileno(), but from here on the system may give it to another
  // descriptor.
  if (::close(socket_.release()) != 0) {
    warn("Failed to close connection (%s:%s): %s", address_.host, address_.port,
         sys::errnoText(errno));
  }
}

// Reading the socket type changes nothing on the socket; it merely shows whether the descriptor
// still refers to one.
bool SocketClient::isValid() const {
  if (closed_) return false;
  int type = 0;
  socklen_t len = sizeof type;
  return ::getsockopt(fd_, SOL_SOCKET, SO_TYPE, &type, &len) == 0;
}

}  // namespace kv
