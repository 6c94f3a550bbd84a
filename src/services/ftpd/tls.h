#pragma once
// TLS of the FTP service: the one server context (certificate, key, session
// cache) and a TLS stream over a non-blocking socket for the control
// connection after AUTH and for protected data connections.
//
// TlsContext: the highest version both sides speak; SSLv3 and compression
// never. Without compatibility mode the library's defaults hold; with it
// TLS 1.0 and 1.1 clients are admitted too (minimum TLS 1.0, security level
// 0), never SSLv3 or compression. The certificate chain comes from
// `certfile`, the key from `keyfile` or else `certfile`, and the key must
// match the certificate. A server-side session cache with a session id
// context lets clients resume the control connection's session on data
// connections. Building it loads the TLS library (tls_loader.cpp): with
// FTPS off nothing maps it.
//
// TlsStream: the library works on memory buffers and the stream moves the
// ciphertext between them and the socket, so bytes that arrived with the
// AUTH line are handed to the handshake, and one descriptor serves both
// directions. The owner's loop watches events(): POLLIN while the library
// wants input (the handshake, or the owner wants to read), POLLOUT while
// ciphertext waits for the socket. A stream ends with close_notify
// (shutdown()); a peer that closes without it reads as PeerEof, like a plain
// close. Failures carry the library's reason.
//
// FTP thread only (one stream per connection; the context is shared).

#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/unique_fd.h"
#include "services/ftpd/datachannel.h"

struct ssl_ctx_st;
struct ssl_st;
struct bio_st;

namespace kv {

// The TLS library cannot be loaded or lacks a function.
class TlsUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The library refused something; the text is its reason.
class TlsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The library's queued errors as one text (and the queue emptied); `fallback`
// when there are none.
std::string tlsErrorText(const std::string& fallback);

class TlsContext {
 public:
  enum class Role { Server, Client };
  // A server context from the files. Throws TlsError or TlsUnavailable.
  TlsContext(const std::string& certfile, const std::string& keyfile, bool compat);
  // A client context that checks no certificate (tests and tools).
  explicit TlsContext(Role client);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  ssl_ctx_st* get() const { return ctx_; }
  Role role() const { return role_; }

 private:
  ssl_ctx_st* ctx_ = nullptr;
  Role role_ = Role::Server;
};

class TlsStream {
 public:
  enum class Status {
    Ok,       // progress was made, or the handshake is done
    Again,    // nothing more until the socket is ready
    Closed,   // the peer sent close_notify
    PeerEof,  // the peer closed the socket without close_notify
    Failed,   // see error()
  };
  // Bytes of ciphertext waiting for the socket above which write() takes no
  // more plaintext.
  static constexpr std::size_t kMaxPendingOut = 256 * 1024;

  // `prefetched`: ciphertext already read from the socket.
  TlsStream(const TlsContext& ctx, int fd, std::string_view prefetched = {});
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  // Before the handshake: no session tickets after it (TLS 1.3 sends them
  // after the handshake, and a client that closes without reading them has
  // its close turned into a reset).
  void noTickets();
  // Before the handshake of a control connection: its sessions (and the
  // tickets that carry them) get a random tag of this connection, which a
  // data connection that resumes one of them shows.
  void tagSessions();
  const std::string& tag() const { return tag_; }
  // Puts the tag on the current session (the ticket callback, the end of
  // the handshake).
  void tagSession() const;
  // After the handshake: whether it resumed a session tagged `tag`.
  bool resumes(std::string_view tag) const;
  // A client stream before its handshake: offers the session of `other`
  // (tests and tools that speak for an FTPS client). False when it has none.
  bool offerSession(const TlsStream& other);
  // Drives the handshake: Ok once it is done, Again while it waits.
  Status handshake();
  bool handshakeDone() const { return done_; }
  // Appends the plaintext that can be had now to `out`.
  Status read(std::string& out);
  // Takes plaintext from `data`; the number of bytes taken (0 while the
  // ciphertext waits for the socket or before the handshake).
  std::size_t write(std::string_view data);
  // Sends waiting ciphertext: true when none is left.
  bool flush();
  bool pendingOut() const { return outAt_ < out_.size(); }
  // Queues close_notify (once) and sends what it can.
  void shutdown();
  // The loop events the stream needs; `wantRead`: the owner wants input.
  short events(bool wantRead) const;
  bool failed() const { return failed_; }
  const std::string& error() const { return error_; }
  // The errno of a socket failure; 0 for one of the library.
  int sysError() const { return sysErr_; }
  // Whether the session was resumed (after the handshake).
  bool resumed() const;
  ssl_st* ssl() const { return ssl_; }

 private:
  // Socket to the library; false on a socket error.
  bool pumpIn();
  // Library to the send buffer.
  void drainOut();
  Status fail(const std::string& fallback);

  ssl_st* ssl_ = nullptr;
  bio_st* rbio_ = nullptr;
  bio_st* wbio_ = nullptr;
  int fd_;
  std::string out_;        // ciphertext for the socket
  std::size_t outAt_ = 0;  // the part of out_ already sent
  bool done_ = false;
  bool eof_ = false;
  bool failed_ = false;
  bool shut_ = false;
  int sysErr_ = 0;
  std::string error_;
  std::string tag_;
};

// A protected data connection: the channel's bytes through a TlsStream in
// the server role (in active mode too). The handshake runs when the
// transfer first reads or writes; one that fails is an error whose text is
// the library's reason ("426 <reason>; transfer aborted."). A download ends
// with close_notify once every byte is out; the peer's end of an upload,
// with or without close_notify, is the end of its data. No session tickets
// are sent on data connections (clients resume the control connection's
// session), so nothing arrives that an uploading client would not read.
// With `controlTag` (the control connection's tag), a handshake that does
// not resume that connection's session fails: anyone on the client's host
// can connect to a data port, only the client holds its session.
class TlsDataSocket : public DataSocket {
 public:
  // The reason of a handshake that resumed no session of the control
  // connection.
  static constexpr const char* kNotResumed =
      "TLS session of the data connection does not resume the control connection's";

  TlsDataSocket(const TlsContext& ctx, UniqueFd fd, std::string controlTag = {});
  ~TlsDataSocket() override;
  int fd() const override { return fd_.get(); }
  long read(char* buf, std::size_t len) override;
  long write(const char* buf, std::size_t len) override;
  short waitEvents() const override { return wait_; }
  bool flushEnd() override;
  // The peer's end read along with the last bytes counts too: no socket
  // event will announce it.
  bool pending() const override { return at_ < plain_.size() || ended_; }
  // Drives the handshake: true once it is done (and, with a control tag,
  // resumed that session), false while it waits for waitEvents(). Throws
  // OsError with the reason when it fails.
  bool handshake();

 private:
  // Throws the stream's failure.
  [[noreturn]] void failed() const;
  UniqueFd fd_;
  TlsStream s_;
  std::string controlTag_;
  std::string plain_;  // read and not yet taken
  std::size_t at_ = 0;
  short wait_ = 0;
  bool ended_ = false;
};

// A protected data connection of a passive listener on trial: its handshake
// runs on the loop before the connection is taken, so that a connection
// from the client's host that is not the client's is refused while the
// listener goes on waiting. `done` is called once, with the socket ready for
// the channel, or with none and the reason of the refusal; the trial may be
// destroyed in the call.
class TlsDataTrial {
 public:
  using Done = std::function<void(std::unique_ptr<TlsDataSocket> sock, const std::string& why)>;
  TlsDataTrial(EventLoop& loop, std::unique_ptr<TlsDataSocket> sock, Done done);
  ~TlsDataTrial();
  TlsDataTrial(const TlsDataTrial&) = delete;
  TlsDataTrial& operator=(const TlsDataTrial&) = delete;
  // Once `done` was called.
  bool finished() const { return !sock_; }

 private:
  void step();
  EventLoop& loop_;
  std::unique_ptr<TlsDataSocket> sock_;
  Done done_;
};

}  // namespace kv
