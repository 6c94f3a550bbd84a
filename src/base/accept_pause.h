#pragma once
// How a listening service treats a failed accept(2), shared by the control
// port and the FTP server.
//
// classifyAcceptError sorts the error: one that concerns only the
// connection being accepted (the peer reset it, a network error already
// pending on it) is skipped; running out of descriptors or kernel memory is
// an exhaustion; anything else is trouble of the listening socket itself.
//
// AcceptPause handles exhaustion. The refused connection stays in the
// listen queue and keeps the socket readable, so watching it would only
// spin: the listener is unwatched for `pauseMs` at a time and watched again
// afterwards, with one WARNING per episode ("Cannot accept <what>: <error>;
// pausing for 1 s at a time until one succeeds") and one INFO when an
// accept succeeds again. The pause runs on the scheduler it is given (a
// loop timer), so it works on any thread's loop.

#include <functional>
#include <string>

namespace kv {

enum class AcceptError {
  Peer,       // concerns only the connection being accepted: skip it
  Exhausted,  // the process or system is out of descriptors or memory
  Listener,   // the listening socket itself is in trouble
};

AcceptError classifyAcceptError(int err);

// Milliseconds as seconds for log lines: "30", "0.25".
std::string secondsText(int ms);

class AcceptPause {
 public:
  // Runs `fn` once after `ms` milliseconds; the returned function cancels it
  // (calling it after the run does nothing).
  using Scheduler = std::function<std::function<void()>(int ms, std::function<void()> fn)>;

  // `what` names the connections in the log lines ("control connections");
  // `stopWatching` and `watchAgain` unwatch and re-watch the listener.
  AcceptPause(std::string what, int pauseMs, Scheduler schedule, std::function<void()> stopWatching,
              std::function<void()> watchAgain);
  ~AcceptPause();
  AcceptPause(const AcceptPause&) = delete;
  AcceptPause& operator=(const AcceptPause&) = delete;

  // An accept failed with an exhaustion error `err`: stop watching the
  // listener for the pause (warning once per episode).
  void pause(int err);
  // An accept succeeded: ends an episode (logged once).
  void accepted();
  // Cancels a pending pause without watching again (the listener is gone).
  void cancel();
  bool paused() const { return static_cast<bool>(cancel_); }
  bool exhausted() const { return exhausted_; }

 private:
  std::string what_;
  int pauseMs_;
  Scheduler schedule_;
  std::function<void()> stopWatching_;
  std::function<void()> watchAgain_;
  std::function<void()> cancel_;
  bool exhausted_ = false;
};

}  // namespace kv
