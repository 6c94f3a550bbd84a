#pragma once
// LoginBrake: what a login service (the control port, the FTP server) remembers of failed logins,
// per source address. After `maxFailedLogins` failed logins from one address within
// `failureWindowMs`, connections from that address are refused for
// `refuseMs` (one episode); the log lines of failed logins are thinned to one
// per address per `logIntervalMs`, so a flood of guesses cannot flood the
// log. Records that no longer matter are dropped as the table grows.
//
// An "address" here is what key() makes of the peer's: an IPv4 address (also
// one written IPv4-mapped) counts alone, an IPv6 address by its /64 prefix,
// since a single IPv6 peer usually holds a whole /64 and could otherwise
// guess on from a fresh address each time.
//
// Times come from a monotonic clock in seconds: the timer queue of the loop
// it serves, which tests can replace. Main loop thread only.

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <unordered_map>

namespace kv {

// The limits of logging in on a login service.
struct LoginPolicy {
  int loginTimeoutMs = 30'000;   // a connection not logged in by then is closed
  int maxFailedLogins = 5;       // this many failed logins from one address ...
  int failureWindowMs = 60'000;  // ... within this time ...
  int refuseMs = 60'000;         // ... refuse its connections for this long
  int logIntervalMs = 1'000;     // at most one failed-login line per address per interval
};

class LoginBrake {
 public:
  using Clock = std::function<double()>;
  explicit LoginBrake(Clock now, LoginPolicy policy = {}) : now_(std::move(now)), policy_(policy) {}

  void setPolicy(const LoginPolicy& policy) { policy_ = policy; }
  const LoginPolicy& policy() const { return policy_; }

  // The record an address counts on: the IPv4 address for IPv4 and
  // IPv4-mapped IPv6 ("::ffff:192.0.2.1" -> "192.0.2.1"), the /64 prefix for
  // other IPv6 ("2001:db8:1:2::/64", a zone such as "%eth0" dropped), and
  // anything that is not an address as it is.
  static std::string key(const std::string& address);

  // True while connections from `address` are refused.
  bool refuses(const std::string& address) const;

  struct Verdict {
    bool log = true;        // log this failure (not thinned out)
    bool refusing = false;  // the address is refused now
    bool started = false;   // this failure started the refusal (a new episode)
  };
  // Counts a failed login from `address`.
  Verdict failed(const std::string& address);

  std::size_t size() const { return records_.size(); }

 private:
  struct Record {
    std::deque<double> failures;  // times of the failures within the window
    double refusedUntil = 0;
    double lastLogged = 0;
    bool logged = false;
  };
  void prune(double now);

  Clock now_;
  LoginPolicy policy_;
  std::unordered_map<std::string, Record> records_;
  std::size_t pruneAbove_ = 64;
};

}  // namespace kv
