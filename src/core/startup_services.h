#pragma once
// How set-up makes the service object whose subsystem sits beside the
// start-up code: the built-in FTP server. Its subsystem fills the slots (the
// entry point does it before the action runs); an empty slot means this
// build has no such service, and set-up says so instead of pretending to
// have one.

#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace kv {

class KestrovaneFTPServer;

// The FTP server's construction values, in the constructor's order.
struct FtpServerArgs {
  std::string serverPath;  // the servers directory
  std::string ip;
  std::string externalIp;
  int port = 21;
  std::string natIp;
  std::string pasvPorts;
  std::string logLevel;
  std::pair<int, int> throttle{0, 0};  // KiB/s received, sent
  bool ftps = false;
  std::string certfile;
  std::string keyfile;
  bool force = false;
  bool compat = false;
};

struct StartupServices {
  // Makes the FTP server object, which binds its listening socket at once
  // (before the privilege drop) and starts nothing.
  std::function<std::shared_ptr<KestrovaneFTPServer>(const FtpServerArgs&)> makeFtpServer;
  // Runs that server on the calling thread until its loop ends (the
  // separate FTP server process).
  std::function<void(KestrovaneFTPServer&)> runFtpServer;
};

// The process's slots (empty until the subsystems fill them).
StartupServices& startupServices();

}  // namespace kv
