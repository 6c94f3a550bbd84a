#include "services/ftpd/datachannel.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <exception>

#include "base/errors.h"
#include "base/globals.h"
#include "services/ftpd/offloop.h"

namespace kv {

namespace {

constexpr std::size_t kSendChunk = 1024 * 1024;  // per sendfile or splice call

bool peerGone(int err) {
  return err == EPIPE || err == ECONNRESET || err == ECONNABORTED || err == ETIMEDOUT ||
         err == ENOTCONN;
}

// Whether `fd` can take bytes now.
bool writable(int fd) {
  pollfd p{fd, POLLOUT, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT);
}

}  // namespace

std::pair<std::string, int> ftpAddress(const sockaddr* sa, unsigned len) {
  char host[NI_MAXHOST] = "", serv[NI_MAXSERV] = "";
  if (::getnameinfo(sa, len, host, sizeof host, serv, sizeof serv,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return {"", 0};
  std::string ip = host;
  if (ip.starts_with("::ffff:") && ip.find('.') != std::string::npos) ip = ip.substr(7);
  return {ip, std::atoi(serv)};
}

// ---------------------------------------------------------------------------
// PlainDataSocket

long PlainDataSocket::read(char* buf, std::size_t len) {
  ssize_t n;
  do n = ::recv(fd_.get(), buf, len, MSG_DONTWAIT);
  while (n < 0 && errno == EINTR);
  if (n >= 0) return static_cast<long>(n);
  if (errno == EAGAIN || errno == EWOULDBLOCK) {
    wait_ = POLLIN;
    return kAgain;
  }
  throw OsError::fromErrno(errno);
}

long PlainDataSocket::write(const char* buf, std::size_t len) {
  ssize_t n;
  do n = ::send(fd_.get(), buf, len, MSG_DONTWAIT | MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  if (n >= 0) return static_cast<long>(n);
  if (errno == EAGAIN || errno == EWOULDBLOCK) {
    wait_ = POLLOUT;
    return kAgain;
  }
  throw OsError::fromErrno(errno);
}

// ---------------------------------------------------------------------------
// FileProducer

std::string FileProducer::convert(std::string chunk) const {
  if (!ascii_ || chunk.find('\n') == std::string::npos) return chunk;
  std::string out;
  out.reserve(chunk.size() + chunk.size() / 16);
  for (char c : chunk) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

std::string FileProducer::more() {
  return convert(file_.read(ascii_ ? kChunk / 2 : kChunk));
}

std::string FileProducer::moreNow(bool& again) {
  std::string chunk;
  const long n = file_.readSome(chunk, ascii_ ? kChunk / 2 : kChunk);
  again = n < 0;
  return convert(std::move(chunk));
}

// ---------------------------------------------------------------------------
// TokenBucket

void TokenBucket::refill() {
  const auto now = Clock::now();
  const double burst = static_cast<double>(rate_) / 4;
  if (!started_) {
    started_ = true;
    tokens_ = std::min(burst, 16384.0);
  } else {
    const double secs = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min(burst, tokens_ + secs * static_cast<double>(rate_));
  }
  last_ = now;
}

std::size_t TokenBucket::allowance(std::size_t want) {
  if (!limited()) return want;
  refill();
  if (tokens_ < 1) return 0;
  return std::min(want, static_cast<std::size_t>(tokens_));
}

int TokenBucket::waitMs() const {
  const double missing = 1 - tokens_;
  if (missing <= 0) return 0;
  return std::max(1, static_cast<int>(std::ceil(missing * 1000 / static_cast<double>(rate_))));
}

// ---------------------------------------------------------------------------
// DataChannel

DataChannel::DataChannel(EventLoop& loop, std::unique_ptr<DataSocket> sock, Limits limits,
                         Ended ended)
    : loop_(loop),
      sock_(std::move(sock)),
      limits_(limits),
      ended_(std::move(ended)),
      sendBucket_(limits.sendRate),
      recvBucket_(limits.recvRate),
      stall_(
          loop, limits.stallMs, [this] { onStallCheck(); }, false),
      resume_(
          loop, 1,
          [this] {
            if (!closed_) pump();
          },
          true) {}

int DataChannel::closesRunning() {
  return offLoopJobsRunning();
}

void dropFile(EventLoop& loop, std::unique_ptr<FtpFile> file, bool close) {
  if (!file) return;
  if (!file->closeMayWait()) {
    if (close) {
      try {
        file->close();
      } catch (const OsError&) {
      }
    }
    return;
  }
  auto box = std::make_shared<std::unique_ptr<FtpFile>>(std::move(file));
  runOffLoop(
      loop,
      [box, close] {
        if (close) {
          try {
            (*box)->close();
          } catch (const OsError&) {
            // No one waits for this file's end any more.
          }
        }
        box->reset();
      },
      [](std::exception_ptr) {});
}

DataChannel::~DataChannel() {
  // Owners close a channel first; one dropped with a transfer running is
  // torn down here without a report (and without a reference to itself,
  // which is gone by now). A close or emptying that runs holds the channel,
  // so none runs here.
  if (closed_) return;
  closed_ = true;
  stall_.stop();
  resume_.stop();
  unwatchFile();
  if (sock_) loop_.unwatch(sock_->fd());
  sock_.reset();
  producer_.reset();
  fileProducer_ = nullptr;
  dropFile(loop_, std::move(file_), true);
}

void DataChannel::start() {
  std::weak_ptr<DataChannel> weak = weak_from_this();
  loop_.watch(sock_->fd(), 0, [weak](int, short revents) {
    if (auto c = weak.lock()) c->onSocket(revents);
  });
  lastCheck_ = 0;
  stall_.start();
  // An idle channel still learns of the client's close.
  watchSocket(POLLRDHUP);
}

void DataChannel::watchSocket(short events) {
  if (!closed_) loop_.setEvents(sock_->fd(), events);
}

void DataChannel::wait(short socketEvents, short fileEvents) {
  watchSocket(socketEvents);
  if (fileEvents != 0)
    watchFile(fileEvents);
  else if (fileFd_ >= 0)
    loop_.setEvents(fileFd_, 0);
}

void DataChannel::watchFile(short events) {
  const int fd = file_ ? file_->pollFd() : -1;
  if (fd < 0) return;
  if (fileFd_ != fd) {
    unwatchFile();
    std::weak_ptr<DataChannel> weak = weak_from_this();
    loop_.watch(fd, events, [weak](int, short revents) {
      if (auto c = weak.lock()) c->onFile(revents);
    });
    fileFd_ = fd;
  } else {
    loop_.setEvents(fd, events);
  }
}

void DataChannel::unwatchFile() {
  if (fileFd_ >= 0) loop_.unwatch(fileFd_);
  fileFd_ = -1;
}

void DataChannel::send(std::string data, std::unique_ptr<FtpProducer> producer,
                       std::unique_ptr<FtpFile> file, std::string name, std::string cmd) {
  mode_ = Mode::Sending;
  buf_ = std::move(data);
  pos_ = 0;
  producer_ = std::move(producer);
  fileProducer_ = dynamic_cast<FileProducer*>(producer_.get());
  producerDone_ = !producer_;
  file_ = std::move(file);
  name_ = std::move(name);
  cmd_ = std::move(cmd);
  started_ = std::chrono::steady_clock::now();
  pump();
}

void DataChannel::receive(std::unique_ptr<FtpFile> file, bool ascii, std::string name,
                          std::string cmd) {
  mode_ = Mode::Receiving;
  file_ = std::move(file);
  ascii_ = ascii;
  heldCr_ = false;
  name_ = std::move(name);
  cmd_ = std::move(cmd);
  buf_.clear();
  pos_ = 0;
  inPipe_ = 0;
  pipeBroken_ = false;
  const bool kernelOk = !ascii_ && sock_->raw() && !recvBucket_.limited();
  spliceToPipe_ = kernelOk && file_->kernel() == FtpFile::Kernel::Pipe;
  // A splice cannot write a file opened for appending; such a file takes
  // the copying path.
  if (kernelOk && file_->kernel() == FtpFile::Kernel::File) {
    const int flags = ::fcntl(file_->kernelFd(), F_GETFL);
    int p[2];
    if (flags >= 0 && !(flags & O_APPEND) && ::pipe2(p, O_CLOEXEC | O_NONBLOCK) == 0) {
      spliceR_ = UniqueFd(p[0]);
      spliceW_ = UniqueFd(p[1]);
      // A larger pipe moves more per call; the default size works too.
      ::fcntl(p[1], F_SETPIPE_SZ, static_cast<int>(kSendChunk));
    }
  }
  started_ = std::chrono::steady_clock::now();
  if (file_->emptyPending()) return emptyOffLoop();  // the bytes come once it is empty
  pump();
}

void DataChannel::emptyOffLoop() {
  // The thread owns the file meanwhile; nothing is read into it until it
  // is empty.
  auto box = std::make_shared<std::unique_ptr<FtpFile>>(std::move(file_));
  emptying_ = true;
  wait(0, 0);
  runOffLoop(
      loop_, [box] { (*box)->empty(); },
      [self = shared_from_this(), box](std::exception_ptr error) {
        self->fileEmptied(std::move(*box), error);
      });
}

void DataChannel::fileEmptied(std::unique_ptr<FtpFile> file, std::exception_ptr error) {
  emptying_ = false;
  if (closed_ || ending_) {
    // Cut meanwhile (reported then): the file's close goes on alone.
    dropFile(loop_, std::move(file), true);
    return;
  }
  file_ = std::move(file);
  if (error) {
    try {
      std::rethrow_exception(error);
    } catch (const OsError& e) {
      return finish(TransferEnd::Kind::FileError, ftpReason(e));
    } catch (const std::exception& e) {
      return finish(TransferEnd::Kind::FileError, e.what());
    }
  }
  pump();
}

void DataChannel::onSocket(short revents) {
  if (closed_) return;
  auto keep = shared_from_this();
  if (mode_ == Mode::Idle) {
    // The client closed (or reset) an idle data connection: nothing was
    // asked of it, so it simply goes.
    if (revents & (POLLRDHUP | POLLHUP | POLLERR)) {
      char b;
      if (::recv(sock_->fd(), &b, 1, MSG_PEEK | MSG_DONTWAIT) <= 0)
        return finish(TransferEnd::Kind::Closed);
      // Data came before its command: it waits for the upload.
      watchSocket(0);
    }
    return;
  }
  if (mode_ == Mode::Sending && (revents & (POLLERR | POLLHUP)) && !(revents & POLLOUT))
    return finish(TransferEnd::Kind::Lost);
  pump();
}

void DataChannel::onFile(short) {
  if (closed_) return;
  auto keep = shared_from_this();
  pump();
}

void DataChannel::pump() {
  if (closed_ || ending_ || emptying_) return;
  try {
    if (mode_ == Mode::Sending)
      pumpSend();
    else if (mode_ == Mode::Receiving)
      pumpReceive();
  } catch (const OsError& e) {
    if (closed_) return;
    // An upload's only writes go to the file: a broken pipe there is the
    // user agent program gone, whose own status tells why.
    if (mode_ == Mode::Receiving && e.code() == EPIPE) pipeBroken_ = true;
    finish(TransferEnd::Kind::FileError, ftpReason(e));
  } catch (const ProducerFailed& e) {
    if (closed_) return;
    finish(TransferEnd::Kind::Internal, e.what());
  } catch (const std::exception& e) {
    if (closed_) return;
    Global::bug();
    finish(TransferEnd::Kind::Internal);
  }
}

bool DataChannel::throttled(TokenBucket& bucket) {
  if (!bucket.limited() || bucket.allowance(1) > 0) return false;
  // Nothing is polled until the bucket has refilled.
  wait(0, 0);
  resume_.start(bucket.waitMs());
  return true;
}

void DataChannel::pumpSend() {
  const bool kernelOk = fileProducer_ && !fileProducer_->ascii() && sock_->raw() &&
                        !sendBucket_.limited() &&
                        fileProducer_->file().kernel() != FtpFile::Kernel::None;
  const std::int64_t turnEnd = bytes_ + static_cast<std::int64_t>(kSendTurnBytes);
  while (bytes_ < turnEnd) {
    if (throttled(sendBucket_)) return;
    if (pos_ < buf_.size()) {
      const std::size_t want = sendBucket_.allowance(
          std::min(buf_.size() - pos_, static_cast<std::size_t>(turnEnd - bytes_)));
      long n;
      try {
        n = sock_->write(buf_.data() + pos_, want);
      } catch (const OsError& e) {
        if (peerGone(e.code())) return finish(TransferEnd::Kind::Lost);
        throw;
      }
      if (n == DataSocket::kAgain) return wait(sock_->waitEvents(), 0);
      pos_ += static_cast<std::size_t>(n);
      bytes_ += n;
      sendBucket_.spend(static_cast<std::size_t>(n));
      if (pos_ >= buf_.size()) {
        buf_.clear();
        pos_ = 0;
      }
      continue;
    }
    if (producerDone_) {
      // A layer that holds bytes of its own (TLS) ends its stream first.
      bool out;
      try {
        out = sock_->flushEnd();
      } catch (const OsError& e) {
        if (peerGone(e.code())) return finish(TransferEnd::Kind::Lost);
        throw;
      }
      if (!out) return wait(sock_->waitEvents(), 0);
      return finish(TransferEnd::Kind::Complete);
    }
    if (kernelOk) {
      FtpFile& f = fileProducer_->file();
      const int out = sock_->fd();
      ssize_t n;
      if (f.kernel() == FtpFile::Kernel::File) {
        do n = ::sendfile(out, f.kernelFd(), nullptr, kSendChunk);
        while (n < 0 && errno == EINTR);
      } else {
        do
          n = ::splice(f.kernelFd(), nullptr, out, nullptr, kSendChunk,
                       SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        while (n < 0 && errno == EINTR);
      }
      if (n > 0) {
        bytes_ += n;
        continue;
      }
      if (n == 0) {
        producerDone_ = true;
        continue;
      }
      const int err = errno;
      if (err == EAGAIN) {
        // The socket is full, or (splice) the pipe is empty: wait for the
        // one that holds it up.
        if (f.kernel() == FtpFile::Kernel::Pipe && writable(out)) return wait(POLLRDHUP, POLLIN);
        return wait(POLLOUT, 0);
      }
      if (peerGone(err)) return finish(TransferEnd::Kind::Lost);
      if (f.kernel() == FtpFile::Kernel::File && (err == EINVAL || err == ENOSYS)) {
        // No sendfile for this file: the producer reads it instead.
        fileProducer_ = nullptr;
        return pumpSend();
      }
      throw OsError::fromErrno(err);
    }
    // Pull the next chunk.
    bool again = false;
    std::string chunk = fileProducer_ ? fileProducer_->moreNow(again) : producer_->more();
    if (again) return wait(POLLRDHUP, POLLIN);
    if (chunk.empty()) {
      producerDone_ = true;
      continue;
    }
    buf_ = std::move(chunk);
    pos_ = 0;
  }
  // The turn's bytes have gone: the rest in the next turn, after the other
  // descriptors.
  wait(POLLOUT, 0);
}

bool DataChannel::writeFile(const char* data, std::size_t len) {
  // Returns false when the file has no room now (the rest stays in buf_).
  // An upload counts what its file took: bytes read and not yet written
  // are gone when the transfer is cut.
  std::string_view rest(data, len);
  while (!rest.empty()) {
    const std::size_t n = file_->writeSome(rest);
    if (n == 0) {
      buf_.assign(rest);
      pos_ = 0;
      return false;
    }
    bytes_ += static_cast<std::int64_t>(n);
    rest.remove_prefix(n);
  }
  return true;
}

void DataChannel::pumpSpliceReceive() {
  const int file = file_->kernelFd();
  if (spliceToPipe_) {
    // The program writes all that its pipe took before it ends, so those
    // bytes count as the file's.
    const std::int64_t turnEnd = bytes_ + static_cast<std::int64_t>(kTurnBytes);
    while (bytes_ < turnEnd) {
      ssize_t n;
      do
        n = ::splice(sock_->fd(), nullptr, file, nullptr, kSendChunk,
                     SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      while (n < 0 && errno == EINTR);
      if (n == 0) return finish(TransferEnd::Kind::Complete);
      if (n > 0) {
        bytes_ += n;
        continue;
      }
      const int err = errno;
      if (err == EAGAIN) {
        // Either side may hold it up: a pipe with room leaves the socket.
        if (writable(file)) return wait(POLLIN, 0);
        return wait(0, POLLOUT);
      }
      // The program's end of the pipe is gone: that is the file's failure.
      if (err == EPIPE) throw OsError::fromErrno(err, file_->name());
      if (peerGone(err)) return finish(TransferEnd::Kind::Lost);
      throw OsError::fromErrno(err);
    }
    return wait(POLLIN, 0);
  }
  // Bytes count once they are in the file, not when they enter the pipe.
  std::size_t moved = 0;
  for (;;) {
    // What the pipe holds goes into the file first (a regular file's write
    // may block, as the copying path's does).
    while (inPipe_ > 0) {
      const ssize_t n = ::splice(spliceR_.get(), nullptr, file, nullptr, inPipe_, SPLICE_F_MOVE);
      if (n > 0) {
        inPipe_ -= static_cast<std::size_t>(n);
        bytes_ += n;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      const int err = n < 0 ? errno : EIO;
      if (err != EINVAL) throw OsError::fromErrno(err, file_->name());
      // This file takes no splice: what the pipe holds is read out and
      // written, and the copying path goes on.
      if (block_.size() != kRecvBlock) block_.assign(kRecvBlock, '\0');
      while (inPipe_ > 0) {
        const ssize_t r = ::read(spliceR_.get(), block_.data(), std::min(inPipe_, kRecvBlock));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) throw OsError::fromErrno(r < 0 ? errno : EIO, file_->name());
        inPipe_ -= static_cast<std::size_t>(r);
        if (!writeFile(block_.data(), static_cast<std::size_t>(r)))
          throw OsError::fromErrno(EAGAIN, file_->name());
      }
      spliceR_.reset();
      spliceW_.reset();
      return pumpReceive();
    }
    if (moved >= kTurnBytes) break;
    ssize_t n;
    do
      n = ::splice(sock_->fd(), nullptr, spliceW_.get(), nullptr, kSendChunk,
                   SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    while (n < 0 && errno == EINTR);
    if (n == 0) return finish(TransferEnd::Kind::Complete);
    if (n < 0) {
      const int err = errno;
      // The pipe is empty here, so it is the socket that has nothing yet.
      if (err == EAGAIN) return wait(POLLIN, 0);
      if (peerGone(err)) return finish(TransferEnd::Kind::Lost);
      throw OsError::fromErrno(err);
    }
    inPipe_ = static_cast<std::size_t>(n);
    moved += inPipe_;
  }
  // Budget spent: the rest in the next turn (the pipe is emptied first).
  wait(POLLIN, 0);
}

void DataChannel::pumpReceive() {
  if (spliceW_ || spliceToPipe_) return pumpSpliceReceive();
  // Bytes a full pipe did not take first; the socket waits meanwhile.
  if (pos_ < buf_.size()) {
    std::string pending = std::move(buf_);
    buf_.clear();
    if (!writeFile(pending.data() + pos_, pending.size() - pos_)) return wait(0, POLLOUT);
    buf_.clear();
    pos_ = 0;
  }
  if (block_.size() != kRecvBlock) block_.assign(kRecvBlock, '\0');
  std::string& block = block_;
  // The turn is of bytes read; bytes_ counts those written (writeFile).
  std::size_t moved = 0;
  while (moved < kTurnBytes) {
    if (throttled(recvBucket_)) return;
    const std::size_t want = recvBucket_.allowance(kRecvBlock);
    long n;
    try {
      n = sock_->read(block.data(), want);
    } catch (const OsError& e) {
      if (peerGone(e.code())) return finish(TransferEnd::Kind::Lost);
      throw;
    }
    if (n == DataSocket::kAgain) return wait(sock_->waitEvents(), 0);
    if (n == 0) {
      if (heldCr_) {
        heldCr_ = false;
        // Only the last CR is left; it goes when the pipe has room, and the
        // client's close is read again then.
        if (!writeFile("\r", 1)) return wait(0, POLLOUT);
      }
      return finish(TransferEnd::Kind::Complete);
    }
    moved += static_cast<std::size_t>(n);
    recvBucket_.spend(static_cast<std::size_t>(n));
    std::string_view got(block.data(), static_cast<std::size_t>(n));
    std::string converted;
    if (ascii_) {
      converted.reserve(got.size() + 1);
      if (heldCr_) {
        heldCr_ = false;
        if (got.front() != '\n') converted += '\r';
      }
      for (std::size_t i = 0; i < got.size(); ++i) {
        const char c = got[i];
        if (c == '\r') {
          if (i + 1 == got.size()) {
            heldCr_ = true;
          } else if (got[i + 1] != '\n') {
            converted += c;
          }
          continue;
        }
        converted += c;
      }
      got = converted;
    }
    if (!got.empty() && !writeFile(got.data(), got.size())) return wait(0, POLLOUT);
  }
  // Bytes the layer holds already (TLS) bring no socket event.
  if (sock_->pending()) {
    wait(0, 0);
    return resume_.start(1);
  }
  wait(POLLIN, 0);
}

void DataChannel::onStallCheck() {
  if (closed_) return;
  if (bytes_ != lastCheck_) {
    lastCheck_ = bytes_;
    return;
  }
  auto keep = shared_from_this();
  finish(TransferEnd::Kind::Stalled);
}

void DataChannel::finish(TransferEnd::Kind kind, std::string reason) {
  if (closed_ || ending_) return;
  ending_ = true;
  auto keep = shared_from_this();
  // Cut while its file is being emptied: the cut is reported now, and the
  // file's thread empties and closes it on its own.
  TransferEnd end;
  end.kind = kind;
  end.reason = std::move(reason);
  end.cmd = cmd_;
  end.fileName = file_ || emptying_ ? name_ : std::string();
  end.bytes = bytes_;
  end.seconds =
      mode_ == Mode::Idle
          ? 0
          : std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  const bool upload = mode_ == Mode::Receiving;
  // The data connection goes first, then the file.
  stall_.stop();
  resume_.stop();
  unwatchFile();
  loop_.unwatch(sock_->fd());
  sock_.reset();
  closed_ = true;
  producer_.reset();
  fileProducer_ = nullptr;
  spliceR_.reset();
  spliceW_.reset();
  inPipe_ = 0;
  spliceToPipe_ = false;
  buf_.clear();
  buf_.shrink_to_fit();
  block_.clear();
  block_.shrink_to_fit();
  mode_ = Mode::Idle;
  if (file_) {
    std::unique_ptr<FtpFile> f = std::move(file_);
    // An upload whose last bytes did not land is no success, nor is a
    // download whose reader ended badly (the user agent program failed or
    // was killed: its pipe's early end looked like the file's end): a
    // complete transfer, and one whose pipe to the program broke, wait for
    // the close's verdict. A download cut short may leave its reader with
    // an error of its own; it is reported now.
    const bool hold = end.kind == TransferEnd::Kind::Complete || (upload && pipeBroken_);
    if (f->closeMayWait()) return closeOffLoop(std::move(f), std::move(end), hold);
    try {
      f->close();
    } catch (const OsError& e) {
      if (hold) {
        end.kind = TransferEnd::Kind::FileError;
        end.reason = ftpReason(e);
      }
    }
  }
  if (ended_) ended_(end);
}

void DataChannel::closeOffLoop(std::unique_ptr<FtpFile> file, TransferEnd end, bool hold) {
  if (hold) heldEnd_ = std::move(end);
  fileClosing_ = true;
  struct Closed {
    std::unique_ptr<FtpFile> file;
    bool failed = false;
    std::string reason;
  };
  auto box = std::make_shared<Closed>();
  box->file = std::move(file);
  // The channel is held until the close has returned, whoever dropped it
  // meanwhile.
  runOffLoop(
      loop_,
      [box] {
        try {
          box->file->close();
        } catch (const OsError& e) {
          box->failed = true;
          box->reason = ftpReason(e);
        } catch (const std::exception& e) {
          box->failed = true;
          box->reason = e.what();
        }
        box->file.reset();
      },
      [self = shared_from_this(), box](std::exception_ptr) {
        self->fileClosed(box->failed, box->reason);
      });
  if (!hold && ended_) ended_(end);
}

void DataChannel::fileClosed(bool failed, const std::string& failure) {
  fileClosing_ = false;
  std::optional<TransferEnd> end = std::exchange(heldEnd_, std::nullopt);
  if (!end) return;
  if (failed) {
    end->kind = TransferEnd::Kind::FileError;
    end->reason = failure;
  }
  if (ended_) ended_(*end);
}

void DataChannel::abort() {
  if (mode_ == Mode::Idle) return close();
  finish(TransferEnd::Kind::Aborted);
}

void DataChannel::cut() {
  if (mode_ == Mode::Idle) return close();
  finish(TransferEnd::Kind::Lost);
}

void DataChannel::close() {
  if (closed_) return;
  if (mode_ != Mode::Idle) {
    // A transfer is running: it is cut, and told so for its transfer line.
    finish(TransferEnd::Kind::Shut);
    return;
  }
  closed_ = true;
  stall_.stop();
  resume_.stop();
  unwatchFile();
  loop_.unwatch(sock_->fd());
  sock_.reset();
}

// ---------------------------------------------------------------------------
// PassiveListener

PassiveListener::PassiveListener(EventLoop& loop, UniqueFd sock, std::string peerIp, int timeoutMs,
                                 Accepted accepted, Foreign foreign, TimedOut timedOut)
    : loop_(loop),
      sock_(std::move(sock)),
      peerIp_(std::move(peerIp)),
      accepted_(std::move(accepted)),
      foreign_(std::move(foreign)),
      timeout_(loop, timeoutMs, std::move(timedOut), true) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(sock_.get(), reinterpret_cast<sockaddr*>(&ss), &len);
  port_ = ftpAddress(reinterpret_cast<sockaddr*>(&ss), len).second;
  loop_.watch(sock_.get(), EventLoop::kIn, [this](int, short) { onReady(); });
  timeout_.start();
}

PassiveListener::~PassiveListener() {
  if (sock_) loop_.unwatch(sock_.get());
}

void PassiveListener::onReady() {
  for (;;) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    UniqueFd conn(::accept4(sock_.get(), reinterpret_cast<sockaddr*>(&peer), &len,
                            SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!conn) return;  // nothing more now (or a failure the next turn sees)
    auto [ip, port] = ftpAddress(reinterpret_cast<sockaddr*>(&peer), len);
    if (ip != peerIp_) {
      conn.reset();
      foreign_(ip, port);
      continue;
    }
    // The owner may close the listener in the call, so nothing of it is
    // touched afterwards (the rest of the queue comes with the next event).
    Accepted done = accepted_;
    done(std::move(conn), ip, port);
    return;
  }
}

// ---------------------------------------------------------------------------
// ActiveConnector

ActiveConnector::ActiveConnector(EventLoop& loop, UniqueFd sock, int timeoutMs, Connected ok,
                                 Failed failed)
    : loop_(loop),
      sock_(std::move(sock)),
      ok_(std::move(ok)),
      failed_(std::move(failed)),
      timeout_(
          loop, timeoutMs,
          [this] {
            Failed f = std::move(failed_);
            f(true);
          },
          true) {
  loop_.watch(sock_.get(), EventLoop::kOut, [this](int, short) { onReady(); });
  timeout_.start();
}

ActiveConnector::~ActiveConnector() {
  if (sock_) loop_.unwatch(sock_.get());
}

void ActiveConnector::onReady() {
  int err = 0;
  socklen_t len = sizeof err;
  ::getsockopt(sock_.get(), SOL_SOCKET, SO_ERROR, &err, &len);
  timeout_.stop();
  loop_.unwatch(sock_.get());
  if (err != 0) {
    Failed f = std::move(failed_);
    return f(false);
  }
  Connected done = std::move(ok_);
  done(std::move(sock_));
}

}  // namespace kv
