// The chat, command, save-complete and start-up blocks.

#include "base/logging/logging.h"
#include "console/parseblock.h"
#include "serverconf/svconfig.h"

namespace kv {

ParseChat::ParseChat(ParseHost& server) : ParseBlock(server) {
  name_ = "chat";
  conf_.startRe = {
      "^(?P<source>\\[[^\\]]+\\])?\\s*<(\u00a7.)?(?P<sender>[^\u00a7>]*)(\u00a7.)?>\\s*(?P<message>"
      ".*)$"};
  // prepare() comes last because it looks up the section named after name_ and uses the values set
  // above as defaults before it compiles the patterns.
  prepare();
}

// Only the first match is used. For "<alice> hi" the start pattern gives sender "alice" and
// message "hi"; a colour code directly inside either angle bracket is left out of the name.
void ParseChat::handleData(const Lines&, const Data& data) {
  if (data.empty()) return;
  const std::string sender = get(data[0], "sender", "");
  const std::string message = get(data[0], "message", "");
  server_.log(logging::DEBUG, "Chat from \"" + sender + "\": " + message);
  // The test stops early for a sender who is not online, so handleChat() is asked only about known
  // players. The line is stored when the sender is unknown or when no command took the message.
  if (!server_.hasPlayer(sender) || !server_.handleChat(sender, message, false))
    server_.saveChat(sender, message);
}

ParseCommand::ParseCommand(ParseHost& server) : ParseBlock(server) {
  name_ = "command";
  conf_.important = true;
  conf_.echo = true;
  conf_.shortStartRe = R"((?:tried|issued server) command)";
  conf_.startRe = {R"(^(?P<sender>.+)\s(?:tried|issued\sserver)\scommand:\s*(?P<command>.*)$)"};
  prepare();
}

void ParseCommand::handleData(const Lines&, const Data& data) {
  if (data.empty()) return;
  const std::string sender = get(data[0], "sender", "");
  const std::string command = get(data[0], "command", "");
  server_.log(logging::DEBUG, "Command from \"" + sender + "\": " + command);
  // Unlike chat, a command from someone who is not online is dropped, and one that handleChat()
  // does not take is not stored in the chat buffer either.
  if (server_.hasPlayer(sender)) server_.handleChat(sender, command, true);
}

ParseSaveComplete::ParseSaveComplete(ParseHost& server) : ParseBlock(server) {
  name_ = "saveComplete";
  // Without save announcements no built-in start pattern is set here, but prepare() can still take
  // one from the section "parse_savecomplete".
  if (server.announcesSave()) conf_.startRe = {R"(^(CONSOLE:\s+Save complete.|Saved the world))"};
  prepare();
}

void ParseSaveComplete::handleData(const Lines&, const Data&) {
  server_.command(server_.svConfig()
                      .setting("worldSavedCommand", std::string("say \u00a78World saved."))
                      .value());
}

ParseStartup::ParseStartup(ParseHost& server) : ParseBlock(server) {
  name_ = "startup";
  conf_.important = true;
  conf_.startRe = {R"(^\s*(Done|Listening on))"};
  prepare();
}

void ParseStartup::handleData(const Lines& lines, const Data&) {
  if (lines.empty()) return;
  server_.log(logging::INFO, "[Server] Startup " + lines.front());
  // Only a server that is still starting moves to "running", so a matching line seen in another
  // state, such as "stopping", leaves that state alone. The steps below run in either case.
  if (server_.state() == "starting") server_.setState("running");
  server_.releaseBaseDirLock();
  server_.setWaitPong(true);
  server_.pong();
  server_.runSuperuser("builtin:script _started");
}

}  // namespace kv
