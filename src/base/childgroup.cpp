#include "base/childgroup.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "base/globals.h"
#include "base/logging/logging.h"
#include "base/sys.h"
#include "base/useragent.h"
#include "base/useragent_id.h"

namespace kv {

using Clock = std::chrono::steady_clock;

struct ChildGroup::Entry {
  Process leader;
  pid_t pgid = 0;
  // The server whose user agent signals the group when the daemon may not.
  std::optional<DummyServer> server;
  // A handle holds the entry; false once it has let go.
  bool owned = true;
  // Set when the group is being ended: when SIGKILL follows the SIGTERM.
  std::optional<Clock::time_point> killAt;
  std::optional<Clock::time_point> killedAt;
};

namespace {

// A group that SIGKILL did not end within this time is processes the daemon
// cannot signal (nor its user agent): it is followed no longer, so that the
// shut-down cannot hang on it.
constexpr auto kGiveUpAfterKill = std::chrono::seconds(5);
constexpr auto kTendInterval = std::chrono::milliseconds(50);

class Registry {
 public:
  static std::shared_ptr<Registry> instance() {
    // Never destroyed: a handle may be dropped during static destruction,
    // and the tending thread may still run then.
    union Forever {
      std::shared_ptr<Registry> r;
      Forever() : r(std::make_shared<Registry>()) {}
      ~Forever() {}
    };
    static Forever forever;
    return forever.r;
  }

  std::mutex mu;
  std::vector<std::shared_ptr<ChildGroup::Entry>> entries;
  bool closed = false;  // the daemon shuts down

  void add(std::shared_ptr<ChildGroup::Entry> e) {
    std::lock_guard lock(mu);
    entries.push_back(std::move(e));
  }

  // Whether any process of the group is left; reaps the leader when it has
  // ended (its status stays in the handle). Under the lock.
  static bool hasProcess(ChildGroup::Entry& e) {
    if (!e.leader.status()) {
      try {
        if (!e.leader.tryWait()) return true;
      } catch (const OsError&) {
        // Reaped elsewhere: nothing to wait for.
      }
    }
    // The leader is gone; a group id stays in use while a member has it.
    if (::killpg(e.pgid, 0) == 0) return true;
    return errno == EPERM;
  }

  // Sends `sig` to the group. Under the lock, which a run of the user agent
  // must never be under: where the agent signals, the request is handed to
  // a sender thread (post), and this returns at once.
  void signal(const std::shared_ptr<ChildGroup::Entry>& e, int sig) {
    if (throughTheAgent(*e)) {
      post(e, sig);
      return;
    }
    if (::killpg(e->pgid, sig) == 0 || errno == ESRCH) return;
    warn("Cannot end process group %s: %s", e->pgid, sys::errnoText(errno));
  }

  // Whether the group is signalled through the user agent: a daemon that is
  // not root may not signal a server account's processes, and a signal of
  // its own would reach only the group's leader (its guardian, which counts
  // as success) while the account's processes go on.
  static bool throughTheAgent(const ChildGroup::Entry& e) {
    return e.server && Global::ua && ::geteuid() != 0;
  }

 private:
  struct Request {
    std::shared_ptr<ChildGroup::Entry> entry;
    int sig = 0;
  };

  // Queues a signal request for a sender thread, starting one unless one is
  // idle (up to kMaxSenders, so that one stalled run of the agent holds up
  // no other group's end). Under the lock.
  void post(const std::shared_ptr<ChildGroup::Entry>& e, int sig) {
    requests_.push_back(Request{e, sig});
    if (idleSenders_ >= requests_.size() || senders_ >= kMaxSenders) return;
    try {
      std::shared_ptr<Registry> self = instance();
      sys::startThread([self] { self->sendRequests(); }).detach();
      ++senders_;
      ++idleSenders_;
    } catch (const OsError&) {
      if (senders_ > 0) return;  // a running sender takes it
      // No thread at all: the daemon's own signal, which reaches at least
      // the guardian; its end makes the agent's guard kill the group.
      requests_.pop_back();
      warn("Cannot end the command of server %s (process group %s) through the user agent",
           e->server->id(), e->pgid);
      ::killpg(e->pgid, sig);
    }
  }

  // A sender thread: runs the queued requests, each off the lock, and ends
  // once none is left.
  void sendRequests() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::unique_lock lock(mu);
    while (!requests_.empty()) {
      Request r = std::move(requests_.front());
      requests_.pop_front();
      // A group that has gone meanwhile is not signalled: its id may be
      // given out again once its last process has been reaped.
      if (!hasProcess(*r.entry)) continue;
      --idleSenders_;
      lock.unlock();
      send(*r.entry, r.sig);
      r.entry.reset();
      lock.lock();
      ++idleSenders_;
    }
    --idleSenders_;
    --senders_;
  }

  // The agent signals the group as the server's account (whatever of the
  // account is in it, its leader alive or not); then the daemon's own signal
  // follows, for the guardian. The entry's server and group id do not change
  // after its start: they are read without the lock.
  static void send(const ChildGroup::Entry& e, int sig) {
    const std::shared_ptr<UserAgent> ua = Global::ua;
    try {
      if (ua) ua->signalGroup(*e.server, e.pgid, sig == SIGKILL);
    } catch (const std::exception& ex) {
      // Refused when nothing of the account is left in the group (only the
      // guardian, or nothing at all): a refusal matters only while the
      // daemon still cannot signal what is there.
      if (::killpg(e.pgid, 0) != 0 && errno == EPERM)
        warn("Cannot end the command of server %s (process group %s): %s", e.server->id(), e.pgid,
             ex.what());
    }
    ::killpg(e.pgid, sig);
  }

  static constexpr std::size_t kMaxSenders = 4;
  std::deque<Request> requests_;
  std::size_t senders_ = 0;
  std::size_t idleSenders_ = 0;

 public:
  // Starts ending `e`: SIGTERM now, SIGKILL at now + grace. Under the lock.
  void beginEnd(const std::shared_ptr<ChildGroup::Entry>& e, std::chrono::milliseconds grace) {
    if (e->killAt) return;
    signal(e, SIGTERM);
    e->killAt = Clock::now() + grace;
    tend();
  }

  // Drops the entries whose groups have gone and no handle holds. Under the
  // lock.
  void sweep() {
    std::erase_if(entries, [](const std::shared_ptr<ChildGroup::Entry>& e) {
      return !e->owned && !hasProcess(*e);
    });
  }

 private:
  // Makes sure the tending thread runs. Under the lock.
  void tend() {
    if (tending_) return;
    try {
      std::shared_ptr<Registry> self = instance();
      sys::startThread([self] { self->loop(); }).detach();
      tending_ = true;
    } catch (const OsError&) {
      // No thread: the next endAll/alive call moves the ending on.
    }
  }

  void loop() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::unique_lock lock(mu);
    for (;;) {
      if (!step()) {
        tending_ = false;
        return;
      }
      // Woken only by time: the groups are polled, no signal tells of them.
      lock.unlock();
      std::this_thread::sleep_for(kTendInterval);
      lock.lock();
    }
  }

 public:
  // One round over the groups being ended: SIGKILL where the grace has
  // passed, gone ones forgotten. Under the lock; true while any is left.
  bool step() {
    const auto now = Clock::now();
    bool left = false;
    for (auto it = entries.begin(); it != entries.end();) {
      const std::shared_ptr<ChildGroup::Entry> held = *it;
      ChildGroup::Entry& e = *held;
      if (!e.killAt) {
        ++it;
        continue;
      }
      if (!hasProcess(e)) {
        it = e.owned ? std::next(it) : entries.erase(it);
        continue;
      }
      if (!e.killedAt && now >= *e.killAt) {
        signal(held, SIGKILL);
        e.killedAt = now;
      } else if (e.killedAt && now >= *e.killedAt + kGiveUpAfterKill) {
        warn("Process group %s did not end after SIGKILL; no longer waiting for it", e.pgid);
        if (!e.owned) {
          it = entries.erase(it);
          continue;
        }
        // Its owner still holds it: it counts as gone from here on.
        e.killAt.reset();
        ++it;
        continue;
      }
      left = true;
      ++it;
    }
    return left;
  }

 private:
  bool tending_ = false;
};

}  // namespace

ChildGroup ChildGroup::start(SpawnOptions opts, const UaServer* server) {
  opts.setsid = true;
  opts.dieWithDaemon = true;
  // A run behind the user agent's prefix: the program forgets the signal
  // when it changes account, and is told to set it again.
  if (opts.env && opts.env->count(kUserAgentIdEnv)) (*opts.env)[kDieWithParentEnv] = "1";
  {
    auto r = Registry::instance();
    std::lock_guard lock(r->mu);
    if (r->closed) throw OsError(ESHUTDOWN, "The daemon is shutting down");
  }
  auto e = std::make_shared<Entry>();
  e->leader = Process::spawn(opts);
  e->pgid = e->leader.pid();
  if (server) e->server.emplace(server->id(), server->dir());
  Registry::instance()->add(e);
  return ChildGroup(std::move(e));
}

ChildGroup::~ChildGroup() {
  if (entry_) end();
}

ChildGroup& ChildGroup::operator=(ChildGroup&& o) noexcept {
  if (this != &o) {
    if (entry_) end();
    entry_ = std::move(o.entry_);
  }
  return *this;
}

pid_t ChildGroup::pid() const {
  return entry_ ? entry_->pgid : -1;
}

std::optional<ExitStatus> ChildGroup::tryWait() {
  if (!entry_) return std::nullopt;
  auto r = Registry::instance();
  std::lock_guard lock(r->mu);
  if (entry_->leader.status()) return entry_->leader.status();
  try {
    return entry_->leader.tryWait();
  } catch (const OsError&) {
    return std::nullopt;
  }
}

std::optional<ExitStatus> ChildGroup::waitFor(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (auto st = tryWait()) return st;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    // The pidfd may be closed by a reaping under the lock meanwhile: the
    // wait is bounded and the status read again.
    int fd = -1;
    {
      std::lock_guard lock(Registry::instance()->mu);
      fd = entry_->leader.pidFd();
    }
    const int ms = static_cast<int>(std::min<long long>(left.count(), 100));
    if (fd >= 0) {
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, ms);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 20)));
    }
  }
}

ExitStatus ChildGroup::wait() {
  if (!entry_) throw std::logic_error("wait on a handle without a child");
  for (;;)
    if (auto st = waitFor(std::chrono::hours(1))) return *st;
}

int ChildGroup::stdoutFd() const {
  return entry_ ? entry_->leader.stdoutFd() : -1;
}
int ChildGroup::stderrFd() const {
  return entry_ ? entry_->leader.stderrFd() : -1;
}

long ChildGroup::read(Process::Stream s, std::string& buf, std::size_t max) {
  if (!entry_) return 0;
  return entry_->leader.read(s, buf, max);
}

void ChildGroup::end(std::chrono::milliseconds grace) {
  if (!entry_) return;
  auto r = Registry::instance();
  {
    std::lock_guard lock(r->mu);
    entry_->leader.closeStdin();
    entry_->owned = false;
    if (Registry::hasProcess(*entry_))
      r->beginEnd(entry_, grace);
    else
      r->sweep();
  }
  entry_.reset();
}

void ChildGroup::end() {
  end(childgroups::defaultGrace());
}

Collected collect(ChildGroup& g) {
  Collected c;
  while (g.stdoutFd() >= 0 || g.stderrFd() >= 0) {
    pollfd fds[2];
    nfds_t n = 0;
    if (g.stdoutFd() >= 0) fds[n++] = pollfd{g.stdoutFd(), POLLIN, 0};
    if (g.stderrFd() >= 0) fds[n++] = pollfd{g.stderrFd(), POLLIN, 0};
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      throw OsError::fromErrno(errno, "poll");
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      const bool isOut = fds[i].fd == g.stdoutFd();
      const Process::Stream s = isOut ? Process::Stream::Out : Process::Stream::Err;
      std::string& buf = isOut ? c.out : c.err;
      while (g.read(s, buf) > 0) {
      }
    }
  }
  c.status = g.wait();
  return c;
}

namespace childgroups {

std::chrono::milliseconds defaultGrace() {
  return std::chrono::milliseconds(Global::snapshot()->advanced.serverKillWaitTime);
}

void endAll(std::chrono::milliseconds grace) {
  auto r = Registry::instance();
  std::lock_guard lock(r->mu);
  for (const auto& e : r->entries)
    if (Registry::hasProcess(*e)) r->beginEnd(e, grace);
}

void shutDown(std::chrono::milliseconds grace) {
  {
    auto r = Registry::instance();
    std::lock_guard lock(r->mu);
    r->closed = true;
  }
  endAll(grace);
}

bool endGroup(pid_t pgid, std::chrono::milliseconds grace) {
  auto r = Registry::instance();
  std::lock_guard lock(r->mu);
  for (const auto& e : r->entries) {
    if (e->pgid != pgid) continue;
    if (Registry::hasProcess(*e)) r->beginEnd(e, grace);
    return true;
  }
  return false;
}

std::size_t alive() {
  auto r = Registry::instance();
  std::lock_guard lock(r->mu);
  r->step();
  r->sweep();
  std::size_t n = 0;
  for (const auto& e : r->entries)
    if ((e->killAt || !e->killedAt) && Registry::hasProcess(*e)) ++n;
  return n;
}

}  // namespace childgroups

}  // namespace kv
