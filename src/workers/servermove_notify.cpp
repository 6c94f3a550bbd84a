// Daemon notifications: during a move one daemon logs in on another's
// control port as a client (the token handshake of protocol/handshake.h) and
// has it run exactly one daemon command. On the wire (C: this daemon):
//
//   C  auth <auth code of the peer's token>
//   S   token :<connection token> :sign :<sign of the peer's token>
//   S  >OK - token sent
//   C  codeword: <56 base64 characters>      followed by an empty line
//   S  >OK - client authorized - welcome
//   C  <the command line>
//   S  >OK[ - <text>]                        anything else is a refusal
//
// The peer must show the sign of the token its row holds before the
// codeword goes out. Each connect, send and receive waits at most
// Global::advanced.tcpTimeout (none when it is 0 or less).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "base/errors.h"
#include "base/globals.h"
#include "base/logging/logging.h"
#include "base/unique_fd.h"
#include "protocol/handshake.h"
#include "workers/httpget.h"
#include "workers/servermove.h"

namespace kv::servermove {

namespace {

// A socket-layer failure: its text goes into the messages.
struct SocketFailure {
  std::string text;
};

// The daemon's shut-down ended the wait: nothing more is written, the move
// is left as a crash leaves it.
struct Abandoned {};

SocketFailure socketFailure(int code) {
  return SocketFailure{code == EAGAIN || code == EWOULDBLOCK ? "timed out" : std::strerror(code)};
}

double timeoutSeconds() {
  return Global::snapshot()->advanced.tcpTimeout;
}

timeval toTimeval(double seconds) {
  timeval tv{};
  if (seconds > 0) {
    tv.tv_sec = static_cast<time_t>(seconds);
    tv.tv_usec = static_cast<suseconds_t>((seconds - std::floor(seconds)) * 1e6);
    if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
  }
  return tv;
}

// An IPv4 stream socket connected to host:port, its sends and receives
// bounded by the time-out; throws SocketFailure.
UniqueFd connectTo(const std::string& host, std::int64_t port, const AbortWake* wake) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  if (port < 0 || port > 65535) throw SocketFailure{"invalid port " + service};
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) throw SocketFailure{::gai_strerror(rc)};
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, ::freeaddrinfo);

  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) throw socketFailure(errno);
  const double timeout = timeoutSeconds();
  if (::connect(fd.get(), res->ai_addr, res->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) throw socketFailure(errno);
    pollfd p[2] = {{fd.get(), POLLOUT, 0}, {wake ? wake->fd() : -1, POLLIN, 0}};
    const int ms = timeout > 0 ? static_cast<int>(std::ceil(timeout * 1000)) : -1;
    int n;
    do {
      n = ::poll(p, 2, ms);
    } while (n < 0 && errno == EINTR);
    if (n == 0) throw SocketFailure{"timed out"};
    if (n < 0) throw socketFailure(errno);
    if (p[1].revents) throw Abandoned{};
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) throw socketFailure(err);
  }
  // Blocking from here on, each call bounded.
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  const timeval tv = toTimeval(timeout);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

void sendAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw socketFailure(errno);
    }
    done += static_cast<std::size_t>(n);
  }
}

// One line as readLine reads it, each byte waited for at most `seconds`
// (none when 0 or less) and never past the shut-down's wake.
std::string readLineOrFail(int fd, const AbortWake* wake, double seconds) {
  if (!wake) {
    try {
      return readLine(fd);
    } catch (const OsError& e) {
      throw socketFailure(e.code());
    }
  }
  const int ms = seconds > 0 ? static_cast<int>(std::ceil(seconds * 1000)) : -1;
  std::string line;
  while (line.size() < kMaxLine && (line.empty() || line.back() != '\n')) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake->fd(), POLLIN, 0}};
    const int n = ::poll(p, 2, ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw socketFailure(errno);
    if (p[1].revents) throw Abandoned{};
    if (n == 0) throw SocketFailure{"timed out"};
    char c;
    const ssize_t r = ::recv(fd, &c, 1, MSG_DONTWAIT);
    if (r == 0) break;
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      throw socketFailure(errno);
    }
    line.push_back(c);
  }
  return line;
}

}  // namespace

std::string readLine(int fd) {
  std::string line;
  while (line.size() < kMaxLine && (line.empty() || line.back() != '\n')) {
    char c;
    const ssize_t n = ::recv(fd, &c, 1, 0);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      throw OsError::fromErrno(errno);
    }
    line.push_back(c);
  }
  return line;
}

namespace {

bool notifyDaemonOnce(KestrovaneDb* db, int svId, const std::string& dmnIp, std::int64_t dmnPort,
                      const std::string& dmnToken, const std::string& cmd, double answerWait,
                      const AbortWake* wake) {
  const std::string id = std::to_string(svId);
  // Logs the warning with the prefix and records the same text as "error".
  const auto fail = [&](const std::string& message) {
    warn("[Servermove %s] %s", id, message);
    setMoveStateFrom(db, svId, "notifying", "error", message);
    return false;
  };

  setMoveState(db, svId, "notifying");
  info("[Servermove %s] Connecting to remote daemon for notification (%s:%s)", id, dmnIp, dmnPort);
  UniqueFd sock;
  try {
    sock = connectTo(dmnIp, dmnPort, wake);
  } catch (const SocketFailure& f) {
    return fail("Failed to connect to remote daemon! (" + f.text + ")");
  }

  std::string answer;
  try {
    info("[Servermove %s] Authenticating...", id);
    sendAll(sock.get(), handshake::authLine(dmnToken) + "\n");
    const double t = timeoutSeconds();
    const std::string tokenLine = readLineOrFail(sock.get(), wake, t);
    const auto token = handshake::parseTokenLine(tokenLine);
    if (!token) {
      sock.reset();
      return fail("Failed to receive authentication token from remote daemon! (" + tokenLine + ")");
    }
    if (token->sign != handshake::tokenSign(dmnToken)) {
      sock.reset();
      // Neither the sign received nor the stored token goes into the text.
      return fail("Remote daemon failed to authenticate itself!");
    }
    readLineOrFail(sock.get(), wake, t);  // ">OK - token sent"
    // The codeword line, then an empty line (the peer skips it).
    sendAll(sock.get(),
            handshake::codewordLine(token->connToken, Global::snapshot()->password) + "\n\n");
    const std::string welcome = readLineOrFail(sock.get(), wake, t);
    if (!handshake::loginAccepted(welcome)) {
      sock.reset();
      return fail("Failed to authenticate with remote daemon! (" + welcome + ")");
    }
    info("[Servermove %s] Authentication complete.", id);
    sendAll(sock.get(), cmd);
    const bool longer = t > 0 && answerWait > t;
    if (longer && !wake) {
      const timeval tv = toTimeval(answerWait);
      ::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    answer = readLineOrFail(sock.get(), wake, longer ? answerWait : t);
  } catch (const SocketFailure& f) {
    const bool r =
        fail("An error occurred during communication with the remote daemon! (" + f.text + ")");
    sock.reset();
    return r;
  }
  sock.reset();
  if (answer.substr(0, 3) != ">OK")
    return fail("Failed to notify remote daemon about server move! (" + answer + ")");
  return true;
}

}  // namespace

bool notifyDaemon(KestrovaneDb* db, int svId, const std::string& dmnIp, std::int64_t dmnPort,
                  const std::string& dmnToken, const std::string& cmd, double answerWait,
                  const AbortWake* wake) {
  try {
    return notifyDaemonOnce(db, svId, dmnIp, dmnPort, dmnToken, cmd, answerWait, wake);
  } catch (const Abandoned&) {
    info("[Servermove %s] The daemon is shutting down: the notification was not completed", svId);
    return false;
  }
}

double finishAnswerWait(std::uint64_t bytes) {
  const double t = timeoutSeconds();
  if (t <= 0) return t;
  constexpr double kSlowDisk = 8.0 * 1024 * 1024;  // bytes per second
  return t + static_cast<double>(bytes) / kSlowDisk;
}

void doNotifyDaemon(int svId, const std::string& ip, std::int64_t port, const std::string& token) {
  std::string suffix;
  if (Global::snapshot()->deleteAfterMove) {
    info(
        "[Servermove %s] Requesting base directory delete on old daemon due to main "
        "configuration setting",
        svId);
    suffix = " deleteDir";
  }
  const std::string cmd = "delinstance " + std::to_string(svId) + suffix + "\n";
  if (!notifyDaemon(nullptr, svId, ip, port, token, cmd))
    info("[Servermove %s] Warning: Failed to remove server from old daemon!", svId);
}

}  // namespace kv::servermove
