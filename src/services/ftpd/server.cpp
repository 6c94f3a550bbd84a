#include "services/ftpd/server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>

#include "base/blocking.h"
#include "base/errors.h"
#include "base/exitpath.h"
#include "base/fs.h"
#include "base/globals.h"
#include "base/logging/logging.h"
#include "base/signalpipe.h"
#include "base/strings.h"
#include "base/sys.h"
#include "base/timer.h"
#include "db/kvdb.h"
#include "services/ftpd/connection.h"
#include "services/ftpd/datachannel.h"
#include "services/ftpd/tls.h"

namespace kv {

namespace {

logging::Logger& ftpLog() {
  static logging::Logger& l = logging::getLogger(logging::kFtpLoggerName);
  return l;
}

bool decimal(const std::string& s) {
  return !s.empty() && s.size() < 10 &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool regularFile(const std::string& path) {
  return !path.empty() && fs::isfile(path);
}

// The descriptors the process holds now; -1 when they cannot be counted
// (none left to open the directory with).
long openDescriptors() {
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return -1;
  long n = 0;
  while (const dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n - 1;  // the directory's own
}

// The slots of the process's descriptor table ("FDSize" of
// /proc/self/status): at least as many as are open, read in one short line
// whatever their number; -1 when it cannot be read.
long descriptorSlots() {
  const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[4096];
  std::size_t got = 0;
  ssize_t n;
  while (got < sizeof buf - 1 && (n = ::read(fd, buf + got, sizeof buf - 1 - got)) > 0)
    got += static_cast<std::size_t>(n);
  ::close(fd);
  buf[got] = '\0';
  const char* at = std::strstr(buf, "\nFDSize:");
  if (!at) return -1;
  char* end = nullptr;
  const long slots = std::strtol(at + 8, &end, 10);
  return end != at + 8 && slots > 0 ? slots : -1;
}

}  // namespace

KestrovaneFTPServer::KestrovaneFTPServer(const FtpServerArgs& args, FtpTuning tuning)
    : args_(args),
      tuning_(tuning),
      authorizer_(args.serverPath),
      brake_([timers = loop_.timerQueuePtr()] { return timers->now(); }, tuning.brake),
      pause_(
          "FTP connections", tuning.acceptPauseMs,
          [this](int ms, std::function<void()> fn) { return later(ms, std::move(fn)); },
          [this] {
            if (listener_) loop_.unwatch(listener_.get());
          },
          [this] { watchListener(); }) {
  const auto settings = Global::snapshot();
  multiuser_ = settings->multiuser;
  banner_ = "Kestrovane " + settings->version + " FTP server";

  // The FTP log: "basic" drops its debugging lines, "none" all below ERROR.
  if (args_.logLevel == "basic")
    ftpLog().setLevel(logging::INFO);
  else if (args_.logLevel == "none")
    ftpLog().setLevel(logging::ERROR);
  else
    ftpLog().setLevel(logging::DEBUG);

  if (args_.ftps) buildTlsContext();

  if (!args_.natIp.empty()) info("Setting FTP masquerade IP to %s", args_.natIp);
  if (!args_.pasvPorts.empty()) {
    info("Setting FTP passive port range to %s", args_.pasvPorts);
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
      const auto dash = args_.pasvPorts.find('-', start);
      parts.emplace_back(
          strings::trim(std::string_view(args_.pasvPorts).substr(start, dash - start), " \t"));
      if (dash == std::string::npos) break;
      start = dash + 1;
    }
    if (parts.size() != 2 || !decimal(parts[0]) || !decimal(parts[1])) {
      warning("Invalid range specified for passive ports (%s)", args_.pasvPorts);
    } else {
      for (int p = std::stoi(parts[0]), last = std::stoi(parts[1]); p <= last; ++p)
        passivePorts_.push_back(p);
    }
  }
  if (args_.throttle.first != 0 || args_.throttle.second != 0) {
    if (args_.throttle.first != 0)
      info("Setting FTP receive bandwidth to %s Kb/s", args_.throttle.first);
    if (args_.throttle.second != 0)
      info("Setting FTP send bandwidth to %s Kb/s", args_.throttle.second);
  }

  bindListener();

  int p[2];
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) throw OsError::fromErrno(errno);
  stopRead_ = UniqueFd(p[0]);
  stopWrite_ = UniqueFd(p[1]);
  loop_.watch(stopRead_.get(), EventLoop::kIn, [this](int fd, short) {
    char buf[64];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    stopping_ = true;
  });
  loop_.setFailureHandler([this] { onTurnFailure(); });
  hook_ = loop_.addBeforeSleep([this] { endTurn(); });
}

KestrovaneFTPServer::~KestrovaneFTPServer() {
  if (exitLink_) {
    std::lock_guard lk(exitLink_->mu);
    exitLink_->server = nullptr;
  }
  stop();
  if (thread_.joinable()) thread_.join();
  loop_.removeBeforeSleep(hook_);
  closeAll();
  dead_.clear();
  cancelTrim_ = nullptr;
  later_.clear();
  pause_.cancel();
  if (listener_) loop_.unwatch(listener_.get());
  if (stopRead_) loop_.unwatch(stopRead_.get());
}

void KestrovaneFTPServer::buildTlsContext() {
  // Unset files are those that name no regular file; an unset key comes
  // from the certificate file.
  std::optional<std::string> cert, key;
  if (regularFile(args_.certfile)) cert = args_.certfile;
  if (regularFile(args_.keyfile)) key = args_.keyfile;
  std::string why;
  if (!cert) {
    why = "at least certfile must be specified";
  } else {
    if (!key) key = cert;
    try {
      tls_ = std::make_unique<TlsContext>(*cert, *key, args_.compat);
    } catch (const std::exception& e) {
      why = e.what();
    }
  }
  if (!tls_) {
    critical("FTPS Certfile: %s", cert.value_or("None"));
    critical("FTPS Keyfile:  %s", key.value_or("None"));
    critical("Failed to initialize FTPS: %s", why);
    throw FtpStartFailed{1};
  }
  certfile_ = *cert;
  keyfile_ = *key;
}

void KestrovaneFTPServer::bindListener() {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(args_.port);
  auto failed = [&](const std::string& why) {
    critical("Failed to bind FTP server to address %s:%s: %s", args_.ip, args_.port, why);
    critical(
        "Please make sure no other program is using the port you have assigned to the FTP server "
        "(%s). If you do not want to use the built-in FTP server please disable it by setting "
        "\"enabled=false\" in the \"[ftp]\" section of your kestrovane.conf or enable the "
        "\"ftpSeparate\" setting to start the FTP server separately",
        args_.port);
    throw FtpStartFailed{1};
  };
  const int gai =
      ::getaddrinfo(args_.ip.empty() ? nullptr : args_.ip.c_str(), service.c_str(), &hints, &res);
  if (gai != 0) failed(::gai_strerror(gai));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, ::freeaddrinfo);
  UniqueFd sock(::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!sock) failed(sys::errnoText(errno));
  const int one = 1;
  ::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(sock.get(), res->ai_addr, res->ai_addrlen) != 0) failed(sys::errnoText(errno));
  if (::listen(sock.get(), SOMAXCONN) != 0) failed(sys::errnoText(errno));
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&ss), &len);
  char host[NI_MAXHOST] = "", serv[NI_MAXSERV] = "";
  ::getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof host, serv, sizeof serv,
                NI_NUMERICHOST | NI_NUMERICSERV);
  boundHost_ = host;
  boundPort_ = std::atoi(serv);
  listener_ = std::move(sock);
  watchListener();
}

void KestrovaneFTPServer::watchListener() {
  if (!listener_) return;
  loop_.watch(listener_.get(), EventLoop::kIn,
              [this](int fd, short revents) { onListener(fd, revents); });
}

std::function<void()> KestrovaneFTPServer::later(int ms, std::function<void()> fn) {
  const std::uint64_t ticket = ++nextLater_;
  auto timer = std::make_unique<Timer>(
      loop_, ms,
      [this, ticket, fn = std::move(fn)] {
        auto it = later_.find(ticket);
        if (it == later_.end()) return;
        std::unique_ptr<Timer> keep = std::move(it->second);
        later_.erase(it);
        fn();
      },
      true);
  timer->start();
  later_.emplace(ticket, std::move(timer));
  return [this, ticket] { later_.erase(ticket); };
}

// ---------------------------------------------------------------------------
// Serving

int KestrovaneFTPServer::startFtpd(bool foreground) {
  if (foreground) {
    signals_ = std::make_unique<SignalPipe>();
    signals_->catchSignal(SIGINT);
    signals_->catchSignal(SIGTERM);
    signals_->catchSignal(SIGHUP);
    ignoreSigpipe();
    loop_.watch(signals_->fd(), EventLoop::kIn, [this](int, short) {
      signals_->drain();
      stopping_ = true;
    });
    const int status = run();
    loop_.unwatch(signals_->fd());
    signals_.reset();
    return status;
  }
  // The thread takes no signal: they belong to the daemon's main loop.
  sigset_t all, old;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  thread_ = std::thread([this] { run(); });
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // The daemon's exit ends the service in order first, so that the
  // transfers it cuts get their transfer lines before the log closes.
  exitLink_ = std::make_shared<ExitLink>();
  exitLink_->server = this;
  addExitHandler([link = exitLink_] {
    std::lock_guard lk(link->mu);
    if (link->server) link->server->endAtExit();
  });
  return 0;
}

void KestrovaneFTPServer::endAtExit() {
  if (!thread_.joinable()) return;
  stop();
  // A thread that does not end in time (a statement of its database that
  // hangs) is left to the process's end.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!ended_ && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // no wake-up to wait on
  if (ended_) thread_.join();
}

void KestrovaneFTPServer::stop() {
  stopping_ = true;
  if (stopWrite_) {
    const char b = 1;
    [[maybe_unused]] ssize_t n = ::write(stopWrite_.get(), &b, 1);
  }
}

int KestrovaneFTPServer::run() {
  const auto settings = Global::snapshot();
  std::shared_ptr<KestrovaneDb> db;
  std::string why;
  try {
    db = std::make_shared<KestrovaneDb>(settings->dbString, settings->dbUser, settings->dbPassword,
                                        true);
    // A database file that cannot be read will not come back by itself.
    if (db->type() == "sqlite") {
      if (auto reason = db->checkDaemonTable()) why = *reason;
    }
  } catch (const std::exception& e) {
    why = e.what();
  }
  if (!why.empty()) {
    error("Failed to initialize database for FTP server, shutting down. Error: %s", why);
    // Clients are refused at once instead of waiting in the queue.
    if (listener_) {
      pause_.cancel();
      loop_.unwatch(listener_.get());
      listener_.reset();
    }
    ended_ = true;
    return 1;
  }
  authorizer_.setDb(db);

  // The socket limit: never so close to the descriptor limit that the
  // process runs out. Read now: the process raises its limit after set-up.
  rlimit rl{};
  std::size_t limit = static_cast<std::size_t>(std::max(tuning_.maxSockets, 1));
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    limit = std::min<std::size_t>(limit, rl.rlim_cur > 64 ? rl.rlim_cur - 64 : 1);
    fileLimit_ = static_cast<long>(rl.rlim_cur);
  }
  socketLimit_ = limit;

  ftpLog().info("Starting %s server on %s:%s, pid=%i", args_.ftps ? "FTPS" : "FTP", boundHost_,
                boundPort_, static_cast<int>(::getpid()));
  if (!args_.natIp.empty()) ftpLog().info("masquerade (NAT) address: %s", args_.natIp);
  if (!passivePorts_.empty())
    ftpLog().info("passive ports: %s->%s", passivePorts_.front(), passivePorts_.back());
  if (tls_) {
    ftpLog().debug("FTPS certfile: %s", certfile_);
    ftpLog().debug("FTPS keyfile:  %s", keyfile_);
  }

  serving_ = true;
  {
    // While it serves, the thread never waits on the disk, a process,
    // another thread or the database.
    blocking::LoopThread serving("FTP");
    while (!stopping_) {
      loop_.runOnce(5000);
      if (turnFailed_) {
        // Serving resumes after a pause, so a failure that repeats cannot spin.
        turnFailed_ = false;
        pollfd p{stopRead_.get(), POLLIN, 0};
        ::poll(&p, 1, tuning_.failurePauseMs);
      }
    }
  }
  // No session starts any more; those open close (a transfer they cut gets
  // its line), and uploads whose files are still being closed are waited
  // for a while, for their end lines.
  pause_.cancel();
  if (listener_) loop_.unwatch(listener_.get());
  closeAll();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Turns of the loop's own steps: a turn of runOnce would sleep until the
  // next timer.
  for (bool last = false; !last;) {
    last = DataChannel::closesRunning() == 0 || std::chrono::steady_clock::now() >= deadline;
    // The last turn takes in the wake-ups of the closes that ended.
    loop_.wait(last ? 0 : 20);
    loop_.dispatch();
  }
  dead_.clear();
  serving_ = false;
  // No look-up may use the database once it closes.
  lookups_.stop();
  info("FTP Server shut down");
  authorizer_.setDb(nullptr);
  db->quit();
  ended_ = true;
  return 0;
}

void KestrovaneFTPServer::onTurnFailure() {
  std::string what = "unknown error";
  try {
    throw;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  warning("FTP Server exception (%s)", what);
  Global::bug();
  turnFailed_ = true;
}

void KestrovaneFTPServer::onListener(int, short revents) {
  if (revents & (POLLIN | POLLPRI)) {
    // A few at a time: a burst of connects does not wait a turn each.
    for (int i = 0; i < 16 && listener_ && loop_.watching(listener_.get()); ++i)
      if (!acceptOne()) break;
  }
}

bool KestrovaneFTPServer::acceptOne() {
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  UniqueFd sock(::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&peer), &len,
                          SOCK_CLOEXEC | SOCK_NONBLOCK));
  if (!sock) {
    const int err = errno;
    switch (classifyAcceptError(err)) {
      case AcceptError::Peer:
        break;
      case AcceptError::Exhausted:
        pause_.pause(err);
        break;
      case AcceptError::Listener:
        warning("FTP Server exception (accept: %s)", sys::errnoText(err));
        pause_.pause(err);
        break;
    }
    // EAGAIN ends the batch, and so does every failure.
    return false;
  }
  pause_.accepted();
  char host[NI_MAXHOST] = "", serv[NI_MAXSERV] = "";
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&peer), len, host, sizeof host, serv, sizeof serv,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return true;  // the peer is gone already
  std::string ip = host;
  if (ip.starts_with("::ffff:") && ip.find('.') != std::string::npos) ip = ip.substr(7);
  const int fd = sock.get();
  auto conn = std::make_shared<FtpConnection>(*this, std::move(sock), ip, std::atoi(serv));
  conns_[fd] = conn;
  connCount_ = conns_.size();
  std::string refusal;
  if (brake_.refuses(ip)) refusal = "421 Too many failed logins, try again later.";
  // The loop holds the listener, the stop pipe (no socket) and the
  // connections; the new one is not watched yet.
  else if (loop_.size() > socketLimit_)
    refusal = "421 Too many connections. Service temporarily unavailable.";
  // The new socket is open already: the session's own descriptor is counted.
  else if (!descriptorsLeft(0))
    refusal = "421 Too many open files. Service temporarily unavailable.";
  conn->start(refusal);
  return true;
}

bool KestrovaneFTPServer::descriptorsLeft(int need) {
  if (fileLimit_ <= 0) return true;
  // Counting the open descriptors reads a directory entry for each (a
  // millisecond and more beside a thousand sessions): the table's slots,
  // never fewer, answer first, and the count is made only when they come
  // near the reserve.
  const long slots = descriptorSlots();
  const long open =
      slots >= 0 && fileLimit_ - slots - need >= kDescriptorReserve ? slots : openDescriptors();
  const bool left = open >= 0 && fileLimit_ - open - need >= kDescriptorReserve;
  if (!left && !reserveShort_) {
    reserveShort_ = true;
    warning(
        "FTP server: %s of %s descriptors in use, %s kept for the daemon: refusing new FTP "
        "sessions and data connections until enough are free",
        open < 0 ? std::string("all") : std::to_string(open), fileLimit_, kDescriptorReserve);
  } else if (left && reserveShort_) {
    reserveShort_ = false;
    info(
        "FTP server: enough descriptors free again, accepting new FTP sessions and data "
        "connections");
  }
  return left;
}

UniqueFd KestrovaneFTPServer::openPassive(const sockaddr* local, unsigned len,
                                          const std::function<void(const std::string&)>& warn) {
  sockaddr_storage addr{};
  std::memcpy(&addr, local, std::min<std::size_t>(len, sizeof addr));
  auto setPort = [&](int port) {
    if (addr.ss_family == AF_INET6)
      reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port = htons(static_cast<std::uint16_t>(port));
    else
      reinterpret_cast<sockaddr_in*>(&addr)->sin_port = htons(static_cast<std::uint16_t>(port));
  };
  auto tryPort = [&](int port) -> UniqueFd {
    UniqueFd sock(::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!sock) throw OsError::fromErrno(errno);
    setPort(port);
    // A port is taken only while a socket listens on it: the data
    // connections it served may wait in TIME-WAIT for a minute.
    const int one = 1;
    ::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) return {};
    if (::listen(sock.get(), 5) != 0) return {};
    return sock;
  };
  if (!passivePorts_.empty()) {
    // Drawn at random; a port in use gives way to another from the rest.
    std::vector<int> ports = passivePorts_;
    for (std::size_t left = ports.size(); left > 0; --left) {
      std::uint64_t r = 0;
      sys::randomBytes(&r, sizeof r);
      std::swap(ports[r % left], ports[left - 1]);
      const int port = ports[left - 1];
      if (port < 1 || port > 65535) continue;
      if (UniqueFd s = tryPort(port)) return s;
    }
    warn(
        "Can't find a valid passive port in the configured range. A random kernel-assigned port "
        "will be used.");
  }
  UniqueFd s = tryPort(0);
  if (!s) throw OsError::fromErrno(errno);
  return s;
}

void KestrovaneFTPServer::wantFlush(const std::shared_ptr<FtpConnection>& c) {
  flush_.push_back(c);
}

void KestrovaneFTPServer::forget(FtpConnection& c) {
  auto it = conns_.find(c.fd());
  if (it == conns_.end() || it->second.get() != &c) return;
  dead_.push_back(std::move(it->second));
  conns_.erase(it);
  connCount_ = conns_.size();
  released();
}

void KestrovaneFTPServer::released() {
  // A few ends free little; a burst (hundreds of stalled downloads gone)
  // leaves megabytes in the allocator's arenas.
  constexpr int kBurst = 16;
  if (++released_ < kBurst || cancelTrim_) return;
  cancelTrim_ = later(1000, [this] {
    cancelTrim_ = nullptr;
    released_ = 0;
    ::malloc_trim(0);
  });
}

void KestrovaneFTPServer::refuseAddress(const std::string& key, const FtpConnection& except) {
  std::vector<std::shared_ptr<FtpConnection>> victims;
  for (const auto& [fd, c] : conns_)
    if (c.get() != &except && !c->authenticated() && LoginBrake::key(c->ip()) == key)
      victims.push_back(c);
  for (const auto& c : victims) c->refuse("421 Too many failed logins, try again later.");
}

void KestrovaneFTPServer::endTurn() {
  std::vector<std::weak_ptr<FtpConnection>> batch;
  batch.swap(flush_);
  for (const auto& weak : batch)
    if (auto c = weak.lock()) c->flush();
  if (!flush_.empty()) loop_.stayAwake();
  dead_.clear();
}

void KestrovaneFTPServer::closeAll() {
  std::vector<std::shared_ptr<FtpConnection>> all;
  for (const auto& [fd, c] : conns_) all.push_back(c);
  for (const auto& c : all) c->close();
}

}  // namespace kv
