#pragma once
// The daemon's logging package: one process-wide dispatcher, named loggers
// that all feed it, and the module-level calls kv::trace .. kv::critical.
//
// Usage:
//   kv::info("server %s: %s", id, msg);          // root logger, printf style
//   auto& ftp = kv::logging::getLogger("kv.ftpd"); // named logger
//   ftp.warning("client %s gone", addr);
//
// Every logger shares the single handler list of the dispatcher. A message
// that passes its logger's level is time-stamped once, filled with its values
// once (only when values are given; a message whose substitution fails is
// logged unchanged), then formatted by each handler's own Formatter and
// written by each handler whose level it reaches. A message below its
// logger's level costs one comparison: no clock, no lock, no formatting.
//
// Logging never fails towards its caller: a handler or formatter error drops
// the line for that handler and the handlers after it, silently.
//
// Thread safety: any thread may log. While the dispatch lock is on (the
// default; setSync(false) drops it) one message at a time passes through the
// handlers, so lines never interleave. The lock is re-entrant: a handler may
// log from inside its own write. Handlers additionally guard their own state,
// so they stay free of data races when the dispatch lock is off.
//
// The handler list is replaced, not edited (clearHandlers installs a new empty
// list), so a dispatch that is running keeps a consistent list. At normal
// process exit every handler is flushed and closed (shutdown()).

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/value.h"

namespace kv::logging {

// ---------------------------------------------------------------- levels

inline constexpr int NOTSET = 0;
inline constexpr int TRACE = 5;
inline constexpr int DEBUG = 10;
inline constexpr int INFO = 20;
inline constexpr int WARN = 30;
inline constexpr int WARNING = 30;
inline constexpr int ERROR = 40;
inline constexpr int CRITICAL = 50;
inline constexpr int FATAL = 50;

// The name of a level number: "CRITICAL", "ERROR", "WARNING", "INFO",
// "DEBUG", "TRACE", "NOTSET"; empty for a number without a name.
std::optional<std::string_view> levelName(int level);
// The level name as lines show it: levelName(), or "Level N" for a number
// without a name.
std::string levelText(int level);
// The number of a level name: "CRITICAL", "ERROR", "WARN", "WARNING", "INFO",
// "DEBUG", "TRACE", "NOTSET" (exact, upper case). "FATAL" is not a name.
std::optional<int> levelNumber(std::string_view name);

// ---------------------------------------------------------------- Formatter

// The default line format of a Formatter.
inline constexpr std::string_view DEFAULT_FORMAT = "%(asctime)-12s %(levelname)-8s %(message)s";
// The default line format of basicConfig. It names only the three keys a
// Formatter fills (a "%(name)s" key would make every line fail); the root
// logger's name stands in literally.
inline constexpr std::string_view BASIC_FORMAT = "%(levelname)s:root:%(message)s";

// Turns (time, level, message) into one finished line ending in "\n".
// The format fills three keys, printf style: %(asctime)s, %(levelname)s and
// %(message)s, with optional "-" flag, width and precision; "%%" is one "%".
// asctime is the local time in dateFmt (strftime), or, when dateFmt is empty,
// "%Y-%m-%d %H:%M:%S" followed by ",mmm" (milliseconds, truncated).
// Immutable after construction, so one Formatter may serve many threads.
class Formatter {
 public:
  explicit Formatter(std::string_view fmt = {}, std::string_view dateFmt = {});

  // Throws FormatError when the format names a key other than the three or
  // holds a malformed conversion. Values are inserted verbatim: "%" signs in
  // the message or the time are not interpreted.
  std::string format(double logTime, int level, std::string_view msg) const;

  const std::string& fmt() const { return fmt_; }
  const std::string& dateFmt() const { return dateFmt_; }

  // The asctime text for a time stamp, as format() inserts it.
  std::string formatTime(double logTime) const;

 private:
  struct Piece {
    enum Kind { Literal, AscTime, LevelName, Message, Invalid } kind = Literal;
    std::string text;  // Literal: the text; Invalid: why
    bool left = false;
    int width = 0;
    int precision = -1;
  };
  std::string fmt_;
  std::string dateFmt_;
  std::vector<Piece> pieces_;
};

struct FormatError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// ---------------------------------------------------------------- handlers

// Base of every handler. A new handler takes the root logger's current level
// and a default Formatter. The dispatcher decides whether a message reaches a
// handler (message level >= handler level) and formats it with the handler's
// formatter; log() only writes the finished line.
class Handler {
 public:
  Handler();
  virtual ~Handler() = default;
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // Installs fmt, or a new default Formatter when fmt is null.
  void setFormatter(std::shared_ptr<const Formatter> fmt = nullptr);
  std::shared_ptr<const Formatter> formatter() const;

  void setLevel(int level) { level_.store(level, std::memory_order_relaxed); }
  int level() const { return level_.load(std::memory_order_relaxed); }

  virtual void flush() {}
  virtual void open() {}
  virtual void close() {}
  // Writes one finished line. Must not throw for I/O errors.
  virtual void log(int level, std::string_view line) {
    (void)level;
    (void)line;
  }

 private:
  std::atomic<int> level_;
  mutable std::mutex fmtMu_;
  std::shared_ptr<const Formatter> fmt_;
};

// Writes lines to a stdio stream (standard error by default), each line in
// one write. close() leaves the stream open: the handler does not own it.
class StreamHandler : public Handler {
 public:
  explicit StreamHandler(std::FILE* stream = nullptr);
  void log(int level, std::string_view line) override;
  void flush() override;
  std::FILE* stream() const { return stream_; }

 private:
  std::mutex mu_;
  std::FILE* stream_;
};

using HandlerList = std::vector<std::shared_ptr<Handler>>;

// ---------------------------------------------------------------- arguments

// One substitution value of a log call. It refers to the caller's value
// (log calls are synchronous), except for types rendered through str(),
// whose text it owns.
class Arg {
 public:
  enum class Kind { Text, Int, UInt, Real, Bool, Val };

  Arg(const std::string& s) : kind_(Kind::Text), text_(s) {}
  Arg(std::string_view s) : kind_(Kind::Text), text_(s) {}
  Arg(const char* s) : kind_(Kind::Text), text_(s ? std::string_view(s) : "None") {}
  Arg(char* s) : Arg(static_cast<const char*>(s)) {}
  Arg(bool b) : kind_(Kind::Bool) { u_.b = b; }
  Arg(const Value& v) : kind_(Kind::Val) { u_.v = &v; }
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) Arg(T i) {
    if constexpr (std::is_signed_v<T>) {
      kind_ = Kind::Int;
      u_.i = i;
    } else {
      kind_ = Kind::UInt;
      u_.u = i;
    }
  }
  template <class T>
  requires std::is_floating_point_v<T> Arg(T d) : kind_(Kind::Real) {
    u_.d = static_cast<double>(d);
  }
  // Any other type with a str() member (rendered once, when the line is due).
  template <class T>
  requires requires(const T& t) {
    { t.str() } -> std::convertible_to<std::string>;
  } &&(!std::is_same_v<T, Value>)Arg(const T& t)
      : kind_(Kind::Text), owned_(std::make_shared<std::string>(t.str())) {
    text_ = *owned_;
  }

  Kind kind() const { return kind_; }
  std::string_view text() const { return text_; }
  long long asInt() const { return u_.i; }
  unsigned long long asUInt() const { return u_.u; }
  double asReal() const { return u_.d; }
  bool asBool() const { return u_.b; }
  const Value& value() const { return *u_.v; }

 private:
  Kind kind_ = Kind::Text;
  std::string_view text_;
  std::shared_ptr<std::string> owned_;
  union {
    long long i;
    unsigned long long u;
    double d;
    bool b;
    const Value* v;
  } u_{};
};

// Fills a printf-style message with values through fmt::sprintf. "%s" takes
// the text form of any value (True/False for booleans, a Value's str()),
// numeric conversions take numbers. Returns nullopt when the conversions and
// the values don't fit (too few, too many, wrong kind, malformed format).
std::optional<std::string> substitute(std::string_view msg, std::span<const Arg> args);

// ---------------------------------------------------------------- dispatcher

namespace detail {
// Holds a T that is never destroyed: process-wide logging state must outlive
// every static object whose destructor might still log.
template <class T>
class Immortal {
 public:
  template <class... A>
  explicit Immortal(A&&... a) {
    std::construct_at(&value_, std::forward<A>(a)...);
  }
  ~Immortal() {}
  T& get() { return value_; }

 private:
  union {
    T value_;
  };
};

// Level of the root logger, read by the module-level calls.
extern std::atomic<int> rootLevel;
void dispatch(int level, std::string_view msg, std::span<const Arg> args);
void dispatchNamed(int level, const std::string& name, std::string_view msg,
                   std::span<const Arg> args);
void dispatchException(int level, const std::string& name, std::string_view msg,
                       std::span<const Arg> args);
}  // namespace detail

// The one dispatcher of the process: the shared handler list and the
// optional re-entrant dispatch lock. Reached through coreLogger().
class CoreLogger {
 public:
  CoreLogger();

  void setSync(bool sync);
  bool sync() const;
  void addHandler(std::shared_ptr<Handler> h);
  // Installs a new empty list; the old handlers are neither flushed nor closed.
  void clearHandlers();
  // Adds h only when the list is empty, in one step; returns whether it did.
  bool addHandlerIfEmpty(std::shared_ptr<Handler> h);
  // The current list itself (immutable; changes install a new list).
  std::shared_ptr<const HandlerList> handlers() const;
  // Dispatch of one message at `level` (no logger level test here).
  void log(int level, std::string_view msg, std::span<const Arg> args);
  // Flushes then closes every handler, then empties the list. Never throws.
  void shutdown();

 private:
  std::shared_ptr<std::recursive_mutex> currentLock() const;

  mutable std::mutex stateMu_;  // guards the two pointers below, never held while writing
  std::shared_ptr<const HandlerList> handlers_;
  std::shared_ptr<std::recursive_mutex> lock_;
};

CoreLogger& coreLogger();

// ---------------------------------------------------------------- Logger

// Logger names that get a special treatment at construction: the password
// hashing registry's and the HTTP connection pool's loggers start at WARN;
// the FTP server's logger writes its lines as "FTP: ...".
inline constexpr std::string_view kPasswordHashLoggerName = "kv.passhash";
inline constexpr std::string_view kHttpPoolLoggerName = "kv.http.pool";
inline constexpr std::string_view kFtpLoggerName = "kv.ftpd";

// A named entry point to the dispatcher: a name (absent for the root logger)
// and a level threshold (default DEBUG), nothing else. No parents and no
// propagation; the handler operations act on the one shared list.
class Logger {
 public:
  explicit Logger(std::string name = {});
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  const std::string& name() const { return name_; }

  void clearHandlers() { coreLogger().clearHandlers(); }
  void setSync(bool sync) { coreLogger().setSync(sync); }
  void addHandler(std::shared_ptr<Handler> h) { coreLogger().addHandler(std::move(h)); }
  std::shared_ptr<const HandlerList> handlers() const { return coreLogger().handlers(); }

  // Stores the value as given, without a check.
  void setLevel(int level) { level_->store(level, std::memory_order_relaxed); }
  int level() const { return level_->load(std::memory_order_relaxed); }
  int getEffectiveLevel() const { return level(); }
  bool isEnabledFor(int level) const { return level >= this->level(); }

  template <class... A>
  void log(int level, std::string_view msg, const A&... a) {
    if (level < this->level()) return;
    send(level, msg, a...);
  }
  template <class... A>
  void trace(std::string_view msg, const A&... a) {
    log(TRACE, msg, a...);
  }
  template <class... A>
  void debug(std::string_view msg, const A&... a) {
    log(DEBUG, msg, a...);
  }
  template <class... A>
  void info(std::string_view msg, const A&... a) {
    log(INFO, msg, a...);
  }
  template <class... A>
  void warning(std::string_view msg, const A&... a) {
    log(WARNING, msg, a...);
  }
  template <class... A>
  void error(std::string_view msg, const A&... a) {
    log(ERROR, msg, a...);
  }
  template <class... A>
  void critical(std::string_view msg, const A&... a) {
    log(CRITICAL, msg, a...);
  }
  // Logs at ERROR "<message> <description of the exception being handled>"
  // (its type and what()); call it inside a catch block.
  template <class... A>
  void exception(std::string_view msg, const A&... a) {
    if (ERROR < level()) return;
    if constexpr (sizeof...(A) == 0) {
      detail::dispatchException(ERROR, name_, msg, {});
    } else {
      const Arg args[] = {Arg(a)...};
      detail::dispatchException(ERROR, name_, msg, args);
    }
  }

 private:
  template <class... A>
  void send(int level, std::string_view msg, const A&... a) {
    if constexpr (sizeof...(A) == 0) {
      detail::dispatchNamed(level, name_, msg, {});
    } else {
      const Arg args[] = {Arg(a)...};
      detail::dispatchNamed(level, name_, msg, args);
    }
  }

  struct RootTag {};
  friend Logger& logger();

 public:
  explicit Logger(RootTag);  // the root logger; only logger() can name the tag

 private:
  std::string name_;
  std::atomic<int> ownLevel_{DEBUG};
  std::atomic<int>* level_;  // the root logger's level lives in detail::rootLevel
};

// The root logger (no name, level DEBUG at start).
Logger& logger();
// The root logger for an absent or empty name; otherwise the one Logger made
// for that name at its first request. Safe from any thread.
Logger& getLogger(std::string_view name = {});
// Sets the dispatch lock on or off (see CoreLogger::setSync).
inline void setSync(bool sync) {
  coreLogger().setSync(sync);
}
// Flushes and closes every handler and empties the list; runs at process exit.
void shutdown();

// One-call set-up: when no handler exists yet, builds a FileHandler (when
// filename is non-empty) or a StreamHandler (stream, default standard error)
// with a Formatter(format, datefmt) and adds it to the root logger; sets the
// root level first when `level` is given. Does nothing at all while any
// handler exists.
struct BasicConfig {
  std::optional<int> level{};
  std::string filename{};
  std::string filemode = "a";
  std::FILE* stream = nullptr;
  std::string format = std::string(BASIC_FORMAT);
  std::string datefmt{};
};
void basicConfig(const BasicConfig& options = {});

}  // namespace kv::logging

// ---------------------------------------------------------------- module-level calls

namespace kv {

// log(level, msg, values...) and the fixed-level calls log through the root
// logger. Values are filled in printf style only when given.
template <class... A>
void log(int level, std::string_view msg, const A&... a) {
  if (level < logging::detail::rootLevel.load(std::memory_order_relaxed)) return;
  if constexpr (sizeof...(A) == 0) {
    logging::detail::dispatch(level, msg, {});
  } else {
    const logging::Arg args[] = {logging::Arg(a)...};
    logging::detail::dispatch(level, msg, args);
  }
}

template <class... A>
void trace(std::string_view msg, const A&... a) {
  kv::log(logging::TRACE, msg, a...);
}
template <class... A>
void debug(std::string_view msg, const A&... a) {
  kv::log(logging::DEBUG, msg, a...);
}
template <class... A>
void info(std::string_view msg, const A&... a) {
  kv::log(logging::INFO, msg, a...);
}
template <class... A>
void warn(std::string_view msg, const A&... a) {
  kv::log(logging::WARN, msg, a...);
}
template <class... A>
void warning(std::string_view msg, const A&... a) {
  kv::log(logging::WARNING, msg, a...);
}
template <class... A>
void error(std::string_view msg, const A&... a) {
  kv::log(logging::ERROR, msg, a...);
}
// Same as error(): the module-level call adds no exception description.
template <class... A>
void exception(std::string_view msg, const A&... a) {
  kv::log(logging::ERROR, msg, a...);
}
template <class... A>
void critical(std::string_view msg, const A&... a) {
  kv::log(logging::CRITICAL, msg, a...);
}
template <class... A>
void fatal(std::string_view msg, const A&... a) {
  kv::log(logging::FATAL, msg, a...);
}

}  // namespace kv
