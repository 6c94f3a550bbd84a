// The set-up's completion on the main loop: the template's values into the
// server's row, then the waiting start resumed or given up.
#include <chrono>
#include <string>
#include <vector>

#include "archive/ziparchive.h"
#include "base/globals.h"
#include "base/logging/logging.h"
#include "db/kvdb.h"
#include "workers/svtemplate.h"

namespace kv {

void ServerTemplate::abort() {
  if (!script || script->reported()) return;
  if (auto srv = server.lock()) srv->log(logging::INFO, "Stopping setup");
  script->requestStop(std::chrono::milliseconds(Global::advanced.serverKillWaitTime));
}

void ServerTemplate::cbSetupDone(LogThreadRun* scr) {
  // The worker has ended: nothing reads the archive any more.
  zipFile.reset();
  const std::optional<std::int64_t> ret = scr ? scr->ret() : std::nullopt;
  // The runner's done callback holds this object: letting go of the runner
  // here ends that cycle once the callback has returned.
  script.reset();
  const auto srv = server.lock();
  if (!srv) return;
  if (!srv->endSetup(*this, ret != 0)) {
    srv->log(logging::WARNING, "This setup process was aborted, ignoring...");
    return;
  }
  if (ret != 0) {
    srv->log(logging::WARNING, "Setup failed!");
    return;
  }

  std::vector<std::string> assignments;
  std::vector<Value> args;
  if (!world.empty()) {
    srv->log(logging::INFO, "Setting world to \"" + world + "\"");
    assignments.push_back("`world`=?");
    args.emplace_back(world);
  }
  if (!jarFile.empty()) {
    srv->log(logging::INFO, "Setting server binary to \"" + jarFile + "\"");
    assignments.push_back("`jarfile`=?");
    args.emplace_back(jarFile);
  }
  if (!jarDir.empty()) {
    srv->log(logging::INFO, "Setting server binary directory to \"" + jarDir + "\"");
    assignments.push_back("`jardir`=?");
    args.emplace_back(jarDir);
  }
  if (!params.empty()) {
    const std::string value = "jar:" + (jarFile.empty() ? srv->jarName() : jarFile) + "," + params;
    srv->log(logging::INFO, "Setting params setting to \"" + value + "\"");
    assignments.push_back("`params`=?");
    args.emplace_back(value);
  }
  if (!always) {
    srv->log(logging::INFO, "Marking setup as done");
    assignments.push_back("`setup`='done'");
  }
  args.emplace_back(srv->id());

  if (assignments.empty()) {
    cbServerUpdated();
    return;
  }
  std::string set;
  for (const std::string& a : assignments) set += (set.empty() ? "" : ", ") + a;
  auto self = shared_from_this();
  Global::db->execCb(
      "update `server` set " + set + " where `id`=?", std::move(args),
      [self](KestrovaneCursor*, DbContext&) { self->cbServerUpdated(); },
      [self](KestrovaneCursor*, DbContext&) { self->cbServerUpdateFailed(); });
}

void ServerTemplate::cbServerUpdated() {
  const auto srv = server.lock();
  if (!srv) return;
  if (srv->state() != "starting") {
    srv->log(logging::INFO, "Setup done");
    return;
  }
  srv->setupApplied();
  if (initConfig && !initConfig->empty()) {
    srv->log(logging::INFO, "Setup done, starting with config \"" + *initConfig + "\"");
    auto self = shared_from_this();
    srv->setStopCB([self] {
      if (auto s = self->server.lock()) s->start(self->initConfig);
    });
    srv->stop(false);
  } else {
    srv->log(logging::INFO, "Setup done, restarting");
    srv->restart(false);
  }
}

void ServerTemplate::cbServerUpdateFailed() {
  const auto srv = server.lock();
  if (!srv) return;
  srv->log(logging::INFO, "Setup done but failed to update server entry");
  if (srv->state() == "starting") srv->stop(false);
}

}  // namespace kv
