// The daemon command table. Its entries (server routing, executables,
// templates, moves, deletion, autostart, reload, quit) belong to the command
// dispatch module; until they are in place every line is refused the way the
// table refuses a line that fits no entry.

#include "core/minebridge.h"

namespace kv {

CommandResult MinecraftBridge::handleCommand(const std::string& cmd, const Respond& /*respond*/) {
  return CommandReply{false, "Unknown command \"" + cmd + "\""};
}

}  // namespace kv
