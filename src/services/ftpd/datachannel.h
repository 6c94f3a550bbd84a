#pragma once
// The data connections of the FTP service: how they are opened (a passive
// listener or an active connect, both non-blocking on the service's loop)
// and how bytes move on them (DataChannel).
//
// DataSocket is the byte I/O of one data connection: plain TCP here; a TLS
// layer wraps it without the channel knowing. Every call returns at once.
//
// DataChannel moves one transfer at a time over an open data connection:
//   - sending a whole block or a producer (FtpProducer, pulled only when the
//     socket has room); a file producer over a host file in image type goes
//     out with sendfile, one over the user agent's pipe with splice, when
//     neither TLS nor a send limit is in the way;
//   - receiving into a file, in blocks of 256 KiB, ASCII type turning CR LF
//     into LF (a CR at the end of a block waits for the next one);
//   - a token bucket per channel holds a byte rate (send and receive limits);
//     the socket is not polled while the bucket is empty;
//   - a stall check: no byte moved during one stall period ends it.
// One buffer per transfer, whatever the file size. The file's own descriptor
// (the user agent's pipe) is polled too, so a slow or stalled file never
// blocks the loop: the socket is not read while the pipe is full.
//
// The end of a transfer is reported once through the `ended` callback, after
// the data socket and then the file were closed. A file whose close may
// wait (one written to, or one through the user agent program, whose run
// ends with it) is closed on a thread of its own (offloop.h): that close may
// write back every dirty page of the file (ext4 does so after a file was
// emptied), or wait for the program's sync and rename, and the loop serves
// every other connection meanwhile. A complete transfer is reported once
// its close has returned (a failed close makes it a failed transfer), and
// the channel stays busy until then; a cut one at once. The service keeps
// a second writer of the file out until the close has returned. In the
// same way an upload over a file with bytes has the file emptied on a
// thread before its first byte is read; a transfer cut meanwhile is
// reported at once, and the thread goes on to empty and close the file on
// its own. One turn of the loop moves at most kTurnBytes of a transfer, so
// that the other sessions are served between the turns. FTP thread only.

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/eventloop.h"
#include "base/timer.h"
#include "base/unique_fd.h"
#include "services/ftpd/filesystem.h"
#include "services/ftpd/producer.h"

namespace kv {

// The byte I/O of one data connection.
class DataSocket {
 public:
  static constexpr long kAgain = -1;
  virtual ~DataSocket() = default;
  virtual int fd() const = 0;
  // >0 bytes read, 0 at the end of the peer's data, kAgain when nothing is
  // ready. Throws OsError (the peer's reset among them).
  virtual long read(char* buf, std::size_t len) = 0;
  // >0 bytes taken, kAgain when there is no room. Throws OsError (EPIPE,
  // ECONNRESET when the peer went away).
  virtual long write(const char* buf, std::size_t len) = 0;
  // The poll events that let the last kAgain go on.
  virtual short waitEvents() const = 0;
  // True when the kernel may move bytes straight to and from fd()
  // (sendfile, splice): no layer in between.
  virtual bool raw() const { return false; }
  // After the last write: true once everything the layer holds is out and
  // its stream is ended (TLS: close_notify); false means wait for
  // waitEvents(). Throws OsError.
  virtual bool flushEnd() { return true; }
  // Read bytes the layer holds that no socket event will announce.
  virtual bool pending() const { return false; }
};

class PlainDataSocket : public DataSocket {
 public:
  explicit PlainDataSocket(UniqueFd fd) : fd_(std::move(fd)) {}
  int fd() const override { return fd_.get(); }
  long read(char* buf, std::size_t len) override;
  long write(const char* buf, std::size_t len) override;
  short waitEvents() const override { return wait_; }
  bool raw() const override { return true; }

 private:
  UniqueFd fd_;
  short wait_ = 0;
};

// The file producer of a download: the next chunk of an open file, LF
// turned into CR LF in ASCII type. The channel asks it directly when the
// file can be polled or handed to the kernel. Only what passes through the
// service's own buffers comes from it (ASCII, TLS, a send limit), one small
// block at a time, pulled when the socket has taken the last one: a stalled
// download holds one block. In ASCII type half a block is read, so that
// the converted block never grows past kChunk.
class FileProducer : public FtpProducer {
 public:
  static constexpr std::size_t kChunk = 16 * 1024;
  FileProducer(FtpFile& file, bool ascii) : file_(file), ascii_(ascii) {}
  std::string more() override;
  // Like more(), but never waits: sets `again` when nothing is ready.
  std::string moreNow(bool& again);
  FtpFile& file() { return file_; }
  bool ascii() const { return ascii_; }

 private:
  std::string convert(std::string chunk) const;
  FtpFile& file_;
  bool ascii_;
};

// Byte rate limit of one channel: `rate` bytes per second, a burst of a
// quarter second at most.
class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;
  explicit TokenBucket(std::int64_t rate = 0) : rate_(rate) {}
  bool limited() const { return rate_ > 0; }
  // How many bytes may move now (at least 1 when any); 0: wait.
  std::size_t allowance(std::size_t want);
  void spend(std::size_t n) { tokens_ -= static_cast<double>(n); }
  // Milliseconds until at least one byte may move again.
  int waitMs() const;

 private:
  void refill();
  std::int64_t rate_;
  double tokens_ = 0;
  bool started_ = false;
  Clock::time_point last_{};
};

// How a transfer ended.
struct TransferEnd {
  enum class Kind {
    Complete,   // 226 Transfer complete.
    Lost,       // 426 Transfer aborted; N bytes transmitted.
    FileError,  // 426 <reason>; transfer aborted.
    Internal,   // 426 Internal error; transfer aborted.
    Aborted,    // cut by the client's ABOR
    Stalled,    // no byte moved in a stall period
    Closed,     // the client closed an idle data connection (no reply)
    Shut,       // cut because the control connection closes (no reply)
  };
  Kind kind = Kind::Complete;
  std::string reason;
  std::string cmd;
  std::string fileName;  // empty when no file was attached (listings)
  // A download: the bytes sent. An upload: the bytes its file took (in
  // ASCII type the file's own, LF for CR LF); those read but not yet
  // written when the transfer is cut are not counted.
  std::int64_t bytes = 0;
  double seconds = 0;
};

class DataChannel : public std::enable_shared_from_this<DataChannel> {
 public:
  static constexpr std::size_t kRecvBlock = 256 * 1024;
  // The bytes one turn of the loop moves at most: of an upload (each of
  // them a write into the page cache), and of a download (the kernel's
  // copies from the page cache, cheaper).
  static constexpr std::size_t kTurnBytes = 1024 * 1024;
  static constexpr std::size_t kSendTurnBytes = 4 * 1024 * 1024;
  struct Limits {
    std::int64_t sendRate = 0;  // bytes per second, 0 = none
    std::int64_t recvRate = 0;
    int stallMs = 300'000;
  };
  using Ended = std::function<void(const TransferEnd&)>;

  DataChannel(EventLoop& loop, std::unique_ptr<DataSocket> sock, Limits limits, Ended ended);
  ~DataChannel();
  DataChannel(const DataChannel&) = delete;
  DataChannel& operator=(const DataChannel&) = delete;

  // Starts polling and the stall check.
  void start();
  // Sends `data` (or what `producer` gives), then closes. `file`, when
  // given, is closed at the end; `name` stands in the transfer line.
  void send(std::string data, std::unique_ptr<FtpProducer> producer, std::unique_ptr<FtpFile> file,
            std::string name, std::string cmd);
  // Receives into `file` until the client closes the connection.
  void receive(std::unique_ptr<FtpFile> file, bool ascii, std::string name, std::string cmd);

  bool busy() const { return mode_ != Mode::Idle || heldEnd_.has_value(); }
  // The transfer's bytes are all in and its reply waits for the file's close.
  bool endHeld() const { return heldEnd_.has_value(); }
  bool closed() const { return closed_; }
  std::int64_t bytes() const { return bytes_; }
  // Cuts a running transfer: closes everything and reports Kind::Aborted.
  void abort();
  // Cuts a running transfer as a lost connection would (Kind::Lost): the
  // client that asked for a new data connection still gets its end reply.
  void cut();
  // Closes an idle channel without a report; a running transfer ends as
  // Kind::Shut.
  void close();
  // Any thread: the work off the service's loops that runs now (the closes
  // and emptyings of the channels' files among it).
  static int closesRunning();

 private:
  enum class Mode { Idle, Sending, Receiving };
  void onSocket(short revents);
  void onFile(short revents);
  void pump();
  void pumpSend();
  void pumpReceive();
  // The upload's kernel path, no copy through here: socket → the user
  // agent's pipe, or socket → pipe → file.
  void pumpSpliceReceive();
  // False when the bucket is empty (polling paused until it refills).
  bool throttled(TokenBucket& bucket);
  void watchSocket(short events);
  // Polls the socket and the file for these events only.
  void wait(short socketEvents, short fileEvents);
  void watchFile(short events);
  void unwatchFile();
  void finish(TransferEnd::Kind kind, std::string reason = {});
  bool writeFile(const char* data, std::size_t len);
  // Hands an ended transfer's file to a thread of its own for its close;
  // `hold`: the end is reported once the close has returned, else at once.
  void closeOffLoop(std::unique_ptr<FtpFile> file, TransferEnd end, bool hold);
  // The close on the thread has returned (`failure`: its reply text).
  void fileClosed(bool failed, const std::string& failure);
  // Empties the upload's file (an overwrite of a large file frees all its
  // blocks) on a thread of its own while nothing is polled.
  void emptyOffLoop();
  void fileEmptied(std::unique_ptr<FtpFile> file, std::exception_ptr error);
  void onStallCheck();

  EventLoop& loop_;
  std::unique_ptr<DataSocket> sock_;
  Limits limits_;
  Ended ended_;
  Mode mode_ = Mode::Idle;
  bool closed_ = false;
  bool ending_ = false;

  std::unique_ptr<FtpProducer> producer_;
  FileProducer* fileProducer_ = nullptr;  // producer_ when it is one
  std::unique_ptr<FtpFile> file_;
  std::string name_;
  std::string cmd_;
  bool ascii_ = false;
  bool heldCr_ = false;

  std::string buf_;    // bytes waiting for the socket (send) or the file
  std::string block_;  // the receive buffer of an upload
  // An image upload on a plain, unthrottled socket into a host file moves
  // its bytes by splice through this pipe; inPipe_ bytes are in it.
  UniqueFd spliceR_, spliceW_;
  std::size_t inPipe_ = 0;
  // Into the user agent's pipe, the socket's bytes go by splice directly.
  bool spliceToPipe_ = false;
  // The upload's pipe to the user agent program broke: the reason is the
  // program's, as its close reports it.
  bool pipeBroken_ = false;
  std::size_t pos_ = 0;  // the part of buf_ already gone
  bool producerDone_ = false;

  int fileFd_ = -1;  // the file's descriptor while it is polled
  std::int64_t bytes_ = 0;
  std::int64_t lastCheck_ = -1;
  TokenBucket sendBucket_, recvBucket_;
  std::chrono::steady_clock::time_point started_{};
  Timer stall_;
  Timer resume_;
  bool fileClosing_ = false;            // while the file's close runs
  std::optional<TransferEnd> heldEnd_;  // reported once it has returned
  bool emptying_ = false;               // while the file is being emptied (on its thread)
};

// Waits for the data connection of a passive command: a listening socket; a
// connection from another address than the control connection's peer is
// closed and reported, each from the peer is handed over (with its address)
// while the owner keeps the listener, which it closes once it has taken one.
// Times out after `timeoutMs`. Bound with SO_REUSEADDR by the service, so
// that a port whose last data connection waits in TIME-WAIT is free again.
class PassiveListener {
 public:
  using Accepted = std::function<void(UniqueFd, const std::string& ip, int port)>;
  using Foreign = std::function<void(const std::string& ip, int port)>;
  using TimedOut = std::function<void()>;

  PassiveListener(EventLoop& loop, UniqueFd sock, std::string peerIp, int timeoutMs,
                  Accepted accepted, Foreign foreign, TimedOut timedOut);
  ~PassiveListener();
  PassiveListener(const PassiveListener&) = delete;
  PassiveListener& operator=(const PassiveListener&) = delete;
  int port() const { return port_; }

 private:
  void onReady();
  EventLoop& loop_;
  UniqueFd sock_;
  std::string peerIp_;
  int port_ = 0;
  Accepted accepted_;
  Foreign foreign_;
  Timer timeout_;
};

// Connects to the client for an active command, without waiting.
class ActiveConnector {
 public:
  // `ok`: connected; `failed(timedOut)`.
  using Connected = std::function<void(UniqueFd)>;
  using Failed = std::function<void(bool timedOut)>;

  ActiveConnector(EventLoop& loop, UniqueFd sock, int timeoutMs, Connected ok, Failed failed);
  ~ActiveConnector();
  ActiveConnector(const ActiveConnector&) = delete;
  ActiveConnector& operator=(const ActiveConnector&) = delete;

 private:
  void onReady();
  EventLoop& loop_;
  UniqueFd sock_;
  Connected ok_;
  Failed failed_;
  Timer timeout_;
};

// Drops a file whose end no one waits for: `close`, closed first (else only
// destroyed, as a file no transfer took); off the loop when its close may
// wait.
void dropFile(EventLoop& loop, std::unique_ptr<FtpFile> file, bool close = false);

// The numeric host of a socket address, an IPv4 address mapped into IPv6
// written as IPv4; and its port.
std::pair<std::string, int> ftpAddress(const struct sockaddr* sa, unsigned len);

}  // namespace kv
