/*
 * Listens for control connections over TCP, decides which are admitted and drives them from one
 * event loop. A listener event leads to acceptClient(), which checks the address, the login brake
 * and the connection limits before a SocketClient enters clients_; later events on its descriptor
 * reach it through serve(), and work it left over runs in endTurn() before the loop sleeps.
 * clients_ is keyed by descriptor number, and numbers are reused, so code that may run after a
 * removal compares find(fd) with the client it holds. Removal passes through forget(), which keeps
 * the watches, login deadlines and per-address counts in step with clients_. A listener that keeps
 * failing is closed and bound anew, at intervals until that succeeds.
 */
#include "core/control_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "base/accept_pause.h"
#include "base/errors.h"
#include "base/globals.h"
#include "base/ipnetwork.h"
#include "base/logging/logging.h"
#include "base/sys.h"

namespace kv {

namespace {

// The pending error of a socket: its number, or nullopt when it cannot be read.
std::optional<int> pendingError(int fd, int* readErrno) {
  int err = 0;
  socklen_t len = sizeof err;
  // Reading SO_ERROR also clears it, so the error can be fetched only once.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
    *readErrno = errno;
    return std::nullopt;
  }
  return err;
}

}  // namespace

// Without a loop in `env` the main one is used. The brake takes its time from the loop's timer
// queue and holds that queue itself, not this object. The last two functions given to pause_ take
// the listener off the loop and put it back; both check server_, since the listener may have been
// closed in the meantime.
ControlServer::ControlServer(Env env)
    : env_(std::move(env)),
      loop_(env_.loop ? *env_.loop : EventLoop::main()),
      brake_([timers = loop_.timerQueuePtr()] { return timers->now(); }),
      pause_(
          "control connections", kAcceptPauseMs,
          [this](int ms, std::function<void()> fn) { return later(ms, std::move(fn)); },
          [this] {
            if (server_) loop_.unwatch(server_.get());
          },
          [this] {
            if (server_) watchServer();
          }) {
  hook_ = loop_.addBeforeSleep([this] { endTurn(); });
}

// The scheduled functions may outlive this object (the scheduler may be
// destroyed after or before it), so they are not cancelled here: each checks
// `life_` and does nothing once this object is gone.
ControlServer::~ControlServer() {
  // The hook and the watches capture `this`, so they must be gone before the members are.
  loop_.removeBeforeSleep(hook_);
  for (const auto& [fd, client] : clients_) loop_.unwatch(fd);
  if (server_) loop_.unwatch(server_.get());
}

// Runs `fn` after `ms` unless this object has ended by then, and returns the function that cancels
// it. Timers of this class go through here so that none needs cancelling in the destructor.
std::function<void()> ControlServer::later(int ms, std::function<void()> fn) {
  return env_.runLater(ms, [alive = std::weak_ptr<int>(life_), fn = std::move(fn)] {
    if (!alive.expired()) fn();
  });
}

// Returns a bound socket that does not listen yet; listen() does the rest. A failure to resolve or
// bind is logged and gives an empty descriptor, while a failure to create the socket or set its
// option throws.
UniqueFd ControlServer::setupTcpServer() {
  const std::string ip = Global::ip;
  const int port = Global::port;
  UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock) throw OsError::fromErrno(errno);
  int one = 1;
  // Lets a restarted daemon bind its port while connections of the previous run are still in
  // TIME_WAIT.
  if (::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    throw OsError::fromErrno(errno);
  }
  // A dotted address, a host name (its first IPv4 address) or, empty, every
  // interface.
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  int gai = ::getaddrinfo(ip.empty() ? nullptr : ip.c_str(), service.c_str(), &hints, &res);
  if (gai != 0) {
    error("Failed to bind to address %s:%s: %s", ip, port, ::gai_strerror(gai));
    return {};
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, ::freeaddrinfo);
  if (::bind(sock.get(), res->ai_addr, res->ai_addrlen) != 0) {
    error("Failed to bind to address %s:%s: %s", ip, port, sys::errnoText(errno));
    return {};
  }
  debug("Daemon listening on %s:%s", ip, port);
  // A peer may give up between the loop's wake-up and the accept; a blocking listener would then
  // hold up the whole loop.
  sys::setNonBlocking(sock.get(), true);
  return sock;
}

// The old listener is replaced only once the new socket listens; on failure it stays as it was.
// Success also starts the error count at 0 again.
bool ControlServer::listen(UniqueFd sock) {
  if (::listen(sock.get(), kListenBacklog) != 0) {
    error("Failed to listen on %s:%s: %s", Global::ip, Global::port, sys::errnoText(errno));
    return false;
  }
  stopServer();
  server_ = std::move(sock);
  watchServer();
  serverErrors_ = 0;
  return true;
}

void ControlServer::watchServer() {
  loop_.watch(server_.get(), EventLoop::kIn, [this](int fd, short ev) { onListenerEvent(fd, ev); });
}

// The timers are cancelled before the check, because a retry can be waiting while there is no
// listener.
void ControlServer::stopServer() {
  cancelRetry();
  pause_.cancel();
  if (!server_) return;
  loop_.unwatch(server_.get());
  server_.reset();
}

void ControlServer::cancelRetry() {
  // The member is emptied before the call, so a cancel function is never called twice.
  if (auto cancel = std::exchange(cancelRetry_, nullptr)) cancel();
}

// Reschedules itself every kRetryIntervalMs until a socket is bound and listening.
void ControlServer::retryTcpServer() {
  cancelRetry();
  pause_.cancel();
  UniqueFd sock = setupTcpServer();
  if (sock && listen(std::move(sock))) return;
  // No socket now: try again later, and until then accept nothing.
  if (server_) {
    loop_.unwatch(server_.get());
    server_.reset();
  }
  cancelRetry_ = later(kRetryIntervalMs, [this] {
    // This timer has fired, so the cancelRetry() in the next call must not find its cancel
    // function.
    cancelRetry_ = nullptr;
    retryTcpServer();
  });
}

// The result of handleReadable() and handleListenerError() says whether the descriptor is known
// here; an unknown one is taken off the loop so that it cannot wake it again.
void ControlServer::onListenerEvent(int fd, short revents) {
  if (revents & (POLLIN | POLLPRI)) {
    if (inputPaused() || !handleReadable(fd)) loop_.unwatch(fd);
  } else if (revents & POLLOUT) {
    loop_.unwatch(fd);
  } else if (!handleListenerError(fd)) {
    loop_.unwatch(fd);
    info("Discarding unhandled file descriptor %s", fd);
  }
}

void ControlServer::onClientEvent(int fd, short revents) {
  // Input is looked at before errors: with POLLIN and POLLHUP together, what the peer sent before
  // hanging up is still read.
  if (revents & (POLLIN | POLLPRI)) {
    if (inputPaused() || !handleReadable(fd)) loop_.unwatch(fd);
  } else if (revents & POLLOUT) {
    if (!handleWritable(fd)) loop_.unwatch(fd);
  } else if (!handleConnectionError(fd)) {
    loop_.unwatch(fd);
    info("Discarding unhandled file descriptor %s", fd);
  }
}

bool ControlServer::handleReadable(int fd) {
  if (server_ && fd == server_.get()) {
    acceptClient();
    return true;
  }
  return serve(fd, &SocketClient::handle);
}

bool ControlServer::handleWritable(int fd) {
  return serve(fd, &SocketClient::handleSend);
}

// Runs one handler of the client and removes the client when the handler returns false or leaves
// it closed. The result only says whether `fd` belongs to a client, so it is true after a removal
// as well. The local pointer keeps the client alive even if the handler drops it from clients_.
bool ControlServer::serve(int fd, bool (SocketClient::*turn)()) {
  auto client = find(fd);
  if (!client) return false;
  bool keep = false;
  try {
    keep = ((*client).*turn)() && !client->closed();
  } catch (...) {
    // The connection does not survive a failure; the dispatch reports it.
    if (find(fd) == client) removeClient(client);
    throw;
  }
  // The handler may have removed the client already, and removeClient() throws for one that is not
  // admitted.
  if (!keep && find(fd) == client) removeClient(client);
  return true;
}

bool ControlServer::handleListenerError(int fd) {
  if (!server_ || fd != server_.get()) return false;
  handleServerError();
  return true;
}

bool ControlServer::handleConnectionError(int fd) {
  auto client = find(fd);
  if (!client) return false;
  loop_.unwatch(fd);
  int readErrno = 0;
  auto err = pendingError(fd, &readErrno);
  if (err) {
    info("Error in client socket (%s): %s", fd, *err);
  } else {
    info("Error in client socket (%s): %s", fd, "Invalid Socket");
  }
  removeClient(client);
  return true;
}

// Counts one listener error and, at the limit, replaces the listener. With maxServerErrors 3 the
// first two errors are only counted; the third closes the socket and calls retryTcpServer(). An
// accepted connection does not lower the count, a successful listen() resets it. `reason` is given
// for a failed accept; without it the socket's own pending error is read.
void ControlServer::handleServerError(const std::string& reason) {
  const int fd = server_.get();
  int readErrno = 0;
  auto err = reason.empty() ? pendingError(fd, &readErrno) : std::optional<int>();
  const int count = serverErrors_ + 1;
  if (!reason.empty()) {
    warning("Error in server socket (%s): %s, %s/%s", fd, reason, count, Global::maxServerErrors);
  } else if (err) {
    warning("Error in server socket (%s): %s, %s/%s", fd, *err, count, Global::maxServerErrors);
  } else {
    warning("Error in server socket (%s): %s, %s/%s", fd,
            "Invalid Socket: " + std::string(sys::errnoText(readErrno)), count,
            Global::maxServerErrors);
  }
  if (count < Global::maxServerErrors) {
    serverErrors_ = count;
    return;
  }
  // Unwatched while still open: once closed, the number may go to another descriptor.
  loop_.unwatch(fd);
  server_.reset();
  retryTcpServer();
}

// Takes one connection per call. The checks run from the address list over the login brake to the
// two limits, and a connection that fails one is shut down before a SocketClient exists for it, so
// it leaves no entry or count behind.
void ControlServer::acceptClient() {
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  UniqueFd sock(::accept4(server_.get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC));
  if (!sock) {
    acceptFailed(errno);
    return;
  }
  pause_.accepted();
  char host[NI_MAXHOST] = "";
  char serv[NI_MAXSERV] = "";
  // Numeric forms only, so no name lookup can block the loop.
  int gai = ::getnameinfo(reinterpret_cast<sockaddr*>(&peer), len, host, sizeof host, serv,
                          sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV);
  if (gai != 0) {
    refuse(std::move(sock));
    throw std::runtime_error(std::string("peer address: ") + ::gai_strerror(gai));
  }
  // An IPv4 peer seen through an IPv6 socket is known by its IPv4 address
  // everywhere: admission, per-address counting, log lines.
  SocketClient::Address address{unmapIpv4(Global::saveDecode(std::string_view(host))),
                                std::atoi(serv)};

  if (!admits(Global::allowedIps, address.host)) {
    warning("Denied daemon access for client (%s:%s)", address.host, address.port);
    refuse(std::move(sock));
    return;
  }
  // Refused after too many failed logins: the episode's warning said so.
  if (brake_.refuses(address.host)) {
    refuse(std::move(sock));
    return;
  }
  // A limit of 0 means no limit, here and for the connections per address below.
  if (Global::maxConnections != 0 &&
      static_cast<long long>(clients_.size()) >= Global::maxConnections) {
    warning("Maximum number of connections (%s) reached, refusing client (%s:%s)",
            Global::maxConnections, address.host, address.port);
    refuse(std::move(sock));
    return;
  }
  if (Global::maxClientConnections != 0) {
    auto it = clientCounter_.find(address.host);
    if (it != clientCounter_.end() && it->second >= Global::maxClientConnections) {
      warning("Maximum number of client connections (%s) reached for this client (%s:%s), refusing",
              Global::maxClientConnections, address.host, address.port);
      refuse(std::move(sock));
      return;
    }
  }

  trace("New client connected (%s:%s)", address.host, address.port);
  // Read now, because the descriptor moves into the client on the next line.
  const int fd = sock.get();
  auto client = SocketClient::create(std::move(sock), address, *this);
  loop_.watch(fd, EventLoop::kIn, [this](int f, short ev) { onClientEvent(f, ev); });
  clients_[fd] = client;
  // Counted only after admission; forget() takes it back. With a limit of 2, the third connection
  // of an address is refused until one of the first two is gone.
  if (Global::maxClientConnections != 0) ++clientCounter_[address.host];
  armLoginDeadline(client);
}

// An error of the one peer is passed over. When resources run out the listener is paused, since
// the connection still waiting would wake the loop again and again. An error of the listener
// itself counts towards its replacement.
void ControlServer::acceptFailed(int err) {
  switch (classifyAcceptError(err)) {
    case AcceptError::Peer:
      return;
    case AcceptError::Exhausted:
      pause_.pause(err);
      return;
    case AcceptError::Listener:
      handleServerError(sys::errnoText(err));
      return;
  }
}

// The timer holds the client weakly, so it does not keep a closed connection alive. If the client
// has logged in by the time it fires, only the entry is dropped.
void ControlServer::armLoginDeadline(const std::shared_ptr<SocketClient>& client) {
  const int ms = brake_.policy().loginTimeoutMs;
  std::weak_ptr<SocketClient> weak = client;
  loginDeadlines_[client->fileno()] = later(ms, [this, weak, ms] {
    auto c = weak.lock();
    // Gone already (its removal dropped this entry; the number may be another's now).
    if (!c || find(c->fileno()) != c) return;
    // Erased before removeClient(), or forget() would cancel the timer that is just running.
    loginDeadlines_.erase(c->fileno());
    if (c->authed()) return;
    debug("Client (%s:%s) did not log in within %s s, closing", c->address().host,
          c->address().port, secondsText(ms));
    removeClient(c);
  });
}

// Records a failed login with the brake. When that starts a refusal, other connections with the
// same key are closed too, unless they have logged in. `client` itself is spared, as its own
// handler is still running; the returned `refusing` tells it how things stand.
SocketClient::Host::LoginFailure ControlServer::loginFailed(SocketClient& client) {
  const std::string& host = client.address().host;
  const LoginBrake::Verdict v = brake_.failed(host);
  if (v.started) {
    const LoginPolicy& p = brake_.policy();
    // The brake's key names what is refused: the address, or an IPv6 /64.
    const std::string key = LoginBrake::key(host);
    warning("%s failed logins from %s within %s s: refusing its connections for %s s",
            p.maxFailedLogins, key, secondsText(p.failureWindowMs), secondsText(p.refuseMs));
    // Its other connections that have not logged in go too: each of them
    // could go on guessing.
    for (const auto& other : clients()) {
      // clients() is a copy, so removing from clients_ is possible here, but an entry may be gone
      // by the time its turn comes.
      if (other.get() != &client && !other->authed() &&
          LoginBrake::key(other->address().host) == key && find(other->fileno()) == other) {
        removeClient(other);
      }
    }
  }
  return {v.log, v.refusing};
}

void ControlServer::refuse(UniqueFd sock) {
  ::shutdown(sock.get(), SHUT_RDWR);
}

std::shared_ptr<SocketClient> ControlServer::find(int fd) const {
  auto it = clients_.find(fd);
  return it == clients_.end() ? nullptr : it->second;
}

// Drops the client from clients_, the loop, the deadlines and the address count, without closing
// it. A second call for the same client finds no entry and returns, so the count cannot go down
// twice. Comparing the object as well as the number protects a newer client that was given the
// same descriptor.
void ControlServer::forget(SocketClient& client) {
  const int fd = client.fileno();
  auto it = clients_.find(fd);
  if (it == clients_.end() || it->second.get() != &client) return;
  // Keep the object alive until the caller is done with it.
  auto keep = std::move(it->second);
  clients_.erase(it);
  loop_.unwatch(fd);
  if (auto d = loginDeadlines_.find(fd); d != loginDeadlines_.end()) {
    // Taken out of the map before it is called, so the entry is gone whatever the cancel function
    // does.
    auto cancel = std::move(d->second);
    loginDeadlines_.erase(d);
    if (cancel) cancel();
  }
  if (Global::maxClientConnections != 0) {
    auto c = clientCounter_.find(client.address().host);
    if (c != clientCounter_.end() && --c->second <= 0) clientCounter_.erase(c);
  }
}

// Callers that are not sure check find() first, since an unknown client throws.
void ControlServer::removeClient(const std::shared_ptr<SocketClient>& client) {
  if (!client || find(client->fileno()) != client) {
    throw std::logic_error("removeClient: connection is not admitted");
  }
  // Before close(), while the descriptor is still open and its number still this client's; a
  // clientClosed() that follows then finds nothing left to do.
  forget(*client);
  client->close();
}

void ControlServer::sweepInvalid() {
  for (const auto& client : clients()) {
    if (find(client->fileno()) != client || client->isValid()) continue;
    warning("poll: Lost client connection");
    removeClient(client);
  }
}

void ControlServer::closeConnections() {
  cancelRetry();
  pause_.cancel();
  if (server_) sys::setNonBlocking(server_.get(), false);
  // Walks a copy, because a closing client may report back through clientClosed() and change
  // clients_.
  for (const auto& client : clients()) client->close();
  if (server_) loop_.unwatch(server_.get());
  server_.reset();
}

std::vector<std::shared_ptr<SocketClient>> ControlServer::clients() const {
  std::vector<std::shared_ptr<SocketClient>> out;
  out.reserve(clients_.size());
  for (const auto& [fd, client] : clients_) out.push_back(client);
  return out;
}

CommandResult ControlServer::handleCommand(const std::string& line, const Respond& respond) {
  return env_.handleCommand(line, respond);
}

// Watches for output or for input, not both: a client that does not take its answers has no
// further commands read until they are sent. A client not in clients_ is ignored.
void ControlServer::outputPending(SocketClient& client, bool pending) {
  const int fd = client.fileno();
  if (find(fd).get() != &client) return;
  loop_.setEvents(fd, pending ? EventLoop::kOut : EventLoop::kIn);
}

// Held weakly, so a client that closes before the turn ends is skipped.
void ControlServer::needsTurn(SocketClient& client) {
  turn_.push_back(client.weak_from_this());
}

void ControlServer::endTurn() {
  std::vector<std::weak_ptr<SocketClient>> batch;
  // Swapped out first: a client that calls needsTurn() during its turn lands in the new list and
  // waits for the next one, so one with many lines cannot keep the others from running.
  batch.swap(turn_);
  for (const auto& weak : batch) {
    auto client = weak.lock();
    if (!client || find(client->fileno()) != client) continue;
    bool keep = false;
    try {
      keep = client->endTurn();
    } catch (...) {
      // As for a failing handler: only this connection ends; the others of
      // the batch still get their turn.
      if (find(client->fileno()) == client) removeClient(client);
      loop_.reportFailure();
      continue;
    }
    if (!keep && find(client->fileno()) == client) removeClient(client);
  }
  // Connections with lines left over run their next share in the next turn,
  // which must not wait for a descriptor.
  if (!turn_.empty()) loop_.stayAwake();
}

// For a client that closes by itself; unlike removeClient() it accepts one that has been dropped
// already.
void ControlServer::clientClosed(SocketClient& client) {
  forget(client);
}

}  // namespace kv
