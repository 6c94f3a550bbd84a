#pragma once
// Test helpers for FTP data connections: a raw data connection, a listener
// for active mode, the ports of passive replies, files and log lines.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "support/log_capture.h"

namespace kv::test {

// One data connection, made to a passive port or taken from a Listener.
class DataConn {
 public:
  explicit DataConn(int port, const char* source = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (source) {
      sockaddr_in s{};
      s.sin_family = AF_INET;
      ::inet_pton(AF_INET, source, &s.sin_addr);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&s), sizeof s);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (port <= 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) close();
  }
  struct Adopt {};
  DataConn(int fd, Adopt) : fd_(fd) {}
  ~DataConn() { close(); }
  DataConn(const DataConn&) = delete;
  DataConn& operator=(const DataConn&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void sendAll(std::string_view data) {
    while (!data.empty() && fd_ >= 0) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Everything up to the peer's close (at most `wait`).
  std::string readAll(std::chrono::milliseconds wait = std::chrono::seconds(30)) {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + wait;
    while (fd_ >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            end - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
      char b[65536];
      const ssize_t n = ::recv(fd_, b, sizeof b, 0);
      if (n <= 0) break;
      out.append(b, static_cast<std::size_t>(n));
    }
    return out;
  }
  // Exactly `n` bytes (fewer at the end or after the deadline).
  std::string readSome(std::size_t n, std::chrono::milliseconds wait = std::chrono::seconds(15)) {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + wait;
    while (fd_ >= 0 && out.size() < n) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            end - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
      std::string b(n - out.size(), '\0');
      const ssize_t got = ::recv(fd_, b.data(), b.size(), 0);
      if (got <= 0) break;
      out.append(b.data(), static_cast<std::size_t>(got));
    }
    return out;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Closes with a reset (unread data dropped).
  void reset() {
    if (fd_ < 0) return;
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close();
  }

 private:
  int fd_ = -1;
};

// A listening socket on 127.0.0.1 for active data connections.
class Listener {
 public:
  // On `port`, or one the system picks; ok() is false when it was taken.
  explicit Listener(int port = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0;
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  bool ok() const { return ok_; }
  ~Listener() { ::close(fd_); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  int port() const { return port_; }
  // The next connection (waits up to 15 s), as a DataConn descriptor.
  DataConn accept() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 15000) <= 0) return DataConn(-1, DataConn::Adopt{});
    return DataConn(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC), DataConn::Adopt{});
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  int port_ = 0;
};

// The port of "227 Entering passive mode (h,h,h,h,p,p)."; -1 otherwise.
inline int pasvPort(const std::string& reply) {
  std::smatch m;
  if (!std::regex_search(reply, m, std::regex(R"(\(\d+,\d+,\d+,\d+,(\d+),(\d+)\))"))) return -1;
  return std::stoi(m[1]) * 256 + std::stoi(m[2]);
}

// The port of "229 Entering extended passive mode (|||p|)."; -1 otherwise.
inline int epsvPort(const std::string& reply) {
  std::smatch m;
  if (!std::regex_search(reply, m, std::regex(R"(\(\|\|\|(\d+)\|\))"))) return -1;
  return std::stoi(m[1]);
}

// Whether a captured line matches `re` (searched).
inline bool logMatches(const CaptureHandler& log, const std::string& re) {
  const std::regex r(re);
  for (const auto& l : log.texts())
    if (std::regex_search(l, r)) return true;
  return false;
}

// How many captured lines match `re` (searched).
inline int logCount(const CaptureHandler& log, const std::string& re) {
  const std::regex r(re);
  int n = 0;
  for (const auto& l : log.texts())
    if (std::regex_search(l, r)) ++n;
  return n;
}

inline std::string logText(const CaptureHandler& log) {
  std::string out;
  for (const auto& l : log.texts()) out += l + "\n";
  return out;
}

}  // namespace kv::test
