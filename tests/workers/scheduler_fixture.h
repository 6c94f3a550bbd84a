#pragma once
// Shared set-up of the scheduler tests: a recording host (servers with
// online players and chat commands, loads answered at once or when the test
// says), a real database of either engine as Global::db with the panel's
// schema, and the main loop played on a clock the test sets (monotonic and
// wall clock are the same number, so a test speaks in wall-clock seconds).

#include <gtest/gtest.h>
#include <poll.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/globals.h"
#include "base/logging/logging.h"
#include "base/timer.h"
#include "db/dbthread.h"
#include "db/kvdb.h"
#include "support/coredb.h"
#include "support/leftovers.h"
#include "support/log_capture.h"
#include "support/mariadb.h"
#include "support/schema.h"
#include "support/tempdir.h"
#include "workers/scheduler.h"

namespace kv::test {

// What the servers were asked to do, in order: "run <server> <command>
// <player|-> <all 0/1> <args>" and "log <server> <LEVEL> <message>".
using Journal = std::vector<std::string>;

class RecServer : public SchedulerHost::Server {
 public:
  RecServer(std::int64_t id, Journal& j) : id_(id), journal_(j) {}
  std::int64_t id() const override { return id_; }
  void log(int level, const std::string& msg) override {
    journal_.push_back("log " + std::to_string(id_) + " " + logging::levelText(level) + " " + msg);
  }
  std::vector<std::int64_t> onlinePlayerIds() const override { return players; }
  bool runCommand(std::int64_t command, std::optional<std::int64_t> player, bool all,
                  const std::string& args) override {
    journal_.push_back("run " + std::to_string(id_) + " " + std::to_string(command) + " " +
                       (player ? std::to_string(*player) : "-") + " " + (all ? "1" : "0") + " " +
                       args);
    return commands.count(command) != 0 && !failing;
  }

  std::int64_t id_;
  Journal& journal_;
  std::vector<std::int64_t> players;
  std::set<std::int64_t> commands{3};
  bool failing = false;
};

class RecHost : public SchedulerHost {
 public:
  void loadServer(std::int64_t id, LoadCallback cb) override {
    loads.push_back(id);
    if (auto it = loaded.find(id); it != loaded.end()) {
      cb(it->second);
      return;
    }
    pending.emplace_back(id, std::move(cb));
  }
  std::vector<ServerPtr> loadedServers() override {
    std::vector<ServerPtr> out;
    for (auto& [id, s] : loaded) out.push_back(s);
    return out;
  }
  // Answers the waiting loads: servers in `loadable` become loaded, others
  // are not found.
  void answerLoads() {
    auto waiting = std::move(pending);
    pending.clear();
    for (auto& [id, cb] : waiting) {
      ServerPtr s;
      if (auto it = loadable.find(id); it != loadable.end()) {
        loaded[id] = it->second;
        s = it->second;
      }
      cb(s);
    }
  }
  std::shared_ptr<RecServer> add(std::int64_t id, bool isLoaded = true) {
    auto s = std::make_shared<RecServer>(id, journal);
    (isLoaded ? loaded : loadable)[id] = s;
    return s;
  }

  Journal journal;
  std::map<std::int64_t, std::shared_ptr<RecServer>> loaded;
  std::map<std::int64_t, std::shared_ptr<RecServer>> loadable;
  std::vector<std::pair<std::int64_t, LoadCallback>> pending;
  std::vector<std::int64_t> loads;
};

enum class Engine { Sqlite, MariaDb };

inline std::string engineName(const ::testing::TestParamInfo<Engine>& info) {
  return info.param == Engine::Sqlite ? "Sqlite" : "MariaDb";
}

// A time zone for one test.
class TzScope {
 public:
  explicit TzScope(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~TzScope() {
    if (old_)
      ::setenv("TZ", old_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

class SchedulerDbTest : public ::testing::Test {
  struct LoggingTest : ::kv::test::LoggingTest {
    using ::kv::test::LoggingTest::reset;
  };

 protected:
  virtual Engine engine() const { return Engine::Sqlite; }
  virtual int dbThreads() const { return 1; }

  void SetUp() override {
    saved_ = Global::current();
    Global::Settings s = saved_;
    s.dbThreads = dbThreads();
    s.dbQueryTimeout = 60;
    s.id = 1;
    Global::apply(s);
    Scheduler::resetTuning();
    LoggingTest::reset();
    log = std::make_shared<CaptureHandler>("%(levelname)s %(message)s");
    logging::logger().addHandler(log);
    Timer::reset();
    Timer::setClock({[this] { return clock; }, [this] { return clock; }});
    if (!database.open(tmp.path(), engine() == Engine::Sqlite ? CoreDb::Sqlite : CoreDb::MariaDb))
      GTEST_SKIP() << "mysqld is not installed";
    host = std::make_shared<RecHost>();
  }

  void TearDown() override {
    sched.reset();
    database.close();
    host.reset();
    Timer::reset();
    Timer::setClock({});
    LoggingTest::reset();
    Scheduler::resetTuning();
    Global::apply(saved_);
  }

  void exec(const std::string& sql, const std::vector<Value>& params = {}) {
    database.exec(sql, params);
  }
  std::vector<Row> query(const std::string& sql, const std::vector<Value>& params = {}) {
    return database.query(sql, params);
  }
  static std::string text(const Value& v) { return v.isNull() ? "NULL" : v.str(); }

  // A row of `schedule`.
  void row(std::int64_t id, std::int64_t serverId, std::int64_t interval, const std::string& name,
           std::int64_t command, std::int64_t runFor, std::int64_t status, std::int64_t due,
           const Value& lastRun = Value(), const std::string& args = "") {
    exec(
        "insert into `schedule` "
        "(`id`,`server_id`,`interval`,`name`,`command`,`run_for`,`status`,`scheduled_ts`,"
        "`last_run_ts`,`args`) values (?,?,?,?,?,?,?,?,?,?)",
        {Value(id), Value(serverId), Value(interval), Value(name), Value(command), Value(runFor),
         Value(status), Value(due), lastRun, Value(args)});
  }
  // A row of `server`.
  void server(std::int64_t id, std::int64_t daemonId, std::int64_t suspended) {
    exec("insert into `server` (`id`,`daemon_id`,`suspended`,`name`) values (?,?,?,?)",
         {Value(id), Value(daemonId), Value(suspended), Value("s" + std::to_string(id))});
  }
  void setting(const std::string& key, const Value& value) {
    exec("delete from `setting` where `key`=?", {Value(key)});
    exec("insert into `setting` (`key`,`value`) values (?,?)", {Value(key), value});
  }
  // "status|last_run_ts|scheduled_ts" of row id.
  std::string state(std::int64_t id) {
    auto rows = query("select `status`,`last_run_ts`,`scheduled_ts` from `schedule` where `id`=?",
                      {Value(id)});
    if (rows.empty()) return "missing";
    return text(rows[0][0]) + "|" + text(rows[0][1]) + "|" + text(rows[0][2]);
  }

  // Plays the main loop's database part until done() holds (false after a
  // generous limit). The clock does not move.
  bool pump(const std::function<bool()>& done) { return database.pump(done); }
  // Every statement answered.
  void settle() {
    ASSERT_TRUE(pump([] { return Global::db->queuedCallbacks() == 0; }))
        << Global::db->queuedCallbacks() << " statements outstanding";
  }

  void makeScheduler() { sched = std::make_unique<Scheduler>(host); }
  // The check timer fires 3 ms after its boundary; the check runs to its end
  // (settings, select, queue) with answers at once.
  void nextCheck() {
    ASSERT_TRUE(sched->timer.started());
    const double before = sched->nextTs;
    clock = *sched->timer.fireTs() + 0.003;
    Timer::check();
    ASSERT_TRUE(pump([&] { return sched->nextTs != before; })) << "the check did not end";
  }
  // A check started by hand at the present clock, without the rhythm.
  // It binds the present clock + 1 s, as a check that fires on its boundary.
  void checkNow() {
    sched->nextTs = 0;
    sched->getTasks();
    ASSERT_TRUE(pump([&] { return sched->nextTs != 0; })) << "the check did not end";
  }
  // Ticks the run timer until the queue is empty and the timer stopped,
  // answering every statement.
  void runQueue() {
    for (int i = 0; i < 1000 && sched->runTimer.started(); ++i) {
      clock = *sched->runTimer.fireTs();
      Timer::check();
      settle();
    }
    ASSERT_FALSE(sched->runTimer.started());
  }
  std::vector<std::int64_t> queued() const {
    std::vector<std::int64_t> out;
    for (const auto& t : sched->tasks) out.push_back(t->id);
    return out;
  }
  int runs() const {
    int n = 0;
    for (const auto& l : host->journal) n += l.rfind("run ", 0) == 0;
    return n;
  }

  TempDir tmp;
  CoreDb database;
  std::shared_ptr<CaptureHandler> log;
  std::shared_ptr<RecHost> host;
  std::unique_ptr<Scheduler> sched;
  double clock = 1700000000.0;

 private:
  Global::Settings saved_;
};

}  // namespace kv::test
