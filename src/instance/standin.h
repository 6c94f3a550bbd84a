#pragma once
// ServerStandIn: a loaded server as work off the main loop sees it. The
// instance is the main loop's; a worker that acts as the server (its files,
// a user agent request under its account) gets a stand-in made on the loop
// instead: the server's id, directory and command variables as they were
// then, and a log that keeps the worker's lines until the loop writes them
// to the server's console in their order (replay). Any thread.

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/serverdir.h"
#include "base/useragent.h"
#include "serverconf/configserver.h"

namespace kv {

class ServerStandIn : public ConfigServer {
 public:
  struct Settings {
    int id = 0;
    std::string dir, svDir, state, jardirSetting, params;
    CmdVars vars;
  };
  explicit ServerStandIn(Settings s) : s_(std::move(s)) {}

  int id() const override { return s_.id; }
  std::string dir() const override { return s_.dir; }
  CmdVars getVars() const override { return s_.vars; }
  std::string state() const override { return s_.state; }
  std::string svDir() const override { return s_.svDir; }
  std::string jardirSetting() const override { return s_.jardirSetting; }
  std::string paramString() const override { return s_.params; }
  // The work a stand-in does creates no directories for the server.
  void chmod(const std::string&) override {}
  // Kept for replay().
  void log(int level, const std::string& msg) const override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(level, msg);
  }

  // The server's files in the daemon's user mode, made on first use.
  std::shared_ptr<ServerDir> files() const override {
    std::lock_guard lock(mu_);
    if (!files_) files_ = serverDirOf(*this, s_.svDir, HostServerDir::Escapes::Refused);
    return files_;
  }

  // Main loop: writes the kept lines to `to`, in order, and forgets them.
  void replay(const ServerLog& to) const {
    std::vector<std::pair<int, std::string>> lines;
    {
      std::lock_guard lock(mu_);
      lines.swap(lines_);
    }
    for (const auto& [level, msg] : lines) to.log(level, msg);
  }

 private:
  Settings s_;
  mutable std::shared_ptr<ServerDir> files_;
  mutable std::mutex mu_;
  mutable std::vector<std::pair<int, std::string>> lines_;
};

}  // namespace kv
