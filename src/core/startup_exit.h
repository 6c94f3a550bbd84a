#pragma once
// StartupExit: thrown by start-up code (command line, configuration, account
// look-ups) that must end the process after it has written its message. The
// entry point catches it and returns the status from main, so the process
// ends along its normal exit path; tests catch it to check the status.
//
// It deliberately does not derive from std::exception: a handler for ordinary
// errors must never swallow a request to end the process.

namespace kv {

struct StartupExit {
  int status;
};

}  // namespace kv
