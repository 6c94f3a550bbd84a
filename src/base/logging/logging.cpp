#include "base/logging/logging.h"

#include "base/exitpath.h"

#include <cxxabi.h>
#include <fmt/args.h>
#include <fmt/format.h>
#include <fmt/printf.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <map>
#include <memory>
#include <typeinfo>
#include <utility>

namespace kv::logging {

namespace {

double wallNow() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

// ---------------------------------------------------------------- levels

std::optional<std::string_view> levelName(int level) {
  switch (level) {
    case CRITICAL:
      return "CRITICAL";
    case ERROR:
      return "ERROR";
    case WARNING:
      return "WARNING";
    case INFO:
      return "INFO";
    case DEBUG:
      return "DEBUG";
    case TRACE:
      return "TRACE";
    case NOTSET:
      return "NOTSET";
  }
  return std::nullopt;
}

std::string levelText(int level) {
  if (auto n = levelName(level)) return std::string(*n);
  return "Level " + std::to_string(level);
}

std::optional<int> levelNumber(std::string_view name) {
  static constexpr std::pair<std::string_view, int> kNames[] = {
      {"CRITICAL", CRITICAL}, {"ERROR", ERROR}, {"WARN", WARN},   {"WARNING", WARNING},
      {"INFO", INFO},         {"DEBUG", DEBUG}, {"TRACE", TRACE}, {"NOTSET", NOTSET},
  };
  for (const auto& [n, v] : kNames)
    if (n == name) return v;
  return std::nullopt;
}

// ---------------------------------------------------------------- Formatter

Formatter::Formatter(std::string_view fmt, std::string_view dateFmt)
    : fmt_(std::string(fmt.empty() ? DEFAULT_FORMAT : fmt) + "\n"), dateFmt_(dateFmt) {
  // Parse once; an invalid conversion is kept as a piece that fails format(),
  // so a bad format fails each line rather than the construction.
  const std::string& f = fmt_;
  std::string lit;
  auto flush = [&] {
    if (!lit.empty()) pieces_.push_back({Piece::Literal, std::move(lit)});
    lit.clear();
  };
  auto invalid = [&](std::string why) {
    flush();
    pieces_.push_back({Piece::Invalid, std::move(why)});
  };
  size_t i = 0;
  while (i < f.size()) {
    char c = f[i];
    if (c != '%') {
      lit += c;
      ++i;
      continue;
    }
    if (i + 1 < f.size() && f[i + 1] == '%') {
      lit += '%';
      i += 2;
      continue;
    }
    if (i + 1 >= f.size() || f[i + 1] != '(') {
      invalid("format conversion without a key");
      break;
    }
    size_t close = f.find(')', i + 2);
    if (close == std::string::npos) {
      invalid("incomplete format key");
      break;
    }
    std::string key = f.substr(i + 2, close - i - 2);
    Piece p;
    if (key == "asctime") {
      p.kind = Piece::AscTime;
    } else if (key == "levelname") {
      p.kind = Piece::LevelName;
    } else if (key == "message") {
      p.kind = Piece::Message;
    } else {
      invalid("unknown format key: " + key);
      break;
    }
    size_t j = close + 1;
    while (j < f.size() && std::string_view("-+ #0").find(f[j]) != std::string_view::npos) {
      if (f[j] == '-') p.left = true;
      ++j;
    }
    while (j < f.size() && f[j] >= '0' && f[j] <= '9') p.width = p.width * 10 + (f[j++] - '0');
    if (j < f.size() && f[j] == '.') {
      ++j;
      p.precision = 0;
      while (j < f.size() && f[j] >= '0' && f[j] <= '9')
        p.precision = p.precision * 10 + (f[j++] - '0');
    }
    if (j >= f.size() || f[j] != 's') {
      invalid("unsupported conversion for key " + key);
      break;
    }
    flush();
    pieces_.push_back(std::move(p));
    i = j + 1;
  }
  flush();
}

std::string Formatter::formatTime(double logTime) const {
  auto secs = static_cast<std::time_t>(logTime);
  std::tm tm{};
  localtime_r(&secs, &tm);
  const char* layout = dateFmt_.empty() ? "%Y-%m-%d %H:%M:%S" : dateFmt_.c_str();
  std::string out;
  for (size_t size = 64; size <= 8192; size *= 4) {
    out.resize(size);
    size_t n = std::strftime(out.data(), out.size(), layout, &tm);
    if (n > 0) {
      out.resize(n);
      break;
    }
    out.clear();
  }
  if (dateFmt_.empty()) {
    int ms = static_cast<int>((logTime - static_cast<double>(secs)) * 1000.0);
    out += fmt::format(",{:03d}", ms);
  }
  return out;
}

std::string Formatter::format(double logTime, int level, std::string_view msg) const {
  std::string out;
  out.reserve(msg.size() + 48);
  std::string asctime;
  bool haveTime = false;
  for (const Piece& p : pieces_) {
    std::string_view value;
    std::string levelBuf;
    switch (p.kind) {
      case Piece::Literal:
        out += p.text;
        continue;
      case Piece::Invalid:
        throw FormatError(p.text);
      case Piece::AscTime:
        if (!haveTime) {
          asctime = formatTime(logTime);
          haveTime = true;
        }
        value = asctime;
        break;
      case Piece::LevelName:
        if (auto n = levelName(level)) {
          value = *n;
        } else {
          levelBuf = levelText(level);
          value = levelBuf;
        }
        break;
      case Piece::Message:
        value = msg;
        break;
    }
    if (p.precision >= 0 && value.size() > static_cast<size_t>(p.precision))
      value = value.substr(0, p.precision);
    size_t pad = value.size() < static_cast<size_t>(p.width) ? p.width - value.size() : 0;
    if (!p.left) out.append(pad, ' ');
    out += value;
    if (p.left) out.append(pad, ' ');
  }
  return out;
}

// ---------------------------------------------------------------- handlers

Handler::Handler() : level_(logger().level()), fmt_(std::make_shared<Formatter>()) {}

void Handler::setFormatter(std::shared_ptr<const Formatter> fmt) {
  if (!fmt) fmt = std::make_shared<Formatter>();
  std::lock_guard g(fmtMu_);
  fmt_ = std::move(fmt);
}

std::shared_ptr<const Formatter> Handler::formatter() const {
  std::lock_guard g(fmtMu_);
  return fmt_;
}

StreamHandler::StreamHandler(std::FILE* stream) : stream_(stream ? stream : stderr) {}

void StreamHandler::log(int, std::string_view line) {
  std::lock_guard g(mu_);
  std::fwrite(line.data(), 1, line.size(), stream_);
}

void StreamHandler::flush() {
  std::lock_guard g(mu_);
  std::fflush(stream_);
}

// ---------------------------------------------------------------- substitution

namespace {

// What a conversion needs from its value.
enum class Want { Text, Int, IntStrict, Real, Char, Star };

// Scans a printf-style message for its conversions, in argument order.
// Returns nullopt for what Python-style substitution would reject.
std::optional<std::vector<Want>> scanConversions(std::string_view m) {
  std::vector<Want> wants;
  size_t i = 0;
  auto digitsOrStar = [&](void) -> bool {
    if (i < m.size() && m[i] == '*') {
      wants.push_back(Want::Star);
      ++i;
      return true;
    }
    while (i < m.size() && m[i] >= '0' && m[i] <= '9') ++i;
    return true;
  };
  while ((i = m.find('%', i)) != std::string_view::npos) {
    ++i;
    if (i < m.size() && m[i] == '%') {
      ++i;
      continue;
    }
    while (i < m.size() && std::string_view("-+ #0").find(m[i]) != std::string_view::npos) ++i;
    digitsOrStar();
    if (i < m.size() && m[i] == '.') {
      ++i;
      digitsOrStar();
    }
    while (i < m.size() && std::string_view("hlLjzt").find(m[i]) != std::string_view::npos) ++i;
    if (i >= m.size()) return std::nullopt;
    switch (m[i]) {
      case 's':
        wants.push_back(Want::Text);
        break;
      case 'd':
      case 'i':
      case 'u':
        wants.push_back(Want::Int);
        break;
      case 'o':
      case 'x':
      case 'X':
        wants.push_back(Want::IntStrict);
        break;
      case 'e':
      case 'E':
      case 'f':
      case 'F':
      case 'g':
      case 'G':
        wants.push_back(Want::Real);
        break;
      case 'c':
        wants.push_back(Want::Char);
        break;
      default:
        return std::nullopt;
    }
    ++i;
  }
  return wants;
}

std::string realText(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  std::string s = fmt::format("{}", d);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

// The "%s" form of a value: texts as they are, True/False, shortest reals.
void pushText(fmt::dynamic_format_arg_store<fmt::printf_context>& store, const Arg& a) {
  switch (a.kind()) {
    case Arg::Kind::Text:
      store.push_back(a.text());
      return;
    case Arg::Kind::Int:
      store.push_back(std::to_string(a.asInt()));
      return;
    case Arg::Kind::UInt:
      store.push_back(std::to_string(a.asUInt()));
      return;
    case Arg::Kind::Real:
      store.push_back(realText(a.asReal()));
      return;
    case Arg::Kind::Bool:
      store.push_back(std::string(a.asBool() ? "True" : "False"));
      return;
    case Arg::Kind::Val:
      store.push_back(a.value().str());
      return;
  }
}

// A value as an integer, or false when it has none (texts, nulls; reals only
// when `allowReal`, truncated toward zero).
bool toInteger(const Arg& a, bool allowReal, long long& out, bool& isUnsigned,
               unsigned long long& uout) {
  isUnsigned = false;
  auto fromReal = [&](double d) {
    if (!allowReal || !std::isfinite(d) || std::fabs(d) >= 9.2e18) return false;
    out = static_cast<long long>(d);
    return true;
  };
  switch (a.kind()) {
    case Arg::Kind::Int:
      out = a.asInt();
      return true;
    case Arg::Kind::UInt:
      isUnsigned = true;
      uout = a.asUInt();
      return true;
    case Arg::Kind::Bool:
      out = a.asBool() ? 1 : 0;
      return true;
    case Arg::Kind::Real:
      return fromReal(a.asReal());
    case Arg::Kind::Val: {
      const Value& v = a.value();
      if (v.isInt()) {
        out = v.asInt();
        return true;
      }
      if (v.isBool()) {
        out = v.asBool() ? 1 : 0;
        return true;
      }
      if (v.isReal()) return fromReal(v.asReal());
      return false;
    }
    case Arg::Kind::Text:
      return false;
  }
  return false;
}

bool toReal(const Arg& a, double& out) {
  switch (a.kind()) {
    case Arg::Kind::Int:
      out = static_cast<double>(a.asInt());
      return true;
    case Arg::Kind::UInt:
      out = static_cast<double>(a.asUInt());
      return true;
    case Arg::Kind::Bool:
      out = a.asBool() ? 1.0 : 0.0;
      return true;
    case Arg::Kind::Real:
      out = a.asReal();
      return true;
    case Arg::Kind::Val: {
      const Value& v = a.value();
      if (v.isInt())
        out = static_cast<double>(v.asInt());
      else if (v.isReal())
        out = v.asReal();
      else if (v.isBool())
        out = v.asBool() ? 1.0 : 0.0;
      else
        return false;
      return true;
    }
    case Arg::Kind::Text:
      return false;
  }
  return false;
}

}  // namespace

std::optional<std::string> substitute(std::string_view msg, std::span<const Arg> args) {
  try {
    auto wants = scanConversions(msg);
    if (!wants || wants->size() != args.size()) return std::nullopt;
    fmt::dynamic_format_arg_store<fmt::printf_context> store;
    store.reserve(args.size(), args.size());
    for (size_t k = 0; k < args.size(); ++k) {
      const Arg& a = args[k];
      long long i = 0;
      unsigned long long u = 0;
      bool isUnsigned = false;
      double d = 0;
      switch ((*wants)[k]) {
        case Want::Text:
          pushText(store, a);
          break;
        case Want::Int:
        case Want::IntStrict:
        case Want::Star:
          if (!toInteger(a, (*wants)[k] == Want::Int, i, isUnsigned, u)) return std::nullopt;
          if (isUnsigned) {
            if ((*wants)[k] == Want::Star) return std::nullopt;
            store.push_back(u);
          } else if ((*wants)[k] == Want::Star) {
            if (i < -100000 || i > 100000) return std::nullopt;
            store.push_back(static_cast<int>(i));
          } else {
            store.push_back(i);
          }
          break;
        case Want::Real:
          if (!toReal(a, d)) return std::nullopt;
          store.push_back(d);
          break;
        case Want::Char:
          if (a.kind() == Arg::Kind::Text && a.text().size() == 1) {
            store.push_back(a.text()[0]);
          } else if (toInteger(a, false, i, isUnsigned, u) && !isUnsigned && i >= 0 && i < 128) {
            store.push_back(static_cast<char>(i));
          } else {
            return std::nullopt;
          }
          break;
      }
    }
    return fmt::vsprintf(fmt::string_view(msg.data(), msg.size()),
                         fmt::basic_format_args<fmt::printf_context>(store));
  } catch (...) {
    return std::nullopt;
  }
}

// ---------------------------------------------------------------- dispatcher

CoreLogger::CoreLogger()
    : handlers_(std::make_shared<const HandlerList>()),
      lock_(std::make_shared<std::recursive_mutex>()) {}

void CoreLogger::setSync(bool sync) {
  std::lock_guard g(stateMu_);
  if (sync && !lock_) lock_ = std::make_shared<std::recursive_mutex>();
  if (!sync) lock_.reset();
}

bool CoreLogger::sync() const {
  std::lock_guard g(stateMu_);
  return lock_ != nullptr;
}

void CoreLogger::addHandler(std::shared_ptr<Handler> h) {
  if (!h) return;
  std::lock_guard g(stateMu_);
  auto next = std::make_shared<HandlerList>(*handlers_);
  next->push_back(std::move(h));
  handlers_ = std::move(next);
}

bool CoreLogger::addHandlerIfEmpty(std::shared_ptr<Handler> h) {
  if (!h) return false;
  std::lock_guard g(stateMu_);
  if (!handlers_->empty()) return false;
  handlers_ = std::make_shared<const HandlerList>(HandlerList{std::move(h)});
  return true;
}

void CoreLogger::clearHandlers() {
  std::lock_guard g(stateMu_);
  handlers_ = std::make_shared<const HandlerList>();
}

std::shared_ptr<const HandlerList> CoreLogger::handlers() const {
  std::lock_guard g(stateMu_);
  return handlers_;
}

std::shared_ptr<std::recursive_mutex> CoreLogger::currentLock() const {
  std::lock_guard g(stateMu_);
  return lock_;
}

void CoreLogger::log(int level, std::string_view msg, std::span<const Arg> args) {
  try {
    const double logTime = wallNow();
    const auto list = handlers();
    bool taken = false;
    for (const auto& h : *list) taken = taken || level >= h->level();
    if (!taken) return;  // nobody writes it: skip the substitution

    std::optional<std::string> filled;
    if (!args.empty()) filled = substitute(msg, args);
    const std::string_view text = filled ? std::string_view(*filled) : msg;

    // Keep the lock this dispatch took, even if setSync replaces it meanwhile.
    const auto lock = currentLock();
    std::unique_lock<std::recursive_mutex> guard;
    if (lock) guard = std::unique_lock(*lock);
    try {
      for (const auto& h : *list) {
        if (level < h->level()) continue;
        const std::string line = h->formatter()->format(logTime, level, text);
        h->log(level, line);
      }
    } catch (...) {
      // A failing handler or formatter ends this message's walk.
    }
  } catch (...) {
    // Logging never fails towards its caller.
  }
}

void CoreLogger::shutdown() {
  try {
    const auto list = handlers();
    for (const auto& h : *list) {
      h->flush();
      h->close();
    }
    std::lock_guard g(stateMu_);
    if (handlers_ == list) handlers_ = std::make_shared<const HandlerList>();
  } catch (...) {
  }
}

namespace {
void shutdownAtExit() {
  shutdown();
}
}  // namespace

CoreLogger& coreLogger() {
  static detail::Immortal<CoreLogger> core;
  // Both ways out of the process flush and close the handlers: a normal exit
  // runs atexit hooks; the daemon's exit path runs its own handlers, newest
  // first, so this one, registered first, writes the last lines of the others.
  static const bool hooked = (std::atexit(shutdownAtExit), addExitHandler(shutdownAtExit), true);
  (void)hooked;
  return core.get();
}

// Install the exit hook when the program starts, not at the first message.
namespace {
const bool kCoreReady = (coreLogger(), true);
}

void shutdown() {
  coreLogger().shutdown();
}

// ---------------------------------------------------------------- Logger

namespace detail {
constinit std::atomic<int> rootLevel{DEBUG};
}

Logger::Logger(std::string name) : name_(std::move(name)), level_(&ownLevel_) {
  if (name_ == kPasswordHashLoggerName || name_ == kHttpPoolLoggerName) ownLevel_ = WARN;
  if (name_ == kFtpLoggerName) name_ = "FTP";
}

Logger::Logger(RootTag) : level_(&detail::rootLevel) {}

Logger& logger() {
  static detail::Immortal<Logger> root(Logger::RootTag{});
  return root.get();
}

Logger& getLogger(std::string_view name) {
  if (name.empty()) return logger();
  static std::mutex mu;
  static detail::Immortal<std::map<std::string, std::unique_ptr<Logger>, std::less<>>> cache;
  std::lock_guard g(mu);
  auto& map = cache.get();
  auto it = map.find(name);
  if (it == map.end())
    it = map.emplace(std::string(name), std::make_unique<Logger>(std::string(name))).first;
  return *it->second;
}

namespace detail {

void dispatch(int level, std::string_view msg, std::span<const Arg> args) {
  coreLogger().log(level, msg, args);
}

void dispatchNamed(int level, const std::string& name, std::string_view msg,
                   std::span<const Arg> args) {
  if (name.empty()) {
    coreLogger().log(level, msg, args);
    return;
  }
  try {
    std::string prefixed;
    prefixed.reserve(name.size() + 2 + msg.size());
    prefixed.append(name).append(": ").append(msg);
    coreLogger().log(level, prefixed, args);
  } catch (...) {
  }
}

namespace {
std::string describeCurrentException() {
  auto ep = std::current_exception();
  if (!ep) return "(no exception)";
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    int status = 0;
    const char* raw = typeid(e).name();
    std::unique_ptr<char, void (*)(void*)> dem(abi::__cxa_demangle(raw, nullptr, nullptr, &status),
                                               std::free);
    return std::string(status == 0 && dem ? dem.get() : raw) + ": " + e.what();
  } catch (...) {
    return "unknown exception";
  }
}
}  // namespace

void dispatchException(int level, const std::string& name, std::string_view msg,
                       std::span<const Arg> args) {
  try {
    std::string text(msg);
    text += ' ';
    text += describeCurrentException();
    dispatchNamed(level, name, text, args);
  } catch (...) {
  }
}

}  // namespace detail

}  // namespace kv::logging
