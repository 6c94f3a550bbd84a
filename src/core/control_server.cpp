#include "core/control_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "base/globals.h"
#include "base/logging/logging.h"

namespace kv {

namespace {

void setNonBlocking(int fd, bool on) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) throw std::system_error(errno, std::generic_category(), "fcntl");
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (::fcntl(fd, F_SETFL, flags) != 0) {
    throw std::system_error(errno, std::generic_category(), "fcntl");
  }
}

// The pending error of a socket: its number, or nullopt when it cannot be read.
std::optional<int> pendingError(int fd, int* readErrno) {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
    *readErrno = errno;
    return std::nullopt;
  }
  return err;
}

}  // namespace

ControlServer::ControlServer(Env env)
    : env_(std::move(env)), loop_(env_.loop ? *env_.loop : EventLoop::main()) {
  hook_ = loop_.addBeforeSleep([this] { endTurn(); });
}

ControlServer::~ControlServer() {
  cancelRetry();
  loop_.removeBeforeSleep(hook_);
  for (const auto& [fd, client] : clients_) loop_.unwatch(fd);
  if (server_) loop_.unwatch(server_.get());
}

UniqueFd ControlServer::setupTcpServer() {
  const std::string ip = Global::ip;
  const int port = Global::port;
  UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock) throw std::system_error(errno, std::generic_category(), "socket");
  int one = 1;
  if (::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    throw std::system_error(errno, std::generic_category(), "setsockopt");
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
    error("Failed to bind to address %s:%s: %s", ip, port, std::strerror(errno));
    return {};
  }
  debug("Daemon listening on %s:%s", ip, port);
  setNonBlocking(sock.get(), true);
  return sock;
}

bool ControlServer::listen(UniqueFd sock) {
  if (::listen(sock.get(), kListenBacklog) != 0) {
    error("Failed to listen on %s:%s: %s", Global::ip, Global::port, std::strerror(errno));
    return false;
  }
  stopServer();
  server_ = std::move(sock);
  loop_.watch(server_.get(), EventLoop::kIn, [this](int fd, short ev) { onListenerEvent(fd, ev); });
  serverErrors_ = 0;
  return true;
}

void ControlServer::stopServer() {
  cancelRetry();
  if (!server_) return;
  loop_.unwatch(server_.get());
  server_.reset();
}

void ControlServer::cancelRetry() {
  if (auto cancel = std::exchange(cancelRetry_, nullptr)) cancel();
}

void ControlServer::retryTcpServer() {
  cancelRetry();
  UniqueFd sock = setupTcpServer();
  if (sock && listen(std::move(sock))) return;
  // No socket now: try again later, and until then accept nothing.
  if (server_) {
    loop_.unwatch(server_.get());
    server_.reset();
  }
  cancelRetry_ = env_.runLater(kRetryIntervalMs, [this] {
    cancelRetry_ = nullptr;
    retryTcpServer();
  });
}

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
  auto client = find(fd);
  if (!client) return false;
  bool keep = false;
  try {
    keep = client->handle() && !client->closed();
  } catch (...) {
    // The connection does not survive a failure; the dispatch reports it.
    if (find(fd) == client) removeClient(client);
    throw;
  }
  if (!keep && find(fd) == client) removeClient(client);
  return true;
}

bool ControlServer::handleWritable(int fd) {
  auto client = find(fd);
  if (!client) return false;
  bool keep = false;
  try {
    keep = client->handleSend() && !client->closed();
  } catch (...) {
    if (find(fd) == client) removeClient(client);
    throw;
  }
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

void ControlServer::handleServerError() {
  const int fd = server_.get();
  int readErrno = 0;
  auto err = pendingError(fd, &readErrno);
  const int count = serverErrors_ + 1;
  if (err) {
    warning("Error in server socket (%s): %s, %s/%s", fd, *err, count, Global::maxServerErrors);
  } else {
    warning("Error in server socket (%s): %s, %s/%s", fd,
            "Invalid Socket: " + std::string(std::strerror(readErrno)), count,
            Global::maxServerErrors);
  }
  if (count < Global::maxServerErrors) {
    serverErrors_ = count;
    return;
  }
  loop_.unwatch(fd);
  server_.reset();
  retryTcpServer();
}

void ControlServer::acceptClient() {
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  UniqueFd sock(::accept4(server_.get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC));
  if (!sock) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
    throw std::system_error(errno, std::generic_category(), "accept");
  }
  char host[NI_MAXHOST] = "";
  char serv[NI_MAXSERV] = "";
  int gai = ::getnameinfo(reinterpret_cast<sockaddr*>(&peer), len, host, sizeof host, serv,
                          sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV);
  if (gai != 0) {
    refuse(std::move(sock));
    throw std::runtime_error(std::string("peer address: ") + ::gai_strerror(gai));
  }
  SocketClient::Address address{Global::saveDecode(std::string_view(host)), std::atoi(serv)};

  if (Global::allowedIps) {
    bool allowed = false;
    for (const IpNetwork& net : *Global::allowedIps) {
      if (net.contains(address.host)) {
        allowed = true;
        break;
      }
    }
    if (!allowed) {
      warning("Denied daemon access for client (%s:%s)", address.host, address.port);
      refuse(std::move(sock));
      return;
    }
  }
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
  const int fd = sock.get();
  auto client = SocketClient::create(std::move(sock), address, *this);
  loop_.watch(fd, EventLoop::kIn, [this](int f, short ev) { onClientEvent(f, ev); });
  clients_[fd] = client;
  if (Global::maxClientConnections != 0) ++clientCounter_[address.host];
}

void ControlServer::refuse(UniqueFd sock) {
  ::shutdown(sock.get(), SHUT_RDWR);
}

std::shared_ptr<SocketClient> ControlServer::find(int fd) const {
  auto it = clients_.find(fd);
  return it == clients_.end() ? nullptr : it->second;
}

void ControlServer::forget(SocketClient& client) {
  const int fd = client.fileno();
  auto it = clients_.find(fd);
  if (it == clients_.end() || it->second.get() != &client) return;
  // Keep the object alive until the caller is done with it.
  auto keep = std::move(it->second);
  clients_.erase(it);
  loop_.unwatch(fd);
  if (Global::maxClientConnections != 0) {
    auto c = clientCounter_.find(client.address().host);
    if (c != clientCounter_.end() && --c->second <= 0) clientCounter_.erase(c);
  }
}

void ControlServer::removeClient(const std::shared_ptr<SocketClient>& client) {
  if (!client || find(client->fileno()) != client) {
    throw std::logic_error("removeClient: connection is not admitted");
  }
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
  if (server_) setNonBlocking(server_.get(), false);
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

void ControlServer::outputPending(SocketClient& client, bool pending) {
  const int fd = client.fileno();
  if (find(fd).get() != &client) return;
  loop_.setEvents(fd, pending ? EventLoop::kOut : EventLoop::kIn);
}

void ControlServer::needsTurn(SocketClient& client) {
  turn_.push_back(client.weak_from_this());
}

void ControlServer::endTurn() {
  std::vector<std::weak_ptr<SocketClient>> batch;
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

void ControlServer::clientClosed(SocketClient& client) {
  forget(client);
}

}  // namespace kv
