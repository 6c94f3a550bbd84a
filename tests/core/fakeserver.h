#pragma once
// Test doubles for the core: a managed server that records what the core asks
// of it, and a server factory whose asynchronous loads stay pending until the
// test completes them (as a database callback would, on the main loop).

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "instance/managedserver.h"

namespace kv::test {

class FakeServer : public ManagedServer {
 public:
  explicit FakeServer(int id, bool valid = true) : id_(id), valid_(valid) {}

  int id() const override { return id_; }
  std::string dir() const override { return dirValue; }
  std::string configDir() const override { return configDirValue; }
  bool valid() const override { return valid_; }
  std::string autostart() const override { return autostartValue; }
  std::string state() const override { return stateValue; }
  bool quitting() const override { return quitting_; }
  void setQuitting(bool q) override { quitting_ = q; }
  bool scriptRunning() const override { return scriptAlive; }
  void start() override { ++starts; }
  void stop() override {
    ++stops;
    if (onStop) onStop(*this);
  }
  CommandResult handleCommand(const std::string& cmd, const Respond& respond,
                              bool broadcast) override {
    commands.push_back({cmd, broadcast});
    if (onCommand) return onCommand(cmd, respond, broadcast);
    return std::nullopt;
  }
  bool hasProcess() const override { return process; }
  int outputFd() const override { return fileno; }
  void parseLines() override {
    ++parses;
    if (onParse) onParse();
  }
  void handleSend() override { ++sends; }
  void checkCrash() override { ++crashChecks; }

  struct Command {
    std::string cmd;
    bool broadcast;
  };

  int id_;
  bool valid_;
  bool quitting_ = false;
  std::string dirValue;
  std::string configDirValue;
  std::string autostartValue = "1";
  std::string stateValue = "stopped";
  bool scriptAlive = false;
  bool process = false;
  int fileno = -1;
  int starts = 0, stops = 0, parses = 0, sends = 0, crashChecks = 0;
  std::vector<Command> commands;
  std::function<CommandResult(const std::string&, const Respond&, bool)> onCommand;
  std::function<void()> onParse;
  std::function<void(FakeServer&)> onStop;
};

// Rows: id -> kind. A missing id has no row.
class FakeFactory : public ServerFactory {
 public:
  enum class Row { Valid, OtherDaemon, Throws };

  std::map<int, Row> rows;
  int blockingQueries = 0;
  int asyncQueries = 0;
  int constructed = 0;
  std::vector<std::shared_ptr<FakeServer>> made;

  struct Pending {
    int id;
    std::function<void(Make)> onRow;
    std::function<void()> onError;
  };
  std::deque<Pending> pending;

  std::vector<int> autostartIds;
  std::vector<int> loadAllBlocking() override { return autostartIds; }

  Ptr loadBlocking(int id) override {
    ++blockingQueries;
    if (!rows.count(id)) return nullptr;
    return build(id);
  }

  void loadAsync(int id, std::function<void(Make)> onRow, std::function<void()> onError) override {
    ++asyncQueries;
    pending.push_back({id, std::move(onRow), std::move(onError)});
  }

  // Finishes the oldest pending load as the database would: with the row
  // (or none), or as a failed query.
  void complete(bool queryFails = false) {
    Pending p = std::move(pending.front());
    pending.pop_front();
    if (queryFails) {
      p.onError();
      return;
    }
    int id = p.id;
    p.onRow([this, id]() -> Ptr { return build(id, /*noRowMeansInvalid=*/true); });
  }

  std::shared_ptr<FakeServer> build(int id, bool noRowMeansInvalid = false) {
    auto it = rows.find(id);
    if (it == rows.end()) {
      if (!noRowMeansInvalid) return nullptr;
      ++constructed;
      auto s = std::make_shared<FakeServer>(id, false);
      made.push_back(s);
      return s;
    }
    if (it->second == Row::Throws) throw std::runtime_error("bad row");
    ++constructed;
    auto s = std::make_shared<FakeServer>(id, it->second == Row::Valid);
    made.push_back(s);
    return s;
  }
};

}  // namespace kv::test
