#pragma once
// ControlServer: the daemon's side of the control port. It owns the listening
// socket (`server`) and the admitted connections (`clients`, counted per
// address in `clientCounter`), and it is the part of the core's descriptor
// handlers that deals with them:
//   - setupTcpServer / listen / retryTcpServer: the listening socket, re-made
//     every 3 s after repeated errors until a bind succeeds; a pending retry
//     is cancelled when the socket is replaced or stopped;
//   - the accept step with admission: allowed networks, the login brake,
//     the total limit, the per-address limit, in that order. Accept errors
//     are classified: those of the refused peer alone are skipped quietly;
//     running out of descriptors (or kernel memory) stops watching the
//     listening socket for a second at a time, with one WARNING per episode,
//     instead of spinning on a socket that stays readable;
//   - the login brake (login_brake.h): a connection not logged in within the
//     login time-out is closed, and an address with too many failed logins
//     is refused for a while;
//   - its own handlers on the event loop for those descriptors (readable,
//     writable, error reports);
//   - the end of each loop turn (a before-sleep hook): every connection
//     that produced replies sends them in one send, and connections with
//     lines left over from their per-turn share run the next share;
//   - removeClient, the one way a connection is forgotten. A connection
//     that closes itself (peer gone, failed send, "quit") is forgotten at
//     once, so no later report can match it by a reused descriptor number.
//
// The core (MinecraftBridge) holds one ControlServer and gives it its command
// table (handleCommand), the event loop it registers on, whether input is
// paused (the shut-down), and a way to run a function later on that loop.
// Runs on the loop's thread only.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <sys/socket.h>

#include "base/accept_pause.h"
#include "base/eventloop.h"
#include "base/login_brake.h"
#include "base/unique_fd.h"
#include "protocol/client.h"

namespace kv {

class ControlServer : private SocketClient::Host {
 public:
  // Runs `fn` once after `ms` milliseconds on the main loop; the returned
  // function cancels it (calling it after the run does nothing).
  using Scheduler = std::function<std::function<void()>(int ms, std::function<void()> fn)>;

  struct Env {
    // The daemon command table.
    std::function<CommandResult(const std::string& line, const Respond& respond)> handleCommand;
    // The loop whose descriptors and turns it uses; none means the main loop.
    EventLoop* loop = nullptr;
    // True while input is not served (the daemon is shutting down): a
    // readable listening socket or connection is then only unwatched.
    std::function<bool()> inputPaused;
    Scheduler runLater;
  };

  static constexpr int kRetryIntervalMs = 3000;
  // The kernel's limit: a burst of connects waits in the queue instead of
  // being dropped and retried by the peers seconds later.
  static constexpr int kListenBacklog = SOMAXCONN;
  // How long accepting pauses when descriptors run out.
  static constexpr int kAcceptPauseMs = 1000;

  explicit ControlServer(Env env);
  ~ControlServer() override;
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // A bound, non-blocking IPv4 stream socket on Global::ip and Global::port,
  // not yet listening; an empty UniqueFd when binding failed (logged at
  // ERROR). Needs no ControlServer: start-up calls it before the core exists,
  // while the process still has its privileges.
  static UniqueFd setupTcpServer();

  // Puts `sock` in place as the listening socket: listen (kListenBacklog),
  // watch it for reading, error count 0. The previous socket, if any, is
  // unregistered and closed; a pending retry is cancelled. False (and
  // nothing changed) when listen fails.
  bool listen(UniqueFd sock);
  // Unregisters and closes the listening socket and cancels a pending retry.
  void stopServer();
  // Tries to make a new listening socket now; on failure arranges another
  // try in 3 s (and has no listening socket meanwhile).
  void retryTcpServer();

  // Descriptor reports, called by its handlers on the loop.
  // A readable descriptor: the listening socket (accept one connection) or a
  // connection (receive and handle its lines). False when fd is neither.
  bool handleReadable(int fd);
  // A writable connection: send pending output. False when fd is none.
  bool handleWritable(int fd);
  // An error-only report, asked first while fd is still watched: true when
  // fd is the listening socket (counted; replaced at Global::maxServerErrors).
  bool handleListenerError(int fd);
  // An error-only report for a descriptor that is no server's output: true
  // when fd was a connection, which is then removed.
  bool handleConnectionError(int fd);

  // Forgets an admitted connection: removes it, stops watching it, closes it
  // and uncounts it. Throws std::logic_error when it is not admitted (any
  // more), changing nothing.
  void removeClient(const std::shared_ptr<SocketClient>& client);
  // After a failed wait: removes every connection that is no longer valid,
  // each with the warning "poll: Lost client connection".
  void sweepInvalid();
  // Exit clean-up, in this order: the listening socket is made blocking,
  // every connection is closed, the listening socket is closed.
  void closeConnections();

  // Replaces the login limits (tests shorten them); applies to connections
  // admitted from now on, and to the failures counted from now on.
  void setLoginPolicy(const LoginPolicy& policy) { brake_.setPolicy(policy); }

  int serverFd() const { return server_.get(); }
  // True while accepting pauses because descriptors ran out.
  bool acceptPaused() const { return pause_.paused(); }
  bool hasServer() const { return server_.valid(); }
  int serverErrors() const { return serverErrors_; }
  bool retryPending() const { return static_cast<bool>(cancelRetry_); }
  std::size_t clientCount() const { return clients_.size(); }
  std::vector<std::shared_ptr<SocketClient>> clients() const;
  const std::map<std::string, int>& clientCounter() const { return clientCounter_; }

 private:
  // SocketClient::Host
  CommandResult handleCommand(const std::string& line, const Respond& respond) override;
  void outputPending(SocketClient& client, bool pending) override;
  void needsTurn(SocketClient& client) override;
  void clientClosed(SocketClient& client) override;
  LoginFailure loginFailed(SocketClient& client) override;

  // The handlers it registers for the listening socket and a connection.
  void onListenerEvent(int fd, short revents);
  void onClientEvent(int fd, short revents);
  bool inputPaused() const { return env_.inputPaused && env_.inputPaused(); }
  // The before-sleep hook: each connection that asked ends its turn.
  void endTurn();
  // Watches the listening socket for connections.
  void watchServer();

  // env_.runLater for a function that runs only while this object lives.
  std::function<void()> later(int ms, std::function<void()> fn);
  void acceptClient();
  // A failed accept: skipped, a pause, or an error of the listening socket.
  void acceptFailed(int err);
  // Closes `client` if it has not logged in within the login time-out.
  void armLoginDeadline(const std::shared_ptr<SocketClient>& client);
  // Shuts a refused connection down and closes it.
  static void refuse(UniqueFd sock);
  // Counts an error of the listening socket (its pending error, or `reason`)
  // and replaces the socket at Global::maxServerErrors.
  void handleServerError(const std::string& reason = {});
  // Removes a member from the set and the poller and uncounts it; no close.
  void forget(SocketClient& client);
  std::shared_ptr<SocketClient> find(int fd) const;
  // Runs one turn of the connection on fd (`turn`: receive or send), which
  // is removed when the turn fails or ends it. False when fd is none.
  bool serve(int fd, bool (SocketClient::*turn)());
  void cancelRetry();

  Env env_;
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
  EventLoop& loop_;
  EventLoop::HookId hook_ = 0;
  std::vector<std::weak_ptr<SocketClient>> turn_;  // connections that asked for endTurn
  UniqueFd server_;
  int serverErrors_ = 0;
  std::function<void()> cancelRetry_;
  LoginBrake brake_;
  AcceptPause pause_;  // accepting paused while descriptors run out
  std::unordered_map<int, std::function<void()>> loginDeadlines_;   // cancels, by descriptor
  std::unordered_map<int, std::shared_ptr<SocketClient>> clients_;  // by descriptor
  std::map<std::string, int> clientCounter_;
};

}  // namespace kv
