// MinecraftInstance: event scripts. An operator's program, named by one of
// six settings, is told about a server event (start, stop, a console line,
// a chat entry, a player's connect or disconnect) as one compact JSON object
// in its argument vector. Its exit status can veto the event, and a JSON
// object it prints can replace the event's changeable values.
//
// The script runs beside the main loop (a ChildWatch on its pipes and its
// end), which goes on serving the control port and the other servers. The
// event's own server waits for the answer: its events form a queue run one
// at a time in the order asked for, and its console lines are held unparsed
// while the queue is not empty, then parsed in order. A script is bounded:
// callbackTimeout, then SIGKILL to its process group; once it has exited,
// its status counts and output something it left behind still holds open
// is read for callbackExitGrace at most; each output stream keeps at most
// kEventOutputKeep bytes. It reads /dev/null and gets an empty environment.

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/errors.h"
#include "base/eventloop.h"
#include "base/globals.h"
#include "base/logging/logging.h"
#include "base/process.h"
#include "base/strings.h"
#include "instance/kvinstance.h"

namespace kv {

namespace {

using Json = nlohmann::json;
using Kind = MinecraftInstance::EventVar::Kind;

// --- attribute access for the tables ---

Value textOf(const std::string& s) {
  return Value(s);
}

// A text value as the string attributes keep it.
std::string asString(const Value& v) {
  return v.isText() ? v.asText() : v.str();
}

// --- the JSON sent ---

Json toJson(const Value& v) {
  switch (v.type()) {
    case Value::Type::Null:
      return nullptr;
    case Value::Type::Bool:
      return v.asBool();
    case Value::Type::Int:
      return v.asInt();
    case Value::Type::Real:
      return v.asReal();
    case Value::Type::Text:
      // Bytes that are not UTF-8 are replaced, so the encoder never fails.
      return Global::saveDecode(v.asText());
  }
  return nullptr;
}

// --- the answer's values, by kind ---

struct Converted {
  std::optional<Value> value;
  std::string error;
};

Converted toText(const Json& j) {
  switch (j.type()) {
    case Json::value_t::string:
      return {Value(Global::saveDecode(j.get<std::string>())), ""};
    case Json::value_t::boolean:
      return {Value(std::string(j.get<bool>() ? "True" : "False")), ""};
    case Json::value_t::null:
      return {Value(std::string("None")), ""};
    default:
      // Numbers in their JSON form, arrays and objects as compact JSON.
      return {Value(j.dump(-1, ' ', false, Json::error_handler_t::replace)), ""};
  }
}

Converted toInt(const Json& j) {
  const std::string shown = j.dump(-1, ' ', false, Json::error_handler_t::replace);
  switch (j.type()) {
    case Json::value_t::number_integer:
      return {Value(j.get<std::int64_t>()), ""};
    case Json::value_t::number_unsigned: {
      const auto u = j.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return {std::nullopt, "integer out of range: " + shown};
      return {Value(static_cast<std::int64_t>(u)), ""};
    }
    case Json::value_t::number_float: {
      const double d = std::trunc(j.get<double>());
      // 2^63 is the first value that no longer fits.
      if (!std::isfinite(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
        return {std::nullopt, "integer out of range: " + shown};
      return {Value(static_cast<std::int64_t>(d)), ""};
    }
    case Json::value_t::boolean:
      return {Value(std::int64_t{j.get<bool>() ? 1 : 0}), ""};
    case Json::value_t::string: {
      const std::string t(strings::trim(j.get<std::string>()));
      std::size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
      bool digits = i < t.size();
      for (std::size_t k = i; k < t.size(); ++k)
        if (t[k] < '0' || t[k] > '9') digits = false;
      if (!digits)
        return {std::nullopt, "invalid literal for an integer: " +
                                  MinecraftInstance::literal(j.get<std::string>())};
      errno = 0;
      const long long v = std::strtoll(t.c_str(), nullptr, 10);
      if (errno == ERANGE) return {std::nullopt, "integer out of range: " + t};
      return {Value(static_cast<std::int64_t>(v)), ""};
    }
    default:
      return {std::nullopt, "not a number: " + shown};
  }
}

Converted toFloat(const Json& j) {
  const std::string shown = j.dump(-1, ' ', false, Json::error_handler_t::replace);
  switch (j.type()) {
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return {Value(j.get<double>()), ""};
    case Json::value_t::boolean:
      return {Value(j.get<bool>() ? 1.0 : 0.0), ""};
    case Json::value_t::string: {
      const std::string t(strings::trim(j.get<std::string>()));
      // Decimal digits with an optional point and exponent; strtod alone
      // would also take hexadecimal and "inf".
      bool ok = !t.empty();
      bool digit = false;
      for (char c : t) {
        if (c >= '0' && c <= '9')
          digit = true;
        else if (c != '+' && c != '-' && c != '.' && c != 'e' && c != 'E')
          ok = false;
      }
      char* end = nullptr;
      double d = 0;
      if (ok && digit) {
        errno = 0;
        d = std::strtod(t.c_str(), &end);
        ok = end == t.c_str() + t.size();
      } else {
        ok = false;
      }
      if (!ok)
        return {std::nullopt, "could not convert text to a number: " +
                                  MinecraftInstance::literal(j.get<std::string>())};
      return {Value(d), ""};
    }
    default:
      return {std::nullopt, "not a number: " + shown};
  }
}

// A value as the messages show it: texts as literals, numbers plain.
std::string shown(const Value& v) {
  return v.isText() ? MinecraftInstance::literal(v.asText()) : v.str();
}

// Lines of a script's standard error, ended by LF, CR or CR LF.
std::vector<std::string> errLines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r') continue;
    out.push_back(text.substr(start, i - start));
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

}  // namespace

// --- the tables ---

const MinecraftInstance::EventVars& MinecraftInstance::startEventVars() {
  using M = MinecraftInstance;
  static const EventVars vars = {
      {"id", Kind::Static, [](const M& s) { return Value(s.id_); }, nullptr},
      {"ip", Kind::String, [](const M& s) { return s.ip; }, [](M& s, const Value& v) { s.ip = v; }},
      {"port", Kind::Int, [](const M& s) { return s.port; },
       [](M& s, const Value& v) { s.port = v; }},
      {"players", Kind::Int, [](const M& s) { return s.maxPlayers; },
       [](M& s, const Value& v) { s.maxPlayers = v; }},
      {"memory", Kind::Int, [](const M& s) { return Value(s.memory); },
       [](M& s, const Value& v) { s.memory = v.asInt(); }},
      {"start_memory", Kind::Int, [](const M& s) { return Value(s.startMemory); },
       [](M& s, const Value& v) { s.startMemory = v.asInt(); }},
      {"world", Kind::String, [](const M& s) { return textOf(s.world); },
       [](M& s, const Value& v) { s.world = asString(v); }},
      {"working_directory", Kind::String, [](const M& s) { return textOf(s.workingDir); },
       [](M& s, const Value& v) { s.workingDir = asString(v); }},
      {"jarfile", Kind::String, [](const M& s) { return textOf(s._tmpJarfile); },
       [](M& s, const Value& v) { s._tmpJarfile = asString(v); }},
      {"template", Kind::String, [](const M& s) { return s.template_; },
       [](M& s, const Value& v) { s.template_ = v; }},
      {"setup", Kind::String, [](const M& s) { return s.setup; },
       [](M& s, const Value& v) { s.setup = v; }},
  };
  return vars;
}

const MinecraftInstance::EventVars& MinecraftInstance::stopEventVars() {
  using M = MinecraftInstance;
  static const EventVars vars = {
      {"id", Kind::Static, [](const M& s) { return Value(s.id_); }, nullptr},
      {"ip", Kind::Static, [](const M& s) { return s.ip; }, nullptr},
      {"port", Kind::Static, [](const M& s) { return s.port; }, nullptr},
      {"players", Kind::Static, [](const M& s) { return s.maxPlayers; }, nullptr},
      {"memory", Kind::Static, [](const M& s) { return Value(s.memory); }, nullptr},
      {"world", Kind::Static, [](const M& s) { return textOf(s.world); }, nullptr},
      {"working_directory", Kind::Static, [](const M& s) { return textOf(s.workingDir); }, nullptr},
      {"jarfile", Kind::Static, [](const M& s) { return textOf(s._tmpJarfile); }, nullptr},
      {"state", Kind::Static, [](const M& s) { return textOf(s.state_); }, nullptr},
  };
  return vars;
}

const MinecraftInstance::EventVars& MinecraftInstance::logLineEventVars() {
  using M = MinecraftInstance;
  static const EventVars vars = {
      {"id", Kind::Static, [](const M& s) { return Value(s.id_); }, nullptr},
      {"line", Kind::String, [](const M& s) { return textOf(s._lastLogLine); },
       [](M& s, const Value& v) { s._lastLogLine = asString(v); }},
  };
  return vars;
}

const MinecraftInstance::EventVars& MinecraftInstance::chatEventVars() {
  using M = MinecraftInstance;
  static const EventVars vars = {
      {"id", Kind::Static, [](const M& s) { return Value(s.id_); }, nullptr},
      {"time", Kind::String, [](const M& s) { return s._lastChatTime; },
       [](M& s, const Value& v) { s._lastChatTime = v; }},
      {"sender", Kind::String, [](const M& s) { return textOf(s._lastChatSender); },
       [](M& s, const Value& v) { s._lastChatSender = asString(v); }},
      {"message", Kind::String, [](const M& s) { return textOf(s._lastChatMessage); },
       [](M& s, const Value& v) { s._lastChatMessage = asString(v); }},
  };
  return vars;
}

const MinecraftInstance::EventVars& MinecraftInstance::playerEventVars() {
  using M = MinecraftInstance;
  static const EventVars vars = {
      {"id", Kind::Static, [](const M& s) { return Value(s.id_); }, nullptr},
      {"player_id", Kind::Static, [](const M& s) { return s._lastPlrId; }, nullptr},
      {"player_name", Kind::String, [](const M& s) { return textOf(s._lastPlrName); },
       [](M& s, const Value& v) { s._lastPlrName = asString(v); }},
      {"player_ip", Kind::String, [](const M& s) { return textOf(s._lastPlrIp); },
       [](M& s, const Value& v) { s._lastPlrIp = asString(v); }},
      {"player_banned", Kind::String, [](const M& s) { return textOf(s._lastPlrBanned); },
       [](M& s, const Value& v) { s._lastPlrBanned = asString(v); }},
      {"player_level", Kind::Int, [](const M& s) { return Value(s._lastPlrLevel); },
       [](M& s, const Value& v) { s._lastPlrLevel = v.asInt(); }},
  };
  return vars;
}

// --- the queue ---

void MinecraftInstance::callback(const std::string& name, const EventVars& vars, EventDone done,
                                 std::function<void()> prepare) {
  events.queue.push_back(EventQueue::Pending{name, &vars, std::move(prepare), std::move(done)});
  runEvents();
}

void MinecraftInstance::runEvents() {
  // An event's caller may ask for more events (its own console line): they
  // join the queue and run after it, from this loop.
  if (events.pumping || events.running) return;
  events.pumping = true;
  while (!events.queue.empty() && !events.running) {
    std::optional<bool> now;
    try {
      now = beginEvent(events.queue.front());
    } catch (...) {
      Global::bug();
      now = true;
    }
    if (!now) break;
    endEvent(*now);
  }
  events.pumping = false;
  if (events.queue.empty()) resumeConsole();
}

void MinecraftInstance::endEvent(bool goesOn) {
  EventQueue::Pending ev = std::move(events.queue.front());
  events.queue.pop_front();
  try {
    if (ev.done) ev.done(goesOn);
  } catch (...) {
    Global::bug();
  }
}

void MinecraftInstance::eventAnswered(ChildWatch::Result& result) {
  // The caller's step may stop the server or remove it from the registry.
  const Ptr keep = shared_from_this();
  events.running.reset();
  bool goesOn = true;
  try {
    goesOn = applyEventAnswer(events.queue.front(), result);
  } catch (...) {
    Global::bug();
  }
  endEvent(goesOn);
  runEvents();
}

// --- the held console ---

void MinecraftInstance::holdConsole() {
  events.consoleHeld = true;
  // Readable but not read, the descriptor would wake the loop at once.
  if (fd >= 0) host_.pollUnregister(fd);
}

void MinecraftInstance::resumeConsole() {
  // Only the outermost call parses: a line that asks an event answered at
  // once must not let the lines after it in before it is done.
  if (!events.consoleHeld || events.resuming) return;
  const Ptr keep = weak_from_this().lock();
  if (!keep) return;
  events.resuming = true;
  const bool any = !events.heldLines.empty();
  while (!events.heldLines.empty()) {
    const std::string line = std::move(events.heldLines.front());
    events.heldLines.pop_front();
    try {
      parseLine(line);
    } catch (...) {
      Global::bug();
    }
    if (eventPending()) {
      events.resuming = false;
      return;
    }
  }
  events.resuming = false;
  events.consoleHeld = false;
  if (registered && fd >= 0) host_.pollRegister(fd, id_);
  if (pongMode == AllLines && any) pong();
  checkPong();
}

// --- one script ---

std::optional<bool> MinecraftInstance::beginEvent(EventQueue::Pending& ev) {
  if (ev.prepare) ev.prepare();
  const std::string& name = ev.name;
  const std::string* setting = Global::advanced.eventScript(name);
  if (!setting || setting->empty()) return true;
  const std::string path = *setting;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    log(logging::DEBUG, "Callback \"" + name + "\": Command not found: \"" + path + "\"", false);
    return true;
  }

  Json passVars = Json::object();
  for (const EventVar& v : *ev.vars) passVars[v.key] = toJson(v.get(*this));

  SpawnOptions opts;
  // A bare name is the file the existence test found, not one along PATH.
  opts.argv = {path.find('/') == std::string::npos ? "./" + path : path,
               passVars.dump(-1, ' ', true, Json::error_handler_t::replace)};
  opts.env = Environment{};
  opts.in = Stdio::Null;
  opts.out = Stdio::Pipe;
  opts.err = Stdio::Pipe;
  // Its own group, so that the bound ends whatever the script started too.
  opts.setsid = true;
  Process proc;
  try {
    proc = Process::spawn(opts);
  } catch (const OsError& e) {
    // There, but no program (no permission, a directory, an unknown format,
    // an argument too long): the event goes on as without a script.
    log(logging::DEBUG,
        "Callback \"" + name + "\": Cannot run \"" + path + "\": " + std::string(e.what()), false);
    return true;
  }

  ChildWatch::Options watch;
  watch.maxKeep = kEventOutputKeep;
  watch.timeout = callbackTimeout;
  watch.exitGrace = callbackExitGrace;
  const std::weak_ptr<MinecraftInstance> weak = weak_from_this();
  events.running = ChildWatch::start(EventLoop::main(), std::move(proc), watch,
                                     [weak](ChildWatch::Result& result) {
                                       if (const auto self = weak.lock())
                                         self->eventAnswered(result);
                                     });
  return std::nullopt;
}

bool MinecraftInstance::applyEventAnswer(const EventQueue::Pending& ev, ChildWatch::Result& got) {
  const std::string& name = ev.name;
  const EventVars& vars = *ev.vars;
  if (!got.status) {
    // Hung: killed with everything it started, and its output is not used.
    log(logging::DEBUG, "[" + name + "] Returned: -9", false);
    return false;
  }
  // Daemon log only: a console line would go to the console-line script.
  if (got.outDropped)
    warning("server %s: [%s] Output beyond %s bytes dropped (%s bytes of standard output)", id_,
            name, kEventOutputKeep, got.outDropped);
  if (got.errDropped)
    warning("server %s: [%s] Output beyond %s bytes dropped (%s bytes of standard error)", id_,
            name, kEventOutputKeep, got.errDropped);
  for (const std::string& line : errLines(got.err))
    log(logging::DEBUG, "[" + name + "] Output: " + line, false);
  const int rc = got.status->returnCode();
  if (rc != 0) {
    log(logging::DEBUG, "[" + name + "] Returned: " + std::to_string(rc), false);
    return false;
  }
  if (got.out.empty()) return true;
  if (got.outDropped) {
    log(logging::DEBUG,
        "Error in callback: the answer is longer than " + std::to_string(kEventOutputKeep) +
            " bytes",
        false);
    return true;
  }

  Json gotVars;
  try {
    gotVars = Json::parse(Global::saveDecode(got.out));
    if (!gotVars.is_object())
      throw std::runtime_error("the answer is no JSON object: " +
                               gotVars.dump(-1, ' ', false, Json::error_handler_t::replace));
  } catch (const std::exception& e) {
    log(logging::DEBUG, std::string("Error in callback: ") + e.what(), false);
    return true;
  }

  for (const EventVar& v : vars) {
    if (v.kind == Kind::Static || !v.set) continue;
    const auto it = gotVars.find(v.key);
    if (it == gotVars.end()) continue;
    Converted c = v.kind == Kind::String ? toText(*it)
                  : v.kind == Kind::Int  ? toInt(*it)
                                         : toFloat(*it);
    if (!c.value) {
      log(logging::DEBUG,
          std::string("Value error when updating property \"") + v.key + "\": \"" + c.error + "\"",
          false);
      continue;
    }
    const Value old = v.get(*this);
    if (old == *c.value) continue;
    log(logging::DEBUG,
        std::string("Overriding property \"") + v.key + "\" from callback: " + shown(old) + " -> " +
            shown(*c.value),
        false);
    v.set(*this, *c.value);
  }
  return true;
}

}  // namespace kv
