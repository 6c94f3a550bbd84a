#pragma once
// ServerLog: how base code reports a message for one game server without
// knowing the server class. The server instance implements it: the message
// goes to the daemon log as "server <id>: <msg>" and, at INFO and above, into
// that server's console buffer.

#include <string>

namespace kv {

class ServerLog {
 public:
  virtual ~ServerLog() = default;
  // `level` is a logging level number (kv::logging::WARN etc.).
  virtual void log(int level, const std::string& msg) = 0;
};

}  // namespace kv
