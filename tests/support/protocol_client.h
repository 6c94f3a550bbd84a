#pragma once
// A blocking control-protocol client for tests: the panel's side of the wire.
//
//   kv::test::ProtocolClient c(port);                // 127.0.0.1
//   ASSERT_TRUE(c.login(daemonToken, "password"));
//   auto reply = c.command("server 1: status");      // data lines + status line
//   EXPECT_EQ(reply.status, ">OK - ...");
//
// Every wait is bounded (kWaitTimeout); a wait that runs out gives what
// arrived so far. The login uses the same handshake functions as the daemon.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/lines.h"

namespace kv::test {

class ProtocolClient {
 public:
  // Connects to 127.0.0.1:port, from `source` (a loopback address such as
  // 127.0.0.2) when given. Throws std::system_error when connect fails.
  explicit ProtocolClient(int port, const std::string& source = {});
  ~ProtocolClient();
  ProtocolClient(const ProtocolClient&) = delete;
  ProtocolClient& operator=(const ProtocolClient&) = delete;

  int fd() const { return fd_; }

  // Writes raw bytes (whole lines need their own "\n"). False when the
  // connection is gone.
  bool write(std::string_view bytes);
  // One line without its LF; nullopt on time-out or end of stream.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = kWaitTimeout);
  // True when the daemon closed the connection (end of stream) within the
  // time-out, after any lines still unread.
  bool waitClosed(std::chrono::milliseconds timeout = kWaitTimeout);
  // Whatever is buffered or readable right now, without waiting.
  std::string pending();

  // The answer to one command: data lines (with their leading space) and
  // the final status line (empty when none came).
  struct Answer {
    std::vector<std::string> data;
    std::string status;
    bool ok() const { return status.rfind(">OK", 0) == 0; }
  };
  // Reads data lines until a status line (">...").
  Answer readAnswer(std::chrono::milliseconds timeout = kWaitTimeout);
  // Sends one line and reads its answer.
  Answer command(std::string_view line, std::chrono::milliseconds timeout = kWaitTimeout);

  // The full login: auth line, token line (its sign checked against the
  // daemon token), codeword. Returns the final status line's acceptance.
  bool login(const std::string& daemonToken, const std::string& password);
  // The connection token of the last token line read by login().
  const std::string& connToken() const { return connToken_; }

 private:
  int fd_ = -1;
  std::string buf_;
  bool eof_ = false;
  std::string connToken_;
};

}  // namespace kv::test
