// Task: one due row of table `schedule` (see scheduler.h), and the claims
// that keep a row from being worked on twice at once.

#include <limits>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include "base/globals.h"
#include "base/logging/logging.h"
#include "base/utf8.h"
#include "db/kvdb.h"
#include "workers/scheduler.h"

namespace kv {

namespace {

// The grid and lateness sums in 128 bits: every sum and product of two
// 64-bit times (or a time and a quotient of two) is exact there, so only the
// result needs a check that it fits a 64-bit column.
__extension__ typedef __int128 Wide;

bool fits(Wide v) {
  return v >= std::numeric_limits<std::int64_t>::min() &&
         v <= std::numeric_limits<std::int64_t>::max();
}

// Floor division (toward negative infinity), as the grid needs it for times
// before the due time too. b != 0.
Wide floorDiv(Wide a, Wide b) {
  Wide q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::int64_t intColumn(const Value& v) {
  return Global::intVal(v, 0);
}

std::string textColumn(const Value& v) {
  return v.text();
}

}  // namespace

// ------------------------------------------------------------ RowClaims

struct RowClaims::State {
  mutable std::mutex m;
  std::unordered_map<std::int64_t, int> held;
};

std::shared_ptr<RowClaims::State> RowClaims::makeState() {
  return std::make_shared<State>();
}

namespace {

// One held row; the row is free again when the last copy of its claim goes.
struct Hold {
  Hold(std::weak_ptr<RowClaims::State> s, std::int64_t i) : state(std::move(s)), id(i) {}
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  std::weak_ptr<RowClaims::State> state;
  std::int64_t id;
  ~Hold() {
    if (auto s = state.lock()) {
      std::lock_guard g(s->m);
      s->held.erase(id);
    }
  }
};

}  // namespace

RowClaims::Claim RowClaims::claim(std::int64_t id) {
  {
    std::lock_guard g(state_->m);
    if (!state_->held.emplace(id, 1).second) return nullptr;
  }
  return std::make_shared<Hold>(state_, id);
}

bool RowClaims::held(std::int64_t id) const {
  std::lock_guard g(state_->m);
  return state_->held.count(id) != 0;
}

std::size_t RowClaims::size() const {
  std::lock_guard g(state_->m);
  return state_->held.size();
}

// ------------------------------------------------------------ Task

Task::Task(std::int64_t curTs, const Row& row, std::shared_ptr<SchedulerHost> host,
           RowClaims::Claim claim)
    : ts(curTs), host_(std::move(host)), claim_(std::move(claim)) {
  if (row.size() != 10)
    throw std::invalid_argument("a schedule row has 10 columns, not " + std::to_string(row.size()));
  id = intColumn(row[0]);
  server_id = intColumn(row[1]);
  interval = intColumn(row[2]);
  name = textColumn(row[3]);
  command = intColumn(row[4]);
  run_for = intColumn(row[5]);
  status = intColumn(row[6]);
  scheduled_ts = intColumn(row[7]);
  if (!row[8].isNull()) last_run_ts = intColumn(row[8]);
  args = textColumn(row[9]);
}

std::string Task::shownName() const {
  return utf8::escape(name, 100);
}

std::optional<std::int64_t> Task::duePoint() const {
  if (interval <= 0) return scheduled_ts;
  const Wide s = scheduled_ts;
  const Wide due = s + floorDiv(Wide(ts) - s, interval) * interval;
  if (!fits(due)) return std::nullopt;
  return static_cast<std::int64_t>(due);
}

void Task::run() {
  // ts minus the due point; for a repeating row the time since the last
  // point of its grid (0 to interval - 1).
  Wide lateness = Wide(ts) - scheduled_ts;
  if (interval > 0) lateness -= floorDiv(lateness, interval) * interval;
  if (lateFrom) lateness = Wide(ts) - *lateFrom;
  if (status > Rescheduled) {
    finalize();
    return;
  }
  if (lateness > Scheduler::maxTaskAge) {
    expired();
    return;
  }
  info("Running task %s (%s)", shownName(), id);
  if (server_id != 0) {
    // Held by the load callback until its server answers.
    host_->loadServer(server_id, [self = shared_from_this()](SchedulerHost::ServerPtr s) {
      self->serverLoaded(s);
    });
    return;
  }
  for (const SchedulerHost::ServerPtr& s : host_->loadedServers()) serverLoaded(s);
}

void Task::serverLoaded(const SchedulerHost::ServerPtr& server) {
  if (!server) {
    warn("Failed to run task %s: Server %s not found", shownName(), server_id);
    error();
    return;
  }
  std::optional<std::int64_t> player;
  bool all = false;
  if (run_for == -1) {
    all = true;
  } else if (run_for != 0) {
    for (std::int64_t pid : server->onlinePlayerIds()) {
      if (pid == run_for) {
        player = pid;
        break;
      }
    }
    if (!player) {
      server->log(logging::INFO,
                  "Player " + std::to_string(run_for) + " not online for task " + shownName());
      error();
      return;
    }
  }
  if (command != 0 && !server->runCommand(command, player, all, args)) {
    server->log(logging::WARN,
                "Failed to run command " + std::to_string(command) + " for task " + shownName());
    error();
    return;
  }
  success();
}

void Task::success() {
  last_run_ts = ts;
  status = Done;
  finalize();
}

void Task::error() {
  status = Failed;
  finalize();
}

void Task::expired() {
  status = Expired;
  finalize();
}

void Task::finalize() {
  schedule();
  update();
}

void Task::schedule() {
  if (interval == 0) return;
  status = Rescheduled;
  if (server_id == 0) return;
  const Wide s = scheduled_ts;
  const Wide next = s + floorDiv(Wide(ts) - s, interval) * interval + interval;
  if (!fits(next)) {
    // No later run can be stored: the row ends here.
    warn("Failed to reschedule task %s (%s): its next time is out of range", shownName(), id);
    status = Failed;
    return;
  }
  scheduled_ts = static_cast<std::int64_t>(next);
}

void Task::update() {
  if (!Global::db) return;
  write = Write::Sending;
  std::vector<Value> params{Value(status), last_run_ts ? Value(*last_run_ts) : Value(),
                            Value(scheduled_ts), Value(id)};
  // The task (and with it the claim on its row) lives until the database has
  // answered the write-back.
  auto self = shared_from_this();
  Global::db->execCb(
      "update `schedule` set `status`=?, `last_run_ts`=?, `scheduled_ts`=? where `id`=?",
      std::move(params),
      [self](KestrovaneCursor*, DbContext&) {
        self->write = Write::Written;
        if (self->writeDone) self->writeDone(self);
      },
      [self](KestrovaneCursor*, DbContext&) { self->cbUpdateError(); });
}

void Task::cbUpdateError() {
  warn("Failed to update task %s (%s)", shownName(), id);
  write = Write::Failed;
  // The task keeps its row and its final values until a write goes through.
  if (writeFailed) writeFailed(shared_from_this());
}

}  // namespace kv
