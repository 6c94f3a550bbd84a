// Scheduler: the minute check, the select of due rows and the run queue (see
// scheduler.h).

#include "workers/scheduler.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <fstream>
#include <sstream>

#include "base/errors.h"
#include "base/globals.h"
#include "base/logging/logging.h"
#include "base/pidfile.h"
#include "db/kvdb.h"
#include "db/settings.h"

namespace kv {

namespace {

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::int64_t ceilTs(double t) {
  return static_cast<std::int64_t>(std::ceil(t));
}

}  // namespace

void Scheduler::resetTuning() {
  maxTaskAge = 50;
  keepTaskRuns = 2;
  taskRunDelay = 20;
}

Scheduler::Scheduler(std::shared_ptr<SchedulerHost> host)
    : timer(0, [this] { getTasks(); }),
      runTimer(static_cast<double>(taskRunDelay), [this] { runTask(); }),
      lifeStart(Timer::wallNow()),
      host_(std::move(host)) {}

Scheduler::~Scheduler() = default;

const std::string& Scheduler::selectSql() {
  static const std::string sql =
      "select s1.`id`,s1.`server_id`,s1.`interval`,s1.`name`,s1.`command`,s1.`run_for`,"
      "s1.`status`,s1.`scheduled_ts`,s1.`last_run_ts`,s1.`args` from `schedule` as s1 left join "
      "`server` as s2 on s1.`server_id`=s2.`id` where ((s2.`suspended`=0 and s2.`daemon_id`=?) or "
      "s1.`server_id`=0) and s1.`status` in (" +
      std::to_string(Task::Scheduled) + "," + std::to_string(Task::Rescheduled) +
      ") and s1.`scheduled_ts`<=?";
  return sql;
}

void Scheduler::schedule() {
  // The first local minute boundary at least 5 s ahead: the boundary of
  // now + 5 s itself when that falls exactly on one, else the next. (Looking
  // further ahead would skip a boundary, and with it the tasks due there.)
  const double now = Timer::wallNow();
  const double soonest = now + 5;
  const std::time_t t = static_cast<std::time_t>(std::floor(soonest));
  std::tm lt{};
  localtime_r(&t, &lt);
  const bool onBoundary = lt.tm_sec == 0 && static_cast<double>(t) == soonest;
  lt.tm_sec = 0;
  if (!onBoundary) lt.tm_min += 1;
  lt.tm_isdst = -1;
  nextTs = static_cast<double>(std::mktime(&lt));
  timer.startTs(nextTs);
  const double iv = timer.interval();
  if (iv < 5000) {
    // A daylight-saving change can put the boundary (nearly) in the past.
    timer.start(5000);
  } else if (iv < 50000 || iv > 70000) {
    info("Scheduled next task check in %s ms", Value(iv).str());
  }
}

void Scheduler::getTasks() {
  if (stoppedAt_) return;
  std::weak_ptr<int> alive = life_;
  auto cb = [this, alive](KestrovaneCursor* res, std::any&) {
    if (!alive.expired()) cbSettingsLoaded(res);
  };
  PanelSettings::loadSettings({"maxTaskAge", "keepTaskRuns", "taskRunDelay"}, cb, cb);
}

void Scheduler::cbSettingsLoaded(KestrovaneCursor* res) {
  if (res) {
    for (const Row& row : res->fetchall()) {
      if (row.size() < 2 || !row[0].isText()) continue;
      const std::string& key = row[0].asText();
      const Value& value = row[1];
      if (key == "maxTaskAge")
        maxTaskAge = floorDiv(Global::intVal(value, maxTaskAge * 1000), 1000);
      else if (key == "keepTaskRuns")
        keepTaskRuns = Global::intVal(value, keepTaskRuns);
      else if (key == "taskRunDelay")
        taskRunDelay = Global::intVal(value, taskRunDelay);
    }
  }
  curTs = ceilTs(std::max(Timer::wallNow(), nextTs) + 1);
  selectTs_ = curTs;
  if (!Global::db) return;
  std::weak_ptr<int> alive = life_;
  Global::db->execCb(selectSql(), {Value(Global::id), Value(curTs)},
                     [this, alive](KestrovaneCursor* c, DbContext&) {
                       if (!alive.expired()) cbTasksLoaded(c);
                     });
}

void Scheduler::cbTasksLoaded(KestrovaneCursor* c) {
  if (stoppedAt_) return;
  std::deque<std::shared_ptr<Task>> keepTasks;
  if (!tasks.empty()) {
    const std::size_t waiting = tasks.size();
    for (const auto& t : tasks)
      if (t->incAge() < keepTaskRuns) keepTasks.push_back(t);
    const std::size_t dropped = waiting - keepTasks.size();
    // Dropped tasks let go of their rows here, so this check queues them anew.
    tasks.clear();
    if (dropped != 0)
      warn("Dropped %s tasks beause they have not been processed after %s runs", dropped,
           keepTaskRuns);
    if (!keepTasks.empty())
      warn("Not all tasks completed since last schedule (%s remaining)", keepTasks.size());
  }
  curTs = ceilTs(std::max(Timer::wallNow(), static_cast<double>(curTs)));
  // Tasks that have ended (their write-back taken) are no longer followed.
  std::erase_if(tracked_, [](const std::weak_ptr<Task>& w) { return w.expired(); });
  if (c) {
    for (const Row& row : c->fetchall()) {
      // A row whose task still waits, or whose write-back is unanswered, is
      // not queued a second time.
      const std::int64_t id = row.empty() ? 0 : Global::intVal(row[0], 0);
      RowClaims::Claim claim = claims_.claim(id);
      if (!claim) continue;
      auto task = std::make_shared<Task>(curTs, row, host_, std::move(claim));
      setLateFrom(*task);
      track(task);
      tasks.push_back(std::move(task));
    }
  }
  for (auto& t : keepTasks) tasks.push_back(std::move(t));
  // This check now counts as one that found its due rows; checks too old to
  // be a lateness origin that can still run are let go of.
  checks_.push_back(selectTs_);
  const std::int64_t keep = std::max<std::int64_t>(maxTaskAge, 0) + 3600;
  while (checks_.size() > 1 && checks_.front() < selectTs_ - keep) {
    forgotten_ = checks_.front();
    checks_.pop_front();
  }
  // A delay read at this check takes effect now; one below 1 ms is ignored.
  runTimer.start(taskRunDelay >= 1 ? static_cast<double>(taskRunDelay) : 0.0);
  // Write-backs that failed go again, after this check's select has been
  // answered (their rows stay held until the database takes them).
  std::vector<std::shared_ptr<Task>> retry;
  retry.swap(unwritten_);
  for (const auto& t : retry) t->update();
  schedule();
}

void Scheduler::setLateFrom(Task& t) const {
  const std::optional<std::int64_t> due = t.duePoint();
  if (!due || static_cast<double>(*due) < lifeStart) return;  // due while the daemon was down
  if (forgotten_ && *due <= *forgotten_) return;              // too long ago to run anyway
  for (std::int64_t c : checks_) {
    if (c >= *due) {
      t.lateFrom = c;
      return;
    }
  }
  t.lateFrom = t.ts;  // this is the first check that finds it due
}

void Scheduler::keepUnwritten(const std::shared_ptr<Task>& t) {
  if (std::find(unwritten_.begin(), unwritten_.end(), t) == unwritten_.end())
    unwritten_.push_back(t);
}

void Scheduler::track(const std::shared_ptr<Task>& t) {
  std::weak_ptr<int> alive = life_;
  t->writeFailed = [this, alive](const std::shared_ptr<Task>& task) {
    if (!alive.expired()) keepUnwritten(task);
  };
  tracked_.push_back(t);
}

std::vector<std::shared_ptr<Task>> Scheduler::unsettled() const {
  std::vector<std::shared_ptr<Task>> out;
  for (const std::weak_ptr<Task>& w : tracked_)
    if (auto t = w.lock();
        t && (t->write == Task::Write::Sending || t->write == Task::Write::Failed))
      out.push_back(std::move(t));
  return out;
}

void Scheduler::keepWriteBacksIn(const std::string& file) {
  keepFile_ = file;
  std::ifstream in(file);
  if (!in) return;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::istringstream fields(line);
    std::int64_t id = 0, status = 0, scheduled = 0;
    std::string lastRun, name;
    if (!(fields >> id >> status >> lastRun >> scheduled)) {
      warn("Cannot read the held task outcome \"%s\" of %s", line, file);
      continue;
    }
    std::getline(fields >> std::ws, name);
    Value last;
    if (lastRun != "-") {
      try {
        last = Value(static_cast<std::int64_t>(std::stoll(lastRun)));
      } catch (const std::exception&) {
        warn("Cannot read the held task outcome \"%s\" of %s", line, file);
        continue;
      }
    }
    RowClaims::Claim claim = claims_.claim(id);
    if (!claim) continue;  // the same row twice: its first line stands
    // A task that ran before the stop: only its write-back is left to do.
    const Row row{Value(id),           Value(std::int64_t{0}), Value(std::int64_t{0}),
                  Value(name),         Value(std::int64_t{0}), Value(std::int64_t{0}),
                  Value(status),       Value(scheduled),       last,
                  Value(std::string())};
    auto task = std::make_shared<Task>(curTs, row, host_, std::move(claim));
    track(task);
    std::weak_ptr<int> alive = life_;
    task->writeDone = [this, alive](const std::shared_ptr<Task>&) {
      if (!alive.expired()) fileRowWritten();
    };
    ++fileRowsLeft_;
    info("Writing back the outcome of task %s (%s), held over the last stop", name, id);
    task->update();
    if (task->write == Task::Write::None) {
      task->write = Task::Write::Failed;  // no database yet: kept for the next check
      keepUnwritten(task);
    }
  }
}

void Scheduler::fileRowWritten() {
  if (fileRowsLeft_ == 0 || --fileRowsLeft_ != 0 || stoppedAt_) return;
  if (::unlink(keepFile_.c_str()) != 0 && errno != ENOENT)
    warn("Cannot remove %s: %s", keepFile_, OsError::fromErrno(errno, keepFile_).what());
}

void Scheduler::stop() {
  if (stoppedAt_) return;
  stoppedAt_ = Timer::now();
  timer.stop();
  runTimer.stop();
  // A task not started has nothing to write; its row stays due.
  tasks.clear();
  std::vector<std::shared_ptr<Task>> retry;
  retry.swap(unwritten_);
  for (const auto& t : retry) t->update();
}

bool Scheduler::settled() const {
  if (!stoppedAt_) return false;
  if (Timer::now() - *stoppedAt_ >= kStopWait) return true;
  for (const std::shared_ptr<Task>& t : unsettled())
    if (t->write == Task::Write::Sending) return false;
  return true;
}

void Scheduler::saveUnwritten() {
  if (keepFile_.empty()) return;
  std::string text;
  for (const std::shared_ptr<Task>& t : unsettled()) {
    std::string name = t->name;
    for (char& ch : name)
      if (ch == '\n' || ch == '\r') ch = ' ';
    text += std::to_string(t->id) + " " + std::to_string(t->status) + " " +
            (t->last_run_ts ? std::to_string(*t->last_run_ts) : std::string("-")) + " " +
            std::to_string(t->scheduled_ts) + " " + name + "\n";
    warn("Task %s (%s): its outcome is kept in %s until it can be written", t->name, t->id,
         keepFile_);
  }
  try {
    if (!text.empty())
      replaceFile(keepFile_, text);
    else if (::unlink(keepFile_.c_str()) != 0 && errno != ENOENT)
      throw OsError::fromErrno(errno, keepFile_);
  } catch (const Error& e) {
    warn("Cannot keep the unwritten task outcomes: %s", e.what());
  }
}

void Scheduler::runTask() {
  if (tasks.empty()) {
    runTimer.stop();
    return;
  }
  std::shared_ptr<Task> task = std::move(tasks.front());
  tasks.pop_front();
  try {
    task->run();
  } catch (...) {
    Global::bug();
  }
}

}  // namespace kv
