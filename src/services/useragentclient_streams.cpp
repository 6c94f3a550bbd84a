// UserAgentClient: file streams. The program opens the file under the
// server's account, answers the ready byte "1" on its standard output and
// then passes the file's bytes through a pipe (get_file: its stdout; set_file:
// its stdin). Anything but "1" means it could not open the file: the run's
// status and standard error become the error.

#include <fcntl.h>
#include <poll.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "base/codec.h"
#include "base/errors.h"
#include "base/globals.h"
#include "base/useragent_id.h"
#include "services/useragentclient.h"

namespace kv {

namespace {

// The pipe a file's bytes cross (see openStream).
constexpr int kStreamPipeSize = 1 << 20;

// Blocks until `fd` is ready for `events` (or has hung up).
void waitFd(int fd, short events) {
  pollfd p{fd, events, 0};
  while (::poll(&p, 1, -1) < 0)
    if (errno != EINTR) throw OsError::fromErrno(errno);
}

// One running get_file, set_file or parse child behind a UserFile.
class ChildBackend : public UserFileBackend {
 public:
  ChildBackend(Process proc, std::optional<Codec> codec)
      : proc_(std::move(proc)), codec_(std::move(codec)) {}
  ~ChildBackend() override {
    // UserFile always finishes; a backend dropped unfinished (an opening
    // that failed after the ready byte) still must not leave a zombie.
    if (!finished_) {
      try {
        finish();
      } catch (...) {
      }
    }
  }

  std::string read(std::size_t max) override {
    if (max == 0) max = 1;
    for (;;) {
      if (proc_.stdoutFd() < 0) return flushDecoder();
      std::string raw;
      const long n = proc_.read(Process::Stream::Out, raw, max);
      if (n < 0) {
        waitFd(proc_.stdoutFd(), POLLIN);
        continue;
      }
      if (n == 0) return flushDecoder();
      if (!codec_) return raw;
      // A character cut at the end of this piece comes whole with the next.
      std::string text = codec_->decode(raw, false);
      if (!text.empty()) return text;
    }
  }

  void write(std::string_view data) override {
    std::string encoded;
    if (codec_) {
      encoded = codec_->encode(data);
      data = encoded;
    }
    while (!data.empty()) {
      if (proc_.stdinFd() < 0) throw OsError::fromErrno(EPIPE);
      const std::size_t n = proc_.write(data);
      if (n == 0) {
        waitFd(proc_.stdinFd(), POLLOUT);
        continue;
      }
      data.remove_prefix(n);
    }
  }

  // Streams without a codec only (UserFile checks).
  int pollFd() const override {
    if (codec_) return -1;
    return proc_.stdinFd() >= 0 ? proc_.stdinFd() : proc_.stdoutFd();
  }

  long readSome(std::string& buf, std::size_t max) override {
    if (proc_.stdoutFd() < 0) return 0;
    return proc_.read(Process::Stream::Out, buf, max);
  }

  std::size_t writeSome(std::string_view data) override {
    if (proc_.stdinFd() < 0) throw OsError::fromErrno(EPIPE);
    return proc_.write(data);
  }

  End finish() override {
    finished_ = true;
    // The end of a write stream's data; the unread rest of a read stream is
    // dropped (the child may then end on a broken pipe: its status tells).
    proc_.closeStdin();
    proc_.closeStdout();
    UserAgentClient::Output o = UserAgentClient::communicate(proc_);
    return End{o.code, std::move(o.err)};
  }

 private:
  std::string flushDecoder() {
    if (!codec_ || flushed_) return {};
    flushed_ = true;
    return codec_->decode({}, true);
  }

  Process proc_;
  std::optional<Codec> codec_;
  bool finished_ = false;
  bool flushed_ = false;
};

// A codec for a stream, made before the child starts: a name without one is
// refused with nothing started.
std::optional<Codec> codecFor(const std::string& encoding) {
  if (encoding.empty()) return std::nullopt;
  try {
    return Codec(encoding, Codec::Errors::Ignore);
  } catch (const ValueError& e) {
    throw OsError(EINVAL, e.what());
  }
}

// Reads the ready byte; on anything but "1" ends the run with its error.
void awaitReady(Process& proc) {
  std::string b;
  for (;;) {
    const long n = proc.read(Process::Stream::Out, b, 1);
    if (n < 0) {
      waitFd(proc.stdoutFd(), POLLIN);
      continue;
    }
    break;
  }
  if (b != "1") UserAgentClient::_procErr(proc);
}

}  // namespace

std::unique_ptr<UserFile> UserAgentClient::openStream(
    const UaServer& server, const std::string& cmd, const std::string& file,
    const std::string& encoding, std::int64_t offset, UserFile::Mode mode, bool noLinks) {
  std::optional<Codec> codec = codecFor(encoding);
  const bool write = mode == UserFile::Mode::Write;
  std::vector<std::string> args{file, std::to_string(offset)};
  if (noLinks) args.emplace_back("nolinks");
  Process proc = _proc(server, cmd, args, write, true);
  awaitReady(proc);
  if (write) proc.closeStdout();  // nothing more comes after the ready byte
  // A file's bytes cross the pipe in one direction; a pipe larger than the
  // default 64 KiB lets each side go on longer before it has to wait for the
  // other. The size is a wish: a system that refuses it keeps the default.
  const int fd = write ? proc.stdinFd() : proc.stdoutFd();
  if (fd >= 0) (void)::fcntl(fd, F_SETPIPE_SZ, kStreamPipeSize);
  return std::make_unique<UserFile>(
      std::make_unique<ChildBackend>(std::move(proc), std::move(codec)), file, mode, encoding);
}

std::unique_ptr<UserFile> UserAgentClient::fileOpenRead(const UaServer& server,
                                                        const std::string& file,
                                                        const std::string& encoding,
                                                        std::int64_t offset) {
  return openStream(server, "get_file", file, encoding, offset, UserFile::Mode::Read);
}

std::unique_ptr<UserFile> UserAgentClient::fileOpenWrite(const UaServer& server,
                                                         const std::string& file,
                                                         const std::string& encoding,
                                                         std::int64_t offset) {
  return openStream(server, "set_file", file, encoding, offset, UserFile::Mode::Write);
}

std::unique_ptr<UserFile> UserAgentClient::fileOpenReadResolved(const UaServer& server,
                                                                const std::string& resolved,
                                                                std::int64_t offset) {
  return openStream(server, "get_file", resolved, {}, offset, UserFile::Mode::Read, true);
}

std::unique_ptr<UserFile> UserAgentClient::fileOpenWriteResolved(const UaServer& server,
                                                                 const std::string& resolved,
                                                                 std::int64_t offset) {
  return openStream(server, "set_file", resolved, {}, offset, UserFile::Mode::Write, true);
}

std::unique_ptr<UserFile> UserAgentClient::confOpenRead() {
  SpawnOptions opts;
  opts.argv = {userAgent_, "", "", "", "", "parse"};
  opts.env = withUserAgentId(Global::snapshot()->env);
  opts.in = Stdio::Null;
  opts.out = Stdio::Pipe;
  opts.err = Stdio::Pipe;
  Process proc = Process::spawn(opts);
  awaitReady(proc);
  return std::make_unique<UserFile>(std::make_unique<ChildBackend>(std::move(proc), std::nullopt),
                                    "kestrovane.conf", UserFile::Mode::Read);
}

}  // namespace kv
