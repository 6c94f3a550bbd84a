#include "base/logging/handlers.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <utility>

#include "base/errors.h"
#include "base/fs.h"

namespace kv::logging {

namespace {

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------- FileHandler

FileHandler::FileHandler(std::string_view filename, FileOptions options)
    // Absolute against the working directory (only normalised when that is
    // gone), so that a later change of directory does not move the file.
    : baseFilename_([filename] {
        try {
          return fs::abspath(filename, fs::LeadingSlashes::One);
        } catch (const OsError&) {
          return fs::normpath(filename, fs::LeadingSlashes::One);
        }
      }()),
      truncateFirst_(options.mode.find('w') != std::string::npos),
      maxBytes_(options.maxBytes),
      backupCount_(options.backupCount),
      followSymlinks_(options.followSymlinks) {}

FileHandler::~FileHandler() {
  std::lock_guard g(mu_);
  closeFdLocked();
}

void FileHandler::closeFdLocked() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void FileHandler::openLocked(bool truncate) {
  closeFdLocked();
  int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (truncate ? O_TRUNC : 0);
  // Asked at every open: the daemon opens its log as root and reopens it
  // after the privilege drop, when the setting applies again.
  if (!followSymlinks_ || ::geteuid() == 0) flags |= O_NOFOLLOW;
  int fd;
  do {
    fd = ::open(baseFilename_.c_str(), flags, 0666);
  } while (fd < 0 && errno == EINTR);
  fd_ = fd;
  if (fd_ >= 0) everOpened_ = true;
}

void FileHandler::open() {
  std::lock_guard g(mu_);
  closed_ = false;
  openLocked(!everOpened_ && truncateFirst_);
}

void FileHandler::close() {
  std::lock_guard g(mu_);
  closeFdLocked();
  closed_ = true;
}

void FileHandler::log(int, std::string_view line) {
  std::lock_guard g(mu_);
  if (closed_) return;
  // The first open honours the mode; reopening after an error appends, so a
  // passing I/O fault never wipes what was logged before it.
  if (fd_ < 0) openLocked(!everOpened_ && truncateFirst_);
  if (fd_ < 0) return;
  if (!writeAll(fd_, line)) {
    closeFdLocked();
    return;
  }
  rotateLocked();
}

void FileHandler::rotate() {
  std::lock_guard g(mu_);
  rotateLocked();
}

int FileHandler::shouldRollover() {
  std::lock_guard g(mu_);
  if (fd_ < 0 && !closed_) openLocked(!everOpened_ && truncateFirst_);
  if (fd_ < 0 || maxBytes_ <= 0) return 0;
  struct stat st;
  if (::fstat(fd_, &st) != 0) return 0;
  return st.st_size >= maxBytes_ ? 1 : 0;
}

void FileHandler::rotateLocked() {
  if (fd_ < 0 || maxBytes_ <= 0) return;
  struct stat st;
  if (::fstat(fd_, &st) != 0 || st.st_size < maxBytes_) return;
  closeFdLocked();

  bool movedAside = false;
  if (backupCount_ > 0) {
    auto numbered = [&](int i) { return baseFilename_ + "." + std::to_string(i); };
    auto shift = [&] {
      for (int i = backupCount_ - 1; i >= 1; --i) {
        std::string src = numbered(i), dst = numbered(i + 1);
        if (!fs::exists(src)) continue;
        if (fs::exists(dst) && ::unlink(dst.c_str()) != 0) return false;
        if (::rename(src.c_str(), dst.c_str()) != 0) return false;
      }
      std::string first = numbered(1);
      if (fs::exists(first) && ::unlink(first.c_str()) != 0) return false;
      return ::rename(baseFilename_.c_str(), first.c_str()) == 0;
    };
    movedAside = shift();
  }
  // Start a new empty file when the old one went aside (or when no backups
  // are kept); otherwise keep appending to the file that could not be moved.
  openLocked(backupCount_ <= 0 || movedAside);
}

// ---------------------------------------------------------------- syslog

namespace {

// The one system-log connection of the process.
class SyslogConnection {
 public:
  void open(std::string path, int facility) {
    std::lock_guard g(mu_);
    disconnect();
    path_ = std::move(path);
    facility_ = facility;
    open_ = true;
    connect();
  }

  void close() {
    std::lock_guard g(mu_);
    disconnect();
    open_ = false;
  }

  void send(int priority, std::string_view line) {
    std::lock_guard g(mu_);
    if (!open_) return;
    char stamp[32] = "";
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &tm);
    std::string packet;
    packet.reserve(line.size() + 48);
    packet.append("<").append(std::to_string(facility_ | priority)).append(">");
    packet.append(stamp).append(" ").append(kIdent).append(": ").append(line);
    // A restarted syslog daemon makes the old socket fail: reconnect once.
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (fd_ < 0 && !connect()) return;
      if (::send(fd_, packet.data(), packet.size(), MSG_NOSIGNAL) >= 0) return;
      disconnect();
    }
  }

 private:
  static constexpr std::string_view kIdent = "Kestrovane";

  bool connect() {
    sockaddr_un addr{};
    if (path_.size() >= sizeof addr.sun_path) return false;
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path_.data(), path_.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return false;
    }
    fd_ = fd;
    return true;
  }

  void disconnect() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  std::mutex mu_;
  std::string path_;
  int facility_ = LOG_DAEMON;
  int fd_ = -1;
  bool open_ = false;
};

SyslogConnection& syslogConnection() {
  static detail::Immortal<SyslogConnection> conn;
  return conn.get();
}

}  // namespace

int SyslogHandler::facilityCode(std::string_view name) {
  static constexpr std::pair<std::string_view, int> kFacilities[] = {
      {"auth", LOG_AUTH},     {"cron", LOG_CRON},     {"daemon", LOG_DAEMON},
      {"kern", LOG_KERN},     {"lpr", LOG_LPR},       {"mail", LOG_MAIL},
      {"news", LOG_NEWS},     {"security", LOG_AUTH}, {"syslog", LOG_SYSLOG},
      {"user", LOG_USER},     {"uucp", LOG_UUCP},     {"local0", LOG_LOCAL0},
      {"local1", LOG_LOCAL1}, {"local2", LOG_LOCAL2}, {"local3", LOG_LOCAL3},
      {"local4", LOG_LOCAL4}, {"local5", LOG_LOCAL5}, {"local6", LOG_LOCAL6},
      {"local7", LOG_LOCAL7},
  };
  for (const auto& [n, code] : kFacilities)
    if (n == name) return code;
  return LOG_DAEMON;
}

int SyslogHandler::priorityFor(int level) {
  switch (level) {
    case WARNING:
      return LOG_WARNING;
    case ERROR:
      return LOG_ERR;
    case CRITICAL:
      return LOG_CRIT;
    default:
      return LOG_NOTICE;  // DEBUG, INFO, NOTSET and every unlisted level
  }
}

SyslogHandler::SyslogHandler(std::string_view facility, std::string_view socketPath) {
  syslogConnection().open(std::string(socketPath), facilityCode(facility));
}

void SyslogHandler::log(int level, std::string_view line) {
  syslogConnection().send(priorityFor(level), line);
}

void SyslogHandler::close() {
  syslogConnection().close();
}

// ---------------------------------------------------------------- basicConfig

void basicConfig(const BasicConfig& options) {
  if (!coreLogger().handlers()->empty()) return;
  if (options.level) logger().setLevel(*options.level);
  std::shared_ptr<Handler> h;
  if (!options.filename.empty())
    h = std::make_shared<FileHandler>(options.filename, FileOptions{.mode = options.filemode});
  else
    h = std::make_shared<StreamHandler>(options.stream);
  h->setFormatter(std::make_shared<Formatter>(options.format, options.datefmt));
  coreLogger().addHandlerIfEmpty(std::move(h));
}

}  // namespace kv::logging
