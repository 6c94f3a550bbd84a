// The block catalogue: one fresh set of blocks per server.

#include "console/parseblock.h"

namespace kv {

ParseBlockSet makeParseBlocks(ParseHost& server) {
  ParseBlockSet set;
  set.blocks.push_back(std::make_unique<ParsePlayers>(server));
  set.blocks.push_back(std::make_unique<ParseChat>(server));
  set.blocks.push_back(std::make_unique<ParseCommand>(server));
  set.blocks.push_back(std::make_unique<ParseConnect>(server));
  set.blocks.push_back(std::make_unique<ParseDisconnect>(server));
  set.blocks.push_back(std::make_unique<ParseSaveComplete>(server));
  set.blocks.push_back(std::make_unique<ParseStartup>(server));
  set.blocks.push_back(std::make_unique<ParseUnknown>(server));
  set.blocks.push_back(std::make_unique<ParseRestart>(server));
  set.blocks.push_back(std::make_unique<ParseStop>(server));
  for (const auto& block : set.blocks)
    if (block->hasTrigger()) set.triggerBlocks.push_back(block.get());
  set.parseLog = std::make_unique<ParseLog>(server);
  set.parseClean = std::make_unique<ParseClean>(server);
  set.parseHide = std::make_unique<ParseHide>(server);
  // Most lines are for no block: a match or two turn them away from all
  // those that can be passed over. A block whose patterns cannot join the
  // others keeps being asked itself.
  std::vector<Regex> patterns;
  auto join = [&patterns](const ParseBlock& block) {
    std::vector<Regex> own;
    bool joins = block.addPassOverPatterns(own);
    for (const Regex& re : own) joins = joins && re.combinable() && re.flags() == 0;
    if (joins) patterns.insert(patterns.end(), own.begin(), own.end());
    return joins;
  };
  for (const auto& block : set.blocks) set.passOver.push_back(join(*block));
  set.hidePassOver = join(*set.parseHide);
  // Those tried at the start of the line only are joined apart from the
  // others: the engine then tries them once, and the others keep a quick
  // look for where they can start.
  std::vector<Regex> atStart, elsewhere;
  for (Regex& re : patterns) (re.pattern().starts_with('^') ? atStart : elsewhere).push_back(re);
  // Blocks without any pattern take no line: `(?!)` stands for them.
  if (atStart.empty() && elsewhere.empty()) atStart.push_back(Regex::never());
  for (const auto* group : {&atStart, &elsewhere}) {
    if (group->empty()) continue;
    auto joined = Regex::anyOf(*group);
    if (!joined) {
      set.passOverRes.clear();
      break;
    }
    set.passOverRes.push_back(std::move(*joined));
  }
  if (set.passOverRes.empty()) {
    set.passOver.assign(set.blocks.size(), false);
    set.hidePassOver = false;
  }
  return set;
}

}  // namespace kv
