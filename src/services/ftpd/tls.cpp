#include "services/ftpd/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "base/errors.h"
#include "base/sys.h"

namespace kv {

namespace {

// Clients of the control connection resume its session on data connections
// only within the same id context.
constexpr unsigned char kSessionContext[] = "kestrovane-ftpd";

// Ciphertext read from the socket per pump, at most.
constexpr std::size_t kPumpBytes = 256 * 1024;

// How long a control connection's session may be resumed: as long as such a
// connection commonly lives (a server move uploads for hours on one).
constexpr long kSessionSeconds = 24 * 60 * 60;

// The index of the connection's own data (its TlsStream) on a TLS connection.
constexpr int kStreamIndex = 0;

// Every session ticket of a control connection carries the connection's tag,
// so that a data connection shows whose session it resumes.
int tagTicket(SSL* ssl, void*) {
  const auto* s = static_cast<const TlsStream*>(SSL_get_ex_data(ssl, kStreamIndex));
  if (s) s->tagSession();
  return 1;
}

}  // namespace

std::string tlsErrorText(const std::string& fallback) {
  std::string text;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text.empty() ? fallback : text;
}

TlsContext::TlsContext(const std::string& certfile, const std::string& keyfile, bool compat) {
  ERR_clear_error();
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (!ctx_) throw TlsError(tlsErrorText("cannot make a TLS context"));
  try {
    SSL_CTX_set_options(ctx_, SSL_OP_NO_SSLv3 | SSL_OP_NO_COMPRESSION);
    if (compat) {
      // Old clients: TLS 1.0 and 1.1 need security level 0 in this library
      // version; SSLv3 and compression stay off (known attacks).
      if (SSL_CTX_set_min_proto_version(ctx_, TLS1_VERSION) != 1)
        throw TlsError(tlsErrorText("cannot set the lowest TLS version"));
      SSL_CTX_set_security_level(ctx_, 0);
    }
    if (SSL_CTX_use_certificate_chain_file(ctx_, certfile.c_str()) != 1)
      throw TlsError(tlsErrorText("cannot load the certificate"));
    if (SSL_CTX_use_PrivateKey_file(ctx_, keyfile.c_str(), SSL_FILETYPE_PEM) != 1)
      throw TlsError(tlsErrorText("cannot load the private key"));
    if (SSL_CTX_check_private_key(ctx_) != 1)
      throw TlsError(tlsErrorText("the private key does not match the certificate"));
    SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_SERVER);
    if (SSL_CTX_set_session_id_context(ctx_, kSessionContext, sizeof kSessionContext - 1) != 1)
      throw TlsError(tlsErrorText("cannot set the session id context"));
    [[maybe_unused]] const long old = SSL_CTX_set_timeout(ctx_, kSessionSeconds);
    if (SSL_CTX_set_session_ticket_cb(ctx_, tagTicket, nullptr, nullptr) != 1)
      throw TlsError(tlsErrorText("cannot set the session ticket callback"));
  } catch (...) {
    SSL_CTX_free(ctx_);
    ctx_ = nullptr;
    throw;
  }
}

TlsContext::TlsContext(Role) : role_(Role::Client) {
  ERR_clear_error();
  ctx_ = SSL_CTX_new(TLS_client_method());
  if (!ctx_) throw TlsError(tlsErrorText("cannot make a TLS context"));
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
}

TlsContext::~TlsContext() {
  if (ctx_) SSL_CTX_free(ctx_);
}

// ---------------------------------------------------------------------------
// TlsStream

TlsStream::TlsStream(const TlsContext& ctx, int fd, std::string_view prefetched) : fd_(fd) {
  ssl_ = SSL_new(ctx.get());
  if (!ssl_) throw TlsError(tlsErrorText("cannot make a TLS connection"));
  rbio_ = BIO_new(BIO_s_mem());
  wbio_ = BIO_new(BIO_s_mem());
  if (!rbio_ || !wbio_) {
    if (rbio_) BIO_free(rbio_);
    if (wbio_) BIO_free(wbio_);
    SSL_free(ssl_);
    throw TlsError(tlsErrorText("cannot make TLS buffers"));
  }
  // An empty input buffer means "more later", not the end.
  BIO_set_mem_eof_return(rbio_, -1);
  BIO_set_mem_eof_return(wbio_, -1);
  SSL_set_bio(ssl_, rbio_, wbio_);
  if (ctx.role() == TlsContext::Role::Server)
    SSL_set_accept_state(ssl_);
  else
    SSL_set_connect_state(ssl_);
  if (!prefetched.empty()) BIO_write(rbio_, prefetched.data(), static_cast<int>(prefetched.size()));
}

void TlsStream::noTickets() {
  SSL_set_num_tickets(ssl_, 0);
}

void TlsStream::tagSessions() {
  tag_.assign(16, '\0');
  sys::randomBytes(tag_.data(), tag_.size());
  [[maybe_unused]] const int set = SSL_set_ex_data(ssl_, kStreamIndex, this);
}

void TlsStream::tagSession() const {
  if (tag_.empty()) return;
  if (SSL_SESSION* sess = SSL_get_session(ssl_))
    SSL_SESSION_set1_ticket_appdata(sess, tag_.data(), tag_.size());
}

bool TlsStream::offerSession(const TlsStream& other) {
  // A copy: a stream that resumes a session may change it.
  SSL_SESSION* sess = SSL_get_session(other.ssl_);
  if (!sess || !(sess = SSL_SESSION_dup(sess))) return false;
  const bool ok = SSL_set_session(ssl_, sess) == 1;
  SSL_SESSION_free(sess);
  return ok;
}

bool TlsStream::resumes(std::string_view tag) const {
  if (!done_ || tag.empty() || SSL_session_reused(ssl_) != 1) return false;
  SSL_SESSION* sess = SSL_get_session(ssl_);
  void* data = nullptr;
  std::size_t len = 0;
  if (!sess || SSL_SESSION_get0_ticket_appdata(sess, &data, &len) != 1) return false;
  return len == tag.size() && data && std::memcmp(data, tag.data(), len) == 0;
}

TlsStream::~TlsStream() {
  if (ssl_) SSL_free(ssl_);  // frees both buffers
}

TlsStream::Status TlsStream::fail(const std::string& fallback) {
  failed_ = true;
  error_ = tlsErrorText(fallback);
  return Status::Failed;
}

bool TlsStream::pumpIn() {
  char buf[16384];
  std::size_t total = 0;
  while (total < kPumpBytes && !eof_) {
    ssize_t n;
    do n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n == 0) {
      eof_ = true;
      break;
    }
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      failed_ = true;
      sysErr_ = errno;
      error_ = sys::errnoText(errno);
      return false;
    }
    BIO_write(rbio_, buf, static_cast<int>(n));
    total += static_cast<std::size_t>(n);
  }
  return true;
}

void TlsStream::drainOut() {
  // What was sent goes once it is at least half the buffer (each byte is
  // moved at most once on average).
  if (outAt_ > 0 && outAt_ * 2 >= out_.size()) {
    out_.erase(0, outAt_);
    outAt_ = 0;
  }
  // Straight into the send buffer's tail.
  for (std::size_t pending = BIO_ctrl_pending(wbio_); pending > 0;
       pending = BIO_ctrl_pending(wbio_)) {
    const std::size_t at = out_.size();
    out_.resize(at + pending);
    const int n = BIO_read(wbio_, out_.data() + at, static_cast<int>(pending));
    out_.resize(at + static_cast<std::size_t>(std::max(n, 0)));
    if (n <= 0) break;
  }
}

bool TlsStream::flush() {
  drainOut();
  while (outAt_ < out_.size()) {
    ssize_t n;
    do n = ::send(fd_, out_.data() + outAt_, out_.size() - outAt_, MSG_NOSIGNAL | MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
      if (!failed_) {
        failed_ = true;
        sysErr_ = errno;
        error_ = sys::errnoText(errno);
      }
      break;
    }
    // An offset, not an erase: the rest is not moved for every send.
    outAt_ += static_cast<std::size_t>(n);
  }
  out_.clear();
  outAt_ = 0;
  return true;
}

TlsStream::Status TlsStream::handshake() {
  if (failed_) return Status::Failed;
  if (done_) return Status::Ok;
  if (!pumpIn()) return Status::Failed;
  ERR_clear_error();
  const int r = SSL_do_handshake(ssl_);
  flush();
  if (r == 1) {
    done_ = true;
    // A session kept by its id (no ticket) is tagged here.
    tagSession();
    return Status::Ok;
  }
  const int e = SSL_get_error(ssl_, r);
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
    if (eof_) return fail("the peer closed the connection during the TLS handshake");
    return Status::Again;
  }
  if (e == SSL_ERROR_SYSCALL && eof_)
    return fail("the peer closed the connection during the TLS handshake");
  return fail("TLS handshake failed");
}

TlsStream::Status TlsStream::read(std::string& out) {
  if (failed_) return Status::Failed;
  if (!done_) {
    const Status s = handshake();
    if (s != Status::Ok) return s;
  }
  if (!pumpIn()) return Status::Failed;
  char buf[16384];
  ERR_clear_error();
  for (;;) {
    const int n = SSL_read(ssl_, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    const int e = SSL_get_error(ssl_, n);
    flush();
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE)
      return eof_ ? Status::PeerEof : Status::Ok;
    if (e == SSL_ERROR_ZERO_RETURN) return Status::Closed;
    if (eof_) return Status::PeerEof;
    return fail("TLS read failed");
  }
}

std::size_t TlsStream::write(std::string_view data) {
  if (failed_ || !done_ || shut_) return 0;
  std::size_t taken = 0;
  ERR_clear_error();
  while (taken < data.size() && out_.size() - outAt_ < kMaxPendingOut) {
    const std::size_t chunk = std::min<std::size_t>(data.size() - taken, 64 * 1024);
    const int n = SSL_write(ssl_, data.data() + taken, static_cast<int>(chunk));
    if (n <= 0) {
      const int e = SSL_get_error(ssl_, n);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) fail("TLS write failed");
      break;
    }
    taken += static_cast<std::size_t>(n);
    drainOut();
  }
  flush();
  return taken;
}

void TlsStream::shutdown() {
  if (failed_) return;
  if (!shut_) {
    shut_ = true;
    if (done_) {
      ERR_clear_error();
      SSL_shutdown(ssl_);
      ERR_clear_error();
    }
  }
  flush();
}

short TlsStream::events(bool wantRead) const {
  short ev = 0;
  if (!failed_ && (wantRead || !done_)) ev |= POLLIN;
  if (pendingOut()) ev |= POLLOUT;
  return ev;
}

bool TlsStream::resumed() const {
  return done_ && SSL_session_reused(ssl_) == 1;
}

// ---------------------------------------------------------------------------
// TlsDataSocket

TlsDataSocket::TlsDataSocket(const TlsContext& ctx, UniqueFd fd, std::string controlTag)
    : fd_(std::move(fd)), s_(ctx, fd_.get()), controlTag_(std::move(controlTag)) {
  s_.noTickets();
}

TlsDataSocket::~TlsDataSocket() {
  // An upload's end, a cut transfer: close_notify as far as the socket
  // takes it now.
  s_.shutdown();
}

void TlsDataSocket::failed() const {
  if (s_.sysError() != 0) throw OsError(s_.sysError(), s_.error());
  throw OsError(s_.error());
}

bool TlsDataSocket::handshake() {
  if (s_.handshakeDone()) return true;
  const TlsStream::Status st = s_.handshake();
  if (st == TlsStream::Status::Failed) failed();
  if (st != TlsStream::Status::Ok) {
    wait_ = s_.events(true);
    return false;
  }
  if (!controlTag_.empty() && !s_.resumes(controlTag_)) {
    // Not a byte goes to or comes from a stranger's session.
    s_.shutdown();
    throw OsError(kNotResumed);
  }
  return true;
}

long TlsDataSocket::read(char* buf, std::size_t len) {
  if (at_ >= plain_.size()) {
    plain_.clear();
    at_ = 0;
    if (ended_) return 0;
    if (!handshake()) return kAgain;
    const TlsStream::Status st = s_.read(plain_);
    if (st == TlsStream::Status::Failed) failed();
    if (st == TlsStream::Status::Closed || st == TlsStream::Status::PeerEof) ended_ = true;
    if (plain_.empty()) {
      if (ended_) return 0;
      wait_ = s_.events(true);
      return kAgain;
    }
  }
  const std::size_t n = std::min(len, plain_.size() - at_);
  std::memcpy(buf, plain_.data() + at_, n);
  at_ += n;
  return static_cast<long>(n);
}

long TlsDataSocket::write(const char* buf, std::size_t len) {
  if (!handshake()) return kAgain;
  const std::size_t n = s_.write(std::string_view(buf, len));
  if (s_.failed()) failed();
  if (n == 0) {
    wait_ = s_.events(false);
    if (wait_ == 0) wait_ = POLLOUT;
    return kAgain;
  }
  return static_cast<long>(n);
}

bool TlsDataSocket::flushEnd() {
  // Nothing was sent (an empty listing): the handshake still comes first,
  // so that the client reads a clean end.
  if (!handshake()) return false;
  s_.shutdown();
  if (s_.failed()) failed();
  if (s_.pendingOut()) {
    wait_ = POLLOUT;
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// TlsDataTrial

TlsDataTrial::TlsDataTrial(EventLoop& loop, std::unique_ptr<TlsDataSocket> sock, Done done)
    : loop_(loop), sock_(std::move(sock)), done_(std::move(done)) {
  loop_.watch(sock_->fd(), EventLoop::kIn, [this](int, short) { step(); });
}

TlsDataTrial::~TlsDataTrial() {
  if (sock_) loop_.unwatch(sock_->fd());
}

void TlsDataTrial::step() {
  std::string why;
  try {
    if (!sock_->handshake()) {
      // A peer that closes now makes the next step fail.
      loop_.setEvents(sock_->fd(), static_cast<short>(sock_->waitEvents() | POLLRDHUP));
      return;
    }
  } catch (const OsError& e) {
    why = ftpReason(e);
    if (why.empty()) why = e.what();
  }
  loop_.unwatch(sock_->fd());
  std::unique_ptr<TlsDataSocket> sock = std::move(sock_);
  if (!why.empty()) sock.reset();  // closed before anyone hears of it
  Done done = std::move(done_);
  done(std::move(sock), why);
}

}  // namespace kv
