// The scheduler's minute rhythm, check time stamps, settings, queue ageing,
// and the tasks' outcomes and write-backs, on SQLite with a recording host.
// All timing comes from the test's clock; no test sleeps.

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "scheduler_fixture.h"
#include "support/files.h"

namespace kv::test {
namespace {

// 2023-11-14 22:13:00 UTC, a minute boundary.
constexpr double kMinute = 1699999980.0;

using SchedulerRhythm = SchedulerDbTest;

// A wait runs to the next full minute unless that is less than 5 s away; then the minute after it
// is taken. At 55 the wait is exactly 5000 ms and allowed, while at 55.5 the boundary is 4.5 s
// off, so the wait becomes 4.5 + 60 s = 64500 ms. One scheduler is armed again for every row, so a
// new schedule() must fully replace the earlier wait.
TEST_F(SchedulerRhythm, NextCheckIsTheFirstBoundaryAtLeastFiveSecondsAhead) {
  TzScope tz("UTC");
  struct Case {
    double at;  // seconds after a minute boundary
    double expectMs;
    // In this table the INFO line comes with waits from 5 s to 40 s and not with 54.9 s... or
    // longer ones such as 55 s, so the regular minute rhythm does not fill the log.
    bool logged;
  } cases[] = {
      {5, 55000, false},  {20, 40000, true},    {33, 27000, true},    {40, 20000, true},
      {29, 31000, true},  {60.2, 59800, false},  // a check that ends 0.2 s after its boundary
      {30, 30000, true},  {31, 29000, true},    {0, 60000, false},    {55, 5000, true},
      {54.9, 5100, true}, {55.5, 64500, false}, {59.9, 60100, false},
  };
  makeScheduler();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at);
    // Without this, the INFO line of an earlier row would still be found by the contains() check
    // of a row that must stay silent.
    log->take();
    clock = kMinute + c.at;
    sched->schedule();
    // Near 1.7e9 a double resolves about 2.4e-7 s, and offsets such as 60.2 are not exact in
    // binary, so the interval is compared with a tolerance instead of for equality.
    EXPECT_NEAR(sched->timer.interval(), c.expectMs, 0.01);
    EXPECT_TRUE(sched->timer.started());
    EXPECT_DOUBLE_EQ(*sched->timer.fireTs(), clock + c.expectMs / 1000);
    EXPECT_EQ(std::fmod(sched->nextTs, 60.0), 0.0);
    EXPECT_EQ(log->contains("INFO Scheduled next task check in "), c.logged) << log->texts().size();
  }
  log->take();
  // A quarter second is exact in binary, so the logged text can be compared in full: 60 - 20.25 =
  // 39.75 s, printed as 39750.0 ms.
  clock = kMinute + 20.25;
  sched->schedule();
  EXPECT_TRUE(log->contains("INFO Scheduled next task check in 39750.0 ms")) << log->texts()[0];
}

// Local time jumps by an hour here, so a boundary worked out in local time could land in the past
// or too close. The test requires that the 5 s minimum holds on either side of the jump.
TEST_F(SchedulerRhythm, AcrossDaylightSavingChangesTheCheckIsNeverSoonerThan5Seconds) {
  TzScope tz("Europe/Berlin");
  makeScheduler();
  // 2026-03-29 01:00 UTC (clocks go forward) and 2026-10-25 01:00 UTC (back).
  for (double change : {1774746000.0, 1792890000.0}) {
    // The range covers a little more than an hour on each side of the change. Steps of 7.5 s pass
    // through eight positions in the minute, one of them 57.5 s, where the nearest boundary is
    // just 2.5 s ahead and has to be passed over.
    for (double t = change - 3700; t <= change + 3700; t += 7.5) {
      clock = t;
      log->take();
      sched->schedule();
      const double iv = sched->timer.interval();
      ASSERT_GE(iv, 5000) << "at " << t;
    }
  }
}

TEST_F(SchedulerRhythm, ABoundaryThatHasNearlyPassedWhenTheTimerIsArmedGivesFiveSecondsSilently) {
  TzScope tz("UTC");
  // The wall clock steps 30 s forward between the read that picks the
  // boundary and the one that arms the timer.
  int reads = 0;
  // The first function is the monotonic clock, which stays still; the second is the wall clock.
  // Its first read after reads = 0 gives the plain time and each later read gives 30 s more.
  Timer::setClock({[this] { return clock; }, [&] { return clock + (reads++ ? 30 : 0); }});
  // From 25.5 the boundary is picked 34.5 s ahead, but at arming the wall clock shows 55.5, which
  // leaves 4.5 s. From 28.5 it leaves 1.5 s. Both waits are raised to 5 s.
  for (double at : {25.5, 28.5}) {
    SCOPED_TRACE(at);
    clock = kMinute + at;
    makeScheduler();
    // The count restarts after the scheduler is built, so that a wall clock read during
    // construction cannot use up the one unshifted read that schedule() needs.
    reads = 0;
    log->take();
    sched->schedule();
    EXPECT_EQ(sched->timer.interval(), 5000);
    // The firing time follows the monotonic clock, so the 30 s step of the wall clock must not
    // show up in it.
    EXPECT_EQ(*sched->timer.fireTs(), clock + 5);
    EXPECT_FALSE(log->contains("Scheduled next task check"));
  }
}

// curTs: settings answered at once, late, and a late select.
TEST_F(SchedulerRhythm, CheckTimeStampFollowsWhenTheAnswersArrive) {
  TzScope tz("UTC");
  // The scheduler starts 55 s before N, and N is the boundary its first check fires on. The times
  // in the table are offsets from it.
  const std::int64_t N = static_cast<std::int64_t>(kMinute) + 60;
  struct Case {
    double settingsAt;  // after N
    double selectAt;
    // The bound is fixed when the settings answer arrives. In the table it is that time rounded up
    // plus one second: 4.5 gives 5 + 1 = 6, and 0.003 gives 1 + 1 = 2.
    std::int64_t bound;
    // The tasks' time stamp can be later than the bound if the select is slow: an answer at 7.2
    // lifts it to N + 8, although the rows were selected with N + 6. If the select is prompt, both
    // are the same.
    std::int64_t taskTs;
  } cases[] = {
      {0.003, 0.003, N + 2, N + 2},
      {4.5, 4.5, N + 6, N + 6},
      {4.5, 7.2, N + 6, N + 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selectAt);
    exec("delete from `schedule`");
    // One row due exactly at the bound, one a second later: only the first
    // is selected.
    row(1, 0, 0, "at", 0, 0, 0, c.bound);
    row(2, 0, 0, "after", 0, 0, 0, c.bound + 1);
    clock = kMinute + 5;
    makeScheduler();
    sched->schedule();
    ASSERT_EQ(sched->nextTs, N);
    clock = N + 0.003;
    Timer::check();  // getTasks
    // The clock has to move before pump(), because the time is read while the answer is being
    // handled. curTs is still 0 until then, so a value other than 0 shows that the settings step
    // is over.
    clock = N + c.settingsAt;
    ASSERT_TRUE(pump([&] { return sched->curTs != 0; }));
    EXPECT_EQ(sched->curTs, c.bound);
    clock = N + c.selectAt;
    // The check arms the timer for a new boundary as its last step, so a changed nextTs means that
    // the select was answered and the queue filled.
    ASSERT_TRUE(pump([&] { return sched->nextTs != N; }));
    EXPECT_EQ(queued(), std::vector<std::int64_t>{1});
    ASSERT_EQ(sched->tasks.size(), 1u);
    EXPECT_EQ(sched->tasks.front()->ts, c.taskTs);
    EXPECT_EQ(sched->curTs, c.taskTs);
    sched.reset();
    // Statements still in flight are answered here, so that no answer of this row reaches the
    // tables or the clock of the next one.
    settle();
  }
}

using SchedulerSettings = SchedulerDbTest;

// maxTaskAge is stored in milliseconds and kept in whole seconds rounded down: 1500 gives 1 and
// -1500 gives -2, not -1. Blanks around a number are accepted and an empty text counts as 0. Text
// that is not a whole number, NULL or a missing row leaves the value as it was. keepTaskRuns and
// taskRunDelay are taken without scaling.
TEST_F(SchedulerSettings, ValuesAreReadAtEveryCheck) {
  struct Case {
    const char* key;
    std::optional<Value> value;  // none: no row
    // Used for the failure message alone; the real starting value is the default that
    // resetTuning() restores before each check.
    std::int64_t before;
    std::int64_t after;
  } cases[] = {
      {"maxTaskAge", Value("90000"), 50, 90},  {"maxTaskAge", Value("1500"), 50, 1},
      {"maxTaskAge", Value("-1500"), 50, -2},  {"maxTaskAge", Value(" 2000 "), 50, 2},
      {"maxTaskAge", Value(""), 50, 0},        {"maxTaskAge", Value("abc"), 50, 50},
      {"maxTaskAge", Value("1.5"), 50, 50},    {"maxTaskAge", Value(), 50, 50},
      {"maxTaskAge", std::nullopt, 50, 50},    {"keepTaskRuns", Value("5"), 2, 5},
      {"keepTaskRuns", Value(""), 2, 0},       {"keepTaskRuns", Value("x"), 2, 2},
      {"taskRunDelay", Value("250"), 20, 250}, {"taskRunDelay", Value(), 20, 20},
  };
  makeScheduler();
  clock = kMinute + 5;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + (c.value ? text(*c.value) : "no row"));
    exec("delete from `setting`");
    if (c.value) setting(c.key, *c.value);
    // The tuning values are static and outlive a check. Without the reset, the 90 of the first row
    // would still be in force in the rows that expect the default of 50.
    Scheduler::resetTuning();
    checkNow();
    const std::int64_t got = std::string(c.key) == "maxTaskAge"     ? Scheduler::maxTaskAge
                             : std::string(c.key) == "keepTaskRuns" ? Scheduler::keepTaskRuns
                                                                    : Scheduler::taskRunDelay;
    EXPECT_EQ(got, c.after) << "from " << c.before;
  }
}

// The values build on each other, so their order matters: 0 and -5 come after 250 and must leave
// the interval at 250, since a delay that is not positive is not taken over. The run timer starts
// at each check even though no row is due.
TEST_F(SchedulerSettings, RunDelayReadAtACheckBecomesTheRunTimersInterval) {
  makeScheduler();
  EXPECT_EQ(sched->runTimer.interval(), 20);
  for (auto [value, interval] : std::vector<std::pair<const char*, double>>{
           {"250", 250}, {"0", 250}, {"-5", 250}, {"40", 40}}) {
    SCOPED_TRACE(value);
    setting("taskRunDelay", Value(value));
    checkNow();
    EXPECT_TRUE(sched->runTimer.started());
    EXPECT_EQ(sched->runTimer.interval(), interval);
  }
}

// The stored limit would give 90, but the table cannot be read, so the default of 50 stays and the
// select of due rows goes out all the same. A broken settings table must not stop the tasks.
TEST_F(SchedulerSettings, AFailedSettingsReadStillSelects) {
  setting("maxTaskAge", Value("90000"));
  row(1, 0, 0, "t", 0, 0, 0, static_cast<std::int64_t>(clock) - 10);
  exec("alter table `setting` rename to `setting_gone`");
  makeScheduler();
  checkNow();
  EXPECT_EQ(Scheduler::maxTaskAge, 50);
  EXPECT_EQ(queued(), std::vector<std::int64_t>{1});
}

// A check normally arms the timer from the answer of its select. If the select fails, the timer
// has to go on by itself with the interval it already had, or no further check would ever come.
TEST_F(SchedulerSettings, AFailedSelectLeavesTheQueueAndTheNextCheckFollowsTheTimersInterval) {
  TzScope tz("UTC");
  clock = kMinute + 5;
  row(1, 0, 0, "t", 0, 0, 0, static_cast<std::int64_t>(kMinute));
  makeScheduler();
  sched->schedule();
  nextCheck();  // queues row 1
  ASSERT_EQ(queued(), std::vector<std::int64_t>{1});
  // A queue that is not worked off (held here) meets the next check.
  sched->runTimer.stop();
  exec("alter table `schedule` rename to `schedule_gone`");
  // Read before the failing check, because it is the interval that must be kept. The last good
  // check ended 3 ms after its boundary, so it is about 59997 ms; fired 3 ms late again, the timer
  // comes back to the next minute boundary.
  const double interval = sched->timer.interval();
  const double fired = *sched->timer.fireTs() + 0.003;
  clock = fired;
  Timer::check();
  settle();
  EXPECT_EQ(queued(), std::vector<std::int64_t>{1});
  // A failed check leaves the waiting task's age alone. The age counts checks that got their rows,
  // so a database outage does not push tasks towards being dropped.
  EXPECT_EQ(sched->tasks.front()->age, 0);
  ASSERT_TRUE(sched->timer.started());
  EXPECT_NEAR(*sched->timer.fireTs(), fired + interval / 1000, 1e-6);
  // The next check succeeds and returns to the minute boundary.
  exec("alter table `schedule_gone` rename to `schedule`");
  nextCheck();
  EXPECT_EQ(std::fmod(sched->nextTs, 60.0), 0.0);
  // The good check ages the waiting task to 1 and does not queue its row a second time, although
  // the row is still due in the database.
  EXPECT_EQ(sched->tasks.front()->age, 1);
}

using SchedulerQueue = SchedulerDbTest;

// The run timer is never ticked here, so the queue can only change through checks. Each check
// first ages the waiting tasks and drops those that reach an age of 2, the default of
// keepTaskRuns, then puts the newly selected rows in front of the rest.
TEST_F(SchedulerQueue, WaitingTasksStayBehindNewOnesOnceThenAreDroppedAndQueuedAnew) {
  const std::int64_t due = static_cast<std::int64_t>(clock) - 10;
  for (int id : {1, 2, 3}) row(id, 0, 0, "t" + std::to_string(id), 0, 0, 0, due);
  makeScheduler();
  checkNow();
  ASSERT_EQ(queued(), (std::vector<std::int64_t>{1, 2, 3}));
  // A waiting task keeps the time stamp of the check that queued it. Its lateness is judged by
  // that stamp, so waiting in the queue does not make it expire.
  const std::int64_t firstTs = sched->tasks.front()->ts;
  EXPECT_FALSE(log->contains("WARNING"));

  // Still due and still waiting: not queued a second time.
  row(4, 0, 0, "t4", 0, 0, 0, due);
  row(5, 0, 0, "t5", 0, 0, 0, due);
  clock += 60;
  checkNow();
  EXPECT_EQ(queued(), (std::vector<std::int64_t>{4, 5, 1, 2, 3}));
  EXPECT_TRUE(log->contains("WARNING Not all tasks completed since last schedule (3 remaining)"));
  EXPECT_FALSE(log->contains("Dropped"));
  EXPECT_EQ(sched->tasks.back()->ts, firstTs);
  EXPECT_EQ(sched->tasks.back()->age, 1);

  log->take();
  clock += 60;
  // Tasks 1, 2 and 3 reach age 2 and are dropped, which frees their rows. The same check's select
  // finds them still due and queues them as new tasks with age 0 and the present time stamp.
  checkNow();
  EXPECT_TRUE(
      log->contains("WARNING Dropped 3 tasks beause they have not been processed after 2 runs"));
  // The remaining count is taken after the drop: of five waiting tasks three are gone, so it names
  // 2.
  EXPECT_TRUE(log->contains("WARNING Not all tasks completed since last schedule (2 remaining)"));
  // The dropped rows come back as new tasks, ahead of the two that waited.
  EXPECT_EQ(queued(), (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(sched->tasks.front()->age, 0);
  EXPECT_EQ(sched->tasks.front()->ts, sched->curTs);
  EXPECT_EQ(sched->tasks.back()->age, 1);
}

TEST_F(SchedulerQueue, AnEmptyCheckStartsTheRunTimerWhichStopsAtItsFirstTick) {
  query("select 1");  // the database's own first messages
  log->take();
  // The fixture's clock starts 20 s into a minute, where the next wait of 40 s would be logged. At
  // 0.1 s past the boundary the wait is 59.9 s and silent, so an empty log can be demanded.
  clock = kMinute + 60.1;  // a check on its boundary
  makeScheduler();
  checkNow();
  EXPECT_TRUE(sched->runTimer.started());
  runQueue();
  // The streamed text is evaluated on failure alone, so element 0 is not touched when the log is
  // empty as expected.
  EXPECT_TRUE(log->texts().empty()) << log->texts()[0];
}

// Each tick takes one task, and the ticks do not wait for the write-backs, which are answered
// together afterwards. The tick that takes the last task leaves the timer running; it stops at the
// following tick, which finds the queue empty.
TEST_F(SchedulerQueue, TasksStartOnePerTickInSelectOrder) {
  host->add(1);
  const std::int64_t due = static_cast<std::int64_t>(clock);
  server(1, 1, 0);
  for (int id : {1, 2, 3}) row(id, 1, 0, "t" + std::to_string(id), 3, 0, 0, due);
  makeScheduler();
  checkNow();
  for (std::size_t left : {2u, 1u, 0u}) {
    clock = *sched->runTimer.fireTs();
    Timer::check();
    EXPECT_EQ(sched->tasks.size(), left);
  }
  settle();
  EXPECT_EQ(runs(), 3);
  clock = *sched->runTimer.fireTs();
  Timer::check();
  EXPECT_FALSE(sched->runTimer.started());
}

TEST_F(SchedulerQueue, ATaskThatThrowsIsReportedAndTheNextOneRuns) {
  // A host whose load throws stands in for any failure inside run.
  struct ThrowingHost : RecHost {
    void loadServer(std::int64_t id, LoadCallback cb) override {
      // Thrown before the recording host is reached, so the exception comes straight out of the
      // task's run. The scheduler has to catch it in its tick, or the timer would end with the
      // second task still queued.
      if (id == 9) throw std::runtime_error("load exploded");
      RecHost::loadServer(id, std::move(cb));
    }
  };
  // The scheduler is given the host when it is built, so the host must be replaced before
  // makeScheduler().
  host = std::make_shared<ThrowingHost>();
  host->add(1);
  const std::int64_t due = static_cast<std::int64_t>(clock);
  server(1, 1, 0);
  server(9, 1, 0);
  row(1, 9, 0, "bad", 3, 0, 0, due);
  row(2, 1, 0, "good", 3, 0, 0, due);
  makeScheduler();
  checkNow();
  runQueue();
  EXPECT_TRUE(log->contains("An Exception occurred"));
  EXPECT_EQ(runs(), 1);
  EXPECT_EQ(state(2), "2|" + std::to_string(sched->curTs) + "|" + std::to_string(due));
}

// ------------------------------------------------------------ tasks

class SchedulerTask : public SchedulerDbTest {
 protected:
  void SetUp() override {
    SchedulerDbTest::SetUp();
    // Every write-back, in order.
    exec(
        "create table `wlog` (`id` integer, `status` integer, `last_run_ts` integer, "
        "`scheduled_ts` integer)");
    // The trigger fires after a successful update of an existing row. A write that is refused, or
    // that matches no row, leaves no line in `wlog`, so the log holds just the outcomes that
    // reached the table.
    exec(
        "create trigger `wlog_t` after update on `schedule` begin insert into `wlog` values "
        "(new.`id`, new.`status`, new.`last_run_ts`, new.`scheduled_ts`); end");
  }
  std::vector<std::string> writes() {
    std::vector<std::string> out;
    // The rowid grows with each insert and so keeps the order of the writes; without the order by,
    // SQL promises none.
    for (const Row& r : query("select `status`,`last_run_ts`,`scheduled_ts` from `wlog` order "
                              "by rowid"))
      out.push_back(text(r[0]) + "|" + text(r[1]) + "|" + text(r[2]));
    return out;
  }
  // Runs a task made from the given row at check time ts.
  std::shared_ptr<Task> runTask(std::int64_t ts, const Row& r) {
    // The task is run directly, with no scheduler, queue or claim around it. For a server that is
    // not loaded, run() leaves its callback with the host, so answerLoads() must come before
    // settle(): the write-back is not sent until the load is answered.
    auto t = std::make_shared<Task>(ts, r, host);
    t->run();
    host->answerLoads();
    settle();
    return t;
  }
  // The ten values stand in the order the Task constructor reads them, the id first. The id is
  // always 1, so a test must also insert row 1 into `schedule`, or the write-back would update
  // nothing.
  static Row taskRow(std::int64_t serverId, std::int64_t interval, std::int64_t command,
                     std::int64_t runFor, std::int64_t status, std::int64_t due,
                     const Value& lastRun = Value()) {
    return {Value(1),      Value(serverId), Value(interval), Value("t"), Value(command),
            Value(runFor), Value(status),   Value(due),      lastRun,    Value("a b")};
  }
};

// The age limit is the default of 50 s. A one-shot's lateness is ts - due; a repeating task's is
// the remainder by its interval. At 1130, with due 1000 and interval 60, the remainder is 10, so
// it runs and is next due at 1180. At 1661 with interval 600 the remainder is 61: no run, the next
// due time is 2200 and the old last run stays.
TEST_F(SchedulerTask, OutcomesAndWriteBacks) {
  struct Case {
    const char* name;
    std::int64_t serverId, interval, command, runFor, due, ts;
    Value lastRun;
    // Status 2 is a one-shot that ran, 4 one that expired, 5 one that failed, and 1 a repeating
    // task, which keeps that status even after a failure. A failed or skipped run leaves
    // last_run_ts as it was.
    std::vector<std::string> writes;  // status|last_run_ts|scheduled_ts
    // run_for picks the target: 0 passes no player, -1 sets the flag for all players, and a
    // positive number is a player id. That player must be online on the task's own server: 42 is
    // online on server 3, so a task of server 1 fails before any command is run.
    std::vector<std::string> journal;
    const char* daemonLog;  // a line the daemon log must hold, or nullptr
    // The line is logged once the age check is passed and before the server is looked up, so it
    // also appears for tasks that then fail.
    bool ran;               // "Running task" logged
  } cases[] = {
      {"lateness equal to the limit runs",
       1,
       0,
       3,
       0,
       1000,
       1050,
       Value(),
       {"2|1050|1000"},
       {"run 1 3 - 0 a b"},
       nullptr,
       true},
      {"one more expires", 1, 0, 3, 0, 1000, 1051, Value(), {"4|NULL|1000"}, {}, nullptr, false},
      {"two runs missed",
       1,
       60,
       3,
       0,
       1000,
       1130,
       Value(),
       {"1|1130|1180"},
       {"run 1 3 - 0 a b"},
       nullptr,
       true},
      {"exact multiple",
       1,
       60,
       3,
       0,
       1000,
       1120,
       Value(),
       {"1|1120|1180"},
       {"run 1 3 - 0 a b"},
       nullptr,
       true},
      {"too late on the grid",
       1,
       600,
       3,
       0,
       1000,
       1661,
       Value(5),
       {"1|5|2200"},
       {},
       nullptr,
       false},
      {"one-shot 120 s late", 1, 0, 3, 0, 1000, 1120, Value(7), {"4|7|1000"}, {}, nullptr, false},
      {"no command", 1, 0, 0, 0, 1000, 1010, Value(), {"2|1010|1000"}, {}, nullptr, true},
      {"unknown command",
       1,
       0,
       9,
       0,
       1000,
       1010,
       Value(),
       {"5|NULL|1000"},
       {"run 1 9 - 0 a b", "log 1 WARNING Failed to run command 9 for task t"},
       nullptr,
       true},
      {"player online on another server",
       1,
       0,
       3,
       42,
       1000,
       1010,
       Value(),
       {"5|NULL|1000"},
       {"log 1 INFO Player 42 not online for task t"},
       nullptr,
       true},
      {"player online",
       1,
       0,
       3,
       7,
       1000,
       1010,
       Value(),
       {"2|1010|1000"},
       {"run 1 3 7 0 a b"},
       nullptr,
       true},
      {"every player, nobody online",
       1,
       0,
       3,
       -1,
       1000,
       1010,
       Value(),
       {"2|1010|1000"},
       {"run 1 3 - 1 a b"},
       nullptr,
       true},
      {"repeating task fails",
       1,
       60,
       9,
       0,
       1000,
       1010,
       Value(3),
       {"1|3|1060"},
       {"run 1 9 - 0 a b", "log 1 WARNING Failed to run command 9 for task t"},
       nullptr,
       true},
      {"server not found",
       5,
       0,
       3,
       0,
       1000,
       1010,
       Value(),
       {"5|NULL|1000"},
       {},
       "WARNING Failed to run task t: Server 5 not found",
       true},
      {"server loaded later",
       2,
       0,
       3,
       0,
       1000,
       1010,
       Value(),
       {"2|1010|1000"},
       {"run 2 3 - 0 a b"},
       nullptr,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("delete from `schedule`");
    exec("delete from `wlog`");
    host = std::make_shared<RecHost>();
    host->add(1)->players = {5, 7};
    // Server 2 can be loaded but is not loaded yet, so its task has to wait for answerLoads().
    // Server 5 is unknown to the host, and its load is answered with a null pointer.
    host->add(2, false);
    host->add(3)->players = {42};
    row(1, c.serverId, c.interval, "t", c.command, c.runFor, 0, c.due, c.lastRun, "a b");
    log->take();
    runTask(c.ts, taskRow(c.serverId, c.interval, c.command, c.runFor, 0, c.due, c.lastRun));
    EXPECT_EQ(writes(), c.writes);
    EXPECT_EQ(host->journal, c.journal);
    EXPECT_EQ(log->contains("INFO Running task t (1)"), c.ran);
    if (c.daemonLog) {
      EXPECT_TRUE(log->contains(c.daemonLog)) << c.daemonLog;
    } else {
      // A failed command or an absent player is reported in the server's own log, which the
      // journal records, and must not appear in the daemon's log as well.
      EXPECT_FALSE(log->contains("WARNING"));
    }
  }
}

// With the smallest due time, ts - due does not fit into a signed 64-bit number, so neither the
// lateness nor the next due time may be worked out by plain subtraction and addition. In the
// largest interval case the next point is min + 2 * max = max - 1, which still fits.
TEST_F(SchedulerTask, TimesAtTheEndsOfTheirRangeAreWorkedOutExactlyOrEndTheRow) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    const char* name;
    std::int64_t serverId, interval, due;
    int runs;
    std::string write;  // status|last_run_ts|scheduled_ts
    // Expected when a single server's repeating task has no next time that fits. Such a row ends
    // with status 5 and keeps its due time. Tasks for every server never move their due time, so
    // they add no interval and cannot get here.
    bool outOfRange;    // the reschedule WARNING
  } cases[] = {
      // The next point of the grid lies beyond the largest time: runs once,
      // then the row ends.
      {"largest interval", 1, kMax, 1000, 1, "5|1010|1000", true},
      {"largest interval, too late", 1, kMax, 900, 0, "5|NULL|900", true},
      // (1010 - min) mod 60 is 58: too late, and due again 2 s after ts.
      {"smallest due time, repeating", 1, 60, kMin, 0, "1|NULL|1012", false},
      {"smallest due time, once", 1, 0, kMin, 0, "4|NULL|" + std::to_string(kMin), false},
      // (1010 - min) mod max is 1011: too late; the grid's next point fits.
      {"smallest due time, largest interval", 1, kMax, kMin, 0,
       "1|NULL|" + std::to_string(kMax - 1), false},
      {"every server, largest interval", 0, kMax, 1000, 1, "1|1010|1000", false},
      {"every server, smallest due time", 0, 60, kMin, 0, "1|NULL|" + std::to_string(kMin), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("delete from `schedule`");
    exec("delete from `wlog`");
    host = std::make_shared<RecHost>();
    host->add(1);
    row(1, c.serverId, c.interval, "t", 3, 0, 0, c.due);
    log->take();
    runTask(1010, taskRow(c.serverId, c.interval, 3, 0, 0, c.due));
    EXPECT_EQ(runs(), c.runs);
    EXPECT_EQ(writes(), std::vector<std::string>{c.write});
    EXPECT_EQ(
        log->contains("WARNING Failed to reschedule task t (1): its next time is out of range"),
        c.outOfRange);
  }
}

// The servers are added as 3, 1, 2 and visited as 1, 2, 3, because the recording host keeps them
// in an ordered map. A failure on one server does not stop the visit to the next.
TEST_F(SchedulerTask, ATaskForEveryServerVisitsThemInAscendingIdAndWritesOncePerServer) {
  host->add(3);
  host->add(1);
  host->add(2)->failing = true;
  row(1, 0, 0, "all", 3, 0, 0, 1000);
  runTask(1010, taskRow(0, 0, 3, 0, 0, 1000));
  EXPECT_EQ(host->journal,
            (Journal{"run 1 3 - 0 a b", "run 2 3 - 0 a b",
                     "log 2 WARNING Failed to run command 3 for task t", "run 3 3 - 0 a b"}));
  // Each server's outcome overwrites the same row, so the last one stays. The second write has
  // status 5 but last_run_ts 1010, since the run on server 1 had already set it in the task.
  EXPECT_EQ(writes(), (std::vector<std::string>{"2|1010|1000", "5|1010|1000", "2|1010|1000"}));
}

// The row stays due in the database at each check, so the remainder alone decides: 601 mod 600 = 1
// runs, 661 mod 600 = 61 is over the limit of 50. With checks a minute apart, no two of them fall
// into the same 50 s after a grid point.
TEST_F(SchedulerTask, RepeatingTaskForEveryServerKeepsItsDueTime) {
  host->add(1);
  row(1, 0, 600, "all", 3, 0, 1, 1000);
  runTask(1601, taskRow(0, 600, 3, 0, 1, 1000));
  runTask(1661, taskRow(0, 600, 3, 0, 1, 1000, Value(1601)));
  EXPECT_EQ(writes(), (std::vector<std::string>{"1|1601|1000", "1|1601|1000"}));
  EXPECT_EQ(runs(), 1);
}

// With no server visited there is no outcome to write. The row stays as it was and is due again at
// the next check, although the task was logged as running.
TEST_F(SchedulerTask, ATaskForEveryServerWithNoneLoadedWritesNothing) {
  row(1, 0, 0, "all", 3, 0, 0, 1000);
  runTask(1010, taskRow(0, 0, 3, 0, 0, 1000));
  EXPECT_TRUE(log->contains("INFO Running task t (1)"));
  EXPECT_TRUE(writes().empty());
  EXPECT_EQ(state(1), "0|NULL|1000");
}

TEST_F(SchedulerTask, RowsOfAnotherWidthAreRefusedAndNullsReadAsZeroOrEmpty) {
  for (std::size_t n : {9u, 11u}) {
    Row r(n, Value(1));
    EXPECT_THROW(Task(1, r, host), std::invalid_argument) << n;
  }
  Row nulls(10, Value());
  nulls[0] = Value(4);
  Task t(77, nulls, host);
  EXPECT_EQ(t.ts, 77);
  EXPECT_EQ(t.id, 4);
  EXPECT_EQ(t.server_id, 0);
  EXPECT_EQ(t.interval, 0);
  EXPECT_EQ(t.name, "");
  EXPECT_EQ(t.command, 0);
  EXPECT_FALSE(t.last_run_ts.has_value());
  EXPECT_EQ(t.args, "");
  EXPECT_EQ(t.age, 0);
  EXPECT_EQ(t.incAge(), 1);
  EXPECT_EQ(t.incAge(), 2);
}

// A refused outcome stays in unwritten() and its row stays claimed. Each check sends the write
// again, and the claim keeps the selected row out of the queue, so the command is not run twice
// while the database still shows the row as due.
TEST_F(SchedulerTask, AFailedWriteBackIsSentAgainAtEachCheckAndTheTaskDoesNotRunAgain) {
  host->add(1);
  server(1, 1, 0);
  const std::int64_t due = static_cast<std::int64_t>(clock) - 5;
  row(1, 1, 0, "t", 3, 0, 0, due);
  // A long limit: the row, still due in the database, could run at every
  // check if the scheduler let go of it.
  setting("maxTaskAge", Value("300000"));
  exec(
      "create trigger `refuse` before update on `schedule` begin select raise(abort, 'no'); "
      "end");
  makeScheduler();
  checkNow();
  runQueue();
  const std::int64_t ranAt = sched->curTs;
  EXPECT_TRUE(log->contains("WARNING Failed to update task t (1)"));
  EXPECT_EQ(runs(), 1);
  EXPECT_EQ(sched->unwritten().size(), 1u);
  for (int i = 0; i < 2; ++i) {
    log->take();
    clock += 60;
    checkNow();  // sends the write again: refused again
    EXPECT_TRUE(queued().empty());
    runQueue();
    EXPECT_TRUE(log->contains("WARNING Failed to update task t (1)"));
    EXPECT_EQ(runs(), 1);
    EXPECT_EQ(state(1), "0|NULL|" + std::to_string(due));
  }
  exec("drop trigger `refuse`");
  clock += 60;
  checkNow();
  runQueue();
  EXPECT_TRUE(sched->unwritten().empty());
  // The claim ends when the write is accepted. From then on the stored status keeps the row out of
  // the select.
  EXPECT_FALSE(sched->claims().held(1));
  // The values of the run, not of the check that wrote them.
  EXPECT_EQ(writes(),
            std::vector<std::string>{"2|" + std::to_string(ranAt) + "|" + std::to_string(due)});
  clock += 60;
  checkNow();
  runQueue();
  EXPECT_EQ(runs(), 1);
}

// ------------------------------------------------------------ down time

TEST_F(SchedulerTask, RowsThatFellDueWhileTheDaemonWasDown) {
  TzScope tz("UTC");
  const std::int64_t start = static_cast<std::int64_t>(kMinute) + 5;
  // The first check binds boundary + 2.
  const std::int64_t checkTs = static_cast<std::int64_t>(kMinute) + 62;
  // The lateness at that check is 657 s for the one-shot due 600 s before the start, so it needs
  // the limit of 900 s to run. For the repeating rows 10830 mod 600 = 30 is within 50 s and runs,
  // while 10900 mod 600 = 100 is not and waits for the next grid point.
  struct Case {
    const char* name;
    std::int64_t serverId, interval, due;
    const char* maxTaskAge;  // setting, or nullptr
    int runs;
    std::string after;  // status|last_run_ts|scheduled_ts
  } cases[] = {
      {"one-shot 10 min earlier", 1, 0, start - 600, nullptr, 0,
       "4|NULL|" + std::to_string(start - 600)},
      {"one-shot with a long limit", 1, 0, start - 600, "900000", 1,
       "2|" + std::to_string(checkTs) + "|" + std::to_string(start - 600)},
      // 3 h earlier, shifted so that the check is 30 s after a grid point.
      {"repeating, check near a grid point", 1, 600, checkTs - 10800 - 30, nullptr, 1,
       "1|" + std::to_string(checkTs) + "|" + std::to_string(checkTs - 30 + 600)},
      {"repeating, check between grid points", 1, 600, checkTs - 10800 - 100, nullptr, 0,
       "1|NULL|" + std::to_string(checkTs - 100 + 600)},
      {"repeating for every server", 0, 600, checkTs - 10800 - 30, nullptr, 1,
       "1|" + std::to_string(checkTs) + "|" + std::to_string(checkTs - 10800 - 30)},
  };
  server(1, 1, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("delete from `schedule`");
    exec("delete from `setting`");
    if (c.maxTaskAge) setting("maxTaskAge", Value(c.maxTaskAge));
    // A row without the setting keeps whatever limit is in force, so the 900 s of an earlier row
    // would carry over without this.
    Scheduler::resetTuning();
    host = std::make_shared<RecHost>();
    host->add(1);
    row(1, c.serverId, c.interval, "t", 3, 0, 0, c.due);
    clock = start;
    makeScheduler();
    sched->schedule();
    nextCheck();
    ASSERT_EQ(sched->curTs, checkTs);
    runQueue();
    EXPECT_EQ(runs(), c.runs);
    EXPECT_EQ(state(1), c.after);
    sched.reset();
  }
}

// Queueing writes nothing to the database, so a stop loses the queue but not the row. After the
// restart the task is 31 s late, still within the default limit of 50 s, and runs.
TEST_F(SchedulerTask, ARowQueuedButNotRunAtTheStopRunsOnceAfterTheRestart) {
  host->add(1);
  server(1, 1, 0);
  const std::int64_t due = static_cast<std::int64_t>(clock);
  row(1, 1, 0, "t", 3, 0, 0, due);
  makeScheduler();
  checkNow();
  ASSERT_EQ(queued(), std::vector<std::int64_t>{1});
  sched.reset();  // the daemon stops with the task still queued
  EXPECT_EQ(state(1), "0|NULL|" + std::to_string(due));
  clock += 30;
  makeScheduler();
  checkNow();
  runQueue();
  clock += 60;
  checkNow();
  runQueue();
  EXPECT_EQ(runs(), 1);
  EXPECT_EQ(state(1).substr(0, 2), "2|");
}

// ------------------------------------------------------------ over a stop

TEST_F(SchedulerTask, AnOutcomeUnwrittenAtTheStopIsWrittenByTheNextRunBeforeItsFirstCheck) {
  host->add(1);
  server(1, 1, 0);
  const std::int64_t due = static_cast<std::int64_t>(clock) - 5;
  row(1, 1, 0, "once", 3, 0, 0, due);
  row(2, 1, 0, "later", 3, 0, 0, due + 3600);
  setting("maxTaskAge", Value("300000"));
  exec(
      "create trigger `refuse` before update on `schedule` begin select raise(abort, 'no'); "
      "end");
  const std::string file = tmp.sub("writebacks");
  makeScheduler();
  // Called before the first check, so that rows named in the file are claimed before any select
  // can queue them. A file that does not exist is the normal case and holds nothing.
  sched->keepWriteBacksIn(file);  // none yet
  checkNow();
  runQueue();
  const std::int64_t ranAt = sched->curTs;
  ASSERT_EQ(runs(), 1);
  ASSERT_EQ(sched->unwritten().size(), 1u);

  // The stop sends the write once more (refused again) and waits for its
  // answer; what is left goes into the file.
  log->take();
  sched->stop();
  // stop() sends the write without waiting for the answer. The loop has to be pumped until
  // settled() holds before saveUnwritten() is called, because until then it is not known whether
  // the outcome still needs keeping.
  EXPECT_FALSE(sched->settled());
  ASSERT_TRUE(pump([&] { return sched->settled(); }));
  EXPECT_TRUE(log->contains("WARNING Failed to update task once (1)"));
  sched->saveUnwritten();
  sched.reset();
  EXPECT_EQ(state(1), "0|NULL|" + std::to_string(due));
  // A line holds the id, status, last run, due time and name, separated by single spaces. The name
  // comes last because it may itself contain spaces.
  EXPECT_EQ(test::readFile(file).valueOr(""),
            "1 2 " + std::to_string(ranAt) + " " + std::to_string(due) + " once\n");

  // The next run, the database taking writes again: the outcome is written
  // before the first check, the task never runs again, the file goes.
  exec("drop trigger `refuse`");
  clock += 30;
  makeScheduler();
  sched->keepWriteBacksIn(file);
  // The claim is taken as soon as the file is read, before the write is answered. A check that
  // came in between would find the row still due and must not run it.
  EXPECT_TRUE(sched->claims().held(1));
  settle();
  EXPECT_EQ(state(1), "2|" + std::to_string(ranAt) + "|" + std::to_string(due));
  EXPECT_FALSE(std::filesystem::exists(file));
  checkNow();
  runQueue();
  EXPECT_EQ(runs(), 1);
  EXPECT_FALSE(sched->claims().held(1));
}

// A line that cannot be read does not spoil the others: the good one is claimed and sent. The bad
// one is reported once and is gone from the file when it is next saved.
TEST_F(SchedulerTask, AnOutcomeTheNextRunCannotWriteEitherIsHeldAndKeptAgain) {
  host->add(1);
  server(1, 1, 0);
  const std::int64_t due = static_cast<std::int64_t>(clock) - 5;
  row(1, 1, 0, "once", 3, 0, 0, due);
  setting("maxTaskAge", Value("300000"));
  exec(
      "create trigger `refuse` before update on `schedule` begin select raise(abort, 'no'); "
      "end");
  const std::string file = tmp.sub("writebacks");
  const std::string kept = "1 2 " + std::to_string(due + 1) + " " + std::to_string(due) + " once\n";
  test::writeFile(file, kept + "not a line\n");
  makeScheduler();
  sched->keepWriteBacksIn(file);
  settle();
  EXPECT_TRUE(log->contains("WARNING Cannot read the held task outcome \"not a line\""));
  EXPECT_TRUE(log->contains("WARNING Failed to update task once (1)"));
  // The row is due in the database, but held: no check runs it.
  for (int i = 0; i < 2; ++i) {
    clock += 60;
    checkNow();
    EXPECT_TRUE(queued().empty());
    runQueue();
  }
  EXPECT_EQ(runs(), 0);
  sched->stop();
  ASSERT_TRUE(pump([&] { return sched->settled(); }));
  sched->saveUnwritten();
  EXPECT_EQ(test::readFile(file).valueOr(""), kept);
  // Nothing left to keep: no file.
  exec("drop trigger `refuse`");
  makeScheduler();
  sched->keepWriteBacksIn(file);
  settle();
  EXPECT_EQ(state(1), "2|" + std::to_string(due + 1) + "|" + std::to_string(due));
  sched->stop();
  // Nothing is left unwritten, so stop() has no statement to send and settled() holds at once,
  // without pumping.
  ASSERT_TRUE(sched->settled());
  sched->saveUnwritten();
  EXPECT_FALSE(std::filesystem::exists(file));
}

// A refused write-back is kept in the file at once: a daemon killed before
// its stop (kill -9) leaves it there, and the next run writes the outcome
// back instead of running the task a second time.
TEST_F(SchedulerTask, ARefusedWriteBackIsKeptAtOnceSoAKilledDaemonDoesNotRunTheTaskTwice) {
  host->add(1);
  server(1, 1, 0);
  const std::int64_t due = static_cast<std::int64_t>(clock) - 5;
  row(1, 1, 0, "once", 3, 0, 0, due);
  setting("maxTaskAge", Value("300000"));
  exec(
      "create trigger `refuse` before update on `schedule` begin select raise(abort, 'no'); "
      "end");
  const std::string file = tmp.sub("writebacks");
  makeScheduler();
  sched->keepWriteBacksIn(file);
  checkNow();
  runQueue();
  const std::int64_t ranAt = sched->curTs;
  ASSERT_EQ(runs(), 1);
  ASSERT_EQ(sched->unwritten().size(), 1u);
  EXPECT_EQ(test::readFile(file).valueOr(""),
            "1 2 " + std::to_string(ranAt) + " " + std::to_string(due) + " once\n");
  EXPECT_TRUE(log->contains("INFO Task once (1): its outcome is kept in " + file));

  // Destroying the scheduler without stop() and saveUnwritten() leaves just what was put into the
  // file at the moment of the refusal.
  sched.reset();  // killed: no stop, nothing saved at the end
  exec("drop trigger `refuse`");
  clock += 30;
  makeScheduler();
  sched->keepWriteBacksIn(file);
  settle();
  EXPECT_EQ(state(1), "2|" + std::to_string(ranAt) + "|" + std::to_string(due));
  EXPECT_FALSE(std::filesystem::exists(file));
  checkNow();
  runQueue();
  EXPECT_EQ(runs(), 1);
}

// Once a row of the file is written it leaves the file, so that a crash
// after it never writes that old outcome over a newer one.
TEST_F(SchedulerTask, ARowWrittenBackLeavesTheFileAtOnce) {
  server(1, 1, 0);
  const std::int64_t due = static_cast<std::int64_t>(clock) - 5;
  row(1, 1, 0, "one", 3, 0, 0, due);
  row(2, 1, 0, "two", 3, 0, 0, due);
  exec(
      "create trigger `refuse` before update on `schedule` when old.`id`=2 begin select "
      "raise(abort, 'no'); end");
  const std::string file = tmp.sub("writebacks");
  // A dash in the third field stands for a last_run_ts of NULL.
  const std::string two = "2 5 - " + std::to_string(due) + " two\n";
  test::writeFile(file,
                  "1 2 " + std::to_string(due + 1) + " " + std::to_string(due) + " one\n" + two);
  makeScheduler();
  sched->keepWriteBacksIn(file);
  settle();
  EXPECT_EQ(state(1), "2|" + std::to_string(due + 1) + "|" + std::to_string(due));
  EXPECT_EQ(test::readFile(file).valueOr(""), two);
  // A newer outcome of row 1, then a crash: the next run leaves row 1 alone.
  sched.reset();
  // Had the line of row 1 stayed in the file, the next run would set the row back to status 2 and
  // the old due time, and this repeating state would be lost.
  exec("update `schedule` set `status`=1, `scheduled_ts`=? where `id`=1", {Value(due + 600)});
  makeScheduler();
  sched->keepWriteBacksIn(file);
  settle();
  EXPECT_EQ(state(1), "1|" + std::to_string(due + 1) + "|" + std::to_string(due + 600));
  EXPECT_EQ(test::readFile(file).valueOr(""), two);
}

// A file that is there but cannot be read may hold outcomes of tasks that
// ran: it is named, kept, and no task runs while it cannot be read.
TEST_F(SchedulerTask, AFileThatCannotBeReadIsNamedKeptAndNoTaskRunsMeanwhile) {
  host->add(1);
  server(1, 1, 0);
  const std::int64_t due = static_cast<std::int64_t>(clock) - 5;
  row(1, 1, 0, "once", 3, 0, 0, due);
  setting("maxTaskAge", Value("300000"));
  const std::string file = tmp.sub("writebacks");
  // A directory at the file's path exists but cannot be read as a file, which sets it apart from a
  // missing file, where tasks run as usual.
  std::filesystem::create_directory(file);
  makeScheduler();
  sched->keepWriteBacksIn(file);
  EXPECT_TRUE(log->contains("WARNING Cannot read the held task outcomes of " + file))
      << log->texts().size();
  for (int i = 0; i < 2; ++i) {
    clock += 60;
    checkNow();
    EXPECT_TRUE(queued().empty());
    runQueue();
  }
  EXPECT_EQ(runs(), 0);
  sched->stop();
  ASSERT_TRUE(pump([&] { return sched->settled(); }));
  // Saving must not replace what could not be read, even though this run has no outcomes of its
  // own to keep.
  sched->saveUnwritten();
  EXPECT_TRUE(std::filesystem::is_directory(file));
  sched.reset();

  // Readable again (an operator mended it): its outcome is written back,
  // and the task it names does not run.
  std::filesystem::remove(file);
  test::writeFile(file, "1 2 " + std::to_string(due + 1) + " " + std::to_string(due) + " once\n");
  makeScheduler();
  sched->keepWriteBacksIn(file);
  clock += 60;
  // The check comes without settling first, so the write-back from the file may still be
  // unanswered when the row is selected; the claim then keeps it from running.
  checkNow();
  runQueue();
  EXPECT_EQ(runs(), 0);
  EXPECT_EQ(state(1), "2|" + std::to_string(due + 1) + "|" + std::to_string(due));
  EXPECT_FALSE(std::filesystem::exists(file));
}

// Each field whole and in range, the status one the scheduler writes, the
// times sane: anything else is refused with a WARNING and changes nothing.
TEST_F(SchedulerTask, AMalformedLineOfTheFileIsRefusedAndChangesNothing) {
  server(1, 1, 0);
  const std::int64_t due = static_cast<std::int64_t>(clock) + 3600;
  const std::string d = std::to_string(due);
  const std::string before = "0|NULL|" + d;
  struct Case {
    std::string line;
    // The accepted lines show the limits of the format: statuses 1, 2, 4 and 5, a dash for no last
    // run, and a name that may be empty or missing. A sign before the id, a doubled blank, a tab,
    // a time that is far too large though it fits 64 bits, and an overlong line are all refused.
    std::string after;  // the row's state after the file was read; empty: refused
  } cases[] = {
      {"1 2 " + d + " " + d + " t", "2|" + d + "|" + d},
      {"1 1 - " + d + " t", "1|NULL|" + d},
      {"1 4 - " + d + " ", "4|NULL|" + d},
      {"1 5 - " + d, "5|NULL|" + d},
      {"12abc 2 - " + d + " t", ""},
      {"1abc 2 - " + d + " t", ""},
      {"1 2abc - " + d + " t", ""},
      {"1 2 5x " + d + " t", ""},
      {"1 2 - " + d + "x t", ""},
      {"1 77 - " + d + " t", ""},
      {"1 0 - " + d + " t", ""},
      {"1 3 - " + d + " t", ""},
      {"1 6 - " + d + " t", ""},
      {"1 -2 - " + d + " t", ""},
      {"1 2 - -5 t", ""},
      {"1 2 -7 " + d + " t", ""},
      {"1 2 - 999999999999999 t", ""},
      {"1 2 99999999999999999999 " + d + " t", ""},
      {"0 2 - " + d + " t", ""},
      {"-1 2 - " + d + " t", ""},
      {"+1 2 - " + d + " t", ""},
      {"99999999999999999999 2 - " + d + " t", ""},
      {" 1 2 - " + d + " t", ""},
      {"1  2 - " + d + " t", ""},
      {"1\t2 - " + d + " t", ""},
      {"1 2 - " + d + "\tt", ""},
      {"1 2 -", ""},
      {"1 2 - " + d + " " + std::string(5000, 'n'), ""},
      {"not a line", ""},
  };
  const std::string file = tmp.sub("writebacks");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 60));
    exec("delete from `schedule`");
    row(1, 1, 0, "t", 3, 0, 0, due);
    test::writeFile(file, c.line + "\n");
    log->take();
    makeScheduler();
    sched->keepWriteBacksIn(file);
    settle();
    if (c.after.empty()) {
      EXPECT_TRUE(log->contains("WARNING Cannot read the held task outcome \"")) << c.line;
      EXPECT_EQ(state(1), before);
      // A refused line must not leave a claim behind, or the row with that id would be kept from
      // running although nothing is being written for it.
      EXPECT_EQ(sched->claims().size(), 0u);
    } else {
      EXPECT_FALSE(log->contains("WARNING")) << c.line;
      EXPECT_EQ(state(1), c.after);
    }
    sched.reset();
  }
}

// A task name from the file reaches the log escaped: no control byte, no
// ill-formed UTF-8, and not any length.
TEST_F(SchedulerTask, ANameFromTheFileReachesTheLogEscaped) {
  server(1, 1, 0);
  const std::int64_t due = static_cast<std::int64_t>(clock) + 3600;
  row(1, 1, 0, "t", 3, 0, 0, due);
  // The refusal is needed to bring the first name into the log, through the WARNING about the
  // failed update. The second line is malformed and gets there through the WARNING that quotes the
  // line.
  exec(
      "create trigger `refuse` before update on `schedule` begin select raise(abort, 'no'); "
      "end");
  const std::string file = tmp.sub("writebacks");
  test::writeFile(file, "1 2 - " + std::to_string(due) + " a\x1b[2J\x07\xff\x01" +
                            std::string(900, 'z') + "\n" + "x\x1b]0;t\x07\xc2\x9b\n");
  makeScheduler();
  sched->keepWriteBacksIn(file);
  settle();
  EXPECT_TRUE(log->contains("a\\x1b[2J\\x07\\xff\\x01zzz"));
  // The bytes c2 9b are well-formed UTF-8 but encode the control character U+009B, so checking the
  // encoding alone would let them through.
  EXPECT_TRUE(log->contains("x\\x1b]0;t\\x07\\xc2\\x9b"));
  for (const std::string& l : log->texts()) {
    // The name alone has over 900 characters, so a line under 600 shows that it was cut.
    EXPECT_LT(l.size(), 600u) << l.substr(0, 80);
    for (unsigned char c : l) EXPECT_FALSE(c < 0x20 || c == 0x7f || c == 0xff) << l;
  }
}

}  // namespace
}  // namespace kv::test
