#include "support/server_pump.h"

#include <poll.h>

#include "base/eventloop.h"
#include "base/globals.h"
#include "base/threaded.h"
#include "base/timer.h"

namespace kv::test {

void ServerPump::pollRegister(int fd, int id) {
  calls.push_back("pollRegister " + std::to_string(fd) + " " + std::to_string(id));
  // The mask is replaced, an output registration included, as in the core.
  if (fd >= 0) regs_[fd] = Registration{id, false};
}

void ServerPump::pollRegisterOut(int fd, int id) {
  calls.push_back("pollRegisterOut " + std::to_string(fd) + " " + std::to_string(id));
  if (fd >= 0) regs_[fd] = Registration{id, true};
}

bool ServerPump::templateCheckSetup(const std::shared_ptr<TemplateServer>& server) {
  return onTemplateSetup && onTemplateSetup(server);
}

CommandResult ServerPump::pluginInstaller(MinecraftInstance& server, const std::string& action,
                                          const std::string& data, bool compat) {
  if (!onPluginInstaller) return std::nullopt;
  return onPluginInstaller(server, action, data, compat);
}

CommandResult ServerPump::moveServer(MovingServer& server, std::int64_t targetDmn) {
  if (!onMove) return std::nullopt;
  return onMove(server, targetDmn);
}

void ServerPump::pollUnregister(int fd) {
  calls.push_back("pollUnregister " + std::to_string(fd));
  regs_.erase(fd);
}

void ServerPump::unregisterServer(const ManagedServer& server) {
  calls.push_back("unregisterServer " + std::to_string(server.id()));
}

void ServerPump::serve(const std::shared_ptr<ManagedServer>& server) {
  auto& list = servers_[server->id()];
  std::erase_if(list, [](const auto& w) { return w.expired(); });
  list.push_back(server);
}

void ServerPump::watch(int fd, std::function<void()> onReadable) {
  watched_[fd] = std::move(onReadable);
}

void ServerPump::eachTurn(std::function<void()> step) {
  steps_.push_back(std::move(step));
}

std::shared_ptr<ManagedServer> ServerPump::server(int id) const {
  auto it = servers_.find(id);
  if (it == servers_.end()) return nullptr;
  for (auto w = it->second.rbegin(); w != it->second.rend(); ++w)
    if (auto s = w->lock()) return s;
  return nullptr;
}

void ServerPump::dispatch(int fd, const Registration& reg, short revents) {
  if (revents & (POLLIN | POLLPRI | POLLOUT)) {
    auto s = server(reg.id);
    if (!s) {
      regs_.erase(fd);
      return;
    }
    if (revents & (POLLIN | POLLPRI))
      s->parseLines();
    else if (s->hasProcess())
      s->handleSend();
    else
      regs_.erase(fd);
    return;
  }
  // A hang-up or an error alone: the descriptor leaves the poller, and its
  // server checks for the end of its process once.
  regs_.erase(fd);
  for (const auto& [id, list] : servers_)
    for (const auto& w : list)
      if (auto s = w.lock(); s && s->outputFd() == fd) {
        s->checkCrash();
        return;
      }
}

void ServerPump::turn(int waitMs, Servers servers) {
  std::vector<pollfd> fds;
  std::vector<Registration> regs;
  if (servers == Servers::Serve)
    for (const auto& [fd, reg] : regs_) {
      fds.push_back({fd, static_cast<short>(reg.out ? POLLOUT : POLLIN), 0});
      regs.push_back(reg);
    }
  const std::size_t served = fds.size();
  for (const auto& [fd, handler] : watched_) fds.push_back({fd, POLLIN, 0});
  // The wait is the loop's: it ends at the first event or after waitMs.
  ::poll(fds.data(), fds.size(), waitMs);
  for (std::size_t i = 0; i < fds.size(); ++i) {
    if (!fds[i].revents) continue;
    if (i < served) {
      // The time of the event, as the loop stamps it for the server's
      // handlers (the wall-clock stamp stays the test's).
      Global::fdMonoTime = std::chrono::steady_clock::now();
      // A handler earlier in this turn may have dropped or replaced the
      // registration (and the number may already name another pipe).
      auto it = regs_.find(fds[i].fd);
      if (it == regs_.end() || it->second.id != regs[i].id || it->second.out != regs[i].out)
        continue;
      dispatch(fds[i].fd, regs[i], fds[i].revents);
    } else if (auto it = watched_.find(fds[i].fd); it != watched_.end()) {
      it->second();
    }
  }
  // What the main loop's own descriptors have ready (event scripts' pipes
  // and ends, child watches), handed to their handlers without waiting.
  if (EventLoop& loop = EventLoop::main(); loop.size() > 0) {
    loop.wait(0);
    loop.dispatch();
  }
  Timer::check();
  // The ends of work the servers did off the loop.
  runOffLoopEnds();
  for (const auto& step : steps_) step();
}

bool ServerPump::until(const std::function<bool()>& done, std::chrono::milliseconds timeout,
                       Servers servers) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    turn(20, servers);
  }
  return true;
}

}  // namespace kv::test
