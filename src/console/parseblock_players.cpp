// The player list, connect and disconnect blocks: keep the server's map of
// online players in step with its console.

#include <set>

#include "base/logging/logging.h"
#include "base/strings.h"
#include "console/parseblock.h"

namespace kv {

ParsePlayers::ParsePlayers(ParseHost& server) : ParseBlock(server) {
  name_ = "players";
  conf_.important = true;
  conf_.isList = true;
  conf_.listSplitRe = R"(\s*,\s*)";
  conf_.listLineRe = R"((?P<name>.*))";
  // The first form carries the names on the same line: "Online (2/20): a, b" captures "a, b". The
  // second carries only a count: "There are 3/20 players" captures 3 as v_maxDataLines, and the
  // names are then matched by the data pattern.
  conf_.startRe = {
      R"(^(?:Connected\s*players|Online \([\d]+[^)]*\)):\s*(?P<v_listStr_append>.*)$)",
      R"(^There are (?P<v_maxDataLines>\d+)/\d+ players)",
  };
  conf_.dataRe = {R"(^(?P<v_listStr_append>.+)$)"};
  conf_.endRe = "";
  conf_.trigger = "list";
  conf_.maxLines = 2;
  conf_.maxDataLines = 0;
  prepare();
}

// Treats the printed list as the truth: names that are new to the server are connected, and known
// names that are not listed are disconnected. With no rows at all, every known player is therefore
// disconnected.
void ParsePlayers::handleData(const Lines&, const Data& data) {
  server_.pong();
  std::set<std::string> listed;
  for (const GroupMap& item : data) {
    const std::string name = get(item, "name", "");
    // The built-in list line pattern has no "ip" group, so the address is "unknown" unless a
    // configured pattern supplies one. Player::mergePrevIps() leaves that word out of the stored
    // addresses.
    const std::string ip = get(item, "ip", "unknown");
    listed.insert(name);
    if (!name.empty() && !server_.hasPlayer(name)) server_.connectPlayer(name, ip);
  }
  // Removals after all additions, over the names as they are now.
  for (const std::string& name : server_.playerNames())
    if (!listed.count(name)) server_.disconnectPlayer(name, "unknown");

  // The names are fetched again because the two loops above may have changed the map.
  std::string names;
  for (const std::string& name : server_.playerNames()) {
    if (!names.empty()) names += ", ";
    names += "'" + name + "'";
  }
  server_.log(logging::DEBUG, "Players: [" + names + "]");
}

ParseConnect::ParseConnect(ParseHost& server) : ParseBlock(server) {
  name_ = "connect";
  conf_.shortStartRe = R"(logged in with entity id \d+ at)";
  // In the first form the name is matched lazily and ends before any blanks ahead of the bracket,
  // and the address ends at the first colon or closing bracket, which keeps the port out of it.
  conf_.startRe = {
      R"(^(?P<name>.+?)\s*\[[\w.-]*/(?P<ip>[^\]:]*)(:?(?P<port>[0-9]+)?)\]\s*logged in)",
      R"(^(?P<name>.+)(?P<ip>\s+)logged in)",
  };
  prepare();
}

void ParseConnect::handleData(const Lines&, const Data& data) {
  if (data.empty()) return;
  // The plain login form captures the blank before "logged in" as its
  // address: no address is known then.
  server_.connectPlayer(get(data[0], "name", ""),
                        std::string(strings::trim(get(data[0], "ip", ""))));
}

ParseDisconnect::ParseDisconnect(ParseHost& server) : ParseBlock(server) {
  name_ = "disconnect";
  conf_.shortStartRe = R"((lost connection|Kick(ing|ed)))";
  // The optional part after "lost connection:" skips a wrapper around the reason: "bob lost
  // connection: Text{text='Timed out'}" gives the reason "Timed out". The two kick forms have no
  // reason group.
  conf_.startRe = {
      R"(^(?P<name>.+)\slost connection:\s*(:?\w+{\w+=\')?(?P<reason>[^\']*)\'?)",
      R"(^CONSOLE:\s*Kicking\s(?P<name>.+)$)",
      R"(Kicked\s(?P<name>.+) from the game\s*$)",
  };
  prepare();
}

void ParseDisconnect::handleData(const Lines&, const Data& data) {
  if (data.empty()) return;
  const std::string reason = get(data[0], "reason", "");
  // A kick form yields an empty reason, as does a lost connection with no text after the colon;
  // both are reported as "Kicked".
  server_.disconnectPlayer(get(data[0], "name", ""), reason.empty() ? "Kicked" : reason);
}

}  // namespace kv
