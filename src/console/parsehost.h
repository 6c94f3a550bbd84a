#pragma once
// ParseHost: a game server as its parse blocks see it.
//
// The parse blocks (console/parseblock.h) read a server's console lines and
// act on the server: they keep its player map in step, route chat lines to
// the chat commands and the chat buffer, answer its liveness ping, end its
// start-up, and restart or stop it on configured lines. They reach the
// server only through this interface, so the blocks do not depend on the
// instance class and the instance implements it next to its other narrow
// interfaces. Derived virtually from UaServer like ConfigServer, so one
// instance object serves all of them and keeps one log: the warnings of
// patterns that do not compile go to that server's log and console view.
//
// The players are kept by the server (its `players` map from name to
// player); the blocks name them. Everything is called on the main loop
// thread.
//
// The accessors are named apart from the server's own fields (its `cfg`,
// `dbgParse`, `waitPong`, `announceSave`), so the instance implements the
// interface without renaming what the rest of the daemon uses.

#include <string>
#include <vector>

#include "base/useragent.h"

namespace kv {

class SvConfig;

class ParseHost : public virtual UaServer {
 public:
  // The server's resolved configuration: the parse block sections and the
  // section settings.
  virtual const SvConfig& svConfig() const = 0;
  // Whether every block writes its debug dump while it is prepared
  // (setting `debugParse`, read when the blocks are built).
  virtual bool debugParse() const = 0;

  // Liveness: records that the server answered (any number of calls).
  virtual void pong() = 0;
  // True while an answer to a ping is awaited.
  virtual bool pongPending() const = 0;
  virtual void setWaitPong(bool wait) = 0;

  // "stopped", "starting", "running", "stopping", "terminating", "killing"
  // or "failkill".
  virtual std::string state() const = 0;
  virtual void setState(const std::string& state) = 0;
  // Releases the base-directory lock the start sequence holds, when the
  // server holds one; nothing otherwise. The server keeps the lock object.
  virtual void releaseBaseDirLock() = 0;
  // The `announce_save` column of the server's row.
  virtual bool announcesSave() const = 0;

  // One console command, as the server's `command` takes it.
  virtual void command(const std::string& cmd) = 0;
  // Restart and stop that the stop event script cannot cancel.
  virtual void restart() = 0;
  virtual void stop() = 0;

  // --- The online players, by name ---
  virtual bool hasPlayer(const std::string& name) const = 0;
  // The names in the map, in any order.
  virtual std::vector<std::string> playerNames() const = 0;
  // Finds the player of that name or makes one, stores it in the map and
  // tells it `connected` with the address.
  virtual void connectPlayer(const std::string& name, const std::string& ip) = 0;
  // Takes the player out of the map, or makes a fresh one that is never
  // stored when the name is not online, and tells it `disconnected`.
  virtual void disconnectPlayer(const std::string& name, const std::string& reason) = 0;

  // --- Chat ---
  // Offers a message of the online player `name` to its follow-up commands
  // and the server's chat commands; true when one took it.
  virtual bool handleChat(const std::string& name, const std::string& message, bool silent) = 0;
  // Stores an entry in the chat buffer.
  virtual void saveChat(const std::string& sender, const std::string& message) = 0;
  // Builds a chat command with no database row, the run text `runStr` and
  // superuser rights, and runs it for no player when it is valid.
  virtual void runSuperuser(const std::string& runStr) = 0;
};

}  // namespace kv
