#include "services/ftpd/connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "base/errors.h"
#include "base/globals.h"
#include "base/logging/logging.h"
#include "base/sys.h"
#include "services/ftpd/commands.h"
#include "services/ftpd/datachannel.h"
#include "services/ftpd/listing.h"
#include "services/ftpd/offloop.h"
#include "services/ftpd/server.h"
#include "services/ftpd/tls.h"

namespace kv {

namespace {

logging::Logger& ftpLog() {
  static logging::Logger& l = logging::getLogger(logging::kFtpLoggerName);
  return l;
}

// Sets the keep-alive options of a control connection from the settings;
// the first failure ends the unit.
void setKeepAlive(int fd) {
  const auto settings = Global::snapshot();
  const auto& a = settings->advanced;
  if (!a.ftpTcpKeepAlive) return;
  auto set = [fd](int level, int opt, int value) {
    if (::setsockopt(fd, level, opt, &value, sizeof value) != 0) throw OsError::fromErrno(errno);
  };
  try {
    set(SOL_SOCKET, SO_KEEPALIVE, 1);
    if (a.tcpKeepAliveIdle != 0) set(IPPROTO_TCP, TCP_KEEPIDLE, a.tcpKeepAliveIdle);
    if (a.tcpKeepAliveInterval != 0) set(IPPROTO_TCP, TCP_KEEPINTVL, a.tcpKeepAliveInterval);
    if (a.tcpKeepAliveCount != 0) set(IPPROTO_TCP, TCP_KEEPCNT, a.tcpKeepAliveCount);
  } catch (const OsError& e) {
    debug("Failed to set one of the keepalive options: %s", e.what());
  }
}

}  // namespace

FtpConnection::FtpConnection(KestrovaneFTPServer& server, UniqueFd sock, std::string ip, int port)
    : server_(server),
      sock_(std::move(sock)),
      ip_(std::move(ip)),
      port_(port),
      idle_(
          server.loop(), server.tuning().idleTimeoutMs,
          [this] {
            if (closing_) return close();
            respond("421 Control connection timed out.", Level::Info);
            closeAfterSend();
          },
          true),
      loginTimer_(
          server.loop(), server.tuning().brake.loginTimeoutMs,
          [this] {
            if (authenticated_ || closing_) return;
            respond("421 Login timeout.", Level::Info);
            closeAfterSend();
          },
          true),
      pause_(
          server.loop(), server.tuning().failedLoginDelayMs,
          [this] {
            paused_ = false;
            ++attemptedLogins_;
            const std::string text = std::exchange(pendingFailure_, {});
            if (attemptedLogins_ >= server_.tuning().maxLoginAttempts) {
              respond("530 " + text + " Disconnecting.");
              closeAfterSend();
            } else {
              respond("530 " + text);
            }
            if (logFailure_) log("USER '" + ftptext::escapeForLog(failedName_) + "' failed login.");
            processLines();
          },
          true),
      facts_(listing::defaultFacts()) {}

FtpConnection::~FtpConnection() = default;

bool FtpConnection::secure() const {
  return tls_ && tls_->handshakeDone();
}

void FtpConnection::start(const std::string& refusal) {
  debug_ = ftpLog().level() <= logging::DEBUG;
  loadGuard();
  log("FTP session opened (connect)");
  const int one = 1;
  ::setsockopt(fd(), SOL_SOCKET, SO_OOBINLINE, &one, sizeof one);
  ::setsockopt(fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setKeepAlive(fd());
  std::weak_ptr<FtpConnection> weak = self();
  server_.loop().watch(fd(), EventLoop::kIn, [weak](int, short revents) {
    if (auto c = weak.lock()) c->onEvent(revents);
  });
  idle_.start();
  armLoginTimer();
  if (!refusal.empty()) {
    // A refused address gets no WARNING per connection: the brake warned
    // once for the episode.
    respond(refusal,
            refusal.starts_with("421 Too many connections") ? Level::Warning : Level::Debug);
    closeAfterSend();
    return;
  }
  const std::string& banner = server_.banner();
  if (banner.size() <= 75) {
    respond("220 " + banner);
  } else {
    push("220-" + banner + "\r\n");
    respond("220 ");
  }
}

// ---------------------------------------------------------------------------
// Socket events

void FtpConnection::onEvent(short revents) {
  if (closed_) return;
  if (revents & (POLLIN | POLLPRI)) readSome();
  if (closed_) return;
  if (revents & POLLOUT) flush();
  if (closed_) return;
  if ((revents & (POLLERR | POLLHUP | POLLNVAL)) && !(revents & POLLIN)) return close();
  // The client went away during a pause: nothing waits for the reply.
  if ((revents & POLLRDHUP) && (paused_ || checking_)) return close();
}

void FtpConnection::readSome() {
  if (tls_) return readTls();
  char buf[16384];
  ssize_t n;
  do n = ::recv(fd(), buf, sizeof buf, 0);
  while (n < 0 && errno == EINTR);
  if (n == 0) return close();
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    return close();
  }
  in_.feed(std::string_view(buf, static_cast<std::size_t>(n)));
  processLines();
}

void FtpConnection::readTls() {
  std::string plain;
  const TlsStream::Status st = tls_->read(plain);
  if (st == TlsStream::Status::Failed) {
    log("TLS failed: " + tls_->error());
    return close();
  }
  if (!plain.empty()) in_.feed(plain);
  if (st == TlsStream::Status::Closed || st == TlsStream::Status::PeerEof) return close();
  if (!tls_->handshakeDone()) return updateEvents();
  if (!out_.empty()) server_.wantFlush(self());
  processLines();
}

void FtpConnection::startTls() {
  tlsPending_ = false;
  try {
    tls_ = std::make_unique<TlsStream>(*server_.tls(), fd(), in_.takeRest());
    tls_->tagSessions();  // protected data connections resume them
  } catch (const std::exception& e) {
    log(std::string("TLS failed: ") + e.what());
    return close();
  }
  readTls();
}

void FtpConnection::processLines() {
  auto keep = self();
  while (!paused_ && !checking_ && !working_ && !closing_ && !closed_ && !tlsPending_ && !stat_ &&
         (!tls_ || tls_->handshakeDone()) && out_.size() < kMaxUnsent) {
    auto ev = in_.next();
    if (!ev) break;
    if (ev->kind == ftptext::LineFramer::Event::TooLong) {
      respond("500 Command too long.", Level::Warning);
      continue;
    }
    try {
      handleLine(ev->line);
    } catch (...) {
      // An internal error ends this connection only.
      ftpLog().error("%s unhandled exception in instance, closing", prefix());
      Global::bug();
      close();
      return;
    }
  }
  updateEvents();
}

void FtpConnection::handleLine(const std::string& raw) {
  if (idle_.started()) idle_.start();
  ftptext::Received r = ftptext::receive(Global::saveDecode(ftptext::stripTelnet(raw)));
  if (debug_) log("<- " + r.logText, logging::DEBUG);
  dispatch(r.cmd.name, r.cmd.arg);
}

void FtpConnection::updateEvents() {
  if (closed_) return;
  // The peer's close is looked for only during a pause (nothing is read
  // then); otherwise a read finds it.
  short ev = paused_ || checking_ ? POLLRDHUP : 0;
  // Commands read ahead are bounded like the replies: a client that sends
  // and never reads fills its socket, not our memory.
  const bool wantRead = !paused_ && !checking_ && !working_ && !closing_ && !tlsPending_ &&
                        out_.size() < kMaxUnsent && in_.buffered() < kMaxUnsent;
  if (tls_)
    ev |= tls_->events(wantRead);
  else if (wantRead)
    ev |= EventLoop::kIn;
  if (sendBlocked_) ev |= EventLoop::kOut;
  server_.loop().setEvents(fd(), ev);
}

void FtpConnection::flush() {
  if (closed_) return;
  for (;;) {
    if (tls_) {
      if (!out_.empty() && tls_->handshakeDone()) out_.erase(0, tls_->write(out_));
      tls_->flush();
      if (tls_->failed()) {
        log("TLS failed: " + tls_->error());
        return close();
      }
    } else if (!out_.empty()) {
      ssize_t n;
      do n = ::send(fd(), out_.data(), out_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      while (n < 0 && errno == EINTR);
      if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK) return close();
        n = 0;
      }
      out_.erase(0, static_cast<std::size_t>(n));
    }
    if (tls_ && !tls_->handshakeDone()) {
      // Replies wait for the handshake; one that ends the connection (a
      // time-out) cannot be sent in the clear any more.
      if (closing_) return close();
      sendBlocked_ = tls_->pendingOut();
      break;
    }
    sendBlocked_ = !out_.empty() || (tls_ && tls_->pendingOut());
    // A STAT listing goes on while the output drains.
    if (!stat_ || sendBlocked_) break;
    pumpStat();
    if (out_.empty()) break;
  }
  if (!sendBlocked_ && tlsPending_) return startTls();
  if (!sendBlocked_ && closing_) return close();
  // Output drained below the limit: reading may go on.
  if (!sendBlocked_ && !paused_ && !checking_ && !working_ && !closing_ && !stat_ &&
      in_.buffered() > 0) {
    processLines();
    if (!out_.empty()) server_.wantFlush(self());
    return;
  }
  updateEvents();
}

void FtpConnection::close() {
  if (closed_) return;
  closed_ = true;
  auto keep = self();
  if (checking_) server_.passwordChecks().cancel(checkId_);
  server_.loop().unwatch(fd());
  idle_.stop();
  loginTimer_.stop();
  pause_.stop();
  stat_.reset();
  dropData();
  dropPending();
  endRefusals();
  fs_.reset();
  if (tls_) {
    // close_notify, as far as the socket takes it now.
    tls_->shutdown();
    tls_.reset();
  }
  log("FTP session closed (disconnect).");
  server_.forget(*this);
  sock_.reset();
  out_.clear();
  in_.clear();
}

void FtpConnection::closeAfterSend() {
  closing_ = true;
  if (out_.empty() && !(tls_ && tls_->pendingOut())) return close();
  server_.wantFlush(self());
  updateEvents();
}

void FtpConnection::refuse(const std::string& reply) {
  if (closed_) return;
  paused_ = false;
  pause_.stop();
  respond(reply);
  closeAfterSend();
}

// ---------------------------------------------------------------------------
// Replies and log lines

void FtpConnection::push(std::string_view bytes) {
  if (closed_) return;
  const bool first = out_.empty();
  out_.append(bytes);
  if (first) server_.wantFlush(self());
}

void FtpConnection::respond(const std::string& line, Level level) {
  const std::string s = ftptext::replySafe(line);
  lastResponse_ = s;
  push(s + "\r\n");
  const int l = level == Level::Warning ? logging::WARNING
                : level == Level::Info  ? logging::INFO
                                        : logging::DEBUG;
  if (debug_)
    log("-> " + s, l);
  else if (l > logging::DEBUG)
    log(s.size() > 4 ? s.substr(4) : std::string(), l);
}

std::string FtpConnection::prefix() const {
  return ip_ + ":" + std::to_string(port_) + "-[" + ftptext::escapeForLog(username_) + "]";
}

void FtpConnection::log(const std::string& msg, int level) {
  if (level < ftpLog().level()) return;
  ftpLog().log(level, "%s %s", prefix(), Global::saveDecode(msg));
}

void FtpConnection::record(const FtpCommand& cmd, const std::string& arg) {
  if (debug_) return;
  std::string text = std::string(cmd.name) + " " + ftptext::escapeForLog(arg);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  const std::string code = lastResponse_.substr(0, 3);
  text += " " + code;
  if (!code.empty() && (code[0] == '4' || code[0] == '5')) {
    text += ' ';
    text += ftptext::recordQuote(lastResponse_.size() > 4 ? lastResponse_.substr(4) : "");
  }
  log(text);
}

// ---------------------------------------------------------------------------
// Dispatch

void FtpConnection::dispatch(const std::string& name, const std::string& arg) {
  // A rename source is good for the very next command only, and only when
  // that is RNTO: whatever else comes (a refused RNTO too) forgets it.
  std::string renameFrom = std::exchange(renameFrom_, {});
  const FtpCommand* c = nullptr;
  const std::string refusal = ftpPrecheck(name, arg, authenticated_, &c);
  if (!c) return respond(refusal);
  lastResponse_.clear();
  std::string path;
  std::string recorded = arg;
  auto refuse = [&](const std::string& reply) {
    respond(reply);
    if (c->record) record(*c, recorded);
  };
  if (!refusal.empty()) return refuse(refusal);
  if (c->pathArg) {
    path = fs_->ftp2fs(arg);
    if (!fs_->validpath(path))
      return refuse("550 \"" + ftptext::doubleQuotes(fs_->fs2ftp(path)) +
                    "\" points to a path which is outside the user's root directory.");
    recorded = path;
  }
  if (server_.forceTls() && !secure() && (c->name == "USER" || c->name == "PASS"))
    return refuse("550 SSL/TLS required on the control channel.");
  // The login's letters, for the commands that consult them, are read
  // fresh for each command (a change in the panel applies to the next one):
  // a database question, off the loop.
  const bool letters = authenticated_ && (c->letter || c->handler == &FtpConnection::ftp_SITE ||
                                          c->handler == &FtpConnection::ftp_STAT);
  if (!letters) return serve(*c, arg, path, recorded, std::move(renameFrom));
  auto box = std::make_shared<std::string>();
  offLoop([auth = server_.authorizer(), name = username_, box] { *box = auth.get_perms(name); },
          [this, c, arg, path, recorded, renameFrom, box](std::exception_ptr error) mutable {
            if (error) std::rethrow_exception(error);
            letters_ = std::move(*box);
            serve(*c, arg, path, recorded, std::move(renameFrom));
          });
}

void FtpConnection::serve(const FtpCommand& cmd, const std::string& arg, const std::string& path,
                          const std::string& recorded, std::string renameFrom) {
  const FtpCommand* c = &cmd;
  if (c->letter && letters_.find(c->letter) == std::string::npos) {
    respond("550 Not enough privileges.");
    if (c->record) record(*c, recorded);
    return;
  }
  const bool rnto = c->handler == &FtpConnection::ftp_RNTO;
  if (rnto) renameFrom_ = std::move(renameFrom);
  try {
    (this->*(c->handler))(arg, path);
  } catch (const Forbidden&) {
    respond(kForbiddenReply);
  } catch (const OsError& e) {
    respond("550 " + ftpReason(e) + ".");
  }
  if (rnto) renameFrom_.clear();
  if (!c->record || closed_) return;
  // A reply that comes from off the loop is recorded with it.
  if (working_) {
    recordCmd_ = c;
    recordArg_ = recorded;
    return;
  }
  record(*c, recorded);
}

void FtpConnection::offLoop(std::function<void()> work,
                            std::function<void(std::exception_ptr)> done) {
  working_ = true;
  // Until the reply, nothing more is read.
  updateEvents();
  std::weak_ptr<FtpConnection> weak = self();
  runOffLoop(
      server_.loop(), std::move(work),
      [weak, &loop = server_.loop(), done = std::move(done)](std::exception_ptr error) mutable {
        auto c = weak.lock();
        if (!c || c->closed_) {
          // What the work made for the connection (an open file) goes
          // with `done`, off the loop.
          disposeOffLoop(
              loop, std::make_unique<std::function<void(std::exception_ptr)>>(std::move(done)));
          return;
        }
        c->working_ = false;
        try {
          try {
            done(error);
          } catch (const Forbidden&) {
            c->respond(kForbiddenReply);
          } catch (const OsError& e) {
            c->respond("550 " + ftpReason(e) + ".");
          }
        } catch (...) {
          // An internal error ends this connection only.
          ftpLog().error("%s unhandled exception in instance, closing", c->prefix());
          Global::bug();
          return c->close();
        }
        // Unless `done` handed more work off the loop.
        if (!c->working_) c->resumeCommands();
      });
}

void FtpConnection::resumeCommands() {
  if (closed_) return;
  if (const FtpCommand* c = std::exchange(recordCmd_, nullptr)) record(*c, recordArg_);
  recordArg_.clear();
  processLines();
}

// ---------------------------------------------------------------------------
// Login

void FtpConnection::armLoginTimer() {
  loginTimer_.start();
}

void FtpConnection::resetLogin() {
  authenticated_ = false;
  attemptedLogins_ = 0;
  restart_ = 0;
  ascii_ = true;
  quitPending_ = false;
  renameFrom_.clear();
  dropPending();
  // The passive listener and an idle data connection belonged to the old
  // login; a transfer in progress may finish.
  if (!data_ || !data_->busy()) dropData();
  fs_.reset();
  armLoginTimer();
}

void FtpConnection::ftp_USER(const std::string& arg, const std::string&) {
  if (authenticated_) {
    resetLogin();
    respond("331 Previous account information was flushed, send password.", Level::Info);
  } else {
    respond("331 Username ok, send password.");
  }
  username_ = arg;
}

void FtpConnection::ftp_PASS(const std::string& arg, const std::string&) {
  if (authenticated_) return respond("503 User already authenticated.");
  if (username_.empty()) return respond("503 Login with USER first.");
  if (server_.brake().refuses(ip_)) {
    respond("421 Too many failed logins, try again later.");
    return closeAfterSend();
  }
  const std::string name = username_;
  // The account is a database question: off the loop.
  auto box = std::make_shared<std::string>();
  offLoop([auth = server_.authorizer(), name, box] { *box = auth.passwordHash(name); },
          [this, name, arg, box](std::exception_ptr error) {
            try {
              if (error) std::rethrow_exception(error);
            } catch (const LoginRefused& e) {
              return loginFailed(e.what());
            } catch (const std::exception&) {
              ftpLog().error("%s unhandled exception in instance during login, closing", prefix());
              Global::bug();
              return close();
            }
            checkPassword(name, arg, *box);
          });
}

void FtpConnection::checkPassword(const std::string& name, const std::string& arg,
                                  const std::string& stored) {
  // The hash is checked on a worker; nothing is read until its verdict. (Set
  // once the check is queued: a check that cannot start is answered as a
  // failed command and the session goes on reading.)
  std::weak_ptr<FtpConnection> weak = self();
  checkId_ = server_.passwordChecks().check(Global::saveEncode(arg), Global::saveEncode(stored),
                                            [weak, name](const PasswordChecks::Verdict& v) {
                                              if (auto c = weak.lock()) c->passwordChecked(name, v);
                                            });
  checking_ = true;
}

void FtpConnection::passwordChecked(const std::string& name,
                                    const PasswordChecks::Verdict& verdict) {
  auto keep = self();
  checking_ = false;
  if (closed_ || closing_) return;
  if (verdict.kind == PasswordChecks::Verdict::Internal) {
    ftpLog().error("%s unhandled exception in instance during login (%s), closing", prefix(),
                   verdict.message);
    return close();
  }
  if (verdict.kind == PasswordChecks::Verdict::Refused) return loginFailed(verdict.message);
  // The home is a database question, and in multi-user mode it may set
  // the server's account up through the user agent program: off the loop.
  auto box = std::make_shared<KestrovaneAuthorizer::Home>();
  offLoop([auth = server_.authorizer(), name, box] { *box = auth.get_home_dir(name); },
          [this, name, box](std::exception_ptr error) {
            try {
              if (error) std::rethrow_exception(error);
            } catch (const LoginRefused& e) {
              return loginFailed(e.what());
            } catch (const std::exception&) {
              ftpLog().error("%s unhandled exception in instance during login, closing", prefix());
              Global::bug();
              return close();
            }
            loggedIn(name, *box);
          });
}

void FtpConnection::loggedIn(const std::string& name, const KestrovaneAuthorizer::Home& home) {
  const std::string msg = KestrovaneAuthorizer::get_msg_login(name);
  user_ = home.user;
  svId_ = home.svId;
  dir_ = home.dir;
  respond("230 " + msg);
  log("USER '" + ftptext::escapeForLog(name) + "' logged in.");
  authenticated_ = true;
  attemptedLogins_ = 0;
  loginTimer_.stop();
  if (server_.multiuser())
    fs_ = std::make_unique<KestrovaneFS>(home.home, svId_, dir_);
  else
    fs_ = std::make_unique<StandardFileSystem>(home.home);
  // The guard may run on an off-loop thread, for as long as the file
  // system's operation does: it holds the pattern, not the session. With no
  // pattern there is none, and no path is resolved for it.
  if (match_)
    fs_->setGuard([match = match_](const std::string& path) { return match->test(path); });
  // The commands that came during the check follow, in order.
}

void FtpConnection::loginFailed(const std::string& message) {
  paused_ = true;
  pendingFailure_ = ftptext::capitalize(message);
  failedName_ = username_;
  username_.clear();
  const LoginBrake::Verdict v = server_.brake().failed(ip_);
  logFailure_ = v.log;
  if (v.started) {
    const LoginPolicy& p = server_.brake().policy();
    const std::string key = LoginBrake::key(ip_);
    warning("%s failed FTP logins from %s within %s s: refusing its FTP connections for %s s",
            p.maxFailedLogins, key, secondsText(p.failureWindowMs), secondsText(p.refuseMs));
    server_.refuseAddress(key, *this);
  }
  pause_.start();
  updateEvents();
}

void FtpConnection::ftp_QUIT(const std::string&, const std::string&) {
  if (data_ && data_->busy()) {
    // The reply and the close follow the transfer's end.
    quitPending_ = true;
    return;
  }
  respond(authenticated_ ? "221 " + KestrovaneAuthorizer::get_msg_quit(username_)
                         : std::string("221 Goodbye."));
  closeAfterSend();
}

void FtpConnection::ftp_REIN(const std::string&, const std::string&) {
  resetLogin();
  username_.clear();
  // TLS stays (there is no way back to the clear); its data settings go.
  pbsz_ = false;
  prot_ = false;
  respond("230 Ready for new user.");
}

// ---------------------------------------------------------------------------
// Transfer parameters that have one value only: stream mode, file
// structure, and no storage to allocate beforehand.

void FtpConnection::ftp_MODE(const std::string& arg, const std::string&) {
  if (arg == "S" || arg == "s") return respond("200 Transfer mode set to: S.");
  respond("504 Unsupported transfer mode.");
}

void FtpConnection::ftp_STRU(const std::string& arg, const std::string&) {
  if (arg == "F" || arg == "f") return respond("200 File structure set to: F.");
  respond("504 Unsupported file structure.");
}

void FtpConnection::ftp_ALLO(const std::string&, const std::string&) {
  respond("202 No storage allocation necessary.");
}

// ---------------------------------------------------------------------------
// Information

void FtpConnection::ftp_NOOP(const std::string&, const std::string&) {
  respond("200 NOOP command successful.");
}

void FtpConnection::ftp_SYST(const std::string&, const std::string&) {
  respond("215 UNIX Type: L8");
}

void FtpConnection::ftp_FEAT(const std::string&, const std::string&) {
  // Sorted; the transfer, listing and TLS features add their lines.
  std::string mlst = " MLST ";
  for (const auto& f : listing::availableFacts()) {
    mlst += f;
    if (std::find(facts_.begin(), facts_.end(), f) != facts_.end()) mlst += '*';
    mlst += ';';
  }
  std::vector<std::string> lines{" AUTH SSL", " AUTH TLS", " EPRT", " EPSV", " MDTM",
                                 " MFMT",     mlst,        " PBSZ", " PROT", " REST STREAM",
                                 " SIZE",     " TVFS",     " UTF8"};
  std::sort(lines.begin(), lines.end());
  push("211-Features supported:\r\n");
  for (const auto& l : lines) push(l + "\r\n");
  respond("211 End FEAT.");
}

void FtpConnection::ftp_HELP(const std::string& arg, const std::string&) {
  if (!arg.empty()) {
    const ftptext::Command c = ftptext::splitCommand(arg);
    if (const FtpCommand* row = findFtpCommand(c.name))
      return respond("214 Syntax: " + std::string(row->help));
    return respond("501 Unrecognized command.");
  }
  push("214-The following commands are recognized:\r\n");
  std::string line;
  int n = 0;
  for (const auto& row : ftpCommands()) {
    line += ' ';
    line += row.name;
    if (++n % 8 == 0) {
      push(line + "\r\n");
      line.clear();
    }
  }
  if (!line.empty()) push(line + "\r\n");
  respond("214 Help command successful.");
}

void FtpConnection::ftp_AUTH(const std::string& arg, const std::string&) {
  if (!server_.ftps()) return respond("500 FTPS not enabled, AUTH not supported.");
  const std::string kind = ftptext::upper(arg);
  if (tls_ || tlsPending_) return respond("503 Already using TLS.");
  if (kind != "TLS" && kind != "TLS-C" && kind != "SSL" && kind != "TLS-P")
    return respond("502 Unrecognized encryption type (use TLS or SSL).");
  respond("234 AUTH " + kind + " successful.");
  // The handshake starts once the reply is out; what follows the line
  // belongs to it.
  tlsPending_ = true;
}

void FtpConnection::ftp_PBSZ(const std::string&, const std::string&) {
  if (!server_.ftps()) return respond("500 FTPS not enabled, PBSZ not supported.");
  if (!secure()) return respond("503 PBSZ not allowed on insecure control connection.");
  pbsz_ = true;
  respond("200 PBSZ=0 successful.");
}

void FtpConnection::ftp_PROT(const std::string& arg, const std::string&) {
  if (!server_.ftps()) return respond("500 FTPS not enabled, PROT not supported.");
  if (!secure()) return respond("503 PROT not allowed on insecure control connection.");
  if (!pbsz_) return respond("503 You must issue the PBSZ command prior to PROT.");
  const std::string level = ftptext::upper(arg);
  if (level == "C") {
    prot_ = false;
    return respond("200 Protection set to Clear");
  }
  if (level == "P") {
    prot_ = true;
    return respond("200 Protection set to Private");
  }
  if (level == "S" || level == "E")
    return respond("521 PROT " + level + " unsupported (use C or P).");
  respond("502 Unrecognized PROT type (use C or P).");
}

// ---------------------------------------------------------------------------
// Directories

void FtpConnection::ftp_PWD(const std::string&, const std::string&) {
  respond("257 \"" + ftptext::doubleQuotes(fs_->cwd()) + "\" is the current directory.");
}

void FtpConnection::ftp_CWD(const std::string&, const std::string& path) {
  // In multi-user mode the look at the directory is a run of the user agent
  // program: off the loop, as every such question of the file system.
  offLoop([fs = fs_, path] { fs->chdir(path); },
          [this](std::exception_ptr error) {
            if (error) std::rethrow_exception(error);
            respond("250 \"" + ftptext::doubleQuotes(fs_->cwd()) + "\" is the current directory.");
          });
}

void FtpConnection::ftp_CDUP(const std::string&, const std::string&) {
  const std::string path = fs_->ftp2fs("..");
  ftp_CWD("..", path);
}

}  // namespace kv
