#pragma once
// ServerPump: the daemon's main loop for servers' pipes, played in a test.
//
// It is the ServerHost the instances under test talk to: it records every
// call in order in `calls` ("pollRegister 7 5", "pollUnregister 5",
// "unregisterServer 7") and keeps the descriptors the servers registered. A
// turn waits on those descriptors (and on descriptors the test adds with
// watch(), e.g. the database wake-up pipe) and hands their events to the
// servers exactly as the core's poller does:
//
//   - input (also together with a hang-up or an error): parseLines(), so
//     what the process wrote last is still read;
//   - writability: handleSend() while the server has a process;
//   - a hang-up or an error alone: the descriptor leaves the poller (the
//     pump's own removal, not recorded in `calls`) and the server whose
//     output it is gets checkCrash() once.
//
// The work above the instance (template set-up, plugin installer, server
// move) is what the test gives the pump for it: each of onTemplateSetup,
// onPluginInstaller and onMove that is set answers its ServerHost call; one
// left empty answers as a host without that work. They belong to the pump,
// so what one test gives ends with its fixture.
//
// An event of a server's descriptor sets Global::fdMonoTime, which the
// server's handlers read, as the loop does; Global::fdTime stays what the
// test set. Then what the main event loop has ready is dispatched (event
// scripts' pipes, child watches), the timers run (Timer::check) and the
// steps added with eachTurn().
//
//   ServerPump host;
//   auto s = MinecraftInstance::create(Value(7), &row, host);
//   host.serve(s);
//   s->attachProcess(...);
//   ASSERT_TRUE(host.until([&] { return s->state() == "running"; }));

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "instance/managedserver.h"
#include "support/lines.h"

namespace kv::test {

class ServerPump : public ServerHost {
 public:
  // ServerHost: recorded, and the registrations kept.
  void pollRegister(int fd, int id) override;
  void pollRegisterOut(int fd, int id) override;
  void pollUnregister(int fd) override;
  void unregisterServer(const ManagedServer& server) override;
  bool quitting() const override { return coreQuitting; }
  bool templateCheckSetup(const std::shared_ptr<TemplateServer>& server) override;
  CommandResult pluginInstaller(MinecraftInstance& server, const std::string& action,
                                const std::string& data, bool compat) override;
  CommandResult moveServer(MovingServer& server, std::int64_t targetDmn) override;

  // The server that gets the events of descriptors registered under its id
  // (the core's registry). Held weakly; of several servers with one id the
  // one served last that still lives gets them.
  void serve(const std::shared_ptr<ManagedServer>& server);
  // Another descriptor to wait on, and what runs when it is readable.
  void watch(int fd, std::function<void()> onReadable);
  // A step at the end of every turn, after the timers.
  void eachTurn(std::function<void()> step);

  // Whether a turn serves the servers' descriptors, or leaves them waiting
  // (a test that looks at a server between its launch and what its process
  // prints; the watched descriptors and the steps still run).
  enum class Servers { Serve, Wait };
  // One loop turn: waits up to `waitMs` for an event, dispatches what
  // arrived, runs the timers and the turn steps.
  void turn(int waitMs = 20, Servers servers = Servers::Serve);
  // Turns until done() holds (checked before each turn); false when it
  // still does not after `timeout`.
  bool until(const std::function<bool()>& done, std::chrono::milliseconds timeout = kWaitTimeout,
             Servers servers = Servers::Serve);

  // The descriptors registered now, with the server id and whether for
  // output.
  struct Registration {
    int id = 0;
    bool out = false;
  };
  const std::map<int, Registration>& registrations() const { return regs_; }

  std::vector<std::string> calls;
  bool coreQuitting = false;
  std::function<bool(const std::shared_ptr<TemplateServer>&)> onTemplateSetup;
  std::function<CommandReply(MinecraftInstance&, const std::string& action, const std::string& data,
                             bool compat)>
      onPluginInstaller;
  std::function<CommandReply(MovingServer&, std::int64_t targetDmn)> onMove;

 private:
  std::shared_ptr<ManagedServer> server(int id) const;
  void dispatch(int fd, const Registration& reg, short revents);

  std::map<int, Registration> regs_;
  std::map<int, std::vector<std::weak_ptr<ManagedServer>>> servers_;
  std::map<int, std::function<void()>> watched_;
  std::vector<std::function<void()>> steps_;
};

}  // namespace kv::test
