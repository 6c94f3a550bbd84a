/*
 * Speaks the line-based control protocol over one blocking TCP socket, with poll() bounding the
 * waits for input. Received bytes collect in buf_, which readLine(), waitClosed() and pending()
 * share, and eof_ stays set once the stream has ended. readAnswer() and login() are built on
 * readLine(), so bytes that arrive early wait for the next reader. Answers carry no link to their
 * command: one left unread after a time-out is taken as the answer to the next command.
 */
#include "support/protocol_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "protocol/handshake.h"

namespace kv::test {

namespace {

sockaddr_in loopback(const std::string& ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  // inet_pton() returns 0 for malformed text without setting errno, hence the explicit EINVAL.
  if (inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1) {
    throw std::system_error(EINVAL, std::generic_category(), "address " + ip);
  }
  return a;
}

}  // namespace

ProtocolClient::ProtocolClient(int port, const std::string& source) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
  if (!source.empty()) {
    // Port 0 fixes only the source address and leaves the port to the kernel.
    sockaddr_in s = loopback(source, 0);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&s), sizeof s) != 0) {
      // close() may overwrite errno, and the destructor does not run when a constructor throws, so
      // the socket is closed here.
      int err = errno;
      ::close(fd_);
      throw std::system_error(err, std::generic_category(), "bind " + source);
    }
  }
  sockaddr_in a = loopback("127.0.0.1", port);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    int err = errno;
    ::close(fd_);
    throw std::system_error(err, std::generic_category(), "connect");
  }
}

ProtocolClient::~ProtocolClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool ProtocolClient::write(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
    // that would end the test program. A short send goes round the loop with the rest.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<std::string> ProtocolClient::readLine(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The buffer is searched before end of stream and deadline are checked, so complete lines
    // outlive both. With "a\nb" buffered, the first call gives "a"; "b" stays until its LF comes.
    auto lf = buf_.find('\n');
    if (lf != std::string::npos) {
      std::string line = buf_.substr(0, lf);
      buf_.erase(0, lf + 1);
      return line;
    }
    if (eof_) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      eof_ = true;
      continue;
    }
    buf_.append(tmp, static_cast<std::size_t>(n));
  }
}

bool ProtocolClient::waitClosed(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!eof_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) {
      eof_ = true;  // end of stream, or a reset
    } else {
      // Kept for readLine(), which can still return these lines after the close.
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
  }
  return true;
}

std::string ProtocolClient::pending() {
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    if (eof_ || ::poll(&p, 1, 0) <= 0) break;
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) {
      eof_ = true;
      break;
    }
    buf_.append(tmp, static_cast<std::size_t>(n));
  }
  // This also takes an incomplete last line; its remainder would later be read as a line of its
  // own.
  return std::exchange(buf_, {});
}

ProtocolClient::Answer ProtocolClient::readAnswer(std::chrono::milliseconds timeout) {
  Answer a;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // One deadline covers the whole answer. Once it has passed, a zero time-out still collects
    // lines already buffered.
    auto line = readLine(left.count() > 0 ? left : std::chrono::milliseconds(0));
    if (!line) return a;
    if (!line->empty() && (*line)[0] == '>') {
      a.status = *line;
      return a;
    }
    a.data.push_back(*line);
  }
}

ProtocolClient::Answer ProtocolClient::command(std::string_view line,
                                               std::chrono::milliseconds timeout) {
  if (!write(std::string(line) + "\n")) return {};
  return readAnswer(timeout);
}

bool ProtocolClient::login(const std::string& daemonToken, const std::string& password) {
  if (!write(handshake::authLine(daemonToken) + "\n")) return false;
  auto tokenLine = readLine();
  if (!tokenLine) return false;
  auto parsed = handshake::parseTokenLine(*tokenLine);
  // Checked before the codeword is sent, so a peer with the wrong sign gets nothing derived from
  // the password.
  if (!parsed || parsed->sign != handshake::tokenSign(daemonToken)) return false;
  // Must be consumed here, or it would be read below as the verdict on the login.
  auto sent = readLine();  // ">OK - token sent"
  if (!sent) return false;
  connToken_ = parsed->connToken;
  if (!write(handshake::codewordLine(connToken_, password) + "\n")) return false;
  auto reply = readLine();
  return reply && handshake::loginAccepted(*reply);
}

}  // namespace kv::test
