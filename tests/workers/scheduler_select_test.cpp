// The scheduler's select of due rows on both engines, and a write-back that
// the database holds while the next check selects the row again.

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "scheduler_fixture.h"

namespace kv::test {
namespace {

class SchedulerSelect : public SchedulerDbTest, public ::testing::WithParamInterface<Engine> {
 protected:
  Engine engine() const override { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Engines, SchedulerSelect,
                         ::testing::Values(Engine::Sqlite, Engine::MariaDb), engineName);

TEST_P(SchedulerSelect, PicksDueRowsOfThisDaemonsServersAndOfEveryServer) {
  server(1, 1, 0);  // ours
  server(2, 1, 1);  // ours, suspended
  server(3, 2, 0);  // another daemon's
  // server 4 has no row
  const std::int64_t now = static_cast<std::int64_t>(clock);
  const std::int64_t bound = now + 1;  // what a check at `now` binds
  struct Case {
    std::int64_t id, serverId, status, due;
    bool selected;
  } cases[] = {
      {10, 1, 0, now - 5, true},    {11, 2, 0, now - 5, false}, {12, 3, 0, now - 5, false},
      {13, 4, 0, now - 5, false},   {14, 0, 0, now - 5, true},  {20, 1, 0, now, true},
      {21, 1, 1, now, true},        {22, 1, 2, now, false},     {23, 1, 3, now, false},
      {24, 1, 4, now, false},       {25, 1, 5, now, false},     {26, 1, 6, now, false},
      {30, 1, 0, bound + 1, false}, {31, 1, 0, bound, true},    {32, 0, 1, bound + 1, false},
  };
  std::vector<std::int64_t> expect;
  for (const Case& c : cases) {
    row(c.id, c.serverId, 0, "t" + std::to_string(c.id), 3, 0, c.status, c.due);
    if (c.selected) expect.push_back(c.id);
  }
  makeScheduler();
  checkNow();
  ASSERT_EQ(sched->curTs, bound);
  std::vector<std::int64_t> got = queued();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, expect);
  for (const auto& t : sched->tasks) EXPECT_EQ(t->ts, bound);
}

TEST_P(SchedulerSelect, RowsComeBackWithTheirValuesAndNulls) {
  server(1, 1, 0);
  host->add(1);
  const std::int64_t now = static_cast<std::int64_t>(clock);
  row(1, 1, 60, "named", 3, -1, 1, now - 5, Value(now - 65), "x y");
  exec(
      "insert into `schedule` (`id`,`server_id`,`run_for`,`status`,`scheduled_ts`) values "
      "(2,0,0,0,?)",
      {Value(now - 5)});
  makeScheduler();
  checkNow();
  ASSERT_EQ(sched->tasks.size(), 2u);
  std::shared_ptr<Task> a = sched->tasks[0]->id == 1 ? sched->tasks[0] : sched->tasks[1];
  std::shared_ptr<Task> b = sched->tasks[0]->id == 1 ? sched->tasks[1] : sched->tasks[0];
  EXPECT_EQ(a->server_id, 1);
  EXPECT_EQ(a->interval, 60);
  EXPECT_EQ(a->name, "named");
  EXPECT_EQ(a->command, 3);
  EXPECT_EQ(a->run_for, -1);
  EXPECT_EQ(a->status, 1);
  EXPECT_EQ(a->scheduled_ts, now - 5);
  EXPECT_EQ(a->last_run_ts, now - 65);
  EXPECT_EQ(a->args, "x y");
  EXPECT_EQ(b->interval, 0);
  EXPECT_EQ(b->name, "");
  EXPECT_EQ(b->command, 0);
  EXPECT_FALSE(b->last_run_ts.has_value());
  EXPECT_EQ(b->args, "");
  // The NULL last_run_ts is written back as NULL.
  runQueue();
  EXPECT_EQ(state(2), "2|" + std::to_string(sched->curTs) + "|" + std::to_string(now - 5));
}

// ------------------------------------------------------------ minutes and write-backs

// A daemon's first minutes, driven through the loop's clocks: a one-shot
// row due around the start runs once at the check that finds it due, also
// when that check ends late or the wall clock steps forward before it.
TEST_P(SchedulerSelect, AOneShotDueWhileTheDaemonRunsRunsOnceWhateverTheChecksDelay) {
  TzScope tz("UTC");
  // 2023-11-14 22:13:00 UTC, a minute boundary.
  const double minute = 1699999980.0;
  double wallStep = 0;
  Timer::setClock({[this] { return clock; }, [&] { return clock + wallStep; }});
  struct Case {
    const char* name;
    double start;       // seconds after `minute`
    std::int64_t due;   // seconds after `minute`
    double lateAnswer;  // the first check's select answers this much later
    double step;        // the wall clock steps forward before the second check
    int runs;
    std::int64_t status;
  } cases[] = {
      {"started at :33, due at the next boundary", 33, 60, 0, 0, 1, Task::Done},
      {"started at :33, due while it was down", 33, 20, 0, 0, 1, Task::Done},
      {"started at :05, due at the boundary after the first check", 5, 120, 0, 0, 1, Task::Done},
      {"the first check ends 40 s late", 5, 120, 40, 0, 1, Task::Done},
      {"the wall clock steps 90 s forward", 5, 120, 0, 90, 1, Task::Done},
      {"due ten minutes before the start", 33, -600, 0, 0, 0, Task::Expired},
  };
  server(1, 1, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("delete from `schedule`");
    host = std::make_shared<RecHost>();
    host->add(1);
    row(1, 1, 0, "once", 3, 0, 0, static_cast<std::int64_t>(minute) + c.due);
    wallStep = 0;
    clock = minute + c.start;
    makeScheduler();
    sched->schedule();
    for (int check = 0; check < 4; ++check) {
      if (check == 1) wallStep = c.step;
      ASSERT_TRUE(sched->timer.started());
      const double before = sched->nextTs;
      clock = *sched->timer.fireTs() + 0.003;
      Timer::check();
      if (check == 0) clock += c.lateAnswer;
      ASSERT_TRUE(pump([&] { return sched->nextTs != before; })) << "check " << check;
      runQueue();
    }
    EXPECT_EQ(runs(), c.runs);
    EXPECT_EQ(state(1).substr(0, 2), std::to_string(c.status) + "|");
    sched.reset();
    settle();
  }
}

// A write-back that the database refuses (a trigger) keeps the row: the
// one-shot runs once, and its values are written once the trigger is gone.
TEST_P(SchedulerSelect, ARefusedWriteBackRunsTheOneShotOnceAndWritesItWhenTheDatabaseTakesIt) {
  server(1, 1, 0);
  host->add(1);
  const std::int64_t due = static_cast<std::int64_t>(clock) - 5;
  row(1, 1, 0, "once", 3, 0, 0, due);
  setting("maxTaskAge", Value("300000"));
  if (GetParam() == Engine::Sqlite)
    exec(
        "create trigger `refuse` before update on `schedule` begin select raise(abort, 'no'); "
        "end");
  else
    exec(
        "create trigger `refuse` before update on `schedule` for each row signal sqlstate "
        "'45000' set message_text = 'no'");
  makeScheduler();
  checkNow();
  runQueue();
  const std::int64_t ranAt = sched->curTs;
  EXPECT_EQ(runs(), 1);
  EXPECT_TRUE(log->contains("WARNING Failed to update task once (1)"));
  for (int i = 0; i < 3; ++i) {
    clock += 60;
    checkNow();
    runQueue();
  }
  EXPECT_EQ(runs(), 1);
  EXPECT_EQ(state(1), "0|NULL|" + std::to_string(due));
  exec("drop trigger `refuse`");
  clock += 60;
  checkNow();
  runQueue();
  EXPECT_EQ(state(1), "2|" + std::to_string(ranAt) + "|" + std::to_string(due));
  clock += 60;
  checkNow();
  runQueue();
  EXPECT_EQ(runs(), 1);
  EXPECT_TRUE(sched->unwritten().empty());
}

// ------------------------------------------------------------ slow write-back

// block() in SQLite statements: waits until the test opens the gate.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = true;
  int entered = 0;
};
Gate& gate() {
  static Gate g;
  return g;
}

void sqlBlock(sqlite3_context* ctx, int, sqlite3_value**) {
  Gate& g = gate();
  std::unique_lock lk(g.m);
  ++g.entered;
  g.cv.notify_all();
  g.cv.wait(lk, [&] { return g.open; });
  sqlite3_result_int(ctx, 1);
}

int registerBlock(sqlite3* db, char**, const sqlite3_api_routines*) {
  sqlite3_create_function(db, "block", 0, SQLITE_UTF8, nullptr, sqlBlock, nullptr, nullptr);
  return SQLITE_OK;
}

void setGate(bool open) {
  {
    std::lock_guard lk(gate().m);
    gate().open = open;
    if (!open) gate().entered = 0;
  }
  gate().cv.notify_all();
}

class SchedulerSlowWriteBack : public SchedulerDbTest {
 protected:
  // Three workers: the held write-back occupies one, the next check's two
  // statements go to the other two (the pool hands statements out in turn).
  int dbThreads() const override { return 3; }
  void SetUp() override {
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(registerBlock));
    SchedulerDbTest::SetUp();
  }
  void TearDown() override {
    setGate(true);
    SchedulerDbTest::TearDown();
  }
};

TEST_F(SchedulerSlowWriteBack, ARowIsNotRunAgainWhileItsWriteBackIsUnanswered) {
  host->add(1);
  server(1, 1, 0);
  const std::int64_t due = static_cast<std::int64_t>(clock);
  row(1, 1, 0, "once", 3, 0, 0, due);
  exec("create trigger `slow` before update on `schedule` begin select block(); end");
  setGate(false);
  makeScheduler();
  checkNow();
  ASSERT_EQ(queued(), std::vector<std::int64_t>{1});
  clock = *sched->runTimer.fireTs();
  Timer::check();  // runs the task; its write-back waits at the gate
  ASSERT_EQ(runs(), 1);
  {
    std::unique_lock lk(gate().m);
    ASSERT_TRUE(gate().cv.wait_for(lk, std::chrono::seconds(30), [] { return gate().entered; }));
  }
  clock += 30;
  checkNow();  // the row is still due in the database
  EXPECT_TRUE(queued().empty());
  setGate(true);
  settle();
  runQueue();
  EXPECT_EQ(runs(), 1);
  EXPECT_EQ(state(1), "2|" + std::to_string(due + 1) + "|" + std::to_string(due));
  // Answered: a later check finds the row done.
  clock += 60;
  checkNow();
  EXPECT_TRUE(queued().empty());
}

}  // namespace
}  // namespace kv::test
