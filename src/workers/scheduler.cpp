// Scheduler: the minute check, the select of due rows and the run queue (see
// scheduler.h).

#include "workers/scheduler.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <limits>

#include "base/blocking.h"
#include "base/errors.h"
#include "base/fs.h"
#include "base/globals.h"
#include "base/logging/logging.h"
#include "base/pidfile.h"
#include "base/sys.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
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
  if (unreadable_ && !readKeepFile()) {
    // Any task may be one whose outcome the file holds.
    debug("No task check: %s cannot be read", keepFile_);
    schedule();
    return;
  }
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
    if (!alive.expired()) writeFailed(task);
  };
  t->writeDone = [this, alive](const std::shared_ptr<Task>& task) {
    if (!alive.expired()) written(task);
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

namespace {

// The end of the year 9999 (UTC): a later time stamp is no time a panel
// stores.
constexpr std::int64_t kMaxTime = 253402300799;

// Decimal digits alone (no sign, no blank), from `min` to `max`.
std::optional<std::int64_t> wholeNumber(std::string_view field, std::int64_t min,
                                        std::int64_t max) {
  if (field.empty() || field.size() > 19) return std::nullopt;
  for (char c : field)
    if (c < '0' || c > '9') return std::nullopt;
  const std::optional<std::int64_t> v = sys::parseDecimal(field);
  if (!v || *v < min || *v > max) return std::nullopt;
  return v;
}

// The most the file may hold: far more lines than a daemon's tasks.
constexpr std::size_t kMaxKeepFile = 4 * 1024 * 1024;

}  // namespace

std::optional<Scheduler::HeldLine> Scheduler::readHeldLine(std::string_view line,
                                                           std::string& why) {
  if (line.size() > kMaxHeldLine) {
    why = "longer than " + std::to_string(kMaxHeldLine) + " bytes";
    return std::nullopt;
  }
  std::string_view fields[4];
  std::string_view rest = line;
  for (int i = 0; i < 4; ++i) {
    const std::size_t sp = rest.find(' ');
    fields[i] = rest.substr(0, sp);
    rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
    if (sp == std::string_view::npos && i < 3) {
      why = "fewer than four fields";
      return std::nullopt;
    }
  }
  HeldLine h;
  const std::optional<std::int64_t> id =
      wholeNumber(fields[0], 1, std::numeric_limits<std::int64_t>::max());
  if (!id) {
    why = "no task id";
    return std::nullopt;
  }
  h.id = *id;
  const std::optional<std::int64_t> status = wholeNumber(fields[1], 0, Task::Suspended);
  if (!status || (*status != Task::Rescheduled && *status != Task::Done &&
                  *status != Task::Expired && *status != Task::Failed)) {
    why = "no status a task writes back";
    return std::nullopt;
  }
  h.status = *status;
  if (fields[2] != "-") {
    h.last_run_ts = wholeNumber(fields[2], 0, kMaxTime);
    if (!h.last_run_ts) {
      why = "no time of the last run";
      return std::nullopt;
    }
  }
  const std::optional<std::int64_t> due = wholeNumber(fields[3], 0, kMaxTime);
  if (!due) {
    why = "no due time";
    return std::nullopt;
  }
  h.scheduled_ts = *due;
  h.name = std::string(rest);
  return h;
}

std::string Scheduler::heldLine(const Task& t) {
  std::string name = utf8::clip(t.name, 255);
  for (char& ch : name)
    if (ch == '\n' || ch == '\r') ch = ' ';
  return std::to_string(t.id) + " " + std::to_string(t.status) + " " +
         (t.last_run_ts ? std::to_string(*t.last_run_ts) : std::string("-")) + " " +
         std::to_string(t.scheduled_ts) + " " + name + "\n";
}

void Scheduler::keepWriteBacksIn(const std::string& file) {
  keepFile_ = file;
  readKeepFile();
}

bool Scheduler::readKeepFile() {
  const std::string& file = keepFile_;
  std::string text;
  try {
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
      if (errno == ENOENT) {
        unreadable_.reset();
        return true;
      }
      throw OsError::fromErrno(errno, file);
    }
    // In small pieces: the file is small, its bound is not.
    text = fs::readBounded(
        [&](std::size_t max) {
          return fs::readSome(fd.get(), std::min<std::size_t>(max, 65536), file);
        },
        file, kMaxKeepFile);
  } catch (const Error& e) {
    if (unreadable_ != e.what())
      warn(
          "Cannot read the held task outcomes of %s (%s): the file is kept, and no task runs "
          "until it can be read",
          file, e.what());
    unreadable_ = e.what();
    return false;
  }
  if (unreadable_) info("Read the held task outcomes of %s", file);
  unreadable_.reset();
  std::size_t from = 0;
  while (from < text.size()) {
    std::size_t end = text.find('\n', from);
    if (end == std::string::npos) end = text.size();
    const std::string_view line = std::string_view(text).substr(from, end - from);
    from = end + 1;
    if (line.empty()) continue;
    std::string why;
    const std::optional<HeldLine> h = readHeldLine(line, why);
    if (!h) {
      warn("Cannot read the held task outcome \"%s\" of %s: %s", utf8::escape(line), file, why);
      continue;
    }
    RowClaims::Claim claim = claims_.claim(h->id);
    if (!claim) continue;  // the same row twice: its first line stands
    // A task that ran before the stop: only its write-back is left to do.
    const Row row{Value(h->id),
                  Value(std::int64_t{0}),
                  Value(std::int64_t{0}),
                  Value(h->name),
                  Value(std::int64_t{0}),
                  Value(std::int64_t{0}),
                  Value(h->status),
                  Value(h->scheduled_ts),
                  h->last_run_ts ? Value(*h->last_run_ts) : Value(),
                  Value(std::string())};
    auto task = std::make_shared<Task>(curTs, row, host_, std::move(claim));
    task->kept = true;
    track(task);
    info("Writing back the outcome of task %s (%s), held over the last stop", task->shownName(),
         h->id);
    task->update();
    if (task->write == Task::Write::None) {
      task->write = Task::Write::Failed;  // no database yet: kept for the next check
      keepUnwritten(task);
    }
  }
  return true;
}

void Scheduler::writeFailed(const std::shared_ptr<Task>& t) {
  keepUnwritten(t);
  if (t->kept) return;
  t->kept = true;
  if (writeKeepFile())
    info("Task %s (%s): its outcome is kept in %s until it can be written", t->shownName(), t->id,
         keepFile_);
}

void Scheduler::written(const std::shared_ptr<Task>& t) {
  if (!t->kept) return;
  t->kept = false;
  writeKeepFile();
}

bool Scheduler::writeKeepFile() {
  if (keepFile_.empty() || unreadable_) return false;
  // Still on the main loop: the file is small and written only when a
  // write-back fails, is taken after a failure, or at the stop.
  blocking::KnownWait onLoop(blocking::Kind::File, "the file of held task outcomes");
  std::string text;
  for (const std::weak_ptr<Task>& w : tracked_)
    if (auto t = w.lock(); t && t->kept && t->write != Task::Write::Written) text += heldLine(*t);
  try {
    if (!text.empty()) {
      replaceFile(keepFile_, text);
    } else {
      try {
        fs::unlink(keepFile_);
      } catch (const OsError& e) {
        if (e.code() != ENOENT) throw;
      }
    }
  } catch (const Error& e) {
    warn("Cannot keep the unwritten task outcomes: %s", e.what());
    return false;
  }
  return true;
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
  if (keepFile_.empty() || unreadable_) return;
  for (const std::shared_ptr<Task>& t : unsettled()) {
    t->kept = true;
    warn("Task %s (%s): its outcome is kept in %s until it can be written", t->shownName(), t->id,
         keepFile_);
  }
  writeKeepFile();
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
