#pragma once
// What the workers above the instance see of a server. The template set-up
// (workers/svtemplate.h), the server move (workers/servermove.h) and the
// plugin installer (workers/bgplugin.h) work on a server through these
// views only, as the scheduler does through
// SchedulerHost::Server: they never reach the instance's fields, and every
// change they make to the server's state is one call that keeps that state
// whole. MinecraftInstance implements them; the core hands them over
// through ServerHost (managedserver.h).
//
// Everything here runs on the main loop thread, except files(), which any
// thread may call, and the plugin download's state, which its worker
// shares (plugindownload.h).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/serverdir.h"
#include "base/threaded.h"
#include "base/useragent.h"
#include "instance/movemark.h"
#include "instance/plugindownload.h"
#include "instance/setupprocess.h"

namespace kv {

class SvConfig;

// A server as its template set-up sees it. Through ScriptConsole (and its
// UaServer): id(), dir(), getVars(), log() and rateLimit(), which the
// set-up's script runner relays its lines with.
class TemplateServer : public virtual ScriptConsole {
 public:
  // The server directory: the servers directory joined with dir().
  virtual std::string svDir() const = 0;
  // The server directory's files through the server's user mode.
  virtual std::shared_ptr<ServerDir> files() const = 0;
  // The state the panel sees ("stopped", "starting", "running", ...).
  virtual std::string state() const = 0;
  // The `setup` column as loaded (or as the configuration's forced template
  // set it for this start): "done", or the set-up's options.
  virtual std::string setupOptions() const = 0;
  // The `jarfile` column as loaded: the server's executable.
  virtual std::string jarName() const = 0;

  // The set-up `setup` becomes the one this server waits for: a start is
  // refused while it runs (up to Global::templateSetupTimeout), a stop or
  // kill aborts it.
  virtual void beginSetup(std::shared_ptr<SetupProcess> setup) = 0;
  // The set-up `setup` has ended: false, changing nothing, when it is no
  // longer the one the server waits for (given up or replaced meanwhile).
  // Otherwise the server waits for no set-up any more and, when the set-up
  // `failed`, is "stopped" (the start that waited for it is over).
  virtual bool endSetup(const SetupProcess& setup, bool failed) = 0;
  // The set-up of the waiting start is complete and written: the start it
  // resumes does not check for a set-up again.
  virtual void setupApplied() = 0;

  // The stop callback: `callback` runs `delay` ms after the next stop has
  // cleaned up.
  virtual void setStopCB(std::function<void()> callback, std::int64_t delay = 0) = 0;
  // The staged stop (a `cancelable` one may be vetoed by the stop event).
  virtual void stop(bool cancelable) = 0;
  // A start, with the executable `jarfile` when given.
  virtual void start(std::optional<std::string> jarfile) = 0;
  // A stop, then a start again after the restart delay.
  virtual void restart(bool cancelable) = 0;
};

// A server as a move sees it, on the source (the request) and on the
// destination (the take-over, the recovery at start-up). Through UaServer:
// id(), dir(), getVars() and log().
class MovingServer : public virtual UaServer {
 public:
  // The server directory: the servers directory joined with dir().
  virtual std::string svDir() const = 0;
  // The server directory's files through the server's user mode.
  virtual std::shared_ptr<ServerDir> files() const = 0;

  // A move of this server is under way or has handed it over: no start, no
  // second move.
  virtual bool moveBlocksStart() const = 0;
  // The move of this server begins (its row already says `suspended`): the
  // server is suspended and carries the new mark returned, under way; the
  // move's thread ends the mark.
  virtual std::shared_ptr<MoveMark> beginMove() = 0;
  // A move to this daemon has taken the server over (its row no longer
  // says `suspended`): the server is not suspended any more.
  virtual void moveArrived() = 0;
  // The destination has taken over the move of this server that an
  // earlier run of this daemon began: the server never starts here again.
  virtual void movedAway() = 0;

  // The stop callback: `callback` runs `delay` ms after the next stop has
  // cleaned up.
  virtual void setStopCB(std::function<void()> callback, std::int64_t delay = 0) = 0;
  // The staged stop (a `cancelable` one may be vetoed by the stop event).
  virtual void stop(bool cancelable) = 0;
  // A start with the executable the row names.
  virtual void start() = 0;
};

// A server as the plugin installer sees it (its command, its queries'
// answers and its download worker). Through UaServer: id(), dir(),
// getVars() and log().
class PluginServer : public virtual UaServer {
 public:
  // The server directory: the servers directory joined with dir().
  virtual std::string svDir() const = 0;
  // The server directory's files through the server's user mode.
  virtual std::shared_ptr<ServerDir> files() const = 0;
  // Called on a directory just made for the server (its plugin directory).
  virtual void chmod(const std::string& path) = 0;
  // The server's configuration: where its plugins lie and which files are
  // plugins.
  virtual const SvConfig& svConfig() const = 0;
  // The plugin download of the server, shared with the download's worker
  // (any thread).
  virtual PluginDownload& pluginDownloadState() const = 0;
  // The server's download check runs: a download has not been completed.
  virtual bool downloadChecking() const = 0;
  // A download begins: the server records `what` (PluginDownload::start)
  // and its download check relays the download's texts and completes it.
  virtual void beginPluginDownload(const PluginDownloadParams& what) = 0;
};

}  // namespace kv
