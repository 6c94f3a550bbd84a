// FtpConnection: data connections and transfers. PASV, EPSV, PORT and EPRT
// open the data connection (one at a time per control connection); RETR,
// STOR, APPE and STOU set a transfer up and hand it to the data channel,
// at once when the data connection is open, else when it is made; the
// channel's end comes back as one reply and the transfer log line. TYPE
// and REST set the type and restart offset the next transfer uses; ABOR
// cuts one.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>

#include "base/errors.h"
#include "base/globals.h"
#include "base/logging/logging.h"
#include "base/strings.h"
#include "base/sys.h"
#include "services/ftpd/connection.h"
#include "services/ftpd/datachannel.h"
#include "services/ftpd/offloop.h"
#include "services/ftpd/server.h"
#include "services/ftpd/tls.h"

namespace kv {

namespace {

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// A random name part of letters and digits.
std::string randomPart(std::size_t n) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string out(n, 'x');
  unsigned char r[32];
  sys::randomBytes(r, n);
  for (std::size_t i = 0; i < n; ++i) out[i] = kChars[r[i] % 36];
  return out;
}

// The transfer line of a transfer with a file; empty for a listing.
std::string transferLineOf(const TransferEnd& end) {
  if (end.fileName.empty()) return {};
  char secs[32];
  std::snprintf(secs, sizeof secs, "%.3f", end.seconds);
  return end.cmd + " " + end.fileName +
         " completed=" + (end.kind == TransferEnd::Kind::Complete ? "1" : "0") +
         " bytes=" + std::to_string(end.bytes) + " seconds=" + secs;
}

logging::Logger& ftpLog() {
  static logging::Logger& l = logging::getLogger(logging::kFtpLoggerName);
  return l;
}

}  // namespace

// ---------------------------------------------------------------------------
// Handing output over

std::unique_ptr<DataSocket> FtpConnection::wrapDataSocket(UniqueFd fd) {
  // PROT P: this side is the TLS server, in active mode too; the handshake
  // must resume this connection's session unless the setting lets it off.
  if (prot_ && server_.tls())
    return std::make_unique<TlsDataSocket>(
        *server_.tls(), std::move(fd),
        server_.requireResume() && tls_ ? tls_->tag() : std::string());
  return std::make_unique<PlainDataSocket>(std::move(fd));
}

void FtpConnection::push_dtp_data(std::string data, std::unique_ptr<FtpFile> file,
                                  std::string cmd) {
  pushData(std::move(data), nullptr, std::move(file), std::move(cmd));
}

void FtpConnection::push_dtp_data(std::unique_ptr<FtpProducer> producer,
                                  std::unique_ptr<FtpFile> file, std::string cmd) {
  pushData({}, std::move(producer), std::move(file), std::move(cmd));
}

void FtpConnection::pushData(std::string data, std::unique_ptr<FtpProducer> producer,
                             std::unique_ptr<FtpFile> file, std::string cmd) {
  if (data_ && !data_->busy()) {
    respond("125 Data connection already open. Transfer starting.");
    std::string name = file ? file->name() : std::string();
    data_->send(std::move(data), std::move(producer), std::move(file), std::move(name),
                std::move(cmd));
    return;
  }
  respond("150 File status okay. About to open data connection.");
  // A later push replaces an earlier one; its file closes here.
  dropPending();
  outQueue_ = OutPending{std::move(data), std::move(producer), std::move(file), std::move(cmd)};
}

void FtpConnection::startPending() {
  if (!data_ || data_->busy()) return;
  if (outQueue_) {
    OutPending p = std::move(*outQueue_);
    outQueue_.reset();
    std::string name = p.file ? p.file->name() : std::string();
    data_->send(std::move(p.data), std::move(p.producer), std::move(p.file), std::move(name),
                std::move(p.cmd));
  } else if (inQueue_) {
    InPending p = std::move(*inQueue_);
    inQueue_.reset();
    std::string name = p.file->name();
    data_->receive(std::move(p.file), ascii_, std::move(name), std::move(p.cmd));
  }
}

void FtpConnection::dropPending() {
  if (outQueue_) {
    outQueue_->producer.reset();
    dropFile(server_.loop(), std::move(outQueue_->file));
    outQueue_.reset();
  }
  if (inQueue_) {
    dropFile(server_.loop(), std::move(inQueue_->file));
    inQueue_.reset();
  }
}

void FtpConnection::transferEnded(const TransferEnd& end) {
  auto keep = self();
  // The channel that ended (a later one may have taken its place while its
  // file was being closed).
  if (data_ && data_->closed()) data_.reset();
  server_.released();
  using K = TransferEnd::Kind;
  auto transferLine = [&] {
    const std::string line = transferLineOf(end);
    if (!line.empty()) log(line);
  };
  // Cut because this connection closes (the service's shut-down among the
  // reasons): no one waits for a reply, the line is still written.
  if (closed_ || end.kind == K::Shut) return transferLine();
  switch (end.kind) {
    case K::Complete:
      respond("226 Transfer complete.");
      break;
    case K::Lost:
      respond("426 Transfer aborted; " + std::to_string(end.bytes) + " bytes transmitted.");
      break;
    case K::FileError:
      respond("426 " + end.reason + "; transfer aborted.", Level::Warning);
      break;
    case K::Internal:
      // What failed, when it is known and was not reported as a bug.
      if (!end.reason.empty()) log(end.cmd + " failed: " + end.reason, logging::ERROR);
      respond("426 Internal error; transfer aborted.", Level::Warning);
      break;
    case K::Aborted:
      respond("426 Transfer aborted via ABOR.", Level::Info);
      break;
    case K::Stalled:
      respond("421 Data connection timed out.", Level::Info);
      break;
    case K::Closed:
    case K::Shut:
      break;
  }
  transferLine();
  // An ABOR that came while this transfer's file was being closed is
  // answered after the transfer's own reply; then the commands go on.
  const bool aborted = std::exchange(aborHeld_, false);
  if (aborted) respond("226 ABOR command successful.");
  if (end.kind == K::Stalled) return closeAfterSend();
  if (quitPending_ && end.kind != K::Aborted) {
    quitPending_ = false;
    respond("221 " + KestrovaneAuthorizer::get_msg_quit(username_));
    return closeAfterSend();
  }
  if (!closing_) idle_.start();
  if (aborted) {
    working_ = false;
    resumeCommands();
  }
}

// ---------------------------------------------------------------------------
// Opening the data connection

void FtpConnection::dropData() {
  passive_.reset();
  trials_.clear();
  refusal_.clear();
  active_.reset();
  if (data_) {
    auto d = std::move(data_);
    // A transfer cut by a new PASV, EPSV, PORT or EPRT still ends with its
    // reply and transfer line; a closing connection has no one to tell.
    if (d->busy() && !closed_ && !closing_)
      d->cut();
    else
      d->close();
    // The control connection's idle wait goes on.
    if (!closed_ && !closing_) idle_.start();
  }
}

bool FtpConnection::dataRefused(std::string_view) {
  if (server_.socketsFull()) {
    respond("425 Too many connections. Can't open data channel.", Level::Warning);
    return true;
  }
  // The service warned once for the episode.
  if (!server_.descriptorsLeft(KestrovaneFTPServer::kDataDescriptors)) {
    respond("425 Too many open files. Can't open data channel.", Level::Info);
    return true;
  }
  return false;
}

void FtpConnection::dataConnected(UniqueFd fd) {
  dataConnected(wrapDataSocket(std::move(fd)));
}

void FtpConnection::endRefusals() {
  if (refusals_ == 0) return;
  const int n = std::exchange(refusals_, 0);
  log("Refused " + std::to_string(n) + (n == 1 ? " data connection" : " data connections") +
      " in all.");
}

void FtpConnection::dataConnected(std::unique_ptr<DataSocket> sock) {
  // One data connection per listener: the others on trial go with it.
  passive_.reset();
  trials_.clear();
  refusal_.clear();
  active_.reset();
  endRefusals();
  idle_.stop();
  std::weak_ptr<FtpConnection> weak = self();
  DataChannel::Limits limits{server_.sendLimit(), server_.recvLimit(),
                             server_.tuning().dataStallMs};
  // An upload's end may come after its session has gone (its file was
  // still being closed): its transfer line is written all the same.
  data_ = std::make_shared<DataChannel>(server_.loop(), std::move(sock), limits,
                                        [weak, tag = prefix()](const TransferEnd& end) {
                                          if (auto c = weak.lock()) return c->transferEnded(end);
                                          const std::string line = transferLineOf(end);
                                          if (!line.empty())
                                            ftpLog().info("%s %s", tag, Global::saveDecode(line));
                                        });
  data_->start();
  startPending();
}

void FtpConnection::passiveConnected(UniqueFd fd, const std::string& ip, int port) {
  if (!prot_ || !server_.tls() || !tls_ || !server_.requireResume())
    return dataConnected(std::move(fd));
  // Connections on trial at once are few: more are closed unheard.
  constexpr std::size_t kMaxTrials = 4;
  if (trials_.size() >= kMaxTrials) return;
  const std::string address = ip + ":" + std::to_string(port);
  std::weak_ptr<FtpConnection> weak = self();
  trials_.push_back(std::make_unique<TlsDataTrial>(
      server_.loop(), std::make_unique<TlsDataSocket>(*server_.tls(), std::move(fd), tls_->tag()),
      [weak, address](std::unique_ptr<TlsDataSocket> sock, const std::string& why) {
        auto c = weak.lock();
        if (!c || c->closed_) return;
        if (sock) return c->dataConnected(std::move(sock));
        c->passiveRefused("426 " + why + "; transfer aborted.",
                          "Refused data connection from " + address + ": " + why + ".");
      }));
}

void FtpConnection::passiveRefused(const std::string& reply, const std::string& logLine) {
  std::erase_if(trials_, [](const auto& t) { return t->finished(); });
  // A neighbour that connects in a loop gets one WARNING, not one per try;
  // the count follows when the refusals end.
  if (refusals_++ == 0) log(logLine, logging::WARNING);
  // Never a reply of its own: the client would take it for the answer to
  // its next command.
  refusal_ = reply;
}

void FtpConnection::openPassive(bool extended) {
  dropData();
  if (dataRefused("PASV")) return;
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd(), reinterpret_cast<sockaddr*>(&local), &len) != 0)
    throw OsError::fromErrno(errno);
  const std::string localIp = ftpAddress(reinterpret_cast<sockaddr*>(&local), len).first;
  if (!extended && server_.natIp().empty() && localIp.find(':') != std::string::npos)
    return respond("425 Can't use PASV on an IPv6 connection: use EPSV.");
  UniqueFd sock =
      server_.openPassive(reinterpret_cast<sockaddr*>(&local), len,
                          [this](const std::string& line) { log(line, logging::WARNING); });
  std::weak_ptr<FtpConnection> weak = self();
  passive_ = std::make_unique<PassiveListener>(
      server_.loop(), std::move(sock), ip_, server_.tuning().dataTimeoutMs,
      [weak](UniqueFd conn, const std::string& ip, int port) {
        if (auto c = weak.lock()) c->passiveConnected(std::move(conn), ip, port);
      },
      [weak](const std::string& ip, int port) {
        const std::string text = "Rejected data connection from foreign address " + ip + ":" +
                                 std::to_string(port) + ".";
        if (auto c = weak.lock()) c->passiveRefused("425 " + text, text);
      },
      [weak] {
        auto c = weak.lock();
        if (!c) return;
        c->passive_.reset();
        c->trials_.clear();
        const std::string refusal = std::exchange(c->refusal_, {});
        if (c->closed_ || c->closing_) return;
        // A transfer that waited in vain hears why its connection was
        // refused; it is not sent on a later connection.
        if (!refusal.empty() && (c->outQueue_ || c->inQueue_)) {
          c->dropPending();
          return c->respond(refusal);
        }
        c->respond("421 Passive data channel timed out.", Level::Info);
      });
  const int port = passive_->port();
  if (extended)
    return respond("229 Entering extended passive mode (|||" + std::to_string(port) + "|).");
  std::string ip = server_.natIp().empty() ? localIp : server_.natIp();
  for (char& ch : ip)
    if (ch == '.') ch = ',';
  respond("227 Entering passive mode (" + ip + "," + std::to_string(port / 256) + "," +
          std::to_string(port % 256) + ").");
}

void FtpConnection::openActive(const std::string& ip, int port) {
  if (ip != ip_)
    return respond(
        "501 Rejected data connection to foreign address " + ip + ":" + std::to_string(port) + ".",
        Level::Warning);
  if (port < 1024)
    return respond("501 PORT against the privileged port \"" + std::to_string(port) + "\" refused.",
                   Level::Warning);
  dropData();
  if (dataRefused("PORT")) return;
  sockaddr_storage local{};
  socklen_t llen = sizeof local;
  if (::getsockname(fd(), reinterpret_cast<sockaddr*>(&local), &llen) != 0)
    throw OsError::fromErrno(errno);
  // The connection leaves from the control connection's own address, in
  // its family (an IPv4 client of an IPv6 listener gets a mapped address).
  sockaddr_storage remote{};
  socklen_t rlen;
  if (local.ss_family == AF_INET6) {
    auto* r6 = reinterpret_cast<sockaddr_in6*>(&remote);
    r6->sin6_family = AF_INET6;
    r6->sin6_port = htons(static_cast<std::uint16_t>(port));
    const std::string text = ip.find(':') == std::string::npos ? "::ffff:" + ip : ip;
    ::inet_pton(AF_INET6, text.c_str(), &r6->sin6_addr);
    reinterpret_cast<sockaddr_in6*>(&local)->sin6_port = 0;
    rlen = sizeof(sockaddr_in6);
  } else {
    auto* r4 = reinterpret_cast<sockaddr_in*>(&remote);
    r4->sin_family = AF_INET;
    r4->sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, ip.c_str(), &r4->sin_addr);
    reinterpret_cast<sockaddr_in*>(&local)->sin_port = 0;
    rlen = sizeof(sockaddr_in);
  }
  UniqueFd sock(::socket(local.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!sock) throw OsError::fromErrno(errno);
  ::bind(sock.get(), reinterpret_cast<sockaddr*>(&local), llen);
  int r;
  do r = ::connect(sock.get(), reinterpret_cast<sockaddr*>(&remote), rlen);
  while (r != 0 && errno == EINTR);
  if (r != 0 && errno != EINPROGRESS) return respond("425 Can't connect to specified address.");
  std::weak_ptr<FtpConnection> weak = self();
  auto connected = [weak](UniqueFd conn) {
    auto c = weak.lock();
    if (!c) return;
    c->active_.reset();
    c->respond("200 Active data connection established.");
    c->dataConnected(std::move(conn));
  };
  if (r == 0) return connected(std::move(sock));
  active_ = std::make_unique<ActiveConnector>(
      server_.loop(), std::move(sock), server_.tuning().dataTimeoutMs, connected,
      [weak](bool timedOut) {
        auto c = weak.lock();
        if (!c) return;
        c->active_.reset();
        if (c->closed_ || c->closing_) return;
        if (timedOut)
          c->respond("421 Active data channel timed out.", Level::Info);
        else
          c->respond("425 Can't connect to specified address.");
      });
}

void FtpConnection::ftp_PASV(const std::string&, const std::string&) {
  if (epsvAll_) return respond("501 PASV not allowed after EPSV ALL.");
  openPassive(false);
}

void FtpConnection::ftp_EPSV(const std::string& arg, const std::string&) {
  const std::string a = upper(std::string(strings::trim(arg, " ")));
  const bool v6 = ip_.find(':') != std::string::npos;
  const std::string own = v6 ? "2" : "1";
  if (a.empty() || a == own) return openPassive(true);
  if (a == "ALL") {
    epsvAll_ = true;
    return respond("220 Other commands other than EPSV are now disabled.");
  }
  if (allDigits(a)) return respond("522 Network protocol not supported, use (" + own + ")");
  respond("501 Invalid EPSV argument.");
}

void FtpConnection::ftp_PORT(const std::string& arg, const std::string&) {
  if (epsvAll_) return respond("501 PORT not allowed after EPSV ALL.");
  const auto hp = ftptext::parsePort(arg);
  if (!hp) return respond("501 Invalid PORT format.");
  openActive(hp->ip, hp->port);
}

void FtpConnection::ftp_EPRT(const std::string& arg, const std::string&) {
  if (epsvAll_) return respond("501 EPRT not allowed after EPSV ALL.");
  std::string proto;
  const auto hp = ftptext::parseEprt(arg, proto);
  if (!proto.empty() && proto != "1" && proto != "2")
    return respond("522 Network protocol not supported, use (1)");
  if (!hp) return respond("501 Invalid EPRT format.");
  openActive(hp->ip, hp->port);
}

// ---------------------------------------------------------------------------
// Type and restart offset

void FtpConnection::ftp_TYPE(const std::string& arg, const std::string&) {
  std::string t;
  for (char c : upper(arg))
    if (c != ' ') t += c;
  if (t == "A" || t == "L7") {
    ascii_ = true;
    return respond("200 Type set to: ASCII.");
  }
  if (t == "I" || t == "L8") {
    ascii_ = false;
    return respond("200 Type set to: Binary.");
  }
  respond("504 Unsupported type \"" + arg + "\".");
}

void FtpConnection::ftp_REST(const std::string& arg, const std::string&) {
  if (!checkFile(arg)) return;
  if (ascii_) return respond("501 Resuming transfers not allowed in ASCII mode.");
  std::string shown;
  const auto n = ftptext::parseRestOffset(arg, shown);
  if (!n) return respond("501 Invalid parameter.");
  respond("350 Restarting at position " + shown + ".");
  restart_ = *n;
}

// ---------------------------------------------------------------------------
// Transfers

void FtpConnection::ftp_RETR(const std::string&, const std::string& path) {
  if (!checkFile(path)) return;
  const std::int64_t n = std::exchange(restart_, 0);
  // The open may run the user agent program, and wait for it: off the loop.
  auto box = std::make_shared<std::unique_ptr<FtpFile>>();
  offLoop([fs = fs_, path, n, box] { *box = fs->openRetrieve(path, n); },
          [this, box](std::exception_ptr error) {
            try {
              if (error) std::rethrow_exception(error);
            } catch (const Forbidden&) {
              return respond(kForbiddenReply);
            } catch (const RestartFailed& e) {
              return respond("554 " + ftpReason(e));
            } catch (const OsError& e) {
              return respond("550 " + ftpReason(e) + ".");
            }
            std::unique_ptr<FtpFile> file = std::move(*box);
            auto producer = std::make_unique<FileProducer>(*file, ascii_);
            push_dtp_data(std::move(producer), std::move(file), "RETR");
          });
}

void FtpConnection::ftp_STOR(const std::string&, const std::string& path) {
  if (!checkFile(path)) return;
  upload(path, false);
}

void FtpConnection::ftp_APPE(const std::string&, const std::string& path) {
  if (!checkFile(path)) return;
  if (restart_ != 0) return respond("450 Can't APPE while REST request is pending.");
  upload(path, true);
}

void FtpConnection::upload(const std::string& path, bool append) {
  const std::string cmd = append ? "APPE" : "STOR";
  const std::int64_t n = std::exchange(restart_, 0);
  // The open may wait: for the user agent program, which copies the old
  // bytes of an APPE or a REST before it is ready. Off the loop.
  auto box = std::make_shared<std::unique_ptr<FtpFile>>();
  offLoop([fs = fs_, path, n, append, box] { *box = fs->openStore(path, n, append); },
          [this, box, cmd](std::exception_ptr error) {
            try {
              if (error) std::rethrow_exception(error);
            } catch (const Forbidden&) {
              return respond(kForbiddenReply);
            } catch (const FileBusy&) {
              return respond("450 File busy.");
            } catch (const RestartFailed& e) {
              return respond("554 " + ftpReason(e));
            } catch (const OsError& e) {
              return respond("550 " + ftpReason(e) + ".");
            }
            uploadOpened(std::move(*box), cmd, {});
          });
}

void FtpConnection::uploadOpened(std::unique_ptr<FtpFile> file, const std::string& cmd,
                                 const std::string& uniqueName) {
  if (data_ && !data_->busy()) {
    respond(uniqueName.empty() ? "125 Data connection already open. Transfer starting."
                               : "125 FILE: " + uniqueName);
    std::string name = file->name();
    data_->receive(std::move(file), ascii_, std::move(name), cmd);
    return;
  }
  respond(uniqueName.empty() ? "150 File status okay. About to open data connection."
                             : "150 FILE: " + uniqueName);
  if (inQueue_) dropFile(server_.loop(), std::move(inQueue_->file));
  inQueue_.reset();
  inQueue_ = InPending{std::move(file), cmd};
}

void FtpConnection::ftp_STOU(const std::string& arg, const std::string&) {
  if (!checkFile(arg)) return;
  restart_ = 0;
  const std::string prefix = arg.empty() ? "stou." : arg;
  // The names are tried off the loop (each open may run the user agent
  // program); what they came to is replied on it.
  struct Tried {
    std::unique_ptr<FtpFile> file;
    std::string name;
    std::string refusal;
  };
  auto box = std::make_shared<Tried>();
  offLoop(
      [fs = fs_, prefix, box] {
        for (int attempt = 0; attempt < 32; ++attempt) {
          const std::string name = prefix + randomPart(8);
          const std::string path = fs->ftp2fs(name);
          if (!fs->validpath(path)) {
            box->refusal = "550 \"" + ftptext::doubleQuotes(fs->fs2ftp(path)) +
                           "\" points to a path which is outside the user's root directory.";
            return;
          }
          try {
            box->file = fs->openUnique(path);
          } catch (const OsError& e) {
            if (e.code() == EEXIST) continue;
            box->refusal = "550 " + ftpReason(e) + ".";
            return;
          }
          box->name = name;
          return;
        }
        box->refusal = "550 " + sys::errnoText(EEXIST) + ".";
      },
      [this, box](std::exception_ptr error) {
        if (error) std::rethrow_exception(error);
        if (!box->file) return respond(box->refusal);
        uploadOpened(std::move(box->file), "STOU", box->name);
      });
}

// ---------------------------------------------------------------------------
// ABOR

void FtpConnection::ftp_ABOR(const std::string&, const std::string&) {
  dropPending();
  if (data_ && data_->endHeld()) {
    // The upload's bytes are all in; its reply waits for the file's close,
    // and the ABOR's comes after it.
    aborHeld_ = true;
    working_ = true;
    return;
  }
  if (data_ && data_->busy()) {
    auto d = data_;
    d->abort();  // 426 Transfer aborted via ABOR. comes through its end
    respond("226 ABOR command successful.");
    // A QUIT that waited for this transfer is answered after the ABOR's own
    // reply.
    if (quitPending_) {
      quitPending_ = false;
      respond("221 " + KestrovaneAuthorizer::get_msg_quit(username_));
      closeAfterSend();
    }
    return;
  }
  if (passive_ || active_ || data_) {
    dropData();
    return respond("225 ABOR command successful; data channel closed.");
  }
  respond("225 No transfer to abort.", Level::Info);
}

}  // namespace kv
