#pragma once
// ServerLog: how base code reports a message for one game server without
// knowing the server class. The server instance implements it: the message
// goes to the daemon log as "server <id>: <msg>" and, at INFO and above, into
// that server's console buffer.
//
// log is const: reporting a line changes nothing a caller can see of the
// server, so it works on servers handed around by const reference (the user
// agent's requests log their output lines through it). A server that keeps
// its lines in a console buffer keeps that buffer in a member logging may
// change.

#include <string>

namespace kv {

class ServerLog {
 public:
  virtual ~ServerLog() = default;
  // `level` is a logging level number (kv::logging::WARN etc.).
  virtual void log(int level, const std::string& msg) const = 0;
};

}  // namespace kv
