#include "workers/webupdater.h"

#include <fcntl.h>
#include <md5.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "base/errors.h"
#include "base/fs.h"
#include "base/globals.h"
#include "base/logging/logging.h"
#include "base/sys.h"
#include "base/unique_fd.h"
#include "serverconf/svconfig.h"
#include "workers/httpget.h"

namespace kv {

namespace {

// 64 when the daemon's native integers exceed 2^32, else 32.
constexpr int kArch = sizeof(std::size_t) > 4 ? 64 : 32;

double now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// One name inside the JAR directory, never the directory itself or a path.
bool plainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string("/\0", 2)) == std::string::npos;
}

// ".<file>.tmp", shortened to fit the name limit when the file's name is long.
std::string tempName(const std::string& file) {
  return downloadTempName(".", file, ".tmp");
}

// Letters, digits, "_", "." and "-" kept, space as "+", every other byte %XX.
std::string formEncode(const std::string& s) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
        c == '.' || c == '-') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string machineName() {
  struct utsname u;
  if (::uname(&u) != 0) return "";
  return u.machine;
}

UniqueFd openDir(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) throw OsError::fromErrno(errno, dir);
  return fd;
}

// The temporary file could not be made: reported with its own message.
struct TempFileError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

void writeAll(int fd, std::string_view data, const std::string& name) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw OsError::fromErrno(errno, name);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string digestOf(MD5_CTX& ctx) {
  unsigned char d[MD5_DIGEST_LENGTH];
  MD5Final(d, &ctx);
  return std::string(reinterpret_cast<const char*>(d), sizeof d);
}

// The MD5 digest of a download, computed on a thread of its own while the
// download goes on: hashing costs about as much time as receiving and
// writing, so in line it would halve the download's speed. The hashing
// thread reads what has been written back from the file (the page cache
// holds it), so the receiving thread copies nothing for it: it only says
// how far the file is written. The two wake each other only when one waits:
// the hasher when it has caught up (until another kStep has come), the
// receiver when the hasher is kMaxLag behind (until it is half as far).
class BackgroundMd5 {
 public:
  // `fd`: the file being written, open for reading too; it must stay open
  // until digest() or the end of this object.
  explicit BackgroundMd5(int fd) : fd_(fd) {
    MD5Init(&ctx_);
    thread_ = std::thread([this] { loop(); });
  }
  ~BackgroundMd5() { stop(); }
  BackgroundMd5(const BackgroundMd5&) = delete;
  BackgroundMd5& operator=(const BackgroundMd5&) = delete;

  // The file holds `total` bytes now, all written.
  void written(std::uint64_t total) {
    std::unique_lock<std::mutex> g(mu_);
    written_ = total;
    if (hasherWaits_ && written_ >= wantAt_) hasherCv_.notify_one();
    if (written_ - hashed_ > kMaxLag) {
      receiverWaits_ = true;
      receiverCv_.wait(g, [this] { return written_ - hashed_ <= kMaxLag / 2 || failed_; });
      receiverWaits_ = false;
    }
  }
  // The raw digest of everything written; throws the hasher's read error.
  // Call once.
  std::string digest() {
    stop();
    if (failed_) throw OsError::fromErrno(failed_, "the downloaded file");
    return digestOf(ctx_);
  }

 private:
  static constexpr std::uint64_t kStep = 1 << 20;
  static constexpr std::uint64_t kMaxLag = 64 << 20;
  static constexpr std::size_t kReadBytes = 256 * 1024;

  void loop() {
    std::vector<unsigned char> buf(kReadBytes);
    std::uint64_t at = 0;
    std::unique_lock<std::mutex> g(mu_);
    for (;;) {
      if (written_ == at) {
        if (done_) return;
        hasherWaits_ = true;
        wantAt_ = at + kStep;
        hasherCv_.wait(g, [&] { return written_ >= wantAt_ || done_; });
        hasherWaits_ = false;
        continue;
      }
      const std::uint64_t until = written_;
      g.unlock();
      int err = 0;
      while (at < until) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), until - at));
        const ssize_t n = ::pread(fd_, buf.data(), want, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          err = n < 0 ? errno : EIO;
          break;
        }
        MD5Update(&ctx_, buf.data(), static_cast<std::size_t>(n));
        at += static_cast<std::uint64_t>(n);
      }
      g.lock();
      hashed_ = at;
      if (err != 0) {
        failed_ = err;
        receiverCv_.notify_one();
        return;
      }
      if (receiverWaits_ && written_ - hashed_ <= kMaxLag / 2) receiverCv_.notify_one();
    }
  }
  void stop() {
    {
      std::lock_guard<std::mutex> g(mu_);
      done_ = true;
    }
    hasherCv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

  const int fd_;
  std::mutex mu_;
  std::condition_variable hasherCv_, receiverCv_;
  std::uint64_t written_ = 0, hashed_ = 0, wantAt_ = 0;
  bool hasherWaits_ = false, receiverWaits_ = false;
  bool done_ = false;
  int failed_ = 0;  // the read's errno, once it failed
  MD5_CTX ctx_;     // the hashing thread's until it has been joined
  std::thread thread_;
};

// Written data is handed to the disk every this many bytes, so that the
// flush before the installation finds little left to write.
constexpr off_t kWritebackChunk = 8 << 20;

// Starts the write-back of a file being written, on a thread of its own: a
// start of write-back can wait for the disk (for seconds on a busy one),
// and the receiving thread must not. written() is cheap: it wakes the
// thread once per chunk. The file must stay open until stop().
class BackgroundWriteback {
 public:
  explicit BackgroundWriteback(int fd) : fd_(fd), thread_([this] { loop(); }) {}
  ~BackgroundWriteback() { stop(); }
  BackgroundWriteback(const BackgroundWriteback&) = delete;
  BackgroundWriteback& operator=(const BackgroundWriteback&) = delete;

  // The file holds `total` bytes now.
  void written(off_t total) {
    if (total - signalled_ < kWritebackChunk) return;
    signalled_ = total;
    {
      std::lock_guard<std::mutex> g(mu_);
      target_ = total;
    }
    cv_.notify_one();
  }
  void stop() {
    {
      std::lock_guard<std::mutex> g(mu_);
      done_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void loop() {
    off_t started = 0;
    std::unique_lock<std::mutex> g(mu_);
    for (;;) {
      cv_.wait(g, [&] { return target_ > started || done_; });
      if (done_) return;
      const off_t to = target_;
      g.unlock();
      // Starts the write-back of what came since the last time; waits for
      // no page already under write-back.
      fs::startWriteBack(fd_, started, to - started);
      started = to;
      g.lock();
    }
  }

  const int fd_;
  off_t signalled_ = 0;  // the receiving thread's
  std::mutex mu_;
  std::condition_variable cv_;
  off_t target_ = 0;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace

// --- UpdateTarget ---

UpdateTarget::UpdateTarget(std::string file_, std::string url)
    : file(std::move(file_)), url_(std::move(url)) {}

std::string UpdateTarget::url() const {
  std::lock_guard<std::mutex> g(*lock_);
  return url_;
}
std::string UpdateTarget::status() const {
  std::lock_guard<std::mutex> g(*lock_);
  return status_;
}
std::string UpdateTarget::message() const {
  std::lock_guard<std::mutex> g(*lock_);
  return message_;
}
Value UpdateTarget::percent() const {
  std::lock_guard<std::mutex> g(*lock_);
  return percent_;
}
void UpdateTarget::setUrl(std::string url) {
  std::lock_guard<std::mutex> g(*lock_);
  url_ = std::move(url);
}
void UpdateTarget::setStatus(std::string status) {
  std::lock_guard<std::mutex> g(*lock_);
  status_ = std::move(status);
}
void UpdateTarget::setMessage(std::string message) {
  std::lock_guard<std::mutex> g(*lock_);
  message_ = std::move(message);
}
void UpdateTarget::setPercent(Value percent) {
  std::lock_guard<std::mutex> g(*lock_);
  percent_ = std::move(percent);
}

// --- helpers ---

std::string md5sum(const std::string& path) {
  // Non-blocking: a FIFO planted under the name is refused, not waited on.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return {};
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  MD5_CTX ctx;
  MD5Init(&ctx);
  std::vector<unsigned char> buf(64 * 1024);
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw OsError::fromErrno(errno, path);
    }
    if (n == 0) break;
    MD5Update(&ctx, buf.data(), static_cast<std::size_t>(n));
  }
  return digestOf(ctx);
}

std::string versionQuery(const std::string& url, const std::string& version) {
  std::string q = url.find('?') != std::string::npos ? "&" : "?";
  q += "machine=" + formEncode(machineName());
  q += "&arch=" + formEncode(std::to_string(kArch));
  q += "&version=" + formEncode(version);
  q += "&os=posix";
  return q;
}

// --- WebUpdater ---

std::shared_ptr<WebUpdater> WebUpdater::create(Targets targets, std::string jarDir,
                                               bool autoinstall, bool reloadConf) {
  auto u = std::make_shared<WebUpdater>(Key{}, std::move(targets), std::move(jarDir), autoinstall,
                                        reloadConf);
  u->setDaemon(true);
  return u;
}

WebUpdater::WebUpdater(Key, Targets targets, std::string jarDir_, bool autoinstall_,
                       bool reloadConf_)
    : jarDir(std::move(jarDir_)),
      autoinstall(autoinstall_),
      reloadConf(reloadConf_),
      targets_(std::move(targets)) {
  // The targets are not shared with any thread yet: their fields are set
  // without a lock, and from now on this updater's mutex guards them.
  for (auto& t : targets_) {
    t->status_ = "running";
    t->message_.clear();
    t->percent_ = Value(0);
    t->lock_ = lock_;
  }
}

Value WebUpdater::time() const {
  std::lock_guard<std::mutex> g(*lock_);
  return time_;
}

void WebUpdater::setTime() {
  const double t = now();
  std::lock_guard<std::mutex> g(*lock_);
  time_ = Value(t);
}

std::vector<UpdateStatus> WebUpdater::getStatus() const {
  std::vector<UpdateStatus> out;
  out.reserve(targets_.size());
  for (const auto& t : targets_) {
    UpdateStatus r;
    r.emplace_back("status", Value(t->status()));
    r.emplace_back("target", Value(Global::saveEncode(t->file)));
    r.emplace_back("percent", t->percent());
    r.emplace_back("updater", Value(id));
    r.emplace_back("time", time());
    r.emplace_back("message", Value(t->message()));
    out.push_back(std::move(r));
  }
  return out;
}

void WebUpdater::run() {
  setTime();
  try {
    for (const auto& tp : targets_) {
      UpdateTarget& t = *tp;
      info("Updating: %s", t.file);
      try {
        getFile(t);
      } catch (const std::exception& e) {
        t.setStatus("error");
        t.setMessage(std::string("Error downloading update: ") + e.what());
      }
      const std::string msg = t.message();
      if (!msg.empty()) info("%s", msg);
      if (!autoinstall) continue;
      install(true);
      if (!reloadConf || !endsWith(t.file, ".conf")) continue;
      for (const auto& u : targets_) {
        if (u->file + ".conf" != t.file) continue;
        try {
          u->setUrl(SvConfig::sources(u->file).first.value_or(""));
        } catch (const std::exception& e) {
          warning("Failed to read the download location of %s: %s", u->file, e.what());
        }
      }
    }
  } catch (...) {
    Global::bug();
  }
  // Whatever happened above, no record stays "running" once the thread ends.
  for (const auto& t : targets_) {
    if (t->status() != "running") continue;
    t->setStatus("error");
    t->setMessage("Error downloading update: the update ended before this file");
  }
  setTime();
}

void WebUpdater::getFile(UpdateTarget& t) {
  if (!plainName(t.file)) throw std::invalid_argument("not a plain file name: " + quoted(t.file));
  const auto settings = Global::snapshot();
  const AdvancedSettings& a = settings->advanced;

  std::string location = t.url();
  if (endsWith(t.file, ".conf") && a.downloadAddVersionInfo)
    location += versionQuery(location, settings->version);
  info("Starting download from %s", location);

  HttpGetOptions options;
  options.userAgent = a.downloadUserAgent;
  options.timeoutSec = a.downloadTimeout;
  options.caFile = Global::caBundle();
  options.verify = a.secureDownloads;

  options.spaceDir = jarDir;

  const std::string tmp = tempName(t.file);
  const std::string tmpPath = fs::join(jarDir, tmp);
  UniqueFd dir;
  UniqueFd out;
  // The temporary file goes on every outcome but "ready".
  bool keep = false;
  struct Remove {
    UniqueFd& dir;
    UniqueFd& out;
    const std::string& name;
    bool& keep;
    ~Remove() {
      if (!out || keep) return;
      // Only the file this download made: a name taken over meanwhile stays.
      struct stat mine {
      }, named{};
      if (::fstat(out.get(), &mine) == 0 &&
          ::fstatat(dir.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
          mine.st_dev == named.st_dev && mine.st_ino == named.st_ino)
        ::unlinkat(dir.get(), name.c_str(), 0);
    }
  } remove{dir, out, tmp, keep};
  std::optional<BackgroundMd5> md5;
  std::optional<BackgroundWriteback> writeback;
  std::uint64_t announced = 0;
  std::uint64_t received = 0;
  HttpGetHandler handler;
  handler.onStart = [&](std::uint64_t size) {
    announced = size;
    dir.reset(::open(jarDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) throw TempFileError(sys::errnoText(errno));
    // Whatever has the name goes first (a stale file, a planted link or
    // FIFO: removing a link never touches its target); the file is then
    // made afresh, never opened through something that was there.
    if (::unlinkat(dir.get(), tmp.c_str(), 0) != 0 && errno != ENOENT)
      throw TempFileError(sys::errnoText(errno));
    // Read as well as written: the digest is taken from what was written.
    out.reset(
        ::openat(dir.get(), tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!out) throw TempFileError(sys::errnoText(errno));
    md5.emplace(out.get());
    writeback.emplace(out.get());
  };
  handler.onData = [&](std::string_view block) {
    writeAll(out.get(), block, tmpPath);
    received += block.size();
    md5->written(received);
    writeback->written(static_cast<off_t>(received));
    if (announced > 0)
      t.setPercent(Value(static_cast<double>(received) / static_cast<double>(announced)));
  };

  HttpGetResult r;
  try {
    r = httpGet(location, options, handler);
  } catch (const TempFileError& e) {
    t.setStatus("error");
    t.setMessage(std::string("Failed to create temporary download file: ") + e.what());
    return;
  }
  // Nothing more is written: the file's descriptor is this thread's alone again.
  if (writeback) writeback->stop();
  if (r.stage == HttpGetResult::Stage::RequestFailed) {
    t.setStatus("error");
    t.setMessage("Error downloading update: " + r.error);
    return;
  }
  if (r.ok() && announced > 0 && received < announced) {
    r.stage = HttpGetResult::Stage::ReadFailed;
    r.error = "the body ended after " + std::to_string(received) + " of " +
              std::to_string(announced) + " bytes";
  }
  if (r.stage == HttpGetResult::Stage::ReadFailed) {
    t.setStatus("error");
    t.setMessage("Read failed: " + r.error);
    return;
  }

  // What install() will accept: this file as it is now.
  struct stat st;
  if (::fstat(out.get(), &st) != 0) throw OsError::fromErrno(errno, tmpPath);
  UpdateTarget::Stamp stamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim};
  info("Download finished.");

  if (received == 0) {
    t.setStatus("error");
    t.setMessage("Received an empty file!");
    return;
  }
  const std::string digest = md5 ? md5->digest() : std::string();
  if (digest == md5sum(fs::join(jarDir, t.file))) {
    t.setStatus("uptodate");
    t.setMessage("File has not changed, no update necessary");
  } else {
    // Closed before it is handed on; a close that fails spoils the file.
    if (::close(out.release()) != 0) {
      const int err = errno;
      ::unlinkat(dir.get(), tmp.c_str(), 0);
      throw OsError::fromErrno(err, tmpPath);
    }
    keep = true;
    t.download_ = stamp;
    t.setStatus("ready");
  }
  info("Checked file, status: %s", t.status());
}

void WebUpdater::install(bool fromThread) {
  info("Install of downloaded file requested");
  if (!fromThread && isAlive()) {
    info("Not installing, thread still running");
    return;
  }
  UniqueFd dir;
  for (const auto& tp : targets_) {
    UpdateTarget& t = *tp;
    if (t.status() != "ready") continue;
    t.setMessage("");
    std::string failure;
    try {
      installOne(t, dir);
    } catch (const OsError& e) {
      failure = std::string("Failed to install file: ") + e.what();
    }
    if (!failure.empty()) {
      t.setMessage(failure);
      t.setStatus("error");
    } else {
      t.setStatus("done");
    }
    info("File installed, status: %s, message: %s", t.status(), t.message());
  }
  setTime();
}

void WebUpdater::installOne(UpdateTarget& t, UniqueFd& dir) {
  if (!plainName(t.file)) throw OsError("not a plain file name: " + quoted(t.file));
  if (!dir) dir = openDir(jarDir);
  const int dirFd = dir.get();
  const std::string tmp = tempName(t.file);
  const std::string tmpPath = fs::join(jarDir, tmp);
  UniqueFd fd(
      ::openat(dirFd, tmp.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) throw OsError::fromErrno(errno, tmpPath);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) throw OsError::fromErrno(errno, tmpPath);
  const auto& d = t.download_;
  if (!d || !S_ISREG(st.st_mode) || st.st_dev != d->dev || st.st_ino != d->ino ||
      st.st_size != d->size || st.st_mtim.tv_sec != d->mtime.tv_sec ||
      st.st_mtim.tv_nsec != d->mtime.tv_nsec)
    throw OsError("temporary file changed since its download");
  // On disk before the name moves: a crash never leaves a short executable.
  if (::fsync(fd.get()) != 0) throw OsError::fromErrno(errno, tmpPath);
  if (::fchmod(fd.get(), 0775) != 0) throw OsError::fromErrno(errno, tmpPath);
  if (::renameat(dirFd, tmp.c_str(), dirFd, t.file.c_str()) != 0)
    throw OsError::fromErrno(errno, fs::join(jarDir, t.file));
  t.download_.reset();
}

}  // namespace kv
