// The built-in commands: the dispatch by name, its guards, and every
// built-in but `script` (command_script.cpp).
//
// A built-in acts on its server through ChatServer only: console lines go to
// `command` (which applies the console encoding), refusals go to the
// server's log at INFO and never to the player. Arguments are used as they
// stand; a name that matches no online player is sent all the same.

#include <sys/time.h>
#include <time.h>

#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>
#include <span>

#include "base/logging/logging.h"
#include "base/sys.h"
#include "base/timer.h"
#include "console/command.h"
#include "console/itemlist.h"
#include "console/player.h"

namespace kv {

namespace {

// Local time of a wall-clock instant (seconds since the epoch).
struct tm localTime(double wall) {
  const auto t = static_cast<time_t>(std::floor(wall));
  struct tm out {};
  ::localtime_r(&t, &out);
  return out;
}

// Month abbreviations as the C locale writes them, whatever the process
// locale is.
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string clockText(const struct tm& t) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d", t.tm_hour, t.tm_min);
  return buf;
}

std::string dateText(const struct tm& t) {
  char buf[64];
  const char* month = t.tm_mon >= 0 && t.tm_mon < 12 ? kMonths[t.tm_mon] : "?";
  std::snprintf(buf, sizeof buf, "%02d. %s %04d, %02d:%02d", t.tm_mday, month, t.tm_year + 1900,
                t.tm_hour, t.tm_min);
  return buf;
}

std::string joinNames(const std::map<std::string, PlayerPtr>& players) {
  std::string out;
  for (const auto& [name, p] : players) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

// The level a tell_level word names: a decimal integer (sign and blanks
// around it allowed; beyond 64 bits it saturates), else the word table.
std::int64_t tellLevel(std::string_view word) {
  if (const auto v = sys::parseDecimal(word, true)) return *v;
  std::string_view s = word;
  const auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (!s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos)
    return negative ? INT64_MIN : INT64_MAX;
  if (word == "user") return 20;
  if (word == "mod") return 30;
  if (word == "admin") return 40;
  if (word == "owner") return 50;
  return 30;
}

}  // namespace

bool ChatCommand::_noPlayer(ChatServer& server_, const std::string& cmd) {
  server_.log(logging::INFO, "Builtin command \"" + cmd + "\" requires a player");
  return false;
}

bool ChatCommand::_noArgs(ChatServer& server_, const std::string& cmd) {
  server_.log(logging::INFO, "Not enough arguments for builtin command \"" + cmd + "\"");
  return false;
}

bool ChatCommand::_runBuiltin(const std::string& cmd, ChatServer& server_, const PlayerPtr& player,
                              const std::vector<std::string>& args_) {
  const std::string name_ = builtinName(cmd);
  const std::size_t n = args_.size();

  if (name_ == "give") {
    const std::size_t reqArgs = player ? 2 : 3;
    if (n < reqArgs) return _noArgs(server_, name_);
    const std::string& target = player ? player->name : args_[1];
    const std::span<const std::string> words(args_.begin() + (player ? 1 : 2), args_.end());
    for (const std::string& line : itemlist::giveLines(target, words)) server_.command(line);
    return true;
  }
  if (name_ == "save") {
    // Monotonic, so that setting the wall clock back cannot hold saves off.
    const double now = Timer::now();
    std::optional<double>& last = server_.lastSaveTime();
    const auto delay = static_cast<double>(server_.saveDelaySeconds());
    if (!last || now - *last > delay) {
      last = now;
      server_.command("save-all");
    } else if (player) {
      const auto wait = static_cast<std::int64_t>(delay - (now - *last) + 1);
      server_.command("tell " + player->name + " Please wait another " + std::to_string(wait) +
                      " seconds");
    } else {
      server_.log(logging::INFO, "World has been saved recently, skipping save.");
    }
    return true;
  }
  if (name_ == "tp") {
    if (!player || n < 2) return _noArgs(server_, name_);
    server_.command("tp " + player->name + " " + args_[1]);
    return true;
  }
  if (name_ == "tp_other") {
    if (n < 3) return _noArgs(server_, name_);
    server_.command("tp " + args_[1] + " " + args_[2]);
    return true;
  }
  if (name_ == "summon") {
    if (!player) return _noPlayer(server_, name_);
    if (n < 2) return _noArgs(server_, name_);
    server_.command("tp " + args_[1] + " " + player->name);
    return true;
  }
  if (name_ == "kick") {
    if (n < 2) return _noArgs(server_, name_);
    server_.command("kick " + args_[1]);
    return true;
  }
  if (name_ == "time") {
    server_.command("say §8The time is: " + clockText(localTime(Timer::wallNow())));
    return true;
  }
  if (name_ == "date") {
    server_.command("say §8Today is the " + dateText(localTime(Timer::wallNow())));
    return true;
  }
  if (name_ == "list") {
    if (!player) return _noPlayer(server_, name_);
    server_.command("tell " + player->name + " Players: " + joinNames(server_.onlinePlayers()));
    return true;
  }
  if (name_ == "saylist") {
    server_.command("say §7Players: " + joinNames(server_.onlinePlayers()));
    return true;
  }
  if (name_ == "asay") {
    if (n < 2) return _noArgs(server_, name_);
    server_.command("say <> " + _getStrArgs(args_, 1)[1]);
    return true;
  }
  if (name_ == "backup") {
    server_.startBackup();
    return true;
  }
  if (name_ == "restart") {
    server_.restart();
    return true;
  }
  if (name_ == "restart_empty") {
    if (server_.onlinePlayers().empty()) server_.restart();
    return true;
  }
  if (name_ == "stop") {
    server_.stop();
    return true;
  }
  if (name_ == "stop_empty") {
    if (server_.onlinePlayers().empty()) server_.stop();
    return true;
  }
  if (name_ == "start") {
    server_.start();
    return true;
  }
  if (name_ == "tell_level") {
    const std::vector<std::string> a = _getStrArgs(args_, 2);
    if (a.size() < 2) return _noArgs(server_, name_);
    std::string msg;
    if (a.size() > 2) {
      msg = a[2];
    } else if (!player) {
      return _noPlayer(server_, name_);
    } else {
      msg = "You have received an assistance request";
    }
    const std::int64_t minLevel = tellLevel(a[1]);
    const std::string from = player ? "From " + player->name + ": " : std::string();
    // Over a snapshot: a console command may change the map.
    const std::map<std::string, PlayerPtr> online = server_.onlinePlayers();
    for (const auto& [pname, p] : online)
      if (p && p->level >= minLevel) server_.command("tell " + p->name + " §f" + from + msg);
    return true;
  }
  if (name_ == "script") return _runScript(server_, args_);

  server_.log(logging::INFO, "Unknown builtin command: " + name_);
  return false;
}

}  // namespace kv
