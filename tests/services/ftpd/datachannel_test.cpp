// The data channel's end of an upload into a host file: the file's close
// (which may write back every dirty page of the file) runs off the loop that
// serves every other connection, and the end is reported on the loop only
// once the close has returned, with the close's failure as the transfer's.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/blocking.h"
#include "base/errors.h"
#include "base/eventloop.h"
#include "base/unique_fd.h"
#include "services/ftpd/datachannel.h"
#include "support/files.h"
#include "support/tempdir.h"

namespace kv::test {
namespace {

using namespace std::chrono_literals;

// What the test and a file's close share.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, released = false;
  std::thread::id closedOn;
  // The emptying of a file that still holds its old bytes.
  bool emptyEntered = false, emptyReleased = false;
  std::thread::id emptiedOn;
};

// A host file whose close waits until the test lets it go on, and that
// records the thread it was closed on.
class GatedFile : public FtpFile {
 public:
  GatedFile(const std::string& path, int closeError, Gate& gate, bool emptyFirst = false)
      : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | (emptyFirst ? 0 : O_TRUNC) | O_CLOEXEC,
                   0644)),
        path_(path),
        closeError_(closeError),
        gate_(gate),
        emptyPending_(emptyFirst) {}
  bool emptyPending() const override { return emptyPending_; }
  void empty() override {
    std::unique_lock lk(gate_.mu);
    gate_.emptiedOn = std::this_thread::get_id();
    gate_.emptyEntered = true;
    gate_.cv.wait_for(lk, 20s, [this] { return gate_.emptyReleased; });
    if (::ftruncate(fd_.get(), 0) != 0) throw OsError::fromErrno(errno, path_);
    emptyPending_ = false;
  }
  std::string read(std::size_t) override { return {}; }
  void write(std::string_view data) override {
    if (::write(fd_.get(), data.data(), data.size()) != static_cast<ssize_t>(data.size()))
      throw OsError::fromErrno(errno, path_);
  }
  void close() override {
    {
      std::unique_lock lk(gate_.mu);
      gate_.closedOn = std::this_thread::get_id();
      gate_.entered = true;
      // Bounded, so that a close on the loop's own thread fails the test
      // instead of hanging it.
      gate_.cv.wait_for(lk, 20s, [this] { return gate_.released; });
    }
    fd_.reset();
    if (closeError_ != 0) throw OsError::fromErrno(closeError_, path_);
  }
  std::string name() const override { return path_; }
  Kernel kernel() const override { return Kernel::File; }
  int kernelFd() const override { return fd_.get(); }

 private:
  UniqueFd fd_;
  std::string path_;
  int closeError_;
  Gate& gate_;
  bool emptyPending_;
};

// A connected pair of loopback TCP sockets: the channel's end and the
// client's.
std::pair<UniqueFd, UniqueFd> tcpPair() {
  UniqueFd l(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(l.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(l.get(), 1);
  socklen_t len = sizeof a;
  ::getsockname(l.get(), reinterpret_cast<sockaddr*>(&a), &len);
  UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(client.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return {};
  UniqueFd server(::accept4(l.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  return {std::move(server), std::move(client)};
}

// Whether the loop serves another descriptor now: a byte written to a pipe
// it watches is read by its handler.
bool servesAnother(EventLoop& loop) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  UniqueFd r(p[0]), w(p[1]);
  bool served = false;
  loop.watch(r.get(), EventLoop::kIn, [&](int fd, short) {
    char b;
    served = ::read(fd, &b, 1) == 1;
  });
  const bool wrote = ::write(w.get(), "x", 1) == 1;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The loop's own steps: a whole turn would sleep until the next timer
  // after serving the pipe.
  while (wrote && !served && std::chrono::steady_clock::now() < deadline) {
    loop.wait(50);
    loop.dispatch();
  }
  loop.unwatch(r.get());
  return served;
}

TEST(FtpDataChannel, AnUploadsFileIsClosedOffTheLoopAndItsEndWaitsForTheClose) {
  struct Case {
    const char* name;
    int closeError;
    TransferEnd::Kind kind;
  } cases[] = {
      {"the close succeeds", 0, TransferEnd::Kind::Complete},
      {"the last bytes do not land", EIO, TransferEnd::Kind::FileError},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir tmp;
    Gate gate;
    EventLoop loop;
    auto [sock, client] = tcpPair();
    ASSERT_TRUE(sock && client);
    std::optional<TransferEnd> end;
    std::thread::id endedOn;
    bool closedBeforeEnd = false;
    auto channel =
        std::make_shared<DataChannel>(loop, std::make_unique<PlainDataSocket>(std::move(sock)),
                                      DataChannel::Limits{}, [&](const TransferEnd& e) {
                                        end = e;
                                        endedOn = std::this_thread::get_id();
                                        std::lock_guard lk(gate.mu);
                                        closedBeforeEnd = gate.entered && gate.released;
                                      });
    channel->start();
    const std::string path = tmp.sub("up.bin");
    channel->receive(std::make_unique<GatedFile>(path, k.closeError, gate), false, path, "STOR");
    const std::string data(300 * 1024, 'u');
    ASSERT_EQ(::send(client.get(), data.data(), data.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(data.size()));
    client.reset();  // the upload's end

    // The loop turns until the close has begun (no timer is left once the
    // transfer has ended: each turn waits 50 ms at most); it keeps serving
    // while the close waits.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    auto entered = [&] {
      std::lock_guard lk(gate.mu);
      return gate.entered;
    };
    while (!entered() && std::chrono::steady_clock::now() < deadline) loop.runOnce(50);
    ASSERT_TRUE(entered());
    {
      std::lock_guard lk(gate.mu);
      EXPECT_NE(gate.closedOn, std::this_thread::get_id()) << "closed on the loop's thread";
    }
    EXPECT_FALSE(end) << "the end was reported before the file was closed";
    EXPECT_TRUE(servesAnother(loop)) << "the loop stood still during the close";
    EXPECT_TRUE(channel->busy()) << "a channel whose file is closing takes no new transfer";
    EXPECT_FALSE(end);

    {
      std::lock_guard lk(gate.mu);
      gate.released = true;
    }
    gate.cv.notify_all();
    while (!end && std::chrono::steady_clock::now() < deadline) loop.runOnce(50);
    ASSERT_TRUE(end);
    EXPECT_EQ(endedOn, std::this_thread::get_id()) << "the end is reported on the loop";
    EXPECT_TRUE(closedBeforeEnd);
    EXPECT_EQ(end->kind, k.kind);
    EXPECT_EQ(end->bytes, static_cast<std::int64_t>(data.size()));
    EXPECT_EQ(end->fileName, path);
    EXPECT_FALSE(channel->busy());
    EXPECT_EQ(readFile(path), data);
  }
}

// An upload over a file with bytes: the file is emptied off the loop, and no
// byte of the upload reaches it before.
TEST(FtpDataChannel, AnOverwrittenFileIsEmptiedOffTheLoopBeforeItsFirstByte) {
  TempDir tmp;
  Gate gate;
  gate.released = true;  // the close does not wait here
  const std::string path = tmp.sub("over.bin");
  const std::string old(1 << 20, 'o');
  writeFile(path, old);
  EventLoop loop;
  auto [sock, client] = tcpPair();
  ASSERT_TRUE(sock && client);
  std::optional<TransferEnd> end;
  auto channel =
      std::make_shared<DataChannel>(loop, std::make_unique<PlainDataSocket>(std::move(sock)),
                                    DataChannel::Limits{}, [&](const TransferEnd& e) { end = e; });
  channel->start();
  channel->receive(std::make_unique<GatedFile>(path, 0, gate, true), false, path, "STOR");
  const std::string data(300 * 1024, 'n');
  ASSERT_EQ(::send(client.get(), data.data(), data.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(data.size()));
  client.reset();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  auto entered = [&] {
    std::lock_guard lk(gate.mu);
    return gate.emptyEntered;
  };
  while (!entered() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);  // the thread gets there without the loop
  ASSERT_TRUE(entered());
  {
    std::lock_guard lk(gate.mu);
    EXPECT_NE(gate.emptiedOn, std::this_thread::get_id()) << "emptied on the loop's thread";
  }
  EXPECT_TRUE(servesAnother(loop)) << "the loop stood still while the file was emptied";
  EXPECT_EQ(std::filesystem::file_size(path), old.size());
  EXPECT_TRUE(readFile(path) == old) << "bytes were written before the file was emptied";
  EXPECT_FALSE(end);
  {
    std::lock_guard lk(gate.mu);
    gate.emptyReleased = true;
  }
  gate.cv.notify_all();
  while (!end && std::chrono::steady_clock::now() < deadline) loop.runOnce(50);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->kind, TransferEnd::Kind::Complete);
  EXPECT_TRUE(readFile(path) == data);
}

// A transfer cut while its file is being emptied (ABOR, a new data
// connection, the stall timer, the session's end) is reported at once; the
// emptying goes on on its own thread, which then closes the file. Nothing on
// the loop waits for it: the loop's thread is marked as a loop's.
TEST(FtpDataChannel, ACutDuringTheEmptyingIsReportedAtOnceAndTheThreadClosesTheFile) {
  struct Case {
    const char* name;
    void (DataChannel::*cut)();
    TransferEnd::Kind kind;
  } cases[] = {
      {"ABOR", &DataChannel::abort, TransferEnd::Kind::Aborted},
      {"a new data connection", &DataChannel::cut, TransferEnd::Kind::Lost},
      {"the session's end", &DataChannel::close, TransferEnd::Kind::Shut},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir tmp;
    Gate gate;
    gate.released = true;
    const std::string path = tmp.sub("over.bin");
    writeFile(path, std::string(4096, 'o'));
    EventLoop loop;
    auto [sock, client] = tcpPair();
    ASSERT_TRUE(sock && client);
    std::optional<TransferEnd> end;
    auto channel = std::make_shared<DataChannel>(
        loop, std::make_unique<PlainDataSocket>(std::move(sock)), DataChannel::Limits{},
        [&](const TransferEnd& e) { end = e; });
    {
      blocking::LoopThread serving("test");
      channel->start();
      channel->receive(std::make_unique<GatedFile>(path, 0, gate, true), false, path, "STOR");
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      auto entered = [&] {
        std::lock_guard lk(gate.mu);
        return gate.emptyEntered;
      };
      while (!entered() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);  // the thread gets there without the loop
      ASSERT_TRUE(entered());
      ((*channel).*k.cut)();
      ASSERT_TRUE(end) << "the cut waited for the emptying";
      EXPECT_EQ(end->kind, k.kind);
      EXPECT_EQ(end->fileName, path);
      EXPECT_FALSE(channel->busy());
      channel.reset();  // the owner lets go at once
      {
        std::lock_guard lk(gate.mu);
        EXPECT_FALSE(gate.entered) << "closed before it was emptied";
        gate.emptyReleased = true;
      }
      gate.cv.notify_all();
      auto closed = [&] {
        std::lock_guard lk(gate.mu);
        return gate.entered;
      };
      while (!closed() && std::chrono::steady_clock::now() < deadline) loop.runOnce(50);
      ASSERT_TRUE(closed());
      // The loop takes the thread's last wake-up.
      while (DataChannel::closesRunning() > 0 && std::chrono::steady_clock::now() < deadline)
        loop.runOnce(50);
      loop.runOnce(0);
    }
    std::lock_guard lk(gate.mu);
    EXPECT_NE(gate.closedOn, std::this_thread::get_id()) << "closed on the loop's thread";
    EXPECT_EQ(std::filesystem::file_size(path), 0u);
  }
}

// A channel dropped with its transfer running (no close first) is torn down
// by its destructor: the data connection ends and the file is closed off the
// loop, and nothing reports.
TEST(FtpDataChannel, AChannelDroppedDuringATransferIsTornDownQuietly) {
  TempDir tmp;
  Gate gate;
  gate.released = true;
  EventLoop loop;
  auto [sock, client] = tcpPair();
  ASSERT_TRUE(sock && client);
  bool reported = false;
  const std::string path = tmp.sub("up.bin");
  {
    blocking::LoopThread serving("test");
    auto channel = std::make_shared<DataChannel>(
        loop, std::make_unique<PlainDataSocket>(std::move(sock)), DataChannel::Limits{},
        [&](const TransferEnd&) { reported = true; });
    channel->start();
    channel->receive(std::make_unique<GatedFile>(path, 0, gate), false, path, "STOR");
    const std::string data(64 * 1024, 'u');
    ASSERT_EQ(::send(client.get(), data.data(), data.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(data.size()));
    loop.runOnce(50);
    channel.reset();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    auto closed = [&] {
      std::lock_guard lk(gate.mu);
      return gate.entered;
    };
    while (!closed() && std::chrono::steady_clock::now() < deadline) loop.runOnce(50);
    ASSERT_TRUE(closed());
    while (DataChannel::closesRunning() > 0 && std::chrono::steady_clock::now() < deadline)
      loop.runOnce(50);
    loop.runOnce(0);
  }
  EXPECT_FALSE(reported);
  {
    std::lock_guard lk(gate.mu);
    EXPECT_NE(gate.closedOn, std::this_thread::get_id()) << "closed on the loop's thread";
  }
  // The client's end sees the data connection go.
  char b;
  EXPECT_LE(::recv(client.get(), &b, 1, 0), 0);
}

// A layer over the data connection that the kernel cannot pass (TLS is
// one): every byte goes through the channel's own buffers.
class LayeredSocket : public DataSocket {
 public:
  explicit LayeredSocket(UniqueFd fd) : plain_(std::move(fd)) {}
  int fd() const override { return plain_.fd(); }
  long read(char* buf, std::size_t len) override { return plain_.read(buf, len); }
  long write(const char* buf, std::size_t len) override { return plain_.write(buf, len); }
  short waitEvents() const override { return plain_.waitEvents(); }

 private:
  PlainDataSocket plain_;
};

// A file behind a pipe that the test empties, as the user agent program's
// is: it takes no more bytes while the pipe is full.
class PipeFile : public FtpFile {
 public:
  explicit PipeFile(UniqueFd w) : w_(std::move(w)) {}
  std::string read(std::size_t) override { return {}; }
  void write(std::string_view) override { throw OsError::fromErrno(EINVAL); }
  std::size_t writeSome(std::string_view data) override {
    const ssize_t n = ::write(w_.get(), data.data(), data.size());
    if (n < 0 && errno == EAGAIN) return 0;
    if (n < 0) throw OsError::fromErrno(errno);
    return static_cast<std::size_t>(n);
  }
  void close() override { w_.reset(); }
  std::string name() const override { return "pipe"; }
  int pollFd() const override { return w_.get(); }

 private:
  UniqueFd w_;
};

// A cut upload counts what its file took: the bytes the channel read but
// could not yet write (the file's pipe full) are not the file's, nor, in
// ASCII type, the CRs of CR LF.
TEST(FtpDataChannel, ACutUploadCountsTheBytesItsFileTook) {
  enum class Cut { Abort, Lost, Shut };
  struct Case {
    const char* name;
    bool layered;
    bool ascii;
    Cut cut;
    TransferEnd::Kind kind;
  } cases[] = {
      {"a layered socket, aborted", true, false, Cut::Abort, TransferEnd::Kind::Aborted},
      {"a layered socket, shut", true, false, Cut::Shut, TransferEnd::Kind::Shut},
      {"ascii, cut", false, true, Cut::Lost, TransferEnd::Kind::Lost},
  };
  std::string data;
  while (data.size() < 512 * 1024) data += "a line of an upload\r\n";
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EventLoop loop;
    auto [sock, client] = tcpPair();
    ASSERT_TRUE(sock && client);
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
    UniqueFd r(p[0]), w(p[1]);
    const int pipeSize = ::fcntl(w.get(), F_GETPIPE_SZ);
    std::unique_ptr<DataSocket> layer =
        k.layered ? std::unique_ptr<DataSocket>(std::make_unique<LayeredSocket>(std::move(sock)))
                  : std::make_unique<PlainDataSocket>(std::move(sock));
    std::optional<TransferEnd> end;
    auto channel = std::make_shared<DataChannel>(loop, std::move(layer), DataChannel::Limits{},
                                                 [&](const TransferEnd& e) { end = e; });
    channel->start();
    channel->receive(std::make_unique<PipeFile>(std::move(w)), k.ascii, "up", "STOR");
    std::string_view rest = data;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // Until the file's pipe is full.
    int inPipe = 0;
    while (inPipe < pipeSize && std::chrono::steady_clock::now() < deadline) {
      const ssize_t n = ::send(client.get(), rest.data(), rest.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) rest.remove_prefix(static_cast<std::size_t>(n));
      // The loop's own steps: a whole turn sleeps until the stall check.
      loop.wait(10);
      loop.dispatch();
      ::ioctl(r.get(), FIONREAD, &inPipe);
    }
    ASSERT_EQ(inPipe, pipeSize);
    switch (k.cut) {
      case Cut::Abort:
        channel->abort();
        break;
      case Cut::Lost:
        channel->cut();
        break;
      case Cut::Shut:
        channel->close();
        break;
    }
    while ((!end || DataChannel::closesRunning() > 0) &&
           std::chrono::steady_clock::now() < deadline)
      loop.runOnce(50);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->kind, k.kind);
    // The file: everything in the pipe, up to its close.
    std::string file;
    char b[65536];
    ssize_t n;
    while ((n = ::read(r.get(), b, sizeof b)) > 0) file.append(b, static_cast<std::size_t>(n));
    EXPECT_EQ(n, 0) << "the file's pipe was closed";
    EXPECT_EQ(end->bytes, static_cast<std::int64_t>(file.size()));
    EXPECT_EQ(file.find('\r'), k.ascii ? std::string::npos : 19u);
  }
}

}  // namespace
}  // namespace kv::test
