// MinecraftInstance: the console line driver. Every output line of the
// server passes the display blocks (clean, log prefix), the open block, the
// ten event blocks (first claim wins), the hide block, and then the console
// buffer. The blocks act on the instance through ParseHost, implemented here
// next to the driver.

#include "base/errors.h"
#include "base/globals.h"
#include "base/logging/logging.h"
#include "console/command.h"
#include "console/parseblock.h"
#include "console/player.h"
#include "instance/kvinstance.h"

namespace kv {

// --- building the blocks ---

void MinecraftInstance::prepareRe() {
  // Every block reads dbgParse while it prepares itself.
  dbgParse = cfg->settingBool("debugParse", false);
  // The console-command patterns never change: compiled once per process.
  static const Regex cmd(R"(^\s*([^\s]+))");
  static const Regex stopRe(R"(^\s*stop(\s|$))");
  static const Regex startRe(R"(^\s*start(\s|$))");
  static const Regex restartRe(R"(^\s*restart(\s|$))");
  _re_cmd = &cmd;
  _re_stop = &stopRe;
  _re_start = &startRe;
  _re_restart = &restartRe;
  // An open block of the old set is dropped without being completed; a
  // line being parsed right now keeps the old set alive until it is done.
  activeBlock = nullptr;
  parseSet.reset();
  parseSet = std::make_shared<ParseBlockSet>(makeParseBlocks(*this));
}

// --- one line ---

void MinecraftInstance::parseLine(const std::string& raw) {
  // A block may stop, restart or remove this server, or a start may build
  // new blocks, while the line is handled.
  const Ptr keep = shared_from_this();
  const std::shared_ptr<ParseBlockSet> held = parseSet;
  if (!held) return;
  std::string line(raw);
  parseLineWith(*held, line);
}

void MinecraftInstance::parseLineWith(ParseBlockSet& setRef, std::string& line, bool valid) {
  ParseBlockSet* const set = &setRef;
  bool skip = false;
  if (rateLimit_ != 0 && ++lineCount > rateLimit_) skip = true;
  if (dbgRawLine) log(logging::DEBUG, "Raw Line: " + literal(line), false);

  // The line is this call's own: the cleaned text (in place) and the
  // message after the log prefix take its place.
  set->parseClean->cleanInPlace(line);
  // Removing whole characters (clean) and taking groups (log) keeps valid
  // text valid, and a message or type the log block kept from an earlier
  // line was a group too.
  valid = valid && !set->parseClean->mayCutCharacters() && !set->parseLog->mayCutCharacters();
  if (dbgCleanLine) log(logging::DEBUG, "Clean Line: " + literal(line), false);

  static const std::string kInfo = "INFO";
  const std::string* label = &kInfo;
  if (set->parseLog->search(line)) {
    label = &set->parseLog->logType;
    line = set->parseLog->line;
  }
  if (dbgParseLine) log(logging::DEBUG, "Parse Line: " + literal(line), false);
  if (line.empty()) return;

  bool claimed = false;
  if (ParseBlock* open = activeBlock) {
    claimed = open->cont(line);
    const bool echo = open->echo();
    if ((!claimed || !open->continues()) && activeBlock == open) activeBlock = nullptr;
    if (claimed) {
      if (pongMode == KnownCommands) pong();
      if (!echo) return;
    }
  }

  // Asked once, when a block or the hide block is first to be asked.
  int passOver = -1;
  auto passesOver = [&] {
    if (passOver < 0) passOver = set->passesOver(line) ? 1 : 0;
    return passOver == 1;
  };
  if (!claimed) {
    for (std::size_t i = 0; i < set->blocks.size(); ++i) {
      ParseBlock* const block = set->blocks[i].get();
      if (skip && !block->important()) continue;
      if (i < set->passOver.size() && set->passOver[i] && passesOver()) continue;
      if (!block->search(line)) continue;
      // Only a block of the current set may stay open: a set replaced
      // during the line goes with it.
      if (block->continues() && parseSet.get() == set) activeBlock = block;
      if (pongMode == KnownCommands) pong();
      if (!block->echo()) return;
      skip = false;
      break;
    }
  }

  if (skip) return;
  if (!(set->hidePassOver && passesOver()) && set->parseHide->search(line)) return;

  const std::string& mode = Global::logServerConsole;
  const bool copy = mode == "always" || (mode == "startup" && state_ == "starting") ||
                    (mode == "running" && state_ == "running");
  logServerLine(*label, line, !copy, valid);
}

// --- the quoted literal ---

std::string MinecraftInstance::literal(std::string_view s) {
  return quotedAscii(s);
}

// --- ParseHost ---

// releaseBaseDirLock (only the holder releases) sits with the start
// sequence, which takes the lock.

std::vector<std::string> MinecraftInstance::playerNames() const {
  std::vector<std::string> names;
  names.reserve(players.size());
  for (const auto& entry : players) names.push_back(entry.first);
  return names;
}

// A player first seen in a list and then in a connect line is connected
// twice on the same record.
void MinecraftInstance::connectPlayer(const std::string& name, const std::string& ip) {
  PlayerPtr& player = players[name];
  if (!player)
    player =
        std::make_shared<Player>(std::static_pointer_cast<ChatServer>(shared_from_this()), name);
  const PlayerPtr held = player;
  held->connected(ip);
}

void MinecraftInstance::disconnectPlayer(const std::string& name, const std::string& reason) {
  PlayerPtr player;
  if (const auto it = players.find(name); it != players.end()) {
    player = it->second;
    players.erase(it);
  }
  if (!player)
    player =
        std::make_shared<Player>(std::static_pointer_cast<ChatServer>(shared_from_this()), name);
  player->disconnected(reason);
}

bool MinecraftInstance::handleChat(const std::string& name, const std::string& message,
                                   bool silent) {
  const auto it = players.find(name);
  const PlayerPtr player = it == players.end() ? nullptr : it->second;
  return handleChat(player, message, silent);
}

void MinecraftInstance::runSuperuser(const std::string& runStr) {
  const auto cmd = std::make_shared<ChatCommand>(
      std::static_pointer_cast<ChatServer>(shared_from_this()), nullptr, runStr, true);
  if (cmd->valid) cmd->run(*this, nullptr);
}

}  // namespace kv
