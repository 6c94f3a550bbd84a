#pragma once
// ConfigServer: what the server configuration code needs of a game server.
// The server instance implements it; tests use small structs. On top of the
// user agent's view of a server (UaServer: id, directory name, command
// variables, log) it gives the server's state, its directory and the settings
// that choose where its own configuration copy lies and how it starts.
//
// Derived virtually from UaServer, so the instance can be a UaServer through
// more than one of its interfaces and still hand the one object to the user
// agent.
//
// Everything here is called on the thread that owns the server (the main
// loop for a loaded server).

#include <memory>
#include <string>

#include "base/serverdir.h"
#include "base/useragent.h"

namespace kv {

class ConfigServer : public virtual UaServer {
 public:
  // "stopped", "starting", "running", "stopping", "terminating", "killing"
  // or "failkill".
  virtual std::string state() const = 0;
  // The server directory: the servers directory joined with dir().
  virtual std::string svDir() const = 0;
  // The `jardir` column as loaded: "server", "server_base", or anything
  // else (the daemon's executable directory then).
  virtual std::string jardirSetting() const = 0;
  // The `params` column as loaded: the server's start parameters.
  virtual std::string paramString() const = 0;
  // Called on a directory the configuration code has just created for the
  // server, to give it the server's owner and mode.
  virtual void chmod(const std::string& path) = 0;
  // The server directory's files, through the server's user mode.
  virtual std::shared_ptr<ServerDir> files() const = 0;
};

}  // namespace kv
