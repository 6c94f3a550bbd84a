#pragma once
// ManagedServer: what the daemon's core needs of one managed game server.
// The server instance (MinecraftInstance) implements it; the core's registry,
// descriptor dispatch, autostart and shut-down talk to servers only through
// it, so they can be built and tested with small test doubles.
//
// ServerFactory: how the registry obtains instances. The registry never
// constructs a server itself; without a factory no server can be loaded.
//
// ServerHost: what an instance needs of the core in return: the poller for
// its process output, leaving the registry, whether the core shuts down, and
// the work of the layers above the instance that its start and command rows
// reach (the template set-up, the plugin installer, the server move). The
// core implements it; the instance never names the core's class nor a
// worker's. The template set-up and the move get the server's views of
// instance/serverviews.h. Tests hand an instance a double of it.
//
// Everything here runs on the main loop thread.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "protocol/reply.h"

namespace kv {

class MinecraftInstance;
class MovingServer;
class TemplateServer;

class ManagedServer {
 public:
  virtual ~ManagedServer() = default;

  // The integer server id, the registry's key.
  virtual int id() const = 0;
  // The `dir` column as loaded: the base directory's name below the servers
  // directory.
  virtual std::string dir() const = 0;
  // The directory of the server's executable configuration (its SvConfig's
  // jardir); empty when the server has none.
  virtual std::string configDir() const { return {}; }
  // The instance is usable (a row of this daemon that applied cleanly).
  virtual bool valid() const = 0;
  // The `autostart` column as loaded, as text ("1", "true", "0", ...).
  virtual std::string autostart() const = 0;
  // "stopped", "starting", "running", "stopping", "terminating", "killing"
  // or "failkill".
  virtual std::string state() const = 0;
  // Set while the server is being removed or the daemon shuts down.
  virtual bool quitting() const = 0;
  virtual void setQuitting(bool quitting) = 0;
  // The last script started for the server from the scripts file still
  // runs, or one of its event scripts is pending.
  virtual bool scriptRunning() const = 0;
  // Takes in the ends of the server's child commands (backup, unpack) that
  // have ended, with their clean-up (a cut backup's temporary archive goes);
  // true while work of the server's still ends (a set-up's clean-up).
  virtual bool collectChildren() { return false; }

  // Begins the asynchronous start; refusals are the server's own business.
  virtual void start() = 0;
  // Stops the server (staged), or cleans up at once when no process runs.
  virtual void stop() = 0;
  // At the daemon's start-up: takes over the live process the server's pid
  // file names (left by an earlier run) when it is the server's; the server
  // is then running. False when there is none to take over.
  virtual bool adoptRunning() { return false; }
  // At the daemon's start-up, without such a file: takes over the one of
  // `marked` (live processes outside the daemon's tree that carry the
  // server's launch mark, base/launchmark.h) that is the server's; the
  // server is then running. False when it takes none.
  virtual bool adoptLaunched(const std::vector<pid_t>& marked) {
    (void)marked;
    return false;
  }
  // The server's command table.
  virtual CommandResult handleCommand(const std::string& cmd, const Respond& respond,
                                      bool broadcast) = 0;

  // Process I/O as the descriptor dispatch drives it.
  virtual bool hasProcess() const = 0;
  // Descriptor of the process output that the poller watches; -1 without one.
  virtual int outputFd() const = 0;
  // Reads and handles the output that is available now.
  virtual void parseLines() = 0;
  // Writes queued console input as far as the pipe takes it.
  virtual void handleSend() = 0;
  // The process output ended or reported an error.
  virtual void checkCrash() = 0;
};

class ServerHost {
 public:
  virtual ~ServerHost() = default;

  // Watches `fd` (a server's process output) for input and hands what
  // arrives to server `id`'s output handling.
  virtual void pollRegister(int fd, int id) = 0;
  // Watches `fd` (a server's process input) for writability and hands it to
  // server `id`'s input writer.
  virtual void pollRegisterOut(int fd, int id) = 0;
  // Stops watching `fd`; a descriptor that is not watched is ignored.
  virtual void pollUnregister(int fd) = 0;
  // Removes the registry entry under server.id(), whatever instance it holds;
  // a missing entry is ignored.
  virtual void unregisterServer(const ManagedServer& server) = 0;
  // True while the core shuts down (it then removes stopped servers itself).
  virtual bool quitting() const = 0;

  // The template set-up check of a start: true when it started a set-up for
  // `server` (which then waits for it: TemplateServer::beginSetup), which
  // then ends the start. A host without templates starts none.
  virtual bool templateCheckSetup(const std::shared_ptr<TemplateServer>& server) {
    (void)server;
    return false;
  }
  // The plugin installer's answer to the bgplugin and xplugin rows: the
  // action word, the data and whether the data is in the colon form
  // (bgplugin). None from a host without the installer: the rows then give
  // the reply of a line that no row takes.
  virtual CommandResult pluginInstaller(MinecraftInstance& server, const std::string& action,
                                        const std::string& data, bool compat) {
    (void)server, (void)action, (void)data, (void)compat;
    return std::nullopt;
  }
  // The move request behind the command `migrate <daemon id>`; none from a
  // host without server moves.
  virtual CommandResult moveServer(MovingServer& server, std::int64_t targetDmn) {
    (void)server, (void)targetDmn;
    return std::nullopt;
  }
};

class ServerFactory {
 public:
  using Ptr = std::shared_ptr<ManagedServer>;
  // Builds the instance from the row the query found (an instance that is
  // not valid when there was no row). May throw.
  using Make = std::function<Ptr()>;

  virtual ~ServerFactory() = default;

  // Loads server `id` with a blocking query on the calling thread: the
  // instance made from its row, or nullptr when the query failed or found
  // no row (the factory logs a failed query).
  virtual Ptr loadBlocking(int id) = 0;
  // Starts the asynchronous query of server `id`'s row and returns at once.
  // Later, on the main loop, exactly one of the two callbacks runs: onRow
  // with a Make for the row (or for no row), or onError when the query
  // failed.
  virtual void loadAsync(int id, std::function<void(Make)> onRow,
                         std::function<void()> onError) = 0;
  // The ids of this daemon's servers that are set to start automatically and
  // not suspended, each once, from a blocking query (empty when it fails).
  virtual std::vector<int> loadAllBlocking() = 0;
};

}  // namespace kv
