/*
 * Counts failed logins per source address and refuses an address once its recent failures reach
 * the policy's limit. Both refuses() and failed() find the record through key(); the first only
 * reads, the second creates and updates. failed() also thins log lines and, when the table has
 * outgrown its threshold, runs prune().
 */
#include "base/login_brake.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace kv {

std::string LoginBrake::key(const std::string& address) {
  in_addr v4{};
  if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) return address;
  // inet_pton does not accept a zone suffix; without a '%', find() returns npos and substr() keeps
  // the whole text.
  const std::string bare = address.substr(0, address.find('%'));
  in6_addr v6{};
  if (::inet_pton(AF_INET6, bare.c_str(), &v6) != 1) return address;
  char text[INET6_ADDRSTRLEN] = "";
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::memcpy(&v4, &v6.s6_addr[12], sizeof v4);
    ::inet_ntop(AF_INET, &v4, text, sizeof text);
    return text;
  }
  std::memset(&v6.s6_addr[8], 0, 8);
  ::inet_ntop(AF_INET6, &v6, text, sizeof text);
  return std::string(text) + "/64";
}

bool LoginBrake::refuses(const std::string& address) const {
  auto it = records_.find(key(address));
  return it != records_.end() && now_() < it->second.refusedUntil;
}

LoginBrake::Verdict LoginBrake::failed(const std::string& address) {
  const double now = now_();
  Record& r = records_[key(address)];
  Verdict v;
  v.log = !r.logged || now - r.lastLogged >= policy_.logIntervalMs / 1000.0;
  if (v.log) {
    r.logged = true;
    r.lastLogged = now;
  }
  // Failures during a refusal are not counted and do not prolong it.
  if (now < r.refusedUntil) {
    // A connection opened before the refusal began goes on guessing.
    v.refusing = true;
  } else {
    const double since = now - policy_.failureWindowMs / 1000.0;
    while (!r.failures.empty() && r.failures.front() <= since) r.failures.pop_front();
    r.failures.push_back(now);
    // The failure just added counts, so a limit of 5 refuses on the fifth; a limit of 0 or less
    // acts as 1.
    if (static_cast<int>(r.failures.size()) >= std::max(policy_.maxFailedLogins, 1)) {
      r.failures.clear();
      r.refusedUntil = now + policy_.refuseMs / 1000.0;
      v.refusing = true;
      v.started = true;
    }
  }
  // Must come after the last use of r, since prune() can erase that record.
  if (records_.size() > pruneAbove_) prune(now);
  return v;
}

void LoginBrake::prune(double now) {
  const double window = policy_.failureWindowMs / 1000.0;
  const double logInterval = policy_.logIntervalMs / 1000.0;
  std::erase_if(records_, [&](const auto& entry) {
    const Record& r = entry.second;
    const bool recentFailure = !r.failures.empty() && now - r.failures.back() < window;
    const bool recentLog = r.logged && now - r.lastLogged < logInterval;
    return now >= r.refusedUntil && !recentFailure && !recentLog;
  });
  // With 100 survivors the next pass waits until the table exceeds 200, so a large table is not
  // rescanned on each failure.
  pruneAbove_ = std::max<std::size_t>(64, records_.size() * 2);
}

}  // namespace kv
