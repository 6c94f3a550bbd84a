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
  return set;
}

}  // namespace kv
